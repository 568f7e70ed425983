// The workspace state over the real HTTP stack against the real development server: start-up
// restore with its retries, scope checks around switching, rows, settings and sign-out. The
// vault is the program's end of the host channel, scripted.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

#include "app/host_channel.h"
#include "app/preferences.h"
#include "app/state.h"
#include "common/messenger.h"
#include "tests/support/api_failure.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"

using zorv::ApiException;
using zorv::Workspace;
using zorv::test::awaitTask;
using zorv::test::DevServerProcess;
using zorv::test::failureOf;
using zorv::test::FakeHostProgram;
using zorv::test::TaskProbe;
using Json = nlohmann::ordered_json;

// Test data columns travel through Qt's meta-type system, so addColumn<Json> and QFETCH(Json, ...)
// need this declaration.
Q_DECLARE_METATYPE(Json)

namespace {

// A row without an id gives an empty string instead of throwing, so a malformed row shows up as a
// failed comparison.
std::string idOf(const Json& row) {
    return row.value("id", "");
}

// Keeps the order of the rows, so comparing with a list of ids checks order and count as well as
// content.
std::vector<std::string> idsOf(const std::vector<Json>& rows) {
    std::vector<std::string> ids;
    for (const Json& row : rows)
        ids.push_back(idOf(row));
    return ids;
}

}  // namespace

class TestWorkspace : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest calls this once. The server process then serves the whole class, and init() resets it
    // before each test function and each data row.
    void initTestCase() {
        _server =
            std::make_unique<DevServerProcess>(zorv::test::testFixture("workspace/fixture.json"));
    }
    // Builds the message pair first, since the scripted program and the app's channel each take
    // one end of it. The answer for vault.delete is set here because a sign-out asks for it;
    // vault.read is scripted per test, mostly by makeWorkspace().
    void init() {
        _server->reset();
        _dir = std::make_unique<QTemporaryDir>();
        _messengers = std::make_unique<zorv::MessengerPair>(zorv::test::eventLoopPost());
        _program = std::make_unique<FakeHostProgram>(_messengers->programEnd());
        _channel = std::make_unique<zorv::HostChannel>(_messengers->appEnd());
        _program->script("vault.delete", FakeHostProgram::Answer::value(nullptr));
    }
    // Tears down in the reverse order of use: the workspace holds a raw pointer to the channel,
    // and the channel and the program were built on the two ends of the pair. The server is left
    // running for the next test.
    void cleanup() {
        _workspace.reset();
        _channel.reset();
        _program.reset();
        _messengers.reset();
        _dir.reset();
    }

    // ---- start-up ----

    void restoreRetries_data() {
        QTest::addColumn<Json>("answers");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("restoreError");
        // The expected pauses in milliseconds between attempts. Their number also fixes the number
        // of requests: n waits mean n + 1 calls to /api/me.
        QTest::addColumn<std::vector<std::int64_t>>("waits");
        const Json unavailable = {{"status", 503}, {"body", {{"error", "Service unavailable."}}}};
        // Just two answers are scripted; once they are used up, the third request gets the
        // server's normal profile.
        QTest::newRow("503, 503, then 200") << Json::array({unavailable, unavailable}) << true << ""
                                            << std::vector<std::int64_t>{1000, 3000};
        // The attempts run at once and then after 1000, 3000 and 8000 ms. The fourth 503 ends the
        // series, and its text becomes the restore error.
        QTest::newRow("503 four times")
            << Json::array({unavailable, unavailable, unavailable, unavailable}) << false
            << "Service unavailable." << std::vector<std::int64_t>{1000, 3000, 8000};
        // A refusal of the token is final: no wait follows, and the error text of the answer must
        // not reach restoreError.
        QTest::newRow("401: signed out without a banner")
            << Json::array({{{"status", 401}, {"body", {{"error", "Sign in again."}}}}}) << false
            << "" << std::vector<std::int64_t>{};
        QTest::newRow("403: signed out without a banner")
            << Json::array({{{"status", 403}, {"body", {{"error", "Forbidden."}}}}}) << false << ""
            << std::vector<std::int64_t>{};
        QTest::newRow("500 is not retried")
            << Json::array({{{"status", 500}, {"body", {{"error", "Internal server error."}}}}})
            << false << "Internal server error." << std::vector<std::int64_t>{};
        // The call succeeds, but the user has nothing besides an id and there is no workspace, so
        // it must count as signed out, with neither a retry nor an error.
        QTest::newRow("200 without a profile is no banner")
            << Json::array({{{"status", 200}, {"body", {{"user", {{"id", "x"}}}}}}}) << false << ""
            << std::vector<std::int64_t>{};
    }
    void restoreRetries() {
        QFETCH(Json, answers);
        QFETCH(bool, signedIn);
        QFETCH(QString, restoreError);
        QFETCH(std::vector<std::int64_t>, waits);
        zorv::ManualClock clock;
        // Has to be in place before the workspace starts, so that its retry timers land on the
        // manual clock and can be read through pendingDelays().
        zorv::ClockOverride use(clock);
        _server->script("GET", "/api/me", answers);
        // A viewer: no device enrolment, so the restore's waits are the only timers to drive.
        makeWorkspace(_server->token("acc-viewer"));
        TaskProbe<void> start(_workspace->initialize());
        // The HTTP is real; only the waits between attempts run in virtual time. Each wait must
        // hold the next attempt back until its full length has passed.
        for (std::size_t k = 0; k < waits.size(); ++k) {
            const std::int64_t wait = waits[k];
            // Waits in real time until attempt k + 1 has reached the server and its failure has
            // set the next timer. Advancing the clock before that timer exists would leave it
            // waiting for its full length afterwards.
            QTRY_VERIFY_WITH_TIMEOUT(_server->requestsTo("/api/me").size() == k + 1 &&
                                         clock.pendingDelays().size() > 0 &&
                                         clock.pendingDelays().front() == wait,
                                     10000);
            // For a wait of 1000 the clock moves 999 and real time runs 50 ms, so that a premature
            // request could show up in the log. The last millisecond then releases the next
            // attempt.
            clock.advance(wait - 1);
            QTest::qWait(50);
            QCOMPARE(_server->requestsTo("/api/me").size(), k + 1);
            clock.advance(1);
        }
        QTRY_VERIFY_WITH_TIMEOUT(start.done(), 10000);
        QVERIFY2(!start.failed(), start.errorText().c_str());
        QVERIFY(_workspace->initialized);
        QCOMPARE(_workspace->api.token.has_value(), signedIn);
        QCOMPARE(_workspace->user.has_value(), signedIn);
        QCOMPARE(QString::fromStdString(_workspace->restoreError.value_or("")), restoreError);
        // Counted again at the end, which catches one more attempt after the last expected wait.
        QCOMPARE(static_cast<int>(_server->requestsTo("/api/me").size()),
                 static_cast<int>(waits.size()) + 1);
        if (signedIn) {
            QCOMPARE(_workspace->workspaceId, "ws-demo");
            QCOMPARE(_workspace->homeWorkspaceId, "ws-demo");
            QCOMPARE(_workspace->userId, "acc-viewer");
            QCOMPARE(idsOf(_workspace->devices), std::vector<std::string>{"dev-demo-1"});
        } else {
            QVERIFY(_workspace->devices.empty());
            // The vault keeps the token, so the next start tries again.
            QVERIFY(_program->callsOf("vault.delete").empty());
        }
    }

    void signedOutPreferenceSkipsTheVault() {
        {
            // The inner block destroys this object before makeWorkspace() opens the same file, so
            // the workspace starts from what was stored here.
            zorv::Preferences prefs(prefsPath());
            prefs.set("signed-out." + _server->base(), true);
        }
        // The vault is given a valid token on purpose: staying signed out can then come from the
        // preference alone, and vault.read must not even be called.
        makeWorkspace(_server->token("acc-owner"));
        awaitTask(_workspace->initialize());
        QVERIFY(_program->callsOf("vault.read").empty());
        QVERIFY(!_workspace->user);
        QVERIFY(_workspace->initialized);
    }

    void failingVaultStartsSignedOut() {
        _program->script("vault.read", FakeHostProgram::Answer::error("VAULT_ERROR", "locked"));
        // Without scriptVault=false the helper would script vault.read again, with a null answer,
        // and replace the error set above.
        makeWorkspace(std::nullopt, /*scriptVault=*/false);
        awaitTask(_workspace->initialize());
        QVERIFY(_workspace->initialized);
        QVERIFY(!_workspace->api.token);
        // A locked vault counts as having no token; it is not reported as a failed restore.
        QVERIFY(!_workspace->restoreError);
    }

    // A stored plain-HTTP address to another host is not where the token may go.
    void storedInsecureServerIsNotUsed() {
        {
            zorv::Preferences prefs(prefsPath());
            prefs.set("server", "http://example.com");
        }
        makeWorkspace(std::nullopt, false);
        _program->script("vault.read", FakeHostProgram::Answer::value(nullptr));
        awaitTask(_workspace->initialize());
        // The stored address is passed over, and the base given in the options stays in use.
        QCOMPARE(_workspace->api.baseAddress, _server->base());
    }

    void rememberedWorkspace_data() {
        QTest::addColumn<QString>("remembered");
        QTest::addColumn<QString>("landed");
        QTest::addColumn<bool>("forgotten");
        // ws-lab is not the home workspace, so landing there needs the workspace header, and the
        // preference stays.
        QTest::newRow("a member workspace") << "ws-lab"
                                            << "ws-lab" << false;
        // The restore falls back to the home workspace, sends no header and removes the stale
        // preference, so the next start does not try ws-gone again.
        QTest::newRow("no longer a member") << "ws-gone"
                                            << "ws-demo" << true;
    }
    void rememberedWorkspace() {
        QFETCH(QString, remembered);
        QFETCH(QString, landed);
        QFETCH(bool, forgotten);
        // The choice is stored per server and per account, so one account's last workspace does
        // not carry over to another.
        const std::string key = "workspace." + _server->base() + ".acc-owner";
        {
            zorv::Preferences prefs(prefsPath());
            prefs.set(key, remembered.toStdString());
        }
        makeWorkspace(_server->token("acc-owner"));
        awaitTask(_workspace->initialize());
        QCOMPARE(QString::fromStdString(_workspace->workspaceId.value_or("")), landed);
        QCOMPARE(_workspace->homeWorkspaceId, "ws-demo");
        QCOMPARE(_workspace->api.workspaceHeader.has_value(), !forgotten);
        QCOMPARE(_workspace->preferences().contains(key), !forgotten);
    }

    void twoStepDeadlineFromTheServer() {
        makeWorkspace(_server->token("acc-owner"));
        awaitTask(_workspace->initialize());
        QVERIFY(_workspace->twoStepDeadline);
        QCOMPARE(_workspace->twoStepDeadline->toMSecsSinceEpoch(), 1700000000000LL);
    }

    // ---- rows ----

    void viewerGetsNoTeamOrAuditCalls() {
        makeWorkspace(_server->token("acc-viewer"));
        awaitTask(_workspace->initialize());
        QVERIFY(_workspace->user);
        QVERIFY(_workspace->members.empty() && _workspace->events.empty());
        QVERIFY(_server->requestsTo("/api/team").empty());
        QVERIFY(_server->requestsTo("/api/audit").empty());
        QVERIFY(!_workspace->vpn().scope());  // viewers have no VPN access
        // The owner does get both.
        _server->clearRequests();
        // Replaces the viewer's workspace with one for the owner and scripts the vault anew; the
        // server and the preferences file stay the same.
        makeWorkspace(_server->token("acc-owner"));
        awaitTask(_workspace->initialize());
        QCOMPARE(_workspace->members.size(), 3u);
        QCOMPARE(idsOf(_workspace->events), std::vector<std::string>{"ev-1"});
    }

    // Without a workspace id the recent connections are not asked for and keep their rows.
    void noWorkspaceIdKeepsConnections() {
        _server->script("GET", "/api/me",
                        Json::array({{{"status", 200},
                                      {"body",
                                       {{"user", {{"id", "acc-owner"}, {"role", "owner"}}},
                                        {"workspace", {{"name", "Legacy"}}}}}}}));
        makeWorkspace(_server->token("acc-owner"));
        awaitTask(_workspace->initialize());
        QVERIFY(_workspace->user);
        QVERIFY(!_workspace->workspaceId);
        QVERIFY(_server->requestsTo("/api/recent-connections").empty());
        // An owner normally has a VPN scope, as the switch test shows, so here it is the missing
        // workspace id that keeps it empty.
        QVERIFY(!_workspace->vpn().scope());
        // Rows that do not depend on the workspace id are still loaded.
        QVERIFY(!_workspace->devices.empty());
    }

    // A refresh whose answers arrive after a switch fills no row of the new workspace and
    // announces nothing.
    void lateRefreshAfterSwitchChangesNothing() {
        // A viewer has no presence connection, whose messages would announce changes too.
        signIn("acc-viewer");
        // A single answer, held back for 1500 ms. The refresh takes it, and the switch's own
        // request for devices then gets the server's normal rows. The id "stale" would give the
        // old answer away if it were applied.
        _server->script(
            "GET", "/api/devices",
            Json::array({{{"status", 200},
                          {"body", {{"devices", {{{"id", "stale"}, {"org", "ws-demo"}}}}}},
                          {"delayMs", 1500}}}));
        TaskProbe<void> late(_workspace->refresh());
        // The refresh has to reach the server first; otherwise the switch could pick up the
        // delayed answer and the test would check the wrong request.
        QTRY_COMPARE_WITH_TIMEOUT(_server->requestsTo("/api/devices").size(), 1u, 5000);
        awaitTask(_workspace->switchWorkspace("ws-lab"));
        QCOMPARE(_workspace->workspaceId, "ws-lab");
        // The lab's own rows (other tests may have enrolled devices there too).
        const std::vector<Json> labDevices = _workspace->devices;
        QVERIFY(!idsOf(labDevices).empty());
        for (const Json& row : labDevices)
            QVERIFY(row.value("org", "") == "ws-lab");
        // Proves that the switch really finished while the old answer was still on its way.
        // Without this overlap the checks below would say nothing.
        QVERIFY(!late.done());
        // Created after the switch, so that the switch's own announcements are not counted.
        QSignalSpy announced(_workspace.get(), &Workspace::changed);
        QTRY_VERIFY_WITH_TIMEOUT(late.done(), 10000);
        // Lets queued events run before the count, so that a late announcement could not slip past
        // it.
        zorv::test::drainEvents();
        QVERIFY2(!late.failed(), late.errorText().c_str());
        QCOMPARE(announced.count(), 0);
        QVERIFY(_workspace->devices == labDevices);
        QCOMPARE(idsOf(_workspace->sessions), std::vector<std::string>{"s-lab"});
    }

    // ---- switching ----

    void switchMovesAndComesBack() {
        signIn("acc-owner");
        QSignalSpy announced(_workspace.get(), &Workspace::changed);
        // The check inside the handler runs just while switching is set. This flag shows that such
        // a moment was announced at all; otherwise the check could pass without having run.
        bool sawSwitching = false;
        connect(_workspace.get(), &Workspace::changed, this, [&] {
            if (_workspace->switching) {
                sawSwitching = true;
                QVERIFY(!_workspace->vpn().scope());  // withdrawn while switching
            }
        });
        awaitTask(_workspace->switchWorkspace("ws-lab"));
        QVERIFY(sawSwitching);
        QVERIFY(!_workspace->switching);
        QCOMPARE(_workspace->workspaceName, "Zorv Lab");
        // Away from home the workspace is named in a header on each request, and the choice is
        // remembered for the next start.
        QCOMPARE(_workspace->api.workspaceHeader, "ws-lab");
        QCOMPARE(_workspace->vpn().scope()->workspaceId, "ws-lab");
        QCOMPARE(_workspace->preferences().string("workspace." + _server->base() + ".acc-owner"),
                 "ws-lab");

        // Switching to the current one does nothing.
        const int before = announced.count();
        awaitTask(_workspace->switchWorkspace("ws-lab"));
        QCOMPARE(announced.count(), before);

        // Home again: later requests carry no workspace header.
        awaitTask(_workspace->switchWorkspace("ws-demo"));
        // The home workspace is what the server assumes without a header, so coming back clears
        // the value and does not set it to ws-demo.
        QVERIFY(!_workspace->api.workspaceHeader);
        _server->clearRequests();
        awaitTask(_workspace->refresh());
        Json log = _server->requestsTo("/api/devices");
        QCOMPARE(log.size(), 1u);
        QVERIFY(!log[0]["headers"].contains("x-zorv-workspace"));
    }

    void switchRefusedWhenTheServerAnswersForAnother() {
        signIn("acc-owner");
        // Plays a server that ignores the workspace header: asked for ws-lab, it still answers
        // with ws-demo.
        _server->script(
            "GET", "/api/me",
            Json::array({{{"status", 200},
                          {"body",
                           {{"user", {{"id", "acc-owner"}, {"role", "owner"}}},
                            {"workspace", {{"id", "ws-demo"}, {"name", "Dana's workspace"}}}}}}}));
        auto failure = failureOf(_workspace->switchWorkspace("ws-lab"));
        QVERIFY(failure);
        // The server answered 200, so this 409 is raised by the workspace itself when the id in
        // the profile is not the one it asked for.
        QCOMPARE(failure->status, 409);
        QCOMPARE(failure->message, "This server does not support switching workspaces.");
        // The refusal leaves the old workspace in place with its rows, and the switching flag is
        // lowered again.
        QCOMPARE(_workspace->workspaceId, "ws-demo");
        QVERIFY(!_workspace->switching);
        QVERIFY(!_workspace->devices.empty());
    }

    // A sign-out while the switch waits for the profile: the switch applies nothing.
    void switchDropsItsResultWhenSignedOutMeanwhile() {
        signIn("acc-owner");
        // The 800 ms keep the switch waiting for its profile long enough for a whole sign-out. The
        // answer itself is a valid one for ws-lab, so nothing but the sign-out can be the reason
        // to drop it.
        _server->script("GET", "/api/me",
                        Json::array({{{"status", 200},
                                      {"body",
                                       {{"user", {{"id", "acc-owner"}, {"role", "admin"}}},
                                        {"workspace", {{"id", "ws-lab"}, {"name", "Zorv Lab"}}}}},
                                      {"delayMs", 800}}}));
        TaskProbe<void> switching(_workspace->switchWorkspace("ws-lab"));
        QTRY_COMPARE_WITH_TIMEOUT(_server->requestsTo("/api/me").size(), 1u, 5000);
        awaitTask(_workspace->signOut());
        QTRY_VERIFY_WITH_TIMEOUT(switching.done(), 5000);
        // Applying the late profile would bring back a user, the ws-lab id and the header; each
        // must stay empty although the switch has run to its end.
        QVERIFY(!_workspace->user);
        QVERIFY(!_workspace->workspaceId);
        QVERIFY(!_workspace->api.workspaceHeader);
        QVERIFY(!_workspace->switching);
        QVERIFY(_workspace->devices.empty());
    }

    // ---- sessions, devices, onboarding ----

    void openViewerSessionsNeedARecentConnection() {
        signIn("acc-owner");
        QCOMPARE(idsOf(_workspace->openViewerSessions()), std::vector<std::string>{"s-open"});
        _server->clearRequests();
        // An id that is not among the open viewer sessions ends the call early. The whole request
        // log is checked, so no other call may go out either.
        awaitTask(_workspace->endPreviousViewerSession("s-unlisted"));
        QVERIFY(_server->requests().empty());
        awaitTask(_workspace->endPreviousViewerSession("s-open"));
        QCOMPARE(_server->requestsTo("/api/sessions/s-open/end", "POST").size(), 1u);
        // The ended session also leaves the local list, with no refresh called by the test.
        QVERIFY(_workspace->openViewerSessions().empty());
    }

    void updateDeviceEncodesTheId() {
        signIn("acc-owner");
        awaitTask(_workspace->updateDevice("dev-demo-1", Json{{"name", "Reception"}}));
        QVERIFY(_workspace->devices.at(0)["name"] == "Reception");
        // The id has to stay one path segment: the slash becomes %2F while the dots remain. Sent
        // as it is, "../sessions" could resolve to /api/sessions, another resource.
        auto failure = failureOf(_workspace->updateDevice("../sessions", Json{{"name", "x"}}));
        QVERIFY(failure);
        // The encoded id reaches the server as an unknown device, and its 404 comes back as the
        // failure.
        QCOMPARE(failure->status, 404);
        QCOMPARE(_server->requestsTo("/api/devices/..%2Fsessions", "PATCH").size(), 1u);
    }

    void onboarding() {
        signIn("acc-new");
        QVERIFY(_workspace->needsOnboarding());
        awaitTask(_workspace->completeOnboarding("Laptop", "Nour", "Nour's workspace"));
        QVERIFY(!_workspace->needsOnboarding());
        QCOMPARE(_workspace->workspaceName, "Nour's workspace");
        QCOMPARE(_workspace->teamName(), QStringLiteral("Nour"));
        Json sent = _server->requestsTo("/api/onboarding", "PATCH").at(0)["json"];
        // Filled in the order in which the request must carry its keys: Json is the ordered type
        // and the comparison below is made on the dumped text, so a changed order fails too.
        Json expected = Json::object();
        expected["name"] = "Nour";
        expected["workspace"] = "Nour's workspace";  // an owner names the workspace
        expected["deviceName"] = "Laptop";
        // The device id is expected just when this workspace has one, because the field is left
        // out of the request otherwise.
        if (_workspace->deviceId)
            expected["deviceId"] = *_workspace->deviceId;
        expected["purpose"] = "both";
        // Follows the workspace's current language flag, so the test does not depend on which
        // language it starts with.
        expected["locale"] = _workspace->arabic ? "ar" : "en";
        QCOMPARE(sent.dump(), expected.dump());
    }

    void teamName_data() {
        QTest::addColumn<QString>("workspace");
        QTest::addColumn<bool>("arabic");
        QTest::addColumn<QString>("team");
        // The default name is not cut like a possessive one; it maps to a fixed phrase in the
        // current language.
        QTest::newRow("default") << "Your workspace" << false << "Your team";
        QTest::newRow("default, Arabic") << "Your workspace" << true << "فريقك";
        // The ending "'s workspace" is taken off, which leaves the owner's name; a name without it
        // is used whole.
        QTest::newRow("possessive") << "Dana's workspace" << false << "Dana";
        QTest::newRow("plain") << "Zorv Lab" << false << "Zorv Lab";
    }
    void teamName() {
        QFETCH(QString, workspace);
        QFETCH(bool, arabic);
        QFETCH(QString, team);
        // A workspace without options is enough here, since the team name is worked out from the
        // two fields set below.
        Workspace state;
        state.workspaceName = workspace.toStdString();
        state.arabic = arabic;
        QCOMPARE(state.teamName(), team);
    }

    void needsOnboardingOnlyForZero_data() {
        QTest::addColumn<Json>("user");
        QTest::addColumn<bool>("needs");
        // The number 0 is the one value that asks for onboarding. A missing field or a boolean
        // false does not, so a plain test for a falsy value would be wrong.
        QTest::newRow("0") << Json{{"onboarding_complete", 0}} << true;
        QTest::newRow("absent") << Json{{"id", "a"}} << false;
        QTest::newRow("false") << Json{{"onboarding_complete", false}} << false;
        QTest::newRow("1") << Json{{"onboarding_complete", 1}} << false;
    }
    void needsOnboardingOnlyForZero() {
        QFETCH(Json, user);
        QFETCH(bool, needs);
        Workspace state;
        state.user = user;
        QCOMPARE(state.needsOnboarding(), needs);
    }

    // ---- run ----

    void runKeepsOneActionAndItsError() {
        makeWorkspace(std::nullopt, false);
        int ran = 0;
        // The task runs up to its sleep before run() returns, which is why busy can be checked
        // straight away. The sleep keeps the first action open while the second one is tried.
        TaskProbe<bool> first(_workspace->run([&]() -> QCoro::Task<void> {
            ++ran;
            co_await zorv::async::sleep(200);
            throw ApiException("Device not found.", 404);
        }));
        QVERIFY(_workspace->busy);
        const bool second = awaitTask(_workspace->run([&]() -> QCoro::Task<void> {
            ++ran;
            co_return;
        }));
        // A second action is turned away, not queued: its body does not run, and ran stays at 1.
        QVERIFY(!second);
        QTRY_VERIFY_WITH_TIMEOUT(first.done(), 5000);
        QVERIFY(!first.failed());
        // The exception does not leave run(): the task ends normally with false, and the message
        // is kept in error for display.
        QVERIFY(!first.value());
        QCOMPARE(ran, 1);
        QCOMPARE(_workspace->error, "Device not found.");
        QVERIFY(!_workspace->busy);
        // The next action that succeeds clears the error of the one before.
        QVERIFY(awaitTask(_workspace->run([]() -> QCoro::Task<void> { co_return; })));
        QVERIFY(!_workspace->error);
    }

    // ---- settings and sign-out ----

    void settingsRefusesBadServersButAnnouncesTheme_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("plain http elsewhere") << "http://example.com";
        QTest::newRow("credentials") << "https://user:pw@zorv.example";
        QTest::newRow("query") << "https://zorv.example/?a=1";
        QTest::newRow("fragment") << "https://zorv.example/#x";
        QTest::newRow("251 characters") << "https://zorv.example/" + QString(230, u'a');
        QTest::newRow("no host") << "https://";
    }
    void settingsRefusesBadServersButAnnouncesTheme() {
        QFETCH(QString, server);
        makeWorkspace(std::nullopt, false);
        QSignalSpy announced(_workspace.get(), &Workspace::changed);
        // Both fields go into one change, to show that a refused server does not undo the theme:
        // dark is applied, stored and announced once, and the failure is still reported.
        Workspace::SettingsChange change;
        change.dark = true;
        change.server = server.toStdString();
        auto failure = failureOf(_workspace->settings(change));
        QVERIFY(failure);
        QCOMPARE(failure->status, 400);
        QCOMPARE(failure->message,
                 "Use a secure HTTPS address, or localhost for development, "
                 "without credentials or a query.");
        QVERIFY(_workspace->dark);
        QCOMPARE(_workspace->preferences().boolean("dark"), true);
        QCOMPARE(announced.count(), 1);
        QCOMPARE(_workspace->api.baseAddress, _server->base());
    }

    void settingsWithAServerSignsOut() {
        signIn("acc-owner");
        // Read before the change, because the sign-out marker and the vault key below belong to
        // the address being left, not to the new one.
        const std::string oldBase = _server->base();
        Workspace::SettingsChange change;
        // The outer spaces and the final slash have to be gone from the address that is used and
        // stored. Plain HTTP is accepted here because the host is localhost.
        change.server = "  http://localhost:" + std::to_string(_server->port()) + "/  ";
        awaitTask(_workspace->settings(change));
        QCOMPARE(_server->requestsTo("/api/auth/logout", "POST").size(), 1u);
        QVERIFY(!_workspace->user && !_workspace->api.token);
        QCOMPARE(_workspace->api.baseAddress,
                 "http://localhost:" + std::to_string(_server->port()));
        QCOMPARE(_workspace->preferences().string("server"), _workspace->api.baseAddress);
        // Marks the old server as signed out, which makes a later start against it skip the vault.
        QCOMPARE(_workspace->preferences().boolean("signed-out." + oldBase), true);
        QCOMPARE(_program->callsOf("vault.delete").size(), 1u);
        QVERIFY(_program->callsOf("vault.delete")[0].arguments ==
                Json({{"key", "zorv.token." + oldBase}}));
        QVERIFY(!_workspace->error);
    }

    void signOutWhileUnreachableStillClears() {
        signIn("acc-owner");
        // The server cannot confirm the logout. Local state must be cleared anyway, and the
        // failure is shown through error.
        _server->script("POST", "/api/auth/logout", Json::array({{{"status", 503}}}));
        awaitTask(_workspace->signOut());
        QVERIFY(!_workspace->user && !_workspace->api.token && _workspace->devices.empty());
        QVERIFY(_workspace->error);
        // An explicit sign-out deletes the stored token even when the server fails, unlike a
        // failed restore, which keeps it for the next start.
        QCOMPARE(_program->callsOf("vault.delete").size(), 1u);
        QVERIFY(!_workspace->signingOut);
    }

    // ---- disposal ----

    void disposeDuringRestoreChangesNothing() {
        // Holds back the normal answer, so that the profile arrives after dispose() and would sign
        // the user in if it were still applied.
        _server->delay("GET", "/api/me", 800);
        makeWorkspace(_server->token("acc-owner"));
        TaskProbe<void> start(_workspace->initialize());
        QTRY_COMPARE_WITH_TIMEOUT(_server->requestsTo("/api/me").size(), 1u, 5000);
        QSignalSpy announced(_workspace.get(), &Workspace::changed);
        _workspace->dispose();
        QTRY_VERIFY_WITH_TIMEOUT(start.done(), 5000);
        // Longer than the 800 ms delay, so the late answer has had its chance to change something
        // before the checks.
        QTest::qWait(1000);
        QCOMPARE(announced.count(), 0);
        QVERIFY(!_workspace->user);
        // Even a failed restore sets this flag; after dispose() it has to stay unset, since
        // nothing may be written to the workspace any more.
        QVERIFY(!_workspace->initialized);
        // The server process outlives this test, so the delay is taken off again.
        _server->delay("GET", "/api/me", 0);
    }

private:
    // Tests that store a preference ahead of start-up and makeWorkspace() both use this path,
    // which is how the workspace gets to see the value.
    QString prefsPath() const { return _dir->filePath(QStringLiteral("preferences.json")); }

    // Drops the previous workspace first, so that two of them do not share the channel and the
    // preferences file. No token is scripted as a null answer from the vault. Pass
    // scriptVault=false when the test scripts vault.read itself. The restore does not start until
    // initialize() is called.
    void makeWorkspace(std::optional<std::string> token, bool scriptVault = true) {
        _workspace.reset();
        if (scriptVault) {
            _program->script("vault.read",
                             FakeHostProgram::Answer::value(token ? Json(*token) : Json(nullptr)));
        }
        zorv::WorkspaceOptions options;
        options.host = _channel.get();
        options.preferencesPath = prefsPath();
        options.base = _server->base();
        _workspace = std::make_unique<Workspace>(options);
    }

    // Signs in through the normal restore with a token from the vault. The request log is cleared
    // last, so counts in the calling test start from zero.
    void signIn(const std::string& account) {
        makeWorkspace(_server->token(account));
        awaitTask(_workspace->initialize());
        QVERIFY(_workspace->user);
        _server->clearRequests();
    }

    // Declared in the order they are built; destruction runs backwards, so the workspace goes
    // before the channel it points to.
    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<zorv::MessengerPair> _messengers;
    std::unique_ptr<FakeHostProgram> _program;
    std::unique_ptr<zorv::HostChannel> _channel;
    std::unique_ptr<Workspace> _workspace;
};

QTEST_GUILESS_MAIN(TestWorkspace)
#include "tst_workspace.moc"
