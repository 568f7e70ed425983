// One remote session seen from one side: the host shares a screen and takes input, the viewer
// watches and controls. The object joins the two copies of the app through the server's
// signalling socket and one WebRTC peer connection, shows the security code both people
// compare, and ends and releases everything it holds exactly once.
//
// It is a change-notifying model: every change of state ends with `changed()`. Everything runs
// on the one event loop; after every wait an operation re-checks `ended`, `terminal()` and the
// generation it holds (socket, offer), and stops when the session ended or the thing it waited
// for was replaced.
//
// Secrets never reach a log line: not the ticket, not the resume token, not an SDP (it holds the
// ICE password).
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/async.h"
#include "app/clock.h"
#include "app/session_verification.h"
#include "app/share_proof.h"
#include "webrtc/peer_connection.h"

namespace zorv {

class Api;

namespace webrtc {
class VideoRenderer;
}

class RemoteSession : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    struct Options {
        bool lockOnEnd = true;
        bool privilegedHost = false;
        bool unattendedClipboard = false;
    };

    static constexpr std::int64_t kDefaultMaxFileBytes = 10'737'418'240LL;
    static constexpr const char* kClientBuild = "0.2.4+37";

    RemoteSession(Api& api, bool host, Options options, QObject* parent = nullptr);
    RemoteSession(Api& api, bool host) : RemoteSession(api, host, Options{}) {}
    ~RemoteSession() override;

    // ---- construction inputs ----
    Api& api;
    const bool host;
    const bool lockOnEnd;
    const bool privilegedHost;
    const bool unattendedClipboard;

    // Which local addresses ICE gathers (tests in a loopback-only namespace ask for loopback)
    // and whether received audio plays; set before a start path.
    webrtc::AddressPolicy addressPolicy = webrtc::AddressPolicy::AllInterfaces;
    bool playAudio = true;

    // ---- identity and role ----
    bool unattended = false;
    bool preview = false;
    bool unattendedControl = false;
    std::optional<std::string> sessionId;
    std::optional<std::string> code;
    std::optional<std::string> passcode;
    std::optional<std::string> ticket;
    std::optional<std::int64_t> codeExpires;  // ms since the epoch (a server instant)
    std::optional<std::string> codeTyped;
    std::optional<std::string> deviceId;
    std::optional<std::string> peerName;
    std::optional<std::string> requesterName;
    bool requesterVerified = false;
    std::optional<std::string> requesterWorkspace;
    std::optional<std::string> requesterEmailDomain;
    std::optional<std::string> technicianName;
    std::optional<std::string> technicianWorkspace;
    std::optional<std::string> technicianEmailDomain;
    std::optional<Json> peerSignal;
    bool consentPending = false;
    // Monotonic ms of the last input an unattended host received.
    std::int64_t lastInputAt = 0;

    // ---- status and progress ----
    std::string status = "Preparing";
    bool approved = false;
    bool approvedOnce = false;
    bool locallyApproved = false;
    bool connected = false;
    std::optional<std::int64_t> connectedAt;  // wall ms
    std::optional<std::int64_t> endedAt;      // wall ms
    std::optional<std::string> lastError;
    bool verificationFailed = false;
    bool control = false;
    int controlGeneration = 0;
    bool ended = false;
    bool disposed = false;
    bool initialized = false;
    bool rendererReady = false;

    // ---- media and verification ----
    QPointer<webrtc::PeerConnection> peer;
    QPointer<webrtc::DataChannel> dataChannel;
    Json iceServers = Json::array();
    ConnectionPin connectionPin;
    std::unique_ptr<SessionVerification> verification;
    std::int64_t maxFileBytes = kDefaultMaxFileBytes;
    // The host's chosen capture (its tracks), none until chosen.
    std::vector<QPointer<webrtc::MediaTrack>> captureStream;
    webrtc::VideoRenderer* renderer() const { return renderer_; }

    // ---- signalling ----
    QPointer<QWebSocket> socket;
    int socketGeneration = 0;
    std::optional<std::string> resumeToken;
    int graceSeconds = 120;
    bool signallingLost = false;
    bool resuming = false;
    int socketRetries = 0;
    std::optional<std::int64_t> reconnectDeadline;  // monotonic ms
    bool peerAway = false;

    // ---- peer connection ----
    int offerGeneration = 0;
    bool offering = false;
    bool awaitingAnswer = false;
    bool remoteDescriptionSet = false;
    std::vector<webrtc::IceCandidate> pendingCandidates;
    bool renegotiatePending = false;
    bool peerLost = false;
    int iceRetries = 0;
    std::int64_t inputGuardUntil = 0;  // monotonic ms

    // ---- peer frames (viewer) ----
    std::optional<ShareProofState> peerShareState;
    bool peerInBackground = false;
    std::int64_t peerFrameCount = 0;
    std::optional<std::int64_t> peerFrameAt;  // monotonic ms

    // ---- getters ----
    bool terminal() const;
    bool ready() const;
    bool canExchangeSessionEnd() const;
    bool locksOnEnd() const;
    bool codeConfirmed() const { return verification && verification->confirmed(); }
    std::optional<std::string> securityCode() const;
    std::optional<ShareProofState> peerScreen() const;
    std::int64_t reconnectTimeLeftMs() const;
    // The status as the user reads it.
    QString statusText(bool arabic) const;

    // ---- start paths (each fails towards its starter, who then disposes the session) ----
    QCoro::Task<void> startHost(std::string deviceId);
    QCoro::Task<void> join(std::string code, std::string passcode, std::string name);
    QCoro::Task<void> startSupport(std::string deviceId);
    QCoro::Task<void> claimSupport(std::string code, std::string name);
    QCoro::Task<void> attachUnattended(Json grant, bool waitForViewerReady = false);
    QCoro::Task<void> attachAsk(Json ask, std::optional<std::string> deviceId = std::nullopt);
    QCoro::Task<void> checkIdle(std::int64_t nowMs);
    QCoro::Task<void> openSignalling();

    // ---- answers of the host's user and the customer ----
    void respondConsent(bool allow);
    QCoro::Task<void> approve(bool approve);
    QCoro::Task<void> confirmSharePeer();
    QCoro::Task<void> reportCodeMismatch();

    // The host's capture: the tracks to publish once the code is confirmed. Offers at once when
    // the session is already approved.
    void chooseCapture(const webrtc::TrackSource& source);

    // ---- end ----
    // Memoised: every call gets the same run.
    QCoro::Task<void> end();
    void dispose();
    void pageClosing();
    void retryNow();

    // ---- signalling ----
    void signal(const Json& message);

    // Tells how many "session end" requests went to the server (diagnostics and tests).
    int sessionEndRequests() const { return sessionEndRequests_; }

signals:
    void changed();

private:
    // start steps
    QCoro::Task<void> _initialize();
    void _beginVerification();
    QCoro::Task<void> _connect();
    Json _clientReport() const;

    // state and teardown
    void _notify();
    void _fail(const std::string& error);
    void _markEnded(const std::string& status);
    void _requestSessionEnd();
    QCoro::Task<void> _cleanup();
    QCoro::Task<void> _cleanupResources();
    QCoro::Task<void> _end();
    QCoro::Task<void> _sendPeerEnd();
    void _endFromService(std::optional<std::string> reason);
    bool _receivePeerEnd(const Json& message);
    void _endInterrupted();
    void _setControl(bool on);

    // signalling socket
    QCoro::Task<void> _openSocket(Json first);
    void _socketMessage(int generation, const QString& text);
    void _socketError(int generation);
    void _socketClosed(int generation, int code, const QString& reason);
    QCoro::Task<void> _drainSignals();
    void _loseSignalling();
    void _abandonSocket();
    QCoro::Task<void> _resumeSocket();
    void _scheduleSocketRetry();
    void _startReconnectClock();
    void _settleReconnect();
    void _expectAnswer(std::int64_t ms);
    void _probeSocket();
    void _signallingBack(const Json& ready);
    void _dropSocket();

    // dispatch
    QCoro::Task<void> _signal(Json message);
    void _ready(const Json& message);
    void _request(const Json& message);
    QCoro::Task<void> _approved(Json message);
    void _controlMessage(const Json& message);
    void _errorMessage(const Json& message);

    // peer
    QCoro::Task<void> _makePeer();
    webrtc::Configuration _peerConfiguration() const;
    QCoro::Task<void> _offer();
    QCoro::Task<void> _answerOffer(Json message);
    QCoro::Task<void> _handleAnswer(Json message);
    QCoro::Task<void> _renegotiate(bool iceRestart = false);
    QCoro::Task<void> _publishCapture();
    void _remoteCandidate(const Json& message);
    void _flushCandidates();
    void _handleConnectionState(webrtc::PeerState state);
    void _scheduleIceRetry();
    QCoro::Task<void> _restartIce();
    void _askForOffer();
    void _recoverMedia();
    void _sendNonce();
    void _repeatVerification();
    QCoro::Task<void> _verificationFailed(std::string message);
    void _useIceServers(const Json& message);
    void _bindData(webrtc::DataChannel* channel);
    void _remoteTrack(webrtc::RemoteTrack* track);
    void _tick();
    QCoro::Task<void> _samplePeerFrames();
    void _watchPeerFrames();

    webrtc::VideoRenderer* renderer_ = nullptr;
    QPointer<webrtc::RemoteTrack> shownTrack_;
    std::optional<Json> earlyOffer_;
    std::optional<bool> readyWaiter_;  // set while a start path waits for "ready"
    bool readyWaiterPending_ = false;
    struct Queued {
        int generation;
        Json message;
    };
    std::deque<Queued> signalQueue_;
    bool draining_ = false;
    int sessionEndRequests_ = 0;
    std::int64_t lastCleanupAt_ = 0;
    QTimer pingTimer_;
    QTimer tickTimer_;
    QTimer peerFrameTimer_;
    QTimer idleTimer_;
    bool frameSampling_ = false;
    bool trackNegotiation_ = false;  // a new sender waits for the layer's negotiation request
    std::unique_ptr<ClockTimer> answerTimer_;
    std::unique_ptr<ClockTimer> resumeTimer_;
    std::unique_ptr<ClockTimer> socketRetryTimer_;
    std::unique_ptr<ClockTimer> reconnectTimer_;
    std::unique_ptr<ClockTimer> iceRetryTimer_;
    std::unique_ptr<ClockTimer> previewTimer_;
    std::unique_ptr<async::Shared<void>> endRun_;
    std::unique_ptr<async::Shared<void>> cleanupRun_;
    async::Guard guard_;
};

}  // namespace zorv
