/*
 * Ties remote input, focus reports and guarded typing to the click and permission period they
 * belong to, so that late or repeated messages are dropped. The same class runs on both sides and
 * branches on the session's host flag. On the viewer, outgoingInput tags a click or Tab; on the
 * host, inputStarted and inputFinished turn that tag into a focus probe, which requestFocus and
 * _hostFocus then exchange as question and answer. A good answer opens a typing field that
 * sendTyping and _receiveTyping use. invalidate raises the epoch and ends whatever is pending.
 * Coroutines copy the counters before a wait and compare them afterwards, because input or a
 * disconnect can come in between.
 */
#include "app/session_interactions.h"

#include <cmath>

#include "app/native.h"
#include "app/remote_session.h"
#include "app/session_clipboard_actions.h"
#include "app/session_modifier_holds.h"
#include "app/session_platform.h"
#include "app/input_packet.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// Typing tokens only need to be distinct within this process.
std::int64_t gTypingTokens = 0;

// A missing key gives an empty optional, which is not equal to true, so an unannounced flag reads
// as off.
bool exactlyTrue(const Json& map, const char* key) {
    return json::boolean(map, key) == true;
}

// Zero and negative numbers are refused in the same way as a missing value, so callers have one
// test for a usable id.
std::optional<std::int64_t> positiveInteger(const Json& map, const char* key) {
    const auto value = json::integer(map, key);
    if (!value || *value <= 0)
        return std::nullopt;
    return value;
}

// A missing key yields a shared null value, so callers can pass the result on without a pointer
// check; _formats turns that null into an empty list.
const Json& fieldOr(const Json& map, const char* key) {
    static const Json none;
    const Json* found = json::field(map, key);
    return found ? *found : none;
}

// The closed set of kinds both roles agree on: _hostFocus sends "unknown" in place of another
// word, and _focusResult ignores a message with one.
bool isKind(const std::string& kind) {
    return kind == "editable" || kind == "protected" || kind == "other" || kind == "unknown";
}

// peerCapabilities copies these flags by name into a fresh map, so a new flag has to be listed
// here or peerFlag will read it as off.
constexpr const char* kPeerFlags[] = {"horizontalScroll",     "scrollTarget",
                                      "editableFocus",        "guardedTyping",
                                      "clipboardGuardedKeys", "clipboardPasteTarget",
                                      "clipboardOwner",       "clipboardRevision",
                                      "clipboardMenuCopy"};

}  // namespace

// The session is held by reference and has to outlive this object.
SessionInteractions::SessionInteractions(RemoteSession& session) : _session(session) {}

// Created on first use, which can be as late as the first invalidate or capabilities call.
SessionClipboardActions& SessionInteractions::clipboardActions() {
    if (!_clipboard)
        _clipboard = std::make_unique<SessionClipboardActions>(*this, _session);
    return *_clipboard;
}

// The cast is needed because even a const caller may be the first one and so create the member.
const SessionClipboardActions& SessionInteractions::clipboardActions() const {
    return const_cast<SessionInteractions*>(this)->clipboardActions();
}

// Nothing is completed here: a waiter resumed inside the session's destructor would touch a
// session that is going; the session's cleanup has ended every request before.
SessionInteractions::~SessionInteractions() {
    // Coroutines that hold a watch on this guard see it turn false when they resume, and return
    // before they touch a member.
    _guard.revoke();
}

// ---- helpers ----

bool SessionInteractions::_isHost() const {
    return _session.host;
}

// A host with a participant is shut out of the epoch-based actions: _permitted refuses it and
// capabilities reports just the scroll flags.
bool SessionInteractions::_agentHost() const {
    return _session.host && _session.participant.has_value();
}

// Reads what this machine's platform reported; the map is empty until _load finishes, so
// everything is off until then.
bool SessionInteractions::localFlag(const char* key) const {
    return exactlyTrue(_localCaps, key);
}

bool SessionInteractions::peerFlag(const char* key) const {
    return exactlyTrue(_peerCaps, key);
}

void SessionInteractions::_notify() {
    _session._notify();
}

void SessionInteractions::_send(Json message) {
    _session.send(std::move(message));
}

// The outer loop runs over the supported formats, which fixes the order and drops duplicates:
// text/plain, image/gif, image/png, text/plain becomes image/png, text/plain. Anything that is not
// an array gives an empty list.
Json SessionInteractions::_formats(const Json& value) {
    Json out = Json::array();
    if (!value.is_array())
        return out;
    for (const char* format : {"image/png", "text/plain"})
        for (const Json& entry : value)
            if (entry.is_string() && entry.get<std::string>() == format) {
                out.push_back(format);
                break;
            }
    return out;
}

// Accepts a rectangle given as fractions of a unit square and rebuilds it, so extra fields are not
// passed on.
std::optional<Json> SessionInteractions::validBounds(const Json* bounds) {
    if (!bounds || !bounds->is_object())
        return std::nullopt;
    double v[4];
    const char* keys[] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        const Json* field = json::field(*bounds, keys[i]);
        if (!field || !field->is_number())
            return std::nullopt;
        v[i] = field->get<double>();
        // The finite test is needed for NaN, which would pass both range comparisons.
        if (!std::isfinite(v[i]) || v[i] < 0 || v[i] > 1)
            return std::nullopt;
    }
    // The size must be above zero and the far edge within 1: x 0.5 with width 0.5 ends at 1 and
    // passes, x 0.75 with width 0.5 ends at 1.25 and is refused.
    if (v[2] <= 0 || v[3] <= 0 || v[0] + v[2] > 1 || v[1] + v[3] > 1)
        return std::nullopt;
    return Json{{"x", v[0]}, {"y", v[1]}, {"width", v[2]}, {"height", v[3]}};
}

// ---- epoch and permission ----

std::optional<std::int64_t> SessionInteractions::_wireEpoch() const {
    // The host's own counter is the one that goes on the wire. A viewer uses the number the host
    // last announced, so it has none until a positive one has arrived.
    if (_isHost())
        return _epoch;
    const auto epoch = json::integer(_peerCaps, "actionEpoch");
    if (!epoch || *epoch <= 0)
        return std::nullopt;
    return epoch;
}

// The gate for every epoch-bound action. Any of these conditions can change during a wait, so
// coroutines ask again after resuming instead of keeping an earlier answer.
bool SessionInteractions::_permitted() const {
    const RemoteSession& s = _session;
    if (!s.approved || !s.ready() || !s.control || s.ended || s.disposed || s.terminal() ||
        s.reconnectDeadline || s.preview || _agentHost() || (s.host && s.privilegedHost) ||
        s.desktopAvailable == false || s.displaySwitchPending)
        return false;
    // A session without a verification object is not held back; one that has it must be confirmed
    // first.
    if (s.host && s.verification && !s.verification->confirmed())
        return false;
    // The viewer leaves the rest to canSendInput, while the host goes on to check its capture,
    // control and input state.
    if (!s.host)
        return s.canSendInput();
    return !_controlOff && !s.captureStream.empty() && s.captureControllable && !s.shareBusy &&
           !s.inputIssue && s.permissionMisses == 0 && monotonicNowMs() >= s.inputGuardUntil;
}

// Ends everything that belongs to the current epoch; the numbered order matters. The counters rise
// before waiters are completed, so a coroutine resumed by that already sees the new epoch. Callers
// pass false for announce when the change came from the connection or from the peer. Even with
// true, no epoch message goes out while the local capabilities are still empty.
void SessionInteractions::invalidate(bool announce) {
    // 1: holds of both roles go first, so no key stays pressed under the new epoch.
    _session.modifierHolds().invalidate();
    // 2
    if (_session.ended || _session.disposed)
        _cancelProbe();
    // 3
    ++_epoch;
    // An input still being delivered now carries an older number, so its inputFinished returns
    // without effect.
    ++_interaction;
    ++_selectionGeneration;
    // 4-7
    _clearFocus();
    _focusTarget.reset();
    _pasteTarget.reset();
    _stopHostTyping();
    _stopViewerTyping();
    _clearMenuCopy();
    // A press from before the change must not pair with a release after it, or that release would
    // start a focus probe.
    _leftDown = false;
    _tabDown = false;
    // 8
    if (clipboardActions().applying())
        async::spawn(SessionPlatform::cancelClipboardRead(), "clipboard read cancel");
    // 9: the staged item goes and a running clipboard action ends.
    clipboardActions().invalidate(announce);
    // 10
    if (announce && _isHost() && _session.ready() && !_localCaps.empty() && !_session.ended &&
        !_session.privilegedHost && !_agentHost() && !_session.preview)
        _send(Json{{"type", "session.action"}, {"phase", "epoch"}, {"epoch", _epoch}});
}

void SessionInteractions::clipboardChanged() {
    const std::int64_t generation = _session.clipboardSync().generation;
    // A repeated report of the same generation must not raise the epoch again, as that would end
    // typing and focus for no change.
    if (generation == _clipboardGeneration)
        return;
    _clipboardGeneration = generation;
    invalidate();
}

// ---- capabilities ----

Json SessionInteractions::capabilities() const {
    const RemoteSession& s = _session;
    Json map = Json::object();
    map["horizontalScroll"] = localFlag("horizontalScroll");
    map["scrollTarget"] = localFlag("scrollTarget");
    // Such hosts stop before actionEpoch. The viewer then has no wire epoch, so it starts no
    // focus, typing or refresh.
    if (s.privilegedHost || _agentHost())
        return map;
    map["actionEpoch"] = _epoch;
    map["editableFocus"] = localFlag("editableFocus");
    // The host alone offers this, because the typing goes into a field on its side.
    map["guardedTyping"] = s.host && localFlag("guardedTyping");
    map["clipboardGuardedKeys"] = localFlag("clipboardGuardedKeys");
    map["clipboardPasteTarget"] =
        s.host && localFlag("editableFocus") && localFlag("clipboardPasteWithWrite");
    map["clipboardOwner"] = localFlag("clipboardOwner");
    map["clipboardRevision"] = localFlag("clipboardRevision");
    map["clipboardMenuCopy"] = localFlag("clipboardMenuCopy");
    // Without the adapter both format lists are still sent, but empty.
    const bool adapter = localFlag("clipboardAdapter");
    const Json read = adapter ? _formats(fieldOr(_localCaps, "clipboardRead")) : Json::array();
    const Json write =
        adapter ? _formats(fieldOr(_localCaps, "clipboardWrite")) : Json::array();
    // The viewer may copy and paste while controlling, without clipboard sharing, only where
    // this host can do it safely and its user allows it.
    const SessionClipboardActions& actions = clipboardActions();
    // The key is present only where pasting is possible at all, so the viewer can tell "not
    // offered" from "offered but switched off"; peerCapabilities keeps that difference.
    if (s.host && adapter && !write.empty())
        map["controlPaste"] = actions.offersControlPaste() && s.controlClipboardAllowed;
    if (s.host && adapter && SessionClipboardActions::_canVerifySelection(_localCaps) &&
        !read.empty())
        map["controlCopy"] = actions.offersControlCopy() && s.controlClipboardAllowed;
    map["clipboardRead"] = read;
    map["clipboardWrite"] = write;
    return map;
}

// The first call starts the run and later calls wait for the same one. Resetting _capsLoad, as
// refresh and a disconnect do, makes the next call ask the platform again.
QCoro::Task<void> SessionInteractions::loadCapabilities() {
    if (_agentHost())
        co_return;
    if (!_capsLoad)
        _capsLoad = std::make_unique<async::Shared<void>>([this] { return _load(); });
    // The run is shared: a drop of the cache while this waits leaves the run going.
    co_await _capsLoad->get();
}

// The completer is taken out of the member before it is completed, so code resumed by it no longer
// finds a pending probe. The waiter gets an empty object, which reads as no capabilities.
void SessionInteractions::_cancelProbe() {
    _capsTimer.reset();
    if (auto completer = std::exchange(_capsCompleter, nullptr))
        completer->complete(Json::object());
}

// The platform's answer and a timer compete for one completer, so a platform that hangs cannot
// hold up the session. The result is stored only if the connection and this run are still the
// current ones.
QCoro::Task<void> SessionInteractions::_load() {
    _cancelProbe();
    const std::int64_t generation = _connectionGeneration;
    const std::int64_t loads = ++_capsLoads;
    auto completer = std::make_shared<async::Completer<Json>>();
    _capsCompleter = completer;
    _capsTimer = Clock::current().startTimer(kCapabilitiesTimeoutMs, [this, completer] {
        // The timer acts only while its own completer is the pending one, so it cannot clear the
        // fields of a newer run.
        if (_capsCompleter == completer) {
            _capsCompleter.reset();
            _capsTimer.reset();
            completer->complete(Json::object());
        }
    });
    // Object, watch and completer are passed as parameters because a coroutine keeps those in its
    // own frame, whereas captures would stay in the lambda object.
    auto ask = [](SessionInteractions* self, async::Guard::Watch alive,
                  std::shared_ptr<async::Completer<Json>> done) -> QCoro::Task<void> {
        Json caps = Json::object();
        try {
            // An exception or a reply that is not an object becomes an empty map, so a failure
            // leaves every flag off.
            caps = co_await SessionPlatform::capabilities();
        } catch (...) {
            caps = Json::object();
        }
        if (!caps.is_object())
            caps = Json::object();
        if (alive && self->_capsCompleter == done) {
            self->_capsCompleter.reset();
            self->_capsTimer.reset();
        }
        done->complete(std::move(caps));
    };
    async::spawn(ask(this, _guard.watch(), completer), "session capabilities");
    auto alive = _guard.watch();
    Json result = co_await completer->future();
    // The watch is tested first, since the other conditions read members that are gone once the
    // object is destroyed.
    if (!alive || _connectionGeneration != generation || _capsLoads != loads || _session.ended ||
        _session.disposed)
        co_return;
    _localCaps = std::move(result);
    // An unattended host advertises clipboard formats only if its unattended clipboard is switched
    // on; an attended one is not bound by that switch.
    const bool clipboardAllowed = !_session.privilegedHost && !_agentHost() &&
                                  !(_session.host && _session.unattended &&
                                    !_session.unattendedClipboard);
    if (clipboardAllowed) {
        std::vector<std::string> formats;
        for (const Json& format : _formats(fieldOr(_localCaps, "clipboardWrite")))
            formats.push_back(format.get<std::string>());
        _session.clipboardSync().advertiseClipboardItems(formats);
    }
    _notify();
}

void SessionInteractions::connection(bool ready) {
    // A repeated report of the same state is ignored, so it neither raises the epoch nor starts
    // another load.
    if (ready == _connected)
        return;
    _connected = ready;
    if (!ready) {
        _cancelProbe();
        _lastRefreshMs.reset();
        _peerSpeaksActions = false;
        ++_connectionGeneration;
        // _receiveTyping takes only ids above the last one. Without this reset, a peer that counts
        // from 1 again would be refused until it passed the old number.
        _lastTypingId = 0;
        _localCaps = Json::object();
        _peerCaps = Json::object();
        _capsLoad.reset();
    }
    // Not announced: after a loss there is no one to tell, and a new connection gets the epoch
    // with the capabilities.
    invalidate(false);
    if (ready && !(_session.host && _session.privilegedHost))
        async::spawn(loadCapabilities(), "session capabilities");
}

void SessionInteractions::controlChanged(bool on) {
    // Set before invalidate, so work resumed by it already finds _permitted refusing on the host.
    _controlOff = !on;
    invalidate();
    if (on)
        refreshNativeCapabilities();
}

// The cached run is dropped before the announcement starts, so that a load made from then on asks
// the platform afresh.
void SessionInteractions::refreshNativeCapabilities() {
    if (!_isHost() || _agentHost() || !_connected || !_session.ready() || _session.ended ||
        _session.preview || !NativeHost::canControl)
        return;
    _capsLoad.reset();
    async::spawn(_session._announceNativeTools(), "input capabilities");
}

void SessionInteractions::peerCapabilities(const Json& message) {
    if (_isHost())
        return;
    const auto given = json::integer(message, "actionEpoch");
    const auto stored = json::integer(_peerCaps, "actionEpoch");
    // A different epoch, including one that appears or vanishes, means pending focus and typing
    // belong to the past; they end before the new map is stored.
    if (given != stored)
        invalidate(false);
    // Built from scratch, so a flag the peer no longer sends turns off instead of keeping its old
    // value.
    Json caps = Json::object();
    for (const char* flag : kPeerFlags)
        caps[flag] = exactlyTrue(message, flag);
    if (given && *given > 0)
        caps["actionEpoch"] = *given;
    // Copied only when sent, which keeps "absent" distinct from false.
    for (const char* key : {"controlPaste", "controlCopy"})
        if (const auto flag = json::boolean(message, key))
            caps[key] = *flag;
    caps["clipboardRead"] = _formats(fieldOr(message, "clipboardRead"));
    caps["clipboardWrite"] = _formats(fieldOr(message, "clipboardWrite"));
    _peerCaps = std::move(caps);
    // The viewer needs its own clipboard abilities only once the host offers an epoch and at least
    // one format.
    if (_peerCaps.contains("actionEpoch") &&
        (!_peerCaps["clipboardRead"].empty() || !_peerCaps["clipboardWrite"].empty()))
        async::spawn(loadCapabilities(), "session capabilities");
}

QCoro::Task<void> SessionInteractions::refresh() {
    const RemoteSession& s = _session;
    if (!_connected || !s.ready() || !s.approved || s.ended || s.disposed || s.terminal() ||
        _agentHost() || (s.host && s.privilegedHost) || s.preview)
        co_return;
    if (s.host && s.verification && !s.verification->confirmed())
        co_return;
    if (s.reconnectDeadline || clipboardActions().busy())
        co_return;
    if (!s.host && !_wireEpoch())
        co_return;
    // A host does not refresh for a peer that has not been marked as speaking the action messages.
    if (s.host && !_peerSpeaksActions)
        co_return;
    const std::int64_t now = monotonicNowMs();
    // The time is noted only once all checks have passed, so a refused attempt does not use up the
    // gap.
    if (_lastRefreshMs && now - *_lastRefreshMs < kRefreshGapMs)
        co_return;
    _lastRefreshMs = now;
    _capsLoad.reset();
    if (s.host) {
        co_await _session._announceNativeTools();
        co_return;
    }
    // The epoch was checked above and nothing has suspended since, so it can be read without
    // another test.
    _send(Json{{"type", "session.action"}, {"phase", "refresh"}, {"epoch", *_wireEpoch()}});
    co_await loadCapabilities();
}

// ---- dispatch ----

QCoro::Task<void> SessionInteractions::receive(Json message) {
    // Messages are sorted in steps: shared items, epoch news and refresh requests come first, each
    // with its own rule. The rest needs a matching epoch, a positive id and permission, and a
    // phase not handled here goes on to the clipboard actions.
    if (message.contains("shareFrom")) {
        // Shared items skip the epoch rule: they carry the sharing side's own epoch.
        co_await clipboardActions().receive(std::move(message));
        co_return;
    }
    const std::string phase = json::string(message, "phase").value_or("");
    const auto epoch = json::integer(message, "epoch");
    if (!_isHost() && phase == "epoch") {
        const std::int64_t known = json::integer(_peerCaps, "actionEpoch").value_or(0);
        // The known epoch only moves forward: with 5 known, a late 4 or a repeated 5 is ignored,
        // while 7 ends pending work and is stored. With none known, 0 stands in, so the first
        // positive number is taken.
        if (epoch && *epoch > known) {
            invalidate(false);
            _peerCaps["actionEpoch"] = *epoch;
            _notify();
        }
        co_return;
    }
    if (_isHost() && phase == "refresh") {
        if (epoch && *epoch == _epoch && _peerSpeaksActions)
            co_await refresh();
        co_return;
    }
    const auto wire = _wireEpoch();
    const auto id = positiveInteger(message, "id");
    // Compared for equality, so a request from before an invalidate is dropped without an answer.
    if (!epoch || !wire || *epoch != *wire || !id || !_permitted())
        co_return;
    if (_isHost() && phase == "focus") {
        co_await _hostFocus(*id, exactlyTrue(message, "typing"));
    } else if (!_isHost() && phase == "focusResult") {
        _focusResult(message);
    } else if (_isHost() && phase == "typing") {
        co_await _receiveTyping(*id, std::move(message));
    } else if (!_isHost() && phase == "typingResult") {
        // The result has to name the current field as well as a waiting id. The entry stays in the
        // map until sendTyping resumes and removes it.
        if (_typingField && json::integer(message, "field") == *_typingField) {
            const auto it = _typingReplies.find(*id);
            if (it != _typingReplies.end())
                it->second->complete(exactlyTrue(message, "accepted"));
        }
    } else if (!_isHost() && phase == "typingPaused") {
        // Here the id is that of the field, not of a single typing message.
        if (_typingField && *id == *_typingField)
            _stopViewerTyping(true);
    } else {
        co_await clipboardActions().receive(std::move(message));
    }
}

// ---- input bookkeeping ----

bool SessionInteractions::_pointerMotion(const Json& input) {
    // Moves are told apart because they leave focus and selection as they are; treating them like
    // other input would drop a pending focus request at the slightest motion.
    return json::string(input, "action") == "pointer" && json::string(input, "phase") == "move";
}

// Picks inputs that may just have given a field the focus: a left release, a Tab release, or a Tab
// chord with at most one Shift. A pointer event without a button counts as left. Chord order
// matters, so Tab followed by ShiftLeft does not match.
bool SessionInteractions::_eligibleInput(const Json& input) {
    const std::string action = json::string(input, "action").value_or("");
    if (action == "pointer") {
        const Json* button = json::field(input, "button");
        const bool left = !button || (button->is_number_integer() && button->get<std::int64_t>() == 0);
        return json::string(input, "phase") == "up" && left;
    }
    if (action == "key")
        return json::string(input, "key") == "Tab" && json::boolean(input, "down") == false;
    if (action == "chord") {
        const Json* keys = json::field(input, "keys");
        return keys && (*keys == Json::array({"Tab"}) || *keys == Json::array({"ShiftLeft", "Tab"}) ||
                        *keys == Json::array({"ShiftRight", "Tab"}));
    }
    return false;
}

// Unlike _eligibleInput this reacts to the pointer press and to Tab in both directions, so typing
// into the old field stops before the focus can move.
bool SessionInteractions::_movesTypingTarget(const Json& input) {
    const std::string action = json::string(input, "action").value_or("");
    if (action == "pointer")
        return json::string(input, "phase") == "down";
    if (action == "key")
        return json::string(input, "key") == "Tab";
    return action == "chord" && _eligibleInput(input);
}

// Exactly one of the two must be given; both or neither is refused. Only two named keys are
// allowed, and text has to pass validRemoteText.
bool SessionInteractions::_validTyping(const std::optional<std::string>& text,
                                       const std::optional<std::string>& key) {
    if (text && !key)
        return validRemoteText(*text);
    if (key && !text)
        return *key == "Enter" || *key == "Backspace";
    return false;
}

// Each outgoing input passes here so that the viewer's state ends before the host acts on the
// event. Starting from 6, a press becomes 7 and its release 8; the release is tagged 8, and
// requestFocus later asks with that same 8 even if moves have raised the counter since.
Json SessionInteractions::outgoingInput(Json input) {
    ++_interaction;
    if (!_pointerMotion(input)) {
        _clearFocus();
        _viewerSelectionMoved();
    }
    if (_movesTypingTarget(input)) {
        _pasteTarget.reset();
        _stopViewerTyping();
    }
    input = clipboardActions().trackMenuCopy(std::move(input));
    if (json::string(input, "action") == "scroll") {
        // Fields the host did not announce are removed, so it gets a plain scroll event.
        if (peerFlag("horizontalScroll")) {
            input["smooth"] = true;
        } else {
            input.erase("deltaX");
            input.erase("smooth");
        }
        if (!peerFlag("scrollTarget")) {
            input.erase("x");
            input.erase("y");
        }
        return input;
    }
    const auto wire = _wireEpoch();
    if (peerFlag("editableFocus") && wire && _permitted() && _eligibleInput(input)) {
        _focusInteraction = _interaction;
        input["interaction"] = _interaction;
        input["actionEpoch"] = *wire;
    }
    return input;
}

// Gives the input a number that the caller hands back to inputFinished. Old focus and typing end
// here, before delivery, because the input may move the focus.
std::int64_t SessionInteractions::inputStarted(const Json& input) {
    if (!_pointerMotion(input)) {
        ++_selectionGeneration;
        _clearFocus();
    }
    if (_movesTypingTarget(input)) {
        _focusTarget.reset();
        _stopHostTyping();
    }
    return ++_interaction;
}

void SessionInteractions::inputFinished(const Json& input, std::int64_t interaction,
                                        bool delivered) {
    // A newer input has started meanwhile: if this one got 12 and another 13, finishing 12 changes
    // nothing.
    if (interaction != _interaction)
        return;
    const std::string action = json::string(input, "action").value_or("");
    // A release counts only if the input finished just before it was the delivered press. A chord
    // holds press and release in one message and needs no earlier one.
    bool previous = false;
    if (action == "pointer")
        previous = _leftDown;
    else if (action == "chord")
        previous = true;
    else if (action == "key")
        previous = _tabDown;
    const Json* button = json::field(input, "button");
    const bool left = !button || (button->is_number_integer() && button->get<std::int64_t>() == 0);
    // Recomputed for every finished input, so a move or another key between press and release
    // breaks the pair and a drag starts no probe.
    _leftDown = delivered && action == "pointer" && json::string(input, "phase") == "down" && left;
    _tabDown = delivered && action == "key" && json::string(input, "key") == "Tab" &&
               json::boolean(input, "down") == true;
    if (clipboardActions().running())
        return;
    if (json::integer(input, "clipboardMenuClick") && clipboardActions().acceptsMenuCopyInput())
        return;
    if (!_permitted() || !delivered || !previous || !_eligibleInput(input))
        return;
    const auto tagged = positiveInteger(input, "interaction");
    // The tag must come from the current epoch; an untagged input is one the viewer will not ask
    // about.
    if (!localFlag("editableFocus") || !tagged || json::integer(input, "actionEpoch") != _epoch)
        return;
    // The viewer's number is kept, not the local one, because its later focus request names that.
    _focusInteraction = *tagged;
    // The probe starts now, while the focus the click gave is fresh; the viewer's request
    // takes its result.
    auto probe = std::make_shared<async::Completer<Json>>();
    _focusProbe = probe;
    auto run = [](std::shared_ptr<async::Completer<Json>> done) -> QCoro::Task<void> {
        Json result = co_await _probeFocus(std::nullopt, std::nullopt);
        done->complete(std::move(result));
    };
    async::spawn(run(probe), "focus probe");
    // If the viewer does not ask within this window, the probe result is dropped.
    _focusTimer = Clock::current().startTimer(kFocusWindowMs, [this] {
        _clearFocus();
    });
}

// ---- focus ----

// One probe of the host's focus, none when it does not answer in time.
QCoro::Task<SessionInteractions::Json> SessionInteractions::_probeFocus(
    std::optional<std::int64_t> token, std::optional<std::string> target) {
    // Without a token this just looks at the focus; with a token and target it also asks the
    // platform to bind typing there. A timeout or error becomes null, which callers treat as no
    // field found.
    auto call = SessionPlatform::focus(token, target);
    auto limited = async::withTimeout(std::move(call), kProbeLimitMs);
    Json result = nullptr;
    try {
        result = co_await std::move(limited);
    } catch (const std::exception&) {
        result = nullptr;
    }
    co_return result;
}

// Also serves as the timeout path: a waiting requestFocus gets null. The completer leaves the
// member first, so it cannot be completed here a second time.
void SessionInteractions::_clearFocus() {
    _focusInteraction.reset();
    _focusProbe.reset();
    _focusTimer.reset();
    if (auto completer = std::exchange(_focusCompleter, nullptr))
        completer->complete(nullptr);
}

// One request at a time, and only after an input that outgoingInput has tagged. The result is null
// on refusal, timeout or any input other than a move.
QCoro::Task<Json> SessionInteractions::requestFocus() {
    const auto wire = _wireEpoch();
    if (_isHost() || !_permitted() || !peerFlag("editableFocus") || !_focusInteraction ||
        _focusCompleter || !wire)
        co_return Json(nullptr);
    auto completer = std::make_shared<async::Completer<Json>>();
    _focusCompleter = completer;
    _focusTimer = Clock::current().startTimer(kFocusWindowMs, [this] {
        _clearFocus();
    });
    Json message{{"type", "session.action"},
                 {"phase", "focus"},
                 {"epoch", *wire},
                 {"id", *_focusInteraction}};
    if (peerFlag("guardedTyping"))
        message["typing"] = true;
    _send(std::move(message));
    co_return co_await completer->future();
}

// Reports a field only if two probes some time apart agree on target and kind, so a focus that is
// still moving is not taken for the final one.
QCoro::Task<void> SessionInteractions::_hostFocus(std::int64_t id, bool typing) {
    if (!_focusInteraction || id != *_focusInteraction || !localFlag("editableFocus") ||
        !_permitted())
        co_return;
    const std::int64_t generation = _selectionGeneration;
    const std::int64_t epoch = _epoch;
    // Probe and timer are taken over at once, so a repeated request finds nothing and the window
    // can no longer expire under this one.
    auto probe = std::exchange(_focusProbe, nullptr);
    _focusInteraction.reset();
    _focusTimer.reset();
    auto alive = _guard.watch();
    // An already completed null stands in for a missing probe; the path below then answers
    // "unknown".
    if (!probe) {
        probe = std::make_shared<async::Completer<Json>>();
        probe->complete(nullptr);
    }
    Json first = co_await probe->future();
    if (!alive)
        co_return;
    co_await async::sleep(kSecondProbeDelayMs);
    // The watch comes first, so the other tests are skipped once the object is gone.
    const auto current = [&] {
        return alive && !clipboardActions().running() && _selectionGeneration == generation && _epoch == epoch &&
               _permitted();
    };
    if (!current())
        co_return;
    const bool found = first.is_object() && json::string(first, "target").has_value();
    std::optional<std::int64_t> token;
    std::optional<std::string> target;
    if (typing && localFlag("guardedTyping") && found) {
        // A token is made only when the first probe found a target, since the binding is tied to
        // that target.
        token = ++gTypingTokens;
        target = json::string(first, "target");
    }
    Json second = co_await _probeFocus(token, target);
    if (!alive)
        co_return;
    const bool still = _selectionGeneration == generation && _epoch == epoch && _permitted();
    Json counted = nullptr;
    if (still && found && second.is_object() &&
        json::string(second, "target") == json::string(first, "target") &&
        json::string(second, "kind") == json::string(first, "kind"))
        counted = second;
    bool bound = false;
    // Comes before the return for stale requests, so a token whose request has become outdated is
    // cancelled as well.
    if (token) {
        if (counted.is_object() && exactlyTrue(counted, "typingBound")) {
            _stopHostTyping();
            // The first number is the field id the viewer sends, the second is the platform's
            // handle for the binding.
            _hostTyping = std::make_pair(id, *token);
            bound = true;
            async::spawn(_watchHostTyping(id, *token), "typing watch");
        } else {
            async::spawn(SessionPlatform::cancelTyping(*token), "typing cancel");
        }
    }
    if (!still)
        co_return;
    const std::string kind =
        counted.is_object() ? json::string(counted, "kind").value_or("unknown") : "unknown";
    if (counted.is_object() && kind != "unknown")
        _focusTarget = std::make_pair(counted, id);
    // An "unknown" is sent too, so the viewer need not wait for its timer.
    Json answer{{"type", "session.action"},
                {"phase", "focusResult"},
                {"epoch", _epoch},
                {"id", id},
                {"kind", isKind(kind) ? kind : "unknown"}};
    if (bound)
        answer["typing"] = true;
    if (counted.is_object())
        if (const auto bounds = validBounds(json::field(counted, "bounds")))
            answer["bounds"] = *bounds;
    _send(std::move(answer));
}

void SessionInteractions::_focusResult(const Json& message) {
    const auto id = json::integer(message, "id");
    const std::string kind = json::string(message, "kind").value_or("");
    if (!id || !_focusInteraction || *id != *_focusInteraction || !_focusCompleter ||
        !_permitted() || !isKind(kind))
        return;
    const auto bounds = validBounds(json::field(message, "bounds"));
    // Taken out before _clearFocus, which would otherwise complete the waiter with null.
    auto completer = std::exchange(_focusCompleter, nullptr);
    _clearFocus();
    if (peerFlag("clipboardPasteTarget") && kind != "unknown")
        _pasteTarget = *id;
    if (peerFlag("guardedTyping") && exactlyTrue(message, "typing") &&
        (kind == "editable" || kind == "protected")) {
        _typingField = *id;
        _typingInterrupted = false;
        _notify();
    }
    Json result{{"kind", kind}, {"interaction", *id}};
    if (bounds)
        result["bounds"] = *bounds;
    // Completed last, so the paste target and typing field are already set when the waiter
    // resumes.
    completer->complete(std::move(result));
}

// ---- typing ----

void SessionInteractions::_stopHostTyping(bool interrupted) {
    if (!_hostTyping)
        return;
    const auto [interaction, token] = *_hostTyping;
    // Cleared before the cancel is started, so _watchHostTyping sees that its binding is gone and
    // ends.
    _hostTyping.reset();
    async::spawn(SessionPlatform::cancelTyping(token), "typing cancel");
    if (interrupted)
        _send(Json{{"type", "session.action"},
                   {"phase", "typingPaused"},
                   {"epoch", _epoch},
                   {"id", interaction}});
}

void SessionInteractions::_stopViewerTyping(bool interrupted) {
    if (!_typingField)
        return;
    _typingField.reset();
    _typingInterrupted = interrupted;
    // Moved out before completing: a resumed sendTyping then finds no entry and does not change
    // the map this loop walks over. The clear is needed because a moved-from map has no guaranteed
    // content.
    auto replies = std::move(_typingReplies);
    _typingReplies.clear();
    for (auto& [id, reply] : replies)
        reply->complete(false);
    _notify();
}

void SessionInteractions::_viewerSelectionMoved() {
    ++_selectionGeneration;
    // A running copy, or a paste whose item was not yet offered, is cancelled.
    clipboardActions().selectionMoved();
}

void SessionInteractions::_clearMenuCopy() {
    _menuCopyUntil = -1;
    _menuClick.reset();
    _menuClickDone = false;
}

// Returns true only when the host confirms the injection; refusal, timeout and a closed field all
// give false. The number of unanswered messages is capped.
QCoro::Task<bool> SessionInteractions::sendTyping(std::optional<std::string> key,
                                                  std::optional<std::string> text) {
    const auto wire = _wireEpoch();
    if (_isHost() || !_typingField || !_session.canSendText() || !_permitted() ||
        !_validTyping(text, key) || _typingReplies.size() >= kMaxPendingTyping || !wire)
        co_return false;
    _viewerSelectionMoved();
    const std::int64_t id = ++_sequence;
    const std::int64_t field = *_typingField;
    auto reply = std::make_shared<async::Completer<bool>>();
    // Registered before the message is sent, so the answer finds its entry.
    _typingReplies[id] = reply;
    Json message{{"type", "session.action"},
                 {"phase", "typing"},
                 {"epoch", *wire},
                 {"id", id},
                 {"field", field}};
    if (text)
        message["text"] = *text;
    else
        message["key"] = *key;
    _send(std::move(message));
    async::spawn(_typingTimeout(id, field), "typing reply wait");
    auto alive = _guard.watch();
    const bool accepted = co_await reply->future();
    if (alive) {
        const auto it = _typingReplies.find(id);
        // The entry may already have been removed by a stop or timeout, so it is erased only if it
        // is still this reply.
        if (it != _typingReplies.end() && it->second == reply)
            _typingReplies.erase(it);
    }
    co_return accepted;
}

QCoro::Task<void> SessionInteractions::_typingTimeout(std::int64_t id, std::int64_t field) {
    auto alive = _guard.watch();
    co_await async::sleep(kTypingReplyMs);
    if (!alive)
        co_return;
    const auto it = _typingReplies.find(id);
    if (it == _typingReplies.end() || it->second->completed())
        co_return;
    // No answer: the host's field may have gone, so typing needs a new click or Tab.
    if (_typingField == field)
        _stopViewerTyping(true);
    // Looked up again because the stop above empties the map and the earlier iterator no longer
    // holds. An entry remains here when another field, or none, was current.
    if (const auto again = _typingReplies.find(id); again != _typingReplies.end()) {
        auto reply = again->second;
        _typingReplies.erase(again);
        reply->complete(false);
    }
}

QCoro::Task<void> SessionInteractions::_receiveTyping(std::int64_t id, Json message) {
    if (!_hostTyping)
        co_return;
    // Copied, so that after the injection it can be compared with whatever is bound by then.
    const auto binding = *_hostTyping;
    const auto field = json::integer(message, "field");
    const auto text = json::string(message, "text");
    const auto key = json::string(message, "key");
    // A key of the wrong type counts as given, so the pair is refused.
    const bool textGiven = message.contains("text");
    const bool keyGiven = message.contains("key");
    // Ids must rise: after 5, another 5 or a 4 is dropped while 6 or 9 passes. A dropped message
    // gets no answer, so the viewer's timeout decides.
    if (!field || *field != binding.first || id <= _lastTypingId ||
        (textGiven && !text) || (keyGiven && !key) || !_validTyping(text, key))
        co_return;
    // Noted before the wait, so a repeat that arrives during the injection is refused.
    _lastTypingId = id;
    const std::int64_t epoch = _epoch;
    ++_selectionGeneration;
    _clearMenuCopy();
    _session.lastInputAt = monotonicNowMs();
    auto alive = _guard.watch();
    bool accepted = false;
    try {
        accepted = co_await SessionPlatform::injectTyping(binding.second, key, text.value_or(""));
    } catch (...) {
        accepted = false;
    }
    // If the field or epoch changed during the injection, no result is sent, as it would speak for
    // a binding that has ended.
    if (!alive || _hostTyping != binding || _epoch != epoch || !_permitted())
        co_return;
    _send(Json{{"type", "session.action"},
               {"phase", "typingResult"},
               {"epoch", _epoch},
               {"id", id},
               {"field", binding.first},
               {"accepted", accepted}});
    // The result goes out first, then the pause that closes the field on the viewer.
    if (!accepted)
        _stopHostTyping(true);
}

// Polls while its binding stands, so typing also ends when the field loses focus or permission
// goes without any input passing through here.
QCoro::Task<void> SessionInteractions::_watchHostTyping(std::int64_t interaction,
                                                        std::int64_t token) {
    auto alive = _guard.watch();
    const auto binding = std::make_pair(interaction, token);
    while (alive && _hostTyping == binding) {
        co_await async::sleep(kTypingWatchMs);
        if (!alive || _hostTyping != binding)
            co_return;
        bool current = _permitted();
        if (current) {
            try {
                current = co_await SessionPlatform::typingCurrent(token);
            } catch (...) {
                current = false;
            }
            if (!alive)
                co_return;
        }
        // Compared again because another field may have been bound during the query; that one has
        // its own watch and must not be stopped from here.
        if (!current && _hostTyping == binding) {
            _stopHostTyping(true);
            co_return;
        }
    }
}

}  // namespace zorv
