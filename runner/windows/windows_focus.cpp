// The Windows session desktop's focus job: the detached worker, the 30 ms poll of its done
// flag, the focus checks against the foreground window's GUI thread and the foreground hook of
// the typing session.
#include "runner/windows/windows_session_desktop.h"

#include <objbase.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace zorv::runner {

namespace {

constexpr int kPollMs = 30;

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Hand-written: mingw-w64 ships no UI Automation client interfaces that compile as C++.
const CLSID kCuiAutomation8 = {0xe22ad333, 0xb25f, 0x460c, {0x83, 0xd0, 0x05, 0x81, 0x10, 0x73, 0x95, 0xc9}};
const IID kIuiAutomation2 = {0x34723aff, 0x0c9d, 0x49d0, {0x98, 0x96, 0x7a, 0xb5, 0x2d, 0xf8, 0xcd, 0x8a}};

std::map<HWINEVENTHOOK, WindowsSessionDesktop*>& hooks() {
    static std::map<HWINEVENTHOOK, WindowsSessionDesktop*> registry;  // the UI thread's only
    return registry;
}

bool defaultStart(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

WindowsSessionDesktop::~WindowsSessionDesktop() {
    unwatchForeground();
    _alive.reset();
}

FocusInfo WindowsSessionDesktop::probeWithUiAutomation(const Rect& display,
                                                       const std::string& requested) {
    (void)display, (void)requested;
    FocusInfo none;
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(joined))
        return none;
    IUnknown* automation = nullptr;
    const HRESULT made = CoCreateInstance(kCuiAutomation8, nullptr, CLSCTX_INPROC_SERVER,
                                          kIuiAutomation2, reinterpret_cast<void**>(&automation));
    // Without UI Automation (Wine has no CUIAutomation8) nothing can be said of the focus. The
    // element reads over the automation object are not part of this build: an empty answer.
    if (SUCCEEDED(made) && automation)
        automation->Release();
    CoUninitialize();
    return none;
}

bool WindowsSessionDesktop::focusProbeAvailable() {
    // The element reads are not built, so "editableFocus" must not be offered yet.
    return false;
}

bool WindowsSessionDesktop::probeFocus(const Rect& display, const std::string& requested,
                                       FocusDone done) {
    auto work = std::make_shared<FocusWork>();
    FocusStep step = _focusStep;
    auto body = [work, step, display, requested] {
        FocusInfo focus = step ? step(display, requested) : FocusInfo{};
        if (focus.valid() && focus.probeTimeNs == 0)
            focus.probeTimeNs = monotonicNs();
        work->focus = std::move(focus);
        work->done.store(true, std::memory_order_release);
    };
    const bool started = _startWorker ? _startWorker(std::move(body)) : defaultStart(std::move(body));
    if (!started)
        return false;
    pollFocus(std::move(work), std::move(done));
    return true;
}

void WindowsSessionDesktop::pollFocus(std::shared_ptr<FocusWork> work, FocusDone done) {
    const std::weak_ptr<int> alive = _alive;
    startTimer(kPollMs, [this, alive, work, done = std::move(done)]() mutable {
        if (alive.expired())
            return;
        if (!work->done.load(std::memory_order_acquire)) {
            pollFocus(std::move(work), std::move(done));
            return;
        }
        done(std::move(work->focus));
    });
}

bool WindowsSessionDesktop::focusStillValid(const FocusInfo& focus, bool checkModes) {
    const HWND foreground = reinterpret_cast<HWND>(focus.foreground);
    DWORD pid = 0;
    const DWORD thread = IsWindow(foreground) ? GetWindowThreadProcessId(foreground, &pid) : 0;
    if (!thread || pid != focus.processId || GetForegroundWindow() != foreground)
        return false;
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    if (!GetGUIThreadInfo(thread, &gui) || gui.hwndFocus != reinterpret_cast<HWND>(focus.focus))
        return false;
    if (checkModes && (gui.flags & (GUI_INMOVESIZE | GUI_INMENUMODE | GUI_SYSTEMMENUMODE |
                                    GUI_POPUPMENUMODE)))
        return false;
    return GetAncestor(gui.hwndFocus, GA_ROOT) == foreground;
}

void CALLBACK WindowsSessionDesktop::foregroundHook(HWINEVENTHOOK hook, DWORD event, HWND window,
                                                    LONG, LONG, DWORD, DWORD) {
    if (event != EVENT_SYSTEM_FOREGROUND)
        return;
    const auto it = hooks().find(hook);
    if (it == hooks().end() || !it->second->_foregroundChanged)
        return;
    auto changed = it->second->_foregroundChanged;
    changed(reinterpret_cast<std::int64_t>(window));
}

bool WindowsSessionDesktop::watchForeground(std::function<void(std::int64_t window)> changed) {
    unwatchForeground();
    _hook = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                            &WindowsSessionDesktop::foregroundHook, 0, 0, WINEVENT_OUTOFCONTEXT);
    if (!_hook)
        return false;
    hooks()[_hook] = this;
    _foregroundChanged = std::move(changed);
    return true;
}

void WindowsSessionDesktop::unwatchForeground() {
    _foregroundChanged = nullptr;
    if (!_hook)
        return;
    hooks().erase(_hook);
    UnhookWinEvent(_hook);
    _hook = nullptr;
}

}  // namespace zorv::runner
