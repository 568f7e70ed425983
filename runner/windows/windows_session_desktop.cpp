/*
 * Answers what the session looks like at this moment: which displays are attached, whether the
 * user's normal desktop takes input, and how the foreground window's integrity compares with this
 * process's. Each answer is read afresh from Windows and nothing is cached, so it can be out of
 * date as soon as it is returned. Queries about the foreground window return an empty or negative
 * result when a step fails, while the elevation check answers true. One-shot timers share a static
 * map and need a message loop on the thread that started them.
 */
#include "runner/windows/windows_session_desktop.h"

#include <wtsapi32.h>

#include <string>
#include <vector>

namespace zorv::runner {

namespace {

std::string narrow(const wchar_t* text) {
    // The length -1 makes the size include the terminator: "ab" gives 3 and a string of 2. A size
    // of 1 is an empty text and 0 a failed conversion, and both return an empty string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

bool desktopNamed(HDESK desktop, const wchar_t* name) {
    if (!desktop)
        return false;
    wchar_t buffer[256] = {};
    DWORD needed = 0;
    // One character less than the buffer is offered, so the zeroed last one always ends the name.
    if (!GetUserObjectInformationW(desktop, UOI_NAME, buffer, sizeof(buffer) - sizeof(wchar_t),
                                   &needed))
        return false;
    return std::wstring(buffer) == name;
}

bool sessionActive() {
    WTS_CONNECTSTATE_CLASS* state = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                     WTSConnectState, reinterpret_cast<LPWSTR*>(&state), &bytes) ||
        !state)
        return false;
    // A disconnected session reports another state and so counts as not active. The value is read
    // before its memory is freed.
    const bool active = *state == WTSActive;
    WTSFreeMemory(state);
    return active;
}

// False also when there is no foreground window or its process cannot be opened or named.
bool credentialBrokerInFront() {
    const HWND window = GetForegroundWindow();
    DWORD pid = 0;
    if (!window || !GetWindowThreadProcessId(window, &pid) || pid == 0)
        return false;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return false;
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    const bool named = QueryFullProcessImageNameW(process, 0, path, &size);
    CloseHandle(process);
    if (!named)
        return false;
    std::wstring image(path);
    const auto slash = image.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        image = image.substr(slash + 1);
    // Only the file name is compared, without regard to case, so the folder plays no part.
    return _wcsicmp(image.c_str(), L"CredentialUIBroker.exe") == 0;
}

}  // namespace

std::optional<std::uint32_t> WindowsSessionDesktop::integrityOf(HANDLE token) {
    DWORD size = 0;
    // This first call is expected to fail; it only reports how large the buffer must be.
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    if (size <= 15)
        return std::nullopt;
    std::vector<std::uint8_t> buffer(size, 0);
    if (!GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size))
        return std::nullopt;
    // The SID pointer in the label points into `buffer`, which must outlive every use of it.
    const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
    PSID sid = label->Label.Sid;
    if (!sid || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) < 1)
        return std::nullopt;
    return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
}

bool WindowsSessionDesktop::isElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return true;
    // The values start at the strict answer (elevated, with UI access), and a failed query stops
    // the chain, so false needs every read to succeed.
    bool elevated = true;
    TOKEN_ELEVATION elevation{};
    DWORD uiAccess = 1;
    DWORD size = 0;
    if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
        elevation.TokenIsElevated == 0 &&
        GetTokenInformation(token, TokenUIAccess, &uiAccess, sizeof uiAccess, &size) &&
        uiAccess == 0) {
        const auto integrity = integrityOf(token);
        // 0x3000 is the high integrity level: a medium process at 0x2000 passes as not elevated,
        // while 0x3000 and above do not.
        elevated = !integrity || *integrity >= 0x3000;
    }
    CloseHandle(token);
    return elevated;
}

bool WindowsSessionDesktop::elevated() {
    return isElevated();
}

// Detached adapters are listed too, because the position in the result has to equal the adapter
// index.
std::vector<SessionDesktop::Display> WindowsSessionDesktop::displays() {
    std::vector<Display> out;
    for (DWORD index = 0; index < 256; ++index) {
        DISPLAY_DEVICEW adapter{};
        adapter.cb = sizeof adapter;
        if (!EnumDisplayDevicesW(nullptr, index, &adapter, 0))
            break;
        Display display;
        display.attached = false;
        display.primary = (adapter.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0;
        DEVMODEW mode{};
        mode.dmSize = sizeof mode;
        if ((adapter.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) &&
            EnumDisplaySettingsExW(adapter.DeviceName, ENUM_CURRENT_SETTINGS, &mode, 0) &&
            mode.dmPelsWidth != 0 && mode.dmPelsHeight != 0) {
            // Windows gives position and size, the rectangle needs edges: 1920 by 1080 at (1920,
            // 0) becomes (1920, 0, 3840, 1080).
            const RECT rect{mode.dmPosition.x, mode.dmPosition.y,
                            mode.dmPosition.x + LONG(mode.dmPelsWidth),
                            mode.dmPosition.y + LONG(mode.dmPelsHeight)};
            MONITORINFOEXW info{};
            info.cbSize = sizeof info;
            // The monitor found must name the same adapter and cover exactly the same rectangle.
            // If the layout changes between the calls, the display stays marked as detached
            // instead of carrying mixed data.
            const HMONITOR monitor = MonitorFromRect(&rect, MONITOR_DEFAULTTONULL);
            if (monitor && GetMonitorInfoW(monitor, &info) &&
                std::wstring(info.szDevice) == adapter.DeviceName &&
                EqualRect(&info.rcMonitor, &rect)) {
                DISPLAY_DEVICEW first{};
                first.cb = sizeof first;
                // The identity joins the adapter's key with the interface name of its first
                // monitor, so another monitor on the same adapter gives another identity. Without
                // a monitor it ends after the bar.
                std::wstring identity = std::wstring(adapter.DeviceKey) + L"|";
                if (EnumDisplayDevicesW(adapter.DeviceName, 0, &first,
                                        EDD_GET_DEVICE_INTERFACE_NAME))
                    identity += first.DeviceID;
                display.deviceName = narrow(identity.c_str());
                display.rect = {rect.left, rect.top, rect.right, rect.bottom};
                display.attached = true;
            }
        }
        out.push_back(std::move(display));
    }
    return out;
}

bool WindowsSessionDesktop::desktopAvailable() {
    return attendedDesktopAvailable();
}

bool WindowsSessionDesktop::attendedDesktopAvailable() {
    if (!sessionActive())
        return false;
    // The handle from GetThreadDesktop must not be closed, unlike the one from OpenInputDesktop
    // below.
    if (!desktopNamed(GetThreadDesktop(GetCurrentThreadId()), L"Default"))
        return false;
    // On the lock screen or a secure elevation prompt another desktop has the input, so opening it
    // fails or its name differs. A credential prompt can appear on the normal desktop, which is
    // why it is tested separately.
    const HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    const bool named = desktopNamed(input, L"Default");
    if (input)
        CloseDesktop(input);
    return named && !credentialBrokerInFront();
}

// No value means the comparison could not be made, which callers must keep apart from false.
std::optional<bool> WindowsSessionDesktop::foregroundElevated() {
    const HWND window = GetForegroundWindow();
    DWORD pid = 0;
    if (!window || !GetWindowThreadProcessId(window, &pid) || pid == 0)
        return std::nullopt;
    if (pid == GetCurrentProcessId())
        return false;
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own))
        return std::nullopt;
    const auto mine = integrityOf(own);
    CloseHandle(own);
    if (!mine)
        return std::nullopt;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return std::nullopt;
    std::optional<bool> result;
    HANDLE token = nullptr;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        const auto theirs = integrityOf(token);
        // The foreground may have changed while the tokens were read, and the result would then
        // describe the wrong window. Equal levels give false; 0x2000 here against 0x3000 there
        // gives true.
        if (theirs && GetForegroundWindow() == window)
            result = *mine < *theirs;
        CloseHandle(token);
    }
    CloseHandle(process);
    return result;
}

SessionDesktop::Foreground WindowsSessionDesktop::foreground(const std::optional<Rect>& approved) {
    Foreground out;
    const HWND window = GetForegroundWindow();
    out.windowId = reinterpret_cast<std::int64_t>(window);
    if (approved && window) {
        const RECT rect{approved->left, approved->top, approved->right, approved->bottom};
        // With DEFAULTTONULL a rectangle or window that is on no monitor gives null and so no
        // match, instead of the nearest monitor.
        const HMONITOR display = MonitorFromRect(&rect, MONITOR_DEFAULTTONULL);
        const HMONITOR focused = MonitorFromWindow(window, MONITOR_DEFAULTTONULL);
        out.onApprovedDisplay = display && focused && display == focused;
    }
    return out;
}

// The timer callback receives only an id, so the function to run is looked up here. The map
// belongs to no single object.
std::map<UINT_PTR, std::function<void()>>& WindowsSessionDesktop::timers() {
    static std::map<UINT_PTR, std::function<void()>> pending;
    return pending;
}

void CALLBACK WindowsSessionDesktop::fired(HWND, UINT, UINT_PTR id, DWORD) {
    // Windows timers repeat until they are killed, so this makes each one fire once.
    KillTimer(nullptr, id);
    auto& pending = timers();
    const auto it = pending.find(id);
    if (it == pending.end())
        return;
    // The function is moved out and its entry erased before the call, because it may start another
    // timer and change the map.
    std::function<void()> fire = std::move(it->second);
    pending.erase(it);
    fire();
}

void WindowsSessionDesktop::startTimer(int ms, std::function<void()> fire) {
    const UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(ms), &WindowsSessionDesktop::fired);
    // The timer is delivered by this thread's message loop, so the entry is in place before it can
    // fire.
    if (id != 0)
        timers()[id] = std::move(fire);
}

}  // namespace zorv::runner
