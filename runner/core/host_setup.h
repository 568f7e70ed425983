// Starting the setup program of the startup host: it must sit beside the program and carry the
// pinned signature (Authenticode on Windows, a pinned SHA-256 on Linux); it gets the device's
// one-time enrolment credentials in an owner-only temporary file, and its exit code is
// reported when the app polls. At most one setup runs at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.h"

namespace zorv::runner {

class SetupPlatform {
public:
    struct Start {
        enum class Kind { Started, NoHandle, Declined, Failed };
        Kind kind = Kind::Failed;
        std::uint32_t error = 0;  // the system's code when Failed
    };
    virtual ~SetupPlatform() = default;

    virtual std::optional<std::string> setupProgramPath() = 0;
    // Exists and is not a folder.
    virtual bool isFile(const std::string& path) = 0;
    virtual bool signerTrusted(const std::string& path) = 0;
    // A new uniquely named file "zrv*" in the temporary folder, readable only by this user,
    // holding `content`; its path, or none (nothing left behind) on failure.
    virtual std::optional<std::string> writeHandOff(const std::string& content) = 0;
    virtual void removeFile(const std::string& path) = 0;
    // Starts `program` elevated with the one parameter text `parameters` and keeps its handle.
    virtual Start start(const std::string& program, const std::string& parameters) = 0;
    // The started process's exit code once it has ended (its handle then let go); none while
    // it runs.
    virtual std::optional<std::int32_t> exitCode() = 0;
};

class HostSetupLauncher {
public:
    static constexpr char kBadArgsCode[] = "STARTUP_HOST_BAD_ARGS";
    static constexpr char kElevatedCode[] = "STARTUP_HOST_ELEVATED";

    explicit HostSetupLauncher(SetupPlatform& platform) : _platform(platform) {}
    // The hand-off file holds a one-time token: it goes once its setup has ended, also when
    // the app never polled.
    ~HostSetupLauncher();
    HostSetupLauncher(const HostSetupLauncher&) = delete;
    HostSetupLauncher& operator=(const HostSetupLauncher&) = delete;

    bool setupPresent();
    // "started", "declined", "notPresent", "error:busy", "error:args", "error:nopath",
    // "error:handoff", "error:nohandle" or "error:" + the system's code.
    std::string launchSetup(const std::string& deviceId, const std::string& token);
    std::optional<std::int32_t> pollSetup();

    // "startupHost.installerPresent", "startupHost.launch" (refused when the arguments are not
    // a map or the program is elevated) and "startupHost.poll"; nothing for another name.
    std::optional<codec::Reply> handle(const std::string& method, const codec::Value& arguments,
                                       bool elevated);

private:
    SetupPlatform& _platform;
    bool _tracked = false;
    std::string _handOff;
};

}  // namespace zorv::runner
