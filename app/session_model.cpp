#include "app/session_model.h"

#include "app/async.h"
#include "app/api.h"
#include "app/remote_session.h"
#include "webrtc/video_renderer.h"
#include "app/session_keyboard.h"
#include "common/json.h"
#include "app/labels.h"
#include "app/clock.h"
#include "app/input_packet.h"
#include "app/session_quality.h"
#include "app/session_platform.h"
#include "app/session_clipboard.h"

#include <cmath>
#include <stdexcept>

#include <algorithm>

namespace zorv {

// ---- SessionModel defaults ----

QString SessionModel::statusText(bool arabic) const {
    // terminal() is tested first, so a session that has ended reads "Ended" even if its connected
    // flag is still set.
    return localizedState(terminal() ? "Ended" : connected() ? "Connected" : "Connecting", arabic);
}

// The defaults from here to discardRecording finish at once with an empty or "unavailable" answer,
// so a screen can await them on a model that does not override them.
QCoro::Task<SessionModel::Json> SessionModel::mediaDiagnostics() {
    co_return Json::object();
}
QCoro::Task<std::string> SessionModel::sendClipboardItem() {
    co_return std::string("unavailable");
}
QCoro::Task<void> SessionModel::sendCurrentClipboard(bool) {
    // This statement is what makes the empty body a coroutine; without it the function would have
    // to build and return a Task itself.
    co_return;
}
QCoro::Task<void> SessionModel::applyReceivedText() {
    co_return;
}
QCoro::Task<std::optional<std::pair<std::vector<std::string>, bool>>>
SessionModel::readCopiedFiles(std::int64_t) {
    co_return std::nullopt;
}
QCoro::Task<void> SessionModel::startCall() {
    co_return;
}
QCoro::Task<void> SessionModel::hangUp() {
    co_return;
}
QCoro::Task<void> SessionModel::answerCall(bool) {
    co_return;
}
QCoro::Task<void> SessionModel::answerRecording(bool) {
    co_return;
}
QCoro::Task<void> SessionModel::discardRecording() {
    co_return;
}

// Throws where the defaults above answer quietly, so a caller cannot take an undelivered report
// for a delivered one. Blocking and saving a note follow the same rule.
QCoro::Task<void> SessionModel::report(std::string, std::string, std::string) {
    throw std::runtime_error("Reporting is not available in this session.");
    // Never reached, but its presence makes the function a coroutine: the exception is then kept
    // in the task and surfaces where the caller awaits it, not at the call itself.
    co_return;
}
QCoro::Task<void> SessionModel::blockPeer() {
    throw std::runtime_error("Blocking is not available in this session.");
    co_return;
}
QCoro::Task<void> SessionModel::saveNote(std::string) {
    throw std::runtime_error("Notes are not available in this session.");
    co_return;
}

// ---- RemoteSessionModel ----

RemoteSessionModel::RemoteSessionModel(RemoteSession* session, QObject* parent)
    : SessionModel(parent), _session(session) {
    _alive = session;
    if (session) {
        // The engine may gain or replace its renderer at any change, so the renderer is checked
        // before the change is passed on; listeners that react to changed then already receive
        // frames. Using this as the context object ends the connection when the model is
        // destroyed.
        connect(session, &RemoteSession::changed, this, [this] {
            watchRenderer();
            Q_EMIT changed();
        });
        // Catches a renderer that exists already, without waiting for the engine's next change.
        watchRenderer();
    }
}

void RemoteSessionModel::watchRenderer() {
    webrtc::VideoRenderer* renderer = session() ? session()->renderer() : nullptr;
    // Makes repeated calls harmless. This runs on every engine change, and connecting the same
    // renderer twice would announce each frame twice.
    if (!renderer || renderer == _renderer) {
        return;
    }
    _renderer = renderer;
    connect(renderer, &webrtc::VideoRenderer::frameShown, this, &SessionModel::frameArrived);
    connect(renderer, &webrtc::VideoRenderer::videoSizeChanged, this,
            &SessionModel::videoSizeChanged);
}

// The plain getters from here on share one shape: they ask for the engine at the time of the call,
// cache nothing, and answer false or none once it is gone. The test of session() must come first,
// as it guards the member access after it.
bool RemoteSessionModel::host() const {
    return session() && session()->host;
}
bool RemoteSessionModel::preview() const {
    return session() && session()->preview;
}
bool RemoteSessionModel::approved() const {
    return session() && session()->approved;
}
bool RemoteSessionModel::consentPending() const {
    return session() && session()->consentPending;
}
bool RemoteSessionModel::connected() const {
    return session() && session()->connected;
}
bool RemoteSessionModel::videoAttached() const {
    webrtc::VideoRenderer* renderer = session() ? session()->renderer() : nullptr;
    // A renderer alone is not enough; it must also have a track, so a renderer created ahead of
    // the video still counts as not attached.
    return renderer && renderer->track();
}
bool RemoteSessionModel::localCaptureAttached() const {
    return session() && !session()->captureStream.empty();
}
std::optional<bool> RemoteSessionModel::desktopAvailable() const {
    return session() ? session()->desktopAvailable : std::nullopt;
}
bool RemoteSessionModel::reconnecting() const {
    // There is no separate flag: the session is reconnecting exactly while a reconnect deadline is
    // set.
    return session() && session()->reconnectDeadline.has_value();
}
std::optional<std::string> RemoteSessionModel::lastError() const {
    return session() ? session()->lastError : std::nullopt;
}
QCoro::Task<void> RemoteSessionModel::end() {
    if (QPointer<RemoteSession> s = session()) {
        co_await s->end();
    }
}
void RemoteSessionModel::retryNow() {
    if (session()) {
        session()->retryNow();
    }
}
void RemoteSessionModel::pageClosing() {
    if (session()) {
        session()->pageClosing();
    }
}

QImage RemoteSessionModel::currentFrame() const {
    webrtc::VideoRenderer* renderer = session() ? session()->renderer() : nullptr;
    // Without a renderer the result is a null image, which callers can test with isNull().
    return renderer ? renderer->currentFrame() : QImage();
}

// Turns the usual fallback round: an engine that is gone counts as ended, so a screen left open
// after its destruction shows the end state and not a session still connecting.
bool RemoteSessionModel::terminal() const {
    return !session() || session()->terminal();
}

// Input, text, chords and Ctrl+Alt+Del go to the engine; a member the engine lacks answers
// "not allowed" so no screen builds what the session cannot carry.
bool RemoteSessionModel::canSendInput() const {
    return session() && session()->canSendInput();
}
bool RemoteSessionModel::canSendText() const {
    return session() && session()->canSendText();
}
std::optional<std::string> RemoteSessionModel::peerPlatform() const {
    return session() ? session()->peerPlatform : std::nullopt;
}
std::optional<int> RemoteSessionModel::selectedDisplay() const {
    return session() ? session()->selectedDisplay : std::nullopt;
}
bool RemoteSessionModel::peerSecureAttention() const {
    return session() && session()->peerSecureAttention;
}
bool RemoteSessionModel::peerGuardedTyping() const {
    return session() && session()->peerGuardedTyping();
}
bool RemoteSessionModel::typingFocusConfirmed() const {
    return session() && session()->typingFocusConfirmed();
}
bool RemoteSessionModel::typingInterrupted() const {
    return session() && session()->typingInterrupted();
}
bool RemoteSessionModel::canHoldHostModifiers() const {
    return session() && session()->canHoldHostModifiers();
}
bool RemoteSessionModel::isHostModifierHeld(const std::string& modifier) const {
    return session() && session()->isHostModifierHeld(modifier);
}
bool RemoteSessionModel::peerEditableFocus() const {
    return session() && session()->peerEditableFocus();
}
bool RemoteSessionModel::hasHostModifierHolds() const {
    return session() && session()->hasHostModifierHolds();
}
void RemoteSessionModel::refreshSessionCapabilities() {
    if (session())
        async::spawn(session()->refreshSessionCapabilities(), "session capabilities refresh");
}
// A null JSON value means there is no answer, as in the base class, so callers need no separate
// test for an engine that is gone.
QCoro::Task<SessionModel::Json> RemoteSessionModel::requestEditableFocus() {
    QPointer<RemoteSession> live = session();
    if (!live)
        co_return Json(nullptr);
    // The task is kept in a named local for the whole wait, and nothing after the wait touches the
    // engine, which may have been destroyed by then.
    auto answer = live->requestEditableFocus();
    co_return co_await std::move(answer);
}
bool RemoteSessionModel::canStart(const std::string& action) const {
    if (!session())
        return false;
    // Just two action names are known, "copy" and "paste"; another string answers false and does
    // not reach the engine. The scripted model follows the same rule.
    return action == "copy" ? session()->canCopyToDevice()
           : action == "paste" ? session()->canPasteToHost()
                               : false;
}
bool RemoteSessionModel::canPasteOnHost() const {
    return session() && session()->canPasteOnHost();
}
bool RemoteSessionModel::hasReceived() const {
    return session() && session()->hasReceivedClipboardItem();
}
bool RemoteSessionModel::clipboardActionBusy() const {
    return session() && session()->clipboardActionBusy();
}
bool RemoteSessionModel::hostClipboardDisabled() const {
    return session() && session()->hostClipboardDisabled();
}
bool RemoteSessionModel::ready() const {
    return session() && session()->ready();
}
bool RemoteSessionModel::peerScrollTarget() const {
    return session() && session()->peerScrollTarget();
}
bool RemoteSessionModel::peerHorizontalScroll() const {
    return session() && session()->peerHorizontalScroll();
}
// Without an engine the message is dropped and the caller gets no sign of it; callers that care
// test ready() beforehand.
void RemoteSessionModel::send(const Json& message) {
    if (session()) {
        session()->send(message);
    }
}
void RemoteSessionModel::sendKeyChord(const std::vector<std::string>& keys) {
    if (session()) {
        // The engine takes the chord as a JSON array, so {"ctrl", "c"} is passed as ["ctrl","c"]
        // in the same order.
        session()->sendKeyChord(Json(keys));
    }
}
bool RemoteSessionModel::sendText(const std::string& text) {
    // False covers both cases, no engine and text the engine refused, so the caller cannot tell
    // them apart from this result.
    return session() && session()->sendText(text);
}
void RemoteSessionModel::sendSecureAttention() {
    if (session()) {
        session()->sendSecureAttention();
    }
}
void RemoteSessionModel::toggleHostModifier(const std::string& modifier) {
    if (session())
        session()->toggleHostModifier(modifier);
}
void RemoteSessionModel::releaseHostModifiers() {
    if (session())
        session()->releaseHostModifiers();
}
// Key and text are taken by value because a coroutine can outlive its caller's arguments; they are
// then moved on to the engine. False means there was no engine, or is the engine's own answer.
QCoro::Task<bool> RemoteSessionModel::sendGuardedTyping(std::optional<std::string> key,
                                                        std::optional<std::string> text) {
    QPointer<RemoteSession> live = session();
    if (!live)
        co_return false;
    auto typed = live->sendGuardedTyping(std::move(key), std::move(text));
    co_return co_await std::move(typed);
}
// The clipboard operations report through a result word and not an exception. An engine that is
// gone gives "unavailable", the same word the base class uses, so callers handle it like the other
// outcomes.
QCoro::Task<std::string> RemoteSessionModel::copyToDevice() {
    if (!session())
        co_return std::string("unavailable");
    co_return co_await session()->copyToDevice();
}
QCoro::Task<std::string> RemoteSessionModel::pasteToHost() {
    if (!session())
        co_return std::string("unavailable");
    co_return co_await session()->pasteToHost();
}
QCoro::Task<std::string> RemoteSessionModel::applyReceivedClipboardItem() {
    if (!session())
        co_return std::string("unavailable");
    co_return co_await session()->applyReceivedClipboardItem();
}
QCoro::Task<std::string> RemoteSessionModel::pasteOnHost() {
    if (!session())
        co_return std::string("unavailable");
    // The engine answers this one directly, so there is nothing to await; the function is still a
    // task to match its sibling operations.
    co_return session()->pasteOnHost();
}


// The status layer's facts. Calls, recordings, the display request and folder browsing are
// not part of the engine yet: they keep the base class's "nothing there".
std::optional<std::string> RemoteSessionModel::peerName() const {
    return session() ? session()->peerName : std::nullopt;
}
QString RemoteSessionModel::statusText(bool arabic) const {
    return session() ? session()->statusText(arabic) : localizedState("Ended", arabic);
}
std::optional<std::int64_t> RemoteSessionModel::connectedAt() const {
    return session() ? session()->connectedAt : std::nullopt;
}
std::optional<std::string> RemoteSessionModel::connectionQuality() const {
    // Tests the engine first and the optional second, because the line below dereferences both.
    // None therefore means either no engine or no quality known yet.
    if (!session() || !session()->connectionQuality) {
        return std::nullopt;
    }
    return std::string(connectionQualityName(*session()->connectionQuality));
}
std::optional<double> RemoteSessionModel::roundTripMs() const {
    return session() ? session()->roundTripMs : std::nullopt;
}
std::optional<std::string> RemoteSessionModel::securityCode() const {
    return session() ? session()->securityCode() : std::nullopt;
}
bool RemoteSessionModel::control() const {
    return session() && session()->control;
}
bool RemoteSessionModel::controlRequestPending() const {
    return session() && session()->controlRequestPending;
}
bool RemoteSessionModel::controlRequestDenied() const {
    return session() && session()->controlRequestDenied;
}
bool RemoteSessionModel::peerNotControllable() const {
    return session() && session()->peerNotControllable;
}
std::optional<std::string> RemoteSessionModel::inputIssue() const {
    // Same two-step test as for the connection quality: the engine stores an enum, and screens
    // receive its name.
    if (!session() || !session()->inputIssue) {
        return std::nullopt;
    }
    return std::string(nativeInputIssueName(*session()->inputIssue));
}
bool RemoteSessionModel::recoveringControl() const {
    return session() && session()->recoveringControl();
}
bool RemoteSessionModel::canRetryNativeInput() const {
    return session() && session()->canRetryNativeInput();
}
std::int64_t RemoteSessionModel::reconnectTimeLeftMs() const {
    // With no engine there is nothing to wait for, so the time left is 0 and a countdown shows no
    // remainder.
    return session() ? session()->reconnectTimeLeftMs() : 0;
}
bool RemoteSessionModel::locksOnEnd() const {
    return session() && session()->locksOnEnd();
}
// The chosen preset and the quality in force fall back to different constants: the first to
// automatic, the second to a definite level.
std::string RemoteSessionModel::qualityPreset() const {
    return session() ? session()->qualityPreset : std::string(kQualityAuto);
}
std::string RemoteSessionModel::effectiveQuality() const {
    return session() ? session()->effectiveQuality : std::string(kQualityHighDetail);
}
bool RemoteSessionModel::displaySwitchPending() const {
    return session() && session()->displaySwitchPending;
}
std::optional<std::string> RemoteSessionModel::displayNotice() const {
    return session() ? session()->displayNotice : std::nullopt;
}
// The host's display list as the viewer sees it. A host that never numbered its list answers
// revision 0, as the screen's "nothing announced yet".
int RemoteSessionModel::remoteDisplayRevision() const {
    return session() ? int(session()->remoteDisplayRevision.value_or(0)) : 0;
}
std::vector<std::string> RemoteSessionModel::remoteDisplayNames() const {
    return session() ? session()->remoteDisplayNames : std::vector<std::string>{};
}
int RemoteSessionModel::inputResetGeneration() const {
    return session() ? session()->inputResetGeneration : 0;
}
int RemoteSessionModel::remoteDisplayCount() const {
    return session() ? session()->remoteDisplayCount : 0;
}
bool RemoteSessionModel::displayRequestPending() const {
    return session() && session()->displayRequestPending;
}
bool RemoteSessionModel::displayRequestDenied() const {
    return session() && session()->displayRequestDenied;
}
void RemoteSessionModel::clearDisplayRequestDenied() {
    // Acts only when the flag is set, so changed is not sent for nothing. That also stops a loop
    // if a listener of changed calls this method again.
    if (session() && session()->displayRequestDenied) {
        session()->displayRequestDenied = false;
        Q_EMIT changed();
    }
}
void RemoteSessionModel::requestDisplays() {
    if (session()) {
        session()->requestDisplays();
    }
}
void RemoteSessionModel::switchRemoteDisplay(int index) {
    if (session()) {
        // The index is passed on unchecked; its range is not tested here.
        session()->switchRemoteDisplay(index);
    }
}
bool RemoteSessionModel::remoteAudioMuted() const {
    return session() && session()->remoteAudioMuted;
}
void RemoteSessionModel::setRemoteAudioMuted(bool muted) {
    if (session()) {
        session()->setRemoteAudioMuted(muted);
    }
}
bool RemoteSessionModel::peerGuideVisible() const {
    return session() && session()->peerGuideVisible;
}
std::optional<std::string> RemoteSessionModel::peerScreen() const {
    // Broadcast states belong to a phone or tablet that broadcasts its screen; a desktop host
    // announces its share too, but its picture is the video itself, never a broadcast to wait
    // for, so it has no such state here.
    if (!session() || session()->peerPlatform != "ios") {
        return std::nullopt;
    }
    // Copied once, so the test and the switch look at the same state. An empty optional means the
    // phone has not announced one.
    const auto state = session()->peerScreen();
    if (!state) {
        return std::nullopt;
    }
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added state. The return after the switch covers only values outside the enum.
    switch (*state) {
        case ShareProofState::waiting:
            return "waiting";
        case ShareProofState::sharing:
            return "sharing";
        case ShareProofState::stopped:
            return "stopped";
        case ShareProofState::suspended:
            return "suspended";
    }
    return std::nullopt;
}
int RemoteSessionModel::receivedChatCount() const {
    return session() ? session()->receivedChatCount : 0;
}
bool RemoteSessionModel::unattended() const {
    return session() && session()->unattended;
}
void RemoteSessionModel::requestControl() {
    if (session()) {
        session()->requestControl();
    }
}
// The engine's flags are its own fields; clearing one is announced here, since the engine only
// announces its own changes.
void RemoteSessionModel::clearControlRequestDenied() {
    if (session() && session()->controlRequestDenied) {
        session()->controlRequestDenied = false;
        Q_EMIT changed();
    }
}
void RemoteSessionModel::clearLastError() {
    // Tests whether an error is present, not what it says; an error with empty text is cleared and
    // announced as well.
    if (session() && session()->lastError) {
        session()->lastError.reset();
        Q_EMIT changed();
    }
}
void RemoteSessionModel::retryNativeInput() {
    if (session()) {
        session()->retryNativeInput();
    }
}
void RemoteSessionModel::requestQuality(const std::string& preset) {
    if (session()) {
        session()->requestQuality(preset);
    }
}
void RemoteSessionModel::clearReceivedChatCount() {
    // A count of 0 skips the write and the signal, so opening a chat with nothing new does not
    // redraw the screen.
    if (session() && session()->receivedChatCount) {
        session()->receivedChatCount = 0;
        Q_EMIT changed();
    }
}
QCoro::Task<SessionModel::Json> RemoteSessionModel::mediaDiagnostics() {
    QPointer<RemoteSession> s = session();
    if (!s) {
        // Answers an empty object, not null, so callers can look up statistics without checking
        // the type first.
        co_return Json::object();
    }
    co_return co_await s->mediaDiagnostics();
}
// Returns a fresh copy in the model's own line type on each call. Callers may keep it while the
// engine's list changes, but should not call this in a loop for single lines.
std::vector<SessionModel::ChatLine> RemoteSessionModel::chat() const {
    std::vector<ChatLine> out;
    if (session()) {
        for (const auto& entry : session()->chat) {
            out.push_back(ChatLine{entry.text, entry.mine, entry.at});
        }
    }
    return out;
}
bool RemoteSessionModel::message(const std::string& text) {
    return session() && session()->message(text);
}
std::int64_t RemoteSessionModel::maxFileBytes() const {
    // Falls back to the engine's default limit, not 0, so a caller that checks sizes does not
    // reject every file when the engine is gone.
    return session() ? session()->maxFileBytes : RemoteSession::kDefaultMaxFileBytes;
}
bool RemoteSessionModel::canSendClipboardItem() const {
    return session() && session()->canSendClipboardItem();
}
QCoro::Task<std::string> RemoteSessionModel::sendClipboardItem() {
    if (!session())
        co_return std::string("unavailable");
    co_return co_await session()->sendClipboardItem();
}
bool RemoteSessionModel::canOfferClipboardItem() const {
    return session() && session()->canOfferClipboardItem();
}
std::vector<std::string> RemoteSessionModel::sharedClipboardFormats() const {
    std::vector<std::string> out;
    if (session()) {
        for (const Json& format : session()->sharedClipboardFormats()) {
            // Entries that are not strings are skipped, because get<std::string>() throws on
            // another JSON type.
            if (format.is_string()) {
                out.push_back(format.get<std::string>());
            }
        }
    }
    return out;
}
// Takes a snapshot: fields are copied and the derived answers evaluated at the same moment, so
// they agree with each other. It does not follow later changes, so a screen must ask again after
// changed.
SessionModel::ClipboardSyncFacts RemoteSessionModel::clipboardSync() const {
    ClipboardSyncFacts facts;
    RemoteSession* s = session();
    if (!s) {
        // With no engine the struct's own default values are the answer.
        return facts;
    }
    const SessionClipboard& sync = s->clipboardSync();
    facts.connected = sync.connected;
    facts.enabled = sync.enabled;
    facts.peerAllows = sync.peerAllows;
    facts.peerKnown = sync.peerKnown;
    facts.peerManualItems = sync.peerManualItems;
    facts.autoSync = sync.autoSync;
    facts.peerAutoSync = sync.peerAutoSync;
    facts.peerRequestOnly = sync.peerRequestOnly;
    facts.direction = sync.direction;
    facts.syncing = sync.syncing();
    facts.maySend = sync.maySend();
    facts.maySendItem = sync.maySendItem();
    // Only the fact that text is waiting is carried over, not the text itself; applyReceivedText
    // is the way to use it.
    facts.pendingText = sync.pendingText.has_value();
    facts.generation = sync.generation;
    facts.lastSentAt = sync.lastSentAt;
    facts.lastReceivedAt = sync.lastReceivedAt;
    return facts;
}
void RemoteSessionModel::allowClipboard(bool on) {
    if (session()) {
        // Goes straight to the engine's clipboard part. No changed signal is sent from here, nor
        // for the direction setting below.
        session()->clipboardSync().allow(on);
    }
}
void RemoteSessionModel::setClipboardDirection(const std::string& direction) {
    if (session()) {
        session()->clipboardSync().setDirection(direction);
    }
}
QCoro::Task<void> RemoteSessionModel::sendCurrentClipboard(bool legacy) {
    if (!session()) {
        // Ends normally, unlike report or blockPeer: with the engine gone, a clipboard send
        // quietly does nothing.
        co_return;
    }
    co_await session()->clipboardSync().sendCurrent(legacy);
}
void RemoteSessionModel::requestCurrentClipboard() {
    if (session()) {
        session()->clipboardSync().requestCurrent();
    }
}
QCoro::Task<void> RemoteSessionModel::applyReceivedText() {
    if (!session()) {
        co_return;
    }
    co_await session()->clipboardSync().apply();
}
bool RemoteSessionModel::canSendCopiedFiles() const {
    return session() && session()->canSendCopiedFiles();
}
bool RemoteSessionModel::supportsFileClipboard() const {
    return session() && session()->supportsFileClipboard();
}
QCoro::Task<std::optional<std::pair<std::vector<std::string>, bool>>>
RemoteSessionModel::readCopiedFiles(std::int64_t maxFileBytes) {
    // The program runs one desktop job at a time and refuses a second with nothing (a focus
    // probe follows every click), and a clipboard that just changed hands may not answer at
    // once: the read is tried again briefly before it counts as "no files". Only statics and
    // locals past each wait.
    constexpr int kTries = 3;
    // Three tries have two pauses between them, so a clipboard that gives no answer costs 2 x 150
    // = 300 ms of waiting on top of the reads.
    constexpr std::int64_t kRetryMs = 150;
    for (int attempt = 1;; ++attempt) {
        std::optional<ClipboardFiles> files =
            co_await SessionPlatform::readClipboardFiles(maxFileBytes);
        // An answered read ends the loop at once, even if its path list is empty; only a read
        // without an answer is repeated.
        if (files) {
            co_return std::make_pair(files->paths, files->temporary);
        }
        // The last try does not sleep before giving up. A limit of 0 or less gets a single read,
        // with no retry.
        if (attempt == kTries || maxFileBytes <= 0) {
            co_return std::nullopt;
        }
        co_await async::sleep(kRetryMs);
    }
}
bool RemoteSessionModel::canConfigureControlClipboard() const {
    // Besides the engine's own answer this needs the host side, so a viewer does not get the
    // setting.
    return session() && session()->host && session()->canConfigureControlClipboard();
}
bool RemoteSessionModel::controlClipboardAllowed() const {
    return session() && session()->controlClipboardAllowed;
}
void RemoteSessionModel::allowControlClipboard(bool allow) {
    if (session())
        session()->allowControlClipboard(allow);
}
bool RemoteSessionModel::clipboardAvailable() const {
    return session() && session()->clipboardAvailable();
}
bool RemoteSessionModel::canBlockPeer() const {
    // Blocking is offered on the host side only, and only once both an API token and a session id
    // are there.
    return session() && session()->host && session()->api.token && session()->sessionId;
}
bool RemoteSessionModel::canAddNote() const {
    return session() && session()->canAddNote();
}
QCoro::Task<void> RemoteSessionModel::report(std::string contact, std::string details,
                                             std::string reason) {
    // The guarded pointer is taken before the wait. An engine that is gone is an error here, not a
    // quiet fallback, so the caller cannot report success for something that was not sent.
    QPointer<RemoteSession> s = session();
    if (!s) {
        throw std::runtime_error("The session has ended.");
    }
    co_await s->report(contact, details, reason);
}
QCoro::Task<void> RemoteSessionModel::blockPeer() {
    QPointer<RemoteSession> s = session();
    if (!s) {
        throw std::runtime_error("The session has ended.");
    }
    co_await s->blockPeer();
}
QCoro::Task<void> RemoteSessionModel::saveNote(std::string note) {
    QPointer<RemoteSession> s = session();
    if (!s) {
        throw std::runtime_error("The session has ended.");
    }
    co_await s->saveNote(note);
}

// ---- FakeSessionModel ----

namespace {

// The shapes a scripted value may have. The kinds ending in OrNull also accept JSON null, which is
// how a value such as lastError is cleared again.
enum class Kind {
    boolean,
    text,
    integer,
    textList,
    textOrNull,
    integerOrNull,
    numberOrNull,
    object,
    // Each object needs a "text" string, as the chat lines do; rows asks only that the entries are
    // objects.
    objectList,
    rows,
};

// The full list of names a script may set, with the shape of each. set() refuses a name that is
// not here, so a getter reading a new name needs a row in this table too. The map sorts its keys,
// so names() lists them alphabetically whatever the order below.
const std::map<std::string, Kind>& fakeNames() {
    static const std::map<std::string, Kind> names{
        {"terminal", Kind::boolean},
        {"canSendInput", Kind::boolean},
        {"canSendText", Kind::boolean},
        {"peerPlatform", Kind::textOrNull},
        {"selectedDisplay", Kind::integerOrNull},
        {"peerSecureAttention", Kind::boolean},
        {"peerGuardedTyping", Kind::boolean},
        {"typingFocusConfirmed", Kind::boolean},
        {"typingInterrupted", Kind::boolean},
        {"canHoldHostModifiers", Kind::boolean},
        {"hostModifiersHeld", Kind::textList},
        {"canStartCopy", Kind::boolean},
        {"canStartPaste", Kind::boolean},
        {"canPasteOnHost", Kind::boolean},
        {"hasReceived", Kind::boolean},
        {"clipboardActionBusy", Kind::boolean},
        {"hostClipboardDisabled", Kind::boolean},
        {"ready", Kind::boolean},
        {"peerScrollTarget", Kind::boolean},
        {"peerHorizontalScroll", Kind::boolean},
        // How the scripted operations answer.
        {"host", Kind::boolean},
        {"preview", Kind::boolean},
        {"approved", Kind::boolean},
        {"consentPending", Kind::boolean},
        {"connected", Kind::boolean},
        {"videoAttached", Kind::boolean},
        {"localCaptureAttached", Kind::boolean},
        {"desktopAvailable", Kind::boolean},
        {"reconnecting", Kind::boolean},
        {"lastError", Kind::textOrNull},
        {"callRinging", Kind::boolean},
        {"callNotice", Kind::boolean},
        {"recordingConsentAsked", Kind::boolean},
        {"recordingWaiting", Kind::boolean},
        {"remoteDisplayRevision", Kind::integer},
        {"remoteDisplayNames", Kind::textList},
        {"inputResetGeneration", Kind::integer},
        {"guardedTypingResult", Kind::boolean},
        {"peerEditableFocus", Kind::boolean},
        {"editableFocus", Kind::object},
        {"focusDelayMs", Kind::integer},
        {"clipboardResult", Kind::text},
        {"clipboardDelayMs", Kind::integer},
        // The status layer, pickers and tools.
        {"peerName", Kind::textOrNull},
        {"status", Kind::text},
        {"connectedAt", Kind::integerOrNull},
        {"connectionQuality", Kind::textOrNull},
        {"roundTripMs", Kind::numberOrNull},
        {"securityCode", Kind::textOrNull},
        {"control", Kind::boolean},
        {"controlRequestPending", Kind::boolean},
        {"controlRequestDenied", Kind::boolean},
        {"peerNotControllable", Kind::boolean},
        {"inputIssue", Kind::textOrNull},
        {"recoveringControl", Kind::boolean},
        {"canRetryNativeInput", Kind::boolean},
        {"reconnectTimeLeftMs", Kind::integer},
        {"locksOnEnd", Kind::boolean},
        {"qualityPreset", Kind::text},
        {"effectiveQuality", Kind::text},
        {"remoteDisplayCount", Kind::integer},
        {"displayRequestPending", Kind::boolean},
        {"displayRequestDenied", Kind::boolean},
        {"displaySwitchPending", Kind::boolean},
        {"displayNotice", Kind::textOrNull},
        {"peerGuideVisible", Kind::boolean},
        {"peerScreen", Kind::textOrNull},
        {"receivedChatCount", Kind::integer},
        {"pendingFileOffers", Kind::integer},
        {"unattended", Kind::boolean},
        {"canBrowseFolders", Kind::boolean},
        {"callPhase", Kind::text},
        {"callNoticeKind", Kind::textOrNull},
        {"micMuted", Kind::boolean},
        {"peerMuted", Kind::boolean},
        {"canCall", Kind::boolean},
        {"peerRecording", Kind::boolean},
        {"recordingBytes", Kind::textOrNull},
        {"remoteAudioMuted", Kind::boolean},
        {"videoWidth", Kind::integer},
        // The statistics map `mediaDiagnostics` answers, and operations that fail with a text.
        {"diagnostics", Kind::object},
        {"failures", Kind::object},
        {"canBlockPeer", Kind::boolean},
        {"clipboardAvailable", Kind::boolean},
        {"chat", Kind::objectList},
        {"maxFileBytes", Kind::integer},
        {"transfers", Kind::rows},
        {"availableFileOffers", Kind::integer},
        {"supportsFileClipboard", Kind::boolean},
        {"clipboardSync", Kind::object},
        {"canSendClipboardItem", Kind::boolean},
        {"canOfferClipboardItem", Kind::boolean},
        {"sharedClipboardFormats", Kind::textList},
        {"canSendCopiedFiles", Kind::boolean},
        {"copiedFiles", Kind::textList},
        {"copiedFilesTemporary", Kind::boolean},
        {"clipboardTextRefused", Kind::boolean},
        {"folderPages", Kind::object},
        {"folderDelayMs", Kind::integer},
        {"acceptRefused", Kind::boolean},
        {"canAddNote", Kind::boolean},
        {"hostFacts", Kind::object},
        {"edgeFacts", Kind::object},
        {"hostScreens", Kind::textList},
        {"hostScreensFailure", Kind::textOrNull},
        {"hostFailure", Kind::textOrNull},
        {"hostDelayMs", Kind::integer},
    };
    return names;
}

// Checks shape only, not ranges or known words: a negative count or an unknown platform name
// passes. List kinds accept an empty array, because all_of is true when there is nothing to test.
bool fits(Kind kind, const nlohmann::ordered_json& v) {
    switch (kind) {
        case Kind::boolean:
            return v.is_boolean();
        case Kind::text:
            return v.is_string();
        case Kind::integer:
            // Accepts whole numbers stored as integers; 2.5 is refused, and so is 2.0, which is
            // stored as a floating-point value.
            return v.is_number_integer();
        case Kind::textOrNull:
            return v.is_null() || v.is_string();
        case Kind::integerOrNull:
            return v.is_null() || v.is_number_integer();
        case Kind::numberOrNull:
            return v.is_null() || v.is_number();
        case Kind::object:
            return v.is_object();
        case Kind::objectList:
            return v.is_array() && std::all_of(v.begin(), v.end(), [](const auto& e) {
                       // contains() has to come first: operator[] on a const object must not be
                       // used with a key that is absent.
                       return e.is_object() && e.contains("text") && e["text"].is_string();
                   });
        case Kind::rows:
            return v.is_array() &&
                   std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_object(); });
        case Kind::textList:
            // The getters that copy text lists call get<std::string>() without a check of their
            // own and rely on this test to keep other types out.
            return v.is_array() && std::all_of(v.begin(), v.end(),
                                               [](const auto& e) { return e.is_string(); });
    }
    return false;
}

}  // namespace

FakeSessionModel::FakeSessionModel(QObject* parent) : SessionModel(parent) {
    // A fresh model already describes a Windows peer on display 0 that accepts input, so a script
    // needs to name only what differs.
    _values = Json{{"canSendInput", true}, {"peerPlatform", "windows"}, {"selectedDisplay", 0}};
}

std::vector<std::string> FakeSessionModel::names() {
    std::vector<std::string> out;
    for (const auto& [name, kind] : fakeNames()) {
        out.push_back(name);
    }
    return out;
}

// The one gate for changing values, used by scripts and by the operations below. A refused name or
// shape stores nothing and sends nothing; an accepted value sends changed even if it equals the
// old one.
bool FakeSessionModel::set(const std::string& name, const Json& value) {
    auto it = fakeNames().find(name);
    if (it == fakeNames().end() || !fits(it->second, value)) {
        return false;
    }
    _values[name] = value;
    Q_EMIT changed();
    return true;
}

// Entries are applied in order, each with its own changed signal, and the first refused one stops
// the run. For {"host": true, "bogus": 1} the call returns false with "bogus" in error, and host
// stays set. If the argument is not an object, error reads "session".
bool FakeSessionModel::apply(const Json& session, std::string* error) {
    if (!session.is_object()) {
        if (error) {
            *error = "session";
        }
        return false;
    }
    for (const auto& [name, value] : session.items()) {
        if (!set(name, value)) {
            if (error) {
                *error = name;
            }
            return false;
        }
    }
    return true;
}

// An absent value reads as false. Getters whose natural state is true, such as connected and
// ready, read the values directly with their own fallback.
bool FakeSessionModel::flag(const char* name) const {
    return json::boolean(_values, name).value_or(false);
}

std::optional<std::string> FakeSessionModel::text(const char* name) const {
    return json::string(_values, name);
}

// The call is stored before the signal goes out, so a listener that looks through callsOf finds it
// there. Operations below record first and change values afterwards, so such a listener still sees
// the old state.
void FakeSessionModel::record(Json call) {
    _calls.push_back(call);
    Q_EMIT called(_calls.back());
}

std::vector<nlohmann::ordered_json> FakeSessionModel::callsOf(const std::string& op) const {
    std::vector<Json> out;
    for (const Json& c : _calls) {
        // The lookup gives an optional, so an entry without an "op" text compares unequal and is
        // left out.
        if (json::string(c, "op") == op) {
            out.push_back(c);
        }
    }
    return out;
}

// Three steps in order: no input means no text; a scripted canSendText then decides; otherwise the
// platform does. With input allowed and nothing scripted, "macos" gives true and "ios" false, and
// an unset platform also gives false.
bool FakeSessionModel::canSendText() const {
    if (!canSendInput()) {
        return false;
    }
    if (auto v = json::boolean(_values, "canSendText")) {
        return *v;
    }
    auto p = peerPlatform();
    return p == "windows" || p == "macos" || p == "linux";
}

std::optional<std::string> FakeSessionModel::peerPlatform() const {
    return json::string(_values, "peerPlatform");
}

std::optional<int> FakeSessionModel::selectedDisplay() const {
    if (auto v = json::integer(_values, "selectedDisplay")) {
        return int(*v);
    }
    return std::nullopt;
}

bool FakeSessionModel::isHostModifierHeld(const std::string& modifier) const {
    const Json* held = json::array(_values, "hostModifiersHeld");
    // Compares whole JSON strings, so the modifier must be spelled just as it was when it was
    // added.
    return held && std::find(held->begin(), held->end(), Json(modifier)) != held->end();
}

bool FakeSessionModel::canStart(const std::string& action) const {
    if (action == "copy") {
        return flag("canStartCopy");
    }
    if (action == "paste") {
        return flag("canStartPaste");
    }
    // Unknown action names answer false, as they do in the engine-backed model.
    return false;
}

bool FakeSessionModel::connected() const {
    // True unless scripted otherwise, so a screen can be shown without setting up a connection
    // first.
    return json::boolean(_values, "connected").value_or(true);
}
bool FakeSessionModel::videoAttached() const {
    // Without a scripted value, having a frame counts as having video, so calling setFrame alone
    // is enough to show a picture.
    return json::boolean(_values, "videoAttached").value_or(!_frame.isNull());
}
std::optional<bool> FakeSessionModel::desktopAvailable() const {
    return json::boolean(_values, "desktopAvailable");
}
std::optional<std::string> FakeSessionModel::lastError() const {
    return json::string(_values, "lastError");
}
int FakeSessionModel::remoteDisplayRevision() const {
    return int(json::integer(_values, "remoteDisplayRevision").value_or(0));
}
std::vector<std::string> FakeSessionModel::remoteDisplayNames() const {
    std::vector<std::string> out;
    if (const Json* names = json::array(_values, "remoteDisplayNames")) {
        for (const Json& n : *names) {
            out.push_back(n.get<std::string>());
        }
    }
    return out;
}
int FakeSessionModel::inputResetGeneration() const {
    return int(json::integer(_values, "inputResetGeneration").value_or(0));
}
// Only the terminal value is changed; connected keeps what it had, so code that asks whether the
// session is over must look at terminal().
QCoro::Task<void> FakeSessionModel::end() {
    record({{"op", "end"}});
    set("terminal", true);
    co_return;
}

void FakeSessionModel::setFrame(QImage frame) {
    // Compared before the move below, because the old size is lost once the new image is stored.
    const bool resized = frame.size() != _frame.size();
    _frame = std::move(frame);
    // The size signal goes out before the frame signal, and both after the image is stored, so
    // listeners can adapt their layout and then draw. Going from 1280x720 to 1920x1080 sends both;
    // another 1920x1080 image sends only frameArrived.
    if (resized) {
        Q_EMIT videoSizeChanged();
    }
    Q_EMIT frameArrived();
}

bool FakeSessionModel::ready() const {
    return json::boolean(_values, "ready").value_or(true);
}

// Messages of type "input" need canSendInput() as well as ready(); other types need only ready().
// A dropped message is not logged, so the log shows what would really have gone out.
void FakeSessionModel::send(const Json& message) {
    // As the session does: viewer input goes out only while it may be sent.
    if (!ready() || (json::string(message, "type") == "input" && !canSendInput())) {
        return;
    }
    record({{"op", "send"}, {"message", message}});
}

// A chord refused here leaves no entry, so checks on the log can tell a blocked chord from a sent
// one.
void FakeSessionModel::sendKeyChord(const std::vector<std::string>& keys) {
    if (!canSendInput()) {
        return;
    }
    record({{"op", "sendKeyChord"}, {"keys", keys}});
}

bool FakeSessionModel::sendText(const std::string& text) {
    // Both the session's state and the text itself must pass. A refusal returns false and leaves
    // no entry in the log.
    if (!canSendText() || !validRemoteText(text)) {
        return false;
    }
    record({{"op", "sendText"}, {"text", text}});
    return true;
}

void FakeSessionModel::sendSecureAttention() {
    if (!canSendInput()) {
        return;
    }
    record({{"op", "sendSecureAttention"}});
}

// Logged without asking whether input is allowed. With ["ctrl"] held, toggling "shift" gives
// ["ctrl","shift"], and toggling "ctrl" after that leaves ["shift"].
void FakeSessionModel::toggleHostModifier(const std::string& modifier) {
    record({{"op", "toggleHostModifier"}, {"modifier", modifier}});
    // Works on a copy and hands the whole list to set(), so the change is checked and announced.
    // The contains() test keeps operator[] from adding a null entry under that name.
    Json held = _values.contains("hostModifiersHeld") ? _values["hostModifiersHeld"] : Json::array();
    auto it = std::find(held.begin(), held.end(), Json(modifier));
    if (it != held.end()) {
        held.erase(it);
    } else {
        held.push_back(modifier);
    }
    set("hostModifiersHeld", held);
}

void FakeSessionModel::releaseHostModifiers() {
    record({{"op", "releaseHostModifiers"}});
    // The request is logged each time, but the value changes, and changed is sent, only if
    // something was held.
    if (const Json* held = json::array(_values, "hostModifiersHeld"); held && !held->empty()) {
        set("hostModifiersHeld", Json::array());
    }
}

QCoro::Task<bool> FakeSessionModel::sendGuardedTyping(std::optional<std::string> key,
                                                      std::optional<std::string> text) {
    Json call{{"op", "sendGuardedTyping"}};
    // An absent key or text is logged as null, so each entry has both fields and a reader of the
    // log need not test for them.
    call["key"] = key ? Json(*key) : Json(nullptr);
    call["text"] = text ? Json(*text) : Json(nullptr);
    record(call);
    // Taken before the sleep, because the model may be destroyed while the coroutine waits;
    // without the check after it, the last line would read a dead object.
    QPointer<FakeSessionModel> self = this;
    // Shares clipboardDelayMs with the clipboard operations, so setting that delay slows guarded
    // typing as well.
    const std::int64_t delay = json::integer(_values, "clipboardDelayMs").value_or(0);
    co_await async::sleep(delay);
    if (!self) {
        co_return false;
    }
    // Read after the wait, so a result scripted during the delay is the one returned. Unscripted,
    // typing succeeds.
    co_return json::boolean(_values, "guardedTypingResult").value_or(true);
}

// The base class default: null means no focus answer, the same as from an engine that is gone.
QCoro::Task<SessionModel::Json> SessionModel::requestEditableFocus() {
    co_return Json(nullptr);
}

QCoro::Task<SessionModel::Json> FakeSessionModel::requestEditableFocus() {
    record({{"op", "requestEditableFocus"}});
    QPointer<FakeSessionModel> self = this;
    const std::int64_t delay = json::integer(_values, "focusDelayMs").value_or(0);
    co_await async::sleep(delay);
    if (!self) {
        co_return Json(nullptr);
    }
    // Looked up only after the delay, so a script can start the request, set editableFocus while
    // it waits, and see that answer returned. With nothing set the result is null.
    const Json* answer = json::object(self->_values, "editableFocus");
    co_return answer ? *answer : Json(nullptr);
}

bool FakeSessionModel::hasHostModifierHolds() const {
    const Json* held = json::array(_values, "hostModifiersHeld");
    return held && !held->empty();
}

// The shared body of the clipboard operations below. They differ only in the logged name: each
// waits clipboardDelayMs and then answers the one scripted clipboardResult, or "unavailable" if
// none is set. The name is taken by value, so it lives in the coroutine for the whole wait.
QCoro::Task<std::string> FakeSessionModel::clipboardAction(std::string op) {
    record({{"op", op}});
    QPointer<FakeSessionModel> self = this;
    const std::int64_t delay = json::integer(_values, "clipboardDelayMs").value_or(0);
    co_await async::sleep(delay);
    if (!self) {
        co_return "unavailable";
    }
    co_return json::string(_values, "clipboardResult").value_or("unavailable");
}

QCoro::Task<std::string> FakeSessionModel::copyToDevice() {
    return clipboardAction("copyToDevice");
}
QCoro::Task<std::string> FakeSessionModel::pasteToHost() {
    return clipboardAction("pasteToHost");
}
QCoro::Task<std::string> FakeSessionModel::applyReceivedClipboardItem() {
    return clipboardAction("applyReceivedClipboardItem");
}
QCoro::Task<std::string> FakeSessionModel::pasteOnHost() {
    return clipboardAction("pasteOnHost");
}
QCoro::Task<std::string> FakeSessionModel::sendClipboardItem() {
    return clipboardAction("sendClipboardItem");
}
std::vector<std::string> FakeSessionModel::sharedClipboardFormats() const {
    std::vector<std::string> out;
    if (const Json* formats = json::array(_values, "sharedClipboardFormats")) {
        for (const Json& f : *formats) {
            out.push_back(f.get<std::string>());
        }
    }
    return out;
}
SessionModel::ClipboardSyncFacts FakeSessionModel::clipboardSync() const {
    ClipboardSyncFacts f;
    const Json* sync = json::object(_values, "clipboardSync");
    if (!sync) {
        // With no scripted object the struct's own defaults apply, and the fallbacks below are not
        // used.
        return f;
    }
    // Every fact is read on its own and none is worked out from the others. {"enabled": true}
    // gives enabled and autoSync true, direction "both" and maySend still false, so a script has
    // to state maySend itself. autoSync is the one flag that falls back to true.
    const auto b = [sync](const char* name, bool fallback) {
        return json::boolean(*sync, name).value_or(fallback);
    };
    f.connected = b("connected", false);
    f.enabled = b("enabled", false);
    f.peerAllows = b("peerAllows", false);
    f.peerKnown = b("peerKnown", false);
    f.peerManualItems = b("peerManualItems", false);
    f.autoSync = b("autoSync", true);
    f.peerAutoSync = b("peerAutoSync", false);
    f.peerRequestOnly = b("peerRequestOnly", false);
    f.direction = json::string(*sync, "direction").value_or("both");
    f.syncing = b("syncing", false);
    f.maySend = b("maySend", false);
    f.maySendItem = b("maySendItem", false);
    f.pendingText = b("pendingText", false);
    f.generation = json::integer(*sync, "generation").value_or(0);
    // The two times get no fallback: unset stays none, which differs from a time of 0.
    f.lastSentAt = json::integer(*sync, "lastSentAt");
    f.lastReceivedAt = json::integer(*sync, "lastReceivedAt");
    return f;
}
void FakeSessionModel::allowClipboard(bool on) {
    record({{"op", "allowClipboard"}, {"on", on}});
    // Starts from a copy of the present object, so the other scripted facts survive the change,
    // and from an empty object if there is none. Just the one field is replaced; maySend and the
    // like are not recalculated.
    Json sync = _values.contains("clipboardSync") && _values["clipboardSync"].is_object()
                    ? _values["clipboardSync"]
                    : Json::object();
    sync["enabled"] = on;
    set("clipboardSync", sync);
}
void FakeSessionModel::setClipboardDirection(const std::string& direction) {
    // A word outside these three is dropped before logging, so the log and the stored value change
    // together or not at all.
    if (direction != "both" && direction != "send" && direction != "receive") {
        return;
    }
    record({{"op", "setClipboardDirection"}, {"direction", direction}});
    Json sync = _values.contains("clipboardSync") && _values["clipboardSync"].is_object()
                    ? _values["clipboardSync"]
                    : Json::object();
    sync["direction"] = direction;
    set("clipboardSync", sync);
}
QCoro::Task<void> FakeSessionModel::sendCurrentClipboard(bool legacy) {
    Json call{{"op", "sendCurrentClipboard"}, {"legacy", legacy}};
    // A message scripted under "failures" is thrown from here and so takes precedence over
    // clipboardTextRefused below. The call is logged in both cases.
    co_await scripted(std::move(call));
    if (flag("clipboardTextRefused")) {
        throw ClipboardStateError("Copy plain text of up to 16,000 characters first.");
    }
}
void FakeSessionModel::requestCurrentClipboard() {
    record({{"op", "requestCurrentClipboard"}});
}
QCoro::Task<void> FakeSessionModel::applyReceivedText() {
    Json call{{"op", "applyReceivedText"}};
    co_await scripted(std::move(call));
}
QCoro::Task<std::optional<std::pair<std::vector<std::string>, bool>>>
FakeSessionModel::readCopiedFiles(std::int64_t maxFileBytes) {
    // The size limit is only logged; the scripted paths are returned whatever their size.
    record({{"op", "readCopiedFiles"}, {"maxFileBytes", maxFileBytes}});
    const Json* paths = json::array(_values, "copiedFiles");
    // An empty list counts the same as no list: the caller gets none, not a pair with zero paths.
    if (!paths || paths->empty()) {
        co_return std::nullopt;
    }
    std::vector<std::string> out;
    for (const Json& p : *paths) {
        out.push_back(p.get<std::string>());
    }
    co_return std::make_pair(out, flag("copiedFilesTemporary"));
}

// The status layer's getters and operations.
QString FakeSessionModel::statusText(bool arabic) const {
    if (auto status = text("status")) {
        return localizedState(*status, arabic);
    }
    return SessionModel::statusText(arabic);
}
std::optional<std::int64_t> FakeSessionModel::connectedAt() const {
    return json::integer(_values, "connectedAt");
}
std::optional<double> FakeSessionModel::roundTripMs() const {
    auto it = _values.find("roundTripMs");
    // Checks for a number here because the value may be whole or fractional: 42 gives 42.0, while
    // null or an absent value gives none.
    if (it == _values.end() || !it->is_number()) {
        return std::nullopt;
    }
    return it->get<double>();
}
std::int64_t FakeSessionModel::reconnectTimeLeftMs() const {
    return json::integer(_values, "reconnectTimeLeftMs").value_or(0);
}
std::string FakeSessionModel::qualityPreset() const {
    return text("qualityPreset").value_or("Auto");
}
std::string FakeSessionModel::effectiveQuality() const {
    return text("effectiveQuality").value_or("High detail");
}
int FakeSessionModel::remoteDisplayCount() const {
    // An explicit count wins, even if it disagrees with the list. Otherwise the names are counted,
    // so two scripted names give 2.
    return int(json::integer(_values, "remoteDisplayCount").value_or(remoteDisplayNames().size()));
}
int FakeSessionModel::receivedChatCount() const {
    return int(json::integer(_values, "receivedChatCount").value_or(0));
}
int FakeSessionModel::pendingFileOffers() const {
    if (auto count = json::integer(_values, "pendingFileOffers")) {
        return int(*count);
    }
    // Unscripted, the base class decides the count.
    return SessionModel::pendingFileOffers();
}
QByteArray FakeSessionModel::recordingBytes() const {
    // The scripted text's bytes stand for the recording, unchanged; unset or null gives an empty
    // array.
    return QByteArray::fromStdString(text("recordingBytes").value_or(std::string()));
}
int FakeSessionModel::videoWidth() const {
    // Falls back to the current frame's width, so a test that sets a frame need not script its
    // size.
    return int(json::integer(_values, "videoWidth").value_or(_frame.width()));
}
// Marks the request as pending and goes no further: granting or refusing it is left to the script.
// requestDisplays works the same way.
void FakeSessionModel::requestControl() {
    record({{"op", "requestControl"}});
    set("controlRequestPending", true);
}
void FakeSessionModel::clearControlRequestDenied() {
    record({{"op", "clearControlRequestDenied"}});
    set("controlRequestDenied", false);
}
void FakeSessionModel::clearDisplayRequestDenied() {
    record({{"op", "clearDisplayRequestDenied"}});
    set("displayRequestDenied", false);
}
void FakeSessionModel::clearLastError() {
    record({{"op", "clearLastError"}});
    set("lastError", nullptr);
}
// Only the preset follows the request; effectiveQuality stays as it was until a script changes it.
void FakeSessionModel::requestQuality(const std::string& preset) {
    record({{"op", "requestQuality"}, {"preset", preset}});
    set("qualityPreset", preset);
}
void FakeSessionModel::requestDisplays() {
    record({{"op", "requestDisplays"}});
    set("displayRequestPending", true);
}
// Logged only: selectedDisplay and displaySwitchPending do not move, so a script plays the host's
// answer.
void FakeSessionModel::switchRemoteDisplay(int index) {
    record({{"op", "switchRemoteDisplay"}, {"index", index}});
}
void FakeSessionModel::clearReceivedChatCount() {
    record({{"op", "clearReceivedChatCount"}});
    set("receivedChatCount", 0);
}
void FakeSessionModel::setMicMuted(bool muted) {
    record({{"op", "setMicMuted"}, {"muted", muted}});
    set("micMuted", muted);
}
void FakeSessionModel::dismissCallNotice() {
    record({{"op", "dismissCallNotice"}});
    set("callNoticeKind", nullptr);
}
void FakeSessionModel::setRemoteAudioMuted(bool muted) {
    record({{"op", "setRemoteAudioMuted"}, {"muted", muted}});
    set("remoteAudioMuted", muted);
}
// Logs an operation, then fails it if "failures" holds a text under its name: {"hangUp": "No
// call"} makes hangUp throw "No call" when awaited. The failure is looked up after logging, so
// failed attempts appear in the log too.
QCoro::Task<void> FakeSessionModel::scripted(Json call) {
    // Must be read before the next line moves the call away, since the name is still needed for
    // the lookup.
    const std::string op = json::string(call, "op").value_or("");
    record(std::move(call));
    if (const Json* failures = json::object(_values, "failures")) {
        if (auto message = json::string(*failures, op)) {
            throw std::runtime_error(*message);
        }
    }
    co_return;
}
// Coroutine arguments are named values: GCC 12 destroys a temporary argument twice.
QCoro::Task<SessionModel::Json> FakeSessionModel::mediaDiagnostics() {
    Json call{{"op", "mediaDiagnostics"}};
    co_await scripted(std::move(call));
    Json out = Json::object();
    // Reached only if no failure was scripted; with no diagnostics set the answer is an empty
    // object.
    if (const Json* map = json::object(_values, "diagnostics")) {
        out = *map;
    }
    co_return out;
}
QCoro::Task<void> FakeSessionModel::startCall() {
    Json call{{"op", "startCall"}};
    // Hands back the inner task directly, so a scripted failure still reaches whoever awaits it.
    // The call is moved into that task and does not depend on this function's locals.
    return scripted(std::move(call));
}
QCoro::Task<void> FakeSessionModel::hangUp() {
    Json call{{"op", "hangUp"}};
    return scripted(std::move(call));
}
QCoro::Task<void> FakeSessionModel::answerCall(bool accept) {
    Json call{{"op", "answerCall"}, {"accept", accept}};
    return scripted(std::move(call));
}
QCoro::Task<void> FakeSessionModel::answerRecording(bool allow) {
    Json call{{"op", "answerRecording"}, {"allow", allow}};
    return scripted(std::move(call));
}
QCoro::Task<void> FakeSessionModel::discardRecording() {
    Json call{{"op", "discardRecording"}};
    // A scripted failure throws here and skips the two changes below, so the recording stays in
    // place for another try.
    co_await scripted(std::move(call));
    set("recordingBytes", nullptr);
    set("recordingWaiting", false);
}

QCoro::Task<void> FakeSessionModel::report(std::string contact, std::string details,
                                           std::string reason) {
    Json call{{"op", "report"}, {"contact", contact}, {"details", details}, {"reason", reason}};
    co_await scripted(std::move(call));
}
QCoro::Task<void> FakeSessionModel::blockPeer() {
    Json call{{"op", "blockPeer"}};
    co_await scripted(std::move(call));
}
QCoro::Task<void> FakeSessionModel::saveNote(std::string note) {
    Json call{{"op", "saveNote"}, {"note", note}};
    co_await scripted(std::move(call));
}

// Only "text" is sure to be there, since set() checks it; {"text": "hi"} alone becomes a line from
// the peer at time 0.
std::vector<SessionModel::ChatLine> FakeSessionModel::chat() const {
    std::vector<ChatLine> out;
    if (const Json* lines = json::array(_values, "chat")) {
        for (const Json& l : *lines) {
            out.push_back(ChatLine{json::string(l, "text").value_or(""),
                                   json::boolean(l, "mine").value_or(false),
                                   json::integer(l, "at").value_or(0)});
        }
    }
    return out;
}
bool FakeSessionModel::message(const std::string& text) {
    // As the session does: trimmed, 1 to 2000 UTF-16 units, only while ready.
    const QString trimmed = QString::fromStdString(text).trimmed();
    if (!ready() || trimmed.isEmpty() || trimmed.size() > 2000) {
        return false;
    }
    record({{"op", "message"}, {"text", trimmed.toStdString()}});
    // Edits a copy and passes it to set() at the end, so listeners see one change with the new
    // line added and the list already trimmed.
    Json lines = _values.contains("chat") ? _values["chat"] : Json::array();
    lines.push_back(Json{{"text", trimmed.toStdString()}, {"mine", true}, {"at", wallNowMs()}});
    // Keeps the newest 500 lines: sending with 500 stored makes 501, and the oldest is removed.
    // The loop also shortens a longer scripted list.
    while (lines.size() > 500) {
        lines.erase(lines.begin());
    }
    set("chat", lines);
    return true;
}
std::int64_t FakeSessionModel::maxFileBytes() const {
    // The fallback is 10 x 1024 x 1024 x 1024 bytes, which is 10 GiB; it needs the 64-bit literal
    // because it does not fit in 32 bits.
    return json::integer(_values, "maxFileBytes").value_or(10'737'418'240LL);
}

}  // namespace zorv
