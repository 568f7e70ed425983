// The voice call and the session recording, two small protocols of the "zorv" channel.
//
// The call: either side rings the other; both run the same phases (idle, calling, ringing,
// active) and a 30 s ring timer. The microphone opens with an own invitation or an acceptance
// and closes when the call finishes. The host adds its microphone to the connection and
// renegotiates, offering an audio m-line the viewer may send on; the viewer's microphone joins
// through its answer to that offer. Later calls reuse the senders with their track replaced.
//
// The recording: the host asks, the viewer agrees, the host records its own shared screen for
// at most 120 s and keeps the clip until its user saves or discards it.
#include "app/media_tools_native.h"
#include "app/remote_session.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kRingMs = 30'000;
constexpr std::int64_t kDeclineWindowMs = 5'000;

webrtc::MediaTrack* firstAudio(const std::vector<QPointer<webrtc::MediaTrack>>& stream) {
    for (const auto& track : stream)
        if (track && track->kind() == webrtc::MediaKind::Audio)
            return track.data();
    return nullptr;
}

}  // namespace

const char* callPhaseName(CallPhase phase) {
    switch (phase) {
        case CallPhase::idle: return "idle";
        case CallPhase::calling: return "calling";
        case CallPhase::ringing: return "ringing";
        case CallPhase::active: return "active";
    }
    return "idle";
}

const char* callNoticeName(CallNotice notice) {
    switch (notice) {
        case CallNotice::declined: return "declined";
        case CallNotice::ended: return "ended";
        case CallNotice::microphone: return "microphone";
        case CallNotice::noAnswer: return "noAnswer";
    }
    return "ended";
}

// ---- the call ----

bool RemoteSession::canCall() const {
    // A host whose code is not confirmed sends nothing, so it cannot ring either.
    return ready() && !unattended && !(host && privilegedHost) && !preview &&
           !(host && verification && !verification->confirmed());
}

QCoro::Task<bool> RemoteSession::_openMicrophone() {
    _closeMicrophone();
    if (microphone != MicrophoneSetting::none) {
        const auto source = microphone == MicrophoneSetting::test
                                ? webrtc::TrackSource::testAudio()
                                : webrtc::TrackSource::microphone();
        bool captures = microphone == MicrophoneSetting::test;
        if (!captures) {
            // The device must deliver sound, not only open: one that cannot would leave a
            // call that looks connected and a source that fails in the middle of it.
            async::Completer<bool> checked;
            webrtc::checkMicrophone(this, [checked](bool ok) mutable { checked.complete(ok); });
            auto alive = guard_.watch();
            captures = co_await checked.future();
            if (!alive)
                co_return false;
        }
        if (captures) {
            auto* track = new webrtc::MediaTrack(source, this);
            // A stream of its own, so the other side tells the call from the screen.
            track->setStreamId(QStringLiteral("zorv-call"));
            microphoneStream.push_back(track);
        }
    }
    if (!firstAudio(microphoneStream)) {
        _closeMicrophone();
        callNotice = CallNotice::microphone;
        _notify();
        co_return false;
    }
    co_return true;
}

void RemoteSession::_closeMicrophone() {
    auto old = std::move(microphoneStream);
    microphoneStream.clear();
    for (auto& track : old)
        if (track) {
            track->setEnabled(false);
            track->deleteLater();
        }
}

QCoro::Task<void> RemoteSession::startCall() {
    if (!canCall() || callPhase != CallPhase::idle)
        co_return;
    callNotice.reset();
    auto alive = guard_.watch();
    const bool opened = co_await _openMicrophone();
    if (!alive || !opened)
        co_return;
    if (!canCall() || callPhase != CallPhase::idle) {
        _closeMicrophone();
        co_return;
    }
    callPhase = CallPhase::calling;
    send(Json{{"type", "call.invite"}});
    callTimer = Clock::current().startTimer(kRingMs, [this] {
        send(Json{{"type", "call.end"}});
        _finishCall(CallNotice::noAnswer);
    });
    _notify();
}

QCoro::Task<void> RemoteSession::answerCall(bool accept) {
    if (callPhase != CallPhase::ringing)
        co_return;
    callTimer.reset();
    if (accept) {
        auto alive = guard_.watch();
        const bool opened = co_await _openMicrophone();
        if (!alive)
            co_return;
        if (opened) {
            if (callPhase == CallPhase::ringing) {
                send(Json{{"type", "call.accept"}});
                _callAgreed();
            } else {
                _closeMicrophone();
            }
            co_return;
        }
        // The microphone failed (its notice is set): the call is declined, without counting
        // as this person's own decline.
        if (callPhase != CallPhase::ringing)
            co_return;
    } else {
        lastCallDeclinedAt = monotonicNowMs();
    }
    send(Json{{"type", "call.decline"}});
    callPhase = CallPhase::idle;
    _notify();
}

void RemoteSession::hangUp() {
    if (callPhase == CallPhase::idle)
        return;
    send(Json{{"type", "call.end"}});
    _finishCall(std::nullopt);
}

void RemoteSession::setMicMuted(bool muted) {
    if (callPhase != CallPhase::active)
        return;
    micMuted = muted;
    for (auto& track : microphoneStream)
        if (track)
            track->setEnabled(!muted);
    send(Json{{"type", "call.mute"}, {"muted", muted}});
    _notify();
}

void RemoteSession::dismissCallNotice() {
    if (!callNotice)
        return;
    callNotice.reset();
    _notify();
}

void RemoteSession::_callPacket(const std::string& type, const Json& message) {
    if (unattended || (host && privilegedHost))
        return;
    if (type == "call.invite") {
        if (callPhase == CallPhase::calling) {
            // Both rang at once: the call stands without an accept.
            callTimer.reset();
            _callAgreed();
        } else if (callPhase == CallPhase::idle) {
            if (lastCallDeclinedAt && monotonicNowMs() - *lastCallDeclinedAt < kDeclineWindowMs) {
                send(Json{{"type", "call.decline"}});
                return;
            }
            callNotice.reset();
            callPhase = CallPhase::ringing;
            callTimer = Clock::current().startTimer(kRingMs, [this] {
                callTimer.reset();
                if (callPhase != CallPhase::ringing)
                    return;
                send(Json{{"type", "call.decline"}});
                callPhase = CallPhase::idle;
                _notify();
            });
        }
    } else if (type == "call.accept") {
        if (callPhase == CallPhase::calling) {
            callTimer.reset();
            _callAgreed();
        }
    } else if (type == "call.decline") {
        if (callPhase == CallPhase::calling)
            _finishCall(CallNotice::declined);
    } else if (type == "call.end") {
        if (callPhase != CallPhase::idle)
            _finishCall(callPhase == CallPhase::ringing ? std::nullopt
                                                        : std::optional(CallNotice::ended));
    } else if (type == "call.mute") {
        if (callPhase == CallPhase::active)
            peerMuted = json::boolean(message, "muted") == true;
    }
}

void RemoteSession::_callAgreed() {
    callPhase = CallPhase::active;
    micMuted = false;
    peerMuted = false;
    _notify();
    _useSpeaker();
    webrtc::MediaTrack* track = firstAudio(microphoneStream);
    if (!track || !peer)
        return;
    if (microphoneSender)
        microphoneSender->replaceTrack(track);
    else if (host)
        async::spawn(_addMicrophoneToPeer(), "call microphone");
    // A viewer's microphone joins with its answer to the host's next offer.
}

QCoro::Task<void> RemoteSession::_addMicrophoneToPeer() {
    webrtc::MediaTrack* track = firstAudio(microphoneStream);
    if (!host || !peer || !track || microphoneSender)
        co_return;
    QPointer<webrtc::PeerConnection> current = peer;
    // An m-line the viewer may send its microphone on.
    if (!receiveOnlyAudio_) {
        current->addReceiveOnlyTransceiver(webrtc::MediaKind::Audio);
        receiveOnlyAudio_ = true;
    }
    trackNegotiation_ = true;
    microphoneSender = current->addTrack(track);
    _watchMicrophoneSender();
    auto alive = guard_.watch();
    // The layer asks for negotiation once the sender's first encoded frame has set its caps;
    // an offer made before that would have no m-line for it. Seconds on a loaded machine.
    const std::int64_t until = monotonicNowMs() + 10'000;
    while (alive && current && trackNegotiation_ && monotonicNowMs() < until)
        co_await async::sleep(20);
    while (alive && current && offering)
        co_await async::sleep(50);
    if (!alive || !current || ended)
        co_return;
    trackNegotiation_ = false;
    if (awaitingAnswer)
        renegotiatePending = true;
    else
        co_await _renegotiate();
}

void RemoteSession::_attachMicrophoneToAnswer() {
    webrtc::MediaTrack* track = firstAudio(microphoneStream);
    if (host || !track || microphoneSender || !peer)
        return;
    microphoneSender = peer->addTrack(track);
    _watchMicrophoneSender();
}

void RemoteSession::_watchMicrophoneSender() {
    if (!microphoneSender)
        return;
    // A microphone that stops delivering in the middle of a call ends it on both sides: this
    // side shows why, the other side is told the call ended.
    connect(microphoneSender.data(), &webrtc::RtpSender::sourceFailed, this, [this] {
        if (callPhase != CallPhase::active || !firstAudio(microphoneStream))
            return;
        send(Json{{"type", "call.end"}});
        _finishCall(CallNotice::microphone);
    });
}

bool RemoteSession::_isCallAudio(const webrtc::RemoteTrack* track) const {
    if (!track || track->streamId().isEmpty())
        return false;
    if (host)
        return true;  // the only audio a host receives is the call
    if (!shownTrack_ || shownTrack_->streamId().isEmpty())
        return false;
    return track->streamId() != shownTrack_->streamId();
}

void RemoteSession::_finishCall(std::optional<CallNotice> notice) {
    callTimer.reset();
    callPhase = CallPhase::idle;
    callNotice = notice;
    micMuted = false;
    peerMuted = false;
    if (microphoneSender)
        microphoneSender->replaceTrack(nullptr);  // kept for the next call
    _closeMicrophone();
    _notify();
}

void RemoteSession::_teardownCall() {
    callTimer.reset();
    callPhase = CallPhase::idle;
    _closeMicrophone();
    recordingAskTimer.reset();
    recordingRequestPending = false;
    recordingConsentAsked = false;
    peerRecording = false;
    if (recording)
        async::spawn(stopRecording(), "recording stop");
}

// ---- the recording ----

void RemoteSession::requestRecording() {
    if (!host || !ready() || privilegedHost || recording || recordingRequestPending ||
        recordingBytes)
        return;
    recordingRequestPending = true;
    send(Json{{"type", "record.request"}});
    recordingAskTimer = Clock::current().startTimer(kRecordingAskMs, [this] {
        recordingRequestPending = false;
        send(Json{{"type", "record.cancel"}});
        _notify();
    });
    _notify();
}

void RemoteSession::answerRecording(bool allow) {
    if (host || !recordingConsentAsked)
        return;
    recordingConsentAsked = false;
    send(Json{{"type", "record.answer"}, {"allow", allow}});
    _notify();
}

void RemoteSession::stopRecordingRequest() {
    if (host || !peerRecording)
        return;
    send(Json{{"type", "record.stop"}});
}

void RemoteSession::_recordPacket(const std::string& type, const Json& message) {
    if (type == "record.cancel") {
        recordingConsentAsked = false;
    } else if (!host && type == "record.request") {
        if (!peerRecording)
            recordingConsentAsked = true;
    } else if (!host && type == "record.state") {
        peerRecording = json::boolean(message, "active") == true;
        recordingConsentAsked = false;
    } else if (host && type == "record.answer") {
        if (!recordingRequestPending)
            return;
        recordingRequestPending = false;
        recordingAskTimer.reset();
        if (json::boolean(message, "allow") == true && !captureStream.empty() && !recording)
            async::spawn(_startRecording(), "recording start");
    } else if (host && type == "record.stop") {
        async::spawn(stopRecording(), "recording stop");
    }
}

QCoro::Task<void> RemoteSession::_startRecording() {
    if (recording || ended)
        co_return;
    if (!localRecording)
        localRecording = std::make_unique<LocalRecording>();
    std::vector<webrtc::MediaTrack*> tracks;
    for (auto& track : captureStream)
        if (track)
            tracks.push_back(track.data());
    auto alive = guard_.watch();
    auto onLimit = [this] { async::spawn(stopRecording(), "recording size limit"); };
    try {
        co_await localRecording->start(std::move(tracks), onLimit);
    } catch (const std::exception& e) {
        if (alive)
            _fail(e.what());
        co_return;
    }
    if (!alive)
        co_return;
    recording = true;
    recordingCapTimer = Clock::current().startTimer(kRecordingCapMs, [this] {
        recordingCapTimer.reset();
        async::spawn(stopRecording(), "recording cap");
    });
    send(Json{{"type", "record.state"}, {"active", true}});
    _notify();
}

QCoro::Task<void> RemoteSession::stopRecording() {
    if (recordingStop_) {
        const Completion running = *recordingStop_;
        co_await running.wait();
        co_return;
    }
    if (!recording)
        co_return;
    recordingStop_.emplace();
    const Completion stop = *recordingStop_;
    auto alive = guard_.watch();
    co_await _finishRecording();
    if (alive)
        recordingStop_.reset();
    Completion settle = stop;
    settle.succeed();
}

QCoro::Task<void> RemoteSession::_finishRecording() {
    recordingCapTimer.reset();
    auto alive = guard_.watch();
    try {
        QByteArray clip = co_await localRecording->stop();
        if (alive)
            recordingBytes = std::move(clip);
    } catch (const std::exception& e) {
        if (alive)
            _fail(e.what());
    }
    if (!alive)
        co_return;
    recording = false;
    send(Json{{"type", "record.state"}, {"active", false}});
    _notify();
}

void RemoteSession::discardRecording() {
    if (!recordingBytes)
        return;
    recordingBytes.reset();
    _notify();
}

}  // namespace zorv
