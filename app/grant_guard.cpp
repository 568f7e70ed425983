#include "app/grant_guard.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <cmath>

#include "common/injected_input.h"

namespace zorv {

namespace {

constexpr char kGrants[] = "zorvGrants";

// Every delivery of a pointer or key event to a widget passes the application's filter; an
// event handed on to a parent is seen again under the same type, time and place, so one
// native event claims one injected entry however far it travels.
class GrantGuard : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        const bool pointer = type == QEvent::MouseButtonPress ||
                             type == QEvent::MouseButtonRelease ||
                             type == QEvent::MouseButtonDblClick;
        const bool key = type == QEvent::KeyPress || type == QEvent::KeyRelease;
        if ((!pointer && !key) || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const Seen seen = sighting(widget, event, pointer);
        if (seen != _last) {
            _last = seen;
            _injected = claim(seen, pointer);
            // Unclaimed, its note may still be on the way: seen, so a late note finds it
            // rather than waiting for the next event of the person at this computer.
            if (!_injected)
                sighted(seen, pointer);
            const bool press = seen.type == QEvent::MouseButtonPress || seen.type == QEvent::KeyPress;
            if (press) {
                _press = seen;
                _pressPointer = pointer;
                _pressInjected = _injected;
            } else if (!_injected && _press.type != QEvent::None && _pressPointer == pointer) {
                // The program's note and the desktop's event race: a release belongs to its
                // press, and a press whose note came in after it was injected all the same.
                _injected = _pressInjected || late(_press, pointer);
                _pressInjected = _injected;
                if (_injected)
                    injected::owed(kindOf(seen, pointer), seen.x, seen.y, seen.code);
            }
        }
        return _injected && grants(widget);
    }

private:
    struct Seen {
        QEvent::Type type = QEvent::None;
        quint64 time = 0;
        int x = 0, y = 0;  // desktop pixels of a pointer event
        unsigned code = 0;
        int key = 0;
        bool operator==(const Seen&) const = default;
    };

    static Seen sighting(QWidget* widget, QEvent* event, bool pointer) {
        Seen seen;
        seen.type = event->type() == QEvent::MouseButtonDblClick ? QEvent::MouseButtonPress
                                                                 : event->type();
        seen.time = static_cast<QInputEvent*>(event)->timestamp();
        if (pointer) {
            // The synthesis works in desktop pixels.
            const QPointF at = static_cast<QMouseEvent*>(event)->globalPosition() *
                               widget->devicePixelRatioF();
            seen.x = int(std::lround(at.x()));
            seen.y = int(std::lround(at.y()));
        } else {
            const auto* k = static_cast<QKeyEvent*>(event);
            seen.code = k->nativeScanCode();
            seen.key = k->key();
        }
        return seen;
    }

    static bool claim(const Seen& seen, bool pointer) {
        return injected::claim(kindOf(seen, pointer), seen.x, seen.y, seen.code);
    }

    static injected::Kind kindOf(const Seen& seen, bool pointer) {
        using injected::Kind;
        if (pointer)
            return seen.type == QEvent::MouseButtonRelease ? Kind::pointerUp : Kind::pointerDown;
        return seen.type == QEvent::KeyRelease ? Kind::keyUp : Kind::keyDown;
    }
    static void sighted(const Seen& seen, bool pointer) {
        injected::sighted(kindOf(seen, pointer), seen.x, seen.y, seen.code);
    }
    static bool late(const Seen& seen, bool pointer) {
        return injected::wasLate(kindOf(seen, pointer), seen.x, seen.y, seen.code);
    }

    Seen _last;
    Seen _press;
    bool _injected = false;
    bool _pressInjected = false;
    bool _pressPointer = false;
};

}  // namespace

void markGrants(QWidget* control, bool on) {
    static GrantGuard* guard = nullptr;
    if (!guard && qApp) {
        guard = new GrantGuard;
        guard->setParent(qApp);
        qApp->installEventFilter(guard);
    }
    if (control)
        control->setProperty(kGrants, on);
}

bool grants(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (w->property(kGrants).toBool())
            return true;
    }
    return false;
}

}  // namespace zorv
