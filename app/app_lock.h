// The app lock: the device's own lock (biometrics or the screen lock) asked for before the
// account is shown or a device is connected. Only mobile systems offer it; on the desktop it
// is never available, so the gate passes everything through and every confirmation succeeds
// at once. Callers still make their calls in their order, so a platform that has a lock only
// has to fill in this one place.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include <QCoroTask>

#include <optional>

class QVBoxLayout;

namespace zorv {

class Workspace;

class AppLock : public QObject {
    Q_OBJECT

public:
    // The preference of the settings switch; never read or written where the lock is not
    // supported.
    static constexpr char kEnabledKey[] = "zorv.appLock.enabled";

    // The one shared instance, made at first use.
    static AppLock& instance();

    bool enabled = false;               // the user turned the lock on
    bool available = false;             // the device offers a lock
    bool locked = false;                // the lock screen must be shown
    std::optional<QDateTime> hiddenAt;  // when the app was last hidden
    bool sessionOpen = false;           // the shell shows a session (told at every drawing)

    // Whether this operating system offers a device lock at all: mobile systems only.
    static bool supported();

    // Where the lock is not supported: reads nothing, calls nothing, announces nothing.
    void load();
    // True at once without asking, unless the lock is supported and enabled.
    QCoro::Task<bool> confirm(QString reason);
    // The app went to the background: remembers when, unless already remembered.
    void hidden();
    // The app came back: forgets when it was hidden (the lock is never enabled here).
    void resumed();

Q_SIGNALS:
    void changed();

private:
    AppLock() = default;
};

// Wraps the workspace view: would show the lock screen while the lock is locked, the
// workspace has started and a user is signed in; since `locked` never becomes true here, it
// always shows its child.
class AppLockGate : public QWidget {
    Q_OBJECT

public:
    // Takes ownership of `child`.
    AppLockGate(Workspace& workspace, QWidget* child, QWidget* parent = nullptr);
    // The child is made by `makeChild` with the gate as its parent from the start: a whole
    // view built apart and moved in would be styled twice.
    AppLockGate(Workspace& workspace, const std::function<QWidget*(QWidget* gate)>& makeChild,
                QWidget* parent = nullptr);
    ~AppLockGate() override;

    QWidget* child() const { return _child; }
    // Whether the lock screen is shown instead of the child.
    bool showsLockScreen() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void adopt(QWidget* child);
    void update();

    QPointer<Workspace> _workspace;
    QWidget* _child;
};

}  // namespace zorv
