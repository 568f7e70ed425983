// Remote input: what the viewer may send (the gate, text and key chords) and the host's path
// from one "input" message to the program's injection, with the mapping of native failures to
// the input issues that stop input.
#include <algorithm>
#include <exception>

#include "app/host_channel.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "app/session_clipboard_actions.h"
#include "app/session_interactions.h"
#include "app/session_modifier_holds.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// The issue a native failure code stands for; `pointer` tells whether the packet moved or
// clicked the pointer (only pointer input is "blocked" by a refusal).
std::optional<NativeInputIssue> issueOfCode(const std::string& code, bool pointer) {
    if (code == "CONTROL_DISABLED")
        return NativeInputIssue::disarmed;
    if (code == "INPUT_DISPLAY_CHANGED")
        return NativeInputIssue::displayChanged;
    if (code == "DEVICE_LOCKED")
        return NativeInputIssue::locked;
    if (code == "FOREGROUND_ELEVATED")
        return NativeInputIssue::elevatedWindow;
    if (code == "INPUT_REJECTED" && pointer)
        return NativeInputIssue::blocked;
    return std::nullopt;
}

}  // namespace

// ---- viewer ----

bool RemoteSession::canSendInput() const {
    return !host && !preview && ready() && control && !inputIssue && !controlPathBlocked &&
           desktopAvailable != false && !displaySwitchPending && !peerNotControllable;
}

bool RemoteSession::canSendText() const {
    if (!canSendInput())
        return false;
    if (peerAcceptsText)
        return *peerAcceptsText;
    return peerPlatform == "windows" || peerPlatform == "macos" || peerPlatform == "linux";
}

bool RemoteSession::sendText(const std::string& text) {
    if (!canSendText() || !validRemoteText(text))
        return false;
    return send(Json{{"type", "input"}, {"action", "text"}, {"text", text}});
}

void RemoteSession::sendKeyChord(const Json& keys) {
    if (!canSendInput() || !_validKeyChord(keys))
        return;
    if (peerKeyChords) {
        send(Json{{"type", "input"}, {"action", "chord"}, {"keys", keys}});
        return;
    }
    for (const Json& key : keys)
        send(Json{{"type", "input"}, {"action", "key"}, {"key", key}, {"down", true}});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        send(Json{{"type", "input"}, {"action", "key"}, {"key", *it}, {"down", false}});
}

void RemoteSession::sendSecureAttention() {
    if (!canSendInput() || !peerSecureAttention)
        return;
    send(Json{{"type", "input.release"}});
    send(Json{{"type", "system.sas"}});
}

bool RemoteSession::canPasteOnHost() const {
    return canSendInput() && !clipboardActionBusy() && !reconnectDeadline && !signallingLost &&
           !peerLost &&
           (peerPlatform == "windows" || peerPlatform == "macos" || peerPlatform == "linux");
}

std::string RemoteSession::pasteOnHost() {
    if (!canPasteOnHost())
        return "unavailable";
    sendKeyChord(Json::array({peerPlatform == "macos" ? "MetaLeft" : "ControlLeft", "KeyV"}));
    return "shortcutSent";
}

// ---- host ----

QCoro::Task<void> RemoteSession::_hostInput(Json packet) {
    SessionInteractions& interactions = actions();
    const std::int64_t interaction = interactions.inputStarted(packet);
    bool delivered = false;
    auto alive = guard_.watch();
    co_await _hostInputSteps(packet, delivered);
    if (alive)
        actions().inputFinished(packet, interaction, delivered);
}

QCoro::Task<void> RemoteSession::_hostInputSteps(const Json& packet, bool& delivered) {
    SessionInteractions& interactions = actions();
    lastInputAt = monotonicNowMs();
    const int generation = controlGeneration;
    const int windowsGeneration = inputInvalidations();
    QPointer<webrtc::DataChannel> channel = dataChannel;
    const std::string action = json::string(packet, "action").value_or("");
    const bool accepted = host && ready() && control && !inputIssue && desktopAvailable != false &&
                          permissionMisses == 0 && monotonicNowMs() >= inputGuardUntil &&
                          NativeHost::canControl &&
                          (action != "text" || NativeHost::canTypeText) && validInput(packet);
    if (!accepted)
        co_return;
    auto alive = guard_.watch();
    SessionModifierHolds& holds = modifierHolds();
    if (holds.hostSupported()) {
        co_await holds.beforeInput();
        if (!alive)
            co_return;
    }
    // Stamped input of a hold no longer in force is refused, so a Ctrl+click never lands as a
    // plain click.
    const std::optional<Json> admitted = holds.admitInput(packet);
    if (!admitted)
        co_return;
    const std::int64_t holdGeneration = holds.nativeGeneration();
    const auto stillCurrent = [&] {
        return control && desktopAvailable != false && controlGeneration == generation &&
               inputInvalidations() == windowsGeneration && dataChannel == channel && !ended;
    };
    if (!stillCurrent())
        co_return;
    std::optional<NativeInputIssue> issue;
    try {
        // The data channel's kind and the session's own bookkeeping marks stay here; the marks
        // the host alone sets never come from the viewer.
        Json native = *admitted;
        for (const char* mark : {"type", "menuClipboard", "guardForeground", "interaction",
                                 "actionEpoch", "holdTicket", "holdEpoch"})
            native.erase(mark);
        // A right click, and the left click of a tracked menu copy, are marked so the program
        // follows the context menu; the click id goes with them.
        SessionClipboardActions& clipboard = interactions.clipboardActions();
        const auto click = json::integer(native, "clipboardMenuClick");
        const bool pointerPress = action == "pointer" && json::string(native, "phase") != "move";
        const std::int64_t button = json::integer(native, "button").value_or(0);
        const bool marked = pointerPress && clipboard.acceptsMenuCopyInput() &&
                            (button == 1 || (click && *click >= 1));
        if (marked)
            native["menuClipboard"] = true;
        else
            native.erase("clipboardMenuClick");
        const bool menuRelease = marked && button == 0 && click && *click > 0 &&
                                 json::string(native, "phase") == "up";
        const std::int64_t epoch = interactions.epoch();
        const std::int64_t selection = interactions.selectionGeneration();
        const std::string key = json::string(native, "key").value_or("");
        if (action == "chord") {
            const Json keys = holds.withoutOwned(native["keys"]);
            if (!keys.empty())
                co_await _inputChord(keys);
        } else if (action == "key" && SessionModifierHolds::isHoldKey(key)) {
            co_await holds.keyboardKey(std::move(native), key,
                                       json::boolean(packet, "down") == true);
        } else {
            co_await NativeHost::input(std::move(native));
        }
        if (!alive)
            co_return;
        delivered = true;
        holds.recordInput(*admitted, holdGeneration);
        if (menuRelease)
            async::spawn(clipboard.menuCopyDelivered(*click, epoch, selection), "menu copy");
    } catch (const HostChannelError& failure) {
        issue = issueOfCode(failure.code(), action == "pointer");
        if (!issue && failure.code() != "INPUT_REJECTED")
            throw;
    }
    if (!alive)
        co_return;
    if (issue && control && !ended && dataChannel == channel && controlGeneration == generation)
        co_await _reportNativeInputIssue(*issue);
}

QCoro::Task<bool> RemoteSession::_inputChord(Json keys) {
    const int generation = controlGeneration;
    auto alive = guard_.watch();
    const auto active = [&] {
        return alive && controlGeneration == generation && ready() && control && !ended;
    };
    // A chord that did not run to its end may leave keys down: every hold lets go, and the
    // viewer is told to forget what it holds.
    bool failed = false;
    bool quiet = false;
    std::exception_ptr error;
    try {
        if (!privilegedHost) {
            // One call for the whole chord, so nothing comes in between its presses and
            // releases.
            Json chord{{"action", "chord"}, {"keys", std::move(keys)}};
            co_await NativeHost::input(std::move(chord));
        } else {
            // The host agent's native side takes no chords: key by key, stopping once the chord
            // is no longer wanted; a disarmed or locked desktop ends it quietly.
            for (bool down : {true, false}) {
                std::vector<Json> order(keys.begin(), keys.end());
                if (!down)
                    std::reverse(order.begin(), order.end());
                for (const Json& key : order) {
                    if (!active())
                        break;
                    Json packet{{"action", "key"}, {"key", key}, {"down", down}};
                    co_await NativeHost::input(std::move(packet));
                }
            }
        }
    } catch (const HostChannelError& failure) {
        failed = true;
        quiet = privilegedHost &&
                (failure.code() == "CONTROL_DISABLED" || failure.code() == "DEVICE_LOCKED");
        if (!quiet)
            error = std::current_exception();
    }
    if (!alive)
        co_return false;
    if (error) {
        co_await modifierHolds().releaseAll(true);
        std::rethrow_exception(error);
    }
    if (failed || !active()) {
        co_await modifierHolds().releaseAll(true);
        co_return false;
    }
    co_return true;
}

QCoro::Task<void> RemoteSession::_releasePressedInput() {
    auto alive = guard_.watch();
    std::optional<std::string> failure;
    try {
        co_await NativeHost::releasePressed();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!alive || !failure)
        co_return;
    // Input that might still be held must not stay under the viewer's control.
    try {
        co_await setControl(false);
    } catch (...) {
    }
    if (alive && !ended)
        _fail(*failure);
}

void RemoteSession::_announceNativeInputIssue(NativeInputIssue issue) {
    inputIssue = issue;
    if (issue == NativeInputIssue::displayChanged) {
        captureControllable = false;
        lastError = "The shared display changed. Share it again to allow control.";
    }
    Json message{{"type", "input.unavailable"}};
    message.update(wireDetails(issue));
    send(std::move(message));
    _notify();
}

QCoro::Task<void> RemoteSession::_reportNativeInputIssue(NativeInputIssue issue) {
    _announceNativeInputIssue(issue);
    auto alive = guard_.watch();
    if (issue == NativeInputIssue::elevatedWindow) {
        // The release starts first (it forgets the holds at once), so the invalidation retires
        // no hold whose keys would be released one by one into the elevated window.
        QCoro::Task<void> release = modifierHolds().releaseAll(true);
        _invalidateWindowsInput();
        co_await std::move(release);
        co_return;  // control stays on
    }
    if (issue == NativeInputIssue::locked && _watchesWindowsDesktop() && desktopAvailable.has_value()) {
        _setWindowsDesktopAvailable(false, false);
        co_return;
    }
    if (retryable(issue) && peerControlRecovery) {
        modifierHolds().nativeReleased();
        try {
            co_await NativeHost::releasePressed();
        } catch (...) {
        }
        co_return;  // the viewer may retry
    }
    try {
        co_await setControl(false);
    } catch (const std::exception& e) {
        if (alive)
            _fail(e.what());
    }
}

void RemoteSession::_viewerInputIssue(const Json& message) {
    if (json::string(message, "type") == "input.available") {
        if (inputIssue == NativeInputIssue::elevatedWindow &&
            json::string(message, "reason") == "elevatedWindow") {
            inputIssue.reset();
            controlPathBlocked = false;
        }
        return;
    }
    const auto issue = nativeInputIssueFromWire(message);
    if (!issue)
        return;
    modifierHolds().clearViewer();
    inputIssue = issue;
    controlRequestPending = false;
}

}  // namespace zorv
