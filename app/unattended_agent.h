// The anytime-access agent of this computer in the window process: it polls the server for
// requests from people the user approved and hands each accepted session to its owner. This
// build has the agent's outer shape only: anytime access is never switched on, so it takes no
// request and hands over nothing.
#pragma once

#include <functional>
#include <string>

namespace zorv {

class RemoteSession;

class UnattendedAgent {
public:
    UnattendedAgent(std::string deviceId, std::function<bool()> busy,
                    std::function<void(RemoteSession*)> onSession, std::string server);

    void initialize();
    // Whether anytime access is switched on for this computer.
    bool enabled() const { return _enabled; }
    void dispose();
    bool disposed() const { return _disposed; }
    const std::string& deviceId() const { return _deviceId; }
    const std::string& server() const { return _server; }

private:
    std::string _deviceId;
    std::function<bool()> _busy;
    std::function<void(RemoteSession*)> _onSession;
    std::string _server;
    bool _enabled = false;
    bool _disposed = false;
};

}  // namespace zorv
