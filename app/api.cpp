#include "app/api.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "app/clock.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = Api::Json;

constexpr char kUseHttps[] = "Use HTTPS to connect securely to your Zorv server.";
constexpr char kUnreachable[] =
    "Cannot reach your Zorv server. Check the address and connection, then try again.";
constexpr char kUnableToComplete[] = "Unable to complete the request.";
constexpr char kUnexpected[] = "The server returned an unexpected response.";
constexpr char kStepUpRequired[] = "step_up_required";
constexpr char kAnswerTooLarge[] = "The server's answer is too large.";

ApiException unreachable() {
    return ApiException(kUnreachable, 0);
}

bool isLoopbackHost(const QString& host) {
    return host == u"localhost" || host == u"127.0.0.1" || host == u"::1";
}

// "HTTPS, or plain HTTP to loopback": checked before anything is sent, because the token
// goes with every request.
QUrl checkedAddress(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    const bool ok = url.isValid() && !host.isEmpty() &&
                    (scheme == u"https" || (scheme == u"http" && isLoopbackHost(host)));
    if (!ok)
        throw ApiException(kUseHttps, 400);
    return url;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    const int defaultPort = a.scheme().toLower() == u"https" ? 443 : 80;
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort) == b.port(defaultPort);
}

// Releases a reply later, unless its manager already took it down.
class ReplyHolder {
public:
    explicit ReplyHolder(QNetworkReply* reply) : _reply(reply) {}
    ~ReplyHolder() {
        if (_reply)
            _reply->deleteLater();
    }
    ReplyHolder(const ReplyHolder&) = delete;
    ReplyHolder& operator=(const ReplyHolder&) = delete;
    QNetworkReply* get() const { return _reply.data(); }

private:
    QPointer<QNetworkReply> _reply;
};

// Refuses a redirect to another origin: the token and the workspace header would follow it.
// `refused` is set when one was refused.
void allowSameOriginRedirects(QNetworkReply* reply, std::shared_ptr<bool> refused) {
    const QUrl origin = reply->request().url();
    QObject::connect(reply, &QNetworkReply::redirected, reply,
                     [reply, origin, refused](const QUrl& target) {
                         if (sameOrigin(origin, target)) {
                             Q_EMIT reply->redirectAllowed();
                             return;
                         }
                         *refused = true;
                         reply->abort();
                     });
}

QNetworkRequest makeRequest(const QUrl& url, bool followRedirects) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                         : QNetworkRequest::ManualRedirectPolicy);
    // Time is kept by the async layer's clock, so tests can run it virtually.
    request.setTransferTimeout(0);
    return request;
}

QByteArray headerBytes(const std::string& text) {
    return QByteArray::fromStdString(text);
}

// Text of the answer by its content type's charset: "application/json" without one is UTF-8,
// anything else without a known one Latin-1.
QString decodeBody(const QByteArray& body, const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    QByteArray charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts[i].trimmed();
        if (part.toLower().startsWith("charset=")) {
            charset = part.mid(8).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
                charset = charset.mid(1, charset.size() - 2);
        }
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder(body);
    }
    if (mediaType == "application/json")
        return QString::fromUtf8(body);
    return QString::fromLatin1(body);
}

std::string textOf(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The failure an error answer's JSON object describes.
ApiException errorFromObject(const Json& object, int status) {
    std::string message = kUnableToComplete;
    if (const Json* error = json::field(object, "error"); error && !error->is_null())
        message = textOf(*error);
    std::optional<std::string> code;
    if (const Json* c = json::field(object, "code"); c && !c->is_null())
        code = textOf(*c);
    return ApiException(std::move(message), status, std::move(code));
}

int statusOf(QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

QCoro::Task<void> waitFinished(QPointer<QNetworkReply> reply) {
    if (reply && !reply->isFinished())
        co_await reply.data();
}

bool reservedDeviceName(std::string stem) {
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.'))
        stem.pop_back();
    static const std::array<const char*, 4> plain{"CON", "PRN", "AUX", "NUL"};
    for (const char* name : plain)
        if (stem == name)
            return true;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
        stem[3] >= '0' && stem[3] <= '9')
        return true;
    return false;
}

}  // namespace

std::string Api::defaultServer() {
    return "https://workspace.zorvremote.com";
}

Api::Api(std::optional<std::string> base)
    : baseAddress(base.value_or(defaultServer())),
      _network(std::make_unique<QNetworkAccessManager>()) {
    while (baseAddress.ends_with('/'))
        baseAddress.pop_back();
}

Api::~Api() {
    close();
}

void Api::close() {
    if (_closed)
        return;
    _closed = true;
    // Aborting finishes each reply at once; its request then fails with status 0.
    const auto inFlight = std::exchange(_inFlight, {});
    for (const auto& reply : inFlight)
        if (reply)
            reply->abort();
}

bool Api::stepUpPending() const {
    return _pendingStepUp && !_pendingStepUp->settled();
}

QNetworkReply* Api::_track(QNetworkReply* reply) {
    std::erase_if(_inFlight, [](const QPointer<QNetworkReply>& r) { return r.isNull(); });
    _inFlight.emplace_back(reply);
    return reply;
}

QCoro::Task<Api::Json> Api::request(std::string method, std::string path,
                                    std::optional<Json> body) {
    return requestInWorkspace(workspaceHeader, std::move(method), std::move(path), std::move(body));
}

QCoro::Task<Api::Json> Api::requestInWorkspace(std::optional<std::string> workspaceId,
                                               std::string method, std::string path,
                                               std::optional<Json> body, Headers headers) {
    Call call;
    call.method = std::move(method);
    call.path = std::move(path);
    call.body = std::move(body);
    call.workspaceId = std::move(workspaceId);
    call.headers = std::move(headers);
    call.followRedirects =
        !call.path.starts_with("/api/platform-admin/") && !call.path.starts_with("/api/vpn/");
    return _withStepUp(std::move(call));
}

QCoro::Task<Api::Json> Api::requestWithoutStepUp(std::string method, std::string path,
                                                 std::optional<Json> body) {
    Call call;
    call.method = std::move(method);
    call.path = std::move(path);
    call.body = std::move(body);
    call.workspaceId = workspaceHeader;
    return _send(std::move(call));
}

QCoro::Task<Api::Json> Api::workspaceProfile(std::optional<std::string> workspaceId) {
    return requestInWorkspace(std::move(workspaceId), "GET", "/api/me");
}

QCoro::Task<Api::Json> Api::checkAgentToken(std::string agentToken) {
    Call call;
    call.method = "GET";
    call.path = "/api/agent/v1/me";
    call.explicitBearer = std::move(agentToken);
    call.followRedirects = false;
    call.useWorkspace = false;
    return _send(std::move(call));
}

QCoro::Task<Api::Json> Api::platformAdministration(std::string method, std::string path,
                                                   std::optional<Json> body) {
    Call call;
    call.method = std::move(method);
    call.path = "/api/platform-admin" + path;
    call.body = std::move(body);
    call.useWorkspace = false;
    call.followRedirects = !call.path.starts_with("/api/platform-admin/");
    return _send(std::move(call));
}

QCoro::Task<bool> Api::_awaitStepUp() {
    auto watch = _guard.watch();
    if (!_pendingStepUp || _pendingStepUp->settled()) {
        _pendingStepUp = std::make_shared<async::Shared<bool>>([fn = stepUp] { return fn(); });
    }
    auto pending = _pendingStepUp;
    std::exception_ptr failure;
    bool confirmed = false;
    try {
        confirmed = co_await pending->get();
    } catch (...) {
        failure = std::current_exception();
    }
    // The first request to see the outcome closes the step-up; a later failure opens a new one.
    if (watch && _pendingStepUp == pending)
        _pendingStepUp.reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return confirmed;
}

template <typename T>
QCoro::Task<T> Api::_retryAfterStepUp(std::function<QCoro::Task<T>()> attempt) {
    auto watch = _guard.watch();
    std::optional<ApiException> stepUpFailure;
    try {
        co_return co_await attempt();
    } catch (const ApiException& e) {
        if (e.code != kStepUpRequired)
            throw;
        stepUpFailure = e;
    }
    if (!watch || !stepUp)
        throw *stepUpFailure;
    if (!co_await _awaitStepUp())
        throw *stepUpFailure;
    if (!watch)
        throw unreachable();
    co_return co_await attempt();
}

QCoro::Task<Api::Json> Api::_withStepUp(Call call) {
    return _retryAfterStepUp<Json>([this, call = std::move(call)] { return _send(call); });
}

QCoro::Task<Api::Json> Api::_send(Call call) {
    if (_closed)
        throw unreachable();
    const QUrl url = checkedAddress(baseAddress + call.path);
    QNetworkRequest request = makeRequest(url, call.followRedirects);

    for (const auto& [name, value] : call.headers)
        request.setRawHeader(headerBytes(name), headerBytes(value));
    if (call.explicitBearer) {
        request.setRawHeader("Authorization", "Bearer " + headerBytes(*call.explicitBearer));
    } else if (token) {
        request.setRawHeader("Authorization", "Bearer " + headerBytes(*token));
        if (call.useWorkspace && call.workspaceId)
            request.setRawHeader("X-Zorv-Workspace", headerBytes(*call.workspaceId));
    }
    QByteArray payload;
    if (call.body) {
        request.setRawHeader("Content-Type", "application/json");
        payload = QByteArray::fromStdString(
            call.body->dump(-1, ' ', false, Json::error_handler_t::replace));
    }

    auto watch = _guard.watch();
    const QByteArray verb = headerBytes(call.method);
    QNetworkReply* raw = call.body ? _network->sendCustomRequest(request, verb, payload)
                                   : _network->sendCustomRequest(request, verb);
    ReplyHolder reply(_track(raw));
    auto refusedRedirect = std::make_shared<bool>(false);
    if (call.followRedirects)
        allowSameOriginRedirects(raw, refusedRedirect);
    // The body is taken as it comes and dropped once past the limit, so an answer of any size
    // costs at most the limit in memory.
    auto body = std::make_shared<QByteArray>();
    auto tooLarge = std::make_shared<bool>(false);
    QPointer<QNetworkReply> guarded(raw);
    auto refuse = [body, tooLarge, guarded] {
        *tooLarge = true;
        body->clear();
        guarded->abort();
    };
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [guarded, tooLarge, refuse] {
        const QVariant length =
            guarded ? guarded->header(QNetworkRequest::ContentLengthHeader) : QVariant();
        if (!*tooLarge && length.isValid() && length.toLongLong() > kMaxAnswerBytes)
            refuse();
    });
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [guarded, body, tooLarge, refuse] {
        if (!guarded || *tooLarge)
            return;
        *body += guarded->readAll();
        if (body->size() > kMaxAnswerBytes)
            refuse();
    });

    try {
        co_await async::withTimeout(reply.get(), kRequestTimeoutMs);
    } catch (const async::TimeoutError&) {
        throw unreachable();
    }
    if (!watch || !reply.get())
        throw unreachable();
    QNetworkReply* answer = reply.get();
    if (*tooLarge)
        throw ApiException(kAnswerTooLarge, 502);
    // A refused redirect leaves an answer that is no result of the request.
    if (*refusedRedirect)
        throw ApiException(kUnexpected, 502);
    const int status = statusOf(answer);
    if (status == 0)
        throw unreachable();

    *body += answer->readAll();
    if (body->size() > kMaxAnswerBytes)
        throw ApiException(kAnswerTooLarge, 502);
    const QString text =
        decodeBody(*body, answer->header(QNetworkRequest::ContentTypeHeader).toString().toUtf8());
    const std::optional<Json> value = json::tryParse(text.toStdString());
    if (!value || !value->is_object())
        throw ApiException(kUnexpected, status < 400 ? 502 : status);
    if (status >= 400)
        throw errorFromObject(*value, status);
    co_return *value;
}

QCoro::Task<ApiFile> Api::download(std::string path, std::string fallbackName) {
    return _downloadWithStepUp(std::move(path), std::move(fallbackName), workspaceHeader);
}

QCoro::Task<ApiFile> Api::_downloadWithStepUp(std::string path, std::string fallbackName,
                                              std::optional<std::string> workspaceId) {
    return _retryAfterStepUp<ApiFile>([this, path = std::move(path),
                                       fallbackName = std::move(fallbackName),
                                       workspaceId = std::move(workspaceId)] {
        return _download(path, fallbackName, workspaceId);
    });
}

namespace {

// What a download's watchers saw while the body came in.
struct DownloadState {
    QByteArray body;
    bool tooLarge = false;
    bool stalled = false;
    std::unique_ptr<ClockTimer> timer;
};

void armTimer(const std::shared_ptr<DownloadState>& state, QPointer<QNetworkReply> reply,
              std::int64_t ms) {
    std::weak_ptr<DownloadState> weak = state;
    state->timer = Clock::current().startTimer(ms, [weak, reply] {
        auto s = weak.lock();
        if (!s || !reply || reply->isFinished())
            return;
        s->stalled = true;
        reply->abort();
    });
}

}  // namespace

QCoro::Task<ApiFile> Api::_download(std::string path, std::string fallbackName,
                                    std::optional<std::string> workspaceId) {
    if (_closed)
        throw unreachable();
    const QUrl url = checkedAddress(baseAddress + path);
    QNetworkRequest request = makeRequest(url, true);
    if (token) {
        request.setRawHeader("Authorization", "Bearer " + headerBytes(*token));
        if (workspaceId)
            request.setRawHeader("X-Zorv-Workspace", headerBytes(*workspaceId));
    }

    auto watch = _guard.watch();
    QNetworkReply* raw = _network->get(request);
    ReplyHolder reply(_track(raw));
    auto refusedRedirect = std::make_shared<bool>(false);
    allowSameOriginRedirects(raw, refusedRedirect);

    // The answer must begin within the start limit; after that the body may take as long as
    // it keeps moving, but may not grow past what memory should hold.
    auto state = std::make_shared<DownloadState>();
    QPointer<QNetworkReply> guarded(raw);
    armTimer(state, guarded, kDownloadStartTimeoutMs);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [state, guarded] {
        if (!guarded)
            return;
        const QVariant length = guarded->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > kMaxDownloadBytes) {
            state->tooLarge = true;
            guarded->abort();
            return;
        }
        armTimer(state, guarded, kDownloadIdleTimeoutMs);
    });
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [state, guarded] {
        if (!guarded)
            return;
        state->body += guarded->readAll();
        if (state->body.size() > kMaxDownloadBytes) {
            state->tooLarge = true;
            state->body.clear();
            guarded->abort();
            return;
        }
        armTimer(state, guarded, kDownloadIdleTimeoutMs);
    });

    co_await waitFinished(guarded);
    state->timer.reset();
    if (!watch || !reply.get())
        throw unreachable();
    QNetworkReply* answer = reply.get();
    if (state->tooLarge)
        throw ApiException(kUnexpected, 502);
    if (*refusedRedirect)
        throw ApiException(kUnexpected, 502);
    const int status = statusOf(answer);
    if (status == 0 || state->stalled)
        throw unreachable();
    state->body += answer->readAll();

    if (status >= 400) {
        const QString text = decodeBody(
            state->body, answer->header(QNetworkRequest::ContentTypeHeader).toString().toUtf8());
        const std::optional<Json> value = json::tryParse(text.toStdString());
        if (!value)
            throw unreachable();
        if (value->is_object())
            throw errorFromObject(*value, status);
        throw ApiException(kUnableToComplete, status);
    }

    ApiFile file;
    file.bytes = std::move(state->body);
    file.name = safeFileName({}, fallbackName);
    static const QRegularExpression pattern(QStringLiteral("filename=\"([^\"/\\\\]+)\""));
    const QString disposition = QString::fromLatin1(answer->rawHeader("content-disposition"));
    const QRegularExpressionMatch match = pattern.match(disposition);
    if (match.hasMatch())
        file.name = safeFileName(match.captured(1).toStdString(), fallbackName);
    co_return file;
}

std::string Api::socketUri() const {
    QUrl url = checkedAddress(baseAddress);
    url.setScheme(url.scheme().toLower() == u"https" ? QStringLiteral("wss")
                                                     : QStringLiteral("ws"));
    url.setUserInfo(QString());
    url.setPath(QStringLiteral("/ws"));
    url.setQuery(QString());
    url.setFragment(QString());
    return url.toString(QUrl::FullyEncoded).toStdString();
}

std::vector<Api::Json> Api::rows(const Json& answer, std::string_view key) {
    std::vector<Json> out;
    const Json* value = json::field(answer, key);
    if (!value)
        return out;
    if (!value->is_array())
        throw std::invalid_argument("\"" + std::string(key) + "\" is not a list");
    for (const Json& row : *value)
        if (row.is_object())
            out.push_back(row);
    return out;
}

std::string Api::pathSegment(std::string_view text) {
    // Percent-encoding leaves "." alone, and a segment of "." or ".." would still climb.
    if (text == "." || text == "..")
        return text.size() == 1 ? "%2E" : "%2E%2E";
    return QUrl::toPercentEncoding(
               QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())))
        .toStdString();
}

std::string Api::safeFileName(std::string_view offered, std::string_view fallback) {
    auto reduce = [](std::string_view in) {
        std::string name;
        for (unsigned char c : in) {
            if (c < 0x20 || c == 0x7f)
                continue;
            if (c == '/' || c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' ||
                c == '?' || c == '*') {
                name += '_';
                continue;
            }
            name += static_cast<char>(c);
        }
        auto junk = [](char c) { return c == '.' || c == ' '; };
        while (!name.empty() && junk(name.front()))
            name.erase(name.begin());
        while (!name.empty() && junk(name.back()))
            name.pop_back();
        // Long names are cut on a UTF-8 character boundary.
        if (name.size() > 200) {
            std::size_t cut = 200;
            while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
                --cut;
            name.resize(cut);
        }
        const std::string stem = name.substr(0, name.find('.'));
        if (name.empty() || reservedDeviceName(stem))
            return std::string();
        return name;
    };
    std::string name = reduce(offered);
    if (name.empty())
        name = reduce(fallback);
    if (name.empty())
        name = "download";
    return name;
}

}  // namespace zorv
