// The session's signalling socket: auth and resume, keep-alive, the answer watchdog, the close
// rules, the resume back-off and the grace clock; and the dispatch of received messages, one at
// a time in arrival order ("ended" overtakes the queue).
#include <QRandomGenerator>
#include <QUrl>
#include <QWebSocket>

#include <qcoro/qcorowebsocket.h>

#include "app/api.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "app/session_interactions.h"
#include "common/json.h"

namespace zorv {

namespace {

// Base wait before each resume attempt. The cap of 5 in _scheduleSocketRetry is this table's last
// index, so a change of length has to change the cap as well.
constexpr std::int64_t kRetryDelaysMs[] = {500, 1000, 2000, 4000, 8000, 15000};

// Missing and null both give nothing, while an empty string is kept as a value. Anything that is
// not a string comes back as its JSON text, so a name of 42 reads as "42" instead of being lost.
std::optional<std::string> textOf(const nlohmann::ordered_json& message, std::string_view key) {
    const auto* value = json::field(message, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (value->is_string())
        return value->get<std::string>();
    return value->dump();
}

bool isTrue(const nlohmann::ordered_json& message, std::string_view key) {
    return json::boolean(message, key).value_or(false);
}

}  // namespace

// ---- sending ----

void RemoteSession::signal(const Json& message) {
    // Nothing leaves once the session ended or was disposed; the end request to the server
    // tells it in their place.
    if (ended || disposed)
        return;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;  // no queue: the protocols that matter repeat their state after a resume
    socket->sendTextMessage(QString::fromStdString(message.dump()));
}

// ---- opening ----

void RemoteSession::_dropSocket() {
    // The member is cleared and the signals are cut before close(), so a close made here does not
    // come back through _socketClosed as a lost connection.
    if (!socket)
        return;
    QWebSocket* old = socket.data();
    socket = nullptr;
    old->disconnect(this);
    old->close();
    old->deleteLater();
}

// Opens a socket, sends `first` on it and makes it the session's socket. Failure to connect is
// thrown as ApiException. An attempt that was overtaken by a newer generation, or by the end of
// the session, closes its own socket and returns without throwing, so a normal return alone does
// not prove that the session has a new socket.
QCoro::Task<void> RemoteSession::_openSocket(Json first) {
    // The number identifies this attempt. Handlers and queued messages carry it, and those with an
    // older number are ignored.
    const int generation = ++socketGeneration;
    auto alive = guard_.watch();
    if (socket) {
        socket->disconnect(this);
    }
    auto* fresh = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    QPointer<QWebSocket> guarded(fresh);
    const QUrl url(QString::fromStdString(api.socketUri()));
    bool opened = false;
    try {
        opened = co_await qCoro(fresh).open(url, std::chrono::milliseconds(10'000));
    } catch (...) {
        opened = false;
    }
    // The session may have been destroyed during the wait, so this test has to come before any
    // member is touched.
    if (!alive) {
        co_return;
    }
    if (!opened || !guarded || guarded->state() != QAbstractSocket::ConnectedState) {
        if (guarded) {
            guarded->abort();
            guarded->deleteLater();
        }
        if (readyWaiterPending_)
            throw ApiException("Connection lost while setting up the remote session.", 0);
        throw ApiException("Could not reach the server.", 0);
    }
    if (generation != socketGeneration || ended || terminal()) {
        guarded->close();
        guarded->deleteLater();
        co_return;
    }
    if (socket && socket != guarded) {
        QWebSocket* old = socket.data();
        old->disconnect(this);
        old->abort();
        old->deleteLater();
    }
    socket = guarded;
    // The handlers are attached only now, so a failure to open is reported by the exception alone
    // and not also by _socketError or _socketClosed. They are in place before the first message
    // goes out.
    connect(fresh, &QWebSocket::textMessageReceived, this,
            [this, generation](const QString& text) { _socketMessage(generation, text); });
    connect(fresh, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this, generation](QAbstractSocket::SocketError) { _socketError(generation); });
    connect(fresh, &QWebSocket::disconnected, this, [this, generation, guarded] {
        if (!guarded)
            return;
        _socketClosed(generation, int(guarded->closeCode()), guarded->closeReason());
    });
    fresh->sendTextMessage(QString::fromStdString(first.dump()));
    pingTimer_.start();
}

// ---- receiving ----

void RemoteSession::_socketMessage(int generation, const QString& text) {
    if (generation != socketGeneration || ended || terminal())
        return;
    // Anything received proves the socket alive, so the watchdog stops before the text is even
    // parsed. Text that is not JSON then fails the session, while JSON that is not an object is
    // ignored.
    answerTimer_.reset();
    auto parsed = json::tryParse(text.toStdString());
    if (!parsed) {
        _fail("The server sent a message that could not be read.");
        return;
    }
    if (!parsed->is_object())
        return;
    if (json::string(*parsed, "type") == "ended") {
        _endFromService(json::string(*parsed, "reason"));
        return;
    }
    // The generation travels with the message, because the socket may be replaced before its turn
    // comes.
    signalQueue_.push_back(Queued{generation, std::move(*parsed)});
    async::spawn(_drainSignals(), "signalling");
}

// Takes messages off the queue until it is empty. Each arrival spawns this, but draining_ lets a
// single loop run, so a handler that suspends holds back the messages behind it. There is no
// suspension between the last empty check and clearing the flag, so a message cannot be left
// waiting without a loop to take it.
QCoro::Task<void> RemoteSession::_drainSignals() {
    if (draining_)
        co_return;
    draining_ = true;
    auto alive = guard_.watch();
    while (alive && !signalQueue_.empty()) {
        Queued next = std::move(signalQueue_.front());
        signalQueue_.pop_front();
        if (next.generation != socketGeneration || ended || terminal())
            continue;
        // C++ forbids co_await inside a catch block, so the failure text is carried out of the
        // handler and awaited after it. Other exceptions need no wait and fail the session at
        // once.
        std::optional<std::string> failedCheck;
        try {
            co_await _signal(std::move(next.message));
        } catch (const VerificationFailure& failure) {
            failedCheck = failure.what();
        } catch (const std::exception& e) {
            if (alive && !ended && !terminal())
                _fail(e.what());
        }
        if (failedCheck && alive && !ended && !terminal())
            co_await _verificationFailed(*failedCheck);
    }
    if (alive)
        draining_ = false;
}

void RemoteSession::_socketError(int generation) {
    if (generation != socketGeneration || ended || terminal())
        return;
    if (resumeToken)
        return;  // the close that follows decides
    // While someone still waits for "ready", the failure is handed to that waiter, which gets
    // false, instead of failing the session here.
    if (readyWaiterPending_ && !readyWaiter_)
        readyWaiter_ = false;
    else
        _fail("Connection lost. End this session and request a fresh invitation.");
}

// Decides what a close means, and the order of the tests matters: a regular end first, then a
// pending "ready" waiter, then a resume, and otherwise the session ends as interrupted. With a
// resume token, code 1006 leads to _loseSignalling, while 4403, 1008 and 4001 end the session.
void RemoteSession::_socketClosed(int generation, int code, const QString& reason) {
    if (generation != socketGeneration || ended || terminal())
        return;
    if (socket) {
        socket->disconnect(this);
        socket->deleteLater();
    }
    socket = nullptr;
    answerTimer_.reset();
    resumeTimer_.reset();
    if (code == 1000 && reason == u"Session ended") {
        _endFromService(std::nullopt);
        return;
    }
    if (readyWaiterPending_ && !readyWaiter_) {
        readyWaiter_ = false;
        return;
    }
    if (resumeToken && code != 4403 && code != 1008 && code != 4001) {
        _loseSignalling();
        return;
    }
    _endInterrupted();
}

// ---- loss, resume and grace ----

void RemoteSession::_loseSignalling() {
    if (ended || terminal())
        return;
    signallingLost = true;
    pingTimer_.stop();
    _startReconnectClock();
    _scheduleSocketRetry();
    _notify();
}

// Signalling loss and peer loss share one clock. A deadline or timer already set is kept, so a
// second loss during the first does not extend the grace: with 30 seconds, a loss at second 20
// still leaves 10.
void RemoteSession::_startReconnectClock() {
    actions().invalidate();
    if (!reconnectDeadline)
        reconnectDeadline = monotonicNowMs() + std::int64_t(graceSeconds) * 1000;
    if (reconnectTimer_)
        return;
    reconnectTimer_ = Clock::current().startTimer(std::int64_t(graceSeconds) * 1000, [this] {
        reconnectTimer_.reset();
        if (ended || terminal())
            return;
        // Sent before _endInterrupted because signal() is silent once the session has ended. It
        // gets out only if the socket is still connected, as when just the peer was lost.
        signal(Json{{"type", "end"}, {"reason", "interrupted"}});
        _endInterrupted();
    });
}

void RemoteSession::_settleReconnect() {
    // Both losses must be over before the clock stops; one that remains keeps the original
    // deadline.
    if (signallingLost || peerLost)
        return;
    reconnectDeadline.reset();
    reconnectTimer_.reset();
}

void RemoteSession::_scheduleSocketRetry() {
    if (socketRetryTimer_ || !signallingLost || ended || terminal())
        return;
    // The factor runs from 0.8 up to 1.2, so that clients cut off together do not all return
    // together. The first attempt waits 400 to 600 ms; from the sixth on, the base stays at 15000
    // and the wait is 12000 to 18000 ms.
    const std::int64_t base = kRetryDelaysMs[std::min(socketRetries, 5)];
    ++socketRetries;
    const double u = QRandomGenerator::global()->generateDouble();
    const std::int64_t delay = std::llround(double(base) * (0.8 + 0.4 * u));
    socketRetryTimer_ = Clock::current().startTimer(delay, [this] {
        socketRetryTimer_.reset();
        async::spawn(_resumeSocket(), "session resume");
    });
}

// Makes one attempt to resume. An open socket is not yet a resumed session: signallingLost stays
// set until a "ready" marked as resumed reaches _signallingBack. A failed open schedules the next
// attempt, with a longer base wait until the table's end.
QCoro::Task<void> RemoteSession::_resumeSocket() {
    if (resuming || !signallingLost || ended || terminal())
        co_return;
    auto alive = guard_.watch();
    resuming = true;
    Json first{{"type", "auth"},
               {"resume", resumeToken.value_or("")},
               {"sessionId", sessionId.value_or("")}};
    if (host)
        first["client"] = _clientReport();
    bool opened = false;
    try {
        co_await _openSocket(std::move(first));
        opened = true;
    } catch (...) {
    }
    if (!alive)
        co_return;
    if (opened && !ended && !terminal()) {
        // Covers a server that accepts the socket but never confirms the resume. After 10 seconds
        // the socket is given up, which also schedules another attempt; _signallingBack cancels
        // this timer.
        resumeTimer_ = Clock::current().startTimer(10'000, [this] {
            resumeTimer_.reset();
            if (signallingLost)
                _abandonSocket();
        });
    } else if (!opened) {
        resuming = false;
        _scheduleSocketRetry();
    }
    resuming = false;
}

void RemoteSession::_abandonSocket() {
    if (ended || terminal())
        return;
    // Raising the generation makes late events of this socket and its messages still in the queue
    // count as stale.
    ++socketGeneration;
    resumeTimer_.reset();
    _dropSocket();
    _loseSignalling();
}

void RemoteSession::_expectAnswer(std::int64_t ms) {
    // Without a token the session could not be resumed, so the socket is not given up for silence.
    // A watchdog already running keeps its earlier deadline.
    if (!resumeToken || !socket || answerTimer_)
        return;
    answerTimer_ = Clock::current().startTimer(ms, [this] {
        answerTimer_.reset();
        _abandonSocket();
    });
}

void RemoteSession::_probeSocket() {
    if (!socket)
        return;
    signal(Json{{"type", "ping"}});
    // _expectAnswer leaves a running timer alone, so the old one is cleared first to give this
    // ping its full 5 seconds.
    answerTimer_.reset();
    _expectAnswer(5'000);
}

// Brings both sides back in step after a resume. Messages sent during the loss were dropped, so
// state is compared and repeated here instead of replayed. The retry count returns to zero, which
// makes the next loss start again at the 500 ms base.
void RemoteSession::_signallingBack(const Json& readyMessage) {
    resumeTimer_.reset();
    signallingLost = false;
    socketRetries = 0;
    pingTimer_.start();
    if (auto grace = json::integer(readyMessage, "graceSeconds"))
        graceSeconds = int(*grace);
    _useIceServers(readyMessage);
    if (ended || terminal())
        return;
    const bool serverControl = isTrue(readyMessage, "control");
    // The host's own control state wins and is sent again if the server differs; the other side
    // adopts the server's state. If the host turned control off while disconnected and the server
    // still says on, the server is told false.
    if (host) {
        if (serverControl != control)
            signal(Json{{"type", "control"}, {"enabled", control}});
    } else {
        if (serverControl != control) {
            if (serverControl)
                inputIssue.reset();
            _setControl(serverControl);
        }
        controlRequestPending = false;
    }
    // Consent given locally may have been lost with the old socket, so it is repeated unless the
    // server already reports the approval.
    if (host && consentPending && locallyApproved && !isTrue(readyMessage, "approved"))
        signal(Json{{"type", "consent"}, {"allow", true}});
    _repeatVerification();
    _recoverMedia();
    _settleReconnect();
}

// ---- dispatch ----

void RemoteSession::_ready(const Json& message) {
    // A "ready" without a token leaves the earlier token and grace period as they were.
    if (auto token = json::string(message, "resume")) {
        resumeToken = *token;
        if (auto grace = json::integer(message, "graceSeconds"))
            graceSeconds = int(*grace);
    }
    if (isTrue(message, "resumed"))
        _signallingBack(message);
    else if (!host)
        _setControl(isTrue(message, "control"));
    // Released last, so the token and control state are already set when the waiter continues.
    if (readyWaiterPending_ && !readyWaiter_)
        readyWaiter_ = true;
}

void RemoteSession::_request(const Json& message) {
    // Once the host has agreed, a later request must not replace the requester that was agreed to.
    if (host && (approved || locallyApproved))
        return;
    // Each request is its own: answers keyed by it never carry over to the next one, even
    // under the same self-typed name.
    ++requestSerial;
    requesterName = textOf(message, "name");
    requesterVerified = isTrue(message, "verified");
    requesterWorkspace = textOf(message, "workspace");
    requesterEmailDomain = textOf(message, "emailDomain");
    if (host) {
        _takeParticipant(message);
        status = "Approval requested";
        async::spawn(_loadPeerSignal(), "abuse signal");
    } else {
        peerName = requesterName;
        status = "Waiting for their answer";
    }
}

QCoro::Task<void> RemoteSession::_approved(Json message) {
    // On attended sessions only the host's own decision starts the connection.
    if (host && verification && !locallyApproved)
        co_return;
    if (host && _agentIdentityChanged(message)) {
        co_await _verificationFailed("The helper changed during the session.");
        co_return;
    }
    // Only the first approval starts the connection. A repeated one still refreshes names, relay
    // servers and the agent's mode, but makes no second offer.
    const bool first = !approvedOnce;
    approvedOnce = true;
    approved = true;
    consentPending = false;
    if (auto name = textOf(message, "peer"))
        peerName = *name;
    if (host) {
        // Requester details are replaced only if the message carries a boolean "verified";
        // otherwise those from the request stay.
        if (const auto* verified = json::field(message, "verified");
            verified && verified->is_boolean()) {
            requesterVerified = verified->get<bool>();
            requesterWorkspace = textOf(message, "workspace");
            requesterEmailDomain = textOf(message, "emailDomain");
        }
    }
    _useIceServers(message);
    if (host && participant) {
        const auto* approvedAs = json::field(message, "participant");
        const auto named = approvedAs ? AgentParticipant::from(*approvedAs) : std::nullopt;
        if (named)
            _applyAgentMode(named->mode, named->modeExpiresAt);
    }
    if (ended || terminal() || !first)
        co_return;
    if (host) {
        status = "Choose a screen to share";
        if (!captureStream.empty())
            co_await _offer();
    } else {
        status = "Waiting for the host to share";
        // An offer that overtook the approval is answered now rather than lost.
        if (earlyOffer_) {
            // The offer is moved out and the slot cleared before the wait, so it cannot be
            // answered a second time.
            Json offer = std::move(*earlyOffer_);
            earlyOffer_.reset();
            co_await _answerOffer(std::move(offer));
        }
    }
}

void RemoteSession::_controlMessage(const Json& message) {
    if (preview)
        return;
    const bool on = isTrue(message, "enabled");
    if (host && on)
        return;  // only the host's own user turns control on
    if (!control && on)
        inputIssue.reset();
    // Only a real change raises the number; a repeat of the current state leaves pending control
    // work valid.
    if (control != on)
        ++controlGeneration;  // control work of the other state no longer applies
    _setControl(on);
    controlRequestPending = false;
    if (on)
        controlRequestDenied = false;
    if (!on) {
        controlWanted = false;
        inputIssue.reset();  // an issue of input that is off means nothing any more
        async::spawn(NativeHost::release(), "input release");
    }
}

void RemoteSession::_errorMessage(const Json& message) {
    // An error during setup goes to the waiter as false and leaves lastError untouched; later
    // errors are only recorded there.
    if (readyWaiterPending_ && !readyWaiter_) {
        readyWaiter_ = false;
        return;
    }
    lastError = json::string(message, "error").value_or("Session request failed.");
}

// Routes one message by its type; unknown types only cause a notification. The role checks matter:
// offers are taken only by the helper's side, answers and renegotiation only by the host.
// Exceptions pass up to _drainSignals, which decides how the session fails.
QCoro::Task<void> RemoteSession::_signal(Json message) {
    if (ended || terminal())
        co_return;
    auto alive = guard_.watch();
    const std::string type = json::string(message, "type").value_or("");
    if (type == "ready") {
        _ready(message);
    } else if (type == "peer") {
        peerAway = json::string(message, "state") == "away";
        if (!peerAway) {
            _repeatVerification();
            _recoverMedia();
        }
    } else if (type == "renegotiate") {
        if (!host || !peer)
            co_return;
        // The pending retry is cancelled so that it does not start a second restart beside this
        // one. A new retry is set only if the restart leaves the session unconnected.
        iceRetryTimer_.reset();
        co_await _restartIce();
        if (alive && !connected)
            _scheduleIceRetry();
    } else if (type == "request") {
        _request(message);
    } else if (type == "approved") {
        co_await _approved(std::move(message));
    } else if (type == "relay") {
        _useIceServers(message);
    } else if (type == "offer") {
        if (host)
            co_return;
        if (json::string(message, "leg") == "media") {
            co_await _mediaLegOffer(std::move(message));
            co_return;
        }
        if (!approved) {
            // Kept until the approval arrives; a newer offer replaces it.
            earlyOffer_ = std::move(message);
            co_return;
        }
        co_await _answerOffer(std::move(message));
    } else if (type == "answer") {
        // An answer counts only while an offer is open, so a duplicate or late one is dropped.
        if (!host || !peer || !awaitingAnswer)
            co_return;
        co_await _handleAnswer(std::move(message));
    } else if (type == "ice") {
        if (json::string(message, "leg") == "media") {
            _mediaLegCandidate(message);
            co_return;
        }
        _remoteCandidate(message);
    } else if (type == "media.state") {
        _mediaLegStateMessage(message);
    } else if (type == "verify") {
        if (!verification)
            co_return;
        // A message that holds both values hands over the commitment before the nonce.
        if (auto commit = json::string(message, "commit"))
            verification->peerCommitment(*commit);
        if (auto nonce = json::string(message, "nonce"))
            verification->peerNonce(*nonce);
        _sendNonce();
    } else if (type == "control") {
        _controlMessage(message);
    } else if (type == "agent.mode" || type == "agent.lease") {
        if (!host || !participant)
            co_return;
        if (type == "agent.mode")
            _agentModeMessage(message);
        else
            _agentLease(message);
    } else if (type == "privacy.request") {
        if (!host || preview)
            co_return;
        signal(Json{{"type", "privacy.state"}, {"on", false}, {"supported", false}});
    } else if (type == "privacy.state") {
        if (host)
            co_return;
        peerPrivacyOn = isTrue(message, "on");
        // Only an explicit false means unsupported; a message without the field counts as
        // supported.
        peerPrivacySupported = json::boolean(message, "supported") != false;
    } else if (type == "error") {
        _errorMessage(message);
    }
    if (alive)
        _notify();
}

}  // namespace zorv
