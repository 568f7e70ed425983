/*
 * Asks Windows for a delayed restart with a notice on screen, withdraws it again, and supplies the
 * clock for timing it; the shutdown privilege has to be enabled first, since Windows checks it
 * when a local restart is requested or aborted.
 */
#include "runner/windows/windows_restart_backend.h"

#include <windows.h>

#include <string>

#include "runner/windows/windows_text.h"

namespace zorv::runner {

bool WindowsRestartBackend::enableShutdownPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return false;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool enabled = false;
    if (LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid)) {
        // AdjustTokenPrivileges succeeds for a token without the privilege too; only the
        // last error tells that nothing was enabled.
        const BOOL adjusted = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        enabled = adjusted && GetLastError() == ERROR_SUCCESS;
    }
    CloseHandle(token);
    return enabled;
}

bool WindowsRestartBackend::scheduleRestart(unsigned seconds, const std::string& notice) {
    // The system call takes a mutable string, hence the local copy.
    std::wstring message = widen(notice);
    // FALSE leaves applications with unsaved work unforced, and TRUE restarts the machine instead
    // of leaving it off.
    return InitiateSystemShutdownExW(nullptr, message.data(), seconds, FALSE, TRUE,
                                     SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION |
                                         SHTDN_REASON_MINOR_MAINTENANCE) != FALSE;
}

bool WindowsRestartBackend::abortRestart() {
    // This works only while the delay is still running.
    return AbortSystemShutdownW(nullptr) != FALSE;
}

std::uint64_t WindowsRestartBackend::tickMs() {
    // The 64-bit counter does not wrap after 49.7 days as the 32-bit one does.
    return GetTickCount64();
}

}  // namespace zorv::runner
