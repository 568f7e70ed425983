/*
 * Keeps one X connection and one black or white square window, which is moved and recoloured
 * through it. open must succeed before moveTo or paint is called. Each of the three ends with a
 * round trip to the server, so its requests have been processed on return.
 */
#include "bench/x11_flipper.h"

#include <X11/Xlib.h>

#include <chrono>

namespace {

Display* x(void* display) {
    return static_cast<Display*>(display);
}

}  // namespace

Flipper::~Flipper() {
    if (display_)
        XCloseDisplay(x(display_));
}

bool Flipper::open(int left, int top, int size) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    display_ = display;
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    window_ = XCreateWindow(display, RootWindow(display, screen), left, top, unsigned(size),
                            unsigned(size), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window_);
    XSync(display, False);
    return true;
}

void Flipper::moveTo(int left, int top) {
    XMoveWindow(x(display_), window_, left, top);
    XSync(x(display_), False);
}

std::int64_t Flipper::paint(bool white) {
    Display* display = x(display_);
    const int screen = DefaultScreen(display);
    // Changing the background does not repaint the window; the clear that follows fills it with
    // the new colour.
    XSetWindowBackground(display, window_,
                         white ? WhitePixel(display, screen) : BlackPixel(display, screen));
    XClearWindow(display, window_);
    // Without this wait the time below would tell when the fill was queued, not when it was
    // processed.
    XSync(display, False);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
