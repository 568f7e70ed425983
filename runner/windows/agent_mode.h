// Host-agent mode on Windows: answers the service manager as the service "ZorvAgent" when it
// started the process, runs the UI engine headless with the app code and serves the host
// channel through `HostAgentBridge` until the loop ends.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/messenger.h"

namespace zorv::runner {

// The headless UI engine with the app code, as the window mode builds it but without a view.
class AgentEngine {
public:
    virtual ~AgentEngine() = default;
    // Builds and runs the engine with every argument as an entry argument; false when it does
    // not run.
    virtual bool run(const std::vector<std::string>& arguments) = 0;
    virtual void registerPlugins() = 0;
    virtual BinaryMessenger& messenger() = 0;
    // The module that exports the shared-frames functions (already loaded by the engine).
    virtual const wchar_t* framesModule() = 0;
};

// 0 after a normal end, 1 when the engine or the agent could not start.
int runAgentMode(const std::vector<std::string>& arguments, AgentEngine& engine);

// Exposed for tests: the dispatcher's result outside the service manager (false at once).
bool startServiceDispatcher();

}  // namespace zorv::runner
