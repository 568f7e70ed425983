// Autostart with the computer and the startup-host opt-in. Only the installed copy of the
// program may write its autostart entry; a copy started from anywhere else reports
// "notInstalled" and changes nothing. The platform keeps the values (the user's Run key and
// install record on Windows; install.json and an XDG autostart file on Linux) behind
// `StartupStore`; the rules live here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.h"

namespace zorv::runner {

class StartupStore {
public:
    enum class Read { Ok, Missing, Failed };
    virtual ~StartupStore() = default;

    // The folder of the installed copy as recorded; none when the record is missing, of another
    // kind or too long.
    virtual std::optional<std::string> installLocation() = 0;
    // The running program's full path; none when it cannot be told (or is too long).
    virtual std::optional<std::string> runningProgram() = 0;
    // The installed program inside `folder` (trailing separators already dropped).
    virtual std::string programIn(const std::string& folder) = 0;
    virtual bool isSeparator(char c) = 0;
    virtual bool samePath(const std::string& a, const std::string& b) = 0;
    // The autostart command that starts `program` with "--startup".
    virtual std::string startupCommand(const std::string& program) = 0;

    // The autostart entry. Missing also when it is too long or not a plain text.
    virtual Read readEntry(std::string& command) = 0;
    virtual bool writeEntry(const std::string& command) = 0;
    // True when the entry is gone afterwards (also when there was none).
    virtual bool deleteEntry() = 0;

    // The opt-in value when it is a plain 32-bit number.
    virtual std::optional<std::uint32_t> optIn() = 0;
    virtual void clearOptIn() = 0;
};

class StartupRegistry {
public:
    static constexpr char kNotInstalled[] = "notInstalled";
    static constexpr char kEnabled[] = "enabled";
    static constexpr char kDisabled[] = "disabled";
    static constexpr char kError[] = "error";
    static constexpr char kUnavailableCode[] = "STARTUP_SETTING_UNAVAILABLE";
    // The longest autostart command, in UTF-16 units.
    static constexpr std::size_t kMaxCommandUnits = 260;

    explicit StartupRegistry(StartupStore& store) : _store(store) {}

    std::optional<std::string> installedCommand();
    // Without `wanted` only reports; with it, enables or disables the entry first.
    std::string startupStatus(std::optional<bool> wanted);
    bool startupHostOptedIn();
    void clearStartupHostOptIn();

    // "startup.get", "startup.set" (a bare boolean; refused when `elevated`),
    // "startupHost.optIn" and "startupHost.clearOptIn"; nothing for another name.
    std::optional<codec::Reply> handle(const std::string& method, const codec::Value& arguments,
                                       bool elevated);

private:
    StartupStore& _store;
};

}  // namespace zorv::runner
