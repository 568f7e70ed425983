// Sign-in operations against the real development server: challenges sent back unchanged,
// the token written only through the vault with the signed-out flag around it, provider
// sign-in with the server playing the provider, address checks and sign-out.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QUrlQuery>

#include <memory>
#include <optional>

#include "app/preferences.h"
#include "common/json.h"
#include "tests/support/api_failure.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/workspace_rig.h"

using zorv::ApiException;
using zorv::Workspace;
using zorv::test::awaitTask;
using zorv::test::DevServerProcess;
using zorv::test::failureOf;
using zorv::test::WorkspaceRig;
using Json = nlohmann::ordered_json;

namespace {

// A GET as a browser would send it, without following redirects: status and Location.
std::pair<int, QUrl> visit(const QUrl& url) {
    // The manager, the reply and the loop are all local, so the request has to run to its end or
    // time out inside this call. A nested event loop turns the asynchronous GET into a plain
    // function result.
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    // With a redirect policy that follows, Qt would go on to the loopback address in Location,
    // where no test here listens, and the 302 and its header would be lost to the caller.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // After 10 s without an answer the loop ends anyway. The status attribute is then unset and
    // toInt() gives 0, so a caller expecting 302 fails its comparison instead of hanging.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // A quit() that arrives before exec() has no effect, so the loop is entered only while the
    // reply is still open.
    if (!reply->isFinished())
        loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QUrl location(QString::fromUtf8(reply->rawHeader("Location")));
    reply->deleteLater();
    return {status, location};
}

}  // namespace

// The tests share one server process, while each test function and each data row gets its own rig
// and initialized workspace from init(). A test drives the workspace through ws(), then compares
// three places: the workspace's own state, the rig's vault and preferences, and the requests the
// server recorded. Codes a person would read from an e-mail or an authenticator come from
// codeFor().
class TestSignIn : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once, before the first init() and before any _data function. The address
    // table below depends on that, because it builds its rows from the server's base() and port().
    void initTestCase() {
        _server =
            std::make_unique<DevServerProcess>(zorv::test::testFixture("sign_in/fixture.json"));
    }
    // The reset comes before initialize(), so start-up already talks to a server without the
    // previous test's changes. Tests that read requestsTo(...).at(0) as their own first request
    // rely on this order.
    void init() {
        _server->reset();
        _rig = std::make_unique<WorkspaceRig>(_server->base());
        _rig->make();
        awaitTask(ws().initialize());
    }
    // Runs after a failed test as well. The workspace goes while the server is still up, so no
    // workspace of an earlier test is alive when the next init() resets the server.
    void cleanup() { _rig.reset(); }

    // For this account the password alone gives only a pending challenge: no token, no user and
    // nothing in the vault until the authenticator code is accepted.
    void authenticatorChallengeIsSentBackAndCompletes() {
        awaitTask(ws().signIn("owner@zorv.test", "owner-password"));
        QVERIFY(ws().pendingAuth);
        QCOMPARE(zorv::json::boolean(*ws().pendingAuth, "mfaRequired"), true);
        QVERIFY(!ws().api.token);
        QVERIFY(!ws().user);
        QVERIFY(!_rig->vault.count(_rig->tokenKey()));
        // A copy, because a successful verification empties pendingAuth and the comparisons
        // further down still need the challenge's id and secret.
        const Json challenge = *ws().pendingAuth;

        // A wrong code keeps the challenge for the next try.
        const auto wrong = failureOf(ws().verifyAuthenticator("000000"));
        // The failure must leave pendingAuth set, since the second attempt below goes out without
        // a new sign-in.
        QVERIFY(wrong);
        QCOMPARE(wrong->status, 400);
        QVERIFY(ws().pendingAuth);

        awaitTask(ws().verifyAuthenticator(codeFor(challenge)));
        // Runs over the recorded verify requests, so the refused attempt and the accepted one are
        // both held to the same id and secret.
        for (const Json& sent : _server->requestsTo("/api/auth/mfa/verify")) {
            QVERIFY(sent["json"]["challengeId"] == challenge["challengeId"]);
            QVERIFY(sent["json"]["challengeSecret"] == challenge["challengeSecret"]);
        }
        QVERIFY(!ws().pendingAuth);
        QVERIFY(ws().api.token);
        QCOMPARE(ws().userId, "acc-owner");
        QCOMPARE(ws().workspaceId, "ws-demo");
        QCOMPARE(_rig->vault[_rig->tokenKey()], *ws().api.token);
        // A second Preferences object on the same path reads what was stored, independent of the
        // one the workspace uses.
        zorv::Preferences prefs(_rig->prefsPath());
        QCOMPARE(prefs.boolean(ws().signedOutKey()), false);

        // The next start reads the token back and is signed in again.
        _rig->make();
        // ws() looks up the rig's current workspace at each call, so from here on the checks see
        // the new one, which can know the account only through what the rig kept.
        awaitTask(ws().initialize());
        QCOMPARE(ws().userId, "acc-owner");
    }

    // When the token can't be stored, the sign-in still holds for this run, but the signed-out
    // flag stays true. The next start must obey that flag and not even ask the vault for the
    // token.
    void vaultRefusingTheTokenLeavesTheNextStartSignedOut() {
        _rig->failWrites = true;
        awaitTask(ws().signIn("tech@zorv.test", "tech-password"));
        QCOMPARE(ws().userId, "acc-tech");  // signed in for this run
        zorv::Preferences prefs(_rig->prefsPath());
        QCOMPARE(prefs.boolean(ws().signedOutKey()), true);

        // Writes work again before the second start, so its signed-out state comes from the stored
        // flag and not from a vault that is still refusing.
        _rig->failWrites = false;
        // Drops the first run's calls, so the vault.read check at the end judges the second start
        // alone.
        _rig->program.clearCalls();
        _rig->make();
        awaitTask(ws().initialize());
        QVERIFY(!ws().api.token);
        QVERIFY(!ws().user);
        // Reads of other keys are allowed; just the token's key is barred.
        for (const auto& call : _rig->program.callsOf("vault.read"))
            QVERIFY(call.arguments.value("key", "") != _rig->tokenKey());
    }

    // "step" picks the call in the test's switch: 0 verifies an e-mail code, 1 resends, 2 verifies
    // an authenticator code and 3 resets the password. The row with emailPending shows that a
    // challenge of the wrong kind counts as none.
    void stepsWithoutAPendingChallengeFailBeforeAnyRequest_data() {
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("emailPending");
        QTest::addColumn<QString>("message");
        QTest::newRow("e-mail code") << 0 << false << "Start your sign-in request again.";
        QTest::newRow("resend") << 1 << false << "Start your sign-in request again.";
        QTest::newRow("authenticator code") << 2 << false << "Start your sign-in request again.";
        QTest::newRow("authenticator code while an e-mail code is pending")
            << 2 << true << "Start your sign-in request again.";
        QTest::newRow("reset") << 3 << false << "Start your reset request again.";
    }
    void stepsWithoutAPendingChallengeFailBeforeAnyRequest() {
        QFETCH(int, step);
        QFETCH(bool, emailPending);
        QFETCH(QString, message);
        if (emailPending) {
            awaitTask(ws().signIn("new1@zorv.test", "a-long-password", "Nour", std::nullopt));
            QCOMPARE(zorv::json::boolean(*ws().pendingAuth, "verificationRequired"), true);
        }
        // Counted after the optional sign-up, whose own request would otherwise be taken for one
        // of the step's.
        const int before = signInRequests();
        std::optional<ApiException> failure;
        switch (step) {
            case 0:
                failure = failureOf(ws().verifyEmail("123456"));
                break;
            case 1:
                failure = failureOf(ws().resendCode());
                break;
            case 2:
                failure = failureOf(ws().verifyAuthenticator("123456"));
                break;
            default:
                failure = failureOf(ws().resetPassword("123456", "another-password"));
                break;
        }
        QVERIFY(failure);
        // The request count stays the same, so this 400 is raised by the workspace itself and is
        // not a server's answer.
        QCOMPARE(failure->status, 400);
        QCOMPARE(QString::fromStdString(failure->message), message);
        QCOMPARE(signInRequests(), before);
    }

    void signUpVerifiesTheEmailWithTheResentCode() {
        // Giving a name makes signIn() register a new account; without one, as in
        // passwordSignInSendsNoEmptyInvitation, the same call goes to the login address.
        awaitTask(ws().signIn("new2@zorv.test", "a-long-password", "Nour New", "JOIN-DEMO"));
        const Json first = *ws().pendingAuth;
        QCOMPARE(zorv::json::boolean(first, "verificationRequired"), true);
        const Json sent = _server->requestsTo("/api/auth/register").at(0)["json"];
        // Compares the whole body, so an extra field fails too. ordered_json also compares the
        // order of keys, so the expected object has to list them as they are sent.
        QVERIFY2(sent == Json({{"email", "new2@zorv.test"},
                               {"password", "a-long-password"},
                               {"locale", "en"},
                               {"name", "Nour New"},
                               {"invitation", "JOIN-DEMO"}}),
                 sent.dump().c_str());

        // The server holds a resend back for the challenge's "resendAfter"; none here.
        _server->call("POST", QStringLiteral("/_test/auth/config"), Json{{"resendAfter", 0}});
        awaitTask(ws().resendCode());
        // Puts the configuration back as soon as the resend is through, so the zero wait covers
        // that one call.
        _server->call("POST", QStringLiteral("/_test/auth/config"), Json{{"reset", true}});
        const Json second = *ws().pendingAuth;
        // A resend opens a new challenge in place of the old one. codeFor() searches by id, so it
        // has to be given the second challenge to find the resent code.
        QVERIFY(second["challengeId"] != first["challengeId"]);
        awaitTask(ws().verifyEmail(codeFor(second)));
        QVERIFY(ws().user);
        QCOMPARE(zorv::json::string(*ws().user, "email"), "new2@zorv.test");
        QVERIFY(!ws().pendingAuth);
    }

    // An empty invitation and a missing name must both be left out of the body, not sent as empty
    // fields.
    void passwordSignInSendsNoEmptyInvitation() {
        awaitTask(ws().signIn("tech@zorv.test", "tech-password", std::nullopt, ""));
        const Json sent = _server->requestsTo("/api/auth/login").at(0)["json"];
        QVERIFY2(sent == Json({{"email", "tech@zorv.test"},
                               {"password", "tech-password"},
                               {"locale", "en"}}),
                 sent.dump().c_str());
        QCOMPARE(ws().userId, "acc-tech");
    }

    // The reset clears the challenge but yields no token. The sign-in with the new password
    // afterwards shows that the server took the change.
    void resetPasswordLeavesTheUserSignedOut() {
        awaitTask(ws().forgotPassword("viewer@zorv.test"));
        QVERIFY(ws().pendingAuth);
        awaitTask(ws().resetPassword(codeFor(*ws().pendingAuth), "viewer-password-2"));
        QVERIFY(!ws().pendingAuth);
        QVERIFY(!ws().api.token);
        awaitTask(ws().signIn("viewer@zorv.test", "viewer-password-2"));
        QCOMPARE(ws().userId, "acc-viewer");
    }

    void providerSignInThroughTheServersOwnProviderPage() {
        // The port and state of the app's loopback listener. They go to the server as
        // "browserReturn" and must come back in the final redirect, where both are checked.
        const Json back = {{"port", 45678}, {"state", "state-1"}};
        const Json start = awaitTask(ws().startProvider("google", back, ""));
        const Json sent = _server->requestsTo("/api/auth/oauth/start").at(0)["json"];
        QVERIFY2(sent == Json({{"provider", "google"},
                               {"client", "native"},
                               {"device", "Zorv on windows"},
                               {"locale", "en"},
                               {"browserReturn", back}}),
                 sent.dump().c_str());
        // False means the flow is still waiting for the browser; true means signed in. A refused
        // flow is reported as an exception instead.
        QCOMPARE(awaitTask(ws().pollProvider(start)), false);

        // The browser: the provider signs in as the technician and returns to the app's
        // loopback listener with the state and a proof.
        QUrl page(QString::fromStdString(start["authorizationUrl"].get<std::string>()));
        // Replaces the address's whole query; %40 is the encoded @ of the account the provider
        // page signs in.
        page.setQuery(QStringLiteral("email=tech%40zorv.test"));
        const auto [status, location] = visit(page);
        QCOMPARE(status, 302);
        QCOMPARE(location.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(location.port(), 45678);
        const QUrlQuery query(location);
        QCOMPARE(query.queryItemValue(QStringLiteral("state")), QStringLiteral("state-1"));
        const std::string proof = query.queryItemValue(QStringLiteral("proof")).toStdString();

        // Without the proof the flow does not complete.
        QVERIFY(failureOf(ws().pollProvider(start)));
        // The same flow completes here, so the refused poll without a proof must not have used it
        // up.
        QCOMPARE(awaitTask(ws().pollProvider(start, proof)), true);
        QCOMPARE(ws().userId, "acc-tech");
        QCOMPARE(_rig->vault[_rig->tokenKey()], *ws().api.token);
    }

    void cancelledProviderFlowEnds() {
        const Json start = awaitTask(ws().startProvider("microsoft", std::nullopt, ""));
        awaitTask(ws().cancelProvider(start));
        // An exception is required: a plain false would tell the caller to keep polling a flow
        // that is gone.
        QVERIFY(failureOf(ws().pollProvider(start)));
        // A second cancel of the gone flow, or one against a failing server, is ignored.
        _server->script("POST", "/api/auth/oauth/cancel", Json::array({{{"status", 500}}}));
        awaitTask(ws().cancelProvider(start));
    }

    void providerAddressMustBeThisServersProviderPage_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        const QString base = QString::fromStdString(_server->base());
        QTest::newRow("own page") << base + "/api/auth/oauth/continue/flow-1" << true;
        QTest::newRow("own page, dot segment kept inside")
            << base + "/api/auth/oauth/continue/./flow-1" << true;
        QTest::newRow("other host")
            << "http://evil.example/api/auth/oauth/continue/flow-1" << false;
        QTest::newRow("other port") << "http://127.0.0.1:1/api/auth/oauth/continue/flow-1" << false;
        // Keeps the server's own host and port, so the scheme is the one difference that can cause
        // the refusal.
        QTest::newRow("other scheme") << "https://127.0.0.1:" + QString::number(_server->port()) +
                                             "/api/auth/oauth/continue/flow-1"
                                      << false;
        QTest::newRow("other path") << base + "/api/other/flow-1" << false;
        QTest::newRow("prefix alone") << base + "/api/auth/oauth/continue/" << false;
        // Four ".." remove continue, oauth, auth and api, which leaves /evil although the text
        // begins with the accepted prefix.
        QTest::newRow("climbs out with dot segments")
            << base + "/api/auth/oauth/continue/../../../../evil" << false;
        // Read literally, the three plain ".." remove x and the two encoded segments, leaving
        // /api/auth/oauth/continue/logout, which looks acceptable. With %2e read as a dot, the
        // path is /logout, so encoded dots have to be resolved before the prefix is compared.
        QTest::newRow("climbs out with encoded dot segments")
            << base + "/api/auth/oauth/continue/%2e%2e/%2E%2E/x/../../../logout" << false;
        QTest::newRow("not a text") << "" << false;
    }
    void providerAddressMustBeThisServersProviderPage() {
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        Json answer = {{"pollId", "p"}, {"pollSecret", "s"}};
        // The empty row stands for an address that is not a string: the number 42 is sent in its
        // place.
        answer["authorizationUrl"] = address.isEmpty() ? Json(42) : Json(address.toStdString());
        _server->script("POST", "/api/auth/oauth/start",
                        Json::array({{{"status", 200}, {"body", answer}}}));
        const auto failure = failureOf(ws().startProvider("google", std::nullopt, ""));
        // Checks both directions: an accepted address must not throw and a refused one must.
        QCOMPARE(!failure, accepted);
        if (failure) {
            // The scripted answer had status 200, so the 502 comes from the workspace's own check
            // of the address.
            QCOMPARE(failure->status, 502);
            QCOMPARE(failure->message, "The server returned an unexpected sign-in address.");
        }
    }

    // The answer carries a token but nothing else. It must be refused as a whole before the token
    // reaches memory or the vault.
    void incompleteAnswerChangesNothing() {
        _server->script("POST", "/api/auth/login",
                        Json::array({{{"status", 200}, {"body", {{"token", "abc"}}}}}));
        const auto failure = failureOf(ws().signIn("tech@zorv.test", "tech-password"));
        QVERIFY(failure);
        QCOMPARE(failure->status, 502);
        QCOMPARE(failure->message, "The sign-in response was incomplete. Try again.");
        QVERIFY(!ws().api.token);
        QVERIFY(!ws().user);
        QVERIFY(_rig->vault.empty());
    }

    // The temporary token is used for requests during enrolment, so it sits in api.token, but it
    // must not outlive the run. cancelEnrollment() then drops it together with any pending step.
    void requiredAuthenticatorEnrolmentTokenStaysInMemory() {
        _server->script(
            "POST", "/api/auth/login",
            Json::array(
                {{{"status", 200},
                  {"body", {{"enrollmentRequired", true}, {"enrollmentToken", "temporary"}}}}}));
        awaitTask(ws().signIn("tech@zorv.test", "tech-password"));
        QCOMPARE(ws().api.token, "temporary");
        QVERIFY(_rig->program.callsOf("vault.write").empty());
        ws().cancelEnrollment();
        QVERIFY(!ws().api.token);
        QVERIFY(!ws().pendingAuth);
    }

    // The login itself is answered by the real server and only the following /api/me is scripted
    // to fail, so the token has been issued by then and has to be taken back.
    void failedRestoreAfterSignInSignsOutInMemory() {
        _server->script(
            "GET", "/api/me",
            Json::array({{{"status", 500}, {"body", {{"error", "Internal server error."}}}}}));
        const auto failure = failureOf(ws().signIn("tech@zorv.test", "tech-password"));
        QVERIFY(failure);
        QCOMPARE(failure->status, 500);
        QVERIFY(!ws().api.token);
        QVERIFY(!ws().user);
        QVERIFY(!ws().userId);
        QVERIFY(!ws().workspaceId);
    }

    void signOutWithoutTheServerStillSignsOut() {
        // A server of its own, because this test ends the process and the shared one is still
        // needed by the tests after it.
        auto lone =
            std::make_unique<DevServerProcess>(zorv::test::testFixture("sign_in/fixture.json"));
        WorkspaceRig rig(lone->base());
        Workspace& w = rig.make();
        awaitTask(w.initialize());
        awaitTask(w.signIn("tech@zorv.test", "tech-password"));
        // Makes sure there was a stored token, so that its absence at the end is the work of
        // signOut().
        QVERIFY(rig.vault.count(rig.tokenKey()));
        lone.reset();  // the server is gone

        awaitTask(w.signOut(), 30000);
        QVERIFY(!w.api.token);
        QVERIFY(!w.user);
        QVERIFY(!w.deviceId);
        QVERIFY(!w.presenceChannel);
        QVERIFY(!rig.vault.count(rig.tokenKey()));
        // value_or("") lets a missing error fail as an ordinary comparison instead of reading an
        // empty optional.
        QCOMPARE(w.error.value_or(""),
                 "You’re signed out here, but the server couldn’t confirm it. Sign out of your "
                 "other devices when you’re back online.");
    }

    // With true passed, the workspace clears its own state without contacting the server, and has
    // no unconfirmed sign-out to report.
    void signOutAlreadyRevokedSendsNoLogout() {
        awaitTask(ws().signIn("tech@zorv.test", "tech-password"));
        awaitTask(ws().signOut(true));
        QVERIFY(_server->requestsTo("/api/auth/logout").empty());
        QVERIFY(!ws().api.token);
        QVERIFY(!ws().error);
    }

private:
    // Valid between init() and cleanup(). Don't hold the reference across a _rig->make(), after
    // which the rig's workspace is a new one.
    Workspace& ws() { return *_rig->workspace; }

    // Requests of the sign-in steps (the options load at start-up runs on its own).
    int signInRequests() {
        int n = 0;
        // The options request can arrive at any moment after start-up; counting it would make a
        // before-and-after comparison depend on timing.
        for (const Json& r : _server->requests())
            if (r["path"] != "/api/auth/options")
                ++n;
        return n;
    }

    // The code the server would have mailed, or the authenticator would show, for a challenge.
    std::string codeFor(const Json& challenge) {
        // Matched by challenge id, as the list can hold codes of several challenges, for instance
        // after a resend.
        for (const Json& row : _server->call("GET", QStringLiteral("/_test/auth/codes")))
            if (row["challengeId"] == challenge["challengeId"])
                return row["code"].get<std::string>();
        // Without a matching row the caller gets an empty string and passes it on as the code.
        return {};
    }

    std::unique_ptr<DevServerProcess> _server;
    // Declared after the server, so it is destroyed first even if cleanup() has not run.
    std::unique_ptr<WorkspaceRig> _rig;
};

// Needs no display, but still creates the application object that the network calls and event
// loops here depend on.
QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_sign_in.moc"
