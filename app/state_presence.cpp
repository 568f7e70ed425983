// Device enrolment, the enrolment secret, the presence connection and wake-on-LAN of the
// workspace.
//
// The presence socket belongs to one `presenceGeneration`: opening a new one or closing the
// current one raises it, and every timer, frame and close of an older socket does nothing.
#include "app/state.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QUrl>
#include <QWebSocket>

#include <QCoroSignal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <coroutine>
#include <utility>

#include "app/host_channel.h"
#include "app/media_tools_native.h"
#include "app/l10n/text_pair.h"
#include "app/preferences.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kPresenceOpenTimeoutMs = 8'000;
constexpr std::int64_t kPresencePingMs = 20'000;
// Longer than the ping interval on purpose: with a ping every 20 s, a live connection has 5 s left
// for a late pong before resumePresence takes it for dead.
constexpr std::int64_t kPresenceQuietMs = 25'000;
// A connection that stayed up this long was healthy: its loss starts the back-off anew.
constexpr std::int64_t kPresenceStableMs = 30'000;
constexpr int kPolicyClose = 1008;
constexpr std::int64_t kEnrollRetryFirstMs = 60'000;
constexpr std::int64_t kEnrollRetryMaxMs = 15 * 60'000;
// Server-commanded wake packets: per address and for all addresses, per minute.
constexpr std::int64_t kWakeWindowMs = 60'000;
constexpr std::size_t kWakesPerMac = 3;
constexpr std::size_t kWakesTotal = 10;
constexpr char kEnrollmentDeferred[] =
    "This computer could not be added to your workspace yet. It will try again shortly.";

// Fills the 16 bytes as four 32-bit words, so the count passed is 4 and not 16. The result is 22
// characters of URL-safe Base64 without padding.
std::string newEnrollmentSecret() {
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// The outcome of opening a socket, handed from its signals to the waiting frame.
struct OpenState {
    bool done = false;
    bool ok = false;
    std::coroutine_handle<> waiter;
    // The first result wins: a `disconnected` that follows `connected` changes nothing. When
    // nobody waits yet, the result stays here and await_ready picks it up without suspending.
    void finish(bool value) {
        if (done)
            return;
        done = true;
        ok = value;
        // Both flags are set and the handle is taken out before resuming, because the resumed
        // frame reads `ok` at once and may destroy its awaiter before this call returns.
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

class OpenAwaiter {
public:
    explicit OpenAwaiter(std::shared_ptr<OpenState> state) : _state(std::move(state)) {}
    OpenAwaiter(OpenAwaiter&&) = default;
    OpenAwaiter& operator=(OpenAwaiter&&) = delete;
    // A frame destroyed while it waits takes its handle back, so a late signal cannot resume freed
    // memory. A moved-from awaiter has no state left and so leaves the handle alone.
    ~OpenAwaiter() {
        if (_state)
            _state->waiter = {};
    }
    bool await_ready() const noexcept { return _state->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { _state->waiter = h; }
    bool await_resume() const noexcept { return _state->ok; }

private:
    std::shared_ptr<OpenState> _state;
};

// Takes the pointer by value, so the coroutine frame shares ownership of the state for as long as
// it waits.
QCoro::Task<bool> awaitOpen(std::shared_ptr<OpenState> state) {
    co_return co_await OpenAwaiter(state);
}

void sendText(QWebSocket* socket, const Json& message) {
    // A send on a socket that is closing is simply dropped.
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        socket->sendTextMessage(QString::fromStdString(message.dump()));
}

}  // namespace

// ---- keys ----

std::string Workspace::deviceKey() const {
    // Server and user are both part of the key, so two accounts on one computer, or one account on
    // two servers, keep separate device ids.
    return "device." + api.baseAddress + "." + _currentUserId().value_or("");
}

std::optional<std::string> Workspace::_wakeKey() const {
    if (!deviceId)
        return std::nullopt;
    return "wake." + api.baseAddress + "." + *deviceId;
}

bool Workspace::wakeRelayEnabled() const {
    // An explicit relay choice wins; without one the relay follows the wake setting, and an unset
    // wake setting counts as off. With wake on, relay unset gives true and relay false gives
    // false.
    return wakeRelay.value_or(wakeEnabled == true);
}

QString Workspace::defaultDeviceName() const {
    const QString host = localHostName().value_or(QString()).trimmed();
    if (host.isEmpty() || host.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return zorv::tr(arabic, "Windows computer", "حاسوب بنظام Windows");
    return host;
}

// ---- the enrolment secret ----

QCoro::Task<std::optional<std::string>> Workspace::_protectedDeviceEnrollment(std::string key,
                                                                              bool create) {
    // The workspace can be deleted during any wait below, so `self` is tested after a wait before
    // members are touched.
    QPointer<Workspace> self = this;
    const std::string vaultKey = "zorv." + key;
    std::optional<std::string> inVault;
    bool vaultError = false;    // the vault answered with an error: it may hold a secret
    bool vaultMissing = false;  // this program has no vault at all
    try {
        inVault = co_await vault.read(vaultKey);
    } catch (const HostChannelError&) {
        vaultError = true;
    } catch (...) {
        vaultMissing = true;
    }
    if (!self)
        co_return std::nullopt;
    Preferences& prefs = preferences();
    // Left in the preferences by a run whose vault failed; it went to the server after the
    // vault's, so it is the one the server knows.
    const auto left = prefs.string(key);
    std::optional<std::string> held;
    if (auto it = _heldEnrollments.find(key); it != _heldEnrollments.end())
        held = it->second;

    // The secret last sent wins: one held for this run, then one left behind, then the vault's.
    std::optional<std::string> value = held ? held : left ? left : inVault;
    if (vaultError || vaultMissing) {
        // Never a new secret while the vault errs: it may hold the one the server knows.
        if (!value && create && vaultMissing)
            value = newEnrollmentSecret();
        // Remembered so that later calls in this run return the same secret. Once the vault works
        // again, this value differs from what the vault holds and is written there.
        if (value)
            _heldEnrollments[key] = *value;
        // Can be empty, for example when the vault errs and no other copy exists; enroll then
        // defers instead of registering with a different secret.
        co_return value;
    }
    if (!value) {
        if (!create)
            co_return std::nullopt;
        value = newEnrollmentSecret();
    }
    // True for a new secret and for a held or left-behind one that differs from the vault's. An
    // equal value skips the write and goes straight to the clean-up.
    if (value != inVault) {
        bool stored = false;
        try {
            co_await vault.write(vaultKey, *value);
            // A write counts only when reading it back gives the same value. An exception from
            // either step leaves `stored` false, and the value is then held in memory.
            if (self)
                stored = co_await vault.read(vaultKey) == value;
        } catch (...) {
        }
        if (!self)
            co_return std::nullopt;
        if (!stored) {
            // Kept in memory, never in the plain preferences; the next call tries again.
            _heldEnrollments[key] = *value;
            co_return value;
        }
    }
    // The other copies go only now that the vault is known to hold the value; dropping them
    // earlier could lose the one secret the server knows.
    _heldEnrollments.erase(key);
    if (left)
        preferences().remove(key);
    co_return value;
}

QCoro::Task<std::optional<std::string>> Workspace::_loadVpnEnrollment(VpnScope scope) {
    // Looks up without creating. The key must keep the same form as deviceKey() plus
    // ".enrollment", under which enroll stores the secret.
    co_return co_await _protectedDeviceEnrollment(
        "device." + scope.server + "." + scope.userId + ".enrollment", false);
}

// ---- enrolment ----

QCoro::Task<void> Workspace::enroll() {
    if (disposed || !user || !api.token || _role() == "viewer")
        co_return;
    const auto owner = _currentUserId();
    if (!owner)
        co_return;
    QPointer<Workspace> self = this;
    const Scope scope = _scope();
    _enrollRetryTimer.reset();
    const std::string key = deviceKey();
    const auto stored = preferences().string(key);
    bool listed = false;
    // A remembered id counts only if the loaded device rows still list it under this user, so
    // `devices` has to be filled before this runs. Otherwise the device is registered again with
    // its kept secret.
    if (stored)
        for (const Json& row : devices)
            if (json::string(row, "id") == stored && json::string(row, "owner") == owner)
                listed = true;
    if (listed) {
        deviceId = stored;
    } else {
        const auto secret = co_await _protectedDeviceEnrollment(key + ".enrollment", true);
        // The user or server may have changed during the wait; going on would register this
        // computer for the wrong account.
        if (!self || !_inScope(scope))
            co_return;
        if (!secret) {
            _deferEnrollment(scope, kEnrollmentDeferred);
            co_return;
        }
        Json body = Json::object();
        body["name"] = defaultDeviceName().toStdString();
        body["platform"] = "windows";
        body["enrollment"] = *secret;
        Json answer;
        try {
            answer = co_await api.request("POST", "/api/devices", std::move(body));
        } catch (const ApiException& e) {
            // A revoked sign-in ends the restore; any other refusal leaves the user signed in
            // without a device, to try again later.
            if (e.status == 401)
                throw;
            if (self && _inScope(scope))
                _deferEnrollment(scope, e.message);
            co_return;
        }
        if (!self || !_inScope(scope))
            co_return;
        const Json* device = json::object(answer, "device");
        const auto id = device ? json::string(*device, "id") : std::nullopt;
        if (!id) {
            _deferEnrollment(scope, "The server returned an unexpected response.");
            co_return;
        }
        deviceId = *id;
        preferences().set(key, *id);
    }
    // Success clears both back-offs, so a later failure starts again from the shortest delay.
    enrollmentError.reset();
    _enrollRetryMs = 0;
    presenceAttempts = 0;
    co_await _connectPresence();
    if (!self || !_inScope(scope))
        co_return;
    co_await refresh();
}

void Workspace::_deferEnrollment(Scope scope, std::string message) {
    enrollmentError = std::move(message);
    // Doubles from one minute up to the cap: 1, 2, 4, 8, then 15 minutes, since 16 would exceed
    // it.
    _enrollRetryMs =
        _enrollRetryMs == 0 ? kEnrollRetryFirstMs : std::min(_enrollRetryMs * 2, kEnrollRetryMaxMs);
    _enrollRetryTimer = Clock::current().startTimer(_enrollRetryMs, [this, scope] {
        // Checked when the timer fires: a changed sign-in or a device id obtained meanwhile makes
        // this retry pointless.
        if (_inScope(scope) && !deviceId)
            async::spawn(enroll(), "Workspace.enroll");
    });
    notifyListeners();
}

// ---- presence ----

QCoro::Task<void> Workspace::closePresence() {
    QPointer<Workspace> self = this;
    // Raised before the first wait, so callbacks that captured the old number already do nothing
    // while the socket is still closing.
    ++presenceGeneration;
    lastPresenceMessageAt.reset();
    _presenceOpenedAt.reset();
    presencePingTimer.reset();
    presenceReconnectTimer.reset();
    // Taken out of the member at once, so a second call during the wait finds no socket and does
    // not close this one twice.
    QPointer<QWebSocket> socket = std::exchange(_presenceSocket, nullptr);
    presenceChannel = nullptr;
    if (!socket)
        co_return;
    // Cuts our handlers first; otherwise the close below would reach the `disconnected` handler.
    socket->disconnect(this);
    if (socket->state() != QAbstractSocket::UnconnectedState) {
        socket->close();
        // Bounded: a peer that never answers the close must not hold a sign-out.
        if (socket && socket->state() != QAbstractSocket::UnconnectedState)
            co_await qCoro(socket.data(), &QWebSocket::disconnected,
                           std::chrono::milliseconds(3000));
    }
    // After the wait only the local pointer is used, so the socket is still released when the
    // workspace itself is gone.
    if (socket)
        socket->deleteLater();
}

QCoro::Task<void> Workspace::_connectPresence() {
    QPointer<Workspace> self = this;
    co_await closePresence();
    if (!self)
        co_return;
    // Read after closePresence, which raises it; a number read earlier would already be stale and
    // the checks below would end this attempt.
    const std::int64_t generation = presenceGeneration;
    if (disposed || !deviceId || !api.token)
        co_return;
    // Gathered before the socket opens, so the sign-in frame can be sent without a further wait
    // once the connection is up.
    const Json wakeKeys = co_await _wakeReport(*deviceId, generation);
    if (!self || disposed || generation != presenceGeneration)
        co_return;

    QUrl address;
    try {
        address = QUrl(QString::fromStdString(api.socketUri()));
    } catch (const ApiException&) {
        _presenceLost();
        co_return;
    }
    // Not parented: closing waits for the socket and deletes it later, also after we are gone.
    QPointer<QWebSocket> socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    _presenceSocket = socket;
    auto opening = std::make_shared<OpenState>();
    connect(socket, &QWebSocket::connected, this, [opening] { opening->finish(true); });
    QWebSocket* raw = socket;
    connect(socket, &QWebSocket::disconnected, this, [this, raw, generation, opening] {
        // A close before the opening is settled only reports failure to the waiting code, which
        // calls _presenceLost itself. Handling it here too would count one failure twice.
        if (!opening->done) {
            opening->finish(false);
            return;
        }
        if (generation != presenceGeneration)
            return;
        if (raw->closeCode() == kPolicyClose) {
            // The server refused this device: no reconnect until something asks anew.
            presencePingTimer.reset();
            presenceChannel = nullptr;
            return;
        }
        _presenceLost();
    });
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, raw, generation](const QString& text) {
                if (generation != presenceGeneration)
                    return;
                // Any text frame counts as a sign of life, not just a pong, and it is noted before
                // the content is parsed.
                lastPresenceMessageAt = Clock::current().nowMs();
                async::spawn(_presenceMessage(text, raw), "Workspace.presenceMessage");
            });
    socket->open(address);

    bool ready = false;
    try {
        auto abort = [socket] {
            if (socket)
                socket->abort();
        };
        ready = co_await async::withTimeout(awaitOpen(opening), kPresenceOpenTimeoutMs, abort);
    } catch (const async::TimeoutError&) {
        ready = false;
    }
    if (!socket)
        co_return;  // closed and deleted meanwhile
    if (!self) {
        // The socket has no parent, so nobody else would delete it once the workspace is gone.
        socket->deleteLater();
        co_return;
    }
    if (generation != presenceGeneration || disposed) {
        socket->disconnect(this);
        socket->close();
        socket->deleteLater();
        co_return;
    }
    if (!ready) {
        _presenceLost();
        co_return;
    }
    // Set only after a successful open, whereas `_presenceSocket` is set from creation. Code that
    // sends or checks for a live connection therefore looks at `presenceChannel`.
    presenceChannel = socket;
    _presenceOpenedAt = Clock::current().nowMs();
    Json auth = Json::object();
    auth["type"] = "auth";
    auth["token"] = *api.token;
    auth["deviceId"] = *deviceId;
    if (api.workspaceHeader)
        auth["workspace"] = *api.workspaceHeader;
    auth["shareRequests"] = true;
    for (const auto& [k, v] : wakeKeys.items())
        auth[k] = v;
    sendText(socket, auth);
    // The server answers a ping only after the sign-in before it, so the first pong means this
    // device now counts as online there: the device rows read then show it so at once.
    _presenceSignInPending = generation;
    sendText(socket, Json{{"type", "ping"}});
    _schedulePing(generation);
}

void Workspace::_schedulePing(std::int64_t generation) {
    // Each firing sends one ping and starts the next timer; the chain ends by itself once the
    // generation changes or the channel is gone.
    presencePingTimer = Clock::current().startTimer(kPresencePingMs, [this, generation] {
        if (generation != presenceGeneration || !presenceChannel)
            return;
        sendText(presenceChannel, Json{{"type", "ping"}});
        _schedulePing(generation);
    });
}

void Workspace::_presenceLost() {
    presencePingTimer.reset();
    presenceChannel = nullptr;
    if (QPointer<QWebSocket> old = std::exchange(_presenceSocket, nullptr)) {
        old->disconnect(this);
        // Deleted later and not at once, because this can run inside the socket's own
        // `disconnected` signal.
        old->deleteLater();
    }
    // Taken and cleared together, so one long connection resets the back-off once and not again
    // for the failed attempts after it.
    const auto openedAt = std::exchange(_presenceOpenedAt, std::nullopt);
    if (disposed || !api.token || !deviceId)
        return;
    if (openedAt && Clock::current().nowMs() - *openedAt >= kPresenceStableMs)
        presenceAttempts = 0;
    const int n = presenceAttempts;
    // Waits 1, 2, 4, 8 and 16 s for the first five attempts, then 30 s.
    const std::int64_t baseSeconds = n < 5 ? (std::int64_t{1} << n) : 30;
    presenceAttempts = std::min(n + 1, 1000);
    const double r = QRandomGenerator::global()->generateDouble();
    // Spreads the delay by 20 percent either way, so that many clients cut off together do not
    // return together: a base of 8 s becomes 6.4 to 9.6 s.
    const auto delay =
        static_cast<std::int64_t>(std::llround(baseSeconds * 1000.0 * (0.8 + 0.4 * r)));
    const std::int64_t generation = presenceGeneration;
    presenceReconnectTimer = Clock::current().startTimer(delay, [this, generation] {
        if (generation != presenceGeneration || disposed)
            return;
        async::spawn(_connectPresence(), "Workspace.connectPresence");
    });
}

void Workspace::resumePresence() {
    if (disposed || !api.token || !deviceId)
        return;
    // Keeps a connection heard from within the last 25 s. An open one that is silent for longer,
    // or has not received anything yet, is replaced without waiting for the back-off.
    if (presenceChannel && lastPresenceMessageAt &&
        Clock::current().nowMs() - *lastPresenceMessageAt < kPresenceQuietMs)
        return;
    presenceAttempts = 0;
    async::spawn(_connectPresence(), "Workspace.connectPresence");
}

QCoro::Task<Workspace::Json> Workspace::_wakeReport(std::string device, std::int64_t generation) {
    QPointer<Workspace> self = this;
    Json keys = Json::object();
    const std::string key = "wake." + api.baseAddress + "." + device;
    wakeEnabled = preferences().boolean(key);
    wakeRelay = preferences().boolean(key + ".relay");
    // With neither setting ever stored, the sign-in frame says nothing about wake, which differs
    // from the explicit null sent below.
    if (!wakeEnabled && !wakeRelay)
        co_return keys;
    std::optional<std::string> mac;
    if (wakeEnabled == true) {
        auto found = co_await _adapters->localMacAddress();
        if (!self || disposed || generation != presenceGeneration)
            co_return keys;
        mac = std::move(found);
    }
    const bool relay = wakeRelayEnabled();
    if (wakeEnabled == true && mac) {
        keys["wake"] = Json{{"mac", *mac}, {"relay", relay}, {"receipt", relay}};
    } else {
        // Reached when wake is off or no address was found. With wake on, no address and relay
        // unset, the result is a null `wake` plus `wakeRelay` true, so this computer still offers
        // to relay.
        keys["wake"] = nullptr;
        if (relay)
            keys["wakeRelay"] = true;
    }
    co_return keys;
}

bool Workspace::_wakeAllowed(const std::string& mac) {
    const std::int64_t now = Clock::current().nowMs();
    // Entries are appended in time order, so the expired ones are all at the front. Three sends to
    // one address at 0, 10 and 20 s block a fourth until 60 s, when the first drops out.
    while (!_wakeSends.empty() && now - _wakeSends.front().first >= kWakeWindowMs)
        _wakeSends.pop_front();
    std::size_t same = 0;
    for (const auto& [at, address] : _wakeSends)
        same += address == mac ? 1 : 0;
    // A refused request is not recorded, so repeated asking does not lengthen the block.
    if (same >= kWakesPerMac || _wakeSends.size() >= kWakesTotal)
        return false;
    _wakeSends.emplace_back(now, mac);
    return true;
}

QCoro::Task<void> Workspace::_presenceMessage(QString frame, QPointer<QWebSocket> socket) {
    QPointer<Workspace> self = this;
    const auto message = json::tryParse(frame.toStdString());
    if (!message || !message->is_object())
        co_return;
    const auto type = json::string(*message, "type");
    if (type == "pong") {
        if (_presenceSignInPending != presenceGeneration || socket != presenceChannel || disposed)
            co_return;
        // Cleared before the wait, so a further pong during the refresh does not start a second
        // one.
        _presenceSignInPending.reset();
        try {
            co_await refreshDeviceStatuses();
        } catch (const ApiException&) {
            // The rows stay as they were; the next reload reads the presence anew.
        }
        co_return;
    }
    if (type == "share.ask" || type == "share.ask.closed") {
        if (!disposed) {
            presenceAttempts = 0;
            Q_EMIT shareAsk(*message);
        }
        co_return;
    }
    if (type != "wake" || !wakeRelayEnabled())
        co_return;
    presenceAttempts = 0;
    bool sent = false;
    const auto mac = wake::normalizeMac(json::string(*message, "mac").value_or(""));
    // The address is checked first, so a malformed one does not use up the allowance.
    if (mac && _wakeAllowed(*mac)) {
        sent = co_await wake::sendWakePacket(*mac, _wakeTarget);
        if (!self)
            co_return;
    }
    const auto request = json::string(*message, "request");
    // A refused or failed wake is answered too, with `sent` false. The answer goes out only on the
    // connection that asked, which may have been replaced during the send.
    if (request && socket && socket == presenceChannel && !disposed)
        sendText(socket, Json{{"type", "wake.result"}, {"request", *request}, {"sent", sent}});
}

// ---- wake settings ----

QCoro::Task<bool> Workspace::setWakeEnabled(bool on) {
    QPointer<Workspace> self = this;
    const auto key = _wakeKey();
    if (!key || disposed)
        co_return false;
    if (on) {
        // Only tests that an address exists before wake is turned on; _wakeReport reads it again
        // when reconnecting.
        const auto mac = co_await _adapters->localMacAddress();
        if (!self || !mac)
            co_return false;
    }
    // The device or server may have changed during the wait, and the setting must not be stored
    // for another one.
    if (_wakeKey() != key || disposed)
        co_return false;
    // Fixes the relay's current effective value before wake changes. With both unset it stores
    // false, so turning wake on does not also turn on relaying through the fallback in
    // wakeRelayEnabled.
    preferences().set(*key + ".relay", wakeRelayEnabled());
    preferences().set(*key, on);
    wakeEnabled = on;
    presenceAttempts = 0;
    // The wake settings travel in the sign-in frame, so a new connection is what tells the server;
    // it also reloads both settings from the preferences.
    co_await _connectPresence();
    if (!self || disposed)
        co_return false;
    notifyListeners();
    co_return true;
}

QCoro::Task<void> Workspace::setWakeRelayEnabled(bool on) {
    QPointer<Workspace> self = this;
    const auto key = _wakeKey();
    if (!key || disposed)
        co_return;
    preferences().set(*key + ".relay", on);
    wakeRelay = on;
    presenceAttempts = 0;
    co_await _connectPresence();
    if (!self || disposed)
        co_return;
    notifyListeners();
}

QCoro::Task<Workspace::WakeResult> Workspace::wakeDevice(std::string device) {
    const Json answer = co_await api.request(
        "POST", "/api/devices/" + Api::pathSegment(device) + "/wake", Json::object());
    WakeResult result;
    // A missing value counts as not confirmed.
    result.confirmed = json::boolean(answer, "confirmed") == true;
    // A missing or null relay is no name at all: the caller says so instead of "null".
    if (const auto text = json::string(answer, "relay"); text && !text->empty())
        result.relay = *text;
    co_return result;
}

}  // namespace zorv
