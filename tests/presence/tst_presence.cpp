// Device enrolment and the presence connection against the real development server: who
// enrols, where the enrolment secret lives when the vault fails, the auth message with its
// wake keys, and the reconnect back-off (run in virtual time while the sockets are real).
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <memory>
#include <optional>
#include <set>

#include "app/preferences.h"
#include "common/json.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_rig.h"

using zorv::Workspace;
using zorv::test::awaitTask;
using zorv::test::DevServerProcess;
using zorv::test::waitFor;
using zorv::test::WorkspaceRig;
using Json = nlohmann::ordered_json;

// Signs users in on a Workspace and checks what the development server saw of it: the enrolment
// requests, the presence sockets and the frames sent on them. One server process serves the whole
// run, while init() gives each test a new rig and clears scripted answers and recorded requests.
// cleanup() closes the presence and waits until the server lists no connection, because the tests
// count connections. Tests of delays install a ManualClock before signing in, so timers move only
// when the test advances them, while network traffic takes real time. Vault values and tokens are
// gathered along the way and searched for in the console output at the end.
Q_DECLARE_METATYPE(Json)

namespace {

// Global, because a Qt message handler is a plain function and has no object to keep its state in.
// The list grows over the whole run.
QStringList g_messages;
QtMessageHandler g_previous = nullptr;

// Records the text and passes it on to the handler that was there before, so messages still reach
// the console.
void keepMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    g_messages.append(text);
    if (g_previous)
        g_previous(type, context, text);
}

}  // namespace

class TestPresence : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Installed before the server process starts, so messages from that step are recorded too.
        g_previous = qInstallMessageHandler(keepMessage);
        _server =
            std::make_unique<DevServerProcess>(zorv::test::testFixture("sign_in/fixture.json"));
    }
    void cleanupTestCase() {
        // Put back before the list is walked, so that no new message can be appended to it during
        // the loop.
        qInstallMessageHandler(g_previous);
        // No token or secret ever reaches the console.
        for (const QString& text : g_messages)
            for (const std::string& secret : _secrets)
                QVERIFY2(!text.contains(QString::fromStdString(secret)), qPrintable(text));
    }
    void init() {
        _server->clearScripts();
        _rig = std::make_unique<WorkspaceRig>(_server->base());
        _rig->make();
        awaitTask(ws().initialize());
        // Cleared after initialize(), so that a test counts only the requests it causes itself.
        _server->clearRequests();
    }
    void cleanup() {
        if (_rig) {
            // Vault and token belong to the rig, so their values are copied before it is
            // destroyed.
            for (const auto& [key, value] : _rig->vault)
                _secrets.insert(value);
            if (ws().api.token)
                _secrets.insert(*ws().api.token);
            // Closed and awaited while the workspace still exists; after the reset there would be
            // nothing left to close it with.
            awaitTask(ws().closePresence());
        }
        _rig.reset();
        // Sockets of earlier tests are gone before the next one counts them.
        QVERIFY(waitFor([this] { return connections().empty(); }));
    }

    void viewerIsNeitherEnrolledNorPresent() {
        awaitTask(ws().signIn("viewer@zorv.test", "viewer-password"));
        QCOMPARE(ws().userId, "acc-viewer");
        // The checks below expect nothing to happen, so they need a pause in which a late request
        // could arrive.
        QTest::qWait(200);
        QVERIFY(_server->requestsTo("/api/devices", "POST").empty());
        QVERIFY(_server->requestsTo("/ws").empty());
        QVERIFY(!ws().deviceId);
        QVERIFY(!ws().presenceChannel);
    }

    void hostEnrolsOnceAndKeepsOnePresence() {
        awaitTask(ws().signIn("tech@zorv.test", "tech-password"));
        QVERIFY(ws().deviceId);
        const Json posts = _server->requestsTo("/api/devices", "POST");
        QCOMPARE(static_cast<int>(posts.size()), 1);
        const Json body = posts[0]["json"];
        QVERIFY(body["platform"] == "windows");
        const std::string secret = body["enrollment"].get<std::string>();
        QCOMPARE(static_cast<int>(secret.size()), 22);
        // One key serves both stores: the preferences keep the device id under it, and the vault
        // keeps the secret under "zorv." + key + ".enrollment".
        const std::string key = ws().deviceKey();
        QVERIFY(_rig->vault["zorv." + key + ".enrollment"] == secret);
        zorv::Preferences prefs(_rig->prefsPath());
        QCOMPARE(prefs.string(key), ws().deviceId);
        QVERIFY(!prefs.contains(key + ".enrollment"));  // never in the plain preferences

        QVERIFY(waitFor([this] { return connections().size() == 1; }));
        QVERIFY(connections()[0]["device"] == *ws().deviceId);
        const Json auth = lastAuth();
        // Compares the whole message, so an extra key fails too. With ordered_json the order of
        // the keys counts as well.
        QVERIFY2(auth == Json({{"type", "auth"},
                               {"token", *ws().api.token},
                               {"deviceId", *ws().deviceId},
                               {"shareRequests", true}}),
                 "the auth message without wake keys");

        // The next start keeps the device: no second enrolment, one presence again.
        const auto device = ws().deviceId;
        awaitTask(ws().closePresence());
        QVERIFY(waitFor([this] { return connections().empty(); }));
        _server->clearRequests();
        // Makes the workspace again on the same rig, as a restart of the app would, with the
        // stored token, device id and secret still in place.
        _rig->make();
        awaitTask(ws().initialize());
        QCOMPARE(ws().deviceId, device);
        QVERIFY(_server->requestsTo("/api/devices", "POST").empty());
        QVERIFY(waitFor([this] { return connections().size() == 1; }));
    }

    void reconnectsFollowTheBackOffAndStopAfterPolicyClose() {
        zorv::ManualClock clock;
        // Declared after the clock, so the override is undone before the clock it refers to is
        // destroyed.
        zorv::ClockOverride use(clock);
        signInHost();
        // Seconds. The delay doubles up to 16, and the next step would be 32 but is held at 30;
        // the second 30 shows that it stays there.
        const std::vector<std::int64_t> bases{1, 2, 4, 8, 16, 30, 30};
        for (const std::int64_t base : bases) {
            const std::int64_t delay = dropAndMeasure(clock, 1006);
            // Allows a spread of 20 percent either way: base 4 gives 3200 to 4800 ms. The -1 that
            // dropAndMeasure() returns on failure lies below each lower bound.
            QVERIFY2(delay >= std::llround(base * 800.0) && delay <= std::llround(base * 1200.0),
                     qPrintable(QStringLiteral("%1 ms after base %2 s").arg(delay).arg(base)));
            clock.advance(delay);
            // Waits for both ends, because the next drop needs exactly one connection on the
            // server and an open channel in the app. Reconnecting alone must not reset the
            // back-off, or the next base would be 1 again.
            QVERIFY(waitFor([this] { return connections().size() == 1 && ws().presenceChannel; }));
        }
        // A policy close is final.
        _server->call("POST", QStringLiteral("/_test/close-socket"),
                      {{"socket", connections()[0]["socket"]}, {"code", 1008}});
        QVERIFY(waitFor([this] { return !ws().presenceChannel; }));
        QTest::qWait(300);
        QVERIFY(!ws().presenceReconnectTimer);
        // No timer of any kind is left, so advancing the clock further could not bring the
        // connection back.
        QCOMPARE(clock.pendingCount(), 0);
        QVERIFY(connections().empty());
    }

    void onlyAHealthyConnectionResetsTheBackOff() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        signInHost();
        QSignalSpy asks(&ws(), &Workspace::shareAsk);
        for (int i = 0; i < 2; ++i) {  // 1 s, 2 s
            clock.advance(dropAndMeasure(clock, 1006));
            QVERIFY(waitFor([this] { return connections().size() == 1 && ws().presenceChannel; }));
        }
        // A frame that is no message of ours, then a drop: the back-off goes on (4 s).
        push("hello");
        push(Json{{"type", "pong"}});
        // These frames cause no signal to wait for, so a short real pause lets them arrive before
        // the drop.
        QTest::qWait(100);
        // The third drop in a row. Had one of the frames counted, the delay would be about 1 s and
        // not 4 s. An ordinary close with 1000 leads to a reconnect just as 1006 does.
        std::int64_t delay = dropAndMeasure(clock, 1000);
        QVERIFY2(delay >= 3200 && delay <= 4800, qPrintable(QString::number(delay)));
        clock.advance(delay);
        QVERIFY(waitFor([this] { return connections().size() == 1 && ws().presenceChannel; }));

        // A real message resets it.
        push(Json{{"type", "share.ask"}, {"id", "ask-1"}});
        // The signal proves that the message was handled before the socket is dropped; otherwise
        // the drop could overtake it.
        QVERIFY(waitFor([&] { return asks.count() == 1; }));
        QVERIFY(asks[0][0].value<Json>()["id"] == "ask-1");
        delay = dropAndMeasure(clock, 1006);
        QVERIFY2(delay >= 800 && delay <= 1200, qPrintable(QString::number(delay)));
        clock.advance(delay);
        QVERIFY(waitFor([this] { return connections().size() == 1 && ws().presenceChannel; }));

        // So does a connection that stayed up for 30 s (pinging meanwhile).
        for (int i = 0; i < 2; ++i) {
            clock.advance(dropAndMeasure(clock, 1006));
            QVERIFY(waitFor([this] { return connections().size() == 1 && ws().presenceChannel; }));
        }
        clock.advance(30'000);
        // The frame is compared as exact text. Seeing it on the server shows that the heartbeat
        // ran during the 30 s.
        QVERIFY(waitFor([this] { return lastFrames().contains("{\"type\":\"ping\"}"); }));
        delay = dropAndMeasure(clock, 1006);
        QVERIFY2(delay >= 800 && delay <= 1200, qPrintable(QString::number(delay)));
    }

    void authCarriesTheWakeSettings_data() {
        QTest::addColumn<Json>("wake");   // the stored wake preference, null: absent
        QTest::addColumn<Json>("relay");  // the stored relay preference, null: absent
        QTest::addColumn<bool>("address");
        QTest::addColumn<Json>("keys");  // the wake keys of the auth message
        const Json mac = "02:11:22:33:44:55";
        // With no preference stored the message carries no wake keys at all, which differs from
        // the explicit null in the next row.
        QTest::newRow("nothing stored") << Json() << Json() << true << Json::object();
        QTest::newRow("wake off") << Json(false) << Json() << true << Json({{"wake", nullptr}});
        // No relay preference is stored, yet relay is true: without a flag of its own it follows
        // wake.
        QTest::newRow("wake on") << Json(true) << Json() << true
                                 << Json({{"wake",
                                           {{"mac", mac}, {"relay", true}, {"receipt", true}}}});
        QTest::newRow("wake on, relay off")
            << Json(true) << Json(false) << true
            << Json({{"wake", {{"mac", mac}, {"relay", false}, {"receipt", false}}}});
        // Without an address there is nothing to wake this device by, so wake is null. Relaying
        // for others does not need it and is still announced.
        QTest::newRow("wake on without an address, relay on")
            << Json(true) << Json(true) << false << Json({{"wake", nullptr}, {"wakeRelay", true}});
        QTest::newRow("relay alone")
            << Json() << Json(true) << true << Json({{"wake", nullptr}, {"wakeRelay", true}});
    }
    void authCarriesTheWakeSettings() {
        QFETCH(Json, wake);
        QFETCH(Json, relay);
        QFETCH(bool, address);
        QFETCH(Json, keys);
        signInHost();
        // The key contains the device id, so it can be built only after the sign-in has enrolled
        // the device.
        const std::string key = "wake." + ws().api.baseAddress + "." + *ws().deviceId;
        if (!wake.is_null())
            ws().preferences().set(key, wake);
        if (!relay.is_null())
            ws().preferences().set(key + ".relay", relay);
        if (!address)
            _rig->adapter->mac.reset();
        // Counted before resuming, to tell the new connection from the one the sign-in opened.
        const int before = static_cast<int>(_server->requestsTo("/ws").size());
        // Silent since (the answer to the sign-in's ping would count as heard), so the resume
        // connects anew with the settings just stored.
        ws().lastPresenceMessageAt.reset();
        ws().resumePresence();
        // A new request to /ws is not yet a finished handshake. The old connection must also be
        // gone and the newest socket must have sent its auth frame; until then lastAuth() is an
        // empty object.
        QVERIFY(waitFor([&] {
            return static_cast<int>(_server->requestsTo("/ws").size()) > before &&
                   connections().size() == 1 && lastAuth().contains("deviceId");
        }));
        Json expected = {{"type", "auth"},
                         {"token", *ws().api.token},
                         {"deviceId", *ws().deviceId},
                         {"shareRequests", true}};
        // Appended after the fixed keys, which is also their order in the message; the comparison
        // depends on it.
        for (const auto& [k, v] : keys.items())
            expected[k] = v;
        QVERIFY2(lastAuth() == expected, lastAuth().dump().c_str());
    }

    void turningWakeOnNeedsAnAdapterAddress() {
        signInHost();
        const std::string key = "wake." + ws().api.baseAddress + "." + *ws().deviceId;
        _rig->adapter->mac.reset();
        // Without an address the call reports false and must leave neither preference behind.
        QCOMPARE(awaitTask(ws().setWakeEnabled(true)), false);
        QVERIFY(!ws().preferences().contains(key));
        QVERIFY(!ws().preferences().contains(key + ".relay"));

        _rig->adapter->mac = "02:aa:bb:cc:dd:ee";
        QCOMPARE(awaitTask(ws().setWakeEnabled(true)), true);
        QCOMPARE(ws().preferences().boolean(key), true);
        // The relay flag is written out as false. Left absent, it would count as on as soon as
        // wake is on, as the "wake on" row above shows.
        QCOMPARE(ws().preferences().boolean(key + ".relay"), false);  // the flag before
        // The server learns of the change without a new sign-in: its one connection has to show
        // the wake data.
        QVERIFY(waitFor([this] {
            const Json c = connections();
            return c.size() == 1 && c[0]["wake"].is_object();
        }));
        QVERIFY2(connections()[0]["wake"]["mac"] == "02:aa:bb:cc:dd:ee",
                 connections().dump().c_str());
    }

    void wakeIsIgnoredWhileRelayIsOff() {
        signInHost();
        QVERIFY(!ws().wakeRelayEnabled());
        push(Json{{"type", "wake"}, {"mac", "02:11:22:33:44:66"}, {"request", "r-1"}});
        QTest::qWait(500);
        // The server keeps the results that devices report for a wake request. None may arrive,
        // not even a refusal.
        QVERIFY(_server->call("GET", QStringLiteral("/_test/presence"))["wakeResults"].empty());
    }

    void vaultErrorCreatesNoSecret() {
        // A vault that cannot be read may still hold a secret. Treating the error as "none stored"
        // would put a new secret in place of one the server already knows.
        _rig->failReads = true;
        awaitTask(ws().signIn("tech@zorv.test", "tech-password"));
        QCOMPARE(ws().userId, "acc-tech");  // still signed in
        QVERIFY(!ws().deviceId);
        QVERIFY(ws().enrollmentError);
        QVERIFY(_server->requestsTo("/api/devices", "POST").empty());
        QVERIFY(!ws().preferences().contains(ws().deviceKey() + ".enrollment"));

        _rig->failReads = false;
        // The same workspace tries again once the vault can be read; no new sign-in is needed.
        awaitTask(ws().enroll());
        QVERIFY(ws().deviceId);
        QVERIFY(!ws().enrollmentError);
        const Json posts = _server->requestsTo("/api/devices", "POST");
        QCOMPARE(static_cast<int>(posts.size()), 1);
        QVERIFY(_rig->vault["zorv." + ws().deviceKey() + ".enrollment"] ==
                posts[0]["json"]["enrollment"]);
    }

    void secretTheVaultWouldNotTakeStaysInMemory() {
        _rig->failWrites = true;
        awaitTask(ws().signIn("tech@zorv.test", "tech-password"));
        QVERIFY(ws().deviceId);
        const std::string key = ws().deviceKey();
        const Json first = _server->requestsTo("/api/devices", "POST").at(0)["json"]["enrollment"];
        QVERIFY(!ws().preferences().contains(key + ".enrollment"));
        // count() looks without touching the map, whereas the [] used elsewhere would insert an
        // empty entry.
        QVERIFY(!_rig->vault.count("zorv." + key + ".enrollment"));

        // Enrolling again in this run sends the same secret and now stores it.
        _rig->failWrites = false;
        // With a stored device id there would be nothing to enrol. Removing it makes enroll() send
        // a second request.
        ws().preferences().remove(key);
        awaitTask(ws().enroll());
        const Json posts = _server->requestsTo("/api/devices", "POST");
        QCOMPARE(static_cast<int>(posts.size()), 2);
        QVERIFY(posts[1]["json"]["enrollment"] == first);
        QVERIFY(_rig->vault["zorv." + key + ".enrollment"] == first);
    }

    void secretLeftInThePreferencesWinsAndMovesIntoTheVault() {
        // Written out by hand, because the preference has to be in place before the sign-in that
        // sets the user id.
        const std::string key = "device." + _server->base() + ".acc-tech.enrollment";
        // Two different secrets for the same device. The one from the preferences must be sent,
        // replace the one in the vault and then disappear from the preferences.
        _rig->vault["zorv." + key] = "OlderSecretInTheVault0";
        ws().preferences().set(key, "SecretLastSentToServer");
        awaitTask(ws().signIn("tech@zorv.test", "tech-password"));
        const Json posts = _server->requestsTo("/api/devices", "POST");
        QVERIFY(posts.at(0)["json"]["enrollment"] == "SecretLastSentToServer");
        QVERIFY(_rig->vault["zorv." + key] == "SecretLastSentToServer");
        QVERIFY(!ws().preferences().contains(key));
    }

    void refusedEnrolmentKeepsTheUserSignedIn() {
        _server->script(
            "POST", "/api/devices",
            Json::array({{{"status", 403}, {"body", {{"error", "Device limit reached."}}}}}));
        awaitTask(ws().signIn("tech@zorv.test", "tech-password"));
        QCOMPARE(ws().userId, "acc-tech");
        QCOMPARE(ws().workspaceId, "ws-demo");
        QVERIFY(!ws().deviceId);
        QCOMPARE(ws().enrollmentError, "Device limit reached.");
        QVERIFY(!ws().presenceChannel);

        // So does a start-up whose enrolment is refused.
        _server->script(
            "POST", "/api/devices",
            Json::array({{{"status", 403}, {"body", {{"error", "Device limit reached."}}}}}));
        // Makes sure the restarted workspace finds no device id, so that its start-up has to enrol
        // and meets the scripted refusal.
        ws().preferences().remove(ws().deviceKey());
        _rig->make();
        awaitTask(ws().initialize());
        QCOMPARE(ws().userId, "acc-tech");
        // A refused enrolment must not be taken for a failure to restore the sign-in.
        QVERIFY(!ws().restoreError);
    }

    void refusedEnrolmentIsRetriedLater() {
        zorv::ManualClock clock;
        // In place before the sign-in, so the retry timer is set on this clock and can be released
        // by advance().
        zorv::ClockOverride use(clock);
        // Only one answer is scripted, so the retry reaches the server's normal handling.
        _server->script(
            "POST", "/api/devices",
            Json::array({{{"status", 503}, {"body", {{"error", "Service unavailable."}}}}}));
        awaitTask(ws().signIn("tech@zorv.test", "tech-password"));
        QVERIFY(!ws().deviceId);
        QVERIFY(waitFor([&] { return clock.pendingCount() > 0; }));
        clock.advance(60'000);
        QVERIFY(waitFor([this] { return ws().deviceId && ws().presenceChannel; }));
        QVERIFY(!ws().enrollmentError);
        // One refused request and one retry: a minute of virtual time must not lead to more.
        QCOMPARE(static_cast<int>(_server->requestsTo("/api/devices", "POST").size()), 2);
    }

    void resumeReconnectsOnlyAfterSilence() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        signInHost();
        // Any frame counts as a sign of life here, even this text that would not reset the
        // back-off.
        push("hello");
        QVERIFY(waitFor([this] { return ws().lastPresenceMessageAt.has_value(); }));
        clock.advance(10'000);
        const int before = static_cast<int>(_server->requestsTo("/ws").size());
        ws().resumePresence();
        QTest::qWait(200);
        QCOMPARE(static_cast<int>(_server->requestsTo("/ws").size()), before);

        // Silent for 30 s (the server's answers to pings would count as heard).
        ws().lastPresenceMessageAt = clock.nowMs() - 30'000;
        ws().resumePresence();
        QVERIFY(waitFor([&] {
            return static_cast<int>(_server->requestsTo("/ws").size()) == before + 1 &&
                   connections().size() == 1 && ws().presenceChannel;
        }));
    }

private:
    // Reads the rig at each call, so it is valid only between init() and the reset in cleanup().
    Workspace& ws() { return *_rig->workspace; }

    // Returns with one connection that both the server and the app regard as open, which
    // dropAndMeasure() relies on. A failed check leaves only this helper.
    void signInHost() {
        awaitTask(ws().signIn("tech@zorv.test", "tech-password"));
        QVERIFY(ws().deviceId);
        QVERIFY(waitFor([this] { return connections().size() == 1 && ws().presenceChannel; }));
    }

    // The server's view, which can lag behind the app's, so tests poll it with waitFor().
    Json connections() {
        return _server->call("GET", QStringLiteral("/_test/presence"))["connections"];
    }

    // The frames of the newest socket.
    QStringList lastFrames() {
        const Json sockets = _server->call("GET", QStringLiteral("/_test/sockets"));
        QStringList out;
        if (sockets.empty())
            return out;
        // Entries that are not text are skipped, as callers compare or parse strings.
        for (const Json& f : sockets.back()["frames"])
            if (f.is_string())
                out.append(QString::fromStdString(f.get<std::string>()));
        return out;
    }

    // Gives an empty object while the newest socket has sent no auth frame, so that callers can
    // poll it with contains(). Frames that do not parse are passed over.
    Json lastAuth() {
        for (const QString& frame : lastFrames()) {
            auto value = zorv::json::tryParse(frame.toStdString());
            if (value && zorv::json::string(*value, "type") == "auth")
                return *value;
        }
        return Json::object();
    }

    void push(const Json& frame) {
        _server->call("POST", QStringLiteral("/_test/push"), {{"socket", "all"}, {"frame", frame}});
    }

    // Drops the presence socket with `code` and gives the reconnect delay the app chose.
    std::int64_t dropAndMeasure(zorv::ManualClock& clock, int code) {
        // There must be exactly one connection, otherwise it would be unclear which one to drop;
        // -1 reports this.
        const Json c = connections();
        if (c.size() != 1)
            return -1;
        _server->call("POST", QStringLiteral("/_test/close-socket"),
                      {{"socket", c[0]["socket"]}, {"code", code}});
        // Waits until the reconnect timer is the only one pending. The heartbeat of the dropped
        // connection must be gone, or the first delay in the list could belong to it.
        if (!waitFor([&] { return ws().presenceReconnectTimer && clock.pendingCount() == 1; }))
            return -1;
        return clock.pendingDelays().front();
    }

    // Declared before the rig, so it is destroyed after it and outlives the workspace that talks
    // to it.
    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<WorkspaceRig> _rig;
    // Collected across all tests, since the output is searched once, at the end of the run.
    std::set<std::string> _secrets;
};

// No widget is involved, so an event loop without a GUI is enough.
QTEST_GUILESS_MAIN(TestPresence)
#include "tst_presence.moc"
