// The session's data channel "zorv": binding a channel, the receive queue with its back-pressure
// and the generations that drop overtaken messages, the dispatcher with its gates in their fixed
// order, the send gates, the announcements made whenever the channel or the connection changes,
// chat, annotations and the guide state. Control and input are in remote_session_control.cpp and
// remote_session_input.cpp, quality in remote_session_quality.cpp.
//
// Every kind of the protocol has its place in the dispatcher below, by role; a kind that reaches
// the role that does not handle it is consumed there without effect.
#include "app/api.h"
#include "app/host_channel.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "app/session_interactions.h"
#include "app/session_modifier_holds.h"
#include "common/json.h"
#include "common/utf16.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// True for a message such as {"action":"pointer","phase":"move"}; a missing or non-matching field
// makes it false. The message type is not looked at here, so _roomFor tests for "input" first.
bool isPointerMove(const Json& message) {
    return json::string(message, "action") == "pointer" &&
           json::string(message, "phase") == "move";
}

// Exact, case-sensitive comparison against a short list. An empty type, which is what a message
// without a "type" yields, matches none of the lists in this file.
bool oneOf(const std::string& type, std::initializer_list<const char*> kinds) {
    for (const char* kind : kinds)
        if (type == kind)
            return true;
    return false;
}

// Removes ASCII blanks at both ends. For "  hi \n" first is 2 and last is 3, so substr(2, 2) gives
// "hi". Text of blanks alone returns early, because there is no first character to measure from.
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Kinds a host with a security check accepts before its user confirmed the code.
bool passesUnconfirmedHost(const std::string& type) {
    return type == "control.request";
}

// What a privileged host (the unattended service's agent) takes from the viewer.
bool passesPrivilegedHost(const std::string& type) {
    // A kind outside this list is dropped by _packet without the refusal that the neighbouring
    // gates send, so adding a kind for privileged hosts means adding it here.
    return oneOf(type,
                 {"input", "input.release", "input.probe", "display.select", "system.sas",
                  "quality.set"});
}

}  // namespace

// ---- binding ----

void RemoteSession::_bindData(webrtc::DataChannel* channel) {
    if (!channel)
        return;  // the stack made none (its transport is gone); the next check tries again
    // The replaced channel may still signal. Its connections go first, and the handlers below also
    // compare their own channel with the current one, so a late message from it is not taken for
    // the new channel's.
    if (dataChannel && dataChannel != channel)
        dataChannel->disconnect(this);
    dataChannel = channel;
    // A probe time taken on the previous channel would make the new one look silent from its
    // start.
    probeSentAt.reset();
    controlPathBlocked = false;
    // Both signals lead to the same handler, which reads the state from the channel itself. The
    // captured pointer tells which channel spoke.
    connect(channel, &webrtc::DataChannel::opened, this, [this, channel] { _channelState(channel); });
    connect(channel, &webrtc::DataChannel::closed, this, [this, channel] { _channelState(channel); });
    connect(channel, &webrtc::DataChannel::textMessage, this,
            [this, channel](const QString& text) {
                if (dataChannel == channel)
                    receiveMessage(text);
            });
    // Called here as well as from _channelState, so a channel that is already open when it is
    // bound gets its announcements. If it is not ready yet, the call records that and stops early.
    _announceTools();
    _notify();
}

void RemoteSession::_channelState(webrtc::DataChannel* channel) {
    if (channel != dataChannel || disposed)
        return;
    // Closing counts as closed already, so the cleanup below does not wait for the transport to
    // finish.
    const bool closed = channel->state() == webrtc::DataChannel::State::Closed ||
                        channel->state() == webrtc::DataChannel::State::Closing;
    if (closed && !ended) {
        actions().invalidate();
        probeSentAt.reset();
        // The viewer's key-up and button-up messages can no longer arrive on this channel, so the
        // host lets go of what the viewer was holding. The holds are told before the native
        // release is started.
        if (host && control) {
            modifierHolds().nativeReleased();
            async::spawn(_releasePressedInput(), "session input release");
        }
        checkControlPath(monotonicNowMs());
    }
    // This covers both roles and any way of being not ready, not just a closed channel, but is
    // skipped when the host side does not support holds.
    if (!ready() && modifierHolds().hostSupported())
        async::spawn(modifierHolds().releaseAll(), "hold release");
    _announceTools();
    _notify();
}

// ---- receiving ----

void RemoteSession::receiveMessage(const QString& text) {
    // Measured in UTF-16 units before parsing, so an oversized text costs no JSON work. It is
    // dropped without an answer.
    if (text.size() > kMaxPeerText)
        return;
    auto parsed = json::tryParse(text.toStdString());
    if (!parsed || !parsed->is_object())
        return;
    Json message = std::move(*parsed);
    // Emitted ahead of every gate: listeners also see messages that are dropped or refused further
    // down.
    emit messageReceived(message);
    // The end of the session is handled at once instead of being queued, since it would otherwise
    // wait behind messages that are still being worked on.
    if (_receivePeerEnd(message))
        return;
    const std::string type = json::string(message, "type").value_or("");
    const bool hostInput = host && type == "input";
    // Input that cannot be applied now is dropped on arrival, so it takes no room in the queue and
    // cannot run later when the obstacle is gone.
    if (hostInput && (!control || desktopAvailable == false || inputIssue))
        return;
    if (!_roomFor(message))
        return;
    PeerMessage entry;
    // The entry is stamped with the state at arrival. _drainPeerMessages compares the stamps when
    // the entry's turn comes and skips it if anything has moved on.
    entry.channel = dataChannel;
    entry.connectionGeneration = connectionGeneration;
    entry.hostInput = hostInput;
    // Input carries two more stamps, because a click meant for an earlier period of control must
    // not land in a later one. Other kinds leave them unset and are not compared on them.
    if (hostInput) {
        entry.windowsInputGeneration = inputInvalidations();
        entry.controlGeneration = controlGeneration;
    }
    entry.message = std::move(message);
    // Lowered only after the message has been handled, so one that is being awaited still counts
    // towards the limits although it has left the queue.
    ++pendingPeerMessages;
    peerMessageQueue_.push_back(std::move(entry));
    // Started for each message, but a second run returns at once while one is draining, so this
    // merely wakes an idle queue.
    async::spawn(_drainPeerMessages(), "session data channel");
}

bool RemoteSession::_roomFor(const Json& message) {
    // Two limits apply: at the upper one nothing more is taken, whatever its kind, and from the
    // lower one on just pointer moves and annotations are lost. Clicks, keys and chat therefore
    // still fit while a flood of moves is being thinned.
    if (pendingPeerMessages >= kPeerQueueFull) {
        _refuseAgentPacket(message, "BUSY");
        return false;
    }
    if (pendingPeerMessages >= kPeerQueueThin) {
        // The high-rate kinds that later ones supersede go first.
        const std::string type = json::string(message, "type").value_or("");
        if (type == "annotation" || (type == "input" && isPointerMove(message)))
            return false;
    }
    return true;
}

QCoro::Task<void> RemoteSession::_drainPeerMessages() {
    // One drain at a time keeps messages in order of arrival, even when handling one of them
    // suspends for long.
    if (peerQueueDraining_)
        co_return;
    peerQueueDraining_ = true;
    // The session can be destroyed during the await below. The watch lives in the coroutine's own
    // frame, so it can be tested afterwards without touching the session.
    auto alive = guard_.watch();
    while (!peerMessageQueue_.empty()) {
        PeerMessage next = std::move(peerMessageQueue_.front());
        peerMessageQueue_.pop_front();
        // For example, a message stamped with connection generation 4 is skipped once the
        // connection has dropped and the counter reads 5, even if the session is ready again.
        // Input must match the control and invalidation counters as well.
        const bool current =
            next.channel == dataChannel &&
            next.connectionGeneration == connectionGeneration &&
            (!next.hostInput || (next.controlGeneration == controlGeneration &&
                                 next.windowsInputGeneration == inputInvalidations()));
        if (current) {
            try {
                // A message that throws is reported and the loop goes on with the next, so one bad
                // message does not stall the channel.
                co_await _packet(std::move(next.message));
            } catch (const std::exception& e) {
                if (alive)
                    _fail(e.what());
            } catch (...) {
                if (alive)
                    _fail("The other device sent a message that could not be handled.");
            }
            if (!alive)
                co_return;
        }
        // Skipped entries are counted down too; otherwise overtaken messages would fill the queue
        // limit for good.
        --pendingPeerMessages;
    }
    peerQueueDraining_ = false;
}

// ---- dispatch ----

QCoro::Task<void> RemoteSession::_packet(Json message) {
    // The gates run in a fixed order: end and preview, approval, verification, privileged host,
    // agent. Each one assumes the earlier ones have passed, and a message stopped by one has no
    // effect further down.
    if (_receivePeerEnd(message) || preview)
        co_return;
    if (!approved || ended || terminal()) {
        _refuseAgentPacket(message, "CONTROL_OFF");
        co_return;
    }
    const std::string type = json::string(message, "type").value_or("");
    // Read before the verification and privileged gates, which would stop "viewer.capabilities".
    // The other fields of that message are read below, once the gates are passed.
    if (host && type == "viewer.capabilities")
        peerControlRecovery = json::boolean(message, "controlRecovery") == true;
    if (host && verification && !verification->confirmed() && !passesUnconfirmedHost(type)) {
        _refuseAgentPacket(message, "CONTROL_OFF");
        co_return;
    }
    if (host && privilegedHost && !passesPrivilegedHost(type))
        co_return;
    if (host && participant && !_agentMayUse(message))
        co_return;

    // Kinds handled whatever the state of the peer connection.
    if (type == "clipboard.permission") {
        clipboardSync_->peerPermission(message);
        _notify();
        co_return;
    }
    if (oneOf(type, {"input.capabilities", "share.state", "desktop.availability", "media.leg",
                     "display.access", "display.available", "folder.access"})) {
        // A host that receives one of these takes no action on it; the kinds describe the host to
        // its viewer.
        if (!host) {
            if (type == "input.capabilities")
                _inputCapabilities(message);
            else if (type == "desktop.availability")
                _viewerDesktop(message);
            else if (type == "share.state")
                _peerSharePacket(message);
            else if (type == "media.leg")
                _mediaLegAnnounced(message);
            else if (type == "folder.access")
                _folderAccess(message);
            else
                _viewerDisplayPacket(type, message);
        }
        _notify();
        co_return;
    }
    if (type == "viewer.capabilities") {
        if (host) {
            // Exactly 1 counts as support. A missing field or another number, such as 2, leaves
            // the feature off.
            peerSessionActions = json::integer(message, "sessionActions") == 1;
            actions().setPeerSpeaksActions(peerSessionActions);
            peerMediaLeg = json::integer(message, "mediaLeg") == 1;
        }
        _notify();
        co_return;
    }
    // Everything from here on needs an established peer connection.
    if (!connected) {
        _refuseAgentPacket(message, "CONTROL_OFF");
        co_return;
    }
    // The handlers below may suspend, and the session may be gone when they return.
    auto alive = guard_.watch();
    bool notify = true;
    if (type == "session.action") {
        notify = false;  // the session-action protocol notifies for itself
        co_await actions().receive(std::move(message));
    } else if (type == "input.hold") {
        notify = false;
        if (host)
            co_await modifierHolds().receive(std::move(message));
    } else if (type == "input.hold.result") {
        notify = false;
        if (!host)
            modifierHolds().receiveResult(message);
    } else if (type == "input.probe") {
        notify = false;
        // The channel is passed along because dataChannel may have been replaced by the time the
        // answer is ready.
        if (host)
            co_await _answerProbe(std::move(message), dataChannel);
    } else if (type == "input.probe.result") {
        notify = false;
        if (!host)
            _probeResult(message);  // notifies when something changed
    } else if (oneOf(type, {"clipboard.transfer", "clipboard.request", "clipboard"})) {
        co_await _clipboardPacket(type, std::move(message));
    } else if (type == "chat") {
        _receiveChat(message);
    } else if (type == "annotation" || type == "annotation.clear") {
        _receiveAnnotation(message);
    } else if (oneOf(type, {"call.invite", "call.accept", "call.decline", "call.end", "call.mute"})) {
        _callPacket(type, message);
    } else if (oneOf(type, {"record.request", "record.answer", "record.cancel", "record.state",
                            "record.stop"})) {
        // The file handler is asked before the split by role and says by its result whether the
        // kind was its own; false lets the message go on to the host or viewer branch.
        _recordPacket(type, message);
    } else if (_filePacket(type, message)) {
        // files and folders
    } else if (host) {
        co_await _hostPacket(type, std::move(message));
    } else {
        _viewerPacket(type, message);
    }
    // The order of the test matters: _notify touches the session, so alive comes first.
    if (alive && notify)
        _notify();
}

QCoro::Task<void> RemoteSession::_hostPacket(const std::string& type, Json message) {
    if (type == "input") {
        co_await _hostInput(std::move(message));
    } else if (type == "input.release") {
        // Without control there is nothing of the viewer's to let go, and the person's own pressed
        // keys are left alone.
        if (control) {
            modifierHolds().nativeReleased();
            co_await NativeHost::releasePressed();
        }
    } else if (type == "control.request") {
        _controlRequest();
    } else if (type == "quality.set") {
        // A message without a string value changes nothing.
        if (auto value = json::string(message, "value"))
            co_await setQuality(*value);
    } else if (type == "system.sas") {
        co_await _secureAttentionRequest();
    } else if (type == "display.select") {
        co_await _switchDisplay(std::move(message));
    } else if (type == "display.check") {
        _displayCheck(message);
    } else if (type == "display.request") {
        _displayRequest();
    } else if (type == "agent.observe" && participant) {
        co_await _observe(std::move(message));
    } else if (type == "agent.action" && participant) {
        // Not awaited: a run paces its packets for up to seconds, and the queue must go on
        // meanwhile (observations, a second action refused BUSY, the viewer's release).
        async::spawn(_agentAction(std::move(message)), "agent action");
    }
    // "input.hold": modifier holds; "agent.mode-ack": accepted from an agent without effect.
    // Anything else that reaches a host is not for it.
}

// Returns false for a kind it does not know. Of the display kinds, "display.result" and
// "display.denied" arrive here, since _packet has already taken "display.access" and
// "display.available".
bool RemoteSession::_viewerPacket(const std::string& type, const Json& message) {
    if (type == "input.unavailable" || type == "input.available") {
        _viewerInputIssue(message);
    } else if (type == "control.denied") {
        // The two flags change together, so a refused request stops waiting and shows as denied in
        // the same update.
        controlRequestPending = false;
        controlRequestDenied = true;
    } else if (type == "quality.state") {
        _qualityState(message);
    } else if (type == "system.sas.result") {
        // An answer is shown only if the peer offers the feature. A missing "requested" counts as
        // a failure.
        if (peerSecureAttention)
            displayNotice = json::boolean(message, "requested") == true
                                ? "Ctrl + Alt + Del requested."
                                : "Windows could not request Ctrl + Alt + Del.";
    } else if (type == "guide.state") {
        peerGuideVisible = json::boolean(message, "visible") == true;
    } else if (_viewerDisplayPacket(type, message)) {
    } else {
        // "input.hold.result": modifier holds.
        return false;
    }
    return true;
}

// ---- clipboard ----

bool RemoteSession::_clipboardAllowed() const {
    // The answers by case: a privileged host never, an agent's host in full control with no secret
    // being entered, a viewer or an attended host yes, and an unattended host only with its own
    // clipboard setting and control both on.
    if (privilegedHost)
        return false;
    // Towards an agent only in full control, and never while the person types a secret.
    if (host && participant && (secretEntry || !agentFullControl()))
        return false;
    if (!host || !unattended)
        return true;
    return unattendedClipboard && control;
}

bool RemoteSession::clipboardAvailable() const {
    // Adds the passing states to the standing permission: preview, a desktop that is unavailable,
    // and a code not yet confirmed on the host.
    if (!_clipboardAllowed() || preview || desktopAvailable == false)
        return false;
    return !(host && verification && !verification->confirmed());
}

void RemoteSession::_sendClipboard(const Json& message) {
    const std::string type = json::string(message, "type").value_or("");
    // Only the two kinds that carry content are held back; a request or a permission notice still
    // goes to send, which has its own gates.
    if ((type == "clipboard" || type == "clipboard.transfer") && !_clipboardAllowed())
        return;
    send(message);
}

QCoro::Task<void> RemoteSession::_clipboardPacket(std::string type, Json message) {
    if (type == "clipboard.transfer") {
        if (auto text = json::string(message, "text"); text && _clipboardAllowed())
            co_await clipboardSync_->receive(*text);
    } else if (type == "clipboard.request") {
        // A request is answered by an unattended host alone. An attended host or a viewer ignores
        // it.
        if (host && unattended && _clipboardAllowed()) {
            try {
                co_await clipboardSync_->sendCurrent();
            } catch (const ClipboardStateError&) {
                // nothing to send
            }
        }
    } else if (host) {
        // The older form: a viewer's text written into this computer's clipboard.
        if (auto text = json::string(message, "text");
            text && _clipboardAllowed() && SessionClipboard::validText(*text))
            co_await clipboardSync_->receiveLegacy(*text);
    }
}

// ---- sending ----

bool RemoteSession::send(Json message) {
    // The result is false both when a gate holds the message back and when the channel refuses it,
    // so a caller that must know whether it went out, as message does, has to test it.
    if (preview)
        return false;
    const std::string type = json::string(message, "type").value_or("");
    if (!host && type == "input" && !canSendInput())
        return false;
    // Before the ready gate: a release the channel cannot carry still ends the viewer's holds.
    if (!host && type == "input.release")
        modifierHolds().clearViewer();
    // Until the code is confirmed the host sends just these three kinds. Everything else, display
    // names and chat included, is held back and not queued for later.
    if (host && verification && !verification->confirmed() &&
        !oneOf(type, {"agent.receipt", "control.denied", "input.capabilities"}))
        return false;
    if (!ready() || !dataChannel)
        return false;
    if (!host && type == "input") {
        // The host sets these itself; a viewer never asks for them.
        message.erase("menuClipboard");
        message.erase("guardForeground");
        // The holds bind the input first, and the actions work on the result, so the message that
        // leaves carries both changes.
        message = actions().outgoingInput(modifierHolds().bindInput(std::move(message)));
    }
    // Sending can lead to the channel being replaced or destroyed. The pointer clears itself in
    // the second case, and the comparison below keeps an old channel's failure from counting
    // against a new one.
    QPointer<webrtc::DataChannel> channel = dataChannel;
    if (channel->sendText(QString::fromStdString(message.dump())))
        return true;
    // A viewer in control must notice a dead path. A peer without control recovery has its route
    // retried at once; for the others a probe time is set, and an earlier one is kept so that
    // silence is measured from its start.
    if (!host && control && !ended && channel == dataChannel) {
        const std::int64_t now = monotonicNowMs();
        if (!peerControlRecovery)
            _retryControlRoute(now);
        else if (!probeSentAt)
            probeSentAt = now;  // the next check treats the channel as silent
    }
    return false;
}

// ---- announcements ----

void RemoteSession::_announceTools() {
    if (preview)
        return;
    const bool isReady = ready();
    // Only the step from ready to not ready counts, so repeated calls while disconnected leave the
    // generation alone.
    if (lastReady_ && !isReady)
        ++connectionGeneration;  // messages queued while it was ready no longer apply
    lastReady_ = isReady;
    // Both are told of either state, before the early return, because they also have to learn that
    // the connection went away.
    clipboardSync_->connection(isReady);
    actions().connection(isReady);
    if (!isReady)
        return;
    if (_watchesWindowsDesktop()) {
        // The timer is started once and keeps running across reconnects, while the check itself
        // runs on each announcement so that a new channel gets the current state.
        if (!desktopWatch_.isActive())
            desktopWatch_.start();
        async::spawn(_checkWindowsDesktop(true), "desktop check");
    }
    if (host && NativeHost::canControl)
        async::spawn(_announceNativeTools(), "input capabilities");
    if (host) {
        _announceDisplays();
        // These are the hosts on which _displayRequest accepts a viewer's wish to switch; the
        // count tells the viewer that there is something to ask for.
        if (NativeHost::switchableDisplays && !unattended && !privilegedHost)
            async::spawn(_announceDisplayCount(), "display count");
        _announceFolder();
        _announceShare();
        _announceQuality();
    } else {
        _announceCapabilities();
        // A switch still waiting asks for its result on the new channel.
        if (displaySwitchPending)
            send(Json{{"type", "display.check"}, {"request", displayRequestCounter}});
    }
}

void RemoteSession::_announceCapabilities() {
    // The host compares the two numbers with 1 and the flag with true, so these values have to
    // change together with the reading side in _packet. _peerSharePacket sends this a second time.
    send(Json{{"type", "viewer.capabilities"},
              {"mediaLeg", 1},
              {"sessionActions", 1},
              {"controlRecovery", true}});
}

// ---- chat, annotations, guide ----

bool RemoteSession::message(const std::string& text) {
    const std::string value = trimmed(text);
    // Length is counted after trimming, in UTF-16 units, so an emoji outside the basic plane
    // counts as 2. Text of blanks alone gives 0 and is refused without an error notice.
    const std::size_t units = utf16::length(value);
    if (units < 1 || units > std::size_t(kMaxChatUnits) || !ready())
        return false;
    // Recorded only when it went out: a message a gate dropped never shows as sent.
    if (!send(Json{{"type", "chat"}, {"text", value}})) {
        _fail("The message was not sent.");
        return false;
    }
    chat.push_back(ChatEntry{value, true, wallNowMs()});
    // The oldest entries go first, so the history stays at kMaxChat or below.
    while (chat.size() > kMaxChat)
        chat.pop_front();
    _notify();
    return true;
}

void RemoteSession::_receiveChat(const Json& message) {
    const auto text = json::string(message, "text");
    // An overlong text is dropped whole, not cut. Unlike sent text it is not trimmed here.
    if (!text || utf16::length(*text) > std::size_t(kMaxChatUnits))
        return;
    chat.push_back(ChatEntry{*text, false, wallNowMs()});
    // Counts all accepted messages and is not lowered when old entries leave the history, so it
    // can exceed chat.size().
    ++receivedChatCount;
    while (chat.size() > kMaxChat)
        chat.pop_front();
}

void RemoteSession::_receiveAnnotation(const Json& message) {
    if (json::string(message, "type") == "annotation.clear") {
        annotations.clear();
        return;
    }
    const auto* x = json::field(message, "x");
    const auto* y = json::field(message, "y");
    // Both coordinates must be present as numbers; a numeric string is not converted.
    if (!x || !y || !x->is_number() || !y->is_number())
        return;
    const double xv = x->get<double>();
    const double yv = y->get<double>();
    // Positions are fractions of the picture, with both edges included: 1.0 is kept and 1.01 is
    // dropped. The finite test is needed because comparisons with NaN are all false and would let
    // it through.
    if (!std::isfinite(xv) || !std::isfinite(yv) || xv < 0 || xv > 1 || yv < 0 || yv > 1)
        return;
    annotations.push_back({xv, yv});
    while (annotations.size() > kMaxAnnotations)
        annotations.pop_front();
}

// The viewer stores this value in _viewerPacket. Listeners are notified even when the message
// could not be sent.
void RemoteSession::guideStateChanged(bool visible) {
    if (!host)
        return;
    send(Json{{"type", "guide.state"}, {"visible", visible}});
    _notify();
}

}  // namespace zorv
