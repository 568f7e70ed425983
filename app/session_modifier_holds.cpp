/*
 * Keeps modifier keys pressed on the host on behalf of a viewer, with both ends in one class. The
 * viewer end sends its full key set under a rising ticket, renews it by timer and drops it when
 * replies stop. The host end presses or releases keys until they match that set, and lets go when
 * the deadline passes without renewal. bindInput stamps other input with the ticket and epoch, and
 * admitInput checks that stamp on the host. Host code that suspends compares the guard, generation
 * or ticket afterwards, because a release may have run meanwhile.
 */
#include "app/session_modifier_holds.h"

#include <algorithm>

#include "app/host_channel.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "app/session_interactions.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

bool isPointer(const Json& input) {
    return json::string(input, "action") == "pointer";
}

Json keyPacket(const std::string& key, bool down) {
    Json packet = Json::object();
    packet["action"] = "key";
    packet["key"] = key;
    packet["down"] = down;
    return packet;
}

std::int64_t buttonOf(const Json& input) {
    return json::integer(input, "button").value_or(0);
}

}  // namespace

const SessionModifierHolds::Keys& SessionModifierHolds::holdKeys() {
    // This order serves for pressing and, reversed, for releasing.
    static const Keys keys{"ControlLeft", "ShiftLeft", "AltLeft", "MetaLeft"};
    return keys;
}

bool SessionModifierHolds::isHoldKey(const std::string& key) {
    return contains(holdKeys(), key);
}

bool SessionModifierHolds::contains(const Keys& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void SessionModifierHolds::erase(Keys& keys, const std::string& key) {
    keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
}

// Hold keys stay in press order, so "keys" always goes out in that order.
void SessionModifierHolds::insertOrdered(Keys& keys, const std::string& key) {
    if (contains(keys, key))
        return;
    keys.push_back(key);
    if (!isHoldKey(key))
        return;
    const Keys& order = holdKeys();
    // Names outside the list compare as its end, so they sort last and keep their relative order.
    // Adding ControlLeft to a set with ShiftLeft gives ControlLeft, ShiftLeft.
    std::stable_sort(keys.begin(), keys.end(), [&order](const std::string& a, const std::string& b) {
        const auto ia = std::find(order.begin(), order.end(), a);
        const auto ib = std::find(order.begin(), order.end(), b);
        return ia < ib;
    });
}

SessionModifierHolds::SessionModifierHolds(RemoteSession& session) : _session(session) {}

SessionModifierHolds::~SessionModifierHolds() {
    // Coroutines such as receive and _expire may still be suspended; they test their watch on this
    // guard before touching a member again.
    _guard.revoke();
}

// ---- viewer ----

bool SessionModifierHolds::viewerSupported() const {
    const RemoteSession& s = _session;
    // Evaluated afresh on each call, so a hold allowed by toggle can fail this at the next
    // renewal, which then clears it.
    return !s.host && s.approved && s.canSendInput() && !s.reconnectDeadline && _peerSupports &&
           s.actions()._wireEpoch().has_value() &&
           (s.peerPlatform == "windows" || s.peerPlatform == "macos");
}

void SessionModifierHolds::setPeerSupports(bool value) {
    _peerSupports = value;
    if (!value)
        clearViewer();
}

bool SessionModifierHolds::requested(const std::string& key) const {
    return contains(_requested, key);
}

void SessionModifierHolds::_sendHold(std::int64_t ticket, const Keys* keys) {
    const auto epoch = _session.actions()._wireEpoch();
    if (!epoch)
        return;
    Json message{{"type", "input.hold"}, {"epoch", *epoch}, {"ticket", ticket}};
    // receive treats a message without keys as a renewal and an empty list as a request to let go,
    // so null and empty must stay distinct.
    if (keys)
        message["keys"] = *keys;
    _session.send(std::move(message));
}

void SessionModifierHolds::toggle(const std::string& key) {
    if (!viewerSupported() || !isHoldKey(key))
        return;
    if (contains(_requested, key))
        erase(_requested, key);
    else
        insertOrdered(_requested, key);
    // The whole set goes out, not the change: ControlLeft may be ticket 1, and adding ShiftLeft is
    // then ticket 2 with both keys.
    _ticket = ++_tickets;
    _sendHold(_ticket, &_requested);
    _renewTimer.reset();
    _replyTimer.reset();
    // An empty set has nothing to renew and no answer to wait for, so both timers stay off.
    if (!_requested.empty()) {
        _startReplyWait();
        _renewTimer = Clock::current().startTimer(kRenewMs, [this] { _renew(); });
    }
    _session._notify();
}

void SessionModifierHolds::_renew() {
    if (!viewerSupported()) {
        _renewTimer.reset();
        clearViewer(true);
        return;
    }
    // A renewal repeats the current ticket and does not restart the reply wait. Only an answer
    // with held true does that, so a silent host still runs into the timeout.
    _sendHold(_ticket, nullptr);
    _renewTimer = Clock::current().startTimer(kRenewMs, [this] { _renew(); });
}

void SessionModifierHolds::_startReplyWait() {
    _replyTimer = Clock::current().startTimer(kReplyWaitMs, [this] { clearViewer(true); });
}

void SessionModifierHolds::receiveResult(const Json& message) {
    // viewerSupported() guarantees an epoch on this side, so a message without one cannot match by
    // both being empty.
    if (!viewerSupported() || json::integer(message, "epoch") != _session.actions()._wireEpoch())
        return;
    // Handled before the ticket check, since a reset affects all input and counts even in a reply
    // to an older ticket.
    if (json::boolean(message, "resetInput") == true) {
        ++_session.inputResetGeneration;
        _session._notify();
    }
    // A late answer must not touch the newer hold: a reply to ticket 3 is ignored once _ticket is
    // 4.
    if (_requested.empty() || json::integer(message, "ticket") != _ticket)
        return;
    if (json::boolean(message, "held") == true)
        _startReplyWait();
    else
        clearViewer();  // the host already let go
}

void SessionModifierHolds::clearViewer(bool sendRelease) {
    // Remembered before the clear, so a call with nothing requested sends and notifies nothing.
    const bool had = !_requested.empty();
    _requested.clear();
    _renewTimer.reset();
    _replyTimer.reset();
    if (!had)
        return;
    if (sendRelease && _session.ready()) {
        const Keys none;
        // The release needs a new number, because the host ignores key lists whose ticket is not
        // above the highest it has seen.
        _sendHold(++_tickets, &none);
        _ticket = _tickets;
    }
    _session._notify();
}

Json SessionModifierHolds::bindInput(Json input) const {
    if (_requested.empty())
        return input;
    const auto epoch = _session.actions()._wireEpoch();
    input["holdTicket"] = _ticket;
    // A null epoch matches no epoch on the host, so such input is not taken as part of a hold.
    input["holdEpoch"] = epoch ? Json(*epoch) : Json(nullptr);
    return input;
}

// ---- host ----

bool SessionModifierHolds::hostSupported() const {
    // The program's stand-ins speak for Windows, so "the platform is Windows" holds here too.
    return _session.host && !_session.privilegedHost && !_session.participant &&
           NativeHost::canControl;
}

QCoro::Task<void> SessionModifierHolds::_inject(Json packet) {
    co_await NativeHost::input(std::move(packet));
}

QCoro::Task<bool> SessionModifierHolds::_injected(Json packet) {
    // A standard exception becomes false, so receive and _expire can clean up the remaining keys
    // instead of unwinding halfway.
    bool failed = false;
    try {
        co_await _inject(std::move(packet));
    } catch (const std::exception&) {
        failed = true;
    }
    co_return !failed;
}

void SessionModifierHolds::_reply(std::int64_t ticket, bool held, bool resetInput) {
    Json message{{"type", "input.hold.result"},
                 {"epoch", _session.actions()._wireEpoch().value_or(0)},
                 {"ticket", ticket},
                 {"held", held}};
    if (resetInput)
        message["resetInput"] = true;
    _session.send(std::move(message));
}

void SessionModifierHolds::_restartDeadline() {
    // The timer remembers its own ticket. If another hold is active when it fires, _retire sees
    // the mismatch and does nothing.
    const std::int64_t ticket = _activeTicket;
    _deadlineTimer = Clock::current().startTimer(kDeadlineMs, [this, ticket] {
        _deadlineTimer.reset();
        _retire(ticket, true);
    });
}

QCoro::Task<void> SessionModifierHolds::beforeInput() {
    // The local copy keeps this release alive while it is awaited, even if _expiry is replaced.
    // Waiting keeps new input from landing among half-released modifiers.
    if (auto expiry = _expiry; expiry && expiry->running())
        co_await expiry->get();
}

QCoro::Task<void> SessionModifierHolds::receive(Json message) {
    const auto ticket = json::integer(message, "ticket");
    const auto epoch = json::integer(message, "epoch");
    SessionInteractions& actions = _session.actions();
    if (!hostSupported() || !epoch || epoch != actions._wireEpoch() || !ticket || *ticket <= 0)
        co_return;
    auto alive = _guard.watch();
    co_await beforeInput();
    // Permission and epoch are tested again because either may have changed during the wait above.
    if (!alive || !actions._permitted() || epoch != actions._wireEpoch())
        co_return;
    const Json* list = json::field(message, "keys");
    if (!list) {
        // Only the active ticket with keys still down can be extended. Any other renewal is
        // answered with held false, which makes the viewer drop its request.
        if (*ticket == _activeTicket && !_held.empty()) {
            _restartDeadline();
            _reply(*ticket, true);
        } else {
            _reply(*ticket, false);
        }
        co_return;
    }
    // Repeated or late lists are dropped without a reply: after ticket 5, both 5 and 4 are
    // ignored.
    if (*ticket <= _highestTicket || !list->is_array() || list->size() > 4)
        co_return;
    // The full list is checked before any state changes, so one unknown or duplicate name leaves
    // the current hold as it was.
    Keys wanted;
    for (const Json& entry : *list) {
        if (!entry.is_string() || !isHoldKey(entry.get<std::string>()) ||
            contains(wanted, entry.get<std::string>()))
            co_return;
        wanted.push_back(entry.get<std::string>());
    }
    _highestTicket = *ticket;
    // Set before the first injection, so an older receive that is still suspended finds itself
    // stale and stops.
    _activeTicket = *ticket;
    _restartDeadline();
    const std::int64_t generation = _nativeGeneration;
    const auto stale = [&] {
        return !alive || _nativeGeneration != generation || _activeTicket != *ticket ||
               epoch != _session.actions()._wireEpoch();
    };
    const Keys& order = holdKeys();
    // Release pass, last-pressed first.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const std::string& key = *it;
        if (!contains(_held, key) || contains(wanted, key))
            continue;
        // A key in _owned is also down through keyboardKey. It leaves the hold without a key-up,
        // which comes later with its own release.
        if (!contains(_owned, key)) {
            Json packet = keyPacket(key, false);
            const bool sent = co_await _injected(std::move(packet));
            if (!alive)
                co_return;
            if (!sent) {
                // After a failed release the real key state is uncertain, so everything is let go.
                // This also zeroes _activeTicket, hence the reply uses the ticket from the
                // message.
                co_await releaseAll();
                if (alive)
                    _reply(*ticket, false, true);
                co_return;
            }
        }
        if (stale())
            co_return;
        // Removed only after the key-up went through, so an expiry during the await still finds
        // the key in _held.
        erase(_held, key);
    }
    // Press pass, in press order; each press only while the focus is on the shared display.
    for (const std::string& key : order) {
        if (!contains(wanted, key) || contains(_held, key))
            continue;
        // Entered before the press, so an expiry that runs during the await releases this key too.
        _held.push_back(key);
        if (contains(_owned, key))
            continue;
        Json packet = keyPacket(key, true);
        packet["guardForeground"] = true;
        const bool sent = co_await _injected(std::move(packet));
        if (stale())
            co_return;
        if (!sent) {
            // The failed key needs no release, but earlier ones do: if ControlLeft went down and
            // ShiftLeft failed, only ControlLeft is released. _expire sends the reply.
            erase(_held, key);
            _retire(*ticket, true);
            if (auto expiry = _expiry)
                co_await expiry->get();
            co_return;
        }
    }
    if (_held.empty()) {
        _activeTicket = 0;
        _deadlineTimer.reset();
    }
    _reply(*ticket, !_held.empty());
}

void SessionModifierHolds::_retire(std::int64_t ticket, bool notify) {
    // A ticket can be retired once: the first call zeroes _activeTicket, and a second one for the
    // same ticket stops here.
    if (ticket == 0 || ticket != _activeTicket)
        return;
    _activeTicket = 0;
    _deadlineTimer.reset();
    // The shared task runs the release once, while beforeInput and receive can wait for that same
    // run.
    auto expiry = std::make_shared<async::Shared<void>>(
        [this, ticket, notify] { return _expire(ticket, notify); });
    _expiry = expiry;
    async::spawn(expiry->get(), "hold release");
}

QCoro::Task<void> SessionModifierHolds::_expire(std::int64_t ticket, bool notify) {
    auto alive = _guard.watch();
    const std::int64_t generation = _nativeGeneration;
    Keys release;
    for (const std::string& key : _held)
        if (!contains(_owned, key))
            release.push_back(key);
    // Cleared before the first await, so keyboardKey no longer treats these keys as held while
    // they are being released.
    _held.clear();
    bool reset = false;
    const Keys& order = holdKeys();
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (!contains(release, *it))
            continue;
        Json packet = keyPacket(*it, false);
        const bool sent = co_await _injected(std::move(packet));
        if (!alive)
            co_return;
        if (!sent) {
            co_await releaseAll();
            reset = true;
            // Leaves ahead of the generation check below, which would otherwise return without a
            // reply because releaseAll has just raised the generation.
            break;
        }
        if (_nativeGeneration != generation)
            co_return;
    }
    if (!alive)
        co_return;
    // A reset is reported even when no notice was asked for, since the viewer's other pressed keys
    // are gone too.
    if (notify || reset)
        _reply(ticket, false, reset);
}

std::optional<SessionModifierHolds::Json> SessionModifierHolds::admitInput(const Json& input) const {
    if (!input.contains("holdTicket"))
        return input;
    const auto epoch = _session.actions()._wireEpoch();
    // The test against zero keeps a stamp of 0 from matching while no hold is active.
    if (hostSupported() && !_held.empty() && json::integer(input, "holdTicket") == _activeTicket &&
        _activeTicket != 0 && epoch && json::integer(input, "holdEpoch") == *epoch)
        return input;
    // A stamped packet of a hold no longer in force, except releases of what it pressed.
    const std::string action = json::string(input, "action").value_or("");
    // Without this exception, a key pressed under an ended hold would stay down, as its key-up
    // carries the old ticket.
    if (action == "key" && json::boolean(input, "down") == false) {
        if (const auto key = json::string(input, "key"); key && contains(_keysDown, *key))
            return input;
    }
    if (action == "pointer" && json::string(input, "phase") == "up" && _lastPointer &&
        std::find(_buttonsDown.begin(), _buttonsDown.end(), buttonOf(input)) != _buttonsDown.end()) {
        // The button is released where the pointer was last recorded, so an outdated packet cannot
        // drag it: last at (10, 20), an up at (90, 90) goes through as (10, 20).
        Json copy = input;
        copy["x"] = _lastPointer->first;
        copy["y"] = _lastPointer->second;
        return copy;
    }
    return std::nullopt;
}

QCoro::Task<void> SessionModifierHolds::keyboardKey(Json input, std::string key, bool down) {
    const std::int64_t generation = _nativeGeneration;
    auto alive = _guard.watch();
    // A held key is already down, so neither its press nor its release is injected; only ownership
    // changes. Pressing ShiftLeft during a hold makes it outlast that hold.
    if (!contains(_held, key))
        co_await _inject(std::move(input));
    // A full release during the await emptied the lists, and adding the key now would claim it is
    // still down.
    if (!alive || _nativeGeneration != generation)
        co_return;
    if (down) {
        if (!contains(_owned, key))
            _owned.push_back(key);
    } else {
        erase(_owned, key);
    }
}

void SessionModifierHolds::recordInput(const Json& input, std::int64_t generation) {
    // The caller passes the generation its input belongs to; after a full release that input is no
    // longer in effect and must not be recorded.
    if (generation != _nativeGeneration)
        return;
    const std::string action = json::string(input, "action").value_or("");
    if (action == "key") {
        const auto key = json::string(input, "key");
        if (!key)
            return;
        // Anything other than an explicit true counts as a release, including a missing field.
        if (json::boolean(input, "down") == true) {
            if (!contains(_keysDown, *key))
                _keysDown.push_back(*key);
        } else {
            erase(_keysDown, *key);
        }
    } else if (isPointer(input)) {
        const auto x = json::number(input, "x");
        const auto y = json::number(input, "y");
        if (x && y)
            _lastPointer = std::make_pair(*x, *y);
        const std::string phase = json::string(input, "phase").value_or("");
        const std::int64_t button = buttonOf(input);
        if (phase == "down") {
            if (std::find(_buttonsDown.begin(), _buttonsDown.end(), button) == _buttonsDown.end())
                _buttonsDown.push_back(button);
        } else if (phase == "up") {
            _buttonsDown.erase(std::remove(_buttonsDown.begin(), _buttonsDown.end(), button),
                               _buttonsDown.end());
        }
    }
}

// Filters out keys that are down through a hold or through keyboardKey. Entries that are not
// strings pass unchanged, and a value that is not an array gives an empty one.
SessionModifierHolds::Json SessionModifierHolds::withoutOwned(const Json& keys) const {
    Json out = Json::array();
    if (!keys.is_array())
        return out;
    for (const Json& key : keys) {
        if (key.is_string() &&
            (contains(_held, key.get<std::string>()) || contains(_owned, key.get<std::string>())))
            continue;
        out.push_back(key);
    }
    return out;
}

QCoro::Task<void> SessionModifierHolds::releaseAll(bool notifyViewer) {
    // Read first, because nativeReleased sets the active ticket to zero.
    const std::int64_t ticket = _activeTicket;
    nativeReleased();
    auto alive = _guard.watch();
    try {
        // The bookkeeping is already cleared, so an error here is swallowed and the viewer can
        // still be told.
        co_await NativeHost::releasePressed();
    } catch (...) {
    }
    if (alive && notifyViewer && ticket != 0)
        _reply(ticket, false, true);
}

void SessionModifierHolds::nativeReleased() {
    // Raising the generation makes suspended key work notice that its state is gone.
    // _highestTicket is left alone, so old tickets stay refused.
    ++_nativeGeneration;
    _activeTicket = 0;
    _deadlineTimer.reset();
    _held.clear();
    _owned.clear();
    _keysDown.clear();
    _buttonsDown.clear();
    _lastPointer.reset();
}

void SessionModifierHolds::invalidate() {
    // Both ends are covered: the viewer end does nothing if no key is requested, and the host end
    // releases its keys without a reply unless a release fails.
    clearViewer(true);
    if (_activeTicket != 0)
        _retire(_activeTicket, false);
}

}  // namespace zorv
