// The host side of an AI agent in the session: the participant the server names, its two modes
// (supervised, and full control bounded by the person's grant), the lease without which no agent
// input runs, the filter of what the agent's peer may send, and the observe/act loop with one
// receipt per action.
//
// Every duration here is on the monotonic clock: a wall-clock step must neither revive an
// expired lease nor lengthen full control. Wall time only turns a server instant into a
// remaining duration and stamps receipts. The lease id is a credential and reaches no log line,
// error text or message other than the comparison that checks it.
#include <algorithm>
#include <cmath>

#include <QRandomGenerator>

#include "app/api.h"
#include "app/host_channel.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// An observation can back an action for one minute after it was issued. The comparison in
// _agentRefusal is a strict "greater than", so an age of exactly 60,000 ms still passes.
constexpr std::int64_t kObservationLifeMs = 60'000;
// Added to the envelope's wall-clock deadline, both before an action starts and before each of its
// packets. With a deadline of 10,000, a clock at 12,000 still passes and one at 12,001 is refused.
constexpr std::int64_t kDeadlineGraceMs = 2'000;

// Both bounds are inclusive and count the bytes of the stored string, not its characters. A
// missing key or a value of another type gives false.
bool isText(const Json& message, const char* key, std::size_t min, std::size_t max) {
    const auto* value = json::field(message, key);
    if (!value || !value->is_string())
        return false;
    const auto size = value->get_ref<const std::string&>().size();
    return size >= min && size <= max;
}

// Twelve bytes of the system's secure source as 24 lower-case hex digits.
std::string observationId() {
    std::string id = "obs-";
    static constexpr char digits[] = "0123456789abcdef";
    // Three 32-bit words give four bytes each, lowest byte first and high digit before low digit,
    // so the id has 4 + 24 = 28 characters.
    for (int i = 0; i < 3; ++i) {
        const quint32 word = QRandomGenerator::system()->generate();
        for (int b = 0; b < 4; ++b) {
            const unsigned byte = (word >> (8 * b)) & 0xFF;
            id += digits[byte >> 4];
            id += digits[byte & 0xF];
        }
    }
    return id;
}

// A linear search over a vector kept in insertion order, with the oldest entry in front. The
// pointer refers into the vector, so it must not be kept across an insertion, an erase or a
// co_await.
template <typename Record>
Record* findRecord(std::vector<std::pair<std::string, Record>>& records, const std::string& id) {
    for (auto& [key, record] : records)
        if (key == id)
            return &record;
    return nullptr;
}

// Marks the packets that are typed rather than pointed. They need a foreground window known to be
// on the approved display, which _agentRefusal and _runAgentAction each enforce through this test.
bool keyOrText(const Json& packet) {
    const auto action = json::string(packet, "action");
    return action == "key" || action == "text";
}

}  // namespace

// ---- getters ----

bool RemoteSession::agentCapable() const {
    return host && !privilegedHost && !unattended && !NativeHost::elevated() &&
           NativeHost::desktop && NativeHost::canControl && NativeHost::agentWindowBindable;
}

// The end time is compared on every call, so full control stops at that instant even if the
// one-second tick has not yet run and appliedAgentMode still says "full".
bool RemoteSession::agentFullControl() const {
    return host && participant && appliedAgentMode == "full" && agentFullUntil &&
           monotonicNowMs() < *agentFullUntil;
}

// Revocation works through the epochs and leaves leaseId in place: with current epoch 5 and
// revoked epoch 5 the lease is dead, whatever time it had left.
bool RemoteSession::agentLeaseLive() const {
    return leaseId && revokedLeaseEpoch < currentLeaseEpoch && leaseExpiresAt &&
           monotonicNowMs() < *leaseExpiresAt;
}

std::int64_t RemoteSession::agentFullTimeLeft() const {
    if (!agentFullControl())
        return 0;
    // The clock is read again after agentFullControl read it, so the end can pass between the two
    // readings; the maximum keeps the result from going negative.
    return std::max<std::int64_t>(0, *agentFullUntil - monotonicNowMs());
}

// Zero is also the answer when there is no capture source or it is not among the approved
// displays, so zero alone does not prove a match.
int RemoteSession::agentDisplayIndex() const {
    if (!captureSourceId)
        return 0;
    for (std::size_t i = 0; i < approvedDisplays.size(); ++i)
        if (approvedDisplays[i].first == *captureSourceId)
            return int(i);
    return 0;
}

// Takes an instant either as integer milliseconds or as text for parseInstant; any other type
// gives no value, which _applyAgentMode treats as no time left.
std::optional<std::int64_t> RemoteSession::_timeOf(const Json& value) {
    if (auto ms = json::integer(value))
        return *ms;
    if (value.is_string())
        return parseInstant(value);
    return std::nullopt;
}

// ---- participant ----

void RemoteSession::_takeParticipant(const Json& message) {
    const auto* value = json::field(message, "participant");
    // An absent or unreadable participant leaves none at all. Everything tied to the previous one
    // goes with it: the cap on full control, the action records and the issued observations, so
    // none of these carries over to the next participant.
    participant = value ? AgentParticipant::from(*value) : std::nullopt;
    agentFullCap.reset();
    agentModeUnconfirmed = false;
    agentActions.clear();
    issuedObservations.clear();
    _applyAgentMode("supervised", Json());
}

// True only when both identities are known and differ. A message without a readable participant
// does not count as a change.
bool RemoteSession::_agentIdentityChanged(const Json& message) const {
    if (!participant)
        return false;
    const auto* value = json::field(message, "participant");
    const auto approvedAs = value ? AgentParticipant::from(*value) : std::nullopt;
    return approvedAs && !participant->sameIdentity(*approvedAs);
}

// ---- modes ----

void RemoteSession::_applyAgentMode(const std::string& mode, const Json& expiresAt, bool grant) {
    // Full control needs two consents: an unexpired end time in the message and agentFullCap,
    // which _sendLocalModeDecision sets from the person's own choice. A message alone cannot grant
    // it, and anything short of both results in supervised mode.
    if (mode != "full" && grant)
        agentModeUnconfirmed = false;  // the server confirmed the return to supervised
    // Read before the state changes, because the clean-up at the end must run only on a real exit
    // from full control.
    const bool wasFull = host && participant && appliedAgentMode == "full";
    const auto end = _timeOf(expiresAt);
    const std::int64_t remaining = end ? *end - wallNowMs() : 0;
    agentModeTimer.reset();
    const std::int64_t now = monotonicNowMs();
    if (host && participant && mode == "full" && end && remaining > 0 && agentFullCap &&
        now < *agentFullCap) {
        // The earlier of the two limits wins. If the person allowed 30 minutes and the server says
        // 10, the end and the cap both become the 10-minute point; a later message offering 20
        // more is cut back to that same point.
        agentFullUntil = std::min(*agentFullCap, now + remaining);
        agentFullCap = agentFullUntil;  // a later grant cannot reach beyond this one
        appliedAgentMode = "full";
        agentModeTimer = Clock::current().startTimer(1'000, [this] { _agentModeTick(); });
    } else {
        // The cap goes only when full control was really in force. A supervised message that
        // arrives while the person's decision is still on its way to the server leaves the cap, so
        // the grant that follows can still take effect.
        if (wasFull)
            agentFullCap.reset();
        appliedAgentMode = "supervised";
        agentFullUntil.reset();
    }
    if (wasFull && !agentFullControl())
        _leaveFullControl();
}

// Each second of full control; the timer that called it may be replaced from here.
void RemoteSession::_agentModeTick() {
    // The deadline itself is enforced by agentFullControl; this tick does the work of leaving, by
    // applying supervised mode, and otherwise arms the timer for another second.
    if (!agentFullControl())
        _applyAgentMode("supervised", Json());
    else
        agentModeTimer = Clock::current().startTimer(1'000, [this] { _agentModeTick(); });
    _notify();
}

// Runs once on the way out of full control. It withdraws what only full control allows: clipboard
// exchange, file transfers and host operations already under way.
void RemoteSession::_leaveFullControl() {
    // A long-running host operation (a display switch) compares this and stops.
    ++controlRevocations;
    clipboardSync_->peerPermission(Json{{"allow", false}, {"auto", false}});
    // Every open offer and transfer stops, on both sides.
    std::vector<std::string> active;
    // Ids are gathered first and each row is looked up again, so no iterator into transfers is
    // held while send and _stopTransfer run. A row that has gone or is no longer active by then is
    // skipped.
    for (const auto& row : transfers)
        if (row && activeState(row->state))
            active.push_back(row->id);
    for (const auto& id : active) {
        if (Transfer* row = _transfer(id); row && activeState(row->state)) {
            send(Json{{"type", "file.cancel"}, {"id", id}});
            _stopTransfer(*row, "cancelled");
        }
    }
    _notify();
}

void RemoteSession::_agentModeMessage(const Json& message) {
    // A missing mode becomes empty text, which is not "full" and so ends in supervised mode.
    const std::string mode = json::string(message, "mode").value_or("");
    const auto* expires = json::field(message, "expiresAt");
    _applyAgentMode(mode, expires ? *expires : Json(), true);
}

QCoro::Task<void> RemoteSession::_sendLocalModeDecision(std::string path, Json body,
                                                        std::optional<int> fullMinutes) {
    // A later decision, made here or in setAgentMode, raises this number, and the failure handler
    // of the older request then leaves the newer state alone.
    const int generation = ++modeDecisionGeneration;
    // The cap is set before the request goes out, because the server's grant may arrive before the
    // response does and would be turned down without a cap.
    if (fullMinutes)
        agentFullCap = monotonicNowMs() + std::int64_t(*fullMinutes) * 60'000;
    else
        agentFullCap.reset();
    auto alive = guard_.watch();
    try {
        co_await api.request("POST", std::move(path), std::move(body));
    } catch (...) {
        // After a failed request the server's view is unknown. Clearing the cap means that a grant
        // still arriving late cannot switch on full control. The exception goes on to the caller.
        if (alive && generation == modeDecisionGeneration) {
            agentFullCap.reset();
            _applyAgentMode("supervised", Json());
            _notify();
        }
        throw;
    }
}

QCoro::Task<void> RemoteSession::setAgentMode() {
    if (!host || !participant || !sessionId)
        co_return;
    // The return to supervised mode takes effect here at once, without waiting for the server; the
    // requests below only inform it. With the cap gone, no grant can undo this until the person
    // decides again.
    agentFullCap.reset();
    _applyAgentMode("supervised", Json());
    agentModeUnconfirmed = false;
    _notify();
    const int generation = ++modeDecisionGeneration;
    const std::string path = "/api/sessions/" + Api::pathSegment(*sessionId) + "/agent-mode";
    auto alive = guard_.watch();
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0)
            co_await async::sleep(std::int64_t(1'000) << (attempt - 1));  // 1, 2 and 4 s
        // Checked after each wait, since the session may have been destroyed or ended, or a newer
        // decision made, while this coroutine slept. The alive test comes first because the others
        // read members.
        if (!alive || generation != modeDecisionGeneration || ended || terminal())
            co_return;
        // C++ does not allow co_await inside a catch block, so the handler does nothing and the
        // waiting happens at the top of the next round.
        try {
            Json body{{"mode", "supervised"}};
            co_await api.request("POST", path, std::move(body));
            co_return;
        } catch (...) {
            // The next try, or the warning below.
        }
        if (!alive)
            co_return;
    }
    // After four failed tries the host is supervised but the server has not confirmed it. The flag
    // stays until a server message with a mode other than full, a new participant or another call
    // here clears it.
    if (generation == modeDecisionGeneration && !ended && !terminal()) {
        agentModeUnconfirmed = true;
        _notify();
    }
}

// ---- lease ----

void RemoteSession::_agentLease(const Json& message) {
    // The revoked epoch is raised to the current one, so the stored lease stops being live at once
    // and a repeat of the same grant is refused below. Only a higher epoch can start the agent
    // again.
    if (json::boolean(message, "revoked") == true) {
        revokedLeaseEpoch = currentLeaseEpoch;
        leaseTimer.reset();
        _pauseAgent();
        return;
    }
    // Any failed condition drops the whole message: a stale or forged grant changes nothing.
    if (!isText(message, "leaseId", 22, 4096))
        return;
    const auto epoch = json::integer(message, "epoch");
    const auto lifetime = json::integer(message, "expiresInMs");
    // Epochs never go backwards. With current epoch 4 and revoked epoch 3, a grant for 3 is
    // refused, one for 4 can only be a renewal and one for 5 replaces the lease. Once 4 is
    // revoked, 4 is refused too.
    if (!epoch || *epoch < 1 || *epoch <= revokedLeaseEpoch || *epoch < currentLeaseEpoch)
        return;
    if (!lifetime || *lifetime < 1)
        return;
    const auto& id = message["leaseId"].get_ref<const std::string&>();
    // Within one epoch the id is fixed, so a renewal can move the expiry but not swap the
    // credential.
    if (*epoch == currentLeaseEpoch && leaseId != id)
        return;
    leaseId = id;
    currentLeaseEpoch = *epoch;
    // The lifetime is cut to kMaxLeaseMs and counted from the moment of receipt, so a longer value
    // from the server has no effect.
    const std::int64_t life = std::min(*lifetime, kMaxLeaseMs);
    leaseExpiresAt = monotonicNowMs() + life;
    // A lease message can lower the mode but never raise it; "full" here is ignored, because full
    // control goes through _applyAgentMode with its own end time.
    if (json::string(message, "mode") == "supervised" && appliedAgentMode == "full")
        _applyAgentMode("supervised", Json());
    leaseTimer = Clock::current().startTimer(life, [this] {
        RemoteSession* self = this;  // the closure goes with the timer
        self->leaseTimer.reset();
        // The timer only serves to let go of held input promptly. Actions are refused after expiry
        // in any case, because agentLeaseLive compares the times itself.
        if (!self->agentLeaseLive())
            self->_pauseAgent();
    });
    _notify();
}

void RemoteSession::_dropAgentLease() {
    leaseTimer.reset();
    leaseExpiresAt.reset();
    // The maximum keeps the revoked epoch from ever falling. Unlike a revocation message, this
    // neither notifies nor releases pressed input.
    revokedLeaseEpoch = std::max(revokedLeaseEpoch, currentLeaseEpoch);
}

// Lets go of whatever the agent still holds down, so that a drag cut off by the end of its lease
// does not leave a button pressed. Without control there is nothing to release, and only the
// notification happens.
void RemoteSession::_pauseAgent() {
    _notify();
    if (!host || !control)
        return;
    // The lambda captures nothing on purpose: its closure is a temporary that is gone before the
    // spawned task ends, and the task may outlive the session, so it must not touch either.
    async::spawn(
        []() -> QCoro::Task<void> {
            try {
                co_await NativeHost::releasePressed();
            } catch (...) {
                // Nothing more can be let go of.
            }
        }(),
        "agent pause");
}

// The mode text is not changed, but without an end time agentFullControl is false, and without an
// expiry agentLeaseLive is false.
void RemoteSession::_stopAgent() {
    leaseTimer.reset();
    agentModeTimer.reset();
    leaseExpiresAt.reset();
    agentFullUntil.reset();
}

// ---- what the agent's peer may send ----

bool RemoteSession::_agentMayUse(const Json& message) const {
    // An allow-list: a type that is not named here is refused, as is a message without a text
    // type.
    const auto* type = json::field(message, "type");
    if (!type || !type->is_string())
        return false;
    const auto& t = type->get_ref<const std::string&>();
    // Observing and acting pass in both modes, even during secret entry, because _observe and
    // _agentRefusal make their own checks and answer with a reason.
    if (t == "agent.observe" || t == "agent.action" || t == "agent.mode-ack")
        return true;
    // While the person types a secret nothing else of the agent's runs: no clipboard or file
    // could carry what the person copies.
    if (secretEntry || !agentFullControl())
        return false;
    // The rfind call from position 0 is a prefix test: "file.cancel" passes and "profile.x" does
    // not.
    return t == "clipboard" || t == "clipboard.transfer" || t == "clipboard.permission" ||
           t == "display.select" || t == "folder.request" || t.rfind("file.", 0) == 0;
}

void RemoteSession::_refuseAgentPacket(const Json& message, const char* code) {
    // Only an action is owed a receipt; any other refused packet is dropped without an answer.
    if (!host || !participant || json::string(message, "type") != "agent.action")
        return;
    const std::int64_t acceptedAt = wallNowMs();
    const Json raw = message.contains("envelope") ? message["envelope"] : Json();
    std::optional<ActionEnvelope> envelope;
    try {
        envelope = envelopeParser(raw);
    } catch (...) {
        // Refused without the envelope's facts.
    }
    const std::string c = code;
    _sendReceipt(acceptedAt, c, envelope ? &*envelope : nullptr, raw, c == "BUSY", "rejected");
}

// ---- observations ----

Json RemoteSession::_captureRect() const {
    // The first video track decides. The origin is reported as 0, 0 wherever the region lies, and
    // without a video track the size is zero.
    int width = 0;
    int height = 0;
    for (const auto& track : captureStream) {
        if (!track || track->kind() != webrtc::MediaKind::Video)
            continue;
        // The track's settings: the size of the region it captures.
        const QSize size = track->source().region.size();
        width = std::max(0, size.width());
        height = std::max(0, size.height());
        break;
    }
    return Json{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}};
}

QCoro::Task<void> RemoteSession::_observe(Json message) {
    Json request;
    // The request value is echoed only if it is an integer or a valid agent id; otherwise the
    // answer carries null.
    if (const auto* value = json::field(message, "request");
        value && (json::integer(*value) || validAgentId(*value)))
        request = *value;
    // Remembered so that the second call of pausedFor can tell whether the desktop's input state
    // changed during the wait below, even if the desktop is available again by then.
    const int generation = windowsInputGeneration;
    const auto pausedFor = [&]() -> std::optional<std::string> {
        if (secretEntry)
            return "secret_entry";
        if (desktopAvailable == false || windowsInputGeneration != generation)
            return "desktop_unavailable";
        return std::nullopt;
    };
    const auto sendPaused = [&](const std::string& reason) {
        send(Json{{"type", "agent.observation"}, {"request", request}, {"paused", reason}});
    };
    if (auto reason = pausedFor()) {
        sendPaused(*reason);
        co_return;
    }
    auto alive = guard_.watch();
    bool foreground = false;
    try {
        foreground = (co_await NativeHost::foregroundTarget()).onApprovedDisplay;
    } catch (...) {
        foreground = false;  // unknown focus: no typing on this observation
    }
    if (!alive)
        co_return;
    // From here to the stored record nothing suspends, so the rectangle, display, layout revision
    // and epoch all describe the same moment. A co_await in between would break that.
    const Json rect = _captureRect();
    if (auto reason = pausedFor()) {
        sendPaused(*reason);
        co_return;
    }
    const std::string id = observationId();
    // The oldest observation makes room. An action that still refers to it is then refused as
    // STALE_OBSERVATION.
    if (issuedObservations.size() >= kMaxIssuedObservations)
        issuedObservations.erase(issuedObservations.begin());
    IssuedObservation issued;
    issued.displayIndex = agentDisplayIndex();
    issued.layoutRevision = layoutRevision();
    issued.leaseEpoch = currentLeaseEpoch;
    issued.issuedAt = monotonicNowMs();
    issued.foregroundBound = foreground;
    issuedObservations.emplace_back(id, issued);
    send(Json{{"type", "agent.observation"},
              {"request", request},
              {"observationId", id},
              {"displayIndex", issued.displayIndex},
              {"layoutRevision", issued.layoutRevision},
              {"captureRect", rect},
              {"hostMonotonicMs", monotonicNowMs()}});
}

// ---- actions ----

std::optional<std::string> RemoteSession::_agentRefusal(const ActionEnvelope& envelope) {
    if (!sessionId || envelope.sessionId != *sessionId)
        return "INVALID";
    if (deviceId && envelope.deviceId != *deviceId)
        return "INVALID";
    if (secretEntry)
        return "SECRET_ENTRY";
    if (!control || !ready() || desktopAvailable == false || permissionMisses > 0 ||
        !NativeHost::canControl)
        return "CONTROL_OFF";
    if (!agentLeaseLive())
        return "LEASE_EXPIRED";
    if (envelope.leaseEpoch != currentLeaseEpoch)
        return "STALE_EPOCH";
    // A wrong token gets the same code as an expired lease, so the answer does not say which it
    // was.
    if (!leaseId || envelope.leaseToken != *leaseId)
        return "LEASE_EXPIRED";
    const int displayIndex = agentDisplayIndex();
    if (envelope.observation.displayIndex != displayIndex)
        return "DISPLAY_CHANGED";
    const auto* issued = findRecord(issuedObservations, envelope.observation.observationId);
    const std::int64_t now = monotonicNowMs();
    // The host's own record is compared as well as the envelope's claim. An observation issued
    // under epoch 4 does not serve epoch 5, whereas a renewal within epoch 4 leaves it usable.
    if (!issued || issued->leaseEpoch != currentLeaseEpoch ||
        issued->displayIndex != displayIndex || issued->layoutRevision != layoutRevision() ||
        now - issued->issuedAt > kObservationLifeMs ||
        envelope.observation.layoutRevision != layoutRevision())
        return "STALE_OBSERVATION";
    // The guard is kept on the monotonic clock, so it is compared there.
    if (now < inputGuardUntil)
        return "STALE_OBSERVATION";
    // The action is lowered to packets just to see whether it would type anything; pointer-only
    // actions go ahead. Lowering may throw, which _agentAction turns into INVALID.
    if (!issued->foregroundBound) {
        const auto packets = lowerAgentAction(envelope.action);
        if (std::any_of(packets.begin(), packets.end(), keyOrText))
            return "UNSEEN_WINDOW";
    }
    if (wallNowMs() > envelope.deadlineMs + kDeadlineGraceMs)
        return "DEADLINE";
    return std::nullopt;
}

QCoro::Task<void> RemoteSession::_agentAction(Json message) {
    const std::int64_t acceptedAt = wallNowMs();
    const Json raw = message.contains("envelope") ? message["envelope"] : Json();
    ActionEnvelope envelope;
    try {
        envelope = envelopeParser(raw);
    } catch (...) {
        _sendReceipt(acceptedAt, "INVALID", nullptr, raw, false, "rejected");
        co_return;
    }
    // Action ids are remembered per lease epoch. This must come before the duplicate lookup, or an
    // id from the previous epoch would be answered with its old receipt.
    if (agentActionsEpoch != currentLeaseEpoch) {
        agentActions.clear();
        agentActionsEpoch = currentLeaseEpoch;
    }
    // Covers the action alone, not the observation or the deadline, so a resend with a fresh
    // observation still counts as the same action.
    const std::string digest = argumentDigest(envelope.action);
    const auto reject = [&](const std::string& code, bool retryable) {
        _sendReceipt(acceptedAt, code, &envelope, raw, retryable, "rejected");
    };
    // A repeated id never runs twice. Other arguments are a conflict, a finished action gets its
    // stored receipt again and an unfinished one is BUSY. Actions rejected before the record is
    // made below are not remembered, so their id can be used again.
    if (auto* record = findRecord(agentActions, envelope.actionId)) {
        if (record->digest != digest)
            reject("IDEMPOTENCY_CONFLICT", false);
        else if (record->receipt)
            send(Json{{"type", "agent.receipt"}, {"receipt", *record->receipt}});
        else
            reject("BUSY", true);
        co_return;
    }
    if (agentActionRunning) {
        reject("BUSY", true);
        co_return;
    }
    std::vector<Json> packets;
    try {
        if (auto code = _agentRefusal(envelope)) {
            reject(*code, *code != "INVALID" && *code != "CONTROL_OFF");
            co_return;
        }
        packets = lowerAgentAction(envelope.action);
    } catch (...) {
        reject("INVALID", false);
        co_return;
    }
    const bool typesText = json::string(envelope.action, "type") == "type_text";
    // All packets are checked before the first is sent, so an invalid later packet cannot leave an
    // action half done.
    if (!std::all_of(packets.begin(), packets.end(), [](const Json& p) { return validInput(p); }) ||
        (typesText && !NativeHost::canTypeText)) {
        reject("INVALID", false);
        co_return;
    }
    if (agentActions.size() >= kMaxAgentActions)
        agentActions.erase(agentActions.begin());
    // The record and the running flag are set before the first suspension, so a duplicate or
    // second action that arrives during the run finds them and gets BUSY.
    agentActions.emplace_back(envelope.actionId, AgentActionRecord{digest, std::nullopt});
    agentActionRunning = true;
    auto alive = guard_.watch();
    try {
        // The id is read from the record because the envelope is moved in this same call and might
        // already be empty. The callee takes it by value, as the record may be erased while the
        // action runs.
        co_await _runAgentAction(std::move(envelope), raw, std::move(packets), acceptedAt,
                                 agentActions.back().first);
    } catch (...) {
        if (alive)
            agentActionRunning = false;
        throw;
    }
    if (alive)
        agentActionRunning = false;
}

// The part of _agentRefusal that can change mid-action, asked again before each packet. The epoch
// is the one the action started under, so a newer lease does not carry on an old action.
std::optional<std::string> RemoteSession::_agentStop(std::int64_t epoch) const {
    if (!control || !ready() || desktopAvailable == false || ended || terminal())
        return "CONTROL_OFF";
    if (!agentLeaseLive())
        return "LEASE_EXPIRED";
    if (currentLeaseEpoch != epoch)
        return "STALE_EPOCH";
    return std::nullopt;
}

QCoro::Task<void> RemoteSession::_runAgentAction(ActionEnvelope envelope, Json raw,
                                                 std::vector<Json> packets,
                                                 std::int64_t acceptedAt, std::string actionId) {
    // Drag pacing in whole microseconds; the clock sleeps in milliseconds, so the run keeps the
    // total due and sleeps up to it, which spreads the rounding over the drag.
    std::int64_t paceUs = 0;
    if (json::string(envelope.action, "type") == "drag") {
        const auto duration = json::integer(envelope.action, "durationMs").value_or(0);
        paceUs = duration * 1000 / (dragSteps(duration) + 1);
    }
    const std::int64_t epoch = currentLeaseEpoch;
    const int generation = inputInvalidations();
    int sent = 0;
    bool downSent = false;
    std::int64_t pacedUs = 0;
    std::int64_t sleptMs = 0;
    std::optional<std::string> code;
    std::string outcome = "applied";
    auto alive = guard_.watch();
    for (const Json& packet : packets) {
        // Only pointer moves after the button went down are paced; the move to the starting point
        // goes out at once.
        if (downSent && paceUs > 0 && json::string(packet, "action") == "pointer") {
            // If 500 ms were split into 30 intervals, each would be 16,666 µs. The totals due are
            // then 16, 33 and 49 ms, so the sleeps are 16, 17 and 16 ms and the remainders are not
            // lost.
            pacedUs += paceUs;
            const std::int64_t due = pacedUs / 1000;
            if (due > sleptMs) {
                co_await async::sleep(due - sleptMs);
                if (!alive)
                    co_return;
                sleptMs = due;
            }
        }
        // Checked before every packet, after any sleep, so a change during a drag stops it at the
        // next step.
        if (inputInvalidations() != generation)
            code = "STALE_OBSERVATION";
        else
            code = _agentStop(epoch);
        if (!code && wallNowMs() > envelope.deadlineMs + kDeadlineGraceMs)
            code = "DEADLINE";
        if (code) {
            // "Rejected" promises that nothing reached the desktop. Once a packet has gone in, the
            // same stop is "cancelled".
            outcome = sent == 0 ? "rejected" : "cancelled";
            break;
        }
        lastInputAt = monotonicNowMs();
        Json native = packet;
        native.erase("type");
        if (keyOrText(packet))
            native["guardForeground"] = true;
        try {
            co_await NativeHost::input(std::move(native));
        } catch (const HostChannelError& failure) {
            // These two codes are refusals by the host, so they count like the stops above. With
            // any other error it is unclear whether the packet took effect: if the third packet
            // fails this way, sent is 2 and the outcome is "unknown"; on the first it is "failed".
            if (failure.code() == "CONTROL_DISABLED" || failure.code() == "UNSEEN_WINDOW") {
                code = failure.code() == "UNSEEN_WINDOW" ? "UNSEEN_WINDOW" : "CONTROL_OFF";
                outcome = sent == 0 ? "rejected" : "cancelled";
            } else {
                code = failure.code();
                outcome = sent == 0 ? "failed" : "unknown";
            }
        } catch (...) {
            code = "HOST_ERROR";
            outcome = sent == 0 ? "failed" : "unknown";
        }
        if (!alive)
            co_return;
        if (code)
            break;
        // Counts only packets the host accepted, which is what the outcomes above rely on.
        ++sent;
        if (json::string(packet, "phase") == "down")
            downSent = true;
    }
    std::optional<std::int64_t> appliedAt;
    if (outcome == "applied") {
        appliedAt = wallNowMs();
    } else {
        // A stop between press and release would leave a key or button held. The release is
        // awaited before the receipt goes out, and its own failure does not change the outcome.
        try {
            co_await NativeHost::releasePressed();
        } catch (...) {
        }
        if (!alive)
            co_return;
    }
    // A retry is offered only when no packet went in and a new lease or observation can cure the
    // cause.
    const bool retryable =
        outcome == "rejected" && (code == "LEASE_EXPIRED" || code == "UNSEEN_WINDOW");
    // Left empty for a rejection, so that _sendReceipt words the message from the outcome and code
    // together; here it comes from the outcome alone.
    std::optional<std::string> safe;
    if (outcome != "rejected")
        safe = agentSafeMessage(outcome);
    Json receipt = _sendReceipt(acceptedAt, code.value_or(""), &envelope, raw, retryable, outcome,
                                appliedAt, safe);
    // Looked up afresh, because the records may have been cleared or shifted during the run. If
    // the record is gone, the receipt has been sent but is not kept for a resend.
    if (auto* record = findRecord(agentActions, actionId))
        record->receipt = std::move(receipt);
}

// Builds the receipt, sends it and returns the same object, so the caller can store exactly what
// the peer received. The envelope may be null when parsing failed; the raw form is passed along
// either way, and unknown ids become empty text.
Json RemoteSession::_sendReceipt(std::int64_t acceptedAt, const std::string& code,
                                 const ActionEnvelope* envelope, const Json& raw, bool retryable,
                                 const std::string& outcome, std::optional<std::int64_t> appliedAt,
                                 std::optional<std::string> message) {
    ReceiptFacts facts;
    facts.acceptedAtMs = acceptedAt;
    facts.appliedAtMs = appliedAt;
    facts.delegatorId = participant ? participant->onBehalfOfId.value_or("") : "";
    facts.sessionDeviceId = deviceId.value_or("");
    facts.envelope = envelope;
    facts.outcome = outcome;
    facts.monotonicMs = monotonicNowMs();
    // Empty text stands for "no code", as with an applied action, and leaves the field unset.
    if (!code.empty())
        facts.code = code;
    facts.principalId = participant ? participant->agentId.value_or("") : "";
    facts.rawEnvelope = raw;
    facts.retryable = retryable;
    facts.safeMessage = message ? *message : agentSafeMessage(outcome, code);
    facts.sessionId = sessionId.value_or("");
    facts.receiptKey = receiptKey;
    Json receipt = agentReceipt(facts);
    send(Json{{"type", "agent.receipt"}, {"receipt", receipt}});
    return receipt;
}

}  // namespace zorv
