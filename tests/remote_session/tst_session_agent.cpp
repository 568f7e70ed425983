// The host's rules for an AI agent participant on the real session object under a manual clock:
// the participant's sanitising, the lease (sizes, integers, epochs, the 30 s cap, the timer and
// the drop when control goes off), the two modes and their bounds, what the agent's peer may
// send, the identity check at approval and the refusal order of an action.
#include <QtTest>

#include "app/api.h"
#include "app/remote_session.h"
#include "tests/support/event_loop.h"

using Json = nlohmann::ordered_json;
using zorv::AgentParticipant;
using zorv::RemoteSession;

namespace zorv {

// Opens RemoteSession's underscored members to the tests. signal() passes in a message as if the
// server had sent it, setControl() stands for the person's control switch, and refusal() asks for
// the verdict on an action without carrying it out.
struct AgentTestAccess {
    static QCoro::Task<void> signal(RemoteSession& s, Json message) {
        return s._signal(std::move(message));
    }
    static void setControl(RemoteSession& s, bool on) { s._setControl(on); }
    static std::optional<std::string> refusal(RemoteSession& s, const ActionEnvelope& e) {
        return s._agentRefusal(e);
    }
};

}  // namespace zorv

using Access = zorv::AgentTestAccess;

namespace {

constexpr const char* kAgentId = "7c3a1f52-9d41-4b8e-a0c2-5f6e7d8c9b0a";
constexpr const char* kPersonId = "2b8e4c1d-6a3f-4e5b-9c7d-1a2b3c4d5e6f";
// 22 characters is the shortest id that the tests show to be accepted; the table of lease messages
// has a row of 21 that is refused.
const std::string kLease(22, 'L');

// The agent asked for full control but is in supervised mode, so tests that start from this
// participant begin supervised and must grant full control themselves.
Json participantJson(const char* agentId = kAgentId) {
    return Json{{"kind", "agent"},          {"agent", "Helper Bot"},
                {"onBehalfOf", "Dana Levi"}, {"requestedMode", "full"},
                {"mode", "supervised"},      {"modeExpiresAt", nullptr},
                {"agentId", agentId},        {"onBehalfOfId", kPersonId}};
}

// The lifetime is a Json value and not an integer, so that a row can pass 3000.0 and have it stay
// a floating-point number in the message.
Json lease(std::int64_t epoch, const std::string& id = kLease, Json expires = 30000) {
    return Json{{"type", "agent.lease"}, {"leaseId", id}, {"epoch", epoch},
                {"expiresInMs", std::move(expires)}};
}

// Turns a message into text for the QString columns of the data tables. The kind of number
// survives the round trip: 3000.0 is written with its fraction and is parsed back as floating
// point, which the rows about fractions rely on.
QString text(const Json& value) {
    return QString::fromStdString(value.dump());
}

}  // namespace

// Feeds server messages straight into a RemoteSession and reads its public state afterwards,
// without a server or a second peer. Most tests install a manual clock first, take a session from
// agentHost() and send messages through feed(); time then moves when the test advances the clock.
// The lease, the full-control period and the person's control switch are separate conditions, so
// each has tests of its own, and refusalOrder() shows how they combine for a single action.
class TestSessionAgent : public QObject {
    Q_OBJECT
    zorv::Api api{std::string("http://127.0.0.1:9")};

    // A host past the agent's join request, connected and approved.
    std::unique_ptr<RemoteSession> agentHost() {
        // The join request sets the participant through the normal message path. The three flags
        // below are then set by hand in place of a real approval and connection, so the session
        // counts as connected but has no open data channel, which matters in refusalOrder().
        auto session = std::make_unique<RemoteSession>(api, true);
        session->sessionId = "0f0e0d0c-0b0a-4998-8776-655443322110";
        zorv::test::awaitTask(Access::signal(
            *session, Json{{"type", "request"}, {"name", "Helper Bot"},
                           {"participant", participantJson()}}));
        session->locallyApproved = true;
        session->approved = true;
        session->connected = true;
        return session;
    }

    // Waits for the handler to finish, so a check on the next line already sees its effect.
    void feed(RemoteSession& s, Json message) {
        zorv::test::awaitTask(Access::signal(s, std::move(message)));
    }

    // The server's "agent.mode" granting full control for `ms` from now.
    void serverSaysFull(RemoteSession& s, zorv::ManualClock& clock, std::int64_t ms) {
        // The expiry is given in wall-clock time, as the server sends it, while the session's own
        // limits, such as agentFullCap, are set on the monotonic clock.
        feed(s, Json{{"type", "agent.mode"}, {"mode", "full"}, {"expiresAt", clock.wallNowMs() + ms}});
    }

private slots:
    void participantFrom_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("hasAgentId");
        const auto row = [](const char* name, Json value, bool exists, QString agent,
                            const char* mode, bool hasId) {
            QTest::newRow(name) << text(value) << exists << agent << QString(mode) << hasId;
        };
        Json base = participantJson();
        row("agent", base, true, "Helper Bot", "supervised", true);
        // These three rows give no participant at all: the kind must be "agent", and the value
        // must be an object.
        row("not an agent", Json{{"kind", "person"}, {"agent", "x"}}, false, "", "", false);
        row("no kind", Json{{"agent", "x"}}, false, "", "", false);
        row("not an object", Json::array({"agent"}), false, "", "", false);
        Json tab = base;
        // The tab and the DEL character become spaces, the newline does too, and the ends are
        // trimmed, which leaves "Help er Bot". The literal is split after \x7f because B is a hex
        // digit and would otherwise be read as part of the escape; the next row splits its literal
        // for the same reason.
        tab["agent"] = "  Help\ter\x7f" "Bot\n ";
        row("controls become spaces, ends trimmed", tab, true, "Help er Bot", "supervised",
            true);
        Json c1 = base;
        c1["agent"] = "A\xc2\x85" "B";  // U+0085, a C1 control
        row("C1 control", c1, true, "A B", "supervised", true);
        Json longName = base;
        longName["agent"] = std::string(80, 'n');
        row("80 characters keep 60", longName, true, QString(60, 'n'), "supervised", true);
        Json astral = base;
        std::string faces;
        // 61 faces are one more than the limit of 60, which counts code points. The 60 that stay
        // take 120 UTF-16 units; a cut at 60 units would leave just 30 faces.
        for (int i = 0; i < 61; ++i)
            faces += "\xf0\x9f\x98\x80";  // U+1F600: two UTF-16 units, four bytes
        astral["agent"] = faces;
        QString sixty;
        for (int i = 0; i < 60; ++i)
            sixty += QString::fromUtf8("\xf0\x9f\x98\x80");
        row("cut on a code point", astral, true, sixty, "supervised", true);
        Json number = base;
        // A bad field does not cost the agent its participant: a name that is not text becomes
        // empty, and an id that is not a UUID is left out. The valid mode "full" in the same
        // message is still taken.
        number["agent"] = 12;
        number["mode"] = "full";
        number["agentId"] = "not-a-uuid";
        row("not text, full, bad id", number, true, "", "full", false);
        Json oddMode = base;
        // The comparison is case-sensitive, and a mode that is not exactly "full" falls back to
        // supervised, the narrower one.
        oddMode["mode"] = "FULL";
        row("mode other than full", oddMode, true, "Helper Bot", "supervised", true);
    }

    void participantFrom() {
        QFETCH(QString, input);
        QFETCH(bool, exists);
        const auto p = AgentParticipant::from(Json::parse(input.toStdString()));
        QCOMPARE(bool(p), exists);
        // Rows that expect no participant have nothing further to compare.
        if (!p)
            return;
        QFETCH(QString, agent);
        QFETCH(QString, mode);
        QFETCH(bool, hasAgentId);
        QCOMPARE(QString::fromStdString(p->agent), agent);
        QCOMPARE(QString::fromStdString(p->mode), mode);
        // Checks just that an id was kept or dropped, not its value.
        QCOMPARE(bool(p->agentId), hasAgentId);
    }

    // For an accepted row, lifetime is what the new lease has left. For a refused row it is what
    // remains of the lease from "before", or 0 if there is none: "lower epoch" expects 1000
    // because the earlier lease of 1000 ms must stay untouched.
    void leaseAcceptance_data() {
        QTest::addColumn<QString>("before");  // lease messages handled first
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<qint64>("lifetime");
        const auto row = [](const char* name, Json before, Json message, bool accepted,
                            qint64 life) {
            QTest::newRow(name) << text(before) << text(message) << accepted << life;
        };
        const Json none = Json::array();
        row("first lease", none, lease(1), true, 30000);
        row("lifetime capped at 30 s", none, lease(1, kLease, 120000), true, 30000);
        row("short lifetime", none, lease(1, kLease, 1500), true, 1500);
        row("zero lifetime", none, lease(1, kLease, 0), false, 0);
        // 3000.0 is a whole number in value but not an integer in JSON, and it is refused. The
        // epoch of 1.0 in the next row fails the same way.
        row("lifetime with a fraction", none, lease(1, kLease, 3000.0), false, 0);
        Json fractionEpoch = lease(1);
        fractionEpoch["epoch"] = 1.0;
        row("epoch with a fraction", none, fractionEpoch, false, 0);
        row("epoch zero", none, lease(0), false, 0);
        // This row and the two below mark the limits of the id's length: 21 is too short, 4096 is
        // still accepted and 4097 is too long.
        row("id of 21", none, lease(1, std::string(21, 'x')), false, 0);
        row("id of 4096", none, lease(1, std::string(4096, 'x')), true, 30000);
        row("id of 4097", none, lease(1, std::string(4097, 'x')), false, 0);
        Json numberId = lease(1);
        numberId["leaseId"] = 1234567890123456789LL;
        row("id not text", none, numberId, false, 0);
        // The same epoch with the same id renews the lease. The new lifetime replaces the old one
        // and is not added to it, so 5000 is expected and not 6000.
        row("renewal", Json::array({lease(2, kLease, 1000)}), lease(2, kLease, 5000), true,
            5000);
        // Within one epoch the id is fixed: another one is refused, and the current lease keeps
        // its 1000 ms.
        row("same epoch, another id", Json::array({lease(2, kLease, 1000)}),
            lease(2, std::string(30, 'M'), 5000), false, 1000);
        row("lower epoch", Json::array({lease(2, kLease, 1000)}), lease(1, kLease, 5000), false,
            1000);
        row("higher epoch, new id", Json::array({lease(2, kLease, 1000)}),
            lease(3, std::string(30, 'M'), 5000), true, 5000);
        // After a revocation epoch 2 is used up, even for the id that held it. A new lease needs a
        // higher epoch, here 3.
        const Json revoked{{"type", "agent.lease"}, {"revoked", true}};
        row("same epoch after revoked", Json::array({lease(2), revoked}), lease(2), false, 0);
        row("next epoch after revoked", Json::array({lease(2), revoked}), lease(3), true, 30000);
    }

    void leaseAcceptance() {
        QFETCH(QString, before);
        QFETCH(QString, message);
        QFETCH(bool, accepted);
        QFETCH(qint64, lifetime);
        zorv::ManualClock clock;
        // The override must be in place before the session is made. Locals are destroyed in
        // reverse order, so the session and its timers also go before the override and the clock.
        zorv::ClockOverride use(clock);
        auto session = agentHost();
        for (const Json& m : Json::parse(before.toStdString()))
            feed(*session, m);
        const Json next = Json::parse(message.toStdString());
        // Kept from before the message, since a refused lease must leave the epoch as it was.
        const auto epochBefore = session->currentLeaseEpoch;
        feed(*session, next);
        const bool live = session->agentLeaseLive();
        if (accepted) {
            QVERIFY(live);
            QCOMPARE(session->currentLeaseEpoch, next["epoch"].get<std::int64_t>());
            // The clock has not moved since the message was handled, so the difference is exactly
            // the granted lifetime, after any cap.
            QCOMPARE(*session->leaseExpiresAt - clock.nowMs(), lifetime);
        } else {
            // A refusal changes nothing: the epoch stays, and an earlier lease is live exactly
            // when the row expects some lifetime to be left.
            QCOMPARE(session->currentLeaseEpoch, epochBefore);
            QCOMPARE(live, lifetime > 0);
            if (live)
                QCOMPARE(*session->leaseExpiresAt - clock.nowMs(), lifetime);
        }
    }

    void leaseNeedsAnAgent() {
        // Without a participant (a person joined) lease and mode messages do nothing.
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        RemoteSession session(api, true);
        // The request carries no participant, which is how a person's request differs from an
        // agent's.
        feed(session, Json{{"type", "request"}, {"name", "Person"}});
        feed(session, lease(1));
        QVERIFY(!session.agentLeaseLive());
        QVERIFY(!session.agentCapable() || session.participant == std::nullopt);
    }

    void leaseRunsOutOnTheMonotonicClock() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = agentHost();
        feed(*session, lease(1, kLease, 5000));
        QVERIFY(session->leaseTimer);
        // The lease is live at 4999 ms and over at exactly 5000, so the moment of expiry itself no
        // longer belongs to it.
        clock.advance(4999);
        QVERIFY(session->agentLeaseLive());
        clock.advance(1);
        QVERIFY(!session->agentLeaseLive());
        QVERIFY(!session->leaseTimer);  // it fired and paused the agent
    }

    void controlOffKillsTheEpoch() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = agentHost();
        // Control is switched on first, so that switching it off is a real change that has to drop
        // the lease.
        Access::setControl(*session, true);
        feed(*session, lease(1));
        QVERIFY(session->agentLeaseLive());
        Access::setControl(*session, false);
        QVERIFY(!session->agentLeaseLive());
        QVERIFY(!session->leaseTimer);
        // Turning control back on does not revive the old lease. The agent has to wait for the
        // server to grant a higher epoch.
        Access::setControl(*session, true);
        // The server's next grant of the dead epoch, even renewed, stays dead.
        feed(*session, lease(1));
        QVERIFY(!session->agentLeaseLive());
        feed(*session, lease(2));
        QVERIFY(session->agentLeaseLive());
        QCOMPARE(session->currentLeaseEpoch, std::int64_t(2));
    }

    void fullControlBounds_data() {
        QTest::addColumn<qint64>("grantMinutes");  // 0: the person granted nothing
        QTest::addColumn<QString>("mode");
        QTest::addColumn<qint64>("serverMinutes");
        QTest::addColumn<qint64>("expectedMs");  // 0: supervised
        // The shorter of the two periods counts. A grant of 15 minutes with 10 from the server
        // gives 10 * 60,000 = 600,000 ms, and with 30 from the server it gives 900,000, the grant
        // itself.
        QTest::newRow("server shorter") << qint64(15) << "full" << qint64(10) << qint64(600000);
        QTest::newRow("grant shorter") << qint64(15) << "full" << qint64(30) << qint64(900000);
        // The server alone cannot give full control: without the person's grant the result is
        // supervised, whatever the expiry.
        QTest::newRow("no grant") << qint64(0) << "full" << qint64(10) << qint64(0);
        QTest::newRow("expiry past") << qint64(15) << "full" << qint64(-1) << qint64(0);
        QTest::newRow("unknown mode") << qint64(15) << "turbo" << qint64(10) << qint64(0);
    }

    void fullControlBounds() {
        QFETCH(qint64, grantMinutes);
        QFETCH(QString, mode);
        QFETCH(qint64, serverMinutes);
        QFETCH(qint64, expectedMs);
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = agentHost();
        // The person's cap is an instant on the monotonic clock, while the server's expiry below
        // is on the wall clock. The session has to bring the two together before it can take the
        // shorter.
        if (grantMinutes > 0)
            session->agentFullCap = clock.nowMs() + grantMinutes * 60'000;
        const std::int64_t expires = clock.wallNowMs() + serverMinutes * 60'000;
        // Once as an instant text, once as milliseconds: both are read.
        feed(*session, Json{{"type", "agent.mode"},
                            {"mode", mode.toStdString()},
                            {"expiresAt", zorv::agentInstant(expires)}});
        QCOMPARE(session->agentFullTimeLeft(), expectedMs);
        QCOMPARE(session->agentFullControl(), expectedMs > 0);
        feed(*session, Json{{"type", "agent.mode"}, {"mode", mode.toStdString()},
                            {"expiresAt", expires}});
        QCOMPARE(session->agentFullTimeLeft(), expectedMs);
    }

    void fullControlRunsOut() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = agentHost();
        // The cap of one minute is well below the server's five, so it is the person's grant that
        // runs out here.
        session->agentFullCap = clock.nowMs() + 60'000;
        serverSaysFull(*session, clock, 5 * 60'000);
        // Gives the peer its clipboard permission, so that the test can see it taken away when
        // full control ends.
        session->clipboardSync().peerPermission(Json{{"allow", true}, {"auto", true}});
        QVERIFY(session->clipboardSync().peerAllows);
        const int revocations = session->controlRevocations;
        // A wall-clock step does not lengthen it: only the monotonic clock counts.
        clock.advance(59'000);
        QVERIFY(session->agentFullControl());
        QCOMPARE(session->agentFullTimeLeft(), qint64(1000));
        // 59,000 and 1,000 ms reach the cap of 60,000 exactly. The timer fires at that instant and
        // puts the session back to supervised without a message from the server.
        clock.advance(1'000);
        QVERIFY(!session->agentFullControl());
        QCOMPARE(session->appliedAgentMode, std::string("supervised"));
        // One revocation and not two: the end of full control must be carried out a single time.
        QCOMPARE(session->controlRevocations, revocations + 1);
        QVERIFY(!session->clipboardSync().peerAllows);
        QVERIFY(!session->agentModeTimer);
        QVERIFY(!session->agentFullCap);
        // The cap is spent: the server cannot bring full control back on its own.
        serverSaysFull(*session, clock, 5 * 60'000);
        QVERIFY(!session->agentFullControl());
    }

    void leaseSaysSupervised() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = agentHost();
        session->agentFullCap = clock.nowMs() + 60'000;
        serverSaysFull(*session, clock, 60'000);
        QVERIFY(session->agentFullControl());
        const int revocations = session->controlRevocations;
        Json renewal = lease(1);
        // A lease can carry a mode of its own. Here it ends full control although the cap and the
        // server's earlier expiry still have a minute to run.
        renewal["mode"] = "supervised";
        feed(*session, renewal);
        QVERIFY(!session->agentFullControl());
        QCOMPARE(session->controlRevocations, revocations + 1);
        // The lease is accepted all the same: losing full control does not cost the agent its
        // supervised access.
        QVERIFY(session->agentLeaseLive());
    }

    void whatTheAgentMaySend() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = agentHost();
        const Json grant{{"type", "clipboard.permission"}, {"allow", true}, {"auto", true}};
        // Lets the event loop run whatever receiveMessage() has left to it, so that the checks see
        // the finished result.
        const auto drain = [&] { QCoreApplication::processEvents(); };
        session->receiveMessage(text(grant));
        drain();
        QVERIFY2(!session->clipboardSync().peerAllows, "supervised: dropped");
        session->agentFullCap = clock.nowMs() + 60'000;
        serverSaysFull(*session, clock, 60'000);
        session->receiveMessage(text(grant));
        drain();
        QVERIFY2(session->clipboardSync().peerAllows, "full control: handled");
        // Takes the permission away again. Otherwise the value left from the step before would
        // hide whether the next message was dropped.
        session->clipboardSync().peerPermission(Json{{"allow", false}});
        // While the person types a secret, full control passes only the agent's own kinds.
        session->secretEntry = true;
        session->receiveMessage(text(grant));
        drain();
        QVERIFY(!session->clipboardSync().peerAllows);
        // While a secret is being typed the clipboard is unavailable as a whole, not just closed
        // to this one message.
        QVERIFY(!session->clipboardAvailable());
    }

    void identityCheckedAtApproval_data() {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("approvedAs");
        QTest::addColumn<bool>("ends");
        Json same = participantJson();
        Json other = participantJson("9d9d9d9d-1111-4222-8333-444455556666");
        QTest::newRow("same agent") << text(same) << text(same) << false;
        QTest::newRow("another agent id") << text(same) << text(other) << true;
        Json otherPerson = same;
        // Any id other than kPersonId would do. The agent's id and name stay the same, so the row
        // shows that a change of person alone ends the session.
        otherPerson["onBehalfOfId"] = kAgentId;
        QTest::newRow("another person id") << text(same) << text(otherPerson) << true;
        // Without ids both sides read none; the names must then match.
        Json noIds = same;
        noIds.erase("agentId");
        noIds.erase("onBehalfOfId");
        Json noIdsRenamed = noIds;
        noIdsRenamed["agent"] = "Other Bot";
        QTest::newRow("no ids, same names") << text(noIds) << text(noIds) << false;
        QTest::newRow("no ids, another name") << text(noIds) << text(noIdsRenamed) << true;
    }

    void identityCheckedAtApproval() {
        QFETCH(QString, requested);
        QFETCH(QString, approvedAs);
        QFETCH(bool, ends);
        // Built directly and not by agentHost(), because the participant comes from the row and
        // the approval has to arrive as a message.
        RemoteSession session(api, true);
        session.sessionId = "0f0e0d0c-0b0a-4998-8776-655443322110";
        feed(session, Json{{"type", "request"},
                           {"participant", Json::parse(requested.toStdString())}});
        // The person at the host has agreed first; the server's "approved" message then names the
        // participant that is compared with the requested one.
        session.locallyApproved = true;
        feed(session, Json{{"type", "approved"},
                           {"participant", Json::parse(approvedAs.toStdString())}});
        QCOMPARE(session.ended, ends);
        if (ends) {
            QCOMPARE(session.lastError.value_or(""),
                     std::string("The helper changed during the session."));
            // A changed identity counts as a failed verification and not as an ordinary end.
            QVERIFY(session.verificationFailed);
        } else {
            QVERIFY(session.approved);
        }
    }

    void approveFullThatFailsGrantsNothing() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        RemoteSession session(api, true);
        session.sessionId = "0f0e0d0c-0b0a-4998-8776-655443322110";
        feed(session, Json{{"type", "request"}, {"participant", participantJson()}});
        // The probe holds the running task, so the state can be read while the decision is still
        // on its way. The Api address is port 9 on loopback, where the test counts on nothing
        // answering, so the post fails.
        zorv::test::TaskProbe<void> decision(session.approve(true, "full", 90));
        // The person's grant is in place while the decision is posted, clamped to 60 minutes.
        QCOMPARE(session.agentFullCap.value_or(0) - clock.nowMs(), std::int64_t(60 * 60'000));
        QVERIFY(session.locallyApproved);
        QVERIFY(QTest::qWaitFor([&] { return decision.done(); }, 10'000));
        QVERIFY(decision.failed());
        // The failure undoes what approve() had set in advance. A cap left behind would let a
        // later "agent.mode" message switch on full control that the person never managed to
        // grant.
        QVERIFY(!session.agentFullCap);
        QVERIFY(!session.locallyApproved);
        QCOMPARE(session.appliedAgentMode, std::string("supervised"));
    }

    void setAgentModeRetriesThenWarns() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = agentHost();
        session->agentFullCap = clock.nowMs() + 60'000;
        serverSaysFull(*session, clock, 60'000);
        const int revocations = session->controlRevocations;
        // Called without arguments this goes back to supervised. The server cannot be reached here
        // either, so each try to tell it fails.
        zorv::test::TaskProbe<void> back(session->setAgentMode());
        // Supervised at once, before the server hears of it.
        QVERIFY(!session->agentFullControl());
        QVERIFY(!session->agentFullCap);
        QCOMPARE(session->controlRevocations, revocations + 1);
        // The failures arrive through the real event loop while the back-off runs on the manual
        // clock. The clock may be advanced only once the expected delay is pending, or the step
        // would pass before the timer exists.
        const auto waiting = [&](std::int64_t delay) {
            return QTest::qWaitFor([&] {
                const auto delays = clock.pendingDelays();
                return std::find(delays.begin(), delays.end(), delay) != delays.end();
            }, 10'000);
        };
        // The waits double: 1, 2 and 4 seconds. The warning must stay off during each of them and
        // appear after the last try has failed.
        for (std::int64_t delay : {1'000, 2'000, 4'000}) {
            QVERIFY2(waiting(delay), "the next try waits its back-off");
            QVERIFY(!session->agentModeUnconfirmed);
            clock.advance(delay);
        }
        QVERIFY(QTest::qWaitFor([&] { return back.done(); }, 10'000));
        QVERIFY(!back.failed());  // it never fails: it warns
        QVERIFY(session->agentModeUnconfirmed);
    }

    void refusalOrder() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = agentHost();
        // Given to the session so that the envelope can carry a matching device id. The tests
        // below then change one field at a time.
        session->deviceId = "11111111-2222-4333-8444-555555555555";
        zorv::ActionEnvelope e;
        e.sessionId = *session->sessionId;
        e.deviceId = *session->deviceId;
        e.leaseToken = kLease;
        e.deadlineMs = clock.wallNowMs() + 10'000;
        // The action itself is well formed and its deadline is 10 seconds ahead, so the refusals
        // below come from the ids or the session's state.
        e.action = Json{{"type", "click"}, {"x", 0.5}, {"y", 0.5}, {"button", "left"}};
        // Checks come in a fixed order: the first that fails names the refusal.
        auto other = e;
        other.sessionId = "99999999-2222-4333-8444-555555555555";
        // Set before the first check on purpose: two reasons to refuse now exist at once, and
        // "INVALID" proves that the ids are looked at before the secret entry.
        session->secretEntry = true;
        QCOMPARE(Access::refusal(*session, other).value_or(""), std::string("INVALID"));
        other = e;
        other.deviceId = "99999999-2222-4333-8444-555555555555";
        QCOMPARE(Access::refusal(*session, other).value_or(""), std::string("INVALID"));
        // Control is off as well at this point, so "SECRET_ENTRY" shows that this check comes
        // ahead of the one for control.
        QCOMPARE(Access::refusal(*session, e).value_or(""), std::string("SECRET_ENTRY"));
        session->secretEntry = false;
        QCOMPARE(Access::refusal(*session, e).value_or(""), std::string("CONTROL_OFF"));
        Access::setControl(*session, true);
        // Control must be on before the lease comes. With both in place, the missing data channel
        // is what remains to refuse the action, under the same name as control being off.
        feed(*session, lease(1));
        // Control on and a live lease, but no open data channel: the session is not ready.
        QCOMPARE(Access::refusal(*session, e).value_or(""), std::string("CONTROL_OFF"));
    }
};

QTEST_MAIN(TestSessionAgent)
#include "tst_session_agent.moc"
