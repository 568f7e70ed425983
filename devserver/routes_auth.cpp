// Sign-in: password sign-in and sign-up with e-mail codes and authenticator codes, password
// reset, the sign-in options, and sign-in through an identity provider. The server plays the
// provider itself: the authorisation address it hands out is its own "continue" page, which
// signs in as the account named in its query and returns to the app's loopback listener, so a
// test drives the whole browser flow without the internet.
//
// Codes would go out by e-mail or come from an authenticator app; here they are kept with
// their challenge, printed as "mail:" lines with --print-mail (e-mail codes only) and, with
// --test-control only, listed under "/_test/auth/codes".
#include "caller.h"
#include "fields.h"
#include "mfa.h"
#include "random_text.h"
#include "routes.h"
#include "server.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace zorv::devserver {

namespace {

constexpr char kBadCredentials[] = "The email or password is incorrect.";
constexpr char kBadEmailCode[] = "This code is invalid or expired. Request a new code.";
constexpr char kBadAuthenticatorCode[] =
    "The authenticator or recovery code is invalid, expired or already used.";
constexpr char kRequestGone[] = "This sign-in request is unavailable. Start again.";
constexpr char kResetGone[] = "This request has expired. Start again.";
constexpr char kEmailTaken[] = "This email is already registered. Sign in or reset your password.";
constexpr char kUnknownProvider[] = "This sign-in provider is not configured yet.";
constexpr char kBrowserCancelled[] = "The sign-in was cancelled in the browser. Start again.";
constexpr char kWrongPairingCode[] = "This pairing code doesn't match. Check the code in the app.";
constexpr int kResendAfterSeconds = 60;
constexpr int kFlowSeconds = 180;
constexpr int kMinPasswordLength = 8;
// Wrong codes a challenge takes before it is closed: six digits must not be guessable by trying.
constexpr int kMaxWrongCodes = 5;
// Throttle buckets. Each counts per client address and, since any local process can send from
// a different address for every request, also per account (and per challenge through
// kMaxWrongCodes), so that guessing one account's secret stays slow from anywhere.
constexpr char kPasswordTries[] = "password";
constexpr char kCodeTries[] = "code";
// Codes sent by e-mail (reset requests and resends), per account: each new one is a new
// challenge to guess, and a mail in someone's inbox.
constexpr char kMailsSent[] = "mail";

const char* const kProviders[] = {"google", "microsoft", "apple"};

std::string randomCode() {
    return QString::number(QRandomGenerator::system()->bounded(100000, 1000000)).toStdString();
}

struct Challenge {
    std::string secret;
    std::string purpose;  // "email", "mfa" or "reset"
    std::string account;  // empty for a reset of an unknown address: it never succeeds
    std::string code;
    int wrongCodes = 0;
    std::string wirePurpose;  // "purpose" as the app reads it; "signin_code" when asked for
    std::string email;        // where the code went
    qint64 issuedAtMs = 0;    // monotonic; a resend waits "resendAfter" from here
};

// The key an account's tries are counted under: its id, or for an address without an account
// (a reset that never succeeds) the address in lower case, so both are throttled alike.
std::string accountKey(const std::string& accountId, const std::string& email) {
    return accountId.empty() ? "email:" + QString::fromStdString(email).toLower().toStdString()
                             : "account:" + accountId;
}

qint64 monotonicMs() {
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}

Challenge newChallenge(std::string purpose, std::string account) {
    Challenge c;
    c.purpose = std::move(purpose);
    c.account = std::move(account);
    return c;
}

struct ProviderFlow {
    std::string secret;
    std::string provider;
    std::optional<int> returnPort;
    std::string returnState;
    std::string proof;
    std::string pairingCode;  // pairing-code mode: typed on the provider page
    std::string account;      // set once the provider page signed someone in
    bool failed = false;      // the browser came back with an error
    qint64 expiresAtMs = 0;
};

// What test control may change of sign-in: ask for an e-mail code after a correct password
// ("signin_code"), the resend wait, and the life of a provider flow.
struct AuthConfig {
    bool signinCode = false;
    int resendAfter = kResendAfterSeconds;
    int flowSeconds = kFlowSeconds;
};

struct AuthState {
    std::map<std::string, Challenge> challenges;  // by id
    // Client addresses each account has signed in from with its password: the account's own
    // tries limit does not lock them out, so guesses from elsewhere never lock out its owner.
    std::map<std::string, std::set<std::string>> knownClients;
    std::map<std::string, ProviderFlow> flows;    // by poll id
    std::function<void(const Challenge&)> mail;  // sends a new challenge's code, if it goes by mail
    AuthConfig config;
};

// An address as one line of a log: control characters would let a sign-up forge more lines.
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

// The mail catcher of --print-mail: e-mail and reset codes of known accounts, one line each.
void printMail(State& state, const Challenge& challenge) {
    if (challenge.purpose != "email" && challenge.purpose != "reset")
        return;
    const Json* account = state.account(challenge.account);
    const auto email = account ? textField(*account, "email") : std::nullopt;
    if (!email)
        return;
    std::fprintf(stderr, "mail: to=%s code=%s purpose=%s\n", printable(*email).c_str(),
                 challenge.code.c_str(), challenge.purpose.c_str());
    std::fflush(stderr);
}

Response badRequest(const std::string& message) {
    return errorResponse(400, message, "invalid_request");
}

// The completed sign-in: a new bearer token and the user as "/api/me" shows it.
Response completed(State& state, const std::string& accountId) {
    Request as;
    as.bearer = QString::fromStdString(state.issueToken(accountId));
    Caller caller;
    Response failure;
    if (!resolveCaller(state, as, &caller, &failure))
        return failure;
    return jsonResponse(200, Json{{"token", as.bearer.toStdString()}, {"user", userView(caller)}});
}

Json challengeAnswer(State& state, AuthState& auth, Challenge challenge, const char* flag) {
    const std::string id = "ch-" + randomText(12);
    Json answer = Json::object();
    answer[flag] = true;
    answer["challengeId"] = id;
    answer["challengeSecret"] = challenge.secret = randomText(24);
    if (challenge.wirePurpose.empty())
        challenge.wirePurpose = challenge.purpose == "reset"  ? "reset_password"
                                : challenge.purpose == "mfa" ? "authenticator"
                                                             : "verify_email";
    answer["purpose"] = challenge.wirePurpose;
    if (challenge.purpose != "mfa")
        answer["resendAfter"] = auth.config.resendAfter;
    if (challenge.email.empty())
        if (const Json* account = state.account(challenge.account))
            challenge.email = textField(*account, "email").value_or("");
    if (challenge.purpose != "mfa" && !challenge.email.empty())
        answer["email"] = challenge.email;
    challenge.code = randomCode();
    challenge.issuedAtMs = monotonicMs();
    if (auth.mail)
        auth.mail(challenge);
    auth.challenges[id] = std::move(challenge);
    return answer;
}

// The challenge the body names, when its secret matches and it serves `purpose`.
Challenge* findChallenge(AuthState& auth, const Json& body, const std::string& purpose,
                         std::string* id) {
    const auto challengeId = textField(body, "challengeId");
    const auto secret = textField(body, "challengeSecret");
    if (!challengeId || !secret)
        return nullptr;
    auto it = auth.challenges.find(*challengeId);
    if (it == auth.challenges.end() || !sameSecret(*secret, it->second.secret) ||
        it->second.purpose != purpose)
        return nullptr;
    *id = *challengeId;
    return &it->second;
}

// The 429 when the client or the challenge's account has no code tries left.
std::optional<Response> codeRefusal(Throttle& throttle, const Request& request,
                                    const Challenge& challenge) {
    if (auto refused = throttle.refusal(kCodeTries, request.client))
        return refused;
    return throttle.refusal(kCodeTries, accountKey(challenge.account, challenge.email));
}

// A wrong code: the challenge stays open for another try, until the last one closes it, and the
// client and the account have one try fewer.
Response wrongCode(AuthState& auth, Throttle& throttle, const Request& request,
                   const std::string& id, const char* message) {
    throttle.failed(kCodeTries, request.client);
    auto it = auth.challenges.find(id);
    if (it != auth.challenges.end())
        throttle.failed(kCodeTries, accountKey(it->second.account, it->second.email));
    if (it != auth.challenges.end() && ++it->second.wrongCodes >= kMaxWrongCodes)
        auth.challenges.erase(it);
    return errorResponse(400, message, "invalid_code");
}

// Joins the workspace an invitation names (table "invites": {"code", "workspace", "role"}).
void joinInvited(State& state, const std::string& accountId, const std::string& code) {
    Json* invite = state.findRow("invites", "code", code);
    const auto workspaceId = invite ? textField(*invite, "workspace") : std::nullopt;
    Json* workspace = workspaceId ? state.workspace(*workspaceId) : nullptr;
    if (!workspace || state.membership(*workspaceId, accountId))
        return;
    (*workspace)["members"].push_back(
        Json{{"account", accountId}, {"role", textField(*invite, "role").value_or("technician")}});
}

// A workspace of the account that requires two-step sign-in and whose grace has passed.
bool enrolmentDue(State& state, const std::string& accountId) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const Json& ws : state.table("workspaces")) {
        const auto id = textField(ws, "id");
        const Json* member = id ? state.membership(*id, accountId) : nullptr;
        const auto grace = intField(ws, "mfaGraceEndsAt");
        if (member && mfaRequiredFor(ws, textField(*member, "role").value_or("viewer")) && grace &&
            *grace <= now)
            return true;
    }
    return false;
}

// What follows a correct password (or a verified e-mail): the authenticator step when the
// account has one, the enrolment when its workspace's rule holds it back, else the signed-in
// answer.
Response afterPassword(State& state, AuthState& auth, const Json& account) {
    const std::string id = textField(account, "id").value_or("");
    // A member switched off in every workspace they belong to no longer signs in.
    bool member = false;
    for (const Json& ws : state.table("workspaces"))
        if (const auto wsId = textField(ws, "id"); wsId && state.membership(*wsId, id))
            member = true;
    if (member && homeWorkspace(state, id).empty())
        return errorResponse(403, "Ask a workspace administrator to restore your access.",
                             "account_inactive");
    if (mfaEnabled(account))
        return jsonResponse(
            200, challengeAnswer(state, auth, newChallenge("mfa", id), "mfaRequired"));
    if (enrolmentDue(state, id)) {
        // A token for the two-step routes only (see routes_mfa.cpp).
        const std::string token = state.issueToken(id, Json{{"purpose", "enrollment"}});
        return jsonResponse(200, Json{{"enrollmentRequired", true},
                                      {"enrollmentToken", token},
                                      {"purpose", "enrollment"}});
    }
    return completed(state, id);
}

// The password step of every sign-in (the app's and the provider page's): the client's and the
// account's tries, then the password. Sets `account` on success, else answers the refusal.
std::optional<Response> passwordStep(State& state, Throttle& throttle, AuthState& auth,
                                     const Request& request, const std::string& email,
                                     const std::string& password, Json** account) {
    const std::string key = "account:" + QString::fromStdString(email).toLower().toStdString();
    if (auto refused = throttle.refusal(kPasswordTries, request.client))
        return refused;
    const auto known = auth.knownClients.find(key);
    const bool knownClient =
        known != auth.knownClients.end() && known->second.count(request.client) > 0;
    if (!knownClient)
        if (auto refused = throttle.refusal(kPasswordTries, key))
            return refused;
    Json* found = state.accountByEmail(email);
    const std::string id = found ? textField(*found, "id").value_or("") : "";
    if (!found || !state.checkPassword(id, password)) {
        throttle.failed(kPasswordTries, request.client);
        throttle.failed(kPasswordTries, key);
        return errorResponse(401, kBadCredentials, "invalid_credentials");
    }
    auth.knownClients[key].insert(request.client);
    *account = found;
    return std::nullopt;
}

}  // namespace

void addAuthRoutes(Router& router, ServerContext& context) {
    State& state = context.state;
    auto auth = std::make_shared<AuthState>();
    auth->mail = [&state, &context](const Challenge& challenge) {
        if (context.printMail)
            printMail(state, challenge);
    };

    router.add("GET", "/api/auth/options", [](Request&) {
        Json providers = Json::array();
        for (const char* p : kProviders)
            providers.push_back(p);
        // "authenticator": two-step sign-in with an authenticator app is offered (routes_mfa.cpp).
        return jsonResponse(200, Json{{"password", true},
                                      {"signUp", true},
                                      {"authenticator", true},
                                      {"providers", std::move(providers)}});
    });

    Throttle& throttle = context.throttle;
    router.add("POST", "/api/auth/login", [&state, &throttle, auth](Request& request) {
        const auto email = textField(request.body, "email");
        const auto password = textField(request.body, "password");
        if (!email || !password)
            return badRequest("Enter your email and password.");
        // Password tries count per client and per account, so neither one client trying many
        // accounts nor many clients trying one account get far.
        Json* account = nullptr;
        if (auto refused = passwordStep(state, throttle, *auth, request, *email, *password, &account))
            return *refused;
        const std::string id = textField(*account, "id").value_or("");
        if (const auto invitation = textField(request.body, "invitation"))
            joinInvited(state, id, *invitation);
        const Json* verified = field(*account, "emailVerified");
        if (verified && verified->is_boolean() && !verified->get<bool>())
            return jsonResponse(200, challengeAnswer(state, *auth, newChallenge("email", id),
                                                     "verificationRequired"));
        if (auth->config.signinCode) {
            Challenge challenge = newChallenge("email", id);
            challenge.wirePurpose = "signin_code";
            return jsonResponse(
                200, challengeAnswer(state, *auth, std::move(challenge), "verificationRequired"));
        }
        return afterPassword(state, *auth, *account);
    });

    router.add("POST", "/api/auth/register", [&state, auth](Request& request) {
        const auto email = textField(request.body, "email");
        const auto password = textField(request.body, "password");
        const auto name = textField(request.body, "name");
        if (!email || email->find('@') == std::string::npos || !password || !name || name->empty())
            return badRequest("Enter your name, email and password.");
        if (QString::fromStdString(*password).size() < kMinPasswordLength)
            return badRequest("Use a password of at least 8 characters.");
        if (state.accountByEmail(*email))
            return errorResponse(409, kEmailTaken, "email_taken");
        const std::string id = state.newId("acc");
        state.table("accounts")
            .push_back(Json{{"id", id},
                            {"name", *name},
                            {"email", *email},
                            {"role", "owner"},
                            {"onboarding_complete", false},
                            {"emailVerified", false}});
        state.setPassword(id, *password);
        const std::string workspaceId = state.newId("ws");
        state.table("workspaces")
            .push_back(Json{{"id", workspaceId},
                            {"name", *name + "'s workspace"},
                            {"members", Json::array({Json{{"account", id}, {"role", "owner"}}})}});
        if (const auto invitation = textField(request.body, "invitation"))
            joinInvited(state, id, *invitation);
        return jsonResponse(
            200, challengeAnswer(state, *auth, newChallenge("email", id), "verificationRequired"));
    });

    router.add("POST", "/api/auth/email/verify", [&state, &throttle, auth](Request& request) {
        if (auto refused = throttle.refusal(kCodeTries, request.client))
            return *refused;
        std::string id;
        Challenge* challenge = findChallenge(*auth, request.body, "email", &id);
        if (!challenge)
            return errorResponse(400, kRequestGone, "challenge_unavailable");
        if (auto refused = codeRefusal(throttle, request, *challenge))
            return *refused;
        if (!sameSecret(textField(request.body, "code"), challenge->code))
            return wrongCode(*auth, throttle, request, id, kBadEmailCode);
        const std::string accountId = challenge->account;
        auth->challenges.erase(id);
        Json* account = state.account(accountId);
        if (!account)
            return errorResponse(400, kRequestGone, "challenge_unavailable");
        (*account)["emailVerified"] = true;
        return afterPassword(state, *auth, *account);
    });

    router.add("POST", "/api/auth/mfa/verify", [&state, &throttle, auth](Request& request) {
        if (auto refused = throttle.refusal(kCodeTries, request.client))
            return *refused;
        std::string id;
        Challenge* challenge = findChallenge(*auth, request.body, "mfa", &id);
        if (!challenge)
            return errorResponse(400, kRequestGone, "challenge_unavailable");
        if (auto refused = codeRefusal(throttle, request, *challenge))
            return *refused;
        // An account with a secret answers with its authenticator app or a recovery code;
        // one without (older fixtures) with the code kept on the challenge.
        Json* account = state.account(challenge->account);
        const bool hasSecret = account && textField(*account, "mfaSecret");
        const std::string code = textField(request.body, "code").value_or("");
        if (hasSecret ? !acceptAuthenticatorCode(*account, code)
                      : !sameSecret(code, challenge->code))
            return wrongCode(*auth, throttle, request, id, kBadAuthenticatorCode);
        const std::string accountId = challenge->account;
        auth->challenges.erase(id);
        return completed(state, accountId);
    });

    router.add("POST", "/api/auth/email/resend", [&state, &throttle, auth](Request& request) {
        std::string id;
        Challenge* challenge = findChallenge(*auth, request.body, "email", &id);
        if (!challenge)
            challenge = findChallenge(*auth, request.body, "reset", &id);
        if (!challenge)
            return errorResponse(400, kRequestGone, "challenge_unavailable");
        // The wait the answer named holds: a resend before it is refused.
        const qint64 waitMs =
            challenge->issuedAtMs + qint64(auth->config.resendAfter) * 1000 - monotonicMs();
        if (waitMs > 0) {
            const qint64 seconds = (waitMs + 999) / 1000;
            Response response = errorResponse(
                429, "Rate limit exceeded. Try again in " + std::to_string(seconds) + " seconds.",
                "rate_limited");
            response.headers.append({"Retry-After", QByteArray::number(seconds)});
            return response;
        }
        const std::string key = accountKey(challenge->account, challenge->email);
        if (auto refused = throttle.refusal(kMailsSent, key))
            return *refused;
        throttle.failed(kMailsSent, key);
        // A new challenge replaces the old one, whose code stops working; it keeps the old
        // one's wrong codes, so resending never gives more tries.
        Challenge next = newChallenge(challenge->purpose, challenge->account);
        next.wirePurpose = challenge->wirePurpose;
        next.email = challenge->email;
        next.wrongCodes = challenge->wrongCodes;
        auth->challenges.erase(id);
        const char* flag = next.purpose == "reset" ? "resetRequired" : "verificationRequired";
        return jsonResponse(200, challengeAnswer(state, *auth, std::move(next), flag));
    });

    router.add("POST", "/api/auth/password/forgot", [&state, &throttle, auth](Request& request) {
        const auto email = textField(request.body, "email");
        if (!email || email->empty())
            return badRequest("Enter your email.");
        // The same answer whether or not the address is registered.
        Json* account = state.accountByEmail(*email);
        const std::string id = account ? textField(*account, "id").value_or("") : "";
        // Every reset request is a new code to guess and a mail sent: counted per account (or
        // address) whoever asks, and per client.
        const std::string key = accountKey(id, *email);
        if (auto refused = throttle.refusal(kMailsSent, request.client))
            return *refused;
        if (auto refused = throttle.refusal(kMailsSent, key))
            return *refused;
        throttle.failed(kMailsSent, request.client);
        throttle.failed(kMailsSent, key);
        Challenge reset = newChallenge("reset", id);
        reset.email = *email;
        Json answer = challengeAnswer(state, *auth, std::move(reset), "resetRequired");
        answer["sent"] = true;
        return jsonResponse(200, std::move(answer));
    });

    router.add("POST", "/api/auth/password/reset", [&state, &throttle, auth](Request& request) {
        if (auto refused = throttle.refusal(kCodeTries, request.client))
            return *refused;
        std::string id;
        Challenge* challenge = findChallenge(*auth, request.body, "reset", &id);
        if (!challenge)
            return errorResponse(400, kResetGone, "challenge_unavailable");
        if (auto refused = codeRefusal(throttle, request, *challenge))
            return *refused;
        const auto password = textField(request.body, "password");
        if (!password || QString::fromStdString(*password).size() < kMinPasswordLength)
            return badRequest("Use a password of at least 8 characters.");
        if (challenge->account.empty() ||
            !sameSecret(textField(request.body, "code"), challenge->code))
            return wrongCode(*auth, throttle, request, id, kBadEmailCode);
        state.setPassword(challenge->account, *password);
        auth->challenges.erase(id);
        return jsonResponse(200, Json{{"ok", true}});
    });

    // ---- sign-in through a provider ----

    router.add("POST", "/api/auth/oauth/start", [auth](Request& request) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        std::erase_if(auth->flows, [now](const auto& entry) { return entry.second.expiresAtMs <= now; });
        const auto provider = textField(request.body, "provider");
        bool known = false;
        for (const char* p : kProviders)
            known = known || provider == p;
        if (!known)
            return errorResponse(400, kUnknownProvider, "provider_unavailable");
        ProviderFlow flow;
        flow.provider = *provider;
        flow.secret = randomText(24);
        if (const Json* back = field(request.body, "browserReturn")) {
            const auto port = intField(*back, "port");
            const auto returnState = textField(*back, "state");
            if (!port || *port < 1 || *port > 65535 || !returnState || returnState->empty())
                return badRequest("\"browserReturn\" needs a port and a state.");
            flow.returnPort = static_cast<int>(*port);
            flow.returnState = *returnState;
        }
        const std::string pollId = "flow-" + randomText(12);
        const QByteArray host = request.header("host");
        Json answer = Json::object();
        answer["authorizationUrl"] =
            "http://" + host.toStdString() + "/api/auth/oauth/continue/" + pollId;
        answer["pollId"] = pollId;
        answer["pollSecret"] = flow.secret;
        // Apple (or any start without a loopback return) pairs by a code typed in the browser.
        if (flow.returnPort && flow.provider != "apple") {
            answer["browserReturn"] = true;
        } else {
            flow.returnPort.reset();
            flow.pairingCode = randomCode().substr(0, 3) + "-" + randomCode().substr(0, 3);
            answer["pairingCode"] = flow.pairingCode;
        }
        answer["expiresIn"] = auth->config.flowSeconds;
        flow.expiresAtMs = now + qint64(auth->config.flowSeconds) * 1000;
        auth->flows[pollId] = std::move(flow);
        return jsonResponse(200, std::move(answer));
    });

    // The provider's page, as the browser opens it: "?email=ADDRESS&password=PASSWORD" signs in
    // as that account and returns to the app's loopback listener when the app gave one. Only
    // with test control may tests leave out the password; otherwise anyone could sign in as any
    // account by its address alone.
    router.add("GET", "/api/auth/oauth/continue/:flow", [&state, &context, &throttle, auth](Request& request) {
        auto it = auth->flows.find(request.param("flow"));
        if (it == auth->flows.end())
            return errorResponse(404, kRequestGone, "flow_unavailable");
        ProviderFlow& flow = it->second;
        const QUrlQuery query(request.query);
        if (flow.returnPort && query.queryItemValue(QStringLiteral("error")) == u"1") {
            // The provider refused: back to the app without a proof.
            flow.failed = true;
            QUrl back(QStringLiteral("http://127.0.0.1/zorv/sign-in"));
            back.setPort(*flow.returnPort);
            QUrlQuery backQuery;
            backQuery.addQueryItem(QStringLiteral("state"), QString::fromStdString(flow.returnState));
            backQuery.addQueryItem(QStringLiteral("error"), QStringLiteral("1"));
            back.setQuery(backQuery);
            Response response = jsonResponse(302, Json{{"redirect", back.toString().toStdString()}});
            response.headers.append({"Location", back.toString(QUrl::FullyEncoded).toUtf8()});
            return response;
        }
        const QString email = query.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded);
        if (email.isEmpty())
            return jsonResponse(200,
                                Json{{"provider", flow.provider},
                                     {"hint",
                                      "Add ?email=ADDRESS&password=PASSWORD to sign in as that "
                                      "account."}});
        // The page signs in as sign-in does: the same tries, lock-out and password check, and
        // the poll then asks for the authenticator code where the account has one.
        Json* account = nullptr;
        const bool passwordNeeded =
            !context.testControl || query.hasQueryItem(QStringLiteral("password"));
        if (passwordNeeded) {
            const std::string password =
                query.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded).toStdString();
            if (auto refused = passwordStep(state, throttle, *auth, request, email.toStdString(),
                                            password, &account))
                return *refused;
        } else {
            account = state.accountByEmail(email.toStdString());
        }
        if (!account)
            return errorResponse(401, kBadCredentials, "invalid_credentials");
        if (!flow.returnPort) {
            // Pairing mode completes only for the code the app shows.
            const std::string typed =
                query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).toStdString();
            if (!sameSecret(typed, flow.pairingCode))
                return errorResponse(400, kWrongPairingCode, "pairing_code_mismatch");
            flow.account = textField(*account, "id").value_or("");
            return jsonResponse(200, Json{{"ok", true}, {"done", true}});
        }
        flow.account = textField(*account, "id").value_or("");
        flow.proof = randomText(32);  // 43 characters of base64url
        // Only ever back to loopback: the port is the app's own listener.
        QUrl back(QStringLiteral("http://127.0.0.1/zorv/sign-in"));
        back.setPort(*flow.returnPort);
        QUrlQuery backQuery;
        backQuery.addQueryItem(QStringLiteral("state"), QString::fromStdString(flow.returnState));
        backQuery.addQueryItem(QStringLiteral("proof"), QString::fromStdString(flow.proof));
        back.setQuery(backQuery);
        Response response = jsonResponse(302, Json{{"redirect", back.toString().toStdString()}});
        response.headers.append({"Location", back.toString(QUrl::FullyEncoded).toUtf8()});
        return response;
    });

    router.add("POST", "/api/auth/oauth/poll", [&state, auth](Request& request) {
        const auto pollId = textField(request.body, "pollId");
        const auto secret = textField(request.body, "pollSecret");
        auto it = pollId ? auth->flows.find(*pollId) : auth->flows.end();
        if (it == auth->flows.end() || !sameSecret(secret, it->second.secret))
            return errorResponse(404, kRequestGone, "flow_unavailable");
        ProviderFlow& flow = it->second;
        if (flow.expiresAtMs <= QDateTime::currentMSecsSinceEpoch()) {
            auth->flows.erase(it);
            return errorResponse(404, kRequestGone, "flow_unavailable");
        }
        if (flow.failed) {
            auth->flows.erase(it);
            return errorResponse(400, kBrowserCancelled, "flow_cancelled");
        }
        if (flow.account.empty())
            return jsonResponse(200, Json{{"pending", true}});
        // A flow that went through the loopback listener completes only with its proof.
        if (flow.returnPort && !sameSecret(textField(request.body, "browserProof"), flow.proof))
            return errorResponse(400, kRequestGone, "flow_unavailable");
        const std::string accountId = flow.account;
        auth->flows.erase(it);
        Json* account = state.account(accountId);
        if (!account)
            return errorResponse(404, kRequestGone, "flow_unavailable");
        return afterPassword(state, *auth, *account);
    });

    router.add("POST", "/api/auth/oauth/cancel", [auth](Request& request) {
        const auto pollId = textField(request.body, "pollId");
        auto it = pollId ? auth->flows.find(*pollId) : auth->flows.end();
        if (it != auth->flows.end() &&
            sameSecret(textField(request.body, "pollSecret"), it->second.secret))
            auth->flows.erase(it);
        return jsonResponse(200, Json{{"ok", true}});
    });

    if (!context.testControl)
        return;
    // {"signinCode"?, "resendAfter"?, "flowSeconds"?}: answers the whole configuration.
    router.add("POST", "/_test/auth/config", [auth](Request& request) {
        AuthConfig& config = auth->config;
        if (const Json* on = field(request.body, "signinCode"); on && on->is_boolean())
            config.signinCode = on->get<bool>();
        if (const auto after = intField(request.body, "resendAfter"))
            config.resendAfter = int(*after);
        if (const auto life = intField(request.body, "flowSeconds"))
            config.flowSeconds = int(*life);
        if (field(request.body, "reset"))
            config = AuthConfig{};
        return jsonResponse(200, Json{{"signinCode", config.signinCode},
                                      {"resendAfter", config.resendAfter},
                                      {"flowSeconds", config.flowSeconds}});
    });
    // The codes that would have gone out by e-mail or come from the authenticator app.
    router.add("GET", "/_test/auth/codes", [auth](Request&) {
        Json list = Json::array();
        for (const auto& [id, challenge] : auth->challenges)
            list.push_back(Json{{"challengeId", id},
                                {"purpose", challenge.purpose},
                                {"account", challenge.account},
                                {"code", challenge.code}});
        return jsonResponse(200, std::move(list));
    });
}

}  // namespace zorv::devserver
