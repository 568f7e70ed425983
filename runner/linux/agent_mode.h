// Host-agent mode on Linux: the program runs headless as the agent of the host service. No
// service manager starts it here, so SIGTERM and SIGINT stand in for its stop control.
#pragma once

#include <string>
#include <vector>

namespace zorv::runner {

// Returns the process exit code: 0 after a normal end, 1 when the engine or the agent could
// not start.
int runAgentMode(int& argc, char** argv, std::vector<std::string> arguments);

}  // namespace zorv::runner
