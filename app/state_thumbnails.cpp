// The workspace's device pictures: the key under which one is kept, and the watch over a
// viewer session that takes one still of the device's screen once its video shows.
#include <QPointer>

#include "app/app_lifecycle.h"
#include "app/async.h"
#include "app/clock.h"
#include "app/remote_session.h"
#include "app/state.h"
#include "common/json.h"
#include "webrtc/video_renderer.h"

namespace zorv {

namespace {

// Takes still pictures of remote devices from live viewer sessions and looks them up again.
// Workspace::watchDeviceThumbnail computes a key and creates a watch, which session and renderer
// signals step until the video is ready or the starting conditions no longer hold. The capture
// then runs as a coroutine, rechecks those conditions after its wait, and saves the image under
// the key. deviceThumbnail computes the key afresh for each lookup, so a device that no longer
// qualifies yields no picture.
constexpr std::int64_t kCaptureLimitMs = 4'000;

// One watch: listens to the session and its renderer until the video is ready, then captures
// once and goes away.
class ThumbnailWatch : public QObject {
public:
    ThumbnailWatch(Workspace& workspace, std::string deviceId, std::string key,
                   RemoteSession& session)
        : QObject(&workspace),
          _workspace(&workspace),
          _deviceId(std::move(deviceId)),
          _key(std::move(key)),
          _generation(workspace.thumbnails.generation()),
          _session(&session),
          _renderer(session.renderer()) {
        setObjectName(QStringLiteral("deviceThumbnailWatch"));
        connect(&session, &RemoteSession::changed, this, [this] { step(); });
        if (_renderer) {
            connect(_renderer, &webrtc::VideoRenderer::frameShown, this, [this] { step(); });
            connect(_renderer, &webrtc::VideoRenderer::videoSizeChanged, this,
                    [this] { step(); });
        }
    }

    void step() {
        if (_done)
            return;
        // Waits only while the watch still applies; once current() fails, it falls through to the
        // clean-up below even though no video was ever ready.
        if (current() && !ready())
            return;
        _done = true;
        disconnect(this, nullptr, nullptr, nullptr);
        if (_session)
            disconnect(_session, nullptr, this, nullptr);
        if (_renderer)
            disconnect(_renderer, nullptr, this, nullptr);
        if (!current()) {
            deleteLater();
            return;
        }
        async::spawn(capture(this), "device thumbnail");
    }

private:
    // The key is recomputed on each call, so a change of user, workspace, role or device ownership
    // ends the watch just as a new store generation or a terminal session does.
    bool current() const {
        return _workspace && !_workspace->disposed &&
               _workspace->thumbnails.generation() == _generation &&
               _workspace->_thumbnailKey(_deviceId) == _key && _session &&
               !_session->terminal();
    }

    bool ready() const {
        return _session && _session->connected && !_session->peerPrivacyOn && _renderer &&
               _renderer->track() && _renderer->videoSize().width() >= 1 &&
               _renderer->videoSize().height() >= 1;
    }

    static QCoro::Task<void> capture(QPointer<ThumbnailWatch> self) {
        const std::int64_t capturedAt = wallNowMs();
        // Remembered so that a frame from a track replaced during the wait is not saved.
        QPointer<webrtc::RemoteTrack> stream = self->_renderer->track();
        std::optional<QByteArray> image;
        try {
            image = co_await async::withTimeout(self->_renderer->captureThumbnailFrame(),
                                                kCaptureLimitMs);
        } catch (...) {
            image.reset();  // a failure or the time-out ends the capture silently
        }
        if (!self)
            co_return;
        // Scheduled before the checks, so each exit below also disposes of the watch.
        self->deleteLater();
        const auto lifecycle = AppLifecycle::instance().state();
        const bool foreground = !lifecycle || *lifecycle == Lifecycle::resumed;
        // The wait may have lasted up to 4000 ms, so privacy, connection and key are all tested
        // again. An unknown lifecycle state counts as foreground.
        if (!image || image->isEmpty() ||
            static_cast<std::size_t>(image->size()) > DeviceThumbnails::kMaxImageBytes ||
            !self->current() || !self->ready() || self->_renderer->track() != stream ||
            !foreground)
            co_return;
        QPointer<Workspace> w = self->_workspace;
        auto saving = w->thumbnails.save(self->_key, DeviceThumbnail{*image, capturedAt});
        w->notifyListeners();
        co_await std::move(saving);
    }

    QPointer<Workspace> _workspace;
    std::string _deviceId;
    std::string _key;
    std::int64_t _generation;
    QPointer<RemoteSession> _session;
    QPointer<webrtc::VideoRenderer> _renderer;
    bool _done = false;
};

}  // namespace

std::optional<std::string> Workspace::_thumbnailKey(const std::string& device) const {
    const auto uid = _currentUserId();
    // The device this app runs on, a viewer role and a workspace switch in progress all give no
    // key.
    if (!uid || !workspaceId || switching || _role() == "viewer" || deviceId == device)
        return std::nullopt;
    bool owned = false;
    for (const Json& row : devices)
        if (json::string(row, "id") == device && json::string(row, "owner") == uid) {
            owned = true;
            break;
        }
    if (!owned)
        return std::nullopt;
    // Dumping a JSON array quotes each part, so ("a", "bc") and ("ab", "c") cannot run together
    // into the same key.
    return Json::array({api.baseAddress, *workspaceId, *uid, device}).dump();
}

std::optional<DeviceThumbnail> Workspace::deviceThumbnail(const std::string& id) const {
    const auto key = _thumbnailKey(id);
    if (!key)
        return std::nullopt;
    return thumbnails.get(*key);
}

void Workspace::watchDeviceThumbnail(const std::string& id, RemoteSession* session) {
    const auto key = _thumbnailKey(id);
    if (!key || !session || session->host)
        return;
    auto* watch = new ThumbnailWatch(*this, id, *key, *session);
    // The session may already be showing video, in which case no further signal need come; this
    // first step covers that.
    watch->step();
}

}  // namespace zorv
