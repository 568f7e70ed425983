// The session probe's anytime viewer: a member's connect, preview or restart request to a
// device through its grant, with nobody answering on the device, and the resulting session
// driven from stdin.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv {
class RemoteSession;
}

namespace zorv::probe {

struct AnytimeViewerOptions {
    std::string server;
    std::optional<std::string> token;  // the member's
    std::string deviceId;
    std::string request;  // "connect", "preview" or "reboot"
    bool loopback = false;
    // Exit once the request is over (refused, cancelled, scheduled, or its session ended):
    // with no commands from stdin nothing else would end the program.
    bool untilOver = false;
};

// Sends the request and prints {"event": "recovering"}, {"event": "started", ...},
// {"event": "restart-scheduled"} or {"event": "error", "message"}; then the session's status
// and frame lines. Returns the line handler for stdin: "cancel" (stop waiting, or end the
// session), "state", "end" and "input JSON".
std::function<void(const std::string&)> startAnytimeViewer(
    AnytimeViewerOptions options, std::function<void(const nlohmann::ordered_json&)> print);

// The mean colour [r, g, b] of the last frame the session showed, or null without one.
nlohmann::ordered_json frameMean(const RemoteSession& session);

}  // namespace zorv::probe
