// Shows a received video track in the Qt UI, scaled to fit with its aspect ratio kept.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <optional>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include "webrtc/media.h"

class QShowEvent;
class QHideEvent;

namespace zorv::webrtc {

class LocalPreview;

class VideoRenderer : public QWidget {
    Q_OBJECT
public:
    explicit VideoRenderer(QWidget* parent = nullptr);
    ~VideoRenderer() override;

    // Shows `track` (none detaches). Frames flow only while a track is shown.
    void setTrack(RemoteTrack* track);
    RemoteTrack* track() const { return track_; }
    // Shows a local video track (the host's own capture) instead; none detaches. Its frames
    // flow only while the renderer is visible.
    void setLocalTrack(MediaTrack* track);
    MediaTrack* localTrack() const;
    // A screen that paints `currentFrame()` itself keeps the local frames flowing while the
    // renderer widget is not shown.
    void setLocalWatched(bool watched);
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

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showFrame(const QImage& image);

    QPointer<RemoteTrack> track_;
    void updatePreviewRunning();
    LocalPreview* preview_ = nullptr;
    bool localWatched_ = false;
    QMetaObject::Connection connection_;
    QImage frame_;
    quint64 shown_ = 0;
};

}  // namespace zorv::webrtc
