#include "app/grant_guard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <vector>

#include "common/injected_input.h"

namespace zorv {

namespace {

constexpr char kGrants[] = "zorvGrants";

// The keys that press the focused control or a dialog's default button. Every other key
// (Escape, Tab, arrows, typing) stays open to both: refusing, closing and ending never grant.
bool activates(int key) {
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter ||
           key == Qt::Key_Select;
}

// Return or Enter that reaches a dialog presses its default button.
bool defaultGrants(const QWidget* widget, int key) {
    if ((key != Qt::Key_Return && key != Qt::Key_Enter) || !qobject_cast<const QDialog*>(widget))
        return false;
    for (const QPushButton* b : widget->findChildren<QPushButton*>()) {
        if (b->isDefault() && b->isVisible() && b->window() == widget && grants(b))
            return true;
    }
    return false;
}

// A press the guard let through (its note came too late to tell) leaves the button down once
// its release is refused: down, it would take the next Escape to cancel the press instead of
// closing the dialog, and show itself pressed. Its release refused, it is let up unclicked.
void letUp(QWidget* widget, QEvent::Type type) {
    if (type != QEvent::MouseButtonRelease && type != QEvent::KeyRelease)
        return;
    if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->isDown())
        button->setDown(false);
}

// Every delivery of a pointer or key event to a widget passes the application's filter; an
// event handed on to a parent is seen again under the same type, time and place, so one
// native event claims one injected entry however far it travels. A key press that calls a
// shortcut or mnemonic is seen first as the shortcut check sent before it (the press itself
// is then never delivered), so the check claims for it.
class GrantGuard : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (_replaying || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const QEvent::Type type = event->type();
        if (type == QEvent::Shortcut) {
            if (!grants(widget))
                return false;
            if (_keyPressInjected)
                return true;
            return injected::mayBeInjected() && defer(widget, event, {_keyPressTicket});
        }
        const bool pointer = type == QEvent::MouseButtonPress ||
                             type == QEvent::MouseButtonRelease ||
                             type == QEvent::MouseButtonDblClick;
        const bool key = type == QEvent::KeyPress || type == QEvent::KeyRelease ||
                         type == QEvent::ShortcutOverride;
        if (!pointer && !key)
            return false;
        const Seen seen = sighting(widget, event, pointer);
        if (seen != _last) {
            _last = seen;
            judge(seen, pointer, key && static_cast<QKeyEvent*>(event)->isAutoRepeat());
        }
        const bool guarded =
            pointer ? grants(widget)
                    : type != QEvent::ShortcutOverride && activates(seen.key) &&
                          (grants(widget) || defaultGrants(widget, seen.key));
        if (!guarded)
            return false;
        if (_injected) {
            letUp(widget, type);
            return true;
        }
        // Not known for injected yet while the viewer is pressing, the event that presses the
        // control waits one turn of the event loop: the program notes a press before the
        // desktop has it, so a note that lost the race is in by then.
        if (pressesNow(type, seen.key) && injected::mayBeInjected())
            return defer(widget, event, {_eventTicket, _ownerTicket});
        return false;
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

    void judge(const Seen& seen, bool pointer, bool repeat) {
        const bool press = seen.type == QEvent::MouseButtonPress || seen.type == QEvent::KeyPress;
        if (repeat && _press.type == QEvent::KeyPress && _press.code == seen.code) {
            // The desktop repeats a held key on its own: the repeat is whoever's held it.
            _injected = _pressInjected;
            _keyPressInjected = _injected;
            _eventTicket = 0;
            _ownerTicket = _pressInjected ? 0 : _pressTicket;
            return;
        }
        const injected::Kind kind = kindOf(seen, pointer);
        _injected = injected::claim(kind, seen.x, seen.y, seen.code);
        // Unclaimed, its note may still be on the way: seen, so a late note finds it rather
        // than waiting for the next event of the person at this computer.
        const injected::Ticket ticket =
            _injected ? 0 : injected::sighted(kind, seen.x, seen.y, seen.code);
        _eventTicket = ticket;
        _ownerTicket = 0;
        if (press) {
            _press = seen;
            _pressPointer = pointer;
            _pressInjected = _injected;
            _pressTicket = ticket;
            if (!pointer) {
                _keyPressInjected = _injected;
                _keyPressTicket = ticket;
            }
            return;
        }
        if (_press.type == QEvent::None || _pressPointer != pointer)
            return;
        if (!_injected) {
            // The program's note and the desktop's event race: a release belongs to its press,
            // and a press whose note came in after it was injected all the same. Only this
            // press's own sighting answers: another event once seen at the same place says
            // nothing about it.
            if (!_pressInjected && _pressTicket)
                _pressInjected = injected::wasLate(_pressTicket);
            if (!_pressInjected)
                _ownerTicket = _pressTicket;
            _pressTicket = 0;
            _injected = _pressInjected;
            if (_injected)
                injected::owed(ticket);
        }
    }

    // The events that press a control at once: a button clicks on the release of the pointer
    // or of Space, and on the press of Return or Enter.
    static bool pressesNow(QEvent::Type type, int key) {
        if (type == QEvent::MouseButtonRelease)
            return true;
        if (type == QEvent::KeyPress)
            return key == Qt::Key_Return || key == Qt::Key_Enter;
        return type == QEvent::KeyRelease && (key == Qt::Key_Space || key == Qt::Key_Select);
    }

    // Holds `event` back for `target` until the notes already on their way are in: delivered
    // then unless one of the sightings turns out late (the event was injected after all).
    bool defer(QWidget* target, QEvent* event, std::initializer_list<injected::Ticket> tickets) {
        std::shared_ptr<QEvent> copy(event->clone());
        QPointer<QWidget> to = target;
        std::vector<injected::Ticket> asked(tickets);
        QMetaObject::invokeMethod(
            this,
            [this, to, copy, asked] {
                bool late = false;
                for (const injected::Ticket t : asked)
                    late = (t && injected::wasLate(t)) || late;
                if (late && to)
                    letUp(to, copy->type());
                if (late || !to)
                    return;
                _replaying = true;
                QCoreApplication::sendEvent(to, copy.get());
                _replaying = false;
            },
            Qt::QueuedConnection);
        return true;
    }

    static Seen sighting(QWidget* widget, QEvent* event, bool pointer) {
        Seen seen;
        const QEvent::Type type = event->type();
        seen.type = type == QEvent::MouseButtonDblClick ? QEvent::MouseButtonPress
                    : type == QEvent::ShortcutOverride  ? QEvent::KeyPress
                                                        : type;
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

    static injected::Kind kindOf(const Seen& seen, bool pointer) {
        using injected::Kind;
        if (pointer)
            return seen.type == QEvent::MouseButtonRelease ? Kind::pointerUp : Kind::pointerDown;
        return seen.type == QEvent::KeyRelease ? Kind::keyUp : Kind::keyDown;
    }

    Seen _last;
    Seen _press;
    bool _injected = false;
    bool _pressInjected = false;
    bool _pressPointer = false;
    injected::Ticket _pressTicket = 0;
    // The last key press, for the shortcut or mnemonic it calls.
    bool _keyPressInjected = false;
    injected::Ticket _keyPressTicket = 0;
    // The sightings that tell whether the event now delivered was injected: its own, and for
    // a release that of its press.
    injected::Ticket _eventTicket = 0;
    injected::Ticket _ownerTicket = 0;
    bool _replaying = false;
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
