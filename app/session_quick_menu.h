// The quick session menu: the card of session tools that opens from a screen edge (pinned tools
// first, then every tool), the grip that hints at it in the phone layout, and the dialog that
// chooses the pinned tools and the grip's edge. The session screen owns one
// `QuickMenuController`, which opens and closes the menu and runs the chosen tool once the menu
// has gone, and never on a finished session.
#pragma once

#include "app/session_menu.h"

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QToolButton>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class QHBoxLayout;
class QVariantAnimation;

namespace zorv {

class ClockTimer;
class Preferences;
class SessionModel;

// The desktop's animation setting.
bool desktopAnimations();
// Tests turn the menu's animation on or off whatever the desktop says; none follows it again.
void setDesktopAnimationsForTests(std::optional<bool> on);

// The card's content. Rebuilt in place from fresh fields on each change.
class SessionQuickMenu : public QFrame {
    Q_OBJECT
public:
    struct Fields {
        SessionMenuLayout preferences;
        std::vector<SessionMenuAction> actions;
        bool arabic = false;
        std::function<void()> onCustomize;
        std::function<void()> onEnd;  // none while the end is running
        bool autoKeyboard = false;
        std::function<void(bool)> setAutoKeyboard;
    };
    // `choose` closes the menu with a callback to run afterwards (none: no result); `runNow`
    // closes without a result and runs the callback at once, in the same tap.
    SessionQuickMenu(Fields fields, std::function<void(std::function<void()>)> choose,
                     std::function<void(std::function<void()>)> runNow,
                     QWidget* parent = nullptr);
    void setFields(Fields fields);
    bool expanded() const { return _expanded; }

    void _choose(std::function<void()> callback);
    void _chooseTool(const SessionMenuAction& entry);

Q_SIGNALS:
    // The rows were built anew (the full list opened or closed, the tools changed).
    void contentChanged();

private:
    void rebuild();
    QString signature() const;
    Fields _fields;
    std::function<void(std::function<void()>)> _close, _runNow;
    bool _expanded = false;
    QVBoxLayout* _column;
    QPointer<QWidget> _content;
    QString _signature;
    std::vector<std::function<void()>> _updates;
};

// The grip on the saved edge: a tap or an inward drag of 20 pixels opens the menu.
class SessionMenuGrip : public QToolButton {
    Q_OBJECT
public:
    SessionMenuGrip(SessionMenuEdge edge, bool arabic, std::function<void()> onOpen,
                    bool attention, QMargins insets, QWidget* parent = nullptr);
    void setEdge(SessionMenuEdge edge);
    void setAttention(bool attention);
    void setInsets(QMargins insets);
    QMargins insets() const { return _insets; }
    // Places the grip at the middle of its edge of `area`, moved inwards by that side's inset.
    void place(const QRect& area);
    // Fades the grip in or out over 180 ms (at once without desktop animations). From the moment
    // it starts to go it takes no pointer and is gone for assistive technology.
    void setShown(bool shown);
    bool shown() const { return _shown; }
    // The opacity it is drawn with now.
    double opacity() const;
    static constexpr int kFadeMs = 180;
    static constexpr int kFadeStepMs = 16;
    QPointF dragged() const { return _dragged; }
    static constexpr double kOpenDistance = 20;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    SessionMenuEdge _edge;
    std::function<void()> _onOpen;
    bool _attention;
    QMargins _insets;
    QPointF _dragged;
    QPointF _last;
    bool _pressed = false;
    bool _dragging = false;
    bool _shown = false;
    std::unique_ptr<ClockTimer> _fade;
};

// The customisation dialog's content: up to six tools in order, and the grip's edge.
class CustomizeSessionMenu : public QWidget {
    Q_OBJECT
public:
    CustomizeSessionMenu(const SessionMenuPreferences& preferences, bool arabic,
                         QWidget* parent = nullptr);
    const std::vector<SessionShortcut>& chosen() const { return _chosen; }
    SessionMenuEdge edge() const { return _edge; }
    void _move(int index, int delta);
    void setChosen(SessionShortcut member, bool chosen);
    void resetToDefaults();

Q_SIGNALS:
    // Save (with the new layout) or Cancel (none).
    void finished(std::optional<SessionMenuPreferences> result);

private:
    void rebuildRows();
    bool _arabic;
    std::vector<SessionShortcut> _chosen;
    SessionMenuEdge _edge;
    QComboBox* _edgeBox;
    QVBoxLayout* _rows;
};

// Opens the customisation dialog over the window of `context`; with a result, `apply` takes the
// new layout at once and it is saved; a refused save shows the screen's notice.
QCoro::Task<void> customizeQuickMenu(QWidget* context, SessionMenuLayout current, bool arabic,
                                     Preferences* preferences,
                                     std::function<void(SessionMenuLayout)> apply,
                                     std::function<void(QString)> notice);

// Owned by the session screen: opens the quick menu as a modal layer over the window.
class QuickMenuController : public QObject {
    Q_OBJECT
public:
    struct Host {
        QWidget* window = nullptr;
        SessionModel* session = nullptr;
        bool arabic = false;
        std::function<SessionMenuLayout()> preferences;
        std::function<std::vector<SessionMenuAction>()> actions;
        std::function<bool()> keyboardOpen;  // composer or hold strip shown
        std::function<void()> hideKeyboard;
        std::function<void()> pauseStage;
        std::function<void()> onCustomize;
        std::function<bool()> ending;
        std::function<void()> endOrClose;
        std::function<bool()> autoKeyboard;
        std::function<void(bool)> setAutoKeyboard;
        std::function<void()> scheduleToolbarHide;
        // `quickMenuOpen` changed.
        std::function<void()> changed;
    };
    explicit QuickMenuController(Host host, QObject* parent = nullptr);
    ~QuickMenuController() override;

    void _openQuickMenu(std::optional<SessionMenuEdge> edge = std::nullopt);
    // Closes an open menu without a result.
    void close();
    bool quickMenuOpen() const { return _open; }
    SessionQuickMenu* menu() const { return _menu; }
    QWidget* layer() const { return _layer; }
    // Where the card sits for an edge in a window of that size (8 from the sides, at most
    // 560 wide).
    static QRect cardGeometry(SessionMenuEdge edge, QSize window, QSize card);

private:
    SessionQuickMenu::Fields fields() const;
    void refresh();
    void finish(std::function<void()> result, bool animate);
    void done(std::function<void()> result);

    Host _host;
    bool _open = false;
    bool _closing = false;
    SessionMenuEdge _edge = SessionMenuEdge::bottom;
    QPointer<QWidget> _layer;
    QPointer<SessionQuickMenu> _menu;
    QPointer<QVariantAnimation> _animation;
};

}  // namespace zorv
