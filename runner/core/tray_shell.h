// The main window's presence outside the window: the notification-area icon with its tooltip
// and menu, balloon notices, the global panic hot key while remote control is possible, and the
// "resident" state in which closing the window only hides it. The app drives it through
// "shell.update", "shell.notify" and "shell.show"; the platform draws it behind `TrayBackend`
// (Shell_NotifyIcon and RegisterHotKey on Windows, QSystemTrayIcon and XGrabKey on Linux) and
// reports what the user does as `TrayEvent`s.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/codec.h"

namespace zorv::runner {

struct TrayOptions {
    bool visible = false, active = false, resident = false, rtl = false;
    // A session is open in the window: a close is handed to the app, which asks whether to end
    // it, and never hides or minimises the window.
    bool askOnClose = false;
    std::string status, stopLabel, openLabel, quitLabel, hiddenTitle, hiddenBody;

    // Each from the key of its name: a missing flag is false, a missing text empty.
    static TrayOptions from(const codec::Value& arguments);
};

struct TrayMenuItem {
    enum Command { Heading = 0, Stop = 1, Open = 2, Quit = 3, Separator = -1 };
    int command = Separator;
    // Ready for a menu: "&" doubled so a peer's name never turns into a mnemonic.
    std::string text;
    bool enabled = true;
};

enum class TrayEvent {
    ShowRequested,   // a second start asked for the window
    ShellRestarted,  // the notification area was recreated
    IconClicked,     // the icon or a balloon was clicked
    MenuRequested,   // the icon's menu was asked for
    HotKey,          // the panic hot key was pressed
};

class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    // The icon's image is the active one or the idle one; `tooltip` is plain text.
    virtual bool addIcon(bool active, const std::string& tooltip) = 0;
    virtual void changeIcon(bool active, const std::string& tooltip) = 0;
    virtual void removeIcon() = 0;
    // The menu as it stands after each update, for a backend that keeps one menu.
    virtual void setMenu(const std::vector<TrayMenuItem>& items, bool rtl) = 0;
    // Pops the menu up at the cursor and calls `TrayShell::menuCommand` with the choice.
    virtual void popUpMenu() = 0;
    virtual void showBalloon(const std::string& title, const std::string& body) = 0;
    // False when the hot key is taken by another program.
    virtual bool registerHotKey() = 0;
    virtual void unregisterHotKey() = 0;
    // Restores the window when minimised, else shows it.
    virtual void restoreWindow() = 0;
    // False when the desktop refused to bring the window to the front.
    virtual bool bringToFront() = 0;
    // Flashes the window's taskbar entry `times` times.
    virtual void flashWindow(int times) = 0;
    // Hides the window after a resident close (where no tray shows the icon, a backend
    // minimises instead, so the window can still be found).
    virtual void hideWindow() = 0;
    // Asks the window to close (later, from the event loop).
    virtual void closeWindow() = 0;
};

class TrayShell {
public:
    static constexpr std::size_t kMaxTooltipUnits = 127;
    static constexpr std::size_t kMaxBalloonTitleUnits = 63;
    static constexpr std::size_t kMaxBalloonBodyUnits = 255;

    TrayShell(TrayBackend& backend, std::function<void()> onStop, std::function<void()> onHotKey);
    // Unregisters the hot key and removes the icon.
    ~TrayShell();
    TrayShell(const TrayShell&) = delete;
    TrayShell& operator=(const TrayShell&) = delete;

    // "shell.update": the reply map {"hotkey": hotkeyAvailable, "tray": true}.
    codec::Value update(const TrayOptions& options);
    // "shell.notify".
    void notify(const std::string& title, const std::string& body);
    // "shell.show", the menu's open item, a second start and a click on the icon or balloon.
    void showWindow();
    void handleEvent(TrayEvent event);
    // A close of the main window: true when the window stays, hidden by a resident close or
    // shown while the app asks about its open session.
    bool handleClose();
    // Who hears a close while a session is open (the app, over the host channel).
    void setCloseAsked(std::function<void()> onCloseAsked) { _onCloseAsked = std::move(onCloseAsked); }
    void menuCommand(int command);

    // The menu for the options last applied.
    std::vector<TrayMenuItem> menu() const;

    const TrayOptions& options() const { return _options; }
    bool iconAdded() const { return _iconAdded; }
    bool hotkeyRegistered() const { return _hotkeyRegistered; }
    bool hotkeyAvailable() const { return _hotkeyAvailable; }
    bool hiddenByClose() const { return _hiddenByClose; }

private:
    void addIcon();
    void removeIcon();
    void balloon(const std::string& title, const std::string& body);
    std::string tooltip() const;

    TrayBackend& _backend;
    std::function<void()> _onStop;
    std::function<void()> _onHotKey;
    std::function<void()> _onCloseAsked;
    TrayOptions _options;
    bool _iconAdded = false;
    bool _hotkeyRegistered = false;
    bool _hotkeyAvailable = true;
    bool _closeNoticeShown = false;
    bool _hiddenByClose = false;
};

// "&" doubled, for menu texts.
std::string escapeMnemonic(const std::string& text);

}  // namespace zorv::runner
