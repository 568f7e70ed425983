/*
 * Writes restart requests to stderr and a log file in place of carrying them out. Scheduling and
 * cancelling both go through record(), whose result becomes theirs, so a request counts as failed
 * when its line cannot be logged.
 */
#include "runner/linux/linux_restart_backend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zorv::runner {

namespace {

// The stderr line comes first and appears even if the log fails. The folder is created on demand,
// and success needs the whole line written and flushed.
bool record(const std::string& line) {
    std::fprintf(stderr, "zorv_remote: %s (stand-in: the computer is not restarted)\n",
                 line.c_str());
    const QString path = QString::fromStdString(LinuxRestartBackend::logPath());
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).path())) {
        return false;
    }
    QFile log(path);
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return false;
    }
    const QByteArray bytes = QByteArray::fromStdString(line + "\n");
    return log.write(bytes) == bytes.size() && log.flush();
}

}  // namespace

// Relative values are passed over, so the log never depends on the working directory. The result
// is empty when neither variable holds an absolute path, and record() then fails.
std::string LinuxRestartBackend::logPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') {
        return std::string(state) + "/zorv-remote/restart.log";
    }
    const char* home = std::getenv("HOME");
    if (home && *home == '/') {
        return std::string(home) + "/.local/state/zorv-remote/restart.log";
    }
    return {};
}

// Only the exact value "1" refuses; unset or other values grant.
bool LinuxRestartBackend::enableShutdownPrivilege() {
    const char* deny = std::getenv("ZORV_RESTART_DENY");
    return !(deny && std::string_view(deny) == "1");
}

bool LinuxRestartBackend::scheduleRestart(unsigned seconds, const std::string& notice) {
    return record("restart in " + std::to_string(seconds) + " s: " + notice);
}

bool LinuxRestartBackend::abortRestart() {
    return record("restart cancelled");
}

// A steady clock does not jump when the system time is changed. Its start is arbitrary, so only
// differences between two readings mean something.
std::uint64_t LinuxRestartBackend::tickMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace zorv::runner
