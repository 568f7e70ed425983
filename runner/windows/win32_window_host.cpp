/*
 * Carries out window requests on a handle it does not own. Full screen is a round trip: entering
 * saves the style and placement in the members, and leaving puts both back.
 */
#include "runner/windows/win32_window_host.h"

#include "runner/windows/windows_text.h"

namespace zorv::runner {

Win32WindowHost::Win32WindowHost(HWND window, std::function<void()> show)
    : _window(window), _show(std::move(show)) {
    // GetWindowPlacement and SetWindowPlacement fail unless length is set beforehand.
    _savedPlacement.length = sizeof _savedPlacement;
}

void Win32WindowHost::setTitle(const std::string& title) {
    SetWindowTextW(_window, widen(title).c_str());
}

// Calls must alternate, starting with true: each true overwrites the saved state with the current
// one, and false restores whatever was saved last.
void Win32WindowHost::setFullscreen(bool enabled) {
    if (enabled) {
        _savedStyle = GetWindowLongPtrW(_window, GWL_STYLE);
        GetWindowPlacement(_window, &_savedPlacement);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        GetMonitorInfoW(MonitorFromWindow(_window, MONITOR_DEFAULTTONEAREST), &monitor);
        SetWindowLongPtrW(_window, GWL_STYLE,
                          _savedStyle & ~static_cast<LONG_PTR>(WS_CAPTION | WS_SYSMENU |
                                                               WS_THICKFRAME | WS_MINIMIZEBOX |
                                                               WS_MAXIMIZEBOX));
        const RECT& r = monitor.rcMonitor;  // the whole monitor, not its work area
        SetWindowPos(_window, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
        return;
    }
    SetWindowLongPtrW(_window, GWL_STYLE, _savedStyle);
    SetWindowPlacement(_window, &_savedPlacement);
    // Windows applies a changed frame style only on SWP_FRAMECHANGED; the zeros are ignored
    // because of SWP_NOMOVE and SWP_NOSIZE.
    SetWindowPos(_window, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
}

void Win32WindowHost::showWindow() {
    if (_show) {
        _show();
    }
}

// Compares processes, not handles, so a dialog of this program counts too.
bool Win32WindowHost::foregroundIsOwn() {
    HWND foreground = GetForegroundWindow();
    if (!foreground) {
        return false;
    }
    DWORD process = 0;
    GetWindowThreadProcessId(foreground, &process);
    return process == GetCurrentProcessId();
}

bool Win32WindowHost::lockScreen() {
    // Locking is asynchronous: true means it was started.
    return LockWorkStation() != FALSE;
}

}  // namespace zorv::runner
