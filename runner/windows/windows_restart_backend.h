// The restart on Windows: the system's own restart warning, then a restart after the delay.
#pragma once

#include "runner/core/vault.h"

namespace zorv::runner {

class WindowsRestartBackend : public RestartBackend {
public:
    // Enables SeShutdownPrivilege in the process token; it stays enabled afterwards.
    bool enableShutdownPrivilege() override;
    bool scheduleRestart(unsigned seconds, const std::string& notice) override;
    bool abortRestart() override;
    std::uint64_t tickMs() override;
};

}  // namespace zorv::runner
