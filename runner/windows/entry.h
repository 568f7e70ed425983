// The Windows program's entry: picks host-agent or window mode from the command line, keeps
// one attended instance per logon session, gives the process a console when one is wanted,
// initialises COM and runs window mode. The window itself is the Qt window host's (a Windows
// build links its own `zorvWindowMode`); the test build links a plain Win32 probe instead.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace zorv::runner {

inline constexpr wchar_t kInstanceMutex[] = L"Local\\ZorvRemote.Attended";

// What window mode runs once the gate, the console and COM are set up.
class WindowMode {
public:
    virtual ~WindowMode() = default;
    // Creates the main window "Zorv Remote" at (10, 10), 1280 by 720 logical units, shown after
    // its first frame (minimised without activation when `startup`). False: exit code 1.
    virtual bool create(std::vector<std::string> arguments, bool startup) = 0;
    // Runs the message loop until the window is closed; the exit code.
    virtual int run() = 0;
};

// The process command line split by the Windows rules, without the program path, each
// argument through `utf8FromUtf16`.
std::vector<std::string> commandLineArguments();
std::vector<std::string> argumentsOf(const wchar_t* commandLine);

// True when another instance holds the gate (the caller exits); with `showExisting` that
// instance is first asked to show its window.
bool acquireSingleInstance(bool showExisting);
BOOL CALLBACK findMainWindow(HWND window, LPARAM message);
void createAndAttachConsole();

// Dark or light title bar after the user's "AppsUseLightTheme"; unchanged when unreadable.
void applyTitleBarTheme(HWND window);

// Steps 2 to 13 of the start: `arguments` already read.
int runEntry(std::vector<std::string> arguments);

}  // namespace zorv::runner

// Provided by the executable that links the entry.
std::unique_ptr<zorv::runner::WindowMode> zorvWindowMode();
int zorvHostAgentMode(std::vector<std::string> arguments);
