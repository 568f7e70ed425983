// The real `zorv_remote --host-agent` with the real app library, against the fake host service:
// the service's log of requests, the host channel through the program's test hook, the service's
// events and every way the agent ends.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/codec.h"

using Value = zorv::codec::Value;
using Reply = zorv::codec::Reply;

namespace {

// ZORV_BUILD_DIR must be set by whoever runs the test. With "/b" the name "zorv_remote" gives
// "/b/bin/zorv_remote"; when it is unset, the path starts at "/bin/".
QString bin(const char* name) {
    return qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/" + name;
}

// The program's test hook: calls to the program's end, and the program's calls to the app.
class Hook {
public:
    // The agent's socket may not exist yet when the process has only just started, so failed
    // attempts are repeated up to 100 times with a pause of 100 ms after each.
    bool connect(const QString& path) {
        for (int i = 0; i < 100; ++i) {
            _socket.connectToServer(path);
            if (_socket.waitForConnected(100))
                return true;
            QTest::qWait(100);
        }
        return false;
    }
    // Sends the encoded call as hex inside one JSON line and takes the first "reply" line as its
    // answer. Nothing ties a reply to its call, so calls must not overlap.
    Reply call(const std::string& method, const Value& arguments, int ms = 15000) {
        const auto bytes = zorv::codec::encodeMethodCall(method, arguments);
        const QByteArray hex =
            QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toHex();
        _socket.write("{\"to\":\"program\",\"call\":\"" + hex + "\"}\n");
        _socket.flush();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            // Lines already buffered are looked at before waiting, since waitForReadyRead()
            // reports only new data and would not wake for them.
            for (const QJsonObject& line : takeLines()) {
                if (line.contains("reply")) {
                    const QByteArray raw = QByteArray::fromHex(line["reply"].toString().toLatin1());
                    return zorv::codec::decodeReply(std::span(
                        reinterpret_cast<const std::uint8_t*>(raw.constData()), size_t(raw.size())));
                }
            }
            _socket.waitForReadyRead(50);
        }
        // A missing answer becomes an error reply with its own code, so a caller's isSuccess()
        // check fails instead of the test hanging.
        return Reply::error("TEST", "no reply");
    }
    // To be sent before the steps whose calls to the app a test wants to see in toApp().
    void watch() {
        _socket.write("{\"watch\":true}\n");
        _socket.flush();
    }
    // The methods the program called on the app so far.
    QStringList toApp() {
        // Waits briefly for fresh data and then drains it into `_toApp`, which keeps growing over
        // the whole test. Reply lines found here are dropped, so this must not run while an answer
        // is still expected.
        _socket.waitForReadyRead(20);
        takeLines();
        return _toApp;
    }

private:
    QList<QJsonObject> takeLines() {
        QList<QJsonObject> out;
        // A line that has arrived only in part stays in the socket until its end comes, so the
        // JSON parser sees whole lines.
        while (_socket.canReadLine()) {
            const QJsonObject line = QJsonDocument::fromJson(_socket.readLine()).object();
            // Calls to the app are stored here whichever method happened to read them, so none are
            // lost while call() waits for its reply.
            if (line.contains("toApp")) {
                const QByteArray raw = QByteArray::fromHex(line["toApp"].toString().toLatin1());
                _toApp << QString::fromStdString(
                    zorv::codec::decodeMethodCall(
                        std::span(reinterpret_cast<const std::uint8_t*>(raw.constData()),
                                  size_t(raw.size())))
                        .method);
            } else {
                out << line;
            }
        }
        return out;
    }
    QLocalSocket _socket;
    QStringList _toApp;
};

struct Rig {
    // Declared first and so destroyed last, after both processes.
    QTemporaryDir dir;
    QProcess service;
    QProcess agent;
    QList<QJsonObject> log;
    Hook hook;

    ~Rig() {
        // Stops whatever still runs, also when a check failed halfway. Waiting for the end matters
        // because the temporary folder both processes use is removed right after.
        for (QProcess* p : {&agent, &service}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
    QString folder() const { return dir.path() + "/broker"; }

    // Returns only when the service has printed its "ready" line, so an agent started afterwards
    // finds it running. That line becomes log[0], and requests follow from index 1.
    bool startService(const QStringList& options) {
        QDir().mkpath(folder());
        // Sets the folder to owner-only access explicitly instead of leaving its mode to the
        // umask.
        QFile::setPermissions(folder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZORV_HOST_BROKER_DIR", folder());
        service.setProcessEnvironment(env);
        // Only the error output is passed on. Standard output stays with the test, because
        // readLog() takes the request log from it.
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(bin("zorv-fake-host-service"), options);
        if (!service.waitForStarted(5000))
            return false;
        return waitFor([&] { return !log.isEmpty() && log.first().contains("ready"); }, 10000);
    }
    // With the hook, success also means the test is connected to it. Without it, only that the
    // process has started.
    bool startAgent(bool withHook = true) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZORV_HOST_BROKER_DIR", folder());
        if (withHook)
            env.insert("ZORV_TEST_CHANNEL", dir.path() + "/hook");
        agent.setProcessEnvironment(env);
        agent.setProcessChannelMode(QProcess::ForwardedChannels);
        agent.start(bin("zorv_remote"), {"--host-agent"});
        if (!agent.waitForStarted(5000))
            return false;
        return !withHook || hook.connect(dir.path() + "/hook");
    }
    void readLog() {
        while (service.canReadLine())
            log << QJsonDocument::fromJson(service.readLine()).object();
    }
    // Drains the service's output before each check, so `done` sees the newest log. A condition
    // that never holds turns this into a plain wait that goes on collecting the log.
    bool waitFor(const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            service.waitForReadyRead(20);
            readLog();
            if (done())
                return true;
            QCoreApplication::processEvents();
        }
        return false;
    }
    // The request names logged since `from`.
    QStringList names(int from = 1) {
        readLog();
        QStringList out;
        for (int i = from; i < log.size(); ++i)
            out << log[i]["name"].toString();
        return out;
    }
    QList<QJsonObject> requests(const QString& name) {
        readLog();
        QList<QJsonObject> out;
        for (const auto& l : log)
            if (l["name"].toString() == name)
                out << l;
        return out;
    }
    void send(const QByteArray& line) {
        service.write(line + "\n");
        // Pushes the line into the pipe here and now, because the tests don't otherwise run an
        // event loop that would write it.
        service.waitForBytesWritten(1000);
    }
    // Gives -1 when the agent is still running after `ms` and -2 when it crashed or a signal ended
    // it. A test that sends SIGTERM and expects 0 therefore demands that the agent handle the
    // signal and exit normally.
    int exitCode(int ms) {
        if (!agent.waitForFinished(ms))
            return -1;
        return agent.exitStatus() == QProcess::NormalExit ? agent.exitCode() : -2;
    }
};

}  // namespace

class TestHostAgent : public QObject {
    Q_OBJECT

private slots:
    void servesTheHostChannel() {
        Rig rig;
        // The device id, server and display given here must come back unchanged from
        // "host.serviceConfiguration" below.
        QVERIFY(rig.startService({"--device-id", "00000000-0000-4000-8000-0000000000aa", "--server",
                                  "http://127.0.0.1:1", "--display", "0", "--frames", "64x48",
                                  "--color", "3366cc"}));
        QVERIFY(rig.startAgent());
        // Hello first, then the configuration the start reads, before anything else.
        QVERIFY(rig.waitFor([&] { return rig.names().size() >= 2; }, 10000));
        // Index 1, since log[0] is the service's "ready" line.
        QCOMPARE(rig.log[1]["name"].toString(), QString("hello"));
        QCOMPARE(rig.log[1]["payload"].toString(), QString("0100000000000100"));
        QCOMPARE(rig.log[2]["name"].toString(), QString("configuration"));

        // Both sides are compared as dumped text, so an additional key would fail the check as
        // well as a wrong value.
        Reply r = rig.hook.call("host.serviceConfiguration", nullptr);
        QCOMPARE(r.value.dump(), Value({{"deviceId", "00000000-0000-4000-8000-0000000000aa"},
                                        {"server", "http://127.0.0.1:1"},
                                        {"display", "0"}})
                                     .dump());
        // These must answer "not implemented", which is a different reply from a success or an
        // ordinary error.
        for (const char* method : {"vault.read", "elevated", "startup.get"})
            QVERIFY2(rig.hook.call(method, Value::object()).isNotImplemented(), method);
        r = rig.hook.call("permissions", Value::object());
        QCOMPARE(r.value["reason"].get<std::string>(),
                 std::string("Input is granted by the Zorv host service for each session."));

        // Turned on before the session begins, so that the later calls to the app are recorded.
        rig.hook.watch();
        QVERIFY(rig.hook.call("host.sessionBegin", Value{{"control", true}}).isSuccess());
        QVERIFY(rig.hook.call("authorize", Value{{"enabled", true}}).isSuccess());
        QVERIFY(rig.hook.call("input", Value{{"action", "pointer"},
                                             {"phase", "down"},
                                             {"x", 0.5},
                                             {"y", 1}})
                    .isSuccess());
        // The service logs the request in its own process, so it may show up some time after the
        // call has been answered.
        QVERIFY(rig.waitFor([&] { return !rig.requests("input").isEmpty(); }, 5000));
        const auto inputs = rig.requests("input");
        QCOMPARE(inputs.size(), 1);
        // The coordinates travel as 16-bit numbers, low byte first. An x of 0.5 is half of 65535,
        // rounded to 32768 or 0x8000 and written "0080"; a y of 1 is 65535, written "ffff".
        QVERIFY(inputs[0]["payload"].toString().startsWith("010100000080ffff"));
        QCOMPARE(rig.hook.call("input", Value{{"action", "chord"}, {"keys", {"KeyA"}}}).code,
                 std::string("INPUT_REJECTED"));
        // Still one request: the rejected chord was turned down in the agent and never reached the
        // service.
        QCOMPARE(rig.requests("input").size(), 1);

        // The service closes the session: ended here first, then the app hears of it.
        const int before = rig.log.size();
        // `before` was read ahead of this event, so names(before) holds just the requests the
        // event gave rise to.
        rig.send(R"({"event":"sessionClosed"})");
        QTRY_VERIFY_WITH_TIMEOUT(rig.hook.toApp().contains("agent.sessionClosed"), 10000);
        QVERIFY(rig.waitFor([&] { return rig.names(before).size() >= 2; }, 5000));
        // Only the first two requests and their order are fixed: input is revoked before the
        // session ends. Later ones would not fail the test.
        QCOMPARE(rig.names(before).mid(0, 2), (QStringList{"revokeInput", "sessionEnd"}));

        // The service asks the agent to stop: the app ends it through "agent.exit".
        rig.send(R"({"event":"stopAgent"})");
        QCOMPARE(rig.exitCode(6000), 0);
        // Still works after the agent has exited, because lines it sent earlier can be read from
        // the hook's buffer.
        QVERIFY(rig.hook.toApp().contains("agent.stop"));
    }

    // The app's "agent.exit" is answered before the agent quits, and the answer reaches the
    // caller even though the agent is gone right after.
    void exitIsAnsweredBeforeTheAgentQuits() {
        Rig rig;
        QVERIFY(rig.startService({"--device-id", "00000000-0000-4000-8000-0000000000aa", "--server",
                                  "http://127.0.0.1:1", "--display", "0", "--frames", "64x48",
                                  "--color", "3366cc"}));
        QVERIFY(rig.startAgent());
        // Waits for the hello and the configuration request, so the exit is asked of an agent that
        // has got through that part of its start.
        QVERIFY(rig.waitFor([&] { return rig.names().size() >= 2; }, 10000));
        const Reply r = rig.hook.call("agent.exit", nullptr);
        QVERIFY2(r.isSuccess(), r.code.c_str());
        QVERIFY(r.value.is_null());
        QCOMPARE(rig.exitCode(6000), 0);
    }

    // The service signs with its key the way the device key does: base64url of the DER ECDSA
    // signature over SHA-256, which the key's public half verifies.
    void signsWithTheServiceKey() {
        Rig rig;
        // The same key file serves the printing run, the real service and the verification below,
        // so all three must agree on one key.
        const QString keyFile = rig.dir.path() + "/key.pem";
        EVP_PKEY* key = EVP_EC_gen("P-256");
        QVERIFY(key);
        FILE* f = fopen(keyFile.toLocal8Bit().constData(), "w");
        QVERIFY(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
        // Closing flushes the key to disk, which has to happen before another process reads the
        // file.
        fclose(f);
        QProcess jwk;
        jwk.start(bin("zorv-fake-host-service"), {"--key", keyFile, "--print-jwk"});
        QVERIFY(jwk.waitForFinished(5000));
        const QJsonObject printed = QJsonDocument::fromJson(jwk.readAllStandardOutput()).object();
        QCOMPARE(printed["kty"].toString(), QString("EC"));
        QCOMPARE(printed["crv"].toString(), QString("P-256"));
        // A P-256 coordinate takes 32 bytes in this encoding, leading zeros included, so a shorter
        // result would mean they were cut off.
        QCOMPARE(QByteArray::fromBase64(printed["x"].toString().toLatin1(),
                                        QByteArray::Base64UrlEncoding).size(), 32);

        QVERIFY(rig.startService({"--key", keyFile}));
        QVERIFY(rig.startAgent());
        // The line break is part of what gets signed, so the message has to reach the service byte
        // for byte.
        const std::string message = "zorv-host-proof-v1\nabc";
        const Reply r = rig.hook.call("host.sign", Value{{"message", message}});
        QVERIFY(r.isSuccess());
        const QByteArray der = QByteArray::fromBase64(
            QByteArray::fromStdString(r.value.get<std::string>()), QByteArray::Base64UrlEncoding);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        QVERIFY(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1);
        // The result must be exactly 1. A signature that doesn't match gives 0 and other failures
        // may give a negative number, which a plain truth test would accept.
        QCOMPARE(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.constData()),
                                  size_t(der.size()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size()),
                 1);
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
    }

    void claimedSizeBeyondTheMapping() {
        Rig rig;
        // Makes the service claim 100,000,000 bytes for the shared frames, more than there is to
        // map, so beginning the session has to fail with a reply and not with a crash.
        QVERIFY(rig.startService({"--claim-size", "100000000"}));
        QVERIFY(rig.startAgent());
        const Reply r = rig.hook.call("host.sessionBegin", Value{{"control", false}});
        QCOMPARE(r.code, std::string("SESSION_DENIED"));
        QCOMPARE(r.message, std::string("The shared frames could not be mapped."));
        // The agent lives on.
        QVERIFY(rig.hook.call("lockScreen", nullptr).isSuccess());
        QCOMPARE(rig.agent.state(), QProcess::Running);
    }

    void replyWithAWrongIdFailsItsRow() {
        Rig rig;
        QVERIFY(rig.startService({"--reply-wrong-id", "9"}));  // grantInput
        QVERIFY(rig.startAgent());
        // Beginning the session succeeds, as only the replies to request type 9 carry a wrong id.
        // The failure comes with "authorize", which asks for input.
        QVERIFY(rig.hook.call("host.sessionBegin", Value{{"control", true}}).isSuccess());
        QElapsedTimer t;
        t.start();
        const Reply r = rig.hook.call("authorize", Value{{"enabled", true}});
        QCOMPARE(r.code, std::string("CONTROL_DENIED"));
        // The agent waits out nearly five seconds for a matching reply. That is well inside the 15
        // seconds call() allows, so the error is the agent's own and not the hook's time-out.
        QVERIFY(t.elapsed() >= 4900);
        QVERIFY(rig.hook.call("lockScreen", nullptr).isSuccess());
    }

    void ends_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("withinMs");
        // The agent ends within 1 s of the service's death; the bound leaves room for a loaded
        // machine.
        QTest::newRow("service killed") << "kill" << 0 << 2000;
        QTest::newRow("SIGTERM") << "term" << 0 << 3000;
        QTest::newRow("SIGINT") << "int" << 0 << 3000;
        QTest::newRow("oversized message") << "oversize" << 0 << 3000;
        // The only row with exit code 1: the agent never gets past its hello, while the others end
        // an agent that was already running.
        QTest::newRow("hello names another process") << "wrong-pid" << 1 << 10000;
    }
    void ends() {
        QFETCH(QString, how);
        QFETCH(int, code);
        QFETCH(int, withinMs);
        Rig rig;
        QVERIFY(rig.startService(how == "wrong-pid" ? QStringList{"--wrong-pid"} : QStringList{}));
        // No hook in the "wrong-pid" row, since that agent is expected to end by itself and there
        // may be nothing left to connect to.
        QVERIFY(rig.startAgent(how != "wrong-pid"));
        if (how != "wrong-pid") {
            // An answered call shows the agent is up, so the row measures how it ends and not a
            // failed start.
            QVERIFY(rig.hook.call("lockScreen", nullptr).isSuccess());
            QCOMPARE(rig.agent.state(), QProcess::Running);
        }
        QElapsedTimer t;
        t.start();
        if (how == "kill") {
            rig.service.kill();
        } else if (how == "term") {
            ::kill(pid_t(rig.agent.processId()), SIGTERM);
        } else if (how == "int") {
            ::kill(pid_t(rig.agent.processId()), SIGINT);
        } else if (how == "oversize") {
            rig.send(R"({"oversize":true})");
        }
        // Waits five seconds beyond the bound. An agent that is merely slow then still reports its
        // real exit code, and the next line fails with the time it took.
        QCOMPARE(rig.exitCode(withinMs + 5000), code);
        QVERIFY2(t.elapsed() <= withinMs, qPrintable(QString::number(t.elapsed())));
        if (how == "wrong-pid") {  // nothing after the hello
            QVERIFY(rig.waitFor([&] { return !rig.names().isEmpty(); }, 5000));
            // The condition is never true, so this only waits 200 ms and collects the log, giving
            // a request sent after the hello time to appear.
            rig.waitFor([] { return false; }, 200);
            QCOMPARE(rig.names(), QStringList{"hello"});
        }
    }
};

QTEST_GUILESS_MAIN(TestHostAgent)
#include "tst_runner_host_agent.moc"
