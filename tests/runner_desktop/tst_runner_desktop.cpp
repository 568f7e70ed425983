// The real zorv_remote under Xvfb, driven through its test hook: the stand-in's settings reach
// the session-desktop rows, and text written through "sessionClipboardWrite" is on the X
// clipboard for other programs, byte for byte.
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <functional>

#include "common/codec.h"

using zorv::codec::Reply;
using zorv::codec::Value;

namespace {

// The condition is tried at least once, and the event loop runs between tries.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(50);
    }
    return true;
}

// One call to the program's end of the host channel, one reply line back.
class Hook {
public:
    // Repeats the attempt because the program may not have opened its socket yet.
    bool connectTo(const QString& path) {
        return waitFor([&] {
            _socket.connectToServer(path);
            return _socket.waitForConnected(1000);
        });
    }
    // Sends the encoded call as hex within one JSON line and decodes the hex of the answer.
    // NO_REPLY and BAD_LINE are made here, so they tell a broken exchange from an error that the
    // program itself returned.
    Reply call(const std::string& method, const Value& arguments) {
        const auto bytes = zorv::codec::encodeMethodCall(method, arguments);
        const QByteArray hex =
            QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
                .toHex();
        const Value line = {{"to", "program"}, {"call", hex.toStdString()}};
        _socket.write(QByteArray::fromStdString(line.dump()) + '\n');
        _socket.flush();
        if (!waitFor([&] {
                // A line that is already buffered would not wake waitForReadyRead(), so the buffer
                // is checked first.
                if (!_socket.canReadLine())
                    _socket.waitForReadyRead(100);
                return _socket.canReadLine();
            })) {
            return Reply::error("NO_REPLY", "");
        }
        const Value answer = Value::parse(_socket.readLine().toStdString(), nullptr, false);
        if (!answer.is_object() || !answer.contains("reply"))
            return Reply::error("BAD_LINE", "");
        const QByteArray reply =
            QByteArray::fromHex(QByteArray::fromStdString(answer["reply"].get<std::string>()));
        return zorv::codec::decodeReply(std::span(
            reinterpret_cast<const std::uint8_t*>(reply.constData()), std::size_t(reply.size())));
    }

private:
    QLocalSocket _socket;
};

}  // namespace

// Elevation is fixed when the program starts, so the class runs it twice: initTestCase() starts it
// elevated for the settings test, and the clipboard test, declared after that, stops it and starts
// it again without.
class TestRunnerDesktop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(QFileInfo::exists(programPath()));
        QVERIFY(_dir.isValid());
        QFile state(_dir.filePath("state.json"));
        QVERIFY(state.open(QIODevice::WriteOnly));
        state.write(R"({"foregroundElevated": true, "foregroundWindowId": 31})");
        // Closing writes out the contents; the program gets only the path and must find the file
        // complete.
        state.close();
        QVERIFY(start(true));
    }

    void cleanupTestCase() { stop(); }

    void settingsReachTheRows() {
        // This answer follows the variable set in start(), while the foreground rows below follow
        // the state file.
        const Reply elevated = _hook->call("elevated", nullptr);
        QVERIFY(elevated.isSuccess());
        QCOMPARE(elevated.value, Value(true));
        QCOMPARE(_hook->call("windowsForegroundElevated", Value::object()).value, Value(true));
        QCOMPARE(_hook->call("windowsDesktopAvailable", Value::object()).value, Value(true));
        // The window id 31 is the one written in initTestCase(). The file says nothing about an
        // approved display, and the answer is false.
        QCOMPARE(_hook->call("foregroundTarget", nullptr).value,
                 (Value{{"onApprovedDisplay", false}, {"windowId", 31}}));
        QCOMPARE(_hook->call("primaryDisplay", Value::object()).value, Value("0"));
        // An elevated process starts no desktop job: only horizontal scrolling is offered.
        const Value capabilities = _hook->call("sessionCapabilities", nullptr).value;
        QCOMPARE(capabilities["clipboardRead"], Value::array());
        QCOMPARE(capabilities["horizontalScroll"], Value(true));
    }

    void clipboardWriteReachesOtherPrograms() {
        // The desktop jobs run only in a process without elevation.
        stop();
        QVERIFY(start(false));
        // Without elevation both formats are offered, where the elevated run gave an empty list.
        QCOMPARE(_hook->call("sessionCapabilities", nullptr).value["clipboardRead"],
                 Value::array({"text/plain", "image/png"}));
        // The letters outside ASCII and the final line feed would show a wrong encoding or a
        // trimmed end, since the output of xclip is compared without trimming.
        const std::string text = "نسخ — copy\n";
        const Reply written =
            _hook->call("sessionClipboardWrite", Value{{"format", "text/plain"}, {"text", text}});
        QVERIFY(written.isSuccess());
        QCOMPARE(written.value["ok"], Value(true));
        QVERIFY(written.value["revision"].is_number_integer());
        QProcess xclip;
        // A separate process has to fetch the text from the X clipboard, so a copy kept only
        // inside the program would not pass.
        xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"});
        QVERIFY(xclip.waitForFinished(10000));
        QCOMPARE(xclip.readAllStandardOutput(), QByteArray::fromStdString(text));

        const Reply read =
            _hook->call("sessionClipboardRead", Value{{"formats", Value::array({"text/plain"})}});
        QCOMPARE(read.value["text"], Value(text));
        // The owner is a process id given as text, and after the write above it has to be the
        // program's own.
        QCOMPARE(read.value["owner"], Value(std::to_string(_program.processId())));
    }

private:
    static QString programPath() {
        return qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/zorv_remote";
    }

    // Can be called again once stop() has returned. It uses the same folder each time, so the
    // state file written once serves both runs.
    bool start(bool elevated) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ZORV_TEST_CHANNEL", _dir.filePath("hook"));
        environment.insert("ZORV_VAULT", "file");
        if (elevated)
            environment.insert("ZORV_STANDIN_ELEVATED", "1");
        environment.insert("ZORV_STANDIN_STATE", _dir.filePath("state.json"));
        _program.setProcessEnvironment(environment);
        _program.setProcessChannelMode(QProcess::ForwardedChannels);
        _program.start(programPath(), {});
        // Each run gets a new socket, so nothing buffered from an earlier run can be taken for a
        // reply.
        _hook = std::make_unique<Hook>();
        // waitForStarted() says only that the process exists; connectTo() then waits until the
        // hook answers.
        return _program.waitForStarted() && _hook->connectTo(_dir.filePath("hook"));
    }

    // The wait is needed because a QProcess cannot be started again while its process is still
    // running. Calling this with nothing running does no harm.
    void stop() {
        _hook.reset();
        _program.kill();
        _program.waitForFinished();
    }

    QTemporaryDir _dir;
    QProcess _program;
    // Null before the first start() and after stop(), so tests may use it only between the two.
    std::unique_ptr<Hook> _hook;
};

QTEST_MAIN(TestRunnerDesktop)
#include "tst_runner_desktop.moc"
