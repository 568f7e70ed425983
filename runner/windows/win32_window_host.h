// What the host bridge asks of the main window on Windows: the title, full screen (borderless
// over the whole monitor, and back to the kept style and placement), showing the window, the
// foreground check and locking the workstation.
#pragma once

#include <windows.h>

#include "runner/core/host_bridge.h"

namespace zorv::runner {

class Win32WindowHost : public WindowHost {
public:
    // `window` must outlive this; `show` is how the window is shown (the tray shell's).
    Win32WindowHost(HWND window, std::function<void()> show);

    void setTitle(const std::string& title) override;
    void setFullscreen(bool enabled) override;
    void showWindow() override;
    bool foregroundIsOwn() override;
    bool lockScreen() override;

private:
    HWND _window;
    std::function<void()> _show;
    LONG_PTR _savedStyle = 0;
    WINDOWPLACEMENT _savedPlacement{};
};

}  // namespace zorv::runner
