// The session's peer connection: the host's offers with the security-code commitment in front,
// the viewer's answers, generations that pair answers with offers, early candidates, connection
// states with the ICE recovery schedule (a full rebuild of the transport, since webrtcbin has no
// ICE restart), the publication of the host's screen once its code is confirmed, and the
// viewer's frame counter.
#include "app/api.h"
#include "app/remote_session.h"
#include "app/session_modifier_holds.h"
#include "common/json.h"
#include "webrtc/video_renderer.h"

namespace zorv {

namespace {

constexpr std::int64_t kIceDelaysMs[] = {1000, 2000, 4000, 8000, 15000};
constexpr size_t kMaxPendingCandidates = 100;
constexpr std::int64_t kTrackNegotiationWaitMs = 10'000;

}  // namespace

// Ordered and reliable, announced in band; the id is left to the stack (webrtcbin gives the
// answerer's own first channel id 0, so a fixed id would collide).
webrtc::DataChannelOptions RemoteSession::_channelOptions() {
    webrtc::DataChannelOptions options;
    options.ordered = true;
    options.protocol = QStringLiteral("sctp");
    return options;
}

webrtc::Configuration RemoteSession::_peerConfiguration() const {
    webrtc::Configuration configuration;
    configuration.iceServers = iceServers;
    configuration.addresses = addressPolicy;
    configuration.playAudio = playAudio;
    return configuration;
}

QCoro::Task<void> RemoteSession::_makePeer() {
    if (peer || ended || terminal())
        co_return;
    auto* created = new webrtc::PeerConnection(_peerConfiguration(), this);
    peer = created;
    connect(created, &webrtc::PeerConnection::localCandidate, this,
            [this, created](const webrtc::IceCandidate& candidate) {
                if (created != peer || candidate.candidate.isEmpty())
                    return;
                signal(Json{{"type", "ice"}, {"candidate", candidateValue(candidate)}});
            });
    connect(created, &webrtc::PeerConnection::connectionStateChanged, this,
            [this, created](webrtc::PeerState state) {
                if (created == peer)
                    _handleConnectionState(state);
            });
    connect(created, &webrtc::PeerConnection::dataChannel, this,
            [this, created](webrtc::DataChannel* channel) {
                if (created == peer)
                    incomingChannel(channel);
                else
                    channel->close();
            });
    connect(created, &webrtc::PeerConnection::negotiationNeeded, this, [this, created] {
        if (created == peer)
            trackNegotiation_ = false;
    });
    connect(created, &webrtc::PeerConnection::remoteTrack, this,
            [this](webrtc::RemoteTrack* track) { _remoteTrack(track); });
    // The other side presented a certificate its description does not name: someone in the
    // middle terminated the encryption. The layer has already closed the connection.
    connect(created, &webrtc::PeerConnection::certificateRejected, this, [this, created] {
        if (created == peer)
            async::spawn(_verificationFailed(kCertificateRefused), "certificate refused");
    });
    tickTimer_.start();
}

void RemoteSession::_remoteTrack(webrtc::RemoteTrack* track) {
    if (ended)
        return;
    if (track->kind() == webrtc::MediaKind::Audio) {
        if (_isCallAudio(track)) {
            callAudio = track;
            _notify();
        } else if (!host) {
            screenAudio_.removeAll(nullptr);
            screenAudio_.append(track);
            track->setAudioMuted(remoteAudioMuted);
        }
        return;
    }
    if (host)
        return;
    shownTrack_ = track;
    track->setFrameOutput(true);
    // While a media leg carries the picture, the main connection's is not shown.
    if (rendererReady && renderer_ && !mediaLegPeer)
        renderer_->setTrack(track);
    // The share state comes only from the host's "share.state": a host that sends none (a
    // Windows host) leaves the peer screen unknown rather than claimed as sharing. The frame
    // counter is still sampled, for the connection details and the drivers that read it.
    _watchPeerFrames();
    _notify();
}

void RemoteSession::setRemoteAudioMuted(bool muted) {
    if (host || muted == remoteAudioMuted)
        return;
    remoteAudioMuted = muted;
    for (const auto& track : screenAudio_) {
        if (track && track != callAudio)
            track->setAudioMuted(muted);
    }
    _notify();
}

void RemoteSession::_watchPeerFrames() {
    if (!peerFrameTimer_.isActive())
        peerFrameTimer_.start();
}

QCoro::Task<void> RemoteSession::_samplePeerFrames() {
    if (disposed || frameSampling_)
        co_return;
    // A viewer with an announced leg counts the leg's frames.
    QPointer<webrtc::PeerConnection> current = !host && mediaLegId ? mediaLegPeer : peer;
    if (!current) {
        _notePeerScreen();
        co_return;
    }
    frameSampling_ = true;
    auto alive = guard_.watch();
    try {
        const Json reports = co_await current->getStats();
        if (!alive)
            co_return;
        const auto frames = host ? framesIn(reports, "outbound-rtp", "framesSent")
                                 : framesIn(reports, "inbound-rtp", "framesDecoded");
        if (frames && *frames != peerFrameCount) {
            peerFrameCount = *frames;
            peerFrameAt = monotonicNowMs();
        }
        frameSampling_ = false;
        // Listeners hear of the peer's screen only when it changes, not of every frame.
        _notePeerScreen();
    } catch (...) {
        if (alive)
            frameSampling_ = false;
    }
}

QCoro::Task<void> RemoteSession::_offer() {
    if (captureStream.empty() || offering || peer)
        co_return;
    auto alive = guard_.watch();
    offering = true;
    try {
        if (verification)
            signal(Json{{"type", "verify"}, {"commit", verification->commitment()}});
        co_await _makePeer();
        if (!alive)
            co_return;
        if (!peer || ended || terminal()) {
            offering = false;
            co_return;
        }
        // Until the host's user confirmed the code the first offer carries the channel only.
        if (!verification || verification->confirmed()) {
            for (auto& track : captureStream)
                if (track)
                    peer->addTrack(track);
        }
        _bindData(peer->createDataChannel(QStringLiteral("zorv"), _channelOptions()));
        QPointer<webrtc::PeerConnection> current = peer;
        const webrtc::SessionDescription offer = co_await current->createOffer();
        if (!alive || !current || ended)
            co_return;
        co_await current->setLocalDescription(offer);
        if (!alive || !current || ended)
            co_return;
        const std::string sdp = offer.sdp.toStdString();
        if (verification)
            verification->localDescription(sdp);
        connectionPin.local(sdp);
        awaitingAnswer = true;
        signal(Json{{"type", "offer"}, {"sdp", sdp}, {"gen", offerGeneration}});
        status = "Connecting";
    } catch (...) {
        if (alive)
            offering = false;
        throw;
    }
    offering = false;
    _notify();
}

QCoro::Task<void> RemoteSession::_answerOffer(Json message) {
    const auto* sdpValue = json::field(message, "sdp");
    if (!sdpValue || !sdpValue->is_string())
        throw std::runtime_error("The other device sent an offer that could not be read.");
    const std::string sdp = sdpValue->get<std::string>();
    if (verification) {
        verification->requireHostCommitment();
        verification->remoteDescription(sdp);
    }
    connectionPin.remote(sdp);
    auto alive = guard_.watch();
    co_await _makePeer();
    if (!alive || !peer || ended || terminal())
        co_return;
    QPointer<webrtc::PeerConnection> current = peer;
    remoteDescriptionSet = false;
    const webrtc::SessionDescription remote{QStringLiteral("offer"), QString::fromStdString(sdp)};
    co_await current->setRemoteDescription(remote);
    if (!alive || !current || ended)
        co_return;
    remoteDescriptionSet = true;
    _flushCandidates();
    _attachMicrophoneToAnswer();
    const webrtc::SessionDescription answer = co_await current->createAnswer();
    if (!alive || !current || ended)
        co_return;
    co_await current->setLocalDescription(answer);
    if (!alive || !current || ended)
        co_return;
    const std::string answerSdp = answer.sdp.toStdString();
    if (verification)
        verification->localDescription(answerSdp);
    connectionPin.local(answerSdp);
    Json reply{{"type", "answer"}, {"sdp", answerSdp}};
    if (auto gen = json::integer(message, "gen"))
        reply["gen"] = *gen;
    signal(reply);
    _sendNonce();
    if (!connectedAt && !ended && !terminal())
        status = "Connecting";
}

QCoro::Task<void> RemoteSession::_handleAnswer(Json message) {
    if (auto gen = json::integer(message, "gen"); gen && *gen != offerGeneration)
        co_return;  // the answer to an earlier offer
    const auto* sdpValue = json::field(message, "sdp");
    if (!sdpValue || !sdpValue->is_string())
        throw std::runtime_error("The other device sent an answer that could not be read.");
    const std::string sdp = sdpValue->get<std::string>();
    if (verification)
        verification->remoteDescription(sdp);
    connectionPin.remote(sdp);
    awaitingAnswer = false;
    auto alive = guard_.watch();
    QPointer<webrtc::PeerConnection> current = peer;
    const webrtc::SessionDescription remote{QStringLiteral("answer"), QString::fromStdString(sdp)};
    co_await current->setRemoteDescription(remote);
    if (!alive || !current || ended)
        co_return;
    remoteDescriptionSet = true;
    _flushCandidates();
    _sendNonce();
    if (renegotiatePending) {
        renegotiatePending = false;
        co_await _renegotiate();
    }
}

QCoro::Task<void> RemoteSession::_renegotiate(bool iceRestart) {
    if (!host || !peer || offering || terminal() || ended)
        co_return;
    auto alive = guard_.watch();
    offering = true;
    remoteDescriptionSet = false;
    QPointer<webrtc::PeerConnection> current = peer;
    std::optional<std::string> failed;
    try {
        if (iceRestart) {
            // A new transport: the data channel of the old one ends, so make it again.
            current->restart();
            _bindData(current->createDataChannel(QStringLiteral("zorv"), _channelOptions()));
        }
        const webrtc::SessionDescription offer = co_await current->createOffer();
        if (!alive || !current || ended) {
            if (alive)
                offering = false;
            co_return;
        }
        co_await current->setLocalDescription(offer);
        if (!alive || !current || ended) {
            if (alive)
                offering = false;
            co_return;
        }
        const std::string sdp = offer.sdp.toStdString();
        if (verification)
            verification->localDescription(sdp);
        const std::string pinned = connectionPin.localValue().value_or("");
        if (!pinned.empty() && sdpFingerprint(sdp) != pinned)
            throw VerificationFailure("The connection keys changed during the session.");
        awaitingAnswer = true;
        ++offerGeneration;
        signal(Json{{"type", "offer"}, {"sdp", sdp}, {"gen", offerGeneration}});
    } catch (const VerificationFailure& failure) {
        failed = failure.what();
    } catch (...) {
        if (alive)
            offering = false;
        throw;
    }
    if (!alive)
        co_return;
    offering = false;
    if (failed)
        co_await _verificationFailed(*failed);
}

QCoro::Task<void> RemoteSession::_publishCapture() {
    // One change at a time: a switch never races the confirmation's first publication.
    const int stream = captureGeneration_;
    auto alive = guard_.watch();
    const std::function<QCoro::Task<void>()> step = [this, stream]() { return _publishStep(stream); };
    co_await publishChain_.run(step);
    (void)alive;
}

QCoro::Task<void> RemoteSession::_publishStep(int stream) {
    if (!peer || ended || captureStream.empty() || stream != captureGeneration_)
        co_return;
    // Only a session with a security check waits for its confirmation.
    if (host && verification && !verification->confirmed())
        co_return;
    bool added = false;
    const bool paused = _capturePaused();
    for (webrtc::MediaKind kind : {webrtc::MediaKind::Video, webrtc::MediaKind::Audio}) {
        webrtc::MediaTrack* track = nullptr;
        for (auto& candidate : captureStream)
            if (candidate && candidate->kind() == kind && !track)
                track = candidate;
        webrtc::RtpSender* same = nullptr;
        for (webrtc::RtpSender* sender : peer->senders())
            if (sender->kind() == kind && !same)
                same = sender;
        if (track && paused)
            track->setEnabled(false);
        if (same) {
            // A capture without this kind leaves the sender without a track.
            same->replaceTrack(track);
        } else if (track) {
            peer->addTrack(track);
            added = true;
        }
    }
    if (!added)
        co_return;
    if (offering || awaitingAnswer) {
        renegotiatePending = true;
        co_return;
    }
    // The layer asks for negotiation once the new sender's first encoded frame has set its
    // caps; an offer made before that has no m-line for it, and the other side never gets the
    // picture. A loaded machine takes seconds for that first frame, so the bound (in case the
    // request never comes) is generous.
    auto alive = guard_.watch();
    QPointer<webrtc::PeerConnection> current = peer;
    trackNegotiation_ = true;
    const std::int64_t until = monotonicNowMs() + kTrackNegotiationWaitMs;
    while (alive && current && trackNegotiation_ && monotonicNowMs() < until)
        co_await async::sleep(20);
    if (!alive || !current || current != peer || ended || stream != captureGeneration_)
        co_return;
    trackNegotiation_ = false;
    if (offering || awaitingAnswer)
        renegotiatePending = true;
    else
        co_await _renegotiate();
}

std::optional<webrtc::IceCandidate> RemoteSession::readCandidate(const Json& message) {
    const Json* value = json::object(message, "candidate");
    if (!value)
        return std::nullopt;
    const auto* text = json::field(*value, "candidate");
    const auto* mid = json::field(*value, "sdpMid");
    const auto* index = json::field(*value, "sdpMLineIndex");
    if ((text && !text->is_string()) || (mid && !mid->is_string() && !mid->is_null()) ||
        (index && !index->is_number_integer() && !index->is_null()))
        return std::nullopt;
    webrtc::IceCandidate candidate;
    if (text)
        candidate.candidate = QString::fromStdString(text->get<std::string>());
    if (mid && mid->is_string())
        candidate.sdpMid = QString::fromStdString(mid->get<std::string>());
    if (index && index->is_number_integer())
        candidate.sdpMLineIndex = index->get<int>();
    return candidate;
}

RemoteSession::Json RemoteSession::candidateValue(const webrtc::IceCandidate& candidate) {
    Json value = Json::object();
    value["candidate"] = candidate.candidate.toStdString();
    if (candidate.sdpMid)
        value["sdpMid"] = candidate.sdpMid->toStdString();
    if (candidate.sdpMLineIndex)
        value["sdpMLineIndex"] = *candidate.sdpMLineIndex;
    return value;
}

void RemoteSession::_remoteCandidate(const Json& message) {
    if (!json::object(message, "candidate"))
        return;
    const std::optional<webrtc::IceCandidate> candidate = readCandidate(message);
    if (!candidate)
        throw std::runtime_error(
            "The other device sent a connection candidate that could not "
            "be read.");
    if (!peer || !remoteDescriptionSet) {
        if (pendingCandidates.size() < kMaxPendingCandidates)
            pendingCandidates.push_back(*candidate);
        return;
    }
    peer->addIceCandidate(*candidate);
}

void RemoteSession::_flushCandidates() {
    if (!peer)
        return;
    for (const auto& candidate : pendingCandidates)
        peer->addIceCandidate(candidate);
    pendingCandidates.clear();
}

void RemoteSession::_handleConnectionState(webrtc::PeerState state) {
    if (disposed || ended || terminal())
        return;
    using webrtc::PeerState;
    if (state == PeerState::Connected && peer) {
        // The code is built from the description's fingerprint; the layer reports the one the
        // certificate really had. They must be the same.
        const auto used = peer->remoteFingerprint();
        const auto& pinned = connectionPin.remoteValue();
        if (!used || (pinned && used->toStdString() != *pinned) ||
            (verification && verification->remoteFingerprint() &&
             used->toStdString() != *verification->remoteFingerprint())) {
            async::spawn(_verificationFailed(kCertificateRefused), "certificate refused");
            return;
        }
    }
    if (state == PeerState::Connected) {
        iceRetryTimer_.reset();
        iceRetries = 0;
        const bool wasLost = peerLost;
        peerLost = false;
        connected = true;
        if (!connectedAt)
            connectedAt = wallNowMs();
        status = "Connected";
        lastError.reset();
        _settleReconnect();
        if (wasLost) {
            if (host)
                inputGuardUntil = monotonicNowMs() + 750;
            else if (dataChannel)
                dataChannel->sendText(QStringLiteral("{\"type\":\"input.release\"}"));
        }
        if (host) {
            signal(Json{{"type", "media"}, {"state", "connected"}});
            // A reconnected sender gets its limits back.
            auto apply = [](RemoteSession* self) -> QCoro::Task<void> {
                try {
                    co_await self->_applyQuality(self->effectiveQuality);
                } catch (...) {
                }
            };
            async::spawn(apply(this), "quality");
        }
    } else if ((state == PeerState::Disconnected || state == PeerState::Failed) && !host &&
               mediaLegPeer && mediaLegState != "finished") {
        // The leg still carries the picture: the main loss waits until the leg goes.
        legCoversPeerLoss = true;
        _probeSocket();
        _notify();
        return;
    } else if (state == PeerState::Disconnected || state == PeerState::Failed) {
        // Nothing stays pressed on the host while the viewer cannot see it. The holds forget
        // what they pressed first, so nothing that follows releases a key one by one.
        const bool release = host && control;
        if (release)
            modifierHolds().nativeReleased();
        connected = false;
        peerLost = true;
        status = "Reconnecting";
        _startReconnectClock();
        _probeSocket();
        _scheduleIceRetry();
        if (release)
            async::spawn(_releasePressedInput(), "input release");
    }
    _announceTools();
    _notify();
}

void RemoteSession::_scheduleIceRetry() {
    if (iceRetryTimer_ || !approved || ended || terminal() || (host && !peer))
        return;
    const std::int64_t delay = kIceDelaysMs[std::min(iceRetries, 4)];
    iceRetryTimer_ = Clock::current().startTimer(delay, [this] {
        iceRetryTimer_.reset();
        if (connected || ended || terminal())
            return;
        ++iceRetries;
        auto step = [](RemoteSession* self) -> QCoro::Task<void> {
            auto alive = self->guard_.watch();
            try {
                if (self->host)
                    co_await self->_restartIce();
                else
                    self->_askForOffer();
            } catch (...) {
            }
            if (alive && !self->connected && !self->ended)
                self->_scheduleIceRetry();
        };
        async::spawn(step(this), "ice recovery");
    });
}

QCoro::Task<void> RemoteSession::_restartIce() {
    if (!host || !peer || ended || terminal() || signallingLost || peerAway)
        co_return;
    co_await _renegotiate(true);
}

void RemoteSession::_askForOffer() {
    if (resumeToken)
        signal(Json{{"type", "renegotiate"}});
}

void RemoteSession::_recoverMedia() {
    if (connected || !approved || ended || terminal())
        return;
    if (host) {
        if (!peer)
            return;
        iceRetryTimer_.reset();
        async::spawn(_restartIce(), "ice restart");
    } else {
        _askForOffer();
    }
    _scheduleIceRetry();
}

void RemoteSession::_sendNonce() {
    if (!verification)
        return;
    if (auto nonce = verification->takeNonce())
        signal(Json{{"type", "verify"}, {"nonce", *nonce}});
}

void RemoteSession::_repeatVerification() {
    if (!verification)
        return;
    if (host && peer)
        signal(Json{{"type", "verify"}, {"commit", verification->commitment()}});
    if (verification->nonceSent())
        signal(Json{{"type", "verify"}, {"nonce", verification->ownNonce()}});
}

QCoro::Task<void> RemoteSession::_verificationFailed(std::string message) {
    if (terminal() || ended)
        co_return;
    const bool usable = socket && !signallingLost;
    signal(Json{{"type", "verify"}, {"result", "mismatch"}});
    signal(Json{{"type", "end"}});
    if (!usable)
        _requestSessionEnd();
    lastError = message;
    verificationFailed = true;
    _markEnded("Ended");
    co_await _cleanup();
}

void RemoteSession::_useIceServers(const Json& message) {
    const Json* servers = json::array(message, "iceServers");
    if (!servers)
        return;
    iceServers = *servers;
    if (peer) {
        try {
            peer->setConfiguration(_peerConfiguration());
        } catch (...) {
        }
    }
}

}  // namespace zorv
