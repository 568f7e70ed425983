// The stage's input rules: mouse buttons and motion, the wheel and the physical keys become
// input messages for the host, with the bookkeeping that lets every held key and button go at
// once (`releaseInput`). Pure logic over the session model and the viewport; the stage widget
// hands it Qt's events.
//
// Qt terms: one mouse pointer; a press while a button is held is not sent and "up" goes out with
// the stored button once no button is held; mouse events Qt made from touch or a pen are
// ignored. Wheel units: a notch is 120 and positive scrolls down ("delta" = −angleDelta().y()).
// Keys are named from the native scan code, so the layout of either keyboard does not matter.
#pragma once

#include "app/session_model.h"
#include "app/session_viewport.h"

#include <QPointF>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

namespace zorv {

// How the platform reports scan codes: X11 key codes (evdev + 8) or Windows set 1 with 0x100
// for extended keys.
enum class ScanCodes { x11, windows };
ScanCodes platformScanCodes();
// The W3C code of a physical key, or none for a key that is never sent (keypad, F13 and up,
// Insert, Caps Lock, media keys, scan code 0).
std::optional<std::string> keyCodeForScanCode(std::uint32_t scanCode, ScanCodes table);

class StageInput {
public:
    static constexpr std::int64_t kMoveIntervalMs = 25;
    static constexpr double kTapSlop = 18;

    explicit StageInput(SessionModel* session, ScanCodes table = platformScanCodes());

    // Hooks into the rest of the screen (each may be empty).
    std::function<void()> touchFocusChanged;
    // A primary click that stayed put, or a touch tap: ask the host what took the focus there
    // (`deferEditable`: wait a moment first, so a double-tap drag can still begin).
    std::function<void(std::optional<QPointF> at, bool deferEditable)> remoteFocus;
    std::function<void()> keySent;                            // a physical key went out
    std::function<void()> composerReset;                      // a press while the composer is open
    std::function<void(bool copy)> clipboardShortcut;         // Ctrl+C / Ctrl+V taken by the stage
    bool composerOpen = false;
    bool drawing = false;
    bool stagePan = false;

    // Each answers whether the event was taken.
    bool mousePress(const QMouseEvent& event, const SessionViewport& viewport);
    bool mouseMove(const QMouseEvent& event, const SessionViewport& viewport);
    bool mouseRelease(const QMouseEvent& event, const SessionViewport& viewport);
    bool wheel(const QWheelEvent& event, const SessionViewport& viewport);
    bool key(const QKeyEvent& event);

    // Touchpad gestures (two fingers on a precision touchpad). An update gives the gesture's
    // scale and pan since it began, the pan since the last update and the point; it either
    // zooms (for the whole gesture once the scale moved 3.5 % before any scrolling), pans the
    // view in stage-pan mode, or scrolls along the axis the first 6 pixels chose.
    struct TouchpadIntent {
        std::optional<double> zoomFactor;  // zoom about the point by this factor
        std::optional<QPointF> pan;        // move the view by this offset
    };
    void touchpadBegin(QPointF point, const SessionViewport& viewport);
    TouchpadIntent touchpadUpdate(double scale, QPointF total, QPointF step, QPointF point,
                                  const SessionViewport& viewport, bool coarse);
    void touchpadEnd() { _touchpadTarget.reset(); }

    // Key-ups for every held key in the order pressed, then "input.release"; then forgets.
    void releaseInput();
    // Forgets held input without sending (control lost: the host already let go).
    void clearInputState();

    void _pointer(QPointF point, const std::string& phase, int button = 0, bool forceMove = false);
    void _sendScroll(QPointF delta, std::optional<QPointF> target, bool fresh);

    // Ends a drawing stroke in progress (drawing turned on or off).
    void clearStroke() { _stroking = false; }
    // A secondary or primary click at a source point: press, then release.
    void click(QPointF point, int button) {
        _pointer(point, "down", button, true);
        _pointer(point, "up", button);
    }

    const std::vector<std::string>& heldKeys() const { return _heldKeys; }
    std::optional<int> heldButton() const { return _button; }
    std::optional<QPointF> lastPointer() const { return _lastPointer; }
    // The session model's view of whether it may send.
    SessionModel* session() const { return _session; }

private:
    static bool fromTouchOrPen(const QMouseEvent& event);
    QPointer<SessionModel> _session;
    ScanCodes _table;
    std::vector<std::string> _heldKeys;
    std::optional<int> _button;  // the one mouse pointer's remote button, while held
    std::optional<QPointF> _tapPoint;
    std::int64_t _lastMoveAt;
    std::optional<QPointF> _lastPointer;
    bool _stroking = false;
    std::optional<QPointF> _touchpadTarget;
    bool _touchpadFresh = false;
    std::optional<bool> _touchpadHorizontal;  // the scroll axis, once chosen
    bool _touchpadZooming = false;
    double _touchpadScale = 1;
    double _touchpadRemainder = 0;
};

}  // namespace zorv
