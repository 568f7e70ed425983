/*
 * Draws the small status views of the interface: a pill with a dot, a boxed notice, and centred
 * state views with a mark, title, message and optional button. Colours hang on a tone that is
 * looked up again at each paint, so a change of tone needs a repaint rather than a rebuild. Pill
 * and notice both derive an effective tone, where an explicit tone wins over their boolean, and
 * their setters end in a refresh. The empty, loading and error views fill the shared state view
 * through its setters, and the last two also rewrite their texts when the layout direction
 * changes.
 */
#include "app/widgets.h"
#include "app/widgets_internal.h"

#include "app/l10n/text_pair.h"

#include <QBoxLayout>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <cmath>

namespace {

using namespace zorv::widgets_detail;

// The tile of the state views: a tone's background with the mark in the middle.
class StateMark : public QWidget {
public:
    StateMark(ZorvTone tone, QWidget* parent) : QWidget(parent), _tone(tone) {
        setFixedSize(56, 56);
    }

protected:
    // Paints the tile alone. The icon or spinner is a child widget in the tile's layout, and Qt
    // paints children after their parent, so it lands on top.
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
    // The pill is both parent and source of the tone. As its child the dot is destroyed with the
    // pill, which keeps the raw pointer valid for the dot's whole life.
    explicit PillDot(StatusPill* pill) : QWidget(pill), _pill(pill) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Asked at paint time instead of being stored, so the dot cannot disagree with the pill
        // after setTone() or setPositive().
        const ZorvTone tone = _pill->effectiveTone();
        const QColor fg = ZorvColors::of(this).tone(tone).foreground;
        if (tone == ZorvTone::neutral) {
            p.setPen(QPen(fg, 1.5));
            p.setBrush(Qt::NoBrush);
            // Half the pen width is taken off each side because a stroke is centred on its path: a
            // path 6.5 wide plus 1.5 of pen fills the 8 pixels exactly, without clipping.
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

using namespace zorv::widgets_detail;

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
    // Comes last because refresh() writes to _label, which must exist by then.
    refresh();
}

void StatusPill::setLabel(const QString& label) {
    _label->setText(label);
}

void StatusPill::setPositive(bool positive) {
    _positive = positive;
    refresh();
}

// An empty optional hands the choice back to the positive flag, which is kept even while an
// explicit tone hides it.
void StatusPill::setTone(std::optional<ZorvTone> tone) {
    _tone = tone;
    refresh();
}

// The explicit tone wins; otherwise positive gives success and its absence gives neutral, not
// danger. A pill with positive true and tone warning is therefore a warning.
ZorvTone StatusPill::effectiveTone() const {
    return _tone ? *_tone : _positive ? ZorvTone::success : ZorvTone::neutral;
}

// The label keeps its tone as set state and has to be told, while the background and the dot read
// the tone when painting and need only the update.
void StatusPill::refresh() {
    setLabelTone(_label, effectiveTone());
    update();
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ToneColors tone = ZorvColors::of(this).tone(effectiveTone());
    // The half-pixel inset centres a one-pixel outline on whole pixels, so it stays sharp and
    // inside the widget. At a height of 24 the shape is 23 high and its corner radius 11.5, which
    // makes the ends full half circles.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(tone.background);
    // The outline appears in high contrast only, where the background tint alone may not set the
    // pill apart.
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
    // The icon gets a callback for its colour, not a fixed colour, so it follows the effective
    // tone and the theme in force when it is asked.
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
    // Passes false so that building a notice is not announced as a change. It needs _icon and
    // _message, hence its place at the end.
    refresh(false);
}

// Setting the same text again returns early, which spares a screen reader a repeated announcement.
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

// The notice takes charge of the action: a replaced one is deleted, and null just removes it. The
// early return matters, since passing the current action again would otherwise schedule the very
// widget being kept for deletion.
void InlineNotice::setAction(QWidget* action) {
    if (_action == action) {
        return;
    }
    if (_action) {
        // Deletion waits for the event loop, so the action may be replaced from inside its own
        // click handler.
        _action->deleteLater();
    }
    _action = action;
    if (action) {
        _column->addWidget(action, 0, Qt::AlignLeading);
    }
}

// Same precedence as in the pill, but the flag chooses between danger and info.
ZorvTone InlineNotice::effectiveTone() const {
    return _tone ? *_tone : _error ? ZorvTone::danger : ZorvTone::info;
}

// Brings icon, accessible name and painting in line with the current state. The setters pass true
// so the change is also announced; the constructor does not.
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
    // Outside high contrast the border is the foreground at 30 percent opacity; in high contrast
    // it is the full foreground.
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
    // An empty message would still take its line and the 12-pixel spacing, so it stays hidden
    // until setMessage() gets some text.
    _message->hide();
    _column->addWidget(_mark, 0, Qt::AlignHCenter);
    _column->addWidget(_title);
    _column->addWidget(_message);
    if (inPane) {
        // The holder lets the pane fill the available width while the body stays centred inside it
        // at its own limit.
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

// The icon view is created on first use, so a view that puts a widget in the mark instead never
// carries an unused icon.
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

// Replaces the button under the same ownership rules as the notice's action: the old one is
// deleted from the event loop, and null leaves no button.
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

// The member hides the free function of the same name, so the leading colons are needed to reach
// that one.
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
        // Eight degrees per 16 ms tick makes 45 ticks a turn, about 0.72 seconds. The modulo keeps
        // the angle within 0 to 352.
        _angle = (_angle + 8) % 360;
        update();
    });
}

void Spinner::setColor(const QColor& color) {
    _color = color;
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 3-pixel pen reaches 1.5 pixels beyond the path, so an inset of 2 keeps the ring inside
    // the widget.
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    // An invalid colour means none was set: track and arc then come from the theme. A set colour
    // serves both, at a quarter of its opacity for the track.
    QColor track = _color.isValid() ? _color : theme().scheme.primaryContainer;
    if (_color.isValid())
        track.setAlphaF(0.25);
    p.setPen(QPen(track, 3));
    p.drawEllipse(r);
    p.setPen(QPen(_color.isValid() ? _color : theme().scheme.primary, 3, Qt::SolidLine,
                  Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise. The negated start makes
    // the 100-degree arc turn clockwise as _angle grows.
    p.drawArc(r, -_angle * 16, 100 * 16);
}

// The timer runs only between show and hide, so a hidden spinner causes no wake-ups.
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

// The language is read from the widget, so a change of layout direction calls for the title to be
// written again, and then announced.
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
        // Calling an empty std::function throws, so a view built without a callback has to be
        // checked for here.
        if (_onRetry) {
            _onRetry();
        }
    });
    setButton(_retry);
    // Needs _retry, whose text and icon it sets, so it follows the button's creation.
    retranslate();
}

void ErrorState::setErrorTitle(const QString& title) {
    _givenTitle = title;
    retranslate();
}

// Only a missing title falls back to the translated default; a given title is shown as it is in
// both languages. The retry button is rewritten each time.
void ErrorState::retranslate() {
    const bool ar = isArabic(this);
    setTitle(_givenTitle.isEmpty() ? zorv::tr(ar, "Couldn’t load this", "تعذّر تحميل هذا المحتوى")
                                   : _givenTitle);
    _retry->setText(zorv::tr(ar, "Try again", "أعد المحاولة"));
    _retry->setIcon(zorvIcon(ZorvIcon::refresh, theme().scheme.primary, 18));
}

void ErrorState::changeEvent(QEvent* event) {
    // A style change matters too, because the refresh icon is made with the theme's primary colour
    // and would keep the old one.
    if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::StyleChange) {
        retranslate();
    }
    StateView::changeEvent(event);
}

