// Another X client holding Ctrl+Alt+Shift+X on the root window, apart from the Qt code (the
// X11 headers' macros clash with Qt's).
#include <X11/Xlib.h>
#include <X11/keysym.h>

void* grabPanicKeyAsOtherClient() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return nullptr;
    }
    const int code = XKeysymToKeycode(display, XK_x);
    XGrabKey(display, code, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(display), False,
             GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    return display;
}

void releaseOtherClientGrab(void* display) {
    if (display) {
        XCloseDisplay(static_cast<Display*>(display));
    }
}
