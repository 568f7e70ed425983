// The desktop toolbar over the viewer's stage, its buttons and the control button. The bar
// hides itself 4 s after the last reason to show it (the screen's timer), comes back when the
// pointer touches the top edge or news arrives, and can be pinned. Buttons are made once and
// kept by tool; each rebuild updates them in place.
#pragma once

#include "app/session_menu.h"

#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include <map>

class QHBoxLayout;
class QScrollArea;

namespace zorv {

class ConnectionIndicator;
class QuickKeysButton;
class SessionElapsedLabel;
class SessionViewState;

// One toolbar button for a tool entry: 44 by 44, a white icon, the label as tooltip, a count
// badge, a faint background while selected, muted while unavailable.
class ToolbarButton : public QToolButton {
    Q_OBJECT
public:
    explicit ToolbarButton(QWidget* parent = nullptr);
    void setEntry(const SessionMenuAction& entry);
    int badge() const { return _badge; }
    bool selected() const { return _selected; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::function<void()> _onTap;
    QIcon _icon;
    int _badge = 0;
    bool _selected = false;
};

// "View only · 00:12", "Control paused", or the "Request control" button.
class ControlButton : public QPushButton {
    Q_OBJECT
public:
    explicit ControlButton(SessionViewState* state, QWidget* parent = nullptr);
    void refresh();
    // "viewOnly", "paused" or "request".
    QString mode() const { return _mode; }
    // Its text follows the system's text scale up to this many times.
    static constexpr double kMaxTextScale = 1.5;

private:
    QPointer<SessionViewState> _state;
    QString _mode;
    SessionElapsedLabel* _elapsed;
};

class SessionToolbar : public QWidget {
    Q_OBJECT
public:
    explicit SessionToolbar(SessionViewState* state, QWidget* parent = nullptr);
    // Rebuilds the row in place for the toolbar height `height` over a stage `stageWidth` wide.
    void refresh(int height, int stageWidth);
    QWidget* bar() const { return _bar; }
    ToolbarButton* tool(SessionShortcut member) const;
    // The toolbar's height for a stage area `areaHeight` high.
    static int heightFor(int areaHeight);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    ToolbarButton* button(const QString& name);
    QPointer<SessionViewState> _state;
    QFrame* _bar;
    QHBoxLayout* _barRow;
    ConnectionIndicator* _status;
    QScrollArea* _scroll;
    QHBoxLayout* _tools;
    ControlButton* _control;
    QuickKeysButton* _keys = nullptr;
    std::map<QString, ToolbarButton*> _buttons;
    QToolButton* _end;
};

}  // namespace zorv
