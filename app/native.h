// The app's door to the program's platform services over the host channel: platform facts,
// input permissions, input and its release, the approval of control, the shared display, the
// foreground window, the lock screen, the privileged host-session calls and the startup-host
// setup. Static members only; nothing here serialises calls or keeps state besides `elevated`.
//
// Each call says what a not-implemented reply ("missing") and an error reply give. Where one
// reaches the caller, an error reply throws HostChannelError with the program's code and
// message unchanged, and a missing method throws NativeMethodMissing.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/codec.h"

namespace zorv {

class HostChannel;

// A call whose method the program does not implement (in its current mode, or at all).
class NativeMethodMissing : public std::runtime_error {
public:
    explicit NativeMethodMissing(std::string method);
    const std::string& method() const { return _method; }

private:
    std::string _method;
};

// The window that has the keyboard focus on the host.
class ForegroundTarget {
public:
    ForegroundTarget(bool onApprovedDisplay, std::int64_t windowId)
        : onApprovedDisplay(onApprovedDisplay), windowId(windowId) {}
    bool onApprovedDisplay;  // it lies on the display approved for input
    std::int64_t windowId;   // its handle; 0 when unknown
};

class NativeHost {
public:
    using Value = codec::Value;

    NativeHost() = delete;

    // The channel every call goes through; set by the app's entry before anything runs, and by
    // tests. Without one every call gets the not-implemented answer.
    static void setChannel(HostChannel* channel);
    static HostChannel* channel();

    // Facts of the build; they make no call. The Linux program stands in for the Windows one and
    // answers its method list, so the app takes the Windows program's facts everywhere.
    static constexpr std::string_view platform = "windows";
    // The system this build really runs on, for what the screen names and offers ("windows",
    // "macos" or "linux"); wire values and this computer's enrolment keep `platform`.
#if defined(Q_OS_WIN)
    static constexpr std::string_view system = "windows";
#elif defined(Q_OS_MACOS)
    static constexpr std::string_view system = "macos";
#else
    static constexpr std::string_view system = "linux";
#endif
    static constexpr bool desktop = true;
    static constexpr bool canControl = true;
    static constexpr bool canTypeText = true;
    static constexpr bool switchableDisplays = true;
    static constexpr bool canShareThisDevice = true;
    static constexpr bool agentWindowBindable = true;
    static constexpr std::string_view panicHotkey = "Ctrl+Alt+Shift+X";

    // Whether this process runs elevated: false until initialize() has read it.
    static bool elevated();
    // The language of the texts this class makes itself; the host shell sets it with its own.
    static void setArabic(bool arabic);
    static bool arabic();

    static constexpr std::int64_t kElevatedTimeoutMs = 1500;
    static constexpr char kNoNativeInputReason[] = "Native input is not available in this build.";

    // Asks "elevated" for at most 1500 ms. Never fails: a time-out, a missing method or an
    // error leave the flag as it was, and a late answer is dropped.
    static QCoro::Task<void> initialize();

    // The program's map ("input", "screen", "secureAttention", "reason"); null gives {};
    // missing gives input false with kNoNativeInputReason. Errors reach the caller.
    static QCoro::Task<Value> permissions();

    // Errors and a missing method reach the caller; an answer of false fails with
    // "CONTROL_DISABLED".
    static QCoro::Task<void> input(Value packet);
    static QCoro::Task<void> releasePressed();
    static QCoro::Task<void> authorize(bool enabled);
    // True only for an answer of exactly true. None sends {"sourceId": null}.
    static QCoro::Task<bool> configureCapture(std::optional<std::string> sourceId);
    static QCoro::Task<std::optional<std::string>> displayIdentity(std::string sourceId);

    // Never fails.
    static QCoro::Task<void> release();

    // Missing gives none; errors reach the caller.
    static QCoro::Task<std::optional<std::string>> primaryDisplay();

    // Fails closed: the window counts as on the approved display only when the program says
    // exactly so; a missing method, an error and a malformed answer all give (false, 0), since
    // a guard that is unsure must keep typed keys and text off windows the viewer cannot see.
    static QCoro::Task<ForegroundTarget> foregroundTarget();

    // Boolean or none; missing and errors give none.
    static QCoro::Task<std::optional<bool>> windowsForegroundElevated();
    // Boolean or none; missing gives none, an error false.
    static QCoro::Task<std::optional<bool>> windowsDesktopAvailable();
    // True only for an answer of exactly true; never fails.
    static QCoro::Task<bool> lockScreen();

    // Host-agent mode. Errors and a missing method reach the caller, except as noted.
    static QCoro::Task<void> beginHostSession(bool control, std::optional<codec::Bytes> ticket);
    static QCoro::Task<void> renewHostSession(codec::Bytes ticket);
    // A null or non-text answer fails the call.
    static QCoro::Task<std::string> hostSessionChallenge();
    // An error is swallowed; a missing method reaches the caller.
    static QCoro::Task<void> endHostSession();

    // Startup host. None of these fails.
    static QCoro::Task<bool> windowsStartupHostOptIn();
    static QCoro::Task<bool> windowsStartupHostInstallerPresent();
    static QCoro::Task<void> windowsClearStartupHostOptIn();
    // The program's status text, or "error:null", "error:unsupported", "error:" + code.
    static QCoro::Task<std::string> windowsLaunchStartupHostSetup(std::string deviceId,
                                                                  std::string token);
    static QCoro::Task<std::optional<std::int64_t>> windowsStartupHostSetupExitCode();

    // One call through the channel (not implemented without one). Shared with SessionPlatform.
    static QCoro::Task<codec::Reply> call(std::string method, Value arguments);

    // For tests that run initialize() more than once in one process.
    static void resetElevatedForTests();
};

}  // namespace zorv
