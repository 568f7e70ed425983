// This computer's host settings in the real window against the real development server: the
// anytime-access pane (turning on with the device key, people who can connect, the one-time
// before-sign-in code), the Windows startup dialog over HTTP and over TLS, the permissions card,
// and the before-sign-in auto-enrolment over a scripted program.
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include <memory>

#include "app/app_lifecycle.h"
#include "app/async.h"
#include "app/host_channel.h"
#include "app/main.h"
#include "app/native.h"
#include "app/pages/devices_page.h"
#include "app/host_shell.h"
#include "app/pages/host_permissions.h"
#include "app/shell_dialogs.h"
#include "app/state.h"
#include "app/unattended_agent.h"
#include "app/ui_driver.h"
#include "app/windows_startup_settings.h"
#include "app/workspace_view.h"
#include "common/messenger.h"
#include "tests/support/app_window.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"
#include "tests/support/wait.h"

using zorv::DevicesPage;
using zorv::Workspace;
using zorv::WorkspaceView;
using zorv::codec::Value;
using zorv::test::DevServerProcess;
using zorv::test::FakeHostProgram;
using zorv::test::waitFor;
using Answer = FakeHostProgram::Answer;
using Json = nlohmann::ordered_json;

namespace {

// One fixed P-256 public key for both sides: the scripted program answers host.publicKey with it
// and the tests post it in the device record, so the record and the device agree on the key.
Value jwk() {
    Value key = Value::object();
    key["kty"] = "EC";
    key["crv"] = "P-256";
    key["x"] = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
    key["y"] = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
    return key;
}

// The program's answer to a permissions check. Screen access is granted here in both cases; a test
// that needs it refused overwrites the field, as chooseScreenWithoutPermission does.
Value allowed(bool input) {
    Value p = Value::object();
    p["input"] = input;
    p["screen"] = true;
    return p;
}

// The application window joined to one server and one account, with a scripted program behind the
// native calls. The helpers build on each other: signedIn() makes device() usable, and open() adds
// the loaded Devices page that reloadAccess() needs.
struct Window : zorv::test::AppWindow {
    Window(DevServerProcess& server, const std::string& account, bool holdOptIn = false)
        : AppWindow(server, {.account = account,
                             .size = {1280, 2400},
                             .beforeStart = [holdOptIn](AppWindow& w) { script(w, holdOptIn); }}) {}

    // What the program answers from the start; the native calls go to it, as the program's
    // entry sets.
    static void script(AppWindow& w, bool holdOptIn) {
        // These are defaults. A test changes an answer by scripting the same method again after
        // construction, and relies on the later script taking the place of this one.
        w.program.script("permissions", Answer::value(allowed(true)));
        w.program.script("host.publicKey", Answer::value(jwk()));
        w.program.script("host.deleteKey", Answer::value(nullptr));
        w.program.script("startup.get", Answer::value("disabled"));
        // Leaving the opt-in question unanswered holds the before-sign-in enrolment at its first
        // step, so autoEnrolment can prepare the server's record and then release it with
        // answerUnanswered().
        if (holdOptIn)
            w.program.script("startupHost.optIn", Answer::never());
        // The channel pointer is shared by the whole process and is set in the hook that runs
        // before start, so calls made while the application starts already reach the scripted
        // program.
        zorv::NativeHost::setChannel(&w.channel);
    }

    ~Window() override {
        // The widgets go first, while the channel they may call is still set. The shared pointer
        // is then cleared before the base class destroys the channel it points to.
        root.reset();
        zorv::NativeHost::setChannel(nullptr);
    }

    // Null while the shell shows a page of another type, so open() tests it on each poll;
    // reloadAccess() does not and must follow a successful open().
    DevicesPage* page() { return qobject_cast<DevicesPage*>(shell()->page()); }
    // Dereferences the workspace's device id, which has a value only after enrolment, so call it
    // after signedIn() has returned true.
    std::string device() { return *workspace().deviceId; }

    bool signedIn() {
        // Two waits in a row: up to 20 s for the user and the device id, then up to 10 s for the
        // shell to reach its pages. If the first fails, the second is skipped.
        return waitFor([&] { return workspace().user && workspace().deviceId; }, 20000) &&
               waitFor([&] { return shell()->screen() == WorkspaceView::Screen::pages; }, 10000);
    }
    // Signed in, enrolled, on the Devices tab with the access model loaded and the pane shown.
    bool open() {
        if (!signedIn())
            return false;
        zorv::test::awaitTask(shell()->openDevices());
        // The loaded flag speaks for the data and the text for the widgets. Both are needed, as
        // the clicks that follow look for controls in the drawn pane.
        return waitFor([&] { return page() && page()->access().loaded; }, 15000) &&
               waitFor([&] { return zorv::ui::shows(root.get(), QStringLiteral("Allow connections")); });
    }
    bool dialog(const QString& title) {
        // Just the topmost dialog counts, so a dialog covered by another one does not match. A
        // true result also means that the next click meets the expected dialog.
        return waitFor([&] {
            QWidget* d = zorv::ui::topmostDialog(root.get());
            return d && zorv::ui::dialogTitle(d) == title;
        });
    }
    // Waits for the text; the window's controls go to the log when it never shows.
    bool shows(const QString& text) {
        if (waitFor([&] { return zorv::ui::shows(root.get(), text); }))
            return true;
        qWarning("not shown: %s\n%s", qPrintable(text), zorv::ui::dump(root.get()).dump(1).c_str());
        return false;
    }
    // Takes up a record that a test posted straight to the server after the page had loaded its
    // access model.
    void reloadAccess() { zorv::test::awaitTask(page()->access().load()); }
};

// Json values compared with their text in the failure message.
#define JSON_EQ(actual, expected)                                                       \
    do {                                                                                \
        const Json a_ = (actual), e_ = (expected);                                      \
        QVERIFY2(a_ == e_, (a_.dump() + " != " + e_.dump()).c_str());                   \
    } while (false)

// The JSON body of the latest matching request, or null when there was no such request or it
// carried no body, so a comparison then fails with a readable "null != ...". Json keeps its
// members in insertion order and compares them in that order, so the expected objects must list
// their fields in the order they are sent.
Json lastBody(DevServerProcess& server, const std::string& path, const std::string& method) {
    const Json log = server.requestsTo(path, method);
    return log.empty() ? Json() : log.back().value("json", Json());
}

// The agent's settings as its preference file holds them (null when never written).
Json storedSettings(Window& win, DevServerProcess& server) {
    // The file is opened afresh on each call, so a caller can poll this function until the agent
    // has written its settings.
    QFile file(win.dir.filePath("preferences.json"));
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    // With exceptions switched off, malformed text gives a discarded value instead of a throw.
    // That value is not an object, so a half-written file reads as null, the same as settings not
    // yet written.
    const Json all = Json::parse(file.readAll().toStdString(), nullptr, false);
    // Settings are kept per server and per device, so the key carries the server's base address as
    // well as the device id.
    const std::string key = "unattended." + server.base() + "." + win.device() + ".settings";
    if (!all.is_object() || !all.contains(key) || !all[key].is_string())
        return nullptr;
    // The preference value is itself JSON text held in a string, hence the second parse.
    return Json::parse(all[key].get<std::string>(), nullptr, false);
}

// "0=a,1=b" as the agent's approved-screens map; "" is none.
std::optional<zorv::UnattendedAgent::DisplayMap> displayMap(const QString& pairs) {
    // No map and an empty map are different things: no value means that there is no restriction to
    // approved screens.
    if (pairs.isEmpty())
        return std::nullopt;
    zorv::UnattendedAgent::DisplayMap map;
    // The identity is everything after the first "=", so it may contain further "=" signs but no
    // comma. For example "0=ident-a,1=ident-b" gives "0" the identity "ident-a" and "1" the
    // identity "ident-b".
    for (const QString& pair : pairs.split(u','))
        map[pair.section(u'=', 0, 0).toStdString()] = pair.section(u'=', 1).toStdString();
    return map;
}

// The same pairs in the form the preference file stores, for comparing with its "approved" field:
// null when there is no map, otherwise an object from screen id to identity.
Json mapJson(const QString& pairs) {
    const auto map = displayMap(pairs);
    if (!map)
        return nullptr;
    Json out = Json::object();
    for (const auto& [id, identity] : *map)
        out[id] = identity;
    return out;
}

// Access already on for this device: the host record with its key and the agent's own
// settings, then the pane shown.
bool openWithAccessOn(Window& win, DevServerProcess& server, const QString& display,
                      const QString& approved, const Json& record = Json::object()) {
    // Sign-in comes first because the record posted below is filed under this window's device id.
    if (!win.signedIn())
        return false;
    Json device{{"device", win.device()}, {"publicKey", jwk()}, {"enabled", true}};
    // The caller's fields are laid over the defaults, so a record can add "mode" or "control" and
    // could also replace "enabled".
    for (auto it = record.begin(); it != record.end(); ++it)
        device[it.key()] = *it;
    // Posted before the page is opened, so its first load of the access model already finds this
    // device and no reload is needed.
    server.call("POST", QStringLiteral("/_test/unattended/device"), device);
    // A record with a mode belongs to the before-sign-in service, so the user-mode agent is left
    // unconfigured and serviceModeSave can wait for the save to write its settings.
    if (!device.contains("mode")) {
        // An empty display becomes no value rather than an empty id, which is how the agent is
        // told that no single screen was chosen.
        const std::optional<std::string> shown =
            display.isEmpty() ? std::nullopt : std::optional(display.toStdString());
        zorv::test::awaitTask(win.shell()->agent()->configure(true, shown, displayMap(approved)));
    }
    // Waits until the page recognises the posted record as this computer's own, since the pane's
    // state with access on is drawn from it.
    return win.open() && waitFor([&] { return win.page()->access().localHost().has_value(); });
}

}  // namespace

// The tests share one plain HTTP server process, and init() puts both the server and the
// process-wide enrolment state back before each test or data row. Tests that change other shared
// state, such as the TLS defaults, the lifecycle override or the HostShell flag, put it back
// themselves at their end.
class TestHostSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Set before the server is created, so that a process started from here inherits the same
        // time zone and both sides agree on dates.
        qputenv("TZ", "UTC");
        _server = std::make_unique<DevServerProcess>(
            zorv::test::testFixture("unattended/host_settings.json"));
    }
    void init() {
        // The tests wait for a first request and count requests exactly, so records and requests
        // left by an earlier test would satisfy a wait too soon or upset a count.
        _server->reset();
        // The automatic enrolment is tried once per process. Without this reset the later rows of
        // autoEnrolment would never be asked for the opt-in.
        zorv::startup_host::resetForTests();
    }

    // "Allow connections", "Save changes", "Turn on": the host record with the device key.
    void turnOnWritesTheKey() {
        Window win(*_server, "acc-owner");
        QVERIFY(win.open());
        // With nothing edited there is nothing to save. The button appears after the switch is
        // clicked below.
        QVERIFY(!zorv::ui::shows(win.root.get(), QStringLiteral("Save changes")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Allow connections")));
        QVERIFY(waitFor([&] { return zorv::ui::shows(win.root.get(), QStringLiteral("Screens to share")); }));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Save changes")));
        QVERIFY(win.dialog(QStringLiteral("Turn on anytime access?")));
        QVERIFY(zorv::ui::shows(win.root.get(),
                                QStringLiteral("Starts on the primary screen. Helpers can switch")));
        // The pictures are written to the working directory for people to look at; whether saving
        // worked is not checked.
        win.root->grab().save(QDir::current().filePath(QStringLiteral("anytime-turn-on-en.png")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Turn on")));
        const std::string path = "/api/unattended/" + win.device();
        // Waits by hand instead of inside QVERIFY, so that the window's controls reach the log
        // before the test stops.
        if (!waitFor([&] { return !_server->requestsTo(path, "PUT").empty(); })) {
            qWarning("%s", zorv::ui::dump(win.root.get()).dump(1).c_str());
            QFAIL("no PUT of the host record");
        }
        const Json body = lastBody(*_server, path, "PUT");
        std::vector<std::string> keys;
        // Collects the field names in the order they were sent. Comparing the whole list also
        // catches an extra field, which the checks of single values below would miss.
        for (auto it = body.begin(); it != body.end(); ++it)
            keys.push_back(it.key());
        QCOMPARE(keys, (std::vector<std::string>{"enabled", "control", "reboot", "publicKey"}));
        JSON_EQ(body["enabled"], Json(true));
        JSON_EQ(body["control"], Json(false));
        JSON_EQ(body["reboot"], Json(false));
        JSON_EQ(body["publicKey"]["kty"], Json("EC"));
        JSON_EQ(body["publicKey"]["crv"], Json("P-256"));
        win.root->grab().save(QDir::current().filePath(QStringLiteral("anytime-on-en.png")));
        // Changes the language while the page is open: the same switch must then be found under
        // its Arabic label without the page being opened again.
        zorv::test::awaitTask(win.workspace().settings({.arabic = true}));
        QVERIFY(waitFor([&] { return zorv::ui::shows(win.root.get(), QStringLiteral("السماح بالاتصالات")); }));
        win.root->grab().save(QDir::current().filePath(QStringLiteral("anytime-on-ar.png")));
        zorv::test::awaitTask(win.workspace().settings({.arabic = false}));
    }

    // A key answer that is not a map must not turn access on keyless.
    void keyThatIsNotAMapWritesNothing() {
        Window win(*_server, "acc-owner");
        // Takes the place of the valid key that Window scripted. The text arrives as a successful
        // answer, so it has to be turned down for its type and not as an error.
        win.program.script("host.publicKey", Answer::value("not a key"));
        QVERIFY(win.open());
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Allow connections")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Save changes")));
        QVERIFY(win.dialog(QStringLiteral("Turn on anytime access?")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Turn on")));
        QVERIFY(waitFor([&] {
            return zorv::ui::shows(win.root.get(), QStringLiteral("Windows could not create the device key."));
        }));
        // The absence of a PUT means something only after the message above has shown that the
        // attempt ended; checked earlier, it would pass before anything could be sent.
        QVERIFY(_server->requestsTo("/api/unattended/" + win.device(), "PUT").empty());
    }

    // "Add a person" with control, the row, then "Remove" after asking.
    void addAndRemovePerson() {
        Window win(*_server, "acc-owner");
        QVERIFY(win.open());
        // Puts the record on the server directly, without a pass through the turn-on dialogs. The
        // page is already loaded, so reloadAccess() has to follow.
        _server->call("POST", QStringLiteral("/_test/unattended/device"),
                      Json{{"device", win.device()}, {"publicKey", jwk()}, {"enabled", true}});
        win.reloadAccess();
        QVERIFY(waitFor([&] { return zorv::ui::shows(win.root.get(), QStringLiteral("Nobody yet.")); }));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Add a person")));
        QVERIFY(win.dialog(QStringLiteral("Add a person")));
        QVERIFY(zorv::ui::choose(win.root.get(), QStringLiteral("Person"), QStringLiteral("Sami Technician")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Can also control")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Add")));
        // The last part of the path is the account of the person chosen above, so the request is
        // filed under that person as well as under this device.
        const std::string path = "/api/unattended/" + win.device() + "/grants/acc-tech";
        QVERIFY(waitFor([&] { return !_server->requestsTo(path, "PUT").empty(); }));
        // Control comes from the box ticked above; no reboot and 30 days are what the dialog sends
        // when those choices are left alone.
        JSON_EQ(lastBody(*_server, path, "PUT"),
                 (Json{{"control", true}, {"reboot", false}, {"days", 30}}));
        // Matches just the part before the date, because the end date moves with the day the test
        // runs.
        QVERIFY(waitFor([&] { return zorv::ui::shows(win.root.get(), QStringLiteral("Can control · until ")); }));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Remove")));
        // The row's button and the dialog's confirmation carry the same label, so this wait has to
        // stand between the two clicks; otherwise the second could press the row's button again.
        QVERIFY(win.dialog(QStringLiteral("Remove Sami Technician?")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Remove")));
        QVERIFY(waitFor([&] { return !_server->requestsTo(path, "DELETE").empty(); }));
        QVERIFY(waitFor([&] { return zorv::ui::shows(win.root.get(), QStringLiteral("Nobody yet.")); }));
    }

    // The one-time code survives Escape; once the service serves the device the pane shows its
    // service-mode form.
    void beforeSignInCode() {
        Window win(*_server, "acc-owner");
        QVERIFY(win.open());
        _server->call("POST", QStringLiteral("/_test/unattended/device"),
                      Json{{"device", win.device()}, {"publicKey", jwk()}, {"enabled", true}});
        win.reloadAccess();
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Connect before anyone signs in")));
        QVERIFY(win.dialog(QStringLiteral("Connect before anyone signs in?")));
        QVERIFY(zorv::ui::shows(win.root.get(), QStringLiteral("The code allows viewing only.")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Continue")));
        QVERIFY(win.dialog(QStringLiteral("Your one-time code")));
        // Asks the server which enrolment it recorded: no control and no reboot, in line with the
        // dialog's promise of viewing only.
        const Json setup = _server->call("GET", QStringLiteral("/_test/host-setup"));
        JSON_EQ(setup["enrollments"].back(),
                 (Json{{"deviceId", win.device()}, {"control", false}, {"reboot", false}}));
        QVERIFY(zorv::ui::key(win.root.get(), QStringLiteral("Escape")));
        // A closing dialog needs a moment to go. Without the pause the next check would find the
        // dialog still there and pass even if Escape had closed it.
        QTest::qWait(200);
        QVERIFY(win.dialog(QStringLiteral("Your one-time code")));
        // Switches the device to service mode on the server while the code is still on screen. The
        // test does not reload the access model itself, so the service form below has to come from
        // the application's own refresh.
        _server->call("POST", QStringLiteral("/_test/unattended/device"),
                      Json{{"device", win.device()}, {"mode", "service"}});
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Done")));
        QVERIFY(win.shows(QStringLiteral("Set up with the Windows service, so it also works")));
        // The service form offers no choice of screens, so this row must be gone as well as the
        // new text being present.
        QVERIFY(!zorv::ui::shows(win.root.get(), QStringLiteral("Screens to share")));
        QVERIFY(!zorv::ui::shows(win.root.get(), QStringLiteral("Linux startup")));
    }

    // Over plain HTTP: no before-sign-in section and no installer request. This computer runs
    // Linux: the dialog is its startup's, with no Windows Startup Apps to open.
    void startupDialogOverHttp() {
        Window win(*_server, "acc-owner");
        win.program.script("startup.get", Answer::value("enabled"));
        QVERIFY(win.signedIn());
        // Spawned rather than awaited, as the test has to go on reading and clicking while the
        // dialog is open.
        zorv::async::spawn(zorv::showWindowsStartupSettings(win.shell(), win.workspace()), "test");
        QVERIFY(win.shows(QStringLiteral("Start Zorv when I sign in")));
        QVERIFY(win.dialog(QStringLiteral("Linux startup")));
        QVERIFY(zorv::ui::shows(win.root.get(), QStringLiteral(
            "Zorv opens minimized when you sign in to your desktop. Your desktop’s startup applications can also manage this setting.")));
        QVERIFY(zorv::ui::shows(win.root.get(), QStringLiteral(
            "Anytime Access is ready after you sign in to your desktop and Zorv starts.")));
        QVERIFY(!zorv::ui::find(win.root.get(), QStringLiteral("Open Windows Startup Apps")));
        QVERIFY(!zorv::ui::shows(win.root.get(), QStringLiteral("Start before Windows sign-in")));
        // Checked on the server as well as on screen: over plain HTTP the installer must not even
        // be asked for, not merely left out of the dialog.
        QVERIFY(_server->requestsTo("/api/startup-presence/installer").empty());
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Close")));

        // Not installed for this account: what that means here, not the Windows installer.
        win.program.script("startup.get", Answer::value("notInstalled"));
        // The dialog was closed and is opened anew, so that it reads the startup state scripted
        // just above.
        zorv::async::spawn(zorv::showWindowsStartupSettings(win.shell(), win.workspace()), "test");
        QVERIFY(win.shows(QStringLiteral(
            "Automatic startup needs Zorv installed for this account. This copy isn’t, so it can’t start when you sign in.")));
        QVERIFY(!zorv::ui::shows(win.root.get(), QStringLiteral(
            "Install Zorv with the standard Windows installer to turn on automatic startup for this account.")));
        win.program.script("startup.get", Answer::value("error"));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Close")));
    }

    // Over TLS with a linked device: the section, the code on the clipboard, a malformed code
    // refused, and a path of another form hiding only the download.
    void startupDialogOverTls() {
        const QString cert = zorv::test::testFixture("unattended/tls/server.crt");
        QFile certFile(cert);
        QVERIFY(certFile.open(QIODevice::ReadOnly));
        // The development server's certificate comes from the test fixtures and is unknown to the
        // system, so it is added to the process's default TLS settings. This happens before the
        // server and the window are made, and the earlier settings are kept for the end.
        QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
        const QSslConfiguration before = trusted;
        trusted.addCaCertificates(QSslCertificate::fromData(certFile.readAll()));
        QSslConfiguration::setDefaultConfiguration(trusted);
        // A second server of this test's own, since the shared one speaks plain HTTP.
        DevServerProcess tls(zorv::test::testFixture("unattended/host_settings.json"), cert,
                             zorv::test::testFixture("unattended/tls/server.key"));
        {
            // The inner block destroys this window before the default TLS settings are put back
            // and before the server stops, so nothing in it connects under the wrong settings.
            Window win(tls, "acc-owner");
            QVERIFY(win.signedIn());
            zorv::async::spawn(zorv::showWindowsStartupSettings(win.shell(), win.workspace()), "test");
            QVERIFY(waitFor([&] { return zorv::ui::shows(win.root.get(), QStringLiteral("Start before Windows sign-in")); }));
            QVERIFY(zorv::ui::find(win.root.get(), QStringLiteral("Download Startup Setup")));
            // Puts a known text on the clipboard first, so that the length check below cannot pass
            // on something left there earlier: "before" has 6 characters, the code 43.
            QGuiApplication::clipboard()->setText(QStringLiteral("before"));
            QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Copy setup code")));
            QVERIFY(waitFor([&] {
                return zorv::ui::shows(win.root.get(), QStringLiteral("Code copied. Paste it into Windows Startup Setup within five minutes."));
            }));
            const QString copied = QGuiApplication::clipboard()->text();
            QCOMPARE(copied.size(), 43);
            // The next code the server hands out has 44 characters, one more than the 43 of the
            // code accepted above.
            tls.call("POST", QStringLiteral("/_test/host-setup"), Json{{"nextCode", std::string(44, 'a')}});
            QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Copy setup code")));
            QVERIFY(waitFor([&] { return zorv::ui::shows(win.root.get(), QStringLiteral("Missing startup setup code")); }));
            // The refused code must not reach the clipboard, and the first one must not be cleared
            // from it either.
            QCOMPARE(QGuiApplication::clipboard()->text(), copied);
            QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Close")));

            // A full address on another host in place of a path on this server. The download
            // button must disappear, while copying a code does not depend on the installer and
            // stays.
            tls.call("POST", QStringLiteral("/_test/host-setup"),
                     Json{{"installerPath", "https://elsewhere.example/Zorv-Startup-1-windows-x64.exe"}});
            zorv::async::spawn(zorv::showWindowsStartupSettings(win.shell(), win.workspace()), "test");
            QVERIFY(waitFor([&] { return zorv::ui::shows(win.root.get(), QStringLiteral("Open the signed Zorv Windows Startup Setup")); }));
            QVERIFY(!zorv::ui::find(win.root.get(), QStringLiteral("Download Startup Setup")));
            QVERIFY(zorv::ui::find(win.root.get(), QStringLiteral("Copy setup code")));
            QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Close")));
        }
        QSslConfiguration::setDefaultConfiguration(before);
    }

    // One check at first show, exactly one more per return to the foreground.
    void permissionsCheckOnResume() {
        Window win(*_server, "acc-owner");
        QVERIFY(win.signedIn());
        // Pins the application to the foreground state, so that the real window's focus on the
        // test machine cannot add or suppress a check.
        zorv::AppLifecycle::instance().setOverride(zorv::Lifecycle::resumed);
        // The pane has no parent and is a window of its own, so it is searched on its own below
        // and must be deleted by hand.
        auto* pane = new zorv::HostPermissionsPane(false, true);
        pane->show();
        QVERIFY(waitFor([&] { return zorv::ui::shows(pane, QStringLiteral("Ready")); }));
        // The window's own screens ask too; the pane's checks are counted by the pane.
        QTest::qWait(300);
        // The pause before this gives a surplus check time to be counted. Waiting for the text
        // alone would miss a second check arriving just after the first.
        QCOMPARE(pane->checks(), 1);
        // The new answer has to be in place before the state changes, because the return to the
        // foreground is what starts the check.
        win.program.script("permissions", Answer::value(allowed(false)));
        // Hidden and then resumed makes one return to the foreground. With the check at first
        // show, the count must come to 2.
        zorv::AppLifecycle::instance().setOverride(zorv::Lifecycle::hidden);
        zorv::AppLifecycle::instance().setOverride(zorv::Lifecycle::resumed);
        QVERIFY(waitFor([&] { return zorv::ui::shows(pane, QStringLiteral("Not allowed yet")); }));
        QTest::qWait(300);
        QCOMPARE(pane->checks(), 2);
        // A failed check must add its message without overwriting the last known result, so the
        // row still reads as the refusal scripted before it.
        win.program.script("permissions", Answer::error("PERMISSIONS_FAILED", "The check failed."));
        zorv::AppLifecycle::instance().setOverride(zorv::Lifecycle::hidden);
        zorv::AppLifecycle::instance().setOverride(zorv::Lifecycle::resumed);
        QVERIFY(waitFor([&] { return zorv::ui::shows(pane, QStringLiteral("The check failed.")); }));
        QVERIFY(zorv::ui::shows(pane, QStringLiteral("Not allowed yet")));  // the row keeps its state
        // Deleted before the override is lifted, so the pane does not see that last change of
        // state.
        delete pane;
        zorv::AppLifecycle::instance().setOverride(std::nullopt);
    }

    // "This device" promises approval only while this computer takes no anytime connections.
    void permissionsLineFollowsAnytimeAccess() {
        // HostShell is a single instance for the process, so its flag is kept here and put back
        // after the loop. No Window is needed, as the pane is shown alone.
        const bool before = zorv::HostShell::instance().unattendedEnabled();
        for (const bool anytime : {false, true}) {
            // Set before the pane is built, so a new pane has to pick up the current setting; a
            // change under an open pane is not covered here.
            zorv::HostShell::instance().setUnattendedEnabled(anytime);
            auto* pane = new zorv::HostPermissionsPane(false, true);
            pane->show();
            const QString promise =
                QStringLiteral("Nobody connects without your approval, and what they can do is up to you.");
            const QString anytimeLine = QStringLiteral(
                "People you approved for anytime access connect without asking. Anyone else needs "
                "your approval.");
            QVERIFY(waitFor([&] { return zorv::ui::shows(pane, anytime ? anytimeLine : promise); }));
            // The two lines contradict each other, so the other one must be absent as well.
            QVERIFY(!zorv::ui::shows(pane, anytime ? promise : anytimeLine));
            delete pane;
        }
        zorv::HostShell::instance().setUnattendedEnabled(before);
    }

    // The screens handed to the agent on "Save changes", by the screen choice: only the agent is
    // reconfigured (no host record, no key), and a newly chosen screen carries the identity the
    // program gives for it.
    void saveScreens_data() {
        QTest::addColumn<QString>("display");    // the agent's screen before
        QTest::addColumn<QString>("approved");   // and its approved map, "id=identity,..."
        QTest::addColumn<QString>("scope");      // the choice made, empty for none
        QTest::addColumn<QString>("identity");   // the program's identity of the chosen screen
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("savedDisplay");
        QTest::addColumn<QString>("savedApproved");
        QTest::addColumn<int>("identityCalls");
        QTest::newRow("all, then one screen chosen")
            << "" << "" << "Only one screen" << "ident-new" << "" << "0" << "0=ident-new" << 1;
        // The program would now give "ident-new" for this screen, but the choice was not touched:
        // the approved "ident-old" must survive and the program must not be asked, hence 0 calls.
        QTest::newRow("one, same screen keeps its identity")
            << "0" << "0=ident-old" << "" << "ident-new" << "" << "0" << "0=ident-old" << 0;
        // An empty identity is refused. The program is asked once, the message appears, and the
        // saved columns go unused because the settings are compared with those from before.
        QTest::newRow("one chosen, no identity")
            << "" << "" << "Only one screen" << "" << "Choose which screen to share first." << ""
            << "" << 1;
        // The two approved screens are chosen again as they stand, so both identities are saved
        // unchanged without asking the program.
        QTest::newRow("previously allowed kept")
            << "1" << "0=ident-a,1=ident-b" << "" << "ident-new" << "" << "1"
            << "0=ident-a,1=ident-b" << 0;
        // Sharing all screens drops the restriction altogether: both the display and the approved
        // map are stored as null.
        QTest::newRow("previously allowed, then all")
            << "1" << "0=ident-a,1=ident-b" << "All connected screens" << "ident-new" << "" << ""
            << "" << 0;
    }
    void saveScreens() {
        QFETCH(QString, display);
        QFETCH(QString, approved);
        QFETCH(QString, scope);
        QFETCH(QString, identity);
        QFETCH(QString, failure);
        QFETCH(QString, savedDisplay);
        QFETCH(QString, savedApproved);
        QFETCH(int, identityCalls);
        Window win(*_server, "acc-owner");
        win.program.script("displayIdentity", Answer::value(identity.toStdString()));
        QVERIFY(openWithAccessOn(win, *_server, display, approved));
        QVERIFY(win.shows(QStringLiteral("Screens to share")));
        // Two or more approved screens seed the earlier choice, kept as it is.
        if (approved.contains(u','))
            QVERIFY(zorv::ui::choose(win.root.get(), QStringLiteral("Screens to share"),
                                     QStringLiteral("Previously allowed screens")));
        if (!scope.isEmpty())
            QVERIFY(zorv::ui::choose(win.root.get(), QStringLiteral("Screens to share"), scope));
        if (scope == u"Only one screen") {
            // Choosing one screen lists this computer's screens; the first is taken.
            QVERIFY(win.shows(QStringLiteral("Screen to share")));
            // Reads the same list of screens that the pane offers, to learn the label of the first
            // one. The saved columns expect that screen to have the id "0".
            const auto screens = zorv::UnattendedAgent::enumerateHostDisplays();
            QVERIFY(!screens.empty());
            QVERIFY(zorv::ui::choose(win.root.get(), QStringLiteral("Screen to share"),
                                     QString::fromStdString(screens.front().second)));
        } else if (scope.isEmpty()) {
            // Only the lock changes.
            QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Lock this computer when a session ends")));
        }
        const std::string path = "/api/unattended/" + win.device();
        // Counted before the save and compared after it, so the test proves that this save added
        // no write of the host record.
        const size_t puts = _server->requestsTo(path, "PUT").size();
        QVERIFY(win.shows(QStringLiteral("Save changes")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Save changes")));
        if (!failure.isEmpty()) {
            QVERIFY(win.shows(failure));
        } else {
            // A successful save is recognised by its button going away, since there is no edit
            // left to save.
            QVERIFY(waitFor([&] { return !zorv::ui::shows(win.root.get(), QStringLiteral("Save changes")); }));
        }
        QTest::qWait(200);
        // Counted after a short pause, so that a late call to the program or a late request would
        // still show up in these checks.
        QCOMPARE(win.program.callsOf("displayIdentity").size(), size_t(identityCalls));
        QCOMPARE(_server->requestsTo(path, "PUT").size(), puts);
        QVERIFY(win.program.callsOf("host.publicKey").empty());
        const Json stored = storedSettings(win, *_server);
        // Holds for the refused row too: a failed save must not switch the agent off.
        JSON_EQ(stored["enabled"], Json(true));
        if (failure.isEmpty()) {
            // The test data cannot hold a null, so an empty text stands for one and is turned into
            // null for the comparison with the file.
            JSON_EQ(stored["display"], savedDisplay.isEmpty() ? Json(nullptr) : Json(savedDisplay.toStdString()));
            JSON_EQ(stored["approved"], mapJson(savedApproved));
        } else {
            // Nothing was handed to the agent: its settings are those it had.
            JSON_EQ(stored["approved"], mapJson(approved));
        }
        if (scope == u"All connected screens") {
            // Once another choice is saved, the earlier screens are no choice any more.
            QVERIFY(waitFor([&] {
                // choose() gives false when it cannot pick the entry. The wait allows for the list
                // being rebuilt after the save.
                return !zorv::ui::choose(win.root.get(), QStringLiteral("Screens to share"),
                                         QStringLiteral("Previously allowed screens"));
            }));
        }
    }

    // Choosing a screen needs the screen permission first.
    void chooseScreenWithoutPermission() {
        Window win(*_server, "acc-owner");
        QVERIFY(openWithAccessOn(win, *_server, "", ""));
        // Control is allowed and screen access refused, so only the screen part can cause the
        // message. It is scripted after the pane opened, which means the permission has to be
        // checked when the choice is made.
        Value refused = allowed(true);
        refused["screen"] = false;
        win.program.script("permissions", Answer::value(refused));
        QVERIFY(win.shows(QStringLiteral("Screens to share")));
        QVERIFY(zorv::ui::choose(win.root.get(), QStringLiteral("Screens to share"), QStringLiteral("Only one screen")));
        QVERIFY(win.shows(QStringLiteral("Allow screen sharing for Zorv in your system settings first.")));
        // "Screen to share" is the list of single screens and is not contained in "Screens to
        // share", so this does not match the row that is still visible.
        QVERIFY(!zorv::ui::shows(win.root.get(), QStringLiteral("Screen to share")));
        QVERIFY(win.program.callsOf("displayIdentity").empty());
    }

    // Turning access off: the host record without a key, the agent off with its screens kept,
    // then the device key deleted; cancelled, nothing is written.
    void turnOff_data() {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("turned off") << true;
        QTest::newRow("cancelled") << false;
    }
    void turnOff() {
        QFETCH(bool, confirm);
        Window win(*_server, "acc-owner");
        QVERIFY(openWithAccessOn(win, *_server, "0", "0=ident-a"));
        // Access is already on here, so the same click that turns it on in other tests turns it
        // off.
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Allow connections")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Save changes")));
        QVERIFY(win.dialog(QStringLiteral("Turn off anytime access?")));
        QVERIFY(zorv::ui::click(win.root.get(), confirm ? QStringLiteral("Turn off") : QStringLiteral("Cancel")));
        const std::string path = "/api/unattended/" + win.device();
        if (confirm) {
            // Deleting the key is the last step of turning off. Once that call is seen, the host
            // record and the agent's settings have been written and can be checked without another
            // wait.
            QVERIFY(waitFor([&] { return !win.program.callsOf("host.deleteKey").empty(); }));
            // The whole body is compared, so a publicKey field sent along by mistake would fail
            // the test.
            JSON_EQ(lastBody(*_server, path, "PUT"),
                    (Json{{"enabled", false}, {"control", false}, {"reboot", false}}));
        } else {
            // After a cancel there is no event to wait for, so a fixed pause gives a wrong write
            // time to happen before the counts are taken.
            QTest::qWait(500);
        }
        // The record from the setup went through the test endpoint and is not counted here, so
        // turning off accounts for exactly one PUT and a cancel for none.
        QCOMPARE(_server->requestsTo(path, "PUT").size(), size_t(confirm ? 1 : 0));
        QCOMPARE(win.program.callsOf("host.deleteKey").size(), size_t(confirm ? 1 : 0));
        QVERIFY(win.program.callsOf("host.publicKey").empty());
        const Json stored = storedSettings(win, *_server);
        JSON_EQ(stored["enabled"], Json(!confirm));
        // The screens stay stored after turning off as well as after a cancel, so the earlier
        // choice is there when access is turned on again.
        JSON_EQ(stored["display"], Json("0"));
        JSON_EQ(stored["approved"], mapJson(QStringLiteral("0=ident-a")));
        // The edit survives a cancel, so "Save changes" is still offered.
        QCOMPARE(zorv::ui::shows(win.root.get(), QStringLiteral("Save changes")), !confirm);
    }

    // A device the before-sign-in service serves: the switch alone, saved without a key, the
    // user-mode agent configured off, the device key kept.
    void serviceModeSave() {
        Window win(*_server, "acc-owner");
        // Control is set on the record so that the save can be seen to keep it: the body below
        // carries control true, while turnOff, whose record has none, sends false.
        QVERIFY(openWithAccessOn(win, *_server, "", "", Json{{"mode", "service"}, {"control", true}}));
        QVERIFY(win.shows(QStringLiteral("Set up with the Windows service, so it also works")));
        QVERIFY(!zorv::ui::shows(win.root.get(), QStringLiteral("Save changes")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Allow connections")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Save changes")));
        QVERIFY(win.dialog(QStringLiteral("Turn off anytime access?")));
        QVERIFY(zorv::ui::click(win.root.get(), QStringLiteral("Turn off")));
        const std::string path = "/api/unattended/" + win.device();
        QVERIFY(waitFor([&] { return !_server->requestsTo(path, "PUT").empty(); }));
        JSON_EQ(lastBody(*_server, path, "PUT"),
                (Json{{"enabled", false}, {"control", true}, {"reboot", false}}));
        // The setup did not configure the agent in service mode, so its settings may not exist yet
        // when the PUT arrives.
        QVERIFY(waitFor([&] { return storedSettings(win, *_server).is_object(); }));
        const Json stored = storedSettings(win, *_server);
        JSON_EQ(stored["enabled"], Json(false));
        JSON_EQ(stored["display"], Json(nullptr));
        JSON_EQ(stored["approved"], Json(nullptr));
        // The pause comes before the two absence checks. Deleting the key is part of the ordinary
        // turn-off, so a wrong call would come at about this point.
        QTest::qWait(200);
        QVERIFY(win.program.callsOf("host.publicKey").empty());
        QVERIFY(win.program.callsOf("host.deleteKey").empty());
    }

    // The columns are: whether the service already serves the device, the answer in the app's
    // dialog, what launching the setup reports, its exit code, whether the opt-in is cleared, and
    // how many enrolments are posted.
    void autoEnrolment_data() {
        QTest::addColumn<bool>("service");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("launch");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("cleared");
        QTest::addColumn<int>("posts");
        QTest::newRow("setup exits 0") << false << true << "started" << 0 << true << 1;
        // The one row that keeps the opt-in: the setup was started but ended with a code other
        // than 0.
        QTest::newRow("setup exits 3") << false << true << "started" << 3 << false << 1;
        // Declining in the app settles the matter before anything is sent, so there is no
        // enrolment, yet the opt-in is cleared.
        QTest::newRow("declined in the app") << false << false << "started" << 0 << true << 0;
        // The enrolment is posted before the launch, so one request is expected although the
        // administrator prompt was declined. The exit code plays no part in this row.
        QTest::newRow("administrator prompt declined") << false << true << "declined" << 0 << true << 1;
        // A device already served needs neither dialog nor enrolment, and the opt-in is simply
        // cleared. The confirm, launch and exit code values are not used.
        QTest::newRow("served already") << true << true << "started" << 0 << true << 0;
    }
    void autoEnrolment() {
        QFETCH(bool, service);
        QFETCH(bool, confirm);
        QFETCH(QString, launch);
        QFETCH(int, exitCode);
        QFETCH(bool, cleared);
        QFETCH(int, posts);
        // Holds the opt-in answer. Otherwise the enrolment could go ahead before the service
        // record is posted below, and the "served already" row would depend on timing.
        Window win(*_server, "acc-owner", true);
        win.program.script("startupHost.installerPresent", Answer::value(true));
        win.program.script("startupHost.launch", Answer::value(launch.toStdString()));
        // A null answer means that the setup is still running, so the enrolment keeps polling
        // until a number is scripted.
        win.program.script("startupHost.poll", Answer::value(nullptr));
        win.program.scriptOnce("startupHost.poll", Answer::value(nullptr));
        win.program.script("startupHost.clearOptIn", Answer::value(nullptr));
        QVERIFY(win.signedIn());
        if (service)
            _server->call("POST", QStringLiteral("/_test/unattended/device"),
                          Json{{"device", win.device()}, {"mode", "service"}});
        QVERIFY(waitFor([&] { return win.program.unanswered() == 1; }));
        // Answers that the user did opt in, and so releases the enrolment with the server's record
        // in its final state.
        win.program.answerUnanswered(zorv::codec::Reply::success(true));
        if (!service) {
            QVERIFY(win.dialog(QStringLiteral("Set up before-sign-in access now?")));
            QVERIFY(zorv::ui::click(win.root.get(), confirm ? QStringLiteral("Continue") : QStringLiteral("Cancel")));
        }
        const std::string path = "/api/unattended/" + win.device() + "/service-enrollment";
        if (posts) {
            QVERIFY(waitFor([&] { return !_server->requestsTo(path, "POST").empty(); }));
            JSON_EQ(lastBody(*_server, path, "POST"), (Json{{"control", false}, {"reboot", false}}));
        }
        if (launch == u"started") {
            if (posts) {
                // The exit code is scripted only after the launch has been seen, so the polls
                // before that find the setup still running, as with a real program.
                QVERIFY(waitFor([&] { return !win.program.callsOf("startupHost.launch").empty(); }));
                win.program.script("startupHost.poll", Answer::value(exitCode));
            }
        }
        // The counts below are final only when the enrolment has ended, and the end may have to
        // wait for the next poll, hence the longer limit.
        QVERIFY(waitFor([&] { return !zorv::startup_host::autoEnrollRunning(); }, 15000));
        QCOMPARE(win.program.callsOf("startupHost.clearOptIn").size(), size_t(cleared ? 1 : 0));
        QCOMPARE(_server->requestsTo(path, "POST").size(), size_t(posts));
        if (service)
            QVERIFY(!zorv::ui::topmostDialog(win.root.get()));
        // Tried once per process: later changes of the workspace call nothing again.
        const size_t optIns = win.program.callsOf("startupHost.optIn").size();
        // A refresh is a change of the workspace, which is what could start a second attempt. The
        // count taken just before must stay the same.
        zorv::test::awaitTask(win.workspace().refresh());
        QTest::qWait(200);
        QCOMPARE(win.program.callsOf("startupHost.optIn").size(), optIns);
    }

private:
    // Held by pointer because the server must not start until initTestCase() has set the time
    // zone.
    std::unique_ptr<DevServerProcess> _server;
};

// Supplies main() with the application object that the widgets need. The class is declared in a
// source file, so its generated meta-object code has to be included after it.
QTEST_MAIN(TestHostSettings)
#include "tst_host_settings.moc"
