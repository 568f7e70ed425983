// The session's thin members over its session-action protocol and its held modifiers: focus
// requests, guarded typing, capability refreshes and the hold keys the keyboard toggles.
#include "app/remote_session.h"
#include "app/session_clipboard_actions.h"
#include "app/session_interactions.h"
#include "app/file_transfer.h"
#include "webrtc/data_channel.h"
#include "app/session_modifier_holds.h"
#include "common/json.h"

namespace zorv {

// The object is built on first use and kept in actions_, so even a const getter such as
// peerScrollTarget() may create it. The clipboard channel hook is installed in the same branch,
// once for the object made here, and captures the session by reference.
SessionInteractions& RemoteSession::actions() const {
    if (!actions_) {
        auto& self = const_cast<RemoteSession&>(*this);
        actions_ = std::make_unique<SessionInteractions>(self);
        // Item channels of the clipboard actions: only the one the running action expects.
        self.takeClipboardChannel = [&self](webrtc::DataChannel* channel) {
            SessionClipboardActions& clipboard = self.actions().clipboardActions();
            const QString label = channel->label();
            // A refused label returns false before anything is emitted or wrapped, so the channel
            // is left as it came. For an accepted one the signal goes out first, which lets
            // directly connected slots run before receiveChannel() gets the port.
            if (!clipboard.acceptsChannel(label))
                return false;
            emit self.clipboardChannel(label.toStdString());
            clipboard.receiveChannel(label, std::make_shared<ChannelFilePort>(channel));
            return true;
        };
    }
    return *actions_;
}

// Built on first use like actions(), and const for the same reason: queries such as
// isHostModifierHeld() need the object too.
SessionModifierHolds& RemoteSession::modifierHolds() const {
    if (!modifierHolds_)
        modifierHolds_ = std::make_unique<SessionModifierHolds>(const_cast<RemoteSession&>(*this));
    return *modifierHolds_;
}

QCoro::Task<RemoteSession::Json> RemoteSession::requestEditableFocus() {
    co_return co_await actions().requestFocus();
}

// Both arguments are taken by value so that they live in the coroutine's own frame, then are moved
// on to sendTyping().
QCoro::Task<bool> RemoteSession::sendGuardedTyping(std::optional<std::string> key,
                                                   std::optional<std::string> text) {
    co_return co_await actions().sendTyping(std::move(key), std::move(text));
}

QCoro::Task<void> RemoteSession::refreshSessionCapabilities() {
    co_await actions().refresh();
}

// This getter and the three after it keep no copy of the answer. Each looks its flag up by name on
// every call, so a change in the flags shows at once and a misspelt name would still compile.
bool RemoteSession::peerEditableFocus() const {
    return actions().peerFlag("editableFocus");
}

bool RemoteSession::peerScrollTarget() const {
    return actions().peerFlag("scrollTarget");
}

bool RemoteSession::peerHorizontalScroll() const {
    return actions().peerFlag("horizontalScroll");
}

bool RemoteSession::peerGuardedTyping() const {
    return actions().peerFlag("guardedTyping");
}

bool RemoteSession::typingFocusConfirmed() const {
    return actions().typingFocusConfirmed();
}

bool RemoteSession::typingInterrupted() const {
    return actions().typingInterrupted();
}

void RemoteSession::toggleHostModifier(const std::string& key) {
    modifierHolds().toggle(key);
}

// Passes true to clearViewer(), unlike _viewerInputIssue(), which clears with the default argument
// when the host reports that input has stopped.
void RemoteSession::releaseHostModifiers() {
    modifierHolds().clearViewer(true);
}

bool RemoteSession::isHostModifierHeld(const std::string& key) const {
    return modifierHolds().requested(key);
}

bool RemoteSession::hasHostModifierHolds() const {
    return modifierHolds().anyRequested();
}

bool RemoteSession::canHoldHostModifiers() const {
    return modifierHolds().viewerSupported();
}

// ---- clipboard actions ----

QCoro::Task<std::string> RemoteSession::copyToDevice() {
    co_return co_await actions().clipboardActions().start("copy");
}

QCoro::Task<std::string> RemoteSession::pasteToHost() {
    co_return co_await actions().clipboardActions().start("paste");
}

QCoro::Task<std::string> RemoteSession::sendClipboardItem() {
    co_return co_await actions().clipboardActions().shareItem();
}

QCoro::Task<std::string> RemoteSession::applyReceivedClipboardItem() {
    co_return co_await actions().clipboardActions().applyReceived();
}

// Asks canStart() with the same word that copyToDevice() hands to start(). The two strings must
// stay in step, as must the "paste" pair.
bool RemoteSession::canCopyToDevice() const {
    return actions().clipboardActions().canStart("copy");
}

bool RemoteSession::canPasteToHost() const {
    return actions().clipboardActions().canStart("paste");
}

bool RemoteSession::canSendClipboardItem() const {
    return actions().clipboardActions().canShare();
}

bool RemoteSession::canOfferClipboardItem() const {
    return actions().clipboardActions().offersShare();
}

RemoteSession::Json RemoteSession::sharedClipboardFormats() const {
    return actions().clipboardActions().shareFormats();
}

bool RemoteSession::hasReceivedClipboardItem() const {
    return actions().clipboardActions().hasReceived();
}

bool RemoteSession::canOfferControlCopy() const {
    return actions().clipboardActions().offersControlCopy();
}

// Reads this device's own capabilities, not the peer's. A missing flag counts as no support.
bool RemoteSession::supportsFileClipboard() const {
    return json::boolean(actions().localCapabilities(), "clipboardFiles").value_or(false);
}

// clipboardAvailable() stands first, so when it is false clipboardSync_ is not dereferenced.
bool RemoteSession::canSendCopiedFiles() const {
    return clipboardAvailable() && ready() && approved && !reconnectDeadline &&
           clipboardSync_->maySendItem() && supportsFileClipboard();
}

bool RemoteSession::clipboardActionBusy() const {
    return actions().clipboardActions().busy();
}

// One offered direction, paste or copy, is enough. An unattended session can't change the setting
// at all.
bool RemoteSession::canConfigureControlClipboard() const {
    const SessionClipboardActions& clipboard = actions().clipboardActions();
    return !unattended && (clipboard.offersControlPaste() || clipboard.offersControlCopy()) &&
           clipboardAvailable();
}

// Does nothing on the viewer or when the value is unchanged, so repeating a choice doesn't end
// running actions through invalidate().
void RemoteSession::allowControlClipboard(bool allow) {
    if (!host || !canConfigureControlClipboard() || allow == controlClipboardAllowed)
        return;
    // Set before the invalidation and the announcement, so code run by either already reads the
    // new rule.
    controlClipboardAllowed = allow;
    // Whatever was allowed before ends with the old epoch; the viewer hears the new rule.
    actions().invalidate();
    async::spawn(_announceNativeTools(), "input capabilities");
    _notify();
}

// True only when the host says outright that control paste is off and doesn't say that control
// copy is on. A missing flag is not equal to false: an empty map gives false, controlPaste=false
// alone gives true, and controlPaste=false with controlCopy=true gives false.
bool RemoteSession::hostClipboardDisabled() const {
    const Json& caps = actions().peerCapabilityMap();
    return !host && canSendInput() && json::boolean(caps, "controlPaste") == false &&
           json::boolean(caps, "controlCopy") != true;
}

}  // namespace zorv
