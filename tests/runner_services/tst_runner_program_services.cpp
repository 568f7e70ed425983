// The real zorv_remote with the real app library under Xvfb, openbox and a real tray host
// (trayer), driven as a user would and through zorv-host-call: the tray icon, its menu in
// English and Arabic, the panic hot key, the resident close, quitting; autostart, the host
// setup launch with the fake setup program, and the device key, whose signatures OpenSSL's
// command line and the development server both verify.
#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/base64url.h"
#include "common/device_proof.h"
#include "tests/support/dev_server_process.h"

using Json = nlohmann::ordered_json;

namespace {

// Tools and the program under test are all taken from one build tree. With ZORV_BUILD_DIR unset
// the result would be "/bin/" plus the name, which the first check in initTestCase then reports as
// not built.
QString bin(const QString& name) {
    return qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/" + name;
}

// The condition is tried before the clock is read, so it runs at least once even with a timeout of
// 0. Time is checked between tries, so a condition that itself starts xdotool can stretch the wait
// past the limit.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // qWait keeps this process's event loop turning, which a plain sleep would not, so pending
        // events are handled between tries.
        QTest::qWait(50);
    }
    return true;
}

// Blocks for up to 20 seconds and returns standard output without surrounding white space, so
// callers can compare ids and messages exactly. Error output is not included, and a program that
// cannot start gives an empty string.
QString run(const QString& program, const QStringList& arguments, int* exitCode = nullptr) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(20000);
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString xdotool(const QStringList& arguments) {
    return run("xdotool", arguments);
}

// An empty answer needs its own case: splitting an empty string would give a list holding one
// empty id, and callers would take that for a window.
QStringList visibleWindows(qint64 pid) {
    const QString out = xdotool({"search", "--onlyvisible", "--pid", QString::number(pid)});
    return out.isEmpty() ? QStringList() : out.split('\n');
}

// Reads the NAME=value lines of "--shell"; "WIDTH=120" becomes 120 by dropping the first 6
// characters. For a window that has gone there are no such lines, and the size keeps Qt's invalid
// default of -1 by -1.
QSize sizeOf(const QString& window) {
    QSize size;
    for (const QString& line : xdotool({"getwindowgeometry", "--shell", window}).split('\n')) {
        if (line.startsWith("WIDTH="))
            size.setWidth(line.mid(6).toInt());
        if (line.startsWith("HEIGHT="))
            size.setHeight(line.mid(7).toInt());
    }
    return size;
}

// Takes the word after the 18 characters of the label, up to the next space. xwininfo writes ids
// in hexadecimal and xdotool in decimal, so this result can be compared with rootId() but not with
// an id from visibleWindows().
QString parentOf(const QString& window) {
    const QString tree = run("xwininfo", {"-id", window, "-tree"});
    const int at = tree.indexOf("Parent window id: ");
    return at < 0 ? QString() : tree.mid(at + 18).section(' ', 0, 0);
}

QString rootId() {
    const QString info = run("xwininfo", {"-root"});
    const int at = info.indexOf("Window id: ");
    return info.mid(at + 11).section(' ', 0, 0);
}

// One program with its test hook, watched by `zorv-host-call --watch`.
class Program {
public:
    // The given environment is the base, and the two variables are set over it, so each instance
    // has a hook socket in its own folder. Starting does not wait for anything: call ready()
    // before using the program.
    explicit Program(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
        : _socket(_folder.path() + "/hook") {
        environment.insert("ZORV_TEST_CHANNEL", _socket);
        environment.insert("ZORV_VAULT", "file");
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(bin("zorv_remote"), {});
    }
    // The watcher goes first, then the program, and both are waited for. residentCloseAndQuit
    // shows that a second start ends while a first one runs, so an instance left behind would
    // disturb the next test.
    ~Program() {
        if (_watch.state() != QProcess::NotRunning) {
            _watch.kill();
            _watch.waitForFinished();
        }
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished();
        }
    }

    // Both halves are needed: call() connects to the socket, while the xdotool steps need a mapped
    // window.
    bool ready() {
        return waitFor([&] { return QFile::exists(_socket) && !window().isEmpty(); });
    }
    qint64 pid() const { return _process.processId(); }
    QProcess& process() { return _process; }
    // "--all" makes xdotool require the process id and the title together; by default a match on
    // either is enough. "--onlyvisible" makes an empty result mean hidden or closed, which the
    // resident tests rely on.
    QString window() const {
        const QString out = xdotool({"search", "--all", "--onlyvisible", "--pid",
                                     QString::number(_process.processId()), "--name",
                                     "^Zorv Remote$"});
        return out.section('\n', 0, 0);
    }

    // Null arguments are left out of the command line altogether, which is how a test sends a call
    // without input. Output that is not JSON gives a discarded value instead of an exception, so
    // check the reply's type before trusting its fields.
    Json call(const QString& method, const Json& arguments = Json(), const char* to = "program") {
        QStringList args{"--socket", _socket, "--to", to, method};
        if (!arguments.is_null())
            args << QString::fromStdString(arguments.dump());
        return Json::parse(run(bin("zorv-host-call"), args).toStdString(), nullptr, false);
    }
    // For calls expected to succeed. qFail marks the test as failed but does not leave the calling
    // test function, so a null is returned and the test runs on. A caller's is_null() check then
    // passes, yet the test still counts as failed. Use call() where an error reply is expected.
    Json value(const QString& method, const Json& arguments = Json()) {
        const Json reply = call(method, arguments);
        if (!reply.is_object() || !reply.contains("value")) {
            QTest::qFail(qPrintable("no value: " + QString::fromStdString(reply.dump())), __FILE__,
                         __LINE__);
            return nullptr;
        }
        return reply["value"];
    }

    // Call this before the action whose calls are to be seen, as callsToApp() reads what this
    // process prints. waitForStarted covers the start of the process alone; the extra half second
    // gives it time to connect.
    void watch() {
        _watch.start(bin("zorv-host-call"), {"--socket", _socket, "--watch"});
        _watch.waitForStarted();
        QTest::qWait(500);
    }
    // The calls the program made to the app since the last look.
    QStringList callsToApp(int settleMs = 700) {
        QTest::qWait(settleMs);
        QStringList calls;
        // canReadLine is true for whole lines, so a line still being written stays for the next
        // look. Reading uses the lines up, which is why a second look can expect an empty list.
        while (_watch.canReadLine()) {
            const Json line = Json::parse(_watch.readLine().toStdString(), nullptr, false);
            if (line.is_object() && line.contains("toApp"))
                calls << QString::fromStdString(line["toApp"].get<std::string>());
        }
        return calls;
    }

private:
    // Declared before _socket because the socket path is built from it, and members are set up in
    // order of declaration. It is also destroyed last, after both processes.
    QTemporaryDir _folder;
    QString _socket;
    QProcess _process;
    QProcess _watch;
};

// Builds a complete "shell.update" input. shellOptions(true, false, true) means active, not
// resident, in Arabic with right-to-left layout. The two balloon texts stay English in both
// languages.
Json shellOptions(bool active, bool resident = false, bool arabic = false) {
    Json o = Json::object();
    o["visible"] = true;
    o["active"] = active;
    o["resident"] = resident;
    o["rtl"] = arabic;
    o["status"] = arabic ? "مشاركة مع مكتب المساعدة" : "Sharing with Help Desk";
    o["stopLabel"] = arabic ? "إيقاف المشاركة" : "Stop sharing";
    o["openLabel"] = arabic ? "فتح زورف ريموت" : "Open Zorv Remote";
    o["quitLabel"] = arabic ? "إنهاء زورف ريموت" : "Quit Zorv Remote";
    o["hiddenTitle"] = "Zorv Remote is still running";
    o["hiddenBody"] = "Someone is still connected. Stop from the status icon.";
    return o;
}

// The docked icon of the program: a small visible window whose parent is not the root.
QString trayIcon(qint64 pid) {
    const QString root = rootId();
    for (const QString& window : visibleWindows(pid)) {
        const QSize size = sizeOf(window);
        // The tray bar is 24 pixels high, so 48 leaves room. Size alone is not enough, and neither
        // is the parent: a window manager may put the main window inside a frame, whose parent is
        // then not the root either. The size test comes first and saves an xwininfo run for large
        // windows.
        if (size.width() <= 48 && size.height() <= 48 && parentOf(window) != root)
            return window;
    }
    return {};
}

// Balloon windows: visible, larger than the icon, not the main window.
QStringList balloons(Program& program) {
    QStringList out;
    // Empty while the main window is hidden, and then it excludes nothing, which is right because
    // the hidden window is not among the visible ones.
    const QString main = program.window();
    for (const QString& window : visibleWindows(program.pid())) {
        const QSize size = sizeOf(window);
        if (window != main && size.width() > 48)
            out << window;
    }
    return out;
}

// A close as the user makes it: Alt+F4 to the active window, which the window manager turns
// into a close request.
void closeByWindowManager(const QString& window) {
    // Alt+F4 goes to whichever window is active, so the activation is repeated until xdotool names
    // this window as the active one. Both ids come from xdotool and so have the same decimal form.
    waitFor([&] {
        xdotool({"windowactivate", "--sync", window});
        return xdotool({"getactivewindow"}) == window;
    }, 5000);
    xdotool({"key", "alt+F4"});
}

// Point 11,11 is counted from the icon's own corner and falls inside a 24 pixel icon; button 3 is
// the right one. The pause lets the menu open and take the keyboard before the caller sends keys.
void openMenu(const QString& icon) {
    xdotool({"mousemove", "--window", icon, "11", "11"});
    xdotool({"click", "3"});
    QTest::qWait(800);
}

void screenshot(const QString& name) {
    const QString folder = qEnvironmentVariable("ZORV_BUILD_DIR") + "/screenshots";
    QDir().mkpath(folder);
    // The top right corner, where the tray host sits and the menu opens.
    QScreen* screen = QGuiApplication::primaryScreen();
    // Window 0 stands for the whole screen, so the picture includes the tray host and other
    // programs' windows. On a screen 1280 pixels wide the corner starts at x 680.
    const QRect corner(screen->geometry().width() - 600, 0, 600, 300);
    screen->grabWindow(0, corner.x(), corner.y(), corner.width(), corner.height())
        .save(folder + "/" + name);
}

}  // namespace

// Declared outside the unnamed namespaces to keep external linkage. The display passes through as
// a plain pointer, so this file needs no X11 header, whose macros such as None and Bool clash with
// Qt.
void* grabPanicKeyAsOtherClient();
void releaseOtherClientGrab(void* display);

namespace {

// Another X client holding Ctrl+Alt+Shift+X while it lives.
class OtherClientGrab {
public:
    // The grab lasts exactly as long as the object, so a test sets its length with a block.
    OtherClientGrab() : _display(grabPanicKeyAsOtherClient()) {}
    ~OtherClientGrab() { releaseOtherClientGrab(_display); }

private:
    void* _display;
};

}  // namespace

// Qt Test runs the slots in the order they are declared, with initTestCase before them and
// cleanupTestCase after. Each test starts its own Program, but they share the tray host, the X
// display and the configuration folder. New tests that need the tray belong before
// residentCloseWithoutTrayMinimises, which ends it.
class TestRunnerProgramServices : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void trayDocksAndMenuStops();
    void panicHotKey();
    void residentCloseAndQuit();
    void autostartRows();
    void setupWithTheFake();
    void deviceKeySignaturesVerify();
    void residentCloseWithoutTrayMinimises();

private:
    QProcess _trayer;
};

// A failure here makes Qt Test skip all the tests. The last check waits for the tray host's
// window, since a started process may not have opened it yet.
void TestRunnerProgramServices::initTestCase() {
    QVERIFY2(QFile::exists(bin("zorv_remote")), "zorv_remote not built");
    _trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel",
                             "--width", "120", "--heighttype", "pixel", "--height", "24"});
    QVERIFY2(_trayer.waitForStarted(), "trayer is missing (scripts/install-deps installs it)");
    QVERIFY(waitFor([] { return !xdotool({"search", "--class", "trayer"}).isEmpty(); }));
}

void TestRunnerProgramServices::cleanupTestCase() {
    // The last test has normally ended the tray host already; killing a QProcess that is not
    // running does nothing.
    _trayer.kill();
    _trayer.waitForFinished();
}

void TestRunnerProgramServices::trayDocksAndMenuStops() {
    Program program;
    QVERIFY(program.ready());
    program.watch();
    // Comparing dumps compares text, and ordered_json keeps insertion order, so the order of the
    // keys is part of what is checked: "hotkey" must come before "tray".
    QCOMPARE(program.value("shell.update", shellOptions(true)).dump(),
             Json({{"hotkey", true}, {"tray", true}}).dump());
    QString icon;
    // The assignment inside the condition keeps the id that ended the wait, so the icon need not
    // be looked up again.
    QVERIFY(waitFor([&] { return !(icon = trayIcon(program.pid())).isEmpty(); }));

    openMenu(icon);
    screenshot("tray-menu-en.png");
    xdotool({"key", "Down", "Return"});  // the heading is disabled: Down reaches "Stop sharing"
    QCOMPARE(program.callsToApp(), QStringList{"shell.stop"});

    QVERIFY(program.value("shell.update", shellOptions(true, false, true)).is_object());
    openMenu(icon);
    screenshot("tray-menu-ar.png");
    xdotool({"key", "Escape"});
    // Opening the menu and leaving it with Escape must not reach the app. The earlier "shell.stop"
    // was used up by the previous look, so it does not show here.
    QCOMPARE(program.callsToApp(), QStringList());

    // "shell.notify" and "shell.show" answer null; texts are plain text.
    QVERIFY(program.value("shell.notify", {{"title", "<b>A&B</b>"}, {"body", ""}}).is_null());
    QVERIFY(program.value("shell.show").is_null());
    // Sent without arguments, so an error reply is the expected result; value() would fail the
    // test on it.
    QCOMPARE(program.call("shell.update").dump(),
             Json({{"error", {{"code", "INVALID_PACKET"}, {"message", "Expected an input object."}}}})
                 .dump());
}

void TestRunnerProgramServices::panicHotKey() {
    Program program;
    QVERIFY(program.ready());
    program.watch();
    QCOMPARE(program.value("shell.update", shellOptions(true))["hotkey"], Json(true));
    xdotool({"key", "ctrl+alt+shift+x"});
    QCOMPARE(program.callsToApp(), QStringList{"shell.panic"});
    // With NumLock on, and with the key held down (auto-repeat): once per press.
    xdotool({"key", "Num_Lock"});
    // X11 counts NumLock as a modifier, so a grab on Ctrl+Alt+Shift+X alone does not match while
    // it is on. NumLock is switched back afterwards so that the later steps start from the same
    // state.
    xdotool({"key", "ctrl+alt+shift+x"});
    xdotool({"key", "Num_Lock"});
    QCOMPARE(program.callsToApp(), QStringList{"shell.panic"});
    xdotool({"keydown", "ctrl+alt+shift+x"});
    // Long enough for X's auto-repeat to begin at its usual delay; the repeats must still add up
    // to one call.
    QTest::qWait(1500);
    xdotool({"keyup", "ctrl+alt+shift+x"});
    QCOMPARE(program.callsToApp(), QStringList{"shell.panic"});
    // Not active: the key is let go.
    QCOMPARE(program.value("shell.update", shellOptions(false))["hotkey"], Json(true));
    xdotool({"key", "ctrl+alt+shift+x"});
    QCOMPARE(program.callsToApp(), QStringList());
    // Held by another client: "hotkey" false, and true again once it is free.
    {
        OtherClientGrab other;
        // X allows one client at a time to grab a given key combination, so the program's attempt
        // is refused. The inactive update that follows asks for no key and answers true again,
        // even though the other client still holds it.
        QCOMPARE(program.value("shell.update", shellOptions(true))["hotkey"], Json(false));
        QCOMPARE(program.value("shell.update", shellOptions(false))["hotkey"], Json(true));
    }
    QTest::qWait(300);
    QCOMPARE(program.value("shell.update", shellOptions(true))["hotkey"], Json(true));
}

void TestRunnerProgramServices::residentCloseAndQuit() {
    Program program;
    QVERIFY(program.ready());
    QVERIFY(program.value("shell.update", shellOptions(true, true)).is_object());
    // The icon must be docked before the close: without a tray a resident close minimises the
    // window, as the last test shows, and no balloon could be expected.
    QVERIFY(waitFor([&] { return !trayIcon(program.pid()).isEmpty(); }));
    closeByWindowManager(program.window());
    QVERIFY(waitFor([&] { return program.window().isEmpty(); }));
    QVERIFY(program.process().state() == QProcess::Running);
    // The ids are kept for the second close, where they tell an old balloon from a new one.
    QStringList first;
    QVERIFY(waitFor([&] { return !(first = balloons(program)).isEmpty(); }, 5000));
    QCOMPARE(first.size(), 1);

    // A second start brings the window back; a second close shows no new balloon.
    {
        QProcess second;
        // Uses the plain system environment, without the hook socket of the first instance. This
        // start must end by itself with 0, and the window that returns belongs to the first
        // process.
        second.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        second.start(bin("zorv_remote"), {});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 0);
    }
    QVERIFY(waitFor([&] { return !program.window().isEmpty(); }));
    closeByWindowManager(program.window());
    QVERIFY(waitFor([&] { return program.window().isEmpty(); }));
    QTest::qWait(800);
    // The first balloon may still be on screen, so an empty list would be too strict. An id
    // missing from the first list means that another balloon was shown.
    for (const QString& balloon : balloons(program))
        QVERIFY2(first.contains(balloon), "a second balloon");

    // Resident false brings the hidden window back.
    QVERIFY(program.value("shell.update", shellOptions(true, false)).is_object());
    QVERIFY(waitFor([&] { return !program.window().isEmpty(); }));

    // Inactive and resident: "Quit Zorv Remote" ends the program with 0.
    QVERIFY(program.value("shell.update", shellOptions(false, true)).is_object());
    openMenu(trayIcon(program.pid()));
    xdotool({"key", "Down", "Down", "Return"});  // "Open Zorv Remote", then "Quit Zorv Remote"
    QVERIFY(program.process().waitForFinished(15000));
    // Checked before the exit code, because QProcess gives a meaningful code after a normal exit
    // and not after a crash.
    QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process().exitCode(), 0);
}

void TestRunnerProgramServices::autostartRows() {
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString record = config + "/zorv-remote/install.json";
    const QString entry = config + "/autostart/zorv-remote.desktop";
    const QString folder = QFileInfo(bin("zorv_remote")).absolutePath();
    QDir().mkpath(config + "/zorv-remote");
    // The configuration folder is shared by the whole run, so an entry or record left from before
    // is removed; the first expected answer depends on there being no record.
    QFile::remove(entry);
    // QVERIFY returns from the lambda and not from the test, so a failed write is recorded while
    // the test runs on.
    auto writeRecord = [&](const Json& value) {
        QFile file(record);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString(value.dump()));
    };
    QFile::remove(record);
    {
        Program program;
        QVERIFY(program.ready());
        QCOMPARE(program.value("startup.get"), Json("notInstalled"));
        // The record changes while the program runs, and its next answers must follow. No record,
        // or one naming another folder, gives "notInstalled"; in that state "startup.set" must not
        // write an entry either.
        writeRecord({{"InstallLocation", "/opt/elsewhere"}});
        QCOMPARE(program.value("startup.set", true), Json("notInstalled"));
        QVERIFY(!QFile::exists(entry));
        // The trailing slash is on purpose: the location must match the program's folder with or
        // without it.
        writeRecord({{"InstallLocation", (folder + "/").toStdString()}, {"ZorvStartupHostOptIn", 1}});
        QCOMPARE(program.value("startup.get"), Json("disabled"));
        QCOMPARE(program.value("startup.set", true), Json("enabled"));
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Splitting into lines demands the whole line. With the program in /b/bin it is
        // Exec="/b/bin/zorv_remote" --startup, the path in quotes and the option outside them.
        QVERIFY(file.readAll().split('\n').contains("Exec=\"" + folder.toUtf8() +
                                                    "/zorv_remote\" --startup"));
        QCOMPARE(program.value("startup.set", false), Json("disabled"));
        QVERIFY(!QFile::exists(entry));
        QCOMPARE(program.value("startupHost.optIn"), Json(true));
        QVERIFY(program.value("startupHost.clearOptIn").is_null());
        QCOMPARE(program.value("startupHost.optIn"), Json(false));
        // The method takes a bare true or false; an object holding the same value is refused.
        QCOMPARE(program.call("startup.set", {{"enabled", true}})["error"]["code"],
                 Json("STARTUP_SETTING_UNAVAILABLE"));
    }
    // The first program ended with its block, so this one starts alone. The record still names
    // this folder, so the refusals below come from elevation and not from "notInstalled"; reading
    // the state still works.
    QProcessEnvironment elevated = QProcessEnvironment::systemEnvironment();
    elevated.insert("ZORV_STANDIN_ELEVATED", "1");
    Program program(elevated);
    QVERIFY(program.ready());
    QCOMPARE(program.call("startup.set", true).dump(),
             Json({{"error", {{"code", "STARTUP_SETTING_UNAVAILABLE"}, {"message", ""}}}}).dump());
    QCOMPARE(program.value("startup.get"), Json("disabled"));
    QCOMPARE(program.call("startupHost.launch", {{"deviceId", "d"}, {"token", "t"}})["error"]["code"],
             Json("STARTUP_HOST_ELEVATED"));
    QVERIFY(!QFile::exists(entry));
}

void TestRunnerProgramServices::setupWithTheFake() {
    QTemporaryDir folder, temp;
    // QFile::copy carries the permissions over, so the copy can be run. The new name is the one
    // the program looks for.
    QVERIFY(QFile::copy(bin("fake-host-setup"), folder.path() + "/zorv-remote-host-setup"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ZORV_STANDIN_PROGRAM_DIR", folder.path());
    // A temporary folder of its own means that each zrv file found there comes from this test, so
    // the counts below are exact.
    environment.insert("TMPDIR", temp.path());
    environment.insert("ZORV_FAKE_SETUP_RECORD", temp.path() + "/record.json");
    // The "busy" answer and the first null poll both have to come while the setup still runs; a
    // much shorter time would make them depend on luck.
    environment.insert("ZORV_FAKE_SETUP_MS", "1500");
    environment.insert("ZORV_FAKE_SETUP_EXIT", "3");
    Program program(environment);
    QVERIFY(program.ready());
    QCOMPARE(program.value("startupHost.installerPresent"), Json(true));
    // The enrolment file has one value per line, so a token with a line break would add a line to
    // it. It is refused before a file is left behind.
    QCOMPARE(program.value("startupHost.launch", {{"deviceId", "dev"}, {"token", "a\r\nb"}}),
             Json("error:args"));
    QVERIFY(QDir(temp.path()).entryList({"zrv*"}).isEmpty());
    QCOMPARE(program.value("startupHost.launch", {{"deviceId", "dev-7"}, {"token", "tok-7"}}),
             Json("started"));
    const QStringList files = QDir(temp.path()).entryList({"zrv*.tmp"});
    QCOMPARE(files.size(), 1);
    // This is mode 0600. Qt reports the owner's rights a second time as the current user's, hence
    // four flags for two bits.
    QCOMPARE(QFile(temp.path() + "/" + files[0]).permissions(),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QCOMPARE(program.value("startupHost.launch", {{"deviceId", "dev-7"}, {"token", "tok-7"}}),
             Json("error:busy"));
    QVERIFY(program.value("startupHost.poll").is_null());
    Json code;
    // The exit code is handed out once: the poll that returns 3 is followed by null again. The
    // condition therefore has to store the reply it tests, as a further poll would lose it.
    QVERIFY(waitFor([&] { return !(code = program.value("startupHost.poll")).is_null(); }));
    QCOMPARE(code, Json(3));
    QVERIFY(program.value("startupHost.poll").is_null());
    // The name was read while the setup ran. By the time the exit code is given out, the file with
    // the token must be gone.
    QVERIFY(!QFile::exists(temp.path() + "/" + files[0]));
    QFile recordFile(temp.path() + "/record.json");
    QVERIFY(recordFile.open(QIODevice::ReadOnly));
    const Json seen = Json::parse(recordFile.readAll().toStdString());
    QCOMPARE(seen["argv"].dump(),
             Json::array({"/EnrollmentFile=\"" + (temp.path() + "/" + files[0]).toStdString() + "\""})
                 .dump());
    // Hex makes the line ends visible: "dev-7" with its CR LF is 6465762d370d0a. Device id first,
    // token second, each closed by CR LF.
    QCOMPARE(seen["file"], Json(QByteArray("dev-7\r\ntok-7\r\n").toHex().toStdString()));
    // A changed setup program is not ours.
    QFile setup(folder.path() + "/zorv-remote-host-setup");
    // One added byte leaves the file in place under the right name, so these answers show that its
    // content counts. It is closed before the question so that the byte has reached the disk.
    QVERIFY(setup.open(QIODevice::Append));
    setup.write("!");
    setup.close();
    QCOMPARE(program.value("startupHost.installerPresent"), Json(false));
    QCOMPARE(program.value("startupHost.launch", {{"deviceId", "dev-7"}, {"token", "tok-7"}}),
             Json("notPresent"));
}

void TestRunnerProgramServices::deviceKeySignaturesVerify() {
    Program program;
    QVERIFY(program.ready());
    const std::string id = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    const Json jwk = program.value("host.publicKey", {{"deviceId", id}});
    // 32 bytes are 256 bits, and at 6 bits a character base64url without padding needs 43. The
    // fixed 32 byte copies further down depend on this check.
    QCOMPARE(jwk["x"].get<std::string>().size(), std::size_t(43));
    QCOMPARE(jwk["y"].get<std::string>().size(), std::size_t(43));
    // Asking again for the same id must return the stored key and not make a new one.
    QCOMPARE(program.value("host.publicKey", {{"deviceId", id}}).dump(), jwk.dump());
    const std::string message =
        std::string(zorv::device_proof::kHostProofContext) + id + "\nserver challenge 42";
    const Json signature = program.value("host.sign", {{"deviceId", id}, {"message", message}});
    QVERIFY(signature.is_string());

    // OpenSSL's command line, from the JWK alone.
    QTemporaryDir dir;
    const auto x = zorv::base64UrlDecode(jwk["x"].get<std::string>());
    const auto y = zorv::base64UrlDecode(jwk["y"].get<std::string>());
    // The fixed start is followed by x and then y, 32 bytes each. The order matters, since OpenSSL
    // reads the finished block by position.
    QByteArray spki = QByteArray::fromHex(
        "3059301306072a8648ce3d020106082a8648ce3d030107034200" "04");
    spki.append(reinterpret_cast<const char*>(x->data()), 32);
    spki.append(reinterpret_cast<const char*>(y->data()), 32);
    QFile pem(dir.path() + "/public.pem");
    QVERIFY(pem.open(QIODevice::WriteOnly));
    pem.write("-----BEGIN PUBLIC KEY-----\n" + spki.toBase64() + "\n-----END PUBLIC KEY-----\n");
    pem.close();
    // OpenSSL's dgst expects an ECDSA signature in DER form, so the decoded bytes go to the file
    // as they are.
    const auto der = zorv::base64UrlDecode(signature.get<std::string>());
    QFile sig(dir.path() + "/signature.der");
    QVERIFY(sig.open(QIODevice::WriteOnly));
    sig.write(reinterpret_cast<const char*>(der->data()), qsizetype(der->size()));
    sig.close();
    QFile msg(dir.path() + "/message.txt");
    QVERIFY(msg.open(QIODevice::WriteOnly));
    msg.write(QByteArray::fromStdString(message));
    msg.close();
    QCOMPARE(run("openssl", {"dgst", "-sha256", "-verify", pem.fileName(), "-signature",
                             sig.fileName(), msg.fileName()}),
             QString("Verified OK"));

    // The development server's verifier.
    zorv::test::DevServerProcess server;
    const Json valid = server.call("POST", "/_test/verify-device-signature",
                                   {{"publicKey", jwk}, {"message", message}, {"signature", signature}});
    QCOMPARE(valid.dump(), Json({{"valid", true}}).dump());
    // One more character in the message must make the same signature invalid; without this a
    // verifier that accepts everything would pass.
    const Json tampered =
        server.call("POST", "/_test/verify-device-signature",
                    {{"publicKey", jwk}, {"message", message + "!"}, {"signature", signature}});
    QCOMPARE(tampered.dump(), Json({{"valid", false}}).dump());

    // Refused: 1025 bytes, an upper-case id.
    std::string tooLong = message;
    // resize gives exactly 1025 bytes and keeps the beginning of the accepted message, so the
    // length is what differs.
    tooLong.resize(1025, 'a');
    QCOMPARE(program.call("host.sign", {{"deviceId", id}, {"message", tooLong}}).dump(),
             Json({{"error",
                    {{"code", "HOST_KEY"}, {"message", "Windows could not sign the host proof."}}}})
                 .dump());
    QString upper = QString::fromStdString(id).toUpper();
    QCOMPARE(program.call("host.publicKey", {{"deviceId", upper.toStdString()}})["error"]["code"],
             Json("HOST_KEY"));
    // After the deletion, signing must fail and not quietly create a new key under the same id.
    QVERIFY(program.value("host.deleteKey", {{"deviceId", id}}).is_null());
    QCOMPARE(program.call("host.sign", {{"deviceId", id}, {"message", message}})["error"]["code"],
             Json("HOST_KEY"));

    // The driver: byte lists both ways, and calls to the app.
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    QVERIFY(image.save(&buffer, "PNG"));
    // Binary data travels in JSON as an object with "$bytes" holding base64. The image goes to the
    // clipboard in this form and must come back byte for byte, not merely as an equal picture.
    const Json bytes = {{"$bytes", png.toBase64().toStdString()}};
    QCOMPARE(program.value("sessionClipboardWrite", {{"format", "image/png"}, {"bytes", bytes}})["ok"],
             Json(true));
    // The inner braces hold a single string, which nlohmann turns into a list of one format.
    const Json read = program.value("sessionClipboardRead", {{"formats", {"image/png"}}});
    QCOMPARE(read["bytes"].dump(), bytes.dump());
    QCOMPARE(program.call("no.such.method", Json::object(), "app").dump(),
             Json({{"notImplemented", true}}).dump());
}

// Last: it ends the tray host. Without a notification area a hidden window could never be
// found again, so a resident close minimises it instead.
void TestRunnerProgramServices::residentCloseWithoutTrayMinimises() {
    _trayer.kill();
    _trayer.waitForFinished();
    // Waits until the tray window is gone, so that the program starts on a desktop without a
    // notification area.
    QVERIFY(waitFor([] { return xdotool({"search", "--class", "trayer"}).isEmpty(); }));
    Program program;
    QVERIFY(program.ready());
    QVERIFY(program.value("shell.update", shellOptions(true, true)).is_object());
    // Taken before the close, because window() finds visible windows and would no longer find a
    // minimised one.
    const QString window = program.window();
    closeByWindowManager(window);
    QVERIFY(waitFor([&] {
        // The window manager sets this state on a minimised window, which tells it from one that
        // the program merely hid.
        return run("xprop", {"-id", window, "_NET_WM_STATE"}).contains("_NET_WM_STATE_HIDDEN");
    }));
    QVERIFY(program.process().state() == QProcess::Running);
    // Still one of the desktop's windows, for the taskbar to bring back.
    QVERIFY(!xdotool({"search", "--all", "--pid", QString::number(program.pid()), "--name",
                      "^Zorv Remote$"})
                 .isEmpty());
}

// Creates the Qt application that the event loop and the screen capture need. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestRunnerProgramServices)
#include "tst_runner_program_services.moc"
