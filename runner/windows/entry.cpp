/*
 * Routes the process to host-agent mode or to the attended window. Host-agent mode returns before
 * the mutex is touched, so it can run beside a window. Otherwise the mutex decides: a later start
 * leaves the work to the instance already there and exits with 0, while the first goes on to the
 * console, COM, window creation and the message loop.
 */
#include "runner/windows/entry.h"

#include <dwmapi.h>
#include <objbase.h>

#include <cstdio>
#include <io.h>
#include <iostream>

#include "runner/core/arguments.h"
#include "runner/windows/windows_tray.h"
#include "runner/windows/windows_text.h"

#ifndef DWMWA_USE_IMMERSIVE_DARK_MODE
#define DWMWA_USE_IMMERSIVE_DARK_MODE 20
#endif

namespace zorv::runner {

namespace {

// The gate's handle: kept for the life of the process, released by Windows at its end.
HANDLE instanceMutex = nullptr;

}  // namespace

// `message` carries the number of the message to post. A window property marks the main window,
// and the first match ends the enumeration. The foreground right is granted before the post, or
// the other process could handle the message while still barred from coming forward.
BOOL CALLBACK findMainWindow(HWND window, LPARAM message) {
    if (!GetPropW(window, WindowsTray::kWindowProperty)) {
        return TRUE;
    }
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    AllowSetForegroundWindow(process);
    PostMessageW(window, static_cast<UINT>(message), 0, 0);
    return FALSE;
}

bool acquireSingleInstance(bool showExisting) {
    instanceMutex = CreateMutexW(nullptr, TRUE, kInstanceMutex);
    if (!instanceMutex) {
        return false;  // runs without the gate
    }
    // Read right after the create call: an existing mutex also yields a valid handle, so only the
    // last error tells the two cases apart.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    if (showExisting) {
        const UINT message = RegisterWindowMessageW(WindowsTray::kShowMessage);
        EnumWindows(findMainWindow, static_cast<LPARAM>(message));
    }
    CloseHandle(instanceMutex);
    instanceMutex = nullptr;
    return true;
}

void createAndAttachConsole() {
    if (!AllocConsole()) {
        return;
    }
    FILE* stream = nullptr;
    if (freopen_s(&stream, "CONOUT$", "w", stdout) != 0) {
        _dup2(_fileno(stdout), 1);
    }
    if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0) {
        _dup2(_fileno(stdout), 2);
    }
    std::ios::sync_with_stdio();
}

void applyTitleBarTheme(HWND window) {
    DWORD light = 1;
    DWORD size = sizeof light;
    if (RegGetValueW(HKEY_CURRENT_USER,
                     L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light,
                     &size) != ERROR_SUCCESS) {
        return;
    }
    // A stored 0 selects the dark bar, any other number the light one.
    const BOOL dark = light == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof dark);
}

int runEntry(std::vector<std::string> arguments) {
    if (hasSwitch(arguments, kHostAgentSwitch)) {
        return zorvHostAgentMode(std::move(arguments));
    }
    // Read before `arguments` is moved away. An autostart launch that meets a running instance
    // exits without bringing its window forward.
    const bool startup = hasSwitch(arguments, kStartupSwitch);
    if (acquireSingleInstance(!startup)) {
        return 0;
    }
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) {
        createAndAttachConsole();
    }
    // Failure is ignored: the program works without COM's extras.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::unique_ptr<WindowMode> window = zorvWindowMode();
    if (!window || !window->create(std::move(arguments), startup)) {
        return 1;
    }
    const int code = window->run();
    CoUninitialize();
    window.reset();
    return code;
}

}  // namespace zorv::runner

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before any library is loaded: only the system folder and the program's own.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    return zorv::runner::runEntry(zorv::runner::commandLineArguments());
}
