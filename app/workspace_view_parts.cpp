/*
 * Draws and runs the shell's frame around the pages: rail, top bar edge, navigation entries,
 * banners and two simple pages. Rail entries and banners hold no link to the workspace: their
 * owner pushes label, language and selection in through setters, and they answer with a signal or
 * a stored callback. The two pages instead listen to the workspace's change signal and read it
 * again. Painted colours are looked up at each paint, and hand-painted parts do their own
 * right-to-left mirroring because no layout does it for them.
 */
#include "app/workspace_view_parts.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QUrl>

#include "app/state.h"

namespace zorv {

bool openExternalUrl(const QString& url) {
    return QDesktopServices::openUrl(QUrl(url));
}

// ---- frames ----

RailFrame::RailFrame(QWidget* parent) : QWidget(parent) {}

void RailFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const ZorvColors colors = ZorvColors::of(this);
    p.fillRect(rect(), colors.railBackground);
    if (ZorvDesign::current().highContrast) {
        // The edge facing the page: for a rail 200 wide it is column 199, or column 0 in a
        // right-to-left layout.
        const int x = isRightToLeft() ? 0 : width() - 1;
        p.fillRect(QRect(x, 0, 1, height()), colors.railForeground);
    }
}

TopBarFrame::TopBarFrame(QWidget* parent) : QWidget(parent) {}

void TopBarFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(QRect(0, height() - 1, width(), 1), ZorvDesign::current().lineColor);
}

// ---- rail entry ----

WorkspaceRailItem::WorkspaceRailItem(int id, ZorvIcon icon, QWidget* parent)
    : QWidget(parent), _id(id), _icon(icon) {
    setFixedHeight(48);
    // A plain QWidget takes no focus by default; without this the entry could not be reached with
    // Tab and the key handling below would never run.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

// Safe to call on every redraw: with nothing changed it returns before any repaint or
// announcement. The selection change is noted before the fields are overwritten, since afterwards
// the old value is gone.
void WorkspaceRailItem::setState(const QString& label, bool extended, bool selected) {
    if (_label == label && _extended == extended && _selected == selected)
        return;
    const bool selectionChanged = _selected != selected;
    _label = label;
    _extended = extended;
    _selected = selected;
    setToolTip(extended ? QString() : label);
    setAccessibleName(label);
    setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    if (selectionChanged && QAccessible::isActive()) {
        QAccessible::State state;
        // The event carries which states changed, not their new values, so the flag is set when
        // the entry is deselected too.
        state.selected = true;
        QAccessibleStateChangeEvent event(this, state);
        QAccessible::updateAccessibility(&event);
    }
    update();
}

// Paints from back to front: selected or hover fill, focus ring, icon, then the label when
// extended. Selection wins over hover, so a selected entry looks the same under the pointer.
void WorkspaceRailItem::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ZorvColors colors = ZorvColors::of(this);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (_selected) {
        p.setPen(Qt::NoPen);
        p.setBrush(colors.railSelectedBackground);
        p.drawRoundedRect(box, 12, 12);
        // The bar is centred in the fixed height: (48 - 24) / 2 puts it from 12 to 36.
        // Right-to-left moves it to the last 3 columns.
        const qreal barX = isRightToLeft() ? width() - 3 : 0;
        p.setBrush(colors.railSelectedForeground);
        p.drawRoundedRect(QRectF(barX, (height() - 24) / 2.0, 3, 24), 1.5, 1.5);
    } else if (_hover) {
        p.setPen(Qt::NoPen);
        QColor hover = colors.railForeground;
        hover.setAlphaF(0.08f);
        p.setBrush(hover);
        p.drawRoundedRect(box, 12, 12);
    }
    if (_keyboardFocus) {
        // The rail's own text colour: the theme's focus blue is lost on the dark rail.
        p.setPen(QPen(colors.railForeground, 2));
        p.setBrush(Qt::NoBrush);
        // The pen is centred on its path, which lies 2 inside the widget, so the ring covers 1 to
        // 3 from the edge and is not clipped.
        p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 11, 11);
    }
    const QColor fg = _selected ? QColor(Qt::white) : colors.railForeground;
    // Extended, the icon sits 16 from the start side, which right-to-left means x = width - 36.
    // Compact, it is centred: in a width of 72 it starts at 26.
    const int iconX = _extended ? (isRightToLeft() ? width() - 16 - 20 : 16) : (width() - 20) / 2;
    paintZorvIcon(p, _icon, QRectF(iconX, (height() - 20) / 2.0, 20, 20), fg);
    if (!_extended)
        return;
    QFont f = ZorvDesign::current().text.labelLarge.font();
    f.setBold(_selected);
    p.setFont(f);
    p.setPen(_selected ? colors.railSelectedForeground : colors.railForeground);
    // The 48 on the start side is the icon's margin 16, its width 20 and a gap of 12; another 12
    // stays free at the end. An entry 220 wide leaves 160 for the label, and longer text is elided
    // with the metrics of the font set above, bold included.
    const QRect text = isRightToLeft() ? QRect(12, 0, width() - 12 - 48, height())
                                       : QRect(48, 0, width() - 48 - 12, height());
    // The rectangle and side are already mirrored by hand; AlignAbsolute keeps Qt from swapping
    // left and right a second time.
    p.drawText(text, Qt::AlignVCenter | Qt::AlignAbsolute |
                         (isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft),
               p.fontMetrics().elidedText(_label, Qt::ElideRight, text.width()));
}

// A release outside the entry chooses nothing, so a press can be taken back by dragging away.
void WorkspaceRailItem::mouseReleaseEvent(QMouseEvent* event) {
    if (rect().contains(event->position().toPoint()) && event->button() == Qt::LeftButton)
        Q_EMIT chosen();
}

void WorkspaceRailItem::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Space) {
        Q_EMIT chosen();
        return;
    }
    // Other keys go to the base class, which ignores them so that they travel on to the parent
    // widgets.
    QWidget::keyPressEvent(event);
}

// Only focus that arrives by Tab or Shift+Tab shows the ring; focus from a click or set by code
// does not.
void WorkspaceRailItem::focusInEvent(QFocusEvent* event) {
    _keyboardFocus = event->reason() == Qt::TabFocusReason ||
                     event->reason() == Qt::BacktabFocusReason;
    update();
    QWidget::focusInEvent(event);
}

void WorkspaceRailItem::focusOutEvent(QFocusEvent* event) {
    _keyboardFocus = false;
    update();
    QWidget::focusOutEvent(event);
}

void WorkspaceRailItem::enterEvent(QEnterEvent*) {
    _hover = true;
    update();
}

void WorkspaceRailItem::leaveEvent(QEvent*) {
    _hover = false;
    update();
}

// ---- banners ----

ShellBanner::ShellBanner(ZorvIcon icon, ZorvTone tone, QWidget* parent)
    : QWidget(parent), _tone(tone) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(12);
    // The colour is passed as a function, not a value, so the tone is looked up when the icon asks
    // for it and not fixed at construction.
    row->addWidget(new IconView(icon, 20, [this] { return ZorvColors::of(this).tone(_tone).foreground; },
                                this));
    _text = plainLabel({}, this);
    _text->setWordWrap(true);
    row->addWidget(_text, 1);
    _actions = new QHBoxLayout;
    _actions->setSpacing(8);
    row->addLayout(_actions);
    // Starts hidden; nothing in this class shows it, so the owner decides when it appears.
    hide();
}

// The button starts with the English text and its label pair is kept, so setLanguage can change it
// later. The order of these calls gives the indexes that setActionVisible and actionButton take,
// the first being 0.
void ShellBanner::addAction(TextPair label, bool emphasised, std::function<void()> run) {
    auto* button = new QPushButton(label.pick(false), this);
    button->setProperty("zorvButton", emphasised ? QStringLiteral("filled") : QStringLiteral("text"));
    connect(button, &QPushButton::clicked, this, [run = std::move(run)] {
        if (run)
            run();
    });
    _actions->addWidget(button);
    _buttons.emplace_back(label, button);
}

// An unchanged text returns early, so repeated redraws do not make a screen reader speak the same
// alert again.
void ShellBanner::setText(const QString& text) {
    if (_text->text() == text)
        return;
    _text->setText(text);
    setAccessibleName(text);
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
}

QString ShellBanner::text() const {
    return _text->text();
}

void ShellBanner::setLanguage(bool arabic) {
    for (auto& [label, button] : _buttons)
        button->setText(label.pick(arabic));
}

void ShellBanner::setActionsEnabled(bool enabled) {
    for (auto& [label, button] : _buttons)
        button->setEnabled(enabled);
}

// An index outside the added actions is ignored; actionButton answers such an index with null.
void ShellBanner::setActionVisible(int index, bool visible) {
    if (index >= 0 && index < int(_buttons.size()))
        _buttons[std::size_t(index)].second->setVisible(visible);
}

void ShellBanner::renew() {
    // Emptying the label defeats the equality check in setText: the same sentence set again then
    // counts as new and raises the alert.
    _text->clear();
}

QPushButton* ShellBanner::actionButton(int index) const {
    return index >= 0 && index < int(_buttons.size()) ? _buttons[std::size_t(index)].second
                                                      : nullptr;
}

void ShellBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ToneColors tone = ZorvColors::of(this).tone(_tone);
    p.setPen(Qt::NoPen);
    p.setBrush(tone.background);
    // The fill starts 4 below the widget's top, which leaves a gap above each banner without
    // spacing in the parent's layout.
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 4, 0, 0), 12, 12);
}

// ---- pages to come ----

PagePlaceholder::PagePlaceholder(Workspace& workspace, const TextPair& title, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _title(title) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _heading = new PageHeading;
    auto* body = new PageBody({_heading}, 1280);
    layout->addWidget(body);
    connect(&workspace, &Workspace::changed, this, &PagePlaceholder::refresh);
    // The signal only reports later changes, so the first title has to be set here.
    refresh();
}

void PagePlaceholder::refresh() {
    // The pointer turns null when the workspace is destroyed; the last title then stays.
    if (_workspace)
        _heading->setTitle(_title.pick(_workspace->arabic));
}

SettingsPlaceholder::SettingsPlaceholder(Workspace& workspace, std::function<void()> signOut,
                                         QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _heading = new PageHeading;
    _signOut = new QPushButton;
    _signOut->setProperty("zorvButton", QStringLiteral("outlined"));
    // An empty callback is allowed: the button then does nothing.
    connect(_signOut, &QPushButton::clicked, this, [signOut = std::move(signOut)] {
        if (signOut)
            signOut();
    });
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->addWidget(_signOut);
    // The stretch takes the spare width, so the button keeps its natural size at the start side.
    rowLayout->addStretch(1);
    auto* body = new PageBody({_heading, row}, 1280);
    layout->addWidget(body);
    connect(&workspace, &Workspace::changed, this, &SettingsPlaceholder::refresh);
    refresh();
}

void SettingsPlaceholder::refresh() {
    if (!_workspace)
        return;
    const bool ar = _workspace->arabic;
    _heading->setTitle(zorv::tr(ar, "Settings", "الإعدادات"));
    _signOut->setText(zorv::tr(ar, "Sign out", "تسجيل الخروج"));
    // Without a signed-in user the button is hidden; the page itself stays, and the next workspace
    // change checks again.
    _signOut->setVisible(_workspace->user.has_value());
}

}  // namespace zorv
