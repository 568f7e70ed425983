// The tray on Windows: the notification icon (Shell_NotifyIconW, behaviour version 4), the
// popup menu (TrackPopupMenu), balloons, the panic hot key (RegisterHotKey, Ctrl+Alt+Shift+X,
// no repeat) and the main window's marks for a second instance: the property
// "ZorvRemote.MainWindow" and the registered message "ZorvRemote.ShowWindow".
#pragma once

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "runner/core/tray_shell.h"

namespace zorv::runner {

class WindowsTray : public TrayBackend {
public:
    static constexpr UINT kCallbackMessage = WM_APP + 0x29;
    static constexpr UINT kIconId = 1;
    static constexpr int kHotKeyId = 0x5A52;  // "ZR"
    static constexpr wchar_t kWindowProperty[] = L"ZorvRemote.MainWindow";
    static constexpr wchar_t kShowMessage[] = L"ZorvRemote.ShowWindow";

    // Marks `window` for a second instance; `window` must outlive this.
    explicit WindowsTray(HWND window);
    ~WindowsTray() override;
    WindowsTray(const WindowsTray&) = delete;
    WindowsTray& operator=(const WindowsTray&) = delete;

    void setShell(TrayShell* shell) { _shell = shell; }

    // Offered every message of the main window: true when it was the tray's, with `result`.
    bool handleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    bool addIcon(bool active, const std::string& tooltip) override;
    void changeIcon(bool active, const std::string& tooltip) override;
    void removeIcon() override;
    void setMenu(const std::vector<TrayMenuItem>& items, bool rtl) override;
    void popUpMenu() override;
    void showBalloon(const std::string& title, const std::string& body) override;
    bool registerHotKey() override;
    void unregisterHotKey() override;
    void restoreWindow() override;
    bool bringToFront() override;
    void flashWindow(int times) override;
    void hideWindow() override;
    void closeWindow() override;

private:
    HICON icon(bool active);
    NOTIFYICONDATAW iconData(UINT flags) const;

    HWND _window;
    TrayShell* _shell = nullptr;
    std::vector<TrayMenuItem> _menu;
    bool _rtl = false;
    bool _iconShown = false;
    HICON _icons[2] = {nullptr, nullptr};
    bool _ownIcons[2] = {false, false};
    UINT _taskbarCreated = 0;
    UINT _showWindow = 0;
};

}  // namespace zorv::runner
