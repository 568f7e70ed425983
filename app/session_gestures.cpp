/*
 * Turns touch and pen contacts into taps, drags, pans, scrolls, zooms and edge swipes, reported
 * through the callbacks in the settings. SessionGestureSurface filters a widget's events,
 * refreshes the settings and hands the points to handle(). A first finger starts as single and may
 * become drag, pan, trackpadMove or hold; a second finger makes it pairPending, from which scroll
 * or zoom is chosen. Contacts and timers share _gesture, so code that runs later checks it again
 * before acting. Gestures end in suppress(), and a new one starts only when a contact goes down
 * with no other present.
 */
#include "app/session_gestures.h"

#include <QEvent>
#include <QEventPoint>
#include <QInputDevice>
#include <QTabletEvent>
#include <QTouchEvent>
#include <QPointingDevice>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zorv {

namespace {

// Thresholds, in logical window pixels and milliseconds.
constexpr double kTapSlop = 8;
constexpr std::int64_t kTwoFingerTapMs = 350;
// Held this long, a finger that has not started another motion becomes a hold: lifting it is a
// secondary tap, moving it starts a drag.
constexpr std::int64_t kLongPressMs = 500;
// Smaller than kTapSlop: it applies where a press or a second finger has already shown that more
// than a tap is meant.
constexpr double kDragSlop = 4;
constexpr std::int64_t kDoubleTapMs = 300;
constexpr double kDoubleTapDistance = 18;
constexpr double kEdgeSwipe = 36;
constexpr double kScrollTravel = 10;
constexpr double kMinPinch = 12;
constexpr std::int64_t kPinchDecisionMs = 40;
constexpr std::int64_t kWheelMs = 16;
// The most that one packet carries; the rest waits for the next kWheelMs beat.
constexpr double kMaxWheelPacket = 1200;
// Wheel units for each pixel of travel: 30 px make 120.
constexpr double kWheelPerPixel = 4;
constexpr std::int64_t kFrameMs = 16;

double length(QPointF p) { return std::hypot(p.x(), p.y()); }
double dot(QPointF a, QPointF b) { return a.x() * b.x() + a.y() * b.y(); }

// Fingers count here as well as pens. A down of another kind is turned away in handle() and its id
// is not stored.
bool isPen(ContactKind k) {
    return k == ContactKind::touch || k == ContactKind::stylus || k == ContactKind::invertedStylus;
}

}  // namespace

// Returns the step since the last event, while maxTravel keeps the farthest distance from the
// start. A finger that goes 10 px out and comes back keeps 10, so it no longer passes for a tap.
QPointF SessionGestureRecognizer::Contact::update(const ContactEvent& e) {
    const QPointF step = e.window - position;
    position = e.window;
    localPosition = e.local;
    maxTravel = std::max(maxTravel, length(position - start));
    return step;
}

SessionGestureRecognizer::SessionGestureRecognizer(SessionGestureSettings settings)
    : _s(std::move(settings)) {}

// A drag still running here calls releaseInput, so what the callbacks refer to must still exist
// when the recognizer is destroyed.
SessionGestureRecognizer::~SessionGestureRecognizer() { dispose(); }

void SessionGestureRecognizer::dispose() { suppress(); }

// Can be called in the middle of a gesture. Only a difference in the fields compared here ends it;
// others, such as the callbacks and secondaryClick, are swapped in while the gesture goes on.
void SessionGestureRecognizer::setSettings(SessionGestureSettings settings) {
    const bool interrupts = settings.enabled != _s.enabled || settings.trackpad != _s.trackpad ||
                            settings.panMode != _s.panMode ||
                            settings.doubleTapDrag != _s.doubleTapDrag ||
                            settings.horizontalScroll != _s.horizontalScroll ||
                            settings.coarseWheel != _s.coarseWheel ||
                            settings.layoutKey != _s.layoutKey;
    // The old callbacks end the old gesture: its release goes where its press went.
    if (interrupts) {
        suppress();
    }
    _s = std::move(settings);
}

// Tells whether the contact belongs to this recognizer, not whether it had an effect: a tracked
// finger returns true even while the gesture is suppressed.
bool SessionGestureRecognizer::handle(const ContactEvent& e) {
    switch (e.phase) {
    case ContactPhase::down:
        if (!isPen(e.kind)) {
            return false;
        }
        down(e);
        return true;
    case ContactPhase::move:
        if (!find(e.id)) {
            return false;
        }
        move(e);
        return true;
    case ContactPhase::up:
        if (!find(e.id)) {
            return false;
        }
        up(e);
        return true;
    case ContactPhase::cancel:
        if (!find(e.id)) {
            return false;
        }
        cancel(e);
        return true;
    }
    return false;
}

// The pointer leads into _contacts; do not keep it once a contact is added or erased.
SessionGestureRecognizer::Contact* SessionGestureRecognizer::find(int id) {
    for (auto& [key, c] : _contacts) {
        if (key == id) {
            return &c;
        }
    }
    return nullptr;
}

void SessionGestureRecognizer::erase(int id) {
    std::erase_if(_contacts, [id](const auto& entry) { return entry.first == id; });
}

// Without an isCurrent callback the recognizer counts as current. It is asked again after
// callbacks such as onDragStart, which may themselves change the answer.
bool SessionGestureRecognizer::ensureCurrent() {
    if (_s.isCurrent && !_s.isCurrent()) {
        suppress();
        return false;
    }
    return true;
}

void SessionGestureRecognizer::down(const ContactEvent& e) {
    // A pointer id reused without a lift replaces its old contact.
    erase(e.id);
    // Stored before the check for being current, so the finger's later moves and its lift are
    // still recognised as its own.
    Contact contact;
    contact.start = contact.position = e.window;
    contact.startLocal = contact.localPosition = e.local;
    contact.downTime = e.timeMs;
    _contacts.emplace_back(e.id, contact);
    if (!ensureCurrent()) {
        return;
    }
    if (_contacts.size() == 1) {
        Contact& c = _contacts.front().second;
        // A finger that may become an edge swipe does not continue a double tap.
        c.edgeDirection = _s.edgeSwipeDirection ? _s.edgeSwipeDirection(e.window) : std::nullopt;
        // The remembered tap is used up by the next first finger, whether it fits or not. If a tap
        // lifted at 1000 ms, a finger down at 1250 ms within 18 px starts a drag at the tap's own
        // point, so both presses land on the same spot. The anchor holds that point until the
        // finger has moved 4 px.
        const std::optional<LastTap> tap = std::exchange(_lastTap, std::nullopt);
        if (_s.enabled && !_s.panMode && !c.edgeDirection && tap && e.timeMs >= tap->time &&
            e.timeMs - tap->time <= kDoubleTapMs &&
            length(e.window - tap->window) <= kDoubleTapDistance) {
            _gesture = Gesture::drag;
            c.anchor = tap->local;
            if (_s.onDragStart) {
                _s.onDragStart(tap->local);
            }
            return;
        }
        _gesture = Gesture::single;
        _tapCandidate = true;
        // Counts from the first finger's down: a two-finger tap must have both fingers lifted
        // within this time.
        _tapTimer = Clock::current().startTimer(kTwoFingerTapMs, [this] {
            _tapTimer.reset();
            _tapCandidate = false;
        });
        // Holding has a use only for a secondary click or, in trackpad mode, for starting a drag.
        // The timer keeps the id instead of a pointer, as the contact may be gone when it fires.
        if (_s.enabled && !_s.panMode && (_s.trackpad || _s.secondaryClick)) {
            const int id = e.id;
            _holdTimer = Clock::current().startTimer(kLongPressMs, [this, id] {
                _holdTimer.reset();
                hold(id);
            });
        }
        return;
    }
    // The pair is made once. A finger put down again after one of the pair has lifted finds _pair
    // still set and falls through to suppress(), as does a third finger.
    if (_contacts.size() == 2 && _gesture != Gesture::suppressed && !_pair) {
        _holdTimer.reset();
        const Gesture was = _gesture;
        if (was != Gesture::single) {
            _tapCandidate = false;
        }
        // A drag may have pressed something already; it is released here without onDragEnd, since
        // the second finger gives the touch another meaning.
        if (was == Gesture::drag && _s.releaseInput) {
            _s.releaseInput();
        }
        const Contact& a = _contacts[0].second;
        const Contact& b = _contacts[1].second;
        TouchPair pair;
        pair.first = _contacts[0].first;
        pair.second = _contacts[1].first;
        // Pair travel counts from where the fingers are now, so what the first one did alone adds
        // no scroll or zoom. The focal point stays fixed for the whole gesture, and the span is at
        // least 1 so it can be divided by.
        pair.firstStart = a.position;
        pair.secondStart = b.position;
        pair.focal = (a.localPosition + b.localPosition) / 2;
        pair.startSpan = std::max(1.0, length(a.position - b.position));
        _pair = pair;
        _gesture = Gesture::pairPending;
        return;
    }
    suppress();
}

void SessionGestureRecognizer::hold(int id) {
    if (!ensureCurrent() || _gesture != Gesture::single || !remoteEnabled()) {
        return;
    }
    Contact* c = find(id);
    if (!c) {
        return;
    }
    // The finger may have drifted a little since its down, so the drag that can follow is measured
    // from here. Holding also gives up the edge swipe.
    _holdPoint = c->position;
    c->edgeDirection.reset();
    _gesture = Gesture::hold;
}

void SessionGestureRecognizer::move(const ContactEvent& e) {
    if (!ensureCurrent()) {
        return;
    }
    Contact* c = find(e.id);
    if (!c) {
        return;
    }
    const QPointF step = c->update(e);
    switch (_gesture) {
    case Gesture::single:
        // The edge swipe is asked first: while it is still possible the gesture stays single, and
        // no drag or pan starts.
        if (!edgeMotion(*c) && c->maxTravel >= kTapSlop) {
            startSingleMotion(*c);
        }
        break;
    case Gesture::drag: {
        if (c->anchor && c->maxTravel < kDragSlop) {
            break;
        }
        const bool cleared = c->anchor.has_value();
        c->anchor.reset();
        if (_s.trackpad) {
            if (_s.onTrackpadMove) {
                // The first step after the anchor carries the whole travel since the down, so the
                // pixels held back below kDragSlop are not lost.
                _s.onTrackpadMove(cleared ? c->position - c->start : step);
            }
        } else if (_s.onDragMove) {
            _s.onDragMove(c->localPosition);
        }
        break;
    }
    case Gesture::trackpadMove:
        if (_s.onTrackpadMove) {
            _s.onTrackpadMove(step);
        }
        break;
    case Gesture::hold:
        if (length(c->position - _holdPoint) >= kDragSlop) {
            startDrag(*c, c->position - _holdPoint);
        }
        break;
    case Gesture::pan:
        if (_s.onPan) {
            _s.onPan(step);
        }
        break;
    case Gesture::pairPending:
        // A moving finger rules out the two-finger tap. With one finger of the pair already lifted
        // there is no motion left to choose, only the tap.
        if (c->maxTravel >= kTapSlop) {
            _tapCandidate = false;
        }
        if (_contacts.size() == 2) {
            choosePairMotion();
        }
        break;
    case Gesture::scroll:
        collectWheel(sharedTravel());
        break;
    case Gesture::zoom:
        scheduleZoom();
        break;
    case Gesture::suppressed:
        break;
    }
}

// Returns true while the finger is, or may still become, an edge swipe. The travel is split into a
// part along the direction and a part across it. For direction (1, 0), travel (40, 10) is a swipe,
// as 40 reaches 36 and exceeds 1.2 * 10. Travel (20, 10) stays open, as 10 is within 0.8 * 20.
// Travel (10, 9) exceeds the allowed 8 and gives the swipe up for good.
bool SessionGestureRecognizer::edgeMotion(Contact& c) {
    if (!c.edgeDirection) {
        return false;
    }
    const QPointF d = *c.edgeDirection;
    const QPointF t = c.position - c.start;
    const double along = dot(t, d);
    const double across = std::abs(t.x() * d.y() - t.y() * d.x());
    if (along >= kEdgeSwipe && along > 1.2 * across) {
        suppress();
        if (_s.onEdgeSwipe) {
            _s.onEdgeSwipe(d);
        }
        return true;
    }
    if (along >= -4 && across <= std::max(8.0, 0.8 * along)) {
        return true;
    }
    c.edgeDirection.reset();
    return false;
}

// Each branch that starts a motion reports the travel since the down, so the slop is made up for.
// Pan mode comes first and works even when the settings are not enabled. In the disabled case the
// gesture stays single, so the tap candidate has to be cleared by hand; otherwise a second finger
// could still make a tap.
void SessionGestureRecognizer::startSingleMotion(Contact& c) {
    _holdTimer.reset();
    if (_s.panMode) {
        _gesture = Gesture::pan;
        if (_s.onPan) {
            _s.onPan(c.position - c.start);
        }
    } else if (!_s.enabled) {
        _tapCandidate = false;
    } else if (!_s.trackpad) {
        startDrag(c);
    } else {
        _gesture = Gesture::trackpadMove;
        if (_s.onTrackpadMove) {
            _s.onTrackpadMove(c.position - c.start);
        }
    }
}

// The press goes where the finger came down, and the move to its present place follows, so the
// dragged thing is the one first touched. In trackpad mode only the given travel is sent.
void SessionGestureRecognizer::startDrag(Contact& c, QPointF trackpadTravel) {
    _gesture = Gesture::drag;
    const QPointF local = c.localPosition;
    if (_s.onDragStart) {
        _s.onDragStart(c.startLocal);
    }
    if (!ensureCurrent()) {
        return;
    }
    if (_s.trackpad) {
        if (_s.onTrackpadMove) {
            _s.onTrackpadMove(trackpadTravel);
        }
    } else if (_s.onDragMove) {
        _s.onDragMove(local);
    }
}

// With one finger gone the last span is returned, so zoom() sees no change. The cast is there
// because find() is not const; nothing is modified.
double SessionGestureRecognizer::span() const {
    auto* self = const_cast<SessionGestureRecognizer*>(this);
    const Contact* a = self->find(_pair->first);
    const Contact* b = self->find(_pair->second);
    if (!a || !b) {
        return _lastSpan;
    }
    return std::max(1.0, length(a->position - b->position));
}

QPointF SessionGestureRecognizer::firstTravel() const {
    const Contact* a = const_cast<SessionGestureRecognizer*>(this)->find(_pair->first);
    return a ? a->position - _pair->firstStart : QPointF();
}

QPointF SessionGestureRecognizer::secondTravel() const {
    const Contact* b = const_cast<SessionGestureRecognizer*>(this)->find(_pair->second);
    return b ? b->position - _pair->secondStart : QPointF();
}

// Scroll is tried before pinch. It needs 10 px of shared travel that is at least as long as the
// difference between the fingers' travels; the axis is then fixed until the gesture ends. Fingers
// moving (-8, 0) and (8, 0) differ by 16 px in opposite directions, which is a pinch once the span
// has changed enough.
void SessionGestureRecognizer::choosePairMotion() {
    if (!_pair) {
        return;
    }
    const QPointF t1 = firstTravel(), t2 = secondTravel(), s = sharedTravel();
    const bool bothMoved = length(t1) >= kDragSlop && length(t2) >= kDragSlop;
    if (length(s) >= kScrollTravel && length(s) >= length(t1 - t2)) {
        _horizontal = std::abs(s.x()) > std::abs(s.y());
        if (remoteEnabled() && (!_horizontal || _s.horizontalScroll)) {
            _pairTimer.reset();
            _gesture = Gesture::scroll;
            collectWheel(s);
        } else {
            // Sideways scrolling the peer cannot take is abandoned, never turned vertical.
            suppress();
        }
        return;
    }
    if (!canPinch()) {
        return;
    }
    if (bothMoved && dot(t1, t2) <= 0 && length(t1 - t2) > 1.4 * length(s)) {
        startPinch();
    } else if (!bothMoved && !_pairTimer) {
        // The two fingers' moves can arrive one after the other, so a single moving finger is
        // given 40 ms for its partner to follow. The callback checks everything again, and leaves
        // the choice to the move events if both have moved by then.
        _pairTimer = Clock::current().startTimer(kPinchDecisionMs, [this] {
            _pairTimer.reset();
            if (!ensureCurrent() || _gesture != Gesture::pairPending || _contacts.size() != 2 ||
                !_pair) {
                return;
            }
            if ((length(firstTravel()) < kDragSlop || length(secondTravel()) < kDragSlop) &&
                canPinch()) {
                startPinch();
            }
        });
    }
}

// The span must change by 12 px or a tenth of its start, whichever is more: 12 px for fingers 80
// px apart, 20 px for 200.
bool SessionGestureRecognizer::canPinch() const {
    return _pair && std::abs(span() - _pair->startSpan) >= std::max(kMinPinch, 0.1 * _pair->startSpan);
}

void SessionGestureRecognizer::startPinch() {
    _pairTimer.reset();
    _gesture = Gesture::zoom;
    // The first zoom step thus includes the change made while the gesture was undecided: from 100
    // to 120 px gives 1.2.
    _lastSpan = _pair->startSpan;
    scheduleZoom();
}

void SessionGestureRecognizer::scheduleZoom() {
    if (_zoomFrame) {
        return;
    }
    // The next display frame: frames fall on a fixed 16 ms beat of the clock.
    const std::int64_t now = Clock::current().nowMs();
    // The delay is 1 to 16 ms and never 0: at 35 ms it is 13, which leads to 48; at 48 it is 16.
    // The second remainder keeps it right for a negative clock value.
    const std::int64_t delay = kFrameMs - ((now % kFrameMs) + kFrameMs) % kFrameMs;
    _zoomFrame = Clock::current().startTimer(delay, [this] {
        _zoomFrame.reset();
        if (ensureCurrent()) {
            zoom();
        }
    });
}

// Each factor is relative to the span last reported, so the factors multiply up to the whole
// change: 100, 110, 121 px give 1.1 twice.
void SessionGestureRecognizer::zoom() {
    if (!_pair || _gesture != Gesture::zoom) {
        return;
    }
    const double now = span();
    if (now != _lastSpan) {
        const double factor = now / _lastSpan;
        _lastSpan = now;
        if (_s.onZoom) {
            _s.onZoom(_pair->focal, factor);
        }
    }
}

// Adds only what is new since the last call, with the sign turned: an axis travel of 10 and then
// 15 px adds -40 and then -20.
void SessionGestureRecognizer::collectWheel(QPointF shared) {
    const double v = _horizontal ? shared.x() : shared.y();
    _wheelRemainder -= (v - _lastAxisTravel) * kWheelPerPixel;
    _lastAxisTravel = v;
    scheduleWheel();
}

void SessionGestureRecognizer::scheduleWheel() {
    if (std::abs(_wheelRemainder) < wheelStep() || _wheelTimer) {
        return;
    }
    // The handle is cleared first because scheduleWheel() takes it as a sign that a packet is
    // pending. Rescheduling after each packet drains a large backlog even when the fingers rest:
    // with a step of 120, 3000 units leave as 1200, 1200 and 600.
    _wheelTimer = Clock::current().startTimer(kWheelMs, [this] {
        _wheelTimer.reset();
        if (ensureCurrent() && _gesture == Gesture::scroll && remoteEnabled()) {
            sendWheelPacket();
            scheduleWheel();
        }
    });
}

void SessionGestureRecognizer::sendWheelPacket() {
    const double step = wheelStep();
    const double c = std::clamp(_wheelRemainder, -kMaxWheelPacket, kMaxWheelPacket);
    // Sends whole steps only, rounded towards zero; with a step of 120, -290 sends -240 and keeps
    // -50 for later. onScrollStart comes once, just before the first packet, so a scroll shorter
    // than a step reports nothing.
    const double x = std::trunc(c / step) * step;
    if (x == 0) {
        return;
    }
    _wheelRemainder -= x;
    if (!_scrollStarted) {
        _scrollStarted = true;
        if (_s.onScrollStart && _pair) {
            _s.onScrollStart(_pair->focal);
        }
    }
    if (ensureCurrent() && _s.onScroll) {
        _s.onScroll(_horizontal ? QPointF(x, 0) : QPointF(0, x));
    }
}

void SessionGestureRecognizer::up(const ContactEvent& e) {
    if (!ensureCurrent()) {
        // The contact is forgotten even so; left behind, it would make the next finger count as a
        // second one.
        erase(e.id);
        return;
    }
    Contact* found = find(e.id);
    if (!found) {
        return;
    }
    found->update(e);
    // A quick scroll or pinch can end before it was decided. The lift position may settle it, and
    // the 40 ms wait for the other finger is skipped.
    if (_gesture == Gesture::pairPending && _contacts.size() == 2) {
        choosePairMotion();
        if (_gesture == Gesture::pairPending && _pair &&
            (length(firstTravel()) < kDragSlop || length(secondTravel()) < kDragSlop) &&
            canPinch()) {
            startPinch();
        }
    }
    found = find(e.id);
    if (!found) {
        return;
    }
    const Contact lifted = *found;
    if (_contacts.size() == 1) {
        // The last finger's travel still counts for the pair's travels: read them before it goes.
        erase(e.id);
        finish(lifted, e.timeMs);
        // Keeps the tap that finish() may just have stored, which the next down needs for a
        // double-tap drag.
        suppress(true);
        return;
    }
    switch (_gesture) {
    case Gesture::scroll:
        // The lifted finger's last position is part of the scroll: flush with it still counted.
        collectWheel(sharedTravel());
        erase(e.id);
        // Nothing is sent after the lift, so the backlog goes out at once and only less than a
        // step is dropped. Each pass takes off at least one step, which holds as long as
        // wheelStep() is at most kMaxWheelPacket.
        while (remoteEnabled() && std::abs(_wheelRemainder) >= wheelStep() &&
               _gesture == Gesture::scroll) {
            sendWheelPacket();
        }
        suppress();
        break;
    case Gesture::zoom:
        // The last change may still be waiting for its frame, and span() needs both fingers, so it
        // is reported before the erase.
        zoom();
        erase(e.id);
        suppress();
        break;
    case Gesture::pairPending:
        // The gesture stays pending: the two-finger tap is decided when the other finger lifts.
        erase(e.id);
        _pairTimer.reset();
        if (lifted.maxTravel >= kTapSlop) {
            _tapCandidate = false;
        }
        break;
    default:
        erase(e.id);
        suppress();
        break;
    }
}

void SessionGestureRecognizer::finish(const Contact& c, std::int64_t time) {
    // Nothing is reported in this case; a drag still has its input released by the suppress() that
    // follows in up().
    if (!remoteEnabled()) {
        return;
    }
    switch (_gesture) {
    case Gesture::single:
        if (c.maxTravel < kTapSlop) {
            // Only a tap that the callback accepted can begin a double-tap drag.
            const bool accepted = _s.onTap ? _s.onTap(c.localPosition) : false;
            if (accepted && _s.doubleTapDrag) {
                _lastTap = LastTap{c.position, c.localPosition, time};
            }
        }
        break;
    case Gesture::drag:
        // Ended here, so the suppression that follows must not release input again.
        _gesture = Gesture::suppressed;
        // A finger still at its anchor ends at the first tap's point. Lifted after 120 ms it also
        // passes true, a plain double tap; after 600 ms, or once it has moved, it passes false.
        if (_s.onDragEnd) {
            _s.onDragEnd(c.anchor.value_or(c.localPosition),
                         c.anchor.has_value() && time - c.downTime < kLongPressMs);
        }
        break;
    case Gesture::trackpadMove:
        if (_s.onTrackpadMoveEnd) {
            _s.onTrackpadMoveEnd();
        }
        break;
    case Gesture::hold:
        if (_s.secondaryClick && _s.onSecondaryTap) {
            _s.onSecondaryTap(c.localPosition);
        }
        break;
    case Gesture::pairPending:
        if (_tapCandidate && c.maxTravel < kTapSlop && _s.secondaryClick && _pair &&
            _s.onSecondaryTap) {
            _s.onSecondaryTap(_pair->focal);
        }
        break;
    default:
        break;
    }
}

// Losing one finger this way ends the gesture for all of them, and no tap or click is reported.
void SessionGestureRecognizer::cancel(const ContactEvent& e) {
    const bool known = find(e.id) != nullptr;
    erase(e.id);
    if (known) {
        suppress();
    }
}

// The state is set first and releaseInput called last, so a call that comes back here from the
// callback finds no drag and does not release twice. _contacts is left alone: fingers still down
// stay known and have no effect until they lift.
void SessionGestureRecognizer::suppress(bool preserveTap) {
    const Gesture was = std::exchange(_gesture, Gesture::suppressed);
    if (!preserveTap) {
        _lastTap.reset();
    }
    _holdTimer.reset();
    _tapTimer.reset();
    _pairTimer.reset();
    _wheelTimer.reset();
    _zoomFrame.reset();
    _pair.reset();
    _tapCandidate = false;
    _scrollStarted = false;
    _wheelRemainder = 0;
    _lastAxisTravel = 0;
    if (was == Gesture::drag && _s.releaseInput) {
        _s.releaseInput();
    }
}

}  // namespace zorv

namespace zorv {

// The child owns this object. _build must be declared before _recognizer, as members are
// initialised in that order and the recognizer's settings come from calling it. Qt sends touch
// events only to widgets with the attribute set below.
SessionGestureSurface::SessionGestureSurface(QWidget* child,
                                             std::function<SessionGestureSettings()> build)
    : QObject(child), _child(child), _build(std::move(build)), _recognizer(_build()) {
    _child->setAttribute(Qt::WA_AcceptTouchEvents);
    _child->installEventFilter(this);
}

SessionGestureSurface::~SessionGestureSurface() { _recognizer.dispose(); }

bool SessionGestureSurface::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _child) {
        return false;
    }
    const QEvent::Type type = event->type();
    const bool touch = type == QEvent::TouchBegin || type == QEvent::TouchUpdate ||
                       type == QEvent::TouchEnd || type == QEvent::TouchCancel;
    const bool tablet = type == QEvent::TabletPress || type == QEvent::TabletMove ||
                        type == QEvent::TabletRelease;
    if (!touch && !tablet) {
        return false;
    }
    auto* pointer = static_cast<QPointerEvent*>(event);
    const QInputDevice* device = pointer->device();
    ContactKind kind = ContactKind::touch;
    if (device && device->type() == QInputDevice::DeviceType::TouchPad) {
        return false;  // the stage's own pointer handling takes the touchpad
    }
    if (tablet) {
        const auto* pen = pointer->pointingDevice();
        kind = pen && pen->pointerType() == QPointingDevice::PointerType::Eraser
                   ? ContactKind::invertedStylus
                   : ContactKind::stylus;
    }
    // Refreshed before the points are handled, so a changed mode ends the old gesture before the
    // new event can add to it.
    _recognizer.setSettings(_build());
    QWidget* window = _child->window();
    for (const QEventPoint& p : pointer->points()) {
        ContactPhase phase = ContactPhase::move;
        // A cancelled touch ends its points whatever state they report, so this is asked first.
        if (type == QEvent::TouchCancel) {
            phase = ContactPhase::cancel;
        } else if (p.state() == QEventPoint::Pressed) {
            phase = ContactPhase::down;
        } else if (p.state() == QEventPoint::Released) {
            phase = ContactPhase::up;
        } else if (p.state() == QEventPoint::Stationary) {
            continue;
        }
        // A pen is one contact; touch points keep their own ids.
        const int id = tablet ? -1 : p.id();
        const QPointF local = p.position();
        // Travel is measured in window coordinates, which stay put when the child itself is moved;
        // the local position tells where on the child the contact lies.
        const QPointF inWindow = window->mapFromGlobal(p.globalPosition());
        if (contactSeen && phase != ContactPhase::move) {
            contactSeen(phase, id);
        }
        // Event timestamps are compared only with one another, for double taps and press length;
        // the timers run on Clock instead.
        _recognizer.handle(ContactEvent{phase, id, kind, inWindow, local,
                                        static_cast<std::int64_t>(pointer->timestamp())});
    }
    // Taken even when the recognizer did not know the contact, such as a hovering pen, so the
    // child never sees these events itself.
    event->accept();
    return true;
}

}  // namespace zorv
