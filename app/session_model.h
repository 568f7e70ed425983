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

#include <QImage>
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

namespace zorv {

class RemoteSession;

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
    virtual std::vector<HostScreen> hostScreens() const { return {}; }
    // Starts or replaces the capture (none: the whole-screen default).
    virtual QCoro::Task<void> share(std::optional<std::string> sourceId, bool audio);
    virtual QCoro::Task<void> setControl(bool enabled);
    virtual void offerControl() {}
    // Answers a pending consent (ignored when none is pending).
    virtual void respondConsent(bool) {}
    // Decides a join request.
    virtual QCoro::Task<void> approve(bool allow);
    virtual QCoro::Task<void> confirmSharePeer();
    virtual QCoro::Task<void> reportCodeMismatch();
    virtual QCoro::Task<void> answerControlRequest(bool allow);
    virtual QCoro::Task<void> answerDisplayRequest(bool allow);
    virtual QCoro::Task<void> allowDisplaySwitching(bool allow);
    virtual QCoro::Task<void> setQuality(std::string preset);
    // The host's own capture in `currentFrame()` (announced by `frameArrived`) while watched.
    virtual void watchLocalPreview(bool) {}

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
    bool callRinging() const override { return false; }
    bool callNotice() const override { return false; }
    bool recordingConsentAsked() const override { return false; }
    bool recordingWaiting() const override { return false; }
    int remoteDisplayRevision() const override { return 0; }
    std::vector<std::string> remoteDisplayNames() const override { return {}; }
    int inputResetGeneration() const override { return 0; }
    QCoro::Task<void> end() override;
    void retryNow() override;
    void pageClosing() override;
    QImage currentFrame() const override;

    HostFacts hostFacts() const override;
    std::vector<HostScreen> hostScreens() const override;
    QCoro::Task<void> share(std::optional<std::string> sourceId, bool audio) override;
    QCoro::Task<void> setControl(bool enabled) override;
    void offerControl() override;
    void respondConsent(bool allow) override;
    QCoro::Task<void> approve(bool allow) override;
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
    bool callRinging() const override { return flag("callRinging"); }
    bool callNotice() const override { return flag("callNotice"); }
    bool recordingConsentAsked() const override { return flag("recordingConsentAsked"); }
    bool recordingWaiting() const override { return flag("recordingWaiting"); }
    int remoteDisplayRevision() const override;
    std::vector<std::string> remoteDisplayNames() const override;
    int inputResetGeneration() const override;
    QCoro::Task<void> end() override;
    void retryNow() override { record({{"op", "retryNow"}}); }
    void pageClosing() override { record({{"op", "pageClosing"}}); }
    QImage currentFrame() const override { return _frame; }
    // A test picture as the remote video.
    void setFrame(QImage frame);

    // The host's slice reads "hostFacts" (an object of HostFacts' members by name) and
    // "hostScreens" (screen names; their ids are their positions). Operations are recorded;
    // "hostFailure" (a text) makes them fail with it.
    HostFacts hostFacts() const override;
    std::vector<HostScreen> hostScreens() const override;
    QCoro::Task<void> share(std::optional<std::string> sourceId, bool audio) override;
    QCoro::Task<void> setControl(bool enabled) override;
    void offerControl() override;
    void respondConsent(bool allow) override;
    QCoro::Task<void> approve(bool allow) override;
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
    QCoro::Task<std::string> copyToDevice() override;
    QCoro::Task<std::string> pasteToHost() override;
    QCoro::Task<std::string> applyReceivedClipboardItem() override;
    QCoro::Task<std::string> pasteOnHost() override;

Q_SIGNALS:
    void called(const nlohmann::ordered_json& call);

private:
    bool flag(const char* name) const;
    QCoro::Task<std::string> clipboardAction(std::string op);
    QCoro::Task<void> hostAction(Json call);
    Json _values;
    std::vector<Json> _calls;
    QImage _frame;
};

}  // namespace zorv
