// Autostart and the startup-host opt-in in the user's registry (HKEY_CURRENT_USER):
//   ...\CurrentVersion\Uninstall\ZorvRemote  "InstallLocation"       REG_SZ (read)
//   ...\CurrentVersion\Run                   "BrenikZorvRemote"      REG_SZ (read, written, deleted)
//   Software\Brenik\Zorv Remote              "ZorvStartupHostOptIn"  REG_DWORD (read, deleted)
#pragma once

#include "runner/core/startup_registry.h"

namespace zorv::runner {

class RegistryStartupStore : public StartupStore {
public:
    static constexpr wchar_t kInstallKey[] =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZorvRemote";
    static constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr wchar_t kRunValue[] = L"BrenikZorvRemote";
    static constexpr wchar_t kOptInKey[] = L"Software\\Brenik\\Zorv Remote";
    static constexpr wchar_t kOptInValue[] = L"ZorvStartupHostOptIn";

    std::optional<std::string> installLocation() override;
    std::optional<std::string> runningProgram() override;
    std::string programIn(const std::string& folder) override;
    bool isSeparator(char c) override { return c == '\\' || c == '/'; }
    // Ordinal, ignoring case, as Windows compares file names.
    bool samePath(const std::string& a, const std::string& b) override;
    std::string startupCommand(const std::string& program) override;
    Read readEntry(std::string& command) override;
    bool writeEntry(const std::string& command) override;
    bool deleteEntry() override;
    std::optional<std::uint32_t> optIn() override;
    void clearOptIn() override;
};

}  // namespace zorv::runner
