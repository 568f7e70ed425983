// The app's HTTP client for the workspace server: JSON requests with the bearer token and the
// workspace header, one shared identity confirmation ("step-up") for every request that needs
// it, file downloads and the WebSocket address.
//
// Every failure is an ApiException with an English message that errorText translates. `Api` is
// not a singleton: the workspace owns one, and each unattended agent owns another without a
// token.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api_exception.h"
#include "app/async.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace zorv {

// A downloaded file. `name` is already reduced to a safe file name.
struct ApiFile {
    std::string name;
    QByteArray bytes;
};

class Api {
public:
    using Json = nlohmann::ordered_json;
    // Extra request headers, sent in this order before the authorisation headers.
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Asks the user to confirm it is them; true means confirmed.
    using StepUp = std::function<QCoro::Task<bool>()>;

    // Whole JSON request, connection to last byte.
    static constexpr std::int64_t kRequestTimeoutMs = 15'000;
    // A download's answer must begin within this time...
    static constexpr std::int64_t kDownloadStartTimeoutMs = 120'000;
    // ...and its body may then pause at most this long between chunks.
    static constexpr std::int64_t kDownloadIdleTimeoutMs = 60'000;
    // Downloads are held in memory; larger bodies are refused rather than exhausting it.
    static constexpr std::int64_t kMaxDownloadBytes = 256LL * 1024 * 1024;
    // A JSON answer larger than this is refused ("The server's answer is too large.") before it
    // is read whole: no server may make the app hold gigabytes.
    static constexpr std::int64_t kMaxAnswerBytes = 16LL * 1024 * 1024;

    static std::string defaultServer();

    explicit Api(std::optional<std::string> base = std::nullopt);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Without a trailing slash; may carry a path, which then prefixes every request path.
    std::string baseAddress;
    std::optional<std::string> token;
    // Sent as "X-Zorv-Workspace"; none in the home workspace.
    std::optional<std::string> workspaceHeader;
    // Installed by the app root; none means step-up failures pass to the caller.
    StepUp stepUp;

    // Paths begin with "/". Bodies are JSON objects. All fail with ApiException.
    QCoro::Task<Json> request(std::string method, std::string path,
                              std::optional<Json> body = std::nullopt);
    QCoro::Task<Json> requestInWorkspace(std::optional<std::string> workspaceId, std::string method,
                                         std::string path, std::optional<Json> body = std::nullopt,
                                         Headers headers = {});
    // As `request`, but a "step_up_required" refusal is raised as it is: for the step-up
    // calls themselves, which must never wait on their own confirmation.
    QCoro::Task<Json> requestWithoutStepUp(std::string method, std::string path,
                                           std::optional<Json> body = std::nullopt);
    // "GET /api/me" as seen from `workspaceId` (none: the home workspace).
    QCoro::Task<Json> workspaceProfile(std::optional<std::string> workspaceId);
    QCoro::Task<ApiFile> download(std::string path, std::string fallbackName);
    // With the agent's token instead of the user's; no workspace header, no redirects, no
    // step-up.
    QCoro::Task<Json> checkAgentToken(std::string agentToken);
    // "/api/platform-admin" + path with the user's token; never a workspace header or step-up.
    QCoro::Task<Json> platformAdministration(std::string method, std::string path,
                                             std::optional<Json> body = std::nullopt);

    // "wss" for an "https" base, "ws" otherwise, same host and port, path "/ws". The token
    // travels over it, so an address that breaks the address rule throws ApiException 400.
    std::string socketUri() const;

    // The JSON objects in the list under `key`; a missing key gives an empty list, other
    // elements are skipped. A value that is not a list throws std::invalid_argument.
    static std::vector<Json> rows(const Json& answer, std::string_view key);

    // Percent-encodes one path segment built from data (ids from rows and the like).
    static std::string pathSegment(std::string_view text);
    // Reduces a name offered by the server to one that is safe as a file name anywhere; the
    // fallback when nothing usable is left.
    static std::string safeFileName(std::string_view offered, std::string_view fallback);

    // True while a step-up started by a failing request is open.
    bool stepUpPending() const;

    // Aborts every request in flight (their callers get ApiException status 0) and refuses
    // every later one the same way. Idempotent.
    void close();
    bool closed() const { return _closed; }

private:
    struct Call {
        std::string method;
        std::string path;
        std::optional<Json> body;
        std::optional<std::string> workspaceId;
        Headers headers;
        std::optional<std::string> explicitBearer;
        bool followRedirects = true;
        bool useWorkspace = true;
    };

    QCoro::Task<Json> _send(Call call);
    QCoro::Task<Json> _withStepUp(Call call);
    QCoro::Task<ApiFile> _download(std::string path, std::string fallbackName,
                                   std::optional<std::string> workspaceId);
    QCoro::Task<ApiFile> _downloadWithStepUp(std::string path, std::string fallbackName,
                                             std::optional<std::string> workspaceId);
    QCoro::Task<bool> _awaitStepUp();
    // Runs `attempt`; when the server first asks for a step-up, waits for it and runs `attempt`
    // once more.
    template <typename T>
    QCoro::Task<T> _retryAfterStepUp(std::function<QCoro::Task<T>()> attempt);
    QNetworkReply* _track(QNetworkReply* reply);

    std::unique_ptr<QNetworkAccessManager> _network;
    std::vector<QPointer<QNetworkReply>> _inFlight;
    std::shared_ptr<async::Shared<bool>> _pendingStepUp;
    bool _closed = false;
    async::Guard _guard;
};

}  // namespace zorv
