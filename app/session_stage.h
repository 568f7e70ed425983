// The viewer's stage surface: the remote picture at the viewport's frame, the drawing marks and
// the touchpad cursor over it, all clipped to the stage; it turns mouse, wheel, key and focus
// events into input through `StageInput` and repaints on every frame.
#pragma once

#include <functional>

#include "app/session_gestures.h"
#include "app/session_stage_input.h"
#include "app/session_viewport.h"

#include <QPointer>
#include <QWidget>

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
    // The first finger on the stage (touch tools appear from then on).
    std::function<void()> onTouchSeen;

    SessionViewport project() const;
    StageInput& input() { return _input; }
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

    QPointer<SessionModel> _session;
    StageInput _input;
    QPointF _scrollTarget;
    bool _scrollFresh = false;
};

}  // namespace zorv
