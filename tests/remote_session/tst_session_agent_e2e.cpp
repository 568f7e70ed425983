// An AI agent on the host end to end: a host probe with the program's Linux side (XTest on a
// private Xvfb with openbox) and an agent probe joined with the fixture agent's token, against
// the development server over real WebRTC on loopback. The agent observes, acts once per action
// id under the server's lease, and is refused when control, the lease or secret entry say so.
#include <QRegularExpression>
#include <QTemporaryDir>

#include "tests/support/session_harness.h"

namespace {

constexpr const char* kAgentId = "4d3c2b1a-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// An xev window over the whole screen; counts the button presses it hears.
class ClickCounter {
public:
    bool start() {
        process_.start(QStringLiteral("xev"),
                       {QStringLiteral("-event"), QStringLiteral("button"), QStringLiteral("-geometry"),
                        QStringLiteral("1920x1080+0+0"), QStringLiteral("-name"),
                        QStringLiteral("zorv-clicks")});
        if (!process_.waitForStarted(5'000))
            return false;
        QProcess wait;
        wait.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                               QStringLiteral("--name"), QStringLiteral("zorv-clicks")});
        return wait.waitForFinished(10'000) && wait.exitCode() == 0;
    }
    ~ClickCounter() {
        process_.kill();
        process_.waitForFinished(3'000);
    }
    int presses() {
        buffer_ += QString::fromUtf8(process_.readAllStandardOutput());
        return int(buffer_.count(QStringLiteral("ButtonPress event")));
    }

private:
    QProcess process_;
    QString buffer_;
};

}  // namespace

class TestSessionAgentE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    QTemporaryDir dir;
    StandinState standin;

    // A host whose user approves as `approve`; the agent joins with its token. True once the
    // host's user can confirm the code. Control is left off.
    bool connect(Probe& host, Probe& agent, const QString& approve,
                 const QStringList& agentExtra = {}, const QStringList& hostExtra = {}) {
        auto code = startHost(host, *server,
                              QStringList{QStringLiteral("--approve"), approve,
                                          QStringLiteral("--share"), QStringLiteral("display"),
                                          QStringLiteral("--native"), QStringLiteral("x11")} +
                                  hostExtra,
                              standin.environment());
        if (!code)
            return false;
        const std::string token =
            text(server->call("POST", QStringLiteral("/_test/agent-token"), Json{{"agent", kAgentId}}),
                 "token");
        if (token.empty())
            return false;
        agent.start(probeArguments(*server, "agent",
                                   QStringList{QStringLiteral("--agent-token"),
                                               QString::fromStdString(token)} +
                                       joinArguments(*code) + agentExtra));
        return host.waitStatus("Connected", kLong) && agent.waitStatus("Connected", kLong) &&
               host.waitEvent("security-code", kLong) && waitReady(host);
    }

    // The host's user confirms the security code; until that is done the host handles none of
    // the agent's messages, so every step after it waits for it.
    bool confirm(Probe& host) {
        const int from = host.count();
        host.send(QStringLiteral("confirm"));
        return host.waitEvent("confirmed", kLong, from).has_value();
    }

    // The one session of the test's server.
    std::string sessionId() {
        const Json sessions = server->call("GET", QStringLiteral("/_test/signalling"))["sessions"];
        return sessions.is_array() && !sessions.empty() ? text(sessions[0], "id") : std::string();
    }

    bool controlOn(Probe& host, bool on) {
        const int from = host.count();
        host.send(on ? QStringLiteral("control on") : QStringLiteral("control off"));
        return host
            .waitFor([on](const Json& e) {
                const auto* field = zorv::json::field(e, "on");
                return text(e, "event") == "control" && field && *field == Json(on);
            }, kLong, from)
            .has_value();
    }

    std::optional<Json> observe(Probe& agent, int request) {
        const int from = agent.count();
        agent.send(QStringLiteral("observe %1").arg(request));
        auto e = agent.waitFor([request](const Json& e) {
            return text(e, "event") == "observation" && e["observation"].value("request", -1) == request;
        }, kLong, from);
        return e ? std::optional<Json>(e->at("observation")) : std::nullopt;
    }

    // "act": an envelope with the current lease, sent; its receipt.
    std::optional<Json> act(Probe& agent, const Json& action) {
        const int from = agent.count();
        agent.send(QString::fromStdString("act " + action.dump()));
        return receipt(agent.waitEvent("receipt", kLong, from));
    }

    // The receipt itself, out of its "agent.receipt" message.
    static std::optional<Json> receipt(const std::optional<Json>& event) {
        if (!event)
            return std::nullopt;
        const Json& message = event->at("receipt");
        return message.contains("receipt") ? message["receipt"] : message;
    }

    std::optional<Json> send(Probe& agent, const Json& envelope) {
        const int from = agent.count();
        agent.send(QString::fromStdString("send-envelope " + envelope.dump()));
        return receipt(agent.waitEvent("receipt", kLong, from));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        standin = StandinState(dir.filePath(QStringLiteral("standin.json")));
    }
    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
        QVERIFY(standin.write());
    }
    void cleanup() { server.reset(); }

    // The host reports it takes agents; the participant is the fixture's; one click applied
    // once however often its envelope is sent; control off and a new epoch refuse, a pushed
    // lease and a new observation act again; secret entry pauses both.
    void observeActAndRefuse() {
        Probe host("host");
        Probe agent("agent");
        // The host traces every message it receives: the agent's envelopes too.
        QVERIFY(connect(host, agent, QStringLiteral("yes"), {}, {QStringLiteral("--trace")}));
        // The host's sign-in frame reports that it takes agents.
        const Json sockets = server->call("GET", QStringLiteral("/_test/sockets"));
        bool reported = false;
        for (const Json& socket : sockets.is_array() ? sockets : Json::array())
            for (const Json& frame : socket.value("frames", Json::array())) {
                const Json parsed = Json::parse(frame.get<std::string>(), nullptr, false);
                if (parsed.value("type", "") == "auth" && parsed.contains("client"))
                    reported = reported || parsed["client"] == Json({{"build", "0.2.4+37"},
                                                                       {"agent", {"zorv-agent/1"}}});
            }
        QVERIFY(reported);
        auto participant = host.waitEvent("participant", kLong);
        QVERIFY(participant);
        QCOMPARE(text(*participant, "agent"), std::string("Zorv Helper Agent"));
        QCOMPARE(text(*participant, "onBehalfOf"), std::string("Sami Technician"));
        QCOMPARE(text(*participant, "mode"), std::string("supervised"));

        QVERIFY(confirm(host));
        QVERIFY(controlOn(host, true));
        QVERIFY(host.waitFor([](const Json& e) {
            return text(e, "event") == "agent" && e.value("leaseLive", false);
        }, kLong));

        auto seen = observe(agent, 7);
        QVERIFY(seen);
        QVERIFY(QRegularExpression(QStringLiteral("^obs-[0-9a-f]{24}$"))
                    .match(QString::fromStdString(text(*seen, "observationId")))
                    .hasMatch());
        QCOMPARE(seen->value("displayIndex", -1), 0);
        QVERIFY(((*seen)["captureRect"]) == (Json({{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}})));

        ClickCounter clicks;
        QVERIFY(clicks.start());
        int from = agent.count();
        agent.send(QStringLiteral(R"(envelope {"type":"click","at":{"x":0.25,"y":0.5}})"));
        auto built = agent.waitEvent("envelope", kLong, from);
        QVERIFY(built);
        const Json envelope = built->at("envelope");
        auto first = send(agent, envelope);
        QVERIFY(first);
        QCOMPARE(text(*first, "executionStatus"), std::string("applied"));
        QCOMPARE(text(*first, "safeMessage"), std::string("Applied; not verified."));
        QTRY_VERIFY_WITH_TIMEOUT(pointer() == std::make_pair(480, 540), 10'000);
        auto again = send(agent, envelope);
        QVERIFY(again);
        QVERIFY((*again) == (*first));
        QTest::qWait(1'000);
        QCOMPARE(clicks.presses(), 1);
        // The lease id is printed by "envelope" only; the host's events never carry it, not even
        // its trace of the envelope it received.
        const std::string leaseId = text(envelope, "leaseToken");
        QVERIFY(leaseId.size() >= 16);
        bool traced = false;
        for (const Json& e : host.events()) {
            QVERIFY2(e.dump().find(leaseId) == std::string::npos, e.dump().c_str());
            const Json* message = zorv::json::object(e, "message");
            traced = traced || (message && text(*message, "type") == "agent.action");
        }
        QVERIFY(traced);

        // The server's leases stop; control off refuses, on again is a dead epoch, a pushed lease
        // of epoch 2 and a new observation act again.
        QVERIFY((server->call("POST", QStringLiteral("/_test/signalling/config"),
                              Json{{"agentLeases", false}})["ok"]) == (Json(true)));
        QVERIFY(controlOn(host, false));
        // The agent keeps the lease it had (the server now has none to give).
        from = agent.count();
        agent.send(QString::fromStdString("lease " + leaseId + " 1"));
        QVERIFY(agent.waitEvent("lease-set", kLong, from));
        auto off = act(agent, Json{{"type", "hover"}, {"at", {{"x", 0.5}, {"y", 0.5}}}});
        QVERIFY(off);
        QCOMPARE(text(*off, "executionStatus"), std::string("rejected"));
        QCOMPARE(text(*off, "nativeErrorCode"), std::string("CONTROL_OFF"));
        QCOMPARE(text(*off, "safeMessage"), std::string("The person has not allowed control."));
        QCOMPARE(off->value("retryable", true), false);
        QVERIFY(controlOn(host, true));
        auto expired = act(agent, Json{{"type", "hover"}, {"at", {{"x", 0.5}, {"y", 0.5}}}});
        QVERIFY(expired);
        QCOMPARE(text(*expired, "nativeErrorCode"), std::string("LEASE_EXPIRED"));
        const std::string second = "pushed-lease-epoch-two-0123456789";
        server->call("POST", QStringLiteral("/_test/signalling/push"),
                     Json{{"session", sessionId()},
                          {"side", "host"},
                          {"message", {{"type", "agent.lease"}, {"leaseId", second}, {"epoch", 2}, {"expiresInMs", 30000}}}});
        agent.send(QString::fromStdString("lease " + second + " 2"));
        QVERIFY(observe(agent, 9));
        auto applied = act(agent, Json{{"type", "hover"}, {"at", {{"x", 0.5}, {"y", 0.5}}}});
        QVERIFY(applied);
        QCOMPARE(text(*applied, "executionStatus"), std::string("applied"));

        // Secret entry pauses observations and refuses actions.
        host.send(QStringLiteral("secret-entry on"));
        auto paused = observe(agent, 8);
        QVERIFY(paused);
        QVERIFY((*paused) == (Json({{"type", "agent.observation"}, {"request", 8}, {"paused", "secret_entry"}})));
        auto secret = act(agent, Json{{"type", "hover"}, {"at", {{"x", 0.4}, {"y", 0.4}}}});
        QVERIFY(secret);
        QCOMPARE(text(*secret, "nativeErrorCode"), std::string("SECRET_ENTRY"));
    }

    // Whether the host answered `select` (a "display.select") before the observation sent right
    // after it: the host handles the agent's messages in order, so the observation is the fence.
    bool displaySelectAnswered(Probe& agent, const Json& select, int fence) {
        const int from = agent.count();
        agent.send(QString::fromStdString("send " + select.dump()));
        if (!observe(agent, fence))
            return false;
        for (int i = from; i < agent.count(); ++i) {
            const Json& e = agent.events()[std::size_t(i)];
            if (text(e, "event") == "message" && text(e["message"], "type") == "display.result" &&
                e["message"].value("request", -1) == select.value("request", -2))
                return true;
        }
        return false;
    }

    // Full control for 90 minutes is asked as 60; in it the agent may switch the display, and
    // once the host's user steps back to supervised (the server is told) it may not.
    void fullControlAndBack() {
        Probe host("host");
        Probe agent("agent");
        QVERIFY(connect(host, agent, QStringLiteral("full:90"), {QStringLiteral("--trace")}));
        QVERIFY(confirm(host));
        const auto decisions = server->bodies("POST", "/api/sessions/" +
                                                          sessionId() +
                                                          "/decision");
        QCOMPARE(decisions.size(), std::size_t(1));
        QVERIFY((Json::parse(decisions[0])) == (Json({{"approve", true}, {"agentMode", "full"}, {"fullMinutes", 60}})));
        auto full = host.waitFor([](const Json& e) {
            return text(e, "event") == "agent" && text(e, "mode") == "full";
        }, kLong);
        QVERIFY(full);
        QVERIFY(full->value("fullLeftMs", 0) > 3'590'000);
        QVERIFY(host.waitEvent("security-code", kLong));
        const Json select{{"type", "display.select"}, {"index", 0}, {"request", 41}};
        QVERIFY2(displaySelectAnswered(agent, select, 31), "full control: answered");
        const int from = host.count();
        host.send(QStringLiteral("supervised"));
        QVERIFY(host.waitFor([](const Json& e) {
            return text(e, "event") == "agent" && text(e, "mode") == "supervised";
        }, kLong, from));
        QTRY_VERIFY_WITH_TIMEOUT(server->requests("POST", "/api/sessions/" +
                                                               sessionId() +
                                                               "/agent-mode") == 1,
                                 10'000);
        QVERIFY2(!displaySelectAnswered(agent, select, 32), "supervised: dropped unanswered");
    }

    // A pushed "approved" that names another agent than the one the host's user approved ends
    // the host's session: a server (or anything on its socket) cannot swap the helper.
    void anotherAgentApprovedEndsTheSession() {
        Probe host("host");
        Probe agent("agent");
        QVERIFY(connect(host, agent, QStringLiteral("yes")));
        auto participant = host.waitEvent("participant", kLong);
        QVERIFY(participant);
        const Json sessions = server->call("GET", QStringLiteral("/_test/signalling"))["sessions"];
        QVERIFY(sessions.is_array() && !sessions.empty());
        // The participant as the server sent it, with only the agent's id changed.
        Json swapped{{"kind", "agent"},
                     {"agent", text(*participant, "agent")},
                     {"onBehalfOf", text(*participant, "onBehalfOf")},
                     {"requestedMode", "supervised"},
                     {"mode", "supervised"},
                     {"modeExpiresAt", nullptr},
                     {"agentId", "9d9d9d9d-1111-4222-8333-444455556666"}};
        const Json pushed = server->call(
            "POST", QStringLiteral("/_test/signalling/push"),
            Json{{"session", sessionId()},
                 {"side", "host"},
                 {"message", {{"type", "approved"}, {"participant", swapped}}}});
        QVERIFY2(pushed.value("ok", false), pushed.dump().c_str());
        auto error = host.waitFor([](const Json& e) {
            return text(e, "event") == "last-error" &&
                   text(e, "message") == "The helper changed during the session.";
        }, kLong);
        QVERIFY(error);
        QTRY_VERIFY_WITH_TIMEOUT(host.state() && host.state()->value("ended", false), 10'000);
    }

    // The stand-in's foreground is not on the approved display: typing is refused unseen and
    // nothing is typed, while a click on the same observation is applied.
    void unseenWindowRefusesTyping() {
        Probe host("host");
        Probe agent("agent");
        QVERIFY(connect(host, agent, QStringLiteral("yes")));
        QVERIFY(confirm(host));
        QVERIFY(controlOn(host, true));
        QVERIFY(host.waitFor([](const Json& e) {
            return text(e, "event") == "agent" && e.value("leaseLive", false);
        }, kLong));
        QVERIFY(standin.write(Json{{"desktopAvailable", true}, {"foregroundOnApprovedDisplay", false}}));
        QVERIFY(observe(agent, 1));
        auto typed = act(agent, Json{{"type", "type_text"}, {"text", "secret"}});
        QVERIFY(typed);
        QCOMPARE(text(*typed, "executionStatus"), std::string("rejected"));
        QCOMPARE(text(*typed, "nativeErrorCode"), std::string("UNSEEN_WINDOW"));
        auto click = act(agent, Json{{"type", "click"}, {"at", {{"x", 0.5}, {"y", 0.5}}}});
        QVERIFY(click);
        QCOMPARE(text(*click, "executionStatus"), std::string("applied"));
    }
};

QTEST_GUILESS_MAIN(TestSessionAgentE2e)
#include "tst_session_agent_e2e.moc"
