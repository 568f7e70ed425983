// Autostart and the startup-host opt-in on Linux, in the user's config folder:
//   zorv-remote/install.json         {"InstallLocation": text, "ZorvStartupHostOptIn": integer}
//                                    (written by the installer; a value of another kind reads
//                                    as absent)
//   autostart/zorv-remote.desktop    the XDG autostart entry; its Exec= line is the command
#pragma once

#include <QString>

#include "runner/core/startup_registry.h"

namespace zorv::runner {

class LinuxStartupStore : public StartupStore {
public:
    // `configFolder` empty: the user's config folder ($XDG_CONFIG_HOME).
    explicit LinuxStartupStore(QString configFolder = {});

    QString installRecordPath() const;
    QString autostartPath() const;

    std::optional<std::string> installLocation() override;
    std::optional<std::string> runningProgram() override;
    std::string programIn(const std::string& folder) override;
    bool isSeparator(char c) override { return c == '/'; }
    bool samePath(const std::string& a, const std::string& b) override { return a == b; }
    std::string startupCommand(const std::string& program) override;
    Read readEntry(std::string& command) override;
    bool writeEntry(const std::string& command) override;
    bool deleteEntry() override;
    std::optional<std::uint32_t> optIn() override;
    void clearOptIn() override;

private:
    QString _folder;
};

// The Exec= value that runs `program` with "--startup": the path quoted, with the quoting
// escapes of the desktop entry format ('"', '`', '$', '\' behind a backslash, itself written
// as "\\" in the file) and "%" as "%%".
std::string desktopExecLine(const std::string& program);

}  // namespace zorv::runner
