// The privileged road: this computer's host service (the fake) holds the key enrolled through
// the service-enrolment routes, the program runs headless as its agent, and a technician's
// connect is served with nobody at the computer: the session begins with the server's ticket,
// the service's close ends it once, and the service's stop ends the agent with its stop proof.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <functional>

#include "tests/support/dev_server_process.h"
#include "tests/unattended/probe_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

using zorv::test::unattended::bin;
using zorv::test::unattended::commandLine;
using zorv::test::unattended::Process;

constexpr char kDevice[] = "0f8c2a4e-1b3d-4c5e-8f70-123456789abc";

// The fake host service's request log, one JSON line per request.
struct Service {
    QProcess process;
    std::vector<Json> log;
    void read() {
        while (process.canReadLine()) {
            Json j = Json::parse(process.readLine().trimmed().toStdString(), nullptr, false);
            if (j.is_object())
                log.push_back(std::move(j));
        }
    }
    int count(const std::string& name) {
        read();
        int n = 0;
        for (const Json& j : log)
            n += j.value("name", "") == name;
        return n;
    }
    bool waitFor(const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            process.waitForReadyRead(50);
            read();
            if (done())
                return true;
            QCoreApplication::processEvents();
        }
        return false;
    }
    ~Service() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

class TestHostAgentConnect : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void connectWithNobodySignedIn() {
        DevServerProcess server(zorv::test::testFixture("unattended/proofs.json"));
        const std::string owner = server.token("acc-owner");
        QTemporaryDir dir, viewerHome;
        // The host service's key, enrolled with a one-time code as its setup program would.
        const QString keyFile = dir.filePath("key.pem");
        EVP_PKEY* key = EVP_EC_gen("P-256");
        QVERIFY(key);
        FILE* f = std::fopen(keyFile.toLocal8Bit().constData(), "w");
        QVERIFY(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
        std::fclose(f);
        EVP_PKEY_free(key);
        QProcess printJwk;
        printJwk.start(bin("zorv-fake-host-service"), {"--key", keyFile, "--print-jwk"});
        QVERIFY(printJwk.waitForFinished(5000));
        const Json jwk = Json::parse(printJwk.readAllStandardOutput().toStdString(), nullptr, false);
        QVERIFY(jwk.is_object());
        int status = 0;
        const Json code = server.call(
            "POST", QStringLiteral("/api/unattended/%1/service-enrollment").arg(kDevice),
            Json{{"control", true}, {"reboot", false}}, &status, owner);
        QCOMPARE(status, 200);
        server.call("POST", QStringLiteral("/api/unattended/service-key"),
                    Json{{"deviceId", kDevice}, {"enrollmentToken", code["enrollmentToken"]},
                         {"publicKey", jwk}},
                    &status);
        QCOMPARE(status, 200);
        server.call("PUT", QStringLiteral("/api/unattended/%1/grants/acc-tech").arg(kDevice),
                    Json{{"days", 30}}, &status, owner);
        QCOMPARE(status, 200);

        const QString broker = dir.filePath("broker");
        QDir().mkpath(broker);
        QFile::setPermissions(broker, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZORV_HOST_BROKER_DIR", broker);
        Service service;
        service.process.setProcessEnvironment(env);
        service.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.process.start(bin("zorv-fake-host-service"),
                              {"--key", keyFile, "--device-id", kDevice, "--server",
                               QString::fromStdString(server.base()), "--display", "0",
                               "--frames", "640x360", "--color", "3366cc"});
        QVERIFY(service.process.waitForStarted(5000));
        QProcess agent;
        QProcessEnvironment agentEnv = env;
        agentEnv.insert("ZORV_TEST_CHANNEL", dir.filePath("hook"));
        agentEnv.insert("ZORV_ICE_LOOPBACK", "1");
        agent.setProcessEnvironment(agentEnv);
        agent.setProcessChannelMode(QProcess::ForwardedChannels);
        agent.start(bin("zorv_remote"), {"--host-agent"});
        QVERIFY(agent.waitForStarted(5000));

        Process viewer(bin("zorv-core-probe"),
                       {"--server", QString::fromStdString(server.base()), "--token",
                        QString::fromStdString(server.token("acc-tech")), "--loopback",
                        "--preferences", viewerHome.filePath("preferences.json"), "initialize",
                        "connect", kDevice},
                       viewerHome);
        const Json connected = commandLine(viewer, "connect", 120000);
        QVERIFY2(connected.is_object() && connected["ok"] == true, viewer.all().c_str());
        QVERIFY2(connected["result"]["connected"] == true, connected.dump().c_str());
        QVERIFY(connected["result"]["control"] == true);
        QVERIFY(service.waitFor([&] { return service.count("sessionBegin") >= 1; }, 5000));
        QCOMPARE(service.count("sessionBegin"), 1);
        // The server believed only the service's signatures; a privileged poll asks no previews.
        const Json state = server.call("GET", QStringLiteral("/_test/unattended"));
        for (const Json& proof : state["proofs"])
            QVERIFY2(proof["outcome"] == "verified", state.dump().c_str());
        for (const Json& call : server.requestsTo("/api/unattended/agent", "POST"))
            QVERIFY(call.value("query", "").empty());

        // The service closes the session: the program ends it on the service's word, and the
        // app reports it ended exactly once ("host.sessionEnd"), so two ends reach the service.
        const int ends = service.count("sessionEnd");
        service.process.write("{\"event\":\"sessionClosed\"}\n");
        QVERIFY(service.process.waitForBytesWritten(5000));
        QVERIFY(service.waitFor([&] { return service.count("sessionEnd") >= ends + 2; }, 10000));
        QTest::qWait(1000);
        service.read();
        QCOMPARE(service.count("sessionEnd"), ends + 2);
        // The service's stop: the stop proof, then the agent exits 0 within 6 s.
        service.process.write("{\"event\":\"stopAgent\"}\n");
        // Written out now: nothing else runs the event loop for the service's input meanwhile.
        QVERIFY(service.process.waitForBytesWritten(5000));
        const bool exited = agent.waitForFinished(8000);
        if (!exited) {
            service.read();
            std::string tail;
            for (std::size_t i = service.log.size() > 8 ? service.log.size() - 8 : 0;
                 i < service.log.size(); ++i)
                tail += service.log[i].dump() + "\n";
            tail += server.call("GET", QStringLiteral("/_test/unattended"))["proofs"].dump();
            QVERIFY2(exited, tail.c_str());
        }
        QCOMPARE(agent.exitCode(), 0);
        const Json after = server.call("GET", QStringLiteral("/_test/unattended"));
        QVERIFY(after["proofs"].back()["purpose"] == "stop");
        QVERIFY(after["proofs"].back()["outcome"] == "verified");
    }
};

QTEST_GUILESS_MAIN(TestHostAgentConnect)
#include "tst_host_agent_connect.moc"
