// The program's end of the host channel "com.brenik.zorv/host" in window mode: answers every
// method call of the app and holds the state of remote control on this computer.
//
// Portable (std-only): the window is reached through `WindowHost`, the displays, guards and
// clipboard through `SessionDesktop`, the credential store and restart through the vault
// objects, so the same dispatcher serves the Linux window host and the Windows backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/messenger.h"
#include "runner/core/desktop_jobs.h"
#include "runner/core/device_key.h"
#include "runner/core/host_setup.h"
#include "runner/core/startup_registry.h"
#include "runner/core/tray_shell.h"
#include "runner/core/input_injector.h"
#include "runner/core/vault.h"

namespace zorv::runner {

// What the bridge asks of the main window and of the desktop it sits on. Called on the main
// thread only, from inside a method call; none of them may call back into the bridge.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // `title` is non-empty UTF-8.
    virtual void setTitle(const std::string& title) = 0;
    // Entering keeps the window's frame and geometry and covers its whole monitor without a
    // frame; leaving puts back what was kept. Only called for a real change of state.
    virtual void setFullscreen(bool enabled) = 0;
    // Shows, raises and activates the main window.
    virtual void showWindow() = 0;
    // True when the window that has the input focus belongs to this process.
    virtual bool foregroundIsOwn() = 0;
    // Asks the desktop to lock the session; true when the request was accepted.
    virtual bool lockScreen() = 0;
};

// The session desktop the bridge serves besides its window: the process's privileges, the
// displays, the guards on input and the clipboard jobs. Called on the main thread only; none of
// them may call back into the bridge from inside the call.
class SessionDesktop {
public:
    using Rect = DesktopRect;
    struct Display {
        std::string deviceName;  // UTF-8; the display's identity text
        Rect rect;
        bool primary = false;
        // False for an adapter that is not part of the desktop: its source id resolves to
        // nothing.
        bool attached = true;
    };
    struct Foreground {
        std::int64_t windowId = 0;  // 0: unknown
        bool onApprovedDisplay = false;
    };
    using JobDone = std::function<void(codec::Value answer)>;

    virtual ~SessionDesktop() = default;

    virtual bool elevated() = 0;
    // In the order of their source ids: the source "N" is the N-th display.
    virtual std::vector<Display> displays() = 0;
    virtual bool desktopAvailable() = 0;
    // Whether the foreground window runs with more rights than the program; none when that
    // cannot be told.
    virtual std::optional<bool> foregroundElevated() = 0;
    // The foreground window, and whether it lies on `approved` (none: no display approved).
    virtual Foreground foreground(const std::optional<Rect>& approved) = 0;
    // Whether clipboard answers can name the owning process.
    virtual bool clipboardOwnerKnown() = 0;

    // Calls `fire` once, `ms` later, from the event loop.
    virtual void startTimer(int ms, std::function<void()> fire) = 0;

    // Clipboard jobs answer through `done`, later and at most once. A read answers the first of
    // `formats` that the clipboard holds as an item with "revision" and "owner" (only those two
    // when `metadataOnly`; a list of copied files carries neither), or null; a write takes a
    // text, image or file-list item and answers {"ok": true, "revision"} while the program
    // still owns the clipboard, or false. The backend checks the file paths itself.
    virtual void readClipboard(std::vector<std::string> formats, bool metadataOnly,
                               JobDone done) = 0;
    virtual void writeClipboard(codec::Value item, JobDone done) = 0;
    // Stops the running job early; its `done` still comes, maybe with null, and only then may
    // the next job start.
    virtual void cancelClipboardJob() = 0;

    // The focus probe: which element has the keyboard focus on `display`, its kind and visible
    // bounds, and its selected text only when its target equals `requested`. Answers through
    // `done` later, exactly once, on this thread; false (and no answer) when it cannot start.
    using FocusDone = std::function<void(FocusInfo focus)>;
    virtual bool probeFocus(const Rect& display, const std::string& requested, FocusDone done) {
        (void)display, (void)requested, (void)done;
        return false;
    }
    // Whether a probe can tell anything at all (the "editableFocus" capability).
    virtual bool focusProbeAvailable() { return false; }
    // The foreground window and its focus (and, where the backend can tell, the focused
    // element) are those of `focus`; with `checkModes`, no menu or move is in progress either.
    virtual bool focusStillValid(const FocusInfo& focus, bool checkModes) {
        (void)focus, (void)checkModes;
        return false;
    }
    // Calls `changed` with the new foreground window whenever it changes, until unwatched.
    virtual bool watchForeground(std::function<void(std::int64_t window)> changed) {
        (void)changed;
        return false;
    }
    virtual void unwatchForeground() {}

    // ---- what the clipboard's guarded jobs need (each false or empty where it cannot tell) ----
    // The clipboard's change counter now (the Windows sequence number); 0 when unknown.
    virtual std::uint32_t clipboardSequence() { return 0; }
    // The clipboard still holds what this program wrote last.
    virtual bool clipboardOwnedHere() { return false; }
    // The clipboard changed since `sequence` and is now owned by the process `processId`.
    virtual bool clipboardChangedBy(std::uint32_t processId, std::uint32_t sequence) {
        (void)processId, (void)sequence;
        return false;
    }
    // Whether a probe for a requested target fills in its selected text (FocusInfo::text).
    virtual bool selectionAvailable() { return false; }
    // Whether copied files can be read from the clipboard and written to it, as the item
    // {"format": kLocalFilesFormat, "paths"}.
    virtual bool clipboardFilesAvailable() { return false; }
    static constexpr char kLocalFilesFormat[] = "application/x-zorv-local-files";
    // The top-level window (its root owner) at a desktop point or in the foreground, and the
    // process that owns it; a zero window when none can be told.
    struct WindowOwner {
        std::int64_t root = 0;
        std::uint32_t processId = 0;
    };
    virtual WindowOwner windowAt(std::int32_t x, std::int32_t y) {
        (void)x, (void)y;
        return {};
    }
    virtual WindowOwner foregroundOwner() { return {}; }
};

class HostBridge {
public:
    using Answer = std::function<void(codec::Reply reply)>;

    static constexpr char kInvalidPacketCode[] = "INVALID_PACKET";
    static constexpr char kExpectedInputObject[] = "Expected an input object.";
    static constexpr char kInvalidReplyCode[] = "INVALID_REPLY";
    static constexpr char kPermissionsReason[] =
        "Control is limited to the current user desktop. UAC and the lock screen are not "
        "accessible.";

    // A session-desktop job that has not answered by then answers null.
    static constexpr int kClipboardJobDeadlineMs = 2400;
    // Held input that could not be released is tried again this often.
    static constexpr int kReleaseRetryMs = 500;

    static constexpr char kControlDisabledCode[] = "CONTROL_DISABLED";
    static constexpr char kControlDisabled[] = "The host has not enabled remote input.";
    static constexpr char kDeviceLockedCode[] = "DEVICE_LOCKED";
    static constexpr char kDeviceLocked[] = "The Windows desktop is unavailable.";
    static constexpr char kUnseenWindowCode[] = "UNSEEN_WINDOW";
    static constexpr char kUnseenWindow[] = "The keyboard focus is not on the shared screen.";
    static constexpr char kDisplayChangedCode[] = "INPUT_DISPLAY_CHANGED";
    static constexpr char kDisplayChanged[] =
        "The shared display changed. Share it again to allow control.";
    static constexpr char kForegroundElevatedCode[] = "FOREGROUND_ELEVATED";
    static constexpr char kForegroundElevated[] =
        "Windows paused input while an administrator window is active.";
    static constexpr char kInputRejectedCode[] = "INPUT_REJECTED";
    static constexpr char kInputRejected[] = "Invalid input or Windows blocked this action.";

    // `window`, `vault` and `restart` must outlive the bridge.
    HostBridge(WindowHost& window, CredentialVault& vault, SystemRestart& restart);

    // Serves the session-desktop rows ("elevated", the displays, the guards, the session
    // clipboard and "sessionCapabilities"); without one they are not implemented. `desktop`
    // must outlive the bridge.
    void setSessionDesktop(SessionDesktop* desktop);

    // The services of the tray, autostart, host setup and device key rows; a row whose service
    // is missing is not implemented. Each must outlive the bridge.
    struct Services {
        TrayShell* tray = nullptr;
        StartupRegistry* startup = nullptr;
        HostSetupLauncher* setup = nullptr;
        DeviceKey* deviceKey = nullptr;
    };
    void setServices(const Services& services) { _services = services; }
    // Serves "authorize" and "input" through `sink` (with a session desktop); without one they
    // are not implemented. `sink` must outlive the bridge. The notes the sink makes of what it
    // injects go to the app through this bridge.
    void setInputSink(InputSink* sink);
    ~HostBridge();
    HostBridge(const HostBridge&) = delete;
    HostBridge& operator=(const HostBridge&) = delete;

    // Installs the bridge as `messenger`'s handler of the host channel; the messenger must
    // outlive the bridge, which removes its handler when destroyed.
    void attach(BinaryMessenger& messenger);

    // Answers one call exactly once through `answer`, possibly later for rows that start work.
    void handle(const std::string& method, const codec::Value& arguments, Answer answer);
    // The same at the byte level: a method call in, a reply envelope out.
    void handleMessage(const MessageBytes& message, const zorv::ReplyCallback& reply);

    // The tray's stop item and the panic hot key: control goes off and held input is released
    // before the app hears of it through "shell.stop" / "shell.panic".
    void onTrayStop();
    void onPanic();
    // A close of the window while a session is open: the app asks whether to end it.
    void onCloseAsked();
    // A press or release the input synthesis is about to inject ("pointerDown", "pointerUp",
    // "keyDown", "keyUp"), told to the app before the desktop delivers it, so the app knows
    // it for the remote viewer's when it lands on its own window.
    void noteInjected(const char* kind, int x, int y, unsigned code);

    // Control off, held keys and buttons released; what stays held (the desktop unavailable, a
    // release refused) is tried again every 500 ms without changing whether control is on.
    void releaseAll();

    // Injects one packet on the approved display; false when an event was refused. A display
    // that changed sets `displayChanged` (when given) and turns control off.
    bool injectInput(const codec::Value& packet, const InputInjector::BeforeSend& beforeSend = {},
                     bool* displayChanged = nullptr);
    // The copy (Ctrl+C) or paste (Ctrl+V) shortcut for the session desktop's clipboard jobs:
    // only with control on, nothing held by injected input, none of the shortcut's keys or
    // other modifiers down locally, and the foreground window on the approved display.
    bool clipboardChord(bool paste, const InputInjector::BeforeSend& beforeSend = {});
    // A typed text or an Enter or Backspace chord for guarded typing: only with control on,
    // nothing held by injected input and no modifier down locally.
    bool typedInput(const codec::Value& packet, const InputInjector::BeforeSend& beforeSend);
    DesktopJobs* jobs() { return _jobs.get(); }
    // The approved display still resolves to the same identity and rectangle (written out).
    bool displayUnchanged(SessionDesktop::Rect* rect = nullptr);

    bool holdsInput() const { return _injector && _injector->holds(); }
    const InputInjector* injector() const { return _injector.get(); }

    bool control() const { return _control; }
    bool fullscreen() const { return _fullscreen; }

private:
    using Rect = SessionDesktop::Rect;

    bool answerFirstGroup(const std::string& method, const codec::Value& arguments, Answer& answer);
    void answerSecondGroup(const std::string& method, const codec::Value& arguments,
                           Answer& answer);
    // The startup and host setup rows, which also need to know whether the program is elevated.
    template <typename Service>
    void answerService(Service* service, const std::string& method,
                       const codec::Value& arguments, Answer& answer);
    bool answerDesktopRow(const std::string& method, Answer& answer);
    bool answerDisplayRow(const std::string& method, const codec::Value& arguments, Answer& answer);
    std::optional<SessionDesktop::Display> displayOf(const codec::Value& sourceId);
    void cancelJob();
    void trackMenuClick(const codec::Value& packet);
    void sendToApp(const char* method, const codec::Value& arguments = nullptr);
    // Unknown counts as elevated.
    bool elevated() { return !_desktop || _desktop->elevated(); }
    bool answerInputRow(const std::string& method, const codec::Value& arguments, Answer& answer);
    void retryRelease();

    WindowHost& _window;
    CredentialVault& _vault;
    SystemRestart& _restart;
    BinaryMessenger* _messenger = nullptr;

    std::unique_ptr<InputInjector> _injector;  // with the sink: what injected input holds down
    std::uint64_t _releaseRetry = 0;           // the pending retry timer; 0: none
    std::uint64_t _lastRetry = 0;
    bool _control = false;
    bool _forwarding = false;  // this bridge hands the synthesis's notes to the app
    std::string _approvedSourceId;  // empty: no display approved
    std::string _approvedIdentity;
    Rect _approvedRect;
    bool _fullscreen = false;

    SessionDesktop* _desktop = nullptr;
    Services _services;
    std::unique_ptr<DesktopJobs> _jobs;
    // Callbacks from the desktop hold it weakly, so one that comes after the bridge is gone
    // does nothing.
    std::shared_ptr<HostBridge*> _self;
};

}  // namespace zorv::runner
