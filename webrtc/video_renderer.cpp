/*
 * Shows one video at a time, from a remote track or from a local preview, and keeps its latest
 * frame. Setting a track of one kind clears the other kind, and a change of track drops the held
 * frame so that no old picture stays. Both inputs deliver to showFrame. The preview is created on
 * first use and runs while it is watched or on screen.
 */
#include "webrtc/video_renderer.h"

#include <QBuffer>
#include <algorithm>
#include <cmath>

#include "webrtc/local_preview.h"

namespace zorv::webrtc {

VideoRenderer::VideoRenderer(QObject* parent) : QObject(parent) {}

VideoRenderer::~VideoRenderer() {
    // Turns off the frame output of a track that is still set.
    setTrack(nullptr);
}

void VideoRenderer::setTrack(RemoteTrack* track) {
    if (track == track_) {
        return;
    }
    if (track_) {
        disconnect(connection_);
        track_->setFrameOutput(false);
    }
    // Only a real track replaces the preview; setTrack(nullptr) leaves it alone.
    if (track && preview_) {
        preview_->setTrack(nullptr);
    }
    track_ = track;
    // The size signal goes out only if there was a picture, and after frame_ is cleared, so a slot
    // already sees the empty size.
    const bool hadSize = !frame_.isNull();
    frame_ = QImage();
    if (hadSize) {
        emit videoSizeChanged();
    }
    if (track_) {
        connection_ = connect(track_, &RemoteTrack::frame, this, &VideoRenderer::showFrame);
        track_->setFrameOutput(true);
    }
}

void VideoRenderer::setLocalTrack(MediaTrack* track) {
    // Also true for null while no preview exists, so none is created just to clear it.
    if (track == localTrack()) {
        return;
    }
    if (track) {
        setTrack(nullptr);
    }
    if (!preview_) {
        preview_ = new LocalPreview(this);
        connect(preview_, &LocalPreview::frame, this, &VideoRenderer::showFrame);
        // Applies the flags that were set before the preview existed.
        updatePreviewRunning();
    }
    preview_->setTrack(track);
    const bool hadSize = !frame_.isNull();
    frame_ = QImage();
    if (hadSize) {
        emit videoSizeChanged();
    }
}

MediaTrack* VideoRenderer::localTrack() const {
    return preview_ ? preview_->track() : nullptr;
}

void VideoRenderer::showFrame(const QImage& image) {
    // The first frame after a change of track counts as resized, because an empty image has size 0
    // by 0.
    const bool resized = image.size() != frame_.size();
    frame_ = image;
    if (resized) {
        emit videoSizeChanged();
    }
    ++shown_;
    emit frameShown();
}

void VideoRenderer::setLocalWatched(bool watched) {
    localWatched_ = watched;
    updatePreviewRunning();
}

void VideoRenderer::updatePreviewRunning() {
    if (preview_) {
        preview_->setRunning(localWatched_ || onScreen_);
    }
}

void VideoRenderer::setShown(bool shown) {
    onScreen_ = shown;
    updatePreviewRunning();
}

// 1920 by 1080 becomes 240 by 135. For 1000 by 2 the height would round to 0, so it is held at 1.
QSize VideoRenderer::thumbnailSize(QSize size) {
    constexpr int kLongest = 240;
    if (size.width() < 1 || size.height() < 1)
        return {};
    // Only the longer side is given; the other follows the aspect ratio.
    if (size.width() >= size.height()) {
        if (size.width() <= kLongest)
            return size;
        return {kLongest, std::max(1, int(std::lround(double(size.height()) * kLongest /
                                                      size.width())))};
    }
    if (size.height() <= kLongest)
        return size;
    return {std::max(1, int(std::lround(double(size.width()) * kLongest / size.height()))),
            kLongest};
}

QCoro::Task<std::optional<QByteArray>> VideoRenderer::captureThumbnailFrame() {
    // Needs a remote track: a local preview gives no thumbnail even while its frame is shown.
    if (!track_ || frame_.isNull())
        co_return std::nullopt;
    const QImage frame = frame_;
    const QSize target = thumbnailSize(frame.size());
    if (target.isEmpty())
        co_return std::nullopt;
    // The target already has the right proportions, so scaling may ignore the aspect ratio and hit
    // it exactly.
    const QImage scaled = target == frame.size()
                              ? frame
                              : frame.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!scaled.save(&buffer, "PNG") || bytes.isEmpty())
        co_return std::nullopt;
    co_return bytes;
}

}  // namespace zorv::webrtc
