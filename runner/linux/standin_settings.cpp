/*
 * Turns two environment variables and a small JSON file into the program's answers about elevation
 * and the foreground. The constructor fixes the elevated flag and the file's path for the object's
 * lifetime, while guards() opens and parses the file afresh on each call. Keys are looked up and
 * type-checked one by one, so a bad value leaves the others in effect.
 */
#include "runner/linux/standin_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace zorv::runner {

namespace {

constexpr std::streamsize kMaxStateBytes = 64 * 1024;

}  // namespace

StandinSettings::StandinSettings() {
    const char* elevated = std::getenv(kElevatedVariable);
    const std::string mode = elevated ? elevated : "";
    // An unset variable became an empty string above and matches neither mode.
    _elevated = mode == "1" || (mode == "auto" && geteuid() == 0);
    const char* state = std::getenv(kStateVariable);
    _statePath = state ? state : "";
}

StandinSettings::Guards StandinSettings::guards() const {
    Guards guards;
    if (_statePath.empty()) {
        return guards;
    }
    std::ifstream file(_statePath, std::ios::binary);
    if (!file) {
        return guards;
    }
    std::string text(kMaxStateBytes, '\0');
    file.read(text.data(), kMaxStateBytes);
    // A longer file is cut at 65536 bytes; an object cut short does not parse, which gives the
    // defaults.
    text.resize(static_cast<std::size_t>(file.gcount()));
    // With exceptions off, bad JSON comes back as a discarded value, for which is_object() is
    // false.
    const auto state = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!state.is_object()) {
        return guards;
    }
    if (const auto it = state.find("desktopAvailable"); it != state.end() && it->is_boolean()) {
        guards.desktopAvailable = it->get<bool>();
    }
    if (const auto it = state.find("foregroundElevated"); it != state.end()) {
        if (it->is_boolean()) {
            guards.foregroundElevated = it->get<bool>();
        } else if (it->is_null()) {
            // Null is not the same as a missing key: it clears the value to unknown, while a
            // missing key keeps false.
            guards.foregroundElevated.reset();
        }
    }
    if (const auto it = state.find("foregroundOnApprovedDisplay");
        it != state.end() && it->is_boolean()) {
        guards.foregroundOnApprovedDisplay = it->get<bool>();
    }
    if (const auto it = state.find("foregroundWindowId");
        it != state.end() && it->is_number_integer()) {
        guards.foregroundWindowId = it->get<std::int64_t>();
    }
    return guards;
}

}  // namespace zorv::runner
