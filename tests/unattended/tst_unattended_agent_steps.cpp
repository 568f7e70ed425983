// The agent's own steps against the real development server, with the program scripted: the
// settings it keeps (and the earlier ones it only reads), a busy owner, the first request
// only, a restart and its result, a restart the server does not confirm, the viewer watchdog
// and the ticket keep-alive of a privileged session on a manual clock.
#include <QTemporaryDir>
#include <QTest>

#include "app/api.h"
#include "app/clock.h"
#include "app/host_channel.h"
#include "app/native.h"
#include "app/preferences.h"
#include "app/remote_session.h"
#include "app/host_agent.h"
#include "app/unattended.h"
#include "app/unattended_agent.h"
#include "common/messenger.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"
#include "tests/unattended/test_key.h"

using zorv::UnattendedAgent;
using zorv::test::DevServerProcess;
using zorv::test::FakeHostProgram;
using zorv::test::Key;
using Json = nlohmann::ordered_json;
using Answer = FakeHostProgram::Answer;

namespace {
constexpr char kDevice[] = "0f8c2a4e-1b3d-4c5e-8f70-123456789abc";

// The program's end of the channel: the device key signs, the screen may be shared, restarts
// and host-session calls are only recorded.
struct Rig {
    // messengers must stay the first member, because program and channel are built on its two ends
    // and members are constructed in the order of their declaration. They are also destroyed in
    // reverse, so both ends go before the pair.
    Rig(const Key& key, bool screen = true)
        : messengers(zorv::test::eventLoopPost()),
          program(messengers.programEnd()),
          channel(messengers.appEnd()) {
        // The key is held by reference and has to outlive the rig. The tests pass the fixture's
        // _key, whose public half the server knows, so proofs signed here verify.
        program.respond("host.sign", [&key](const zorv::codec::Value& args) {
            return Answer::value(Json(key.sign(args.value("message", ""))));
        });
        // With screen false a poll stops at the permission check, which lets a test start an agent
        // without any request being served.
        program.script("permissions", Answer::value(Json{{"input", true}, {"screen", screen}}));
        program.script("host.restart", Answer::value(nullptr));
        program.script("host.sessionChallenge",
                       Answer::value(Json(std::string(36, 'c'))));
        program.script("host.sessionRenew", Answer::value(nullptr));
        // The agents in these tests are never given a channel of their own, so this process-wide
        // one is how they reach the program. Two rigs must not overlap: the destructor of either
        // clears the channel for both. An agent declared after its rig is destroyed before it and
        // does not outlive the channel.
        zorv::NativeHost::setChannel(&channel);
    }
    ~Rig() { zorv::NativeHost::setChannel(nullptr); }
    zorv::MessengerPair messengers;
    FakeHostProgram program;
    zorv::HostChannel channel;
};

}  // namespace

class TestUnattendedAgentSteps : public QObject {
    Q_OBJECT

    QString statusOf(const std::string& id) {
        const Json listing = _server->call("GET", QStringLiteral("/_test/unattended"));
        for (const Json& r : listing["requests"])
            if (r.value("id", "") == id)
                return QString::fromStdString(r.value("status", ""));
        // An unknown id gives an empty text, which equals none of the expected statuses, so a lost
        // request fails the comparison instead of passing unnoticed.
        return {};
    }
    static QString dump(const Json& value) { return QString::fromStdString(value.dump()); }
    static QString text(const std::optional<std::string>& value) {
        return QString::fromStdString(value.value_or(""));
    }
    std::string request(const std::string& kind) {
        // The request is made with the technician's token, which works because initTestCase had
        // the owner grant that account access. An answer without a requestId gives an empty id.
        const Json answer = _server->call(
            "POST", QStringLiteral("/api/unattended/%1/requests").arg(kDevice),
            Json{{"kind", kind}}, nullptr, _tech);
        return answer.value("requestId", "");
    }
    // Withdraws whatever a test left waiting, so the next one starts with none.
    void withdrawAll() {
        const Json listing = _server->call("GET", QStringLiteral("/_test/unattended"));
        for (const Json& r : listing["requests"])
            if (r.value("status", "") == "pending")
                _server->call("DELETE",
                              QStringLiteral("/api/unattended/requests/%1")
                                  .arg(QString::fromStdString(r["id"].get<std::string>())),
                              nullptr, nullptr, _tech);
    }
    static void awaitPoll(UnattendedAgent& agent) {
        // The end of the awaited task is not taken as the end of the poll: polling() must also
        // turn false before a test looks at the outcome.
        zorv::test::awaitTask(agent.poll());
        QTRY_VERIFY_WITH_TIMEOUT(!agent.polling(), 10000);
    }

private Q_SLOTS:
    void initTestCase() {
        _server = std::make_unique<DevServerProcess>(zorv::test::testFixture("unattended/proofs.json"));
        _owner = _server->token("acc-owner");
        _tech = _server->token("acc-tech");
        // This has to come before any agent runs: it registers the key that proofs are checked
        // against and switches on control and restarts for the device.
        _server->call("POST", QStringLiteral("/_test/unattended/device"),
                      Json{{"device", kDevice}, {"publicKey", _key.jwk()}, {"enabled", true},
                           {"control", true}, {"reboot", true}});
        // The grant is the owner's to give, so this call carries the owner's token. Its HTTP
        // status is checked here, since without the grant the later requests would fail in less
        // obvious ways.
        int status = 0;
        _server->call("PUT", QStringLiteral("/api/unattended/%1/grants/acc-tech").arg(kDevice),
                      Json{{"days", 30}, {"reboot", true}}, &status, _owner);
        QCOMPARE(status, 200);
    }
    // Qt Test runs this before each test function and again before each data row. It undoes what
    // earlier tests leave on the shared server: waiting requests, unused scripted replies and the
    // service mode that two of the tests switch on.
    void init() {
        withdrawAll();
        _server->clearScripts();
        _server->call("POST", QStringLiteral("/_test/unattended/device"),
                      Json{{"device", kDevice}, {"mode", "user"}});
    }

    void settingsKeptInTheirOrder() {
        QTemporaryDir dir;
        zorv::Preferences prefs(dir.filePath("p.json"));
        // The screen is not shared, so the poll that configure starts ends with a fixed error and
        // never gets to a request.
        Rig rig(_key, false);
        UnattendedAgent agent(kDevice, [] { return true; }, {}, _server->base(), false, &prefs);
        const std::string key = "unattended." + _server->base() + "." + kDevice + ".settings";
        QCOMPARE(agent._key() + ".settings", key);
        // The empty fourth argument is the lock setting, left as it stands; it shows up as true in
        // the stored text. The last one asks for the clipboard.
        zorv::test::awaitTask(agent.configure(true, std::string("1"),
                                              UnattendedAgent::DisplayMap{{"1", "id-1"}},
                                              std::nullopt, true));
        // The comparison is made on the dumped text, so the order of the members counts as well as
        // their values.
        QCOMPARE(QString::fromStdString(prefs.string(key).value_or("")),
                 dump(Json{{"enabled", true}, {"display", "1"}, {"approved", {{"1", "id-1"}}},
                           {"lockOnEnd", true}, {"clipboard", true}}));
        QVERIFY(agent.clipboard());
        const auto revision = agent.settingsRevision();
        // The poll it started finds no screen permission and says so.
        QTRY_VERIFY(!agent.polling());
        QCOMPARE(text(agent.lastError()), QStringLiteral("Restore Screen Recording permission on this host."));

        // Off: the clipboard is stored off whatever was asked, the lock is kept, no poll.
        rig.program.clearCalls();
        // The call differs from the first one in its first argument alone, so every change in the
        // stored text comes from switching off.
        zorv::test::awaitTask(agent.configure(false, std::string("1"),
                                              UnattendedAgent::DisplayMap{{"1", "id-1"}},
                                              std::nullopt, true));
        QCOMPARE(QString::fromStdString(prefs.string(key).value_or("")),
                 dump(Json{{"enabled", false}, {"display", "1"}, {"approved", {{"1", "id-1"}}},
                           {"lockOnEnd", true}, {"clipboard", false}}));
        QVERIFY(!agent.clipboard());
        QVERIFY(!agent.lastError());
        // Switching off counts as a change of settings too, so the revision has to grow past the
        // one noted after the first call.
        QVERIFY(agent.settingsRevision() > revision);
        // The calls were cleared before switching off, so any entry here would mean that a poll
        // had started while the agent was off.
        QVERIFY(rig.program.callsOf("permissions").empty());

        // A new agent reads them back.
        UnattendedAgent again(kDevice, [] { return true; }, {}, _server->base(), false, &prefs);
        zorv::test::awaitTask(again.initialize());
        QVERIFY(!again.enabled());
        QCOMPARE(text(again.display()), QStringLiteral("1"));
        QVERIFY(again.approved() && *again.approved() == (UnattendedAgent::DisplayMap{{"1", "id-1"}}));
        agent.dispose();
        again.dispose();
    }

    void initialSettings_data() {
        QTest::addColumn<QString>("stored");  // JSON object of preference suffix → value
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("approved");  // JSON, null for none
        QTest::addColumn<bool>("clipboard");
        QTest::addColumn<bool>("lockOnEnd");
        // The earlier list is read in pairs of display and identity: "2", "a" gives {"2": "a"},
        // and the third item "3" has no partner and is dropped.
        QTest::newRow("earlier keys, three approved items give one display")
            << dump(Json{{".enabled", true}, {".display", "2"}, {".clipboard", true},
                         {".approvedDisplays", {"2", "a", "3"}}})
            << false << true << "2" << dump(Json{{"2", "a"}}) << true << true;
        // While off, the stored display and clipboard are ignored. The lock has no earlier key and
        // falls back to true.
        QTest::newRow("earlier keys while off read no display")
            << dump(Json{{".enabled", false}, {".display", "2"}, {".clipboard", true}}) << false
            << false << "" << "null" << false << true;
        // An empty map and no map are different results: "{}" here means that a list exists and is
        // empty, while "null" in other rows means that there is none.
        QTest::newRow("earlier keys without a list approve every display")
            << dump(Json{{".enabled", true}}) << false << true << "" << "{}" << false << true;
        // The settings are stored as a JSON text inside the preference, hence the inner dump().
        // The absent clipboard reads as false, and the earlier .enabled of false does not override
        // the true in the settings.
        QTest::newRow("settings win over earlier keys")
            << dump(Json{{".settings", Json{{"enabled", true},
                                            {"display", nullptr},
                                            {"approved", nullptr},
                                            {"lockOnEnd", false}}
                                           .dump()},
                         {".enabled", false}})
            << false << true << "" << "null" << false << false;
        // "[1]" parses as JSON but is an array, so initialize() throws. In the failing rows the
        // columns after "fails" are never compared, as the test returns early.
        QTest::newRow("settings that are no object")
            << dump(Json{{".settings", "[1]"}}) << true << false << "" << "null" << false << true;
        QTest::newRow("a display that is no text")
            << dump(Json{{".settings", Json{{"enabled", true}, {"display", 5}}.dump()}}) << true
            << false << "" << "null" << false << true;
        QTest::newRow("approved identities that are no texts")
            << dump(Json{{".settings", Json{{"enabled", true}, {"approved", {{"1", 2}}}}.dump()}})
            << true << false << "" << "null" << false << true;
    }
    void initialSettings() {
        QFETCH(QString, stored);
        QFETCH(bool, fails);
        QFETCH(bool, enabled);
        QFETCH(QString, display);
        QFETCH(QString, approved);
        QFETCH(bool, clipboard);
        QFETCH(bool, lockOnEnd);
        QTemporaryDir dir;
        zorv::Preferences prefs(dir.filePath("p.json"));
        // Each stored suffix is appended to this prefix, the same text that agent._key() returns,
        // so the agent finds the entries under its own keys.
        const std::string prefix = "unattended." + _server->base() + "." + kDevice;
        const Json entries = Json::parse(stored.toStdString());
        for (const auto& [suffix, value] : entries.items())
            QVERIFY(prefs.set(prefix + suffix, value));
        // The manual clock must be in place before the agent is made and initialized, so that the
        // poll timer lands on it and can be counted below.
        zorv::ManualClock clock;
        zorv::ClockOverride installed(clock);
        Rig rig(_key, false);
        UnattendedAgent agent(kDevice, [] { return true; }, {}, _server->base(), false, &prefs);
        bool failed = false;
        try {
            zorv::test::awaitTask(agent.initialize());
        } catch (const std::exception&) {
            failed = true;
        }
        QCOMPARE(failed, fails);
        if (fails) {
            // Idle: no poll timer runs.
            QCOMPARE(clock.pendingCount(), 0);
            return;
        }
        QCOMPARE(agent.enabled(), enabled);
        QCOMPARE(QString::fromStdString(agent.display().value_or("")), display);
        const Json want = Json::parse(approved.toStdString());
        // No approval and an empty approval are told apart here: a null column demands an absent
        // map, while "{}" demands one that is present with size 0.
        if (want.is_null()) {
            QVERIFY(!agent.approved());
        } else {
            QVERIFY(agent.approved());
            QCOMPARE(agent.approved()->size(), want.size());
            for (const auto& [id, identity] : want.items())
                QCOMPARE(agent.approved()->at(id), identity.get<std::string>());
        }
        QCOMPARE(agent.clipboard(), clipboard);
        QCOMPARE(agent.lockOnEnd(), lockOnEnd);
        // The 10 s poll runs; the first poll already went out, when enabled.
        QTRY_VERIFY(!agent.polling());
        QCOMPARE(clock.pendingDelays().front(), UnattendedAgent::kPollPeriodMs);
        agent.dispose();
        // Disposing has to cancel the poll timer as well; one left on the clock could fire into an
        // agent that is gone.
        QCOMPARE(clock.pendingCount(), 0);
    }

    void busyOwnerLeavesRequestsWaiting() {
        Rig rig(_key);
        // The request is made before the agent starts, so the first poll already finds it. The
        // callback that returns true marks the owner as busy.
        const std::string first = request("reboot");
        UnattendedAgent agent(kDevice, [] { return true; }, {}, _server->base(), true);
        zorv::test::awaitTask(agent.initialize(std::string("0")));
        QTRY_VERIFY(!agent.polling());
        // Being busy is no failure: the request stays pending for a later poll and no error is
        // kept.
        QVERIFY(!agent.lastError());
        QCOMPARE(statusOf(first), QStringLiteral("pending"));
        QVERIFY(rig.program.callsOf("host.restart").empty());
        agent.dispose();
    }

    // Only the first listed request is looked at in a poll: one restart, one result.
    void restartTheFirstRequestOnly() {
        Rig rig(_key);
        // The order of these two calls matters, because the server lists the earlier request first
        // and that is the one the first poll serves.
        const std::string first = request("reboot");
        const std::string second = request("reboot");
        UnattendedAgent agent(kDevice, [] { return false; }, {}, _server->base(), true);
        zorv::test::awaitTask(agent.initialize(std::string("0")));
        QTRY_VERIFY_WITH_TIMEOUT(!agent.polling(), 10000);
        QVERIFY2(!agent.lastError(), agent.lastError().value_or("").c_str());
        QCOMPARE(statusOf(first), QStringLiteral("scheduled"));
        QCOMPARE(statusOf(second), QStringLiteral("pending"));
        const auto restarts = rig.program.callsOf("host.restart");
        QCOMPARE(restarts.size(), 1u);
        QVERIFY(restarts[0].arguments["deviceId"] == kDevice);
        QVERIFY(!restarts[0].arguments.contains("ticket"));  // user-mode server: no ticket

        // A restart that the program refuses is reported "failed" and its text kept.
        rig.program.script("host.restart", Answer::error("RESTART_FAILED", "Access is denied."));
        // The first request is scheduled and no longer pending, so this poll gets to the second
        // one, whose restart the program now refuses.
        awaitPoll(agent);
        QCOMPARE(statusOf(second), QStringLiteral("failed"));
        QCOMPARE(text(agent.lastError()), QStringLiteral("Access is denied."));
        agent.dispose();
    }

    // A restart accept that does not say "reboot" would leave the viewer waiting out its
    // deadline: the agent reports it failed at once and restarts nothing.
    void unconfirmedRestartIsReportedFailed() {
        Rig rig(_key);
        const std::string id = request("reboot");
        // The two replies are used up in order. The first answers the poll with the request, the
        // second answers the accept with "ok" but no "reboot". The result report that follows
        // finds no script left and reaches the real server, which is why statusOf can see
        // "failed".
        _server->script("POST", "/api/unattended/agent",
                        Json::array({Json{{"status", 200},
                                          {"body", Json{{"requests", Json::array({Json{
                                                            {"id", id}, {"kind", "reboot"}}})}}}},
                                     Json{{"status", 200}, {"body", Json{{"ok", true}}}}}));
        UnattendedAgent agent(kDevice, [] { return false; }, {}, _server->base(), true);
        zorv::test::awaitTask(agent.initialize(std::string("0")));
        QTRY_VERIFY_WITH_TIMEOUT(!agent.polling(), 10000);
        QCOMPARE(statusOf(id), QStringLiteral("failed"));
        QVERIFY(rig.program.callsOf("host.restart").empty());
        QCOMPARE(text(agent.lastError()), QStringLiteral("The server did not confirm the restart request."));
        agent.dispose();
    }

    // The host agent of host-agent mode runs the privileged agent for the service's
    // configuration: a restart of a service-mode host goes to the program with its ticket.
    void hostAgentServesARestartWithItsTicket() {
        // init() has just put the device into user mode, so the switch has to be made here, before
        // the agent sends its first proof.
        _server->call("POST", QStringLiteral("/_test/unattended/device"),
                      Json{{"device", kDevice}, {"mode", "service"}});
        Rig rig(_key);
        rig.program.script("host.serviceConfiguration",
                           Answer::value(Json{{"server", _server->base()},
                                              {"deviceId", kDevice},
                                              {"display", "display:0"}}));
        rig.program.script("agent.exit", Answer::value(nullptr));
        const std::string id = request("reboot");
        // Clearing the log here leaves just this agent's calls for the loop below that checks
        // their queries.
        _server->clearRequests();
        std::unique_ptr<zorv::HostAgent> agent;  // goes before the rig's channel
        zorv::test::awaitTask(zorv::runHostAgent(&rig.channel, &agent));
        // The agent belongs to the host agent, so there is no polling() to wait on; the server's
        // status of the request is watched instead.
        QTRY_VERIFY_WITH_TIMEOUT(statusOf(id) == QStringLiteral("scheduled"), 10000);
        const auto restarts = rig.program.callsOf("host.restart");
        QCOMPARE(restarts.size(), 1u);
        // The ticket goes over the channel as raw bytes and not as the base64 text that the server
        // sends. In user mode the same call has no ticket at all.
        QVERIFY(restarts[0].arguments["ticket"].is_binary());
        QCOMPARE(restarts[0].arguments["ticket"].get_binary().size(), 340u);
        // A privileged agent's proofs carry no query, and its accept the service's challenge.
        for (const Json& call : _server->requestsTo("/api/unattended/agent", "POST"))
            QVERIFY(call.value("query", "").empty());
        // The stop: its proof, then the program is told to exit.
        const auto stopped = zorv::test::awaitTask(rig.program.callApp("agent.stop", nullptr));
        QVERIFY(stopped.isSuccess());
        QCOMPARE(rig.program.callsOf("agent.exit").size(), 1u);
        const Json listing = _server->call("GET", QStringLiteral("/_test/unattended"));
        // back() is the latest proof the server recorded, so the stop proof has to be the last one
        // sent and must have verified.
        QVERIFY(listing["proofs"].back()["purpose"] == "stop");
        QVERIFY(listing["proofs"].back()["outcome"] == "verified");
    }

    void viewerWatchdog_data() {
        QTest::addColumn<int>("seconds");
        QTest::newRow("the default window") << 90;
        QTest::newRow("the server's window") << 20;
    }
    void viewerWatchdog() {
        QFETCH(int, seconds);
        zorv::ManualClock clock;
        zorv::ClockOverride installed(clock);
        zorv::Api api(_server->base());
        auto* session = new zorv::RemoteSession(api, true);
        UnattendedAgent agent(kDevice, [] { return false; }, {}, _server->base());
        // The window is given in seconds and the clock in milliseconds. For 20 the session must
        // still be alive after 19,999 ms and end at 20,000 ms, so the pair of advances pins the
        // limit to the millisecond.
        agent.watchViewer(session, seconds);
        clock.advance(seconds * 1000 - 1);
        QVERIFY(!session->ended);
        clock.advance(1);
        // The clock fires the timer at once, but ending the session takes turns of the event loop,
        // hence the retrying check.
        QTRY_VERIFY(session->ended || session->terminal());
        // The agent goes first because it still holds the raw session pointer, which the next line
        // frees.
        agent.dispose();
        disposeAndWait(session);
    }

    // "ticketSeconds" 300: renewed at the first 15 s check at or after 150 s, then 150 s after
    // that renewal completed; a reply without a ticket fails and is tried at the next check.
    void ticketKeptAlive() {
        _server->call("POST", QStringLiteral("/_test/unattended/device"),
                      Json{{"device", kDevice}, {"mode", "service"}});
        const std::string id = request("connect");
        // The request is accepted through the test endpoint and not by the agent, which gives the
        // server a real session to renew without starting one on the host.
        const Json grant = _server->call("POST", QStringLiteral("/_test/unattended/accept"),
                                         Json{{"request", id}});
        QVERIFY(grant["sessionId"].is_string());
        zorv::ManualClock clock;
        zorv::ClockOverride installed(clock);
        Rig rig(_key);
        zorv::Api api(_server->base());
        auto* session = new zorv::RemoteSession(api, true);
        // The id is set by hand, as this session was never started; it ties the local object to
        // the session that the server granted.
        session->sessionId = grant["sessionId"].get<std::string>();
        UnattendedAgent agent(kDevice, [] { return false; }, {}, _server->base(), true);
        agent._keepTicket(session, 300);
        // A renewal counts once its ticket has reached the program, so an attempt that fails at
        // the server does not raise this number.
        auto renewals = [&] { return rig.program.callsOf("host.sessionRenew").size(); };

        // 135 s is the ninth 15 s check, still short of half of 300 s; the next advance makes it
        // 150 s. The short real wait gives a renewal sent too early time to arrive before the
        // count is compared with 0.
        clock.advance(135'000);
        QTest::qWait(50);
        QCOMPARE(renewals(), 0u);
        clock.advance(15'000);
        QTRY_COMPARE(renewals(), 1u);
        // The next due time runs from the end of this renewal, so the clock must not move on until
        // it has finished.
        QTRY_VERIFY(!agent.renewing());
        const auto ticket = rig.program.callsOf("host.sessionRenew")[0].arguments["ticket"];
        QVERIFY(ticket.is_binary());
        QCOMPARE(ticket.get_binary().size(), 340u);

        // The next one is due 150 s after that completed; its reply carries no ticket.
        _server->script("POST", "/api/unattended/agent",
                        Json::array({Json{{"status", 200}, {"body", Json{{"ok", true}}}}}));
        _server->clearRequests();
        clock.advance(135'000);
        QTest::qWait(50);
        // The log was cleared after the first renewal, so a count of 0 shows that the agent did
        // not even ask the server at 135 s.
        QCOMPARE(_server->requestsTo("/api/unattended/agent", "POST").size(), 0u);
        clock.advance(15'000);
        QTRY_VERIFY(agent.lastError().has_value());
        QTRY_VERIFY(!agent.renewing());
        QCOMPARE(text(agent.lastError()), QStringLiteral("The server sent no session ticket."));
        // The failed attempt stopped before the program was called, so the count stays at 1. It
        // also did not start a new 150 s wait: another 15 s is enough for the retry.
        QCOMPARE(renewals(), 1u);
        clock.advance(15'000);
        QTRY_COMPARE(renewals(), 2u);
        // Each renewal asked the host service for a fresh challenge.
        QCOMPARE(rig.program.callsOf("host.sessionChallenge").size(), 3u);
        agent.dispose();
        disposeAndWait(session);
    }

private:
    // The test owns the sessions it makes: dispose, let the end run out, then free it.
    static void disposeAndWait(zorv::RemoteSession* session) {
        // The order matters: dispose() begins the end, the check waits until it is reached, and
        // the short wait lets callbacks still queued run while the object exists. Deleting sooner
        // could leave them with a freed session.
        session->dispose();
        QTRY_VERIFY(session->ended || session->terminal());
        QTest::qWait(50);
        delete session;
    }

    std::unique_ptr<DevServerProcess> _server;
    std::string _owner;
    std::string _tech;
    // One key serves all tests, because the server learns its public half once in initTestCase; a
    // new key per test would have to be registered again.
    Key _key;
};

// This main runs a QCoreApplication without a GUI, which provides the event loop the tests wait
// on. The .moc file has to be included after it because the Q_OBJECT class is declared in a source
// file and not in a header.
QTEST_GUILESS_MAIN(TestUnattendedAgentSteps)
#include "tst_unattended_agent_steps.moc"
