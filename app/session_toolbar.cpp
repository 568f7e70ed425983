/*
 * Builds the bar that floats over the session stage and keeps it in step with the session. The
 * widgets are created once; after that SessionToolbar::refresh is the single path by which state
 * reaches them, setting the geometry, which tools are listed, their entries and icons, and finally
 * showing the bar. Clicks go the other way, through the callback stored in each entry or straight
 * to the view state or session. The row of tools scrolls when it runs out of room, while the
 * status, more, pin and end buttons stay outside it. Moving the pointer in and out of the bar
 * controls its hide timer.
 */
#include "app/session_toolbar.h"

#include "app/l10n/text_pair.h"
#include "app/session_model.h"
#include "app/session_notices.h"
#include "app/session_tools.h"
#include "app/session_view.h"
#include "app/widgets.h"

#include <QBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

namespace zorv {

namespace {

// The toolbar's members in the order they sit in the scrolling row, after the control button
// and the key button.
constexpr SessionShortcut kRowMembers[] = {SessionShortcut::copy,      SessionShortcut::paste,
                                           SessionShortcut::displays,  SessionShortcut::fit,
                                           SessionShortcut::pan,       SessionShortcut::fullScreen,
                                           SessionShortcut::chatFiles, SessionShortcut::clipboard,
                                           SessionShortcut::call,      SessionShortcut::microphone};

// The name becomes part of the button's object name and its key in _buttons, so the constructor
// and tool() must both build it here.
QString memberName(SessionShortcut m) {
    return QString::fromStdString(shortcutName(m));
}

}  // namespace

// ---- ToolbarButton ----

ToolbarButton::ToolbarButton(QWidget* parent) : QToolButton(parent) {
    setMinimumSize(44, 44);
    setIconSize(QSize(20, 20));
    setAutoRaise(true);
    // Focus comes by Tab only, so a mouse click on a tool leaves the keyboard focus where it was.
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QToolButton::clicked, this, [this] {
        if (_onTap) {
            // A copy: the tap may rebuild the toolbar and replace the entry.
            auto tap = _onTap;
            tap();
        }
    });
}

void ToolbarButton::setEntry(const SessionMenuAction& entry) {
    _onTap = entry.onTap;
    _badge = entry.badge;
    _selected = entry.selected;
    setToolTip(plainToolTip(entry.label));
    setAccessibleName(entry.label);
    // The count drawn on the button, for the screen drivers' dump.
    setProperty("zorvBadge", _badge);
    // An entry without a callback shows as a disabled button, which emits no clicks.
    setEnabled(bool(entry.onTap));
    // Checkable has to be set first, because setChecked does nothing on a button that is not
    // checkable.
    setCheckable(entry.selected);
    setChecked(entry.selected);
    update();
}

// Draws everything itself and never calls the base class, so style sheets and the native button
// look have no effect here. What is painted as selected follows _selected, not the button's
// checked state.
void ToolbarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 2 pixel inset keeps the focus ring, which is 2 pixels wide and centred on this edge,
    // inside the widget.
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (_selected || underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, _selected ? 41 : 20));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
    if (hasFocus()) {
        p.setPen(QPen(QColor(0x9C, 0xC8, 0xFF), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
    const QSize s = iconSize();
    const QRect iconRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
    // The icon is painted in its normal mode, so the disabled look comes from this opacity alone.
    if (!isEnabled()) {
        p.setOpacity(0.45);
    }
    icon().paint(&p, iconRect);
    // Back to full strength, so the count stays readable on a disabled button.
    p.setOpacity(1);
    if (_badge > 0) {
        const QString text = _badge > 99 ? QStringLiteral("99+") : QString::number(_badge);
        QFont f = font();
        f.setPixelSize(10);
        f.setBold(true);
        p.setFont(f);
        // At least as wide as it is high, so one digit sits in a circle. Longer text such as "99+"
        // widens the pill by its own width plus 4 pixels on each side.
        const int w = std::max(16, QFontMetrics(f).horizontalAdvance(text) + 8);
        const QRectF badge(width() - w - 2, 3, w, 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xE5, 0x39, 0x35));
        p.drawRoundedRect(badge, 8, 8);
        p.setPen(Qt::white);
        p.drawText(badge, Qt::AlignCenter, text);
    }
}

// ---- ControlButton ----

ControlButton::ControlButton(SessionViewState* state, QWidget* parent)
    : QPushButton(parent), _state(state) {
    setObjectName(QStringLiteral("control-button"));
    setMinimumSize(48, 40);
    // Never shown: it serves as the clock and the formatter, and its text is copied onto the
    // button.
    _elapsed = new SessionElapsedLabel(this);
    _elapsed->hide();
    // The view-only pill's time moves every second.
    connect(_elapsed, &SessionElapsedLabel::rendered, this, [this] {
        // The mode test keeps a tick from overwriting the text of the other two modes.
        if (_mode == u"viewOnly") {
            setText(_elapsed->fullText());
        }
    });
    connect(this, &QPushButton::clicked, this, [this] {
        // The click handler is connected once for all modes, so it checks that this is the moment
        // when the button asks for control.
        if (_state && _state->session() && _mode == u"request") {
            _state->session()->requestControl();
        }
    });
    onTextScaleChange(this, [this] { refresh(); });
    refresh();
}

void ControlButton::refresh() {
    SessionModel* s = _state ? _state->session() : nullptr;
    // Without a session the last look is kept.
    if (!s) {
        return;
    }
    const bool a = _state->inputs().arabic;
    // The pill's text is 13 pixels, the button's the label style; both grow with the system's
    // text scale, up to 1.5 times.
    const TextStyle font = (s->peerNotControllable() ? TextStyle{13, 400, 1.4}
                                                     : ZorvDesign::current().text.labelLarge)
                               .scaledBySystem(kMaxTextScale);
    // The %1 stays open here, and each branch below fills in its own background colour. The text
    // colour and the disabled rule are shared.
    QString style = QStringLiteral(
                        "QPushButton { color: white; border: none; border-radius: 20px;"
                        " padding: 8px 16px; background: %1; ") +
                    font.css() +
                    QStringLiteral(
                        " }"
                        "QPushButton:disabled { color: white; background: rgba(255,255,255,0.18); }");
    // Tested first: a peer that cannot be controlled gets the view-only pill even if the other
    // flags would suggest a button.
    if (s->peerNotControllable()) {
        _mode = QStringLiteral("viewOnly");
        // A terminal session passes no start time, so the pill no longer counts from connectedAt.
        _elapsed->setFields(zorv::tr(a, "View only", "عرض فقط"),
                            s->terminal() ? std::nullopt : s->connectedAt());
        setText(_elapsed->fullText());
        setIcon({});
        setEnabled(true);
        setFocusPolicy(Qt::NoFocus);
        setStyleSheet(style.arg(QStringLiteral("rgba(255,255,255,0.18)")));
        // Not interactive: a pill that says what the viewer can do.
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
    } else if (s->control()) {
        _mode = QStringLiteral("paused");
        // Drops the label and start time left from an earlier view-only mode.
        _elapsed->setFields({}, std::nullopt);
        setText(zorv::tr(a, "Control paused", "التحكم متوقف مؤقتًا"));
        setAccessibleName(text());
        setIcon(toolIcon(ToolGlyph::mouse, Qt::white, 18));
        // Kept enabled although it takes no input, since disabling it would bring in the grey
        // background of the disabled rule. Mouse transparency and the lack of focus make it inert
        // instead.
        setEnabled(true);
        setFocusPolicy(Qt::NoFocus);
        setStyleSheet(style.arg(QStringLiteral("rgba(16,22,32,0.9)")));
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
    } else {
        _mode = QStringLiteral("request");
        _elapsed->setFields({}, std::nullopt);
        setText(s->controlRequestPending()
                    ? zorv::tr(a, "Waiting for approval…", "في انتظار الموافقة…")
                    : zorv::tr(a, "Request control", "طلب التحكم"));
        setAccessibleName(text());
        setIcon(toolIcon(ToolGlyph::mouse, Qt::white, 18));
        // While a request is pending the button is disabled but keeps its "Waiting for approval…"
        // text, so a second request cannot be sent from here.
        setEnabled(s->ready() && s->desktopAvailable() != false && !s->controlRequestPending());
        setFocusPolicy(Qt::StrongFocus);
        setStyleSheet(style.arg(QStringLiteral("#0B62A8")));
        // Must be turned back on, because the other two modes leave the widget transparent to the
        // mouse.
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
    }
}

// ---- SessionToolbar ----

int SessionToolbar::heightFor(int areaHeight) {
    // About a third of a low area, capped at 62 and cut to whole pixels: an area of 150 gives 48,
    // and from 194 up the cap applies.
    return int(std::min(0.32 * areaHeight, 62.0));
}

SessionToolbar::SessionToolbar(SessionViewState* state, QWidget* parent)
    : QWidget(parent), _state(state) {
    setObjectName(QStringLiteral("sessionToolbar"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _bar = new QFrame(this);
    _bar->setObjectName(QStringLiteral("toolbarBar"));
    _bar->setStyleSheet(
        QStringLiteral("QFrame#toolbarBar { background: rgba(16,22,32,0.92); border-radius: 24px; }"
                       "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
                       "QToolButton { color: white; }"));
    // Equal stretches on both sides centre the bar and let it be narrower than the toolbar widget.
    outer->addStretch(1);
    outer->addWidget(_bar, 0, Qt::AlignTop);
    outer->addStretch(1);
    _barRow = new QHBoxLayout(_bar);
    _barRow->setContentsMargins(8, 4, 8, 4);
    _barRow->setSpacing(4);
    _status = new ConnectionIndicator(true, _bar);
    _barRow->addWidget(_status);

    _scroll = new QScrollArea(_bar);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setWidgetResizable(true);
    // Has no parent yet; the scroll area takes ownership in setWidget below.
    auto* row = new QWidget;
    _tools = new QHBoxLayout(row);
    _tools->setContentsMargins(0, 0, 0, 0);
    _tools->setSpacing(2);
    _control = new ControlButton(state, row);
    _tools->addWidget(_control);
    // The keyboard button needs a session to be built at all, so _keys is tested before use in
    // refresh.
    if (state && state->session()) {
        QuickKeysButton::Fields f;
        f.session = state->session();
        f.arabic = state->inputs().arabic;
        f.controller = &state->keyMenu;
        SessionViewState* st = state;
        // These hooks capture the plain state pointer, so they count on the state outliving the
        // button.
        f.onOpen = [st] { st->_pauseStage(); };
        f.releaseInput = [st] { st->releaseInput(); };
        // After a Tab the focus on the remote computer moved: ask where it went.
        f.afterTab = [st] { st->_remoteFocus(); };
        f.openHostHoldStrip = [st] { st->_openHostHoldStrip(); };
        f.invalidation = &state->keyboardInvalidation;
        f.preferences = state->inputs().preferences;
        _keys = new QuickKeysButton(f, row);
        _keys->setObjectName(QStringLiteral("toolbar-keyboard"));
        _keys->setIcon(toolIcon(ToolGlyph::keyboard, Qt::white));
        _keys->setIconSize(QSize(20, 20));
        _keys->setMinimumSize(44, 44);
        _keys->setAutoRaise(true);
        _tools->addWidget(_keys);
    }
    // Every button is created up front and later only shown or hidden, which keeps the order in
    // the row fixed.
    for (SessionShortcut m : kRowMembers) {
        _tools->addWidget(button(QStringLiteral("toolbar-") + memberName(m)));
    }
    _scroll->setWidget(row);
    _barRow->addWidget(_scroll, 1);
    // Added to the bar and not to the scrolling row, so these stay reachable when the tools do not
    // fit.
    _barRow->addWidget(button(QStringLiteral("toolbar-more")));
    _barRow->addWidget(button(QStringLiteral("toolbar-pin")));
    // A plain QToolButton, because ToolbarButton paints itself and would ignore the red style
    // sheet.
    _end = new QToolButton(_bar);
    _end->setObjectName(QStringLiteral("toolbar-end"));
    _end->setMinimumSize(44, 44);
    _end->setIcon(toolIcon(ToolGlyph::hangUp, Qt::white, 20));
    _end->setIconSize(QSize(20, 20));
    _end->setStyleSheet(QStringLiteral(
        "QToolButton#toolbar-end { background: #D93025; border-radius: 22px; border: none; }"
        "QToolButton#toolbar-end:disabled { background: rgba(217,48,37,0.45); }"));
    connect(_end, &QToolButton::clicked, this, [this] {
        if (SessionViewState* st = _state) {
            st->run([st] { return st->endOrClose(); }, "end or close");
        }
    });
    _barRow->addWidget(_end);
    // Stays hidden until the first refresh that finds a session.
    hide();
}

// Returns the existing button of that name or creates it, so refresh can ask for "toolbar-more"
// and "toolbar-pin" again without making duplicates. Adding a new button to a layout moves it from
// _bar to that layout's widget.
ToolbarButton* SessionToolbar::button(const QString& name) {
    if (auto it = _buttons.find(name); it != _buttons.end()) {
        return it->second;
    }
    auto* b = new ToolbarButton(_bar);
    b->setObjectName(name);
    _buttons[name] = b;
    return b;
}

ToolbarButton* SessionToolbar::tool(SessionShortcut member) const {
    // A lookup only: a member that has no button gives null, and nothing is created.
    auto it = _buttons.find(QStringLiteral("toolbar-") + memberName(member));
    return it == _buttons.end() ? nullptr : it->second;
}

void SessionToolbar::refresh(int height, int stageWidth) {
    SessionViewState* st = _state;
    SessionModel* s = st ? st->session() : nullptr;
    if (!s) {
        hide();
        return;
    }
    const bool a = st->inputs().arabic;
    const int barHeight = std::max(0, height - 4);
    // The gap on the end side grows from 8 to 348 when the side panel is open, so the bar does not
    // run under it. A stage 1280 wide then leaves 1280 - 8 - 348 = 924 for the toolbar, against
    // 1264 with the panel closed.
    const int endGap = st->sidePanelOpen ? 348 : 8;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int width = std::max(0, stageWidth - 8 - endGap);
    // In a right-to-left layout the end side is on the left, so the larger gap becomes the x
    // position.
    setGeometry(rtl ? endGap : 8, 4, width, barHeight);
    _bar->setFixedHeight(barHeight);
    _bar->setMaximumWidth(width);
    // The 16 is the bar's left and right margin of 8 each. The indicator's wide form thus begins
    // at a toolbar width of 736.
    const int inner = std::max(0, _bar->maximumWidth() - 16);
    _status->refresh(*s, inner >= 720, a);

    // The entries, indexed by member (a member listed twice keeps its last entry).
    std::map<SessionShortcut, SessionMenuAction> byMember;
    for (SessionMenuAction& e : st->_viewerTools(false)) {
        // Entries without a shortcut have no button in this row and are skipped.
        if (e.shortcut) {
            byMember[*e.shortcut] = std::move(e);
        }
    }
    const ViewerToolScreen screen = st->toolScreen();
    const ViewerToolTaps taps = st->toolTaps();
    // Replaces whatever the list held for fit, so the button reflects the screen state read just
    // above. Pan is set the same way, but only while the picture fills the stage.
    byMember[SessionShortcut::fit] = fitTool(screen, taps);
    if (screen.filled) {
        byMember[SessionShortcut::pan] = panTool(screen, taps);
    }
    // The button leaves the row once input can be sent; until then it explains or requests
    // control.
    _control->setVisible(!s->canSendInput());
    _control->refresh();
    for (SessionShortcut m : kRowMembers) {
        ToolbarButton* b = tool(m);
        auto it = byMember.find(m);
        bool listed = it != byMember.end();
        // Copy and paste are hidden without control, even when the list offers them.
        if ((m == SessionShortcut::copy || m == SessionShortcut::paste) && !s->control()) {
            listed = false;
        }
        b->setVisible(listed);
        if (listed) {
            b->setEntry(it->second);
        }
    }
    // White icons: the catalogue's entries are drawn for light menus.
    const auto white = [&](SessionShortcut m, ToolGlyph g) {
        // isHidden tells whether the button itself was hidden. isVisible would be false for all of
        // them while the toolbar is still hidden, and the icons would be missing on the first
        // show.
        if (ToolbarButton* b = tool(m); b && !b->isHidden()) {
            b->setIcon(toolIcon(g, Qt::white));
        }
    };
    white(SessionShortcut::copy, ToolGlyph::copy);
    white(SessionShortcut::paste, ToolGlyph::paste);
    white(SessionShortcut::displays, ToolGlyph::monitor);
    // The icon shows what a tap leads to: fit while the picture is filled, fill otherwise. Full
    // screen below follows the same pattern.
    white(SessionShortcut::fit, screen.filled ? ToolGlyph::fit : ToolGlyph::fill);
    white(SessionShortcut::pan, ToolGlyph::pan);
    white(SessionShortcut::fullScreen,
          screen.appFullscreen ? ToolGlyph::collapse : ToolGlyph::expand);
    white(SessionShortcut::chatFiles, ToolGlyph::chat);
    white(SessionShortcut::clipboard, ToolGlyph::clipboard);
    const std::string phase = s->callPhase();
    white(SessionShortcut::call, phase == "active"    ? ToolGlyph::phoneOff
                                 : phase == "calling" ? ToolGlyph::phoneRinging
                                                      : ToolGlyph::phone);
    white(SessionShortcut::microphone,
          s->micMuted() ? ToolGlyph::microphoneOff : ToolGlyph::microphone);
    if (_keys) {
        _keys->setToolTip(zorv::tr(a, "Keyboard", "لوحة المفاتيح"));
    }

    SessionMenuAction more;
    more.label = zorv::tr(a, "More session tools", "المزيد من أدوات الجلسة");
    more.badge = s->receivedChatCount();
    more.onTap = [st] {
        // Looked up at the time of the tap, since the menu may not exist then.
        if (st->quickMenu) {
            st->quickMenu->_openQuickMenu(SessionMenuEdge::top);
        }
    };
    ToolbarButton* moreButton = button(QStringLiteral("toolbar-more"));
    moreButton->setEntry(more);
    moreButton->setIcon(toolIcon(ToolGlyph::more, Qt::white));

    SessionMenuAction pin;
    pin.label = st->toolbarPinned
                    ? zorv::tr(a, "Let the toolbar hide", "السماح بإخفاء شريط الأدوات")
                    : zorv::tr(a, "Keep the toolbar visible", "إبقاء شريط الأدوات ظاهرًا");
    // Drives both the highlight and, below, the filled pin icon, while the label names the
    // opposite state that a tap brings.
    pin.selected = st->toolbarPinned;
    pin.onTap = [st] { st->_togglePin(); };
    ToolbarButton* pinButton = button(QStringLiteral("toolbar-pin"));
    pinButton->setEntry(pin);
    pinButton->setIcon(
        toolIcon(st->toolbarPinned ? ToolGlyph::pinFilled : ToolGlyph::pin, Qt::white));

    _end->setToolTip(zorv::tr(a, "End session", "إنهاء الجلسة"));
    _end->setAccessibleName(_end->toolTip());
    // Disabled while the session is already ending, so the click cannot start it twice.
    _end->setEnabled(!st->ending);

    // The row scrolls only when it cannot fit.
    QWidget* row = _scroll->widget();
    // The shown and hidden tools and their texts may have changed above, so the row is measured
    // only now.
    row->adjustSize();
    const int rowWidth = row->sizeHint().width();
    // Room taken outside the scroll area: the status, 48 for each of the more, pin and end
    // buttons, the margins of 16, and four gaps of 4 between the five items.
    const int fixed = _status->sizeHint().width() + 3 * 48 + 16 + 4 * 4;
    // With a width of 924 and a fixed part of 276, 648 remain: a row of 500 gets its full width, a
    // row of 700 gets 648 and scrolls.
    _scroll->setMinimumWidth(std::min(rowWidth, std::max(0, width - fixed)));
    // The 8 is the bar's top and bottom margin of 4 each.
    _scroll->setFixedHeight(std::max(0, barHeight - 8));
    show();
    // Puts the bar above sibling widgets that were created or raised later.
    raise();
}

void SessionToolbar::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (_state) {
        // Drops the pending hide while the pointer is over the bar; leaveEvent schedules a new
        // one.
        _state->toolbarHideTimer.reset();
    }
}

void SessionToolbar::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (_state) {
        _state->_scheduleToolbarHide();
    }
}

}  // namespace zorv
