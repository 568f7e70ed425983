// The viewer's media leg: a host whose capture runs apart from the app sends its screen over a
// second peer connection. The host names the leg and its DTLS fingerprint on the verified data
// channel; the leg's offer arrives over signalling and is taken only with exactly that
// fingerprint, so the second connection is bound to the same verified peer as the first. Every
// step checks after each wait that its leg is still the current one.
#include <QRegularExpression>

#include "app/remote_session.h"
#include "app/session_verification.h"
#include "common/json.h"
#include "webrtc/sdp.h"
#include "webrtc/video_renderer.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// Limits the candidates held back until the leg can take them. Once 100 are waiting, further ones
// are dropped.
constexpr std::size_t kMaxLegCandidates = 100;
constexpr const char* kLegKeysRefused =
    "The shared screen came with keys the other device did not announce.";

// Requires 32 lowercase hex digits. With one accepted spelling, ids can be compared as plain
// strings everywhere below.
bool isLegId(const std::string& id) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(QString::fromStdString(id)).hasMatch();
}

// One byte pair plus 31 more after colons makes the 32 bytes of a SHA-256 digest. Uppercase is
// required because _mediaLegOffer() compares the announced text with the offer's fingerprint
// character by character.
bool isLegFingerprint(const std::string& fingerprint) {
    static const QRegularExpression pattern(
        QStringLiteral("^sha-256 [0-9A-F]{2}(:[0-9A-F]{2}){31}$"));
    return pattern.match(QString::fromStdString(fingerprint)).hasMatch();
}

}  // namespace

void RemoteSession::_mediaLegAnnounced(const Json& message) {
    if (host)
        return;
    const auto id = json::string(message, "legId");
    const auto fingerprint = json::string(message, "fingerprint");
    if (!id || !fingerprint || !isLegId(*id) || !isLegFingerprint(*fingerprint))
        return;
    // The close has no wait inside, so it finishes within this call, before the new id is stored,
    // and clears the old leg's queued candidates. Announcing the same id again keeps the running
    // leg and only renews the fingerprint and resets the state.
    if (id != mediaLegId)
        async::spawn(_closeMediaLeg(true), "media leg close");
    mediaLegId = *id;
    mediaLegFingerprint = *fingerprint;
    mediaLegState.reset();
}

// An offer counts only after its leg has been announced; one with another id is dropped quietly. A
// fingerprint mismatch throws instead, outside the try below, so it reaches the caller.
QCoro::Task<void> RemoteSession::_mediaLegOffer(Json message) {
    if (host || !approved || ended || terminal())
        co_return;
    const auto id = json::string(message, "legId");
    const auto sdp = json::string(message, "sdp");
    if (!id || !sdp || !mediaLegId || *id != *mediaLegId)
        co_return;
    const auto fingerprint = webrtc::sdpFingerprint(QString::fromStdString(*sdp));
    if (!fingerprint || !mediaLegFingerprint || fingerprint->toStdString() != *mediaLegFingerprint)
        throw VerificationFailure(kLegKeysRefused);

    // Candidates may arrive before the offer, and _closeMediaLeg() empties the queue, so they are
    // set aside here and put back after the close.
    auto queued = std::move(mediaLegCandidates);
    auto alive = guard_.watch();
    co_await _closeMediaLeg(true);
    if (!alive)
        co_return;
    mediaLegCandidates = std::move(queued);
    // The id is compared again because a new announcement could have replaced it while this
    // coroutine waited.
    if (mediaLegId != id || ended || terminal())
        co_return;

    auto* leg = new webrtc::PeerConnection(_peerConfiguration(), this);
    mediaLegPeer = leg;
    mediaLegPeerId = *id;
    mediaLegReady = false;
    const std::string legId = *id;
    // The pointer is only compared, to tell whether this leg has been replaced. The lambda reads a
    // member, so after a wait `alive` must be tested before it.
    auto current = [this, leg] { return mediaLegPeer == leg; };
    connect(leg, &webrtc::PeerConnection::localCandidate, this,
            [this, current, legId](const webrtc::IceCandidate& candidate) {
                if (!current() || candidate.candidate.isEmpty())
                    return;
                signal(Json{{"type", "ice"},
                            {"candidate", candidateValue(candidate)},
                            {"leg", "media"},
                            {"legId", legId}});
            });
    connect(leg, &webrtc::PeerConnection::remoteTrack, this,
            [this, current](webrtc::RemoteTrack* track) {
                if (!current() || track->kind() != webrtc::MediaKind::Video || ended)
                    return;
                // Kept even when the renderer isn't ready yet; only the setTrack() call depends on
                // that.
                mediaLegStream = track;
                track->setFrameOutput(true);
                if (rendererReady && renderer_)
                    renderer_->setTrack(track);
                _notify();
            });
    connect(leg, &webrtc::PeerConnection::connectionStateChanged, this,
            [this, current](webrtc::PeerState state) {
                if (!current())
                    return;
                if (state != webrtc::PeerState::Failed && state != webrtc::PeerState::Closed)
                    return;
                // While this leg covers the loss of the main connection, its own failure leaves it
                // in place. Closing it here would pass that loss on to _handleConnectionState() at
                // once.
                if (state == webrtc::PeerState::Failed && legCoversPeerLoss) {
                    _notify();
                    return;
                }
                async::spawn(_closeMediaLeg(), "media leg close");
            });

    try {
        const webrtc::SessionDescription offer{QStringLiteral("offer"),
                                               QString::fromStdString(*sdp)};
        co_await leg->setRemoteDescription(offer);
        if (!alive || !current())
            co_return;
        // A candidate needs the remote description first. From here _mediaLegCandidate() adds
        // directly, and with no wait between the flag and the loop, the queued ones still go in
        // ahead of later arrivals.
        mediaLegReady = true;
        for (const auto& candidate : mediaLegCandidates)
            leg->addIceCandidate(candidate);
        mediaLegCandidates.clear();
        const webrtc::SessionDescription answer = co_await leg->createAnswer();
        if (!alive || !current())
            co_return;
        co_await leg->setLocalDescription(answer);
        if (!alive || !current())
            co_return;
        signal(Json{{"type", "answer"},
                    {"sdp", answer.sdp.toStdString()},
                    {"leg", "media"},
                    {"legId", legId}});
    } catch (...) {
        // The main connection's picture, if any, stays; the leg just goes.
        if (alive && current())
            async::spawn(_closeMediaLeg(), "media leg close");
        co_return;
    }
    _watchPeerFrames();
}

void RemoteSession::_mediaLegCandidate(const Json& message) {
    if (host)
        return;
    const auto id = json::string(message, "legId");
    if (!id || !mediaLegId || *id != *mediaLegId)
        return;
    const auto candidate = readCandidate(message);
    if (!candidate)
        return;
    // The id check keeps a candidate of a newly announced leg away from a connection built for
    // another one. Until the connection is ready, candidates wait in the queue for
    // _mediaLegOffer().
    if (mediaLegPeer && mediaLegReady && mediaLegPeerId == mediaLegId) {
        mediaLegPeer->addIceCandidate(*candidate);
        return;
    }
    if (mediaLegCandidates.size() < kMaxLegCandidates)
        mediaLegCandidates.push_back(*candidate);
}

void RemoteSession::_mediaLegStateMessage(const Json& message) {
    if (host)
        return;
    const auto id = json::string(message, "legId");
    const auto state = json::string(message, "state");
    if (!id || !mediaLegId || *id != *mediaLegId || !state ||
        !(*state == "started" || *state == "paused" || *state == "finished"))
        return;
    mediaLegState = *state;
    // Closing leaves mediaLegId and the fingerprint in place, so a later offer for the same
    // announced leg still matches.
    if (*state == "finished")
        async::spawn(_closeMediaLeg(), "media leg close");
    else
        _watchPeerFrames();
    _notify();
}

// With `replacing` set, another leg is about to follow, so a covered loss of the main connection
// isn't handled yet. Calling this with no leg open is harmless: it clears the fields and notifies.
QCoro::Task<void> RemoteSession::_closeMediaLeg(bool replacing) {
    QPointer<webrtc::PeerConnection> leg = mediaLegPeer;
    QPointer<webrtc::RemoteTrack> stream = mediaLegStream;
    // The members are cleared before the connection is touched, so any handler that runs during
    // the teardown finds its leg no longer current.
    mediaLegPeer = nullptr;
    mediaLegPeerId.reset();
    mediaLegReady = false;
    mediaLegCandidates.clear();
    mediaLegStream = nullptr;
    if (leg) {
        peerFrameCount = 0;
        peerFrameAt.reset();
    }
    // The picture falls back to the main connection's track on the viewer, or to none if there
    // isn't one.
    if (rendererReady && renderer_ && stream)
        renderer_->setTrack(shownTrack_ && !host ? shownTrack_.data() : nullptr);
    if (leg) {
        // Disconnecting first keeps the Closed state from calling back into this function.
        // Deletion is deferred because the close may have been started from one of the leg's own
        // signals.
        leg->disconnect(this);
        leg->close();
        leg->deleteLater();
    }
    if (!replacing && leg && legCoversPeerLoss && !ended && !terminal() && !disposed) {
        // The leg carried the picture through a loss of the main connection: now that it
        // is gone, that loss is handled as it would have been.
        legCoversPeerLoss = false;
        // legCoversPeerLoss is already false here, so the handler doesn't see the leg as still
        // covering the loss.
        _handleConnectionState(webrtc::PeerState::Failed);
    }
    _notify();
    co_return;
}

// Compares with the last screen value seen and notifies only on a change, so it can be called
// freely.
void RemoteSession::_notePeerScreen() {
    const auto now = peerScreen();
    if (now == lastPeerScreen)
        return;
    lastPeerScreen = now;
    _notify();
}

}  // namespace zorv
