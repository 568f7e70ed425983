// Sign-in operations of the workspace: password sign-in and sign-up, the e-mail and
// authenticator codes, password reset, provider sign-in, and the acceptance of a completed
// authentication, which is the only writer of the bearer token into the vault.
#include "app/state.h"

#include <QPointer>
#include <QStringList>
#include <QUrl>

#include "app/preferences.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kStartAgain[] = "Start your sign-in request again.";
constexpr char kStartResetAgain[] = "Start your reset request again.";
constexpr char kIncomplete[] = "The sign-in response was incomplete. Try again.";
constexpr char kUnexpectedAddress[] = "The server returned an unexpected sign-in address.";
constexpr char kProviderPath[] = "/api/auth/oauth/continue/";

// The challenge of a pending step, sent back exactly as the server gave it.
void copyChallenge(const Json& pending, Json& body) {
    for (const char* key : {"challengeId", "challengeSecret"})
        if (const Json* value = json::field(pending, key))
            body[key] = *value;
}

// The pair a provider flow is polled and cancelled with, as the start answer gave it.
void copyProviderPoll(const Json& start, Json& body) {
    for (const char* key : {"pollId", "pollSecret"})
        if (const Json* value = json::field(start, key))
            body[key] = *value;
}

int portOf(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == u"https" ? 443 : scheme == u"http" ? 80 : -1);
}

// The decoded path with "." and ".." segments resolved, as a browser would before it asks;
// none when ".." climbs above the root.
std::optional<QString> resolvedPath(const QUrl& url) {
    const QStringList segments = url.path(QUrl::FullyDecoded).split(u'/');
    QStringList out;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QString& s = segments[i];
        const bool last = i == segments.size() - 1;
        if (s == u"." || s == u"..") {
            if (s == u".." && (out.isEmpty() || (out.size() == 1 && out.front().isEmpty())))
                return std::nullopt;
            if (s == u"..")
                out.removeLast();
            if (last)
                out.append(QString());  // "a/b/.." names the folder "a/"
            continue;
        }
        out.append(s);
    }
    return out.join(u'/');
}

// The provider address must stay on our own server, under its provider-continue path.
bool acceptableProviderAddress(const std::string& address, const std::string& base) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    const QUrl server(QString::fromStdString(base), QUrl::StrictMode);
    if (!url.isValid() || !server.isValid() || url.isRelative())
        return false;
    if (url.scheme().toLower() != server.scheme().toLower() ||
        url.host().toLower() != server.host().toLower() || portOf(url) != portOf(server))
        return false;
    const auto path = resolvedPath(url);
    QString prefix = server.path(QUrl::FullyDecoded);
    while (prefix.endsWith(u'/'))
        prefix.chop(1);
    prefix += QString::fromLatin1(kProviderPath);
    return path && path->startsWith(prefix) && path->size() > prefix.size();
}

}  // namespace

QCoro::Task<std::optional<Workspace::Json>> Workspace::_postAuth(std::string path, Json body) {
    QPointer<Workspace> self = this;
    const std::string server = api.baseAddress;
    Json answer = co_await api.request("POST", std::move(path), std::move(body));
    if (!self || disposed || api.baseAddress != server)
        co_return std::nullopt;
    co_return answer;
}

QCoro::Task<void> Workspace::_verifyCode(std::string path, std::string code) {
    Json body = Json::object();
    copyChallenge(*pendingAuth, body);
    body["code"] = code;
    const auto answer = co_await _postAuth(std::move(path), std::move(body));
    if (!answer)
        co_return;
    co_await acceptAuthentication(*answer);
}

QCoro::Task<void> Workspace::signIn(std::string email, std::string password,
                                    std::optional<std::string> name,
                                    std::optional<std::string> invitation) {
    Json body = Json::object();
    body["email"] = email;
    body["password"] = password;
    body["locale"] = arabic ? "ar" : "en";
    if (name)
        body["name"] = *name;
    if (invitation && !invitation->empty())
        body["invitation"] = *invitation;
    const auto answer =
        co_await _postAuth(name ? "/api/auth/register" : "/api/auth/login", std::move(body));
    if (!answer)
        co_return;
    co_await acceptAuthentication(*answer);
}

QCoro::Task<void> Workspace::verifyEmail(std::string code) {
    if (!pendingAuth)
        throw ApiException(kStartAgain, 400);
    co_await _verifyCode("/api/auth/email/verify", std::move(code));
}

QCoro::Task<void> Workspace::verifyAuthenticator(std::string code) {
    if (!pendingAuth || json::boolean(*pendingAuth, "mfaRequired") != true)
        throw ApiException(kStartAgain, 400);
    co_await _verifyCode("/api/auth/mfa/verify", std::move(code));
}

QCoro::Task<void> Workspace::resendCode() {
    if (!pendingAuth)
        throw ApiException(kStartAgain, 400);
    Json body = Json::object();
    copyChallenge(*pendingAuth, body);
    const auto answer = co_await _postAuth("/api/auth/email/resend", std::move(body));
    if (!answer)
        co_return;
    pendingAuth = *answer;
    notifyListeners();
}

QCoro::Task<void> Workspace::forgotPassword(std::string email) {
    Json body = Json::object();
    body["email"] = email;
    body["locale"] = arabic ? "ar" : "en";
    const auto answer = co_await _postAuth("/api/auth/password/forgot", std::move(body));
    if (!answer)
        co_return;
    pendingAuth = *answer;
    notifyListeners();
}

QCoro::Task<void> Workspace::resetPassword(std::string code, std::string password) {
    if (!pendingAuth)
        throw ApiException(kStartResetAgain, 400);
    Json body = Json::object();
    copyChallenge(*pendingAuth, body);
    body["code"] = code;
    body["password"] = password;
    const auto answer = co_await _postAuth("/api/auth/password/reset", std::move(body));
    if (!answer)
        co_return;
    pendingAuth.reset();
    notifyListeners();
}

QCoro::Task<Workspace::Json> Workspace::startProvider(std::string provider,
                                                      std::optional<Json> browserReturn,
                                                      std::string invitation) {
    Json body = Json::object();
    body["provider"] = provider;
    body["client"] = "native";
    body["device"] = "Zorv on windows";
    body["locale"] = arabic ? "ar" : "en";
    if (!invitation.empty())
        body["invitation"] = invitation;
    if (browserReturn)
        body["browserReturn"] = *browserReturn;
    const std::string server = api.baseAddress;
    const Json answer = co_await api.request("POST", "/api/auth/oauth/start", std::move(body));
    const auto address = json::string(answer, "authorizationUrl");
    if (!address || !acceptableProviderAddress(*address, server))
        throw ApiException(kUnexpectedAddress, 502);
    co_return answer;
}

QCoro::Task<bool> Workspace::pollProvider(Json start, std::optional<std::string> browserProof) {
    Json body = Json::object();
    copyProviderPoll(start, body);
    if (browserProof)
        body["browserProof"] = *browserProof;
    const auto answer = co_await _postAuth("/api/auth/oauth/poll", std::move(body));
    if (!answer)
        co_return false;
    if (json::boolean(*answer, "pending") == true)
        co_return false;
    co_await acceptAuthentication(*answer);
    co_return true;
}

QCoro::Task<void> Workspace::cancelProvider(Json start) {
    Json body = Json::object();
    copyProviderPoll(start, body);
    try {
        co_await api.request("POST", "/api/auth/oauth/cancel", std::move(body));
    } catch (...) {
        // The flow ends on the server by itself; nothing to tell the user.
    }
}

QCoro::Task<void> Workspace::acceptAuthentication(Json answer) {
    if (json::boolean(answer, "enrollmentRequired") == true) {
        // The temporary token lives in memory only, for the authenticator setup.
        api.token = json::string(answer, "enrollmentToken");
        pendingAuth = std::move(answer);
        notifyListeners();
        co_return;
    }
    if (json::boolean(answer, "verificationRequired") == true ||
        json::boolean(answer, "mfaRequired") == true) {
        pendingAuth = std::move(answer);
        notifyListeners();
        co_return;
    }
    const auto token = json::string(answer, "token");
    const Json* signedIn = json::object(answer, "user");
    if (!token || !signedIn)
        throw ApiException(kIncomplete, 502);

    QPointer<Workspace> self = this;
    pendingAuth.reset();
    api.token = *token;
    user = *signedIn;
    const std::string outKey = signedOutKey();
    const std::string vaultKey = tokenVaultKey();
    // Set before the vault write and cleared only after it: a token the vault did not take
    // makes the next start begin signed out instead of reading a stale one.
    preferences().set(outKey, true);
    bool stored = false;
    try {
        co_await vault.write(vaultKey, *token);
        stored = true;
    } catch (...) {
        // Signed in for this run only.
    }
    if (!self)
        co_return;
    if (stored)
        preferences().set(outKey, false);

    try {
        co_await _restoreWorkspace();
    } catch (...) {
        if (self) {
            // Never half signed in: without the profile and rows there is nothing to show.
            _clearSignedIn();
            async::spawn(closePresence(), "Workspace.closePresence");
            notifyListeners();
        }
        throw;
    }
    if (!self)
        co_return;
    notifyListeners();
}

void Workspace::cancelEnrollment() {
    if (!pendingAuth || json::boolean(*pendingAuth, "enrollmentRequired") != true)
        return;
    pendingAuth.reset();
    api.token.reset();
    notifyListeners();
}

}  // namespace zorv
