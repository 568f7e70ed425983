// A WebRTC peer connection over webrtcbin (unified plan, max-bundle), in the terms the session
// engine uses. Every signal arrives on the Qt thread that created the connection; GStreamer's
// threads never call into the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "webrtc/data_channel.h"
#include "webrtc/media.h"

typedef struct _GstElement GstElement;
typedef struct _GstWebRTCSessionDescription GstWebRTCSessionDescription;

namespace zorv::webrtc {

// Which local addresses ICE gathers. libnice skips loopback, and a host that has only loopback
// (a test namespace) would gather nothing, so tests ask for loopback only.
enum class AddressPolicy { AllInterfaces, LoopbackOnly };

struct Configuration {
    // Entries as the server sends them: {"urls": string or list, "username", "credential"}.
    // "stun:" URLs become the STUN server (the first one), "turn:"/"turns:" TURN servers.
    nlohmann::ordered_json iceServers = nlohmann::ordered_json::array();
    AddressPolicy addresses = AddressPolicy::AllInterfaces;
    // Where received audio plays: the default output, or nowhere (headless runs).
    bool playAudio = true;
    // A connected transport that receives nothing for this long is reported "disconnected",
    // and "failed" after `failedAfter`; traffic brings it back to "connected".
    std::chrono::milliseconds disconnectedAfter{3000};
    std::chrono::milliseconds failedAfter{15000};
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
QString stateName(PeerState state);  // "new", "connecting", ...

struct SessionDescription {
    QString type;  // "offer" or "answer"
    QString sdp;
};

struct IceCandidate {
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

// Failures of the stack reach awaiting callers as this exception.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PeerConnection : public QObject {
    Q_OBJECT
public:
    explicit PeerConnection(const Configuration& configuration, QObject* parent = nullptr);
    // Closes the connection; no signal is emitted after the destructor starts.
    ~PeerConnection() override;

    // Offer and answer. Each throws Error on failure; callers re-check their own state after
    // the await, since the connection may have been closed meanwhile (then Error "closed").
    // Pass descriptions as named values: g++ 12 destroys a braced temporary argument of a
    // coroutine twice.
    QCoro::Task<SessionDescription> createOffer();
    QCoro::Task<SessionDescription> createAnswer();
    QCoro::Task<void> setLocalDescription(SessionDescription description);
    // An offer whose origin session id differs from the remote description in effect is a
    // restart of the other side (isRestartOffer): the connection is built again first, keeping
    // senders, and the old data channels close.
    QCoro::Task<void> setRemoteDescription(SessionDescription description);
    std::optional<SessionDescription> localDescription() const { return local_; }
    std::optional<SessionDescription> remoteDescription() const { return remote_; }

    // A remote candidate; the m-line comes from sdpMLineIndex or else from sdpMid. An empty
    // candidate (end of candidates) is ignored. False when neither names an m-line. Candidates
    // that come before the remote description are kept (at most 100) and added after it.
    bool addIceCandidate(const IceCandidate& candidate);

    // Applies new ICE servers to the live connection (takes effect for later gathering).
    void setConfiguration(const Configuration& configuration);
    const Configuration& configuration() const { return config_; }

    // A data channel announced in band (unless options.negotiated). Owned by this connection.
    DataChannel* createDataChannel(const QString& label, const DataChannelOptions& options = {});

    // A sending transceiver for `track`. The sender is owned by this connection.
    RtpSender* addTrack(MediaTrack* track);
    QList<RtpSender*> senders() const;
    // A transceiver that only receives `kind`, so the other side can answer with a track of
    // that kind (for example a viewer's microphone).
    void addReceiveOnlyTransceiver(MediaKind kind);

    // Statistics reports, each {"type", "id", "timestamp", ...} with the camel-case names of
    // the WebRTC statistics ("packetsLost", "jitter", "bytesSent", ...), plus "framesSent",
    // "framesDecoded" and "framesPerSecond" counted by the layer. A value the stack does not
    // give is absent, never 0.
    QCoro::Task<nlohmann::ordered_json> getStats();

    PeerState connectionState() const { return state_; }
    // The factory names of every element the connection runs (for checks of what decodes).
    QStringList elementFactories() const;
    // Fingerprints of the current descriptions ("sha-256 AB:..."), when they have exactly one.
    std::optional<QString> localFingerprint() const;
    // The fingerprint of the certificate the other side presented, once it was checked
    // against the remote description (and nothing before).
    std::optional<QString> remoteFingerprint() const;
    // Why the other side's certificate was refused, when it was.
    std::optional<QString> certificateError() const { return certificateError_; }
    // Whether the check has refused the other side's certificate, also in the moment before
    // `certificateRejected` is emitted (while the handshake runs to its end).
    bool certificateRefused() const;

    // Builds the connection again: webrtcbin has no ICE restart, so a new transport is the way
    // back after a loss. The process-wide DTLS certificate is kept, so fingerprints stay the
    // same. Senders are re-attached; data channels and remote tracks of the old connection end
    // (the offerer then creates its channels again). Emits `negotiationNeeded`.
    void restart();
    // Idempotent. State "closed"; channels close.
    void close();

signals:
    void localCandidate(const zorv::webrtc::IceCandidate& candidate);
    void iceGatheringComplete();
    void connectionStateChanged(zorv::webrtc::PeerState state);
    // Only the offering side should act on this.
    void negotiationNeeded();
    // A channel opened by the other side (also after a restart).
    void dataChannel(zorv::webrtc::DataChannel* channel);
    void remoteTrack(zorv::webrtc::RemoteTrack* track);
    // The certificate the other side presented does not match the fingerprint its description
    // names (or there was none, or none arrived). The connection closes right after; nothing
    // it carried reached a channel or a track.
    void certificateRejected(const QString& reason);

private:
    friend struct PeerGlue;
    struct Core;
    void buildCore();
    void destroyCore();
    // Waits (boundedly) until every sender's stream has caps: webrtcbin leaves a sender out of
    // an offer, and names no SSRC for it in an answer, until its caps have reached it.
    QCoro::Task<void> waitForSenderCaps();
    // "offer" or "answer", once every sender's caps reached the connection.
    QCoro::Task<SessionDescription> createDescription(const char* type);
    // Hands webrtcbin the description (owned from here on) and waits for its verdict.
    QCoro::Task<void> applyDescription(const char* signal, GstWebRTCSessionDescription* desc);
    void onRemoteTrack(MediaKind kind, QString mid, unsigned ssrc,
                       std::shared_ptr<std::atomic<std::uint64_t>> decoded,
                       std::shared_ptr<std::atomic<bool>> wantFrames);
    void onFrame(const std::atomic<std::uint64_t>* key, const QImage& image);
    void applyIceServers();
    void onCertificateGate();
    void rejectCertificate(const QString& reason);
    void updateState();
    void checkLiveness();
    void createLivenessChannel();
    DataChannel* wrapChannel(GstWebRTCDataChannel* channel);
    DataChannel* adopt(GstWebRTCDataChannel* channel);
    // The pacer (see send_pacer.h): hands waiting messages on after an acknowledgement, runs
    // its watchdog on the timer, then emits the low-water signals that are due.
    void drainPaced();
    void tickPaced();
    void afterPaced();
    // Asks the receiving thread for the acknowledgement that lets a waiting message go (or, with
    // a low-water signal due, for any), and keeps the watchdog ticking while either holds.
    void armPaced();

    Configuration config_;
    std::unique_ptr<Core> core_;
    std::optional<SessionDescription> local_;
    std::optional<SessionDescription> remote_;
    QStringList localMids_;
    QStringList remoteMids_;
    QList<IceCandidate> earlyCandidates_;
    QList<QPointer<DataChannel>> channels_;
    std::map<const void*, QPointer<DataChannel>> wrappers_;
    QList<RtpSender*> senders_;
    QList<QPointer<RemoteTrack>> remoteTracks_;
    QList<MediaKind> receiveOnly_;
    PeerState stackState_ = PeerState::New;
    PeerState state_ = PeerState::New;
    bool closed_ = false;
    bool hasApplication_ = false;
    QTimer livenessTimer_;
    QTimer paceTimer_;
    QTimer certificateTimer_;
    QTimer refusalTimer_;
    std::optional<QString> certificateError_;
    QPointer<DataChannel> liveness_;
    int livenessTicks_ = 0;
    std::int64_t connectedAtUs_ = 0;
    // Per SSRC: the last frame count and when it was read, for frame rates.
    struct RateSample {
        std::uint64_t frames = 0;
        std::int64_t atUs = 0;
    };
    std::map<unsigned, RateSample> rates_;
    std::map<const std::atomic<std::uint64_t>*, unsigned> remoteSsrcs_;
};

}  // namespace zorv::webrtc

Q_DECLARE_METATYPE(zorv::webrtc::IceCandidate)
