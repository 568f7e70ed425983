#include "webrtc/video_renderer.h"

#include <QPainter>

#include "webrtc/local_preview.h"

namespace zorv::webrtc {

VideoRenderer::VideoRenderer(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

VideoRenderer::~VideoRenderer() {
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
    if (track && preview_) {
        preview_->setTrack(nullptr);
    }
    track_ = track;
    const bool hadSize = !frame_.isNull();
    frame_ = QImage();
    if (hadSize) {
        emit videoSizeChanged();
    }
    if (track_) {
        connection_ = connect(track_, &RemoteTrack::frame, this, &VideoRenderer::showFrame);
        track_->setFrameOutput(true);
    }
    update();
}

void VideoRenderer::setLocalTrack(MediaTrack* track) {
    if (track == localTrack()) {
        return;
    }
    if (track) {
        setTrack(nullptr);
    }
    if (!preview_) {
        preview_ = new LocalPreview(this);
        connect(preview_, &LocalPreview::frame, this, &VideoRenderer::showFrame);
        updatePreviewRunning();
    }
    preview_->setTrack(track);
    const bool hadSize = !frame_.isNull();
    frame_ = QImage();
    if (hadSize) {
        emit videoSizeChanged();
    }
    update();
}

MediaTrack* VideoRenderer::localTrack() const {
    return preview_ ? preview_->track() : nullptr;
}

void VideoRenderer::showFrame(const QImage& image) {
    const bool resized = image.size() != frame_.size();
    frame_ = image;
    if (resized) {
        emit videoSizeChanged();
    }
    ++shown_;
    update();
    emit frameShown();
}

void VideoRenderer::setLocalWatched(bool watched) {
    localWatched_ = watched;
    updatePreviewRunning();
}

void VideoRenderer::updatePreviewRunning() {
    if (preview_) {
        preview_->setRunning(localWatched_ || isVisible());
    }
}

void VideoRenderer::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updatePreviewRunning();
}

void VideoRenderer::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updatePreviewRunning();
}

void VideoRenderer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (frame_.isNull()) {
        return;
    }
    const QSize size = frame_.size().scaled(this->size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, frame_);
}

}  // namespace zorv::webrtc
