// The Windows program's session desktop for input: the displays as the adapters Windows lists
// (source id = adapter index), whether the attended desktop takes input, and the integrity of
// the foreground window against this process's. Clipboard jobs belong to the session clipboard
// and answer nothing here.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "runner/core/host_bridge.h"

namespace zorv::runner {

class WindowsSessionDesktop : public SessionDesktop {
public:
    bool elevated() override;
    std::vector<Display> displays() override;
    bool desktopAvailable() override;
    std::optional<bool> foregroundElevated() override;
    Foreground foreground(const std::optional<Rect>& approved) override;
    bool clipboardOwnerKnown() override { return false; }
    // A thread timer: it fires from this thread's message loop.
    void startTimer(int ms, std::function<void()> fire) override;
    void readClipboard(std::vector<std::string> formats, bool metadataOnly, JobDone done) override;
    void writeClipboard(codec::Value item, JobDone done) override;
    void cancelClipboardJob() override {}

    // The focus probe runs as a job on a detached worker thread in the multithreaded COM
    // apartment; the main thread polls its done flag every 30 ms and answers from there.
    bool probeFocus(const Rect& display, const std::string& requested, FocusDone done) override;
    bool focusProbeAvailable() override;
    bool focusStillValid(const FocusInfo& focus, bool checkModes) override;
    // EVENT_SYSTEM_FOREGROUND, out of context, for all processes.
    bool watchForeground(std::function<void(std::int64_t window)> changed) override;
    void unwatchForeground() override;

    // A job's slow step on its worker; a test program may give a step of its own.
    using FocusStep = std::function<FocusInfo(const Rect& display, const std::string& requested)>;
    void setFocusStep(FocusStep step) { _focusStep = std::move(step); }
    // Starts `body` on a detached thread; false when the system refuses one.
    using WorkerStart = std::function<bool(std::function<void()> body)>;
    void setWorkerStart(WorkerStart start) { _startWorker = std::move(start); }
    // The real step: UI Automation's focused element (CUIAutomation8) on this desktop.
    static FocusInfo probeWithUiAutomation(const Rect& display, const std::string& requested);
    ~WindowsSessionDesktop() override;

    // The mandatory integrity level (the last sub-authority of the label) of a token.
    static std::optional<std::uint32_t> integrityOf(HANDLE token);
    // Fails closed: true when this process's elevation, UI access or integrity cannot be read.
    static bool isElevated();

private:
    struct FocusWork {
        std::atomic<bool> done{false};
        FocusInfo focus;
    };
    void pollFocus(std::shared_ptr<FocusWork> work, FocusDone done);
    static void CALLBACK foregroundHook(HWINEVENTHOOK hook, DWORD event, HWND window, LONG, LONG,
                                        DWORD, DWORD);
    static void CALLBACK fired(HWND, UINT, UINT_PTR id, DWORD);
    static std::map<UINT_PTR, std::function<void()>>& timers();

    FocusStep _focusStep = &WindowsSessionDesktop::probeWithUiAutomation;
    WorkerStart _startWorker;
    HWINEVENTHOOK _hook = nullptr;
    std::function<void(std::int64_t)> _foregroundChanged;
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace zorv::runner
