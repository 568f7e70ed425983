// The person at a shared computer, in the real zorv_remote on this test's display, against the
// development server: the panic key stops a technician's control, then the session, pressed on
// the X display with xdotool; and the before-sign-in opt-in made outside the app turns into a
// run of the setup program (the test's stand-in, trusted by the build's pin) once confirmed.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include "tests/shell/program_window.h"
#include "tests/support/dev_server_process.h"
#include "tests/unattended/probe_process.h"

using zorv::test::DevServerProcess;
using zorv::test::shell::Program;
using zorv::test::shell::ProgramSetup;
using zorv::test::unattended::bin;
using zorv::test::unattended::Process;
using Json = nlohmann::ordered_json;

namespace {

bool isEvent(const Json& j, const char* name) {
    return j.value("event", "") == name;
}

// Text of the program's controls with the direction isolates that wrap names taken out.
std::string plain(const Json& control) {
    return QString::fromStdString(control.value("text", ""))
        .remove(QChar(0x2068))
        .remove(QChar(0x2069))
        .toStdString();
}

// `ok`, with the technician probe's lines logged one by one when it is not: a failure's
// message would cut them short.
bool technicianSaw(bool ok, const Process& p) {
    if (!ok)
        for (const Json& line : p.lines())
            qInfo("technician: %s", line.dump().c_str());
    return ok;
}

const char kPanicNote[] =
    "Press Ctrl+Alt+Shift+X at any time to stop control at once. Press it again to end the session.";

const QString kOptInRecord = QStringLiteral("config/zorv-remote/install.json");

}  // namespace

// The notification service of NotificationArea: each Notify call's summary and body.
class Notices : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    std::vector<std::pair<std::string, std::string>> shown;
public Q_SLOTS:
    uint Notify(const QString&, uint, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int) {
        shown.emplace_back(summary.toStdString(), body.toStdString());
        return uint(shown.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
    void CloseNotification(uint) {}
};

// A desktop's notification area on a private session bus of this test: the status-notifier
// watcher a tray icon registers with (so the program's tray counts as shown) and the
// notification service whose Notify calls are the tray's balloons, recorded as
// (summary, body).
class NotificationArea : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool start() {
        _daemon.start(QStringLiteral("dbus-daemon"),
                      {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!_daemon.waitForStarted(5000) || !_daemon.waitForReadyRead(5000))
            return false;
        _address = QString::fromUtf8(_daemon.readLine()).trimmed();
        _bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(_address, QStringLiteral("notification-area")));
        return _bus->isConnected() &&
               _bus->registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                    QDBusConnection::ExportAllSlots |
                                        QDBusConnection::ExportAllProperties) &&
               _bus->registerObject(QStringLiteral("/org/freedesktop/Notifications"), &_notices,
                                    QDBusConnection::ExportAllSlots) &&
               _bus->registerService(QStringLiteral("org.freedesktop.Notifications")) &&
               _bus->registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }
    ~NotificationArea() override {
        if (_bus)
            QDBusConnection::disconnectFromBus(QStringLiteral("notification-area"));
        _daemon.kill();
        _daemon.waitForFinished(5000);
    }
    QString address() const { return _address; }
    const std::vector<std::pair<std::string, std::string>>& balloons() const { return _notices.shown; }

    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return _items; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) { _items << service; }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    QProcess _daemon;
    QString _address;
    std::unique_ptr<QDBusConnection> _bus;
    Notices _notices;
    QStringList _items;
};

class TestShellHostProgram : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void panicKeyStopsControlThenTheSession();
    void remoteClickOnTheHostsOwnGrantGrantsNothing();
    void autoEnrolmentRunsTheSetupProgram_data();
    void autoEnrolmentRunsTheSetupProgram();
};

void TestShellHostProgram::panicKeyStopsControlThenTheSession() {
    DevServerProcess server;
    QTemporaryDir technicianHome;
    Process technician(bin("zorv-session-probe"),
                       {"--server", QString::fromStdString(server.base()), "--role", "technician",
                        "--token", QString::fromStdString(server.token("acc-tech")), "--loopback"},
                       technicianHome);
    const Json code = technician.waitLine([](const Json& j) { return isEvent(j, "code"); }, 60000);
    QVERIFY(technicianSaw(code.is_object(), technician));

    // The customer, signed out, types the code and lets the technician see the screen. Its
    // tray's balloons go to this test's notification area.
    NotificationArea area;
    QVERIFY(area.start());
    ProgramSetup desktop;
    desktop.environment = {{"DBUS_SESSION_BUS_ADDRESS", area.address()}};
    Program customer("customer", server.base(), qEnvironmentVariable("DISPLAY"), std::nullopt,
                     desktop);
    QVERIFY(customer.started());
    QVERIFY(customer.waitShown("Support code", 60000));
    QVERIFY(customer.type("Support code", QString::fromStdString(code.value("code", ""))));
    QVERIFY(customer.click("Continue"));
    QVERIFY(customer.click("Allow", 60000));
    QVERIFY(customer.click("Share my screen"));
    QVERIFY(customer.pressUntil("It matches", "Security code matched"));
    QVERIFY(technicianSaw(technician.waitLine([](const Json& j) {
                 return isEvent(j, "status") && j.value("status", "") == "Connected";
             }, 60000).is_object(), technician));

    // The technician asks for control and the customer allows it.
    technician.send("request-control");
    // The request card slides in: a press that came while it moved is pressed again.
    QVERIFY(customer.pressUntil("Allow control", "Stop control"));
    QVERIFY(technicianSaw(technician.waitLine([](const Json& j) {
                 return isEvent(j, "control") && j.value("on", false);
             }, 30000).is_object(), technician));
    // The session card tells the customer about the key the program holds.
    QVERIFY(customer.waitShown(kPanicNote));

    // First press: control stops at once, the session goes on.
    std::size_t from = technician.count();
    QVERIFY(customer.xdo({"key", "ctrl+alt+shift+x"}));
    QVERIFY(technicianSaw(technician.waitLine([](const Json& j) {
                 return isEvent(j, "control") && !j.value("on", true);
             }, 30000, from).is_object(), technician));
    QVERIFY(customer.waitFor([&] {
        return customer.control([](const Json& c) {
            return plain(c) == "Allow control" && c.value("role", "") == "button";
        }).has_value();
    }));
    // The tray says so, and how to end the session.
    auto told = [&] {
        for (const auto& [title, body] : area.balloons())
            if (title == "Control stopped")
                return body == "Press Ctrl+Alt+Shift+X again to end the session.";
        return false;
    };
    QVERIFY(customer.waitFor(told, 10000));
    QVERIFY(!technician.waitLine([](const Json& j) {
        return isEvent(j, "status") && j.value("status", "") == "Ended";
    }, 1000, from).is_object());

    // Second press: the session ends on both sides.
    from = technician.count();
    QVERIFY(customer.xdo({"key", "ctrl+alt+shift+x"}));
    QVERIFY(technicianSaw(technician.waitLine([](const Json& j) {
                 return isEvent(j, "status") && j.value("status", "") == "Ended";
             }, 30000, from).is_object(), technician));
    QVERIFY(customer.waitShown("Close"));
}

// The technician, with control granted, clicks through the session on the customer's own
// "Share folder": the click its input synthesis injected grants nothing. A click on a control
// that grants nothing ("Report a problem") goes through, so the first one was seen and refused;
// the customer's own click still shares the folder.
void TestShellHostProgram::remoteClickOnTheHostsOwnGrantGrantsNothing() {
    DevServerProcess server;
    QTemporaryDir technicianHome, folder;
    Process technician(bin("zorv-session-probe"),
                       {"--server", QString::fromStdString(server.base()), "--role", "technician",
                        "--token", QString::fromStdString(server.token("acc-tech")), "--loopback"},
                       technicianHome);
    const Json code = technician.waitLine([](const Json& j) { return isEvent(j, "code"); }, 60000);
    QVERIFY(technicianSaw(code.is_object(), technician));
    ProgramSetup setup;
    // The folder chooser answers with this folder at once.
    setup.environment = {{"ZORV_TEST_FOLDER", folder.path()}};
    Program customer("customer", server.base(), qEnvironmentVariable("DISPLAY"), std::nullopt,
                     setup);
    QVERIFY(customer.started());
    QVERIFY(customer.waitShown("Support code", 60000));
    QVERIFY(customer.type("Support code", QString::fromStdString(code.value("code", ""))));
    QVERIFY(customer.click("Continue"));
    QVERIFY(customer.click("Allow", 60000));
    QVERIFY(customer.click("Share my screen"));
    QVERIFY(customer.pressUntil("It matches", "Security code matched"));
    technician.send("request-control");
    QVERIFY(customer.pressUntil("Allow control", "Stop control"));
    QVERIFY(technicianSaw(technician.waitLine([](const Json& j) {
                 return isEvent(j, "control") && j.value("on", false);
             }, 30000).is_object(), technician));

    // The technician's click at the middle of a control of the customer's screen.
    const QSize screen = QGuiApplication::primaryScreen()->size();
    auto clickRemotely = [&](const std::string& text) {
        const auto c = customer.named(text);
        if (!c || !c->value("enabled", false))
            return false;
        const double x = (c->value("x", 0) + c->value("w", 0) / 2 + 0.5) / screen.width();
        const double y = (c->value("y", 0) + c->value("h", 0) / 2 + 0.5) / screen.height();
        for (const char* phase : {"move", "down", "up"})
            technician.send("input " + Json{{"action", "pointer"}, {"phase", phase},
                                            {"button", 0}, {"x", x}, {"y", y}}.dump());
        return true;
    };
    QVERIFY(customer.waitShown("Share folder"));
    QVERIFY(clickRemotely("Share folder"));
    QVERIFY(clickRemotely("Report a problem"));
    QVERIFY(customer.waitFor([&] { return customer.dialog().is_string(); }));
    QVERIFY(!customer.named("Stop folder sharing"));
    QVERIFY(customer.xdo({"key", "Escape"}));
    QVERIFY(customer.waitFor([&] { return customer.dialog().is_null(); }));
    QVERIFY(customer.waitShown("Share folder", 10000));
    // The customer's own click, right after and at the very place of the remote one, shares it.
    QVERIFY(customer.click("Share folder"));
    QVERIFY(customer.waitShown("Stop folder sharing"));
}

// The opt-in record the program's stand-in keeps where the Windows installer would; the setup
// program's stand-in records its arguments and hand-off file, then exits with the row's code.
void TestShellHostProgram::autoEnrolmentRunsTheSetupProgram_data() {
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("cleared");
    QTest::newRow("setup exits 0") << true << 0 << true;
    QTest::newRow("setup exits 3") << true << 3 << false;
    QTest::newRow("declined in the app") << false << 0 << true;
}

void TestShellHostProgram::autoEnrolmentRunsTheSetupProgram() {
    QFETCH(bool, confirm);
    QFETCH(int, exitCode);
    QFETCH(bool, cleared);
    DevServerProcess server(zorv::test::testFixture("unattended/host_settings.json"));
    QTemporaryDir folder, temp;
    QVERIFY(QFile::copy(bin("fake-host-setup"), folder.filePath("zorv-remote-host-setup")));
    const QString record = temp.filePath("record.json");
    ProgramSetup setup;
    setup.environment = {{"ZORV_STANDIN_PROGRAM_DIR", folder.path()},
                         {"TMPDIR", temp.path()},
                         {"ZORV_FAKE_SETUP_RECORD", record},
                         {"ZORV_FAKE_SETUP_MS", "300"},
                         {"ZORV_FAKE_SETUP_EXIT", QString::number(exitCode)}};
    setup.files = {{kOptInRecord, R"({"ZorvStartupHostOptIn": 1})"}};
    Program owner("owner", server.base(), qEnvironmentVariable("DISPLAY"), server.token("acc-owner"),
                  setup);
    QVERIFY(owner.started());
    auto optedIn = [&] {
        QFile file(owner.home() + "/" + kOptInRecord);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const Json j = Json::parse(file.readAll().toStdString(), nullptr, false);
        return j.is_object() && j.contains("ZorvStartupHostOptIn");
    };

    QVERIFY(owner.waitFor([&] { return owner.dialog() == "Set up before-sign-in access now?"; }, 90000));
    QVERIFY(owner.click(confirm ? "Continue" : "Cancel"));
    auto enrolments = [&] {
        Json out = Json::array();
        for (const Json& r : server.requests())
            if (r.value("method", "") == "POST" &&
                QString::fromStdString(r.value("path", "")).endsWith("/service-enrollment"))
                out.push_back(r);
        return out;
    };
    if (!confirm) {
        QVERIFY(owner.waitFor([&] { return !optedIn(); }, 15000));
        QTest::qWait(500);
        QCOMPARE(enrolments().size(), std::size_t(0));
        QVERIFY(!QFile::exists(record));
        return;
    }
    // A one-time code for this device, with nothing more allowed than the service's defaults.
    QVERIFY(owner.waitFor([&] { return !enrolments().empty(); }, 15000));
    const Json posted = enrolments()[0];
    QVERIFY2(posted["json"] == (Json{{"control", false}, {"reboot", false}}), posted.dump().c_str());
    const QRegularExpression path("^/api/unattended/([^/]+)/service-enrollment$");
    const auto match = path.match(QString::fromStdString(posted.value("path", "")));
    QVERIFY(match.hasMatch());
    const std::string device = match.captured(1).toStdString();

    // The setup program ran with the hand-off file naming that device; once the program read
    // its exit code the file is gone.
    QVERIFY(owner.waitFor([&] { return QFile::exists(record); }, 15000));
    QVERIFY(owner.waitFor([&] { return QDir(temp.path()).entryList({"zrv*"}).isEmpty(); }, 15000));
    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const Json seen = Json::parse(file.readAll().toStdString(), nullptr, false);
    const QByteArray handOff = QByteArray::fromHex(QByteArray::fromStdString(seen.value("file", "")));
    QVERIFY2(handOff.startsWith(QByteArray::fromStdString(device + "\r\n")), seen.dump().c_str());
    QVERIFY(handOff.endsWith("\r\n"));
    QCOMPARE(handOff.count("\r\n"), 2);

    // Exit 0 clears the opt-in; any other code keeps it for the next start.
    if (cleared) {
        QVERIFY(owner.waitFor([&] { return !optedIn(); }, 15000));
    } else {
        QTest::qWait(2000);
        QVERIFY(optedIn());
    }
    QCOMPARE(enrolments().size(), std::size_t(1));
}

QTEST_MAIN(TestShellHostProgram)
#include "tst_shell_host_program.moc"
