// The anytime-access agent of this computer in the window process: it polls the server for
// requests from people the user approved and hands each accepted session to its owner. Its
// server calls carry no bearer token: each is a proof, a single-use challenge of the server
// signed by this device's key through the host channel ("host.sign"). This build has the
// proofs and the agent's outer shape: anytime access is never switched on, so it takes no
// request and hands over nothing.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv {

class Api;
class HostChannel;
class RemoteSession;

class UnattendedAgent {
public:
    using Json = nlohmann::ordered_json;

    UnattendedAgent(std::string deviceId, std::function<bool()> busy,
                    std::function<void(RemoteSession*)> onSession, std::string server,
                    bool privilegedHost = false);
    ~UnattendedAgent();

    void initialize();
    // Whether anytime access is switched on for this computer.
    bool enabled() const { return _enabled; }
    void dispose();
    bool disposed() const { return _disposed; }
    const std::string& deviceId() const { return _deviceId; }
    const std::string& server() const { return _server; }
    bool privilegedHost() const { return _privilegedHost; }
    // The agent's own server client: no bearer token, no workspace, no step-up.
    Api& api() { return *_api; }
    // Where "host.sign" and "host.sessionChallenge" go.
    void setChannel(HostChannel* channel) { _channel = channel; }

    // One proof: the payload's hash, the server's challenge, the signature of its message by
    // the host channel, then the agent call; its reply. Never retried; every failure passes.
    QCoro::Task<Json> proof(std::string purpose, Json payload);
    // {"requestId"} with "preview": true only for a preview, and "challenge" (the host
    // service's session challenge) only for a privileged agent.
    QCoro::Task<Json> _acceptPayload(std::string requestId, bool preview = false);
    // The bytes of the reply's "brokerTicket" (base64url; the standard alphabet and missing
    // padding are taken too); none when it is not a text; throws for text that does not decode.
    static std::optional<std::vector<std::uint8_t>> _ticketBytes(const Json& reply);

private:
    std::string _deviceId;
    std::function<bool()> _busy;
    std::function<void(RemoteSession*)> _onSession;
    std::string _server;
    bool _privilegedHost = false;
    std::unique_ptr<Api> _api;
    HostChannel* _channel = nullptr;
    bool _enabled = false;
    bool _disposed = false;
};

}  // namespace zorv
