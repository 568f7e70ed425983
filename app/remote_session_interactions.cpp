// The session's thin members over its session-action protocol and its held modifiers: focus
// requests, guarded typing, capability refreshes and the hold keys the keyboard toggles.
#include "app/remote_session.h"
#include "app/session_interactions.h"
#include "app/session_modifier_holds.h"

namespace zorv {

SessionInteractions& RemoteSession::actions() const {
    if (!actions_)
        actions_ = std::make_unique<SessionInteractions>(const_cast<RemoteSession&>(*this));
    return *actions_;
}

SessionModifierHolds& RemoteSession::modifierHolds() const {
    if (!modifierHolds_)
        modifierHolds_ = std::make_unique<SessionModifierHolds>(const_cast<RemoteSession&>(*this));
    return *modifierHolds_;
}

QCoro::Task<RemoteSession::Json> RemoteSession::requestEditableFocus() {
    co_return co_await actions().requestFocus();
}

QCoro::Task<bool> RemoteSession::sendGuardedTyping(std::optional<std::string> key,
                                                   std::optional<std::string> text) {
    co_return co_await actions().sendTyping(std::move(key), std::move(text));
}

QCoro::Task<void> RemoteSession::refreshSessionCapabilities() {
    co_await actions().refresh();
}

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

}  // namespace zorv
