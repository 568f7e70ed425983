/*
 * Resolves the folder from which LinuxStartupStore builds the running program's path.
 */
#include "runner/linux/program_folder.h"

#include <QCoreApplication>

namespace zorv::runner {

std::string programFolder() {
    QString folder = qEnvironmentVariable(kProgramDirVariable);
    if (folder.isEmpty()) {
        folder = QCoreApplication::applicationDirPath();
    }
    // Stops at one character: "/opt/zorv//" becomes "/opt/zorv", while "/" stays.
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) {
        folder.chop(1);
    }
    return folder.toStdString();
}

}  // namespace zorv::runner
