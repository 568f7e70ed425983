/*
 * Turns the renderer's signals into repaints and reports the widget's visibility back to it. Each
 * paint pulls the current frame, so several updates may collapse into one. The renderer isn't
 * owned; once it is destroyed, the view paints black.
 */
#include "webrtc/video_view.h"

#include <QPainter>

namespace zorv::webrtc {

VideoView::VideoView(VideoRenderer* renderer, QWidget* parent)
    : QWidget(parent), renderer_(renderer) {
    // Qt won't clear the background, so paintEvent must fill the whole widget.
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (renderer_) {
        auto repaint = [this] { update(); };
        connect(renderer_, &VideoRenderer::frameShown, this, repaint);
        connect(renderer_, &VideoRenderer::videoSizeChanged, this, repaint);
    }
}

VideoView::~VideoView() {
    // QWidget's own destructor can no longer reach the hideEvent override, so visibility is
    // withdrawn here.
    if (renderer_) {
        renderer_->setShown(false);
    }
}

void VideoView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (renderer_) {
        renderer_->setShown(isVisible());
    }
}

void VideoView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (renderer_) {
        renderer_->setShown(isVisible());
    }
}

void VideoView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const QImage frame = renderer_ ? renderer_->currentFrame() : QImage();
    if (frame.isNull()) {
        return;
    }
    // A 1920x1080 frame in an 800x600 view becomes 800x450, with 75 pixels of black above and
    // below.
    const QSize size = frame.size().scaled(this->size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, frame);
}

}  // namespace zorv::webrtc
