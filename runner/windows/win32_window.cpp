/*
 * Creates and runs a top-level window whose messages are routed to a C++ object. openWindow passes
 * the object to CreateWindowExW, procedure stores it in the window's user data on WM_NCCREATE, and
 * later messages go to the virtual windowMessage until WM_DESTROY cuts the link. The one attached
 * child follows the client area's size and takes the focus on activation. The window class is
 * shared by all instances through two unlocked statics, so objects belong on one thread.
 */
#include "runner/windows/win32_window.h"

#include "runner/windows/entry.h"

#ifndef WM_DWMCOLORIZATIONCOLORCHANGED
#define WM_DWMCOLORIZATIONCOLORCHANGED 0x0320
#endif

namespace zorv::runner {

int Win32Window::_liveWindows = 0;
bool Win32Window::_classRegistered = false;

Win32Window::Win32Window() {
    ++_liveWindows;
}

Win32Window::~Win32Window() {
    --_liveWindows;
    // The derived part is already gone here, so WM_DESTROY reaches this class's own windowMessage
    // and beforeDestroy. A derived class that needs its overrides to run must call destroy() in
    // its own destructor. The window must also be gone before its class can be unregistered.
    destroy();
    if (_liveWindows == 0 && _classRegistered) {
        UnregisterClassW(kClassName, GetModuleHandleW(nullptr));
        _classRegistered = false;
    }
}

bool Win32Window::registerClass() {
    if (_classRegistered) {
        return true;
    }
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &Win32Window::procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(101));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kClassName;
    _classRegistered = RegisterClassW(&windowClass) != 0;
    return _classRegistered;
}

// Tries the monitor's own DPI first, then the screen's LOGPIXELSX, then 96, so the result is never
// 0 and can be used as a scale.
UINT Win32Window::monitorDpi(POINT point) {
    HMONITOR monitor = MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
    // GetDpiForMonitor lives in Shcore.dll from Windows 8.1 on; looked up, not linked.
    if (HMODULE shcore = LoadLibraryExW(L"Shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
        const auto get =
            reinterpret_cast<GetDpiForMonitorFn>(reinterpret_cast<void (*)()>(
                GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT x = 0, y = 0;
        const bool ok = get && get(monitor, 0, &x, &y) == S_OK && x > 0;
        FreeLibrary(shcore);
        if (ok) {
            return x;
        }
    }
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen) {
        ReleaseDC(nullptr, screen);
    }
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

bool Win32Window::openWindow(const std::wstring& title, POINT origin, SIZE size) {
    destroy();
    if (!registerClass()) {
        return false;
    }
    // 96 DPI is scale 1. At 144 DPI the scale is 1.5, so a size of 1280 x 720 becomes 1920 x 1080;
    // the origin is scaled the same way.
    const double scale = monitorDpi(origin) / 96.0;
    HWND window = CreateWindowExW(
        0, kClassName, title.c_str(), WS_OVERLAPPEDWINDOW, static_cast<int>(origin.x * scale),
        static_cast<int>(origin.y * scale), static_cast<int>(size.cx * scale),
        static_cast<int>(size.cy * scale), nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window) {
        return false;
    }
    applyTitleBarTheme(window);
    // When afterCreate returns false the window still exists; it stays until destroy() or the next
    // openWindow.
    return afterCreate();
}

bool Win32Window::showNormal() {
    // ShowWindow reports whether the window was visible before, so the first show of a hidden
    // window returns false without having failed.
    return ShowWindow(_window, SW_SHOWNORMAL) != FALSE;
}

void Win32Window::attachContent(HWND child) {
    _child = child;
    SetParent(child, _window);
    const RECT frame = clientRect();
    MoveWindow(child, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
               TRUE);
    SetFocus(child);
}

RECT Win32Window::clientRect() const {
    RECT rect{};
    if (_window) {
        GetClientRect(_window, &rect);
    }
    return rect;
}

void Win32Window::destroy() {
    if (_window) {
        DestroyWindow(_window);  // clears _window through WM_DESTROY
        _window = nullptr;
    }
}

LRESULT CALLBACK Win32Window::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        if (HMODULE user32 = LoadLibraryExW(L"User32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            using EnableFn = BOOL(WINAPI*)(HWND);
            if (const auto enable = reinterpret_cast<EnableFn>(reinterpret_cast<void (*)()>(
                    GetProcAddress(user32, "EnableNonClientDpiScaling")))) {
                enable(window);
            }
            FreeLibrary(user32);
        }
        // Set here because Windows sends further messages, WM_SIZE among them, before
        // CreateWindowExW returns, and clientRect needs the handle by then.
        self->_window = window;
        return DefWindowProcW(window, message, wParam, lParam);
    }
    // Null for messages that come before WM_NCCREATE or after WM_DESTROY; those get the default
    // handling.
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) {
        return self->windowMessage(window, message, wParam, lParam);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT Win32Window::windowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DESTROY:
            // The link is cut before beforeDestroy runs, so handle() is already null inside that
            // override.
            _window = nullptr;
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            beforeDestroy();
            if (_quitOnClose) {
                PostQuitMessage(0);
            }
            return 0;
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            // Taking the rectangle Windows suggests keeps the window's apparent size on the new
            // monitor; the resulting WM_SIZE then refits the child.
            SetWindowPos(window, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE: {
            if (wParam == SIZE_MINIMIZED) {
                return 0;  // the content keeps its size
            }
            const RECT frame = clientRect();
            if (_child && frame.right > frame.left && frame.bottom > frame.top) {
                MoveWindow(_child, frame.left, frame.top, frame.right - frame.left,
                           frame.bottom - frame.top, TRUE);
            }
            return 0;
        }
        case WM_ACTIVATE:
            if (_child && LOWORD(wParam) != WA_INACTIVE && !IsIconic(window)) {
                // Keyboard input must go to the content, not the frame. The message is not passed
                // on, since DefWindowProcW would focus the frame itself.
                SetFocus(_child);
            }
            return 0;
        case WM_DWMCOLORIZATIONCOLORCHANGED:
            applyTitleBarTheme(window);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace zorv::runner
