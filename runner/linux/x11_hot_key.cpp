/*
 * Grabs Ctrl, Shift and Mod1 (usually Alt) with the X key for the whole X display and emits
 * pressed() once per key press. It uses its own display connection, opened at the first grab(),
 * whose socket a notifier watches so that readEvents() runs from the Qt event loop. `_grabbed` and
 * `_down` decide whether a press counts, and ungrab() clears both.
 */
#include "runner/linux/x11_hot_key.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>

#include <QSocketNotifier>
#include <QTimer>

namespace zorv::runner {

namespace {

constexpr unsigned kModifiers = ControlMask | Mod1Mask | ShiftMask;

// Xlib reports errors through one process-wide handler; a grab sets and reads this flag.
bool grabRefused = false;

// Replaces Xlib's default handler, which would end the process on an error. Other failed requests
// are ignored and do not count as a refused grab.
int recordGrabError(::Display*, XErrorEvent* event) {
    if (event->request_code == X_GrabKey) {
        grabRefused = true;
    }
    return 0;
}

}  // namespace

X11HotKey::X11HotKey(QObject* parent) : QObject(parent) {}

X11HotKey::~X11HotKey() {
    ungrab();
    if (_display) {
        // The notifier watches the connection's descriptor, so it has to go before the connection
        // closes.
        delete _notifier;
        XCloseDisplay(_display);
    }
}

bool X11HotKey::open() {
    if (_display) {
        return true;
    }
    _display = XOpenDisplay(nullptr);
    if (!_display) {
        return false;
    }
    // Auto-repeat then sends presses without releases in between: a held key fires once.
    XkbSetDetectableAutoRepeat(_display, True, nullptr);
    _keyCode = XKeysymToKeycode(_display, XK_x);
    _numLock = numLockMask();
    _notifier = new QSocketNotifier(ConnectionNumber(_display), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &X11HotKey::readEvents);
    return true;
}

// Num Lock has no fixed modifier bit, so its key code is looked up in the map, which has eight
// rows of max_keypermod codes. Found in row 4, it gives 1 << 4 = 16, which is Mod2Mask, also the
// fallback.
unsigned X11HotKey::numLockMask() const {
    unsigned mask = 0;
    const KeyCode numLock = XKeysymToKeycode(_display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(_display);
    if (!map || numLock == 0) {
        if (map) {
            XFreeModifiermap(map);
        }
        return Mod2Mask;
    }
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) {
                mask = 1u << modifier;
            }
        }
    }
    XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

bool X11HotKey::grab() {
    if (_grabbed) {
        return true;
    }
    if (!open() || _keyCode == 0) {
        return false;
    }
    const Window root = DefaultRootWindow(_display);
    // Errors of earlier requests are delivered to the old handler first, so they cannot be taken
    // for a refused grab.
    XSync(_display, False);
    grabRefused = false;
    const auto previous = XSetErrorHandler(recordGrabError);
    // X compares the modifiers exactly, so the hot key would fail with Caps Lock or Num Lock on;
    // four grabs cover each combination.
    for (const unsigned extra : {0u, unsigned(LockMask), _numLock, _numLock | LockMask}) {
        XGrabKey(_display, static_cast<int>(_keyCode), kModifiers | extra, root, False,
                 GrabModeAsync, GrabModeAsync);
    }
    // XGrabKey only queues a request. The sync brings any refusal in while recordGrabError is
    // still installed.
    XSync(_display, False);
    XSetErrorHandler(previous);
    if (grabRefused) {
        // Let go of the masks that were granted, so nothing half-grabbed stays.
        for (const unsigned extra : {0u, unsigned(LockMask), _numLock, _numLock | LockMask}) {
            XUngrabKey(_display, static_cast<int>(_keyCode), kModifiers | extra, root);
        }
        XSync(_display, False);
        // Grabs another client holds are not undone by our ungrab.
        return false;
    }
    _grabbed = true;
    _down = false;
    // Events read into Xlib's queue by the sync would not wake the notifier.
    QTimer::singleShot(0, this, &X11HotKey::readEvents);
    return true;
}

void X11HotKey::ungrab() {
    if (!_grabbed) {
        return;
    }
    const Window root = DefaultRootWindow(_display);
    for (const unsigned extra : {0u, unsigned(LockMask), _numLock, _numLock | LockMask}) {
        XUngrabKey(_display, static_cast<int>(_keyCode), kModifiers | extra, root);
    }
    XSync(_display, False);
    _grabbed = false;
    // With the grab gone, the key's release may not arrive here; a `_down` left set would swallow
    // the next press.
    _down = false;
}

void X11HotKey::readEvents() {
    if (!_display) {
        return;
    }
    // The queue is emptied fully, because the notifier reports only new data on the socket, not
    // events Xlib has already read.
    while (XPending(_display) > 0) {
        XEvent event;
        XNextEvent(_display, &event);
        if (event.type == KeyPress && event.xkey.keycode == _keyCode) {
            // A held key arrives as press, press, release, and only the first press emits.
            // Checking `_grabbed` drops presses still queued after ungrab().
            if (!_down && _grabbed) {
                _down = true;
                Q_EMIT pressed();
            }
        } else if (event.type == KeyRelease && event.xkey.keycode == _keyCode) {
            _down = false;
        }
    }
}

}  // namespace zorv::runner
