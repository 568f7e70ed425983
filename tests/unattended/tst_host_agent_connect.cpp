// The privileged road: this computer's host service (the fake) holds the key enrolled through
// the service-enrolment routes, the program runs headless as its agent, and a technician's
// connect is served with nobody at the computer: the session begins with the server's ticket,
// the viewer sees the service's picture and its click reaches the service, the service's close
// ends the session once, and the service's stop ends the agent with its stop proof, also when
// the server is gone or no longer answers.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "tests/support/dev_server_process.h"
#include "tests/unattended/probe_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

using zorv::test::unattended::bin;
using zorv::test::unattended::commandLine;
using zorv::test::unattended::Process;

namespace {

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

// The fake's colour, 3366cc, as the viewer's picture should show it.
constexpr int kColour[3] = {0x33, 0x66, 0xcc};

// The enrolled host service and its agent: the service's key registered with a one-time code
// as its setup program would, the technician granted, the fake serving 640x360 pictures of
// kColour and `zorv_remote --host-agent` started over it.
struct HostAgentRig {
    DevServerProcess server{zorv::test::testFixture("unattended/proofs.json")};
    QTemporaryDir dir, viewerHome;
    Service service;
    QProcess agent;

    bool start() {
        const std::string owner = server.token("acc-owner");
        const QString keyFile = dir.filePath("key.pem");
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!key)
            return false;
        FILE* f = std::fopen(keyFile.toLocal8Bit().constData(), "w");
        const bool written = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (f)
            std::fclose(f);
        EVP_PKEY_free(key);
        if (!written)
            return false;
        QProcess printJwk;
        printJwk.start(bin("zorv-fake-host-service"), {"--key", keyFile, "--print-jwk"});
        if (!printJwk.waitForFinished(5000))
            return false;
        const Json jwk = Json::parse(printJwk.readAllStandardOutput().toStdString(), nullptr, false);
        if (!jwk.is_object())
            return false;
        int status = 0;
        const Json code = server.call(
            "POST", QStringLiteral("/api/unattended/%1/service-enrollment").arg(kDevice),
            Json{{"control", true}, {"reboot", false}}, &status, owner);
        if (status != 200)
            return false;
        server.call("POST", QStringLiteral("/api/unattended/service-key"),
                    Json{{"deviceId", kDevice}, {"enrollmentToken", code["enrollmentToken"]},
                         {"publicKey", jwk}},
                    &status);
        if (status != 200)
            return false;
        server.call("PUT", QStringLiteral("/api/unattended/%1/grants/acc-tech").arg(kDevice),
                    Json{{"days", 30}}, &status, owner);
        if (status != 200)
            return false;

        const QString broker = dir.filePath("broker");
        QDir().mkpath(broker);
        QFile::setPermissions(broker, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZORV_HOST_BROKER_DIR", broker);
        service.process.setProcessEnvironment(env);
        service.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.process.start(bin("zorv-fake-host-service"),
                              {"--key", keyFile, "--device-id", kDevice, "--server",
                               QString::fromStdString(server.base()), "--display", "0",
                               "--frames", "640x360", "--color", "3366cc"});
        if (!service.process.waitForStarted(5000))
            return false;
        QProcessEnvironment agentEnv = env;
        agentEnv.insert("ZORV_TEST_CHANNEL", dir.filePath("hook"));
        agentEnv.insert("ZORV_ICE_LOOPBACK", "1");
        agent.setProcessEnvironment(agentEnv);
        agent.setProcessChannelMode(QProcess::ForwardedChannels);
        agent.start(bin("zorv_remote"), {"--host-agent"});
        return agent.waitForStarted(5000);
    }

    // The technician's anytime viewer asking to connect.
    std::unique_ptr<Process> viewer() {
        return std::make_unique<Process>(
            bin("zorv-session-probe"),
            QStringList{"--server", QString::fromStdString(server.base()), "--role",
                        "unattended-viewer", "--device-id", kDevice, "--request", "connect",
                        "--token", QString::fromStdString(server.token("acc-tech")), "--loopback"},
            viewerHome);
    }

    // One stdin line for the fake, written out at once: nothing else runs the event loop for
    // the service's input meanwhile.
    bool tell(const char* line) {
        service.process.write(line);
        return service.process.waitForBytesWritten(5000);
    }

    // The last requests the service saw and the server's proofs, for a failure's message.
    std::string tail() {
        service.read();
        std::string out;
        for (std::size_t i = service.log.size() > 8 ? service.log.size() - 8 : 0;
             i < service.log.size(); ++i)
            out += service.log[i].dump() + "\n";
        return out;
    }

    ~HostAgentRig() {
        if (agent.state() != QProcess::NotRunning) {
            agent.kill();
            agent.waitForFinished(5000);
        }
    }
};

bool isEvent(const Json& j, const char* name) {
    return j.value("event", "") == name;
}

// The pointer packets the service was handed: kind 1, with their phase and wire coordinates.
std::vector<std::string> pointerPackets(Service& service) {
    service.read();
    std::vector<std::string> out;
    for (const Json& j : service.log)
        if (j.value("name", "") == "input" && j.value("payload", "").rfind("01", 0) == 0)
            out.push_back(j.value("payload", "").substr(0, 16));
    return out;
}

}  // namespace

class TestHostAgentConnect : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void connectWithNobodySignedIn() {
        HostAgentRig rig;
        QVERIFY(rig.start());
        Service& service = rig.service;
        DevServerProcess& server = rig.server;
        auto viewer = rig.viewer();
        const Json started = viewer->waitLine([](const Json& j) { return isEvent(j, "started"); }, 120000);
        QVERIFY2(started.is_object(), (viewer->all() + rig.tail()).c_str());
        const Json connected = viewer->waitLine(
            [](const Json& j) { return isEvent(j, "status") && j["status"] == "Connected"; }, 60000);
        QVERIFY2(connected.is_object(), (viewer->all() + rig.tail()).c_str());
        QVERIFY(service.waitFor([&] { return service.count("sessionBegin") >= 1; }, 5000));
        QCOMPARE(service.count("sessionBegin"), 1);
        // The server believed only the service's signatures; a privileged poll asks no previews.
        const Json state = server.call("GET", QStringLiteral("/_test/unattended"));
        for (const Json& proof : state["proofs"])
            QVERIFY2(proof["outcome"] == "verified", state.dump().c_str());
        for (const Json& call : server.requestsTo("/api/unattended/agent", "POST"))
            QVERIFY(call.value("query", "").empty());

        // The viewer decodes the service's picture: its mean colour is the fake's, within what
        // the video coding may shift, and control came with the grant.
        Json seen;
        QElapsedTimer waited;
        waited.start();
        auto close = [](const Json& mean) {
            if (!mean.is_array() || mean.size() != 3)
                return false;
            for (int c = 0; c < 3; ++c)
                if (!mean[c].is_number_integer() || std::abs(mean[c].get<int>() - kColour[c]) > 10)
                    return false;
            return true;
        };
        do {
            const std::size_t from = viewer->count();
            viewer->send("state");
            seen = viewer->waitLine([](const Json& j) { return isEvent(j, "state"); }, 10000, from);
            if (seen.is_object() && seen["control"] == true && close(seen["frameMean"]))
                break;
            QTest::qWait(250);
        } while (waited.elapsed() < 30000);
        QVERIFY2(seen.is_object() && close(seen["frameMean"]), (seen.dump() + "\n" + rig.tail()).c_str());
        QVERIFY2(seen["control"] == true, seen.dump().c_str());

        // A click in the middle of the picture reaches the service as two pointer packets (kind
        // 1): down, then up, at the middle of the wire's range.
        viewer->send(R"(input {"action":"pointer","phase":"down","x":0.5,"y":0.5,"button":0})");
        viewer->send(R"(input {"action":"pointer","phase":"up","x":0.5,"y":0.5,"button":0})");
        QVERIFY2(service.waitFor([&] { return pointerPackets(service).size() >= 2; }, 10000),
                 (viewer->all() + rig.tail()).c_str());
        const std::vector<std::string> clicks = pointerPackets(service);
        QCOMPARE(clicks.size(), std::size_t(2));
        QCOMPARE(clicks[0].substr(0, 6), std::string("010100"));
        QCOMPARE(clicks[1].substr(0, 6), std::string("010200"));
        for (const std::string& packet : clicks)
            QCOMPARE(packet.substr(8, 8), std::string("00800080"));

        // The service closes the session: the program ends it on the service's word, and the
        // app reports it ended exactly once ("host.sessionEnd"), so two ends reach the service.
        const int ends = service.count("sessionEnd");
        QVERIFY(rig.tell("{\"event\":\"sessionClosed\"}\n"));
        QVERIFY(service.waitFor([&] { return service.count("sessionEnd") >= ends + 2; }, 10000));
        QTest::qWait(1000);
        service.read();
        QCOMPARE(service.count("sessionEnd"), ends + 2);
        // The service's stop: the stop proof, then the agent exits 0 within 6 s.
        QVERIFY(rig.tell("{\"event\":\"stopAgent\"}\n"));
        const bool exited = rig.agent.waitForFinished(8000);
        QVERIFY2(exited, (rig.tail() + server.call("GET", QStringLiteral("/_test/unattended"))["proofs"].dump()).c_str());
        QCOMPARE(rig.agent.exitCode(), 0);
        const Json after = server.call("GET", QStringLiteral("/_test/unattended"));
        QVERIFY(after["proofs"].back()["purpose"] == "stop");
        QVERIFY(after["proofs"].back()["outcome"] == "verified");
    }

    // The stop proof is waited for at most 6 s: with the server gone (refused at once) or
    // frozen (the connection taken, never answered), the service's stop still ends the agent
    // with exit 0 in about that time.
    void stopWithTheServerStopped_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("server gone") << int(SIGKILL);
        QTest::newRow("server not answering") << int(SIGSTOP);
    }
    void stopWithTheServerStopped() {
        QFETCH(int, how);
        HostAgentRig rig;
        QVERIFY(rig.start());
        // The agent is up and polling with the service's signatures.
        QElapsedTimer waited;
        waited.start();
        bool polled = false;
        while (!polled && waited.elapsed() < 60000) {
            const Json state = rig.server.call("GET", QStringLiteral("/_test/unattended"));
            for (const Json& proof : state["proofs"])
                polled = polled || (proof["purpose"] == "poll" && proof["outcome"] == "verified");
            if (!polled)
                QTest::qWait(250);
        }
        QVERIFY2(polled, rig.tail().c_str());
        QCOMPARE(::kill(pid_t(rig.server.processId()), how), 0);
        QVERIFY(rig.tell("{\"event\":\"stopAgent\"}\n"));
        // 6 s for the proof, the rest for the process's own end on a loaded machine.
        QVERIFY2(rig.agent.waitForFinished(10000), rig.tail().c_str());
        QCOMPARE(rig.agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(rig.agent.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestHostAgentConnect)
#include "tst_host_agent_connect.moc"
