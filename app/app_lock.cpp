/*
 * Records when the app went to the background and decides whether the wrapped view may be seen.
 * The gate filters the application's events and reports hiding and return to the shared AppLock,
 * which keeps the time. In the other direction, AppLock's changed signal makes the gate work out
 * its child's visibility again from the lock and the workspace.
 */
#include "app/app_lock.h"

#include <QApplication>
#include <QEvent>
#include <QVBoxLayout>

#include "app/state.h"

namespace zorv {

AppLock& AppLock::instance() {
    static AppLock* lock = new AppLock();  // lives as long as the process, like the app
    return *lock;
}

bool AppLock::supported() {
#if defined(Q_OS_ANDROID) || defined(Q_OS_IOS)
    return true;
#else
    return false;
#endif
}

void AppLock::load() {
    if (!supported())
        return;
}

QCoro::Task<bool> AppLock::confirm(QString reason) {
    (void)reason;
    // Nothing to ask on a system without a device lock, nor when the user left it off.
    co_return true;
}

void AppLock::hidden() {
    // Keeps the first time: Hidden at 10:00:00 followed by Suspended at 10:00:05 leaves 10:00:00.
    if (!hiddenAt)
        hiddenAt = QDateTime::currentDateTimeUtc();
}

void AppLock::resumed() {
    hiddenAt.reset();
}

AppLockGate::AppLockGate(Workspace& workspace, QWidget* child, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    child->setParent(this);
    adopt(child);
}

AppLockGate::AppLockGate(Workspace& workspace,
                         const std::function<QWidget*(QWidget* gate)>& makeChild, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    // makeChild runs before _child is set, so it must not call child() on the gate.
    adopt(makeChild(this));
}

void AppLockGate::adopt(QWidget* child) {
    _child = child;
    setObjectName(QStringLiteral("appLockGate"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_child);
    if (qApp)
        qApp->installEventFilter(this);
    // Connected before load(), so a change signalled during loading would reach the gate; the
    // update() below sets the starting visibility.
    connect(&AppLock::instance(), &AppLock::changed, this, &AppLockGate::update);
    AppLock::instance().load();
    update();
}

AppLockGate::~AppLockGate() {
    if (qApp)
        qApp->removeEventFilter(this);
}

bool AppLockGate::showsLockScreen() const {
    const AppLock& lock = AppLock::instance();
    // _workspace turns null when the workspace is destroyed, and the answer is then false.
    return lock.locked && _workspace && _workspace->initialized && _workspace->user.has_value();
}

bool AppLockGate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationStateChange) {
        switch (qApp->applicationState()) {
            case Qt::ApplicationActive:
                AppLock::instance().resumed();
                break;
            case Qt::ApplicationHidden:
            case Qt::ApplicationSuspended:
                AppLock::instance().hidden();
                break;
            // Inactive, as when another window takes the focus, neither sets nor clears hiddenAt.
            default:
                break;
        }
    } else if (event->type() == QEvent::WindowStateChange && watched == window()) {
        // A desktop app is hidden when its window is minimised.
        if (window()->isMinimized())
            AppLock::instance().hidden();
        else
            AppLock::instance().resumed();
    }
    return QWidget::eventFilter(watched, event);
}

void AppLockGate::update() {
    // No lock screen exists on this platform: the child is always shown whole.
    _child->setVisible(!showsLockScreen());
}

}  // namespace zorv
