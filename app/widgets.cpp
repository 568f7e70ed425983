/*
 * Paints the basic views and holds the helpers for window size classes, announcements, label
 * styling and font changes. Theme colours are fetched while painting, so a repaint picks up a new
 * theme, whereas labels styled through properties go through repolish. The accessibility factory
 * and the text-scale watcher are set up once, on first use, and serve the whole application.
 * Layout direction picks the product name, its font and the side things are drawn on, so a
 * direction change has to refresh all of them.
 */
#include "app/widgets.h"
#include "app/widgets_internal.h"

#include "app/l10n/text_pair.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Roles that Qt cannot infer from these views' classes.
QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
    // Qt offers each class name in the object's inheritance chain in turn; nullptr means this
    // factory has no answer and the search goes on.
    if (!object || !object->isWidgetType()) {
        return nullptr;
    }
    auto* widget = static_cast<QWidget*>(object);
    // The name test must come first, because it is what makes the unchecked cast to ListRow valid.
    // A row without a tap handler falls through and keeps Qt's default role.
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


}  // namespace

namespace zorv::widgets_detail {

const ZorvTheme& theme() {
    return ZorvDesign::current();
}

QColor withAlpha(QColor color, double opacity) {
    color.setAlphaF(float(opacity));
    return color;
}

// Each Brand constructor calls this; the flag lets only the first call install the factory.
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

// Qt does not re-evaluate style-sheet selectors when a dynamic property changes. Removing and
// reapplying the style forces that, and update() schedules the repaint.
void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

void paintCard(QWidget* widget, qreal radius) {
    QPainter p(widget);
    p.setRenderHint(QPainter::Antialiasing);
    // A one-pixel pen is centred on its path, so the half-pixel inset puts the line exactly on the
    // outermost pixels: a width of 100 runs from 0.5 to 99.5.
    const QRectF r = QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(theme().lineColor, 1));
    p.setBrush(theme().scheme.surface);
    p.drawRoundedRect(r, radius, radius);
}

}  // namespace zorv::widgets_detail

using namespace zorv::widgets_detail;

// ---- helpers ----

bool isCompact(QSize window) {
    return window.width() < 600;
}
// A 900 by 450 window is not compact but still fills the screen because of its height.
bool fillsScreen(QSize window) {
    return isCompact(window) || window.height() < 480;
}
// The null receiver means pending layout requests of all widgets are delivered, not just those of
// one page; other event types stay queued. Requests left after twelve passes wait for the event
// loop.
void layOutNow() {
    // Each pass may post the next level's request; a page is a handful of levels deep.
    for (int pass = 0; pass < 12; ++pass)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// Measures the top-level window, so a narrow panel in a wide window is not compact. A null context
// gives false.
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

// Existing spaces go first, so formatting twice changes nothing: "1234567" and "123 456 7" both
// give "123 456 7". An empty text stays empty.
QString formatCode(const QString& text) {
    QString bare = text;
    bare.remove(QLatin1Char(' '));
    QStringList groups;
    for (qsizetype i = 0; i < bare.size(); i += 3) {
        groups << bare.mid(i, 3);
    }
    return groups.join(QLatin1Char(' '));
}

namespace {

// One watcher for the whole app: the font and theme changes reach windows only, and a widget
// may sit in a page that is not in its window yet. The callbacks of one change run once, on
// the next turn of the loop.
class TextScaleWatch : public QObject {
public:
    // The application object must exist before the first call, since the filter is installed on
    // it. The watcher has no parent and is never deleted, so it outlasts the widgets it serves.
    static TextScaleWatch& instance() {
        static auto* watch = [] {
            auto* w = new TextScaleWatch;
            qApp->installEventFilter(w);
            return w;
        }();
        return *watch;
    }
    // Entries whose widget is gone are cleared out here, on the next registration, which keeps the
    // list from growing with dead widgets. Adding a widget twice runs both callbacks.
    void add(QWidget* widget, std::function<void()> changed) {
        _watched.erase(std::remove_if(_watched.begin(), _watched.end(),
                                      [](const auto& e) { return !e.first; }),
                       _watched.end());
        _watched.emplace_back(widget, std::move(changed));
    }

protected:
    // Sees the events of the whole application. One font change can reach several windows; the
    // first event queues the callbacks and _pending swallows the rest. Returning false lets every
    // event continue to its receiver.
    bool eventFilter(QObject*, QEvent* event) override {
        if ((event->type() == QEvent::ApplicationFontChange ||
             event->type() == QEvent::ThemeChange) &&
            !_pending) {
            _pending = true;
            QMetaObject::invokeMethod(this, [this] {
                // Cleared before the callbacks run, so a change that one of them causes queues
                // another round.
                _pending = false;
                // Iterates over a copy because a callback may register a widget, which would
                // modify the list mid-loop. The copied QPointers still turn null, so a widget
                // deleted by an earlier callback is skipped.
                const auto watched = _watched;
                for (const auto& [widget, changed] : watched) {
                    if (widget) {
                        changed();
                    }
                }
            }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    std::vector<std::pair<QPointer<QWidget>, std::function<void()>>> _watched;
    bool _pending = false;
};

}  // namespace

void onTextScaleChange(QWidget* widget, std::function<void()> changed) {
    TextScaleWatch::instance().add(widget, std::move(changed));
}

// The HexArgb form keeps the handle's transparency, and the single argument fills both %1 places.
QString thinScrollBars(const QColor& handle) {
    return QStringLiteral(
               "QScrollBar:vertical { width: 6px; background: transparent; margin: 0px; border: none; }"
               "QScrollBar:horizontal { height: 6px; background: transparent; margin: 0px; "
               "border: none; }"
               "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
               "QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 24px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
        .arg(handle.name(QColor::HexArgb));
}

void setTextStyle(QWidget* widget, const TextStyle& style) {
    widget->setFont(style.font());
}

void announceText(QWidget* widget, const QString& text) {
    if (!widget)
        return;
    // The name must be set before the event goes out, so that a screen reader asking for it gets
    // the new text.
    widget->setAccessibleName(text);
    announce(widget);
}

void announceLive(QWidget* widget, const QString& text, bool shown) {
    if (!widget)
        return;
    // The last announced text lives on the widget as a dynamic property, and an invalid QVariant
    // removes it. "Saved" is spoken once, stays silent on refresh, and is spoken again after being
    // hidden and shown.
    static const char* const kSaid = "zorvAnnounced";
    if (!shown || text.isEmpty()) {
        widget->setProperty(kSaid, QVariant());
        return;
    }
    const QVariant said = widget->property(kSaid);
    if (said.isValid() && said.toString() == text)
        return;
    widget->setProperty(kSaid, text);
    announceText(widget, text);
}

// Uses the description, which leaves the label's text as its accessible name. The word is fixed at
// the call, so a language switch needs another call.
void markHeading(QLabel* label, bool arabic) {
    label->setAccessibleDescription(zorv::tr(arabic, "heading", "عنوان"));
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Set before the text, so the text is never examined for markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Role and tone exclude each other: each setter clears the other's property, or rules for both
// could match the label at once.
void setLabelRole(QLabel* label, const QString& role) {
    label->setProperty("zorvTone", QVariant());
    label->setProperty("zorvRole", role);
    repolish(label);
}

void setLabelTone(QLabel* label, ZorvTone tone) {
    label->setProperty("zorvRole", QVariant());
    // Stores what toneText returns without its first nine characters, so a change to that text's
    // beginning must be matched here.
    label->setProperty("zorvTone", toneText(tone).mid(9));
    repolish(label);
}

// ---- IconView, Divider ----

IconView::IconView(ZorvIcon icon, int size, std::function<QColor()> color, QWidget* parent)
    : QWidget(parent), _icon(icon), _color(std::move(color)) {
    setFixedSize(size, size);
    // Clicks pass through to the widget beneath, so an icon inside a button or row does not
    // swallow them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(ZorvIcon icon) {
    _icon = icon;
    update();
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // A chevron points the way the interface reads: to the left in Arabic.
    if (_icon == ZorvIcon::chevronForward && layoutDirection() == Qt::RightToLeft) {
        // Mirroring alone would draw left of the widget, so the origin moves to the right edge
        // first: at width 20, x = 5 lands on 15.
        p.translate(width(), 0);
        p.scale(-1, 1);
    }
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

// The pane owns its child: adding it to the layout reparents it, and a replaced child is deleted,
// so callers must not keep using it. Null leaves the pane empty.
void Pane::setChild(QWidget* child) {
    // Without this check, handing in the current child again would schedule it for deletion while
    // it is still shown.
    if (_child == child) {
        return;
    }
    if (_child) {
        _layout->removeWidget(_child);
        // Deferred deletion lets a child be replaced from inside its own signal handler.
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

// ---- LanguageButton ----

LanguageButton::LanguageButton(bool arabic, std::function<void()> onPressed, QWidget* parent)
    : QPushButton(parent) {
    setProperty("zorvButton", QStringLiteral("text"));
    setMinimumSize(44, 44);
    setArabic(arabic);
    // A press leaves the label as it is; only setArabic changes it.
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
    // Comes before the accessible name is set, because that can already make Qt create the
    // accessible interface when a client is active.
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
    // Tile, gap, name and 2 spare pixels: a name 120 wide asks for 176. paintEvent starts the name
    // at 54 = 42 + 12, so these numbers must change together.
    return {42 + 12 + fm.horizontalAdvance(productName()) + 2, std::max(42, fm.height())};
}

// Only the tile is guaranteed room; the name shortens with an ellipsis.
QSize Brand::minimumSizeHint() const {
    return {42, 42};
}

// The new direction changes the name's language and font size, hence its width, so the spoken
// name, the geometry and the picture are all renewed.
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
    // _onDark is tested before the theme, so a brand on a dark surface looks the same in light and
    // dark themes.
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
    // The inset leaves a 20 by 20 box. Relative to its corner the outline runs (0,0), (20,0),
    // (5,16), (20,16), (20,20), (0,20), (15,4), (0,4): bars 4 high, with the diagonal's two edges
    // parallel.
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
    // A widget narrower than 54 would give a negative width, hence the floor of zero.
    const QRect textRect(rtl ? 0 : 54, 0, std::max(0, textWidth), height());
    const QString name =
        p.fontMetrics().elidedText(productName(), Qt::ElideRight, textRect.width());
    // AlignAbsolute stops Qt from swapping left and right in a right-to-left layout; the side is
    // already chosen by rtl and would otherwise be flipped back.
    p.drawText(textRect,
               Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft), name);
}

