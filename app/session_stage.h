// The viewer's stage surface: the remote picture at the viewport's frame, the drawing marks and
// the touchpad cursor over it, all clipped to the stage; it turns mouse, wheel, key and focus
// events into input through `StageInput` and repaints on every frame.
#pragma once

#include <functional>
#include <optional>
#include <set>

#include "app/session_gestures.h"
#include "app/session_stage_input.h"
#include "app/session_viewport.h"

#include <QPointer>
#include <QVariantList>
#include <QWidget>

class QNativeGestureEvent;

namespace zorv {

// Colours that carry meaning on the stage.
inline constexpr QRgb kStageBackground = 0xFF07101D;
inline constexpr QRgb kMarkColour = 0xFFFFBC42;
inline constexpr QRgb kCursorBody = 0xFF131722;

// Paints the drawing points as rings in `frame`.
void paintMarks(QPainter& painter, const QRectF& frame, const std::vector<QPointF>& points);
// Paints the touchpad cursor with its tip at `tip`, mirrored to stay inside `visible`.
void paintTrackpadCursor(QPainter& painter, QPointF tip, const QRectF& visible);

class SessionStage : public QWidget {
    Q_OBJECT
public:
    explicit SessionStage(SessionModel* session, QWidget* parent = nullptr);

    // View state (the screen's zoom, centre, cursor and modes).
    double zoom = 1;
    QPointF center{0.5, 0.5};
    QPointF cursor{0.5, 0.5};
    bool fill = false;
    bool trackpad = false;
    bool phone = false;
    double topInset = 0;
    // Every mouse move over the stage, before input takes it (the toolbar's hover strip).
    std::function<void(QPointF)> onPointerMove;
    // The last touch or pen contact on the stage ended (touch layouts apply from then on).
    std::function<void()> onTouchSeen;
    // The screen's live configuration (input generation, quick menu, side panel, stage pan,
    // fill, drawing, touchpad mode): a gesture begun under another one is abandoned.
    std::function<QVariantList()> liveKey;
    // The edge band a window point lies in (its inward vector), while an edge swipe may open
    // the quick menu; empty while it may not.
    std::function<std::optional<QPointF>(QPointF window)> edgeSwipeDirection;
    std::function<void(QPointF vector)> onEdgeSwipe;
    // The screen-reader action "Show toolbar": offered while `showToolbarOffered` answers true,
    // read out as `showToolbarLabel`, running `showToolbar`.
    std::function<bool()> showToolbarOffered;
    std::function<void()> showToolbar;
    QString showToolbarLabel = QStringLiteral("Show toolbar");
    // The stage's own gestures changed zoom, centre or the touchpad cursor; the screen takes
    // the new view into its state.
    std::function<void()> onViewChanged;

    // Zoom about a stage point (pinch, touchpad zoom), within 1..4.
    void _zoomAt(const SessionViewport& viewport, QPointF focal, double factor);
    // Moves the touchpad cursor by stage pixels, the view following it; then points there.
    void _moveCursor(const SessionViewport& viewport, QPointF offset);
    // Drags the picture by stage pixels.
    void _panBy(const SessionViewport& viewport, QPointF offset);
    // Touchpad and touch scrolling go out in whole steps of 40 to peers whose wheel is coarse.
    bool _coarseWheel() const;

    SessionViewport project() const;
    // Whether a frame of the remote screen has arrived to draw.
    bool hasPicture() const;
    StageInput& input() { return _input; }
    // A touch or pen contact ended: once none is left, the stage has seen touch.
    void _finishTouch(int id);
    // Gives the stage the keys unless the composer holds them.
    void _takeKeys();
    void setDrawing(bool on);
    void setStagePan(bool on);
    // Releases every held key and button on the host.
    void releaseInput() { _input.releaseInput(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

private:
    SessionGestureSettings gestureSettings();
    void viewChanged();
    bool nativeGesture(QNativeGestureEvent* event);

    QPointer<SessionModel> _session;
    StageInput _input;
    std::set<int> _touchPointers;
    std::optional<QPointF> _scrollTarget;
    bool _scrollFresh = false;
    bool _touchDragging = false;
    std::optional<QPointF> _panFrom;  // the mouse pointer that pans in stage-pan mode
    // The touchpad gesture's scale and pan since it began.
    double _touchpadScale = 1;
    QPointF _touchpadPan;
};

}  // namespace zorv
