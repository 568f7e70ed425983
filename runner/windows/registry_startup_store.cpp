/*
 * Reads and writes the current user's autostart entry and opt-in value, and supplies the paths and
 * the command text that go with them. Registry text is UTF-16 and the interface is UTF-8, so
 * values pass through widen and narrow at this border. Nothing is cached: each call goes to the
 * registry or the system again. Lookups report absence through nullopt or Read::Missing.
 */
#include "runner/windows/registry_startup_store.h"

#include <windows.h>

#include "runner/windows/windows_text.h"

namespace zorv::runner {

namespace {

constexpr DWORD kPathUnits = MAX_PATH;  // 260 including the terminator

// A REG_SZ value into a buffer of `units` UTF-16 units including the terminator.
LSTATUS readText(const wchar_t* key, const wchar_t* value, DWORD units, std::wstring& out) {
    // The size goes in and comes back in bytes: 260 units are 520 bytes. The returned count
    // includes the terminator, which is stripped so that lengths and comparisons see only the
    // text. `out` is unchanged on failure.
    std::wstring buffer(units, L'\0');
    DWORD bytes = units * sizeof(wchar_t);
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_SZ, nullptr,
                                        buffer.data(), &bytes);
    if (status == ERROR_SUCCESS) {
        buffer.resize(bytes / sizeof(wchar_t));
        while (!buffer.empty() && buffer.back() == L'\0') {
            buffer.pop_back();
        }
        out = std::move(buffer);
    }
    return status;
}

}  // namespace

std::optional<std::string> RegistryStartupStore::installLocation() {
    std::wstring location;
    if (readText(kInstallKey, L"InstallLocation", kPathUnits, location) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return narrow(location);
}

std::optional<std::string> RegistryStartupStore::runningProgram() {
    wchar_t path[kPathUnits];
    const DWORD length = GetModuleFileNameW(nullptr, path, kPathUnits);
    // A path that does not fit is cut off and reported with the full buffer size, so a length of
    // 260 is refused; 259 characters is the longest accepted.
    if (length == 0 || length >= kPathUnits) {
        return std::nullopt;
    }
    return narrow(std::wstring(path, length));
}

std::string RegistryStartupStore::programIn(const std::string& folder) {
    return folder + "\\zorv_remote.exe";
}

// Compares ordinally and without case: C:\Zorv\A.exe equals c:\zorv\a.EXE. The paths are not
// resolved, so a short name and its long form differ.
bool RegistryStartupStore::samePath(const std::string& a, const std::string& b) {
    const std::wstring wa = widen(a), wb = widen(b);
    return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

// The quotes keep a path with spaces together as one argument, apart from the switch.
std::string RegistryStartupStore::startupCommand(const std::string& program) {
    return "\"" + program + "\" --startup";
}

StartupStore::Read RegistryStartupStore::readEntry(std::string& command) {
    std::wstring value;
    // 261 units hold 260 characters and the terminator. A longer value or one that is not REG_SZ
    // counts as missing, while other errors count as failed. `command` is set only for Ok.
    switch (readText(kRunKey, kRunValue, kPathUnits + 1, value)) {
        case ERROR_SUCCESS:
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_MORE_DATA:
        case ERROR_UNSUPPORTED_TYPE:
            return Read::Missing;
        default:
            return Read::Failed;
    }
    const auto text = narrow(value);
    if (!text) {
        return Read::Missing;  // not the command we would write
    }
    command = *text;
    return Read::Ok;
}

bool RegistryStartupStore::writeEntry(const std::string& command) {
    HKEY key = nullptr;
    // Opens the key, or creates it when absent.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const std::wstring text = widen(command);
    // The size is in bytes and includes the terminator: 5 characters take (5 + 1) * 2 = 12.
    const LSTATUS status =
        RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool RegistryStartupStore::deleteEntry() {
    HKEY key = nullptr;
    const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    // The goal is that no entry exists, so a missing key or value is a success and the call can be
    // repeated.
    if (opened == ERROR_FILE_NOT_FOUND) {
        return true;
    }
    if (opened != ERROR_SUCCESS) {
        return false;
    }
    const LSTATUS deleted = RegDeleteValueW(key, kRunValue);
    RegCloseKey(key);
    return deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
}

// A stored 0 is returned as 0; a missing value, another type or a failed read gives nullopt.
std::optional<std::uint32_t> RegistryStartupStore::optIn() {
    DWORD value = 0;
    DWORD bytes = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kOptInKey, kOptInValue, RRF_RT_REG_DWORD, nullptr, &value,
                     &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

void RegistryStartupStore::clearOptIn() {
    HKEY key = nullptr;
    // Opened, not created, so clearing leaves no empty key behind where there was none.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kOptInKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, kOptInValue);
        RegCloseKey(key);
    }
}

}  // namespace zorv::runner
