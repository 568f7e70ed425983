// A connect between two processes with nobody answering anything: the owner enrols this
// computer (its own agent over the program's Linux side, control allowed) and grants the
// technician; the technician's connect is served by the agent's poll, over real WebRTC on
// loopback, and control is handed over once connected.
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include "tests/support/dev_server_process.h"
#include "tests/unattended/probe_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

using namespace zorv::test::unattended;

constexpr char kDevice[] = "0f8c2a4e-1b3d-4c5e-8f70-123456789abc";

class TestUnattendedConnect : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void connectWithNobodyThere() {
        DevServerProcess server(zorv::test::testFixture("unattended/proofs.json"));
        const std::string owner = server.token("acc-owner");
        int status = 0;
        QTemporaryDir hostHome, viewerHome;
        Process host(bin("zorv-session-probe"),
                     {"--server", QString::fromStdString(server.base()), "--role",
                      "unattended-host", "--device-id", kDevice, "--enable", "control",
                      "--native", "x11", "--token", QString::fromStdString(owner), "--loopback"},
                     hostHome);
        const Json on = host.waitLine(
            [](const Json& j) { return j.value("event", "") == "agent" && j["enabled"] == true; },
            30000);
        QVERIFY2(on.is_object(), host.all().c_str());
        // The host record exists once the agent enrolled it; the owner grants the technician.
        server.call("PUT", QStringLiteral("/api/unattended/%1/grants/acc-tech").arg(kDevice),
                    Json{{"days", 30}}, &status, owner);
        QCOMPARE(status, 200);

        Process viewer(bin("zorv-core-probe"),
                       {"--server", QString::fromStdString(server.base()), "--token",
                        QString::fromStdString(server.token("acc-tech")), "--loopback",
                        "--preferences", viewerHome.filePath("preferences.json"), "initialize",
                        "connect", kDevice, "wait", "20000"},
                       viewerHome);
        const Json connected = commandLine(viewer, "connect", 120000);
        QVERIFY2(connected.is_object(), (viewer.all() + "\n" + host.all()).c_str());
        QVERIFY2(connected["ok"] == true, (connected.dump() + "\n" + host.all()).c_str());
        QVERIFY2(connected["result"]["connected"] == true,
                 (connected.dump() + "\n" + host.all()).c_str());
        QVERIFY(connected["result"]["control"] == true);
        // The host handed over control by itself once the viewer was there.
        const Json controlled = host.waitLine(
            [](const Json& j) {
                return j.value("event", "") == "session" && j["connected"] == true &&
                       j["control"] == true;
            },
            30000);
        QVERIFY2(controlled.is_object(), host.all().c_str());
        // The poll proofs asked for previews; the accept carried neither "preview" nor
        // "challenge".
        bool previewPoll = false;
        for (const Json& call : server.requestsTo("/api/unattended/agent", "POST")) {
            const Json body = Json::parse(call.value("body", ""), nullptr, false);
            if (!body.is_object())
                continue;
            if (body.value("purpose", "") == "poll" && call.value("query", "") == "preview=1")
                previewPoll = true;
            if (body.value("purpose", "") == "accept") {
                QVERIFY(!body["payload"].contains("preview"));
                QVERIFY(!body["payload"].contains("challenge"));
            }
        }
        QVERIFY(previewPoll);
        // The request turns "connected" once both sides are signed in; the viewer stays (its
        // "wait") while this looks.
        const Json listing = server.call("GET", QStringLiteral("/_test/unattended"));
        const std::string id = listing["requests"].back().value("id", "");
        Json row;
        QElapsedTimer waited;
        waited.start();
        do {
            row = server.call(
                "GET", QStringLiteral("/api/unattended/requests/%1").arg(QString::fromStdString(id)),
                nullptr, &status, server.token("acc-tech"));
            if (row.value("status", "") == "connected")
                break;
            QTest::qWait(100);
        } while (waited.elapsed() < 10000);
        QVERIFY2(row["status"] == "connected", row.dump().c_str());
    }
};

QTEST_GUILESS_MAIN(TestUnattendedConnect)
#include "tst_unattended_connect.moc"
