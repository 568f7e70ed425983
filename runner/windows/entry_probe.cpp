// zorv_entry_probe.exe: the Windows entry with a plain Win32 window in place of the Qt window
// host, for tests under Wine. It prints one JSON line per event on its standard output:
//   the app's arguments as a JSON list, first;
//   {"window": [x, y, width, height], "dpi": N}: where the main window was placed;
//   {"hostAgent": [arguments]} in host-agent mode (exit code 3);
//   {"event": "show"} when a second start asks for the window;
//   {"update": {...}} the reply of a tray update when ZORV_PROBE_TRAY is "active";
//   {"event": "panic"} / {"event": "stop"} from the hot key and the tray's stop item;
//   {"call": METHOD, "reply": {...}} for each [METHOD, ARGUMENTS] of the JSON list in
//   ZORV_PROBE_CALLS, answered by the host bridge over the Windows backends (the BCrypt key
//   store, as Wine refuses persisted keys); "$rect" prints the window's rectangle instead;
//   {"event": "end"} before it exits, after ZORV_PROBE_MS milliseconds (default 10000).
#include <windows.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "runner/core/host_bridge.h"
#include "runner/core/tray_shell.h"
#include "runner/windows/credential_manager_store.h"
#include "runner/windows/ncrypt_key_store.h"
#include "runner/windows/registry_startup_store.h"
#include "runner/windows/win32_window_host.h"
#include "runner/windows/windows_restart_backend.h"
#include "runner/windows/windows_setup_platform.h"
#include "runner/windows/entry.h"
#include "runner/windows/win32_window.h"
#include "runner/windows/windows_tray.h"

namespace {

using Json = nlohmann::ordered_json;

// Taken before the entry attaches a console, which may change the standard handles.
const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);

void print(const Json& line) {
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    DWORD written = 0;
    WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

UINT number(const wchar_t* name, UINT fallback) {
    wchar_t value[32];
    const DWORD length = GetEnvironmentVariableW(name, value, 32);
    return length > 0 && length < 32 ? static_cast<UINT>(_wtoi(value)) : fallback;
}

class ProbeWindow : public zorv::runner::WindowMode, public zorv::runner::Win32Window {
public:
    bool create(std::vector<std::string> arguments, bool startup) override {
        print(Json(arguments));
        if (!openWindow(L"Zorv Remote", {10, 10}, {1280, 720})) {
            return false;
        }
        quitWhenClosed(true);
        // A start by the autostart entry stays minimised and never takes the foreground.
        if (startup) {
            ShowWindow(handle(), SW_SHOWMINNOACTIVE);
        } else {
            showNormal();
        }
        RECT frame{};
        GetWindowRect(handle(), &frame);
        print({{"window", {frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top}},
               {"dpi", monitorDpi({10, 10})}});
        wchar_t tray[16] = {};
        GetEnvironmentVariableW(L"ZORV_PROBE_TRAY", tray, 16);
        if (std::wstring(tray) == L"active") {
            zorv::runner::TrayOptions options;
            options.visible = true;
            options.active = true;
            options.status = "Sharing with Help Desk";
            options.stopLabel = "Stop sharing";
            print({{"update", _shell->update(options)}, {"icon", _shell->iconAdded()}});
        }
        runCalls();
        SetTimer(handle(), 1, number(L"ZORV_PROBE_MS", 10000), nullptr);
        return true;
    }

    void runCalls() {
        std::string text;
        if (const DWORD length = GetEnvironmentVariableA("ZORV_PROBE_CALLS", nullptr, 0)) {
            text.resize(length);
            text.resize(GetEnvironmentVariableA("ZORV_PROBE_CALLS", text.data(), length));
        }
        const Json calls = Json::parse(text, nullptr, false);
        if (!calls.is_array()) {
            return;
        }
        using namespace zorv::runner;
        Win32WindowHost host(handle(), [this] { _shell->showWindow(); });
        CredentialManagerStore credentials;
        CredentialVault vault(credentials);
        WindowsRestartBackend restartBackend;
        SystemRestart restart(restartBackend);
        RegistryStartupStore startupStore;
        StartupRegistry startup(startupStore);
        WindowsSetupPlatform setupPlatform(pinnedSetupSigner());
        HostSetupLauncher setup(setupPlatform);
        BCryptKeyStore keys;
        DeviceKey deviceKey(keys);
        HostBridge bridge(host, vault, restart);
        bridge.setServices({_shell.get(), &startup, &setup, &deviceKey});
        for (const Json& call : calls) {
            const std::string method = call.at(0).get<std::string>();
            if (method == "$rect") {
                RECT frame{};
                GetWindowRect(handle(), &frame);
                print({{"rect", {frame.left, frame.top, frame.right - frame.left,
                                 frame.bottom - frame.top}}});
                continue;
            }
            bridge.handle(method, call.size() > 1 ? call[1] : Json(), [&](zorv::codec::Reply r) {
                Json reply = Json::object();
                if (r.isSuccess()) {
                    reply["value"] = r.value;
                } else if (r.isError()) {
                    reply["error"] = {{"code", r.code}, {"message", r.message}};
                } else {
                    reply["notImplemented"] = true;
                }
                print({{"call", method}, {"reply", reply}});
            });
        }
    }

    int run() override {
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return 0;
    }

    ~ProbeWindow() override { destroy(); }

protected:
    bool afterCreate() override {
        _tray = std::make_unique<zorv::runner::WindowsTray>(handle());
        _shell = std::make_unique<zorv::runner::TrayShell>(
            *_tray, [] { print({{"event", "stop"}}); }, [] { print({{"event", "panic"}}); });
        _tray->setShell(_shell.get());
        _showMessage = RegisterWindowMessageW(zorv::runner::WindowsTray::kShowMessage);
        return true;
    }

    void beforeDestroy() override {
        _shell.reset();
        _tray.reset();
    }

    LRESULT windowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        if (_showMessage && message == _showMessage) {
            print({{"event", "show"}});
        }
        LRESULT result = 0;
        if (_tray && _tray->handleMessage(message, wParam, lParam, result)) {
            return result;
        }
        if (message == WM_TIMER) {
            print({{"event", "end"}});
            DestroyWindow(window);
            return 0;
        }
        return Win32Window::windowMessage(window, message, wParam, lParam);
    }

private:
    UINT _showMessage = 0;
    std::unique_ptr<zorv::runner::WindowsTray> _tray;
    std::unique_ptr<zorv::runner::TrayShell> _shell;
};

}  // namespace

std::unique_ptr<zorv::runner::WindowMode> zorvWindowMode() {
    return std::make_unique<ProbeWindow>();
}

int zorvHostAgentMode(std::vector<std::string> arguments) {
    print({{"hostAgent", arguments}});
    return 3;
}
