// The Windows session desktop's focus job (its step runs on a job worker), the focus checks
// against the foreground window's GUI thread and the foreground hook of the typing session.
#include "runner/windows/windows_session_desktop.h"

#include <objbase.h>

#include <chrono>

namespace zorv::runner {

namespace {

// The steady clock does not jump when the system time is set, so differences between two of these
// values stay meaningful.
std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A WinEvent callback receives no user pointer, so the hook handle is the only way back to the
// object that set it.
std::map<HWINEVENTHOOK, WindowsSessionDesktop*>& hooks() {
    static std::map<HWINEVENTHOOK, WindowsSessionDesktop*> registry;  // the UI thread's only
    return registry;
}

}  // namespace

bool WindowsSessionDesktop::focusProbeAvailable() {
    return true;
}

bool WindowsSessionDesktop::probeFocus(const Rect& display, const std::string& requested,
                                       FocusDone done) {
    // The worker gets its own copy of the step and so does not touch this object from another
    // thread.
    FocusStep step = _focusStep;
    return startWork(
        [step, display, requested](Work& work) {
            FocusInfo focus = step ? step(display, requested) : FocusInfo{};
            // A valid result without a time is stamped on the worker, right after the step; a time
            // set by the step is kept.
            if (focus.valid() && focus.probeTimeNs == 0)
                focus.probeTimeNs = monotonicNs();
            work.focus = std::move(focus);
        },
        [done = std::move(done)](Work& work) { done(std::move(work.focus)); });
}

bool WindowsSessionDesktop::focusStillValid(const FocusInfo& focus, bool checkModes) {
    return focusStillValidNow(focus, checkModes);
}

bool WindowsSessionDesktop::focusStillValidNow(const FocusInfo& focus, bool checkModes) {
    const HWND foreground = reinterpret_cast<HWND>(focus.foreground);
    DWORD pid = 0;
    // A window handle can be reused after its window is gone, so the process id is compared as
    // well as the handle.
    const DWORD thread = IsWindow(foreground) ? GetWindowThreadProcessId(foreground, &pid) : 0;
    if (!thread || pid != focus.processId || GetForegroundWindow() != foreground)
        return false;
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    if (!GetGUIThreadInfo(thread, &gui) || gui.hwndFocus != reinterpret_cast<HWND>(focus.focus))
        return false;
    // An open menu or a window being moved can take the input although the focused window is
    // unchanged.
    if (checkModes && (gui.flags & (GUI_INMOVESIZE | GUI_INMENUMODE | GUI_SYSTEMMENUMODE |
                                    GUI_POPUPMENUMODE)))
        return false;
    // The focused window must belong to the foreground window's own tree. With no focus on either
    // side the comparison above passes, but the root is then null and this one fails.
    return GetAncestor(gui.hwndFocus, GA_ROOT) == foreground;
}

void CALLBACK WindowsSessionDesktop::foregroundHook(HWINEVENTHOOK hook, DWORD event, HWND window,
                                                    LONG, LONG, DWORD, DWORD) {
    if (event != EVENT_SYSTEM_FOREGROUND)
        return;
    const auto it = hooks().find(hook);
    if (it == hooks().end() || !it->second->_foregroundChanged)
        return;
    // The copy keeps the function alive if it calls unwatchForeground, which clears the member
    // during the call.
    auto changed = it->second->_foregroundChanged;
    changed(reinterpret_cast<std::int64_t>(window));
}

bool WindowsSessionDesktop::watchForeground(std::function<void(std::int64_t window)> changed) {
    // An object holds one hook; without this a second call would overwrite the handle and the
    // first hook could not be removed.
    unwatchForeground();
    _hook = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                            &WindowsSessionDesktop::foregroundHook, 0, 0, WINEVENT_OUTOFCONTEXT);
    if (!_hook)
        return false;
    // Out-of-context events arrive through this thread's message loop, so none can come before
    // this entry exists.
    hooks()[_hook] = this;
    _foregroundChanged = std::move(changed);
    return true;
}

void WindowsSessionDesktop::unwatchForeground() {
    _foregroundChanged = nullptr;
    if (!_hook)
        return;
    // UnhookWinEvent has to run on the thread that set the hook.
    hooks().erase(_hook);
    UnhookWinEvent(_hook);
    _hook = nullptr;
}

}  // namespace zorv::runner
