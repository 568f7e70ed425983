/*
 * Keeps the tray icon, its menu, the hot key and the hiding of the window on close in line with
 * the options the app last sent. update stores those options and brings the backend into line with
 * them; the other methods work from the stored copy. What the user or the desktop does arrives
 * through handleEvent, menuCommand and handleClose. _iconAdded and _hotkeyRegistered record what
 * the backend accepted, so nothing is added or registered twice and a refused attempt can be
 * repeated.
 */
#include "runner/core/tray_shell.h"

#include <utility>

#include "common/utf16.h"
#include "runner/core/call_arguments.h"

namespace zorv::runner {

namespace {

// A balloon with an empty text would not show at all.
std::string balloonBody(const std::string& body) {
    return body.empty() ? std::string(" ") : body;
}

}  // namespace

TrayOptions TrayOptions::from(const codec::Value& arguments) {
    TrayOptions o;
    o.visible = flagArgument(arguments, "visible");
    o.active = flagArgument(arguments, "active");
    o.resident = flagArgument(arguments, "resident");
    o.rtl = flagArgument(arguments, "rtl");
    o.askOnClose = flagArgument(arguments, "askOnClose");
    o.status = textArgument(arguments, "status");
    o.stopLabel = textArgument(arguments, "stopLabel");
    o.openLabel = textArgument(arguments, "openLabel");
    o.quitLabel = textArgument(arguments, "quitLabel");
    o.hiddenTitle = textArgument(arguments, "hiddenTitle");
    o.hiddenBody = textArgument(arguments, "hiddenBody");
    return o;
}

// In menu text a single & marks the next letter as the shortcut and is not shown itself; doubled
// it shows as one. "R&D" becomes "R&&D".
std::string escapeMnemonic(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '&') {
            out += '&';
        }
    }
    return out;
}

TrayShell::TrayShell(TrayBackend& backend, std::function<void()> onStop,
                     std::function<void()> onHotKey)
    : _backend(backend), _onStop(std::move(onStop)), _onHotKey(std::move(onHotKey)) {}

// The backend is held by reference and called here, so it must outlive the shell.
TrayShell::~TrayShell() {
    if (_hotkeyRegistered) {
        _backend.unregisterHotKey();
    }
    removeIcon();
}

std::string TrayShell::tooltip() const {
    return utf16::truncate(_options.status, kMaxTooltipUnits);
}

void TrayShell::addIcon() {
    if (_iconAdded) {
        return;
    }
    // When the backend refuses, the flag stays false and the next addIcon tries again.
    _iconAdded = _backend.addIcon(_options.active, tooltip());
}

void TrayShell::removeIcon() {
    if (_iconAdded) {
        _backend.removeIcon();
        _iconAdded = false;
    }
}

void TrayShell::balloon(const std::string& title, const std::string& body) {
    _backend.showBalloon(utf16::truncate(title, kMaxBalloonTitleUnits),
                         utf16::truncate(balloonBody(body), kMaxBalloonBodyUnits));
}

codec::Value TrayShell::update(const TrayOptions& options) {
    // Stored before anything else because tooltip() and menu() read _options.
    _options = options;
    if (!_options.visible) {
        removeIcon();
    } else if (_iconAdded) {
        _backend.changeIcon(_options.active, tooltip());
    } else {
        addIcon();
    }
    _backend.setMenu(menu(), _options.rtl);
    // The hot key is held only while active. "hotkey" in the reply is false only when an active
    // update tried to register it and was refused; while inactive it is true, as nothing has been
    // refused.
    if (_options.active && !_hotkeyRegistered) {
        _hotkeyRegistered = _backend.registerHotKey();
        _hotkeyAvailable = _hotkeyRegistered;
    } else if (!_options.active && _hotkeyRegistered) {
        _backend.unregisterHotKey();
        _hotkeyRegistered = false;
        _hotkeyAvailable = true;
    } else if (!_options.active) {
        // A taken key is tried again on the next active update.
        _hotkeyAvailable = true;
    }
    // Without residency a window hidden by an earlier close comes back, as it should not stay
    // hidden. Resetting the notice lets the next resident period explain the hiding once more.
    if (!_options.resident) {
        _closeNoticeShown = false;
        if (_hiddenByClose) {
            showWindow();
        }
    }
    codec::Value reply = codec::Value::object();
    reply["hotkey"] = _hotkeyAvailable;
    reply["tray"] = true;
    return reply;
}

void TrayShell::notify(const std::string& title, const std::string& body) {
    // Also while not visible; the next update with visible false removes the icon again.
    addIcon();
    balloon(title, body);
}

void TrayShell::showWindow() {
    _hiddenByClose = false;
    _backend.restoreWindow();
    // The system may refuse to give the window the foreground; flashing it then draws the user's
    // eye instead.
    if (!_backend.bringToFront()) {
        _backend.flashWindow(3);
    }
}

void TrayShell::handleEvent(TrayEvent event) {
    switch (event) {
        case TrayEvent::ShowRequested:
        case TrayEvent::IconClicked:
            showWindow();
            return;
        case TrayEvent::ShellRestarted:
            // The icon went away with the old shell. Without clearing the flag first, addIcon
            // would return early and the icon would stay missing.
            _iconAdded = false;
            if (_options.visible) {
                addIcon();
            }
            return;
        case TrayEvent::MenuRequested:
            _backend.popUpMenu();
            return;
        case TrayEvent::HotKey:
            if (_onHotKey) {
                _onHotKey();
            }
            return;
    }
}

// True means the close has been dealt with and the window must not be destroyed; false lets the
// close go ahead. Asking comes before residency, so with both options set the app decides.
bool TrayShell::handleClose() {
    if (_options.askOnClose && _onCloseAsked) {
        // The window stays where the user sees it while the app asks.
        _hiddenByClose = false;
        _onCloseAsked();
        return true;
    }
    if (!_options.resident) {
        return false;
    }
    _hiddenByClose = true;
    _backend.hideWindow();
    // The notice appears on the first hiding of a resident period only. The balloon hangs on the
    // icon, so the icon is added first even when the options say not visible.
    if (!_closeNoticeShown) {
        _closeNoticeShown = true;
        addIcon();
        balloon(_options.hiddenTitle, _options.hiddenBody);
    }
    return true;
}

void TrayShell::menuCommand(int command) {
    switch (command) {
        case TrayMenuItem::Stop:
            if (_onStop) {
                _onStop();
            }
            return;
        case TrayMenuItem::Open:
            showWindow();
            return;
        case TrayMenuItem::Quit:
            // The close that follows is a real one, not a resident hiding.
            _options.resident = false;
            _backend.closeWindow();
            return;
        default:
            return;
    }
}

// The heading shows the status and cannot be chosen. While active the menu offers Stop, provided
// it has a label, and leaves Quit out; while inactive it offers Quit and no Stop. The result
// depends on _options alone, so update has to send it again after each change.
std::vector<TrayMenuItem> TrayShell::menu() const {
    std::vector<TrayMenuItem> items;
    items.push_back({TrayMenuItem::Heading, escapeMnemonic(_options.status), false});
    if (_options.active && !_options.stopLabel.empty()) {
        items.push_back({TrayMenuItem::Stop, escapeMnemonic(_options.stopLabel), true});
    }
    items.push_back({TrayMenuItem::Separator, {}, false});
    items.push_back({TrayMenuItem::Open, escapeMnemonic(_options.openLabel), true});
    if (!_options.active) {
        items.push_back({TrayMenuItem::Quit, escapeMnemonic(_options.quitLabel), true});
    }
    return items;
}

}  // namespace zorv::runner
