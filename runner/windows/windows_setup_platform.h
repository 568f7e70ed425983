// The startup host's setup program on Windows: "Zorv-Remote-Host-Setup.exe" beside the
// program, trusted when its Authenticode signature verifies and the signing certificate's
// SHA-256 equals the pinned value (a build setting), started elevated through the shell's
// "runas" verb.
#pragma once

#include <array>
#include <cstdint>

#include "runner/core/host_setup.h"

namespace zorv::runner {

class WindowsSetupPlatform : public SetupPlatform {
public:
    using Thumbprint = std::array<std::uint8_t, 32>;

    explicit WindowsSetupPlatform(const Thumbprint& pinnedSigner);
    ~WindowsSetupPlatform() override;

    std::optional<std::string> setupProgramPath() override;
    bool isFile(const std::string& path) override;
    bool signerTrusted(const std::string& path) override;
    std::optional<std::string> writeHandOff(const std::string& content) override;
    void removeFile(const std::string& path) override;
    Start start(const std::string& program, const std::string& parameters) override;
    std::optional<std::int32_t> exitCode() override;

private:
    Thumbprint _pin;
    void* _process = nullptr;  // HANDLE of the started setup
};

// The pin of this build: ZORV_HOST_SETUP_CERT_SHA256 (hex) at compile time; all zero (which
// no certificate has) when unset.
WindowsSetupPlatform::Thumbprint pinnedSetupSigner();

}  // namespace zorv::runner
