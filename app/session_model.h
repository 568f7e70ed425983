// What a session screen reads of one remote session and the operations it acts through.
//
// Screens never touch `RemoteSession` directly: they hold a `SessionModel`, read its getters
// and call its operations, and refresh in place on `changed()`. `RemoteSessionModel` forwards to
// a live session; `FakeSessionModel` is scripted by name and records every call, so tests and
// zorv-screen-lab run the same screens without a peer.
//
// Operations are guarded, not failing: one that is not allowed now does nothing and sends
// nothing, or answers false or "unavailable" where it has a result.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QObject>
#include <QPointF>
#include <QPointer>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "app/file_transfer.h"
#include "common/json.h"

namespace zorv {

class IncomingFile;
class RemoteSession;

// The AI agent that asks to join, as the host's approval shows it.
struct AgentRequest {
    std::string agent;
    std::string onBehalfOf;
    std::string requestedMode;  // "full" or "supervised"
};

// What the host's screens read of the session (session_host_model.cpp).
struct HostFacts {
    std::optional<std::string> peerName;
    std::string status;
    bool control = false;
    bool controlRequested = false;
    bool captureControllable = false;
    // "good", "fair" or "poor"; none counts as good.
    std::optional<std::string> connectionQuality;
    bool hasVerification = false;
    std::optional<std::string> securityCode;  // "123 456", none while being derived
    bool codeConfirmed = false;
    bool recording = false;
    // The viewer was asked to allow a recording and has not answered; a finished recording
    // waits for the host to save or drop it.
    bool recordingRequestPending = false;
    bool recordingWaits = false;
    bool unattended = false;
    bool requesterVerified = false;
    bool displayRequested = false;
    bool displaySwitchAllowed = false;
    std::string qualityPreset = "Auto";
    // Who asks for consent to see the screen (empty when unknown).
    std::string technicianName;
    std::string technicianWorkspace;
    std::string technicianEmailDomain;
    // The invitation and the join request waiting for an answer.
    std::string code;
    std::string passcode;
    std::string serverBase;  // the base address exactly as the session's Api holds it
    std::optional<std::string> requesterName;
    int requestSerial = 0;
    std::string requesterWorkspace;
    std::string requesterEmailDomain;
    // The clipboard under control: may the host set it, does it offer copying too, and the
    // session's current answer.
    bool canConfigureControlClipboard = false;
    bool offersControlCopy = false;
    bool controlClipboardAllowed = true;
    // The server's abuse signal about the requester (null when none) and the agent that asks.
    nlohmann::ordered_json peerSignal;
    std::optional<AgentRequest> agent;
    // While an agent takes part: full control and its time left, the unconfirmed return to
    // supervised, and secret entry.
    bool agentFull = false;
    std::int64_t agentFullLeftMs = 0;
    bool agentModeUnconfirmed = false;
    bool secretEntry = false;
    // A folder this host shares with the helper.
    bool sharedFolder = false;
};

// A received file that waits for its save step.
struct SavableFile {
    std::string id;
    std::string name;
};

// What the viewer's waiting screen and the end summary read (session_edges.cpp).
struct EdgeFacts {
    std::string code;  // the support code to share, as the server gave it; empty when none
    std::optional<std::int64_t> codeExpires;  // wall ms
    std::optional<std::string> requesterName;
    std::optional<std::string> peerName;
    bool approved = false;
    std::optional<std::string> securityCode;  // none until derived
    std::string serverBase;                   // the base address as the session's Api holds it
    bool verificationFailed = false;
    std::string status;  // "Ended", "Denied", "Expired", "Interrupted", ...
    std::optional<std::int64_t> connectedAt;  // wall ms
    std::optional<std::int64_t> endedAt;      // wall ms
    std::vector<SavableFile> readyToSave;     // in the order the transfers were added
};

// A screen this computer can share, for the picker.
struct HostScreen {
    std::string id;
    QString name;
    QImage thumbnail;  // null when the platform has none
};

class SessionModel : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    using QObject::QObject;

    // ---- state ----
    virtual bool terminal() const = 0;
    // The viewer may send input now.
    virtual bool canSendInput() const = 0;
    // Input is possible and the remote computer takes text.
    virtual bool canSendText() const = 0;
    // "windows", "macos", "linux", "android", or none before the host announced it.
    virtual std::optional<std::string> peerPlatform() const = 0;
    virtual std::optional<int> selectedDisplay() const = 0;
    // The remote Windows computer offers Ctrl+Alt+Del.
    virtual bool peerSecureAttention() const = 0;
    virtual bool peerGuardedTyping() const = 0;
    virtual bool typingFocusConfirmed() const = 0;
    virtual bool typingInterrupted() const = 0;
    virtual bool canHoldHostModifiers() const = 0;
    virtual bool isHostModifierHeld(const std::string& modifier) const = 0;
    // Clipboard: may a "copy" or "paste" action start now.
    virtual bool canStart(const std::string& action) const = 0;
    virtual bool canPasteOnHost() const = 0;
    virtual bool hasReceived() const = 0;
    virtual bool clipboardActionBusy() const = 0;
    virtual bool hostClipboardDisabled() const = 0;
    // The stage's slice: the data channel is open, and what the host takes of scrolling.
    virtual bool ready() const = 0;
    virtual bool peerScrollTarget() const = 0;
    virtual bool peerHorizontalScroll() const = 0;

    // The shell's slice: which side, how far the session has come, what its banners show.
    virtual bool host() const = 0;
    virtual bool preview() const = 0;
    virtual bool approved() const = 0;
    virtual bool consentPending() const = 0;
    virtual bool connected() const = 0;
    // The remote video stream is attached to the renderer (viewer), or the host's own capture.
    virtual bool videoAttached() const = 0;
    virtual bool localCaptureAttached() const = 0;
    // False while the host's desktop cannot be captured or controlled.
    virtual std::optional<bool> desktopAvailable() const = 0;
    virtual bool reconnecting() const = 0;
    virtual std::optional<std::string> lastError() const = 0;
    virtual bool callRinging() const = 0;
    virtual bool callNotice() const = 0;
    virtual bool recordingConsentAsked() const = 0;
    virtual bool recordingWaiting() const = 0;
    virtual int remoteDisplayRevision() const = 0;
    virtual std::vector<std::string> remoteDisplayNames() const = 0;
    virtual int inputResetGeneration() const = 0;
    // Ends the session (memoised by the engine).
    virtual QCoro::Task<void> end() = 0;
    virtual void retryNow() = 0;
    virtual void pageClosing() = 0;

    // The host's slice; a viewer, or a model without it, answers the defaults and does nothing.
    virtual HostFacts hostFacts() const { return {}; }
    // The screens this computer can share, listed when asked (the list can fail).
    virtual QCoro::Task<std::vector<HostScreen>> hostScreens();
    // Starts or replaces the capture (none: the whole-screen default).
    virtual QCoro::Task<void> share(std::optional<std::string> sourceId, bool audio);
    virtual QCoro::Task<void> setControl(bool enabled);
    virtual void offerControl() {}
    // Takes full control back from the agent (supervised at once, then told to the server).
    virtual QCoro::Task<void> setAgentMode();
    // Pauses the agent's observations and actions while a secret is typed; at once.
    virtual void setSecretEntry(bool) {}
    // Asks the viewer to allow a recording (at once; the answer comes within 30 s), or stops it.
    virtual void requestRecording() {}
    virtual QCoro::Task<void> stopRecording();
    // Shares a folder with the helper (its path), or stops sharing (none).
    virtual QCoro::Task<void> publishFolder(std::optional<std::string> path);
    // Answers a pending consent (ignored when none is pending).
    virtual void respondConsent(bool) {}
    // Decides a join request; an agent's is "full" control for `fullMinutes` or "supervised".
    virtual QCoro::Task<void> approve(bool allow, std::string agentMode = "supervised",
                                      int fullMinutes = 15);
    virtual QCoro::Task<void> confirmSharePeer();
    virtual QCoro::Task<void> reportCodeMismatch();
    virtual QCoro::Task<void> answerControlRequest(bool allow);
    virtual QCoro::Task<void> answerDisplayRequest(bool allow);
    virtual QCoro::Task<void> allowDisplaySwitching(bool allow);
    virtual QCoro::Task<void> setQuality(std::string preset);
    // The host's own capture in `currentFrame()` (announced by `frameArrived`) while watched.
    virtual void watchLocalPreview(bool) {}

    // The viewer's waiting screen and the end summary; a model without them answers nothing.
    virtual EdgeFacts edgeFacts() const { return {}; }

    // The remote video: the frame shown now (null before the first), its size and rotation.
    virtual QImage currentFrame() const = 0;
    virtual int videoRotation() const { return 0; }
    // The viewer's drawing points (normalised), oldest first, at most 300.
    const std::vector<QPointF>& annotations() const { return _annotations; }
    void appendAnnotation(QPointF point) {
        _annotations.push_back(point);
        if (_annotations.size() > 300) {
            _annotations.erase(_annotations.begin());
        }
    }

    // ---- the status layer, pickers and tools (viewer side) ----
    // Defaults answer "nothing there" so a model without the member shows nothing for it.
    virtual std::optional<std::string> peerName() const { return std::nullopt; }
    // The status as the user reads it ("Connected", "Reconnecting", ...).
    virtual QString statusText(bool arabic) const;
    virtual std::optional<std::int64_t> connectedAt() const { return std::nullopt; }  // wall ms
    // "good", "fair", "poor", or none before the first rating.
    virtual std::optional<std::string> connectionQuality() const { return std::nullopt; }
    virtual std::optional<double> roundTripMs() const { return std::nullopt; }
    virtual std::optional<std::string> securityCode() const { return std::nullopt; }
    virtual bool control() const { return false; }
    virtual bool controlRequestPending() const { return false; }
    virtual bool controlRequestDenied() const { return false; }
    virtual bool peerNotControllable() const { return false; }
    // "disarmed", "displayChanged", "blocked", "elevatedWindow", "locked", or none.
    virtual std::optional<std::string> inputIssue() const { return std::nullopt; }
    virtual bool recoveringControl() const { return false; }
    virtual bool canRetryNativeInput() const { return false; }
    virtual std::int64_t reconnectTimeLeftMs() const { return 0; }
    virtual bool locksOnEnd() const { return false; }
    virtual std::string qualityPreset() const { return "Auto"; }
    virtual std::string effectiveQuality() const { return "High detail"; }
    // The host's announced display count, and the display request's state.
    virtual int remoteDisplayCount() const { return int(remoteDisplayNames().size()); }
    virtual bool displayRequestPending() const { return false; }
    virtual bool displayRequestDenied() const { return false; }
    virtual bool displaySwitchPending() const { return false; }
    virtual std::optional<std::string> displayNotice() const { return std::nullopt; }
    virtual bool peerGuideVisible() const { return false; }
    // "sharing", "waiting", "stopped", "suspended", or none (a peer without broadcast states).
    virtual std::optional<std::string> peerScreen() const { return std::nullopt; }
    virtual int receivedChatCount() const { return 0; }
    // Incoming file offers still waiting for this side's answer.
    virtual int pendingFileOffers() const;
    virtual bool unattended() const { return false; }
    virtual bool canBrowseFolders() const { return false; }
    // "idle", "ringing", "calling" or "active".
    virtual std::string callPhase() const { return "idle"; }
    // "declined", "noAnswer", "microphone", "ended", or none.
    virtual std::optional<std::string> callNoticeKind() const { return std::nullopt; }
    virtual bool micMuted() const { return false; }
    virtual bool peerMuted() const { return false; }
    virtual bool canCall() const { return false; }
    virtual bool peerRecording() const { return false; }
    virtual QByteArray recordingBytes() const { return {}; }
    virtual bool remoteAudioMuted() const { return false; }
    // The remote picture's width, 0 before the first frame.
    virtual int videoWidth() const { return currentFrame().width(); }

    virtual void requestControl() {}
    virtual void clearControlRequestDenied() {}
    virtual void clearDisplayRequestDenied() {}
    virtual void clearLastError() {}
    virtual void retryNativeInput() {}
    virtual void requestQuality(const std::string&) {}
    virtual void requestDisplays() {}
    virtual void switchRemoteDisplay(int) {}
    virtual void clearReceivedChatCount() {}
    virtual void setMicMuted(bool) {}
    virtual void dismissCallNotice() {}
    virtual void setRemoteAudioMuted(bool) {}
    // Empties the marks and tells the host.
    void clearAnnotations() {
        _annotations.clear();
        send(Json{{"type", "annotation.clear"}});
        Q_EMIT changed();
    }
    // The engine's statistics map (candidateTypes ... effectiveQuality).
    virtual QCoro::Task<Json> mediaDiagnostics();
    virtual QCoro::Task<void> startCall();
    virtual QCoro::Task<void> hangUp();
    virtual QCoro::Task<void> answerCall(bool accept);
    virtual QCoro::Task<void> answerRecording(bool allow);
    virtual QCoro::Task<void> discardRecording();

    // The session can share a clipboard at all.
    virtual bool clipboardAvailable() const { return false; }
    // Shared clipboard items: this side's item to the other, kept there until applied.
    virtual bool canSendClipboardItem() const { return false; }
    virtual QCoro::Task<std::string> sendClipboardItem();
    // The peer takes shared items at all, and the formats both sides can move that way.
    virtual bool canOfferClipboardItem() const { return false; }
    virtual std::vector<std::string> sharedClipboardFormats() const { return {}; }
    // The automatic text sync as the clipboard tools read it.
    struct ClipboardSyncFacts {
        bool connected = false;
        bool enabled = false;  // sharing turned on here
        bool peerAllows = false;
        bool peerKnown = false;  // the peer announced its permission at all
        bool peerManualItems = false;
        bool autoSync = true;
        bool peerAutoSync = false;
        bool peerRequestOnly = false;
        std::string direction = "both";
        bool syncing = false;
        bool maySend = false;
        bool maySendItem = false;
        bool pendingText = false;  // a received text not yet written here
        std::int64_t generation = 0;  // raised at every reset of the sync
        std::optional<std::int64_t> lastSentAt;      // wall ms
        std::optional<std::int64_t> lastReceivedAt;  // wall ms
    };
    virtual ClipboardSyncFacts clipboardSync() const { return {}; }
    virtual void allowClipboard(bool) {}
    // "both", "send" or "receive"; other values are ignored.
    virtual void setClipboardDirection(const std::string&) {}
    // Sends this device's clipboard text once; fails with the sync's user text.
    virtual QCoro::Task<void> sendCurrentClipboard(bool legacy);
    // Asks a request-mode peer for its clipboard text.
    virtual void requestCurrentClipboard() {}
    // Writes the received text that waits into this device's clipboard.
    virtual QCoro::Task<void> applyReceivedText();
    // Files copied on this device may go out as file offers now.
    virtual bool canSendCopiedFiles() const { return false; }
    // The files copied on this device (one to four paths), or none.
    virtual QCoro::Task<std::optional<std::pair<std::vector<std::string>, bool>>> readCopiedFiles(
        std::int64_t maxFileBytes);
    // Host: whether the viewer may copy and paste while controlling, and the switch for it.
    virtual bool canConfigureControlClipboard() const { return false; }
    virtual bool controlClipboardAllowed() const { return false; }
    virtual void allowControlClipboard(bool) {}

    // ---- chat and files ----
    struct ChatLine {
        std::string text;
        bool mine = false;
        std::int64_t at = 0;  // wall ms
    };
    virtual std::vector<ChatLine> chat() const { return {}; }
    // A chat message: trimmed, 1 to 2000 UTF-16 units, only while ready. True when it went.
    virtual bool message(const std::string&) { return false; }
    // The largest file per transfer the server allows.
    virtual std::int64_t maxFileBytes() const { return 10'737'418'240LL; }

    // ---- files and folders (session_model_files.cpp) ----
    // One row of the session's file transfers as the screen reads it.
    struct TransferRow {
        std::string id;
        std::string name;
        std::int64_t size = 0;
        bool incoming = false;
        std::string state;  // the engine's state word ("offered", "receiving", ...)
        std::int64_t bytesDone = 0;
        std::optional<double> rate;              // smoothed bytes per second
        std::optional<std::int64_t> timeLeft;    // whole seconds
        std::optional<std::string> savedPath;    // where an incoming file was saved
    };
    virtual std::vector<TransferRow> transfers() const { return {}; }
    // Incoming files being received now (the engine takes at most `kMaxReceivingFiles`).
    static constexpr int kMaxReceivingFiles = 2;
    int receivingFiles() const;
    // How many more files this side may offer now.
    virtual int availableFileOffers() const { return 0; }
    // This device's session clipboard can hold files (the clipboard engine answers it).
    virtual bool supportsFileClipboard() const { return false; }
    // Offers a file; fails with a user text. Answers the new row's id.
    virtual std::string offerFile(OutgoingFile file);
    // Takes an offered row into `sink`; a sink the engine refuses is discarded.
    virtual QCoro::Task<void> acceptFile(std::string id, std::shared_ptr<IncomingFile> sink);
    virtual void cancelFile(const std::string&) {}
    virtual QCoro::Task<void> saveFile(std::string id);
    // A page of the host's published folder ({"entries", "more"}) or, with `download`, the start
    // of a download of one item; fails with a user text.
    virtual QCoro::Task<Json> requestFolder(std::string token, bool download, int page);

    // ---- safety: report, block and the session note ----
    // Signed in, the session has a server id, and this side is the host.
    virtual bool canBlockPeer() const { return false; }
    virtual bool canAddNote() const { return false; }
    virtual QCoro::Task<void> report(std::string contact, std::string details, std::string reason);
    virtual QCoro::Task<void> blockPeer();
    virtual QCoro::Task<void> saveNote(std::string note);

    // ---- operations ----
    // One data-channel message (pointer, key, scroll, "input.release", marks).
    virtual void send(const Json& message) = 0;
    virtual void sendKeyChord(const std::vector<std::string>& keys) = 0;
    // Answers whether the text went out (1 to 512 UTF-16 units, no control characters).
    virtual bool sendText(const std::string& text) = 0;
    virtual void sendSecureAttention() = 0;
    virtual void toggleHostModifier(const std::string& modifier) = 0;
    virtual void releaseHostModifiers() = 0;
    // One guarded typing step (a key or a text); true when the host typed it.
    virtual QCoro::Task<bool> sendGuardedTyping(std::optional<std::string> key,
                                                std::optional<std::string> text) = 0;
    // What has the host's focus after the last click or Tab: {"kind", "interaction",
    // "bounds"?} or null. A model without a focus probe answers null.
    virtual QCoro::Task<Json> requestEditableFocus();
    // The host answers focus questions (its "editableFocus" capability).
    virtual bool peerEditableFocus() const { return false; }
    // A host modifier hold is requested.
    virtual bool hasHostModifierHolds() const { return false; }
    // Asks both sides to reload what their desktops can do (after the app comes back).
    virtual void refreshSessionCapabilities() {}
    // Clipboard actions; each ends with a result word ("copied", "unavailable", ...).
    virtual QCoro::Task<std::string> copyToDevice() = 0;
    virtual QCoro::Task<std::string> pasteToHost() = 0;
    virtual QCoro::Task<std::string> applyReceivedClipboardItem() = 0;
    virtual QCoro::Task<std::string> pasteOnHost() = 0;

Q_SIGNALS:
    void changed();
    // A new video frame is there to paint.
    void frameArrived();
    // The video's size or rotation changed.
    void videoSizeChanged();

private:
    std::vector<QPointF> _annotations;
};

// Forwards to a live session. Members the engine does not offer yet answer "not allowed"
// (false, none, "unavailable") and send nothing.
class RemoteSessionModel final : public SessionModel {
    Q_OBJECT

public:
    explicit RemoteSessionModel(RemoteSession* session, QObject* parent = nullptr);
    RemoteSession* session() const { return _alive ? _session : nullptr; }

    bool terminal() const override;
    bool canSendInput() const override;
    bool canSendText() const override;
    std::optional<std::string> peerPlatform() const override;
    std::optional<int> selectedDisplay() const override;
    bool peerSecureAttention() const override;
    bool peerGuardedTyping() const override;
    bool typingFocusConfirmed() const override;
    bool typingInterrupted() const override;
    bool canHoldHostModifiers() const override;
    bool isHostModifierHeld(const std::string& modifier) const override;
    bool canStart(const std::string& action) const override;
    bool canPasteOnHost() const override;
    bool hasReceived() const override;
    bool clipboardActionBusy() const override;
    bool hostClipboardDisabled() const override;
    bool ready() const override;
    bool peerScrollTarget() const override;
    bool peerHorizontalScroll() const override;
    bool host() const override;
    bool preview() const override;
    bool approved() const override;
    bool consentPending() const override;
    bool connected() const override;
    bool videoAttached() const override;
    bool localCaptureAttached() const override;
    std::optional<bool> desktopAvailable() const override;
    bool reconnecting() const override;
    std::optional<std::string> lastError() const override;
    bool callRinging() const override;
    bool callNotice() const override;
    bool recordingConsentAsked() const override;
    bool recordingWaiting() const override;
    int remoteDisplayRevision() const override;
    std::vector<std::string> remoteDisplayNames() const override;
    int inputResetGeneration() const override;
    QCoro::Task<void> end() override;
    void retryNow() override;
    void pageClosing() override;
    QImage currentFrame() const override;
    std::optional<std::string> peerName() const override;
    QString statusText(bool arabic) const override;
    std::optional<std::int64_t> connectedAt() const override;
    std::optional<std::string> connectionQuality() const override;
    std::optional<double> roundTripMs() const override;
    std::optional<std::string> securityCode() const override;
    bool control() const override;
    bool controlRequestPending() const override;
    bool controlRequestDenied() const override;
    bool peerNotControllable() const override;
    std::optional<std::string> inputIssue() const override;
    bool recoveringControl() const override;
    bool canRetryNativeInput() const override;
    std::int64_t reconnectTimeLeftMs() const override;
    bool locksOnEnd() const override;
    std::string qualityPreset() const override;
    std::string effectiveQuality() const override;
    bool displaySwitchPending() const override;
    std::optional<std::string> displayNotice() const override;
    int remoteDisplayCount() const override;
    bool displayRequestPending() const override;
    bool displayRequestDenied() const override;
    void clearDisplayRequestDenied() override;
    void requestDisplays() override;
    void switchRemoteDisplay(int index) override;
    bool remoteAudioMuted() const override;
    void setRemoteAudioMuted(bool muted) override;
    bool peerGuideVisible() const override;
    std::optional<std::string> peerScreen() const override;
    int receivedChatCount() const override;
    bool unattended() const override;
    void requestControl() override;
    void clearControlRequestDenied() override;
    void clearLastError() override;
    void retryNativeInput() override;
    void requestQuality(const std::string& preset) override;
    void clearReceivedChatCount() override;
    QCoro::Task<Json> mediaDiagnostics() override;
    bool clipboardAvailable() const override;
    bool canSendClipboardItem() const override;
    QCoro::Task<std::string> sendClipboardItem() override;
    bool canOfferClipboardItem() const override;
    std::vector<std::string> sharedClipboardFormats() const override;
    ClipboardSyncFacts clipboardSync() const override;
    void allowClipboard(bool on) override;
    void setClipboardDirection(const std::string& direction) override;
    QCoro::Task<void> sendCurrentClipboard(bool legacy) override;
    void requestCurrentClipboard() override;
    QCoro::Task<void> applyReceivedText() override;
    bool canSendCopiedFiles() const override;
    bool supportsFileClipboard() const override;
    QCoro::Task<std::optional<std::pair<std::vector<std::string>, bool>>> readCopiedFiles(
        std::int64_t maxFileBytes) override;
    bool canConfigureControlClipboard() const override;
    bool controlClipboardAllowed() const override;
    void allowControlClipboard(bool allow) override;
    bool canBlockPeer() const override;
    bool canAddNote() const override;
    std::vector<ChatLine> chat() const override;
    bool message(const std::string& text) override;
    std::int64_t maxFileBytes() const override;
    QCoro::Task<void> report(std::string contact, std::string details, std::string reason) override;
    QCoro::Task<void> blockPeer() override;
    QCoro::Task<void> saveNote(std::string note) override;

    // The call, the recording, files and folders (session_model_files.cpp).
    std::string callPhase() const override;
    std::optional<std::string> callNoticeKind() const override;
    bool micMuted() const override;
    bool peerMuted() const override;
    bool canCall() const override;
    bool peerRecording() const override;
    QByteArray recordingBytes() const override;
    void setMicMuted(bool muted) override;
    void dismissCallNotice() override;
    QCoro::Task<void> startCall() override;
    QCoro::Task<void> hangUp() override;
    QCoro::Task<void> answerCall(bool accept) override;
    QCoro::Task<void> answerRecording(bool allow) override;
    QCoro::Task<void> discardRecording() override;
    int pendingFileOffers() const override;
    bool canBrowseFolders() const override;
    std::vector<TransferRow> transfers() const override;
    int availableFileOffers() const override;
    std::string offerFile(OutgoingFile file) override;
    QCoro::Task<void> acceptFile(std::string id, std::shared_ptr<IncomingFile> sink) override;
    void cancelFile(const std::string& id) override;
    QCoro::Task<void> saveFile(std::string id) override;
    QCoro::Task<Json> requestFolder(std::string token, bool download, int page) override;

    HostFacts hostFacts() const override;
    QCoro::Task<std::vector<HostScreen>> hostScreens() override;
    QCoro::Task<void> share(std::optional<std::string> sourceId, bool audio) override;
    QCoro::Task<void> setControl(bool enabled) override;
    void offerControl() override;
    void respondConsent(bool allow) override;
    QCoro::Task<void> approve(bool allow, std::string agentMode = "supervised",
                              int fullMinutes = 15) override;
    EdgeFacts edgeFacts() const override;
    QCoro::Task<void> setAgentMode() override;
    void setSecretEntry(bool on) override;
    void requestRecording() override;
    QCoro::Task<void> stopRecording() override;
    QCoro::Task<void> publishFolder(std::optional<std::string> path) override;
    QCoro::Task<void> confirmSharePeer() override;
    QCoro::Task<void> reportCodeMismatch() override;
    QCoro::Task<void> answerControlRequest(bool allow) override;
    QCoro::Task<void> answerDisplayRequest(bool allow) override;
    QCoro::Task<void> allowDisplaySwitching(bool allow) override;
    QCoro::Task<void> setQuality(std::string preset) override;
    void watchLocalPreview(bool watched) override;

    void send(const Json& message) override;
    void sendKeyChord(const std::vector<std::string>& keys) override;
    bool sendText(const std::string& text) override;
    void sendSecureAttention() override;
    void toggleHostModifier(const std::string& modifier) override;
    void releaseHostModifiers() override;
    QCoro::Task<bool> sendGuardedTyping(std::optional<std::string> key,
                                        std::optional<std::string> text) override;
    QCoro::Task<Json> requestEditableFocus() override;
    bool peerEditableFocus() const override;
    bool hasHostModifierHolds() const override;
    void refreshSessionCapabilities() override;
    QCoro::Task<std::string> copyToDevice() override;
    QCoro::Task<std::string> pasteToHost() override;
    QCoro::Task<std::string> applyReceivedClipboardItem() override;
    QCoro::Task<std::string> pasteOnHost() override;

private:
    void watchRenderer();
    RemoteSession* _session;
    QPointer<QObject> _alive;
    QPointer<QObject> _renderer;
};

// A scripted session: getters read a scenario by name, operations are recorded in order as
// {"op": NAME, ...arguments} and announced through `called`.
class FakeSessionModel final : public SessionModel {
    Q_OBJECT

public:
    explicit FakeSessionModel(QObject* parent = nullptr);

    // Sets one getter by its name; false for a name the fake does not know or a value of the
    // wrong kind. Announces a change.
    bool set(const std::string& name, const Json& value);
    // Applies every member of a scenario's "session" object; false (and the offending name in
    // `error`) at the first one it cannot take.
    bool apply(const Json& session, std::string* error = nullptr);
    // The names `set` takes.
    static std::vector<std::string> names();

    const std::vector<Json>& calls() const { return _calls; }
    void clearCalls() { _calls.clear(); }
    // Records a call made outside the model (the host's callbacks in the lab and in tests).
    void record(Json call);
    // Only the calls of one operation.
    std::vector<Json> callsOf(const std::string& op) const;

    bool terminal() const override { return flag("terminal"); }
    bool canSendInput() const override { return flag("canSendInput"); }
    bool canSendText() const override;
    std::optional<std::string> peerPlatform() const override;
    std::optional<int> selectedDisplay() const override;
    bool peerSecureAttention() const override { return flag("peerSecureAttention"); }
    bool peerGuardedTyping() const override { return flag("peerGuardedTyping"); }
    bool typingFocusConfirmed() const override { return flag("typingFocusConfirmed"); }
    bool typingInterrupted() const override { return flag("typingInterrupted"); }
    bool canHoldHostModifiers() const override { return flag("canHoldHostModifiers"); }
    bool isHostModifierHeld(const std::string& modifier) const override;
    bool canStart(const std::string& action) const override;
    bool canPasteOnHost() const override { return flag("canPasteOnHost"); }
    bool hasReceived() const override { return flag("hasReceived"); }
    bool clipboardActionBusy() const override { return flag("clipboardActionBusy"); }
    bool hostClipboardDisabled() const override { return flag("hostClipboardDisabled"); }
    bool ready() const override;
    bool peerScrollTarget() const override { return flag("peerScrollTarget"); }
    bool peerHorizontalScroll() const override { return flag("peerHorizontalScroll"); }
    bool host() const override { return flag("host"); }
    bool preview() const override { return flag("preview"); }
    bool approved() const override { return flag("approved"); }
    bool consentPending() const override { return flag("consentPending"); }
    bool connected() const override;
    bool videoAttached() const override;
    bool localCaptureAttached() const override { return flag("localCaptureAttached"); }
    std::optional<bool> desktopAvailable() const override;
    bool reconnecting() const override { return flag("reconnecting"); }
    std::optional<std::string> lastError() const override;
    bool callRinging() const override { return flag("callRinging") || callPhase() == "ringing"; }
    bool callNotice() const override { return flag("callNotice") || callNoticeKind().has_value(); }
    bool recordingConsentAsked() const override { return flag("recordingConsentAsked"); }
    bool recordingWaiting() const override {
        return flag("recordingWaiting") || text("recordingBytes").has_value();
    }
    int remoteDisplayRevision() const override;
    std::vector<std::string> remoteDisplayNames() const override;
    int inputResetGeneration() const override;
    QCoro::Task<void> end() override;
    void retryNow() override { record({{"op", "retryNow"}}); }
    void pageClosing() override { record({{"op", "pageClosing"}}); }
    QImage currentFrame() const override { return _frame; }
    std::optional<std::string> peerName() const override { return text("peerName"); }
    QString statusText(bool arabic) const override;
    std::optional<std::int64_t> connectedAt() const override;
    std::optional<std::string> connectionQuality() const override { return text("connectionQuality"); }
    std::optional<double> roundTripMs() const override;
    std::optional<std::string> securityCode() const override { return text("securityCode"); }
    bool control() const override { return flag("control"); }
    bool controlRequestPending() const override { return flag("controlRequestPending"); }
    bool controlRequestDenied() const override { return flag("controlRequestDenied"); }
    bool peerNotControllable() const override { return flag("peerNotControllable"); }
    std::optional<std::string> inputIssue() const override { return text("inputIssue"); }
    bool recoveringControl() const override { return flag("recoveringControl"); }
    bool canRetryNativeInput() const override { return flag("canRetryNativeInput"); }
    std::int64_t reconnectTimeLeftMs() const override;
    bool locksOnEnd() const override { return flag("locksOnEnd"); }
    std::string qualityPreset() const override;
    std::string effectiveQuality() const override;
    int remoteDisplayCount() const override;
    bool displayRequestPending() const override { return flag("displayRequestPending"); }
    bool displayRequestDenied() const override { return flag("displayRequestDenied"); }
    bool displaySwitchPending() const override { return flag("displaySwitchPending"); }
    std::optional<std::string> displayNotice() const override { return text("displayNotice"); }
    bool peerGuideVisible() const override { return flag("peerGuideVisible"); }
    std::optional<std::string> peerScreen() const override { return text("peerScreen"); }
    int receivedChatCount() const override;
    int pendingFileOffers() const override;
    bool unattended() const override { return flag("unattended"); }
    bool canBrowseFolders() const override { return flag("canBrowseFolders"); }
    std::string callPhase() const override { return text("callPhase").value_or("idle"); }
    std::optional<std::string> callNoticeKind() const override { return text("callNoticeKind"); }
    bool micMuted() const override { return flag("micMuted"); }
    bool peerMuted() const override { return flag("peerMuted"); }
    bool canCall() const override { return flag("canCall"); }
    bool peerRecording() const override { return flag("peerRecording"); }
    QByteArray recordingBytes() const override;
    bool remoteAudioMuted() const override { return flag("remoteAudioMuted"); }
    int videoWidth() const override;
    void requestControl() override;
    void clearControlRequestDenied() override;
    void clearDisplayRequestDenied() override;
    void clearLastError() override;
    void retryNativeInput() override { record({{"op", "retryNativeInput"}}); }
    void requestQuality(const std::string& preset) override;
    void requestDisplays() override;
    void switchRemoteDisplay(int index) override;
    void clearReceivedChatCount() override;
    void setMicMuted(bool muted) override;
    void dismissCallNotice() override;
    void setRemoteAudioMuted(bool muted) override;
    QCoro::Task<Json> mediaDiagnostics() override;
    QCoro::Task<void> startCall() override;
    QCoro::Task<void> hangUp() override;
    QCoro::Task<void> answerCall(bool accept) override;
    QCoro::Task<void> answerRecording(bool allow) override;
    QCoro::Task<void> discardRecording() override;
    std::vector<ChatLine> chat() const override;
    bool message(const std::string& text) override;
    std::int64_t maxFileBytes() const override;
    bool canBlockPeer() const override { return flag("canBlockPeer"); }
    bool clipboardAvailable() const override {
        return json::boolean(_values, "clipboardAvailable").value_or(true);
    }
    // The clipboard tools' facts: "clipboardSync" (an object of ClipboardSyncFacts' members by
    // name), "canSendClipboardItem", "canOfferClipboardItem", "sharedClipboardFormats",
    // "canSendCopiedFiles" and "copiedFiles" (paths, or null). The sync's operations are
    // recorded; "allowClipboard" and "setClipboardDirection" also change the facts.
    bool canSendClipboardItem() const override { return flag("canSendClipboardItem"); }
    QCoro::Task<std::string> sendClipboardItem() override;
    bool canOfferClipboardItem() const override { return flag("canOfferClipboardItem"); }
    std::vector<std::string> sharedClipboardFormats() const override;
    ClipboardSyncFacts clipboardSync() const override;
    void allowClipboard(bool on) override;
    void setClipboardDirection(const std::string& direction) override;
    QCoro::Task<void> sendCurrentClipboard(bool legacy) override;
    void requestCurrentClipboard() override;
    QCoro::Task<void> applyReceivedText() override;
    bool canSendCopiedFiles() const override { return flag("canSendCopiedFiles"); }
    QCoro::Task<std::optional<std::pair<std::vector<std::string>, bool>>> readCopiedFiles(
        std::int64_t maxFileBytes) override;
    bool canAddNote() const override { return flag("canAddNote"); }
    QCoro::Task<void> report(std::string contact, std::string details, std::string reason) override;
    QCoro::Task<void> blockPeer() override;
    QCoro::Task<void> saveNote(std::string note) override;
    // Files read "transfers" (rows by TransferRow's member names), "availableFileOffers" and
    // "folderPages" ({"TOKEN/PAGE": {"entries", "more"}}; a missing page fails). Accepting keeps
    // the sink for tests (`lastSink`) and turns the row "receiving"; cancelling turns it
    // "cancelled"; an offer adds an outgoing "offered" row.
    std::vector<TransferRow> transfers() const override;
    int availableFileOffers() const override;
    bool supportsFileClipboard() const override { return flag("supportsFileClipboard"); }
    std::string offerFile(OutgoingFile file) override;
    QCoro::Task<void> acceptFile(std::string id, std::shared_ptr<IncomingFile> sink) override;
    void cancelFile(const std::string& id) override;
    QCoro::Task<void> saveFile(std::string id) override;
    QCoro::Task<Json> requestFolder(std::string token, bool download, int page) override;
    std::shared_ptr<IncomingFile> lastSink() const { return _lastSink; }
    // A test picture as the remote video.
    void setFrame(QImage frame);

    // The waiting screen and end summary read "edgeFacts" (an object of EdgeFacts' members by
    // name; "readyToSave" a list of {"id", "name"}).
    // The host's slice reads "hostFacts" (an object of HostFacts' members by name) and
    // "hostScreens" (screen names; their ids are their positions; "hostScreensFailure", a text,
    // makes the list fail with it). Operations are recorded; "hostFailure" (a text) makes them
    // fail with it.
    HostFacts hostFacts() const override;
    QCoro::Task<std::vector<HostScreen>> hostScreens() override;
    QCoro::Task<void> share(std::optional<std::string> sourceId, bool audio) override;
    QCoro::Task<void> setControl(bool enabled) override;
    void offerControl() override;
    void allowControlClipboard(bool allowed) override;
    bool canConfigureControlClipboard() const override { return hostFacts().canConfigureControlClipboard; }
    bool controlClipboardAllowed() const override { return hostFacts().controlClipboardAllowed; }
    QCoro::Task<void> setAgentMode() override;
    void setSecretEntry(bool on) override;
    void requestRecording() override;
    QCoro::Task<void> stopRecording() override;
    QCoro::Task<void> publishFolder(std::optional<std::string> path) override;
    void respondConsent(bool allow) override;
    QCoro::Task<void> approve(bool allow, std::string agentMode = "supervised",
                              int fullMinutes = 15) override;
    EdgeFacts edgeFacts() const override;
    QCoro::Task<void> confirmSharePeer() override;
    QCoro::Task<void> reportCodeMismatch() override;
    QCoro::Task<void> answerControlRequest(bool allow) override;
    QCoro::Task<void> answerDisplayRequest(bool allow) override;
    QCoro::Task<void> allowDisplaySwitching(bool allow) override;
    QCoro::Task<void> setQuality(std::string preset) override;
    void watchLocalPreview(bool watched) override;

    void send(const Json& message) override;

    void sendKeyChord(const std::vector<std::string>& keys) override;
    bool sendText(const std::string& text) override;
    void sendSecureAttention() override;
    void toggleHostModifier(const std::string& modifier) override;
    void releaseHostModifiers() override;
    QCoro::Task<bool> sendGuardedTyping(std::optional<std::string> key,
                                        std::optional<std::string> text) override;
    // Answers the scripted "editableFocus" (null when unset) after "focusDelayMs".
    QCoro::Task<Json> requestEditableFocus() override;
    bool peerEditableFocus() const override { return flag("peerEditableFocus"); }
    bool hasHostModifierHolds() const override;
    void refreshSessionCapabilities() override { record({{"op", "refreshSessionCapabilities"}}); }
    QCoro::Task<std::string> copyToDevice() override;
    QCoro::Task<std::string> pasteToHost() override;
    QCoro::Task<std::string> applyReceivedClipboardItem() override;
    QCoro::Task<std::string> pasteOnHost() override;

Q_SIGNALS:
    void called(const nlohmann::ordered_json& call);

private:
    bool flag(const char* name) const;
    std::optional<std::string> text(const char* name) const;
    // Records the call; a scripted "failures" entry of its name makes it throw that text.
    QCoro::Task<void> scripted(Json call);
    QCoro::Task<std::string> clipboardAction(std::string op);
    QCoro::Task<void> hostAction(Json call);
    void setTransferState(const std::string& id, const std::string& state);
    std::shared_ptr<IncomingFile> _lastSink;
    Json _values;
    std::vector<Json> _calls;
    QImage _frame;
};

}  // namespace zorv
