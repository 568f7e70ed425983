// A square on the X screen that turns black or white on request (kept apart
// from Qt code: Xlib's macros clash with Qt's headers).
#pragma once

#include <cstdint>

class Flipper {
public:
    Flipper() = default;
    Flipper(const Flipper&) = delete;
    Flipper& operator=(const Flipper&) = delete;
    ~Flipper();
    // An override-redirect window of `size` pixels at (x, y) on $DISPLAY, black; false without
    // a server.
    bool open(int x, int y, int size);
    void moveTo(int x, int y);
    // Paints the square and returns, on the monotonic clock in nanoseconds, when the X server
    // has done it.
    std::int64_t paint(bool white);

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};
