// The main window's base on Windows: the window class, DPI scaling of the first placement,
// the title bar's theme, one child content that fills the client area, and quit on close.
// A window host derives from it (the Qt host, or the entry probe of the tests) and handles its
// own messages in `windowMessage`, passing the rest to the base.
#pragma once

#include <windows.h>

#include <string>

namespace zorv::runner {

class Win32Window {
public:
    static constexpr wchar_t kClassName[] = L"ZORV_REMOTE_WINDOW";

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates the window at `origin` with `size` in logical units (scaled by the DPI of the
    // monitor nearest the origin), hidden; false when Windows refuses it or `afterCreate` does.
    bool openWindow(const std::wstring& title, POINT origin, SIZE size);
    bool showNormal();
    // Makes `child` this window's child, fills the client area with it and focuses it.
    void attachContent(HWND child);
    void quitWhenClosed(bool quit) { _quitOnClose = quit; }

    HWND handle() const { return _window; }
    RECT clientRect() const;

    // The DPI of the monitor nearest `point` (96 where it cannot be told).
    static UINT monitorDpi(POINT point);

protected:
    virtual LRESULT windowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    virtual bool afterCreate() { return true; }
    virtual void beforeDestroy() {}
    void destroy();

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static bool registerClass();

    static int _liveWindows;
    static bool _classRegistered;
    HWND _window = nullptr;
    HWND _child = nullptr;
    bool _quitOnClose = false;
};

}  // namespace zorv::runner
