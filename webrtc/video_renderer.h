// Holds the frames of the video track a session shows: the last frame, its size, and a still
// for thumbnails. It draws nothing itself (VideoView paints it on screen), so what holds one
// needs no widgets.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <optional>
#include <QImage>
#include <QPointer>
#include <QObject>
#include <QSize>

#include "webrtc/media.h"

namespace zorv::webrtc {

class LocalPreview;

class VideoRenderer : public QObject {
    Q_OBJECT
public:
    explicit VideoRenderer(QObject* parent = nullptr);
    ~VideoRenderer() override;

    // Shows `track` (none detaches). Frames flow only while a track is shown.
    void setTrack(RemoteTrack* track);
    RemoteTrack* track() const { return track_; }
    // Shows a local video track (the host's own capture) instead; none detaches. Its frames
    // flow only while a view shows the renderer (setShown) or a screen watches it.
    void setLocalTrack(MediaTrack* track);
    MediaTrack* localTrack() const;
    // A screen that paints `currentFrame()` itself keeps the local frames flowing while no
    // view shows the renderer.
    void setLocalWatched(bool watched);
    // Whether a view shows the renderer on screen now (VideoView tells it).
    void setShown(bool shown);
    // The last frame shown; null before the first. Also the renderer's frame capture.
    QImage currentFrame() const { return frame_; }
    quint64 framesShown() const { return shown_; }
    // The video's size and rotation in degrees (frames arrive upright, so 0); empty before the
    // first frame.
    QSize videoSize() const { return frame_.size(); }
    int rotation() const { return 0; }

    // One still of the shown track as PNG, its longer side at most 240 pixels; none without a
    // track or a frame yet.
    QCoro::Task<std::optional<QByteArray>> captureThumbnailFrame();
    // The size a frame of `size` is scaled to for a thumbnail (aspect kept, longer side <= 240).
    static QSize thumbnailSize(QSize size);

signals:
    void frameShown();
    // The frame size or the rotation changed (also to none when the track goes).
    void videoSizeChanged();

private:
    void showFrame(const QImage& image);

    QPointer<RemoteTrack> track_;
    void updatePreviewRunning();
    LocalPreview* preview_ = nullptr;
    bool localWatched_ = false;
    bool onScreen_ = false;
    QMetaObject::Connection connection_;
    QImage frame_;
    quint64 shown_ = 0;
};

}  // namespace zorv::webrtc
