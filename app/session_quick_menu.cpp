/*
 * Runs the in-session tool menu: the card of tools, the grip at the window's edge, the form that
 * customizes both, and the controller that opens and closes the card. The controller puts a
 * dimming layer over the host window with the card as its child, and hands the card new fields
 * when the session changes. A chosen tool comes back as a callback through finish(), which may
 * fade the card, and done(), which clears the state before running it; copy and paste run without
 * waiting for the fade. The card rebuilds its controls only when its signature changes and
 * otherwise re-runs stored updaters.
 */
#include "app/session_quick_menu.h"

#include "app/clock.h"
#include "app/design.h"
#include "app/preferences.h"
#include "app/session_keyboard_view.h"
#include "app/session_model.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace zorv {

namespace {
// Empty means the platform's settings decide; once set, this value wins over them in
// desktopAnimations().
std::optional<bool> animationsForTests;
}

void setDesktopAnimationsForTests(std::optional<bool> on) {
    animationsForTests = on;
}

// Both sources must agree when no override is set: a style that reports a duration of 0 turns the
// fades off even where the menu effect is enabled.
bool desktopAnimations() {
    if (animationsForTests) {
        return *animationsForTests;
    }
    return QApplication::isEffectEnabled(Qt::UI_AnimateMenu) &&
           QApplication::style()->styleHint(QStyle::SH_Widget_Animation_Duration) > 0;
}

namespace {

// The last entry of the list for each member.
const SessionMenuAction* entryFor(const std::vector<SessionMenuAction>& actions,
                                  SessionShortcut member) {
    // The result points into the caller's vector, so it goes stale when the list is replaced.
    // rebuild() turns it into an index before keeping it. Null means that no entry carries the
    // member.
    const SessionMenuAction* found = nullptr;
    for (const auto& a : actions) {
        if (a.shortcut == member) {
            found = &a;
        }
    }
    return found;
}

// Widens the icon by 10 pixels to make room for the count, which overlaps its top right corner. At
// size 21 the picture is 31 by 21, the icon size set on the menu's buttons, so it is not scaled.
// Zero or a negative badge gives the icon back untouched.
QIcon withBadge(const QIcon& icon, int badge, int size) {
    if (badge <= 0) {
        return icon;
    }
    QPixmap pm = icon.pixmap(size + 10, size);
    QPixmap out(size + 10, size);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawPixmap(0, 0, icon.pixmap(size, size));
    const ColorScheme& k = ZorvDesign::current().scheme;
    p.setBrush(k.error);
    p.setPen(Qt::NoPen);
    // At size 21 the pill spans x from 17 to 31, ending exactly at the widened pixmap's right
    // side.
    const QRectF dot(size - 4, 0, 14, 12);
    p.drawRoundedRect(dot, 6, 6);
    p.setPen(k.onError);
    QFont f = p.font();
    f.setPixelSize(9);
    f.setBold(true);
    p.setFont(f);
    // 99 is still written out; 100 and above become "99+", since the pill has a fixed width.
    p.drawText(dot, Qt::AlignCenter, badge > 99 ? QStringLiteral("99+") : QString::number(badge));
    p.end();
    Q_UNUSED(pm);
    return QIcon(out);
}

// The size the card's rows ask for in full (a scroll area's own hint stops far short).
QSize cardSize(const SessionQuickMenu* menu) {
    const auto* scroll = menu->findChild<QScrollArea*>(QStringLiteral("quick-menu-scroll"));
    if (!scroll || !scroll->widget())
        return menu->sizeHint();
    QSize size = scroll->widget()->sizeHint();
    const int frame = 2 * menu->frameWidth();
    // The vertical bar's width is counted even when no bar shows. Horizontal scrolling is off, so
    // a bar that appeared without this room would cut into the rows.
    size += QSize(frame + scroll->verticalScrollBar()->sizeHint().width(), frame);
    return size;
}

}  // namespace

// ---- SessionQuickMenu ----

SessionQuickMenu::SessionQuickMenu(Fields fields, std::function<void(std::function<void()>)> choose,
                                   std::function<void(std::function<void()>)> runNow,
                                   QWidget* parent)
    : QFrame(parent), _fields(std::move(fields)), _close(std::move(choose)),
      _runNow(std::move(runNow)) {
    setObjectName(QStringLiteral("quick-menu"));
    setAutoFillBackground(true);
    setFrameShape(QFrame::StyledPanel);
    // The rows scroll when the full list is taller than the room the window leaves.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("quick-menu-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* rows = new QWidget;
    rows->setAutoFillBackground(false);
    // This column outlives every rebuild; rebuild() swaps the single content widget inside it, so
    // the scroll area and its object name stay the same for cardSize().
    _column = new QVBoxLayout(rows);
    _column->setContentsMargins(12, 2, 12, 8);
    scroll->setWidget(rows);
    outer->addWidget(scroll);
    // This first build emits contentChanged before a caller can have connected to it, so whoever
    // creates the menu must size it once by hand.
    rebuild();
}

// Cheap to call often: the same list of tools leads only to the updaters being run, and focus and
// scroll position stay where they are.
void SessionQuickMenu::setFields(Fields fields) {
    _fields = std::move(fields);
    rebuild();
}

// An empty callback does nothing and leaves the menu open, unlike the close button, which passes
// an empty callback straight to _close. The callback is taken by value, so it survives the fields
// being replaced while the menu closes.
void SessionQuickMenu::_choose(std::function<void()> callback) {
    if (callback) {
        _close(std::move(callback));
    }
}

void SessionQuickMenu::_chooseTool(const SessionMenuAction& entry) {
    // An entry without a shortcut compares unequal to both members and takes the ordinary path
    // below.
    if (entry.shortcut == SessionShortcut::copy || entry.shortcut == SessionShortcut::paste) {
        // Copy and paste run in the same tap: the clipboard gesture must not wait for a fade.
        _runNow(entry.onTap);
        return;
    }
    _choose(entry.onTap);
}

// Covers only what decides which controls exist and in what order: the expanded state, the
// language, the pinned shortcuts and the shortcut at each position. Labels, icons, badges and
// enabled states are left out on purpose, because the updaters refresh them in place. Anything new
// that adds, drops or reorders controls must be added here, or the card will keep its old
// controls.
QString SessionQuickMenu::signature() const {
    QString s = QStringLiteral("%1|%2|").arg(_expanded).arg(_fields.arabic);
    for (SessionShortcut m : _fields.preferences->shortcuts()) {
        // A pinned shortcut with no matching entry is written as -1, so the signature changes when
        // that tool becomes available and its button can be created.
        s += QString::number(entryFor(_fields.actions, m) ? int(m) : -1) + QLatin1Char(',');
    }
    s += QLatin1Char('|');
    for (const auto& a : _fields.actions) {
        s += QString::number(a.shortcut ? int(*a.shortcut) : -1) + QLatin1Char(',');
    }
    return s;
}

// Has two paths. With an unchanged signature it runs the updaters on the existing controls and
// returns without emitting contentChanged. Otherwise it builds a new content widget, collects one
// updater per changing control, and runs them all once at the end, so that first fill and later
// refresh share the same code.
void SessionQuickMenu::rebuild() {
    const QString sig = signature();
    if (sig == _signature && _content) {
        for (const auto& u : _updates) {
            u();
        }
        return;
    }
    _signature = sig;
    // The old updaters go before the old controls do; each one belongs to a control that is about
    // to be replaced.
    _updates.clear();
    if (_content) {
        // Deletion is deferred because rebuild() can be running inside a click on one of these
        // very controls, such as "All session tools". Hiding at once takes the old rows out of the
        // layout's size hint, so a listener to contentChanged measures only the new ones.
        _content->hide();
        _content->deleteLater();
    }
    const bool ar = _fields.arabic;
    setLayoutDirection(ar ? Qt::RightToLeft : Qt::LeftToRight);
    auto* content = new QWidget;
    _content = content;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    QPointer<SessionQuickMenu> self = this;
    const QColor fg = ZorvDesign::current().scheme.onSurface;

    auto* header = new QHBoxLayout;
    auto* title = plainLabel(zorv::tr(ar, "Session tools", "أدوات الجلسة"));
    setTextStyle(title, ZorvDesign::current().text.titleMedium);
    header->addWidget(title, 1);
    auto* close = new QToolButton;
    close->setObjectName(QStringLiteral("quick-menu-close"));
    close->setIcon(keyIcon(KeyIcon::close, fg, 20));
    close->setToolTip(zorv::tr(ar, "Close", "إغلاق"));
    connect(close, &QToolButton::clicked, this, [self] {
        if (self) {
            self->_close({});
        }
    });
    header->addWidget(close);
    col->addLayout(header);

    // Which entry a control stands for, found again by position on every refresh.
    auto entryAt = [self](int index) -> const SessionMenuAction* {
        // The bounds check matters because the list may have been replaced since the control was
        // made. The pointer returned is for immediate use only.
        if (!self || index < 0 || index >= int(self->_fields.actions.size())) {
            return nullptr;
        }
        return &self->_fields.actions[index];
    };
    // Valid only for a pointer into _fields.actions itself, since the index is the distance from
    // the start of that vector.
    auto indexOf = [this](const SessionMenuAction* a) {
        return a ? int(a - _fields.actions.data()) : -1;
    };
    // Positions in the list of actions, in the order of the user's preferences. Shortcuts without
    // an entry are skipped, so this may be shorter than the saved list, or empty.
    std::vector<int> pinned;
    for (SessionShortcut m : _fields.preferences->shortcuts()) {
        if (const auto* e = entryFor(_fields.actions, m)) {
            pinned.push_back(indexOf(e));
        }
    }
    // Room for the icon and two lines of 12-pixel text at the system's text scale.
    const int buttonHeight =
        std::max(66, int(std::lround(34 + 2.5 * 12 * ZorvDesign::textScale())));
    if (!pinned.empty()) {
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidgetResizable(true);
        auto* row = new QWidget;
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        rl->setSpacing(4);
        for (int index : pinned) {
            auto* b = new QToolButton;
            b->setObjectName(QStringLiteral("pinned-") +
                             QString::fromStdString(shortcutName(*_fields.actions[index].shortcut)));
            b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
            // The app's sheet gives tool buttons a smaller minimum; these keep their size.
            b->setStyleSheet(QStringLiteral("min-width: 80px; max-width: 80px; min-height: %1px; "
                                            "max-height: %1px; padding: 0px;")
                                 .arg(buttonHeight));
            b->setFixedSize(80, buttonHeight);
            setTextStyle(b, ZorvDesign::current().text.labelSmall);
            b->setIconSize(QSize(31, 21));
            b->setCheckable(true);
            // The handler captures the position and not the entry, so a tap uses the callback from
            // the latest fields and not the one known when the button was made.
            connect(b, &QToolButton::clicked, this, [self, entryAt, index] {
                if (const auto* e = entryAt(index)) {
                    self->_chooseTool(*e);
                }
            });
            QPointer<QToolButton> p = b;
            // Runs on every refresh. The guarded pointer and the range check let it do nothing if
            // the button or the position has gone.
            _updates.push_back([this, p, index] {
                if (!p || index >= int(_fields.actions.size())) {
                    return;
                }
                const auto& e = _fields.actions[index];
                // Two centred lines at most under the icon, the second cut with an ellipsis.
                p->setText(literalMnemonic(wrappedLines(p->font(), e.label, 80 - 8, 2)));
                p->setAccessibleName(e.label);
                p->setToolTip(e.label);
                p->setIcon(withBadge(e.icon, e.badge, 21));
                // A tool without a callback stays visible but greyed out.
                p->setEnabled(bool(e.onTap));
                // A click on a checkable button flips its state by itself; this puts back the
                // state that the entry reports.
                p->setChecked(e.selected);
            });
            rl->addWidget(b);
        }
        rl->addStretch(1);
        scroll->setWidget(row);
        // The fixed height keeps this strip from taking a share of the column; 4 pixels are added
        // to the buttons' height.
        scroll->setFixedHeight(buttonHeight + 4);
        col->addWidget(scroll);
    }

    auto* commands = new QHBoxLayout;
    // With nothing pinned there is no short form to return to, so the toggle is left out and the
    // full list below is always shown.
    if (!pinned.empty()) {
        auto* all = new QPushButton(keyIcon(_expanded ? KeyIcon::expandLess : KeyIcon::expandMore,
                                            ZorvDesign::current().scheme.primary, 18),
                                    zorv::tr(ar, "All session tools", "كل أدوات الجلسة"));
        all->setObjectName(QStringLiteral("quick-menu-all"));
        all->setProperty("zorvButton", QStringLiteral("text"));
        connect(all, &QPushButton::clicked, this, [self] {
            if (self) {
                self->_expanded = !self->_expanded;
                // The expanded state is part of the signature, so this always takes the full path
                // and emits contentChanged, which lets the controller resize the card.
                self->rebuild();
            }
        });
        commands->addWidget(all);
    }
    commands->addStretch(1);
    auto* customize = new QToolButton;
    customize->setObjectName(QStringLiteral("quick-menu-customize"));
    customize->setIcon(keyIcon(KeyIcon::sliders, fg, 20));
    customize->setToolTip(zorv::tr(ar, "Customize quick tools", "تخصيص الأدوات السريعة"));
    connect(customize, &QToolButton::clicked, this, [self] {
        if (self) {
            self->_choose(self->_fields.onCustomize);
        }
    });
    commands->addWidget(customize);
    auto* end = new QPushButton(keyIcon(KeyIcon::hangUp, ZorvDesign::current().scheme.error, 18),
                                zorv::tr(ar, "End session", "إنهاء الجلسة"));
    end->setObjectName(QStringLiteral("quick-menu-end"));
    end->setProperty("zorvButton", QStringLiteral("text"));
    end->setStyleSheet(
        QStringLiteral("color: %1;").arg(ZorvDesign::current().scheme.error.name()));
    connect(end, &QPushButton::clicked, this, [self] {
        if (self) {
            self->_choose(self->_fields.onEnd);
        }
    });
    QPointer<QPushButton> endButton = end;
    // fields() leaves onEnd empty while the session is already ending, which disables the button
    // here without a rebuild.
    _updates.push_back([this, endButton] {
        if (endButton) {
            endButton->setEnabled(bool(_fields.onEnd));
        }
    });
    commands->addWidget(end);
    col->addLayout(commands);

    if (_expanded || pinned.empty()) {
        col->addWidget(new Divider);
        for (int i = 0; i < int(_fields.actions.size()); ++i) {
            // Compares positions, not shortcuts: if two entries share a pinned shortcut, the last
            // one is on the pinned button and the earlier one still appears in this list.
            if (std::find(pinned.begin(), pinned.end(), i) != pinned.end()) {
                continue;
            }
            auto* b = new QPushButton;
            b->setProperty("zorvButton", QStringLiteral("text"));
            b->setStyleSheet(QStringLiteral("text-align: left; padding: 8px 4px;"));
            b->setCheckable(true);
            b->setIconSize(QSize(31, 21));
            const auto& e = _fields.actions[i];
            // Named by shortcut where there is one, so the name holds when the list shifts; other
            // entries fall back to their position, such as "tool-7".
            b->setObjectName(e.shortcut ? QStringLiteral("tool-") +
                                              QString::fromStdString(shortcutName(*e.shortcut))
                                        : QStringLiteral("tool-%1").arg(i));
            connect(b, &QPushButton::clicked, this, [self, entryAt, i] {
                if (const auto* entry = entryAt(i)) {
                    self->_chooseTool(*entry);
                }
            });
            QPointer<QPushButton> p = b;
            _updates.push_back([this, p, i] {
                if (!p || i >= int(_fields.actions.size())) {
                    return;
                }
                const auto& e = _fields.actions[i];
                p->setText(literalMnemonic(e.label));
                p->setAccessibleName(e.label);
                p->setToolTip(e.label);
                p->setIcon(withBadge(e.icon, e.badge, 21));
                p->setEnabled(bool(e.onTap));
                p->setChecked(e.selected);
            });
            col->addWidget(b);
        }
        auto* autoKeyboard = new QCheckBox(
            zorv::tr(ar, "Open keyboard in text fields", "فتح لوحة المفاتيح في حقول النص"));
        autoKeyboard->setObjectName(QStringLiteral("quick-menu-auto-keyboard"));
        // Listens to clicked and not toggled: the updater's setChecked() below would emit toggled
        // and write the preference back on a mere refresh.
        connect(autoKeyboard, &QCheckBox::clicked, this, [self](bool value) {
            if (self && self->_fields.setAutoKeyboard) {
                // Copied out of the fields because the callback runs after the menu has closed,
                // when the menu may no longer exist.
                auto set = self->_fields.setAutoKeyboard;
                // The menu closes first; the preference changes after.
                self->_choose([set, value] { set(value); });
            }
        });
        QPointer<QCheckBox> box = autoKeyboard;
        _updates.push_back([this, box] {
            if (box) {
                box->setChecked(_fields.autoKeyboard);
            }
        });
        col->addWidget(autoKeyboard);
    }
    _column->addWidget(content);
    // Shown now rather than on the next turn of the loop, so the card's size counts it.
    content->show();
    for (const auto& u : _updates) {
        u();
    }
    // Emitted after the updaters have filled in texts and icons, so that the size a listener reads
    // is the final one.
    Q_EMIT contentChanged();
}

// ---- SessionMenuGrip ----

SessionMenuGrip::SessionMenuGrip(SessionMenuEdge edge, bool arabic, std::function<void()> onOpen,
                                 bool attention, QMargins insets, QWidget* parent)
    : QToolButton(parent), _edge(edge), _onOpen(std::move(onOpen)), _attention(attention),
      _insets(insets) {
    setObjectName(QStringLiteral("quick-menu-grip"));
    setToolTip(zorv::tr(arabic, "More session tools", "المزيد من أدوات الجلسة"));
    setAccessibleDescription(zorv::tr(arabic, "Swipe inward from the grip or tap to open session tools",
                                "اسحب إلى الداخل من المقبض أو انقر لفتح أدوات الجلسة"));
    // Tapping the grip must not take the keyboard focus away from the widget that has it.
    setFocusPolicy(Qt::NoFocus);
    setEdge(edge);
}

// Changes the size along with the edge, 44 by 68 at the sides and 68 by 44 at top and bottom, but
// does not move the grip. place() reads the size, so it has to be called after this.
void SessionMenuGrip::setEdge(SessionMenuEdge edge) {
    _edge = edge;
    const bool side = edge == SessionMenuEdge::left || edge == SessionMenuEdge::right;
    setFixedSize(side ? QSize(44, 68) : QSize(68, 44));
    update();
}

void SessionMenuGrip::setAttention(bool attention) {
    _attention = attention;
    update();
}

// Only stores the margins; they take effect at the next place().
void SessionMenuGrip::setInsets(QMargins insets) {
    _insets = insets;
}

// What is on screen at this moment, including the middle of a fade: no effect on a visible grip
// means fully opaque, and a hidden grip counts as 0.
double SessionMenuGrip::opacity() const {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    return isVisible() ? (effect ? effect->opacity() : 1.0) : 0.0;
}

// Starts a fade from the opacity now on screen, so a change of mind halfway causes no jump. The
// grip stays a visible widget until a fade-out ends, and only then is it hidden.
void SessionMenuGrip::setShown(bool shown) {
    // A repeated call is ignored only if the wanted state is reached or on its way. A grip marked
    // as shown that is not in fact visible goes through again, as does a hide that has neither
    // finished nor a fade running.
    if (shown == _shown && (shown ? isVisible() : (isHidden() || _fade))) {
        return;
    }
    _shown = shown;
    // While it fades out, clicks go through the grip to whatever lies beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    if (!shown) {
        // Drops a press in progress, so that its release cannot open the menu from a grip that is
        // going away.
        _pressed = false;
    }
    // Still drawn while it fades: tell assistive technology at once that it went or came back.
    if (isVisible() && QAccessible::isActive()) {
        QAccessibleEvent change(this, shown ? QAccessible::ObjectShow : QAccessible::ObjectHide);
        QAccessible::updateAccessibility(&change);
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    const double from = isVisible() ? (effect ? effect->opacity() : 1.0) : 0.0;
    // Cancels a running fade before the new one starts; otherwise two timers would work on the
    // same effect.
    _fade.reset();
    const double to = shown ? 1.0 : 0.0;
    if (!desktopAnimations() || from == to) {
        // Removing the effect deletes it, and the grip is then painted directly again.
        setGraphicsEffect(nullptr);
        setVisible(shown);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(effect);
    }
    effect->setOpacity(from);
    show();
    // On the app's clock, in steps of a frame, so the fade runs in a test's virtual time too.
    const std::int64_t start = Clock::current().nowMs();
    // The time shrinks with the distance left, which keeps the speed constant: turning back to
    // shown at opacity 0.4 takes 0.6 of kFadeMs.
    const double duration = kFadeMs * std::abs(to - from);
    auto step = std::make_shared<std::function<void()>>();
    // The function refers to itself weakly. A strong reference would form a cycle and never be
    // freed; instead the pending timer's callback owns it, so dropping _fade frees it too.
    std::weak_ptr<std::function<void()>> self = step;
    *step = [this, start, duration, from, to, self] {
        // Kept alive to the end of this step, though the timer that ran it goes.
        const auto keep = self.lock();
        // Progress comes from elapsed time and not from counted steps, so late timers do not
        // stretch the fade. The divisor is at least 1, which rules out a division by zero.
        const double t = std::clamp(
            double(Clock::current().nowMs() - start) / std::max(duration, 1.0), 0.0, 1.0);
        if (t >= 1.0) {
            _fade.reset();
            // Drawn plainly again once opaque; hidden once transparent.
            setGraphicsEffect(nullptr);
            setVisible(to > 0);
            return;
        }
        if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect())) {
            e->setOpacity(from + (to - from) * t);
        }
        // Each step arms the next one, and storing the new timer replaces the one that has just
        // fired.
        _fade = Clock::current().startTimer(kFadeStepMs, [keep] { (*keep)(); });
    };
    _fade = Clock::current().startTimer(kFadeStepMs, [step] { (*step)(); });
}

// Centres the grip along its edge and applies the inset of that edge alone; the other three
// margins have no effect. The edge and the insets should be set first.
void SessionMenuGrip::place(const QRect& area) {
    QPoint at;
    switch (_edge) {
        case SessionMenuEdge::left:
            at = QPoint(area.left() + _insets.left(), area.center().y() - height() / 2);
            break;
        case SessionMenuEdge::right:
            // QRect::right() is the last pixel inside, hence the + 1. For an area 1000 wide from
            // 0, it is 999, and a grip 44 wide without an inset lands at x = 956. The bottom case
            // does the same with height.
            at = QPoint(area.right() + 1 - width() - _insets.right(),
                        area.center().y() - height() / 2);
            break;
        case SessionMenuEdge::top:
            at = QPoint(area.center().x() - width() / 2, area.top() + _insets.top());
            break;
        case SessionMenuEdge::bottom:
            at = QPoint(area.center().x() - width() / 2,
                        area.bottom() + 1 - height() - _insets.bottom());
            break;
    }
    move(at);
}

void SessionMenuGrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool side = _edge == SessionMenuEdge::left || _edge == SessionMenuEdge::right;
    // The drawn bar is much smaller than the widget, 8 by 40 inside 44 by 68, so the area that
    // takes a press is larger than the mark.
    const QSizeF bar = side ? QSizeF(8, 40) : QSizeF(40, 8);
    const QRectF r(QPointF((width() - bar.width()) / 2, (height() - bar.height()) / 2), bar);
    p.setPen(QPen(QColor(255, 255, 255, 200), 1));
    p.setBrush(QColor(20, 24, 32, 210));
    p.drawRoundedRect(r, 4, 4);
    if (_attention) {
        p.setPen(Qt::NoPen);
        p.setBrush(ZorvDesign::current().scheme.error);
        p.drawEllipse(r.center(), 2.5, 2.5);
    }
}

// The base class is not called in these three mouse handlers, so the mouse does not trigger the
// button's own clicked signal; opening goes through _onOpen on release.
void SessionMenuGrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _pressed = true;
        _dragging = false;
        _dragged = {};
        _last = event->globalPosition();
    }
    event->accept();
}

void SessionMenuGrip::mouseMoveEvent(QMouseEvent* event) {
    if (!_pressed) {
        return;
    }
    // Sums the movement in global coordinates, so the result stays right even if the grip itself
    // is moved under the pointer.
    _dragged += event->globalPosition() - _last;
    _last = event->globalPosition();
    // Once set, this stays set until release: a pointer that wanders off and returns to its start
    // is still a drag and does not count as a tap.
    if (!_dragging && _dragged.manhattanLength() >= QApplication::startDragDistance()) {
        _dragging = true;
    }
}

// Decides between swipe and tap. A drag opens the menu only if it went far enough inward, and a
// failed drag never falls back to a tap. A press that stayed within the start distance opens it if
// released over the grip.
void SessionMenuGrip::mouseReleaseEvent(QMouseEvent* event) {
    if (!_pressed || event->button() != Qt::LeftButton) {
        return;
    }
    _pressed = false;
    // Adds the last stretch, as the release may come at a position that no move event reported.
    _dragged += event->globalPosition() - _last;
    const QPointF inward = edgeInward(_edge);
    // Keeps only the part of the movement along the inward direction. With an inward of (1, 0), a
    // drag of (30, 5) gives 30, and one of (-30, 5) gives -30, which cannot open the menu.
    const double along = QPointF::dotProduct(_dragged, inward);
    const bool drag = _dragging || _dragged.manhattanLength() >= QApplication::startDragDistance();
    _dragging = false;
    if (drag) {
        if (along >= kOpenDistance && _onOpen) {
            _onOpen();
        }
        return;
    }
    if (rect().contains(event->position().toPoint()) && _onOpen) {
        _onOpen();
    }
}

// ---- CustomizeSessionMenu ----

CustomizeSessionMenu::CustomizeSessionMenu(const SessionMenuPreferences& preferences, bool arabic,
                                           QWidget* parent)
    : QWidget(parent), _arabic(arabic), _chosen(preferences.shortcuts()),
      _edge(preferences.edge()) {
    setObjectName(QStringLiteral("customize-quick-menu"));
    setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
    setMinimumWidth(420);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    auto* lead = plainLabel(zorv::tr(arabic, "Choose up to six shortcuts and move your favorites to the top.",
                               "اختر حتى ستة اختصارات وانقل المفضلة لديك إلى الأعلى."));
    lead->setWordWrap(true);
    col->addWidget(lead);
    auto* edgeLabelText = plainLabel(zorv::tr(arabic, "Menu hint position", "موضع تلميح القائمة"));
    _edgeBox = new QComboBox;
    _edgeBox->setObjectName(QStringLiteral("menu-hint-position"));
    edgeLabelText->setBuddy(_edgeBox);
    for (SessionMenuEdge e : kSessionMenuEdges) {
        _edgeBox->addItem(edgeLabel(e, l10nFor(arabic)), int(e));
    }
    // Uses the enum's value as an index, which ties the order of kSessionMenuEdges to the values
    // of the enum. The handler below goes the other way, from index to edge.
    _edgeBox->setCurrentIndex(int(_edge));
    // activated fires for the user's choice only, not for setCurrentIndex(), so code that changes
    // the box must set _edge itself, as resetToDefaults() does.
    connect(_edgeBox, &QComboBox::activated, this,
            [this](int index) { _edge = kSessionMenuEdges[std::clamp(index, 0, 3)]; });
    col->addWidget(edgeLabelText);
    col->addWidget(_edgeBox);
    auto* hint = plainLabel(zorv::tr(arabic,
                               "Swipe in from any edge to open the menu. You can also tap the hint "
                               "while it’s visible.",
                               "اسحب من أي حافة لفتح القائمة. يمكنك أيضًا النقر على التلميح أثناء "
                               "ظهوره."));
    hint->setWordWrap(true);
    setTextStyle(hint, ZorvDesign::current().text.bodySmall);
    col->addWidget(hint);
    _rows = new QVBoxLayout;
    _rows->setSpacing(0);
    col->addLayout(_rows);
    rebuildRows();
}

// Moves one chosen shortcut by delta places. Calls arrive queued, after the list may have changed,
// so both ends are checked and a move out of range is dropped.
void CustomizeSessionMenu::_move(int index, int delta) {
    const int to = index + delta;
    if (index < 0 || index >= int(_chosen.size()) || to < 0 || to >= int(_chosen.size())) {
        return;
    }
    const SessionShortcut m = _chosen[index];
    // Takes the entry out first and then inserts it at its final place. For A, B, C with index 2
    // and delta -1, the list becomes A, B and then A, C, B.
    _chosen.erase(_chosen.begin() + index);
    _chosen.insert(_chosen.begin() + to, m);
    rebuildRows();
}

// A new choice goes to the end of the list. Choosing one already there, removing one that is not,
// or adding past the limit changes nothing.
void CustomizeSessionMenu::setChosen(SessionShortcut member, bool chosen) {
    auto it = std::find(_chosen.begin(), _chosen.end(), member);
    if (chosen && it == _chosen.end() &&
        int(_chosen.size()) < SessionMenuPreferences::kMaxShortcuts) {
        _chosen.push_back(member);
    } else if (!chosen && it != _chosen.end()) {
        _chosen.erase(it);
    }
    // Done even when nothing changed, so that a box whose tick was refused shows the true state
    // again.
    rebuildRows();
}

// Changes only this form; nothing is applied or stored until the dialog is saved.
void CustomizeSessionMenu::resetToDefaults() {
    _edge = SessionMenuEdge::bottom;
    _chosen = SessionMenuPreferences::defaultShortcuts();
    _edgeBox->setCurrentIndex(int(_edge));
    rebuildRows();
}

void CustomizeSessionMenu::rebuildRows() {
    // A focused control that is hidden hands the focus on as Tab would, and the scroll area
    // would scroll to wherever it lands: the focus waits here and goes back to the same
    // control in the new rows.
    QString focused;
    if (QWidget* f = QApplication::focusWidget(); f && isAncestorOf(f)) {
        focused = f->objectName();
        // Parks the focus on the form itself, which stays put while the rows are replaced.
        setFocus(Qt::OtherFocusReason);
    }
    while (QLayoutItem* item = _rows->takeAt(0)) {
        if (item->widget()) {
            // Deletion waits for the event loop, so the row is hidden now to keep it from showing
            // beside its replacement. The layout item is not a QObject and is deleted directly.
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        delete item;
    }
    // The chosen shortcuts come first, in the user's order, followed by the others in their
    // standard order. An index below _chosen.size() therefore means chosen, and is also the index
    // that _move() expects.
    std::vector<SessionShortcut> order = _chosen;
    for (SessionShortcut m : allSessionShortcuts()) {
        if (std::find(order.begin(), order.end(), m) == order.end()) {
            order.push_back(m);
        }
    }
    const bool full = int(_chosen.size()) >= SessionMenuPreferences::kMaxShortcuts;
    std::vector<QWidget*> fresh;
    const QColor fg = ZorvDesign::current().scheme.onSurface;
    for (int i = 0; i < int(order.size()); ++i) {
        const SessionShortcut m = order[i];
        const bool chosen = i < int(_chosen.size());
        const QString name = QString::fromStdString(shortcutName(m));
        const QString label = shortcutLabel(m, l10nFor(_arabic));
        auto* row = new QWidget;
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        // Shown as written: "Chat & files" has no mnemonic.
        auto* box = new QCheckBox(QString(label).replace(u'&', QStringLiteral("&&")));
        box->setObjectName(QStringLiteral("shortcut-") + name);
        box->setAccessibleName(label);
        // Set before the signal is connected, so building the rows does not call setChosen().
        box->setChecked(chosen);
        // At the limit the unchosen boxes are disabled, while the chosen ones stay enabled so that
        // a place can be freed.
        box->setEnabled(chosen || !full);
        connect(box, &QCheckBox::toggled, this, [this, m](bool on) {
            // Rebuilt after the click has finished with the box.
            QMetaObject::invokeMethod(this, [this, m, on] { setChosen(m, on); },
                                      Qt::QueuedConnection);
        });
        rl->addWidget(box, 1);
        if (chosen) {
            auto* up = new QToolButton;
            up->setObjectName(QStringLiteral("move-up-") + name);
            up->setIcon(keyIcon(KeyIcon::arrowUp, fg, 18));
            up->setToolTip(zorv::tr(_arabic, "Move up", "نقل للأعلى"));
            up->setEnabled(i > 0);
            connect(up, &QToolButton::clicked, this, [this, i] {
                QMetaObject::invokeMethod(this, [this, i] { _move(i, -1); }, Qt::QueuedConnection);
            });
            auto* down = new QToolButton;
            down->setObjectName(QStringLiteral("move-down-") + name);
            down->setIcon(keyIcon(KeyIcon::arrowDown, fg, 18));
            down->setToolTip(zorv::tr(_arabic, "Move down", "نقل للأسفل"));
            down->setEnabled(i + 1 < int(_chosen.size()));
            connect(down, &QToolButton::clicked, this, [this, i] {
                QMetaObject::invokeMethod(this, [this, i] { _move(i, 1); }, Qt::QueuedConnection);
            });
            rl->addWidget(up);
            rl->addWidget(down);
        }
        _rows->addWidget(row);
        fresh.push_back(row);
    }
    for (QWidget* row : fresh) {
        // Looks in the new rows only: the old ones still exist until the event loop deletes them
        // and carry the same object names.
        if (QWidget* w = focused.isEmpty() ? nullptr : row->findChild<QWidget*>(focused)) {
            w->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
}

// Shows the form and waits for it to close. The arguments are taken by value, so they live on in
// the coroutine across the wait; the preferences are a plain pointer, however, and must outlive
// the dialog.
QCoro::Task<void> customizeQuickMenu(QWidget* context, SessionMenuLayout current, bool arabic,
                                     Preferences* preferences,
                                     std::function<void(SessionMenuLayout)> apply,
                                     std::function<void(QString)> notice) {
    // Tells after the wait whether the widget that asked is still there.
    QPointer<QWidget> screen = context;
    auto* dialog = new CustomizeSessionMenu(*current, arabic);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(dialog);
    auto* reset = new QPushButton(zorv::tr(arabic, "Reset to defaults", "استعادة الإعدادات الافتراضية"));
    reset->setObjectName(QStringLiteral("customize-reset"));
    reset->setProperty("zorvButton", QStringLiteral("text"));
    auto* cancel = new QPushButton(zorv::tr(arabic, "Cancel", "إلغاء"));
    cancel->setObjectName(QStringLiteral("customize-cancel"));
    cancel->setProperty("zorvButton", QStringLiteral("text"));
    auto* save = new QPushButton(zorv::tr(arabic, "Save", "حفظ"));
    save->setObjectName(QStringLiteral("customize-save"));
    auto* panel = new ToolPanel(zorv::tr(arabic, "Customize quick tools", "تخصيص الأدوات السريعة"),
                                scroll, {reset, cancel, save}, 468, 640);
    panel->setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
    DialogRoute* route = ToolPanel::open(context, panel);
    QPointer<DialogRoute> r = route;
    QObject::connect(reset, &QPushButton::clicked, dialog, [dialog] { dialog->resetToDefaults(); });
    QObject::connect(cancel, &QPushButton::clicked, route, [r] {
        if (r) {
            r->close();
        }
    });
    // Receives the choice at the moment of the click, so nothing has to be read from the form
    // after the route has closed. It stays null unless the user saves.
    auto picked = std::make_shared<SessionMenuLayout>();
    QObject::connect(save, &QPushButton::clicked, route, [r, dialog, picked] {
        if (r) {
            *picked = std::make_shared<const SessionMenuPreferences>(dialog->edge(),
                                                                     dialog->chosen());
            r->close(QVariant(true));
        }
    });
    const QVariant result = co_await route->closed();
    // Ends without applying anything if the screen has gone or the dialog was closed by any way
    // other than Save.
    if (!screen || !result.isValid() || !*picked) {
        co_return;
    }
    const SessionMenuLayout chosen = *picked;
    // Applied before it is stored, so the new layout works for this session even if saving fails.
    apply(chosen);
    // Missing preferences count as a failed save and lead to the notice as well.
    const bool saved = preferences && chosen->save(*preferences);
    // The screen is checked again because apply() runs the caller's code, which may have closed
    // it.
    if (!saved && screen && notice) {
        notice(zorv::tr(arabic, "Your shortcuts could not be saved on this device.",
                  "تعذّر حفظ اختصاراتك على هذا الجهاز."));
    }
}

// ---- QuickMenuController ----

QuickMenuController::QuickMenuController(Host host, QObject* parent)
    : QObject(parent), _host(std::move(host)) {
    if (_host.session) {
        connect(_host.session, &SessionModel::changed, this, &QuickMenuController::refresh);
    }
}

// The layer is a child of the host's window and not of the controller, so it would otherwise stay
// on the window with nothing to close it.
QuickMenuController::~QuickMenuController() {
    if (_layer) {
        _layer->deleteLater();
    }
}

// Collects a fresh snapshot from the host. Missing callbacks fall back to the default preferences,
// an empty list of tools, or false, so the host may supply only some of them.
SessionQuickMenu::Fields QuickMenuController::fields() const {
    SessionQuickMenu::Fields f;
    f.preferences = _host.preferences ? _host.preferences() : SessionMenuPreferences::defaults();
    f.actions = _host.actions ? _host.actions() : std::vector<SessionMenuAction>{};
    f.arabic = _host.arabic;
    f.onCustomize = _host.onCustomize;
    // While the session is ending, onEnd stays empty, which the menu shows as a disabled button.
    if (!(_host.ending && _host.ending())) {
        f.onEnd = _host.endOrClose;
    }
    f.autoKeyboard = _host.autoKeyboard && _host.autoKeyboard();
    f.setAutoKeyboard = _host.setAutoKeyboard;
    return f;
}

void QuickMenuController::refresh() {
    // Left alone during the closing fade, so the card does not change or resize while it
    // disappears.
    if (_menu && !_closing) {
        _menu->setFields(fields());
    }
}

// Keeps 8 pixels free on each side and caps the width at 560. A card of 600 by 900 in a window of
// 400 by 700 becomes 384 by 684 and, for the bottom edge, sits at (8, 8). A window under 16 pixels
// wide or high gives a size of 0, not a negative one.
QRect QuickMenuController::cardGeometry(SessionMenuEdge edge, QSize window, QSize card) {
    const int width = std::min({card.width(), 560, std::max(0, window.width() - 16)});
    const int height = std::min(card.height(), std::max(0, window.height() - 16));
    QPoint at;
    switch (edge) {
        case SessionMenuEdge::left:
            // The side edges place the card in the lower corner on their side; it is not centred
            // vertically.
            at = QPoint(8, window.height() - 8 - height);
            break;
        case SessionMenuEdge::right:
            at = QPoint(window.width() - 8 - width, window.height() - 8 - height);
            break;
        case SessionMenuEdge::top:
            at = QPoint((window.width() - width) / 2, 8);
            break;
        case SessionMenuEdge::bottom:
            at = QPoint((window.width() - width) / 2, window.height() - 8 - height);
            break;
    }
    return QRect(at, QSize(width, height));
}

namespace {

// The barrier over the window: a press outside the card closes the menu.
class Barrier : public QWidget {
public:
    explicit Barrier(QWidget* window, std::function<void()> onTap)
        : QWidget(window), _onTap(std::move(onTap)) {
        setObjectName(QStringLiteral("quick-menu-layer"));
        setGeometry(window->rect());
        // The menu holds the keys while open: Escape closes it and never reaches the stage.
        setFocusPolicy(Qt::StrongFocus);
        // The window does not lay out this child, so the barrier watches its parent's resize
        // events to keep covering it.
        window->installEventFilter(this);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // The card is a child of the barrier, so a key that the focused control leaves unhandled
        // also travels up to here.
        if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
            event->accept();
            if (_onTap) {
                _onTap();
            }
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 64));
    }
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        if (_onTap) {
            _onTap();
        }
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && watched == parentWidget()) {
            setGeometry(parentWidget()->rect());
        }
        // Only observes: the window still handles its own events.
        return false;
    }

private:
    std::function<void()> _onTap;
};

}  // namespace

// Without an edge, the one from the preferences is used. Does nothing if the menu is already open,
// the session is terminal or there is no window.
void QuickMenuController::_openQuickMenu(std::optional<SessionMenuEdge> edge) {
    if (_open || (_host.session && _host.session->terminal()) || !_host.window) {
        return;
    }
    if (_host.keyboardOpen && _host.keyboardOpen() && _host.hideKeyboard) {
        _host.hideKeyboard();
    }
    const SessionMenuLayout layout =
        _host.preferences ? _host.preferences() : SessionMenuPreferences::defaults();
    _edge = edge.value_or(layout->edge());
    if (_host.pauseStage) {
        _host.pauseStage();
    }
    // Set before the host is told, so that its changed callback sees the menu as open and a nested
    // call to open returns early.
    _open = true;
    _closing = false;
    if (_host.changed) {
        _host.changed();
    }
    QPointer<QuickMenuController> self = this;
    auto* layer = new Barrier(_host.window, [self] {
        if (self) {
            self->close();
        }
    });
    _layer = layer;
    auto* menu = new SessionQuickMenu(
        fields(),
        [self](std::function<void()> result) {
            if (self) {
                // The chosen tool travels with the close and is run by done(), after the fade.
                self->finish(std::move(result), true);
            }
        },
        [self](std::function<void()> now) {
            if (!self) {
                return;
            }
            // Starts the close first and then runs the tool in the same call. Without animations,
            // finish() has already run the host's callbacks by the time it returns, which is why
            // self is tested again below.
            self->finish({}, true);
            if (now && self && !(self->_host.session && self->_host.session->terminal())) {
                now();
            }
        },
        layer);
    _menu = menu;
    // "All session tools" grows the card: it takes the room its rows need, from its edge.
    connect(menu, &SessionQuickMenu::contentChanged, this, [self] {
        if (!self || !self->_menu || self->_closing || !self->_host.window) {
            return;
        }
        if (self->_animation) {
            // Ends the opening animation, which would keep moving the card towards its old
            // position. Stopping leaves the effect at a partial opacity, so it is set to 1 by
            // hand.
            self->_animation->stop();
            if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(self->_menu->graphicsEffect())) {
                effect->setOpacity(1);
            }
        }
        self->_menu->setGeometry(
            cardGeometry(self->_edge, self->_host.window->size(), cardSize(self->_menu)));
    });
    // Sized here because the menu's first contentChanged was emitted inside its constructor,
    // before the connection above existed.
    const QRect target = cardGeometry(_edge, _host.window->size(), cardSize(menu));
    layer->show();
    layer->raise();
    layer->setFocus(Qt::PopupFocusReason);
    menu->setGeometry(target);
    menu->show();
    if (desktopAnimations()) {
        auto* effect = new QGraphicsOpacityEffect(menu);
        menu->setGraphicsEffect(effect);
        // The card starts 8 percent of its size back towards its edge. With an inward of (0, -1)
        // and a height of 500, the shift is (0, 40): it begins 40 pixels low and rises into place
        // as t goes from 0 to 1.
        const QPointF shift = -0.08 * QPointF(edgeInward(_edge).x() * target.width(),
                                              edgeInward(_edge).y() * target.height());
        auto* anim = new QVariantAnimation(menu);
        anim->setDuration(200);
        anim->setEasingCurve(QEasingCurve::OutCubic);
        anim->setStartValue(0.0);
        anim->setEndValue(1.0);
        QPointer<SessionQuickMenu> m = menu;
        connect(anim, &QVariantAnimation::valueChanged, menu, [m, effect, target, shift](const QVariant& v) {
            const double t = v.toDouble();
            effect->setOpacity(t);
            if (m) {
                m->move((QPointF(target.topLeft()) + shift * (1 - t)).toPoint());
            }
        });
        _animation = anim;
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

// Closes without running a tool. Harmless when the menu is closed or already closing.
void QuickMenuController::close() {
    if (_open && !_closing) {
        finish({}, true);
    }
}

// The one way out for every close. The first call wins: once _closing is set, later calls return
// at once and their result is dropped, so a second tap during the fade cannot run another tool.
void QuickMenuController::finish(std::function<void()> result, bool animate) {
    if (!_open || _closing) {
        return;
    }
    _closing = true;
    if (_animation) {
        _animation->stop();
    }
    QPointer<QuickMenuController> self = this;
    if (animate && _menu && desktopAnimations()) {
        // Null if the menu was opened with animations off. The handler then skips the opacity, and
        // done() still follows when the time is up.
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(_menu->graphicsEffect());
        auto* anim = new QVariantAnimation(_menu);
        anim->setDuration(200);
        anim->setEasingCurve(QEasingCurve::OutCubic);
        anim->setStartValue(1.0);
        anim->setEndValue(0.0);
        connect(anim, &QVariantAnimation::valueChanged, _menu, [effect](const QVariant& v) {
            if (effect) {
                effect->setOpacity(v.toDouble());
            }
        });
        connect(anim, &QVariantAnimation::finished, this, [self, result] {
            if (self) {
                self->done(result);
            }
        });
        _animation = anim;
        anim->start(QAbstractAnimation::DeleteWhenStopped);
        return;
    }
    done(std::move(result));
}

// Takes the menu down and runs the result last. The order matters: state is cleared first, then
// the host is told, then the tool runs.
void QuickMenuController::done(std::function<void()> result) {
    if (_layer) {
        _layer->hide();
        // Deferred, since this can be reached from a press on the barrier or a click on a button
        // inside it, whose handler is still running.
        _layer->deleteLater();
    }
    // Pointers and flags are cleared before any host callback, so a callback that opens the menu
    // again finds it properly closed.
    _layer = nullptr;
    _menu = nullptr;
    _open = false;
    _closing = false;
    // Each callback below may delete the controller, so self is tested before a member is touched
    // again.
    QPointer<QuickMenuController> self = this;
    if (_host.changed) {
        _host.changed();
    }
    if (self && _host.scheduleToolbarHide) {
        _host.scheduleToolbarHide();
    }
    // The chosen tool runs once the menu has gone, and never on a finished session.
    if (self && result && !(_host.session && _host.session->terminal())) {
        result();
    }
}

}  // namespace zorv
