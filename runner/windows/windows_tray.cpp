#include "runner/windows/windows_tray.h"


#include "runner/windows/windows_text.h"

namespace zorv::runner {

namespace {

// Into a fixed NOTIFYICONDATA field; the shell already cut the text to fit.
template <std::size_t N>
void copyText(wchar_t (&field)[N], const std::string& text) {
    const std::wstring wide = widen(text);
    const std::size_t count = wide.size() < N - 1 ? wide.size() : N - 1;
    wide.copy(field, count);
    field[count] = L'\0';
}

}  // namespace

WindowsTray::WindowsTray(HWND window) : _window(window) {
    _taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    _showWindow = RegisterWindowMessageW(kShowMessage);
    // A second instance of lower integrity may still wake this one.
    if (_showWindow) {
        ChangeWindowMessageFilterEx(_window, _showWindow, MSGFLT_ALLOW, nullptr);
    }
    SetPropW(_window, kWindowProperty, reinterpret_cast<HANDLE>(1));
}

WindowsTray::~WindowsTray() {
    RemovePropW(_window, kWindowProperty);
    for (int i = 0; i < 2; ++i) {
        if (_icons[i] && _ownIcons[i]) {
            DestroyIcon(_icons[i]);
        }
    }
}

HICON WindowsTray::icon(bool active) {
    const int index = active ? 1 : 0;
    if (!_icons[index]) {
        _icons[index] = static_cast<HICON>(
            LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(active ? 102 : 101), IMAGE_ICON,
                       GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
        _ownIcons[index] = _icons[index] != nullptr;
        if (!_icons[index]) {
            // A build without the icon resources still shows an icon.
            _icons[index] = LoadIconW(nullptr, IDI_APPLICATION);
        }
    }
    return _icons[index];
}

NOTIFYICONDATAW WindowsTray::iconData(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = _window;
    data.uID = kIconId;
    data.uFlags = flags;
    return data;
}

bool WindowsTray::addIcon(bool active, const std::string& tooltip) {
    NOTIFYICONDATAW data = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = icon(active);
    copyText(data.szTip, tooltip);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
        return false;
    }
    _iconShown = true;
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    return true;
}

void WindowsTray::changeIcon(bool active, const std::string& tooltip) {
    NOTIFYICONDATAW data = iconData(NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    data.hIcon = icon(active);
    copyText(data.szTip, tooltip);
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

void WindowsTray::removeIcon() {
    NOTIFYICONDATAW data = iconData(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
    _iconShown = false;
}

void WindowsTray::setMenu(const std::vector<TrayMenuItem>& items, bool rtl) {
    _menu = items;
    _rtl = rtl;
}

void WindowsTray::popUpMenu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) {
        return;
    }
    const UINT direction = _rtl ? (MFT_RIGHTORDER | MFT_RIGHTJUSTIFY) : 0;
    for (const TrayMenuItem& item : _menu) {
        if (item.command == TrayMenuItem::Separator) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        const std::wstring text = widen(item.text);
        const UINT flags = MF_STRING | direction | (item.enabled ? 0 : (MF_DISABLED | MF_GRAYED));
        AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.command), text.c_str());
    }
    POINT cursor{};
    GetCursorPos(&cursor);
    SetForegroundWindow(_window);
    UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_BOTTOMALIGN;
    flags |= _rtl ? (TPM_LAYOUTRTL | TPM_RIGHTALIGN) : TPM_LEFTALIGN;
    const int command = static_cast<int>(TrackPopupMenu(menu, flags, cursor.x, cursor.y, 0, _window,
                                                        nullptr));
    // Without it the menu would not close when the user clicks elsewhere.
    PostMessageW(_window, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (command != 0 && _shell) {
        _shell->menuCommand(command);
    }
}

void WindowsTray::showBalloon(const std::string& title, const std::string& body) {
    NOTIFYICONDATAW data = iconData(NIF_INFO);
    copyText(data.szInfoTitle, title);
    copyText(data.szInfo, body);
    data.dwInfoFlags = NIIF_USER;
    data.hBalloonIcon = icon(false);
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool WindowsTray::registerHotKey() {
    return RegisterHotKey(_window, kHotKeyId, MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_NOREPEAT,
                          'X') != FALSE;
}

void WindowsTray::unregisterHotKey() {
    UnregisterHotKey(_window, kHotKeyId);
}

void WindowsTray::restoreWindow() {
    ShowWindow(_window, IsIconic(_window) ? SW_RESTORE : SW_SHOW);
}

bool WindowsTray::bringToFront() {
    return SetForegroundWindow(_window) != FALSE;
}

void WindowsTray::flashWindow(int times) {
    FLASHWINFO flash{};
    flash.cbSize = sizeof flash;
    flash.hwnd = _window;
    flash.dwFlags = FLASHW_ALL;
    flash.uCount = static_cast<UINT>(times);
    flash.dwTimeout = 0;
    FlashWindowEx(&flash);
}

void WindowsTray::hideWindow() {
    ShowWindow(_window, SW_HIDE);
}

void WindowsTray::closeWindow() {
    PostMessageW(_window, WM_CLOSE, 0, 0);
}

bool WindowsTray::handleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (!_shell) {
        return false;
    }
    result = 0;
    if (_showWindow && message == _showWindow) {
        _shell->handleEvent(TrayEvent::ShowRequested);
        return true;
    }
    if (_taskbarCreated && message == _taskbarCreated) {
        _shell->handleEvent(TrayEvent::ShellRestarted);
        return true;
    }
    switch (message) {
        case WM_CLOSE:
            return _shell->handleClose();
        case WM_HOTKEY:
            if (static_cast<int>(wParam) != kHotKeyId) {
                return false;
            }
            _shell->handleEvent(TrayEvent::HotKey);
            return true;
        case kCallbackMessage:
            switch (LOWORD(lParam)) {
                case WM_CONTEXTMENU:
                case NIN_KEYSELECT:
                    _shell->handleEvent(TrayEvent::MenuRequested);
                    break;
                case NIN_SELECT:
                case NIN_BALLOONUSERCLICK:
                    _shell->handleEvent(TrayEvent::IconClicked);
                    break;
                default:
                    break;
            }
            return true;
        default:
            return false;
    }
}

}  // namespace zorv::runner
