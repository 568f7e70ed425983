#include "app/unattended_agent.h"

#include <openssl/sha.h>

#include <QPointer>

#include <exception>
#include <stdexcept>

#include "app/api.h"
#include "app/async.h"
#include "app/clock.h"
#include "app/host_channel.h"
#include "app/native.h"
#include "app/preferences.h"
#include "app/remote_session.h"
#include "app/session_clipboard.h"
#include "common/base64url.h"
#include "common/host_payload.h"
#include "common/json.h"
#include "webrtc/media.h"

namespace zorv {

namespace {

// The agent's own refusals, as the settings pane shows them.
constexpr char kNoScreenPermission[] = "Restore Screen Recording permission on this host.";
constexpr char kNoDisplays[] = "There are no available displays on this host.";
constexpr char kDisplayUnavailable[] =
    "The approved display is unavailable. Choose it again on this host.";
constexpr char kScreenChanged[] = "The approved screen changed. Choose it again on this host.";
constexpr char kBusy[] = "The host is busy.";
constexpr char kNotSaved[] = "Zorv could not save the screen setting.";
constexpr char kUnreadableSettings[] = "The anytime-access settings could not be read.";
constexpr char kNoRequestId[] = "The server sent a request without its id.";
constexpr char kRestartUnreadable[] = "The server did not confirm the restart request.";
constexpr char kNoSessionId[] = "The session has no id to renew its ticket with.";
constexpr char kNoTicket[] = "The server sent no session ticket.";

// The agent died while a step waited: the step unwinds touching nothing of it.
struct Gone {};

void stillHere(const QPointer<UnattendedAgent>& self) {
    if (!self)
        throw Gone();
}

// The text a failure leaves in `lastError`: the server's message, the program's message
// without its code, or the refusal's own text.
std::string failureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HostChannelError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The request could not be served.";
    }
}

// A periodic timer on the current clock. The next tick is armed before the callback runs, so
// the callback may destroy the timer.
class Periodic : public ClockTimer {
public:
    Periodic(std::int64_t periodMs, std::function<void()> tick)
        : _periodMs(periodMs), _tick(std::move(tick)) {
        arm();
    }

private:
    void arm() {
        _timer = Clock::current().startTimer(_periodMs, [this] {
            std::function<void()> tick = _tick;
            arm();
            tick();
        });
    }
    std::int64_t _periodMs;
    std::function<void()> _tick;
    std::unique_ptr<ClockTimer> _timer;
};

std::string sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

}  // namespace

UnattendedAgent::UnattendedAgent(std::string deviceId, std::function<bool()> busy,
                                 std::function<void(RemoteSession*)> onSession, std::string server,
                                 bool privilegedHost, Preferences* preferences, QObject* parent)
    : QObject(parent),
      _deviceId(std::move(deviceId)),
      _busy(std::move(busy)),
      _onSession(std::move(onSession)),
      _server(std::move(server)),
      _privilegedHost(privilegedHost),
      _preferences(privilegedHost ? nullptr : preferences),
      _api(std::make_unique<Api>(_server)) {}

UnattendedAgent::~UnattendedAgent() {
    // Closing the client resumes the calls in flight; they must find the agent whole.
    dispose();
}

std::string UnattendedAgent::_key() const {
    return "unattended." + _api->baseAddress + "." + _deviceId;
}

HostChannel* UnattendedAgent::channel() const {
    return _channel ? _channel : NativeHost::channel();
}

void UnattendedAgent::notify() {
    if (!_disposed)
        Q_EMIT changed();
}

// ---- settings ----

void UnattendedAgent::readSettings() {
    if (!_preferences)
        return;
    const std::string prefix = _key();
    if (const auto stored = _preferences->value(prefix + ".settings")) {
        Json settings = stored->is_string()
                            ? Json::parse(stored->get<std::string>(), nullptr, false)
                            : *stored;
        if (!settings.is_object())
            throw std::runtime_error(kUnreadableSettings);
        const Json* display = json::field(settings, "display");
        if (display && !display->is_null() && !display->is_string())
            throw std::runtime_error(kUnreadableSettings);
        const Json* approved = json::field(settings, "approved");
        std::shared_ptr<const DisplayMap> map;
        if (approved && !approved->is_null()) {
            if (!approved->is_object())
                throw std::runtime_error(kUnreadableSettings);
            DisplayMap read;
            for (const auto& [id, identity] : approved->items()) {
                if (!identity.is_string())
                    throw std::runtime_error(kUnreadableSettings);
                read[id] = identity.get<std::string>();
            }
            map = std::make_shared<const DisplayMap>(std::move(read));
        }
        _enabled = json::boolean(settings, "enabled") == true;
        _lockOnEnd = json::boolean(settings, "lockOnEnd") != false;
        _clipboard = !_privilegedHost && json::boolean(settings, "clipboard") == true;
        _display = display && display->is_string() ? std::optional(display->get<std::string>())
                                                   : std::nullopt;
        _approved = std::move(map);
        return;
    }
    // Settings of earlier versions: read, never written or removed.
    _enabled = _preferences->boolean(prefix + ".enabled").value_or(false);
    _display = _enabled ? _preferences->string(prefix + ".display") : std::nullopt;
    if (!_enabled)
        return;
    _clipboard = !_privilegedHost && _preferences->boolean(prefix + ".clipboard").value_or(false);
    DisplayMap pairs;
    if (const auto list = _preferences->value(prefix + ".approvedDisplays");
        list && list->is_array()) {
        for (std::size_t i = 0; i + 1 < list->size(); i += 2) {
            const auto id = json::string((*list)[i]);
            const auto identity = json::string((*list)[i + 1]);
            if (id && identity)
                pairs[*id] = *identity;
        }
    }
    _approved = std::make_shared<const DisplayMap>(std::move(pairs));
}

QCoro::Task<void> UnattendedAgent::initialize(std::optional<std::string> serviceDisplay) {
    if (serviceDisplay) {
        _enabled = true;
        _display = std::move(serviceDisplay);
        _approved = std::make_shared<const DisplayMap>();
    } else {
        readSettings();
    }
    if (_disposed)
        co_return;
    notify();
    startPollTimer();
    async::spawn(poll(), "UnattendedAgent::poll");
}

QCoro::Task<void> UnattendedAgent::configure(bool enabled, std::optional<std::string> display,
                                             std::optional<DisplayMap> approvedDisplays,
                                             std::optional<bool> lockOnEnd,
                                             std::optional<bool> clipboard) {
    const bool lock = lockOnEnd.value_or(_lockOnEnd);
    if (!enabled || _privilegedHost)
        clipboard = false;
    if (!_privilegedHost) {
        Json approved = nullptr;
        if (approvedDisplays) {
            approved = Json::object();
            for (const auto& [id, identity] : *approvedDisplays)
                approved[id] = identity;
        }
        Json settings = Json::object();
        settings["enabled"] = enabled;
        settings["display"] = display ? Json(*display) : Json(nullptr);
        settings["approved"] = std::move(approved);
        settings["lockOnEnd"] = lock;
        settings["clipboard"] = clipboard ? Json(*clipboard) : Json(nullptr);
        if (!_preferences || !_preferences->set(_key() + ".settings", Json(settings.dump())))
            throw std::runtime_error(kNotSaved);
    }
    _enabled = enabled;
    _lockOnEnd = lock;
    _clipboard = clipboard.value_or(false);
    _display = std::move(display);
    _approved = approvedDisplays
                    ? std::make_shared<const DisplayMap>(std::move(*approvedDisplays))
                    : nullptr;
    // Sessions taken under the old settings stop being approved, even for equal values.
    ++_settingsRevision;
    _lastError.reset();
    if (_disposed)
        co_return;
    notify();
    if (_enabled)
        async::spawn(poll(), "UnattendedAgent::poll");
}

std::vector<std::pair<std::string, std::string>> UnattendedAgent::enumerateHostDisplays() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const webrtc::ScreenSource& screen : RemoteSession::screens())
        out.emplace_back(screen.id.toStdString(), screen.name.toStdString());
    return out;
}

// ---- polling ----

void UnattendedAgent::startPollTimer() {
    _pollTimer = std::make_unique<Periodic>(kPollPeriodMs, [this] {
        async::spawn(poll(), "UnattendedAgent::poll");
    });
}

QCoro::Task<void> UnattendedAgent::poll() {
    if (_disposed || _polling || !_enabled)
        co_return;
    _polling = true;
    QPointer<UnattendedAgent> self(this);
    std::optional<std::string> failure;
    try {
        co_await pollSteps();
    } catch (const Gone&) {
        co_return;
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (!self)
        co_return;
    _polling = false;
    if (failure)
        _lastError = std::move(failure);
    notify();
}

QCoro::Task<void> UnattendedAgent::requireScreenPermission() {
    QPointer<UnattendedAgent> self(this);
    const Json permissions = co_await NativeHost::permissions();
    stillHere(self);
    if (json::boolean(permissions, "screen") != true)
        throw std::runtime_error(kNoScreenPermission);
}

QCoro::Task<void> UnattendedAgent::pollSteps() {
    QPointer<UnattendedAgent> self(this);
    co_await requireScreenPermission();
    const Json reply = co_await proof("poll", Json::object());
    stillHere(self);
    _lastError.reset();
    if (_disposed || !_enabled || !_busy || _busy())
        co_return;
    const Json* first = nullptr;
    if (const Json* list = json::array(reply, "requests"))
        for (const Json& request : *list)
            if (request.is_object()) {
                first = &request;
                break;
            }
    // Only the first request is looked at; the rest wait for later polls.
    if (!first)
        co_return;
    const Json request = *first;
    const std::string kind = json::string(request, "kind").value_or("");
    const bool preview = kind == "preview";
    if (preview && _privilegedHost)
        co_return;
    co_await requireScreenPermission();
    if (kind == "reboot")
        co_await serveRestart(request);
    else
        co_await serveSession(request, preview);
}

// ---- serving one request ----

namespace {

// The approval check a served session runs before each capture: the chosen screen still has
// its approved identity and the settings are those the request was taken under.
QCoro::Task<bool> stillApprovedNow(std::shared_ptr<const UnattendedAgent::DisplayMap> approved,
                                   std::string screenId, std::function<bool()> policyIsCurrent) {
    if (approved && !approved->empty()) {
        const auto it = approved->find(screenId);
        if (it == approved->end())
            co_return false;
        const std::string expected = it->second;
        std::optional<std::string> identity;
        try {
            identity = co_await NativeHost::displayIdentity(screenId);
        } catch (...) {
            co_return false;
        }
        if (identity != expected)
            co_return false;
    }
    co_return policyIsCurrent();
}

}  // namespace

QCoro::Task<void> UnattendedAgent::serveSession(Json request, bool preview) {
    QPointer<UnattendedAgent> self(this);
    // Each session has a server client of its own, kept as long as the session lives: a served
    // session outlives the agent that handed it over, and the agent's client closes with it.
    auto sessionApi = std::make_shared<Api>(_server);
    RemoteSession::Options options;
    options.lockOnEnd = _lockOnEnd;
    options.privilegedHost = _privilegedHost;
    options.unattendedClipboard = _clipboard;
    QPointer<RemoteSession> session = new RemoteSession(*sessionApi, true, options);
    session->addressPolicy = _addresses;
    QObject::connect(session, &QObject::destroyed, [sessionApi] {});
    const std::shared_ptr<const DisplayMap> approved = _approved;
    const std::optional<std::string> display = _display;
    const std::uint64_t revision = _settingsRevision;
    const std::string requestId = json::string(request, "id").value_or("");
    bool accepted = false;
    bool begun = false;
    bool attached = false;
    std::exception_ptr failure;
    try {
        const QList<webrtc::ScreenSource> screens = RemoteSession::screens();
        std::optional<webrtc::ScreenSource> chosen;
        if (!approved && !_privilegedHost) {
            const std::optional<std::string> primary = co_await NativeHost::primaryDisplay();
            stillHere(self);
            for (const webrtc::ScreenSource& screen : screens)
                if (primary && screen.id.toStdString() == *primary) {
                    chosen = screen;
                    break;
                }
            if (!chosen && !screens.isEmpty())
                chosen = screens.front();
            if (!chosen)
                throw std::runtime_error(kNoDisplays);
        } else {
            for (const webrtc::ScreenSource& screen : screens)
                if (display && screen.id.toStdString() == *display) {
                    chosen = screen;
                    break;
                }
            if (!chosen)
                throw std::runtime_error(kDisplayUnavailable);
        }
        const std::string screenId = chosen->id.toStdString();
        std::function<bool()> policyIsCurrent = [self, approved, display, revision] {
            return self && !self->_disposed && self->_enabled &&
                   self->_settingsRevision == revision && self->_approved == approved &&
                   self->_display == display;
        };
        RemoteSession::CaptureCheck stillApproved = [approved, screenId, policyIsCurrent] {
            return stillApprovedNow(approved, screenId, policyIsCurrent);
        };
        const bool approvedNow = co_await stillApproved();
        stillHere(self);
        if (!approvedNow)
            throw std::runtime_error(kScreenChanged);
        if (requestId.empty())
            throw std::runtime_error(kNoRequestId);

        Json payload = co_await _acceptPayload(requestId, preview);
        stillHere(self);
        const Json grant = co_await proof("accept", std::move(payload));
        stillHere(self);
        accepted = true;
        if (_disposed || !_enabled || !_busy || _busy())
            throw std::runtime_error(kBusy);
        const bool control = json::boolean(grant, "control") == true;
        if (_privilegedHost) {
            begun = true;
            std::optional<codec::Bytes> ticket = _ticketBytes(grant);
            co_await NativeHost::beginHostSession(control, std::move(ticket));
            stillHere(self);
        }
        if (!session)
            throw std::runtime_error(kBusy);
        co_await session->attachUnattended(grant, false);
        stillHere(self);
        if (!session)
            throw std::runtime_error(kBusy);
        attached = true;
        if (_privilegedHost)
            if (const auto seconds = json::integer(grant, "ticketSeconds"))
                _keepTicket(session, *seconds);
        co_await session->share(stillApproved, false, preview ? 5 : 30, chosen);
        stillHere(self);
        if (!session || _disposed)
            throw std::runtime_error(kBusy);
        if (control && session->unattendedClipboard && _clipboard)
            session->clipboardSync().allow(true);
        if (!preview && !_privilegedHost && (!approved || approved->size() > 1))
            offerDisplaysWhenReady(session, approved, policyIsCurrent);
        if (control)
            armControl(session);
        if (!preview)
            watchViewer(session, json::integer(grant, "viewerWindowSeconds")
                                     .value_or(kViewerWindowSeconds));
        RemoteSession* served = session;
        if (_onSession)
            _onSession(served);
        co_return;
    } catch (const Gone&) {
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // Undo in order: timers, the session, the host session, then tell the server.
    const bool gone = !self;
    if (!gone) {
        _ticketTimer.reset();
        _viewerTimer.reset();
    }
    if (session) {
        try {
            co_await session->end();
        } catch (...) {
        }
        if (session)
            session->dispose();
    }
    if (begun) {
        try {
            co_await NativeHost::endHostSession();
        } catch (...) {
        }
    }
    if (self && accepted && !attached && !_disposed) {
        Json result = Json::object();
        result["requestId"] = requestId;
        result["outcome"] = "refused";
        try {
            co_await proof("result", std::move(result));
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> UnattendedAgent::serveRestart(Json request) {
    QPointer<UnattendedAgent> self(this);
    const std::string requestId = json::string(request, "id").value_or("");
    if (requestId.empty())
        throw std::runtime_error(kNoRequestId);
    Json payload = co_await _acceptPayload(requestId, false);
    stillHere(self);
    const Json reply = co_await proof("accept", std::move(payload));
    stillHere(self);
    if (_disposed)
        co_return;
    std::string outcome = "scheduled";
    std::exception_ptr failure;
    if (json::string(reply, "kind") != "reboot") {
        // Without a result the viewer would wait out its whole deadline for nothing.
        outcome = "failed";
        failure = std::make_exception_ptr(std::runtime_error(kRestartUnreadable));
    } else if (!_enabled) {
        outcome = "failed";
        failure = std::make_exception_ptr(std::runtime_error(kBusy));
    } else {
        try {
            Json arguments = Json::object();
            arguments["deviceId"] = _deviceId;
            if (json::string(reply, "brokerTicket"))
                arguments["ticket"] = Json::binary(*_ticketBytes(reply));
            HostChannel* host = channel();
            if (!host)
                throw NativeMethodMissing("host.restart");
            const std::optional<Json> done = co_await host->invoke("host.restart",
                                                                   std::move(arguments));
            if (!done)
                throw NativeMethodMissing("host.restart");
        } catch (...) {
            outcome = "failed";
            failure = std::current_exception();
        }
        stillHere(self);
    }
    Json result = Json::object();
    result["requestId"] = requestId;
    result["outcome"] = outcome;
    co_await proof("result", std::move(result));
    if (failure)
        std::rethrow_exception(failure);
}

void UnattendedAgent::offerDisplaysWhenReady(RemoteSession* session,
                                             std::shared_ptr<const DisplayMap> approved,
                                             std::function<bool()> policyIsCurrent) {
    QPointer<RemoteSession> watched(session);
    std::optional<DisplayMap> saved;
    if (approved)
        saved = *approved;
    auto offer = [watched, saved, policyIsCurrent] {
        if (!watched)
            return;
        auto run = [](QPointer<RemoteSession> s, std::optional<DisplayMap> map,
                      std::function<bool()> current) -> QCoro::Task<void> {
            try {
                co_await s->offerUnattendedDisplays(std::move(map), std::move(current));
            } catch (...) {
            }
        };
        async::spawn(run(watched, saved, policyIsCurrent), "offerUnattendedDisplays");
    };
    if (session->ready()) {
        offer();
        return;
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(session, &RemoteSession::changed, session,
                                   [watched, offer, connection] {
                                       if (!watched || !watched->ready())
                                           return;
                                       QObject::disconnect(*connection);
                                       offer();
                                   });
}

void UnattendedAgent::armControl(RemoteSession* session) {
    QPointer<UnattendedAgent> self(this);
    QPointer<RemoteSession> watched(session);
    auto armed = std::make_shared<bool>(false);
    auto connection = std::make_shared<QMetaObject::Connection>();
    auto check = [self, watched, armed, connection] {
        if (*armed || !self || !watched)
            return;
        if (self->_disposed || !self->_enabled || !watched->connected || watched->terminal())
            return;
        // Once per session: a later change of control is the people's business, not ours.
        *armed = true;
        QObject::disconnect(*connection);
        auto run = [](QPointer<UnattendedAgent> agent,
                      QPointer<RemoteSession> s) -> QCoro::Task<void> {
            try {
                co_await s->setControl(true);
            } catch (...) {
                const std::string text = failureText(std::current_exception());
                if (agent) {
                    agent->_lastError = text;
                    agent->notify();
                }
            }
        };
        async::spawn(run(self, watched), "UnattendedAgent::armControl");
    };
    *connection = QObject::connect(session, &RemoteSession::changed, session, check);
    check();
}

void UnattendedAgent::watchViewer(RemoteSession* session, std::int64_t seconds) {
    QPointer<RemoteSession> watched(session);
    _viewerTimer = Clock::current().startTimer(seconds * 1000, [watched] {
        if (watched && !watched->terminal() && !watched->connectedAt)
            async::spawn(watched->end(), "UnattendedAgent::watchViewer");
    });
}

// ---- the ticket of a privileged session ----

void UnattendedAgent::_keepTicket(RemoteSession* session, std::int64_t ticketSeconds) {
    QPointer<RemoteSession> watched(session);
    auto due = std::make_shared<std::int64_t>(Clock::current().nowMs() +
                                              ticketSeconds / 2 * 1000);
    _ticketTimer = std::make_unique<Periodic>(kTicketCheckPeriodMs, [this, watched, due,
                                                                      ticketSeconds] {
        if (!watched || watched->terminal() || _disposed) {
            _ticketTimer.reset();
            return;
        }
        if (_renewing || Clock::current().nowMs() < *due)
            return;
        _renewing = true;
        auto run = [](QPointer<UnattendedAgent> self, QPointer<RemoteSession> s,
                      std::shared_ptr<std::int64_t> next,
                      std::int64_t seconds) -> QCoro::Task<void> {
            std::optional<std::string> failure;
            try {
                if (!s || !s->sessionId)
                    throw std::runtime_error(kNoSessionId);
                *next = co_await self->renewTicket(*s->sessionId, seconds);
            } catch (const Gone&) {
                co_return;
            } catch (...) {
                failure = failureText(std::current_exception());
            }
            if (!self)
                co_return;
            self->_renewing = false;
            if (failure) {
                self->_lastError = std::move(failure);
                self->notify();
            }
        };
        async::spawn(run(QPointer<UnattendedAgent>(this), watched, due, ticketSeconds),
                     "UnattendedAgent::renewTicket");
    });
}

QCoro::Task<std::int64_t> UnattendedAgent::renewTicket(std::string sessionId,
                                                       std::int64_t ticketSeconds) {
    QPointer<UnattendedAgent> self(this);
    const std::string challenge = co_await NativeHost::hostSessionChallenge();
    stillHere(self);
    Json payload = Json::object();
    payload["sessionId"] = std::move(sessionId);
    payload["challenge"] = challenge;
    const Json reply = co_await proof("renew", std::move(payload));
    stillHere(self);
    std::optional<codec::Bytes> ticket = _ticketBytes(reply);
    if (!ticket)
        throw std::runtime_error(kNoTicket);
    co_await NativeHost::renewHostSession(std::move(*ticket));
    co_return Clock::current().nowMs() + ticketSeconds / 2 * 1000;
}

void UnattendedAgent::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    _pollTimer.reset();
    _ticketTimer.reset();
    _viewerTimer.reset();
    _busy = nullptr;
    _onSession = nullptr;
    _api->close();
}

// ---- proofs ----

QCoro::Task<UnattendedAgent::Json> UnattendedAgent::proof(std::string purpose, Json payload) {
    const std::string hash = sha256Hex(canonicalHostPayload(payload));
    Json body = Json::object();
    body["deviceId"] = _deviceId;
    body["purpose"] = purpose;
    body["payloadHash"] = hash;
    const Json challenge =
        co_await _api->request("POST", "/api/unattended/challenge", std::move(body));
    const Json* challengeId = json::field(challenge, "challengeId");
    const Json* message = json::field(challenge, "message");
    HostChannel* signer = channel();
    if (!signer)
        throw std::runtime_error("This computer cannot sign anytime-access proofs.");
    Json signing = Json::object();
    signing["deviceId"] = _deviceId;
    signing["message"] = message ? *message : Json(nullptr);
    const std::optional<Json> signature = co_await signer->invoke("host.sign", std::move(signing));
    if (!signature || !signature->is_string())
        throw std::runtime_error("This computer cannot sign anytime-access proofs.");
    Json call = Json::object();
    call["deviceId"] = _deviceId;
    call["purpose"] = purpose;
    call["payload"] = std::move(payload);
    call["challengeId"] = challengeId ? *challengeId : Json(nullptr);
    call["signature"] = *signature;
    std::string path = "/api/unattended/agent";
    if (purpose == "poll" && !_privilegedHost)
        path += "?preview=1";
    co_return co_await _api->request("POST", std::move(path), std::move(call));
}

QCoro::Task<UnattendedAgent::Json> UnattendedAgent::_acceptPayload(std::string requestId,
                                                                   bool preview) {
    Json payload = Json::object();
    payload["requestId"] = requestId;
    if (preview)
        payload["preview"] = true;
    if (_privilegedHost) {
        payload["challenge"] = co_await NativeHost::hostSessionChallenge();
    }
    co_return payload;
}

std::optional<std::vector<std::uint8_t>> UnattendedAgent::_ticketBytes(const Json& reply) {
    const auto text = json::string(reply, "brokerTicket");
    if (!text)
        return std::nullopt;
    std::string normal;
    for (char c : *text) {
        if (c == '+')
            normal += '-';
        else if (c == '/')
            normal += '_';
        else if (c != '=')
            normal += c;
    }
    auto bytes = base64UrlDecode(normal);
    if (!bytes)
        throw std::runtime_error("The session ticket could not be read.");
    return bytes;
}

}  // namespace zorv
