// Whether Qt's widgets can start: QApplication aborts the process when no platform plugin can
// open a display, so window mode asks first and exits cleanly instead.
#pragma once

#include <string>

namespace zorv::runner {

// True when QT_QPA_PLATFORM or WAYLAND_DISPLAY is set (Qt is trusted with those), or when the
// X display named by DISPLAY accepts a connection. `why` says what is missing otherwise.
bool displayAvailable(std::string& why);

}  // namespace zorv::runner
