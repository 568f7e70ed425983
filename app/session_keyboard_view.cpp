/*
 * Draws the key panel of a remote session and keeps it in step with a SessionKeyboardState, which
 * holds the settings, modifiers, pins and clipboard status. Taps go from a widget to a method of
 * the state; the state's refreshed signal comes back to refresh(), which rebuilds the body only
 * when layoutSignature() has changed and then runs the closures in _updates. The build functions
 * create widgets with their fixed texts and icons, and push closures for what changes later, so a
 * new control needs both halves. The body is either a wrapping strip of keys or a phone composer
 * with a typing field. Menus are popups made on demand and tracked in _menus, and the panel's
 * height is capped by the window it serves, with the rest scrolling.
 */
#include "app/session_keyboard_view.h"

#include "app/design.h"
#include "app/widgets.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QInputMethod>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>

#include <algorithm>

namespace zorv {

namespace {

// A row that wraps its items onto further lines, items centred vertically in each line.
class FlowLayout : public QLayout {
public:
    // The base layout's style margins are dropped here, so a caller that wants padding must call
    // setContentsMargins() afterwards, as the menus do with 8 on each side.
    FlowLayout(QWidget* parent, int spacing, int rowSpacing)
        : QLayout(parent), _spacing(spacing), _rowSpacing(rowSpacing) {
        setContentsMargins(0, 0, 0, 0);
    }
    // QLayout leaves its items to the subclass, so they are deleted here. takeAt() returns null
    // once the list is empty, which ends the loop. The widgets belong to their parent widget and
    // are not deleted with their items.
    ~FlowLayout() override {
        while (QLayoutItem* item = takeAt(0)) {
            delete item;
        }
    }
    void addItem(QLayoutItem* item) override { _items.append(item); }
    int count() const override { return int(_items.size()); }
    // QList::value() gives null for an index out of range, which is how Qt's own walks over a
    // layout learn that they have reached the end.
    QLayoutItem* itemAt(int i) const override { return _items.value(i); }
    QLayoutItem* takeAt(int i) override {
        // QList::takeAt() must not be called with a bad index, while QLayout's contract asks for
        // null in that case, hence the range check.
        return i >= 0 && i < _items.size() ? _items.takeAt(i) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A dry run of arrange() with a rectangle of no height: only the width decides where lines
    // break, and nothing is moved.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override {
        // Before the parent has been given a width, 480 pixels stand in for it, so that the hint
        // is not computed for a zero width with each item on its own line.
        const int w = parentWidget() && parentWidget()->width() > 0 ? parentWidget()->width() : 480;
        return QSize(std::max(minimumSize().width(), w), heightForWidth(w));
    }
    // Items can wrap down to one per line, so the widest and the tallest single item set the
    // minimum, plus the margins. Hidden widgets count as empty and are left out, as they are in
    // arrange().
    QSize minimumSize() const override {
        QSize s;
        for (QLayoutItem* item : _items) {
            if (!item->isEmpty()) {
                s = s.expandedTo(item->minimumSize());
            }
        }
        const QMargins m = contentsMargins();
        return s + QSize(m.left() + m.right(), m.top() + m.bottom());
    }
    void setGeometry(const QRect& rect) override {
        // The base class records the rectangle that geometry() reports, so it is called before the
        // items are placed.
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

private:
    // Works in two passes: the first splits the items into lines by width, the second gives each
    // line its height and places its items when apply is set. It returns the full height with
    // margins, so measuring and placing cannot disagree. With 100 pixels of width, a spacing of 4
    // and items 44 wide, two items take 92; a third would need 140 and starts a new line.
    int arrange(const QRect& rect, bool apply) const {
        const QMargins m = contentsMargins();
        const QRect area = rect.marginsRemoved(m);
        const bool rtl = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
        // The list starts with one empty line so that lines.last() is valid from the first item
        // on, and also when there are no items.
        QList<QList<QLayoutItem*>> lines{{}};
        int lineWidth = 0;
        for (QLayoutItem* item : _items) {
            if (item->isEmpty()) {
                continue;
            }
            const int w = item->sizeHint().width();
            // An item wider than the whole area still goes on the current line if that line is
            // empty; otherwise it would leave a blank line above itself.
            if (!lines.last().isEmpty() && lineWidth + _spacing + w > area.width()) {
                lines.append(QList<QLayoutItem*>());
                lineWidth = 0;
            }
            lineWidth += (lines.last().isEmpty() ? 0 : _spacing) + w;
            lines.last().append(item);
        }
        int y = area.y();
        for (const auto& line : lines) {
            int height = 0;
            for (QLayoutItem* item : line) {
                height = std::max(height, item->sizeHint().height());
            }
            int x = area.x();
            for (QLayoutItem* item : line) {
                const QSize hint = item->sizeHint();
                if (apply) {
                    QRect r(x, y + (height - hint.height()) / 2, hint.width(), hint.height());
                    if (rtl) {
                        // Mirrors the item within the area. QRect::right() is the last pixel
                        // inside, so in an area from 0 to 99 an item covering 0 to 43 moves to 56,
                        // and covers 56 to 99.
                        r.moveLeft(area.left() + area.right() - r.right());
                    }
                    item->setGeometry(r);
                }
                x += hint.width() + _spacing;
            }
            y += height + _rowSpacing;
        }
        // The loop adds a row gap after the last line too, so one is taken off again. With no
        // items the single empty line adds nothing, and the result is just the top and bottom
        // margins.
        return y - area.y() - _rowSpacing + m.top() + m.bottom();
    }
    QList<QLayoutItem*> _items;
    int _spacing, _rowSpacing;
};

// Reads the current scheme at each call, but an icon coloured with it keeps that colour until it
// is made again.
QColor onSurface() {
    return ZorvDesign::current().scheme.onSurface;
}

// A key that took the focus on a tap would pull it from the typing field, and with it the text
// input, so the panel's buttons go through this.
void noFocus(QWidget* w) {
    w->setFocusPolicy(Qt::NoFocus);
}

// A chip for assistive technology: a checkable button with its custom action.
class ModifierChipAccessible : public QAccessibleWidget {
public:
    explicit ModifierChipAccessible(ModifierChip* chip)
        : QAccessibleWidget(chip, QAccessible::Button), _chip(chip) {}

    // The chip's own accessible name wins; without one its visible label is read out. After the
    // chip is gone, the base class answers.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && _chip) {
            return _chip->accessibleName().isEmpty() ? _chip->text() : _chip->accessibleName();
        }
        return QAccessibleWidget::text(t);
    }
    // The base state describes a plain widget, so checkable, checked and pressed are added from
    // the chip. Checked covers a modifier that is armed, locked or held, since the chip's
    // refresher merges the three.
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (_chip) {
            s.checkable = true;
            s.checked = _chip->isChecked();
            s.pressed = _chip->isDown();
        }
        return s;
    }
    // The press action is offered at all times, the custom one only while the chip has one. The
    // list therefore changes with the modifier: a locked one offers "Unlock modifier" in place of
    // "Lock modifier".
    QStringList actionNames() const override {
        QStringList names{pressAction()};
        if (auto custom = _chip ? _chip->customAction() : std::nullopt) {
            names << custom->name;
        }
        return names;
    }
    // The action's name is the key that doAction() compares, while the localized text is what the
    // user hears. They must be kept apart, or a change of language would change the key.
    QString localizedActionName(const QString& name) const override {
        if (auto custom = _chip ? _chip->customAction() : std::nullopt;
            custom && name == custom->name) {
            return custom->localized;
        }
        return QAccessibleWidget::localizedActionName(name);
    }
    QString localizedActionDescription(const QString& name) const override {
        return localizedActionName(name);
    }
    // A disabled chip ignores actions, just as it ignores taps. The press goes through click(), so
    // it runs the same handler as a real tap.
    void doAction(const QString& name) override {
        if (!_chip || !_chip->isEnabled()) {
            return;
        }
        if (name == pressAction()) {
            _chip->click();
            return;
        }
        // The action is looked up again instead of trusting the name that was listed earlier. If
        // "Lock modifier" arrives after the modifier was locked, the current name is "Unlock
        // modifier", the two differ and nothing happens.
        if (auto custom = _chip->customAction(); custom && name == custom->name) {
            _chip->runCustomAction();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    // A guarded pointer: it turns null when the chip is destroyed, and the methods test it before
    // use.
    QPointer<ModifierChip> _chip;
};

// Qt asks the installed factories about an object in turn, so null for anything but a chip leaves
// other widgets to their usual interfaces.
QAccessibleInterface* chipAccessible(const QString&, QObject* object) {
    if (auto* chip = qobject_cast<ModifierChip*>(object)) {
        return new ModifierChipAccessible(chip);
    }
    return nullptr;
}

// Turns a stored chord into what the user reads: keys labelled Ctrl and C become "Ctrl + C". The
// result goes through leftToRight() because key names joined by plus signs would be reordered
// inside Arabic text.
QString joinedLabels(const SessionKeyboardState& s, const std::string& chord) {
    QStringList parts;
    for (const auto& k : splitChord(chord)) {
        parts << s._label(k);
    }
    return leftToRight(parts.join(QStringLiteral(" + ")));
}

}  // namespace

ModifierChip::ModifierChip(SessionKeyboardState* state, std::string modifier, QWidget* parent)
    : QToolButton(parent), _state(state), _modifier(std::move(modifier)) {
    // A static local is initialised once per process, so the first chip installs the factory and
    // later chips skip it.
    static const bool factory = [] {
        QAccessible::installFactory(chipAccessible);
        return true;
    }();
    Q_UNUSED(factory);
}

// Picks one action by priority: release when held on the remote computer, unlock when locked, lock
// in all other cases. An armed modifier therefore offers the lock. Without the right to send input
// there is no action, and runCustomAction() relies on that as its check.
std::optional<ModifierChip::CustomAction> ModifierChip::customAction() const {
    if (!_state || !_state->canSendInput()) {
        return std::nullopt;
    }
    const bool ar = _state->settings().arabic;
    const QString label = _state->_label(_modifier);
    if (_state->isHeld(_modifier)) {
        // The first text is the name used for matching and keeps its English wording; the second
        // is the one shown in the interface language.
        return CustomAction{
            QStringLiteral("Release %1 on the remote computer").arg(label),
            zorv::tr(ar, "Release %1 on the remote computer", "تحرير %1 على الجهاز البعيد").arg(label)};
    }
    if (_state->isLocked(_modifier)) {
        return CustomAction{QStringLiteral("Unlock modifier"),
                            zorv::tr(ar, "Unlock modifier", "فتح قفل المفتاح المعدِّل")};
    }
    return CustomAction{QStringLiteral("Lock modifier"),
                        zorv::tr(ar, "Lock modifier", "قفل المفتاح المعدِّل")};
}

// Asking customAction() first covers a state that has gone or cannot send input, so the pointer
// can be used below without another test.
void ModifierChip::runCustomAction() {
    if (!customAction()) {
        return;
    }
    // The same as a tap on a modifier held on the remote computer, else the long press.
    if (_state->isHeld(_modifier)) {
        _state->_toggleModifier(_modifier);
    } else {
        _state->_toggleLock(_modifier);
    }
}

// The order matters: the state, the scroll area, the layout and the feedback label must exist
// before refresh() at the end, which builds the first body and reads all of them.
SessionKeyboard::SessionKeyboard(SessionKeyboardSettings settings, QWidget* parent)
    : QFrame(parent) {
    setObjectName(QStringLiteral("sessionKeyboard"));
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(true);
    // The state is a child of the panel, so it lives as long as the panel's QObject base. The
    // closures below that hold a bare pointer to it depend on this.
    _state = new SessionKeyboardState(std::move(settings), this);
    // The panel keeps to its own height cap; taller content scrolls inside it. The scroll area
    // fills the panel without a layout, so hosts size the panel by its own height for width.
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("keyboard-scroll"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content widget is stretched to the viewport's width, so the wrapping layouts inside get
    // a real width and only the height can overflow.
    _scroll->setWidgetResizable(true);
    _scroll->setFocusPolicy(Qt::NoFocus);
    _scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget;
    inner->setObjectName(QStringLiteral("keyboard-content"));
    inner->setAutoFillBackground(false);
    // A change of the content's size reaches the panel's host through the panel.
    inner->installEventFilter(this);
    _scroll->setWidget(inner);
    // This layout belongs to the content inside the scroll area, not to the panel. The side
    // margins of 8 add up to the 16 that contentWidth() subtracts, so the two must change
    // together.
    _layout = new QVBoxLayout(inner);
    _layout->setContentsMargins(8, 4, 8, 5);
    _layout->setSpacing(4);
    _feedback = plainLabel();
    _feedback->setObjectName(QStringLiteral("keyboard-feedback"));
    _feedback->setWordWrap(true);
    _feedback->setProperty("zorvRole", QStringLiteral("muted"));
    // The label is added once and stays; rebuild() inserts each new body at index 0, which keeps
    // the feedback below the keys.
    _layout->addWidget(_feedback);
    const ColorScheme& k = ZorvDesign::current().scheme;
    QColor faded = k.onSurface;
    faded.setAlphaF(0.38);
    // The scroll bar sheet is joined on before arg() runs, so place markers in it would be filled
    // from the same four colours. The faded colour is written with its alpha, since the plain
    // name() would drop the transparency that marks disabled entries.
    setStyleSheet((QStringLiteral(
                      "QPushButton[zorvKey=\"true\"] { min-width: 44px; min-height: 44px; "
                      "padding: 0px 8px; border-radius: 8px; }"
                      "QPushButton[zorvKey=\"true\"]:focus { padding: 0px 8px; }"
                      "QToolButton { min-width: 44px; min-height: 44px; border-radius: 12px; }"
                      "QToolButton[zorvChip=\"true\"] { border: 1px solid %1; border-radius: 8px;"
                      " padding: 0px 8px; color: %3; }"
                      "QToolButton[zorvChip=\"true\"]:checked { background: %2; }"
                      "QPushButton[zorvEntry=\"true\"] { text-align: left; padding: 8px 12px; "
                      "border-radius: 0px; background: transparent; color: %3; min-height: 20px; }"
                      "QPushButton[zorvEntry=\"true\"]:disabled { color: %4; }") +
                   thinScrollBars(faded))
                      .arg(k.outline.name(), k.secondaryContainer.name(), k.onSurface.name(),
                           faded.name(QColor::HexArgb)));
    connect(_state, &SessionKeyboardState::refreshed, this, &SessionKeyboard::refresh);
    connect(_state, &SessionKeyboardState::menusClosed, this, &SessionKeyboard::closeMenus);
    connect(_state, &SessionKeyboardState::typingValueReset, this, [this] {
        if (_field) {
            _field->syncFromState();
        }
    });
    // The state is told that the focus is gone even when there is no field, as in the strip, so
    // its flag cannot stay set after a change of layout.
    connect(_state, &SessionKeyboardState::typingFocusReleased, this, [this] {
        if (_field) {
            _field->clearFocus();
        }
        _state->setTypingFocused(false);
    });
    connect(_state, &SessionKeyboardState::typingFocusWanted, this, [this] {
        if (_field) {
            _field->setFocus(Qt::OtherFocusReason);
            _state->setTypingFocused(true);
        }
    });
    // Opening the system keyboard needs a field that has the focus, so the focus is set first. A
    // hidden panel, or the strip without a field, ignores the request.
    connect(_state, &SessionKeyboardState::textKeyboardRequested, this, [this] {
        if (_field && isVisible()) {
            _field->setFocus(Qt::OtherFocusReason);
            QGuiApplication::inputMethod()->show();
        }
    });
    refresh();
}

// The popups are closed while the state still exists: it is a child object and is deleted later,
// by the base destructor. The navigation menu's close handler calls into the state.
SessionKeyboard::~SessionKeyboard() {
    closeMenus();
}

// Nothing is redrawn here. The panel picks up the new settings in refresh(), where a changed
// signature leads to a rebuild.
void SessionKeyboard::setSettings(SessionKeyboardSettings settings) {
    _state->setSettings(std::move(settings));
}

// The width left for keys after the content margins. A menuWidth in the settings takes the place
// of the panel's own width; 656 gives 640, just enough for the wide strip. Very small widths give
// 0, not a negative number.
int SessionKeyboard::contentWidth() const {
    if (auto w = _state->settings().menuWidth) {
        return std::max(0, *w - 16);
    }
    return std::max(0, width() - 16);
}

// Lists what the build functions read only once; a remote Windows computer with a wide strip and
// the composer setting on gives "windows|0|1|0|0|0|1". A setting that shapes the widgets and is
// missing here would leave the old body in place after a change. The width enters only as wide or
// narrow, so ordinary resizing does not rebuild.
QString SessionKeyboard::layoutSignature() const {
    const auto& s = _state->settings();
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
        .arg(QString::fromStdString(_state->platform().value_or("-")))
        .arg(_state->_compactPhoneComposer())
        .arg(contentWidth() >= 640)
        .arg(s.phone)
        .arg(s.protectedField)
        .arg(s.arabic)
        .arg(s.composer);
}

// When the panel sits in a popup, the window that counts is the one the popup was opened from, so
// this climbs through parents until it meets an ordinary window. Qt::Popup is made of several
// bits, which is why the masked value is compared with the whole constant. The result is null when
// the panel is itself the window.
QWidget* SessionKeyboard::servedWindow() const {
    QWidget* w = window();
    while (w && w->isWindow() && (w->windowFlags() & Qt::Popup) == Qt::Popup &&
           w->parentWidget()) {
        w = w->parentWidget()->window();
    }
    return w == this ? nullptr : w;
}

// Starts from the height of the served window, or of the screen when there is none, and takes off
// the system keyboard while it is up. A window of 800 with a keyboard of 300 passes 500 to
// keyboardPanelMaxHeight(). A host's limit can only lower that cap: with a cap of 250, a limit of
// 200 gives 200 and a limit of 400 still gives 250.
int SessionKeyboard::maxPanelHeight() const {
    int height = 0;
    if (QWidget* w = servedWindow()) {
        height = w->height();
    } else if (QScreen* s = screen()) {
        height = s->availableGeometry().height();
    }
    QInputMethod* method = QGuiApplication::inputMethod();
    if (method && method->isVisible()) {
        height -= int(method->keyboardRectangle().height());
    }
    const int cap = keyboardPanelMaxHeight(height);
    return _heightLimit ? std::max(0, std::min(cap, *_heightLimit)) : cap;
}

void SessionKeyboard::setHeightLimit(std::optional<int> limit) {
    _heightLimit = limit;
    // The size hints depend on the limit, so the parent layout has to ask for them again. An empty
    // limit leaves only the window's cap.
    updateGeometry();
}

// The content's layout is measured because the panel has no layout of its own. What exceeds the
// cap is reached by scrolling, so the smaller of the two is returned.
int SessionKeyboard::heightForWidth(int width) const {
    const int content = _layout->hasHeightForWidth() ? _layout->totalHeightForWidth(width)
                                                     : _layout->totalSizeHint().height();
    return std::min(content, maxPanelHeight());
}

// Before the first layout the panel has no width, so the content's preferred width is used to work
// out the height.
QSize SessionKeyboard::sizeHint() const {
    const QSize content = _layout->totalSizeHint();
    return QSize(content.width(), heightForWidth(width() > 0 ? width() : content.width()));
}

// The height is capped here as well; otherwise tall content would force the panel past the cap
// that heightForWidth() keeps.
QSize SessionKeyboard::minimumSizeHint() const {
    const QSize content = _layout->totalMinimumSize();
    return QSize(content.width(), std::min(content.height(), maxPanelHeight()));
}

void SessionKeyboard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // The cap follows the window's height.
    QWidget* w = servedWindow();
    // The panel may have been moved to another window since it was last shown. The filter is taken
    // off the old window before it goes on the new one, so that a resize of the former no longer
    // reaches the panel.
    if (w != _watched) {
        if (_watched) {
            _watched->removeEventFilter(this);
        }
        _watched = w;
        if (w) {
            w->installEventFilter(this);
        }
        updateGeometry();
    }
}

bool SessionKeyboard::eventFilter(QObject* watched, QEvent* event) {
    // Two events change the height the panel should ask for: a resize of the served window moves
    // the cap, and a layout request from the content means that the keys or the feedback changed
    // size. Both are only observed and go on to the base class.
    if ((watched == _watched && event->type() == QEvent::Resize) ||
        (watched == _scroll->widget() && event->type() == QEvent::LayoutRequest)) {
        updateGeometry();
    }
    return QFrame::eventFilter(watched, event);
}

void SessionKeyboard::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // No layout manages the scroll area, so each resize must place it by hand.
    _scroll->setGeometry(contentsRect());
    // A resize rebuilds only when it crosses the wide strip's limit: without a menuWidth, 656
    // pixels leave 640 and count as wide, while 655 leave 639 and do not.
    if (layoutSignature() != _signature) {
        refresh();
    }
}

// An entry can be null after its popup was deleted, or hidden while a closed popup waits for
// deletion, so both are checked.
QList<KeyboardPopup*> SessionKeyboard::openMenus() const {
    QList<KeyboardPopup*> out;
    for (const auto& m : _menus) {
        if (m && m->isVisible()) {
            out << m.data();
        }
    }
    return out;
}

void SessionKeyboard::closeMenus() {
    for (const auto& m : _menus) {
        if (m && m->isVisible()) {
            m->close();
        }
    }
    // Drops the entries whose popup is gone. A popup closed just above is deleted through the
    // event loop, so its entry normally turns null later and is removed by a following call.
    _menus.erase(std::remove_if(_menus.begin(), _menus.end(), [](const auto& m) { return !m; }),
                 _menus.end());
}

void SessionKeyboard::refresh() {
    // The rebuild comes first because it replaces the hold handlers and the refreshers that the
    // rest of this method works through.
    if (layoutSignature() != _signature) {
        rebuild();
    }
    // A changed generation means that the keys were reset. The new number is stored so that later
    // refreshes leave fresh presses alone, and the handlers of both chips and repeating keys are
    // cancelled.
    if (_builtGeneration != _state->keyGeneration) {
        // A long press begun before a reset does nothing.
        _builtGeneration = _state->keyGeneration;
        for (const auto& h : _holds) {
            if (h) {
                h->cancel();
            }
        }
    }
    for (const auto& update : _updates) {
        update();
    }
    updateFeedback();
}

// Replaces the whole body and drops everything tied to the old one. The menus go first, since they
// were opened from buttons of the body that is about to be deleted.
void SessionKeyboard::rebuild() {
    closeMenus();
    // Stored before the build starts, so a refresh that arrives during the build finds no
    // difference and does not begin a second one.
    _signature = layoutSignature();
    _updates.clear();
    _holds.clear();
    if (_body) {
        // A tap on a button inside the old body can lead here, for example when the composer is
        // switched, so deletion waits for the event loop. Hiding it at once keeps the old and new
        // bodies from showing together.
        _body->hide();
        _body->deleteLater();
    }
    // Only the phone composer creates a field. Clearing the pointer first makes the signal
    // handlers skip their field work while the strip is shown.
    _field = nullptr;
    const auto& s = _state->settings();
    // Children inherit this direction, so the keys run from the right in Arabic, except where a
    // widget sets its own direction, as the box of arrow keys does.
    setLayoutDirection(s.arabic ? Qt::RightToLeft : Qt::LeftToRight);
    _body = _state->_compactPhoneComposer() ? buildPhoneComposer() : buildStrip();
    _layout->insertWidget(0, _body);
    if (_field) {
        // The field takes the focus when it is built.
        _field->setFocus(Qt::OtherFocusReason);
        _state->setTypingFocused(true);
    }
}

void SessionKeyboard::updateFeedback() {
    const auto& s = _state->settings();
    const bool ar = s.arabic;
    QString text;
    // One line serves three messages, the most urgent first: work in progress, then the hint that
    // the computer blocks the clipboard, which is shown on phones only, then the state's own
    // message. With none of them the text is empty and the label hides, taking no space.
    if (_state->_clipboardBusy()) {
        text = zorv::tr(ar, "Working with clipboard…", "جارٍ العمل على الحافظة…");
    } else if (s.phone && _state->session() && _state->session()->hostClipboardDisabled()) {
        text = zorv::tr(ar, "Allow clipboard access on the computer to use Copy and Paste.",
                  "اسمح بالوصول إلى الحافظة على الحاسوب لاستخدام النسخ واللصق.");
    } else if (_state->message) {
        text = *_state->message;
    }
    // Refreshes are frequent, so an unchanged text is not set again; that saves a new layout and
    // keeps the accessible description still.
    if (_feedback->text() != text) {
        _feedback->setText(text);
        _feedback->setAccessibleDescription(text);
    }
    _feedback->setVisible(!text.isEmpty());
    // Caps the label at two lines and two spare pixels: a line spacing of 16 gives 34. It is
    // worked out on each refresh from the label's current font.
    _feedback->setMaximumHeight(2 * _feedback->fontMetrics().lineSpacing() + 2);
}

// A chip has a tap that toggles the modifier, a long press that toggles its lock, and a refresher
// that copies the state back into it. The chip itself stores nothing but what it displays.
QAbstractButton* SessionKeyboard::modifierChip(const std::string& m) {
    auto* chip = new ModifierChip(_state, m);
    chip->setObjectName(QStringLiteral("modifier-") + QString::fromStdString(m));
    chip->setProperty("zorvChip", true);
    chip->setCheckable(true);
    chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    noFocus(chip);
    SessionKeyboardState* st = _state;
    // A checkable button flips its own check mark before clicked is emitted. The state may have
    // decided otherwise, so the mark is set again from held, locked and armed after the toggle.
    connect(chip, &QToolButton::clicked, this, [st, m, chip] {
        st->_toggleModifier(m);
        // The chip shows the keyboard's state, not its own toggling.
        chip->setChecked(st->isHeld(m) || st->isLocked(m) || st->isArmed(m));
    });
    // A long press does nothing while the modifier is held on the remote computer, because there
    // the tap is what releases it. Nothing is needed at the end of the press, so the last callback
    // is empty.
    _holds.push_back(new HoldKey(chip, SessionKeyboardState::kLockPressMs, [st, m] {
        if (!st->isHeld(m)) {
            st->_toggleLock(m);
        }
    }, {}));
    QPointer<QToolButton> c = chip;
    // The guarded pointer lets the refresher do nothing once its chip has been deleted.
    _updates.push_back([this, c, m] {
        if (!c) {
            return;
        }
        const bool ar = _state->settings().arabic;
        const QString label = _state->_label(m);
        // Any of the three checks the chip, but icon and description show just one, in the order
        // held, locked, armed. A modifier that is both locked and held shows the keyboard icon.
        const bool held = _state->isHeld(m), locked = _state->isLocked(m),
                   armed = _state->isArmed(m);
        c->setText(label);
        c->setChecked(held || locked || armed);
        c->setEnabled(_state->canSendInput());
        const QColor fg = onSurface();
        c->setIcon(held     ? keyIcon(KeyIcon::keyboard, fg, 16)
                   : locked ? keyIcon(KeyIcon::lock, fg, 16)
                   : armed  ? keyIcon(KeyIcon::check, fg, 16)
                            : QIcon());
        c->setAccessibleDescription(
            held     ? zorv::tr(ar, "Held on the remote computer", "مضغوط على الجهاز البعيد")
            : locked ? zorv::tr(ar, "Locked", "مقفل")
            : armed  ? zorv::tr(ar, "Active for next key", "نشط للمفتاح التالي")
                     : QString());
    });
    return chip;
}

// A key that sends once for each click and does not repeat while pressed. Its text and enabled
// state come from the refresher, so a new key is blank until the refreshers have run.
QPushButton* SessionKeyboard::physicalKey(const std::string& key) {
    auto* b = new QPushButton;
    b->setObjectName(QStringLiteral("key-") + QString::fromStdString(key));
    b->setProperty("zorvButton", QStringLiteral("outlined"));
    b->setProperty("zorvKey", true);
    noFocus(b);
    SessionKeyboardState* st = _state;
    connect(b, &QPushButton::clicked, this, [st, key] { st->_sendKey(key); });
    QPointer<QPushButton> p = b;
    _updates.push_back([this, p, key] {
        if (p) {
            p->setText(_state->_label(key));
            p->setEnabled(_state->canSendInput());
        }
    });
    return b;
}

// A key with an icon that also repeats. A click sends the key once; a press that lasts
// kRepeatDelayMs starts the repeat, and the second callback stops it. Having no visible text, it
// takes both tooltip and accessible name from the key's label.
QToolButton* SessionKeyboard::iconKey(const std::string& key, KeyIcon icon, bool phone) {
    auto* b = new QToolButton;
    b->setObjectName(QStringLiteral("key-") + QString::fromStdString(key));
    b->setIcon(keyIcon(icon, onSurface(), 20));
    b->setIconSize(QSize(20, 20));
    if (phone) {
        b->setFixedSize(44, 44);
    }
    noFocus(b);
    SessionKeyboardState* st = _state;
    connect(b, &QToolButton::clicked, this, [st, key] { st->_sendKey(key); });
    _holds.push_back(new HoldKey(
        b, SessionKeyboardState::kRepeatDelayMs, [st, key] { st->_repeat(key); },
        [st] { st->_stopRepeat(); }));
    QPointer<QToolButton> p = b;
    _updates.push_back([this, p, key] {
        if (p) {
            p->setToolTip(_state->_label(key));
            p->setAccessibleName(_state->_label(key));
            p->setEnabled(_state->canSendInput());
        }
    });
    return b;
}

// The four arrows share one box, so a wrapping layout treats them as a single item and never
// splits them over two lines.
QWidget* SessionKeyboard::arrowKeys(bool phone) {
    auto* box = new QWidget;
    // Arrows read left to right in every language.
    box->setLayoutDirection(Qt::LeftToRight);
    auto* l = new QHBoxLayout(box);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(phone ? 6 : 0);
    l->addWidget(iconKey("ArrowLeft", KeyIcon::arrowLeft, phone));
    l->addWidget(iconKey("ArrowUp", KeyIcon::arrowUp, phone));
    l->addWidget(iconKey("ArrowDown", KeyIcon::arrowDown, phone));
    l->addWidget(iconKey("ArrowRight", KeyIcon::arrowRight, phone));
    return box;
}

// Makes a button without a refresher: enabling or hiding it later is up to the caller. A button
// that gets none, such as the one that hides the keyboard, stays enabled even when input cannot be
// sent.
QToolButton* SessionKeyboard::toolButton(const QString& name, const QString& tooltip,
                                         KeyIcon icon, const QString& caption,
                                         std::function<void()> onTap) {
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setToolTip(tooltip);
    b->setAccessibleName(tooltip);
    b->setIcon(keyIcon(icon, onSurface(), 20));
    b->setIconSize(QSize(20, 20));
    // With a caption the text goes under a smaller icon, and 18 pixels of icon and 10 pixels of
    // type share a fixed square of 44. The size set above is for buttons with an icon alone.
    if (!caption.isEmpty()) {
        b->setText(caption);
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setFixedSize(44, 44);
        b->setIconSize(QSize(18, 18));
        QFont f = b->font();
        f.setPixelSize(10);
        b->setFont(f);
    }
    noFocus(b);
    // An empty std::function throws when it is called, so it is not connected. menuButton() passes
    // one and connects its own handler.
    if (onTap) {
        connect(b, &QToolButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
    }
    return b;
}

// A button that opens a popup, or closes it if it is already open. The content is a function, not
// a widget, because it is built afresh for every opening and again when the state changes under an
// open menu.
QToolButton* SessionKeyboard::menuButton(const QString& name, const QString& tooltip,
                                         KeyIcon icon, const QString& caption, int menuWidth,
                                         std::function<QWidget*()> content,
                                         std::function<void()> onOpen,
                                         std::function<void()> onClose) {
    auto* b = toolButton(name, tooltip, icon, caption, {});
    // The click handler and the refresher need to see the same popup, so they share one guarded
    // pointer on the heap. It turns null when the popup is deleted.
    auto open = std::make_shared<QPointer<KeyboardPopup>>();
    QPointer<QToolButton> button = b;
    connect(b, &QToolButton::clicked, this, [this, button, open, menuWidth, content, onOpen,
                                             onClose] {
        if (!button) {
            return;
        }
        if (*open && (*open)->isVisible()) {
            (*open)->close();
            return;
        }
        auto* popup = new KeyboardPopup(button, menuWidth);
        // Closing destroys the popup, so each opening starts with a new one.
        popup->setAttribute(Qt::WA_DeleteOnClose);
        popup->setObjectName(button->objectName() + QStringLiteral("-popup"));
        popup->onClosed = onClose;
        *open = popup;
        // Entered in the list so that closeMenus() finds it, and so that an entry in the actions
        // menu can tell that its menu is still open.
        _menus.push_back(popup);
        // Runs before the content is built, so the key picker's load of the pins has been started
        // by the time the pins are read.
        if (onOpen) {
            onOpen();
        }
        // The content goes in before the popup opens, so that its size is known when it is placed.
        popup->setContent(content());
        popup->openAt(button);
    });
    _updates.push_back([this, button, open, content] {
        if (button) {
            button->setEnabled(_state->canSendInput());
        }
        // An open menu follows the keyboard's changes: its content is built again.
        if (*open && (*open)->isVisible()) {
            (*open)->setContent(content());
        }
    });
    return b;
}

// Builds the controls of a menu's content and gives them their state at once; the menu is
// built again on the next change, so its refreshers do not outlive it.
template <typename Build>
QWidget* withOwnUpdates(std::vector<std::function<void()>>& updates, Build build) {
    // The position that separates the body's refreshers from those of the menu. If 20 exist and
    // the menu adds 5, entries 20 to 24 run once and the list is cut back to 20.
    const auto before = updates.size();
    QWidget* w = build();
    for (auto i = before; i < updates.size(); ++i) {
        updates[i]();
    }
    updates.resize(before);
    return w;
}

QWidget* SessionKeyboard::navigationMenu() {
    return withOwnUpdates(_updates, [this] {
        auto* group = new QWidget;
        // A fixed width gives the wrapping layout a definite line length: 240 less two margins of
        // 8 leaves 224. The popup is opened slightly wider, with 244.
        group->setFixedWidth(240);
        auto* flow = new FlowLayout(group, 4, 2);
        flow->setContentsMargins(8, 8, 8, 8);
        flow->addWidget(arrowKeys(false));
        for (const char* k : {"Home", "End", "PageUp", "PageDown"}) {
            flow->addWidget(physicalKey(k));
        }
        return group;
    });
}

QWidget* SessionKeyboard::keyPicker() {
    return withOwnUpdates(_updates, [this] {
        auto* box = new QWidget;
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        const bool ar = _state->settings().arabic;
        SessionKeyboardState* st = _state;
        // The section for pins needs the pin setting and something to show, either a pin or a last
        // shortcut that could become one. Otherwise the picker starts with the plain keys.
        if (_state->_pinPreference() && (!_state->pins.empty() || _state->lastChord)) {
            auto* group = new QWidget;
            group->setFixedWidth(378);
            auto* flow = new FlowLayout(group, 4, 2);
            flow->setContentsMargins(8, 8, 8, 8);
            for (const std::string& pin : _state->pins) {
                // Each pin and its remove button sit in one box, so the two wrap together.
                auto* chip = new QWidget;
                auto* cl = new QHBoxLayout(chip);
                cl->setContentsMargins(0, 0, 0, 0);
                cl->setSpacing(0);
                auto* send = new QPushButton(joinedLabels(*_state, pin));
                send->setObjectName(QStringLiteral("pin-") + QString::fromStdString(pin));
                send->setProperty("zorvButton", QStringLiteral("outlined"));
                send->setProperty("zorvKey", true);
                send->setEnabled(_state->canSendInput());
                noFocus(send);
                // A pin goes out as stored, without armed or locked modifiers.
                connect(send, &QPushButton::clicked, this,
                        [st, pin] { st->_sendChord(splitChord(pin)); });
                auto* remove = new QToolButton;
                remove->setObjectName(QStringLiteral("unpin-") + QString::fromStdString(pin));
                remove->setIcon(keyIcon(KeyIcon::remove, onSurface(), 16));
                remove->setToolTip(zorv::tr(ar, "Remove pinned shortcut", "إزالة الاختصار المثبت"));
                // A second change is blocked while a save of the pins is running, here and on the
                // button that adds a pin.
                remove->setEnabled(!_state->pinSaving && _state->canSendInput());
                noFocus(remove);
                connect(remove, &QToolButton::clicked, this,
                        [st, pin] { st->_updatePin(pin, true); });
                cl->addWidget(send);
                cl->addWidget(remove);
                flow->addWidget(chip);
            }
            const auto& pins = _state->pins;
            // The last shortcut is offered only if it is not pinned already, so the same chord
            // cannot be added twice from here.
            if (_state->lastChord &&
                std::find(pins.begin(), pins.end(), *_state->lastChord) == pins.end()) {
                // With kMaxPins reached the button stays visible but disabled, and its tooltip
                // tells the user to remove a pin first.
                const bool full = int(pins.size()) >= SessionKeyboardState::kMaxPins;
                auto* pinLast = new QPushButton(keyIcon(KeyIcon::pin, onSurface(), 16),
                                                zorv::tr(ar, "Pin last shortcut", "تثبيت آخر اختصار"));
                pinLast->setObjectName(QStringLiteral("pin-last"));
                pinLast->setProperty("zorvButton", QStringLiteral("text"));
                pinLast->setProperty("zorvKey", true);
                pinLast->setToolTip(full ? zorv::tr(ar, "Remove a pinned shortcut to make room.",
                                              "أزل اختصارًا مثبتًا لإفساح المجال.")
                                         : zorv::tr(ar, "Pin last shortcut", "تثبيت آخر اختصار"));
                pinLast->setEnabled(_state->canSendInput() && !_state->pinSaving && !full);
                noFocus(pinLast);
                // Copied so that a click pins the chord that was offered, even if another shortcut
                // has been sent since.
                const std::string chord = *_state->lastChord;
                connect(pinLast, &QPushButton::clicked, this,
                        [st, chord] { st->_updatePin(chord, false); });
                flow->addWidget(pinLast);
            }
            column->addWidget(group);
        }
        auto* keys = new QWidget;
        keys->setFixedWidth(378);
        auto* flow = new FlowLayout(keys, 4, 2);
        flow->setContentsMargins(8, 8, 8, 8);
        // Collects the key names in display order: 26 letters as KeyA to KeyZ, 10 digits as Digit0
        // to Digit9, 19 signs and editing keys, and F1 to F12, 67 in all. The names are what
        // _sendKey() and _label() receive, so they must be spelled as those expect.
        std::vector<std::string> names;
        for (char c = 'A'; c <= 'Z'; ++c) {
            names.push_back(std::string("Key") + c);
        }
        for (char c = '0'; c <= '9'; ++c) {
            names.push_back(std::string("Digit") + c);
        }
        for (const char* k :
             {"Backquote", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash",
              "Semicolon", "Quote", "Comma", "Period", "Slash", "Home", "End", "PageUp",
              "PageDown", "Space", "Enter", "Backspace", "Delete"}) {
            names.push_back(k);
        }
        for (int i = 1; i <= 12; ++i) {
            names.push_back("F" + std::to_string(i));
        }
        for (const auto& k : names) {
            flow->addWidget(physicalKey(k));
        }
        column->addWidget(keys);
        return box;
    });
}

// Builds a list of entries from the state as it is now. It adds no refreshers, so the enabled
// flags hold only until menuButton() builds the content again. Compact mode, used with the phone
// composer, leaves out what does not fit or is already in the row of keys.
QWidget* SessionKeyboard::actionsMenu() {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const auto& s = _state->settings();
    const bool ar = s.arabic;
    const bool compact = _state->_compactPhoneComposer();
    const auto platform = _state->platform();
    const bool input = _state->canSendInput();
    SessionKeyboardState* st = _state;
    QPointer<SessionKeyboard> self = this;
    // Gives 226 - 24 - 8 = 194 pixels in the compact menu and 308 - 24 - 8 = 276 in the wide one.
    // The widths 226 and 308 are also passed to menuButton() by the two build functions, and the
    // 12 is the padding in the panel's style sheet, so these must change together.
    const int textWidth = (compact ? 226 : 308) - 2 * 12 - 8;
    auto entry = [&](const QString& name, const QString& text, const QString& written,
                     bool enabled, std::function<void()> action, const QString& tooltip = {}) {
        auto* b = new QPushButton;
        b->setObjectName(name);
        b->setProperty("zorvEntry", true);
        const QString full =
            written.isEmpty() ? text : text + QStringLiteral("    ") + leftToRight(written);
        // Up to two lines inside the menu, less the entry's padding and a scroll bar, in the
        // font the app's sheet gives it.
        b->ensurePolished();
        b->setText(literalMnemonic(wrappedLines(b->font(), full, textWidth, 2)));
        // Screen readers get the whole text, including the part that the two visible lines may
        // have cut off.
        b->setAccessibleName(full);
        b->setToolTip(tooltip);
        b->setEnabled(enabled);
        noFocus(b);
        // The menu closes first; the action runs only while the keyboard and the menu exist.
        connect(b, &QPushButton::clicked, this, [self, action = std::move(action)] {
            if (!self || self->openMenus().isEmpty()) {
                return;
            }
            // A closed popup is deleted through the event loop, so the clicked button and this
            // closure are still there when the action runs. Closing first also lets the action
            // rebuild the panel without an open menu in the way.
            self->closeMenus();
            action();
        });
        column->addWidget(b);
    };
    if (!compact && _state->session() && _state->session()->canHoldHostModifiers()) {
        // A host that supplies its own strip for holding modifiers gets a single entry that opens
        // it; otherwise there is one entry per modifier. The wording of each follows isHeld(), but
        // hold and release go to the same _holdOnHost().
        if (s.openHostHoldStrip) {
            auto open = s.openHostHoldStrip;
            entry(QStringLiteral("action-hold-strip"),
                  zorv::tr(ar, "Hold modifiers on the remote computer",
                     "تثبيت المفاتيح المعدِّلة على الجهاز البعيد"),
                  {}, true, [open] { open(); });
        } else {
            for (const auto& m : modifierOrder()) {
                const QString label = _state->_label(m);
                const QString text =
                    _state->isHeld(m)
                        ? zorv::tr(ar, "Release %1 on the remote computer", "تحرير %1 على الجهاز البعيد")
                              .arg(label)
                        : zorv::tr(ar, "Hold %1 on the remote computer", "تثبيت %1 على الجهاز البعيد")
                              .arg(label);
                entry(QStringLiteral("action-hold-") + QString::fromStdString(m), text, {}, true,
                      [st, m] { st->_holdOnHost(m); });
            }
        }
    }
    const auto clip = _state->_clipboardActions();
    // A fallback for when only the paste shortcut is available. If the clipboard can be sent
    // directly, the paste button covers it and this entry is left out.
    if (!compact && clip.pasteShortcut && !clip.paste) {
        entry(QStringLiteral("action-paste-on-computer"),
              zorv::tr(ar, "Paste on computer", "اللصق على الحاسوب"), {}, !_state->_clipboardBusy(),
              [st] { st->_clipboard(SessionKeyboardState::ClipboardAction::pasteOnHost); });
    }
    // The platform is optional, and an unknown one compares unequal to "android", so it gets the
    // desktop entries too.
    if (platform != "android") {
        if (!compact) {
            entry(QStringLiteral("action-next-field"), zorv::tr(ar, "Next field", "الحقل التالي"), {},
                  input, [st] { st->_sendChord({"Tab"}); });
            entry(QStringLiteral("action-previous-field"),
                  zorv::tr(ar, "Previous field", "الحقل السابق"), {}, input,
                  [st] { st->_sendChord({"ShiftLeft", "Tab"}); });
        }
        // Select all and Undo become MetaLeft with KeyA or KeyZ on macOS and ControlLeft with the
        // same keys elsewhere, an unknown platform included.
        const std::string mod = platform == "macos" ? "MetaLeft" : "ControlLeft";
        entry(QStringLiteral("action-select-all"), zorv::tr(ar, "Select all", "تحديد الكل"), {}, input,
              [st, mod] { st->_sendChord({mod, "KeyA"}); });
        entry(QStringLiteral("action-undo"), zorv::tr(ar, "Undo", "تراجع"), {}, input,
              [st, mod] { st->_sendChord({mod, "KeyZ"}); });
        // The wide menu keeps this entry in place and greys it out when no modifier is active; the
        // compact one saves the space and shows it only when there is something to clear.
        if (!compact || _state->anyModifier()) {
            entry(QStringLiteral("action-clear-modifiers"),
                  zorv::tr(ar, "Clear modifiers", "مسح المفاتيح المعدِّلة"), {}, _state->anyModifier(),
                  [st] { st->_clearModifiers(); });
        }
        const QString openFiles = zorv::tr(ar, "Open files", "فتح الملفات");
        const QString switchApps = zorv::tr(ar, "Switch apps", "التبديل بين التطبيقات");
        for (const KeyChord& chord : chordsFor(platform, _state->texts())) {
            // The compact menu picks its two shortcuts by their translated label, so both texts
            // must match the labels from chordsFor() letter for letter in either language; a
            // mismatch would drop the entry.
            if (compact && chord.label != openFiles && chord.label != switchApps) {
                continue;
            }
            const auto keys = chord.keys;
            entry(QStringLiteral("chord-") + QString::fromStdString(joinedKeys(keys)), chord.label,
                  compact ? QString() : chord.writtenFor(platform), input,
                  [st, keys] { st->_sendChord(keys); });
        }
        if (!compact && platform == "windows") {
            entry(QStringLiteral("action-windows-key"), zorv::tr(ar, "Windows key", "مفتاح Windows"), {},
                  input, [st] { st->_sendChord({"MetaLeft"}); });
            // The entry stays in the list even when the remote side does not offer it, greyed out
            // and with a tooltip that gives the reason.
            const bool offered = _state->session() && _state->session()->peerSecureAttention();
            const QString sas = QStringLiteral("Ctrl + Alt + Del");
            entry(QStringLiteral("action-ctrl-alt-del"), sas, {}, offered && input,
                  [st] { st->_sendChord({"ControlLeft", "AltLeft", "Delete"}); },
                  offered ? sas
                          : zorv::tr(ar,
                               "Windows accepts this only from the Zorv service on that computer, "
                               "which is not running there.",
                               "لا يقبل Windows هذا إلا من خدمة Zorv على ذلك الحاسوب، وهي لا "
                               "تعمل هناك."));
        }
    }
    if (compact) {
        entry(QStringLiteral("action-keys-only"), zorv::tr(ar, "Keys only", "المفاتيح فقط"), {}, true,
              [st] { st->_toggleComposer(); });
    }
    return box;
}

// The desktop strip starts with modifiers, Tab and Escape, then the arrows or their menu; Android
// gets only Escape and Home. The clipboard and action buttons follow for both. Wrapping does the
// rest, so the order of these calls is the order on screen.
QWidget* SessionKeyboard::buildStrip() {
    auto* body = new QWidget;
    auto* flow = new FlowLayout(body, 3, 3);
    const auto& s = _state->settings();
    const bool ar = s.arabic;
    SessionKeyboardState* st = _state;
    if (_state->platform() == "android") {
        flow->addWidget(physicalKey("Escape"));
        flow->addWidget(physicalKey("Home"));
    } else {
        for (const auto& m : modifierOrder()) {
            flow->addWidget(modifierChip(m));
        }
        flow->addWidget(physicalKey("Tab"));
        flow->addWidget(physicalKey("Escape"));
        // The same limit as in layoutSignature(); if they differed, a resize could leave the wrong
        // variant on screen.
        if (contentWidth() >= 640) {
            flow->addWidget(arrowKeys(false));
        } else {
            flow->addWidget(menuButton(
                QStringLiteral("menu-navigation"), zorv::tr(ar, "Navigation keys", "مفاتيح التنقل"),
                KeyIcon::pan, {}, 244, [this] { return navigationMenu(); }, {},
                [st] { st->_stopRepeat(); }));
        }
        flow->addWidget(menuButton(QStringLiteral("menu-more-keys"),
                                   zorv::tr(ar, "More keys", "مفاتيح إضافية"), KeyIcon::tools, {}, 382,
                                   [this] { return keyPicker(); }, [st] { st->_loadPins(); }, {}));
    }
    using CA = SessionKeyboardState::ClipboardAction;
    using Actions = SessionKeyboardState::ClipboardActions;
    // One row per clipboard button. The condition is a plain function pointer, so the lambdas
    // below must not capture anything.
    struct Extra {
        QString name, tip;
        KeyIcon icon;
        CA action;
        bool (*shown)(const Actions&);
    };
    const Extra extras[] = {
        {QStringLiteral("clipboard-copy"),
         s.phone ? zorv::tr(ar, "Copy to phone", "نسخ إلى الهاتف")
                 : zorv::tr(ar, "Copy to this device", "نسخ إلى هذا الجهاز"),
         KeyIcon::copy, CA::copyToDevice, [](const Actions& c) { return c.copy; }},
        {QStringLiteral("clipboard-paste"), zorv::tr(ar, "Paste to computer", "لصق في الحاسوب"),
         KeyIcon::paste, CA::pasteToHost, [](const Actions& c) { return c.paste; }},
        {QStringLiteral("clipboard-received"),
         zorv::tr(ar, "Copy received item", "نسخ العنصر المستلم"), KeyIcon::received, CA::applyReceived,
         [](const Actions& c) { return c.received; }},
    };
    for (const Extra& e : extras) {
        // Action and condition are copied because the table is local, while the closures live as
        // long as the body.
        const CA action = e.action;
        QPointer<QToolButton> b =
            toolButton(e.name, e.tip, e.icon, {}, [st, action] { st->_clipboard(action); });
        flow->addWidget(b);
        const auto shown = e.shown;
        _updates.push_back([this, b, shown] {
            if (b) {
                // An action that does not apply disappears from the strip; one that is only
                // waiting for the clipboard stays in place, disabled.
                b->setVisible(shown(_state->_clipboardActions()));
                b->setEnabled(!_state->_clipboardBusy());
            }
        });
    }
    flow->addWidget(menuButton(QStringLiteral("menu-actions"),
                               zorv::tr(ar, "More keyboard actions", "المزيد من إجراءات لوحة المفاتيح"),
                               KeyIcon::more, {}, 308, [this] { return actionsMenu(); }, {}, {}));
    if (s.composer) {
        QPointer<QToolButton> type =
            toolButton(QStringLiteral("type-text"), zorv::tr(ar, "Type text", "كتابة نص"),
                       KeyIcon::keyboard, {}, [st] { st->_toggleComposer(); });
        flow->addWidget(type);
        _updates.push_back([this, type] {
            if (type) {
                // The setting decides whether the button exists, the session whether it is
                // visible, so it can appear once a session that accepts text is there.
                type->setVisible(_state->session() && _state->session()->canSendText());
            }
        });
    }
    flow->addWidget(toolButton(QStringLiteral("hide-keyboard"),
                               zorv::tr(ar, "Hide keyboard", "إخفاء لوحة المفاتيح"), KeyIcon::hide, {},
                               [st] { st->_close(); }));
    return body;
}

// Stacks the typing box, a note and a row of keys. It sets _field, which rebuild() then focuses,
// so the field must be created here even when it is not to be seen.
QWidget* SessionKeyboard::buildPhoneComposer() {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const auto& s = _state->settings();
    const bool ar = s.arabic;
    SessionKeyboardState* st = _state;
    // Read once for the build. That is enough because protectedField is part of the signature, so
    // a change builds the composer again.
    const bool hidden = s.protectedField;

    // A filled field whose label always floats at its top, above the typed line.
    auto* fieldBox = new QFrame;
    fieldBox->setObjectName(QStringLiteral("typing-box"));
    const ZorvTheme& theme = ZorvDesign::current();
    fieldBox->setStyleSheet(
        QStringLiteral("QFrame#typing-box { background: %1; border: 1px solid %2; "
                       "border-radius: 12px; }")
            .arg(theme.textFieldFill.name(QColor::HexArgb), theme.scheme.outline.name()));
    auto* boxColumn = new QVBoxLayout(fieldBox);
    boxColumn->setContentsMargins(16, 6, 16, 6);
    boxColumn->setSpacing(0);
    _fieldLabel = plainLabel(zorv::tr(ar, "Type on the remote device", "اكتب على الجهاز البعيد"));
    _fieldLabel->setObjectName(QStringLiteral("typing-label"));
    setLabelRole(_fieldLabel, QStringLiteral("muted"));
    _fieldLabel->setStyleSheet(QStringLiteral("QLabel { %1 }").arg(theme.text.labelSmall.css()));
    _field = new RemoteTypingField(_state);
    _fieldLabel->setBuddy(_field);
    _field->setAccessibleName(_fieldLabel->text());
    _field->setStyleSheet(QStringLiteral(
        "QLineEdit { border: none; padding: 0px; background: transparent; min-height: 24px; }"));
    auto* line = new QWidget;
    auto* grid = new QGridLayout(line);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(_field, 0, 0);
    _echo = plainLabel();
    _echo->setObjectName(QStringLiteral("typing-echo"));
    // The echo lies in the same grid cell as the field, on top of it. Letting the mouse through
    // means that a tap on the echoed text still reaches the field.
    _echo->setAttribute(Qt::WA_TransparentForMouseEvents);
    grid->addWidget(_echo, 0, 0, Qt::AlignLeading | Qt::AlignVCenter);
    boxColumn->addWidget(_fieldLabel);
    boxColumn->addWidget(line);
    if (hidden) {
        // Still focused and forwarding, but out of sight, out of reach and unlabelled.
        _fieldLabel->hide();
        _echo->hide();
        _field->setEchoMode(QLineEdit::Password);
        // The earlier sheet asked for a height of at least 24 pixels, which would work against the
        // fixed size of one pixel below.
        _field->setStyleSheet(
            QStringLiteral("QLineEdit { border: none; padding: 0px; background: transparent; }"));
        _field->setFixedSize(1, 1);
        _field->setAccessibleName(QString());
        boxColumn->setContentsMargins(0, 0, 0, 0);
        fieldBox->setStyleSheet(QStringLiteral("QFrame#typing-box { border: none; }"));
        fieldBox->setFixedSize(1, 1);
    }
    column->addWidget(fieldBox);
    _note = plainLabel();
    _note->setObjectName(QStringLiteral("typing-note"));
    _note->setWordWrap(true);
    setLabelRole(_note, QStringLiteral("muted"));
    column->addWidget(_note);
    if (!hidden) {
        column->addSpacing(4);
    }
    QPointer<QLabel> echo = _echo, note = _note;
    _updates.push_back([this, echo, note] {
        if (echo) {
            const QString text = _state->echo;
            // Takes 70 percent of the width inside the margins: a panel 416 wide leaves 400, and
            // so 280 for the echo. Being worked out on refresh, it follows the panel's width from
            // then on.
            const int maxWidth = int(0.7 * std::max(0, width() - 16));
            // The end of the echo stays visible.
            echo->setText(echo->fontMetrics().elidedText(text, Qt::ElideLeft, maxWidth));
            echo->setVisible(!text.isEmpty() && !_state->settings().protectedField);
        }
        if (note) {
            SessionModel* session = _state->session();
            const bool ar = _state->settings().arabic;
            QString text;
            // The note matters only where the remote side guards typing and no text field there is
            // confirmed. An interruption asks the user to continue, otherwise to begin; without a
            // session, the text stays empty and the note hides.
            if (session && session->peerGuardedTyping() && !session->typingFocusConfirmed()) {
                text = session->typingInterrupted()
                           ? zorv::tr(ar, "Typing paused. Tap a Windows text field to continue.",
                                "توقفت الكتابة مؤقتًا. انقر على حقل نص في Windows للمتابعة.")
                           : zorv::tr(ar, "Tap a Windows text field to type.",
                                "انقر على حقل نص في Windows للكتابة.");
            }
            if (note->text() != text) {
                note->setText(text);
                note->setAccessibleDescription(text);
            }
            note->setVisible(!text.isEmpty());
        }
    });

    auto* row = new QWidget;
    auto* rl = new QHBoxLayout(row);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(6);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar is always shown, so the row keeps one height whether or not the keys fit, and its
    // height can be counted in below.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setAccessibleDescription(
        zorv::tr(ar, "Tap a field on the remote screen and type here with your keyboard.",
           "انقر حقلًا على الشاشة البعيدة واكتب هنا بلوحة مفاتيحك."));
    auto* keys = new QWidget;
    auto* kl = new QHBoxLayout(keys);
    kl->setContentsMargins(0, 0, 0, 0);
    kl->setSpacing(6);
    using CA = SessionKeyboardState::ClipboardAction;
    QPointer<QToolButton> copy =
        toolButton(QStringLiteral("clipboard-copy"), zorv::tr(ar, "Copy to phone", "نسخ إلى الهاتف"),
                   KeyIcon::copy, zorv::tr(ar, "Copy", "نسخ"), [st] { st->_clipboard(CA::copyToDevice); });
    QPointer<QToolButton> paste = toolButton(
        QStringLiteral("clipboard-paste"), zorv::tr(ar, "Paste to computer", "لصق في الحاسوب"),
        KeyIcon::paste, zorv::tr(ar, "Paste", "لصق"), [st] { st->_clipboard(CA::pasteToHost); });
    kl->addWidget(copy);
    kl->addWidget(paste);
    const bool android = _state->platform() == "android";
    // The same place in the row holds Back on Android, sent as Escape, and Tab on other platforms.
    QPointer<QToolButton> field = android
        ? toolButton(QStringLiteral("key-Escape"), zorv::tr(ar, "Back", "رجوع"), KeyIcon::back,
                     zorv::tr(ar, "Back", "رجوع"), [st] { st->_sendKey("Escape"); })
        : toolButton(QStringLiteral("key-Tab"), zorv::tr(ar, "Next field", "الحقل التالي"),
                     KeyIcon::tab, QStringLiteral("Tab"), [st] { st->_sendKey("Tab"); });
    kl->addWidget(field);
    QPointer<QToolButton> enter =
        toolButton(QStringLiteral("key-Enter"), QStringLiteral("Enter"), KeyIcon::enter,
                   QStringLiteral("Enter"), [st] { st->_directEnter(); });
    kl->addWidget(enter);
    if (android) {
        kl->addWidget(iconKey("Home", KeyIcon::home, true));
    } else {
        kl->addWidget(iconKey("Escape", KeyIcon::close, true));
        kl->addWidget(arrowKeys(true));
    }
    // The stretch takes up spare width, so the keys stay together at the leading edge.
    kl->addStretch(1);
    scroll->setWidget(keys);
    // Room for the 44 pixel keys, 4 to spare, and the scroll bar; a bar 6 high makes 54.
    scroll->setMinimumHeight(48 + scroll->horizontalScrollBar()->sizeHint().height());
    rl->addWidget(scroll, 1);
    _updates.push_back([this, copy, paste, field, enter] {
        const auto c = _state->_clipboardActions();
        const bool busy = _state->_clipboardBusy();
        if (copy) {
            // Unlike in the strip, a clipboard button that does not apply is greyed out and not
            // hidden, so the keys beside it do not shift under the finger.
            copy->setEnabled(c.copy && !busy);
        }
        if (paste) {
            paste->setEnabled(c.paste && !busy);
        }
        if (field) {
            field->setEnabled(_state->canSendInput());
        }
        if (enter) {
            // Enter also waits until direct typing is possible and no composition is open, since
            // text still being composed would otherwise be overtaken by the key.
            enter->setEnabled(_state->canSendInput() && _state->_canTypeDirectly() &&
                              !_state->composing());
        }
    });
    // This button and the one after it stand outside the scroll area, so they stay in reach
    // however far the keys are scrolled.
    rl->addWidget(menuButton(QStringLiteral("menu-actions"),
                             zorv::tr(ar, "More keyboard actions", "المزيد من إجراءات لوحة المفاتيح"),
                             KeyIcon::more, zorv::tr(ar, "More", "المزيد"), 226,
                             [this] { return actionsMenu(); }, {}, {}));
    rl->addWidget(toolButton(QStringLiteral("hide-keyboard"),
                             zorv::tr(ar, "Hide keyboard", "إخفاء لوحة المفاتيح"), KeyIcon::hide,
                             zorv::tr(ar, "Hide", "إخفاء"), [st] { st->_close(); }));
    column->addWidget(row);
    return body;
}

}  // namespace zorv
