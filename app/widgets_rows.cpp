/*
 * Lays out scrolling pages and the rows of lists. PageBody centres a column of limited width and
 * turns an upward wheel pull at the top into a refresh. ListRow keeps its optional views in slots:
 * replace() swaps a slot's view, and arrange() places the status and trailing views on one or two
 * lines, depending on the row's width. RowGroup stacks rows with dividers between them and tells
 * each ListRow whether it is first or last, which the row uses to round its highlight.
 */
#include "app/widgets.h"
#include "app/widgets_internal.h"

#include "app/l10n/text_pair.h"

#include <QBoxLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include <cmath>

using namespace zorv::widgets_detail;

// ---- PageBody ----

PageBody::PageBody(const QList<QWidget*>& children, int maxWidth, std::function<void()> onRefresh,
                   QWidget* parent)
    : QScrollArea(parent), _maxWidth(maxWidth), _onRefresh(std::move(onRefresh)) {
    // The content follows the viewport's width, so text wraps to it; there is no horizontal scroll
    // bar to reach anything wider.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _content = new QWidget;
    _content->setObjectName(QStringLiteral("zorvScrollContent"));
    _content->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(_content);
    auto* row = new QHBoxLayout;
    outer->addLayout(row);
    // Takes up the spare height, so a short page stays at the top.
    outer->addStretch(1);
    _column = new QWidget(_content);
    _column->setMaximumWidth(maxWidth);
    _column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _columnLayout = new QVBoxLayout(_column);
    _columnLayout->setContentsMargins(0, 0, 0, 0);
    _columnLayout->setSpacing(16);
    row->addStretch(1);
    // The large stretch gives the column nearly all the width until it reaches its maximum, and
    // the rest is split evenly between the sides. With 1200 available and a maximum of 800, each
    // side gets 200.
    row->addWidget(_column, 1000);
    row->addStretch(1);
    setWidget(_content);
    viewport()->setAutoFillBackground(false);
    for (QWidget* child : children) {
        addChild(child);
    }
    updateMargins();
}

void PageBody::addChild(QWidget* child) {
    _columnLayout->addWidget(child);
}

void PageBody::updateMargins() {
    const int m = isCompact(this) ? 16 : 32;
    _content->layout()->setContentsMargins(m, m, m, m);
}

void PageBody::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    updateMargins();
}

bool PageBody::focusNextPrevChild(bool next) {
    // Tab and Shift+Tab bring the next control into view. When the focused control is
    // switched off or hidden under the pointer (a button busy with its own work, a switch
    // being saved), focus moves on without moving the page: the next click must land where
    // the person aims.
    const QWidget* before = window()->focusWidget();
    if (!before || (before->isVisible() && before->isEnabled()))
        return QScrollArea::focusNextPrevChild(next);
    // QScrollArea's version also scrolls to the newly focused control; QWidget's only moves the
    // focus.
    return QWidget::focusNextPrevChild(next);
}

// One usual wheel step is 120, so two steps reach 240; smaller touchpad deltas add up to the same
// total. Scrolling down, or wheeling away from the top, clears the total. Without a callback,
// events scroll as usual.
void PageBody::wheelEvent(QWheelEvent* event) {
    // A pull past the top asks for a refresh once per gesture of two wheel steps.
    if (_onRefresh && verticalScrollBar()->value() == 0 && event->angleDelta().y() > 0) {
        _pull += event->angleDelta().y();
        if (_pull >= 240) {
            // Cleared before the call, so that the next refresh needs a full 240 again.
            _pull = 0;
            _onRefresh();
        }
        event->accept();
        return;
    }
    _pull = 0;
    QScrollArea::wheelEvent(event);
}

// ---- ListRow ----

ListRow::ListRow(const QString& title, QWidget* parent) : QWidget(parent) {
    installAccessibleRoles();
    _outer = new QVBoxLayout(this);
    _outer->setContentsMargins(16, 10, 16, 10);
    _outer->setSpacing(8);
    _first = new QHBoxLayout;
    _first->setSpacing(16);
    _second = new QHBoxLayout;
    _second->setSpacing(12);
    _outer->addLayout(_first);
    _outer->addLayout(_second);
    _leadingBox = new QHBoxLayout;
    _leadingBox->setContentsMargins(0, 0, 0, 0);
    _text = new QVBoxLayout;
    _text->setSpacing(2);
    _first->addLayout(_leadingBox);
    // The stretch gives the text all spare width and so pushes the status and trailing views to
    // the row's far end.
    _first->addLayout(_text, 1);

    _title = plainLabel(title, this);
    _title->setWordWrap(true);
    setTextStyle(_title, theme().text.titleMedium);
    _subtitle = plainLabel({}, this);
    _subtitle->setWordWrap(true);
    setTextStyle(_subtitle, theme().text.bodySmall);
    setLabelRole(_subtitle, QStringLiteral("muted"));
    _subtitle->hide();
    // Names and addresses are often Latin in an Arabic row: they stay beside the row's leading
    // avatar or icon.
    alignWithInterface(_title);
    alignWithInterface(_subtitle);
    _text->addWidget(_title);
    _text->addWidget(_subtitle);
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// The row disposes of a view once it is replaced, so callers must not reuse it. The old view is
// hidden at once and deleted later, which lets a view be replaced from its own signal handler.
// Passing null empties the slot, and a null home leaves the placing to the caller.
void ListRow::replace(QPointer<QWidget>& slot, QWidget* view, QBoxLayout* home) {
    if (slot == view) {
        return;
    }
    if (slot) {
        slot->hide();
        slot->deleteLater();
    }
    slot = view;
    if (view && home) {
        home->addWidget(view);
    }
}

void ListRow::setLeading(QWidget* view) {
    replace(_leading, view, _leadingBox);
    arrange();
}

void ListRow::setTitle(const QString& title) {
    _title->setText(title);
    setAccessibleName(title);
}

// A subtitle view takes precedence over the text. The text is still stored and reappears when
// setSubtitleView() is called with null.
void ListRow::setSubtitle(const QString& text) {
    _subtitle->setText(text);
    _subtitle->setVisible(!text.isEmpty() && !_subtitleView);
}

void ListRow::setSubtitleView(QWidget* view) {
    if (_subtitleView != view && view) {
        replace(_subtitleView, view, nullptr);
        // Placed by index, not appended, so that it stays above any details already in the column.
        _text->insertWidget(_text->indexOf(_subtitle) + 1, view);
    } else {
        replace(_subtitleView, view, nullptr);
    }
    _subtitle->setVisible(!_subtitle->text().isEmpty() && !_subtitleView);
}

void ListRow::setDetails(QWidget* view) {
    if (_details == view) {
        return;
    }
    replace(_details, view, nullptr);
    if (view) {
        // The spacing item stays in the layout when the details are replaced, so it is added only
        // once; otherwise the gap would grow with each change.
        if (!_detailsSpaced) {
            _detailsSpaced = true;
            _text->addSpacing(6);  // 8 below the text with the column's spacing
        }
        _text->addWidget(view);
        // A details line of Latin words ("Windows · Admins") lines up under the title.
        if (auto* label = qobject_cast<QLabel*>(view))
            alignWithInterface(label);
    }
}

void ListRow::setStatus(QWidget* view) {
    // No home is given because arrange() picks the line.
    replace(_status, view, nullptr);
    arrange();
}

void ListRow::setTrailing(QWidget* view) {
    replace(_trailing, view, nullptr);
    arrange();
}

void ListRow::setNarrowWidth(int width) {
    _narrowWidth = width;
    // Worked out here as well, since a new limit can change the answer without any resize.
    _narrow = narrowAt(this->width());
    arrange();
}

void ListRow::setKeepTrailing(bool keep) {
    _keepTrailing = keep;
    arrange();
}

// An empty function makes the row passive again: no focus, no pointing hand, and no highlight from
// paintEvent().
void ListRow::setOnTap(std::function<void()> onTap) {
    _onTap = std::move(onTap);
    setFocusPolicy(_onTap ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover, bool(_onTap));
    update();
}

bool ListRow::onSecondLine(const QWidget* view) const {
    return view && _second->indexOf(const_cast<QWidget*>(view)) >= 0;
}

void ListRow::setGroupEdges(bool first, bool last) {
    _firstInGroup = first;
    _lastInGroup = last;
    update();
}

// Moves the status and trailing views between the two lines. Every view stays a child of
// this row, so moving one keeps its focus and state.
void ListRow::arrange() {
    for (QWidget* w : {_status.data(), _trailing.data()}) {
        // Either line may hold the view from the last call, so it is taken out of both before
        // being placed again.
        if (w) {
            _first->removeWidget(w);
            _second->removeWidget(w);
        }
    }
    // What remains on the second line are stretches, which removeWidget() does not take. Left in
    // place, they would pile up with each call.
    while (QLayoutItem* item = _second->takeAt(0)) {
        delete item;
    }
    // A wide row has both views on the first line. A narrow one moves the status to the second
    // line, and the trailing view with it unless _keepTrailing is set.
    const bool moveTrailing = _narrow && !_keepTrailing;
    if (!_narrow) {
        if (_status) {
            _first->addWidget(_status);
        }
        if (_trailing) {
            _first->addWidget(_trailing);
        }
    } else {
        if (_trailing && !moveTrailing) {
            _first->addWidget(_trailing);
        }
        if (_status) {
            _second->addWidget(_status);
        }
        if (_trailing && moveTrailing) {
            _second->addStretch(1);
            _second->addWidget(_trailing);
        } else {
            _second->addStretch(1);
        }
    }
    for (QWidget* w : {_status.data(), _trailing.data()}) {
        if (w) {
            // A status or trailing view hidden by its owner comes back here on the next arrange;
            // to remove one, set its slot to null.
            w->show();
        }
    }
    // Once the trailing view has dropped to the second line, the first line aligns to the top,
    // beside the title; otherwise its parts are centred on each other.
    const Qt::Alignment lineAlign =
        (_narrow && moveTrailing && _trailing) ? Qt::AlignTop : Qt::AlignVCenter;
    if (_leading) {
        _leadingBox->setAlignment(_leading, lineAlign);
    }
    for (QWidget* w : {_status.data(), _trailing.data()}) {
        if (w && _first->indexOf(w) >= 0) {
            _first->setAlignment(w, lineAlign);
        }
    }
    _first->setAlignment(_leadingBox, lineAlign);
    _first->setAlignment(_text, lineAlign);
}

void ListRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool narrow = narrowAt(width());
    // Views are moved only when the width crosses the limit, not at every step of a resize.
    if (narrow != _narrow) {
        _narrow = narrow;
        arrange();
    }
}

void ListRow::paintEvent(QPaintEvent*) {
    if (!_onTap) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Follow the card's corners when this row is the first or last of a group.
    QPainterPath shape;
    const QRectF r(rect());
    // RowGroup paints its card with radius 18 and insets its rows by 1, which leaves 17 for the
    // row's own corners.
    const qreal rad = 17;
    const qreal top = _firstInGroup ? rad : 0, bottom = _lastInGroup ? rad : 0;
    // The outline runs clockwise, and a zero radius leaves a square corner. For a first but not
    // last row of 300 by 60, it goes from (0, 17) round to (17, 0), along to (283, 0), round to
    // (300, 17), then straight down and back along the bottom.
    shape.moveTo(r.left(), r.top() + top);
    if (top > 0) {
        shape.quadTo(r.topLeft(), QPointF(r.left() + top, r.top()));
    }
    shape.lineTo(r.right() - top, r.top());
    if (top > 0) {
        shape.quadTo(r.topRight(), QPointF(r.right(), r.top() + top));
    }
    shape.lineTo(r.right(), r.bottom() - bottom);
    if (bottom > 0) {
        shape.quadTo(r.bottomRight(), QPointF(r.right() - bottom, r.bottom()));
    }
    shape.lineTo(r.left() + bottom, r.bottom());
    if (bottom > 0) {
        shape.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - bottom));
    }
    shape.closeSubpath();
    if (hasFocus()) {
        p.fillPath(shape, theme().focusTint);
        p.setPen(QPen(ZorvColors::of(this).focus, 2));
        // Inset by 1 so that the 2-pixel line stays fully inside the row.
        p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    } else if (_hover) {
        p.fillPath(shape, theme().hoverTint);
    }
}

void ListRow::enterEvent(QEnterEvent*) {
    _hover = true;
    update();
}

void ListRow::leaveEvent(QEvent*) {
    _hover = false;
    update();
}

// The tap counts on release, so moving off the row before letting go cancels it. The signal goes
// out before the callback, as it does for the keyboard.
void ListRow::mouseReleaseEvent(QMouseEvent* event) {
    if (_onTap && event->button() == Qt::LeftButton &&
        rect().contains(event->position().toPoint())) {
        Q_EMIT tapped();
        _onTap();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void ListRow::keyPressEvent(QKeyEvent* event) {
    if (_onTap && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                   event->key() == Qt::Key_Space)) {
        Q_EMIT tapped();
        _onTap();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- RowGroup ----

RowGroup::RowGroup(const QList<QWidget*>& rows, QWidget* parent) : QFrame(parent) {
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(1, 1, 1, 1);
    _layout->setSpacing(0);
    setRows(rows);
}

// The entries must not be null, as each is shown without a check. The group becomes the parent of
// the rows and deletes those left out of a later call.
void RowGroup::setRows(const QList<QWidget*>& rows) {
    // Rows handed in again stay where they are; the others go.
    for (const QPointer<QWidget>& old : _rows) {
        if (old && !rows.contains(old.data())) {
            old->deleteLater();
        }
    }
    // takeAt() hands over only the layout item, so deleting it leaves a kept row alive. Dividers
    // are made anew each time: three rows get two.
    while (QLayoutItem* item = _layout->takeAt(0)) {
        if (item->widget() && qobject_cast<Divider*>(item->widget())) {
            item->widget()->deleteLater();
        }
        delete item;
    }
    _rows.clear();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            _layout->addWidget(new Divider(this));
        }
        _layout->addWidget(rows[i]);
        rows[i]->show();
        _rows << rows[i];
        if (auto* row = qobject_cast<ListRow*>(rows[i])) {
            // Set again for kept rows too, since their position may have changed. A single row is
            // both first and last and gets four round corners.
            row->setGroupEdges(i == 0, i == rows.size() - 1);
        }
    }
}

// A row destroyed elsewhere leaves a null pointer in _rows until the next setRows(), so it is
// skipped here.
QList<QWidget*> RowGroup::rows() const {
    QList<QWidget*> out;
    for (const QPointer<QWidget>& row : _rows) {
        if (row) {
            out << row.data();
        }
    }
    return out;
}

void RowGroup::paintEvent(QPaintEvent*) {
    paintCard(this, 18);
}

