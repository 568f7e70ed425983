/*
 * Locates the setup program beside this one, compares a file's SHA-256 with a pinned value, writes
 * the hand-off file and runs a program as a child process. start() stores the child's pid in
 * _child, and exitCode() polls that pid and clears it, so one child is tracked at a time.
 */
#include "runner/linux/linux_setup_platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <vector>

#include "runner/linux/program_folder.h"

extern char** environ;

namespace zorv::runner {

LinuxSetupPlatform::LinuxSetupPlatform(std::string pinnedSha256) : _pin(std::move(pinnedSha256)) {}

LinuxSetupPlatform::~LinuxSetupPlatform() = default;

std::optional<std::string> LinuxSetupPlatform::setupProgramPath() {
    return programFolder() + "/" + kProgramName;
}

// stat() follows links, so a link to a regular file passes; a folder or a missing path does not.
bool LinuxSetupPlatform::isFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The digest is compared as text, so the pin must be 64 lowercase hex digits. Without a pin every
// file is refused, as is one that cannot be read.
bool LinuxSetupPlatform::signerTrusted(const std::string& path) {
    if (_pin.empty()) {
        return false;
    }
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        return false;
    }
    return hash.result().toHex().toStdString() == _pin;
}

// Returns the path of a complete file, which the caller then has to remove, or none with nothing
// left behind.
std::optional<std::string> LinuxSetupPlatform::writeHandOff(const std::string& content) {
    // mkstemps() replaces the six X in place, so path holds the real name afterwards. The 4 passed
    // to it is the length of ".tmp".
    std::string path = QDir::tempPath().toStdString() + "/zrvXXXXXX.tmp";
    // mkstemps creates the file exclusively with mode 0600: the token is for this user only.
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) {
        return std::nullopt;
    }
    std::size_t written = 0;
    // write() may take only part of the data or be interrupted by a signal, so the loop goes on
    // from the bytes already written.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Some write errors show only on closing, so a failed close also discards the file.
    const bool closed = ::close(fd) == 0;
    if (written != content.size() || !closed) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

void LinuxSetupPlatform::removeFile(const std::string& path) {
    ::unlink(path.c_str());
}

SetupPlatform::Start LinuxSetupPlatform::start(const std::string& program,
                                               const std::string& parameters) {
    // The parameters arrive as one single argument, spaces included; no shell splits them.
    std::vector<char*> argv{const_cast<char*>(program.c_str()),
                            const_cast<char*>(parameters.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawn() returns the error number itself and does not report it through errno.
    const int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        return {Start::Kind::Failed, static_cast<std::uint32_t>(error)};
    }
    _child = pid;
    return {Start::Kind::Started, 0};
}

// Polls without blocking: none while the child runs, then its code. The pid is forgotten once the
// child has ended, so a further call returns 1, as does a call before any start.
std::optional<std::int32_t> LinuxSetupPlatform::exitCode() {
    if (_child < 0) {
        return 1;
    }
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(_child, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) {
        return std::nullopt;
    }
    _child = -1;
    // A code that cannot be read (the child was killed, or reaped elsewhere) reads as 1.
    if (done < 0 || !WIFEXITED(status)) {
        return 1;
    }
    return WEXITSTATUS(status);
}

}  // namespace zorv::runner
