// The Windows session desktop's job workers: each slow step runs on a detached thread in the
// multithreaded COM apartment, then posts the job-done message to the program's message-only
// window; this thread completes the job from that message or, should it be lost, from the
// 30 ms poll of the done flag. The clipboard steps and the owner checks of the guarded jobs.
#include <objbase.h>

#include <system_error>
#include <thread>

#include "runner/windows/windows_session_desktop.h"

namespace zorv::runner {

namespace {

constexpr int kPollMs = 30;
constexpr wchar_t kWindowClass[] = L"ZorvSessionDesktop";

bool defaultStart(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

SessionDesktop::WindowOwner ownerOf(HWND window) {
    SessionDesktop::WindowOwner owner;
    const HWND root = window ? GetAncestor(window, GA_ROOTOWNER) : nullptr;
    DWORD pid = 0;
    if (root && GetWindowThreadProcessId(root, &pid)) {
        owner.root = reinterpret_cast<std::int64_t>(root);
        owner.processId = pid;
    }
    return owner;
}

}  // namespace

WindowsSessionDesktop::~WindowsSessionDesktop() {
    unwatchForeground();
    _alive.reset();
    // A worker still running keeps its own share of the work; its message finds no window.
    for (auto& [id, running] : _running)
        running.work->cancelled.store(true);
    _running.clear();
    if (_window)
        DestroyWindow(_window);
}

HWND WindowsSessionDesktop::window() {
    if (_window)
        return _window;
    static const ATOM registered = [] {
        WNDCLASSW kind{};
        kind.lpfnWndProc = &WindowsSessionDesktop::windowProc;
        kind.hInstance = GetModuleHandleW(nullptr);
        kind.lpszClassName = kWindowClass;
        return RegisterClassW(&kind);
    }();
    if (!registered)
        return nullptr;
    _window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (_window)
        SetWindowLongPtrW(_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return _window;
}

LRESULT CALLBACK WindowsSessionDesktop::windowProc(HWND window, UINT message, WPARAM wParam,
                                                   LPARAM lParam) {
    if (message == kJobDoneMessage) {
        if (auto* self = reinterpret_cast<WindowsSessionDesktop*>(
                GetWindowLongPtrW(window, GWLP_USERDATA)))
            self->completeDone();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool WindowsSessionDesktop::startWork(Step step, Complete complete) {
    auto work = std::make_shared<Work>();
    const HWND notify = window();
    auto usable = _workerDesktop;
    auto body = [work, step = std::move(step), usable, notify] {
        const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(joined)) {
            if (!usable || usable())
                step(*work);
            CoUninitialize();
        }
        work->done.store(true, std::memory_order_release);
        if (notify)
            PostMessageW(notify, kJobDoneMessage, 0, 0);
    };
    const std::uint64_t id = ++_lastWork;
    _running[id] = Running{work, std::move(complete)};
    const bool started =
        _startWorker ? _startWorker(std::move(body)) : defaultStart(std::move(body));
    if (!started) {
        _running.erase(id);
        return false;
    }
    poll(id);
    return true;
}

void WindowsSessionDesktop::poll(std::uint64_t id) {
    const std::weak_ptr<int> alive = _alive;
    startTimer(kPollMs, [this, alive, id] {
        if (alive.expired())
            return;
        const auto it = _running.find(id);
        if (it == _running.end())
            return;  // completed from the job-done message
        if (!it->second.work->done.load(std::memory_order_acquire)) {
            poll(id);
            return;
        }
        Running running = std::move(it->second);
        _running.erase(it);
        running.complete(*running.work);
    });
}

void WindowsSessionDesktop::completeDone() {
    for (auto it = _running.begin(); it != _running.end();) {
        if (!it->second.work->done.load(std::memory_order_acquire)) {
            ++it;
            continue;
        }
        Running running = std::move(it->second);
        it = _running.erase(it);
        running.complete(*running.work);
        // The completion may have started or ended other work.
        it = _running.begin();
    }
}

// ---- clipboard jobs ----

void WindowsSessionDesktop::readClipboard(std::vector<std::string> formats, bool metadataOnly,
                                          JobDone done) {
    codec::Value arguments = codec::Value::object();
    arguments["formats"] = std::move(formats);
    arguments["metadataOnly"] = metadataOnly;
    const bool started = startWork(
        [arguments](Work& work) { work.result = windows_clipboard::readClipboard(arguments); },
        [done](Work& work) { done(std::move(work.result)); });
    if (!started)
        done(nullptr);
}

void WindowsSessionDesktop::writeClipboard(codec::Value item, JobDone done) {
    const std::weak_ptr<int> alive = _alive;
    const bool started = startWork(
        [item = std::move(item)](Work& work) {
            work.items = windows_clipboard::prepareClipboardItems(item);
        },
        [this, alive, done](Work& work) {
            if (alive.expired() || work.cancelled.load()) {
                done(false);
                return;
            }
            done(windows_clipboard::setClipboardItems(work.items, window()));
        });
    if (!started)
        done(false);
}

void WindowsSessionDesktop::cancelClipboardJob() {
    for (auto& [id, running] : _running)
        running.work->cancelled.store(true);
}

std::uint32_t WindowsSessionDesktop::clipboardSequence() {
    return GetClipboardSequenceNumber();
}

bool WindowsSessionDesktop::clipboardOwnedHere() {
    return _window && GetClipboardOwner() == _window;
}

bool WindowsSessionDesktop::clipboardChangedBy(std::uint32_t processId, std::uint32_t sequence) {
    return windows_clipboard::clipboardChangedBy(processId, sequence);
}

SessionDesktop::WindowOwner WindowsSessionDesktop::windowAt(std::int32_t x, std::int32_t y) {
    return ownerOf(WindowFromPoint(POINT{x, y}));
}

SessionDesktop::WindowOwner WindowsSessionDesktop::foregroundOwner() {
    return ownerOf(GetForegroundWindow());
}

}  // namespace zorv::runner
