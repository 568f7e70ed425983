// The rules of the session desktop's jobs, once for both backends: at most one job at a time,
// its deadline (650 ms for the focus probe, the shortcuts and the selection, 2400 ms for
// clipboard reads, writes, pastes and menu copies), "busy" for a paste while another job runs,
// null while the desktop is unavailable, a cancel that answers the pending call with null at
// once, the argument limits, the completion checks (display unchanged, focus still fresh, the
// clipboard revision unchanged right before a shortcut goes out), the typing session bound to
// one focused field and the tracked click of a context-menu copy.
//
// The backend (SessionDesktop) only runs each job's slow step off the caller's stack and hands
// the result back on the main thread; everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"
#include "runner/core/input_injector.h"

namespace zorv::runner {

class SessionDesktop;

// A rectangle in desktop pixels; right and bottom lie just outside it.
struct DesktopRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
    bool operator==(const DesktopRect&) const = default;
};

// What the focus probe found. Empty target: no element.
struct FocusInfo {
    using Rect = DesktopRect;
    std::int64_t foreground = 0;  // the foreground (active) window
    std::int64_t focus = 0;       // its focus window
    std::uint32_t processId = 0;
    std::string target;
    std::string element;  // the backend's own name of the element, for its later checks
    std::string kind;  // "editable", "protected", "other" or "unknown"
    std::string text;  // the selection, read only for the requested target
    bool readOnly = false;
    Rect bounds;                    // desktop pixels, clipped to what is visible
    std::int64_t probeTimeNs = 0;  // monotonic

    bool valid() const { return !target.empty(); }
    // {"target", "app", "kind", "bounds"} with bounds as fractions of `display`, or null.
    codec::Value toMap(const Rect& display) const;
};

// `r` as the part of the display it shows: itself when it lies wholly inside `display`, else its
// part inside the window `frame`, which must then lie wholly inside `display`.
std::optional<DesktopRect> visibleBounds(const DesktopRect& r, const DesktopRect& frame,
                                         const DesktopRect& display);

class DesktopJobs {
public:
    using Answer = std::function<void(codec::Reply reply)>;
    using Rect = DesktopRect;

    enum class Kind : std::int32_t {
        focus = 0,
        read = 1,
        write = 2,
        copyShortcut = 3,
        pasteShortcut = 4,
        selection = 5,
        paste = 6,
        menuCopy = 7,
    };

    static constexpr std::int64_t kShortDeadlineMs = 650;
    static constexpr std::int64_t kLongDeadlineMs = 2400;
    static constexpr std::int64_t kFocusFreshMs = 100;
    static constexpr std::size_t kMaxTargetBytes = 1024;

    static constexpr std::int64_t kMenuOpenMs = 15000;     // right release to left press
    static constexpr std::int64_t kMenuPressMs = 3000;     // left press to left release
    static constexpr std::int64_t kMenuCallMs = 800;       // left release to the job
    static constexpr std::int64_t kMenuPollMs = 30;
    static constexpr std::int64_t kMaxRevision = 4294967295;

    // What the jobs need of the program besides the desktop: whether control is on with the
    // approved display unchanged (its rectangle written out), injecting a typed packet, and
    // the copy (Ctrl+C) or paste (Ctrl+V) shortcut, each with a check run right before the
    // events go out.
    struct Hooks {
        std::function<bool(Rect*)> validate;
        std::function<bool(const codec::Value& packet, const InputInjector::BeforeSend&)> typed;
        std::function<bool(bool paste, const InputInjector::BeforeSend&)> chord;
    };

    // The click of a context-menu copy being followed.
    struct MenuClick {
        std::int64_t root = 0;
        std::uint32_t processId = 0;
        std::uint32_t sequence = 0;
        std::int64_t deadlineMs = 0;  // end of the current phase, monotonic
        std::int64_t clickId = 0;
        bool completed = false;
    };

    DesktopJobs(SessionDesktop& desktop, Hooks hooks);
    ~DesktopJobs();
    DesktopJobs(const DesktopJobs&) = delete;
    DesktopJobs& operator=(const DesktopJobs&) = delete;

    static bool handles(const std::string& method);
    // Answers one session-desktop call exactly once, maybe later.
    void handle(const std::string& method, const codec::Value& arguments, Answer answer);

    // Answers the running job's pending call with null; the job stays registered until its
    // step has ended, so new jobs meet "busy" or null until then.
    void cancelJob();
    void endTyping();
    bool typingActive() const { return _typing.has_value(); }
    bool jobRegistered() const { return _job.has_value(); }
    // The backend's foreground watch: the active window changed to `window`.
    void foregroundChanged(std::int64_t window);
    bool typingCurrent(std::int64_t token);
    codec::Value capabilities();

    // A pointer event marked for a context-menu copy, before it is injected: `at` in desktop
    // pixels, `button` 0 left, 1 right, 2 middle, `wasHeld` whether injected input held the
    // button already, `clickId` the app's click id (0 when none).
    void trackMenuClick(std::int32_t x, std::int32_t y, int button, bool isDown, bool wasHeld,
                        std::int64_t clickId);
    void disarmMenuCopy() { _armed = false; }
    bool menuCopyArmed() const { return _armed; }
    const MenuClick& menuClick() const { return _menuClick; }

private:
    struct Job {
        std::uint64_t id = 0;
        Kind kind = Kind::focus;
        bool validate = false;
        Rect displayRect;
        std::string target;
        std::int64_t typingToken = 0;
        std::uint32_t revision = 0;
        std::int64_t deadlineMs = 0;
        codec::Value item;  // paste: the checked item to write
        std::vector<std::string> formats;  // menu copy
        MenuClick menuClick;
        std::optional<Answer> pending;
    };
    struct Typing {
        std::int64_t token = 0;
        FocusInfo focus;
        Rect rect;
    };

    bool available();
    void startFocus(const codec::Value& arguments, Answer answer);
    void startClipboard(Kind kind, const codec::Value& arguments, Answer answer);
    // Registers the job and arms its deadline; the step itself is started by the caller.
    std::uint64_t registerJob(Job job);
    void expire(std::uint64_t id);
    void unregister(std::uint64_t id, std::optional<Answer>* pending);
    void focusDone(std::uint64_t id, FocusInfo focus);
    void clipboardDone(std::uint64_t id, codec::Value result);
    // Shortcuts, selection and paste: the target must still have the focus.
    void startTargeted(Kind kind, const codec::Value& arguments, Answer answer);
    void targetedDone(std::uint64_t id, FocusInfo focus);
    void pasteWritten(std::uint64_t id, FocusInfo focus, codec::Value receipt);
    bool targetOk(const Job& job, const FocusInfo& focus);
    // Right before a shortcut: the focus fresh, the revision the job was given, and for a
    // paste the program's own write still on the clipboard.
    bool shortcutGuard(const Job& job, const FocusInfo& focus);
    void startMenuCopy(const codec::Value& arguments, Answer answer);
    void menuCopyPoll(std::uint64_t id);
    void menuCopyProbed(std::uint64_t id, FocusInfo focus);
    void menuCopyRead(std::uint64_t id, FocusInfo focus, codec::Value result);
    // Takes the job `id` off the table and answers its call, unless it was answered already.
    void finish(std::uint64_t id, codec::Value answer);
    bool stillCurrent(const Job& job);
    bool focusFresh(const FocusInfo& focus, const Job& job);
    bool displayStill(const Job& job);
    bool beginTyping(std::int64_t token, const FocusInfo& focus, const Rect& rect);
    void typingRow(const std::string& method, const codec::Value& arguments, Answer answer);

    SessionDesktop& _desktop;
    Hooks _hooks;
    std::optional<Job> _job;
    std::uint64_t _lastId = 0;
    std::optional<Typing> _typing;
    MenuClick _menuClick;
    bool _armed = false;
    std::shared_ptr<DesktopJobs*> _self;
};

}  // namespace zorv::runner
