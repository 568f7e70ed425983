// Where the VPN client program lives. On Windows an administrator installs it under the Program
// Files folder; on Linux, where the app makes no tunnel, a stand-in takes its place: the program
// named by ZORV_VPN_CLIENT, else "zorv-vpn-client" beside the running program.
#include "app/vpn_platform.h"

#include <QCoreApplication>
#include <QDir>

#include "common/program_files.h"

namespace zorv {

std::optional<QString> locateVpnClientProgram(std::string* error) {
#ifdef Q_OS_WIN
    const FolderLookup lookup = lookupProgramFiles();
    if (!lookup.folder) {
        *error = lookup.error;
        return std::nullopt;
    }
    return QString::fromStdU16String(vpnClientPath(*lookup.folder));
#else
    (void)error;
    const QString named = qEnvironmentVariable("ZORV_VPN_CLIENT");
    if (!named.isEmpty())
        return named;
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("zorv-vpn-client"));
#endif
}

}  // namespace zorv
