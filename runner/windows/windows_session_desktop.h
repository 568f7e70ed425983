// The Windows program's session desktop: the displays as the adapters Windows lists (source id =
// adapter index), whether the attended desktop takes input, the integrity of the foreground
// window against this process's, and the slow steps of the session jobs (focus probe, clipboard
// reads and prepared writes), each on a detached worker in the multithreaded COM apartment. The
// worker posts the job-done message to a message-only window of this program, which also owns
// the clipboard writes; a 30 ms poll of the done flag stands behind the message.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "runner/core/host_bridge.h"
#include "runner/windows/windows_clipboard.h"

namespace zorv::runner {

class WindowsSessionDesktop : public SessionDesktop {
public:
    bool elevated() override;
    std::vector<Display> displays() override;
    bool desktopAvailable() override;
    std::optional<bool> foregroundElevated() override;
    Foreground foreground(const std::optional<Rect>& approved) override;
    bool clipboardOwnerKnown() override { return true; }
    // A thread timer: it fires from this thread's message loop.
    void startTimer(int ms, std::function<void()> fire) override;
    void readClipboard(std::vector<std::string> formats, bool metadataOnly, JobDone done) override;
    // Prepared on the worker, put on the clipboard on this thread with the program's window as
    // owner.
    void writeClipboard(codec::Value item, JobDone done) override;
    void cancelClipboardJob() override;
    std::uint32_t clipboardSequence() override;
    bool clipboardOwnedHere() override;
    bool clipboardChangedBy(std::uint32_t processId, std::uint32_t sequence) override;
    bool selectionAvailable() override { return true; }
    // Dropped-file lists (CF_HDROP) are read and written by the clipboard formats.
    bool clipboardFilesAvailable() override { return true; }
    WindowOwner windowAt(std::int32_t x, std::int32_t y) override;
    WindowOwner foregroundOwner() override;
    // The owner of this program's clipboard writes and the receiver of the job-done message.
    HWND window();
    static constexpr UINT kJobDoneMessage = 0x8313;

    // The focus probe runs as a job on a detached worker thread in the multithreaded COM
    // apartment; the main thread polls its done flag every 30 ms and answers from there.
    bool probeFocus(const Rect& display, const std::string& requested, FocusDone done) override;
    bool focusProbeAvailable() override;
    bool focusStillValid(const FocusInfo& focus, bool checkModes) override;
    // The same check from any thread.
    static bool focusStillValidNow(const FocusInfo& focus, bool checkModes);
    // EVENT_SYSTEM_FOREGROUND, out of context, for all processes.
    bool watchForeground(std::function<void(std::int64_t window)> changed) override;
    void unwatchForeground() override;

    // A job's slow step on its worker; a test program may give a step of its own.
    using FocusStep = std::function<FocusInfo(const Rect& display, const std::string& requested)>;
    void setFocusStep(FocusStep step) { _focusStep = std::move(step); }
    // Starts `body` on a detached thread; false when the system refuses one.
    using WorkerStart = std::function<bool(std::function<void()> body)>;
    void setWorkerStart(WorkerStart start) { _startWorker = std::move(start); }
    // The desktop test a worker runs before its step (a step on an unusable desktop does
    // nothing); a test program may give its own.
    void setWorkerDesktopTest(std::function<bool()> test) { _workerDesktop = std::move(test); }
    // The real step: UI Automation's focused element (CUIAutomation8) on this desktop.
    static FocusInfo probeWithUiAutomation(const Rect& display, const std::string& requested);
    // The attended desktop takes input (any thread).
    static bool attendedDesktopAvailable();
    WindowsSessionDesktop() = default;
    WindowsSessionDesktop(const WindowsSessionDesktop&) = delete;
    WindowsSessionDesktop& operator=(const WindowsSessionDesktop&) = delete;
    ~WindowsSessionDesktop() override;

    // The mandatory integrity level (the last sub-authority of the label) of a token.
    static std::optional<std::uint32_t> integrityOf(HANDLE token);
    // Fails closed: true when this process's elevation, UI access or integrity cannot be read.
    static bool isElevated();

private:
    // One job's slow step, shared with its worker: the worker writes focus, items and result,
    // then sets done (release order); this thread reads them only after seeing done.
    struct Work {
        std::atomic<bool> done{false};
        std::atomic<bool> cancelled{false};
        FocusInfo focus;
        windows_clipboard::ClipboardItems items;
        codec::Value result;
    };
    using Step = std::function<void(Work& work)>;
    using Complete = std::function<void(Work& work)>;
    // Runs `step` on a worker and `complete` on this thread once it is done; false when no
    // worker could start.
    bool startWork(Step step, Complete complete);
    void poll(std::uint64_t id);
    // Completes every work whose worker is done.
    void completeDone();
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static void CALLBACK foregroundHook(HWINEVENTHOOK hook, DWORD event, HWND window, LONG, LONG,
                                        DWORD, DWORD);
    static void CALLBACK fired(HWND, UINT, UINT_PTR id, DWORD);
    static std::map<UINT_PTR, std::function<void()>>& timers();

    FocusStep _focusStep = &WindowsSessionDesktop::probeWithUiAutomation;
    WorkerStart _startWorker;
    std::function<bool()> _workerDesktop = &WindowsSessionDesktop::attendedDesktopAvailable;
    struct Running {
        std::shared_ptr<Work> work;
        Complete complete;
    };
    std::map<std::uint64_t, Running> _running;
    std::uint64_t _lastWork = 0;
    HWND _window = nullptr;
    HWINEVENTHOOK _hook = nullptr;
    std::function<void(std::int64_t)> _foregroundChanged;
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace zorv::runner
