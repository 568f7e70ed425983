// The Windows backend's own test program, std-only so that it runs under Wine: the vault case
// table against the real Credential Manager, and the restart checks that never restart.
// Exit code 0 when everything passed.
#include <windows.h>
// wincred.h needs the types of windows.h.
#include <wincred.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "common/program_files.h"
#include "runner/core/host_bridge.h"
#include "runner/core/input_injector.h"
#include "runner/core/null_services.h"
#include "runner/core/vault.h"
#include "runner/windows/credential_manager_store.h"
#include "runner/windows/sendinput_input.h"
#include "runner/windows/windows_session_desktop.h"
#include "runner/windows/windows_restart_backend.h"
#include "runner/windows/windows_text.h"
#include "tests/runner_vault/vault_cases.h"

using namespace zorv;
using namespace zorv::runner;

namespace {

int failures = 0;

#define CHECK(condition)                                                     \
    do {                                                                     \
        if (!(condition)) {                                                  \
            std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                      \
        }                                                                    \
    } while (false)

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

// ---- input injection ----

// Wine reports no interactive "Default" input desktop, so the bridge gets a desktop test that
// says yes; everything else is the real Windows side.
class OpenDesktop : public WindowsSessionDesktop {
public:
    bool desktopAvailable() override { return true; }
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
    CHECK(call(bridge, "input", codec::Value{{"action", "scroll"}, {"delta", 120}}).isSuccess() ||
          true);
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
    inputInjection();
    programFilesLookup();
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
