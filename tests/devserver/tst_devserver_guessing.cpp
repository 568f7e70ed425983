// Guessing against the real zorv-dev-server from the attacker's side: every guess comes from
// another loopback source address, so limits that count the client address alone never trip.
// Each secret must still be refused within a few tries of one account, challenge or session.
#include <QTest>
#include <QUrl>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/totp.h"
#include "tests/devserver/raw_http.h"
#include "tests/support/dev_server_process.h"

using Json = nlohmann::ordered_json;
using zorv::test::DevServerProcess;
using zorv::test::rawCall;
using zorv::test::RawReply;
using zorv::test::rotatingSource;

namespace {

constexpr char kTotpSecret[] = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// The code belongs to the moment of the call, so tests ask for it right before sending, or keep
// one result when they need the same code twice. The decoded key is dereferenced unchecked: the
// constant has to stay valid base32.
std::string totpNow() {
    const auto key = zorv::totp::base32Decode(kTotpSecret);
    return zorv::totp::code(*key, QDateTime::currentSecsSinceEpoch());
}

// A six-digit code that is not `right`.
std::string wrongCode(const std::string& right, int n) {
    // Pads to six digits, so n = 7 gives "000007". Should that be the right code, "999999" is sent
    // instead, which keeps a guess from succeeding by chance.
    std::string guess = QStringLiteral("%1").arg(n % 1000000, 6, 10, QLatin1Char('0')).toStdString();
    return guess == right ? "999999" : guess;
}

}  // namespace

class TestDevServerGuessing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this by name before each test function and before each row of a data-driven
    // one.
    void init();
    // The `_data` suffix ties this to the next slot: Qt Test fills the table here, then runs the
    // test once per row.
    void guessesFromManyAddressesAreRefused_data();
    void guessesFromManyAddressesAreRefused();
    void lockOutSparesAnAddressThatSignedInBefore();
    void providerPageAsksForTheAuthenticator();
    void authenticatorCodeWorksOnce();
    void resendWaitsAndKeepsTheWrongCodes();
    void accountExportLeavesTheSecretOut();

private:
    // A different `n` stands for a different client. Without a body argument the JSON is null, as
    // for the GET requests.
    RawReply from(int n, const QByteArray& method, const std::string& path, const Json& body = nullptr) {
        return rawCall(_server->port(), rotatingSource(n), method, path, body);
    }
    // The code kept with an open challenge (test control), empty when it is gone.
    std::string codeOf(const Json& challenge) {
        // Matches on the challenge id, since several challenges can be open at once when each
        // guess starts its own.
        for (const Json& row : _server->call("GET", QStringLiteral("/_test/auth/codes")))
            if (row["challengeId"] == challenge["challengeId"])
                return row.value("code", "");
        return {};
    }
    // Returns just the body and drops the status, so callers tell a refused sign-in by the missing
    // `challengeId`.
    Json signIn(int n, const std::string& email, const std::string& password) {
        return from(n, "POST", "/api/auth/login",
                    Json{{"email", email}, {"password", password}, {"locale", "en"}})
            .json();
    }
    // Replaced by `init`; the port and tokens are asked from it on each use because they belong to
    // the current process.
    std::unique_ptr<DevServerProcess> _server;
};

void TestDevServerGuessing::init() {
    // The new process is up before the assignment destroys the previous one, so the two overlap
    // for a moment.
    _server = std::make_unique<DevServerProcess>(
        zorv::test::testFixture(QStringLiteral("devserver/guessing_fixture.json")));
    _server->reset();
}

void TestDevServerGuessing::guessesFromManyAddressesAreRefused_data() {
    QTest::addColumn<QString>("secret");
    // The most guesses a row may take. With 11, the loop sends n = 0 to 10, and the eleventh
    // answer is the last that may bring the 429.
    QTest::addColumn<int>("within");
    QTest::newRow("password reset code") << "reset" << 30;
    QTest::newRow("e-mail sign-in code") << "email" << 30;
    QTest::newRow("authenticator code") << "totp" << 30;
    QTest::newRow("session passcode") << "passcode" << 30;
    QTest::newRow("provider page password") << "provider" << 11;
}

// Each guess from a new address; the first 429 must come within `within` guesses, and from then
// on even the right secret, sent from yet another address, is refused.
void TestDevServerGuessing::guessesFromManyAddressesAreRefused() {
    QFETCH(QString, secret);
    QFETCH(int, within);
    // Has to come before the first sign-in: with the e-mail code switched on, the owner's right
    // password yields a challenge to guess at. The authenticator row needs no switch, as its
    // account already asks for a code.
    if (secret == "email")
        _server->call("POST", QStringLiteral("/_test/auth/config"), Json{{"signinCode", true}});
    std::string passcodePath;
    Json session;
    if (secret == "passcode") {
        // One session serves the whole row, so all wrong passcodes count against the same one.
        session = _server->call("POST", QStringLiteral("/api/sessions"), Json{{"deviceId", "dev-1"}},
                                nullptr, _server->token("acc-owner"));
        QVERIFY(session.contains("passcode"));
    }
    Json flow;
    if (secret == "provider") {
        flow = _server->call("POST", QStringLiteral("/api/auth/oauth/start"),
                             Json{{"provider", "google"}, {"client", "desktop"}});
        QVERIFY(flow.contains("pollId"));
    }
    // The condition also guards `flow.value`, which throws on the null JSON that `flow` still is
    // in the other rows.
    const std::string providerPage =
        secret == "provider" ? "/api/auth/oauth/continue/" + flow.value("pollId", "") : "";

    Json challenge;  // the last challenge a guess went to
    int guesses = 0;
    // -1 means no refusal yet. Otherwise it is the number of guesses sent by then, and setting it
    // ends the loop.
    int refusedAt = -1;
    for (int n = 0; n < within && refusedAt < 0; ++n) {
        RawReply reply;
        if (secret == "reset") {
            // Each guess opens a new challenge, so a count kept with the challenge alone would
            // start over every time; only one that follows the account can refuse.
            const RawReply started = from(n, "POST", "/api/auth/password/forgot",
                                          Json{{"email", "owner@zorv.test"}, {"locale", "en"}});
            // Refusing to open another challenge is as good as refusing the guess. `challenge`
            // keeps the previous one, which the right code is tried on after the loop.
            if (started.status == 429) {
                refusedAt = guesses;
                break;
            }
            challenge = started.json();
            reply = from(n, "POST", "/api/auth/password/reset",
                         Json{{"challengeId", challenge["challengeId"]},
                              {"challengeSecret", challenge["challengeSecret"]},
                              {"code", wrongCode(codeOf(challenge), n)},
                              {"password", "taken-over-password"}});
        } else if (secret == "email" || secret == "totp") {
            const bool email = secret == "email";
            const Json started = email ? signIn(n, "owner@zorv.test", "owner-password")
                                       : signIn(n, "totp@zorv.test", "totp-password");
            // The password is right, so an answer without a challenge is taken as the refusal.
            // Nothing is assigned to `challenge`, which still holds the last one opened.
            if (!started.contains("challengeId")) {
                refusedAt = guesses;
                break;
            }
            challenge = started;
            // The right code is looked up just to steer clear of it. The authenticator code
            // changes with time and is therefore computed anew for each guess.
            const std::string right = email ? codeOf(challenge) : totpNow();
            reply = from(n, "POST", email ? "/api/auth/email/verify" : "/api/auth/mfa/verify",
                         Json{{"challengeId", challenge["challengeId"]},
                              {"challengeSecret", challenge["challengeSecret"]},
                              {"code", wrongCode(right, n)}});
        } else if (secret == "passcode") {
            reply = from(n, "POST", "/api/sessions/join",
                         Json{{"code", session["session"]["code"]},
                              {"passcode", wrongCode(session.value("passcode", ""), n)},
                              {"name", "Guesser"}});
        } else {
            // All guesses name the same account and the same sign-in flow; only the password and
            // the source address change.
            reply = from(n, "GET",
                         providerPage + "?email=totp%40zorv.test&password=guess-" + std::to_string(n));
        }
        // Counted before the status check, so a 429 answering the first guess gives 1, while a
        // refusal to open a challenge above does not count that round.
        ++guesses;
        if (reply.status == 429) {
            refusedAt = guesses;
            QCOMPARE(QString::fromStdString(reply.code()), QStringLiteral("rate_limited"));
        } else {
            // A 200 here would mean that a wrong secret was let in, and a 5xx that the server
            // broke; both fail the row.
            QVERIFY2(reply.status == 400 || reply.status == 401 || reply.status == 404,
                     reply.body.constData());
        }
    }
    QVERIFY2(refusedAt >= 0, qPrintable(QStringLiteral("no 429 within %1 guesses").arg(within)));

    // The right secret, from an address never seen, is refused as well: the limit is the
    // account's (or session's), not the address's.
    RawReply right;
    // The loop uses numbers below 30, so 5000 and 5001 are not among the guessers' numbers.
    const int fresh = 5000;
    if (secret == "reset") {
        // Uses the last challenge instead of asking for a new one, since that request may itself
        // be refused by now.
        right = from(fresh, "POST", "/api/auth/password/reset",
                     Json{{"challengeId", challenge["challengeId"]},
                          {"challengeSecret", challenge["challengeSecret"]},
                          {"code", codeOf(challenge)},
                          {"password", "taken-over-password"}});
    } else if (secret == "email" || secret == "totp") {
        right = from(fresh, "POST", secret == "email" ? "/api/auth/email/verify" : "/api/auth/mfa/verify",
                     Json{{"challengeId", challenge["challengeId"]},
                          {"challengeSecret", challenge["challengeSecret"]},
                          {"code", secret == "email" ? codeOf(challenge) : totpNow()}});
    } else if (secret == "passcode") {
        right = from(fresh, "POST", "/api/sessions/join",
                     Json{{"code", session["session"]["code"]},
                          {"passcode", session["passcode"]},
                          {"name", "Guesser"}});
    } else {
        right = from(fresh, "GET", providerPage + "?email=totp%40zorv.test&password=totp-password");
    }
    QCOMPARE(right.status, 429);
    // The sign-in also shows that the lock on resets leaves the password route open, unlike the
    // provider row below, where both are shut.
    if (secret == "reset") {
        // The password did not change.
        QCOMPARE(from(fresh + 1, "POST", "/api/auth/login",
                      Json{{"email", "owner@zorv.test"}, {"password", "owner-password"}, {"locale", "en"}})
                     .status,
                 200);
    }
    if (secret == "provider") {
        // The page and sign-in share one lock: the app's sign-in waits too.
        QCOMPARE(from(fresh + 1, "POST", "/api/auth/login",
                      Json{{"email", "totp@zorv.test"}, {"password", "totp-password"}, {"locale", "en"}})
                     .status,
                 429);
    }
}

// Wrong passwords from everywhere lock the account for the window, but not for the address it
// last signed in from: its owner keeps signing in while the attack goes on.
void TestDevServerGuessing::lockOutSparesAnAddressThatSignedInBefore() {
    const QHostAddress home(QStringLiteral("127.0.0.1"));
    auto login = [&](const QHostAddress& source, const char* password) {
        return rawCall(_server->port(), source, "POST", "/api/auth/login",
                       Json{{"email", "owner@zorv.test"}, {"password", password}, {"locale", "en"}})
            .status;
    };
    // Must come first: this sign-in is what makes the home address known to the account, and the
    // 200 at the end depends on it.
    QCOMPARE(login(home, "owner-password"), 200);
    int refusedAt = -1;
    // Here `refusedAt` is the index of the refused try, not a count: a 429 on the fourth wrong
    // password gives 3.
    for (int n = 0; n < 30 && refusedAt < 0; ++n)
        if (login(rotatingSource(n), "wrong-password") == 429)
            refusedAt = n;
    QVERIFY(refusedAt >= 0);
    // 100 lies outside the loop's 0 to 29, so this stands for a newcomer with the right password.
    // Its 429 proves the lock still holds when the home address is let in next.
    QCOMPARE(login(rotatingSource(100), "owner-password"), 429);
    QCOMPARE(login(home, "owner-password"), 200);
}

// The provider page's sign-in ends like a password sign-in: an account with an authenticator
// is asked for its code before any token is handed out.
void TestDevServerGuessing::providerPageAsksForTheAuthenticator() {
    // Start hands out the poll id, the poll secret and the pairing code. The page signs in with
    // the id and the code, and the poll then collects the outcome with the id and the secret.
    const Json flow = _server->call("POST", QStringLiteral("/api/auth/oauth/start"),
                                    Json{{"provider", "google"}, {"client", "desktop"}});
    // The pairing code is percent-encoded because a character such as "+" or "&" would otherwise
    // change the query.
    const std::string page = "/api/auth/oauth/continue/" + flow.value("pollId", "") +
                             "?email=totp%40zorv.test&password=totp-password&code=" +
                             QUrl::toPercentEncoding(QString::fromStdString(flow.value("pairingCode", ""))).toStdString();
    QCOMPARE(from(1, "GET", page).status, 200);
    int status = 0;
    const Json polled = _server->call("POST", QStringLiteral("/api/auth/oauth/poll"),
                                      Json{{"pollId", flow["pollId"]}, {"pollSecret", flow["pollSecret"]}},
                                      &status);
    QCOMPARE(status, 200);
    // Checked before the code is sent: the page's 200 and the poll's 200 alone do not show that
    // the sign-in is still incomplete.
    QVERIFY2(!polled.contains("token"), polled.dump().c_str());
    QCOMPARE(polled.value("mfaRequired", false), true);
    const Json done = _server->call("POST", QStringLiteral("/api/auth/mfa/verify"),
                                    Json{{"challengeId", polled["challengeId"]},
                                         {"challengeSecret", polled["challengeSecret"]},
                                         {"code", totpNow()}},
                                    &status);
    QCOMPARE(status, 200);
    // The default is an empty string, so a missing token fails here as an empty one does.
    QVERIFY(done.value("token", std::string()).size() > 20);
}

// A code seen on its way in does not open a second sign-in within its 30 s.
void TestDevServerGuessing::authenticatorCodeWorksOnce() {
    // Taken once, outside the lambda, so both sign-ins send the same digits even if the time step
    // changes between them.
    const std::string code = totpNow();
    // Each call opens its own challenge from its own address, so the second refusal comes from the
    // code having been used, not from a closed challenge.
    auto verify = [&](int n) {
        const Json challenge = signIn(n, "totp@zorv.test", "totp-password");
        return from(n, "POST", "/api/auth/mfa/verify",
                    Json{{"challengeId", challenge["challengeId"]},
                         {"challengeSecret", challenge["challengeSecret"]},
                         {"code", code}});
    };
    const RawReply first = verify(1);
    QCOMPARE(first.status, 200);
    QVERIFY(first.json().contains("token"));
    const RawReply second = verify(2);
    QCOMPARE(second.status, 400);
    QCOMPARE(QString::fromStdString(second.code()), QStringLiteral("invalid_code"));
}

// A resend waits the time its challenge named, and the new challenge keeps the old one's wrong
// codes: resending never buys more guesses.
void TestDevServerGuessing::resendWaitsAndKeepsTheWrongCodes() {
    // Set before the sign-in, so that the challenge is issued with the 60 s wait and a resend
    // right after it comes too early.
    _server->call("POST", QStringLiteral("/_test/auth/config"), Json{{"signinCode", true}, {"resendAfter", 60}});
    Json challenge = signIn(1, "owner@zorv.test", "owner-password");
    const Json ids{{"challengeId", challenge["challengeId"]}, {"challengeSecret", challenge["challengeSecret"]}};
    const RawReply early = from(2, "POST", "/api/auth/email/resend", ids);
    QCOMPARE(early.status, 429);
    // Header names are case-insensitive, hence the lower-casing before the search.
    QVERIFY(early.head.toLower().contains("retry-after:"));

    // `signinCode` is left out here, yet the steps below still need it on: the call changes just
    // the fields it names.
    _server->call("POST", QStringLiteral("/_test/auth/config"), Json{{"resendAfter", 0}});
    // A new sign-in, so that this challenge is issued under the zero wait.
    challenge = signIn(3, "owner@zorv.test", "owner-password");
    const std::string right = codeOf(challenge);
    // Four misses, "000000" to "000003" unless one is the right code, each from another address.
    // Each must still be an ordinary 400, which leaves the challenge open for the resend.
    for (int i = 0; i < 4; ++i) {
        const RawReply wrong = from(10 + i, "POST", "/api/auth/email/verify",
                                    Json{{"challengeId", challenge["challengeId"]},
                                         {"challengeSecret", challenge["challengeSecret"]},
                                         {"code", wrongCode(right, i)}});
        QCOMPARE(wrong.status, 400);
    }
    const RawReply resent = from(20, "POST", "/api/auth/email/resend",
                                 Json{{"challengeId", challenge["challengeId"]},
                                      {"challengeSecret", challenge["challengeSecret"]}});
    QCOMPARE(resent.status, 200);
    const Json next = resent.json();
    const std::string nextCode = codeOf(next);
    // Without a real code the last refusal would prove nothing, as an empty code would be turned
    // away anyway.
    QVERIFY(!nextCode.empty());
    auto verifyNext = [&](int n, const std::string& code) {
        return from(n, "POST", "/api/auth/email/verify",
                    Json{{"challengeId", next["challengeId"]},
                         {"challengeSecret", next["challengeSecret"]},
                         {"code", code}});
    };
    // The fifth miss overall but the first on the new challenge. If the resend had cleared the
    // count, the right code sent next would be accepted.
    QCOMPARE(verifyNext(30, wrongCode(nextCode, 7)).status, 400);
    const RawReply closed = verifyNext(31, nextCode);
    QCOMPARE(closed.status, 400);
    // The error tells a closed challenge from a wrong code, which would be `invalid_code`.
    QCOMPARE(QString::fromStdString(closed.code()), QStringLiteral("challenge_unavailable"));
}

// The data export is a file kept anywhere: the authenticator secret is not in it.
void TestDevServerGuessing::accountExportLeavesTheSecretOut() {
    const RawReply file = rawCall(_server->port(), QHostAddress(QStringLiteral("127.0.0.1")), "GET",
                                  "/api/privacy/export/account", nullptr, _server->token("acc-totp"));
    QCOMPARE(file.status, 200);
    // Shows first that the file really holds this account's data; an empty or unrelated answer
    // would pass the next check for the wrong reason.
    QVERIFY(file.body.contains("totp@zorv.test"));
    // Looks for both the value and the field name, so the secret stored in another form under
    // `mfaSecret` is caught too.
    QVERIFY2(!file.body.contains(kTotpSecret) && !file.body.contains("mfaSecret"), file.body.constData());
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included after it because
// the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestDevServerGuessing)
#include "tst_devserver_guessing.moc"
