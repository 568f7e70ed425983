#include "webrtc/video_renderer.h"

#include <QPainter>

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
    track_ = track;
    const bool hadSize = !frame_.isNull();
    frame_ = QImage();
    if (hadSize) {
        emit videoSizeChanged();
    }
    if (track_) {
        connection_ = connect(track_, &RemoteTrack::frame, this, [this](const QImage& image) {
            const bool resized = image.size() != frame_.size();
            frame_ = image;
            if (resized) {
                emit videoSizeChanged();
            }
            ++shown_;
            update();
            emit frameShown();
        });
        track_->setFrameOutput(true);
    }
    update();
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
