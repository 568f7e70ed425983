// The program's command line: the argument list handed on to the app and the start mode
// switches read from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::runner {

inline constexpr char kHostAgentSwitch[] = "--host-agent";
inline constexpr char kStartupSwitch[] = "--startup";

// argv as the POSIX entry gets it, without the program path (argv[0]). An argument that is not
// well-formed UTF-8 becomes the empty string and keeps its place in the list.
std::vector<std::string> argumentsFromUtf8(int argc, const char* const* argv);

// True when one whole argument equals `name` byte for byte.
bool hasSwitch(const std::vector<std::string>& arguments, std::string_view name);

enum class StartMode {
    HostAgent,        // headless agent of the host service; the window is never built
    Window,           // started by the user
    WindowAtStartup,  // started by the autostart entry: minimised, never takes the foreground
};

// "--host-agent" wins over "--startup".
StartMode startModeFor(const std::vector<std::string>& arguments);

}  // namespace zorv::runner
