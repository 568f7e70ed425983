// Control on the host: the control chain that turns it on and off (one step at a time, each
// dropped when a newer request superseded it), the viewer's request and the host's answer, the
// input capabilities both ways, the control service that watches the input permission, re-arming,
// Ctrl+Alt+Del; and the health of the control path: the viewer's probes with the 6 s give-up, the
// host's replacement of a dead channel, the retry of blocked input and the 500 ms desktop watch.
#include "app/host_channel.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "app/session_interactions.h"
#include "app/session_modifier_holds.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kViewOnly[] = "This unattended grant is view-only.";
constexpr char kCompareFirst[] = "Compare the security code before allowing control.";
constexpr char kChooseDisplay[] = "Choose a display that supports control and connect first.";
constexpr char kEnableAccess[] = "Enable accessibility access for Zorv in your device settings first.";
constexpr char kPermissionRemoved[] =
    "Control permission was removed. Enable it in system settings to continue.";
// Added to the monotonic clock when control is re-armed: a re-arm that runs at 10,000 ms sets
// inputGuardUntil to 10,750.
constexpr std::int64_t kRearmGuardMs = 750;

bool isPlatform(const std::string& value) {
    return value == "windows" || value == "macos" || value == "android" || value == "linux";
}

}  // namespace

// ---- the control chain ----

QCoro::Task<void> RemoteSession::setControl(bool enabled) {
    // Counted before the host and terminal checks, so a request to turn control off raises it even
    // where the rest of this method does nothing.
    if (!enabled)
        ++controlRevocations;
    if (!host || terminal())
        co_return;
    // Taken before the step queues, so it marks every older step as superseded. If "on" takes 5
    // and "off" takes 6 before step 5 runs, step 5 sees the mismatch and returns without
    // authorizing anything.
    const int generation = ++controlGeneration;
    controlWanted = enabled;
    if (!enabled) {
        // At once, before the chain's turn: the holds forget what they pressed (the program
        // releases it with control), then no session action outlives the choice. In this
        // order, so the interactions' end retires no hold that would release keys one by one
        // on a desktop control has left.
        modifierHolds().nativeReleased();
        actions().controlChanged(false);
    }
    auto alive = guard_.watch();
    auto step = [this, generation, enabled]() { return _controlStep(generation, enabled); };
    co_await controlChain_.run(step);
    (void)alive;
}

// Checks, asks for permission, authorizes, then commits. The generation is compared again after
// the awaits because a newer request can arrive while this step is suspended. A superseded step
// ends quietly; a refused precondition throws, so the caller can show the text.
QCoro::Task<void> RemoteSession::_controlStep(int generation, bool enabled) {
    if (controlGeneration != generation)
        co_return;
    auto alive = guard_.watch();
    if (enabled) {
        if (unattended && !unattendedControl)
            throw std::logic_error(kViewOnly);
        if (!unattended && !codeConfirmed())
            throw std::logic_error(kCompareFirst);
        // A session that is reconnecting may still gain control, but the captured display must be
        // controllable in either case.
        if ((!connected && status != "Reconnecting") || !captureControllable)
            throw std::logic_error(kChooseDisplay);
        const Json permissions = co_await NativeHost::permissions();
        if (!alive)
            co_return;
        // Only an explicit true passes; a missing value counts as a refusal. The program's own
        // reason is preferred to the general text.
        if (json::boolean(permissions, "input") != true)
            throw std::logic_error(json::string(permissions, "reason").value_or(kEnableAccess));
    }
    if (controlGeneration == generation && !ended) {
        try {
            co_await NativeHost::authorize(enabled);
        } catch (const HostChannelError& failure) {
            if (!alive)
                co_return;
            // Only a display change while turning control on is handled here. Every other failure,
            // and any failure while turning it off, goes to the caller.
            if (!enabled || failure.code() != "INPUT_DISPLAY_CHANGED")
                throw;
            if (controlGeneration == generation && !ended) {
                _announceNativeInputIssue(NativeInputIssue::displayChanged);
                // Turning control off may overwrite lastError, so the text present after the
                // announcement is put back afterwards, unless it was empty.
                const std::string kept = lastError.value_or("");
                // Spawned and not awaited: setControl(false) queues on the chain this step still
                // occupies, so waiting for it here would leave each waiting for the other.
                async::spawn(
                    [](RemoteSession* self, std::string text) -> QCoro::Task<void> {
                        auto alive = self->guard_.watch();
                        try {
                            co_await self->setControl(false);
                        } catch (const std::exception& e) {
                            if (alive)
                                self->_fail(e.what());
                        }
                        if (alive && !text.empty())
                            self->lastError = text;
                    }(this, kept),
                    "control off");
            }
            co_return;
        }
        if (!alive)
            co_return;
    }
    // The native side has accepted the change by now. Only then do the local flag and the viewer's
    // signal follow, so neither reports control that was refused.
    if (controlGeneration == generation && !ended) {
        _setControl(enabled);
        if (enabled)
            inputIssue.reset();
        signal(Json{{"type", "control"}, {"enabled", enabled}});
        if (!enabled)
            co_await NativeHost::release();
        if (alive)
            _notify();
    } else if (!controlWanted) {
        // This step was overtaken, or the session ended, and the latest wish is "off". Input is
        // released now, because this step may already have authorized it.
        co_await NativeHost::release();
    }
}

// Acts only on a real change, so repeating a state drops no lease. setControl(false) has already
// told the interactions by the time its step gets here, so turning control off calls
// controlChanged twice.
void RemoteSession::_setControl(bool on) {
    if (control == on)
        return;
    control = on;
    // Turning control off ends the agent's lease for good: only a higher epoch revives it.
    if (!on)
        _dropAgentLease();
    actions().controlChanged(on);
}

// ---- requests ----

void RemoteSession::requestControl() {
    if (host || !ready() || control || controlRequestPending || peerNotControllable)
        return;
    controlRequestPending = true;
    controlRequestDenied = false;
    send(Json{{"type", "control.request"}});
    _notify();
}

// An unknown desktop state still lets the request through; only a desktop known to be unavailable
// blocks it. An ignored request gets no reply from here.
void RemoteSession::_controlRequest() {
    if (!control && !unattended && desktopAvailable != false)
        controlRequested = true;  // the host's screen asks its user
}

QCoro::Task<void> RemoteSession::answerControlRequest(bool allow) {
    if (!host)
        co_return;
    auto alive = guard_.watch();
    if (allow) {
        // Confirmation comes first because the step refuses an attended session whose code is
        // unconfirmed. If it throws, controlRequested stays set and the question remains open.
        co_await confirmSharePeer();
        if (!alive)
            co_return;
        controlRequested = false;
        // The chain's step, without counting as a revocation.
        const int generation = ++controlGeneration;
        controlWanted = true;
        auto step = [this, generation]() { return _controlStep(generation, true); };
        co_await controlChain_.run(step);
    } else {
        controlRequested = false;
        send(Json{{"type", "control.denied"}});
    }
    if (alive)
        _notify();
}

void RemoteSession::offerControl() {
    if (!host || control)
        return;
    if (!verification || verification->confirmed()) {
        // The session is passed as a parameter because parameters are copied into the coroutine's
        // frame. A capture would live in the lambda object, which is gone once offerControl
        // returns while the spawned task may still be suspended.
        auto run = [](RemoteSession* self) -> QCoro::Task<void> {
            auto alive = self->guard_.watch();
            try {
                co_await self->setControl(true);
            } catch (const std::exception& e) {
                if (alive)
                    self->_fail(e.what());
            }
        };
        async::spawn(run(this), "offer control");
        return;
    }
    controlRequested = true;  // the code comparison comes first
    _notify();
}

// ---- capabilities ----

QCoro::Task<void> RemoteSession::_announceNativeTools() {
    auto alive = guard_.watch();
    Json permissions = Json::object();
    // A failed read leaves the object empty. The announcement still goes out, with secure
    // attention reported as unavailable.
    try {
        permissions = co_await NativeHost::permissions();
    } catch (...) {
    }
    if (!alive || !ready() || ended || terminal())
        co_return;
    secureAttentionAvailable = json::boolean(permissions, "secureAttention") == true;
    co_await actions().loadCapabilities();
    if (!alive || !ready() || ended || terminal())
        co_return;
    Json message{{"type", "input.capabilities"},
                 {"platform", "windows"},
                 {"text", NativeHost::canTypeText},
                 {"secureAttention", privilegedHost && secureAttentionAvailable},
                 {"keyChords", true},
                 {"controlRecovery", true}};
    // Merged after the fixed fields, so a key that the interactions also supply replaces the value
    // above. hostModifierHold is left out when unsupported, which the receiver reads as false.
    message.update(actions().capabilities());
    if (modifierHolds().hostSupported())
        message["hostModifierHold"] = true;
    send(std::move(message));
}

void RemoteSession::_inputCapabilities(const Json& message) {
    const auto platform = json::string(message, "platform");
    if (!platform || !isPlatform(*platform))
        return;
    peerPlatform = *platform;
    // An absent or null "text" falls back to the platform: "linux" alone gives true, "android"
    // alone gives false. A present value must be a boolean, so "text": "yes" gives false.
    const auto* text = json::field(message, "text");
    if (!text || text->is_null())
        peerAcceptsText = *platform == "windows" || *platform == "macos" || *platform == "linux";
    else
        peerAcceptsText = text->is_boolean() && text->get<bool>();
    // Each ability is overwritten by every accepted message, so a later one that omits a key turns
    // that ability off again.
    peerSecureAttention = *platform == "windows" && json::boolean(message, "secureAttention") == true;
    peerKeyChords = json::boolean(message, "keyChords") == true;
    peerControlRecovery = json::boolean(message, "controlRecovery") == true;
    peerHostModifierHold = json::boolean(message, "hostModifierHold") == true;
    actions().peerCapabilities(message);
    modifierHolds().setPeerSupports(peerHostModifierHold);
}

// ---- the control service and re-arming ----

QCoro::Task<void> RemoteSession::_checkControlService() {
    if (!host || !control) {
        permissionMisses = 0;
        co_return;
    }
    // Checks must not overlap: two reads of the same outage would count as two misses and bring
    // the limit of three closer.
    if (controlServiceBusy)
        co_return;
    controlServiceBusy = true;
    auto alive = guard_.watch();
    Json permissions;
    try {
        permissions = co_await NativeHost::permissions();
    } catch (...) {
        // An exception is neither a miss nor a success: permissionMisses keeps its value, so
        // failed reads alone cannot turn control off.
        if (alive)
            controlServiceBusy = false;  // a failed read ends this check quietly
        co_return;
    }
    if (!alive)
        co_return;
    // Cleared on every way out, so the next tick checks again.
    controlServiceBusy = false;
    if (!control || ended || terminal()) {
        permissionMisses = 0;
        co_return;
    }
    if (json::boolean(permissions, "input") == true) {
        // Re-arms when the permission returns after a miss, or when the program says outright that
        // it is not armed. A reply without "armed" does not count as false.
        const bool rearm = permissionMisses > 0 || json::boolean(permissions, "armed") == false;
        permissionMisses = 0;
        if (rearm)
            _rearmControl();
        co_return;
    }
    // Three misses without a good read between them end control. The first invalidates the session
    // actions, the second only counts, and the third turns control off; a good read after the
    // second sets the count to 0 and re-arms.
    ++permissionMisses;
    if (permissionMisses == 1)
        actions().invalidate();
    if (permissionMisses >= 3) {
        permissionMisses = 0;
        try {
            co_await setControl(false);
        } catch (...) {
        }
        if (!alive)
            co_return;
        // Written after the attempt to turn control off, so this explanation replaces any error
        // left along the way.
        lastError = kPermissionRemoved;
        _notify();
    }
}

void RemoteSession::_rearmControl() {
    actions().invalidate();
    // The current generation is borrowed, not raised, so a re-arm never supersedes a user's
    // request, while any newer request cancels the re-arm still waiting in the chain.
    const int generation = controlGeneration;
    auto step = [this, generation]() -> QCoro::Task<void> {
        if (controlGeneration != generation || ended || !control)
            co_return;
        // Set before the await, so the guard period already runs while the native side is being
        // authorized.
        inputGuardUntil = monotonicNowMs() + kRearmGuardMs;
        co_await NativeHost::authorize(true);
    };
    auto run = [](RemoteSession* self, std::function<QCoro::Task<void>()> body) -> QCoro::Task<void> {
        try {
            co_await self->controlChain_.run(std::move(body));
        } catch (...) {
        }
    };
    async::spawn(run(this, step), "control re-arm");
}

// ---- Ctrl+Alt+Del ----

QCoro::Task<void> RemoteSession::_secureAttentionRequest() {
    if (!ready() || !control || !privilegedHost || !secureAttentionAvailable)
        co_return;
    auto alive = guard_.watch();
    bool requested = false;
    try {
        // Keys still held are released before the request goes out. Control can be lost during
        // that await, hence the second check below; in that case the viewer still gets an answer,
        // with requested false.
        co_await NativeHost::releasePressed();
        if (!alive)
            co_return;
        if (ready() && control && !ended) {
            const auto reply = co_await NativeHost::call("host.secureAttention", nullptr);
            requested = reply.isSuccess() && reply.value.is_boolean() && reply.value.get<bool>();
        }
    } catch (...) {
        requested = false;
    }
    if (!alive)
        co_return;
    if (requested)
        signal(Json{{"type", "secure-attention"}});
    send(Json{{"type", "system.sas.result"}, {"requested", requested}});
}

// ---- control path ----

void RemoteSession::checkControlPath(std::int64_t now) {
    if (ended || terminal() || preview || !approved || !connected)
        return;
    if (!host) {
        if (!control) {
            probeSentAt.reset();
            controlPathBlocked = false;
            // (placeholder)
            return;
        }
        if (!ready()) {
            _retryControlRoute(now);
            return;
        }
        if (!peerControlRecovery)
            return;
        // One probe is outstanding at a time, and _probeResult clears probeSentAt to allow the
        // next. With the 6 s limit, a probe sent at 1,000 ms is given up at 7,000.
        if (!probeSentAt) {
            probeSentAt = now;
            ++probeId;
            send(Json{{"type", "input.probe"}, {"id", probeId}});
        } else if (now - *probeSentAt >= kProbeGiveUpMs) {
            // Restarted, not cleared: no new probe goes out yet and a further give-up needs
            // another full period. The id is unchanged, so a late answer to this probe still
            // counts.
            probeSentAt = now;
            controlPathBlocked = true;
            modifierHolds().clearViewer();
            _notify();
            _retryControlRoute(now);
            if (dataChannel)
                dataChannel->close();
        }
        return;
    }
    // _takeControlRetry stands last because a successful call uses up the retry slot; it must not
    // be spent while the channel is still open or closing.
    if (peerControlRecovery && dataChannel &&
        dataChannel->state() == webrtc::DataChannel::State::Closed && _takeControlRetry(now))
        async::spawn(_replaceData(dataChannel), "data channel replacement");
}

void RemoteSession::_retryControlRoute(std::int64_t now) {
    // Tested before the slot is taken, so a route that cannot carry the request does not delay the
    // first retry once it can.
    if (signallingLost || peerAway)
        return;
    if (_takeControlRetry(now))
        _askForOffer();
}

// The first call passes. Later ones are refused until kControlRetryMs after the last granted one,
// and a refusal does not extend the wait.
bool RemoteSession::_takeControlRetry(std::int64_t now) {
    if (lastControlRetry && now - *lastControlRetry < kControlRetryMs)
        return false;
    lastControlRetry = now;
    return true;
}

QCoro::Task<void> RemoteSession::_replaceData(QPointer<webrtc::DataChannel> old) {
    if (!peer || replacingDataChannel)
        co_return;
    replacingDataChannel = true;
    QPointer<webrtc::PeerConnection> current = peer;
    try {
        webrtc::DataChannel* fresh = current->createDataChannel(QStringLiteral("zorv"),
                                                                _channelOptions());
        // The new channel is bound only if the session still lives and both the connection and the
        // channel to replace are the same. Otherwise it is closed, so it cannot displace a newer
        // one.
        if (!fresh)
            ;  // nothing made; the next tick tries again after 6 s
        else if (ended || terminal() || dataChannel != old || peer != current)
            fresh->close();
        else
            _bindData(fresh);
    } catch (...) {
    }
    replacingDataChannel = false;
}

QCoro::Task<void> RemoteSession::_answerProbe(Json message, QPointer<webrtc::DataChannel> channel) {
    const auto id = json::integer(message, "id");
    if (!id)
        co_return;
    // The optional retry runs before the answer is built, so the viewer learns the state after the
    // attempt, not before it.
    auto alive = guard_.watch();
    if (json::boolean(message, "retryInput") == true && control && ready() &&
        desktopAvailable != false && inputIssue && retryable(*inputIssue)) {
        co_await _retryBlockedInput();
        if (!alive)
            co_return;
    }
    if (channel != dataChannel || ended)
        co_return;
    // An unavailable desktop outranks any stored issue. Availability also needs zero permission
    // misses, so a single miss already answers false, without a reason if no issue is set.
    const std::optional<NativeInputIssue> issue =
        desktopAvailable == false ? std::optional(NativeInputIssue::locked) : inputIssue;
    Json answer{{"type", "input.probe.result"},
                {"id", *id},
                {"available", control && permissionMisses == 0 && !issue}};
    if (issue)
        answer.update(wireDetails(*issue));
    send(std::move(answer));
}

QCoro::Task<void> RemoteSession::_retryBlockedInput() {
    const int generation = controlGeneration;
    QPointer<webrtc::DataChannel> channel = dataChannel;
    auto alive = guard_.watch();
    try {
        co_await NativeHost::releasePressed();
    } catch (const HostChannelError&) {
        co_return;
    }
    if (!alive || ended)
        co_return;
    // The issue is cleared only if the release succeeded and control, its generation and the
    // channel are unchanged. The holds then forget their keys, which the native side has just let
    // go.
    if (ready() && control && controlGeneration == generation && dataChannel == channel) {
        modifierHolds().nativeReleased();
        inputIssue.reset();
        _notify();
    }
}

void RemoteSession::_probeResult(const Json& message) {
    // An answer to an older probe, or one without an id, is dropped. A match frees the slot even
    // when nothing changed, so the next check can probe again.
    if (json::integer(message, "id") != probeId || !probeSentAt)
        return;
    probeSentAt.reset();
    const auto issue = nativeInputIssueFromWire(message);
    const bool blocked = json::boolean(message, "available") != true;
    if (blocked == controlPathBlocked && issue == inputIssue)
        return;
    controlPathBlocked = blocked;
    inputIssue = issue;
    if (blocked)
        modifierHolds().clearViewer();
    _notify();
}

bool RemoteSession::canRetryNativeInput() const {
    return !host && ready() && control && desktopAvailable != false && inputIssue &&
           retryable(*inputIssue);
}

void RemoteSession::retryNativeInput() {
    if (!canRetryNativeInput())
        return;
    // Takes over the probe slot: the new id makes the answer to an earlier probe stale, and the
    // give-up period starts afresh.
    probeSentAt = monotonicNowMs();
    ++probeId;
    send(Json{{"type", "input.probe"}, {"id", probeId}, {"retryInput", true}});
}

bool RemoteSession::recoveringControl() const {
    // A locked desktop or a known input issue has its own explanation, so neither counts as
    // recovering. An unknown desktop state does not rule it out.
    if (host || !approved || !connected || !control || desktopAvailable == false || inputIssue)
        return false;
    return !ready() || controlPathBlocked;
}

// ---- the desktop watch ----

bool RemoteSession::_watchesWindowsDesktop() const {
    return host && !privilegedHost && NativeHost::platform == "windows";
}

bool RemoteSession::_canReportWindowsDesktop() const {
    return ready() && approved && !(verification && !verification->confirmed()) && !ended &&
           !terminal();
}

QCoro::Task<void> RemoteSession::_checkWindowsDesktop(bool announce) {
    if (desktopCheckBusy || !_canReportWindowsDesktop())
        co_return;
    QPointer<webrtc::DataChannel> channel = dataChannel;
    const int windowsGeneration = windowsInputGeneration;
    desktopCheckBusy = true;
    auto alive = guard_.watch();
    // Cleared on every way out, so the watch never stops by accident.
    struct Done {
        RemoteSession* self;
        async::Guard::Watch alive;
        // Runs on each co_return and on an exception. The watch keeps it from writing to a session
        // destroyed while the check was suspended.
        ~Done() {
            if (alive)
                self->desktopCheckBusy = false;
        }
    } done{this, alive};
    // A result counts only for the channel and input generation it was requested under;
    // _invalidateWindowsInput raises the generation, which makes a running check drop its reading.
    const auto unchanged = [&] {
        return dataChannel == channel && windowsInputGeneration == windowsGeneration &&
               _canReportWindowsDesktop();
    };
    const std::optional<bool> available = co_await NativeHost::windowsDesktopAvailable();
    if (!alive || !unchanged())
        co_return;
    if (!available) {
        desktopWatch_.stop();  // the program has no desktop test
        co_return;
    }
    const bool wasUnavailable = desktopAvailable == false;
    bool announceAvailable = false;
    if (*available) {
        const int generation = controlGeneration;
        const std::optional<NativeInputIssue> issue = inputIssue;
        const bool wasElevated = issue == NativeInputIssue::elevatedWindow;
        std::optional<bool> elevated;
        // Asked only if the answer could matter: to clear a known elevated window, or to find one
        // while control is on with no issue or a retryable one. Otherwise elevated stays empty,
        // which neither reports nor clears anything.
        if (wasElevated || (control && (!issue || retryable(*issue)))) {
            elevated = co_await NativeHost::windowsForegroundElevated();
            if (!alive || !unchanged() || controlGeneration != generation || inputIssue != issue)
                co_return;
        }
        if (elevated == true && !wasElevated) {
            _setWindowsDesktopAvailable(true, announce);
            co_await _reportNativeInputIssue(NativeInputIssue::elevatedWindow);
            co_return;
        }
        const bool elevatedCleared = wasElevated && elevated == false;
        // Input is coming back, so held modifiers are released first. That await can let another
        // request or issue in, hence the comparison before the old issue is cleared.
        if (wasUnavailable || issue == NativeInputIssue::locked || elevatedCleared) {
            if (modifierHolds().hostSupported()) {
                co_await modifierHolds().releaseAll(true);
                if (!alive)
                    co_return;
            }
            if (controlGeneration == generation && inputIssue == issue) {
                if (elevatedCleared) {
                    inputIssue.reset();
                    announceAvailable = control;
                } else if (issue && retryable(*issue)) {
                    inputIssue.reset();
                }
            }
        }
    }
    _setWindowsDesktopAvailable(*available, announce);
    if (announceAvailable) {
        send(Json{{"type", "input.available"}, {"reason", "elevatedWindow"}});
        // While the elevated window remains, the reason is sent again on each check that finds the
        // desktop available, so the viewer hears it more than once.
        _notify();
    } else if ((*available || wasUnavailable || announce) &&
               inputIssue == NativeInputIssue::elevatedWindow) {
        send(Json{{"type", "input.unavailable"}, {"issue", "blocked"}, {"reason", "elevatedWindow"}});
    }
}

void RemoteSession::_setWindowsDesktopAvailable(std::optional<bool> available, bool announce) {
    const std::optional<bool> previous = desktopAvailable;
    desktopAvailable = available;
    // Compares "was known unavailable" with "is not known available". Unknown to true gives false
    // and false, so nothing is invalidated; unknown to false, true to false and false to true each
    // differ and do invalidate.
    if ((previous == false) != (available != true))
        _invalidateWindowsInput();
    _updateCapturePause();
    if (available != previous || announce) {
        Json message{{"type", "desktop.availability"}};
        message["available"] = available ? Json(*available) : Json(nullptr);
        send(std::move(message));
        _notify();
    }
}

void RemoteSession::_invalidateWindowsInput() {
    ++windowsInputGeneration;
    issuedObservations.clear();  // what the agent saw was another desktop
    actions().invalidate();
}

void RemoteSession::_viewerDesktop(const Json& message) {
    const auto available = json::boolean(message, "available");
    // A null or missing state leaves the viewer's last known one in place, and a repeated state
    // does nothing, so actions are invalidated only on a change.
    if (!available || desktopAvailable == *available)
        return;
    desktopAvailable = *available;
    actions().invalidate();
    if (!*available)
        modifierHolds().clearViewer();
    // A desktop that returns clears a retryable issue and the blocked path with it; an issue that
    // cannot be retried stays.
    if (*available && inputIssue && retryable(*inputIssue)) {
        inputIssue.reset();
        controlPathBlocked = false;
    }
}

}  // namespace zorv
