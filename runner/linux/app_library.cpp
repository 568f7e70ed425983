#include "runner/linux/app_library.h"

#include <dlfcn.h>

namespace zorv::runner {

std::string AppLibrary::defaultPath(const std::string& programFolder) {
    return programFolder + "/data/libapp.so";
}

bool AppLibrary::load(const std::string& path) {
    // Nothing of the library leaks into the program's own symbol space. The library itself is
    // linked to have every symbol resolved as it loads, so a broken one fails here rather than
    // mid-run; the system libraries it brings bind theirs when first called, as in any program.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        _error = why ? why : "cannot load " + path;
        return false;
    }
    ::dlerror();
    void* symbol = ::dlsym(handle, kAppEntrySymbol);
    if (!symbol) {
        _error = std::string(path) + " has no entry " + kAppEntrySymbol;
        return false;
    }
    _entry = reinterpret_cast<ZorvAppEntry>(symbol);
    return true;
}

int AppLibrary::start(const std::vector<std::string>& arguments, zorv::BinaryMessenger& messenger,
                      void* view) {
    if (!_entry) {
        return 1;
    }
    _argv.clear();
    for (const std::string& argument : arguments) {
        _argv.push_back(argument.c_str());
    }
    _argv.push_back(nullptr);
    const ZorvAppStart start{static_cast<int>(arguments.size()), _argv.data(), &messenger, view};
    return _entry(&start);
}

}  // namespace zorv::runner
