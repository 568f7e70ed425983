// The host's screen share and the display protocol: opening and replacing the capture with its
// rollback, the capture pause, publishing the capture on the peer one change at a time, the
// permission to switch displays, the host's handling of a viewer's switch and the viewer's side.
//
// Source ids are the screens' indices, as the program's "selectDisplay" and "displayIdentity"
// read them. Removing a screen renumbers the later ones, so every switch re-reads the identity
// of the approved displays before it captures one.
#include <QGuiApplication>
#include <QScreen>

#include "app/native.h"
#include "app/remote_session.h"
#include "app/session_interactions.h"
#include "common/json.h"
#include "webrtc/video_renderer.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// The first three texts, and no others, are thrown by _captureChange. kInvalidated and kOneDisplay
// explain a lost or failed permission on the host, and the last three are notices shown on the
// viewer.
constexpr const char* kLayoutChanged = "Display permission or layout changed.";
constexpr const char* kNotGranted = "Screen sharing was not granted.";
constexpr const char* kRecording = "Stop the recording before changing displays.";
constexpr const char* kInvalidated =
    "The display layout changed. Allow display switching again to continue.";
constexpr const char* kOneDisplay = "Connect another supported display before allowing switching.";
constexpr const char* kSwitchFailed = "The host could not change displays.";
constexpr const char* kNotControllable = "This display can be seen but not controlled.";
constexpr const char* kSwitchSlow = "Display change is taking longer than expected.";

// Trimmed of every kind of blank a peer may send, not only ASCII ones (a no-break or an
// ideographic space around a name is no part of it).
std::string trimmedText(const std::string& text) {
    return QString::fromStdString(text).trimmed().toStdString();
}

// Screen sources without thumbnails: approval and switching only need ids and names.
QList<webrtc::ScreenSource> plainSources() {
    return webrtc::screenSources(QSize());
}

std::optional<std::int64_t> integerOf(const Json& message, const char* key) {
    return json::integer(message, key);
}

}  // namespace

// ---- names ----

std::vector<std::string> RemoteSession::displayNames(const Json* names, int count) {
    // Returns exactly count names. With count 3, the list ["Left", "", 5] gives "Left", "2" and
    // "3", since a blank or non-string entry is replaced by its position counted from 1.
    std::vector<std::string> out;
    // A list of another length is ignored as a whole, because its names could not be assigned to
    // displays with certainty.
    const bool listed = names && names->is_array() && int(names->size()) == count;
    for (int i = 0; i < count; ++i) {
        std::string name;
        if (listed && (*names)[std::size_t(i)].is_string()) {
            name = trimmedText((*names)[std::size_t(i)].get<std::string>());
            // An overlong name is replaced by its number instead of being cut.
            if (QString::fromStdString(name).size() > kMaxDisplayName)
                name.clear();
        }
        out.push_back(name.empty() ? std::to_string(i + 1) : name);
    }
    return out;
}

// ---- sources ----

QList<webrtc::ScreenSource> RemoteSession::screens() {
    return webrtc::screenSources(QSize(320, 180));
}

bool RemoteSession::displaySwitchAllowed() const {
    // The policy is asked anew on every call, so permission can lapse while the approved list is
    // still filled. Without a policy, two approved displays are enough.
    return approvedDisplays.size() >= 2 && (!displayPolicyIsCurrent || displayPolicyIsCurrent());
}

// ---- sharing ----

QCoro::Task<void> RemoteSession::share(CaptureCheck allowCapture, bool audio, int fps,
                                       std::optional<webrtc::ScreenSource> source) {
    // A call that is refused here, also because another change is running, returns without an
    // error. A caller has to look at captureSourceId afterwards to learn whether the capture
    // changed, as _switchDisplay does.
    if (!host || !approved || ended || terminal() || shareBusy)
        co_return;
    // Set before the first await, so a second call made while this one is suspended finds it.
    shareBusy = true;
    _invalidateInteractions();
    auto alive = guard_.watch();
    try {
        co_await _captureChange(std::move(allowCapture), audio, fps, std::move(source));
    } catch (...) {
        // The flag has to be cleared on failure too, or no later change could start. The exception
        // still goes on to the caller.
        if (alive)
            shareBusy = false;
        throw;
    }
    if (alive)
        shareBusy = false;
}

QCoro::Task<void> RemoteSession::_captureChange(CaptureCheck allowCapture, bool audio, int fps,
                                                std::optional<webrtc::ScreenSource> source) {
    if (recording)
        throw std::logic_error(kRecording);
    auto alive = guard_.watch();
    // Asked here before anything is opened, and again after the awaits below, because the layout
    // can change while they run.
    if (allowCapture) {
        const bool allowed = co_await allowCapture();
        if (!alive)
            co_return;
        if (!allowed)
            throw std::logic_error(kLayoutChanged);
    }
    lastError.reset();

    // Opening: the named screen as it is now, the test picture or the whole-screen default.
    std::optional<webrtc::TrackSource> video;
    bool isDisplay = false;
    if (source) {
        // The caller's source serves only for its id. Size and position come from the current
        // list, and a screen that has vanished leaves video empty, which ends in kNotGranted.
        for (const webrtc::ScreenSource& now : plainSources())
            if (now.id == source->id) {
                // The host service's display comes as shared frames, not from the X server.
                video = now.shared ? webrtc::TrackSource::sharedFrames(now.geometry.size(), fps)
                                   : webrtc::TrackSource::display(now.geometry, fps);
                isDisplay = true;
            }
    } else if (testCapture) {
        // The test picture is no display, so isDisplay stays false and the capture cannot be
        // controlled.
        video = *testCapture;
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // The default has no source id, so it too is shared for viewing only, as
        // captureControllable below requires one.
        video = webrtc::TrackSource::display(screen->geometry(), fps);
        isDisplay = true;
    }
    if (!video)
        throw std::runtime_error(kNotGranted);
    // The new tracks are made beside the running ones, so a failure further down leaves the
    // present share untouched. The session is their parent until they are deleted.
    std::vector<QPointer<webrtc::MediaTrack>> stream;
    stream.push_back(new webrtc::MediaTrack(*video, this));
    if (audio)
        stream.push_back(new webrtc::MediaTrack(webrtc::TrackSource::microphone(), this));
    const bool hadCapture = !captureStream.empty();
    const std::optional<std::string> sourceId =
        source ? std::optional<std::string>(source->id.toStdString()) : std::nullopt;

    bool controllable = false;
    try {
        // Control goes off before the native program is pointed at another display, so input is
        // not applied halfway through the change.
        if (control || controlWanted) {
            // The change's own turn-off is no revocation: a switch may turn control back on.
            ++captureControlOffs_;
            co_await setControl(false);
        }
        if (!alive)
            co_return;
        // Named, not a temporary: GCC 12 destroys a temporary coroutine argument twice.
        const std::optional<std::string> asked = isDisplay ? sourceId : std::nullopt;
        // For a picture that is not a display the program is given no id.
        controllable = co_await _configureCapture(asked);
        if (!alive)
            co_return;
        bool stillAllowed = true;
        if (allowCapture && !ended && !terminal()) {
            stillAllowed = co_await allowCapture();
            if (!alive)
                co_return;
        }
        // The awaits above may have outlasted the session or the permission. Nothing of the
        // current capture has been replaced yet, so throwing still leaves it intact.
        if (ended || terminal() || !stillAllowed)
            throw std::logic_error(kLayoutChanged);
    } catch (...) {
        // With the session gone its child tracks have gone too, so there is nothing to delete and
        // no member may be touched.
        if (!alive)
            throw;
        for (auto& track : stream)
            delete track.data();
        // With no earlier capture there is no display to go back to.
        if (!ended && !terminal() && hadCapture) {
            // The program goes back to the display still shared.
            auto restore = [](RemoteSession* self,
                              std::optional<std::string> old) -> QCoro::Task<void> {
                auto alive = self->guard_.watch();
                bool back = false;
                try {
                    back = co_await NativeHost::configureCapture(old);
                } catch (...) {
                }
                if (alive) {
                    // If the program could not return to the old display, back is still false and
                    // the share goes on as viewing only.
                    self->captureControllable = back;
                    self->_notify();
                }
            };
            const std::optional<std::string> old =
                captureIsDisplay_ ? captureSourceId : std::nullopt;
            async::spawn(restore(this, old), "display rollback");
        }
        throw;
    }

    // Three things are needed: the program's agreement, a real display and a named source.
    captureControllable = controllable && isDisplay && sourceId.has_value();
    // The old tracks are kept until the senders and the preview have moved; deleting them here
    // would pull them from under both.
    std::vector<QPointer<webrtc::MediaTrack>> old = std::move(captureStream);
    captureStream = std::move(stream);
    ++captureGeneration_;
    captureIsDisplay_ = isDisplay;
    // Runs before the new tracks are published, so a pause that is in force, such as a secret
    // being entered, holds for them as well.
    _updateCapturePause();
    captureSourceId = sourceId;
    layoutChanged();
    captureAudio = audio;
    captureFrameRate = fps;

    // This is the path for a running connection whose capture is replaced. Without a peer, the
    // offer further down starts the connection instead.
    if (peer && hadCapture) {
        co_await _publishCapture();
        if (!alive)
            co_return;
        try {
            // Under the automatic preset the governor's present level is used, so the new capture
            // continues at the level already reached.
            const std::string level =
                qualityPreset == kQualityAuto ? qualityGovernor.level : qualityPreset;
            // A failure here is ignored: the display has changed already, and a missed quality
            // setting is no reason to report the change as failed.
            co_await _applyQuality(level);
        } catch (...) {
        }
        if (!alive)
            co_return;
    }
    // The host's own preview follows the new capture.
    if (rendererReady && renderer_) {
        // The first video track is shown; if there were none, the preview would be given null.
        webrtc::MediaTrack* shown = nullptr;
        for (auto& track : captureStream)
            if (track && track->kind() == webrtc::MediaKind::Video && !shown)
                shown = track;
        renderer_->setLocalTrack(shown);
    }
    // The senders moved to the new tracks; the old ones go once nothing points at them.
    for (auto& track : old)
        if (track)
            track->deleteLater();
    if (!peer && !ended && !terminal())
        co_await _offer();
    if (!alive)
        co_return;
    // Comes after captureSourceId is set, so the "selected" index that goes out names the new
    // display.
    _announceDisplays();
    _announceShare();
    _notify();
}

// Without the native program (a host that only shows its screen, such as a Linux host started
// without input) the display is shared for viewing: it is simply not controllable. Any other
// failure of the program stops the change.
QCoro::Task<bool> RemoteSession::_configureCapture(std::optional<std::string> sourceId) {
    try {
        co_return co_await NativeHost::configureCapture(std::move(sourceId));
    } catch (const NativeMethodMissing&) {
        co_return false;
    }
}

void RemoteSession::layoutChanged() {
    ++layoutGeneration;
    // What the viewer aimed at no longer holds; the native side may offer something else now.
    actions().invalidate();
    actions().refreshNativeCapabilities();
}

// ---- the capture pause ----

bool RemoteSession::_capturePaused() const {
    // Either reason is enough, and the pause ends only when both are gone. An unavailable desktop
    // matters only on hosts that watch for it.
    return secretEntry || (_watchesWindowsDesktop() && desktopAvailable == false);
}

void RemoteSession::_updateCapturePause() {
    // Covers all tracks of the stream, so the microphone pauses with the picture. It can be called
    // at any time, since tracks already in the right state are left alone.
    const bool on = !_capturePaused();
    for (auto& track : captureStream)
        if (track && track->enabled() != on)
            track->setEnabled(on);
}

void RemoteSession::setSecretEntry(bool on) {
    // Setting the same state again does nothing, so the release below runs once per entry.
    if (!host || secretEntry == on)
        return;
    secretEntry = on;
    // The pause comes first, before the slower release is started, so the picture stops as soon as
    // the state changes.
    _updateCapturePause();
    if (on)
        issuedObservations.clear();  // nothing seen before may be acted on after
    // Lets go of the remote side's pressed keys, which would otherwise mix into what the person
    // types. It is not awaited, and a failure is ignored.
    if (on)
        async::spawn(
            [](RemoteSession* self) -> QCoro::Task<void> {
                (void)self;
                try {
                    co_await NativeHost::releasePressed();
                } catch (...) {
                }
            }(this),
            "secret entry release");
    _notify();
}

// Observations the viewer and the agent made of the screen stop applying here.
void RemoteSession::_invalidateInteractions() {
    ++displayInputGeneration;
    actions().invalidate();
}

// ---- announcements ----

void RemoteSession::_announceDisplays() {
    if (!host)
        return;
    const bool allowed = displaySwitchAllowed();
    // The position in approvedDisplays, not the screen's own id. With the ids "0" and "2" approved
    // and "2" shared it is 1; it stays -1 when the shared picture is not on the list, which the
    // viewer reads as no selection.
    int selected = -1;
    for (std::size_t i = 0; i < approvedDisplays.size(); ++i)
        if (captureSourceId && approvedDisplays[i].first == *captureSourceId)
            selected = int(i);
    // A count of 0 tells the viewer that switching is off. The viewer sends the revision back with
    // its choice, which lets _switchDisplay recognise an outdated list.
    Json message{{"type", "display.access"},
                 {"count", allowed ? int(approvedDisplays.size()) : 0},
                 {"revision", displayRevision},
                 {"selected", selected}};
    if (allowed) {
        // The names are in the same order as approvedDisplays, because _setDisplaySwitching fills
        // both lists in pairs; the viewer's index depends on it.
        Json names = Json::array();
        for (const auto& [id, name] : approvedDisplayNames)
            names.push_back(name);
        message["names"] = std::move(names);
    }
    send(std::move(message));
}

QCoro::Task<void> RemoteSession::_announceDisplayCount() {
    if (!host || displayCountAnnounced)
        co_return;
    if (verification && !verification->confirmed())
        co_return;  // a later round announces it
    // Marked before sending, so the count goes out at most once. The return above leaves the mark
    // unset, which is what lets a later call try again.
    displayCountAnnounced = true;
    const int count = std::min<int>(int(plainSources().size()), kMaxDisplays);
    if (ready() && !ended && !terminal())
        send(Json{{"type", "display.available"}, {"count", count}});
}

void RemoteSession::_announceShare() {
    // "share.state" comes only from hosts that run a share watchdog; this one runs none.
}

// ---- the permission to switch ----

QCoro::Task<void> RemoteSession::allowDisplaySwitching(bool enable) {
    // An unattended host gets its permission through offerUnattendedDisplays, with a policy and
    // saved identities, and not from here.
    if (unattended)
        co_return;
    // Named variables for the same reason as in _captureChange: no temporary is passed to a
    // coroutine.
    const std::function<bool()> noPolicy;
    const std::optional<std::map<std::string, std::string>> noSaved;
    co_await _setDisplaySwitching(enable, noPolicy, noSaved);
}

QCoro::Task<void> RemoteSession::offerUnattendedDisplays(
    std::optional<std::map<std::string, std::string>> savedDisplays,
    std::function<bool()> policyIsCurrent) {
    if (!unattended)
        co_return;
    const std::optional<std::map<std::string, std::string>> saved = std::move(savedDisplays);
    co_await _setDisplaySwitching(true, policyIsCurrent, saved);
}

QCoro::Task<void> RemoteSession::answerDisplayRequest(bool allow) {
    if (!host || !displayRequested)
        co_return;
    // Cleared before the await, so a second answer to the same request finds nothing to answer.
    displayRequested = false;
    _notify();
    if (allow) {
        const std::function<bool()> noPolicy;
        const std::optional<std::map<std::string, std::string>> noSaved;
        co_await _setDisplaySwitching(true, noPolicy, noSaved);
    } else {
        send(Json{{"type", "display.denied"}});
    }
}

QCoro::Task<void> RemoteSession::_setDisplaySwitching(
    bool enable, std::function<bool()> policyIsCurrent,
    std::optional<std::map<std::string, std::string>> saved) {
    // Permission is first withdrawn and announced as such, and then built anew from the screens
    // present. A failure on the way therefore leaves switching off, not in its earlier state.
    if (!host || privilegedHost || !NativeHost::switchableDisplays || !ready())
        co_return;
    // Reading identities takes several awaits. If another call or an invalidation raises the
    // counter meanwhile, the check below discards this result.
    const int revision = ++displayRevision;
    _invalidateInteractions();
    approvedDisplays.clear();
    approvedDisplayNames.clear();
    displayPolicyIsCurrent = std::move(policyIsCurrent);
    // The list is empty now, so this sends a count of 0 and the viewer cannot pick from the old
    // one while the new one is being built.
    _announceDisplays();
    _notify();
    if (!enable)
        co_return;
    auto alive = guard_.watch();
    DisplayList identities;
    DisplayList names;
    const auto sources = plainSources().mid(0, kMaxDisplays);
    for (const webrtc::ScreenSource& source : sources) {
        const std::string id = source.id.toStdString();
        std::optional<std::string> identity;
        try {
            // A display whose identity cannot be read is left out, and the others are still
            // considered.
            identity = co_await NativeHost::displayIdentity(id);
        } catch (...) {
        }
        if (!alive)
            co_return;
        if (!identity)
            continue;
        if (saved) {
            const auto it = saved->find(id);
            // Both id and identity must match. If "0" was saved as A and "1" as B, and A's screen
            // is removed, "0" now reads B and is left out, because the number has moved to another
            // display.
            if (it == saved->end() || it->second != *identity)
                continue;
        }
        identities.emplace_back(id, *identity);
        names.emplace_back(id, source.name.toStdString());
    }
    // All of this may have changed during the awaits, so it is tested once more before anything is
    // approved.
    if (revision != displayRevision || !ready() || ended || terminal())
        co_return;
    if (displayPolicyIsCurrent && !displayPolicyIsCurrent())
        co_return;
    bool holdsShared = false;
    for (const auto& [id, identity] : identities)
        holdsShared = holdsShared || (captureSourceId && id == *captureSourceId);
    // The shared display must be among them and there must be another to go to. Otherwise the
    // lists stay empty, as they were announced above.
    if (holdsShared && identities.size() > 1) {
        approvedDisplays = std::move(identities);
        approvedDisplayNames = std::move(names);
        _announceDisplays();
        _notify();
        co_return;
    }
    // The person who asked is told why nothing was allowed; an unattended host goes on without
    // switching.
    if (!unattended)
        throw std::logic_error(kOneDisplay);
}

void RemoteSession::_invalidateDisplays(int revision) {
    // A finding about an older list must not wipe out a newer permission.
    if (revision != displayRevision)
        return;
    // Raising the revision makes choices that name the old list stale. No announcement is made
    // here; _switchDisplay follows up with one when it sends its result.
    ++displayRevision;
    _invalidateInteractions();
    approvedDisplays.clear();
    approvedDisplayNames.clear();
    displayPolicyIsCurrent = {};
    lastError = kInvalidated;
    _notify();
}

// ---- the host's side of a switch ----

QCoro::Task<void> RemoteSession::_switchDisplay(Json message) {
    if (!host || !ready())
        co_return;
    const Json* indexValue = json::field(message, "index");
    const std::optional<std::int64_t> request = integerOf(message, "request");
    // Revision and control are noted before the first await, as the baseline for the decisions
    // after the capture change.
    const int revision = displayRevision;
    const bool hadControl = control;
    // The turn-offs made by capture changes are subtracted, so only other revocations move this
    // number. With 5 and 2 it is 3; the change's own turn-off gives 6 - 3 = 3, while one more from
    // elsewhere gives 7 - 3 = 4.
    const int revocations = controlRevocations - captureControlOffs_;
    auto alive = guard_.watch();
    bool ok = false;
    try {
        const std::optional<std::int64_t> index = integerOf(message, "index");
        const Json* revisionValue = json::field(message, "revision");
        // A missing or null revision is accepted. With the list at revision 4, a 3 is stale and so
        // is the string "4".
        const bool staleRevision = revisionValue && !revisionValue->is_null() &&
                                   !(revisionValue->is_number_integer() &&
                                     revisionValue->get<std::int64_t>() == revision);
        // Refusals are thrown so that they end in the same reply as other failures. The text stays
        // here; the viewer learns just that it failed.
        if (!displaySwitchAllowed() || desktopAvailable == false || !indexValue || !index ||
            *index < 0 || *index >= std::int64_t(approvedDisplays.size()) || shareBusy ||
            staleRevision)
            throw std::logic_error("refused");
        // A copy, because the list can be cleared while this coroutine is suspended.
        const auto [target, targetIdentity] = approvedDisplays[std::size_t(*index)];
        std::optional<webrtc::ScreenSource> targetSource;
        const auto sources = plainSources();
        // All approved displays must be present, not only the target: one that is missing means
        // the numbers of the others may have shifted.
        for (const auto& [id, identity] : approvedDisplays) {
            bool present = false;
            for (const webrtc::ScreenSource& source : sources)
                if (source.id.toStdString() == id) {
                    present = true;
                    if (id == target)
                        targetSource = source;
                }
            if (!present) {
                // This empties the list the loop is walking through, so the throw has to follow
                // directly.
                _invalidateDisplays(revision);
                throw std::logic_error("missing");
            }
        }
        // If the target is already shared the capture is left running, and the request succeeds as
        // long as the permission holds.
        if (!captureSourceId || *captureSourceId != target) {
            // The identity of every approved id is read again: ids are indices, so a removed
            // screen moves the later ones onto other displays.
            auto check = [this, revision, alive]() -> QCoro::Task<bool> {
                if (!alive || !ready() || revision != displayRevision || !displaySwitchAllowed())
                    co_return false;
                // Walks a copy, since the list may change during the awaits in the loop.
                const DisplayList approved = approvedDisplays;
                for (const auto& [id, identity] : approved) {
                    std::optional<std::string> now;
                    try {
                        now = co_await NativeHost::displayIdentity(id);
                    } catch (...) {
                    }
                    if (!alive)
                        co_return false;
                    // An identity that could not be read is empty and so counts as different.
                    if (now != identity) {
                        _invalidateDisplays(revision);
                        co_return false;
                    }
                }
                co_return ready() && revision == displayRevision && displaySwitchAllowed();
            };
            const CaptureCheck checkTarget = check;
            // Sound and frame rate are carried over, so the switch changes the display alone. The
            // check is run by _captureChange before opening and again before replacing.
            co_await share(checkTarget, captureAudio, captureFrameRate, targetSource);
            if (!alive)
                co_return;
        }
        // Judged by the state reached, because share also returns normally when it did nothing.
        ok = captureSourceId == target && revision == displayRevision && displaySwitchAllowed();
        // Control comes back only if the viewer had it, the new display can be controlled, nobody
        // has turned it on meanwhile, and it was not revoked for another reason during the switch.
        if (ok && hadControl && captureControllable && !control &&
            revocations == controlRevocations - captureControlOffs_) {
            try {
                // A failure leaves the switch itself successful; the reply carries the actual
                // control state.
                co_await setControl(true);
            } catch (...) {
            }
            if (!alive)
                co_return;
        }
    } catch (...) {
        if (!alive)
            co_return;
        ok = false;
    }
    // Kept for a later "display.check", in case the reply is lost with the channel. Without a
    // request number there is nothing to ask by.
    if (request)
        lastDisplayResult = DisplayResult{ok, *request};
    _sendDisplayResult(request, ok);
}

void RemoteSession::_displayCheck(const Json& message) {
    if (!host || !ready())
        return;
    const auto request = integerOf(message, "request");
    if (!request)
        return;
    // Only the latest result is kept. If request 7 succeeded, a check for 7 yields true and one
    // for 8 yields false. A check that arrives during a switch waits in the queue until the switch
    // has finished.
    const bool ok = lastDisplayResult && lastDisplayResult->request == *request &&
                    lastDisplayResult->ok;
    _sendDisplayResult(request, ok);
}

void RemoteSession::_displayRequest() {
    // Only an attended host with switchable displays can be asked, because the request needs a
    // person to answer it.
    if (!host || unattended || privilegedHost || !NativeHost::switchableDisplays)
        return;
    if (displaySwitchAllowed())
        return;
    // Nothing is granted here; the flag waits for answerDisplayRequest.
    displayRequested = true;
}

void RemoteSession::_sendDisplayResult(std::optional<std::int64_t> request, bool ok) {
    // The access message goes first, so the viewer already holds the new selection and revision
    // when the result ends its wait.
    _announceDisplays();
    Json result{{"type", "display.result"}, {"ok", ok}, {"control", control}};
    if (request)
        result["request"] = *request;
    send(std::move(result));
    _notify();
}

// ---- the viewer's side ----

bool RemoteSession::_viewerDisplayPacket(const std::string& type, const Json& message) {
    if (type == "display.access") {
        _displayAccess(message);
    } else if (type == "display.available") {
        // A count outside 0 to kMaxDisplays is ignored and the last one kept.
        if (const auto count = integerOf(message, "count"); count && *count >= 0 &&
                                                             *count <= kMaxDisplays)
            remoteDisplayCount = int(*count);
    } else if (type == "display.denied") {
        displayRequestPending = false;
        displayRequestDenied = true;
    } else if (type == "display.result") {
        _displayResult(message);
    } else {
        return false;
    }
    return true;
}

// "share.state" from a host that watches its own share (hosts on other systems).
void RemoteSession::_peerSharePacket(const Json& message) {
    const auto name = json::string(message, "state");
    const auto state = name ? shareProofStateFromName(*name) : std::nullopt;
    // An unknown state name discards the whole message, so the fields below are not taken from it
    // either.
    if (!state)
        return;
    peerShareState = state;
    peerInBackground = json::boolean(message, "background") == true;
    // Only an explicit false counts. A host that leaves the field out is not reported as
    // uncontrollable.
    peerNotControllable = json::boolean(message, "controllable") == false;
    // The first such message shows that the host speaks this part of the protocol, and the
    // capabilities are repeated to it once.
    if (!peerShareStateSeen_) {
        peerShareStateSeen_ = true;
        _announceCapabilities();
    }
    _watchPeerFrames();
}

void RemoteSession::_displayAccess(const Json& message) {
    const auto count = integerOf(message, "count");
    // A bad count discards the message as a whole, leaving names, selection and revision as they
    // were.
    if (!count || *count < 0 || *count > kMaxDisplays)
        return;
    // A count of 0 empties the list, after which switchRemoteDisplay refuses every index.
    remoteDisplayNames = displayNames(json::field(message, "names"), int(*count));
    // More than one display means the host has agreed, so a request that was waiting is settled.
    if (*count > 1)
        displayRequestPending = false;
    const auto revision = integerOf(message, "revision");
    auto selected = integerOf(message, "selected");
    // The host's -1 for no selection ends up here, as does an index past the end of the list.
    if (selected && (*selected < 0 || *selected >= *count))
        selected.reset();
    const std::optional<int> newSelected =
        selected ? std::optional<int>(int(*selected)) : std::nullopt;
    // Compared before the new values are stored. A repeated announcement with the same selection
    // and revision does not disturb what the viewer is doing.
    if (newSelected != selectedDisplay || revision != remoteDisplayRevision)
        _invalidateInteractions();
    remoteDisplayRevision = revision;
    selectedDisplay = newSelected;
}

void RemoteSession::_displayResult(const Json& message) {
    if (!displaySwitchPending)
        return;
    const Json* request = json::field(message, "request");
    // The number must be that of the latest switch: with the counter at 5, a result for 4 is
    // ignored. A result without a number is accepted only from a host that sent no revision
    // either.
    const bool matches =
        (request && request->is_number_integer() &&
         request->get<std::int64_t>() == displayRequestCounter) ||
        ((!request || request->is_null()) && !remoteDisplayRevision);
    if (!matches)
        return;
    displaySwitchPending = false;
    // Failure is reported before lost control, and a full success also removes the notice about a
    // slow change.
    if (json::boolean(message, "ok") != true)
        displayNotice = kSwitchFailed;
    else if (controlBeforeSwitch && json::boolean(message, "control") != true)
        displayNotice = kNotControllable;
    else
        displayNotice.reset();
}

void RemoteSession::switchRemoteDisplay(int index) {
    // One switch at a time, within the announced list, and not to the display already selected.
    if (host || !ready() || displaySwitchPending || index < 0 ||
        index >= int(remoteDisplayNames.size()) || selectedDisplay == index)
        return;
    // What is held on the old display is let go before the choice is sent. Passing it through send
    // also clears the viewer's own holds, even if the channel cannot carry it.
    send(Json{{"type", "input.release"}});
    displaySwitchPending = true;
    _invalidateInteractions();
    // _displayResult compares this with the host's answer to tell whether the switch cost the
    // viewer its control.
    controlBeforeSwitch = control;
    displayNotice.reset();
    ++displayRequestCounter;
    Json select{{"type", "display.select"}, {"index", index}, {"request", displayRequestCounter}};
    // A host that announced no revision gets none back, which _switchDisplay accepts.
    if (remoteDisplayRevision)
        select["revision"] = *remoteDisplayRevision;
    send(std::move(select));
    // The waiting switch asks again once; a later switch or the result makes this one moot.
    const std::int64_t counter = displayRequestCounter;
    QTimer::singleShot(int(kDisplayCheckMs), this, [this, counter] {
        // The counter was captured by value, so a timer from switch 5 does nothing once switch 6
        // has begun. The session as context object keeps the timer from firing after its
        // destruction.
        if (!displaySwitchPending || ended || counter != displayRequestCounter)
            return;
        displayNotice = kSwitchSlow;
        send(Json{{"type", "display.check"}, {"request", counter}});
        _notify();
    });
    _notify();
}

void RemoteSession::requestDisplays() {
    // A request stays pending until it is denied, until more than one display is announced, or
    // until teardown, and repeated calls in between send nothing.
    if (host || !ready() || displayRequestPending)
        return;
    displayRequestPending = true;
    displayRequestDenied = false;
    send(Json{{"type", "display.request"}});
    _notify();
}

// ---- teardown ----

void RemoteSession::_clearDisplays() {
    remoteDisplayNames.clear();
    selectedDisplay.reset();
    remoteDisplayCount = 0;
    displaySwitchPending = false;
    displayRequestPending = false;
    approvedDisplays.clear();
    approvedDisplayNames.clear();
    displayPolicyIsCurrent = {};
    // Raised along with the clearing, so an identity check or a permission still being built finds
    // a different revision and stops without filling the lists again.
    ++displayRevision;
}

}  // namespace zorv
