// The development server's session extras against the real zorv-dev-server: who a joiner is
// (a signed-in member, an AI agent with its token), the agent's decision, mode and leases, the
// abuse signal about a joiner, and the approval delay, over HTTP and the "/ws" signalling.
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include <memory>

#include <nlohmann/json.hpp>

#include "tests/support/dev_server_process.h"

using Json = nlohmann::ordered_json;
using zorv::test::DevServerProcess;

namespace {

// Each agent token in these tests is issued for this id, and agentJoinNamesTheParticipant expects
// it back as "agentId" next to a fixed agent name and person. Changing it means changing those
// expectations too.
constexpr const char* kAgentId = "4d3c2b1a-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// One side's signalling socket, keeping every message it hears.
class Side {
public:
    // Signs in with a "/ws" ticket. The message handler and the spy are attached before open(), so
    // neither the connection nor an early message can be missed. The handler captures `this`, so a
    // Side has to stay where it was built. A failed connection does not stop the constructor; it
    // shows in open().
    Side(const DevServerProcess& server, const std::string& ticket, const Json& client = nullptr) {
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            // The last argument turns a text that is not JSON into a discarded value instead of an
            // exception thrown inside a slot.
            _heard.push_back(Json::parse(text.toStdString(), nullptr, false));
        });
        QSignalSpy connected(&_socket, &QWebSocket::connected);
        _socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.port())));
        _open = connected.wait(10000);
        Json auth{{"type", "auth"}, {"ticket", ticket}, {"resumable", false}};
        // Without a client report the key is left out altogether, not sent as null. The joiners in
        // these tests sign in that way; hosts pass a report.
        if (!client.is_null())
            auth["client"] = client;
        send(auth);
    }
    bool open() const { return _open; }
    void send(const Json& message) { _socket.sendTextMessage(QString::fromStdString(message.dump())); }
    void close() { _socket.close(); }
    // The first message of `type` heard from `from` on, waited for up to `ms`.
    Json waitFor(const std::string& type, int ms = 10000, std::size_t from = 0) {
        // The list is searched before the clock is looked at, so a message already heard is
        // returned at once, whatever `ms` is. Null means the time ran out; the tests that expect
        // silence check for it with is_null().
        QElapsedTimer timer;
        timer.start();
        while (true) {
            for (std::size_t i = from; i < _heard.size(); ++i)
                if (_heard[i].value("type", "") == type)
                    return _heard[i];
            if (timer.elapsed() > ms)
                return nullptr;
            // qWait runs the event loop, and that is what delivers socket messages into _heard. A
            // plain sleep would block them and the loop would only ever time out.
            QTest::qWait(20);
        }
    }
    // Used as a mark: taken before an action and passed to waitFor as `from`, it hides older
    // messages of the same type. After three messages it is 3, so the search starts at index 3,
    // the next one to arrive.
    std::size_t count() const { return _heard.size(); }

private:
    QWebSocket _socket;
    std::vector<Json> _heard;
    bool _open = false;
};

// The two reports differ only in the "agent" list. A host that signs in with this one can be
// joined by an agent; with kPlainClient the same join is answered 409.
const Json kAgentClient{{"build", "0.2.4+37"}, {"agent", {"zorv-agent/1"}}};
const Json kPlainClient{{"build", "0.2.4+37"}, {"agent", Json::array()}};

}  // namespace

// Most tests walk the same path: host() opens a session and its socket, join() gets a ticket over
// HTTP, a second Side signs in with it, the host hears "request", the owner posts a decision and
// "approved" follows. Hosts and joiners share one thread and its event loop, so waiting on one
// socket also collects what the others hear.
class TestDevServerSessions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void memberJoinIsVerified();
    void agentNeedsAHostThatTakesAgents();
    void agentJoinNamesTheParticipant_data();
    void agentJoinNamesTheParticipant();
    void leasesFollowTheHostsControl();
    void leasesOffAndAgentGone();
    void agentModeRoute();
    void abuseSignal();
    void approvalDelay();
    void configRejectsBadValues_data();
    void configRejectsBadValues();

private:
    // A host session of acc-owner with its socket signed in.
    struct Hosted {
        // `owner` is the bearer token of acc-owner, not the account id. The decision, agent-mode
        // and abuse routes are called with it as the session's creator.
        std::string id, code, passcode, owner;
        // Held by pointer because a Side cannot be moved, while Hosted is returned by value. The
        // host's socket lives as long as this struct.
        std::unique_ptr<Side> host;
    };
    Hosted host(const Json& client = kPlainClient);
    // Asks a test control route, which takes no bearer here. The lease tests keep the string,
    // since they join with it and later read the lease with the same token.
    std::string agentToken() {
        const Json answer = _server->call("POST", "/_test/agent-token", Json{{"agent", kAgentId}});
        return answer.value("token", "");
    }
    // Joins; answers the body and sets `status`.
    Json join(const Hosted& h, const std::string& bearer, int* status, Json extra = Json::object());
    std::unique_ptr<DevServerProcess> _server;
};

void TestDevServerSessions::init() {
    // A new process for each test and data row, so settings such as "agentLeases" or an abuse
    // signal do not carry over. The new server is started before the assignment destroys the
    // previous one.
    _server = std::make_unique<DevServerProcess>();
}

TestDevServerSessions::Hosted TestDevServerSessions::host(const Json& client) {
    Hosted h;
    h.owner = _server->token("acc-owner");
    // agentJoinNamesTheParticipant expects this device id back in the join answer, so the two
    // literals must stay equal.
    const Json made = _server->call("POST", "/api/sessions",
                                    Json{{"deviceId", "0f0e0d0c-0b0a-4908-8706-050403020100"}},
                                    nullptr, h.owner);
    h.id = made["session"].value("id", "");
    h.code = made["session"].value("code", "");
    h.passcode = made.value("passcode", "");
    h.host = std::make_unique<Side>(*_server, made.value("ticket", ""), client);
    // Waits until the host is signed in, so that a join made right after host() returns finds it
    // there. The result is not checked here.
    h.host->waitFor("ready");
    return h;
}

// An empty bearer joins as a guest. The status is only handed back, because some tests expect a
// refusal.
Json TestDevServerSessions::join(const Hosted& h, const std::string& bearer, int* status, Json extra) {
    Json body{{"code", h.code}, {"passcode", h.passcode}, {"name", "Probe"}};
    // update() overwrites keys that exist and adds the others, so `extra` can bring
    // "requestedMode" or replace the default name, code or passcode.
    body.update(extra);
    return _server->call("POST", "/api/sessions/join", body, status, bearer);
}

// A joiner signed in as a member is "verified", with its workspace and e-mail domain, in the
// host's "request" and "approved"; a guest is not.
void TestDevServerSessions::memberJoinIsVerified() {
    Hosted h = host();
    QVERIFY(h.host->open());
    int status = 0;
    const Json joined = join(h, _server->token("acc-tech"), &status);
    QCOMPARE(status, 200);
    Side viewer(*_server, joined.value("ticket", ""));
    const Json request = h.host->waitFor("request");
    QVERIFY2(request.value("verified", false), request.dump().c_str());
    QCOMPARE(request.value("workspace", ""), std::string("Zorv Demo"));
    QCOMPARE(request.value("emailDomain", ""), std::string("zorv.test"));
    QVERIFY(!request.contains("participant"));
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma in {"approve", true} would otherwise split the macro's arguments.
    QVERIFY((_server->call("POST", "/api/sessions/" + QString::fromStdString(h.id) + "/decision",
                           Json{{"approve", true}}, &status, h.owner)["ok"]) == (Json(true)));
    const Json approved = h.host->waitFor("approved");
    QCOMPARE(approved.value("verified", false), true);
    QCOMPARE(approved.value("emailDomain", ""), std::string("zorv.test"));

    Hosted guestHost = host();
    const Json guest = join(guestHost, {}, &status);
    Side guestSide(*_server, guest.value("ticket", ""));
    const Json guestRequest = guestHost.host->waitFor("request");
    // The fallback is true, the opposite of what is expected, so a request that lacks "verified"
    // fails here instead of passing.
    QCOMPARE(guestRequest.value("verified", true), false);
    QVERIFY(!guestRequest.contains("workspace"));
}

// A host whose client report lacks "zorv-agent/1" cannot be joined by an agent; a bad agent
// token is just no agent.
void TestDevServerSessions::agentNeedsAHostThatTakesAgents() {
    Hosted h = host(kPlainClient);
    int status = 0;
    const Json refused = join(h, agentToken(), &status);
    QCOMPARE(status, 409);
    QCOMPARE(refused.value("code", ""), std::string("agent_unsupported"));
    // The code is still free for a person.
    join(h, {}, &status);
    QCOMPARE(status, 200);
}

// `decision` is the HTTP status of the owner's decision. 30 minutes of full mode are accepted and
// 61 are not. approvedMode stays empty in the refused rows, because the test returns before
// reading it.
void TestDevServerSessions::agentJoinNamesTheParticipant_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<int>("decision");
    QTest::addColumn<QString>("approvedMode");
    QTest::newRow("supervised") << "supervised" << 15 << 200 << "supervised";
    QTest::newRow("full 30") << "full" << 30 << 200 << "full";
    QTest::newRow("full 61 refused") << "full" << 61 << 400 << "";
    QTest::newRow("unknown mode") << "everything" << 15 << 400 << "";
}

void TestDevServerSessions::agentJoinNamesTheParticipant() {
    QFETCH(QString, mode);
    QFETCH(int, minutes);
    QFETCH(int, decision);
    QFETCH(QString, approvedMode);
    Hosted h = host(kAgentClient);
    int status = 0;
    // Asking for full mode grants nothing: the host's request shows "requestedMode" as "full"
    // while "mode" is still "supervised". Only the decision below can raise it.
    const Json joined = join(h, agentToken(), &status, Json{{"requestedMode", "full"}});
    QCOMPARE(status, 200);
    QCOMPARE(joined.value("deviceId", ""), std::string("0f0e0d0c-0b0a-4908-8706-050403020100"));
    Side agent(*_server, joined.value("ticket", ""));
    const Json request = h.host->waitFor("request");
    const Json participant = request.value("participant", Json());
    QVERIFY2(participant.is_object(), request.dump().c_str());
    QCOMPARE(participant.value("kind", ""), std::string("agent"));
    QCOMPARE(participant.value("agent", ""), std::string("Zorv Helper Agent"));
    QCOMPARE(participant.value("onBehalfOf", ""), std::string("Sami Technician"));
    QCOMPARE(participant.value("agentId", ""), std::string(kAgentId));
    QCOMPARE(participant.value("onBehalfOfId", ""), std::string("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"));
    QCOMPARE(participant.value("requestedMode", ""), std::string("full"));
    QCOMPARE(participant.value("mode", ""), std::string("supervised"));
    QCOMPARE(request.value("name", ""), std::string("Zorv Helper Agent"));

    // Taken before the decision, so the expiry can be bracketed: no earlier than this time plus
    // the minutes, no later than the time of the check plus the minutes. For 30 minutes the offset
    // is 30 * 60'000 = 1'800'000 ms.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    _server->call("POST", "/api/sessions/" + QString::fromStdString(h.id) + "/decision",
                  Json{{"approve", true}, {"agentMode", mode.toStdString()}, {"fullMinutes", minutes}},
                  &status, h.owner);
    QCOMPARE(status, decision);
    if (decision != 200)
        return;
    const Json approved = h.host->waitFor("approved")["participant"];
    QCOMPARE(approved.value("mode", ""), approvedMode.toStdString());
    if (approvedMode == "full") {
        const qint64 expires = approved.value("modeExpiresAt", qint64(0));
        QVERIFY(expires >= before + minutes * 60'000LL);
        QVERIFY(expires <= QDateTime::currentMSecsSinceEpoch() + minutes * 60'000LL);
    } else {
        // A supervised approval carries the key with a null value. `approved` is const, and
        // operator[] on a const object needs the key to be present.
        QVERIFY(approved["modeExpiresAt"].is_null());
    }
}

// Leases while the host's control is on: control off ends the epoch, on again starts the
// next with a new id; the agent reads the live one with its token, and only its own session.
void TestDevServerSessions::leasesFollowTheHostsControl() {
    Hosted h = host(kAgentClient);
    int status = 0;
    const std::string token = agentToken();
    const Json joined = join(h, token, &status);
    Side agent(*_server, joined.value("ticket", ""));
    h.host->waitFor("request");
    _server->call("POST", "/api/sessions/" + QString::fromStdString(h.id) + "/decision",
                  Json{{"approve", true}}, &status, h.owner);
    h.host->waitFor("approved");
    const QString leasePath = "/api/agent/v1/sessions/" + QString::fromStdString(h.id) + "/lease";
    _server->call("GET", leasePath, nullptr, &status, token);
    QCOMPARE(status, 404);  // control is off

    // The mark is taken before control goes on, so the lease this causes lies at or after it.
    std::size_t from = h.host->count();
    h.host->send(Json{{"type", "control"}, {"enabled", true}});
    const Json first = h.host->waitFor("agent.lease", 10000, from);
    QCOMPARE(first.value("epoch", 0), 1);
    QCOMPARE(first.value("expiresInMs", 0), 30000);
    const std::string id = first.value("leaseId", "");
    QVERIFY(id.size() >= 22 && id.size() <= 4096);
    const Json read = _server->call("GET", leasePath, nullptr, &status, token);
    QCOMPARE(status, 200);
    QCOMPARE(read.value("leaseId", ""), id);
    QCOMPARE(read.value("epoch", 0), 1);
    // Another bearer learns nothing of it.
    _server->call("GET", leasePath, nullptr, &status, _server->token("acc-tech"));
    QCOMPARE(status, 401);

    h.host->send(Json{{"type", "control"}, {"enabled", false}});
    // Turning control off goes over the socket with no reply to wait for, so the route is polled.
    // The comma expression makes the request and then yields the comparison; its own parentheses
    // keep it a single macro argument.
    QTRY_VERIFY_WITH_TIMEOUT((_server->call("GET", leasePath, nullptr, &status, token), status == 404),
                             5000);
    // A new mark, so the first lease, still in the list, is not found again. The second must have
    // epoch 2 and another id.
    from = h.host->count();
    h.host->send(Json{{"type", "control"}, {"enabled", true}});
    const Json second = h.host->waitFor("agent.lease", 10000, from);
    QCOMPARE(second.value("epoch", 0), 2);
    QVERIFY(second.value("leaseId", "") != id);
}

// With the server's leases off none is granted; an agent that goes away has its lease revoked.
void TestDevServerSessions::leasesOffAndAgentGone() {
    int status = 0;
    _server->call("POST", "/_test/signalling/config", Json{{"agentLeases", false}}, &status);
    QCOMPARE(status, 200);
    Hosted h = host(kAgentClient);
    const std::string token = agentToken();
    const Json joined = join(h, token, &status);
    auto agent = std::make_unique<Side>(*_server, joined.value("ticket", ""));
    h.host->waitFor("request");
    _server->call("POST", "/api/sessions/" + QString::fromStdString(h.id) + "/decision",
                  Json{{"approve", true}}, &status, h.owner);
    h.host->waitFor("approved");
    std::size_t from = h.host->count();
    h.host->send(Json{{"type", "control"}, {"enabled", true}});
    // Proving that nothing comes costs the whole 1.5 seconds.
    QVERIFY(h.host->waitFor("agent.lease", 1500, from).is_null());

    _server->call("POST", "/_test/signalling/config", Json{{"agentLeases", true}}, &status);
    // Control is still on from the step above, so it is switched off and on again to give the
    // server, now with leases enabled, a fresh start of control.
    h.host->send(Json{{"type", "control"}, {"enabled", false}});
    h.host->send(Json{{"type", "control"}, {"enabled", true}});
    QVERIFY(!h.host->waitFor("agent.lease", 10000, from).is_null());
    // A grant and a revocation share the type "agent.lease". Without this mark the wait below
    // would return the grant; the revocation is told apart by "revoked" and by having no
    // "leaseId".
    from = h.host->count();
    agent->close();
    const Json revoked = h.host->waitFor("agent.lease", 10000, from);
    QCOMPARE(revoked.value("revoked", false), true);
    QVERIFY(!revoked.contains("leaseId"));
}

// The host's user takes full control back: the host hears "agent.mode" "supervised". Only the
// session's creator may, only with an agent, and only towards supervised.
void TestDevServerSessions::agentModeRoute() {
    Hosted h = host(kAgentClient);
    int status = 0;
    const QString path = "/api/sessions/" + QString::fromStdString(h.id) + "/agent-mode";
    _server->call("POST", path, Json{{"mode", "supervised"}}, &status, h.owner);
    QCOMPARE(status, 409);  // no agent yet
    const Json joined = join(h, agentToken(), &status);
    Side agent(*_server, joined.value("ticket", ""));
    h.host->waitFor("request");
    // Another member gets 404, the same answer as for a session that does not exist, and not 403.
    // No decision is posted in this test, so the route works while the agent's request is still
    // pending.
    _server->call("POST", path, Json{{"mode", "supervised"}}, &status, _server->token("acc-tech"));
    QCOMPARE(status, 404);
    _server->call("POST", path, Json{{"mode", "full"}}, &status, h.owner);
    QCOMPARE(status, 400);
    const std::size_t from = h.host->count();
    _server->call("POST", path, Json{{"mode", "supervised"}}, &status, h.owner);
    QCOMPARE(status, 200);
    QCOMPARE(h.host->waitFor("agent.mode", 10000, from).value("mode", ""), std::string("supervised"));
}

// The signal set by test control: the session's creator reads it, nobody else; the claim of
// a support code carries it; null clears it.
void TestDevServerSessions::abuseSignal() {
    int status = 0;
    const Json signal{{"level", "high"}, {"reasons", {"reported"}}};
    Hosted h = host();
    const QString path = "/api/abuse/signal/session/" + QString::fromStdString(h.id);
    QVERIFY((_server->call("GET", path, nullptr, &status, h.owner)) == (Json::object()));
    // The signal is set without naming a session. It shows on the session opened before it and on
    // the support claim made after it.
    _server->call("POST", "/_test/abuse/signal", Json{{"signal", signal}}, &status);
    QCOMPARE(status, 200);
    // Json is ordered_json, whose objects compare in key order, so the answer must list "level"
    // before "reasons" as `signal` does.
    QVERIFY((_server->call("GET", path, nullptr, &status, h.owner)) == (signal));
    _server->call("GET", path, nullptr, &status, _server->token("acc-tech"));
    QCOMPARE(status, 404);
    // Without a bearer the answer is 401, while a signed-in member who did not create the session
    // gets 404.
    _server->call("GET", path, nullptr, &status);
    QCOMPARE(status, 401);

    const Json support = _server->call("POST", "/api/support/sessions", Json::object(), &status,
                                       _server->token("acc-tech"));
    const Json claim = _server->call("POST", "/api/support/claim",
                                     Json{{"code", support["session"].value("code", "")}}, &status);
    QCOMPARE(status, 200);
    QVERIFY((claim["signal"]) == (signal));

    _server->call("POST", "/_test/abuse/signal", Json{{"signal", nullptr}}, &status);
    QVERIFY((_server->call("GET", path, nullptr, &status, h.owner)) == (Json::object()));
    _server->call("POST", "/_test/abuse/signal", Json{{"signal", "high"}}, &status);
    QCOMPARE(status, 400);
}

// "approved" follows a decision only after the configured delay; the decision answers at once.
void TestDevServerSessions::approvalDelay() {
    int status = 0;
    _server->call("POST", "/_test/signalling/config", Json{{"approvalDelayMs", 1500}}, &status);
    QCOMPARE(status, 200);
    Hosted h = host();
    const Json joined = join(h, {}, &status);
    Side viewer(*_server, joined.value("ticket", ""));
    h.host->waitFor("request");
    _server->call("POST", "/api/sessions/" + QString::fromStdString(h.id) + "/decision",
                  Json{{"approve", true}}, &status, h.owner);
    QCOMPARE(status, 200);
    // 500 ms is well inside the 1500 ms delay, so silence is expected here; the next wait then
    // covers the rest. Raising this limit towards the delay would make the check fail by timing.
    QVERIFY(h.host->waitFor("approved", 500).is_null());
    QVERIFY(!h.host->waitFor("approved", 10000).is_null());
    QVERIFY(!viewer.waitFor("approved", 10000).is_null());
}

// Either key alone is enough, but a body with neither is refused. Zero is a valid delay and -1 is
// not, and values of the wrong JSON type are rejected, not converted.
void TestDevServerSessions::configRejectsBadValues_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("nothing named") << R"({})" << 400;
    QTest::newRow("negative delay") << R"({"approvalDelayMs": -1})" << 400;
    QTest::newRow("delay as text") << R"({"approvalDelayMs": "5"})" << 400;
    QTest::newRow("leases as text") << R"({"agentLeases": "no"})" << 400;
    QTest::newRow("delay alone") << R"({"approvalDelayMs": 0})" << 200;
    QTest::newRow("leases alone") << R"({"agentLeases": true})" << 200;
}

void TestDevServerSessions::configRejectsBadValues() {
    QFETCH(QString, body);
    QFETCH(int, status);
    // Starts at 0, which no row expects, so a call that sets no status cannot pass.
    int got = 0;
    _server->call("POST", "/_test/signalling/config", Json::parse(body.toStdString()), &got);
    QCOMPARE(got, status);
}

// Runs the tests under a QCoreApplication: the sockets need an event loop, but no display.
QTEST_GUILESS_MAIN(TestDevServerSessions)
#include "tst_devserver_sessions.moc"
