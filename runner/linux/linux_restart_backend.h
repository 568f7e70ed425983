// The restart on Linux: a stand-in that records each request and never restarts the machine.
#pragma once

#include <string>

#include "runner/core/vault.h"

namespace zorv::runner {

// Requests go to stderr and, one line each, to $XDG_STATE_HOME/zorv-remote/restart.log.
// ZORV_RESTART_DENY=1 refuses the shutdown privilege, as a token without it would.
class LinuxRestartBackend : public RestartBackend {
public:
    static std::string logPath();

    bool enableShutdownPrivilege() override;
    bool scheduleRestart(unsigned seconds, const std::string& notice) override;
    bool abortRestart() override;
    std::uint64_t tickMs() override;
};

}  // namespace zorv::runner
