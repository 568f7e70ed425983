#include "app/unattended_agent.h"

namespace zorv {

UnattendedAgent::UnattendedAgent(std::string deviceId, std::function<bool()> busy,
                                 std::function<void(RemoteSession*)> onSession, std::string server)
    : _deviceId(std::move(deviceId)),
      _busy(std::move(busy)),
      _onSession(std::move(onSession)),
      _server(std::move(server)) {}

void UnattendedAgent::initialize() {}

void UnattendedAgent::dispose() {
    _disposed = true;
    _busy = nullptr;
    _onSession = nullptr;
}

}  // namespace zorv
