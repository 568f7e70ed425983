// The Windows backend's own test program, std-only so that it runs under Wine: the vault case
// table against the real Credential Manager, the restart checks that never restart, the
// autostart rows against the real registry, the device key's blob and signature code on a
// BCrypt key (the signature is left in device-signature/ for OpenSSL to check), the setup
// launch through "runas" with a stand-in setup program, and the entry's argument rule.
// Exit code 0 when everything passed.
#include <windows.h>
// wincred.h needs the types of windows.h.
#include <wincred.h>

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runner/windows/test_check.h"
#include <optional>
#include <string>

#include <fstream>
#include <tuple>
#include <vector>

#include "common/device_proof.h"
#include "common/injected_input.h"
#include "runner/core/device_key.h"
#include "runner/core/host_setup.h"
#include "runner/core/startup_registry.h"
#include "common/program_files.h"
#include "runner/core/host_bridge.h"
#include "runner/core/input_injector.h"
#include "runner/core/null_services.h"
#include "runner/core/vault.h"
#include "runner/windows/credential_manager_store.h"
#include "runner/windows/entry.h"
#include "runner/windows/ncrypt_key_store.h"
#include "runner/windows/registry_startup_store.h"
#include "runner/windows/windows_setup_platform.h"
#include "runner/windows/sendinput_input.h"
#include "runner/windows/windows_session_desktop.h"
#include "runner/windows/windows_restart_backend.h"
#include "runner/windows/windows_text.h"
#include "runner/windows/windows_clipboard.h"
#include "tests/runner/clipboard_format_cases.h"
#include "tests/runner_vault/vault_cases.h"

#include "common/base64url.h"

using namespace zorv;
using namespace zorv::runner;

namespace {

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Wine keeps each credential under a registry key named "Generic:" + target, and registry
// key names hold at most 255 characters; Windows itself takes generic targets of up to 32767.
constexpr std::size_t kWineMaxTarget = 255 - 8;

// The longest target a case asks the Credential Manager to store, in UTF-16 units.
std::size_t longestTarget(const vault_cases::Case& c) {
    std::size_t longest = 0;
    for (const auto& step : c.steps) {
        // Refused keys never reach the Credential Manager.
        if (step.expect != vault_cases::Step::Expect::Value) {
            continue;
        }
        const auto key = step.arguments.find("key");
        if (key != step.arguments.end() && key->is_string()) {
            const std::string target = CredentialVault::kTargetPrefix + key->get<std::string>();
            longest = std::max(longest, widen(target).size());
        }
    }
    return longest;
}

// Where Wine cannot hold a target, the write must still fail cleanly as a vault error.
std::optional<std::string> runBeyondWineLimit(CredentialVault& vault, const vault_cases::Case& c) {
    for (const auto& step : c.steps) {
        if (step.method != "vault.write" || step.expect != vault_cases::Step::Expect::Value) {
            continue;
        }
        const vault_cases::Case failing{
            c.name,
            {vault_cases::fails("vault.write", step.arguments, "VAULT_ERROR",
                                "Windows Credential Manager could not save the credential."),
             vault_cases::answers("vault.read", step.arguments, nullptr)}};
        if (auto problem = vault_cases::run(vault, failing)) {
            return problem;
        }
    }
    return std::nullopt;
}

void vaultCases() {
    CredentialManagerStore store;
    CredentialVault vault(store);
    const bool wine = underWine();
    for (const auto& c : vault_cases::cases()) {
        if (wine && longestTarget(c) > kWineMaxTarget) {
            const auto problem = runBeyondWineLimit(vault, c);
            std::printf("%s vault case \"%s\": %s\n", problem ? "FAIL" : "WINE-LIMIT",
                        c.name.c_str(),
                        problem ? problem->c_str()
                                : "target longer than Wine can store; the write answers "
                                  "VAULT_ERROR, as it must when Windows refuses it");
            failures += problem ? 1 : 0;
            continue;
        }
        const auto problem = vault_cases::run(vault, c);
        if (problem) {
            std::printf("FAIL vault case \"%s\": %s\n", c.name.c_str(), problem->c_str());
            ++failures;
        } else {
            std::printf("PASS vault case \"%s\"\n", c.name.c_str());
        }
    }
    if (wine) {
        // The longest key Wine can hold still round-trips.
        const std::string longKey(kWineMaxTarget - 12, 'k');
        const vault_cases::Case longest{
            "longest key Wine holds",
            {vault_cases::answers("vault.write", vault_cases::keyValue(longKey, "v"), nullptr),
             vault_cases::answers("vault.read", vault_cases::key(longKey), "v"),
             vault_cases::answers("vault.delete", vault_cases::key(longKey), nullptr)}};
        const auto problem = vault_cases::run(vault, longest);
        std::printf("%s vault case \"%s\"%s%s\n", problem ? "FAIL" : "PASS", longest.name.c_str(),
                    problem ? ": " : "", problem ? problem->c_str() : "");
        failures += problem ? 1 : 0;
    }
}

// What another Credential Manager client sees: a generic credential "Zorv Remote:" + key with
// the value's bytes as its secret, kept on this computer, user "Zorv Remote".
void credentialShape() {
    const int before = failures;
    CredentialManagerStore store;
    CredentialVault vault(store);
    const std::string value = "\xD8\xB3\xD8\xB1 token";
    const auto reply = vault.handle("vault.write", vault_cases::keyValue("server.a", value));
    CHECK(reply && reply->isSuccess());

    PCREDENTIALW credential = nullptr;
    CHECK(CredReadW(L"Zorv Remote:server.a", CRED_TYPE_GENERIC, 0, &credential));
    if (credential) {
        CHECK(std::wstring(credential->TargetName) == L"Zorv Remote:server.a");
        CHECK(credential->Type == CRED_TYPE_GENERIC);
        CHECK(credential->Persist == CRED_PERSIST_LOCAL_MACHINE);
        CHECK(credential->UserName && std::wstring(credential->UserName) == L"Zorv Remote");
        CHECK(credential->CredentialBlobSize == value.size());
        CHECK(credential->CredentialBlob &&
              std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                          credential->CredentialBlobSize) == value);
        CredFree(credential);
    }
    // An Arabic key reaches Windows as UTF-16.
    CHECK(vault.handle("vault.write", vault_cases::keyValue("\xD8\xB1", "1"))->isSuccess());
    credential = nullptr;
    CHECK(CredReadW(L"Zorv Remote:\u0631", CRED_TYPE_GENERIC, 0, &credential));
    if (credential) {
        CredFree(credential);
    }
    CHECK(vault.handle("vault.delete", vault_cases::key("server.a"))->isSuccess());
    CHECK(!CredReadW(L"Zorv Remote:server.a", CRED_TYPE_GENERIC, 0, &credential) &&
          GetLastError() == ERROR_NOT_FOUND);
    std::printf("%s credential shape\n", failures == before ? "PASS" : "FAIL");
}

// Never calls for a restart: only a cancel with nothing scheduled, which must not reach
// Windows at all.
void cancelWithoutRestart() {
    const int before = failures;
    WindowsRestartBackend backend;
    SystemRestart restart(backend);
    const codec::Reply reply = restart.cancel();
    CHECK(reply.isError());
    CHECK(reply.code == "RESTART_BLOCKED");
    CHECK(reply.message == "No scheduled restart could be cancelled.");
    const std::uint64_t first = backend.tickMs();
    CHECK(first > 0);
    CHECK(backend.tickMs() >= first);
    std::printf("INFO shutdown privilege %s\n",
                backend.enableShutdownPrivilege() ? "enabled" : "not held");
    std::printf("%s cancel without restart\n", failures == before ? "PASS" : "FAIL");
}

std::wstring programFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

void setText(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void setNumber(const wchar_t* key, const wchar_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof value);
}

std::wstring runValue() {
    wchar_t buffer[400] = {};
    DWORD bytes = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, RegistryStartupStore::kRunKey,
                     RegistryStartupStore::kRunValue, RRF_RT_REG_SZ, nullptr, buffer,
                     &bytes) != ERROR_SUCCESS) {
        return L"<none>";
    }
    return buffer;
}

std::string status(StartupRegistry& registry, const codec::Value& argument, bool elevated = false) {
    const auto reply = registry.handle(argument.is_null() ? "startup.get" : "startup.set", argument,
                                       elevated);
    if (!reply) {
        return "<none>";
    }
    return reply->isSuccess() ? reply->value.get<std::string>() : "error " + reply->code;
}

// The autostart and opt-in rows against HKEY_CURRENT_USER of the Wine prefix.
void startupRows() {
    const int before = failures;
    RegistryStartupStore store;
    StartupRegistry registry(store);
    const std::wstring folder = programFolder();
    const std::wstring command = L"\"" + folder + L"\\zorv_remote.exe\" --startup";
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RegistryStartupStore::kRunKey,
                       RegistryStartupStore::kRunValue);
    RegDeleteKeyW(HKEY_CURRENT_USER, RegistryStartupStore::kInstallKey);

    // The test program is not zorv_remote.exe, so it counts as another copy whatever the
    // location; the installed case runs on the expected path the registry names.
    CHECK(status(registry, nullptr) == "notInstalled");
    CHECK(status(registry, true) == "notInstalled");
    CHECK(runValue() == L"<none>");
    setText(RegistryStartupStore::kInstallKey, L"InstallLocation", folder);
    CHECK(status(registry, nullptr) == "notInstalled");

    // samePath and the command's form, as the installed copy would meet them.
    CHECK(store.samePath("C:\\Program Files\\Zorv\\zorv_remote.exe",
                         "c:\\program files\\ZORV\\ZORV_REMOTE.EXE"));
    CHECK(!store.samePath("C:\\a\\zorv_remote.exe", "C:\\b\\zorv_remote.exe"));
    CHECK(store.startupCommand("C:\\Z\\zorv_remote.exe") == "\"C:\\Z\\zorv_remote.exe\" --startup");
    CHECK(store.programIn("C:\\Z") == "C:\\Z\\zorv_remote.exe");

    // The entry itself: written, read back exactly, deleted.
    CHECK(store.writeEntry("\"C:\\Z\\zorv_remote.exe\" --startup"));
    CHECK(runValue() == L"\"C:\\Z\\zorv_remote.exe\" --startup");
    std::string read;
    CHECK(store.readEntry(read) == StartupStore::Read::Ok &&
          read == "\"C:\\Z\\zorv_remote.exe\" --startup");
    CHECK(store.deleteEntry());
    CHECK(store.deleteEntry());
    CHECK(store.readEntry(read) == StartupStore::Read::Missing);
    // Another type reads as missing.
    setNumber(RegistryStartupStore::kRunKey, RegistryStartupStore::kRunValue, 1);
    CHECK(store.readEntry(read) == StartupStore::Read::Missing);
    CHECK(store.deleteEntry());
    // A location with a trailing backslash names the same folder.
    setText(RegistryStartupStore::kInstallKey, L"InstallLocation", folder + L"\\");
    CHECK(store.installLocation() == narrow(folder + L"\\"));
    // Elevated: refused, and reading still reports.
    const auto refused = registry.handle("startup.set", true, true);
    CHECK(refused && refused->isError() && refused->code == "STARTUP_SETTING_UNAVAILABLE" &&
          refused->message.empty());
    CHECK(status(registry, nullptr, true) == "notInstalled");
    CHECK(runValue() == L"<none>");
    (void)command;

    // The opt-in: only a DWORD 1 counts; clearing deletes the value.
    setNumber(RegistryStartupStore::kOptInKey, RegistryStartupStore::kOptInValue, 1);
    CHECK(registry.startupHostOptedIn());
    setNumber(RegistryStartupStore::kOptInKey, RegistryStartupStore::kOptInValue, 2);
    CHECK(!registry.startupHostOptedIn());
    setText(RegistryStartupStore::kOptInKey, RegistryStartupStore::kOptInValue, L"1");
    CHECK(!registry.startupHostOptedIn());
    setNumber(RegistryStartupStore::kOptInKey, RegistryStartupStore::kOptInValue, 1);
    CHECK(registry.handle("startupHost.clearOptIn", nullptr, false)->value.is_null());
    CHECK(!registry.startupHostOptedIn());
    registry.clearStartupHostOptIn();  // nothing left to delete: ignored
    RegDeleteKeyW(HKEY_CURRENT_USER, RegistryStartupStore::kInstallKey);
    std::printf("%s startup rows\n", failures == before ? "PASS" : "FAIL");
}

// The installed copy: the same rules with this program standing at the installed path.
class InstalledHere : public RegistryStartupStore {
public:
    std::string programIn(const std::string& folder) override {
        return folder + "\\windows_backend_tests.exe";
    }
};

void installedCopy() {
    const int before = failures;
    InstalledHere store;
    StartupRegistry registry(store);
    const std::wstring folder = programFolder();
    const std::wstring command = L"\"" + folder + L"\\windows_backend_tests.exe\" --startup";
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RegistryStartupStore::kRunKey,
                       RegistryStartupStore::kRunValue);
    std::wstring upper = folder;
    CharUpperW(upper.data());
    for (const std::wstring& location : {folder, upper, folder + L"\\"}) {
        setText(RegistryStartupStore::kInstallKey, L"InstallLocation", location);
        // The command names the installed path as the record spells it.
        const std::wstring written =
            L"\"" + (location.back() == L'\\' ? location.substr(0, location.size() - 1) : location) +
            L"\\windows_backend_tests.exe\" --startup";
        CHECK(status(registry, nullptr) == "disabled");
        CHECK(status(registry, true) == "enabled");
        CHECK(runValue() == written);
        CHECK(status(registry, false) == "disabled");
        CHECK(runValue() == L"<none>");
        CHECK(status(registry, false) == "disabled");
    }
    // The command in another letter case reads as disabled until enabling rewrites it.
    std::wstring otherCase = command;
    CharLowerW(otherCase.data());
    setText(RegistryStartupStore::kRunKey, RegistryStartupStore::kRunValue, otherCase);
    CHECK(otherCase == command || status(registry, nullptr) == "disabled");
    CHECK(status(registry, true) == "enabled");
    CHECK(status(registry, false) == "disabled");
    RegDeleteKeyW(HKEY_CURRENT_USER, RegistryStartupStore::kInstallKey);
    std::printf("%s installed copy\n", failures == before ? "PASS" : "FAIL");
}

// The blob and signature code on a BCrypt software key; the result goes to device-signature/
// as a public key PEM, the message and the DER signature for `openssl dgst -verify`.
void deviceKeyOnBCrypt() {
    const int before = failures;
    BCryptKeyStore store;
    DeviceKey key(store);
    const std::string id = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    const auto jwk = key.publicKey(id);
    CHECK(jwk && jwk->x.size() == 43 && jwk->y.size() == 43);
    const auto again = key.publicKey(id);
    CHECK(again && jwk && again->x == jwk->x && again->y == jwk->y);
    const std::string message =
        std::string(device_proof::kHostProofContext) + id + "\nchallenge from the server";
    const auto signature = key.sign(id, message);
    CHECK(signature.has_value());
    std::string tooLong = message;
    tooLong.resize(1025, 'a');
    CHECK(!key.sign(id, tooLong));
    std::string longest = message;
    longest.resize(1024, 'a');
    CHECK(key.sign(id, longest).has_value());
    std::string upper = id;
    CharUpperA(upper.data());
    CHECK(!key.publicKey(upper));
    CHECK(!key.sign("11111111-2222-4333-8444-555555555555", message));
    const auto digest = systemSha256("abc");
    CHECK(digest && (*digest)[0] == 0xba && (*digest)[31] == 0xad);
    if (jwk && signature) {
        const auto blob = store.publicBlob(DeviceKey::kKeyNamePrefix + id, false);
        const auto der = base64UrlDecode(*signature);
        CreateDirectoryW(L"device-signature", nullptr);
        // SubjectPublicKeyInfo of a P-256 key: a fixed prefix, then 0x04 || X || Y.
        static const std::uint8_t prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
        std::vector<std::uint8_t> spki(std::begin(prefix), std::end(prefix));
        spki.insert(spki.end(), blob->begin() + 8, blob->end());
        std::ofstream("device-signature/public.pem", std::ios::binary)
            << "-----BEGIN PUBLIC KEY-----\n"
            << base64Encode(std::span(spki.data(), spki.size())) << "\n-----END PUBLIC KEY-----\n";
        std::ofstream("device-signature/message.txt", std::ios::binary) << message;
        std::ofstream("device-signature/signature.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(der->data()), std::streamsize(der->size()));
    }
    CHECK(key.remove(id));
    CHECK(!key.sign(id, message));
    // The persisted store is the product's; Wine refuses persisted CNG keys, which must then
    // fail cleanly.
    NCryptKeyStore persisted;
    DeviceKey product(persisted);
    const auto reply = product.handle("host.publicKey", {{"deviceId", id}});
    CHECK(reply.has_value());
    std::printf("INFO persisted NCrypt key: %s\n",
                reply && reply->isSuccess() ? "created" : (reply ? reply->message.c_str() : "?"));
    if (reply && reply->isSuccess()) {
        product.remove(id);
    }
    std::printf("%s device key on BCrypt\n", failures == before ? "PASS" : "FAIL");
}

// The setup program as the launcher meets it; signature checking is the one part left out
// (the stand-in is unsigned), and is checked on its own: unsigned answers "notPresent".
class TrustingSetup : public WindowsSetupPlatform {
public:
    TrustingSetup() : WindowsSetupPlatform(Thumbprint{1}) {}
    bool signerTrusted(const std::string&) override { return true; }
};

std::vector<std::wstring> handOffFiles() {
    wchar_t folder[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, folder);
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((std::wstring(folder) + L"zrv*.tmp").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            files.push_back(found.cFileName);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return files;
}

std::string readAll(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

void setupLaunch() {
    const int before = failures;
    const std::size_t filesBefore = handOffFiles().size();
    {
        WindowsSetupPlatform platform(WindowsSetupPlatform::Thumbprint{1});
        HostSetupLauncher launcher(platform);
        CHECK(platform.setupProgramPath() && platform.isFile(*platform.setupProgramPath()));
        CHECK(!launcher.setupPresent());
        CHECK(launcher.launchSetup("dev", "token") == "notPresent");
    }
    SetEnvironmentVariableW(L"ZORV_FAKE_SETUP_RECORD", L"setup-record.txt");
    SetEnvironmentVariableW(L"ZORV_FAKE_SETUP_EXIT", L"0xC0000005");
    DeleteFileW(L"setup-record.txt");
    TrustingSetup platform;
    {
        // The owner-only hand-off file can still be deleted by its owner.
        const auto probe = platform.writeHandOff("x");
        CHECK(probe.has_value());
        if (probe) {
            const BOOL deleted = DeleteFileW(widen(*probe).c_str());
            std::printf("INFO hand-off delete: %d (%lu)\n", deleted, GetLastError());
            CHECK(GetFileAttributesW(widen(*probe).c_str()) == INVALID_FILE_ATTRIBUTES);
        }
    }
    HostSetupLauncher launcher(platform);
    CHECK(launcher.launchSetup("dev", "to\nken") == "error:args");
    CHECK(handOffFiles().size() == filesBefore);
    const std::string started = launcher.launchSetup("dev-1", "token-1");
    CHECK(started == "started");
    std::printf("INFO runas launch: %s\n", started.c_str());
    if (started == "started") {
        CHECK(launcher.launchSetup("dev-1", "token-1") == "error:busy");
        std::optional<std::int32_t> code;
        for (int i = 0; i < 300 && !code; ++i) {
            code = launcher.pollSetup();
            if (!code) {
                Sleep(100);
            }
        }
        CHECK(code && *code == -1073741819);
        CHECK(!launcher.pollSetup());
        const auto left = handOffFiles();
        CHECK(left.size() == filesBefore);
        for (const auto& name : left) {
            std::printf("INFO left in the temporary folder: %ls\n", name.c_str());
        }
        CHECK(readAll("setup-record.txt") ==
              "parameter\n" "6465762d310d0a746f6b656e2d310d0a\n");
    }
    // The record is the stand-in's, written where the test runs: nothing of it stays behind.
    DeleteFileW(L"setup-record.txt");
    std::printf("%s setup launch\n", failures == before ? "PASS" : "FAIL");
}

// Arguments as the entry reads them: split by the Windows rules, strict UTF-16.
void entryArguments() {
    const int before = failures;
    CHECK(argumentsOf(L"prog.exe").empty());
    CHECK(argumentsOf(L"prog.exe --startup \"a b\" c") ==
          (std::vector<std::string>{"--startup", "a b", "c"}));
    const wchar_t unpaired[] = {L'p', L' ', L'a', L' ', 0xD800, L' ', L'\u0639', 0};
    CHECK(argumentsOf(unpaired) == (std::vector<std::string>{"a", "", "\xD8\xB9"}));
    CHECK(utf8FromUtf16(nullptr).empty());
    std::wstring longest(40000, L'x');
    CHECK(utf8FromUtf16(longest.c_str()).size() == 32767);
    std::printf("%s entry arguments\n", failures == before ? "PASS" : "FAIL");
}

// ---- input injection ----

// Wine reports no interactive "Default" input desktop, so the bridge gets a desktop test that
// says yes; everything else is the real Windows side.
class OpenDesktop : public WindowsSessionDesktop {
public:
    OpenDesktop() { setWorkerDesktopTest([] { return true; }); }
    bool desktopAvailable() override { return true; }
};

// Wine runs the tests with an administrator's token; the jobs run only unelevated.
class OpenUnelevatedDesktop : public OpenDesktop {
public:
    bool elevated() override { return false; }
};

// A bridge with null services on `Desktop`, as the program sets it up.
template <typename Desktop>
struct BridgeOn {
    NullWindowHost window;
    NullCredentialStore store;
    NullRestartBackend restartBackend;
    CredentialVault vault{store};
    SystemRestart restart{restartBackend};
    Desktop desktop;
    HostBridge bridge{window, vault, restart};
    BridgeOn() { bridge.setSessionDesktop(&desktop); }
};

std::wstring typed;

LRESULT CALLBACK typingWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CHAR)
        typed.push_back(static_cast<wchar_t>(wParam));
    return DefWindowProcW(window, message, wParam, lParam);
}

void pump(int ms) {
    const DWORD until = GetTickCount() + DWORD(ms);
    while (GetTickCount() < until) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
}

codec::Reply call(HostBridge& bridge, const std::string& method, const codec::Value& arguments) {
    std::optional<codec::Reply> out;
    bridge.handle(method, arguments, [&](codec::Reply reply) { out = std::move(reply); });
    return out.value_or(codec::Reply::error("UNANSWERED", ""));
}

void inputInjection() {
    const int before = failures;
    NullWindowHost window;
    NullCredentialStore store;
    NullRestartBackend restartBackend;
    CredentialVault vault(store);
    SystemRestart restart(restartBackend);
    OpenDesktop desktop;
    SendInputSink sink;
    HostBridge bridge(window, vault, restart);
    bridge.setSessionDesktop(&desktop);
    bridge.setInputSink(&sink);

    // The displays enumerate; the first one on the desktop is approved.
    const auto displays = desktop.displays();
    CHECK(!displays.empty());
    std::size_t index = 0;
    while (index < displays.size() && !displays[index].attached)
        ++index;
    CHECK(index < displays.size());
    if (index >= displays.size())
        return;
    const SessionDesktop::Rect rect = displays[index].rect;
    std::printf("INFO display %zu at %d,%d-%d,%d\n", index, rect.left, rect.top, rect.right,
                rect.bottom);
    CHECK(call(bridge, "selectDisplay", codec::Value{{"sourceId", std::to_string(index)}}).value ==
          codec::Value(true));
    CHECK(call(bridge, "input", codec::Value{{"action", "key"}, {"key", "KeyA"}, {"down", true}})
              .code == "CONTROL_DISABLED");
    CHECK(call(bridge, "authorize", codec::Value{{"enabled", true}}).isSuccess());
    CHECK(bridge.control());

    // The cursor lands on the pixel the fractions name, through the absolute coordinates.
    for (const auto& [x, y] : {std::pair{0.25, 0.75}, std::pair{1.0, 1.0}, std::pair{0.0, 0.0}}) {
        const codec::Reply moved = call(
            bridge, "input",
            codec::Value{{"action", "pointer"}, {"phase", "move"}, {"x", x}, {"y", y}});
        CHECK(moved.isSuccess());
        POINT at{};
        CHECK(GetCursorPos(&at));
        const int px = rect.left + pixelFromFraction(x, rect.right - rect.left);
        const int py = rect.top + pixelFromFraction(y, rect.bottom - rect.top);
        if (at.x != px || at.y != py)
            std::printf("INFO cursor at %ld,%ld, expected %d,%d\n", at.x, at.y, px, py);
        CHECK(at.x == px && at.y == py);
    }

    // Each press and release is noted for the app just before it is sent: a pointer's at its
    // pixel, a key's with the scan code its window message carries.
    using Note = std::tuple<injected::Kind, int, int, unsigned>;
    std::vector<Note> notes;
    injected::setForward([&notes](injected::Kind kind, int x, int y, unsigned code) {
        notes.emplace_back(kind, x, y, code);
    });
    for (const char* phase : {"move", "down", "up"})
        CHECK(call(bridge, "input", codec::Value{{"action", "pointer"}, {"phase", phase},
                                                 {"button", 0}, {"x", 0.5}, {"y", 0.5}})
                  .isSuccess());
    const int cx = rect.left + pixelFromFraction(0.5, rect.right - rect.left);
    const int cy = rect.top + pixelFromFraction(0.5, rect.bottom - rect.top);
    CHECK((notes == std::vector<Note>{{injected::Kind::pointerDown, cx, cy, 0},
                                      {injected::Kind::pointerUp, cx, cy, 0}}));
    notes.clear();
    const unsigned space = MapVirtualKeyW(VK_SPACE, MAPVK_VK_TO_VSC) & 0xFF;
    CHECK(space != 0);
    for (const bool down : {true, false})
        CHECK(call(bridge, "input", codec::Value{{"action", "key"}, {"key", "Space"}, {"down", down}})
                  .isSuccess());
    CHECK((notes == std::vector<Note>{{injected::Kind::keyDown, 0, 0, space},
                                      {injected::Kind::keyUp, 0, 0, space}}));
    notes.clear();
    CHECK(call(bridge, "input", codec::Value{{"action", "text"}, {"text", " "}}).isSuccess());
    CHECK((notes == std::vector<Note>{{injected::Kind::keyDown, 0, 0, 0x20},
                                      {injected::Kind::keyUp, 0, 0, 0x20}}));
    CHECK((SendInputSink::nativeCodeOf(SendInputSink::keyEventFor(keyCodeForName("ArrowUp"), true)) &
           0x100) != 0);
    injected::setForward({});

    // Text arrives as characters in the focused window.
    WNDCLASSW kind{};
    kind.lpfnWndProc = typingWindow;
    kind.hInstance = GetModuleHandleW(nullptr);
    kind.lpszClassName = L"ZorvTyping";
    RegisterClassW(&kind);
    HWND target = CreateWindowExW(0, L"ZorvTyping", L"typing", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                  rect.left + 10, rect.top + 10, 200, 100, nullptr, nullptr,
                                  kind.hInstance, nullptr);
    CHECK(target != nullptr);
    if (target) {
        SetForegroundWindow(target);
        SetFocus(target);
        pump(200);
        CHECK(call(bridge, "input", codec::Value{{"action", "text"}, {"text", "Hi!"}}).isSuccess());
        pump(500);
        if (typed != L"Hi!")
            std::printf("INFO typed %zu characters\n", typed.size());
        CHECK(typed == L"Hi!");
        DestroyWindow(target);
    }

    // Key events and chords are taken (Wine types nothing for scan-code keys).
    CHECK(call(bridge, "input", codec::Value{{"action", "key"}, {"key", "ShiftLeft"}, {"down", true}})
              .isSuccess());
    CHECK(bridge.holdsInput());
    CHECK(call(bridge, "input", codec::Value{{"action", "chord"}, {"keys", {"ControlLeft", "KeyC"}}})
              .isSuccess());
    CHECK(call(bridge, "input", codec::Value{{"action", "scroll"}, {"delta", 120}}).isSuccess());
    // "release" ends control and lets go of the held key.
    CHECK(call(bridge, "release", nullptr).isSuccess());
    CHECK(!bridge.control());
    CHECK(!bridge.holdsInput());
    CHECK(call(bridge, "input", codec::Value{{"action", "pointer"}, {"phase", "move"}, {"x", 0.5},
                                             {"y", 0.5}})
              .code == "CONTROL_DISABLED");
    // The key table and the extended flag of the arrows.
    const INPUT arrow = SendInputSink::keyEventFor(keyCodeForName("ArrowUp"), true);
    CHECK((arrow.ki.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0);
    const INPUT letter = SendInputSink::keyEventFor(keyCodeForName("KeyA"), false);
    CHECK((letter.ki.dwFlags & KEYEVENTF_KEYUP) != 0);
    CHECK((letter.ki.dwFlags & KEYEVENTF_EXTENDEDKEY) == 0);
    std::printf("INFO desktop test of this system: %s\n",
                WindowsSessionDesktop().desktopAvailable() ? "available" : "unavailable");
    std::printf("%s input injection\n", failures == before ? "PASS" : "FAIL");
}

// The focus job's engine with the real worker thread, the 30 ms poll and the real timers; the
// step is the test's own (a slow one), then the real UI Automation step, which Wine lacks.
void focusJobs() {
    const int before = failures;
    BridgeOn<OpenUnelevatedDesktop> on;
    OpenUnelevatedDesktop& desktop = on.desktop;
    HostBridge& bridge = on.bridge;
    SendInputSink sink;
    bridge.setInputSink(&sink);
    const auto displays = desktop.displays();
    std::size_t index = 0;
    while (index < displays.size() && !displays[index].attached)
        ++index;
    CHECK(call(bridge, "selectDisplay", codec::Value{{"sourceId", std::to_string(index)}}).value ==
          codec::Value(true));
    CHECK(call(bridge, "authorize", codec::Value{{"enabled", true}}).isSuccess());
    CHECK(bridge.control());

    int slowMs = 300;
    desktop.setFocusStep([&slowMs](const SessionDesktop::Rect&, const std::string&) {
        Sleep(DWORD(slowMs));
        return FocusInfo{};
    });
    std::optional<codec::Reply> focus;
    auto ask = [&] {
        focus.reset();
        bridge.handle("sessionFocus", codec::Value::object(),
                      [&](codec::Reply reply) { focus = std::move(reply); });
    };
    auto waitFor = [&](int ms) {
        const DWORD until = GetTickCount() + DWORD(ms);
        while (!focus && GetTickCount() < until)
            pump(10);
    };
    // While the slow step runs: "busy" for a paste, null for another focus.
    ask();
    CHECK(!focus);
    CHECK(call(bridge, "sessionClipboardPaste", codec::Value{{"target", "t"}}).value ==
          codec::Value("busy"));
    CHECK(call(bridge, "sessionFocus", codec::Value::object()).value.is_null());
    waitFor(2000);
    CHECK(focus && focus->value.is_null());
    pump(100);
    // A cancel answers at once; the slot frees once the worker ends.
    ask();
    CHECK(call(bridge, "sessionClipboardCancel", nullptr).isSuccess());
    CHECK(focus && focus->value.is_null());
    CHECK(call(bridge, "sessionClipboardPaste", codec::Value{{"target", "t"}}).value ==
          codec::Value("busy"));
    pump(600);
    // Past its deadline a job answers null before its worker is done.
    slowMs = 1200;
    ask();
    const DWORD started = GetTickCount();
    waitFor(1000);
    CHECK(focus && focus->value.is_null());
    CHECK(GetTickCount() - started < 1000);
    pump(1000);
    // A worker that cannot start answers once and holds nothing.
    desktop.setWorkerStart([](std::function<void()>) { return false; });
    CHECK(call(bridge, "sessionFocus", codec::Value::object()).value.is_null());
    desktop.setWorkerStart({});
    CHECK(call(bridge, "sessionClipboardPaste", codec::Value{{"target", "t"}}).value !=
          codec::Value("busy"));
    // The real step: no UI Automation under Wine, so the answer is null, and nothing crashes.
    desktop.setFocusStep(&WindowsSessionDesktop::probeWithUiAutomation);
    ask();
    waitFor(2000);
    CHECK(focus && focus->value.is_null());
    CHECK(call(bridge, "release", nullptr).isSuccess());

    // The real desktop test: Wine's session query fails, so nothing is offered and jobs are null.
    WindowsSessionDesktop real;
    HostBridge plain(on.window, on.vault, on.restart);
    plain.setSessionDesktop(&real);
    const codec::Value caps = call(plain, "sessionCapabilities", nullptr).value;
    if (!real.desktopAvailable()) {
        CHECK(caps["editableFocus"] == codec::Value(false));
        CHECK(caps["clipboardRead"] == codec::Value::array());
        CHECK(call(plain, "sessionFocus", codec::Value::object()).value.is_null());
    }
    std::printf("%s focus jobs\n", failures == before ? "PASS" : "FAIL");
}

// The byte forms' tables, the same cases as on Linux.
void clipboardFormatTables() {
    const int before = failures;
    for (const std::string& name : clipboard_format_cases::clipboardFormatFailures()) {
        std::printf("FAIL clipboard format case: %s\n", name.c_str());
        ++failures;
    }
    std::printf("%s clipboard format tables\n", failures == before ? "PASS" : "FAIL");
}

namespace wcb = zorv::runner::windows_clipboard;

// Puts raw blocks on the clipboard, as another program would.
bool putRaw(HWND owner, const std::vector<std::pair<UINT, clipboard_format_cases::Bytes>>& blocks) {
    if (!OpenClipboard(owner))
        return false;
    EmptyClipboard();
    bool all = true;
    for (const auto& [format, bytes] : blocks) {
        const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        if (!block) {
            all = false;
            continue;
        }
        std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
        if (!SetClipboardData(format, block)) {
            GlobalFree(block);
            all = false;
        }
    }
    CloseClipboard();
    return all;
}

codec::Value readAs(const char* format) {
    return wcb::readClipboard(codec::Value{{"formats", {format}}});
}

// A 24-bit bottom-up bitmap of `width` x `height` whose pixel (x, y) is (x, y, x + y).
clipboard_format_cases::Bytes bottomUpDib(std::int32_t width, std::int32_t height) {
    clipboard_format_cases::Bytes out = clipboard_format_cases::dib(40, width, height, 24, 0);
    const std::size_t stride = (std::size_t(width) * 3 + 3) & ~std::size_t(3);
    for (std::int32_t row = height - 1; row >= 0; --row) {
        clipboard_format_cases::Bytes line(stride, 0);
        for (std::int32_t x = 0; x < width; ++x) {
            line[std::size_t(x) * 3] = std::uint8_t(x);
            line[std::size_t(x) * 3 + 1] = std::uint8_t(row);
            line[std::size_t(x) * 3 + 2] = std::uint8_t(x + row);
        }
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

// The real clipboard and imaging component under Wine: text, PNG, bitmaps and file lists, with
// the sequence number and the owner.
std::wstring tempFolder() {
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    return folder;
}

// An empty file of that name in the temporary folder; its full path.
std::wstring emptyTempFile(const wchar_t* name) {
    const std::wstring file = tempFolder() + name;
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CHECK(handle != INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return file;
}

void clipboardRoundTrips() {
    const int before = failures;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    WindowsSessionDesktop desktop;
    const HWND owner = desktop.window();
    CHECK(owner != nullptr);
    const std::string self = std::to_string(GetCurrentProcessId());

    // Text: the write names its revision, the read gives it back with this program as owner.
    wcb::ClipboardItems text = wcb::prepareClipboardItems({{"format", "text/plain"}, {"text", "h\xc3\xa9llo"}});
    CHECK(text.size() == 1);
    const codec::Value written = wcb::setClipboardItems(text, owner);
    CHECK(written.is_object() && written.value("ok", false));
    CHECK(written.contains("revision") && written["revision"].is_number_integer());
    const codec::Value read = readAs("text/plain");
    CHECK(read.value("format", "") == "text/plain" && read.value("text", "") == "h\xc3\xa9llo");
    CHECK(read.value("owner", "") == self);
    CHECK(written.contains("revision") && read.value("revision", std::int64_t(0)) ==
                                              written["revision"].get<std::int64_t>());
    const DWORD sequence = GetClipboardSequenceNumber();
    CHECK(desktop.clipboardSequence() == sequence && desktop.clipboardOwnedHere());
    CHECK(wcb::clipboardChangedBy(GetCurrentProcessId(), sequence - 1));
    CHECK(!wcb::clipboardChangedBy(GetCurrentProcessId(), sequence));
    CHECK(!wcb::clipboardChangedBy(0, sequence - 1));
    const codec::Value metadata = wcb::readClipboard({{"metadataOnly", true}});
    CHECK(metadata.size() == 2 && metadata.value("owner", "") == self);
    CHECK(wcb::readClipboard({{"formats", {"application/x-zorv-local-files", "text/plain"}}})
              .value("text", "") == "h\xc3\xa9llo");
    CHECK(readAs("image/png").is_null());
    CHECK(wcb::readClipboard(codec::Value::object()).is_null());
    CHECK(wcb::prepareClipboardItems({{"format", "text/plain"}, {"text", std::string(64001, 'a')}}).empty());
    CHECK(wcb::prepareClipboardItems({{"format", "text/plain"}, {"text", std::string("a\0b", 3)}}).empty());
    CHECK(wcb::prepareClipboardItems({{"format", "text/html"}, {"text", "a"}}).empty());
    wcb::ClipboardItems empty;
    CHECK(wcb::setClipboardItems(empty, owner) == codec::Value(false));

    // A bitmap-only clipboard reads as a PNG with its rows top-down and opaque.
    const clipboard_format_cases::Bytes bitmap = bottomUpDib(5, 3);
    CHECK(putRaw(owner, {{CF_DIB, bitmap}}));
    const codec::Value fromBitmap = readAs("image/png");
    CHECK(fromBitmap.value("format", "") == "image/png" && fromBitmap.contains("bytes"));
    clipboard_format_cases::Bytes png;
    if (fromBitmap.contains("bytes") && fromBitmap["bytes"].is_binary())
        png = fromBitmap["bytes"].get_binary();
    CHECK(!png.empty() && clipboard_formats::pngLength(png) == png.size());
    const clipboard_format_cases::Bytes decoded = wcb::pngToDib(png.data(), png.size());
    CHECK(decoded.size() == 124 + 5 * 3 * 4);
    if (decoded.size() == 124 + 5 * 3 * 4) {
        CHECK(std::memcmp(decoded.data(), clipboard_formats::dibV5Header(5, 3).data(), 124) == 0);
        bool pixels = true;
        for (std::size_t y = 0; y < 3; ++y)
            for (std::size_t x = 0; x < 5; ++x) {
                const std::uint8_t* p = decoded.data() + 124 + (y * 5 + x) * 4;
                pixels = pixels && p[0] == x && p[1] == y && p[2] == x + y && p[3] == 255;
            }
        CHECK(pixels);
    }
    clipboard_format_cases::Bytes sixteen = clipboard_format_cases::dib(40, 1, 1, 16, 0);
    sixteen.resize(44, 0);
    CHECK(putRaw(owner, {{CF_DIB, sixteen}}));
    CHECK(readAs("image/png").is_null());

    // A PNG written goes on as a 32-bit bitmap and the PNG itself, and reads back unchanged.
    wcb::ClipboardItems image = wcb::prepareClipboardItems({{"format", "image/png"}, {"bytes", codec::Value::binary(png)}});
    CHECK(image.size() == 2 && image.format(0) == CF_DIBV5 && image.format(1) == wcb::pngFormat());
    CHECK(wcb::setClipboardItems(image, owner).contains("revision"));
    const codec::Value back = readAs("image/png");
    CHECK(back.contains("bytes") && back["bytes"].is_binary() &&
          clipboard_format_cases::Bytes(back["bytes"].get_binary()) == png);
    clipboard_format_cases::Bytes trailing = png;
    trailing.push_back(0);
    CHECK(wcb::prepareClipboardItems({{"format", "image/png"}, {"bytes", codec::Value::binary(trailing)}}).empty());
    // A "PNG" block read is cut at IEND; an animated one is refused even beside a bitmap.
    CHECK(putRaw(owner, {{wcb::pngFormat(), trailing}}));
    const codec::Value cut = readAs("image/png");
    CHECK(cut.contains("bytes") && cut["bytes"].is_binary() &&
          clipboard_format_cases::Bytes(cut["bytes"].get_binary()) == png);
    const clipboard_format_cases::Bytes animated = clipboard_format_cases::png([](auto& out) {
        clipboard_format_cases::chunk(out, "acTL", 8);
        clipboard_format_cases::chunk(out, "IDAT", 10);
    });
    CHECK(putRaw(owner, {{wcb::pngFormat(), animated}, {CF_DIB, bitmap}}));
    CHECK(readAs("image/png").is_null());

    // The largest image: 8192 x 2048 pixels, exactly the limit, converts both ways.
    {
        clipboard_format_cases::Bytes large = clipboard_format_cases::dib(40, 8192, -2048, 32, 0);
        large.resize(40 + std::size_t(8192) * 2048 * 4, 0x40);
        const clipboard_format_cases::Bytes largePng = wcb::dibToPng(large.data(), large.size());
        CHECK(!largePng.empty());
        CHECK(wcb::pngToDib(largePng.data(), largePng.size()).size() == 124 + large.size() - 40);
    }

    // File lists: an existing file is written with its drop effect and read back without
    // revision or owner; a folder, a network path, a second colon or five paths are refused.
    const std::wstring folder = tempFolder();
    const std::wstring file = emptyTempFile(L"zorv-clipboard-file.txt");
    const std::string path = narrow(file).value_or("");
    wcb::ClipboardItems files = wcb::prepareClipboardItems(
        {{"format", "application/x-zorv-local-files"}, {"paths", {path}}});
    CHECK(files.size() == 2 && files.format(0) == CF_HDROP && files.format(1) == wcb::dropEffectFormat());
    CHECK(wcb::setClipboardItems(files, owner).is_object());
    const codec::Value paths = wcb::readClipboard({{"formats", {"application/x-zorv-local-files", "text/plain"}}});
    CHECK(paths == codec::Value({{"format", "application/x-zorv-local-files"}, {"paths", {path}}}));
    const std::string folderPath = narrow(folder).value_or("");
    for (const codec::Value& refused :
         {codec::Value{folderPath}, codec::Value{"\\\\server\\share\\a.txt"},
          codec::Value{path + ":stream"}, codec::Value{path, path, path, path, path}})
        CHECK(wcb::prepareClipboardItems({{"format", "application/x-zorv-local-files"}, {"paths", refused}}).empty());
    DeleteFileW(file.c_str());
    CoUninitialize();
    std::printf("%s clipboard round trips\n", failures == before ? "PASS" : "FAIL");
}

// The clipboard jobs through the bridge: the write is prepared on a worker and put on the
// clipboard with the program's window as owner, the read answers it with its revision.
void clipboardJobs() {
    const int before = failures;
    BridgeOn<OpenUnelevatedDesktop> on;
    HostBridge& bridge = on.bridge;
    auto ask = [&](const std::string& method, const codec::Value& arguments) {
        std::optional<codec::Reply> out;
        bridge.handle(method, arguments, [&](codec::Reply reply) { out = std::move(reply); });
        const DWORD until = GetTickCount() + 3000;
        while (!out && GetTickCount() < until)
            pump(10);
        return out.value_or(codec::Reply::error("UNANSWERED", ""));
    };
    const codec::Value caps = ask("sessionCapabilities", nullptr).value;
    CHECK(caps["clipboardRevision"] == codec::Value(true) && caps["clipboardOwner"] == codec::Value(true));
    CHECK(caps["clipboardRead"] == codec::Value({"text/plain", "image/png"}));
    const codec::Value written =
        ask("sessionClipboardWrite", {{"format", "text/plain"}, {"text", "from the job"}}).value;
    CHECK(written.is_object() && written.value("ok", false) && written.contains("revision"));
    const codec::Value read = ask("sessionClipboardRead", {{"formats", {"text/plain"}}}).value;
    CHECK(read.value("text", "") == "from the job");
    CHECK(written.contains("revision") && read.value("revision", std::int64_t(0)) ==
                                              written["revision"].get<std::int64_t>());
    CHECK(ask("sessionClipboardRead", {{"formats", {"image/png"}}}).value.is_null());
    CHECK(ask("sessionClipboardWrite", {{"format", "text/plain"}, {"text", std::string("a\0b", 3)}})
              .value == codec::Value(false));
    // Copied files through the jobs: a file list is written and read back before the text it
    // replaced, without revision or owner; a folder is refused and the list stays.
    CHECK(caps["clipboardFiles"] == codec::Value(true));
    const std::wstring folder = tempFolder();
    const std::wstring file = emptyTempFile(L"zorv-clipboard-job.txt");
    const std::string path = narrow(file).value_or("");
    const codec::Value list = {{"format", "application/x-zorv-local-files"}, {"paths", {path}}};
    const codec::Value filesWritten = ask("sessionClipboardWrite", list).value;
    CHECK(filesWritten.is_object() && filesWritten.value("ok", false));
    const codec::Value filesFirst = {{"formats", {"application/x-zorv-local-files", "text/plain"}},
                                     {"maxFileBytes", 1000}};
    CHECK(ask("sessionClipboardRead", filesFirst).value == list);
    CHECK(ask("sessionClipboardWrite", {{"format", "application/x-zorv-local-files"},
                                        {"paths", {narrow(folder).value_or("")}}})
              .value == codec::Value(false));
    CHECK(ask("sessionClipboardRead", filesFirst).value == list);
    DeleteFileW(file.c_str());
    // Bad arguments are refused before any step.
    CHECK(ask("sessionClipboardShortcut", {{"operation", "cut"}, {"target", "t"}, {"revision", 1}})
              .value == codec::Value(false));
    CHECK(ask("sessionClipboardShortcut", {{"operation", "copy"}, {"target", "t"}, {"revision", 4294967296LL}})
              .value == codec::Value(false));
    CHECK(ask("sessionClipboardSelection", {{"target", ""}}).value.is_null());
    CHECK(ask("sessionClipboardMenuCopy", {{"click", 1}}).value.is_null());
    std::printf("%s clipboard jobs\n", failures == before ? "PASS" : "FAIL");
}

// The real shell lookup of the Program Files folder, read by the VPN client's path rules.
void programFilesLookup() {
    const int before = failures;
    const FolderLookup lookup = lookupProgramFiles();
    CHECK(lookup.folder.has_value());
    CHECK(lookup.error.empty());
    if (lookup.folder) {
        CHECK(lookup.folder->size() >= 3);
        CHECK((*lookup.folder)[1] == u':' && (*lookup.folder)[2] == u'\\');
        const std::u16string path = vpnClientPath(*lookup.folder);
        CHECK(path.ends_with(u"\\Brenik\\Zorv\\VPN\\zorv-vpn-client.exe"));
    }
    std::printf("%s program files lookup\n", failures == before ? "PASS" : "FAIL");
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    vaultCases();
    credentialShape();
    cancelWithoutRestart();
    // Input first: it types into a window of its own, and the setup launch below starts
    // another program that could take the focus.
    inputInjection();
    focusJobs();
    clipboardFormatTables();
    clipboardRoundTrips();
    clipboardJobs();
    startupRows();
    installedCopy();
    deviceKeyOnBCrypt();
    setupLaunch();
    entryArguments();
    programFilesLookup();
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
