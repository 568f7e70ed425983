#include "app/widgets.h"

#include "app/l10n/text_pair.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>

#include <cmath>

namespace {

const ZorvTheme& theme() {
    return ZorvDesign::current();
}

QColor withAlpha(QColor color, double opacity) {
    color.setAlphaF(float(opacity));
    return color;
}

// Roles that Qt cannot infer from these views' classes.
QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) {
        return nullptr;
    }
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("ListRow") && static_cast<ListRow*>(widget)->isTappable()) {
        return new QAccessibleWidget(widget, QAccessible::Button);
    }
    if (className == QLatin1String("Brand")) {
        return new QAccessibleWidget(widget, QAccessible::Graphic);
    }
    if (className == QLatin1String("InlineNotice") || className == QLatin1String("EmptyState") ||
        className == QLatin1String("LoadingState") || className == QLatin1String("ErrorState")) {
        return new QAccessibleWidget(widget, QAccessible::AlertMessage);
    }
    return nullptr;
}

void installAccessibleRoles() {
    static bool installed = false;
    if (!installed) {
        installed = true;
        QAccessible::installFactory(accessibleFactory);
    }
}

// A live region: tell assistive technology that the text changed.
void announce(QWidget* widget) {
    if (QAccessible::isActive()) {
        QAccessibleEvent event(widget, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
}

void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

void paintCard(QWidget* widget, qreal radius) {
    QPainter p(widget);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(theme().lineColor, 1));
    p.setBrush(theme().scheme.surface);
    p.drawRoundedRect(r, radius, radius);
}

// The tile of the state views: a tone's background with the mark in the middle.
class StateMark : public QWidget {
public:
    StateMark(ZorvTone tone, QWidget* parent) : QWidget(parent), _tone(tone) {
        setFixedSize(56, 56);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ZorvColors::of(this).tone(_tone).background);
        p.drawRoundedRect(QRectF(rect()), 18, 18);
    }

private:
    ZorvTone _tone;
};

// The dot of a status pill: filled, or a 1.5-pixel ring for the neutral tone.
class PillDot : public QWidget {
public:
    explicit PillDot(StatusPill* pill) : QWidget(pill), _pill(pill) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const ZorvTone tone = _pill->effectiveTone();
        const QColor fg = ZorvColors::of(this).tone(tone).foreground;
        if (tone == ZorvTone::neutral) {
            p.setPen(QPen(fg, 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
        } else {
            p.setPen(Qt::NoPen);
            p.setBrush(fg);
            p.drawEllipse(QRectF(rect()));
        }
    }

private:
    StatusPill* _pill;
};

}  // namespace

// ---- helpers ----

bool isCompact(QSize window) {
    return window.width() < 600;
}
bool fillsScreen(QSize window) {
    return isCompact(window) || window.height() < 480;
}
bool isCompact(const QWidget* context) {
    return context && isCompact(context->window()->size());
}
bool fillsScreen(const QWidget* context) {
    return context && fillsScreen(context->window()->size());
}
bool isArabic(const QWidget* context) {
    return context ? context->layoutDirection() == Qt::RightToLeft
                   : QGuiApplication::layoutDirection() == Qt::RightToLeft;
}

QString formatCode(const QString& text) {
    QString bare = text;
    bare.remove(QLatin1Char(' '));
    QStringList groups;
    for (qsizetype i = 0; i < bare.size(); i += 3) {
        groups << bare.mid(i, 3);
    }
    return groups.join(QLatin1Char(' '));
}

void setTextStyle(QWidget* widget, const TextStyle& style) {
    widget->setFont(style.font());
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void setLabelRole(QLabel* label, const QString& role) {
    label->setProperty("zorvTone", QVariant());
    label->setProperty("zorvRole", role);
    repolish(label);
}

void setLabelTone(QLabel* label, ZorvTone tone) {
    label->setProperty("zorvRole", QVariant());
    label->setProperty("zorvTone", toneText(tone).mid(9));
    repolish(label);
}

void paintZorvIcon(QPainter& p, ZorvIcon icon, const QRectF& box, const QColor& color) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Icons are drawn on a 24-unit grid.
    const qreal s = std::min(box.width(), box.height()) / 24.0;
    p.translate(box.center().x() - 12 * s, box.center().y() - 12 * s);
    p.scale(s, s);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    auto dot = [&](qreal x, qreal y) {
        p.save();
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(x, y), 1.3, 1.3);
        p.restore();
    };
    switch (icon) {
        case ZorvIcon::copy:
            p.drawRoundedRect(QRectF(8, 8, 12, 13), 2, 2);
            p.drawPolyline(QPolygonF({QPointF(5, 16), QPointF(5, 5), QPointF(15, 5)}));
            break;
        case ZorvIcon::check:
            p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19, 7)}));
            break;
        case ZorvIcon::errorOutline:
            p.drawEllipse(QPointF(12, 12), 9, 9);
            p.drawLine(QPointF(12, 7.5), QPointF(12, 13));
            dot(12, 16.5);
            break;
        case ZorvIcon::warning:
            p.drawPolygon(QPolygonF({QPointF(12, 3.5), QPointF(21.5, 20), QPointF(2.5, 20)}));
            p.drawLine(QPointF(12, 9.5), QPointF(12, 14));
            dot(12, 17);
            break;
        case ZorvIcon::checkCircle:
            p.drawEllipse(QPointF(12, 12), 9, 9);
            p.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(11, 15.5), QPointF(16.5, 9.5)}));
            break;
        case ZorvIcon::infoOutline:
            p.drawEllipse(QPointF(12, 12), 9, 9);
            p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
            dot(12, 7.8);
            break;
        case ZorvIcon::cloudOff: {
            QPainterPath cloud;
            cloud.moveTo(7, 18);
            cloud.arcTo(QRectF(2.5, 11, 8, 7), 270, -180);
            cloud.arcTo(QRectF(6, 5, 11, 11), 160, -150);
            cloud.arcTo(QRectF(14, 10, 8, 8), 100, -190);
            cloud.closeSubpath();
            p.drawPath(cloud);
            p.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
            break;
        }
        case ZorvIcon::refresh: {
            p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 290 * 16);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawPolygon(QPolygonF({QPointF(14, 3), QPointF(20, 6.5), QPointF(14.5, 10)}));
            break;
        }
        case ZorvIcon::close:
            p.drawLine(QPointF(6, 6), QPointF(18, 18));
            p.drawLine(QPointF(18, 6), QPointF(6, 18));
            break;
        case ZorvIcon::inbox:
            p.drawRoundedRect(QRectF(4, 4, 16, 16), 2, 2);
            p.drawPolyline(QPolygonF({QPointF(4, 14), QPointF(9, 14), QPointF(10, 16.5),
                                      QPointF(14, 16.5), QPointF(15, 14), QPointF(20, 14)}));
            break;
    }
    p.restore();
}

QIcon zorvIcon(ZorvIcon icon, const QColor& color, int size) {
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    paintZorvIcon(p, icon, QRectF(0, 0, size, size), color);
    p.end();
    return QIcon(pixmap);
}

// ---- IconView, Divider ----

IconView::IconView(ZorvIcon icon, int size, std::function<QColor()> color, QWidget* parent)
    : QWidget(parent), _icon(icon), _color(std::move(color)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(ZorvIcon icon) {
    _icon = icon;
    update();
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintZorvIcon(p, _icon, QRectF(rect()), _color ? _color() : theme().scheme.onSurface);
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), theme().lineColor);
}

// ---- Pane ----

Pane::Pane(QWidget* child, int padding, QWidget* parent) : QFrame(parent) {
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(padding, padding, padding, padding);
    setChild(child);
}

void Pane::setChild(QWidget* child) {
    if (_child == child) {
        return;
    }
    if (_child) {
        _layout->removeWidget(_child);
        _child->deleteLater();
    }
    _child = child;
    if (child) {
        _layout->addWidget(child);
    }
}

void Pane::paintEvent(QPaintEvent*) {
    paintCard(this, 18);
}

// ---- PageBody ----

PageBody::PageBody(const QList<QWidget*>& children, int maxWidth, std::function<void()> onRefresh,
                   QWidget* parent)
    : QScrollArea(parent), _maxWidth(maxWidth), _onRefresh(std::move(onRefresh)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _content = new QWidget;
    _content->setObjectName(QStringLiteral("zorvScrollContent"));
    _content->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(_content);
    auto* row = new QHBoxLayout;
    outer->addLayout(row);
    outer->addStretch(1);
    _column = new QWidget(_content);
    _column->setMaximumWidth(maxWidth);
    _column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _columnLayout = new QVBoxLayout(_column);
    _columnLayout->setContentsMargins(0, 0, 0, 0);
    _columnLayout->setSpacing(16);
    row->addStretch(1);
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

void PageBody::wheelEvent(QWheelEvent* event) {
    // A pull past the top asks for a refresh once per gesture of two wheel steps.
    if (_onRefresh && verticalScrollBar()->value() == 0 && event->angleDelta().y() > 0) {
        _pull += event->angleDelta().y();
        if (_pull >= 240) {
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
    _first->addLayout(_text, 1);

    _title = plainLabel(title, this);
    _title->setWordWrap(true);
    setTextStyle(_title, theme().text.titleMedium);
    _subtitle = plainLabel({}, this);
    _subtitle->setWordWrap(true);
    setTextStyle(_subtitle, theme().text.bodySmall);
    setLabelRole(_subtitle, QStringLiteral("muted"));
    _subtitle->hide();
    _text->addWidget(_title);
    _text->addWidget(_subtitle);
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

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

void ListRow::setSubtitle(const QString& text) {
    _subtitle->setText(text);
    _subtitle->setVisible(!text.isEmpty() && !_subtitleView);
}

void ListRow::setSubtitleView(QWidget* view) {
    if (_subtitleView != view && view) {
        replace(_subtitleView, view, nullptr);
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
        if (!_detailsSpaced) {
            _detailsSpaced = true;
            _text->addSpacing(6);  // 8 below the text with the column's spacing
        }
        _text->addWidget(view);
    }
}

void ListRow::setStatus(QWidget* view) {
    replace(_status, view, nullptr);
    arrange();
}

void ListRow::setTrailing(QWidget* view) {
    replace(_trailing, view, nullptr);
    arrange();
}

void ListRow::setNarrowWidth(int width) {
    _narrowWidth = width;
    _narrow = narrowAt(this->width());
    arrange();
}

void ListRow::setKeepTrailing(bool keep) {
    _keepTrailing = keep;
    arrange();
}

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
        if (w) {
            _first->removeWidget(w);
            _second->removeWidget(w);
        }
    }
    while (QLayoutItem* item = _second->takeAt(0)) {
        delete item;
    }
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
            w->show();
        }
    }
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
    const qreal rad = 17;
    const qreal top = _firstInGroup ? rad : 0, bottom = _lastInGroup ? rad : 0;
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

void RowGroup::setRows(const QList<QWidget*>& rows) {
    // Rows handed in again stay where they are; the others go.
    for (const QPointer<QWidget>& old : _rows) {
        if (old && !rows.contains(old.data())) {
            old->deleteLater();
        }
    }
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
            row->setGroupEdges(i == 0, i == rows.size() - 1);
        }
    }
}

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

// ---- StatusPill ----

StatusPill::StatusPill(const QString& label, bool positive, std::optional<ZorvTone> tone,
                       QWidget* parent)
    : QWidget(parent), _positive(positive), _tone(tone) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 4, 12, 4);
    layout->setSpacing(6);
    layout->addWidget(new PillDot(this), 0, Qt::AlignVCenter);
    _label = plainLabel(label, this);
    setTextStyle(_label, theme().text.labelSmall);
    layout->addWidget(_label, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    refresh();
}

void StatusPill::setLabel(const QString& label) {
    _label->setText(label);
}

void StatusPill::setPositive(bool positive) {
    _positive = positive;
    refresh();
}

void StatusPill::setTone(std::optional<ZorvTone> tone) {
    _tone = tone;
    refresh();
}

ZorvTone StatusPill::effectiveTone() const {
    return _tone ? *_tone : _positive ? ZorvTone::success : ZorvTone::neutral;
}

void StatusPill::refresh() {
    setLabelTone(_label, effectiveTone());
    update();
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ToneColors tone = ZorvColors::of(this).tone(effectiveTone());
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(tone.background);
    p.setPen(theme().highContrast ? QPen(tone.foreground, 1) : QPen(Qt::NoPen));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

// ---- InlineNotice ----

InlineNotice::InlineNotice(const QString& message, bool error, std::optional<ZorvTone> tone,
                           QWidget* action, QWidget* parent)
    : QWidget(parent), _error(error), _tone(tone) {
    installAccessibleRoles();
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(14, 12, 14, 12);
    _column->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    _icon = new IconView(
        ZorvIcon::infoOutline, 20,
        [this] { return ZorvColors::of(this).tone(effectiveTone()).foreground; }, this);
    _message = plainLabel(message, this);
    _message->setWordWrap(true);
    setTextStyle(_message, theme().text.bodyMedium);
    row->addWidget(_icon, 0, Qt::AlignTop);
    row->addWidget(_message, 1);
    _column->addLayout(row);
    setAction(action);
    refresh(false);
}

void InlineNotice::setMessage(const QString& message) {
    if (_message->text() == message) {
        return;
    }
    _message->setText(message);
    refresh(true);
}

void InlineNotice::setError(bool error) {
    _error = error;
    refresh(true);
}

void InlineNotice::setTone(std::optional<ZorvTone> tone) {
    _tone = tone;
    refresh(true);
}

void InlineNotice::setAction(QWidget* action) {
    if (_action == action) {
        return;
    }
    if (_action) {
        _action->deleteLater();
    }
    _action = action;
    if (action) {
        _column->addWidget(action, 0, Qt::AlignLeading);
    }
}

ZorvTone InlineNotice::effectiveTone() const {
    return _tone ? *_tone : _error ? ZorvTone::danger : ZorvTone::info;
}

void InlineNotice::refresh(bool changed) {
    switch (effectiveTone()) {
        case ZorvTone::danger:
            _icon->setIcon(ZorvIcon::errorOutline);
            break;
        case ZorvTone::warning:
            _icon->setIcon(ZorvIcon::warning);
            break;
        case ZorvTone::success:
            _icon->setIcon(ZorvIcon::checkCircle);
            break;
        case ZorvTone::info:
        case ZorvTone::neutral:
            _icon->setIcon(ZorvIcon::infoOutline);
            break;
    }
    setAccessibleName(_message->text());
    update();
    if (changed) {
        announce(this);
    }
}

void InlineNotice::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ToneColors tone = ZorvColors::of(this).tone(effectiveTone());
    p.setBrush(tone.background);
    p.setPen(QPen(theme().highContrast ? tone.foreground : withAlpha(tone.foreground, 0.3), 1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// ---- State views ----

StateView::StateView(ZorvTone tone, bool inPane, QWidget* parent) : QWidget(parent), _tone(tone) {
    installAccessibleRoles();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* body = new QWidget;
    body->setMaximumWidth(440);
    _column = new QVBoxLayout(body);
    _column->setContentsMargins(0, 8, 0, 8);
    _column->setSpacing(12);
    _mark = new StateMark(tone, body);
    _markLayout = new QVBoxLayout(_mark);
    _markLayout->setContentsMargins(0, 0, 0, 0);
    _title = plainLabel({}, body);
    _title->setWordWrap(true);
    _title->setAlignment(Qt::AlignCenter);
    setTextStyle(_title, theme().text.titleMedium);
    _message = plainLabel({}, body);
    _message->setWordWrap(true);
    _message->setAlignment(Qt::AlignCenter);
    setTextStyle(_message, theme().text.bodyMedium);
    setLabelRole(_message, QStringLiteral("muted"));
    _message->hide();
    _column->addWidget(_mark, 0, Qt::AlignHCenter);
    _column->addWidget(_title);
    _column->addWidget(_message);
    if (inPane) {
        auto* holder = new QWidget;
        auto* hl = new QHBoxLayout(holder);
        hl->setContentsMargins(0, 0, 0, 0);
        hl->addWidget(body, 0, Qt::AlignHCenter);
        _pane = new Pane(holder, 24, this);
        outer->addWidget(_pane);
    } else {
        outer->addWidget(body, 0, Qt::AlignCenter);
    }
}

void StateView::setTitle(const QString& title) {
    _title->setText(title);
    setAccessibleName(title);
}

void StateView::setMessage(const QString& message) {
    _message->setText(message);
    _message->setVisible(!message.isEmpty());
    setAccessibleDescription(message);
}

void StateView::setMarkIcon(ZorvIcon icon) {
    if (!_markIcon) {
        _markIcon = new IconView(
            icon, 26, [this] { return ZorvColors::of(this).tone(_tone).foreground; }, _mark);
        _markLayout->addWidget(_markIcon, 0, Qt::AlignCenter);
    }
    _markIcon->setIcon(icon);
}

void StateView::setMarkWidget(QWidget* widget) {
    _markLayout->addWidget(widget, 0, Qt::AlignCenter);
}

void StateView::setButton(QWidget* button) {
    if (_button == button) {
        return;
    }
    if (_button) {
        _button->deleteLater();
    }
    _button = button;
    if (button) {
        _column->addWidget(button, 0, Qt::AlignHCenter);
    }
}

void StateView::announce() {
    ::announce(this);
}

EmptyState::EmptyState(ZorvIcon icon, const QString& title, const QString& message, QWidget* action,
                       bool inPane, QWidget* parent)
    : StateView(ZorvTone::info, inPane, parent) {
    setMarkIcon(icon);
    setTitle(title);
    setMessage(message);
    setButton(action);
}

void EmptyState::setIcon(ZorvIcon icon) {
    setMarkIcon(icon);
}

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    _timer.setInterval(16);
    connect(&_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + 8) % 360;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    p.setPen(QPen(theme().scheme.primaryContainer, 3));
    p.drawEllipse(r);
    p.setPen(QPen(theme().scheme.primary, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(r, -_angle * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent*) {
    _timer.start();
}
void Spinner::hideEvent(QHideEvent*) {
    _timer.stop();
}

LoadingState::LoadingState(bool inPane, QWidget* parent)
    : StateView(ZorvTone::info, inPane, parent) {
    setMarkWidget(new Spinner(26, _mark));
    setTitle(zorv::tr(isArabic(this), "Loading…", "جارٍ التحميل…"));
}

void LoadingState::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LayoutDirectionChange) {
        setTitle(zorv::tr(isArabic(this), "Loading…", "جارٍ التحميل…"));
        announce();
    }
    StateView::changeEvent(event);
}

ErrorState::ErrorState(const QString& message, const QString& title, std::function<void()> onRetry,
                       bool inPane, QWidget* parent)
    : StateView(ZorvTone::danger, inPane, parent),
      _givenTitle(title),
      _onRetry(std::move(onRetry)) {
    setMarkIcon(ZorvIcon::cloudOff);
    setMessage(message);
    _retry = new QPushButton;
    _retry->setProperty("zorvButton", QStringLiteral("outlined"));
    connect(_retry, &QPushButton::clicked, this, [this] {
        if (_onRetry) {
            _onRetry();
        }
    });
    setButton(_retry);
    retranslate();
}

void ErrorState::setErrorTitle(const QString& title) {
    _givenTitle = title;
    retranslate();
}

void ErrorState::retranslate() {
    const bool ar = isArabic(this);
    setTitle(_givenTitle.isEmpty() ? zorv::tr(ar, "Couldn’t load this", "تعذّر تحميل هذا المحتوى")
                                   : _givenTitle);
    _retry->setText(zorv::tr(ar, "Try again", "أعد المحاولة"));
    _retry->setIcon(zorvIcon(ZorvIcon::refresh, theme().scheme.primary, 18));
}

void ErrorState::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::StyleChange) {
        retranslate();
    }
    StateView::changeEvent(event);
}

// ---- CopyButton ----

CopyButton::CopyButton(const QString& textToCopy, const QString& label, QWidget* parent)
    : QPushButton(parent), _textToCopy(textToCopy), _label(label) {
    setProperty("zorvButton", QStringLiteral("outlined"));
    _back.setSingleShot(true);
    _back.setInterval(resultMs);
    connect(&_back, &QTimer::timeout, this, [this] { showResult(Shown::label); });
    connect(this, &QPushButton::clicked, this, &CopyButton::copy);
    showResult(Shown::label);
}

void CopyButton::setLabel(const QString& label) {
    _label = label;
    if (_shown == Shown::label) {
        showResult(Shown::label);
    }
}

void CopyButton::setClipboardWriterForTests(std::function<bool(const QString&)> writer) {
    _writer = std::move(writer);
}

void CopyButton::copy() {
    bool ok = false;
    if (_writer) {
        ok = _writer(_textToCopy);
    } else if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(_textToCopy, QClipboard::Clipboard);
        // The platform may refuse silently; reading it back tells.
        ok = clipboard->text(QClipboard::Clipboard) == _textToCopy;
    }
    showResult(ok ? Shown::copied : Shown::failed);
    _back.start();  // a new press restarts the 3 s
}

void CopyButton::showResult(Shown shown) {
    _shown = shown;
    const bool ar = isArabic(this);
    const QColor color = theme().scheme.primary;
    switch (shown) {
        case Shown::label:
            setText(_label);
            setIcon(zorvIcon(ZorvIcon::copy, color, 18));
            break;
        case Shown::copied:
            setText(zorv::tr(ar, "Copied", "تم النسخ"));
            setIcon(zorvIcon(ZorvIcon::check, color, 18));
            break;
        case Shown::failed:
            setText(zorv::tr(ar, "Couldn’t copy. Select it by hand.", "تعذّر النسخ. حدّده يدويًا."));
            setIcon(zorvIcon(ZorvIcon::copy, color, 18));
            break;
    }
    setAccessibleName(text());
    if (shown != Shown::label) {
        announce(this);
    }
}

void CopyButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::StyleChange) {
        showResult(_shown);
    }
    QPushButton::changeEvent(event);
}

// ---- CopyableText ----

CopyableText::CopyableText(const QString& text, const TextStyle& style, Qt::Alignment alignment,
                           std::optional<Qt::LayoutDirection> direction, const QString& spokenLabel,
                           QWidget* parent)
    : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTextStyle(this, style);
    setAlignment(alignment);
    if (direction) {
        setLayoutDirection(*direction);
    }
    setSpokenLabel(spokenLabel);
}

void CopyableText::setSpokenLabel(const QString& label) {
    setAccessibleName(label.isEmpty() ? text() : label);
}

// ---- CodeDisplay ----

CodeDisplay::CodeDisplay(const QString& label, const QString& code, bool compact, QWidget* parent)
    : QWidget(parent), _compact(compact) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    _label = plainLabel(label, this);
    setTextStyle(_label, theme().text.bodySmall);
    _label->setAlignment(Qt::AlignCenter);
    TextStyle codeStyle{compact ? 26 : 38, 700, 1.2};
    _code = new CopyableText(code, codeStyle, Qt::AlignCenter, Qt::LeftToRight, {}, this);
    _code->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(_label);
    layout->addWidget(_code);
    setCode(code);
}

void CodeDisplay::setLabel(const QString& label) {
    _label->setText(label);
    _code->setSpokenLabel(label + QStringLiteral(": ") + _code->text());
}

void CodeDisplay::setCode(const QString& code) {
    _code->setText(code);
    _code->setSpokenLabel(_label->text() + QStringLiteral(": ") + code);
    fit();
}

void CodeDisplay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit();
}

// Scales the code down (never up) so it fits on one line in the width at hand.
void CodeDisplay::fit() {
    const int nominal = _compact ? 26 : 38;
    const qreal spacing = _compact ? 4 : 5;
    QFont f = theme().text.bodyMedium.font();
    f.setWeight(QFont::Bold);
    f.setPixelSize(nominal);
    f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    const int available = std::max(1, width());
    const int needed = QFontMetrics(f).horizontalAdvance(_code->text()) + 2;
    if (needed > available) {
        const qreal scale = qreal(available) / needed;
        f.setPixelSize(std::max(6, int(std::floor(nominal * scale))));
        f.setLetterSpacing(QFont::AbsoluteSpacing, spacing * scale);
    }
    _code->setFont(f);
}

// ---- LanguageButton ----

LanguageButton::LanguageButton(bool arabic, std::function<void()> onPressed, QWidget* parent)
    : QPushButton(parent) {
    setProperty("zorvButton", QStringLiteral("text"));
    setMinimumSize(44, 44);
    setArabic(arabic);
    connect(this, &QPushButton::clicked, this, [onPressed = std::move(onPressed)] {
        if (onPressed) {
            onPressed();
        }
    });
}

void LanguageButton::setArabic(bool arabic) {
    // Names the language one would switch to, in that language.
    setText(arabic ? QStringLiteral("English") : QString::fromUtf8("العربية"));
}

// ---- Brand ----

Brand::Brand(bool markOnly, bool onDark, QWidget* parent)
    : QWidget(parent), _markOnly(markOnly), _onDark(onDark) {
    installAccessibleRoles();
    setAccessibleName(productName());
    setSizePolicy(markOnly ? QSizePolicy::Fixed : QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString Brand::productName() const {
    return zorv::tr(isArabic(this), "Zorv Remote", "زورف ريموت");
}

QFont Brand::nameFont() const {
    QFont f = theme().text.bodyMedium.font();
    f.setPixelSize(isArabic(this) ? 22 : 19);
    f.setWeight(QFont::Bold);
    return f;
}

QSize Brand::sizeHint() const {
    if (_markOnly) {
        return {42, 42};
    }
    const QFontMetrics fm(nameFont());
    return {42 + 12 + fm.horizontalAdvance(productName()) + 2, std::max(42, fm.height())};
}

QSize Brand::minimumSizeHint() const {
    return {42, 42};
}

void Brand::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LayoutDirectionChange) {
        setAccessibleName(productName());
        updateGeometry();
        update();
    }
    QWidget::changeEvent(event);
}

void Brand::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool rtl = isArabic(this);
    const int y = (height() - 42) / 2;
    QRectF tile(rtl ? width() - 42 : 0, y, 42, 42);
    QColor tileColor;
    QColor markColor;
    if (_onDark) {
        tileColor = withAlpha(Qt::white, 0.08);
        markColor = Qt::white;
    } else if (theme().isDark()) {
        tileColor = withAlpha(Qt::white, 0.10);
        markColor = theme().scheme.primary;
    } else {
        tileColor = theme().scheme.primaryContainer;
        markColor = theme().scheme.primary;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(tileColor);
    p.drawRoundedRect(tile, 12, 12);
    // The mark: a bold Z of two bars and a diagonal.
    const QRectF m = tile.adjusted(11, 11, -11, -11);
    QPainterPath z;
    z.moveTo(m.left(), m.top());
    z.lineTo(m.right(), m.top());
    z.lineTo(m.left() + 5, m.bottom() - 4);
    z.lineTo(m.right(), m.bottom() - 4);
    z.lineTo(m.right(), m.bottom());
    z.lineTo(m.left(), m.bottom());
    z.lineTo(m.right() - 5, m.top() + 4);
    z.lineTo(m.left(), m.top() + 4);
    z.closeSubpath();
    p.setBrush(markColor);
    p.drawPath(z);
    if (_markOnly) {
        return;
    }
    p.setFont(nameFont());
    p.setPen(_onDark ? QColor(Qt::white) : theme().scheme.onSurface);
    const int textWidth = width() - 54;
    const QRect textRect(rtl ? 0 : 54, 0, std::max(0, textWidth), height());
    const QString name =
        p.fontMetrics().elidedText(productName(), Qt::ElideRight, textRect.width());
    p.drawText(textRect,
               Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft), name);
}
