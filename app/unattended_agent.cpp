/*
 * Sends this device's signed requests to its server and owns the client and timers behind them.
 * `proof` is the centre: it hashes the payload, asks the server for a challenge over that hash,
 * has the host channel sign the challenge's message and posts the payload with the signature.
 * `_acceptPayload` shapes a payload for such a proof, and `_ticketBytes` reads the ticket from a
 * reply. `dispose` closes the same client that `proof` posts through.
 */
#include "app/unattended_agent.h"

#include <openssl/sha.h>

#include <stdexcept>

#include "app/api.h"
#include "app/clock.h"
#include "app/host_channel.h"
#include "app/native.h"
#include "common/base64url.h"
#include "common/host_payload.h"
#include "common/json.h"

namespace zorv {

namespace {

// Two lower-case digits per byte, high half first, so the result always has 64 characters; a byte
// of 10 gives "0a".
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

// `_api` is built from the member `_server`, since the parameter has been moved from by then; this
// relies on `_server` being declared before `_api` in the class.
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

// Defined here because the header only forward-declares `Api` and `ClockTimer`, and a `unique_ptr`
// needs the complete type to delete its object.
UnattendedAgent::~UnattendedAgent() = default;

std::string UnattendedAgent::_key() const {
    return "unattended." + _api->baseAddress + "." + _deviceId;
}

// Looked up on each call, so a replaced channel takes effect at the next signature. The result can
// be null, which `proof` checks for.
HostChannel* UnattendedAgent::channel() const {
    return _channel ? _channel : NativeHost::channel();
}

void UnattendedAgent::notify() {
    if (!_disposed)
        Q_EMIT changed();
}

QCoro::Task<void> UnattendedAgent::initialize(std::optional<std::string> serviceDisplay) {
    (void)serviceDisplay;
    co_return;
}

QCoro::Task<void> UnattendedAgent::configure(bool, std::optional<std::string>,
                                             std::optional<DisplayMap>, std::optional<bool>,
                                             std::optional<bool>) {
    throw std::runtime_error("Zorv could not save the screen setting.");
    co_return;
}

QCoro::Task<void> UnattendedAgent::poll() {
    co_return;
}

std::vector<std::pair<std::string, std::string>> UnattendedAgent::enumerateHostDisplays() {
    return {};
}

void UnattendedAgent::_keepTicket(RemoteSession*, std::int64_t) {}

QCoro::Task<std::int64_t> UnattendedAgent::renewTicket(std::string, std::int64_t) {
    throw std::runtime_error("The session ticket could not be renewed.");
    co_return 0;
}

void UnattendedAgent::watchViewer(RemoteSession*, std::int64_t) {}

// The flag goes first so that `notify` is silent from here on. Clearing the two callbacks also
// releases whatever their closures hold.
void UnattendedAgent::dispose() {
    _disposed = true;
    _pollTimer.reset();
    _ticketTimer.reset();
    _viewerTimer.reset();
    _busy = nullptr;
    _onSession = nullptr;
    _api->close();
}

QCoro::Task<UnattendedAgent::Json> UnattendedAgent::proof(std::string purpose, Json payload) {
    // The hash is taken before `payload` is moved into the call below; the text hashed and the
    // payload sent must stay the same for the proof to match.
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
    // No answer and an answer that is not a text both end the proof here, before the agent call is
    // posted.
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
    // The challenge is fetched anew for each payload; if that fails, the exception passes to the
    // caller and no payload is returned.
    if (_privilegedHost) {
        payload["challenge"] = co_await NativeHost::hostSessionChallenge();
    }
    co_return payload;
}

std::optional<std::vector<std::uint8_t>> UnattendedAgent::_ticketBytes(const Json& reply) {
    const auto text = json::string(reply, "brokerTicket");
    if (!text)
        return std::nullopt;
    // Rewrites the standard alphabet to the URL one and drops padding: "ab+/cd==" becomes
    // "ab-_cd".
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
