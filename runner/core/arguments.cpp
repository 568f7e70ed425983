/*
 * Copies the process arguments into strings of their own and derives the start mode from such a
 * list by exact comparison.
 */
#include "runner/core/arguments.h"

#include <algorithm>

#include "common/utf16.h"

namespace zorv::runner {

std::vector<std::string> argumentsFromUtf8(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // Also covers an argc of 0, where argc - 1 would turn into a huge size in reserve.
    if (argc <= 1 || argv == nullptr) {
        return arguments;
    }
    arguments.reserve(static_cast<std::size_t>(argc - 1));
    for (int i = 1; i < argc; ++i) {
        const char* raw = argv[i];
        // A string_view must not be built from a null pointer, so a null entry is read as empty
        // text.
        std::string_view text = raw ? std::string_view(raw) : std::string_view();
        arguments.emplace_back(utf16::isValidUtf8(text) ? std::string(text) : std::string());
    }
    return arguments;
}

bool hasSwitch(const std::vector<std::string>& arguments, std::string_view name) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [name](const std::string& argument) { return argument == name; });
}

StartMode startModeFor(const std::vector<std::string>& arguments) {
    // Tested first so that the host agent mode holds when both switches are present, in either
    // order.
    if (hasSwitch(arguments, kHostAgentSwitch)) {
        return StartMode::HostAgent;
    }
    return hasSwitch(arguments, kStartupSwitch) ? StartMode::WindowAtStartup : StartMode::Window;
}

}  // namespace zorv::runner
