// The app's lifecycle as the pages read it: resumed while a top-level window is shown and not
// minimised, hidden while every window is minimised or hidden, detached once none is left.
// Qt's own application state is no help here: it reads Active offscreen and Inactive under a
// display without a window manager. Tests set the state outright.
#pragma once

#include <QObject>

#include <optional>

namespace zorv {

enum class Lifecycle { resumed, inactive, hidden, paused, detached };

class AppLifecycle : public QObject {
    Q_OBJECT

public:
    static AppLifecycle& instance();

    // None until a window was first shown (or a test set a state).
    std::optional<Lifecycle> state() const;
    bool resumed() const { return state() == Lifecycle::resumed; }
    // Replaces what the windows say until cleared with none.
    void setOverride(std::optional<Lifecycle> state);

Q_SIGNALS:
    void changed(zorv::Lifecycle state);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AppLifecycle();
    void _recompute();

    std::optional<Lifecycle> _fromWindows;
    std::optional<Lifecycle> _override;
    bool _pending = false;
};

}  // namespace zorv
