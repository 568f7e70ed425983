// The real zorv_remote with the real app library, under Xvfb with openbox: the main window, the
// single-instance gate, the start modes' exit codes, and host-channel calls made both ways
// through the program's test hook.
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>
#include <functional>

#include "common/codec.h"

using zorv::codec::Reply;
using zorv::codec::Value;

namespace {

// With the variable unset this is an empty string, programPath() becomes "/bin/zorv_remote", and
// the first check in initTestCase() fails unless such a file happens to exist.
QString buildDir() {
    return qEnvironmentVariable("ZORV_BUILD_DIR");
}
QString programPath() {
    return buildDir() + "/bin/zorv_remote";
}

struct Finished {
    // Stays at -1 when the program could not be started or ran past the limit, so a later
    // comparison with 0 or 1 fails without a separate check.
    int exitCode = -1;
    bool crashed = false;
    QByteArray output;  // standard output and error together
};

// Blocks until the program ends, at most 30 seconds, so it suits only starts that are expected to
// end by themselves. Starts that stay up are held in a QProcess by the test.
Finished runToEnd(const QString& program, const QStringList& arguments,
                  const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Finished result;
    // False both after the time limit and when the program never started. kill() does nothing in
    // the second case, and both end with the same output text.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        result.output = "did not finish";
        return result;
    }
    result.exitCode = process.exitCode();
    // An exit code means something only after a normal exit, which is why the tests that expect an
    // error exit look at `crashed` first.
    result.crashed = process.exitStatus() != QProcess::NormalExit;
    result.output = process.readAll();
    return result;
}

// The tool's own exit code is not looked at: a failure shows as empty text, so callers compare the
// answer or poll with waitFor(). Trimming drops the final line feed, which lets a single window id
// compare equal to a stored one.
QString xdotool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Tries the condition before looking at the clock, so it runs at least once. The limit is checked
// only between tries, and a condition that blocks can overrun it by its own length. qWait() keeps
// the event loop turning, which the test's own window needs in order to answer the window manager.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QTest::qWait(50);
    }
    return true;
}

// The visible top-level windows of a process whose name matches `pattern` exactly.
QStringList windowsOf(qint64 pid, const QString& pattern, bool onlyVisible = true) {
    // Without --all, xdotool matches windows that meet any one condition.
    QStringList arguments{QStringLiteral("search"), QStringLiteral("--all")};
    // A minimised window is not visible in this sense, so a search for one has to pass false.
    if (onlyVisible) {
        arguments << QStringLiteral("--onlyvisible");
    }
    arguments << QStringLiteral("--pid") << QString::number(pid) << QStringLiteral("--name")
              << pattern;
    const QString out = xdotool(arguments);
    // Splitting an empty string would give a list holding one empty string, and callers that test
    // isEmpty() would take that for a window.
    return out.isEmpty() ? QStringList() : out.split('\n');
}

// Reads the KEY=value lines of the tool and skips the rest. When the window cannot be read the
// rectangle stays at its default of zero size, which matches no expected geometry, so a poll
// simply goes on.
QRect geometryOf(const QString& window) {
    QRect rect;
    for (const QString& line :
         xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window})
             .split('\n')) {
        const QStringList pair = line.split('=');
        if (pair.size() != 2)
            continue;
        const int value = pair[1].toInt();
        // Moving an edge keeps the size and setting a size keeps the left and top edges, so the
        // result does not depend on the order in which the lines come.
        if (pair[0] == "X")
            rect.moveLeft(value);
        if (pair[0] == "Y")
            rect.moveTop(value);
        if (pair[0] == "WIDTH")
            rect.setWidth(value);
        if (pair[0] == "HEIGHT")
            rect.setHeight(value);
    }
    return rect;
}

// Where the window manager's frame around the client window sits: the client's absolute
// position less its offset inside the frame.
QPoint framePosition(const QString& window) {
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
    xwininfo.waitForFinished(10000);
    int absoluteX = 0, absoluteY = 0, relativeX = 0, relativeY = 0;
    for (const QString& line : QString::fromUtf8(xwininfo.readAllStandardOutput()).split('\n')) {
        // Takes everything after the first colon of the line, which is the number.
        const QString value = line.section(':', 1).trimmed();
        if (line.contains("Absolute upper-left X"))
            absoluteX = value.toInt();
        if (line.contains("Absolute upper-left Y"))
            absoluteY = value.toInt();
        if (line.contains("Relative upper-left X"))
            relativeX = value.toInt();
        if (line.contains("Relative upper-left Y"))
            relativeY = value.toInt();
    }
    // With a client at absolute X 15 that sits 5 pixels inside its frame, the frame is at 15 - 5 =
    // 10.
    return {absoluteX - relativeX, absoluteY - relativeY};
}

// The id is in decimal, the form that QString::number() gives for winId() and that the window
// search prints, so all three can be compared as text.
QString activeWindow() {
    return xdotool({QStringLiteral("getactivewindow")});
}

// The window manager sets this state on a minimised window. If xprop fails the answer is false, so
// the tests that wait for a window to come back also ask for it to be the active one.
bool isHidden(const QString& window) {
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), window, "_NET_WM_STATE"});
    xprop.waitForFinished(10000);
    return xprop.readAllStandardOutput().contains("_NET_WM_STATE_HIDDEN");
}

// A client of the program's test hook: one call, one reply line.
class TestHook {
public:
    // Tries again until the limit, because the program may not be listening yet when the test gets
    // here.
    bool connectTo(const QString& path) {
        return waitFor([&] {
            _socket.connectToServer(path);
            return _socket.waitForConnected(1000);
        });
    }

    // The encoded call travels as hex inside one line of JSON, so that no byte of it can break the
    // line framing. The reply comes back the same way and is decoded from its raw bytes. A reply
    // of no bytes at all decodes as "not implemented".
    Reply call(const char* to, const std::string& method, const Value& arguments) {
        const auto bytes = zorv::codec::encodeMethodCall(method, arguments);
        const QByteArray hex =
            QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
                .toHex();
        const Value line = {{"to", to}, {"call", hex.toStdString()}};
        const Value answer = exchange(QByteArray::fromStdString(line.dump()));
        if (!answer.is_object() || !answer.contains("reply")) {
            // This marks the test as failed but does not leave the function, so an error reply
            // still has to be returned for the caller to go on with.
            QTest::qFail("bad reply line", __FILE__, __LINE__);
            return Reply::error("BAD_REPLY", "");
        }
        const QByteArray reply =
            QByteArray::fromHex(QByteArray::fromStdString(answer["reply"].get<std::string>()));
        // Stored only for a well-formed reply line; after a bad one the bytes of the earlier call
        // remain.
        lastReplyBytes = reply;
        return zorv::codec::decodeReply(std::span(
            reinterpret_cast<const std::uint8_t*>(reply.constData()), std::size_t(reply.size())));
    }

    // One line out, one line back (null when none came).
    Value exchange(const QByteArray& line) {
        _socket.write(line + '\n');
        _socket.flush();
        const bool replied = waitFor([&] {
            // A whole line may already be in the buffer, and waitForReadyRead() waits for new data
            // only, so the buffer is looked at first.
            if (!_socket.canReadLine()) {
                _socket.waitForReadyRead(100);
            }
            return _socket.canReadLine();
        });
        if (!replied) {
            return nullptr;
        }
        // With exceptions turned off, text that is not JSON gives a discarded value, which is
        // neither an object nor contains anything, and so fails the checks of the callers.
        return Value::parse(_socket.readLine().toStdString(), nullptr, false);
    }

    // Lets a test tell an empty reply from one that merely decodes to the same result.
    QByteArray lastReplyBytes;

private:
    QLocalSocket _socket;
};

}  // namespace

// Qt Test runs the slots in the order declared here, not the order they are defined in. They share
// the one program started in initTestCase(), so each test that minimises, renames or enlarges its
// window has to bring it back before the next one. Tests that need a separate instance give it its
// own XDG_RUNTIME_DIR; those that want to meet the first one leave the environment as it is.
class TestRunnerWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void windowAtItsPlace();
    void callsToTheProgram();
    void callsToTheApp();
    void titleAndFullScreen();
    void secondStartRaisesTheFirst();
    void secondStartWithStartupSignalsNothing();
    void hostAgentWinsAndSkipsTheGate();
    void noDisplayExitsWithOne_data();
    void noDisplayExitsWithOne();
    void missingAppLibraryExitsWithOne_data();
    void missingAppLibraryExitsWithOne();
    void startupStartStaysMinimisedInTheBackground();
    void windowScalesWithTheDpi();

private:
    void activateOther();

    // Declared before the process so that it is destroyed after it: the folder holds the hook's
    // socket.
    QTemporaryDir _dir;
    QProcess _first;
    QString _window;
    QRect _geometry;
    TestHook _hook;
    // Stands for another program's window, so that taking or leaving the foreground can be
    // observed.
    QWidget _other;
};

void TestRunnerWindow::initTestCase() {
    QVERIFY(QFileInfo::exists(programPath()));
    QVERIFY(_dir.isValid());
    // Another program has the foreground when the first instance starts.
    _other.setWindowTitle(QStringLiteral("Another program"));
    _other.setGeometry(400, 400, 300, 200);
    _other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&_other));
    activateOther();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Only this instance is given the hook, and it keeps the inherited runtime folder, which is
    // how later plain starts find it.
    environment.insert("ZORV_TEST_CHANNEL", _dir.filePath("hook"));
    environment.insert("ZORV_VAULT", "file");
    _first.setProcessEnvironment(environment);
    _first.setProcessChannelMode(QProcess::ForwardedChannels);
    // An argument that is no start mode must still give a normal start, which windowAtItsPlace()
    // then checks through the foreground.
    _first.start(programPath(), {QStringLiteral("plain-argument")});
    QVERIFY(_first.waitForStarted());

    QVERIFY(waitFor([&] { return !windowsOf(_first.processId(), "^Zorv Remote$").isEmpty(); }));
    _window = windowsOf(_first.processId(), "^Zorv Remote$").first();
    QVERIFY(_hook.connectTo(_dir.filePath("hook")));
}

void TestRunnerWindow::cleanupTestCase() {
    // There is no window to close when the program is not running, for instance because
    // initTestCase() stopped before starting it.
    if (_first.state() == QProcess::NotRunning) {
        return;
    }
    // Closing the window through the window manager ends the program normally.
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), _window});
    // The keys go to whichever window is active, so the activation above has to be complete first.
    xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("alt+F4")});
    const bool ended = _first.waitForFinished(15000);
    // The process is ended before the check below, so that a failure leaves no instance behind.
    if (!ended) {
        _first.kill();
        _first.waitForFinished();
    }
    QVERIFY(ended);
    QCOMPARE(_first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(_first.exitCode(), 0);
}

// Polls until the window manager reports the change, since the tests that follow compare the
// active window. A failed check here returns from this helper only; the calling test goes on with
// the failure recorded.
void TestRunnerWindow::activateOther() {
    const QString other = QString::number(_other.winId());
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), other});
    QVERIFY(waitFor([&] { return activeWindow() == other; }));
}

void TestRunnerWindow::windowAtItsPlace() {
    // A normal start takes the foreground once shown.
    QVERIFY(waitFor([&] { return activeWindow() == _window; }));
    _geometry = geometryOf(_window);
    // 1280 by 720 logical pixels at a DPI of 96, the frame at (10, 10).
    QCOMPARE(_geometry.size(), QSize(1280, 720));
    // The frame is compared rather than the client area, whose position also depends on how thick
    // the window manager draws its borders.
    QCOMPARE(framePosition(_window), QPoint(10, 10));
}

// At 144 DPI the same logical place and size give (15, 15) and 1920 by 1080 pixels.
void TestRunnerWindow::windowScalesWithTheDpi() {
    // The DPI is given as an X resource on the root window. The scale is 144 / 96 = 1.5, so 10
    // becomes 15, 1280 becomes 1920 and 720 becomes 1080.
    QProcess::execute(QStringLiteral("xprop"), {"-root", "-f", "RESOURCE_MANAGER", "8s", "-set",
                                                "RESOURCE_MANAGER", "Xft.dpi:\t144\n"});
    // Runs on an early return from a failed check too; otherwise the setting would stay on the
    // display for whatever starts next.
    auto reset = qScopeGuard([] {
        QProcess::execute(QStringLiteral("xprop"), {"-root", "-remove", "RESOURCE_MANAGER"});
    });
    QTemporaryDir runtime;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // In the shared runtime folder this start would hand over to the first instance and end
    // without a window of its own.
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    QProcess scaled;
    scaled.setProcessEnvironment(environment);
    scaled.setProcessChannelMode(QProcess::ForwardedChannels);
    scaled.start(programPath(), QStringList());
    QVERIFY(scaled.waitForStarted());
    // Guards run in reverse order, so the program is gone before the DPI setting is removed.
    auto stop = qScopeGuard([&] {
        scaled.kill();
        scaled.waitForFinished();
    });
    QVERIFY(waitFor([&] { return !windowsOf(scaled.processId(), "^Zorv Remote$").isEmpty(); }));
    const QString window = windowsOf(scaled.processId(), "^Zorv Remote$").first();
    QVERIFY(waitFor([&] { return geometryOf(window).size() == QSize(1920, 1080); }));
    QCOMPARE(framePosition(window), QPoint(15, 15));
}

void TestRunnerWindow::callsToTheProgram() {
    // The comparison below is made on the dumped text, so it fixes the order of the fields as well
    // as their values.
    const Reply permissions = _hook.call("program", "permissions", nullptr);
    QVERIFY(permissions.isSuccess());
    QCOMPARE(QByteArray::fromStdString(permissions.value.dump()),
             QByteArray(R"({"input":true,"screen":true,"secureAttention":false,"reason":)"
                        R"("Control is limited to the current user desktop. UAC and the lock )"
                        R"(screen are not accessible."})"));

    // Text outside ASCII shows that the value survives both the hook and the vault unchanged.
    const std::string arabic = "رمز الجهاز ١٢٣";
    QVERIFY(_hook.call("program", "vault.write", Value{{"key", "zorv.test"}, {"value", arabic}})
                .isSuccess());
    const Reply read = _hook.call("program", "vault.read", Value{{"key", "zorv.test"}});
    QVERIFY(read.isSuccess());
    QCOMPARE(read.value, Value(arabic));
    // A key that was never written is a success with a null value, not an error.
    const Reply missing = _hook.call("program", "vault.read", Value{{"key", "zorv.none"}});
    QVERIFY(missing.isSuccess());
    QVERIFY(missing.value.is_null());

    // The shape of the arguments is judged before the answer on support: null is an invalid
    // packet, while an empty object reaches "not implemented".
    const Reply noMap = _hook.call("program", "appLock.available", nullptr);
    QVERIFY(noMap.isError());
    QCOMPARE(noMap.code, "INVALID_PACKET");
    QCOMPARE(noMap.message, "Expected an input object.");
    QVERIFY(_hook.call("program", "appLock.available", Value::object()).isNotImplemented());
    QVERIFY(_hook.call("program", "selfTestForeground", nullptr).isSuccess());

    // A bad line gets an error line, and the hook goes on serving.
    for (const char* bad : {"not json", R"({"to": "nobody", "call": "0700"})", R"([1, 2])"}) {
        // Sent through exchange() because call() can only build well-formed lines. The three cases
        // are text that is not JSON, an unknown receiver, and JSON that is not an object.
        QVERIFY(_hook.exchange(bad).contains("error"));
    }
    // An empty method name is refused inside a normal reply. Had the hook sent an error line
    // instead, call() would have returned BAD_REPLY here.
    const Reply malformed = _hook.call("program", "", nullptr);
    QCOMPARE(malformed.code, "INVALID_PACKET");
}

void TestRunnerWindow::callsToTheApp() {
    const Reply reply = _hook.call("app", "shell.nothingKnown", Value::object());
    QVERIFY(reply.isNotImplemented());
    // "Not implemented" has to arrive as a reply without any bytes, not as an encoded value.
    QVERIFY(_hook.lastReplyBytes.isEmpty());
}

void TestRunnerWindow::titleAndFullScreen() {
    QVERIFY(
        _hook.call("program", "shell.title", Value{{"title", "Zorv Remote — جلسة"}}).isSuccess());
    // Comparing with a list of exactly one id also shows that the title changed on the same window
    // and that no second one appeared.
    QVERIFY(waitFor([&] {
        return windowsOf(_first.processId(), "^Zorv Remote — جلسة$") == QStringList{_window};
    }));
    // An empty title has to be accepted as a call; what the window then shows is not checked.
    QVERIFY(_hook.call("program", "shell.title", Value{{"title", ""}}).isSuccess());
    QVERIFY(_hook.call("program", "shell.title", Value{{"title", "Zorv Remote"}}).isSuccess());
    QVERIFY(waitFor(
        [&] { return windowsOf(_first.processId(), "^Zorv Remote$") == QStringList{_window}; }));

    const QRect before = geometryOf(_window);
    QVERIFY(_hook.call("program", "fullscreen", Value{{"enabled", true}}).isSuccess());
    QVERIFY(waitFor([&] { return geometryOf(_window) == QRect(0, 0, 1920, 1080); }));
    // Asking twice must not replace the remembered place. If it did, leaving full screen would
    // restore 1920 by 1080 at (0, 0) instead of `before`.
    QVERIFY(_hook.call("program", "fullscreen", Value{{"enabled", true}}).isSuccess());
    // No change is expected, so there is nothing to poll for; the fixed wait gives a wrong move
    // time to show.
    QTest::qWait(300);
    QCOMPARE(geometryOf(_window), QRect(0, 0, 1920, 1080));
    QVERIFY(_hook.call("program", "fullscreen", Value{{"enabled", false}}).isSuccess());
    QVERIFY2(waitFor([&] { return geometryOf(_window) == before; }),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(geometryOf(_window).x())
                            .arg(geometryOf(_window).y())
                            .arg(geometryOf(_window).width())
                            .arg(geometryOf(_window).height())));
}

void TestRunnerWindow::secondStartRaisesTheFirst() {
    // Left unchanged so that the new start shares the runtime folder of the first instance and
    // finds it there.
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    // Behind another program's window.
    activateOther();
    Finished second = runToEnd(programPath(), {}, environment);
    QCOMPARE(second.exitCode, 0);
    // Polled, because the second process may have ended before the window manager has finished
    // raising the window.
    QVERIFY2(waitFor([&] { return activeWindow() == _window; }), second.output.constData());

    // Minimised.
    xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), _window});
    QVERIFY(waitFor([&] { return isHidden(_window); }));
    // The switch is matched with its case: "--Startup" counts as a plain start and brings the
    // window back, while "--startup" in the next test does not.
    second = runToEnd(programPath(), {QStringLiteral("--Startup")}, environment);
    QCOMPARE(second.exitCode, 0);
    QVERIFY(waitFor([&] { return !isHidden(_window) && activeWindow() == _window; }));
    // Coming back from minimised has to keep the size.
    QCOMPARE(geometryOf(_window).size(), QSize(1280, 720));
}

void TestRunnerWindow::secondStartWithStartupSignalsNothing() {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    activateOther();
    // The switch counts at any position, here after another argument. The start still ends with 0,
    // but the first instance must not react.
    Finished second =
        runToEnd(programPath(), {QStringLiteral("x"), QStringLiteral("--startup")}, environment);
    QCOMPARE(second.exitCode, 0);
    // Nothing to wait for that would say "not shown": give a show every chance to happen.
    QTest::qWait(1500);
    QCOMPARE(activeWindow(), QString::number(_other.winId()));

    // The same again with the window minimised, since a signal could restore it as well as raise
    // it.
    xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), _window});
    QVERIFY(waitFor([&] { return isHidden(_window); }));
    second = runToEnd(programPath(), {QStringLiteral("--startup")}, environment);
    QCOMPARE(second.exitCode, 0);
    QTest::qWait(1500);
    QVERIFY(isHidden(_window));

    // A plain start still reaches it afterwards.
    QCOMPARE(runToEnd(programPath(), {}, environment).exitCode, 0);
    QVERIFY(waitFor([&] { return !isHidden(_window) && activeWindow() == _window; }));
}

// Both switches are given and the first instance is running in the same runtime folder, so exit
// code 1 together with the host service message shows that neither --startup nor the gate was
// followed.
void TestRunnerWindow::hostAgentWinsAndSkipsTheGate() {
    // Exit code 0 would mean it deferred to the running instance like a window start.
    const Finished agent =
        runToEnd(programPath(), {QStringLiteral("--startup"), QStringLiteral("--host-agent")},
                 QProcessEnvironment::systemEnvironment());
    QCOMPARE(agent.exitCode, 1);
    QVERIFY2(agent.output.contains("host service"), agent.output.constData());
}

// A null string means that DISPLAY is not set at all; any other value is put into the environment
// as it is.
void TestRunnerWindow::noDisplayExitsWithOne_data() {
    QTest::addColumn<QString>("display");
    QTest::newRow("no display at all") << QString();
    QTest::newRow("display that does not answer") << QStringLiteral(":97");
}

void TestRunnerWindow::noDisplayExitsWithOne() {
    QFETCH(QString, display);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    // These two are removed as well because either could let the program come up some other way,
    // without the display under test.
    environment.remove("WAYLAND_DISPLAY");
    environment.remove("QT_QPA_PLATFORM");
    if (!display.isEmpty()) {
        environment.insert("DISPLAY", display);
    }
    // A runtime folder of its own, so that no running instance could answer for it.
    QTemporaryDir runtime;
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    const Finished run = runToEnd(programPath(), {}, environment);
    QVERIFY2(!run.crashed, run.output.constData());
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.output.contains("display"), run.output.constData());
}

void TestRunnerWindow::missingAppLibraryExitsWithOne_data() {
    QTest::addColumn<QByteArray>("library");  // contents of data/libapp.so; empty: no file
    QTest::newRow("no data folder") << QByteArray();
    QTest::newRow("not a library") << QByteArray("not an ELF file");
    // The path is fixed at build time and names a library that calls a function no library
    // provides. Its bytes go through the same column as the made-up contents.
    QFile broken(QStringLiteral(ZORV_UNRESOLVED_APP));
    QVERIFY(broken.open(QIODevice::ReadOnly));
    QTest::newRow("a function it calls is in no library") << broken.readAll();
}

// Runs a copy of the program in an empty folder, so that the library it finds beside itself is
// only what the row puts there. QFile::copy() keeps the permissions, so the copy can be executed.
void TestRunnerWindow::missingAppLibraryExitsWithOne() {
    QFETCH(QByteArray, library);
    QTemporaryDir copy;
    const QString program = copy.filePath("zorv_remote");
    QVERIFY(QFile::copy(programPath(), program));
    if (!library.isEmpty()) {
        QVERIFY(QDir(copy.path()).mkpath("data"));
        // The file object ends with this block, which closes it and writes out its contents before
        // the program starts.
        QFile file(copy.filePath("data/libapp.so"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(library);
    }
    QTemporaryDir runtime;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    const Finished run = runToEnd(program, {}, environment);
    QVERIFY2(!run.crashed, run.output.constData());
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.output.contains("libapp.so"), run.output.constData());
}

void TestRunnerWindow::startupStartStaysMinimisedInTheBackground() {
    activateOther();
    QTemporaryDir runtime;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With a runtime folder of its own this start becomes a first instance and has to create a
    // window, instead of ending quietly because another one runs.
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    QProcess atLogin;
    atLogin.setProcessEnvironment(environment);
    atLogin.setProcessChannelMode(QProcess::ForwardedChannels);
    atLogin.start(programPath(), {QStringLiteral("--startup")});
    QVERIFY(atLogin.waitForStarted());
    auto stop = qScopeGuard([&] {
        atLogin.kill();
        atLogin.waitForFinished();
    });

    // The search includes windows that are not visible, since this one is expected to be minimised
    // from the start.
    QVERIFY(
        waitFor([&] { return !windowsOf(atLogin.processId(), "^Zorv Remote$", false).isEmpty(); }));
    const QString window = windowsOf(atLogin.processId(), "^Zorv Remote$", false).first();
    QVERIFY(waitFor([&] { return isHidden(window); }));
    // Looks again after half a second, so that a window which hides first and shows itself later
    // is caught.
    QTest::qWait(500);
    QVERIFY(isHidden(window));
    QCOMPARE(activeWindow(), QString::number(_other.winId()));
}

// A full application object is needed here, since the test owns a QWidget.
QTEST_MAIN(TestRunnerWindow)
#include "tst_runner_window.moc"
