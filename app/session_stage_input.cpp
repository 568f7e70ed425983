/*
 * Turns Qt mouse, wheel, key and touchpad events into JSON messages for the session. Pointer input
 * goes through `_pointer`, which clamps, limits the rate of moves and diverts to annotations while
 * drawing; wheel and touchpad scrolling share `_sendScroll`. Keys are named by scan code, so they
 * stand for positions on the keyboard and not for the characters typed. The held button, held keys
 * and last pointer position connect one event with the next, and `releaseInput` ends them on the
 * host and here. `touchpadBegin` has to come before the updates of a gesture.
 */
#include "app/session_stage_input.h"

#include "app/clock.h"
#include "app/session_keyboard.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineF>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace zorv {

using Json = nlohmann::ordered_json;

namespace {

// The keys whose scan code is the same in evdev and in set 1 (the main block).
const std::map<std::uint32_t, const char*>& mainBlock() {
    // Codes without an entry, such as 55 and 58, have no name, and `key` does not send them.
    static const std::map<std::uint32_t, const char*> keys{
        {1, "Escape"},      {2, "Digit1"},     {3, "Digit2"},      {4, "Digit3"},
        {5, "Digit4"},      {6, "Digit5"},     {7, "Digit6"},      {8, "Digit7"},
        {9, "Digit8"},      {10, "Digit9"},    {11, "Digit0"},     {12, "Minus"},
        {13, "Equal"},      {14, "Backspace"}, {15, "Tab"},        {16, "KeyQ"},
        {17, "KeyW"},       {18, "KeyE"},      {19, "KeyR"},       {20, "KeyT"},
        {21, "KeyY"},       {22, "KeyU"},      {23, "KeyI"},       {24, "KeyO"},
        {25, "KeyP"},       {26, "BracketLeft"}, {27, "BracketRight"}, {28, "Enter"},
        {29, "ControlLeft"}, {30, "KeyA"},     {31, "KeyS"},       {32, "KeyD"},
        {33, "KeyF"},       {34, "KeyG"},      {35, "KeyH"},       {36, "KeyJ"},
        {37, "KeyK"},       {38, "KeyL"},      {39, "Semicolon"},  {40, "Quote"},
        {41, "Backquote"},  {42, "ShiftLeft"}, {43, "Backslash"},  {44, "KeyZ"},
        {45, "KeyX"},       {46, "KeyC"},      {47, "KeyV"},       {48, "KeyB"},
        {49, "KeyN"},       {50, "KeyM"},      {51, "Comma"},      {52, "Period"},
        {53, "Slash"},      {54, "ShiftRight"}, {56, "AltLeft"},   {57, "Space"},
        {59, "F1"},         {60, "F2"},        {61, "F3"},         {62, "F4"},
        {63, "F5"},         {64, "F6"},        {65, "F7"},         {66, "F8"},
        {67, "F9"},         {68, "F10"},       {87, "F11"},        {88, "F12"}};
    return keys;
}

// Linux input event codes past the main block.
const std::map<std::uint32_t, const char*>& evdevExtended() {
    // Looked up after the X11 offset is removed: scan code 111 becomes 103, "ArrowUp".
    static const std::map<std::uint32_t, const char*> keys{
        {97, "ControlRight"}, {100, "AltRight"}, {102, "Home"},     {103, "ArrowUp"},
        {104, "PageUp"},      {105, "ArrowLeft"}, {106, "ArrowRight"}, {107, "End"},
        {108, "ArrowDown"},   {109, "PageDown"}, {111, "Delete"},   {125, "MetaLeft"},
        {126, "MetaRight"}};
    return keys;
}

// Set 1 extended keys (0xE0 prefix, reported with 0x100).
const std::map<std::uint32_t, const char*>& set1Extended() {
    // The prefix bit is part of the key, which keeps keys that share a base code apart: 0x148 is
    // "ArrowUp", while plain 0x48 has no entry in the main block.
    static const std::map<std::uint32_t, const char*> keys{
        {0x11D, "ControlRight"}, {0x138, "AltRight"},  {0x147, "Home"},      {0x148, "ArrowUp"},
        {0x149, "PageUp"},       {0x14B, "ArrowLeft"}, {0x14D, "ArrowRight"}, {0x14F, "End"},
        {0x150, "ArrowDown"},    {0x151, "PageDown"},  {0x153, "Delete"},    {0x15B, "MetaLeft"},
        {0x15C, "MetaRight"}};
    return keys;
}

std::optional<std::string> lookup(const std::map<std::uint32_t, const char*>& table,
                                  std::uint32_t code) {
    auto it = table.find(code);
    if (it == table.end()) {
        return std::nullopt;
    }
    return std::string(it->second);
}

}  // namespace

ScanCodes platformScanCodes() {
    // Every platform name other than "windows" uses the X11 numbering.
    return QGuiApplication::platformName() == QLatin1String("windows") ? ScanCodes::windows
                                                                       : ScanCodes::x11;
}

std::optional<std::string> keyCodeForScanCode(std::uint32_t scanCode, ScanCodes table) {
    // Qt gives 0 when the event carries no scan code.
    if (scanCode == 0) {
        return std::nullopt;
    }
    if (table == ScanCodes::x11) {
        // The subtraction below is unsigned, so a smaller code would wrap round to a huge number.
        if (scanCode < 8) {
            return std::nullopt;
        }
        // X11 key codes are the evdev codes plus 8: 24 becomes 16, "KeyQ".
        const std::uint32_t evdev = scanCode - 8;
        if (auto k = lookup(mainBlock(), evdev)) {
            return k;
        }
        return lookup(evdevExtended(), evdev);
    }
    if (scanCode & 0x100) {
        // Looked up with the flag still set: 0x11D is "ControlRight", while 0x1D, decimal 29, is
        // "ControlLeft" in the main block.
        return lookup(set1Extended(), scanCode);
    }
    return lookup(mainBlock(), scanCode);
}

// The start time is half the minimum rather than the minimum itself, so that `now - _lastMoveAt`
// does not overflow on the first move.
StageInput::StageInput(SessionModel* session, ScanCodes table)
    : _session(session), _table(table),
      // Long before any real move, so the first one always goes out.
      _lastMoveAt(std::numeric_limits<std::int64_t>::min() / 2) {}

// Keeps touch and pen out of the mouse path, as the stage handles them as gestures. The source
// shows events made from touches, the device type those that come directly from a screen or pen.
// An event without a device counts as a mouse.
bool StageInput::fromTouchOrPen(const QMouseEvent& event) {
    if (event.source() != Qt::MouseEventNotSynthesized) {
        return true;
    }
    const QInputDevice* device = event.device();
    return device && (device->type() == QInputDevice::DeviceType::TouchScreen ||
                      device->type() == QInputDevice::DeviceType::Stylus ||
                      device->type() == QInputDevice::DeviceType::Airbrush);
}

void StageInput::_pointer(QPointF point, const std::string& phase, int button, bool forceMove) {
    if (!_session || !_session->ready()) {
        return;
    }
    // Positions outside the picture are pulled to its edge, so 1.2 is sent as 1; this is what lets
    // a drag go on past the frame.
    const double x = std::clamp(point.x(), 0.0, 1.0);
    const double y = std::clamp(point.y(), 0.0, 1.0);
    if (drawing) {
        if (phase == "down") {
            _stroking = true;
        } else if (phase == "up") {
            _stroking = false;
        }
        // The down itself leaves a point, moves add points only during a stroke, and the up adds
        // none. Hovering without a press draws nothing.
        if (phase != "up" && _stroking) {
            _session->send(Json{{"type", "annotation"}, {"x", x}, {"y", y}});
            _session->appendAnnotation(QPointF(x, y));
        }
        return;
    }
    // Checked after the drawing branch, because annotations need only a ready session.
    if (!_session->canSendInput()) {
        return;
    }
    if (phase == "down" && composerOpen && composerReset) {
        composerReset();
    }
    if (phase == "move" && !forceMove) {
        // A move inside the interval is dropped, not queued. Down and up are not limited and carry
        // their own position, so clicks stay exact.
        const std::int64_t now = Clock::current().nowMs();
        if (now - _lastMoveAt < kMoveIntervalMs) {
            return;
        }
        _lastMoveAt = now;
    } else if (phase == "move") {
        // A forced move also restarts the interval for the ordinary moves after it.
        _lastMoveAt = Clock::current().nowMs();
    }
    // Recorded only when something is really sent, because `_sendScroll` relies on it to know
    // where the host's pointer is.
    _lastPointer = QPointF(x, y);
    _session->send(Json{{"type", "input"}, {"action", "pointer"}, {"x", x}, {"y", y},
                        {"phase", phase}, {"button", phase == "move" ? 0 : button}});
}

bool StageInput::mousePress(const QMouseEvent& event, const SessionViewport& viewport) {
    if (fromTouchOrPen(event)) {
        return false;
    }
    const QPointF at = event.position();
    if (!viewport.contains(at)) {
        return false;
    }
    // Consumes the press without storing a button, so the release that follows sends nothing
    // either.
    if (stagePan) {
        return true;
    }
    if (touchFocusChanged) {
        touchFocusChanged();
    }
    // One pointer: a second button pressed while one is held is not sent.
    if (_button) {
        return true;
    }
    const Qt::MouseButtons buttons = event.buttons();
    // Compared with the whole set of held buttons: right alone gives 1, middle alone gives 2,
    // anything else 0.
    const int button = buttons == Qt::RightButton ? 1 : buttons == Qt::MiddleButton ? 2 : 0;
    _button = button;
    // Remembers where the press began; while it is set, the press still counts as a tap.
    _tapPoint = at;
    _pointer(viewport.source(at), "down", button);
    return true;
}

bool StageInput::mouseMove(const QMouseEvent& event, const SessionViewport& viewport) {
    if (fromTouchOrPen(event) || stagePan) {
        return false;
    }
    const QPointF at = event.position();
    // Hovering counts only over the picture, but with a button held the move is sent from outside
    // too.
    if (!viewport.contains(at) && !_button) {
        return false;
    }
    // A drag that leaves the frame goes on along its edge.
    _pointer(viewport.source(at), "move");
    if (_tapPoint && QLineF(*_tapPoint, at).length() > kTapSlop) {
        // Once the pointer has gone past the slop the tap is off for good, even if it comes back
        // to the start.
        _tapPoint.reset();
    }
    return true;
}

bool StageInput::mouseRelease(const QMouseEvent& event, const SessionViewport& viewport) {
    if (fromTouchOrPen(event)) {
        return false;
    }
    // No press was sent for this release, or `releaseInput` has already ended it.
    if (!_button) {
        return false;
    }
    // The stored button goes up once no button is held any more.
    if (event.buttons() != Qt::NoButton) {
        return true;
    }
    // The stored button is sent, not one read from the event, so the up matches the down the host
    // received.
    const int button = *_button;
    _button.reset();
    const QPointF at = event.position();
    _pointer(viewport.source(at), "up", button);
    const bool tapped = _tapPoint.has_value();
    _tapPoint.reset();
    // Only a primary click that stayed within the slop asks for remote focus, after its button-up
    // has gone out.
    if (tapped && button == 0 && !drawing && !stagePan && remoteFocus) {
        remoteFocus(viewport.source(at), false);
    }
    return true;
}

bool StageInput::wheel(const QWheelEvent& event, const SessionViewport& viewport) {
    if (stagePan || !viewport.contains(event.position())) {
        return false;
    }
    if (touchFocusChanged) {
        touchFocusChanged();
    }
    const QPoint angle = event.angleDelta();
    // Qt's angle is positive when the wheel turns away from the user, the opposite of the wire's
    // sign, so 120 goes out as -120. Each wheel event counts as the start of a scroll.
    _sendScroll(QPointF(-angle.x(), -angle.y()), viewport.source(event.position()), true);
    return true;
}

void StageInput::_sendScroll(QPointF delta, std::optional<QPointF> target, bool fresh) {
    if (!_session || !_session->canSendInput() || drawing || stagePan || !target) {
        return;
    }
    const bool sideways = _session->peerHorizontalScroll();
    // Sideways movement is dropped for peers without support, so a delta of (50, 0) becomes zero
    // and nothing is sent.
    const double dx = sideways ? std::clamp(delta.x(), -1200.0, 1200.0) : 0.0;
    const double dy = std::clamp(delta.y(), -1200.0, 1200.0);
    if (dx == 0 && dy == 0) {
        return;
    }
    const bool targets = _session->peerScrollTarget();
    // A peer that takes no target scrolls at its pointer, so the pointer is moved there first when
    // a scroll begins or the last sent position differs. The move is forced, as the rate limit
    // could otherwise drop it.
    if ((fresh || _lastPointer != target) && !targets) {
        _pointer(*target, "move", 0, true);
    }
    // `delta` is present even when it is 0; `deltaX` is added only for real sideways movement.
    Json message{{"type", "input"}, {"action", "scroll"}, {"delta", dy}};
    if (dx != 0) {
        message["deltaX"] = dx;
    }
    if (targets) {
        message["x"] = target->x();
        message["y"] = target->y();
    }
    _session->send(message);
}

bool StageInput::key(const QKeyEvent& event) {
    if (!_session || !_session->canSendInput()) {
        return false;
    }
    const bool release = event.type() == QEvent::KeyRelease;
    const auto code = keyCodeForScanCode(event.nativeScanCode(), _table);
    // Checked before the scan code is required, so a clipboard shortcut works even when the key
    // has no name. A key already held on the host is left out and goes on as an ordinary key.
    if (auto clip = sessionClipboardKey(event); clip && !release &&
                                                !(code && std::find(_heldKeys.begin(), _heldKeys.end(),
                                                                    *code) != _heldKeys.end())) {
        const bool copy = *clip == SessionClipboardKey::copy;
        // While a clipboard action is running the shortcut is still swallowed, so its letter does
        // not reach the host. If neither condition holds, it is sent as a normal key.
        if (_session->canStart(copy ? "copy" : "paste") || _session->clipboardActionBusy()) {
            // Repeats of a held shortcut are consumed without starting the action again.
            if (!event.isAutoRepeat() && clipboardShortcut) {
                clipboardShortcut(copy);
            }
            return true;
        }
    }
    if (!code) {
        return false;
    }
    // For this platform only Escape and Home are sent; other keys are declined and return to Qt.
    if (_session->peerPlatform() == "android" && *code != "Escape" && *code != "Home") {
        return false;
    }
    auto held = std::find(_heldKeys.begin(), _heldKeys.end(), *code);
    if (release) {
        // X11 reports each repeat as a release and a press; the release is no key-up.
        if (event.isAutoRepeat()) {
            return held != _heldKeys.end();
        }
        // The host never got a press for this key, as after a clipboard shortcut, so no release is
        // sent.
        if (held == _heldKeys.end()) {
            return false;
        }
        _heldKeys.erase(held);
    } else if (event.isAutoRepeat()) {
        // A repeat is passed on as another down only for a key whose first press was sent.
        if (held == _heldKeys.end()) {
            return false;
        }
    } else if (held == _heldKeys.end()) {
        // Each code is stored once, so a single release removes it.
        _heldKeys.push_back(*code);
    }
    _session->send(Json{{"type", "input"}, {"action", "key"}, {"key", *code}, {"down", !release}});
    if (keySent) {
        keySent();
    }
    return true;
}

void StageInput::touchpadBegin(QPointF point, const SessionViewport& viewport) {
    if (touchFocusChanged) {
        touchFocusChanged();
    }
    // Clears the decision between scrolling and zooming, which `touchpadUpdate` makes once for
    // each gesture.
    _touchpadHorizontal.reset();
    _touchpadRemainder = 0;
    _touchpadScale = 1;
    _touchpadZooming = false;
    _touchpadTarget.reset();
    // The target is fixed at the start, so a scroll stays on one spot. Outside the picture it
    // stays empty, and `_sendScroll` discards the scroll.
    if (viewport.contains(point)) {
        _touchpadTarget = viewport.source(point);
    }
    _touchpadFresh = true;
}

StageInput::TouchpadIntent StageInput::touchpadUpdate(double scale, QPointF total, QPointF step,
                                                      QPointF point,
                                                      const SessionViewport& viewport,
                                                      bool coarse) {
    TouchpadIntent intent;
    // A scale change of 0.035 makes the gesture a zoom, unless a scroll axis was chosen first;
    // either choice then holds until the next begin.
    if (!_touchpadZooming && !_touchpadHorizontal && std::abs(scale - 1) >= 0.035) {
        _touchpadZooming = true;
    }
    if (_touchpadZooming) {
        if (viewport.contains(point) && _touchpadScale > 0) {
            // `scale` is the total since the start, so the factor is its ratio to the last one:
            // totals of 1.05 and 1.155 give 1.05 and then 1.1.
            intent.zoomFactor = scale / _touchpadScale;
        }
        // Stored even when the point is off the picture, so the zoom does not jump when it comes
        // back.
        _touchpadScale = scale;
        return intent;
    }
    if (stagePan) {
        intent.pan = step;
        return intent;
    }
    if (!_touchpadHorizontal) {
        // Movement shorter than 6 decides nothing yet, but it is not lost, because the first
        // remainder is taken from the whole total.
        if (std::hypot(total.x(), total.y()) < 6) {
            return intent;
        }
        _touchpadHorizontal = std::abs(total.x()) > std::abs(total.y());
        // A total of (0, -7) locks the vertical axis with a remainder of 28. For a coarse peer
        // that is under 40, so nothing goes out. A further step of -5 makes 48: 40 is sent and 8
        // is kept.
        _touchpadRemainder = -4 * (*_touchpadHorizontal ? total.x() : total.y());
    } else {
        _touchpadRemainder -= 4 * (*_touchpadHorizontal ? step.x() : step.y());
    }
    const double unit = coarse ? 40 : 1;
    // Truncates towards zero, so both directions behave alike: -48 sends -40 and keeps -8.
    const double c = unit * std::trunc(_touchpadRemainder / unit);
    if (c != 0) {
        _sendScroll(*_touchpadHorizontal ? QPointF(c, 0) : QPointF(0, c), _touchpadTarget,
                    std::exchange(_touchpadFresh, false));
        _touchpadRemainder -= c;
    }
    return intent;
}

void StageInput::releaseInput() {
    if (_session) {
        // Each held key gets its own key-up before the general release message, which is sent even
        // when no key is held.
        for (const std::string& code : _heldKeys) {
            _session->send(Json{{"type", "input"}, {"action", "key"}, {"key", code}, {"down", false}});
        }
        _session->send(Json{{"type", "input.release"}});
    }
    // Runs without a session too, so no held state survives into later input.
    clearInputState();
}

void StageInput::clearInputState() {
    _heldKeys.clear();
    _button.reset();
    _tapPoint.reset();
    _stroking = false;
    // With no known position, the next scroll moves the pointer first again for peers that take no
    // target.
    _lastPointer.reset();
    _touchpadZooming = false;
    _touchpadTarget.reset();
    _touchpadHorizontal.reset();
    _touchpadScale = 1;
    _touchpadRemainder = 0;
}

}  // namespace zorv
