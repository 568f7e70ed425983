// The panic hot key Ctrl+Alt+Shift+X on X11: a passive grab on the root window (also under the
// NumLock and CapsLock masks, so the key works whatever their state), on a connection of our
// own. A key held down fires once; BadAccess from the grab means another client holds it.
#pragma once

#include <QObject>

class QSocketNotifier;
typedef struct _XDisplay Display;

namespace zorv::runner {

class X11HotKey : public QObject {
    Q_OBJECT

public:
    explicit X11HotKey(QObject* parent = nullptr);
    ~X11HotKey() override;

    // False when there is no X server or another client holds the key.
    bool grab();
    void ungrab();
    bool grabbed() const { return _grabbed; }

Q_SIGNALS:
    void pressed();

private:
    bool open();
    void readEvents();
    unsigned numLockMask() const;

    ::Display* _display = nullptr;
    QSocketNotifier* _notifier = nullptr;
    unsigned _keyCode = 0;
    unsigned _numLock = 0;
    bool _grabbed = false;
    bool _down = false;
};

}  // namespace zorv::runner
