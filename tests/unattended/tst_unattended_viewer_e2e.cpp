// The three anytime requests between two session probes, with nobody answering on either side:
// the owner's computer runs its own agent (the program's Linux side on this test's Xvfb, control
// and restart allowed) and the technician's probe asks through its grant. Connect hands over
// control, and the viewer's pointer lands on the host's screen; a preview shows frames at its
// low rate, takes no input, ends by itself and withdraws its request; a restart is recorded by
// the host's stand-in (never a real restart) and reported scheduled; a connect given up while
// it waits withdraws its request.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include "tests/support/dev_server_process.h"
#include "tests/unattended/probe_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

using namespace zorv::test::unattended;

namespace {

constexpr char kDevice[] = "5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
bool isEvent(const Json& j, const char* name) {
    return j.value("event", "") == name;
}

// Where X puts the pointer of this test's display.
std::pair<int, int> pointer() {
    QProcess p;
    p.start(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
    if (!p.waitForFinished(5000))
        return {-1, -1};
    int x = -1, y = -1;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        if (line.startsWith("X="))
            x = line.mid(2).toInt();
        if (line.startsWith("Y="))
            y = line.mid(2).toInt();
    }
    return {x, y};
}

// Pictures decoded after the first one, and the seconds over which they came: from the first
// "frames" line with a picture to the last one.
std::pair<int, double> pictureRate(const Process& p) {
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < p.lines().size(); ++i)
        if (isEvent(p.lines()[i], "frames") && p.lines()[i].value("decoded", 0) > 0) {
            if (!first)
                first = i;
            last = i;
        }
    if (!first)
        return {0, 0.0};
    const int pictures = p.lines()[*last].value("decoded", 0) - p.lines()[*first].value("decoded", 0);
    return {pictures, (p.readAtMs(*last) - p.readAtMs(*first)) / 1000.0};
}

}  // namespace

class TestUnattendedViewerE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<DevServerProcess> server;
    std::unique_ptr<QTemporaryDir> hostHome;
    std::unique_ptr<QTemporaryDir> viewerHome;
    std::unique_ptr<Process> host;

    std::unique_ptr<Process> viewer(const char* request, const QStringList& extra = {}) {
        return std::make_unique<Process>(
            bin("zorv-session-probe"),
            QStringList{"--server", QString::fromStdString(server->base()), "--role",
                        "unattended-viewer", "--device-id", kDevice, "--request", request,
                        "--token", QString::fromStdString(server->token("acc-tech")),
                        "--loopback"} +
                extra,
            *viewerHome);
    }

    std::string context() const { return host ? "\nhost:\n" + host->all() : std::string(); }

private Q_SLOTS:
    // The owner's computer enrols itself and the owner grants the technician for 30 days.
    void init() {
        server = std::make_unique<DevServerProcess>(zorv::test::testFixture("unattended/proofs.json"));
        hostHome = std::make_unique<QTemporaryDir>();
        viewerHome = std::make_unique<QTemporaryDir>();
        const std::string owner = server->token("acc-owner");
        host = std::make_unique<Process>(
            bin("zorv-session-probe"),
            QStringList{"--server", QString::fromStdString(server->base()), "--role",
                        "unattended-host", "--device-id", kDevice, "--enable", "control,reboot",
                        "--native", "x11", "--token", QString::fromStdString(owner), "--loopback"},
            *hostHome);
        const Json on = host->waitLine(
            [](const Json& j) { return isEvent(j, "agent") && j["enabled"] == true; }, 30000);
        QVERIFY2(on.is_object(), host->all().c_str());
        int status = 0;
        server->call("PUT", QStringLiteral("/api/unattended/%1/grants/acc-tech").arg(kDevice),
                     Json{{"days", 30}, {"reboot", true}}, &status, owner);
        QCOMPARE(status, 200);
    }

    void cleanup() {
        host.reset();
        server.reset();
    }

    void connectThenPointer() {
        auto v = viewer("connect");
        const Json started = v->waitLine([](const Json& j) { return isEvent(j, "started"); }, 120000);
        QVERIFY2(started.is_object(), (v->all() + context()).c_str());
        QVERIFY(started["preview"] == false);
        const Json connected = v->waitLine(
            [](const Json& j) { return isEvent(j, "status") && j["status"] == "Connected"; }, 60000);
        QVERIFY2(connected.is_object(), (v->all() + context()).c_str());
        // Frames decode, and the state line carries their mean colour.
        const bool decoded = v->waitLine([](const Json& j) {
                                  return isEvent(j, "frames") && j["decoded"] > 0;
                              }, 30000).is_object();
        QVERIFY2(decoded, (v->all() + context()).c_str());
        Json state;
        QElapsedTimer waited;
        waited.start();
        do {
            const std::size_t from = v->count();
            v->send("state");
            state = v->waitLine([](const Json& j) { return isEvent(j, "state"); }, 10000, from);
            if (state.is_object() && state["control"] == true && state["frameMean"].is_array())
                break;
            QTest::qWait(250);
        } while (waited.elapsed() < 30000);
        QVERIFY2(state.is_object() && state.contains("frameMean"), state.dump().c_str());
        QVERIFY(state["frameMean"].is_array());
        if (state["frameMean"].is_array()) {
            QCOMPARE(state["frameMean"].size(), std::size_t(3));
            for (const Json& c : state["frameMean"])
                QVERIFY(c.is_number_integer() && c >= 0 && c <= 255);
        }
        // Control came with the grant, with nobody answering: a move to the middle of the
        // picture puts the host's pointer in the middle of its 1920 by 1080 screen.
        QVERIFY2(state["control"] == true, state.dump().c_str());
        waited.restart();
        while (pointer() != std::make_pair(960, 540) && waited.elapsed() < 20000) {
            v->send(R"(input {"action":"pointer","phase":"move","x":0.5,"y":0.5,"button":0})");
            QTest::qWait(300);
        }
        QCOMPARE(pointer(), std::make_pair(960, 540));
    }

    void previewEndsByItself() {
        server->call("POST", QStringLiteral("/_test/unattended/config"), Json{{"previewSeconds", 20}});
        auto v = viewer("preview");
        const Json started = v->waitLine([](const Json& j) { return isEvent(j, "started"); }, 120000);
        QVERIFY2(started.is_object(), (v->all() + context()).c_str());
        QVERIFY(started["preview"] == true);
        // Its time runs from the start, not from the connection: the connection itself is not
        // waited for, and its 20 s leave a loaded machine time to show pictures.
        // A preview takes no input.
        const std::size_t from = v->count();
        v->send(R"(input {"action":"pointer","phase":"move","x":0.1,"y":0.1,"button":0})");
        const Json sent = v->waitLine([](const Json& j) { return isEvent(j, "input-sent"); }, 10000, from);
        QVERIFY2(sent.is_object() && sent["sent"] == false, v->all().c_str());
        // It ends by itself once its time is up, and withdraws its request.
        const Json over = v->waitLine(
            [](const Json& j) { return isEvent(j, "state") && j["terminal"] == true; }, 60000);
        QVERIFY2(over.is_object(), (v->all() + context()).c_str());
        QVERIFY(over["control"] == false);
        QVERIFY2(v->waitLine([](const Json& j) { return isEvent(j, "revoked"); }, 30000).is_object(),
                 v->all().c_str());
        // The low rate of a preview, about 5 pictures a second: between the first decoded
        // picture and the end, the count grows at a rate far from a session's 30 and well
        // above none. The range is wide, as a loaded machine decodes fewer.
        const auto [pictures, span] = pictureRate(*v);
        QVERIFY2(span >= 3.0, (std::to_string(span) + " s of pictures\n" + v->all()).c_str());
        const double rate = pictures / span;
        qInfo("preview: %d pictures in %.1f s", pictures, span);
        QVERIFY2(rate >= 1.0 && rate <= 12.0,
                 (std::to_string(pictures) + " pictures in " + std::to_string(span) + " s").c_str());
        const Json listing = server->call("GET", QStringLiteral("/_test/unattended"));
        std::string id;
        for (const Json& r : listing["requests"])
            if (r.value("kind", "") == "preview")
                id = r.value("id", "");
        QVERIFY(!id.empty());
        bool deleted = false;
        for (const Json& call : server->requests())
            deleted = deleted || (call.value("method", "") == "DELETE" &&
                                  call.value("path", "") == "/api/unattended/requests/" + id);
        QVERIFY2(deleted, server->requests().dump().c_str());
    }

    // A connect given up while its request waits ends with no session and withdraws that
    // request, whether or not the agent took it meanwhile.
    void cancelledConnectWithdraws() {
        auto v = viewer("connect");
        std::string id;
        QElapsedTimer waited;
        waited.start();
        while (id.empty() && waited.elapsed() < 30000) {
            const Json listing = server->call("GET", QStringLiteral("/_test/unattended"));
            for (const Json& r : listing["requests"])
                if (r.value("kind", "") == "connect")
                    id = r.value("id", "");
            if (id.empty())
                QTest::qWait(50);
        }
        QVERIFY2(!id.empty(), v->all().c_str());
        v->send("cancel");
        QVERIFY2(v->waitLine([](const Json& j) { return isEvent(j, "cancelled"); }, 30000).is_object(),
                 (v->all() + context()).c_str());
        QVERIFY(!v->waitLine([](const Json& j) { return isEvent(j, "started"); }, 0).is_object());
        waited.restart();
        while (server->requestsTo("/api/unattended/requests/" + id, "DELETE").empty() &&
               waited.elapsed() < 10000)
            QTest::qWait(100);
        QCOMPARE(server->requestsTo("/api/unattended/requests/" + id, "DELETE").size(), std::size_t(1));
    }

    // Run from a script with nothing on stdin: the request is made and the viewer exits once
    // it is over.
    void restartIsRecorded() {
        auto v = viewer("reboot", {"--no-stdin"});
        v->closeInput();
        const Json scheduled =
            v->waitLine([](const Json& j) { return isEvent(j, "restart-scheduled"); }, 120000);
        QVERIFY2(scheduled.is_object(), (v->all() + context()).c_str());
        QCOMPARE(v->exited(10000), std::optional<int>(0));
        // The stand-in's record, one restart; this machine is not restarted.
        QFile log(hostHome->filePath("state/zorv-remote/restart.log"));
        QVERIFY2(log.open(QIODevice::ReadOnly), host->all().c_str());
        const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
        int restarts = 0;
        for (const QByteArray& line : lines)
            restarts += line.startsWith("restart in ") ? 1 : 0;
        QCOMPARE(restarts, 1);
        // The agent's result proof: scheduled, naming the request.
        const Json listing = server->call("GET", QStringLiteral("/_test/unattended"));
        std::string id;
        for (const Json& r : listing["requests"])
            if (r.value("kind", "") == "reboot")
                id = r.value("id", "");
        QVERIFY(!id.empty());
        bool result = false;
        for (const Json& call : server->requestsTo("/api/unattended/agent", "POST")) {
            const Json body = Json::parse(call.value("body", ""), nullptr, false);
            if (body.is_object() && body.value("purpose", "") == "result")
                result = result || (body["payload"].value("outcome", "") == "scheduled" &&
                                    body["payload"].value("requestId", "") == id);
        }
        QVERIFY2(result, server->requestsTo("/api/unattended/agent", "POST").dump().c_str());
    }
};

QTEST_GUILESS_MAIN(TestUnattendedViewerE2e)
#include "tst_unattended_viewer_e2e.moc"
