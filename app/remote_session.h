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

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/agent_participant.h"
#include "app/agent_protocol.h"
#include "app/async.h"
#include "app/clock.h"
#include "app/file_transfer.h"
#include "app/input_packet.h"
#include "app/session_clipboard.h"
#include "app/session_quality.h"
#include "app/session_verification.h"
#include "app/share_proof.h"
#include "webrtc/media.h"
#include "webrtc/peer_connection.h"

namespace zorv {

class Api;
class IncomingFile;
class LocalRecording;
class SharedFolder;
class SessionInteractions;
class SessionModifierHolds;

namespace webrtc {
class VideoRenderer;
}

// The voice call, as both sides run it.
enum class CallPhase { idle, calling, ringing, active };
// What the screen tells about the last call.
enum class CallNotice { declined, ended, microphone, noAnswer };
const char* callPhaseName(CallPhase phase);
const char* callNoticeName(CallNotice notice);

// Which microphone a call opens: the default input, a synthetic tone (tests) or none (every
// call then fails to open it).
enum class MicrophoneSetting { defaultInput, test, none };

class RemoteSession : public QObject {
    Q_OBJECT
    // The fuzz target feeds signalling frames in as the socket would.
    friend struct SessionFuzzAccess;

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
    // Viewer joined as an AI agent: the host's device id the server named in the join's answer.
    std::optional<std::string> hostDeviceId;
    std::optional<std::string> code;
    std::optional<std::string> passcode;
    std::optional<std::string> ticket;
    std::optional<std::int64_t> codeExpires;  // ms since the epoch (a server instant)
    std::optional<std::string> codeTyped;
    std::optional<std::string> deviceId;
    std::optional<std::string> peerName;
    std::optional<std::string> requesterName;
    int requestSerial = 0;  // raised on every join request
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
    bool control = false;  // written through _setControl only
    int controlGeneration = 0;
    bool ended = false;
    bool disposed = false;
    bool screenLocked = false;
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
    // A synthetic picture shared in place of the whole-screen default (headless runs).
    std::optional<webrtc::TrackSource> testCapture;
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
    // The candidate object of a signalling message; none when it is absent or one of its
    // fields is of another kind.
    static std::optional<webrtc::IceCandidate> readCandidate(const Json& message);
    // The candidate object that signalling carries for `candidate`.
    static Json candidateValue(const webrtc::IceCandidate& candidate);
    bool renegotiatePending = false;
    bool peerLost = false;
    int iceRetries = 0;
    std::int64_t inputGuardUntil = 0;  // monotonic ms

    // ---- peer frames (viewer) ----
    std::optional<ShareProofState> peerShareState;
    bool peerInBackground = false;
    std::int64_t peerFrameCount = 0;
    std::optional<std::int64_t> peerFrameAt;  // monotonic ms

    // ---- data channel ----
    static constexpr int kMaxPeerText = 40000;  // UTF-16 units of one received text
    static constexpr int kPeerQueueThin = 256;  // from here on pointer moves are dropped
    static constexpr int kPeerQueueFull = 2048;
    static constexpr int kMaxChatUnits = 2000;
    static constexpr std::size_t kMaxChat = 500;
    static constexpr std::size_t kMaxAnnotations = 300;
    struct ChatEntry {
        std::string text;
        bool mine = false;
        std::int64_t at = 0;  // wall ms
    };
    int pendingPeerMessages = 0;
    bool peerControlRecovery = false;
    bool peerMediaLeg = false;
    bool peerSessionActions = false;  // the viewer speaks the session-action protocol
    std::deque<ChatEntry> chat;
    int receivedChatCount = 0;
    std::deque<std::array<double, 2>> annotations;
    bool peerGuideVisible = false;
    // Raised each time the data channel stops being ready; messages queued before are dropped.
    int connectionGeneration = 0;

    // ---- control and input ----
    bool controlWanted = false;
    int controlRevocations = 0;
    std::optional<NativeInputIssue> inputIssue;
    int permissionMisses = 0;
    bool controlServiceBusy = false;
    bool controlRequested = false;       // host: the viewer asked and nobody answered yet
    bool controlRequestPending = false;  // viewer
    bool controlRequestDenied = false;   // viewer
    bool captureControllable = false;    // host: the shared display supports control
    bool secureAttentionAvailable = false;
    std::optional<std::string> peerPlatform;
    std::optional<bool> peerAcceptsText;
    bool peerSecureAttention = false;
    bool peerKeyChords = false;
    bool peerHostModifierHold = false;
    bool peerNotControllable = false;
    bool displaySwitchPending = false;
    std::optional<std::string> displayNotice;
    // Raised whenever the host released all input after a failure; the screen then forgets
    // the keys and buttons it thinks are pressed.
    int inputResetGeneration = 0;

    // ---- displays (host) ----
    static constexpr int kMaxDisplays = 16;
    static constexpr int kMaxDisplayName = 60;
    static constexpr std::int64_t kDisplayCheckMs = 15'000;
    // An ordered map: source id and its identity, or its name, in the order of the sources.
    using DisplayList = std::vector<std::pair<std::string, std::string>>;
    std::optional<std::string> captureSourceId;  // none: the whole-screen default
    bool captureAudio = false;
    int captureFrameRate = 30;
    bool shareBusy = false;
    bool secretEntry = false;
    DisplayList approvedDisplays;
    DisplayList approvedDisplayNames;
    std::function<bool()> displayPolicyIsCurrent;
    int displayRevision = 0;
    struct DisplayResult {
        bool ok = false;
        std::int64_t request = 0;
    };
    std::optional<DisplayResult> lastDisplayResult;
    bool displayCountAnnounced = false;
    bool displayRequested = false;
    int layoutGeneration = 0;

    // ---- displays (viewer) ----
    std::vector<std::string> remoteDisplayNames;
    std::optional<std::int64_t> remoteDisplayRevision;
    std::optional<int> selectedDisplay;
    int remoteDisplayCount = 0;
    bool displayRequestPending = false;
    bool displayRequestDenied = false;
    std::int64_t displayRequestCounter = 0;
    bool controlBeforeSwitch = false;
    // The viewer's names for the host's displays: item i when it is text of 1 to 60
    // characters once trimmed, else its position from 1; positions for all without a list of
    // exactly `count` items.
    static std::vector<std::string> displayNames(const Json* names, int count);

    // ---- control path and desktop ----
    static constexpr std::int64_t kProbeGiveUpMs = 6000;
    static constexpr std::int64_t kControlRetryMs = 6000;
    static constexpr int kDesktopWatchMs = 500;
    std::optional<std::int64_t> probeSentAt;  // monotonic ms
    int probeId = 0;
    bool controlPathBlocked = false;
    std::optional<std::int64_t> lastControlRetry;  // monotonic ms
    bool replacingDataChannel = false;
    std::optional<bool> desktopAvailable;
    bool desktopCheckBusy = false;
    int windowsInputGeneration = 0;
    // Raised when the shared display or its capture changes: input and agent runs aimed at the
    // old picture stop, but the desktop itself stays available (observations only go stale).
    int displayInputGeneration = 0;
    int inputInvalidations() const { return windowsInputGeneration + displayInputGeneration; }

    // ---- quality and statistics ----
    std::string qualityPreset{kQualityAuto};
    std::string effectiveQuality{kQualityHighDetail};
    QualityGovernor qualityGovernor;
    LinkMeter linkMeter;
    std::optional<LinkSample> linkSample;
    std::optional<double> roundTripMs;
    std::deque<ConnectionQuality> recentRatings;
    std::optional<ConnectionQuality> connectionQuality;

    // ---- peer facts ----
    bool peerPrivacyOn = false;
    bool peerPrivacySupported = true;

    // ---- AI agent participant (host; remote_session_agent.cpp) ----
    // All times here are monotonic ms (`monotonicNowMs`); wall time only reads server expiries.
    static constexpr std::int64_t kMaxLeaseMs = 30'000;
    static constexpr std::size_t kMaxAgentActions = 256;
    static constexpr std::size_t kMaxIssuedObservations = 64;
    std::optional<AgentParticipant> participant;
    std::string appliedAgentMode = "supervised";
    std::optional<std::int64_t> agentFullUntil;
    std::optional<std::int64_t> agentFullCap;  // the person's grant; the server cannot exceed it
    std::unique_ptr<ClockTimer> agentModeTimer;
    bool agentModeUnconfirmed = false;
    int modeDecisionGeneration = 0;
    std::optional<std::string> leaseId;  // a credential: never logged, shown or sent on
    std::int64_t currentLeaseEpoch = 0;
    std::int64_t revokedLeaseEpoch = 0;
    std::optional<std::int64_t> leaseExpiresAt;
    std::unique_ptr<ClockTimer> leaseTimer;
    struct AgentActionRecord {
        std::string digest;
        std::optional<Json> receipt;  // none while the action runs
    };
    struct IssuedObservation {
        int displayIndex = 0;
        std::int64_t layoutRevision = 0;
        std::int64_t leaseEpoch = 0;
        std::int64_t issuedAt = 0;
        bool foregroundBound = false;
    };
    // Insertion-ordered maps, oldest first.
    std::vector<std::pair<std::string, AgentActionRecord>> agentActions;
    std::int64_t agentActionsEpoch = 0;
    bool agentActionRunning = false;
    std::vector<std::pair<std::string, IssuedObservation>> issuedObservations;
    // The HMAC key of receipt digests of typed text; never sent, stored or shown.
    const std::string receiptKey = makeReceiptKey();
    std::function<ActionEnvelope(const Json&)> envelopeParser = parseActionEnvelope;

    bool agentCapable() const;
    bool agentFullControl() const;
    bool agentLeaseLive() const;
    std::int64_t agentFullTimeLeft() const;  // ms; 0 outside full control
    std::int64_t layoutRevision() const { return displayRevision + layoutGeneration; }
    int agentDisplayIndex() const;
    // The person takes full control back from the agent; never fails.
    QCoro::Task<void> setAgentMode();

    // ---- voice call (remote_session_call.cpp) ----
    MicrophoneSetting microphone = MicrophoneSetting::defaultInput;
    CallPhase callPhase = CallPhase::idle;
    std::optional<CallNotice> callNotice;
    bool micMuted = false;
    bool peerMuted = false;
    std::vector<QPointer<webrtc::MediaTrack>> microphoneStream;
    QPointer<webrtc::RtpSender> microphoneSender;
    std::unique_ptr<ClockTimer> callTimer;
    // Monotonic ms of this side's last decline: a clock change never reopens the 5 s window.
    std::optional<std::int64_t> lastCallDeclinedAt;
    // The other side's call audio, once it arrived.
    QPointer<webrtc::RemoteTrack> callAudio;
    // Viewer: the remote video's sound is muted (the call stays audible); false at start.
    bool remoteAudioMuted = false;
    void setRemoteAudioMuted(bool muted);

    // ---- session recording (host unless marked) ----
    static constexpr std::int64_t kRecordingAskMs = 30'000;
    static constexpr std::int64_t kRecordingCapMs = 120'000;
    bool recording = false;
    bool recordingRequestPending = false;
    std::optional<QByteArray> recordingBytes;
    std::unique_ptr<LocalRecording> localRecording;
    std::unique_ptr<ClockTimer> recordingAskTimer;
    std::unique_ptr<ClockTimer> recordingCapTimer;
    bool peerRecording = false;          // viewer
    bool recordingConsentAsked = false;  // viewer

    // ---- files and folders (remote_session_files.cpp) ----
    static constexpr std::int64_t kMaxOfferBytes = 10'737'418'240LL;
    static constexpr int kMaxActiveOutgoing = 4;
    static constexpr int kMaxOfferedIncoming = 5;
    static constexpr int kMaxReceiving = 2;
    static constexpr std::size_t kFinishedRowsKept = 50;
    static constexpr int kOfferSeconds = 300;
    static constexpr int kProgressSeconds = 60;
    static constexpr int kReceiptSeconds = 30;
    static constexpr int kFolderRequestMs = 15'000;
    std::deque<std::unique_ptr<Transfer>> transfers;
    std::shared_ptr<SharedFolder> sharedFolder;  // host
    bool folderAccess = false;                   // viewer: the host published a folder
    bool folderAnswering = false;                // host
    int folderRequestSerial = 0;                 // viewer
    int folderShareGeneration = 0;               // host
    std::vector<std::string> folderDownloads;    // host: ids of rows folder downloads started
    // The state words that count as active.
    static bool activeState(const std::string& state);

    // ---- media leg (viewer, remote_session_media_leg.cpp) ----
    std::optional<std::string> mediaLegId;
    std::optional<std::string> mediaLegFingerprint;
    std::optional<std::string> mediaLegState;
    QPointer<webrtc::PeerConnection> mediaLegPeer;
    std::optional<std::string> mediaLegPeerId;
    bool mediaLegReady = false;
    std::vector<webrtc::IceCandidate> mediaLegCandidates;
    QPointer<webrtc::RemoteTrack> mediaLegStream;
    bool legCoversPeerLoss = false;
    // The peer screen as last announced to listeners.
    std::optional<ShareProofState> lastPeerScreen;

    // The session's clipboard sync.
    SessionClipboard& clipboardSync() { return *clipboardSync_; }
    // The session-action protocol and the held modifiers, made on first use.
    SessionInteractions& actions() const;
    SessionModifierHolds& modifierHolds() const;

    // ---- focus, guarded typing and held modifiers ----
    // Viewer: what has the focus after the last click or Tab: {"kind", "interaction",
    // "bounds"?} or null.
    QCoro::Task<Json> requestEditableFocus();
    // Viewer: types `text`, or presses `key` ("Enter" or "Backspace"), into the bound field
    // only; true when the host typed it there.
    QCoro::Task<bool> sendGuardedTyping(std::optional<std::string> key,
                                        std::optional<std::string> text);
    QCoro::Task<void> refreshSessionCapabilities();
    bool peerEditableFocus() const;
    bool peerScrollTarget() const;
    bool peerHorizontalScroll() const;
    bool peerGuardedTyping() const;
    bool typingFocusConfirmed() const;
    bool typingInterrupted() const;
    void toggleHostModifier(const std::string& key);
    void releaseHostModifiers();
    bool isHostModifierHeld(const std::string& key) const;
    bool hasHostModifierHolds() const;
    bool canHoldHostModifiers() const;

    // ---- clipboard actions ----
    // Each ends with an outcome word ("copied", "pasted", "staged", "shared", "unavailable",
    // ...); the screens show clipboardActionMessage of it.
    QCoro::Task<std::string> copyToDevice();
    QCoro::Task<std::string> pasteToHost();
    QCoro::Task<std::string> sendClipboardItem();
    QCoro::Task<std::string> applyReceivedClipboardItem();
    bool canCopyToDevice() const;
    bool canPasteToHost() const;
    bool canSendClipboardItem() const;
    bool canOfferClipboardItem() const;
    Json sharedClipboardFormats() const;
    bool hasReceivedClipboardItem() const;
    bool canOfferControlCopy() const;
    // This device's session clipboard can hold files ("clipboardFiles" of its capabilities).
    bool supportsFileClipboard() const;
    // Files copied here may go out as file offers now.
    bool canSendCopiedFiles() const;
    // An action runs or a received item is being applied.
    bool clipboardActionBusy() const;
    // Host: whether the viewer may copy and paste while controlling without clipboard sharing.
    bool canConfigureControlClipboard() const;
    void allowControlClipboard(bool allow);
    // Viewer: the host allows neither control paste nor control copy.
    bool hostClipboardDisabled() const;
    // Host: the control-clipboard permission; true until its user turns it off.
    bool controlClipboardAllowed = true;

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
    // The person's decision on a join request; for an agent also its mode and, in full control,
    // for how many minutes (1 to 60).
    QCoro::Task<void> approve(bool allow, std::string agentMode = "supervised",
                              int fullMinutes = 15);
    QCoro::Task<void> confirmSharePeer();
    QCoro::Task<void> reportCodeMismatch();

    // ---- screen share and displays (remote_session_display.cpp) ----
    // The screens the host's user picks from: ids are the screens' indices.
    static QList<webrtc::ScreenSource> screens();
    // Host, approved: opens or replaces the capture. `allowCapture`, when given, answers whether
    // the display permission still holds. Without a source the whole-screen default (or
    // `testCapture`) is shared. Fails with the reason; the previous capture then stays.
    using CaptureCheck = std::function<QCoro::Task<bool>()>;
    QCoro::Task<void> share(CaptureCheck allowCapture = {}, bool audio = false, int fps = 30,
                            std::optional<webrtc::ScreenSource> source = std::nullopt);
    bool displaySwitchAllowed() const;
    void setSecretEntry(bool on);
    void layoutChanged();
    QCoro::Task<void> allowDisplaySwitching(bool enable);
    // `savedDisplays` none offers every display; otherwise only those whose identity matches.
    QCoro::Task<void> offerUnattendedDisplays(
        std::optional<std::map<std::string, std::string>> savedDisplays,
        std::function<bool()> policyIsCurrent);
    QCoro::Task<void> answerDisplayRequest(bool allow);
    // Viewer.
    void switchRemoteDisplay(int index);
    void requestDisplays();

    // ---- end ----
    // Memoised: every call gets the same run.
    QCoro::Task<void> end();
    void dispose();
    void pageClosing();
    void retryNow();

    // ---- signalling ----
    void signal(const Json& message);

    // ---- data channel ----
    // The bound channel's handler of one text message; never throws.
    void receiveMessage(const QString& text);
    // Sends one message through the gates; true when it went to an open channel.
    bool send(Json message);
    // A chat message: trimmed, 1 to 2000 UTF-16 units, only while ready. Recorded only when it
    // left; otherwise the last error says it was not sent. True when sent.
    bool message(const std::string& text);
    // Host: whether the host's guide overlay shows.
    void guideStateChanged(bool visible);

    // ---- control ----
    // Host: turns control on or off through the control chain; fails with the reason.
    QCoro::Task<void> setControl(bool enabled);
    void requestControl();
    QCoro::Task<void> answerControlRequest(bool allow);
    void offerControl();
    bool canSendInput() const;
    bool canSendText() const;
    bool sendText(const std::string& text);
    void sendKeyChord(const Json& keys);
    void sendSecureAttention();
    // The host's paste shortcut (Cmd+V toward macOS, else Ctrl+V): "shortcutSent" or
    // "unavailable".
    bool canPasteOnHost() const;
    std::string pasteOnHost();
    bool canRetryNativeInput() const;
    void retryNativeInput();
    bool recoveringControl() const;
    void checkControlPath(std::int64_t nowMs);

    // ---- quality, diagnostics and safety ----
    QCoro::Task<void> setQuality(std::string value);
    void requestQuality(const std::string& value);
    QCoro::Task<Json> mediaDiagnostics();
    QCoro::Task<Json> blockPeer();
    QCoro::Task<Json> report(std::string contact, std::string details, std::string reason);
    QCoro::Task<Json> saveNote(std::string note);
    bool canAddNote() const;
    bool clipboardAvailable() const;

    // ---- voice call ----
    bool canCall() const;
    QCoro::Task<void> startCall();
    QCoro::Task<void> answerCall(bool accept);
    void hangUp();
    void setMicMuted(bool muted);
    void dismissCallNotice();

    // ---- session recording ----
    void requestRecording();          // host
    void answerRecording(bool allow);  // viewer
    void stopRecordingRequest();       // viewer: asks the host to stop
    // Host; one stop shared by every caller.
    QCoro::Task<void> stopRecording();
    void discardRecording();

    // ---- files and folders ----
    // Offers a file; fails with a user text. Answers the new row's id.
    std::string offerStream(OutgoingFile file);
    int availableFileOffers() const;
    // Takes an incoming "offered" row into `sink`; otherwise discards the sink.
    QCoro::Task<void> acceptFile(std::string id, std::shared_ptr<IncomingFile> sink);
    void cancelFile(const std::string& id);
    QCoro::Task<void> saveFile(std::string id);
    Transfer* transfer(const std::string& id) const;
    // Host: publishes a folder (none stops sharing).
    QCoro::Task<void> publishFolder(std::optional<std::string> path);
    bool canBrowseFolders() const;
    // Viewer: a page of the published folder or a download of one item.
    QCoro::Task<Json> requestFolder(std::string token, bool download, int page);
    // A data channel the peer opened.
    void incomingChannel(webrtc::DataChannel* channel);
    // The clipboard interactions take the item channels they expect ("zorv-clipboard-...");
    // true when taken. Unset, every such channel is closed.
    std::function<bool(webrtc::DataChannel*)> takeClipboardChannel;
    // A port on a new data channel of the session's peer connection.
    std::shared_ptr<ChannelFilePort> _openTransferPort(const QString& label);

    // ---- media leg ----
    // Always false here: this system's hosts publish on the session's own connection.
    bool sharingThroughExtension() const { return false; }

    // Tells how many "session end" requests went to the server (diagnostics and tests).
    int sessionEndRequests() const { return sessionEndRequests_; }

    // Unit tests drive the private handlers of the agent's messages through this.
    friend struct AgentTestAccess;

signals:
    void changed();
    // Each data-channel message that parsed as an object, before its handling.
    void messageReceived(const nlohmann::ordered_json& message);
    // A clipboard action ended on this side: "copy", "paste", "menuCopy", "share" or "apply",
    // with its outcome word. Never carries clipboard content.
    void clipboardActionEnded(const std::string& action, const std::string& outcome);
    // The peer opened an item channel that the running clipboard action took.
    void clipboardChannel(const std::string& label);

private:
    friend class SessionInteractions;
    friend class SessionModifierHolds;
    friend class SessionClipboardActions;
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

    // data channel (remote_session_data.cpp)
    struct PeerMessage {
        Json message;
        QPointer<webrtc::DataChannel> channel;
        int connectionGeneration = 0;
        int controlGeneration = 0;
        int windowsInputGeneration = 0;
        bool hostInput = false;
    };
    bool _roomFor(const Json& message);
    QCoro::Task<void> _drainPeerMessages();
    QCoro::Task<void> _packet(Json message);
    QCoro::Task<void> _hostPacket(const std::string& type, Json message);
    bool _viewerPacket(const std::string& type, const Json& message);
    void _channelState(webrtc::DataChannel* channel);
    void _announceTools();
    void _announceCapabilities();
    void _refuseAgentPacket(const Json& message, const char* code);
    void _receiveChat(const Json& message);
    void _receiveAnnotation(const Json& message);
    bool _clipboardAllowed() const;
    void _sendClipboard(const Json& message);
    QCoro::Task<void> _clipboardPacket(std::string type, Json message);

    // control and input (remote_session_control.cpp, remote_session_input.cpp)
    QCoro::Task<void> _controlStep(int generation, bool enabled);
    QCoro::Task<void> _announceNativeTools();
    void _inputCapabilities(const Json& message);
    QCoro::Task<void> _hostInput(Json packet);
    QCoro::Task<void> _hostInputSteps(const Json& packet, bool& delivered);
    QCoro::Task<bool> _inputChord(Json keys);
    QCoro::Task<void> _releasePressedInput();
    void _announceNativeInputIssue(NativeInputIssue issue);
    QCoro::Task<void> _reportNativeInputIssue(NativeInputIssue issue);
    void _controlRequest();
    QCoro::Task<void> _checkControlService();
    void _rearmControl();
    QCoro::Task<void> _secureAttentionRequest();
    void _viewerInputIssue(const Json& message);

    // control path and desktop watch (remote_session_control.cpp)
    void _retryControlRoute(std::int64_t nowMs);
    bool _takeControlRetry(std::int64_t nowMs);
    QCoro::Task<void> _replaceData(QPointer<webrtc::DataChannel> old);
    QCoro::Task<void> _answerProbe(Json message, QPointer<webrtc::DataChannel> channel);
    QCoro::Task<void> _retryBlockedInput();
    void _probeResult(const Json& message);
    bool _watchesWindowsDesktop() const;
    bool _canReportWindowsDesktop() const;
    QCoro::Task<void> _checkWindowsDesktop(bool announce);
    void _setWindowsDesktopAvailable(std::optional<bool> available, bool announce);
    void _invalidateWindowsInput();
    void _viewerDesktop(const Json& message);

    // displays (remote_session_display.cpp)
    QCoro::Task<void> _captureChange(CaptureCheck allowCapture, bool audio, int fps,
                                     std::optional<webrtc::ScreenSource> source);
    QCoro::Task<bool> _configureCapture(std::optional<std::string> sourceId);
    bool _capturePaused() const;
    void _updateCapturePause();
    void _announceDisplays();
    QCoro::Task<void> _announceDisplayCount();
    void _announceFolder();
    void _announceShare();
    QCoro::Task<void> _setDisplaySwitching(bool enable, std::function<bool()> policyIsCurrent,
                                           std::optional<std::map<std::string, std::string>> saved);
    QCoro::Task<void> _switchDisplay(Json message);
    void _displayCheck(const Json& message);
    void _displayRequest();
    void _sendDisplayResult(std::optional<std::int64_t> request, bool ok);
    void _invalidateDisplays(int revision);
    void _invalidateInteractions();
    bool _viewerDisplayPacket(const std::string& type, const Json& message);
    void _peerSharePacket(const Json& message);
    bool peerShareStateSeen_ = false;
    int captureControlOffs_ = 0;  // control turned off by capture changes themselves
    void _displayAccess(const Json& message);
    void _displayResult(const Json& message);
    void _clearDisplays();

    // AI agent (remote_session_agent.cpp)
    static std::optional<std::int64_t> _timeOf(const Json& value);
    void _takeParticipant(const Json& message);
    bool _agentIdentityChanged(const Json& message) const;
    void _agentModeMessage(const Json& message);
    void _agentLease(const Json& message);
    void _applyAgentMode(const std::string& mode, const Json& expiresAt, bool grant = false);
    void _agentModeTick();
    void _leaveFullControl();
    void _pauseAgent();
    void _dropAgentLease();
    void _stopAgent();
    QCoro::Task<void> _sendLocalModeDecision(std::string path, Json body,
                                             std::optional<int> fullMinutes);
    bool _agentMayUse(const Json& message) const;
    QCoro::Task<void> _observe(Json message);
    QCoro::Task<void> _agentAction(Json message);
    std::optional<std::string> _agentRefusal(const ActionEnvelope& envelope);
    std::optional<std::string> _agentStop(std::int64_t epoch) const;
    QCoro::Task<void> _runAgentAction(ActionEnvelope envelope, Json raw, std::vector<Json> packets,
                                      std::int64_t acceptedAt, std::string actionId);
    Json _sendReceipt(std::int64_t acceptedAt, const std::string& code,
                      const ActionEnvelope* envelope, const Json& raw, bool retryable,
                      const std::string& outcome, std::optional<std::int64_t> appliedAt = {},
                      std::optional<std::string> message = {});
    Json _captureRect() const;

    // quality (remote_session_quality.cpp)
    QCoro::Task<void> _tickStats();
    QCoro::Task<void> _measure(Json reports);
    QCoro::Task<void> _applyQuality(std::string level);
    void _announceQuality();
    void _qualityState(const Json& message);
    QCoro::Task<void> _loadPeerSignal();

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
    static webrtc::DataChannelOptions _channelOptions();
    webrtc::Configuration _peerConfiguration() const;
    QCoro::Task<void> _offer();
    QCoro::Task<void> _answerOffer(Json message);
    QCoro::Task<void> _handleAnswer(Json message);
    QCoro::Task<void> _renegotiate(bool iceRestart = false);
    QCoro::Task<void> _publishCapture();
    QCoro::Task<void> _publishStep(int stream);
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
    // The received audio tracks that are not the call: the shared screen's sound.
    QList<QPointer<webrtc::RemoteTrack>> screenAudio_;
    void _tick();
    QCoro::Task<void> _samplePeerFrames();
    void _watchPeerFrames();

    // voice call and recording (remote_session_call.cpp)
    void _callPacket(const std::string& type, const Json& message);
    void _recordPacket(const std::string& type, const Json& message);
    QCoro::Task<bool> _openMicrophone();
    void _callAgreed();
    void _finishCall(std::optional<CallNotice> notice);
    void _closeMicrophone();
    void _useSpeaker() {}
    void _attachMicrophoneToAnswer();
    void _watchMicrophoneSender();
    bool _isCallAudio(const webrtc::RemoteTrack* track) const;
    QCoro::Task<void> _addMicrophoneToPeer();
    QCoro::Task<void> _startRecording();
    QCoro::Task<void> _finishRecording();
    void _guideChanged() {}
    void _teardownCall();

    // files and folders (remote_session_files.cpp)
    bool _filePacket(const std::string& type, const Json& message);
    bool _rejectOnPrivilegedHost() const;
    std::int64_t _effectiveFileLimit() const;
    void _fileOffered(const Json& message);
    void _fileAccepted(const Json& message);
    void _fileReceipt(const Json& message);
    void _fileCancelled(const Json& message);
    Transfer& _addTransfer(std::unique_ptr<Transfer> row);
    Transfer* _transfer(const std::string& id) const;
    void _touchTransfer(Transfer& row, int seconds = kProgressSeconds);
    void _stopTransfer(Transfer& row, const std::string& state);
    QCoro::Task<void> _sendFile(std::string id);
    void _receiveFile(Transfer& row, std::shared_ptr<FilePort> port);
    void _progress(const std::string& id, std::int64_t count);
    void _folderAccess(const Json& message);
    QCoro::Task<void> _answerFolder(Json message);
    void _completeFolder(const Json& message);
    void _teardownTransfers();

    // media leg (remote_session_media_leg.cpp)
    void _mediaLegAnnounced(const Json& message);
    QCoro::Task<void> _mediaLegOffer(Json message);
    void _mediaLegCandidate(const Json& message);
    void _mediaLegStateMessage(const Json& message);
    QCoro::Task<void> _closeMediaLeg(bool replacing = false);
    void _notePeerScreen();

    struct FolderWait;
    std::shared_ptr<FolderWait> folderRequest_;
    std::optional<Completion> recordingStop_;
    bool receiveOnlyAudio_ = false;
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
    std::deque<PeerMessage> peerMessageQueue_;
    bool peerQueueDraining_ = false;
    bool lastReady_ = false;
    async::Chain controlChain_;
    QTimer desktopWatch_;
    bool ticking_ = false;
    bool captureIsDisplay_ = false;
    int captureGeneration_ = 0;  // raised with each new capture stream
    async::Chain publishChain_;
    SystemClipboardText systemClipboard_;
    std::unique_ptr<SessionClipboard> clipboardSync_;
    mutable std::unique_ptr<SessionInteractions> actions_;
    mutable std::unique_ptr<SessionModifierHolds> modifierHolds_;
    std::unique_ptr<async::Shared<void>> endRun_;
    std::unique_ptr<async::Shared<void>> cleanupRun_;
    async::Guard guard_;
};

}  // namespace zorv
