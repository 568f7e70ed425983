// The host's slice of the session model: what the sharing screens read of a live session and
// a scripted one, and the operations they act through.
#include <QGuiApplication>

#include "app/api.h"
#include "app/async.h"
#include "app/file_transfer.h"
#include "app/remote_session.h"
#include "app/session_model.h"
#include "app/session_clipboard_actions.h"
#include "app/session_interactions.h"
#include "app/session_quality.h"
#include "common/json.h"
#include "webrtc/media.h"
#include "webrtc/video_renderer.h"

namespace zorv {

namespace {

// A QCoro task starts running as soon as it is called, so this one is already finished when it is
// returned, and awaiting it does not suspend.
QCoro::Task<void> nothing() {
    co_return;
}

}  // namespace

// ---- defaults: a model without the host's slice does nothing ----

QCoro::Task<std::vector<HostScreen>> SessionModel::hostScreens() {
    // A model with no screens to offer gives an empty list rather than an error.
    co_return std::vector<HostScreen>{};
}
// The defaults from here on ignore their arguments and hand back a finished task, so a caller can
// await them on any model and cannot tell from the result that nothing was done.
QCoro::Task<void> SessionModel::share(std::optional<std::string>, bool) {
    return nothing();
}
QCoro::Task<void> SessionModel::setControl(bool) {
    return nothing();
}
QCoro::Task<void> SessionModel::confirmSharePeer() {
    return nothing();
}
QCoro::Task<void> SessionModel::reportCodeMismatch() {
    return nothing();
}
QCoro::Task<void> SessionModel::answerControlRequest(bool) {
    return nothing();
}
QCoro::Task<void> SessionModel::answerDisplayRequest(bool) {
    return nothing();
}
QCoro::Task<void> SessionModel::allowDisplaySwitching(bool) {
    return nothing();
}
QCoro::Task<void> SessionModel::setQuality(std::string) {
    return nothing();
}
QCoro::Task<void> SessionModel::approve(bool, std::string, int) {
    return nothing();
}
QCoro::Task<void> SessionModel::setAgentMode() {
    return nothing();
}
QCoro::Task<void> SessionModel::stopRecording() {
    return nothing();
}
QCoro::Task<void> SessionModel::publishFolder(std::optional<std::string>) {
    // Unlike the other defaults this one fails, so the caller learns that no folder was published.
    // The co_return after the throw is never reached but makes the function a coroutine: the
    // exception is stored in the task and surfaces at the co_await, not at the call.
    throw std::runtime_error("Folders are not available in this session.");
    co_return;
}


// ---- the live session ----

HostFacts RemoteSessionModel::hostFacts() const {
    HostFacts f;
    const RemoteSession* s = session();
    // With no session, or one in which this side is not the host, the sharing screens get default
    // facts, in which nobody asks.
    if (!s || !s->host) {
        return f;
    }
    f.peerName = s->peerName;
    f.status = s->status;
    f.control = s->control;
    f.controlRequested = s->controlRequested;
    // The clipboard under control, for the request card and the clipboard tools.
    f.canConfigureControlClipboard = canConfigureControlClipboard();
    f.offersControlCopy = s->canOfferControlCopy();
    f.controlClipboardAllowed = controlClipboardAllowed();
    f.captureControllable = s->captureControllable;
    // Stays unset until a quality is known, so a reader can tell "not measured" from a named
    // level.
    if (s->connectionQuality) {
        f.connectionQuality = std::string(connectionQualityName(*s->connectionQuality));
    }
    f.hasVerification = s->verification != nullptr;
    f.securityCode = s->securityCode();
    f.codeConfirmed = s->codeConfirmed();
    f.recording = s->recording;
    f.unattended = s->unattended;
    f.requesterVerified = s->requesterVerified;
    f.displayRequested = s->displayRequested;
    f.displaySwitchAllowed = s->displaySwitchAllowed();
    f.qualityPreset = s->qualityPreset;
    // An absent text becomes an empty one here and in the similar lines below. The pages test
    // these with empty() and leave such parts out.
    f.technicianName = s->technicianName.value_or("");
    f.technicianWorkspace = s->technicianWorkspace.value_or("");
    f.technicianEmailDomain = s->technicianEmailDomain.value_or("");
    f.code = s->code.value_or("");
    f.passcode = s->passcode.value_or("");
    f.serverBase = s->api.baseAddress;
    // Copied as an optional, not flattened to "", because the invitation page takes its presence
    // as the sign that somebody is asking. An empty name and no name mean different things.
    f.requesterName = s->requesterName;
    // Passed on next to the name so that the page can tell two requests from the same person
    // apart.
    f.requestSerial = s->requestSerial;
    f.requesterWorkspace = s->requesterWorkspace.value_or("");
    f.requesterEmailDomain = s->requesterEmailDomain.value_or("");
    if (s->peerSignal) {
        f.peerSignal = *s->peerSignal;
    }
    // Only a participant makes this an agent's request. Without one f.agent stays empty, and the
    // invitation page treats the requester as a person and offers no mode choice.
    if (s->participant) {
        f.agent = AgentRequest{s->participant->agent, s->participant->onBehalfOf,
                               s->participant->requestedMode};
        f.agentFull = s->agentFullControl();
        f.agentFullLeftMs = s->agentFullTimeLeft();
        f.agentModeUnconfirmed = s->agentModeUnconfirmed;
    }
    f.secretEntry = s->secretEntry;
    f.sharedFolder = s->sharedFolder != nullptr;
    f.recordingRequestPending = s->recordingRequestPending;
    // Tests whether a byte count is present, not its size, so a recording of 0 bytes would count
    // as waiting too.
    f.recordingWaits = s->recordingBytes.has_value();
    f.canConfigureControlClipboard = canConfigureControlClipboard();
    f.controlClipboardAllowed = controlClipboardAllowed();
    f.offersControlCopy = f.canConfigureControlClipboard && s->actions().clipboardActions().offersControlCopy();
    return f;
}

EdgeFacts RemoteSessionModel::edgeFacts() const {
    EdgeFacts f;
    const RemoteSession* s = session();
    // Needs only a session. hostFacts() also asks for the host's role, but these facts are given
    // for either side.
    if (!s) {
        return f;
    }
    f.code = s->code.value_or("");
    f.codeExpires = s->codeExpires;
    f.requesterName = s->requesterName;
    f.peerName = s->peerName;
    f.approved = s->approved;
    f.securityCode = s->securityCode();
    f.serverBase = s->api.baseAddress;
    f.verificationFailed = s->verificationFailed;
    f.status = s->status;
    f.connectedAt = s->connectedAt;
    f.endedAt = s->endedAt;
    for (const auto& t : s->transfers) {
        // Empty entries are skipped, and the state must match this text exactly. Just the id and
        // name are copied, so the result holds no pointer into the session's transfers.
        if (t && t->state == "ready to save") {
            f.readyToSave.push_back(SavableFile{t->id, t->name});
        }
    }
    return f;
}


QCoro::Task<std::vector<HostScreen>> RemoteSessionModel::hostScreens() {
    std::vector<HostScreen> out;
    // The list comes from a static call, so screens can be offered with no session present. The id
    // becomes a std::string here and is turned back in share(), so it has to survive that round
    // trip.
    for (const webrtc::ScreenSource& source : RemoteSession::screens()) {
        out.push_back(HostScreen{source.id.toStdString(), source.name, source.thumbnail});
    }
    co_return out;
}

QCoro::Task<void> RemoteSessionModel::share(std::optional<std::string> sourceId, bool audio) {
    // The coroutines here hold the session in a QPointer, which turns null if the session is
    // destroyed. None of them touches it again after its co_await.
    QPointer<RemoteSession> s = session();
    if (!s) {
        co_return;
    }
    // The engine reads the screen's place as it is now; the id names it.
    std::optional<webrtc::ScreenSource> source;
    // Without an id the source stays empty, and no particular screen is named to the session. With
    // one, only the id is filled in.
    if (sourceId) {
        webrtc::ScreenSource named;
        named.id = QString::fromStdString(*sourceId);
        source = named;
    }
    // A named local lives in the coroutine's frame until the await below has finished, so it would
    // stay valid even if it were taken by reference.
    const RemoteSession::CaptureCheck always;
    co_await s->share(always, audio, 30, source);
}

QCoro::Task<void> RemoteSessionModel::setControl(bool enabled) {
    // With no session the task finishes normally. Callers of this and the similar operations below
    // get no error and cannot tell it from success.
    if (QPointer<RemoteSession> s = session()) {
        co_await s->setControl(enabled);
    }
}

void RemoteSessionModel::respondConsent(bool allow) {
    // A plain pointer is enough in this and the other methods that are not coroutines: nothing can
    // suspend between the check and the call.
    if (RemoteSession* s = session()) {
        s->respondConsent(allow);
    }
}

QCoro::Task<void> RemoteSessionModel::approve(bool allow, std::string agentMode, int fullMinutes) {
    if (QPointer<RemoteSession> s = session()) {
        // Moved into a local of the coroutine's frame, so the text lasts until the session's
        // approve() has finished, however often that suspends. setQuality() and publishFolder() do
        // the same.
        const std::string mode = std::move(agentMode);
        co_await s->approve(allow, mode, fullMinutes);
    }
}

QCoro::Task<void> RemoteSessionModel::setAgentMode() {
    if (QPointer<RemoteSession> s = session()) {
        co_await s->setAgentMode();
    }
}

QCoro::Task<void> RemoteSessionModel::publishFolder(std::optional<std::string> path) {
    if (QPointer<RemoteSession> s = session()) {
        // The optional is passed on as it came. No path and an empty path remain different values
        // for the session.
        const std::optional<std::string> folder = std::move(path);
        co_await s->publishFolder(folder);
    }
}

void RemoteSessionModel::setSecretEntry(bool on) {
    if (RemoteSession* s = session()) {
        s->setSecretEntry(on);
    }
}

void RemoteSessionModel::requestRecording() {
    if (RemoteSession* s = session()) {
        s->requestRecording();
    }
}

QCoro::Task<void> RemoteSessionModel::stopRecording() {
    if (QPointer<RemoteSession> s = session()) {
        co_await s->stopRecording();
    }
}

void RemoteSessionModel::offerControl() {
    if (RemoteSession* s = session()) {
        s->offerControl();
    }
}

QCoro::Task<void> RemoteSessionModel::confirmSharePeer() {
    if (QPointer<RemoteSession> s = session()) {
        co_await s->confirmSharePeer();
    }
}

QCoro::Task<void> RemoteSessionModel::reportCodeMismatch() {
    if (QPointer<RemoteSession> s = session()) {
        co_await s->reportCodeMismatch();
    }
}

QCoro::Task<void> RemoteSessionModel::answerControlRequest(bool allow) {
    if (QPointer<RemoteSession> s = session()) {
        co_await s->answerControlRequest(allow);
    }
}

QCoro::Task<void> RemoteSessionModel::answerDisplayRequest(bool allow) {
    if (QPointer<RemoteSession> s = session()) {
        co_await s->answerDisplayRequest(allow);
    }
}

QCoro::Task<void> RemoteSessionModel::allowDisplaySwitching(bool allow) {
    if (QPointer<RemoteSession> s = session()) {
        co_await s->allowDisplaySwitching(allow);
    }
}

QCoro::Task<void> RemoteSessionModel::setQuality(std::string preset) {
    if (QPointer<RemoteSession> s = session()) {
        const std::string value = std::move(preset);
        co_await s->setQuality(value);
    }
}

void RemoteSessionModel::watchLocalPreview(bool watched) {
    RemoteSession* s = session();
    // Two things may be missing, the session and its renderer. In either case there is no preview
    // to watch and the call does nothing.
    if (webrtc::VideoRenderer* renderer = s ? s->renderer() : nullptr) {
        renderer->setLocalWatched(watched);
    }
}

// ---- the scripted session ----

HostFacts FakeSessionModel::hostFacts() const {
    HostFacts f;
    // A script without a "hostFacts" object gets plain default facts. The fallbacks below, such as
    // the status "Connected", apply only once the object exists, even if it is empty.
    const Json* v = json::field(_values, "hostFacts");
    if (!v || !v->is_object()) {
        return f;
    }
    // A flag the script leaves out reads as false. The few that default to true are read without
    // this helper.
    auto flagOf = [v](const char* name) { return json::boolean(*v, name).value_or(false); };
    f.peerName = json::string(*v, "peerName");
    f.status = json::string(*v, "status").value_or("Connected");
    f.control = flagOf("control");
    f.controlRequested = flagOf("controlRequested");
    // True unless the script says otherwise, like hasVerification and controlClipboardAllowed
    // below. A script has to write false to show the restricted case.
    f.captureControllable = json::boolean(*v, "captureControllable").value_or(true);
    f.connectionQuality = json::string(*v, "connectionQuality");
    f.hasVerification = json::boolean(*v, "hasVerification").value_or(true);
    f.securityCode = json::string(*v, "securityCode");
    f.codeConfirmed = flagOf("codeConfirmed");
    f.recording = flagOf("recording");
    f.unattended = flagOf("unattended");
    f.requesterVerified = flagOf("requesterVerified");
    f.displayRequested = flagOf("displayRequested");
    f.displaySwitchAllowed = flagOf("displaySwitchAllowed");
    f.qualityPreset = json::string(*v, "qualityPreset").value_or("Auto");
    f.technicianName = json::string(*v, "technicianName").value_or("");
    f.technicianWorkspace = json::string(*v, "technicianWorkspace").value_or("");
    f.technicianEmailDomain = json::string(*v, "technicianEmailDomain").value_or("");
    f.code = json::string(*v, "code").value_or("");
    f.passcode = json::string(*v, "passcode").value_or("");
    f.serverBase = json::string(*v, "serverBase").value_or("");
    // Left unset when the script has no such key, so the invitation card shows no request; "" in
    // the script means a request without a name.
    f.requesterName = json::string(*v, "requesterName");
    // The default 0 differs from the page's starting value of -1, so the first scripted request
    // gets its countdown. To play a second request a script must change this number; a new name
    // alone does not restart the wait.
    f.requestSerial = int(json::integer(*v, "requestSerial").value_or(0));
    f.requesterWorkspace = json::string(*v, "requesterWorkspace").value_or("");
    f.requesterEmailDomain = json::string(*v, "requesterEmailDomain").value_or("");
    // The agent's flags are read whether or not the script has an "agent" object, while the live
    // session fills them only with a participant.
    f.agentFull = flagOf("agentFull");
    f.agentFullLeftMs = json::integer(*v, "agentFullLeftMs").value_or(0);
    f.agentModeUnconfirmed = flagOf("agentModeUnconfirmed");
    f.secretEntry = flagOf("secretEntry");
    f.sharedFolder = flagOf("sharedFolder");
    f.recordingRequestPending = flagOf("recordingRequestPending");
    f.recordingWaits = flagOf("recordingWaits");
    f.canConfigureControlClipboard = flagOf("canConfigureControlClipboard");
    f.offersControlCopy = flagOf("offersControlCopy");
    f.controlClipboardAllowed = json::boolean(*v, "controlClipboardAllowed").value_or(true);
    // Handed over as it stands in the script, with no check of its shape.
    if (const Json* signal = json::field(*v, "peerSignal")) {
        f.peerSignal = *signal;
    }
    // Anything but an object counts as no agent. An empty object is enough for one: its names are
    // then empty and its requested mode is "supervised".
    if (const Json* agent = json::field(*v, "agent"); agent && agent->is_object()) {
        f.agent = AgentRequest{json::string(*agent, "agent").value_or(""),
                               json::string(*agent, "onBehalfOf").value_or(""),
                               json::string(*agent, "requestedMode").value_or("supervised")};
    }
    return f;
}

EdgeFacts FakeSessionModel::edgeFacts() const {
    EdgeFacts f;
    const Json* v = json::field(_values, "edgeFacts");
    // As in hostFacts(), a missing object gives default facts, and the fallback "Ended" needs at
    // least an empty object.
    if (!v || !v->is_object()) {
        return f;
    }
    f.code = json::string(*v, "code").value_or("");
    // A time the script leaves out stays unset rather than becoming 0, so it cannot be mistaken
    // for a real moment.
    f.codeExpires = json::integer(*v, "codeExpires");
    f.requesterName = json::string(*v, "requesterName");
    f.peerName = json::string(*v, "peerName");
    f.approved = json::boolean(*v, "approved").value_or(false);
    f.securityCode = json::string(*v, "securityCode");
    f.serverBase = json::string(*v, "serverBase").value_or("");
    f.verificationFailed = json::boolean(*v, "verificationFailed").value_or(false);
    f.status = json::string(*v, "status").value_or("Ended");
    f.connectedAt = json::integer(*v, "connectedAt");
    f.endedAt = json::integer(*v, "endedAt");
    if (const Json* files = json::array(*v, "readyToSave")) {
        for (const Json& file : *files) {
            // An entry without an id or a name is still listed, with empty text in its place, so
            // the list is as long as the script's.
            f.readyToSave.push_back(SavableFile{json::string(file, "id").value_or(""),
                                                json::string(file, "name").value_or("")});
        }
    }
    return f;
}


QCoro::Task<std::vector<HostScreen>> FakeSessionModel::hostScreens() {
    QPointer<FakeSessionModel> self = this;
    // With no delay, or one of 0 or less, the coroutine does not suspend here and the result is
    // ready at once.
    if (const auto delay = json::integer(_values, "hostDelayMs"); delay && *delay > 0) {
        co_await async::sleep(*delay);
    }
    // The model may have been destroyed during the sleep. This has to come before the next read of
    // _values, which belongs to it.
    if (!self) {
        co_return std::vector<HostScreen>{};
    }
    // A scripted failure wins over a scripted list: with both present the caller gets the
    // exception when it awaits the task.
    if (const auto failure = json::string(_values, "hostScreensFailure")) {
        throw std::runtime_error(*failure);
    }
    std::vector<HostScreen> out;
    if (const Json* names = json::array(_values, "hostScreens")) {
        for (std::size_t i = 0; i < names->size(); ++i) {
            // The position serves as the id, so two screens with the same name stay distinct: the
            // first is "0", the second "1". The thumbnail is left empty.
            out.push_back(HostScreen{std::to_string(i),
                                     QString::fromStdString((*names)[i].get<std::string>()), {}});
        }
    }
    co_return out;
}

QCoro::Task<void> FakeSessionModel::hostAction(Json call) {
    // The shared path of the scripted operations that return a task. The call is recorded before
    // any delay or failure, and since QCoro runs a task up to its first suspension straight away,
    // the record exists as soon as the operation has been called, even if it fails later.
    record(call);
    QPointer<FakeSessionModel> self = this;
    if (const auto delay = json::integer(_values, "hostDelayMs"); delay && *delay > 0) {
        co_await async::sleep(*delay);
    }
    // After a delay the model may be gone. The action then ends quietly, and even a scripted
    // failure is not raised, since reading it would need the model.
    if (!self) {
        co_return;
    }
    // One setting for all the actions that come through here: while it is present, each of them
    // fails with this text.
    if (const auto failure = json::string(_values, "hostFailure")) {
        throw std::runtime_error(*failure);
    }
    co_return;
}

QCoro::Task<void> FakeSessionModel::share(std::optional<std::string> sourceId, bool audio) {
    Json call{{"op", "share"}};
    // No chosen screen is recorded as null instead of being left out, so the record shows that
    // share() was called without one.
    call["sourceId"] = sourceId ? Json(*sourceId) : Json(nullptr);
    call["audio"] = audio;
    co_await hostAction(std::move(call));
}
QCoro::Task<void> FakeSessionModel::setControl(bool enabled) {
    Json call{{"op", "setControl"}, {"enabled", enabled}};
    co_await hostAction(std::move(call));
}
void FakeSessionModel::respondConsent(bool allow) {
    // Only recorded. The operations that return no task skip hostAction(), so the scripted delay
    // and failure do not touch them.
    record({{"op", "respondConsent"}, {"allow", allow}});
}
QCoro::Task<void> FakeSessionModel::approve(bool allow, std::string agentMode, int fullMinutes) {
    Json call{{"op", "approve"}, {"allow", allow}};
    // Mode and minutes are recorded only when the script has an agent, as the invitation page
    // chooses them only then. Approving a person gives just "op" and "allow", even though the
    // parameters hold values.
    if (hostFacts().agent) {
        call["agentMode"] = agentMode;
        call["fullMinutes"] = fullMinutes;
    }
    co_await hostAction(std::move(call));
}
void FakeSessionModel::offerControl() {
    record({{"op", "offerControl"}});
}
QCoro::Task<void> FakeSessionModel::setAgentMode() {
    Json call{{"op", "setAgentMode"}};
    co_await hostAction(std::move(call));
}
QCoro::Task<void> FakeSessionModel::publishFolder(std::optional<std::string> path) {
    Json call{{"op", "publishFolder"}};
    // null stands for no path, which keeps it apart from an empty one in the record.
    call["path"] = path ? Json(*path) : Json(nullptr);
    co_await hostAction(std::move(call));
}
void FakeSessionModel::setSecretEntry(bool on) {
    record({{"op", "setSecretEntry"}, {"on", on}});
}
void FakeSessionModel::requestRecording() {
    record({{"op", "requestRecording"}});
}
QCoro::Task<void> FakeSessionModel::stopRecording() {
    Json call{{"op", "stopRecording"}};
    co_await hostAction(std::move(call));
}
void FakeSessionModel::allowControlClipboard(bool allowed) {
    record({{"op", "allowControlClipboard"}, {"allowed", allowed}});
}
QCoro::Task<void> FakeSessionModel::confirmSharePeer() {
    // An operation without arguments is recorded by its name alone. It still goes through
    // hostAction(), so it can be delayed or made to fail.
    Json call{{"op", "confirmSharePeer"}};
    co_await hostAction(std::move(call));
}
QCoro::Task<void> FakeSessionModel::reportCodeMismatch() {
    Json call{{"op", "reportCodeMismatch"}};
    co_await hostAction(std::move(call));
}
QCoro::Task<void> FakeSessionModel::answerControlRequest(bool allow) {
    Json call{{"op", "answerControlRequest"}, {"allow", allow}};
    co_await hostAction(std::move(call));
}
QCoro::Task<void> FakeSessionModel::answerDisplayRequest(bool allow) {
    Json call{{"op", "answerDisplayRequest"}, {"allow", allow}};
    co_await hostAction(std::move(call));
}
QCoro::Task<void> FakeSessionModel::allowDisplaySwitching(bool allow) {
    Json call{{"op", "allowDisplaySwitching"}, {"allow", allow}};
    co_await hostAction(std::move(call));
}
// The scripted session's picture is the one `setFrame` gives; there is nothing to start.
void FakeSessionModel::watchLocalPreview(bool) {}

QCoro::Task<void> FakeSessionModel::setQuality(std::string preset) {
    // The preset is recorded as given, with no check. hostFacts() goes on reporting the script's
    // own "qualityPreset", because recording a call does not alter the facts.
    Json call{{"op", "setQuality"}, {"preset", preset}};
    co_await hostAction(std::move(call));
}

}  // namespace zorv
