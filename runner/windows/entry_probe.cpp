// zorv_entry_probe.exe: the Windows entry with a plain Win32 window in place of the Qt window
// host, for tests under Wine. It prints one JSON line per event on its standard output:
//   the app's arguments as a JSON list, first;
//   {"hostAgent": [arguments]} in host-agent mode (exit code 3);
//   {"event": "show"} when a second start asks for the window;
//   {"update": {...}} the reply of a tray update when ZORV_PROBE_TRAY is "active";
//   {"event": "panic"} / {"event": "stop"} from the hot key and the tray's stop item;
//   {"event": "end"} before it exits, after ZORV_PROBE_MS milliseconds (default 10000).
#include <windows.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "runner/core/tray_shell.h"
#include "runner/windows/entry.h"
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

class ProbeWindow : public zorv::runner::WindowMode {
public:
    bool create(std::vector<std::string> arguments, bool startup) override {
        print(Json(arguments));
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &ProbeWindow::procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"ZorvEntryProbe";
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        RegisterClassW(&windowClass);
        _window = CreateWindowExW(0, L"ZorvEntryProbe", L"Zorv Remote", WS_OVERLAPPEDWINDOW, 10,
                                  10, 1280, 720, nullptr, nullptr, windowClass.hInstance, this);
        if (!_window) {
            return false;
        }
        zorv::runner::applyTitleBarTheme(_window);
        _tray = std::make_unique<zorv::runner::WindowsTray>(_window);
        _shell = std::make_unique<zorv::runner::TrayShell>(
            *_tray, [] { print({{"event", "stop"}}); }, [] { print({{"event", "panic"}}); });
        _tray->setShell(_shell.get());
        _showMessage = RegisterWindowMessageW(zorv::runner::WindowsTray::kShowMessage);
        ShowWindow(_window, startup ? SW_SHOWMINNOACTIVE : SW_SHOWNORMAL);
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
        SetTimer(_window, 1, number(L"ZORV_PROBE_MS", 10000), nullptr);
        return true;
    }

    int run() override {
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return 0;
    }

    ~ProbeWindow() override {
        _shell.reset();
        _tray.reset();
        if (_window) {
            DestroyWindow(_window);
        }
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<ProbeWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self) {
            return DefWindowProcW(window, message, wParam, lParam);
        }
        if (self->_showMessage && message == self->_showMessage) {
            print({{"event", "show"}});
        }
        LRESULT result = 0;
        if (self->_tray && self->_tray->handleMessage(message, wParam, lParam, result)) {
            return result;
        }
        switch (message) {
            case WM_DWMCOLORIZATIONCOLORCHANGED:
                zorv::runner::applyTitleBarTheme(window);
                return 0;
            case WM_TIMER:
                print({{"event", "end"}});
                DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                self->_shell.reset();
                self->_tray.reset();
                self->_window = nullptr;
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    HWND _window = nullptr;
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
