// Two-step sign-in for the signed-in account (status, setup, enrolment, turning it off) and the
// step-up confirmation that sensitive calls may ask for.
//
// An enrolment token (handed out by a sign-in that the workspace's two-step rule holds back)
// reaches these "/api/auth/mfa" routes only; the enrolment trades it for a full token.
#include "caller.h"
#include "fields.h"
#include "mfa.h"
#include "random_text.h"
#include "routes.h"
#include "server.h"
#include "with_caller.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <cstdio>
#include <map>
#include <memory>

#include "common/totp.h"

namespace zorv::devserver {

namespace {

constexpr char kBadCode[] = "The authenticator or recovery code is invalid, expired or already used.";
constexpr char kBadStepUpCode[] = "This code is invalid or expired. Request a new code.";
constexpr char kSetupGone[] = "This setup has expired. Start again.";
constexpr char kStepUpGone[] = "This confirmation has expired. Start again.";
constexpr int kRecoveryCodes = 8;
// Enrolment, turning off and step-up verification all pass this one throttle name, so wrong codes
// at the three routes are reported together for a client.
constexpr char kCodeTries[] = "code";

// bounded(256) yields 0 to 255, so the result can hold zero bytes and need not be valid UTF-8.
// Both callers encode it, in base32 or hex, before it goes into JSON.
std::string randomBytes(int count) {
    std::string raw(std::size_t(count), '\0');
    for (char& c : raw)
        c = char(QRandomGenerator::system()->bounded(256));
    return raw;
}

std::string randomId(const char* prefix) {
    return prefix + randomText(12);
}

// A started enrolment that is not proven yet. The key moves to the account row only when a code
// made from it arrives; until then two-step sign-in stays off. A wrong code leaves the entry in
// place for another try.
struct Setup {
    std::string account;
    std::string key;  // base32
};

// An open confirmation. The method is fixed at the start, so switching two-step sign-in on or off
// meanwhile does not change how the code is checked. It ends with the right code or the fifth
// wrong one.
struct StepUp {
    std::string account;
    std::string secret;
    std::string method;  // "email" or "authenticator"
    std::string code;    // e-mail codes only
    int wrongCodes = 0;
};

// Kept in memory, apart from the state's tables. The handlers share ownership, so it lives as long
// as they do.
struct MfaState {
    std::map<std::string, Setup> setups;
    std::map<std::string, StepUp> stepUps;
};

// Reads the row of the bearer token, so it has to run before that token is revoked. A token
// without a row counts as an ordinary one.
bool enrollmentToken(const State& state, const Request& request) {
    const Json* row = state.lookupToken(request.bearer.toStdString());
    return row && textField(*row, "purpose") == "enrollment";
}

}  // namespace

// A missing value or one that is not a boolean, such as the number 1, counts as off.
bool mfaEnabled(const Json& account) {
    const Json* on = field(account, "mfaEnabled");
    return on && on->is_boolean() && on->get<bool>();
}

// The length picks the kind: 6 characters are a time code, 24 a recovery code, and other lengths
// are refused. Success changes the account by spending the code, so call this once per attempt.
// Without a decodable secret recovery codes are refused too.
bool acceptAuthenticatorCode(Json& account, const std::string& code, bool recoveryAllowed) {
    const auto secret = textField(account, "mfaSecret");
    const auto key = secret ? totp::base32Decode(*secret) : std::nullopt;
    if (!key || key->empty())
        return false;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (code.size() == 6) {
        // Each step's code gets in once: a code seen on its way in (over a shoulder, a log)
        // must not open a second sign-in within its 30 s. Steps before the last used one are
        // spent as well.
        const qint64 step = now / totp::kStepSeconds;
        // With nothing used yet, -1 lets every present-day step through.
        const qint64 lastUsed = intField(account, "mfaLastStep").value_or(-1);
        // One step either way allows for clock drift. With 30 s steps, time 1000 is step 33, so
        // the codes of 32, 33 and 34 are tried. Once 33 has been accepted, 32 and 33 are refused
        // and 34 still works.
        for (qint64 drift : {-1, 0, 1}) {
            const qint64 candidate = step + drift;
            if (candidate > lastUsed &&
                sameSecret(code, totp::code(*key, candidate * totp::kStepSeconds))) {
                account["mfaLastStep"] = candidate;
                return true;
            }
        }
        return false;
    }
    if (!recoveryAllowed || code.size() != 24)
        return false;
    Json* codes = account.contains("recoveryCodes") ? &account["recoveryCodes"] : nullptr;
    if (!codes || !codes->is_array())
        return false;
    // Recovery codes are issued in lower-case hex; lowering both sides lets them be typed in
    // capitals.
    const std::string wanted = QString::fromStdString(code).toLower().toStdString();
    for (auto it = codes->begin(); it != codes->end(); ++it) {
        if (it->is_string() && sameSecret(wanted, QString::fromStdString(it->get<std::string>())
                                                      .toLower()
                                                      .toStdString())) {
            // Erasing invalidates the iterator, so the loop must be left right away.
            codes->erase(it);  // each one gets in once
            return true;
        }
    }
    return false;
}

void addMfaRoutes(Router& router, ServerContext& context) {
    State& state = context.state;
    Throttle& throttle = context.throttle;
    auto mfa = std::make_shared<MfaState>();

    router.add("POST", "/api/auth/mfa/start", withCaller(context, [mfa](Request&, Caller& caller) {
                   if (mfaEnabled(*caller.account))
                       return errorResponse(409, "Two-step sign-in is already on.", "mfa_enabled");
                   const std::string id = randomId("setup-");
                   // 20 bytes are 160 bits, which make exactly 32 base32 characters with no
                   // padding.
                   Setup setup{caller.accountId, totp::base32Encode(randomBytes(20))};
                   // Built before the setup is moved into the map, since its key can't be relied
                   // on afterwards.
                   Json answer{{"setupId", id}, {"setupKey", setup.key}};
                   mfa->setups[id] = std::move(setup);
                   return jsonResponse(200, std::move(answer));
               }));

    router.add("POST", "/api/auth/mfa/enroll",
               withCaller(context, [&state, &throttle, mfa](Request& request, Caller& caller) {
                   // Comes before the setup and the code are looked at, so a throttled client
                   // learns nothing about either.
                   if (auto refused = throttle.refusal(kCodeTries, request.client))
                       return *refused;
                   const auto id = textField(request.body, "setupId");
                   // A missing id is treated like an unknown one, and a setup of another account
                   // gets the same answer, so the reply doesn't reveal that it exists.
                   auto it = id ? mfa->setups.find(*id) : mfa->setups.end();
                   if (it == mfa->setups.end() || it->second.account != caller.accountId)
                       return errorResponse(400, kSetupGone, "setup_unavailable");
                   const auto key = totp::base32Decode(it->second.key).value_or("");
                   const auto code = textField(request.body, "code").value_or("");
                   if (!totp::verify(key, code, QDateTime::currentSecsSinceEpoch())) {
                       throttle.failed(kCodeTries, request.client);
                       return errorResponse(400, kBadCode, "invalid_code");
                   }
                   Json codes = Json::array();
                   // 12 bytes give 24 hex characters, the length by which acceptAuthenticatorCode
                   // recognises a recovery code. Changing one means changing the other.
                   for (int i = 0; i < kRecoveryCodes; ++i)
                       codes.push_back(
                           QByteArray::fromStdString(randomBytes(12)).toHex().toStdString());
                   Json& account = *caller.account;
                   account["mfaEnabled"] = true;
                   account["mfaSecret"] = it->second.key;
                   account["recoveryCodes"] = codes;
                   // The key has been copied to the account by now; the iterator must not be used
                   // after this.
                   mfa->setups.erase(it);
                   Json answer{{"recoveryCodes", codes}};
                   // Every session signs in again with the second step; an enrolment gets its
                   // first full token here.
                   const bool enrolling = enrollmentToken(state, request);
                   state.revokeToken(request.bearer.toStdString());
                   if (enrolling) {
                       // A made-up request that carries only the new token, so the user view comes
                       // from the same caller lookup as in a real request. If the lookup fails,
                       // the enrolment still stands and the answer holds just the recovery codes.
                       Request as;
                       as.bearer = QString::fromStdString(state.issueToken(caller.accountId));
                       Caller signedIn;
                       Response failure;
                       if (resolveCaller(state, as, &signedIn, &failure)) {
                           answer["token"] = as.bearer.toStdString();
                           answer["user"] = userView(signedIn);
                       }
                   }
                   return jsonResponse(200, std::move(answer));
               }));

    router.add("POST", "/api/auth/mfa/disable",
               withCaller(context, [&state, &throttle](Request& request, Caller& caller) {
                   if (auto refused = throttle.refusal(kCodeTries, request.client))
                       return *refused;
                   Json& account = *caller.account;
                   // Checked before the code, so a call on an account without two-step sign-in
                   // does not count as a wrong try.
                   if (!mfaEnabled(account))
                       return errorResponse(409, "Two-step sign-in is already off.", "mfa_disabled");
                   if (!acceptAuthenticatorCode(account, textField(request.body, "code").value_or(""))) {
                       throttle.failed(kCodeTries, request.client);
                       return errorResponse(400, kBadCode, "invalid_code");
                   }
                   // The last used step stays on the account, so steps already spent remain spent
                   // if two-step sign-in is set up again.
                   account["mfaEnabled"] = false;
                   account.erase("mfaSecret");
                   account.erase("recoveryCodes");
                   state.revokeToken(request.bearer.toStdString());
                   return jsonResponse(200, Json{{"ok", true}});
               }));

    router.add("POST", "/api/auth/step-up/start",
               withCaller(context, [&state, &context, mfa](Request&, Caller& caller) {
                   StepUp stepUp;
                   stepUp.account = caller.accountId;
                   // The id finds the challenge; this second random text shows that the one
                   // verifying also received the start answer.
                   stepUp.secret = randomId("");
                   stepUp.method = mfaEnabled(*caller.account) ? "authenticator" : "email";
                   if (stepUp.method == "email") {
                       // The upper bound is exclusive: 100000 to 999999, so the code has six
                       // digits and no leading zero to lose.
                       stepUp.code = std::to_string(QRandomGenerator::system()->bounded(100000, 1000000));
                       if (context.printMail)
                           std::fprintf(stderr, "mail: to=%s code=%s purpose=step_up\n",
                                        textField(*caller.account, "email").value_or("?").c_str(),
                                        stepUp.code.c_str());
                       std::fflush(stderr);
                   }
                   const std::string id = randomId("su-");
                   Json answer{{"method", stepUp.method}, {"challengeId", id},
                               {"challengeSecret", stepUp.secret}};
                   // The answer already holds its own copies of the secret and the method, so the
                   // challenge can be moved.
                   mfa->stepUps[id] = std::move(stepUp);
                   (void)state;
                   return jsonResponse(200, std::move(answer));
               }));

    router.add("POST", "/api/auth/step-up/verify",
               withCaller(context, [&throttle, mfa](Request& request, Caller& caller) {
                   if (auto refused = throttle.refusal(kCodeTries, request.client))
                       return *refused;
                   const auto id = textField(request.body, "challengeId");
                   auto it = id ? mfa->stepUps.find(*id) : mfa->stepUps.end();
                   if (it == mfa->stepUps.end() || it->second.account != caller.accountId ||
                       !sameSecret(textField(request.body, "challengeSecret"), it->second.secret))
                       return errorResponse(400, kStepUpGone, "challenge_unavailable");
                   const std::string code = textField(request.body, "code").value_or("");
                   // An e-mail code is only compared. An authenticator code is also spent on the
                   // account, so it cannot be used again for a sign-in.
                   const bool ok = it->second.method == "email"
                                       ? sameSecret(code, it->second.code)
                                       : acceptAuthenticatorCode(*caller.account, code);
                   if (!ok) {
                       throttle.failed(kCodeTries, request.client);
                       // Chosen before the erase below, after which the iterator no longer points
                       // at a challenge.
                       const char* message = it->second.method == "email" ? kBadStepUpCode : kBadCode;
                       // Wrong codes one to four leave the challenge open and the fifth removes
                       // it. From then on even the right code gets the "expired" answer, and the
                       // user has to start again.
                       if (++it->second.wrongCodes >= 5)
                           mfa->stepUps.erase(it);
                       return errorResponse(400, message, "invalid_code");
                   }
                   // A challenge confirms once; repeating the same call finds nothing.
                   mfa->stepUps.erase(it);
                   return jsonResponse(200, Json{{"ok", true}});
               }));

    if (!context.testControl)
        return;
    // The open step-up challenges with their e-mail codes.
    router.add("GET", "/_test/auth/step-up", [mfa](Request&) {
        Json list = Json::array();
        // The code is empty for authenticator challenges, and the challenge secret is not listed.
        for (const auto& [id, s] : mfa->stepUps)
            list.push_back(Json{{"challengeId", id}, {"account", s.account}, {"method", s.method},
                                {"code", s.code}});
        return jsonResponse(200, std::move(list));
    });
}

}  // namespace zorv::devserver
