// The startup host's setup program on Linux: "zorv-remote-host-setup" beside the program,
// trusted when its SHA-256 equals the digest pinned at build time (ZORV_HOST_SETUP_SHA256),
// started with posix_spawn so that it outlives the program like the Windows setup does.
#pragma once

#include <sys/types.h>

#include "runner/core/host_setup.h"

namespace zorv::runner {

class LinuxSetupPlatform : public SetupPlatform {
public:
    static constexpr char kProgramName[] = "zorv-remote-host-setup";

    // `pinnedSha256` in lower-case hex; empty trusts no file.
    explicit LinuxSetupPlatform(std::string pinnedSha256);
    ~LinuxSetupPlatform() override;

    std::optional<std::string> setupProgramPath() override;
    bool isFile(const std::string& path) override;
    bool signerTrusted(const std::string& path) override;
    std::optional<std::string> writeHandOff(const std::string& content) override;
    void removeFile(const std::string& path) override;
    Start start(const std::string& program, const std::string& parameters) override;
    std::optional<std::int32_t> exitCode() override;

private:
    std::string _pin;
    pid_t _child = -1;
};

// The digest this build pins (generated at build time).
const char* pinnedHostSetupSha256();

}  // namespace zorv::runner
