// Texts and headings: the maker's signature, typed and left-to-right text, page and section
// headings, icon tiles and avatars.
#include "app/widgets.h"
#include "app/widgets_internal.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QTextBoundaryFinder>
#include <QTextLayout>

using namespace zorv::widgets_detail;

namespace {

// Headings are built from their title alone: they speak the language their title is written in.
bool writtenInArabic(const QString& title) {
    // One character from U+0600 to U+06FF is enough, so a mixed title such as a Latin product name
    // followed by an Arabic word counts as Arabic. An empty title does not.
    for (const QChar c : title) {
        if (c.unicode() >= 0x0600 && c.unicode() <= 0x06FF)
            return true;
    }
    return false;
}

// The rail's foreground: the signature sits on the rail in every theme.
const QColor kSignatureColour = QColor::fromRgba(0xFFB8C6D9);

// The maker's mark, 20 by 26: two stacked rounded bars and a stem, drawn, not an image.
class SignatureMark : public QWidget {
public:
    explicit SignatureMark(QWidget* parent) : QWidget(parent) {
        setFixedSize(20, 26);
        setAccessibleName({});
        // Clicks on the mark go to the widget beneath it, as if the mark were not there.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(kSignatureColour);
        // The stem spans x 2 to 7 and both bars start at 7, so they touch it. The bars cover y 2
        // to 11 and 13 to 24, which leaves a 2-pixel gap between them and ends the lower one level
        // with the stem.
        p.drawRoundedRect(QRectF(2, 2, 5, 22), 2, 2);
        p.drawRoundedRect(QRectF(7, 2, 11, 9), 4, 4);
        p.drawRoundedRect(QRectF(7, 13, 11, 11), 4.5, 4.5);
    }
};

// Plain text format shows markup characters in the text literally instead of letting QLabel detect
// rich text. A null style leaves the label's font alone.
QLabel* styledLabel(QLabel* label, const TextStyle* style) {
    label->setTextFormat(Qt::PlainText);
    if (style)
        setTextStyle(label, *style);
    return label;
}

}  // namespace

// ---- BrenikSignature ----

BrenikSignature::BrenikSignature(bool, QWidget* parent) : QWidget(parent) {
    // A direction set explicitly is no longer inherited, so the mark stays to the left of the name
    // in a right-to-left interface.
    setLayoutDirection(Qt::LeftToRight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new SignatureMark(this));
    _name = plainLabel(QStringLiteral("Brenik"), this);
    setTextStyle(_name, theme().text.labelSmall);
    QPalette palette = _name->palette();
    palette.setColor(QPalette::WindowText, kSignatureColour);
    _name->setPalette(palette);
    // The same colour as in the palette above, because a style sheet colour takes precedence over
    // the palette. The two and kSignatureColour have to change together.
    _name->setStyleSheet(QStringLiteral("color: #b8c6d9;"));
    row->addWidget(_name);
    row->addStretch(1);
}

// ---- TypedText, LtrText ----

TypedText::TypedText(const QString& text, const TextStyle* style, QWidget* parent)
    : QLabel(parent) {
    styledLabel(this, style);
    setTypedText(text);
}

// Neutral text and the empty string count as left to right.
Qt::LayoutDirection TypedText::directionOf(const QString& text) {
    return text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
}

// Every change of text has to come through here: a plain setText() would leave direction and
// alignment as the previous text needed them. AlignAbsolute is required because Qt otherwise
// mirrors left and right in a right-to-left widget, which would push Arabic text to the left edge.
// The vertical part of the alignment is kept.
void TypedText::setTypedText(const QString& text) {
    setText(text);
    setLayoutDirection(directionOf(text));
    // Align to the text's own start, whatever the interface's direction.
    setAlignment((alignment() & Qt::AlignVertical_Mask) | Qt::AlignAbsolute |
                 (directionOf(text) == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
}

LtrText::LtrText(const QString& text, const TextStyle* style, QWidget* parent) : QLabel(parent) {
    styledLabel(this, style);
    // Fixes the direction whatever the text holds, unlike TypedText, which derives it from the
    // text.
    setLayoutDirection(Qt::LeftToRight);
    setText(text);
}

// ---- PageHeading ----

PageHeading::PageHeading(const QString& title, const QString& subtitle, QWidget* trailing,
                         QWidget* parent)
    : QWidget(parent) {
    _outer = new QVBoxLayout(this);
    _outer->setContentsMargins(0, 0, 0, 24);
    _outer->setSpacing(12);
    _row = new QHBoxLayout;
    _row->setSpacing(16);
    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    _title = plainLabel(title, this);
    _title->setWordWrap(true);
    markHeading(_title, writtenInArabic(title));
    setTextStyle(_title, theme().text.headlineLarge);
    _subtitle = plainLabel(subtitle, this);
    _subtitle->setWordWrap(true);
    setLabelRole(_subtitle, QStringLiteral("muted"));
    _subtitle->setVisible(!subtitle.isEmpty());
    text->addWidget(_title);
    text->addWidget(_subtitle);
    _row->addLayout(text, 1);
    _outer->addLayout(_row);
    // Comes after both layouts are in place, since it places the view into one of them. The width
    // is still provisional here; resizeEvent() arranges again once the real one is known.
    setTrailing(trailing);
}

void PageHeading::setTitle(const QString& title) {
    _title->setText(title);
    // The language is judged again with each title, as a new title may be in another script than
    // the old one.
    markHeading(_title, writtenInArabic(title));
    setAccessibleName(title);
}

void PageHeading::setSubtitle(const QString& subtitle) {
    _subtitle->setText(subtitle);
    _subtitle->setVisible(!subtitle.isEmpty());
}

// The heading takes over the view and deletes the one it replaces. Null leaves the heading without
// one.
void PageHeading::setTrailing(QWidget* view) {
    if (_trailing == view)
        return;
    if (_trailing)
        _trailing->deleteLater();
    _trailing = view;
    if (view)
        view->setParent(this);
    _below = !_below;  // forces arrange() to place the new view
    arrange();
}

// Chooses the title size and the place of the trailing view from the current width. At 700 the
// view sits beside a large title, at 600 below a large title, and at 450 below a medium one.
void PageHeading::arrange() {
    const bool below = width() < 680;
    setTextStyle(_title, width() >= 500 ? theme().text.headlineLarge : theme().text.headlineMedium);
    // The flag is kept current even with nothing to place.
    if (!_trailing) {
        _below = below;
        return;
    }
    // Resizing calls this constantly, so a view already in the right place is left alone. Taking
    // it out and adding it again would invalidate the layout on every step.
    if (below == _below && _trailing->parentWidget() == this &&
        (_row->indexOf(_trailing) >= 0 || _outer->indexOf(_trailing) >= 0))
        return;
    _below = below;
    // Removing a widget from a layout that does not hold it does nothing, so both are cleared
    // without asking which one had it.
    _row->removeWidget(_trailing);
    _outer->removeWidget(_trailing);
    if (below)
        _outer->addWidget(_trailing, 0, Qt::AlignLeading);
    else
        _row->addWidget(_trailing, 0, Qt::AlignTop);
    // setParent() hides a widget, so a view handed over by setTrailing() has to be shown
    // explicitly.
    _trailing->show();
}

void PageHeading::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

// ---- SectionHeading ----

SectionHeading::SectionHeading(const QString& title, const QString& subtitle, QWidget* trailing,
                               QWidget* parent)
    : QWidget(parent), _trailing(trailing) {
    _row = new QHBoxLayout(this);
    _row->setContentsMargins(0, 0, 0, 0);
    _row->setSpacing(12);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    _title = plainLabel(title, this);
    _title->setWordWrap(true);
    markHeading(_title, writtenInArabic(title));
    setTextStyle(_title, theme().text.titleLarge);
    _subtitle = plainLabel(subtitle, this);
    _subtitle->setWordWrap(true);
    setLabelRole(_subtitle, QStringLiteral("muted"));
    text->addWidget(_title);
    text->addWidget(_subtitle);
    _row->addLayout(text, 1);
    // The trailing view must be in the row before setSubtitle() below, because align() can set the
    // alignment only of a widget the row already holds.
    if (trailing)
        _row->addWidget(trailing);
    setSubtitle(subtitle);
}

void SectionHeading::setTitle(const QString& title) {
    _title->setText(title);
    markHeading(_title, writtenInArabic(title));
}

// Also aligns again, since the presence of a subtitle decides where the trailing view sits.
void SectionHeading::setSubtitle(const QString& subtitle) {
    _subtitle->setText(subtitle);
    _subtitle->setVisible(!subtitle.isEmpty());
    align();
}

// With a title alone the trailing view is centred on it; with a subtitle it moves to the top,
// level with the title rather than between the two texts.
void SectionHeading::align() {
    const Qt::Alignment vertical = _subtitle->text().isEmpty() ? Qt::AlignVCenter : Qt::AlignTop;
    if (_trailing)
        _row->setAlignment(_trailing, vertical);
    _row->setAlignment(vertical);
}

// ---- IconTile ----

IconTile::IconTile(ZorvIcon icon, QWidget* parent) : QWidget(parent), _icon(icon) {
    setFixedSize(44, 44);
    // Presses pass through the tile to what lies beneath, so a tile in a clickable row does not
    // swallow them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconTile::setIcon(ZorvIcon icon) {
    _icon = icon;
    update();
}

void IconTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme().scheme.primaryContainer);
    p.drawRoundedRect(QRectF(rect()), 12, 12);
    // The 20-pixel icon starts at 12 and leaves 12 on the far side, which centres it in the 44
    // pixels. A new tile size needs a new rectangle here.
    paintZorvIcon(p, _icon, QRectF(12, 12, 20, 20), theme().scheme.primary);
}

// ---- Avatar ----

Avatar::Avatar(const QString& name, int radius, QWidget* parent)
    : QWidget(parent), _radius(std::max(4, radius)) {
    setFixedSize(2 * _radius, 2 * _radius);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setName(name);
}

// Takes a whole grapheme, not a QChar, so a letter with a combining accent or a surrogate pair is
// not split. An empty name gives a question mark. Upper-casing can lengthen the result: "ß"
// becomes "SS".
QString Avatar::initialOf(const QString& name) {
    if (name.isEmpty())
        return QStringLiteral("?");
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = graphemes.toNextBoundary();
    // toNextBoundary() returns -1 when it finds no boundary; the whole name is used then.
    return name.left(end > 0 ? end : name.size()).toUpper();
}

void Avatar::setName(const QString& name) {
    _initial = initialOf(name);
    update();
}

void Avatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme().scheme.primaryContainer);
    p.drawEllipse(QRectF(rect()));
    QFont f = theme().text.labelLarge.font();
    // The letter scales with the circle but not below 8 pixels: radius 20 gives 19, while radius 4
    // would give 3 and is raised to 8.
    f.setPixelSize(std::max(8, int(_radius * 0.95)));
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(theme().scheme.onPrimaryContainer);
    p.drawText(rect(), Qt::AlignCenter, _initial);
}

// ---- RowAction ----

RowAction::RowAction(const QString& label, QWidget* child, QWidget* parent)
    : QWidget(parent), _child(child) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child);
    setLabel(label);
}

// The name goes to the child as well, so a screen reader that lands on the inner control reads the
// same label. The child may be null.
void RowAction::setLabel(const QString& label) {
    setAccessibleName(label);
    if (_child)
        _child->setAccessibleName(label);
}

// ---- wrapped and literal texts ----

QString wrappedLines(const QFont& font, const QString& text, int width, int maxLines) {
    if (maxLines < 1 || width <= 0) {
        return {};
    }
    QTextLayout layout(text, font);
    QTextOption option;
    // Breaks at words where possible, but splits a word that is wider than the line instead of
    // letting it run over.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before textLength() is read, because it decides how much text the
        // line takes.
        line.setLineWidth(width);
        if (int(lines.size()) == maxLines - 1) {
            // The last line takes the rest of the text, cut where it no longer fits.
            const QString rest = text.mid(line.textStart());
            lines << QFontMetrics(font).elidedText(rest.trimmed(), Qt::ElideRight, width);
            break;
        }
        // Trimming drops the space at which the line was wrapped, which would otherwise shift
        // centred or right-aligned lines.
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines.join(QLatin1Char('\n'));
}

// Qt reads a single ampersand in button and menu texts as a shortcut marker and draws a doubled
// one as one: "Save & close" becomes "Save && close". Apply it once only, as a second pass would
// double the signs again.
QString literalMnemonic(QString text) {
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}
