/*
 * Puts a text on the clipboard from a button and shows a short code as selectable text under a
 * caption. In the button, a click runs copy(), which passes the outcome to showResult(), and a
 * timer later calls showResult() again to bring the label back. CodeDisplay holds a CopyableText
 * and must refresh its spoken label and font size whenever the code changes, which setCode() does
 * in one go.
 */
#include "app/widgets.h"
#include "app/widgets_internal.h"

#include "app/l10n/text_pair.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QClipboard>
#include <QPainter>

#include <cmath>

using namespace zorv::widgets_detail;

// ---- CopyButton ----

CopyButton::CopyButton(const QString& textToCopy, const QString& label, QWidget* parent)
    : QPushButton(parent), _textToCopy(textToCopy), _label(label) {
    setProperty("zorvButton", QStringLiteral("outlined"));
    // Sized to its text and icon like the other buttons, whatever column it sits in.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // One timeout per press is enough: it only brings the label back, and a repeating timer would
    // keep resetting the button.
    _back.setSingleShot(true);
    _back.setInterval(resultMs);
    connect(&_back, &QTimer::timeout, this, [this] { showResult(Shown::label); });
    connect(this, &QPushButton::clicked, this, &CopyButton::copy);
    showResult(Shown::label);
}

// While a copy result is on show, the new label is only stored. The timer's later call to
// showResult() picks it up, so the result is not cut short.
void CopyButton::setLabel(const QString& label) {
    _label = label;
    if (_shown == Shown::label) {
        showResult(Shown::label);
    }
}

void CopyButton::setClipboardWriterForTests(std::function<bool(const QString&)> writer) {
    _writer = std::move(writer);
}

// With a writer set, the system clipboard is not touched. If there is neither a writer nor a
// clipboard, ok stays false and the failure text appears.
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

// Text, icon and accessible name are all rebuilt from the state, so calling this again with the
// same state refreshes them for a new language or theme colour. Only results are announced; the
// timed return to the label stays silent.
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

// The icon is a pixmap with its colour baked in and the result texts depend on the language, so
// both must be made again here.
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

// The name is a copy taken at the time of the call. After a later setText() this has to be called
// again, as CodeDisplay::setCode() does.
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
    // The code's own width must not set a minimum for the column. Otherwise the widget could not
    // get narrower than the text, and fit() would have nothing to shrink to.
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

