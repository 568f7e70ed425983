// The one door between the program and the app library: the exported entry the program
// calls after loading "data/libapp.so" (or "data\app.dll").
#pragma once

namespace zorv {
class BinaryMessenger;
}

extern "C" {

struct ZorvAppStart {
    int argc;  // the program's arguments without the program path, as UTF-8
    const char* const* argv;
    zorv::BinaryMessenger* messenger;  // the app's end of the host channel
    void* view;  // the QWidget the app fills with its view; null in host-agent mode
};

// Returns 0 when the app started; any other value is the exit code the program ends with.
typedef int (*ZorvAppEntry)(const ZorvAppStart* start);
}

namespace zorv {
inline constexpr char kAppEntrySymbol[] = "zorvAppMain";
}
