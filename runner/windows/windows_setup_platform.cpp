#include "runner/windows/windows_setup_platform.h"

#include <windows.h>
// After windows.h.
#include <sddl.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <string_view>

#include "runner/windows/windows_text.h"

#ifndef ZORV_HOST_SETUP_CERT_SHA256
#define ZORV_HOST_SETUP_CERT_SHA256 ""
#endif

namespace zorv::runner {

namespace {

constexpr DWORD kPathUnits = MAX_PATH;

// This user full access, administrators read (the elevated setup may run as another
// administrator), SYSTEM; nothing inherited from the temporary folder.
std::wstring handOffSecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const BOOL read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    wchar_t* sid = nullptr;
    if (!read || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        return {};
    }
    std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FR;;;BA)(A;;FA;;;SY)";
    LocalFree(sid);
    return sddl;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

WindowsSetupPlatform::Thumbprint pinnedSetupSigner() {
    constexpr std::string_view hex = ZORV_HOST_SETUP_CERT_SHA256;
    WindowsSetupPlatform::Thumbprint pin{};
    if (hex.size() != 64) {
        return pin;
    }
    for (std::size_t i = 0; i < pin.size(); ++i) {
        const int high = hexDigit(hex[2 * i]), low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return {};
        }
        pin[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return pin;
}

WindowsSetupPlatform::WindowsSetupPlatform(const Thumbprint& pinnedSigner) : _pin(pinnedSigner) {}

WindowsSetupPlatform::~WindowsSetupPlatform() {
    if (_process) {
        CloseHandle(_process);
    }
}

std::optional<std::string> WindowsSetupPlatform::setupProgramPath() {
    wchar_t path[kPathUnits];
    const DWORD length = GetModuleFileNameW(nullptr, path, kPathUnits);
    if (length == 0 || length >= kPathUnits) {
        return std::nullopt;
    }
    std::wstring folder(path, length);
    const auto slash = folder.find_last_of(L'\\');
    if (slash == std::wstring::npos) {
        return std::nullopt;
    }
    folder.resize(slash + 1);
    return narrow(folder + L"Zorv-Remote-Host-Setup.exe");
}

bool WindowsSetupPlatform::isFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool WindowsSetupPlatform::signerTrusted(const std::string& path) {
    const Thumbprint none{};
    if (_pin == none) {
        return false;
    }
    const std::wstring file = widen(path);
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_SAFER_FLAG;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verified = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    bool trusted = false;
    if (verified == ERROR_SUCCESS) {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer =
            provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        if (signer && signer->csCertChain > 0 && signer->pasCertChain &&
            signer->pasCertChain[0].pCert) {
            BYTE digest[32];
            DWORD size = sizeof digest;
            // The signing certificate's SHA-256, not its SHA-1 thumbprint.
            if (CertGetCertificateContextProperty(signer->pasCertChain[0].pCert,
                                                  CERT_SHA256_HASH_PROP_ID, digest, &size) &&
                size == sizeof digest) {
                trusted = std::equal(_pin.begin(), _pin.end(), digest);
            }
        }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return trusted;
}

std::optional<std::string> WindowsSetupPlatform::writeHandOff(const std::string& content) {
    wchar_t folder[kPathUnits + 1];
    const DWORD length = GetTempPathW(kPathUnits + 1, folder);
    if (length == 0 || length > kPathUnits) {
        return std::nullopt;
    }
    wchar_t path[kPathUnits];
    if (GetTempFileNameW(folder, L"zrv", 0, path) == 0) {
        return std::nullopt;
    }
    const auto utf8Path = narrow(path);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;
    const std::wstring security = handOffSecurity();
    if (utf8Path && !security.empty() &&
        ConvertStringSecurityDescriptorToSecurityDescriptorW(security.c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr)) {
        file = CreateFileW(path, GENERIC_WRITE | WRITE_DAC, 0, nullptr, TRUNCATE_EXISTING,
                           FILE_ATTRIBUTE_TEMPORARY, nullptr);
    }
    bool ok = file != INVALID_HANDLE_VALUE;
    if (ok) {
        // Owner-only before the token is written: the temporary folder's inherited access
        // would let other accounts read it.
        ok = SetKernelObjectSecurity(
            file, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
        DWORD written = 0;
        ok = ok && WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written,
                             nullptr) &&
             written == content.size();
        ok = CloseHandle(file) && ok;
    }
    if (descriptor) {
        LocalFree(descriptor);
    }
    if (!ok) {
        DeleteFileW(path);
        return std::nullopt;
    }
    return utf8Path;
}

void WindowsSetupPlatform::removeFile(const std::string& path) {
    DeleteFileW(widen(path).c_str());
}

SetupPlatform::Start WindowsSetupPlatform::start(const std::string& program,
                                                 const std::string& parameters) {
    const std::wstring file = widen(program), arguments = widen(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = arguments.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
        const DWORD error = GetLastError();
        return {error == ERROR_CANCELLED ? Start::Kind::Declined : Start::Kind::Failed,
                static_cast<std::uint32_t>(error)};
    }
    if (!info.hProcess) {
        return {Start::Kind::NoHandle, 0};
    }
    _process = info.hProcess;
    return {Start::Kind::Started, 0};
}

std::optional<std::int32_t> WindowsSetupPlatform::exitCode() {
    if (!_process) {
        return 1;
    }
    if (WaitForSingleObject(_process, 0) == WAIT_TIMEOUT) {
        return std::nullopt;
    }
    DWORD code = 1;
    if (!GetExitCodeProcess(_process, &code)) {
        code = 1;
    }
    CloseHandle(_process);
    _process = nullptr;
    return static_cast<std::int32_t>(code);
}

}  // namespace zorv::runner
