// The session keyboard's widgets: the key strip and the phone composer row, modifier chips,
// key buttons and their long presses, the three keyboard menus, the typing field, and the small
// hosts that carry the keyboard to the session screen (the desktop key menu, the send-keys
// sheet, the text composer).
//
// Views keep their widgets and refresh them in place when the keyboard's state or the session
// changes. Keys take no focus, so the typing field keeps it while they are pressed.
#pragma once

#include "app/session_keyboard.h"

#include <QFrame>
#include <QIcon>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QAbstractButton;
class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace zorv {

// The symbols the keyboard and the quick menu draw, in any colour.
enum class KeyIcon {
    keyboard, lock, check, arrowLeft, arrowUp, arrowDown, arrowRight, close, tab, enter,
    back, home, copy, paste, received, more, hide, pin, remove, shield, folder, switchApps,
    sliders, hangUp, tools, expandMore, expandLess, pan, zoom, draw, display, fit, touch,
    chat, call, mic, sound, fullScreen, info, quality, files, rightClick, clipboard
};
QIcon keyIcon(KeyIcon icon, const QColor& color, int size = 20);

// Wraps a text in left-to-right isolation marks, so key names read left to right in Arabic.
QString leftToRight(const QString& text);

// A long press over a button: `onHold` after `durationMs` of a press that stayed on the button,
// `onRelease` on every lift or cancel. A release after a recognised long press is swallowed,
// so the button does not also click (a lock would undo itself, a repeat send one key more).
class HoldKey : public QObject {
    Q_OBJECT
public:
    HoldKey(QAbstractButton* child, std::int64_t durationMs, std::function<void()> onHold,
            std::function<void()> onRelease);
    // Forgets a press in progress (a reset of the keyboard).
    void cancel();
    bool recognised() const { return _recognised; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractButton* _child;
    std::int64_t _duration;
    std::function<void()> _onHold, _onRelease;
    std::unique_ptr<ClockTimer> _timer;
    bool _recognised = false;
};

// A modifier chip. Assistive technology gets its custom action too, while the session may send
// input: "Release " + label + " on the remote computer" (the tap) for a modifier held there,
// otherwise "Lock modifier" or "Unlock modifier" (the long press).
class ModifierChip : public QToolButton {
    Q_OBJECT
public:
    ModifierChip(SessionKeyboardState* state, std::string modifier, QWidget* parent = nullptr);
    // The action offered now, in English and in the keyboard's language; none without input.
    struct CustomAction {
        QString name, localized;
    };
    std::optional<CustomAction> customAction() const;
    void runCustomAction();

private:
    QPointer<SessionKeyboardState> _state;
    std::string _modifier;
};

// The size rule of every anchored keyboard menu.
struct KeyboardMenuStyle {
    int minWidth = 0;
    int maxWidth = 0;
    int maxHeight = 80;
};
// `windowHeight` less the on-screen keyboard and safe padding (none on the desktop).
KeyboardMenuStyle keyboardMenuStyle(int menuWidth, int windowHeight);
// The keyboard panel's height cap for the window's height less the on-screen keyboard and the
// safe areas: 0.8 of it, clamped to 64..560. Taller content scrolls inside the panel.
int keyboardPanelMaxHeight(int availableHeight);
// The desktop key menu's width for a window width: width − 24, clamped to 0..480.
int quickKeysMenuWidth(int windowWidth);

// An anchored popup: opens at the end side of its button (left in Arabic), inside the session
// window, sized by `keyboardMenuStyle` for that window and following its content's height,
// scrolling past its cap. A click outside only closes it and is never replayed to the widget
// under it, except a press on a button of the menu it was opened from, which goes on to that
// button.
class KeyboardPopup : public QFrame {
    Q_OBJECT
public:
    explicit KeyboardPopup(QWidget* anchor, int menuWidth);
    void setContent(QWidget* content);
    QWidget* content() const { return _content; }
    void openAt(QWidget* anchor);
    // Takes the height its content needs now (a feedback line appeared, say), within the cap.
    void refit();
    // The height its frame and margins take around the content.
    int chromeHeight() const { return 8 + 2 * frameWidth(); }
    std::function<void()> onClosed;

protected:
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QScrollArea* _scroll;
    QPointer<QWidget> _content;
    QPointer<QWidget> _anchor;
    int _menuWidth;
};

// The typing field: at rest it holds only the sentinel; commits and key events are forwarded
// before the line edit changes them.
class RemoteTypingField : public QLineEdit {
    Q_OBJECT
public:
    explicit RemoteTypingField(SessionKeyboardState* state, QWidget* parent = nullptr);
    // Sets the field back to the state's value.
    void syncFromState();
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

private:
    void applyValue(const TypingValue& value);
    SessionKeyboardState* _state;
    bool _applying = false;
};

// The keyboard in one of its hosts.
class SessionKeyboard : public QFrame {
    Q_OBJECT
public:
    explicit SessionKeyboard(SessionKeyboardSettings settings, QWidget* parent = nullptr);
    ~SessionKeyboard() override;
    SessionKeyboardState* state() const { return _state; }
    void setSettings(SessionKeyboardSettings settings);
    RemoteTypingField* typingField() const { return _field; }
    // The open menus, for tests and the lab.
    QList<KeyboardPopup*> openMenus() const;
    void closeMenus();
    // A tighter height cap from the host (the key menu's own).
    void setHeightLimit(std::optional<int> limit);
    // The height cap in force: `keyboardPanelMaxHeight` of the window the panel serves.
    int maxPanelHeight() const;
    QScrollArea* scrollArea() const { return _scroll; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void refresh();
    QString layoutSignature() const;
    int contentWidth() const;
    QWidget* buildStrip();
    QWidget* buildPhoneComposer();
    QAbstractButton* modifierChip(const std::string& modifier);
    QPushButton* physicalKey(const std::string& key);
    QToolButton* iconKey(const std::string& key, KeyIcon icon, bool phone);
    QWidget* arrowKeys(bool phone);
    QToolButton* menuButton(const QString& name, const QString& tooltip, KeyIcon icon,
                            const QString& caption, int menuWidth,
                            std::function<QWidget*()> content, std::function<void()> onOpen,
                            std::function<void()> onClose);
    QToolButton* toolButton(const QString& name, const QString& tooltip, KeyIcon icon,
                            const QString& caption, std::function<void()> onTap);
    QWidget* navigationMenu();
    QWidget* keyPicker();
    QWidget* actionsMenu();
    void updateFeedback();

    // The window whose height caps the panel (a popup's opener, not the popup).
    QWidget* servedWindow() const;

    SessionKeyboardState* _state;
    QScrollArea* _scroll;
    QVBoxLayout* _layout;
    std::optional<int> _heightLimit;
    QPointer<QWidget> _watched;
    QPointer<QWidget> _body;
    QLabel* _feedback;
    QPointer<RemoteTypingField> _field;
    QPointer<QLabel> _fieldLabel, _echo, _note;
    QString _signature;
    int _builtGeneration = -1;
    // Refreshers of the built controls, run on every change.
    std::vector<std::function<void()>> _updates;
    std::vector<QPointer<HoldKey>> _holds;
    std::vector<QPointer<KeyboardPopup>> _menus;
};

// The controller of the desktop key menu: the session screen opens, closes and queries it.
class KeyMenuController : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isOpen() const { return _popup && _popup->isVisible(); }
    void close() {
        if (_popup) {
            _popup->close();
        }
    }
    KeyboardPopup* popup() const { return _popup; }
    void setPopup(KeyboardPopup* popup) { _popup = popup; }

private:
    QPointer<KeyboardPopup> _popup;
};

// The desktop toolbar's keyboard button: the keyboard in a menu under the button.
class QuickKeysButton : public QToolButton {
    Q_OBJECT
public:
    struct Fields {
        SessionModel* session = nullptr;
        bool arabic = false;
        KeyMenuController* controller = nullptr;
        std::function<void()> onOpen;
        std::function<void()> afterTab;
        std::function<void()> releaseInput;
        std::function<void()> openHostHoldStrip;
        CounterNotifier* invalidation = nullptr;
        Preferences* preferences = nullptr;
    };
    explicit QuickKeysButton(Fields fields, QWidget* parent = nullptr);
    void toggle();
    SessionKeyboard* keyboard() const { return _keyboard; }

private:
    void refresh();
    Fields _fields;
    KeyMenuController _ownController;
    QPointer<KeyboardPopup> _popup;
    QPointer<SessionKeyboard> _keyboard;
};

// The send-keys sheet: the remote system's combinations, and Ctrl + Alt + Del for Windows.
class SendKeysSheet : public QWidget {
    Q_OBJECT
public:
    SendKeysSheet(SessionModel* session, bool arabic, std::function<void()> close,
                  QWidget* parent = nullptr);

private:
    void rebuild();
    QPointer<SessionModel> _session;
    bool _arabic;
    std::function<void()> _close;
    QVBoxLayout* _rows;
    std::optional<std::string> _builtFor;
    bool _built = false;
    std::vector<std::function<void()>> _updates;
};

// The keyboard as the text composer under the stage (phone layout, typing field).
class SessionTextComposer : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        int textKeyboardRequests = 0;
        std::function<void()> onFocusChanged;
        CounterNotifier* compositionReset = nullptr;
        SessionModel* session = nullptr;
        bool arabic = false;
        bool protectedField = false;
        std::function<void()> close;
        std::function<void()> afterTab;
        std::function<void()> releaseInput;
        CounterNotifier* invalidation = nullptr;
        Preferences* preferences = nullptr;
    };
    explicit SessionTextComposer(Fields fields, QWidget* parent = nullptr);
    void setFields(Fields fields);
    SessionKeyboard* keyboard() const { return _keyboard; }

private:
    static SessionKeyboardSettings settingsOf(const Fields& f);
    SessionKeyboard* _keyboard;
};

}  // namespace zorv
