/*
 * Decides whether the running copy may own the autostart entry, and changes and reports that entry
 * through StartupStore. startupStatus first needs a command from installedCommand, which gives one
 * only when the running program is the one in the recorded install folder. It then applies the
 * wanted change and reads the entry back, so the answer tells what is stored and not what was
 * asked for.
 */
#include "runner/core/startup_registry.h"

#include "common/utf16.h"

namespace zorv::runner {

std::optional<std::string> StartupRegistry::installedCommand() {
    auto location = _store.installLocation();
    if (!location || location->empty()) {
        return std::nullopt;
    }
    // A location recorded with a trailing separator names the same folder; without dropping it
    // the copy would report "notInstalled" for good.
    while (location->size() > 1 && _store.isSeparator(location->back())) {
        location->pop_back();
    }
    const std::string expected = _store.programIn(*location);
    const auto running = _store.runningProgram();
    if (!running || !_store.samePath(*running, expected)) {
        return std::nullopt;
    }
    return _store.startupCommand(expected);
}

std::string StartupRegistry::startupStatus(std::optional<bool> wanted) {
    const auto command = installedCommand();
    if (!command) {
        return kNotInstalled;
    }
    // Checked before the write, so a command over the limit never reaches the entry. Turning
    // autostart off with such a command answers "error" too.
    if (utf16::length(*command) > kMaxCommandUnits) {
        return kError;
    }
    if (wanted && *wanted && !_store.writeEntry(*command)) {
        return kError;
    }
    if (wanted && !*wanted && !_store.deleteEntry()) {
        return kError;
    }
    std::string current;
    switch (_store.readEntry(current)) {
        case StartupStore::Read::Ok:
            // An entry holding any other command, such as one for a different folder, counts as
            // disabled; enabling overwrites it.
            return current == *command ? kEnabled : kDisabled;
        case StartupStore::Read::Missing:
            return kDisabled;
        case StartupStore::Read::Failed:
            break;
    }
    return kError;
}

bool StartupRegistry::startupHostOptedIn() {
    const auto value = _store.optIn();
    // Only the exact value 1 opts in; a missing value, 0 or 2 does not.
    return value && *value == 1;
}

void StartupRegistry::clearStartupHostOptIn() {
    _store.clearOptIn();
}

std::optional<codec::Reply> StartupRegistry::handle(const std::string& method,
                                                    const codec::Value& arguments,
                                                    bool elevated) {
    if (method == "startup.get") {
        return codec::Reply::success(startupStatus(std::nullopt));
    }
    if (method == "startup.set") {
        // An elevated copy never writes the user's autostart entry.
        if (!arguments.is_boolean() || elevated) {
            return codec::Reply::error(kUnavailableCode, "");
        }
        return codec::Reply::success(startupStatus(arguments.get<bool>()));
    }
    if (method == "startupHost.optIn") {
        return codec::Reply::success(startupHostOptedIn());
    }
    if (method == "startupHost.clearOptIn") {
        clearStartupHostOptIn();
        return codec::Reply::success(nullptr);
    }
    return std::nullopt;
}

}  // namespace zorv::runner
