// Finger and pen contacts on the stage turned into a few intents: tap, secondary tap,
// press-and-drag, touchpad cursor motion, two-finger scroll, pinch zoom, view panning and the
// edge swipe that opens the quick menu. The recogniser sends nothing itself: every intent is a
// callback the stage supplies with its settings. Its timers and its frame callback run on
// `Clock::current()`, so a test drives a whole gesture in virtual time.
#pragma once

#include "app/clock.h"

#include <QObject>
#include <QPointF>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zorv {

enum class ContactKind { touch, stylus, invertedStylus, mouse, touchpad };

enum class ContactPhase { down, move, up, cancel };

struct ContactEvent {
    ContactPhase phase = ContactPhase::down;
    int id = 0;
    ContactKind kind = ContactKind::touch;
    QPointF window;      // logical window pixels
    QPointF local;       // stage pixels
    std::int64_t timeMs = 0;  // the event's own time stamp
};

struct SessionGestureSettings {
    bool enabled = false;
    bool trackpad = false;
    bool panMode = false;
    bool secondaryClick = false;
    bool doubleTapDrag = false;
    bool horizontalScroll = false;
    bool coarseWheel = false;
    QVariant layoutKey;

    std::function<bool()> isCurrent;
    std::function<std::optional<QPointF>(QPointF window)> edgeSwipeDirection;
    std::function<void(QPointF direction)> onEdgeSwipe;
    std::function<bool(QPointF local)> onTap;
    std::function<void(QPointF local)> onSecondaryTap;
    std::function<void(QPointF local)> onDragStart;
    std::function<void(QPointF local)> onDragMove;
    std::function<void(QPointF local, bool tap)> onDragEnd;
    std::function<void(QPointF offset)> onTrackpadMove;
    std::function<void()> onTrackpadMoveEnd;
    std::function<void(QPointF local)> onScrollStart;
    std::function<void(QPointF delta)> onScroll;
    std::function<void(QPointF local, double factor)> onZoom;
    std::function<void(QPointF offset)> onPan;
    std::function<void()> releaseInput;
};

class SessionGestureRecognizer {
public:
    explicit SessionGestureRecognizer(SessionGestureSettings settings);
    ~SessionGestureRecognizer();
    SessionGestureRecognizer(const SessionGestureRecognizer&) = delete;
    SessionGestureRecognizer& operator=(const SessionGestureRecognizer&) = delete;

    // New settings from a rebuild of the stage. A change of mode or layout abandons the gesture
    // in progress (and releases a drag); new callbacks alone do not.
    void setSettings(SessionGestureSettings settings);
    const SessionGestureSettings& settings() const { return _s; }

    // Only touch and pen contacts take part; the rest is ignored. Returns whether it was taken.
    bool handle(const ContactEvent& event);
    void dispose();

    enum class Gesture { single, drag, trackpadMove, hold, pan, pairPending, scroll, zoom, suppressed };
    Gesture gesture() const { return _gesture; }

private:
    struct Contact {
        QPointF start, startLocal;
        std::int64_t downTime = 0;
        QPointF position, localPosition;
        std::optional<QPointF> anchor;
        std::optional<QPointF> edgeDirection;
        double maxTravel = 0;
        QPointF update(const ContactEvent& e);
    };
    struct TouchPair {
        int first = 0, second = 0;
        QPointF firstStart, secondStart, focal;
        double startSpan = 1;
    };
    struct LastTap {
        QPointF window, local;
        std::int64_t time = 0;
    };

    void down(const ContactEvent& e);
    void move(const ContactEvent& e);
    void up(const ContactEvent& e);
    void cancel(const ContactEvent& e);
    bool ensureCurrent();
    bool remoteEnabled() const { return _s.enabled && !_s.panMode; }
    Contact* find(int id);
    void erase(int id);
    void hold(int id);
    bool edgeMotion(Contact& c);
    void startSingleMotion(Contact& c);
    void startDrag(Contact& c, QPointF trackpadTravel = {});
    void choosePairMotion();
    bool canPinch() const;
    void startPinch();
    void scheduleZoom();
    void zoom();
    void collectWheel(QPointF shared);
    void scheduleWheel();
    void sendWheelPacket();
    double wheelStep() const { return _s.coarseWheel ? 40 : 1; }
    void finish(const Contact& c, std::int64_t time);
    void suppress(bool preserveTap = false);

    double span() const;
    QPointF firstTravel() const;
    QPointF secondTravel() const;
    QPointF sharedTravel() const { return (firstTravel() + secondTravel()) / 2; }

    SessionGestureSettings _s;
    std::vector<std::pair<int, Contact>> _contacts;  // insertion order
    Gesture _gesture = Gesture::suppressed;
    std::optional<TouchPair> _pair;
    std::optional<LastTap> _lastTap;
    bool _tapCandidate = false;
    bool _horizontal = false;
    bool _scrollStarted = false;
    QPointF _holdPoint;
    double _lastAxisTravel = 0;
    double _lastSpan = 1;
    double _wheelRemainder = 0;
    std::unique_ptr<ClockTimer> _holdTimer, _tapTimer, _pairTimer, _wheelTimer, _zoomFrame;
};

}  // namespace zorv

class QWidget;

namespace zorv {

// The recogniser on a widget: its touch and pen events become contacts, taken so that Qt makes
// no mouse events of them (a tap would otherwise go out twice). Settings are read from `build`
// before every event, so a change of mode or layout between two events abandons the gesture.
class SessionGestureSurface : public QObject {
public:
    SessionGestureSurface(QWidget* child, std::function<SessionGestureSettings()> build);
    ~SessionGestureSurface() override;
    SessionGestureRecognizer& recognizer() { return _recognizer; }
    // Every touch or pen contact's down, up and cancel, before the recogniser sees it (the stage
    // counts its touch pointers with it).
    std::function<void(ContactPhase, int id)> contactSeen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _child;
    std::function<SessionGestureSettings()> _build;
    SessionGestureRecognizer _recognizer;
};

}  // namespace zorv
