/*
 * Decides from the environment, and if needed by a trial connection to the X server, whether a
 * display can be used.
 */
#include "runner/linux/display_check.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace zorv::runner {

namespace {

// A variable set to an empty string counts as unset.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

bool displayAvailable(std::string& why) {
    if (isSet("QT_QPA_PLATFORM") || isSet("WAYLAND_DISPLAY")) {
        return true;
    }
    if (!isSet("DISPLAY")) {
        why = "no display: neither DISPLAY, WAYLAND_DISPLAY nor QT_QPA_PLATFORM is set";
        return false;
    }
    // A null name makes Xlib use DISPLAY, which is known to be set here. The connection is only a
    // test and is closed at once.
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        why = std::string("cannot open the X display ") + std::getenv("DISPLAY");
        return false;
    }
    XCloseDisplay(display);
    return true;
}

}  // namespace zorv::runner
