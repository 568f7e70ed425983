// The probe's headless AI agent (--role agent): a viewer session joined with an agent token
// that observes the host's screen and sends checked actions under the server's lease, and
// prints each observation and receipt the host answers as a JSON line.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/remote_session.h"

namespace zorv::probe {

class AgentCommands {
public:
    using Json = nlohmann::ordered_json;
    AgentCommands(RemoteSession& session, std::function<void(const Json&)> emitter);

    // True when `word` is one of the agent's commands: observe [REQUEST], act ACTION_JSON,
    // envelope ACTION_JSON, send-envelope JSON, send JSON, lease TOKEN EPOCH.
    bool command(const std::string& word, const std::string& argument);
    // Every data-channel message of the host: observations and receipts become events.
    void received(const Json& message);

private:
    // An envelope for `action` with fresh ids, the session's and host's ids, the lease (the one
    // given by "lease", else the server's current one), the last observation and a 10 s deadline.
    QCoro::Task<Json> envelope(Json action);
    QCoro::Task<void> act(Json action, bool print);
    void sent(const char* what, bool ok);
    void fail(const char* where, const std::string& message);

    RemoteSession& _session;
    std::function<void(const Json&)> _emit;
    Json _lastObservation;
    std::optional<std::string> _leaseToken;  // a secret: printed only by "envelope"
    std::int64_t _leaseEpoch = 0;
};

}  // namespace zorv::probe
