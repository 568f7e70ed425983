/*
 * Derives one state from the top-level windows and signals when the effective state changes. An
 * application-wide event filter notices window events and queues a recomputation, which stores its
 * result in _fromWindows. An override masks that value, which is still tracked underneath.
 */
#include "app/app_lifecycle.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace zorv {

AppLifecycle& AppLifecycle::instance() {
    static AppLifecycle* lifecycle = new AppLifecycle();
    return *lifecycle;
}

AppLifecycle::AppLifecycle() {
    // Installed only here, so the first instance() call must come after the application object
    // exists, or window events are never seen.
    if (auto* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

std::optional<Lifecycle> AppLifecycle::state() const {
    return _override ? _override : _fromWindows;
}

// Compares effective states: clearing a hidden override over resumed windows signals resumed,
// while overriding resumed with resumed signals nothing.
void AppLifecycle::setOverride(std::optional<Lifecycle> state) {
    const auto before = this->state();
    _override = state;
    if (this->state() != before && this->state())
        Q_EMIT changed(*this->state());
}

bool AppLifecycle::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
        case QEvent::Close:
            // A burst of events before the loop turns causes one recomputation, since _pending
            // stays true until it runs.
            if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow() &&
                !_pending) {
                // After the event has been handled, when visibility reads its new value.
                _pending = true;
                QTimer::singleShot(0, this, [this] { _recompute(); });
            }
            break;
        default:
            break;
    }
    return false;
}

void AppLifecycle::_recompute() {
    _pending = false;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    bool any = false;
    bool shown = false;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->windowType() == Qt::ToolTip || window->windowType() == Qt::Popup)
            continue;
        any = true;
        if (window->isVisible() && !window->isMinimized())
            shown = true;
    }
    // Stays empty until a window has been shown, so windows still unshown at start do not count as
    // hidden.
    std::optional<Lifecycle> next;
    if (shown)
        next = Lifecycle::resumed;
    else if (_fromWindows)
        next = any ? Lifecycle::hidden : Lifecycle::detached;
    if (next == _fromWindows)
        return;
    const auto before = state();
    _fromWindows = next;
    if (state() != before && state())
        Q_EMIT changed(*state());
}

}  // namespace zorv
