// An agent's actions on a real host session: the agent's messages cross a real data channel
// (two peer connections in this process), the program's end of the host channel is scripted,
// and time is virtual. Covers the refusal checks that need a ready session, the run loop's
// pacing and every way a run stops, and the records that make a repeated action id safe.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <map>

#include "app/api.h"
#include "app/host_channel.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "app/session_interactions.h"
#include "app/session_modifier_holds.h"
#include "common/json.h"
#include "common/messenger.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"
#include "tests/support/local_channels.h"

using Json = nlohmann::ordered_json;
using zorv::RemoteSession;
using zorv::test::FakeHostProgram;
using Answer = FakeHostProgram::Answer;

namespace zorv {

// Forwards to the underscore-named members of the session, so a case can drive one step directly,
// such as a refusal check or a desktop change, without building the message or native event that
// would lead to it.
struct AgentTestAccess {
    static QCoro::Task<void> signal(RemoteSession& s, Json message) {
        return s._signal(std::move(message));
    }
    static void setControl(RemoteSession& s, bool on) { s._setControl(on); }
    static std::optional<std::string> refusal(RemoteSession& s, const ActionEnvelope& e) {
        return s._agentRefusal(e);
    }
    static void bind(RemoteSession& s, webrtc::DataChannel* channel) { s._bindData(channel); }
    static QCoro::Task<void> observe(RemoteSession& s, Json message) {
        return s._observe(std::move(message));
    }
    static void invalidateWindowsInput(RemoteSession& s) { s._invalidateWindowsInput(); }
    // Not the same as the desktop change above: observationDuringAChange expects an observation in
    // progress to survive this call but to be paused by invalidateWindowsInput.
    static void displayChanged(RemoteSession& s) { s._invalidateInteractions(); }
};

}  // namespace zorv

using Access = zorv::AgentTestAccess;

namespace {

constexpr const char* kSessionId = "0f0e0d0c-0b0a-4998-8776-655443322110";
constexpr const char* kDeviceId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kAgentId = "7c3a1f52-9d41-4b8e-a0c2-5f6e7d8c9b0a";
constexpr const char* kPersonId = "2b8e4c1d-6a3f-4e5b-9c7d-1a2b3c4d5e6f";
// Equal in length, so the two tokens differ only in content. Rig grants kLease in epoch 1; the
// cases bring in kOtherLease for a mismatch or a new epoch.
const std::string kLease(24, 'L');
const std::string kOtherLease(24, 'M');
const std::string kDigest(64, 'a');

// Sent again with the same id and epoch this acts as a renewal that restarts the lifetime; with a
// higher epoch it replaces the lease, and work tied to the earlier epoch goes stale.
Json lease(std::int64_t epoch, const std::string& id = kLease, std::int64_t ms = 30000) {
    return Json{{"type", "agent.lease"}, {"leaseId", id}, {"epoch", epoch}, {"expiresInMs", ms}};
}

Json click() {
    return Json{{"type", "click"}, {"at", {{"x", 0.25}, {"y", 0.5}}}, {"button", "left"}};
}

// The duration decides how long the run is paced: 160 ms gives 13 input calls, while 3000 ms
// leaves time for a deadline or a lease to pass in the middle.
Json drag(std::int64_t ms) {
    return Json{{"type", "drag"},
                {"from", {{"x", 0.1}, {"y", 0.1}}},
                {"to", {{"x", 0.9}, {"y", 0.9}}},
                {"button", "left"},
                {"durationMs", ms}};
}

Json keypress() {
    return Json{{"type", "keypress"}, {"key", "KeyA"}};
}

Json typeText() {
    return Json{{"type", "type_text"}, {"text", "hello"}};
}

// Test data columns hold the action as text; runLoop parses it back into JSON.
QString text(const Json& value) {
    return QString::fromStdString(value.dump());
}

// An absent field reads as an empty string, so rows that expect no error code can compare with ""
// directly.
std::string str(const Json& value, const char* key) {
    return zorv::json::string(value, key).value_or("");
}

}  // namespace

// The pair of peer connections is opened once and shared by the cases, while each case builds its
// own Rig with a fresh session, clock and scripted program. A Rig must be gone before the next one
// binds the same channel.
class TestSessionAgentRun : public QObject {
    Q_OBJECT

    zorv::Api api{std::string("http://127.0.0.1:9")};
    std::unique_ptr<zorv::test::LocalChannels> channels;

    // One host with a live lease, control on and an open channel to the agent's end.
    struct Rig {
        zorv::ManualClock clock;
        // Members are built in this order and destroyed in reverse, so the manual clock is in
        // force before the messengers, the program and the session exist and is withdrawn only
        // after them.
        zorv::ClockOverride use{clock};
        zorv::MessengerPair pair{zorv::test::eventLoopPost()};
        FakeHostProgram program{pair.programEnd()};
        zorv::HostChannel hostChannel{pair.appEnd()};
        std::unique_ptr<RemoteSession> session;
        std::vector<std::int64_t> inputTimes;  // virtual time of each input call
        // Read at every foregroundTarget call, so a case can flip it between two observations.
        bool foreground = true;
        // Gives each envelope a new action id and idempotency key. To repeat an action, a case
        // must send the same Json again and not build another.
        int actionSerial = 0;

        // The order matters: the native channel and its scripted answers come first, then the
        // session and its participant, then the channel to the agent, control, and last the lease.
        // The host can therefore call the program at any of these steps and get an answer.
        Rig(zorv::Api& api, zorv::webrtc::DataChannel* hostEnd) {
            zorv::NativeHost::setChannel(&hostChannel);
            program.respond("foregroundTarget", [this](const Json&) {
                return Answer::value(Json{{"onApprovedDisplay", foreground}, {"windowId", 7}});
            });
            program.script("releaseInput", Answer::value(nullptr));
            // Records when each packet reached the program in virtual time. A case that installs
            // its own "input" handler, as runLoop does, has to keep this record itself.
            program.respond("input", [this](const Json&) {
                inputTimes.push_back(clock.nowMs());
                return Answer::value(nullptr);
            });
            session = std::make_unique<RemoteSession>(api, true);
            session->sessionId = kSessionId;
            session->deviceId = kDeviceId;
            feed(Json{{"type", "request"},
                      {"participant",
                       {{"kind", "agent"},
                        {"agent", "Helper Bot"},
                        {"onBehalfOf", "Dana Levi"},
                        {"mode", "supervised"},
                        {"agentId", kAgentId},
                        {"onBehalfOfId", kPersonId}}}});
            // Set directly instead of going through approval and connection, which these cases do
            // not exercise.
            session->locallyApproved = true;
            session->approved = true;
            session->connected = true;
            Access::bind(*session, hostEnd);
            Access::setControl(*session, true);
            feed(lease(1));
        }
        ~Rig() {
            // The channel outlives this session: the next case binds it again.
            if (session->dataChannel)
                session->dataChannel->disconnect(session.get());
            session->dataChannel = nullptr;
            // The session is destroyed while the scripted program can still be reached, and the
            // static channel pointer is cleared before hostChannel itself goes with the other
            // members.
            session.reset();
            zorv::NativeHost::setChannel(nullptr);
        }

        // Waits for the signalling step to finish, so the new lease, mode or participant is in
        // effect on return.
        void feed(Json message) {
            zorv::test::awaitTask(Access::signal(*session, std::move(message)));
        }

        // An observation made now, through the real observe step; gives its id.
        std::string observe() {
            // Calls the session directly and waits for it, so the newest record at the back of
            // issuedObservations is the one just made. An empty id means none was recorded.
            zorv::test::awaitTask(Access::observe(*session, Json{{"type", "agent.observe"}}));
            return session->issuedObservations.empty() ? std::string()
                                                       : session->issuedObservations.back().first;
        }

        // Acceptable as built while the first lease is live. The epoch and layout revision are
        // read from the session at this moment, but the token is fixed to kLease, so a case that
        // moves to another lease must edit the token. The deadline lies 10 s ahead on the virtual
        // wall clock.
        Json envelope(const Json& action, const std::string& observation) {
            const std::int64_t now = clock.wallNowMs();
            return Json{{"protocol", std::string(zorv::kAgentProtocol)},
                        {"actionId", "act-" + std::to_string(++actionSerial)},
                        {"idempotencyKey", "idem-" + std::to_string(actionSerial)},
                        {"sessionId", kSessionId},
                        {"deviceId", kDeviceId},
                        {"leaseToken", kLease},
                        {"leaseEpoch", session->currentLeaseEpoch},
                        {"policyVersion", 1},
                        {"observation",
                         {{"observationId", observation},
                          {"displayIndex", 0},
                          {"layoutRevision", session->layoutRevision()},
                          {"frameDigest", kDigest}}},
                        {"issuedAt", zorv::agentInstant(now)},
                        {"deadlineAt", zorv::agentInstant(now + 10'000)},
                        {"action", action}};
        }

        zorv::ActionEnvelope parsed(const Json& action, const std::string& observation) {
            return zorv::parseActionEnvelope(envelope(action, observation));
        }
    };

    std::unique_ptr<Rig> rig() {
        // Cleared before the session binds the channel, so whatever it announces on binding is
        // kept and can be searched for from index 0.
        channels->clearReceived();
        return std::make_unique<Rig>(api, channels->first());
    }

    // Sends one action from the agent's end and runs virtual time until its receipt arrives:
    // the run's pacing waits are the only short timers, so each is stepped over exactly.
    std::optional<Json> act(Rig& r, const Json& envelope, const std::function<void()>& during = {}) {
        // Taken before sending, so a receipt left from an earlier action is not mistaken for this
        // one.
        const std::size_t from = channels->received().size();
        if (!channels->sendFromSecond(Json{{"type", "agent.action"}, {"envelope", envelope}}))
            return std::nullopt;
        // The limit runs on real time because the virtual clock moves only when this loop steps
        // it.
        QElapsedTimer real;
        real.start();
        while (real.elapsed() < 20'000) {
            if (auto receipt = channels->waitType("agent.receipt", 0, from))
                return (*receipt)["receipt"];
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // Called on every pass after events were handled and before time moves, so the
            // callback must itself make sure that it acts only once.
            if (during)
                during();
            const auto delays = r.clock.pendingDelays();
            // Steps only over a first wait of 20 ms or less, and only while an action runs. Longer
            // timers are not jumped to, so a lease or deadline passes only when enough pacing
            // steps add up to it.
            if (!delays.empty() && delays.front() <= 20 && r.session->agentActionRunning)
                r.clock.advance(delays.front());
        }
        return std::nullopt;
    }

private slots:
    void initTestCase() {
        // Real connections are slow to open, so one pair serves the whole class.
        channels = std::make_unique<zorv::test::LocalChannels>();
        QVERIFY2(channels->open(), "the two local peer connections did not open a channel");
    }

    void cleanupTestCase() { channels.reset(); }

    // The checks after control, each broken on its own on an otherwise acceptable action.
    void refusalChecks_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("code");  // empty: accepted
        const auto row = [](const char* change, const char* code) {
            QTest::newRow(change) << QString(change) << QString(code);
        };
        // The baseline: with nothing changed the action is accepted, so each refusal below comes
        // from the change its row makes.
        row("nothing", "");
        row("no lease yet", "LEASE_EXPIRED");
        row("lease ran out", "LEASE_EXPIRED");
        row("lease revoked", "LEASE_EXPIRED");
        row("older epoch in the envelope", "STALE_EPOCH");
        row("another lease token", "LEASE_EXPIRED");
        row("another display index", "DISPLAY_CHANGED");
        row("unknown observation", "STALE_OBSERVATION");
        row("observation pushed out by 64 newer", "STALE_OBSERVATION");
        row("observation of an earlier epoch", "STALE_OBSERVATION");
        row("display permission changed since", "STALE_OBSERVATION");
        row("observation 60001 ms old", "STALE_OBSERVATION");
        // With the row above this brackets the age limit: 59000 ms is accepted and 60001 ms
        // refused.
        row("observation 59000 ms old", "");
        row("envelope names an older layout", "STALE_OBSERVATION");
        row("desktop changed since", "STALE_OBSERVATION");
        row("input guard still on", "STALE_OBSERVATION");
        row("typing on an unseen window", "UNSEEN_WINDOW");
        // The same observation that refuses typing still allows a click: only the typed text
        // depends on which window has the focus.
        row("click on an unseen window", "");
        row("2001 ms past the deadline", "DEADLINE");
        // A lateness of exactly 2000 ms is still accepted; one millisecond more is refused.
        row("2000 ms past the deadline", "");
        // Order: the earlier check names the refusal when two fail.
        row("older epoch and unknown observation", "STALE_EPOCH");
        row("another display and past the deadline", "DISPLAY_CHANGED");
    }

    // Builds an acceptable action, breaks one thing, then asks only the refusal check, so nothing
    // is injected. Changes to the session are made in the chain below, changes to the envelope
    // through edit.
    void refusalChecks() {
        QFETCH(QString, change);
        QFETCH(QString, code);
        auto r = rig();
        r->clock.advance(1000);
        RemoteSession& s = *r->session;
        Json action = click();
        std::string observation = r->observe();
        QVERIFY(!observation.empty());
        // Runs on the finished envelope, after all clock changes, so an edit that reads the clock
        // sees the time at which the check is made.
        std::function<void(Json&)> edit = [](Json&) {};
        const std::string c = change.toStdString();
        if (c == "no lease yet") {
            // A fresh join request: no lease has been granted to this participant yet.
            s.leaseId.reset();
            s.leaseExpiresAt.reset();
        } else if (c == "lease ran out") {
            // The lease was granted for 30000 ms and 1000 ms have already passed, so this lands
            // 1000 ms after its end.
            r->clock.advance(30'000);
        } else if (c == "lease revoked") {
            r->feed(Json{{"type", "agent.lease"}, {"revoked", true}});
        } else if (c == "older epoch in the envelope" || c == "older epoch and unknown observation") {
            // The envelope is put back to the first lease, so both its token and its epoch are out
            // of date. STALE_EPOCH is expected, which means the epoch is compared before the
            // token; a token mismatch alone gives LEASE_EXPIRED.
            r->feed(lease(2, kOtherLease));
            edit = [c](Json& e) {
                e["leaseToken"] = kLease;
                e["leaseEpoch"] = 1;
                if (c == "older epoch and unknown observation")
                    e["observation"]["observationId"] = "obs-000000000000000000000000";
            };
        } else if (c == "another lease token") {
            edit = [](Json& e) { e["leaseToken"] = kOtherLease; };
        } else if (c == "another display index") {
            edit = [](Json& e) { e["observation"]["displayIndex"] = 1; };
        } else if (c == "another display and past the deadline") {
            // Two faults at once, to show that the display is checked before the deadline. Issue
            // time and deadline move together, keeping the usual 10 s between them, so being late
            // is the only time fault.
            edit = [&r](Json& e) {
                e["observation"]["displayIndex"] = 1;
                const std::int64_t deadline = r->clock.wallNowMs() - 2001;
                e["issuedAt"] = zorv::agentInstant(deadline - 10'000);
                e["deadlineAt"] = zorv::agentInstant(deadline);
            };
        } else if (c == "unknown observation") {
            // Has the form of a real id but was never issued by this session.
            observation = "obs-000000000000000000000000";
        } else if (c == "observation pushed out by 64 newer") {
            // With the first one this makes 65 observations. The session keeps 64, so the oldest,
            // which the envelope names, is dropped.
            for (int i = 0; i < 64; ++i)
                QVERIFY(r->observe() != observation);
            QCOMPARE(s.issuedObservations.size(), std::size_t(64));
        } else if (c == "observation of an earlier epoch") {
            r->feed(lease(2, kOtherLease));
            // Token and epoch are both made current, so only the observation, recorded in epoch 1,
            // is out of date.
            edit = [](Json& e) {
                e["leaseToken"] = kOtherLease;
                e["leaseEpoch"] = 2;
            };
        } else if (c == "display permission changed since") {
            ++s.displayRevision;  // the envelope names the current layout; the record does not
        } else if (c == "observation 60001 ms old" || c == "observation 59000 ms old") {
            const std::int64_t age = c == "observation 60001 ms old" ? 60'001 : 59'000;
            // The 30 s lease would run out first and hide the age check, so time moves in steps of
            // at most 20 s with a renewal after each: 20000, 20000, 20000 and 1 for 60001 ms. The
            // epoch stays 1, so the renewals do not make the observation stale.
            for (std::int64_t done = 0; done < age;) {
                const std::int64_t step = std::min<std::int64_t>(20'000, age - done);
                r->clock.advance(step);
                done += step;
                r->feed(lease(1));  // the server renews it every 10 s
            }
        } else if (c == "desktop changed since") {
            Access::invalidateWindowsInput(s);
        } else if (c == "envelope names an older layout") {
            // The reverse of the display permission case: here the record fits the session and the
            // envelope names the wrong revision.
            edit = [](Json& e) { e["observation"]["layoutRevision"] = 99; };
        } else if (c == "input guard still on") {
            // The clock does not move again before the check, so the guard still has its full 750
            // ms to run.
            s.inputGuardUntil = r->clock.nowMs() + 750;
        } else if (c == "typing on an unseen window" || c == "click on an unseen window") {
            r->foreground = false;
            // The refusal check returns at once and cannot ask the program, so it goes by what the
            // observation recorded. A new observation is needed for the changed foreground to
            // count.
            observation = r->observe();
            if (c == "typing on an unseen window")
                action = typeText();
        } else if (c == "2001 ms past the deadline" || c == "2000 ms past the deadline") {
            const std::int64_t past = c == "2001 ms past the deadline" ? 2001 : 2000;
            edit = [&r, past](Json& e) {
                // For 2000 ms past, a check at wall time T gets a deadline of T - 2000 and an
                // issue time of T - 12000.
                const std::int64_t deadline = r->clock.wallNowMs() - past;
                e["issuedAt"] = zorv::agentInstant(deadline - 10'000);
                e["deadlineAt"] = zorv::agentInstant(deadline);
            };
        }
        Json envelope = r->envelope(action, observation);
        edit(envelope);
        const auto refused = Access::refusal(s, zorv::parseActionEnvelope(envelope));
        // No refusal becomes an empty string, which is how the rows mark an accepted action.
        QCOMPARE(QString::fromStdString(refused.value_or("")), code);
    }

    void runLoop_data() {
        QTest::addColumn<QString>("action");
        // Words are used up one per input call; calls beyond the last word succeed. "ok false"
        // accepts the first packet and reports input off at the second.
        QTest::addColumn<QString>("answers");  // per input call: "ok" or an error code
        QTest::addColumn<QString>("during");   // what happens after the third input call
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("retryable");
        // A value of -1 means that the count depends on pacing and is only checked to lie within a
        // range.
        QTest::addColumn<int>("inputs");  // input calls made
        QTest::addColumn<bool>("released");
        const auto row = [](const char* name, const Json& action, const char* answers,
                            const char* during, const char* outcome, const char* code,
                            bool retryable, int inputs, bool released) {
            QTest::newRow(name) << text(action) << QString(answers) << QString(during)
                                << QString(outcome) << QString(code) << retryable << inputs
                                << released;
        };
        row("click", click(), "", "", "applied", "", false, 3, false);
        row("keypress", keypress(), "", "", "applied", "", false, 2, false);
        // The same error reads differently by position. Before any packet went in, the action is
        // rejected and may be retried; after one did, it is cancelled and may not, since a retry
        // would repeat the part already done.
        row("second key on an unseen window", keypress(), "ok UNSEEN_WINDOW", "", "cancelled",
            "UNSEEN_WINDOW", false, 2, true);
        row("first key on an unseen window", keypress(), "UNSEEN_WINDOW", "", "rejected",
            "UNSEEN_WINDOW", true, 1, true);
        row("input off at the first packet", click(), "false", "", "rejected", "CONTROL_OFF",
            false, 1, true);
        row("input off later", click(), "ok false", "", "cancelled", "CONTROL_OFF", false, 2,
            true);
        // A refused first packet means that nothing happened, hence "failed". Once earlier packets
        // went in, the row below expects "unknown", because the effect can no longer be told.
        row("program refuses the first packet", click(), "INPUT_REJECTED", "", "failed",
            "INPUT_REJECTED", false, 1, true);
        row("program refuses a later packet", click(), "ok ok INPUT_REJECTED", "", "unknown",
            "INPUT_REJECTED", false, 3, true);
        // The program answers that it does not implement the call, which is reported as HOST_ERROR
        // and not as a refusal of the input.
        row("program lacks input", click(), "missing", "", "failed", "HOST_ERROR", false, 1,
            true);
        // Takes 3000 ms so that the drag outlasts the deadline; the short lease row below needs
        // the same length.
        row("deadline passes half way", drag(3000), "", "short deadline", "cancelled",
            "DEADLINE", false, -1, true);
        // The change is made after the third call and the count stays at three: the run checks its
        // conditions again before each packet and sends nothing more, but still releases what it
        // held.
        row("control off half way", drag(1000), "", "control off", "cancelled", "CONTROL_OFF",
            false, 3, true);
        row("lease runs out half way", drag(3000), "", "short lease", "cancelled",
            "LEASE_EXPIRED", false, -1, true);
        row("new epoch half way", drag(1000), "", "new epoch", "cancelled", "STALE_EPOCH", false,
            3, true);
        row("desktop changes half way", drag(1000), "", "desktop changed", "cancelled",
            "STALE_OBSERVATION", false, 3, true);
        row("session ends half way", drag(1000), "", "ended", "cancelled", "CONTROL_OFF", false,
            3, true);
    }

    void runLoop() {
        QFETCH(QString, action);
        QFETCH(QString, answers);
        QFETCH(QString, during);
        QFETCH(QString, outcome);
        QFETCH(QString, code);
        QFETCH(bool, retryable);
        QFETCH(int, inputs);
        QFETCH(bool, released);
        auto r = rig();
        const std::string when = during.toStdString();
        // Same id and epoch as the current lease, so this only shortens it to 1000 ms. The drag
        // then loses the lease about a third of the way through.
        if (when == "short lease")
            r->feed(lease(1, kLease, 1000));
        r->clock.advance(1);
        const std::string observation = r->observe();
        const QStringList script = answers.split(' ', Qt::SkipEmptyParts);
        // Replaces the handler from Rig, so it must record the times as well. The index is read
        // before the push, so the first call takes word 0.
        r->program.respond("input", [&, script](const Json&) {
            const int index = int(r->inputTimes.size());
            r->inputTimes.push_back(r->clock.nowMs());
            const QString answer = index < script.size() ? script[index] : QStringLiteral("ok");
            if (answer == "ok")
                return Answer::value(nullptr);
            if (answer == "false")
                return Answer::value(false);
            if (answer == "missing")
                return Answer::notImplemented();
            return Answer::error(answer.toStdString(), "refused by the program");
        });
        bool done = false;
        // act() calls this on every pass. It waits for the third input call and then acts once;
        // rows without a change fall through all branches.
        const auto midway = [&] {
            if (done || r->inputTimes.size() < 3)
                return;
            done = true;
            if (when == "control off")
                Access::setControl(*r->session, false);
            else if (when == "new epoch")
                r->feed(lease(2, kOtherLease));
            else if (when == "desktop changed")
                Access::invalidateWindowsInput(*r->session);
            else if (when == "ended")
                r->session->ended = true;
        };
        Json envelope = r->envelope(Json::parse(action.toStdString()), observation);
        // The deadline is only 1 ms away, yet the row expects more than three input calls before
        // the stop. The run therefore goes on for some time past the deadline, in line with the
        // 2000 ms allowed in refusalChecks.
        if (when == "short deadline") {
            const std::int64_t now = r->clock.wallNowMs();
            envelope["issuedAt"] = zorv::agentInstant(now - 100);
            envelope["deadlineAt"] = zorv::agentInstant(now + 1);
        }
        // Drops the calls made while the rig and the observation were set up, so a releaseInput
        // found below belongs to this run.
        r->program.clearCalls();
        const auto receipt = act(*r, envelope, midway);
        QVERIFY2(receipt, "no receipt");
        QCOMPARE(QString::fromStdString(str(*receipt, "executionStatus")), outcome);
        QCOMPARE(QString::fromStdString(str(*receipt, "nativeErrorCode")), code);
        // A receipt without the field falls back to the opposite value and fails the comparison.
        QCOMPARE(zorv::json::boolean(*receipt, "retryable").value_or(!retryable), retryable);
        // act() steps at most 20 ms at a time, so a full 3000 ms drag would need at least 150
        // waits. Fewer than 150 calls shows that the run was cut short, more than three that it
        // was well under way.
        if (inputs >= 0)
            QCOMPARE(int(r->inputTimes.size()), inputs);
        else
            QVERIFY(r->inputTimes.size() > 3 && r->inputTimes.size() < 150);
        const bool heldReleased = !r->program.callsOf("releaseInput").empty();
        QCOMPARE(heldReleased, released);
        // The time of application is present exactly when the outcome is "applied"; a partly
        // injected action must not carry one.
        QCOMPARE(receipt->contains("appliedAt") && !(*receipt)["appliedAt"].is_null(),
                 outcome == "applied");
        // Key and text packets go out guarded; pointer packets do not.
        for (const auto& call : r->program.callsOf("input")) {
            const std::string kind = str(call.arguments, "action");
            QCOMPARE(zorv::json::boolean(call.arguments, "guardForeground") == true,
                     kind == "key" || kind == "text");
        }
        // Once the receipt is out the flag must be clear, or the next action would be answered
        // BUSY.
        QVERIFY(!r->session->agentActionRunning);
    }

    void dragIsPacedInMicroseconds() {
        auto r = rig();
        r->clock.advance(1);
        const std::string observation = r->observe();
        const auto receipt = act(*r, r->envelope(drag(160), observation));
        QVERIFY(receipt);
        QCOMPARE(str(*receipt, "executionStatus"), std::string("applied"));
        // A move, the down, 10 moves and the up: the 11 pointer packets after the down each
        // wait 14545 us, so the waits add up in microseconds and never drift by a millisecond.
        QCOMPARE(int(r->inputTimes.size()), 13);
        const std::int64_t down = r->inputTimes[1];
        // The pointer is moved and pressed at the same virtual instant; pacing starts after the
        // down.
        QCOMPARE(r->inputTimes[0], down);
        // 160000 us over 11 packets gives 14545 us each. The second is due at 29090 us, so at 29
        // ms, and the last at 159995 us, so at 159 ms. Cutting every wait to 14 ms would put the
        // last at 154 ms.
        for (int k = 1; k <= 11; ++k)
            QCOMPARE(r->inputTimes[std::size_t(1 + k)] - down, std::int64_t(k) * 14545 / 1000);
    }

    void repeatedActionIds() {
        auto r = rig();
        r->clock.advance(1);
        const std::string observation = r->observe();
        const Json first = r->envelope(click(), observation);
        const auto applied = act(*r, first);
        QVERIFY(applied);
        QCOMPARE(str(*applied, "executionStatus"), std::string("applied"));
        // Compared after each repeat: an unchanged count shows that no packet reached the program
        // again.
        const std::size_t injected = r->inputTimes.size();
        // The same envelope again, later: the very same receipt, and nothing injected.
        r->clock.advance(500);
        const auto replay = act(*r, first);
        QVERIFY(replay);
        // The whole receipt is compared, its time of application included, so one made anew 500 ms
        // later would not match.
        QCOMPARE(replay->dump(), applied->dump());
        QCOMPARE(r->inputTimes.size(), injected);
        // The same id with another action.
        Json other = first;
        // Keeps the action id and idempotency key and changes only the action. The stored receipt
        // must not be returned for it, and the new action must not run.
        other["action"] = keypress();
        const auto conflict = act(*r, other);
        QVERIFY(conflict);
        QCOMPARE(str(*conflict, "nativeErrorCode"), std::string("IDEMPOTENCY_CONFLICT"));
        QCOMPARE(zorv::json::boolean(*conflict, "retryable"), std::optional<bool>(false));
        QCOMPARE(r->inputTimes.size(), injected);
    }

    // An agent in full control lists a published folder, and full control ends while the
    // listing is collected: the listing is refused, not handed over. Control turned off counts
    // as well, whatever mode the agent was in.
    void folderListingOutlivesFullControl_data() {
        QTest::addColumn<QString>("during");
        QTest::addColumn<bool>("ok");
        QTest::newRow("nothing ends") << "nothing" << true;
        QTest::newRow("full control runs out") << "runs out" << false;
        QTest::newRow("the server says supervised") << "supervised" << false;
        QTest::newRow("control turned off") << "control off" << false;
    }

    // Starts a listing over the channel, ends full control while the listing is still being
    // collected, and checks that the session looks at its rights again before it answers.
    void folderListingOutlivesFullControl() {
        QFETCH(QString, during);
        QFETCH(bool, ok);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Enough items that the scan, on its own thread, outlasts one pass of the event loop.
        for (int i = 0; i < 400; ++i) {
            QFile f(dir.filePath(QStringLiteral("item-%1.txt").arg(i)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        auto r = rig();
        RemoteSession& s = *r->session;
        // The cap lies 60 s ahead and the mode set below expires after 5 s, so advancing by 5 s
        // reaches the expiry and not the cap. The cap is counted on the session clock, the expiry
        // on the wall clock.
        s.agentFullCap = r->clock.nowMs() + 60'000;
        // Five seconds of full control: less than the listing's own wait for an item, so
        // running out ends nothing but full control.
        r->feed(Json{{"type", "agent.mode"},
                     {"mode", "full"},
                     {"expiresAt", r->clock.wallNowMs() + 5'000}});
        QVERIFY(s.agentFullControl());
        zorv::test::awaitTask(s.publishFolder(dir.path().toStdString()));
        QVERIFY(s.sharedFolder);
        const std::size_t from = channels->received().size();
        QVERIFY(channels->sendFromSecond(Json{{"type", "folder.request"},
                                              {"request", 7},
                                              {"token", "root"},
                                              {"page", 0}}));
        // One pass of the loop at a time, so the change lands while the listing is collected.
        QElapsedTimer real;
        real.start();
        // Stops at the first pass that finds the listing started; letting the loop run on could
        // deliver the result before the change is made.
        while (!s.folderAnswering && real.elapsed() < 10'000)
            QCoreApplication::processEvents();
        QVERIFY2(s.folderAnswering, "the host never started the listing");
        const int revocations = s.controlRevocations;
        // The task starts running when it is created, so control goes off at once, but its end is
        // awaited only after the listing was checked. It is kept here so that it can still be
        // awaited then.
        std::optional<QCoro::Task<void>> controlOff;
        if (during == u"runs out") {
            r->clock.advance(5'000);
        } else if (during == u"supervised") {
            // An ordinary renewal with the same id and epoch; only the mode it carries ends full
            // control.
            Json renewal = lease(1);
            renewal["mode"] = "supervised";
            r->feed(renewal);
        } else if (during == u"control off") {
            controlOff.emplace(s.setControl(false));
        }
        // Checked before the result is awaited: the change must count as one revocation
        // immediately, and the undisturbed listing as none.
        QCOMPARE(s.controlRevocations, revocations + (ok ? 0 : 1));
        const auto result = channels->waitType("folder.result", 20'000, from);
        QVERIFY(result);
        QCOMPARE((*result)["request"], Json(7));
        QCOMPARE(zorv::json::boolean(*result, "ok"), std::optional<bool>(ok));
        // A refusal must leave out the entries altogether, not just report that it failed.
        QCOMPARE(result->contains("entries"), ok);
        if (ok)
            QCOMPARE(int((*result)["entries"].size()), 40);
        // Lets the listing finish before the session and the temporary folder are destroyed at the
        // end of the case.
        QVERIFY(QTest::qWaitFor([&] { return !s.folderAnswering; }, 5'000));
        // How the switch itself ends is not what this looks at.
        if (controlOff) {
            try {
                // Awaited even though its outcome does not matter, so that it is not still running
                // when the session is destroyed. A failure is only logged.
                zorv::test::awaitTask(std::move(*controlOff));
            } catch (const std::exception& e) {
                qInfo("turning control off: %s", e.what());
            }
        }
    }

    // A host serving an agent shows it none of the tools made for a person: no action epoch,
    // focus, typing, clipboard or modifier holds in what it announces, and a hold the agent
    // asks for anyway presses nothing and gets no answer.
    void agentIsShownNoPersonsTools() {
        auto r = rig();
        // Announced while the rig was being built, so the search covers everything received since
        // rig() cleared the list.
        const auto announced = channels->waitType("input.capabilities", 20'000);
        QVERIFY(announced);
        for (const char* key :
             {"actionEpoch", "editableFocus", "guardedTyping", "clipboardGuardedKeys",
              "clipboardPasteTarget", "clipboardOwner", "clipboardRevision", "clipboardMenuCopy",
              "clipboardRead", "clipboardWrite", "controlPaste", "controlCopy", "hostModifierHold"})
            QVERIFY2(!announced->contains(key), announced->dump().c_str());
        QVERIFY(!r->session->modifierHolds().hostSupported());

        const std::size_t from = channels->received().size();
        // One hold carries the session's current epoch and the other a plain 1, so the silence
        // cannot be put down to an epoch that did not match.
        QVERIFY(channels->sendFromSecond(Json{{"type", "input.hold"},
                                              {"epoch", r->session->actions().epoch()},
                                              {"ticket", 1},
                                              {"keys", Json::array({"ControlLeft"})}}));
        QVERIFY(channels->sendFromSecond(
            Json{{"type", "input.hold"}, {"epoch", 1}, {"ticket", 2}, {"keys", Json::array({"ShiftLeft"})}}));
        // An observation asked for after them is answered once they were handled: the channel
        // keeps order.
        QVERIFY(channels->sendFromSecond(Json{{"type", "agent.observe"}, {"request", 9}}));
        QVERIFY(channels->waitFor(
            [](const Json& m) {
                return str(m, "type") == "agent.observation" && m.contains("request") &&
                       m["request"] == Json(9);
            },
            10'000, from));
        // The observation above shows that both holds were handled; the extra 500 ms of real time
        // leaves room for an answer sent late.
        QVERIFY(!channels->waitType("input.hold.result", 500, from));
        for (const auto& call : r->program.calls())
            QVERIFY2(call.method != "input" || !call.arguments.contains("key"),
                     call.arguments.dump().c_str());
    }

    // A display or capture change while an observation is being made leaves the desktop
    // available: the observation is made (for the new layout), not paused; only the desktop
    // going away pauses it.
    void observationDuringAChange_data() {
        QTest::addColumn<bool>("desktopChange");
        QTest::addColumn<std::string>("paused");
        QTest::newRow("display change") << false << std::string();
        QTest::newRow("desktop change") << true << std::string("desktop_unavailable");
    }

    void observationDuringAChange() {
        QFETCH(bool, desktopChange);
        QFETCH(std::string, paused);
        auto r = rig();
        // Leaves the observation waiting for the program's answer, which gives the case a fixed
        // point at which to make the change.
        r->program.script("foregroundTarget", Answer::never());
        const std::size_t from = channels->received().size();
        QVERIFY(channels->sendFromSecond(Json{{"type", "agent.observe"}, {"request", 3}}));
        // One unanswered call means that the observation has begun and is suspended at its
        // foreground lookup. A change made earlier would come before the observation instead of
        // during it.
        QVERIFY(QTest::qWaitFor([&] { return r->program.unanswered() == 1; }, 10'000));
        if (desktopChange)
            Access::invalidateWindowsInput(*r->session);
        else
            Access::displayChanged(*r->session);
        // Both rows get the same good answer, so a pause can only come from the change made while
        // the observation waited.
        r->program.answerUnanswered(
            zorv::codec::Reply::success(Json{{"onApprovedDisplay", true}, {"windowId", 7}}));
        const auto answer = channels->waitType("agent.observation", 10'000, from);
        QVERIFY(answer);
        QCOMPARE(str(*answer, "paused"), paused);
        QCOMPARE(answer->contains("observationId"), paused.empty());
        // Read after the change, so the observation must carry the new layout revision and not the
        // one in force when it was asked for.
        if (paused.empty())
            QCOMPARE((*answer)["layoutRevision"], Json(r->session->layoutRevision()));
    }

    // Holds one action at its first packet, shows that actions sent meanwhile are turned away
    // while observations are still served, then lets the first finish and runs a refused one under
    // its old id.
    void busyWhileAnotherRuns() {
        auto r = rig();
        r->clock.advance(1);
        const std::string observation = r->observe();
        // The first action's packets are held by the program, so it keeps running.
        r->program.script("input", Answer::never());
        const Json running = r->envelope(click(), observation);
        const std::size_t from = channels->received().size();
        // Sent without act(), which would wait for a receipt that cannot come while the packet is
        // held.
        QVERIFY(channels->sendFromSecond(Json{{"type", "agent.action"}, {"envelope", running}}));
        QVERIFY(QTest::qWaitFor([&] { return r->program.unanswered() == 1; }, 10'000));
        QVERIFY(r->session->agentActionRunning);
        // The same id meanwhile, and another one: both BUSY and retryable.
        const Json second = r->envelope(keypress(), observation);
        for (const Json& e : {running, second}) {
            // Even the id of the running action gets BUSY, because there is no receipt to replay
            // until it has finished.
            const auto busy = act(*r, e);
            QVERIFY(busy);
            QCOMPARE(str(*busy, "nativeErrorCode"), std::string("BUSY"));
            QCOMPARE(zorv::json::boolean(*busy, "retryable"), std::optional<bool>(true));
        }
        // An observation is still answered while the action waits.
        QVERIFY(channels->sendFromSecond(Json{{"type", "agent.observe"}, {"request", 5}}));
        QVERIFY(channels->waitFor(
            [](const Json& m) {
                return str(m, "type") == "agent.observation" && m.contains("request") &&
                       m["request"] == Json(5);
            },
            10'000, from));
        // The script is changed before the held call is answered; otherwise the click's next
        // packet would be held as well.
        r->program.script("input", Answer::value(nullptr));
        r->program.answerUnanswered(zorv::codec::Reply::success(nullptr));
        // The search starts before the first action was sent, so it also passes over the two BUSY
        // receipts. Asking for "applied" skips them.
        const auto finished = channels->waitFor(
            [&](const Json& m) {
                return str(m, "type") == "agent.receipt" &&
                       str(m["receipt"], "executionStatus") == "applied";
            },
            10'000, from);
        QVERIFY(finished);
        // The refused action was never stored: the same id now runs.
        const auto later = act(*r, second);
        QVERIFY(later);
        QCOMPARE(str(*later, "executionStatus"), std::string("applied"));
    }
};

QTEST_MAIN(TestSessionAgentRun)
#include "tst_session_agent_run.moc"
