/*
 * Paints the remote picture with the marks and touchpad cursor over it, and turns mouse, wheel,
 * key, touch and touchpad events into calls on `_input`. Painting and input both map positions
 * through `project()`, so a click lands on the spot the user sees. Touch gestures arrive through
 * the callbacks built in `gestureSettings()`, native touchpad gestures through `event()`. Gestures
 * that zoom, pan or move the cursor change the public view fields and then call `viewChanged()`,
 * which tells the owner and schedules a repaint. Losing focus or switching stage-pan mode releases
 * held input.
 */
#include "app/session_stage.h"

#include "app/session_gestures.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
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
    // Built on the first call and reused; the tip lies next to the origin, so translating to `tip`
    // puts it in place.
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
    // The origin has to move to the tip before the scale, or the flip would happen about the old
    // origin. With the visible edge at 800 and a tip at x 790, 804 is past the edge, so x is
    // flipped and the arrow covers 777 to 789.
    painter.translate(tip);
    // Mirrored about the tip so the arrow points into the visible picture.
    painter.scale(tip.x() + 14 > visible.right() ? -1 : 1, tip.y() + 20 > visible.bottom() ? -1 : 1);
    // The white outline goes first and the body is filled over its inner half, so only the outer
    // half of the stroke stays visible.
    painter.setPen(QPen(Qt::white, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(arrow);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(kCursorBody));
    painter.drawPath(arrow);
    painter.restore();
}

namespace {

// Serves as the action's fixed key in all three overrides below; the text read to the user is
// `showToolbarLabel`, which may be in another language.
constexpr char kShowToolbar[] = "Show toolbar";

// The stage for assistive technology: one container with the custom action "Show toolbar"
// while the toolbar is hidden.
class StageAccessible : public QAccessibleWidget {
public:
    explicit StageAccessible(SessionStage* stage) : QAccessibleWidget(stage), _stage(stage) {}

    // The offer is asked for on each call, so the action comes and goes with the toolbar's state
    // without any notification here.
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (offered()) {
            names << QString::fromLatin1(kShowToolbar);
        }
        return names;
    }
    QString localizedActionName(const QString& name) const override {
        return name == QLatin1String(kShowToolbar) && _stage ? _stage->showToolbarLabel
                                                             : QAccessibleWidget::localizedActionName(name);
    }
    void doAction(const QString& name) override {
        if (name == QLatin1String(kShowToolbar)) {
            // A client may act on a list of names it read earlier, so the offer is checked again
            // before the toolbar is shown. The name is consumed either way and does not reach the
            // base class.
            if (offered() && _stage->showToolbar) {
                _stage->showToolbar();
            }
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    // Tests the pointer first, since the stage may be gone while a client still holds this
    // interface, then the callback, which may be unset.
    bool offered() const { return _stage && _stage->showToolbarOffered && _stage->showToolbarOffered(); }
    QPointer<SessionStage> _stage;
};

// Returning null for other objects lets Qt go on to its other factories. Qt owns the interface
// that is returned.
QAccessibleInterface* stageAccessible(const QString&, QObject* object) {
    if (auto* stage = qobject_cast<SessionStage*>(object)) {
        return new StageAccessible(stage);
    }
    return nullptr;
}

}  // namespace

SessionStage::SessionStage(SessionModel* session, QWidget* parent)
    : QWidget(parent), _session(session), _input(session) {
    // A function-local static, so the factory is installed when the first stage is built and not
    // again for later ones.
    static const bool factory = [] {
        QAccessible::installFactory(stageAccessible);
        return true;
    }();
    Q_UNUSED(factory);
    setObjectName(QStringLiteral("viewerStage"));
    // Named in the session's language by the session view that holds it.
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, Qt reports moves only while a button is held, and plain hovering would not
    // move the remote pointer.
    setMouseTracking(true);
    // Qt skips clearing the background, which obliges `paintEvent` to cover the whole widget
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (session) {
        connect(session, &SessionModel::frameArrived, this, qOverload<>(&QWidget::update));
        connect(session, &SessionModel::videoSizeChanged, this, qOverload<>(&QWidget::update));
        connect(session, &SessionModel::changed, this, qOverload<>(&QWidget::update));
    }
    // The surface gets a function rather than a finished settings value, so it can ask again after
    // modes or sizes change.
    auto* surface = new SessionGestureSurface(this, [this] { return gestureSettings(); });
    surface->contactSeen = [this](ContactPhase phase, int id) {
        if (phase == ContactPhase::down) {
            if (_input.touchFocusChanged) {
                _input.touchFocusChanged();
            }
            _touchPointers.insert(id);
        } else {
            // Each phase other than down is treated as the end of that contact.
            _finishTouch(id);
        }
    };
}

void SessionStage::_finishTouch(int id) {
    _touchPointers.erase(id);
    // With contacts 1 and 2 down, lifting 1 leaves the set non-empty and reports nothing; lifting
    // 2 empties it and calls `onTouchSeen`.
    if (_touchPointers.empty() && onTouchSeen) {
        onTouchSeen();
    }
}

void SessionStage::_takeKeys() {
    if (!_input.composerOpen) {
        setFocus(Qt::OtherFocusReason);
    }
}

// The plain fields are a snapshot taken at this call, while the callbacks capture `this` and read
// modes, cursor and viewport when they run.
SessionGestureSettings SessionStage::gestureSettings() {
    SessionGestureSettings s;
    const bool drawing = _input.drawing;
    const bool ready = _session && _session->ready();
    // Drawing needs only a ready session, so it stays available when input may not be sent;
    // `_pointer` applies the same split.
    s.enabled = _session && (_session->canSendInput() || (ready && drawing));
    s.trackpad = trackpad && !drawing;
    s.panMode = _input.stagePan;
    const auto platform = _session ? _session->peerPlatform() : std::nullopt;
    // An unknown platform is treated like a desktop one; a reported "android" turns the secondary
    // click off.
    s.secondaryClick = !drawing && (!platform || *platform == "windows" ||
                                    *platform == "macos" || *platform == "linux");
    s.doubleTapDrag = phone && !drawing;
    s.horizontalScroll = _session && _session->peerHorizontalScroll();
    const QVariantList built = liveKey ? liveKey() : QVariantList{};
    // Holds the values whose change makes a different layout. With a session but no selected
    // display the entry is -1, and without a session it is an invalid variant, so the two cases
    // stay distinct.
    s.layoutKey = QVariantList{built, _session ? QVariant::fromValue(_session->selectedDisplay().value_or(-1))
                                               : QVariant(),
                               drawing, s.trackpad, fill, size()};
    // A timer or frame of a gesture begun under another configuration does nothing.
    s.isCurrent = [this, built] { return !liveKey || liveKey() == built; };
    // Assigned only when set, so otherwise the settings keep their own default.
    if (edgeSwipeDirection) {
        s.edgeSwipeDirection = edgeSwipeDirection;
    }
    s.onEdgeSwipe = [this](QPointF vector) {
        if (onEdgeSwipe) {
            onEdgeSwipe(vector);
        }
    };
    // Touches act where they land; touchpad mode moves the remote cursor instead.
    // Drawing puts marks under the finger even in touchpad mode.
    auto at = [this](QPointF local) {
        // Both branches give picture fractions: `cursor` is stored that way and `source` converts
        // a stage point to it.
        return trackpad && !_input.drawing ? cursor : project().source(local);
    };
    s.onTap = [this, at](QPointF local) {
        const SessionViewport v = project();
        // In touchpad mode a tap counts anywhere, as it acts at the cursor. Otherwise a tap beside
        // the picture is refused before focus or input is touched.
        if (!(trackpad && !_input.drawing) && !v.contains(local)) {
            return false;
        }
        const QPointF point = at(local);
        _takeKeys();
        // Down and up go out together as one click. While drawing, the down leaves a single mark
        // and the up ends the stroke.
        _input._pointer(point, "down", 0);
        _input._pointer(point, "up", 0);
        if (!_input.drawing && _session && _session->canSendInput() && _input.remoteFocus) {
            // On a phone the answer waits a moment, so a double-tap drag can still begin.
            _input.remoteFocus(point, phone);
        }
        return true;
    };
    auto touchFocus = [this] {
        if (_input.touchFocusChanged) {
            _input.touchFocusChanged();
        }
    };
    s.onSecondaryTap = [this, at, touchFocus](QPointF local) {
        // The same test as for a tap, made before any side effect, so a secondary tap beside the
        // picture changes nothing.
        if (!(trackpad && !_input.drawing) && !project().contains(local)) {
            return;
        }
        touchFocus();
        _takeKeys();
        _input._pointer(at(local), "down", 1);
        _input._pointer(at(local), "up", 1);
    };
    s.onDragStart = [this, at, touchFocus](QPointF local) {
        // Runs before the bounds check, so it happens even for a drag that starts beside the
        // picture and is then refused.
        touchFocus();
        if (!(trackpad && !_input.drawing) && !project().contains(local)) {
            return;
        }
        _takeKeys();
        // Lets the move and end callbacks tell an accepted drag from one that was refused here or
        // already cancelled by `releaseInput`.
        _touchDragging = true;
        _input._pointer(at(local), "down", 0);
    };
    s.onDragMove = [this](QPointF local) {
        // In touchpad mode finger positions are not sent from here; the cursor moves by offsets in
        // `_moveCursor`, which sends its own moves.
        if (_touchDragging && !(trackpad && !_input.drawing)) {
            _input._pointer(project().source(local), "move", 0);
        }
    };
    s.onDragEnd = [this, at](QPointF local, bool tap) {
        if (!_touchDragging) {
            return;
        }
        const QPointF point = at(local);
        _input._pointer(point, "up", 0);
        _touchDragging = false;
        // A drag that ended as a tap asks for remote focus at once, without the wait that `onTap`
        // requests on a phone.
        if (tap && _input.remoteFocus) {
            _input.remoteFocus(point, false);
        }
    };
    s.coarseWheel = _coarseWheel();
    s.onTrackpadMove = [this](QPointF offset) { _moveCursor(project(), offset); };
    // Forced past the move interval, because the last move of the gesture may have been dropped
    // and the host would stop short of the drawn cursor.
    s.onTrackpadMoveEnd = [this] { _input._pointer(cursor, "move", 0, true); };
    s.onScrollStart = [this, touchFocus](QPointF local) {
        touchFocus();
        const bool touchpadActive = trackpad && !_input.drawing;
        // Cleared first, so a scroll that starts beside the picture has no target and
        // `_sendScroll` drops it. The target then stays fixed for the whole scroll.
        _scrollTarget.reset();
        if (touchpadActive) {
            _scrollTarget = cursor;
        } else if (project().contains(local)) {
            _scrollTarget = project().source(local);
        }
        _scrollFresh = true;
    };
    // Wire units and sign already: fingers moving up scroll the page down, a positive delta.
    s.onScroll = [this](QPointF delta) {
        // The exchange passes true for the first delta after `onScrollStart` and false for the
        // following ones.
        _input._sendScroll(delta, _scrollTarget, std::exchange(_scrollFresh, false));
    };
    s.onZoom = [this](QPointF local, double factor) {
        if (_input.touchFocusChanged) {
            _input.touchFocusChanged();
        }
        const SessionViewport v = project();
        const bool touchpadActive = trackpad && !_input.drawing;
        // In stage-pan mode and touchpad mode the fingers may rest beside the picture; otherwise
        // the pinch has to be on it.
        if (!touchpadActive && !v.contains(local) && !_input.stagePan) {
            return;
        }
        _zoomAt(v, local, factor);
    };
    s.onPan = [this](QPointF offset) {
        if (_input.touchFocusChanged) {
            _input.touchFocusChanged();
        }
        _panBy(project(), offset);
    };
    s.releaseInput = [this] {
        // Cleared so that a late `onDragEnd` does not send a second button-up after the release.
        _touchDragging = false;
        _input.releaseInput();
    };
    return s;
}

// A peer with horizontal scrolling is never treated as coarse, whatever its platform. An unknown
// platform compares unequal to both names and gives false.
bool SessionStage::_coarseWheel() const {
    if (!_session || _session->peerHorizontalScroll()) {
        return false;
    }
    const auto platform = _session->peerPlatform();
    return platform == "linux" || platform == "android";
}

// The owner hears of the change before the repaint is scheduled, so whatever it adjusts in reply
// is already part of that paint.
void SessionStage::viewChanged() {
    if (onViewChanged) {
        onViewChanged();
    }
    update();
}

void SessionStage::_zoomAt(const SessionViewport& viewport, QPointF focal, double factor) {
    // An empty result leaves the view alone. Zoom and centre are stored together before the
    // notification, so the owner does not see one without the other.
    if (const auto step = zoomAt(viewport, zoom, focal, factor)) {
        zoom = step->zoom;
        center = step->center;
        viewChanged();
    }
}

void SessionStage::_moveCursor(const SessionViewport& viewport, QPointF offset) {
    if (!_session || !_session->canSendInput()) {
        return;
    }
    // The step returns the new cursor and the centre that keeps the view with it. Both are stored
    // first, then the move is sent from the updated cursor.
    if (const auto step = moveCursor(viewport, cursor, offset)) {
        cursor = step->cursor;
        center = step->center;
        viewChanged();
        _input._pointer(cursor, "move", 0);
    }
}

void SessionStage::_panBy(const SessionViewport& viewport, QPointF offset) {
    const QPointF next = viewport.pan(offset);
    // A pan that leaves the centre where it was causes no notification and no repaint.
    if (next != center) {
        center = next;
        viewChanged();
    }
}

// Qt's touchpad gestures: a begin, zoom steps (the scale added since the last one), pan steps
// and an end.
bool SessionStage::nativeGesture(QNativeGestureEvent* event) {
    const SessionViewport v = project();
    switch (event->gestureType()) {
    case Qt::BeginNativeGesture:
        // Qt reports steps while `touchpadUpdate` wants totals, so the totals start again with
        // each gesture.
        _touchpadScale = 1;
        _touchpadPan = QPointF();
        _input.touchpadBegin(event->position(), v);
        return true;
    case Qt::ZoomNativeGesture:
    case Qt::PanNativeGesture: {
        QPointF step;
        if (event->gestureType() == Qt::ZoomNativeGesture) {
            // Steps multiply: two zoom steps of 0.1 give 1.1 and then 1.21. A zoom event leaves
            // `step` at zero.
            _touchpadScale *= 1 + event->value();
        } else {
            step = event->delta();
            _touchpadPan += step;
        }
        // The input object decides what the gesture is. It returns a zoom factor or a pan for the
        // stage to apply, or neither when it scrolled the host or is still undecided.
        const auto intent = _input.touchpadUpdate(_touchpadScale, _touchpadPan, step,
                                                  event->position(), v, _coarseWheel());
        if (intent.zoomFactor) {
            _zoomAt(v, event->position(), *intent.zoomFactor);
        } else if (intent.pan) {
            _panBy(v, *intent.pan);
        }
        return true;
    }
    case Qt::EndNativeGesture:
        _input.touchpadEnd();
        return true;
    default:
        // Other gesture types go back to `event()`, which hands them to `QWidget`.
        return false;
    }
}

void SessionStage::setDrawing(bool on) {
    _input.drawing = on;
    update();
}

void SessionStage::setStagePan(bool on) {
    // Held keys and buttons go up before the mode changes, so a press made in one mode is not left
    // down when its release arrives in the other.
    _input.releaseInput();
    _input.stagePan = on;
}

bool SessionStage::hasPicture() const {
    return _session && !_session->currentFrame().isNull();
}

SessionViewport SessionStage::project() const {
    // Without a session or frame the size is 0 by 0; callers that need a picture ask the viewport
    // with `hasFrame` or `contains`.
    const QImage frame = _session ? _session->currentFrame() : QImage();
    const double aspect = SessionViewport::aspectOf(frame.width(), frame.height(),
                                                    _session ? _session->videoRotation() : 0);
    // A filled picture that overflows shows its top edge first on the desktop.
    QPointF c = center;
    // Only the local copy is changed. `center` stays at 0.5, 0.5, and the stored value applies as
    // soon as the view is zoomed or moved.
    if (!phone && fill && zoom == 1 && center == QPointF(0.5, 0.5)) {
        c = QPointF(0.5, 0);
    }
    const QMarginsF insets(0, topInset, 0, 0);
    return SessionViewport(c, fill, insets, QSizeF(size()), aspect, zoom);
}

void SessionStage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Covers the whole widget on each paint, as the opaque-paint attribute requires; otherwise old
    // pixels would remain around the picture.
    p.fillRect(rect(), QColor::fromRgba(kStageBackground));
    const SessionViewport v = project();
    if (!v.hasFrame() || !_session) {
        return;
    }
    // A zoomed frame can be larger than the stage, so picture, marks and cursor are all cut to it.
    p.setClipRect(v.stage());
    const QImage frame = _session->currentFrame();
    if (!frame.isNull()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(v.frame(), frame);
    }
    paintMarks(p, v.frame(), _session->annotations());
    // The cursor is shown only in the state where touches act on it, and it is painted last so
    // that it lies on top.
    if (trackpad && !_input.drawing && !_input.stagePan && _session->canSendInput()) {
        // Mirroring is judged against the visible part of the picture, since the full frame may
        // reach past the stage when zoomed.
        paintTrackpadCursor(p, v.stagePoint(cursor), v.frame().intersected(v.stage()));
    }
}

void SessionStage::mousePressEvent(QMouseEvent* event) {
    // Stage-pan mode: a primary drag moves the picture.
    if (_input.stagePan && event->source() == Qt::MouseEventNotSynthesized &&
        event->buttons() == Qt::LeftButton && project().contains(event->position())) {
        // Holding a value here marks a running pan for the move and release handlers, and the
        // press does not reach `_input`.
        _panFrom = event->position();
        event->accept();
        return;
    }
    if (event->source() == Qt::MouseEventNotSynthesized && !_input.composerOpen) {
        setFocus(Qt::MouseFocusReason);
    }
    if (_input.mousePress(*event, project())) {
        event->accept();
        // While drawing, the press has already added a mark that needs painting.
        update();
    } else {
        event->ignore();
    }
}

void SessionStage::mouseMoveEvent(QMouseEvent* event) {
    // Called before pan and input handling, so hover tracking works even for moves that are
    // consumed or ignored below.
    if (onPointerMove) {
        onPointerMove(event->position());
    }
    if (_panFrom) {
        if (_input.stagePan) {
            const QPointF step = event->position() - *_panFrom;
            // The start point follows the mouse, so each move pans by its own step: positions 100,
            // 110 and 115 give 10 and then 5.
            _panFrom = event->position();
            _panBy(project(), step);
        } else {
            // The mode was switched off in the middle of a drag; the pan ends here and this move
            // is still consumed.
            _panFrom.reset();
        }
        event->accept();
        return;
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
    if (_panFrom) {
        // The matching press was not sent to the host, so its release is swallowed as well.
        _panFrom.reset();
        event->accept();
        return;
    }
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
        // An ignored event goes on to the parent widget.
        event->ignore();
    }
}

bool SessionStage::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture &&
        nativeGesture(static_cast<QNativeGestureEvent*>(event))) {
        event->accept();
        return true;
    }
    // Tab and the window's shortcuts belong to the remote computer while the stage has the keys.
    if (event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        if (ke->key() == Qt::Key_Tab || ke->key() == Qt::Key_Backtab) {
            // `QWidget::event` would use Tab and Backtab to move the focus before the key handler
            // saw them.
            keyPressEvent(ke);
            return true;
        }
    }
    if (event->type() == QEvent::ShortcutOverride && _session && _session->canSendInput()) {
        // Accepting the override makes Qt deliver the combination as an ordinary key press instead
        // of running the local shortcut.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void SessionStage::keyPressEvent(QKeyEvent* event) {
    if (_input.key(*event)) {
        event->accept();
    } else {
        // Keys the input object declines keep their usual Qt handling.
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
    // Later key releases go to another widget, so without this the host would keep those keys
    // pressed.
    _input.releaseInput();
}

}  // namespace zorv
