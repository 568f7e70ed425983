// The entry's argument list: the command line split by the Windows rules, without the program
// path, each argument converted strictly from UTF-16.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "runner/windows/entry.h"
#include "runner/windows/windows_text.h"

namespace zorv::runner {

std::vector<std::string> argumentsOf(const wchar_t* commandLine) {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** argv = commandLine ? CommandLineToArgvW(commandLine, &count) : nullptr;
    if (!argv) {
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.push_back(utf8FromUtf16(argv[i]));
    }
    LocalFree(argv);
    return arguments;
}

std::vector<std::string> commandLineArguments() {
    return argumentsOf(GetCommandLineW());
}

}  // namespace zorv::runner
