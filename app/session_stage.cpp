#include "app/session_stage.h"

#include "app/session_gestures.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

namespace zorv {

void paintMarks(QPainter& painter, const QRectF& frame, const std::vector<QPointF>& points) {
    if (points.empty()) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgba(kMarkColour), 3));
    painter.setBrush(Qt::NoBrush);
    for (const QPointF& p : points) {
        painter.drawEllipse(QPointF(frame.left() + p.x() * frame.width(),
                                    frame.top() + p.y() * frame.height()),
                            8, 8);
    }
    painter.restore();
}

void paintTrackpadCursor(QPainter& painter, QPointF tip, const QRectF& visible) {
    static const QPainterPath arrow = [] {
        QPainterPath path;
        path.moveTo(1, 1);
        for (QPointF p : {QPointF(1, 15), QPointF(5.2, 11.5), QPointF(8.1, 18.7),
                          QPointF(10.7, 17.5), QPointF(7.8, 10.7), QPointF(13, 10.7)}) {
            path.lineTo(p);
        }
        path.closeSubpath();
        return path;
    }();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(tip);
    // Mirrored about the tip so the arrow points into the visible picture.
    painter.scale(tip.x() + 14 > visible.right() ? -1 : 1, tip.y() + 20 > visible.bottom() ? -1 : 1);
    painter.setPen(QPen(Qt::white, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(arrow);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(kCursorBody));
    painter.drawPath(arrow);
    painter.restore();
}

SessionStage::SessionStage(SessionModel* session, QWidget* parent)
    : QWidget(parent), _session(session), _input(session) {
    setObjectName(QStringLiteral("viewerStage"));
    setAccessibleName(QStringLiteral("Remote screen"));
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (session) {
        connect(session, &SessionModel::frameArrived, this, qOverload<>(&QWidget::update));
        connect(session, &SessionModel::videoSizeChanged, this, qOverload<>(&QWidget::update));
        connect(session, &SessionModel::changed, this, qOverload<>(&QWidget::update));
    }
    new SessionGestureSurface(this, [this] { return gestureSettings(); });
}

SessionGestureSettings SessionStage::gestureSettings() {
    SessionGestureSettings s;
    const bool drawing = _input.drawing;
    const bool ready = _session && _session->ready();
    s.enabled = _session && (_session->canSendInput() || (ready && drawing));
    s.trackpad = trackpad && !drawing;
    s.panMode = _input.stagePan;
    const auto platform = _session ? _session->peerPlatform() : std::nullopt;
    s.secondaryClick = !drawing && (!platform || *platform == "windows" ||
                                    *platform == "macos" || *platform == "linux");
    s.doubleTapDrag = phone && !drawing;
    s.horizontalScroll = _session && _session->peerHorizontalScroll();
    s.layoutKey = QVariantList{drawing, s.trackpad, fill, size()};
    s.isCurrent = [] { return true; };
    // Touches act where they land; touchpad mode moves the remote cursor instead.
    auto at = [this](QPointF local) { return trackpad ? cursor : project().source(local); };
    s.onTap = [this, at](QPointF local) {
        const SessionViewport v = project();
        if (!trackpad && !v.contains(local)) {
            return false;
        }
        _input._pointer(at(local), "down", 0);
        _input._pointer(at(local), "up", 0);
        return true;
    };
    s.onSecondaryTap = [this, at](QPointF local) {
        _input._pointer(at(local), "down", 1);
        _input._pointer(at(local), "up", 1);
    };
    s.onDragStart = [this, at](QPointF local) { _input._pointer(at(local), "down", 0); };
    s.onDragMove = [this, at](QPointF local) { _input._pointer(at(local), "move", 0); };
    s.onDragEnd = [this, at](QPointF local, bool) { _input._pointer(at(local), "up", 0); };
    s.onTrackpadMove = [this](QPointF offset) {
        const QRectF frame = project().frame();
        if (frame.width() <= 0 || frame.height() <= 0) {
            return;
        }
        cursor = QPointF(std::clamp(cursor.x() + offset.x() / frame.width(), 0.0, 1.0),
                         std::clamp(cursor.y() + offset.y() / frame.height(), 0.0, 1.0));
        _input._pointer(cursor, "move", 0);
        update();
    };
    s.onTrackpadMoveEnd = [this] { _input._pointer(cursor, "move", 0, true); };
    s.onScrollStart = [this, at](QPointF local) {
        _scrollTarget = at(local);
        _scrollFresh = true;
    };
    // Wire units and sign already: fingers moving up scroll the page down, a positive delta.
    s.onScroll = [this](QPointF delta) {
        _input._sendScroll(delta, _scrollTarget, std::exchange(_scrollFresh, false));
    };
    s.onZoom = [this](QPointF local, double factor) {
        center = project().centerAfterZoom(local, factor);
        zoom = std::clamp(zoom * factor, 1.0, 8.0);
        update();
    };
    s.onPan = [this](QPointF offset) {
        center = project().pan(offset);
        update();
    };
    s.releaseInput = [this] { _input.releaseInput(); };
    return s;
}

void SessionStage::setDrawing(bool on) {
    _input.drawing = on;
    update();
}

void SessionStage::setStagePan(bool on) {
    _input.releaseInput();
    _input.stagePan = on;
}

SessionViewport SessionStage::project() const {
    const QImage frame = _session ? _session->currentFrame() : QImage();
    const double aspect = SessionViewport::aspectOf(frame.width(), frame.height(),
                                                    _session ? _session->videoRotation() : 0);
    // A filled picture that overflows shows its top edge first on the desktop.
    QPointF c = center;
    if (!phone && fill && zoom == 1 && center == QPointF(0.5, 0.5)) {
        c = QPointF(0.5, 0);
    }
    const QMarginsF insets(0, topInset, 0, 0);
    return SessionViewport(c, fill, insets, QSizeF(size()), aspect, zoom);
}

void SessionStage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(kStageBackground));
    const SessionViewport v = project();
    if (!v.hasFrame() || !_session) {
        return;
    }
    p.setClipRect(v.stage());
    const QImage frame = _session->currentFrame();
    if (!frame.isNull()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(v.frame(), frame);
    }
    paintMarks(p, v.frame(), _session->annotations());
    if (trackpad && !_input.drawing && !_input.stagePan && _session->canSendInput()) {
        paintTrackpadCursor(p, v.stagePoint(cursor), v.frame().intersected(v.stage()));
    }
}

void SessionStage::mousePressEvent(QMouseEvent* event) {
    if (event->source() == Qt::MouseEventNotSynthesized) {
        setFocus(Qt::MouseFocusReason);
    }
    if (_input.mousePress(*event, project())) {
        event->accept();
        update();
    } else {
        event->ignore();
    }
}

void SessionStage::mouseMoveEvent(QMouseEvent* event) {
    if (onPointerMove) {
        onPointerMove(event->position());
    }
    if (_input.mouseMove(*event, project())) {
        event->accept();
        if (_input.drawing) {
            update();
        }
    } else {
        event->ignore();
    }
}

void SessionStage::mouseReleaseEvent(QMouseEvent* event) {
    if (_input.mouseRelease(*event, project())) {
        event->accept();
    } else {
        event->ignore();
    }
}

void SessionStage::wheelEvent(QWheelEvent* event) {
    if (_input.wheel(*event, project())) {
        event->accept();
    } else {
        event->ignore();
    }
}

bool SessionStage::event(QEvent* event) {
    if (event->type() == QEvent::TouchBegin && onTouchSeen) {
        onTouchSeen();
    }
    // Tab and the window's shortcuts belong to the remote computer while the stage has the keys.
    if (event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        if (ke->key() == Qt::Key_Tab || ke->key() == Qt::Key_Backtab) {
            keyPressEvent(ke);
            return true;
        }
    }
    if (event->type() == QEvent::ShortcutOverride && _session && _session->canSendInput()) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void SessionStage::keyPressEvent(QKeyEvent* event) {
    if (_input.key(*event)) {
        event->accept();
    } else {
        QWidget::keyPressEvent(event);
    }
}

void SessionStage::keyReleaseEvent(QKeyEvent* event) {
    if (_input.key(*event)) {
        event->accept();
    } else {
        QWidget::keyReleaseEvent(event);
    }
}

void SessionStage::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    _input.releaseInput();
}

}  // namespace zorv
