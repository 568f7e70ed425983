/*
 * Shows modal content inside the window itself, on a child widget that covers it, and short
 * notices along the bottom of an area. A DialogRoute disables the window's other children, dims
 * them and keeps its content fitted; a click, Escape or a button leads to close(), which records
 * the result, gives input and focus back and wakes a waiting coroutine. ToolPanel and the
 * confirmation card are contents for such a route, and confirmAction() awaits one. NoticeHost
 * works apart from this: it queues texts and shows them one at a time on a timer.
 */
#include "app/tool_panel.h"

#include "app/l10n/text_pair.h"
#include "app/widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBoxLayout>
#include <QChildEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>

namespace {

const ZorvTheme& theme() {
    return ZorvDesign::current();
}

// A title that assistive technology reads as a heading.
class HeadingLabel : public QLabel {
public:
    using QLabel::QLabel;
};

// Null tells Qt to go on to the next factory, so other widgets keep their usual interface.
QAccessibleInterface* headingFactory(const QString&, QObject* object) {
    if (auto* label = dynamic_cast<HeadingLabel*>(object)) {
        return new QAccessibleWidget(label, QAccessible::Heading);
    }
    return nullptr;
}

HeadingLabel* headingLabel(const QString& text, QWidget* parent) {
    // The factory list belongs to the whole process, so one installation, at the first heading, is
    // enough.
    static bool installed = false;
    if (!installed) {
        installed = true;
        QAccessible::installFactory(headingFactory);
    }
    auto* label = new HeadingLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    setTextStyle(label, theme().text.headlineSmall);
    return label;
}

// Buttons lined up at the end of the row (right in English, left in Arabic), 8 apart,
// wrapping onto further lines when they do not fit.
class ActionRowLayout : public QLayout {
public:
    explicit ActionRowLayout(QWidget* parent) : QLayout(parent) { setSpacing(8); }
    // The items sit in this class's own list, which QLayout does not know, so they are deleted
    // here. takeAt() gives null once the list is empty and so ends the loop.
    ~ActionRowLayout() override {
        while (QLayoutItem* item = takeAt(0)) {
            delete item;
        }
    }
    void addItem(QLayoutItem* item) override { _items << item; }
    int count() const override { return int(_items.size()); }
    // Qt walks a layout by raising the index until it gets null, so an index out of range must not
    // fail.
    QLayoutItem* itemAt(int i) const override {
        return i >= 0 && i < count() ? _items[i] : nullptr;
    }
    QLayoutItem* takeAt(int i) override {
        return i >= 0 && i < count() ? _items.takeAt(i) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A trial run that moves nothing: the width alone decides where the lines break.
    int heightForWidth(int width) const override { return run(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override { return minimumSize(); }
    // Each item may stand on a line of its own, so the widest one sets the least width. The height
    // covers a single line; further lines are asked for through heightForWidth().
    QSize minimumSize() const override {
        QSize s;
        for (QLayoutItem* item : _items) {
            s = s.expandedTo(item->minimumSize());
        }
        const QMargins m = contentsMargins();
        return s + QSize(m.left() + m.right(), m.top() + m.bottom());
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        run(rect, true);
    }

private:
    // Breaks the items into lines for the width of rect and returns the height they need, margins
    // included; items are moved only when apply is set. Measuring and placing share this code so
    // that the height asked for matches the lines laid out.
    int run(const QRect& rect, bool apply) const {
        const QMargins m = contentsMargins();
        const QRect area = rect.marginsRemoved(m);
        const bool rtl = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
        // Break into lines in reading order.
        QList<QList<QLayoutItem*>> lines(1);
        int lineWidth = 0;
        for (QLayoutItem* item : _items) {
            // The item of a hidden widget is empty; it takes no room and leaves no gap.
            if (item->isEmpty()) {
                continue;
            }
            const int w = item->sizeHint().width();
            // The first item of a line is accepted even if it is wider than the area, so no blank
            // line arises. In an area of 200, items of 90, 90 and 60 give 90, then 90 + 8 + 90 =
            // 188, then 188 + 8 + 60 = 256, which puts the third on a new line.
            if (!lines.last().isEmpty() && lineWidth + spacing() + w > area.width()) {
                lines.append(QList<QLayoutItem*>());
                lineWidth = 0;
            }
            lineWidth += (lines.last().isEmpty() ? 0 : spacing()) + w;
            lines.last() << item;
        }
        int y = area.top();
        for (const auto& line : lines) {
            int total = 0, height = 0;
            for (QLayoutItem* item : line) {
                total += item->sizeHint().width();
                height = std::max(height, item->sizeHint().height());
            }
            total += spacing() * std::max<qsizetype>(0, line.size() - 1);
            // The line ends at the end edge.
            int x = rtl ? area.left() + total : area.right() + 1 - total;
            // x is the edge where the next item begins: its left edge in English, its right edge
            // in Arabic. With an area from 24 to 224 and a total of 188, x starts at 36 and grows,
            // or starts at 212 and shrinks.
            for (QLayoutItem* item : line) {
                const QSize s = item->sizeHint();
                if (apply) {
                    const int left = rtl ? x - s.width() : x;
                    item->setGeometry(
                        QRect(left, y + (height - s.height()) / 2, s.width(), s.height()));
                }
                x += rtl ? -(s.width() + spacing()) : s.width() + spacing();
            }
            y += height + spacing();
        }
        // The loop adds a gap after the last line too, which is taken off again. Two lines of 32
        // with margins of 12 give 32 + 8 + 32 + 24 = 96.
        return y - spacing() - area.top() + m.top() + m.bottom();
    }

    QList<QLayoutItem*> _items;
};

// The message of a confirmation: at most 440 wide, scrolling when it does not fit.
class MessageScroll : public QScrollArea {
public:
    explicit MessageScroll(QLabel* label) : _label(label) {
        setWidget(label);
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setMaximumWidth(440);
        viewport()->setAutoFillBackground(false);
        // setWidget() switches this fill on, so it must be switched off after that call for the
        // card's surface to show through.
        label->setAutoFillBackground(false);
    }
    QSize sizeHint() const override {
        // The message's own width on one line, up to 440.
        const int natural = _label->fontMetrics().horizontalAdvance(_label->text()) + 4;
        // A text 100 wide gives 104 and is raised to 200; one 700 wide is held to 440 and wraps.
        const int w = std::min(440, std::max(200, natural));
        return {w, _label->heightForWidth(w) + 2};
    }
    // Well below the size hint, so that in a low window the message gives way and scrolls while
    // the title and buttons keep their height.
    QSize minimumSizeHint() const override { return {120, 40}; }

private:
    QLabel* _label;
};

// The card connects nothing itself: its buttons are public so that confirmAction() can tie them to
// the route.
class ConfirmCard : public QWidget {
public:
    QPushButton* cancel;
    QPushButton* confirm;

    ConfirmCard(bool arabic, const QString& title, const QString& message,
                const QString& confirmLabel, bool destructive) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 24, 24, 20);
        layout->setSpacing(16);
        if (!title.isEmpty()) {
            layout->addWidget(headingLabel(title, this));
        }
        auto* text = plainLabel(message);
        text->setWordWrap(true);
        setTextStyle(text, theme().text.bodyMedium);
        setLabelRole(text, QStringLiteral("muted"));
        layout->addWidget(new MessageScroll(text), 1);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        buttons->addStretch(1);
        cancel = new QPushButton(zorv::tr(arabic, "Cancel", "إلغاء"), this);
        cancel->setProperty("zorvButton", QStringLiteral("text"));
        confirm = new QPushButton(confirmLabel, this);
        if (destructive) {
            confirm->setProperty("zorvButton", QStringLiteral("destructive"));
        }
        // Enter presses the focused button, which is Cancel when the dialog opens.
        for (QPushButton* b : {cancel, confirm}) {
            b->setAutoDefault(true);
            buttons->addWidget(b);
        }
        layout->addLayout(buttons);
        setAccessibleName(title);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(theme().scheme.surface);
        p.setPen(theme().highContrast ? QPen(theme().scheme.outline, 1) : QPen(Qt::NoPen));
        // Half a pixel inwards on each side puts the outline on whole pixels; on the bare edge,
        // half of it would be clipped.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
    }
};

class NoticeLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            // This painter must end before QLabel opens its own, as a widget takes one active
            // painter at a time; hence the inner block.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(theme().noticeBackground);
            p.drawRoundedRect(QRectF(rect()), 12, 12);
        }
        QLabel::paintEvent(event);
    }
};

// A widget counts as inside itself; a null widget is inside nothing.
bool isInside(const QWidget* w, const QWidget* ancestor) {
    for (; w; w = w->parentWidget()) {
        if (w == ancestor) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- DialogRoute ----

DialogRoute* DialogRoute::open(QWidget* context, QWidget* content, bool dismissible) {
    if (!content) {
        return nullptr;
    }
    // The content is handed over in this case too: with no window to show it in, it is deleted
    // rather than leaked.
    if (!context) {
        content->deleteLater();
        return nullptr;
    }
    // The route covers the top-level window, however deep in it the context sits.
    return new DialogRoute(context->window(), content, dismissible);
}

DialogRoute::DialogRoute(QWidget* window, QWidget* content, bool dismissible)
    : QWidget(window), _window(window), _content(content), _dismissible(dismissible) {
    // Noted before anything is disabled, because disabling a widget that has the focus takes the
    // focus away.
    if (QWidget* focus = QApplication::focusWidget(); focus && isInside(focus, window)) {
        _restoreFocus = focus;
    }
    // The rest of the window takes no input while the route is open; widgets disabled
    // before stay disabled afterwards.
    for (QObject* child : window->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        // Only widgets disabled here are recorded, so finish() enables just those. A route that is
        // already open is a child of the window as well: it is disabled under the new one and
        // comes back when that closes.
        if (w && w != this && !w->isWindow() && w->isEnabled()) {
            w->setEnabled(false);
            _disabled << w;
        }
    }
    // From here the content is deleted with the route, and a ToolPanel finds its route through
    // parentWidget().
    content->setParent(this);
    window->installEventFilter(this);
    // A dialog sized by its content follows it when its face changes (a form giving way to
    // its result): a tool panel's size is its own.
    _refitTimer.setSingleShot(true);
    // Each start() restarts the pending timer, so a burst of layout events ends in a single refit.
    _refitTimer.setInterval(0);
    connect(&_refitTimer, &QTimer::timeout, this, &DialogRoute::refit);
    if (!qobject_cast<ToolPanel*>(content))
        watch(content);
    setFocusPolicy(Qt::NoFocus);
    relayout();
    show();
    raise();
    content->show();
    // Focus the first control of the content, unless it placed the focus itself on showing.
    const QWidget* placed = window->focusWidget();
    // The window is asked, not the application, because it knows its focus widget even while it is
    // inactive. The earlier focus does not count as placed by the content.
    if (placed && placed != _restoreFocus && isInside(placed, content))
        return;
    // The focus chain is a ring through the whole window: the walk starts behind the content,
    // skips what lies outside it and ends on coming round to it again.
    for (QWidget* w = content->nextInFocusChain(); w && w != content; w = w->nextInFocusChain()) {
        if (isInside(w, content) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
            w->isVisibleTo(this)) {
            // With the tab reason a line edit selects its text, as if the user had tabbed into it.
            w->setFocus(Qt::TabFocusReason);
            break;
        }
    }
}

DialogRoute::~DialogRoute() {
    // A route deleted without close() ends like a dismissed one: the window is enabled again and a
    // waiting coroutine gets an invalid value. After close() this does nothing.
    finish({});
}

// Gives the content's place in the route's own coordinates. The kinds are tried in turn: tool
// panel, full-window dialog, bottom sheet, and last a centred dialog sized by its hint.
QRect DialogRoute::contentGeometry() const {
    const QSize area = size();
    auto centred = [&](int w, int h) {
        return QRect((area.width() - w) / 2, (area.height() - h) / 2, w, h);
    };
    if (auto* panel = qobject_cast<ToolPanel*>(_content)) {
        if (fillsScreen(area)) {
            return rect();
        }
        // At least 24 stays free on each side: a panel of at most 720 in a window 700 wide gets
        // min(720, 652) = 652.
        return centred(std::min(int(panel->maxWidth()), area.width() - 48),
                       std::min(int(panel->maxHeight()), area.height() - 48));
    }
    // A dialog that takes the whole window where tool panels would.
    if (_content->property("zorvFillsScreen").toBool() && fillsScreen(area))
        return rect();
    // A sheet rises from the bottom edge, at most its given width.
    if (const QVariant sheet = _content->property("zorvSheetWidth"); sheet.isValid()) {
        const int w = std::min(sheet.toInt(), area.width());
        const int h = std::min(_content->hasHeightForWidth() ? _content->heightForWidth(w)
                                                             : _content->sizeHint().height(),
                               area.height());
        // The height was capped above, so a sheet taller than the window starts at its top edge,
        // not beyond it.
        return QRect((area.width() - w) / 2, area.height() - h, w, h);
    }
    const int maxW = std::max(0, area.width() - 48), maxH = std::max(0, area.height() - 48);
    // std::clamp needs a lower bound no greater than the upper, so 280 gives way in a narrow
    // window: at 300 wide both bounds are 252. At 800 wide a hint of 900 is cut to 752.
    const int w = std::clamp(_content->sizeHint().width(), std::min(280, maxW), maxW);
    const int h =
        _content->hasHeightForWidth() ? _content->heightForWidth(w) : _content->sizeHint().height();
    return centred(w, std::min(h, maxH));
}

void DialogRoute::relayout() {
    if (!_window) {
        return;
    }
    // The route takes its new size first, since fillsScreen() and contentGeometry() below work
    // from it.
    setGeometry(_window->rect());
    if (auto* panel = qobject_cast<ToolPanel*>(_content)) {
        panel->setFillsWindow(fillsScreen(size()));
    }
    _content->setGeometry(contentGeometry());
}

bool DialogRoute::eventFilter(QObject* watched, QEvent* event) {
    // Two sources share this filter: the window, whose resize is followed at once, and the watched
    // content, whose changes only schedule a refit.
    if (watched == _window) {
        if (event->type() == QEvent::Resize)
            relayout();
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
        case QEvent::LayoutRequest:
        case QEvent::Show:
        case QEvent::Hide:
            scheduleRefit();
            break;
        case QEvent::ChildAdded:
            // A filter does not pass to children, so a widget added later needs its own. It may
            // still be under construction here, when isWidgetType() already answers but a cast to
            // its class might not.
            if (QObject* child = static_cast<QChildEvent*>(event)->child(); child->isWidgetType())
                watch(child);
            break;
        default:
            break;
    }
    // Events are only observed: the base returns false, so they still reach their widget.
    return QWidget::eventFilter(watched, event);
}

// A content whose size hint changes asks its parent, the route, to lay it out again.
bool DialogRoute::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest)
        scheduleRefit();
    return QWidget::event(event);
}

// The whole subtree is filtered, as a nested widget that shows or hides can change the size
// needed. Installing the filter twice on one object does not double its calls.
void DialogRoute::watch(QObject* object) {
    object->installEventFilter(this);
    for (QObject* child : object->children())
        if (child->isWidgetType())
            watch(child);
}

// Once the layouts the change set off have run: a widget added to a shown dialog shows on a
// later turn of the loop, and only then does the face have its size.
void DialogRoute::scheduleRefit() {
    if (!_state->done)
        _refitTimer.start();
}

void DialogRoute::refit() {
    if (!_content || _state->done)
        return;
    const QRect fitted = contentGeometry();
    // A new geometry can set off more layout requests and so another refit; the chain ends once
    // the fitted rectangle stays the same.
    if (fitted != _content->geometry())
        _content->setGeometry(fitted);
}

void DialogRoute::paintEvent(QPaintEvent*) {
    // An alpha of 138 out of 255 darkens the window by a little over half and leaves it visible.
    QPainter(this).fillRect(rect(), QColor(0, 0, 0, 138));
}

void DialogRoute::mousePressEvent(QMouseEvent* event) {
    // Accepted even if nothing closes, so the press does not travel on to the window.
    event->accept();
    // A press that the content ignores arrives here as well, so its position decides whether it
    // fell on the dimmed part.
    if (_dismissible && !_content->geometry().contains(event->position().toPoint())) {
        close({});
    }
}

void DialogRoute::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Taken even when the route cannot be dismissed, so that Escape does not go on to the
        // window.
        event->accept();
        if (_dismissible) {
            close({});
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void DialogRoute::close(const QVariant& result) {
    // The first result stands; a second click or key press changes nothing.
    if (_state->done) {
        return;
    }
    finish(result);
    hide();
    // Deletion waits for the event loop, because close() often runs inside a click of a button
    // within this route or inside the route's own event handler.
    deleteLater();
}

void DialogRoute::closeOn(QAbstractButton* button, const QVariant& result) {
    // The route is the receiver, so the connection ends with it, and the lambda keeps its own copy
    // of the result.
    connect(button, &QAbstractButton::clicked, this, [this, result] { close(result); });
}

void DialogRoute::finish(const QVariant& result) {
    if (_state->done) {
        return;
    }
    // Set before the steps below, since moving the focus and emitting the signal can run code that
    // calls close() again.
    _state->done = true;
    _state->value = result;
    for (const QPointer<QWidget>& w : _disabled) {
        // A widget may have been deleted while the route was open.
        if (w) {
            w->setEnabled(true);
        }
    }
    _disabled.clear();
    // This follows the enabling above, because a widget that is disabled, or sits in a disabled
    // parent, cannot take the focus.
    if (_restoreFocus && _restoreFocus->isEnabled()) {
        _restoreFocus->setFocus(Qt::OtherFocusReason);
    }
    Q_EMIT finished(result);
    // Resume a waiting coroutine from the event loop, never from inside this object's
    // teardown.
    if (_state->waiter) {
        // The lambda holds a copy of the state and not this, as the route may be gone by the time
        // it runs; qApp is the receiver for the same reason.
        QMetaObject::invokeMethod(
            qApp,
            [state = _state] {
                // The handle is emptied before resuming, so the coroutine cannot be resumed twice.
                if (auto h = std::exchange(state->waiter, {})) {
                    h.resume();
                }
            },
            Qt::QueuedConnection);
    }
}

// ---- ToolPanel ----

ToolPanel::ToolPanel(const QString& title, QWidget* body, const QList<QWidget*>& actions,
                     qreal maxWidth, qreal maxHeight, QWidget* parent)
    : QWidget(parent), _body(body), _maxWidth(maxWidth), _maxHeight(maxHeight) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(24, 12, 12, 12);
    header->setSpacing(8);
    _title = headingLabel(title, this);
    _close = new QToolButton(this);
    _close->setIcon(zorvIcon(ZorvIcon::close, theme().scheme.onSurfaceVariant, 24));
    _close->setIconSize(QSize(24, 24));
    _close->setFocusPolicy(Qt::StrongFocus);
    _close->setToolTip(zorv::tr(isArabic(this), "Close", "إغلاق"));
    _close->setAccessibleName(_close->toolTip());
    connect(_close, &QToolButton::clicked, this, [this] {
        // The parent is looked up at the click, because the panel gets its route as parent only on
        // opening. Under any other parent the button does nothing.
        if (auto* route = qobject_cast<DialogRoute*>(parentWidget())) {
            route->close({});
        }
    });
    header->addWidget(_title, 1);
    header->addWidget(_close, 0, Qt::AlignTop);
    layout->addLayout(header);
    layout->addWidget(new Divider(this));
    // An empty widget stands in for a null body, so the code below can use _body without a check
    // and the stretch has something to fill.
    if (!body) {
        _body = new QWidget(this);
    }
    // A scrolling body shows the panel's own surface: a scroll area fills its content with
    // the page's colour, square over the panel's rounded corners.
    QList<QScrollArea*> areas = _body->findChildren<QScrollArea*>();
    // findChildren() looks only below _body, so a body that is itself a scroll area is added by
    // hand.
    if (auto* area = qobject_cast<QScrollArea*>(_body))
        areas.prepend(area);
    // This runs once, so a body should have its scroll areas and their contents in place before it
    // is passed in.
    for (QScrollArea* area : areas) {
        area->viewport()->setAutoFillBackground(false);
        if (area->widget())
            area->widget()->setAutoFillBackground(false);
    }
    layout->addWidget(_body, 1);
    // Without actions there is neither a row nor a second divider.
    if (!actions.isEmpty()) {
        layout->addWidget(new Divider(this));
        _actionRow = new QWidget(this);
        auto* row = new ActionRowLayout(_actionRow);
        row->setContentsMargins(24, 12, 24, 12);
        for (QWidget* action : actions) {
            row->addWidget(action);
        }
        layout->addWidget(_actionRow);
    }
}

DialogRoute* ToolPanel::open(QWidget* context, ToolPanel* panel) {
    return DialogRoute::open(context, panel, true);
}

void ToolPanel::setTitle(const QString& title) {
    _title->setText(title);
}

void ToolPanel::setFillsWindow(bool fills) {
    // relayout() calls this at each resize, so a repaint is asked for only when the shape changes.
    if (_fills != fills) {
        _fills = fills;
        update();
    }
}

int ToolPanel::dividerCount() const {
    // Direct children only, so dividers within the body do not count: one below the header, and a
    // second above the actions if there are some.
    return int(findChildren<Divider*>(QString(), Qt::FindDirectChildrenOnly).size());
}

void ToolPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(theme().scheme.surface);
    if (_fills) {
        p.setPen(Qt::NoPen);
        // Over the full window the corners are square and there is no outline, even in high
        // contrast.
        p.drawRect(rect());
        return;
    }
    p.setPen(theme().highContrast ? QPen(theme().scheme.outline, 1) : QPen(Qt::NoPen));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
}

void ToolPanel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LayoutDirectionChange) {
        // A change of direction stands for a change of language. The title, body and actions came
        // from the caller and stay as they are.
        _close->setToolTip(zorv::tr(isArabic(this), "Close", "إغلاق"));
        _close->setAccessibleName(_close->toolTip());
    }
    QWidget::changeEvent(event);
}

// ---- confirmAction ----

QCoro::Task<bool> confirmAction(QWidget* context, QString message, QString confirmLabel,
                                QString title, bool destructive, QString cancelLabel) {
    // With no window to ask in, the answer is no.
    if (!context) {
        co_return false;
    }
    auto* card = new ConfirmCard(isArabic(context), title, message, confirmLabel, destructive);
    if (!cancelLabel.isEmpty())
        card->cancel->setText(cancelLabel);
    // Context and card are both set here, so open() does not return null.
    DialogRoute* route = DialogRoute::open(context, card, true);
    route->closeOn(card->cancel, false);
    route->closeOn(card->confirm, true);
    // Opening focuses the first control in the tab order, which may be the message area; Cancel is
    // chosen outright so that a hasty Enter declines.
    card->cancel->setFocus(Qt::OtherFocusReason);
    // The route deletes itself after closing, so neither it nor the card may be used once this has
    // resumed.
    const QVariant result = co_await route->closed();
    // Escape, a click outside and deletion of the route give an invalid value, which counts as no,
    // just like Cancel.
    co_return result.isValid() && result.toBool();
}

// ---- Notices ----

NoticeHost::NoticeHost(QWidget* area) : QObject(area), _area(area) {
    // The label starts in the area and moves to the window with the first notice. The host itself
    // remains a direct child of the area, which is where find() looks.
    _label = new NoticeLabel(area);
    _label->setTextFormat(Qt::PlainText);
    _label->setWordWrap(true);
    _label->setContentsMargins(16, 14, 16, 14);
    // Clicks pass through the notice to whatever it covers.
    _label->setAttribute(Qt::WA_TransparentForMouseEvents);
    _label->hide();
    _timer.setSingleShot(true);
    _timer.setInterval(showMs);
    connect(&_timer, &QTimer::timeout, this, &NoticeHost::next);
    area->installEventFilter(this);
}

NoticeHost::~NoticeHost() {
    // Moved into the window, the label would outlive the area.
    if (_label && _label->parentWidget() != _area)
        delete _label;
}

void NoticeHost::show(const QString& text) {
    _queue << text;
    // A running timer means that a notice is on screen, so the new text waits for its timeout.
    // Equal texts are not merged; each gets its own turn.
    if (!_timer.isActive()) {
        next();
    }
}

QString NoticeHost::currentText() const {
    return _label && _label->isVisible() ? _label->text() : QString();
}

void NoticeHost::next() {
    // Once moved, the label belongs to the window and may be deleted with it before this host is.
    if (!_label)
        return;
    // The last notice has had its time. The timer stays stopped, so the next show() comes straight
    // back here.
    if (_queue.isEmpty()) {
        _label->hide();
        return;
    }
    // Dialogs open as children of the window, above the area: the notice goes above them.
    if (QWidget* window = _area->window(); _label->parentWidget() != window)
        _label->setParent(window);
    _label->setText(_queue.takeFirst());
    // Style and colour are read again for each notice, so one shown after a theme change has the
    // new look.
    setTextStyle(_label, theme().text.bodyMedium);
    QPalette pal = _label->palette();
    pal.setColor(QPalette::WindowText, theme().noticeForeground);
    _label->setPalette(pal);
    // Parent, text and style must be set by now, as position and height depend on them. Moving to
    // a new parent also hides the label, hence the show() that follows.
    place();
    _label->show();
    _label->raise();
    if (QAccessible::isActive()) {
        // The alert lets a screen reader speak the text without moving the focus.
        QAccessibleEvent event(_label, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
    _timer.start();
}

void NoticeHost::place() {
    // Along the bottom of the area, wherever the area sits in the window.
    QWidget* parent = _label->parentWidget();
    const QPoint origin = parent && parent != _area ? _area->mapTo(parent, QPoint(0, 0)) : QPoint();
    const int w = std::max(100, _area->width() - 30);
    const int h = _label->heightForWidth(w);
    // For an area of 600 by 400 at (200, 50) in the window and a label 48 high, this gives x =
    // 215, y = 50 + 400 - 48 - 10 = 392 and a width of 570.
    _label->setGeometry(origin.x() + 15, origin.y() + _area->height() - h - 10, w, h);
}

bool NoticeHost::eventFilter(QObject* watched, QEvent* event) {
    // A hidden label needs no move, since next() places it before showing it.
    if (watched == _area && event->type() == QEvent::Resize && _label && _label->isVisible()) {
        place();
    }
    return QObject::eventFilter(watched, event);
}

NoticeHost* NoticeHost::find(const QWidget* context) {
    // The nearest host wins, so a notice from an inner area with its own host stays there. A null
    // context finds none.
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* host = w->findChild<NoticeHost*>(QString(), Qt::FindDirectChildrenOnly)) {
            return host;
        }
    }
    return nullptr;
}

void showNotice(QWidget* context, const QString& text) {
    // Without a host on the way up, the text is dropped.
    if (NoticeHost* host = NoticeHost::find(context)) {
        host->show(text);
    }
}
