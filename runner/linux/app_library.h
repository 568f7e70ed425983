// Loads the app library from the "data" folder beside the program and calls its entry.
#pragma once

#include <string>
#include <vector>

#include "common/app_entry.h"

namespace zorv::runner {

class AppLibrary {
public:
    // "<folder of the program>/data/libapp.so".
    static std::string defaultPath(const std::string& programFolder);

    // Never unloaded: the app's objects and handlers live until the process ends.
    bool load(const std::string& path);
    // The load or look-up failure, for the message on exit.
    const std::string& error() const { return _error; }

    // Calls the entry with the arguments (kept alive by the caller for the process's life),
    // the app's end of the host channel and its view. Returns the entry's result.
    int start(const std::vector<std::string>& arguments, zorv::BinaryMessenger& messenger,
              void* view);

private:
    ZorvAppEntry _entry = nullptr;
    std::vector<const char*> _argv;
    std::string _error;
};

}  // namespace zorv::runner
