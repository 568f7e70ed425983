// The session probe's anytime host: this computer's own unattended agent over the program's
// Linux side, enrolled by the owner's token, serving whatever the server hands it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv::probe {

struct AgentHostOptions {
    std::string server;
    std::optional<std::string> token;  // the owner's, for enrolling the device's key
    std::string deviceId;
    bool control = false;
    bool reboot = false;
    bool clipboard = false;
    bool loopback = false;
};

// Enrols the device ("host.publicKey", then the host record), switches the agent on and runs
// it for the rest of the process. Prints {"event": "agent", "enabled", "lastError"} on every
// change of the agent and {"event": "session", ...} on every change of a served session.
void startAgentHost(AgentHostOptions options,
                    std::function<void(const nlohmann::ordered_json&)> print);

}  // namespace zorv::probe
