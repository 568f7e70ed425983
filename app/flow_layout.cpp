/*
 * Wraps items into rows through one routine, arrange, that either measures or places.
 * heightForWidth runs it dry, while setGeometry runs it for real and then makes the result the
 * owner widget's minimum height. The layout owns its items until takeAt hands them out, and the
 * destructor deletes the rest.
 */
#include "app/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace zorv {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), _gap(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item) {
    _items.append(item);
}

int FlowLayout::count() const {
    return int(_items.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return _items.value(index);
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const {
    return {};
}

bool FlowLayout::hasHeightForWidth() const {
    return true;
}

int FlowLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    // The largest item sets the minimum, not a whole row, so the layout can shrink to a single
    // column.
    for (const QLayoutItem* item : _items) {
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    return minimumSize();
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    // Scroll areas and box layouts ask the minimum height before the width is known: once the
    // rows are laid out, the widget asks for the height they really take.
    const int needed = arrange(rect, true);
    // Changing the minimum height sets off another layout pass, so an equal value is left alone.
    if (QWidget* owner = parentWidget(); owner && owner->minimumHeight() != needed) {
        owner->setMinimumHeight(needed);
    }
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const bool rtl = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
    int x = 0;
    int y = area.y();
    int rowHeight = 0;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty()) {
            continue;
        }
        const QSize hint = item->sizeHint().boundedTo(QSize(std::max(1, area.width()), QWIDGETSIZE_MAX));
        // In a width of 100 with a gap of 8, two items of 46 share a row (54 + 46 = 100), but two
        // of 47 do not (55 + 47 = 102). A row's first item never wraps, so no row stays empty.
        if (x > 0 && x + hint.width() > area.width()) {
            x = 0;
            y += rowHeight + _gap;
            rowHeight = 0;
        }
        if (apply) {
            // right() is the last pixel inside, hence the + 1: in an area from 0 to 99, a first
            // item 30 wide starts at 70.
            const int left = rtl ? area.right() + 1 - x - hint.width() : area.x() + x;
            item->setGeometry(QRect(QPoint(left, y), hint));
        }
        x += hint.width() + _gap;
        rowHeight = std::max(rowHeight, hint.height());
    }
    const QMargins m = contentsMargins();
    // y already includes the top margin and the rectangle's own offset; taking the offset off
    // leaves a height.
    return y + rowHeight - rect.y() + m.bottom();
}

}  // namespace zorv
