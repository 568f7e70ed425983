/*
 * Shows a session's state around the shared picture: a header with running time, a connection dot,
 * cards floating over the picture, a cover for when the peer's picture is not coming, and a column
 * of banners. State flows one way, from the SessionModel through refresh() into texts and
 * visibility; clicks go back through SessionViewState or straight to the model. Cards and banners
 * make each label and button on first use and find it again by a "kind/name" key, so the order of
 * first calls fixes the layout. File offers are the exception, matched to the model by id on each
 * refresh.
 */
#include "app/session_notices.h"
#include "app/grant_guard.h"

#include "app/session_files_view.h"

#include "app/clock.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/session_model.h"
#include "app/session_status.h"
#include "app/session_tools.h"
#include "app/session_view.h"
#include "app/widgets.h"

#include <QBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTextDocument>
#include <QToolButton>

namespace zorv {

namespace {

// The alpha of 225 out of 255 is about 0.88, which the call chip's own style sheet in the
// StageNotices constructor repeats with the same colour. Change both together, or the chip and the
// cards will differ over the picture.
const QColor kCardColor(16, 22, 32, 225);
const QColor kWhite(255, 255, 255);

// Styles only the labels and buttons inside a card; the rounded background is painted by
// StageNoticeCard::paintEvent. The filled="true" rule matches the dynamic property that
// StageNotices::button() sets, so the property name and this selector have to stay in step.
const char* kCardStyle =
    "QLabel { color: white; background: transparent; }"
    "QPushButton { color: white; background: rgba(255,255,255,0.14); border: none;"
    " border-radius: 16px; padding: 6px 14px; min-height: 20px; }"
    "QPushButton:hover { background: rgba(255,255,255,0.22); }"
    "QPushButton[filled=\"true\"] { background: white; color: #101620; }"
    "QPushButton:disabled { color: rgba(255,255,255,0.6); background: rgba(255,255,255,0.10); }"
    "QToolButton { background: transparent; border: none; }";

// The fallback wording is lower case because it also lands in the middle of a sentence, as in
// "Read this code to the other person". SessionBanners::refresh passes a capitalised one of its
// own.
QString fallbackPeer(const SessionModel& s, bool arabic) {
    return peerLabel(s.peerName(), zorv::tr(arabic, "the other person", "الطرف الآخر"));
}

}  // namespace

// Qt tooltips guess whether a string is rich text, so a peer name such as "<b>Ann</b>" would be
// drawn as markup. Text that could be taken for markup is escaped here and shows literally;
// everything else passes through unchanged.
QString plainToolTip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

// ---- SessionElapsedLabel ----

SessionElapsedLabel::SessionElapsedLabel(QWidget* parent) : QLabel(parent) {
    // Status text is drawn literally, so markup characters in it are not interpreted by the label.
    setTextFormat(Qt::PlainText);
    // The ignored horizontal policy keeps the text's length from driving the layout. render() cuts
    // the text to the width the label is given; if the text also set that width, a long status
    // could push its neighbours aside.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

SessionElapsedLabel::~SessionElapsedLabel() = default;

// Takes a new label and start time. The timer is touched only when a start time appears or
// disappears: on appearing, tick() draws and starts the chain of one-second updates; on
// disappearing, the timer is dropped and the label alone is drawn once. Swapping one start time
// for another just redraws, and the running timer picks up the new value.
void SessionElapsedLabel::setFields(const QString& label, std::optional<std::int64_t> startedAt) {
    // Has to be worked out before _startedAt is overwritten, since it compares the old state with
    // the new one.
    const bool restart = startedAt.has_value() != _startedAt.has_value();
    _label = label;
    _startedAt = startedAt;
    if (restart) {
        _timer.reset();
        if (_startedAt) {
            tick();
            return;
        }
    }
    render();
}

// Draws, then arms a timer that calls tick() again after a second, so the chain runs until
// setFields() resets _timer. The QPointer turns null when the label is destroyed, so a late
// callback does nothing.
void SessionElapsedLabel::tick() {
    render();
    QPointer<SessionElapsedLabel> self = this;
    _timer = Clock::current().startTimer(1000, [self] {
        if (self) {
            self->tick();
        }
    });
}

QString SessionElapsedLabel::fullText() const {
    if (!_startedAt) {
        return _label;
    }
    // The elapsed time is taken afresh from the wall clock at every draw instead of counting
    // ticks, so late or skipped ticks do not add up to an error.
    return _label + QStringLiteral(" · ") + SessionElapsed::format(wallNowMs() - *_startedAt);
}

void SessionElapsedLabel::render() {
    const QString full = fullText();
    // Before the first layout the width can be tiny, so at least 40 pixels' worth of text is kept.
    // The tooltip set next carries the uncut text.
    setText(fontMetrics().elidedText(full, Qt::ElideRight, std::max(width(), 40)));
    setToolTip(plainToolTip(full));
    Q_EMIT rendered();
}

// ---- connection indicator ----

ConnectionDot::ConnectionDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(9, 9);
}

void ConnectionDot::setColor(QColor color) {
    // Repaints only on a real change, so frequent refreshes with the same quality cost nothing.
    if (color != _color) {
        _color = color;
        update();
    }
}

void ConnectionDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_color);
    p.drawEllipse(rect());
}

ConnectionIndicator::ConnectionIndicator(bool onDark, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("connectionStatus"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    _dot = new ConnectionDot(this);
    _peer = plainLabel({}, this);
    _peer->setObjectName(QStringLiteral("connectionPeer"));
    // This limit and the eliding width in refresh() are both 125. If only one is changed, the name
    // is either clipped without an ellipsis or cut shorter than the space allows.
    _peer->setMaximumWidth(125);
    _word = plainLabel({}, this);
    _word->setObjectName(QStringLiteral("connectionWord"));
    setTextStyle(_word, ZorvDesign::current().text.labelSmall);
    if (onDark) {
        _peer->setStyleSheet(QStringLiteral("color: white;"));
        _word->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.72);"));
    } else {
        setLabelRole(_word, QStringLiteral("muted"));
    }
    row->addWidget(_dot);
    row->addWidget(_peer);
    row->addWidget(_word);
}

// A lost connection is decided first, so an old quality value cannot colour the dot while
// disconnected. Amber stands for both "not connected" and "fair"; "poor" is orange; any other
// value, including one not known here, ends up green.
QColor ConnectionIndicator::dotColor(const SessionModel& s) {
    if (!s.connected()) {
        return QColor(0xF5, 0xA6, 0x23);
    }
    const auto q = s.connectionQuality();
    if (q == "fair") {
        return QColor(0xF5, 0xA6, 0x23);
    }
    if (q == "poor") {
        return QColor(0xF0, 0x5A, 0x28);
    }
    return QColor(0x2E, 0xB8, 0x5C);
}

void ConnectionIndicator::refresh(const SessionModel& s, bool showPeer, bool arabic) {
    _dot->setColor(dotColor(s));
    // With showPeer false the old name stays in the hidden label; it is rewritten the next time
    // the label is shown.
    _peer->setVisible(showPeer);
    if (showPeer) {
        const QString name = s.peerName() ? QString::fromStdString(*s.peerName())
                                          : zorv::tr(arabic, "Remote device", "الجهاز البعيد");
        _peer->setText(_peer->fontMetrics().elidedText(name, Qt::ElideRight, 125));
    }
    _word->setText(connectionWord(s.connectionQuality(), arabic));
    setToolTip(plainToolTip(connectionTooltip(s.connectionQuality(), s.roundTripMs(), arabic)));
}

// ---- end button and header ----

SessionEndButton::SessionEndButton(SessionViewState* state, QWidget* parent)
    : QPushButton(parent), _state(state) {
    setObjectName(QStringLiteral("endButton"));
    setProperty("zorvButton", QStringLiteral("destructive"));
    setMinimumSize(48, 44);
    connect(this, &QPushButton::clicked, this, [this] {
        // The ending flag swallows a second click while an end is already under way; refresh()
        // also disables the button then, but only once it runs. The work handed to run() captures
        // the view state and not this button, so it does not rely on the button still existing.
        if (_state && !_state->ending) {
            SessionViewState* st = _state;
            st->run([st] { return st->endOrClose(); }, "end or close");
        }
    });
    followTextScale();
    onTextScaleChange(this, [this] { followTextScale(); });
    refresh();
}

// Runs once at construction and again on each text scale change. The size is capped by
// kMaxTextScale, and the style sheet is replaced only when the resulting size differs, because
// setting one makes Qt restyle the button.
void SessionEndButton::followTextScale() {
    const TextStyle style = ZorvDesign::current().text.labelLarge.scaledBySystem(kMaxTextScale);
    if (style.size != _textSize) {
        _textSize = style.size;
        setStyleSheet(QStringLiteral("QPushButton { %1 }").arg(style.css()));
    }
}

void SessionEndButton::refresh() {
    if (!_state) {
        return;
    }
    const bool arabic = _state->inputs().arabic;
    SessionModel* s = _state->session();
    // Having no session counts as finished, so the button then offers "Close" instead of "End
    // session". The click handler is the same for both; endOrClose() is what it runs either way.
    const bool terminal = !s || s->terminal();
    setText(terminal ? zorv::tr(arabic, "Close", "إغلاق")
                     : zorv::tr(arabic, "End session", "إنهاء الجلسة"));
    setIcon(terminal ? zorvIcon(ZorvIcon::close, Qt::white, 18)
                     : toolIcon(ToolGlyph::hangUp, Qt::white, 18));
    setEnabled(!_state->ending);
}

SessionHeader::SessionHeader(SessionViewState* state, QWidget* parent)
    : QFrame(parent), _state(state) {
    setObjectName(QStringLiteral("sessionHeaderBar"));
    setAutoFillBackground(true);
    setFrameShape(QFrame::NoFrame);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(18, 10, 18, 10);
    row->setSpacing(12);
    row->addWidget(new Brand(true, false, this));
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    _title = plainLabel({}, this);
    _title->setObjectName(QStringLiteral("sessionTitle"));
    // As with the elapsed label, a long name must not widen the column and squeeze the end button;
    // refresh() elides the name to the width it gets.
    _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextStyle(_title, ZorvDesign::current().text.titleMedium);
    _elapsed = new SessionElapsedLabel(this);
    _elapsed->setObjectName(QStringLiteral("sessionElapsed"));
    setLabelRole(_elapsed, QStringLiteral("muted"));
    column->addWidget(_title);
    column->addWidget(_elapsed);
    row->addLayout(column, 1);
    _end = new SessionEndButton(state, this);
    row->addWidget(_end);
    outer->addLayout(row);
    outer->addWidget(new Divider(this));
    refresh();
}

void SessionHeader::refresh() {
    if (!_state) {
        return;
    }
    const bool arabic = _state->inputs().arabic;
    SessionModel* s = _state->session();
    const QString title = s && s->peerName() ? QString::fromStdString(*s->peerName())
                                             : zorv::tr(arabic, "Support session", "جلسة دعم");
    // At least 80 pixels are assumed, so a refresh before the first layout, when the width is not
    // settled, still leaves part of the name. The full name goes into the tooltip.
    _title->setText(
        _title->fontMetrics().elidedText(title, Qt::ElideRight, std::max(_title->width(), 80)));
    _title->setToolTip(plainToolTip(title));
    if (s) {
        // A finished session passes no start time, which makes SessionElapsedLabel drop its timer
        // and show the status without a running clock.
        _elapsed->setFields(s->statusText(arabic), s->terminal() ? std::nullopt : s->connectedAt());
    } else {
        _elapsed->setFields(localizedState("Ended", arabic), std::nullopt);
    }
    // The end button is hidden only while an existing session waits for consent. Without a session
    // it stays visible, as "Close".
    _end->setVisible(!(s && s->consentPending()));
    _end->refresh();
}

// ---- stage notices ----

StageNoticeCard::StageNoticeCard(const QString& kind, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("notice-") + kind);
    setStyleSheet(QString::fromLatin1(kCardStyle));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 10, 12);
    row->setSpacing(8);
    _body = new QVBoxLayout;
    _body->setSpacing(8);
    row->addLayout(_body, 1);
    _close = new QToolButton(this);
    _close->setObjectName(QStringLiteral("dismiss"));
    _close->setIcon(zorvIcon(ZorvIcon::close, kWhite, 18));
    _close->setAutoRaise(true);
    _close->hide();
    row->addWidget(_close, 0, Qt::AlignTop);
    // Connected once, and _onDismiss is looked up at click time. That lets setDismiss() swap the
    // callback on every refresh without piling up connections that would all fire on one click.
    connect(_close, &QToolButton::clicked, this, [this] {
        if (_onDismiss) {
            _onDismiss();
        }
    });
}

// An empty callback hides the close button, so a card for which this is not called, such as
// "displayNotice", cannot be dismissed by the user.
void StageNoticeCard::setDismiss(std::function<void()> onDismiss, bool arabic) {
    _onDismiss = std::move(onDismiss);
    _close->setVisible(bool(_onDismiss));
    _close->setToolTip(zorv::tr(arabic, "Close", "إغلاق"));
}

void StageNoticeCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kCardColor);
    p.drawRoundedRect(QRectF(rect()), 18, 18);
}

// The order here is the order of the cards from top to bottom, as the constructor adds one entry
// per kind to the column. A new kind gets a plain StageNoticeCard unless the constructor branches
// on it, and stays hidden until refresh() sets a visibility for it.
const QStringList& StageNotices::kinds() {
    static const QStringList k{"clipboard",    "incomingCall", "call",          "callNotice",
                               "securityCode", "fileOffers",   "displayDenied", "controlDenied",
                               "error",        "link",         "displayNotice", "recordingRequest",
                               "recording",    "drawing"};
    return k;
}

// Returns the label of that name in a card, making it at the end of the card's body on the first
// call. The kind must be one whose entry is a StageNoticeCard: "clipboard", "call" and
// "fileOffers" hold other widgets, and the unchecked cast would be wrong for them. An unknown kind
// makes at() throw.
QLabel* StageNotices::text(const QString& kind, const char* name) {
    const QString key = kind + u'/' + QString::fromLatin1(name);
    if (auto it = _parts.find(key); it != _parts.end()) {
        return static_cast<QLabel*>(it->second);
    }
    auto* card = static_cast<StageNoticeCard*>(_entries.at(kind));
    QLabel* label = plainLabel({}, card);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    card->body()->addWidget(label);
    _parts[key] = label;
    return label;
}

// Finds or makes a button, under the same rule on kinds as text(). All buttons of a card share one
// row, made with the first of them; its leading stretch pushes them to the end side. The filled
// argument counts only on the call that creates the button.
QPushButton* StageNotices::button(const QString& kind, const char* name, bool filled) {
    const QString key = kind + u'/' + QString::fromLatin1(name);
    if (auto it = _parts.find(key); it != _parts.end()) {
        return static_cast<QPushButton*>(it->second);
    }
    auto* card = static_cast<StageNoticeCard*>(_entries.at(kind));
    // The map holds widgets and a layout is not one, so the row is remembered through its holder
    // widget and the layout is fetched from that. The "#" keeps this key apart from the button and
    // label names.
    const QString rowKey = kind + QStringLiteral("/#row");
    QHBoxLayout* row;
    if (auto it = _parts.find(rowKey); it != _parts.end()) {
        row = static_cast<QHBoxLayout*>(static_cast<QWidget*>(it->second)->layout());
    } else {
        auto* holder = new QWidget(card);
        row = new QHBoxLayout(holder);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addStretch(1);
        card->body()->addWidget(holder);
        _parts[rowKey] = holder;
    }
    auto* b = new QPushButton(card);
    b->setObjectName(QString::fromLatin1(name));
    // Set before the button is first shown. The card's style sheet selects on this property, and
    // Qt does not restyle a widget by itself when a dynamic property changes later.
    b->setProperty("filled", filled);
    row->addWidget(b);
    _parts[key] = b;
    return b;
}

StageNotices::StageNotices(SessionViewState* state, QWidget* parent)
    : QWidget(parent), _state(state) {
    setObjectName(QStringLiteral("stageNotices"));
    setAttribute(Qt::WA_TranslucentBackground);
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(8);
    for (const QString& kind : kinds()) {
        QWidget* w;
        if (kind == u"clipboard") {
            auto* b = new QPushButton(this);
            b->setObjectName(QStringLiteral("notice-clipboard"));
            b->setIcon(toolIcon(ToolGlyph::paste, QColor(0x10, 0x16, 0x20)));
            b->setStyleSheet(
                QStringLiteral("QPushButton { background: #E3ECF7; color: #101620; border: none;"
                               " border-radius: 18px; padding: 8px 16px; }"));
            connect(b, &QPushButton::clicked, this, [this] {
                if (SessionViewState* st = _state) {
                    st->run([st] { return st->openClipboard(); }, "clipboard tools");
                }
            });
            _column->addWidget(b, 0, Qt::AlignHCenter);
            w = b;
        } else if (kind == u"call") {
            auto* chip = new QLabel(this);
            chip->setObjectName(QStringLiteral("notice-call"));
            chip->setTextFormat(Qt::PlainText);
            chip->setStyleSheet(QStringLiteral(
                "QLabel { background: rgba(16,22,32,0.88); color: white; border-radius: 14px;"
                " padding: 6px 14px; }"));
            _column->addWidget(chip, 0, Qt::AlignHCenter);
            w = chip;
        } else if (kind == u"fileOffers") {
            // One card per waiting offer, made in `refresh`.
            auto* offers = new QWidget(this);
            offers->setObjectName(QStringLiteral("notice-fileOffers"));
            auto* list = new QVBoxLayout(offers);
            list->setContentsMargins(0, 0, 0, 0);
            list->setSpacing(8);
            _column->addWidget(offers);
            w = offers;
        } else {
            auto* card = new StageNoticeCard(kind, this);
            _column->addWidget(card);
            w = card;
        }
        // Every entry starts hidden; the refresh() at the end of the constructor decides what is
        // shown.
        w->hide();
        _entries[kind] = w;
    }
    // Texts first, so each card reads text, then its buttons.
    text(QStringLiteral("incomingCall"), "message");
    text(QStringLiteral("securityCode"), "message");
    {
        // "Reconnecting…" with a small white spinner at its start.
        auto* card = static_cast<StageNoticeCard*>(_entries.at(QStringLiteral("link")));
        QLabel* title = text(QStringLiteral("link"), "title");
        auto* head = new QWidget(card);
        auto* row = new QHBoxLayout(head);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* spinner = new Spinner(16, head);
        spinner->setObjectName(QStringLiteral("spinner"));
        spinner->setColor(Qt::white);
        // text() has just put the title straight into the card's body. It is taken out and placed
        // beside the spinner, and the head row becomes the body's first item. The "link/title" key
        // still finds the label, so refresh() needs no special case for it.
        card->body()->removeWidget(title);
        row->addWidget(spinner, 0, Qt::AlignVCenter);
        row->addWidget(title, 1);
        card->body()->insertWidget(0, head);
        // Kept under its own key so refresh() can hide spinner and title together when the card
        // reports something other than reconnecting. That refresh uses at(), so this has to be
        // stored before the first one runs.
        _parts[QStringLiteral("link/#head")] = head;
    }
    text(QStringLiteral("link"), "message");
    text(QStringLiteral("recordingRequest"), "message");
    text(QStringLiteral("recording"), "message");
    // The parts that act: made once, each reading the session when pressed.
    const auto onClick = [this](QPushButton* b, std::function<void(SessionViewState*)> f) {
        connect(b, &QPushButton::clicked, this, [this, f] {
            if (_state) {
                f(_state);
            }
        });
    };
    onClick(button(QStringLiteral("incomingCall"), "notNow", false),
            [](SessionViewState* st) { st->_answerCall(false); });
    onClick(button(QStringLiteral("incomingCall"), "answer", true),
            [](SessionViewState* st) { st->_answerCall(true); });
    // This call finds the answer button made just above and does not add a second one. Of the call
    // and recording buttons on these cards, the ones that say yes are marked and the ones that
    // decline are not.
    markGrants(button(QStringLiteral("incomingCall"), "answer", true));
    // One button serves several troubles. A reconnect in progress is retried first; otherwise
    // native input is retried if the session can do so. The last branch covers a session that is
    // recovering control but has no native input to retry, a case in which refresh() also shows
    // the button.
    onClick(button(QStringLiteral("link"), "tryNow", false), [](SessionViewState* st) {
        SessionModel* s = st->session();
        if (s->reconnecting()) {
            s->retryNow();
        } else if (s->canRetryNativeInput()) {
            s->retryNativeInput();
        } else {
            s->retryNow();
        }
    });
    onClick(button(QStringLiteral("recordingRequest"), "declineRecording", false),
            [](SessionViewState* st) { st->_answerRecording(false); });
    onClick(button(QStringLiteral("recordingRequest"), "allowRecording", true),
            [](SessionViewState* st) { st->_answerRecording(true); });
    markGrants(button(QStringLiteral("recordingRequest"), "allowRecording", true));
    onClick(button(QStringLiteral("recording"), "stopRecording", false), [](SessionViewState* st) {
        // Only sends the request. The card stays until peerRecording() turns false and a refresh
        // hides it.
        st->session()->send(SessionModel::Json{{"type", "record.stop"}});
    });
    QLabel* code = text(QStringLiteral("securityCode"), "code");
    // Fixed left to right so that the code is laid out the same way in the Arabic interface as in
    // the English one.
    code->setLayoutDirection(Qt::LeftToRight);
    code->setAlignment(Qt::AlignCenter);
    QFont big = ZorvDesign::current().text.headlineMedium.font();
    big.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    code->setFont(big);
    refresh();
}

// Rewrites all cards from the session. Visibility is gathered in a map first and applied in one
// pass near the end, while texts are mostly set even on hidden cards, so a card already has its
// words when it appears. Without a session the whole widget is hidden and the cards are left as
// they were.
void StageNotices::refresh() {
    SessionModel* s = _state ? _state->session() : nullptr;
    if (!s) {
        hide();
        return;
    }
    SessionViewState* st = _state;
    const bool a = st->inputs().arabic;
    const QString peer = fallbackPeer(*s, a);
    std::map<QString, bool> show;
    const auto card = [this](const char* kind) {
        return static_cast<StageNoticeCard*>(_entries.at(QString::fromLatin1(kind)));
    };

    show[QStringLiteral("clipboard")] = s->hasReceived();
    static_cast<QPushButton*>(_entries.at(QStringLiteral("clipboard")))
        ->setText(zorv::tr(a, "Clipboard item received", "تم استلام عنصر حافظة"));

    const std::string phase = s->callPhase();
    show[QStringLiteral("incomingCall")] = phase == "ringing";
    text(QStringLiteral("incomingCall"), "message")
        ->setText(peer +
                  zorv::tr(a,
                           " wants to start a voice call. Your microphone stays off unless you "
                           "answer.",
                           " يريد بدء مكالمة صوتية. يبقى ميكروفونك متوقفًا ما لم تردّ."));
    button(QStringLiteral("incomingCall"), "notNow", false)
        ->setText(zorv::tr(a, "Not now", "ليس الآن"));
    button(QStringLiteral("incomingCall"), "answer", true)->setText(zorv::tr(a, "Answer", "رد"));

    // The "ringing" phase belongs to the incomingCall card, so the chip and that card are not
    // shown together. The user's own mute takes precedence over the call status in the chip's
    // text.
    show[QStringLiteral("call")] = phase == "calling" || phase == "active";
    static_cast<QLabel*>(_entries.at(QStringLiteral("call")))
        ->setText(s->micMuted() ? zorv::tr(a, "You are muted", "الميكروفون مكتوم")
                                : callStatusText(phase, s->peerMuted(), s->peerName(), a));

    const auto notice = s->callNoticeKind();
    show[QStringLiteral("callNotice")] = notice.has_value();
    if (notice) {
        text(QStringLiteral("callNotice"), "message")
            ->setText(callNoticeText(*notice, s->peerName(), a));
    }
    // Set on every refresh, even with no notice, so the close button's tooltip follows the current
    // language. setDismiss() replaces the earlier callback.
    card("callNotice")->setDismiss([st] { st->session()->dismissCallNotice(); }, a);

    const auto securityCode = s->securityCode();
    // The code shows while a control request is pending, or while the session is connected but has
    // no picture yet. For example, connected with a video width of 0 shows it; when the width
    // becomes 1920 it goes away, unless a control request is pending.
    show[QStringLiteral("securityCode")] =
        securityCode && (s->controlRequestPending() || (s->connected() && s->videoWidth() <= 0));
    text(QStringLiteral("securityCode"), "message")
        ->setText(zorv::tr(a, "Read this code to ", "اقرأ هذا الرمز على ") + peer);
    QLabel* code = text(QStringLiteral("securityCode"), "code");
    code->setText(QString::fromStdString(securityCode.value_or(std::string())));
    code->setAccessibleName(zorv::tr(a, "Security code", "رمز الأمان"));

    show[QStringLiteral("fileOffers")] = refreshOffers();

    show[QStringLiteral("displayDenied")] = s->displayRequestDenied();
    text(QStringLiteral("displayDenied"), "message")
        ->setText(peer + zorv::tr(a, " did not allow seeing other screens.",
                                  " لم يسمح برؤية الشاشات الأخرى."));
    card("displayDenied")->setDismiss([st] { st->session()->clearDisplayRequestDenied(); }, a);

    show[QStringLiteral("controlDenied")] = s->controlRequestDenied();
    text(QStringLiteral("controlDenied"), "message")
        ->setText(peer + zorv::tr(a, " did not allow control.", " لم يسمح بالتحكم."));
    card("controlDenied")->setDismiss([st] { st->session()->clearControlRequestDenied(); }, a);

    const auto error = s->lastError();
    show[QStringLiteral("error")] = error.has_value();
    // The text is written only when there is an error to describe. Otherwise the old words remain
    // in a card that is about to be hidden.
    if (error) {
        text(QStringLiteral("error"), "message")->setText(errorText(*error, a));
    }
    card("error")->setDismiss([st] { st->session()->clearLastError(); }, a);

    // The link state: at most one card.
    QLabel* linkTitle = text(QStringLiteral("link"), "title");
    QLabel* linkLines = text(QStringLiteral("link"), "message");
    QPushButton* tryNow = button(QStringLiteral("link"), "tryNow", false);
    tryNow->setText(zorv::tr(a, "Try now", "حاول الآن"));
    QWidget* linkHead = _parts.at(QStringLiteral("link/#head"));
    // The branches below run from most to least urgent and the first match wins: reconnecting,
    // then input trouble, then any other unconnected state. A connected session with none of these
    // leaves link false and hides the card. Each branch sets the head, alignment and button
    // visibility, because the previous state's settings persist in the shared widgets.
    bool link = true;
    if (s->reconnecting()) {
        linkHead->setVisible(true);
        linkTitle->setText(zorv::tr(a, "Reconnecting…", "جارٍ إعادة الاتصال…"));
        QFont bold = linkTitle->font();
        bold.setBold(true);
        linkTitle->setFont(bold);
        linkLines->setText(reconnectLines(s->connected(), s->recoveringControl(), s->control(),
                                          s->locksOnEnd(), s->reconnectTimeLeftMs(), a)
                               .join(u'\n'));
        linkLines->setAlignment(Qt::AlignLeading);
        tryNow->setVisible(true);
    } else if (s->desktopAvailable() != false && (s->recoveringControl() || s->inputIssue())) {
        linkHead->setVisible(false);
        linkLines->setText(inputStatusText(s->inputIssue(), a));
        linkLines->setAlignment(Qt::AlignLeading);
        // The button is offered only when a press has something to retry, matching the cases its
        // click handler tells apart.
        tryNow->setVisible(s->recoveringControl() || s->canRetryNativeInput());
    } else if (!s->connected()) {
        linkHead->setVisible(false);
        linkLines->setText(s->statusText(a));
        linkLines->setAlignment(Qt::AlignCenter);
        tryNow->setVisible(false);
    } else {
        link = false;
    }
    show[QStringLiteral("link")] = link;
    // The object name follows the state, so a lookup by "notice-link" fails while reconnecting.
    // The key in _entries stays "link" throughout, and entry() and shownKinds() work by that key.
    card("link")->setObjectName(s->reconnecting() ? QStringLiteral("notice-reconnect")
                                                  : QStringLiteral("notice-link"));

    const auto displayNotice = s->displayNotice();
    show[QStringLiteral("displayNotice")] = displayNotice.has_value();
    if (displayNotice) {
        text(QStringLiteral("displayNotice"), "message")->setText(errorText(*displayNotice, a));
    }

    show[QStringLiteral("recordingRequest")] = s->recordingConsentAsked();
    text(QStringLiteral("recordingRequest"), "message")
        ->setText(zorv::tr(a, "The other person would like to record this shared screen.",
                           "يود الطرف الآخر تسجيل هذه الشاشة المشتركة."));
    button(QStringLiteral("recordingRequest"), "declineRecording", false)
        ->setText(zorv::tr(a, "Decline recording", "رفض التسجيل"));
    button(QStringLiteral("recordingRequest"), "allowRecording", true)
        ->setText(zorv::tr(a, "Allow recording", "السماح بالتسجيل"));

    show[QStringLiteral("recording")] = s->peerRecording();
    text(QStringLiteral("recording"), "message")
        ->setText(QStringLiteral("● ") +
                  zorv::tr(a, "This screen is being recorded.", "يتم تسجيل هذه الشاشة."));
    button(QStringLiteral("recording"), "stopRecording", false)
        ->setText(zorv::tr(a, "Stop recording", "إيقاف التسجيل"));

    // Shown when drawing is on here or the peer's guide is visible. If both hold, the text about
    // the guide wins.
    show[QStringLiteral("drawing")] = st->drawing || s->peerGuideVisible();
    QLabel* drawing = text(QStringLiteral("drawing"), "message");
    drawing->setAlignment(Qt::AlignCenter);
    drawing->setText(
        s->peerGuideVisible()
            ? zorv::tr(a, "They see your marks over any app on their iPhone. Draw to point.",
                       "يرى علاماتك فوق أي تطبيق على iPhone لديه. ارسم للإشارة.")
            : zorv::tr(a, "Drawing is on. Your marks are visible to both of you.",
                       "الرسم مفعّل. علاماتك مرئية لكليكما."));

    bool any = false;
    for (const QString& kind : kinds()) {
        // A kind that nothing above has set reads as false from the map and stays hidden.
        const bool visible = show[kind];
        _entries.at(kind)->setVisible(visible);
        any = any || visible;
    }
    // With no card to show, the container is hidden too, so an empty widget does not lie over the
    // picture and take its clicks.
    setVisible(any);
    // The live regions: each said once when it appears or its words change.
    for (const auto& [kind, part] : {std::pair{"incomingCall", "message"},
                                     std::pair{"callNotice", "message"},
                                     std::pair{"displayNotice", "message"}}) {
        QLabel* label = text(QString::fromLatin1(kind), part);
        announceLive(label, label->text(), show[QString::fromLatin1(kind)]);
    }
    // Tied to reconnecting and not just to the link card, because in the card's other states the
    // title is hidden and still holds old words.
    announceLive(linkTitle, linkTitle->text(), link && s->reconnecting());
    // New words can wrap to a different height. adjustSize() keeps the top left corner where it
    // is, so a stack anchored at the bottom needs place() again to return to its offset.
    if (any) {
        adjustSize();
    }
}

// Matches the offer cards to the current offers by id, and answers whether there are any. Cards in
// use are moved from _offers to kept, so whatever remains in _offers has gone. For example, with
// cards a and b and offers b and c, b is reused at position 0, c is made at position 1 and a is
// retired. Offer ids must be unique: a repeated id would not find its card a second time.
bool StageNotices::refreshOffers() {
    SessionViewState* st = _state;
    QWidget* holder = _entries.at(QStringLiteral("fileOffers"));
    auto* list = static_cast<QVBoxLayout*>(holder->layout());
    std::map<std::string, StageNoticeCard*> kept;
    int position = 0;
    for (const auto& row : st->_offeredFiles()) {
        StageNoticeCard* card;
        FileOfferBody* body;
        if (auto it = _offers.find(row.id); it != _offers.end()) {
            card = it->second;
            _offers.erase(it);
            body = card->findChild<FileOfferBody*>();
        } else {
            card = new StageNoticeCard(QStringLiteral("fileOffer"), holder);
            // The accept callback holds a guarded pointer, so accepting after the view state has
            // gone does nothing.
            QPointer<SessionViewState> state = st;
            body = new FileOfferBody(st->session(), st->inputs().arabic, true,
                                     [state](SessionModel::TransferRow offer) {
                                         if (state) {
                                             state->acceptOffer(std::move(offer));
                                         }
                                     },
                                     card);
            card->body()->addWidget(body);
        }
        // indexOf() gives -1 for a new card, which therefore is always inserted. A card already in
        // its place is left alone, which avoids needless layout work and keeps it steady under the
        // pointer.
        if (list->indexOf(card) != position) {
            list->removeWidget(card);
            list->insertWidget(position, card);
        }
        body->update(row);
        card->show();
        kept[row.id] = card;
        ++position;
    }
    for (auto& [id, gone] : _offers) {
        // Removed from the layout at once, so a retired card takes no space and does not shift
        // positions in the next pass.
        list->removeWidget(gone);
        retireWidget(gone);
    }
    _offers = std::move(kept);
    return !_offers.empty();
}

// Centres the stack in the area, anchored to its top or bottom edge. An area 800 wide gives a
// width of 520 and 140 free on each side; one 400 wide gives 376 with 12 on each side. At 24 or
// narrower nothing is moved or resized.
void StageNotices::place(const QRect& area, bool fromTop, int offset) {
    const int width = std::min(520, area.width() - 24);
    if (width <= 0) {
        return;
    }
    setFixedWidth(width);
    // The width must be fixed first: the texts wrap, so the height depends on it, and the bottom
    // anchor below subtracts that height. In an area 600 high at top 0, a stack 100 high with
    // offset 16 lands at y 484.
    adjustSize();
    const int x = area.left() + (area.width() - width) / 2;
    move(x, fromTop ? area.top() + offset : area.top() + area.height() - offset - height());
    raise();
}

QStringList StageNotices::shownKinds() const {
    QStringList out;
    for (const QString& kind : kinds()) {
        // isHidden() reads the entry's own flag. isVisible() would also be false whenever a parent
        // is not on screen, and the list would come out empty.
        if (!_entries.at(kind)->isHidden()) {
            out << kind;
        }
    }
    return out;
}

// Gives null for an unknown kind, unlike text() and button(), where the lookup throws.
QWidget* StageNotices::entry(const QString& kind) const {
    auto it = _entries.find(kind);
    return it == _entries.end() ? nullptr : it->second;
}

// ---- peer-screen cover ----

PeerScreenCover::PeerScreenCover(SessionViewState* state, QWidget* parent)
    : QWidget(parent), _state(state) {
    setObjectName(QStringLiteral("peerScreenCover"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x07, 0x10, 0x1D));
    setPalette(pal);
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    // The content scrolls, so long or enlarged text stays reachable when the window is small.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area has to be see-through, or its own background would cover the dark colour set
    // in the palette above.
    scroll->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* holder = new QWidget;
    auto* centre = new QHBoxLayout(holder);
    auto* column = new QWidget(holder);
    column->setMaximumWidth(440);
    column->setStyleSheet(QStringLiteral("QLabel { color: white; }"));
    auto* col = new QVBoxLayout(column);
    col->setSpacing(12);
    _icon = new QLabel(column);
    _icon->setAlignment(Qt::AlignCenter);
    _title = plainLabel({}, column);
    _title->setObjectName(QStringLiteral("coverTitle"));
    _title->setWordWrap(true);
    _title->setAlignment(Qt::AlignCenter);
    setTextStyle(_title, ZorvDesign::current().text.titleLarge);
    _body = plainLabel({}, column);
    _body->setObjectName(QStringLiteral("coverBody"));
    _body->setWordWrap(true);
    _body->setAlignment(Qt::AlignCenter);
    // This label's own sheet takes precedence over the column's white label rule, which makes the
    // body dimmer than the title.
    _body->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.72);"));
    _details = new QPushButton(column);
    _details->setObjectName(QStringLiteral("coverDetails"));
    _details->setProperty("zorvButton", QStringLiteral("text"));
    _details->setStyleSheet(QStringLiteral("color: #9CC8FF;"));
    col->addStretch(1);
    col->addWidget(_icon);
    col->addWidget(_title);
    col->addWidget(_body);
    col->addWidget(_details, 0, Qt::AlignHCenter);
    col->addStretch(1);
    centre->addStretch(1);
    centre->addWidget(column, 1);
    centre->addStretch(1);
    scroll->setWidget(holder);
    outer->addWidget(scroll);
    connect(_details, &QPushButton::clicked, this, [this] {
        if (SessionViewState* st = _state) {
            st->run([st] { return st->showDiagnostics(); }, "connection details");
        }
    });
    hide();
}

// Picks the message for a missing picture and returns whether the cover is up. An unavailable
// desktop is checked first and so wins over whatever peerScreen() says. Any screen state other
// than "stopped", "suspended" or "waiting" takes the cover down.
bool PeerScreenCover::refresh() {
    SessionModel* s = _state ? _state->session() : nullptr;
    if (!s) {
        hide();
        return false;
    }
    const bool a = _state->inputs().arabic;
    const auto screen = s->peerScreen();
    const QString peer = fallbackPeer(*s, a);
    // The monitor glyph serves the "stopped" and "waiting" states; the other two covers replace
    // it.
    ToolGlyph glyph = ToolGlyph::monitor;
    if (s->desktopAvailable() == false) {
        glyph = ToolGlyph::flag;
        _title->setText(zorv::tr(a, "Windows sharing paused", "تم إيقاف مشاركة Windows مؤقتًا"));
        _body->setText(
            zorv::tr(a,
                     "Handle any security prompt or unlock Windows on the host PC. Zorv "
                     "resumes when the desktop is available again.",
                     "تعامل مع أي مطالبة أمنية أو افتح قفل Windows على حاسوب المضيف. يستأنف "
                     "Zorv عندما يتاح سطح المكتب مرة أخرى."));
    } else if (screen == "stopped") {
        _title->setText(peer +
                        zorv::tr(a, " is no longer showing their screen", " لم يعد يعرض شاشته"));
        _body->setText(zorv::tr(
            a, "The broadcast on their iPhone or iPad ended. They can start it again from Zorv.",
            "انتهى البث على iPhone أو iPad لديه. يمكنه بدؤه مرة أخرى من Zorv."));
    } else if (screen == "suspended") {
        glyph = ToolGlyph::pan;
        _title->setText(zorv::tr(a, "The picture from ", "الصورة من ") + peer +
                        zorv::tr(a, " is paused", " متوقفة مؤقتًا"));
        _body->setText(zorv::tr(
            a, "iOS paused Zorv on their iPhone or iPad. Ask them to go back to Zorv.",
            "أوقف iOS تطبيق Zorv مؤقتًا على iPhone أو iPad لديه. اطلب منه العودة إلى Zorv."));
    } else if (screen == "waiting") {
        _title->setText(
            peer + zorv::tr(a, " has not started showing their screen", " لم يبدأ عرض شاشته بعد"));
        _body->setText(
            zorv::tr(a,
                     "On their iPhone or iPad they need to tap Start Broadcast. You will see "
                     "their screen here once they do.",
                     "عليه النقر على «بدء البث» على iPhone أو iPad لديه. سترى شاشته هنا "
                     "عندما يفعل ذلك."));
    } else {
        // Switches off the announcement on the same widget that the shown cover uses below, before
        // the cover is hidden.
        announceLive(_title->parentWidget(), {}, false);
        hide();
        return false;
    }
    _icon->setPixmap(toolIcon(glyph, kWhite, 48).pixmap(48, 48));
    _details->setText(zorv::tr(a, "Connection details", "تفاصيل الاتصال"));
    show();
    raise();
    // Title and body go out as one text, so they are announced together as a single message.
    announceLive(_title->parentWidget(), _title->text() + u'\n' + _body->text(), true);
    return true;
}

// ---- banners ----

SessionBanners::SessionBanners(SessionViewState* state, QWidget* column)
    : QObject(column), _state(state), _column(column) {
    // slot() adds each new banner at the end of the column, so making all of them here in this
    // order fixes their order on screen, whichever one is needed first.
    for (const char* name : {"reconnect", "error", "incomingCall", "callNotice", "recordingRequest",
                             "savedRecording"}) {
        slot(QString::fromLatin1(name));
    }
    const auto onClick = [this](QPushButton* b, std::function<void(SessionViewState*)> f) {
        connect(b, &QPushButton::clicked, this, [this, f] {
            if (_state) {
                f(_state);
            }
        });
    };
    {
        // The reconnect banner starts with a spinner, before its texts.
        QWidget* row = slot(QStringLiteral("reconnect"));
        auto* spinner = new Spinner(18, row);
        spinner->setObjectName(QStringLiteral("spinner"));
        static_cast<QHBoxLayout*>(row->layout())->insertWidget(0, spinner, 0, Qt::AlignVCenter);
    }
    onClick(button(QStringLiteral("reconnect"), "tryNow", false),
            [](SessionViewState* st) { st->session()->retryNow(); });
    onClick(button(QStringLiteral("error"), "dismiss", false),
            [](SessionViewState* st) { st->session()->clearLastError(); });
    onClick(button(QStringLiteral("incomingCall"), "notNow", false),
            [](SessionViewState* st) { st->_answerCall(false); });
    onClick(button(QStringLiteral("incomingCall"), "answer", true),
            [](SessionViewState* st) { st->_answerCall(true); });
    onClick(button(QStringLiteral("callNotice"), "dismiss", false),
            [](SessionViewState* st) { st->session()->dismissCallNotice(); });
    onClick(button(QStringLiteral("recordingRequest"), "declineRecording", false),
            [](SessionViewState* st) { st->_answerRecording(false); });
    onClick(button(QStringLiteral("recordingRequest"), "allowRecording", true),
            [](SessionViewState* st) { st->_answerRecording(true); });
    onClick(
        button(QStringLiteral("savedRecording"), "discardRecording", false),
        [](SessionViewState* st) { st->run([st] { return st->_discardRecording(); }, "discard"); });
    onClick(button(QStringLiteral("savedRecording"), "saveRecording", true),
            [](SessionViewState* st) { st->run([st] { return st->_saveRecording(); }, "save"); });
}

// Finds a banner row by object name anywhere under the column, or makes one, hidden, at the
// column's end. The column must already have its layout when the first banner is made, and no
// other widget below it may use a "banner-" name listed in the constructor.
QWidget* SessionBanners::slot(const QString& name) {
    const QString objectName = QStringLiteral("banner-") + name;
    if (QWidget* found = _column->findChild<QWidget*>(objectName)) {
        return found;
    }
    auto* slot = new QWidget;
    slot->setObjectName(objectName);
    auto* row = new QHBoxLayout(slot);
    row->setContentsMargins(18, 8, 18, 8);
    row->setSpacing(8);
    slot->setAutoFillBackground(true);
    QPalette pal = slot->palette();
    pal.setColor(QPalette::Window, ZorvDesign::current().scheme.surfaceContainerHigh);
    slot->setPalette(pal);
    slot->hide();
    _column->layout()->addWidget(slot);
    return slot;
}

// Finds or makes a label in a banner. Unlike the cards, buttons are usually made first here, so a
// new label is put in front of them and not at the end.
QLabel* SessionBanners::text(const QString& banner, const char* name) {
    const QString key = banner + u'/' + QString::fromLatin1(name);
    if (auto it = _parts.find(key); it != _parts.end()) {
        return static_cast<QLabel*>(it->second);
    }
    QWidget* row = slot(banner);
    QLabel* label = plainLabel({}, row);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    auto* box = static_cast<QHBoxLayout*>(row->layout());
    // Texts before the buttons, which stay at the end.
    int at = 0;
    // Stops at the first push button or at the end of the row. In the reconnect banner, which
    // starts as spinner and tryNow, the title goes in at index 1 and the message then at 2, giving
    // spinner, title, message, tryNow. A spinner or label does not stop the search.
    while (at < box->count() && !qobject_cast<QPushButton*>(box->itemAt(at)->widget())) {
        ++at;
    }
    box->insertWidget(at, label, 1);
    _parts[key] = label;
    return label;
}

// Finds or makes a button at the end of the banner's row. As with the cards, the filled argument
// matters only on the first call; a button that is not filled gets the outlined style.
QPushButton* SessionBanners::button(const QString& banner, const char* name, bool filled) {
    const QString key = banner + u'/' + QString::fromLatin1(name);
    if (auto it = _parts.find(key); it != _parts.end()) {
        return static_cast<QPushButton*>(it->second);
    }
    QWidget* row = slot(banner);
    auto* b = new QPushButton(row);
    b->setObjectName(QString::fromLatin1(name));
    if (!filled) {
        b->setProperty("zorvButton", QStringLiteral("outlined"));
    }
    row->layout()->addWidget(b);
    _parts[key] = b;
    return b;
}

// Fills in the texts of the banners named in shown and leaves the others untouched. It does not
// show or hide any banner itself.
void SessionBanners::refresh(const QStringList& shown) {
    SessionModel* s = _state ? _state->session() : nullptr;
    if (!s) {
        return;
    }
    const bool a = _state->inputs().arabic;
    const QString peer = peerLabel(s->peerName(), zorv::tr(a, "The other person", "الطرف الآخر"));
    if (shown.contains(u"reconnect")) {
        QLabel* title = text(QStringLiteral("reconnect"), "title");
        title->setText(zorv::tr(a, "Reconnecting…", "جارٍ إعادة الاتصال…"));
        setTextStyle(title, ZorvDesign::current().text.titleMedium);
        text(QStringLiteral("reconnect"), "message")
            ->setText(reconnectLines(s->connected(), s->recoveringControl(), s->control(),
                                     s->locksOnEnd(), s->reconnectTimeLeftMs(), a)
                          .join(u'\n'));
        button(QStringLiteral("reconnect"), "tryNow", false)
            ->setText(zorv::tr(a, "Try now", "حاول الآن"));
    }
    // The error is checked as well as the list, because the list may still name the banner after
    // the error was cleared, and the next line dereferences it.
    if (shown.contains(u"error") && s->lastError()) {
        text(QStringLiteral("error"), "message")->setText(errorText(*s->lastError(), a));
        button(QStringLiteral("error"), "dismiss", false)->setText(zorv::tr(a, "Dismiss", "تجاهل"));
    }
    if (shown.contains(u"incomingCall")) {
        text(QStringLiteral("incomingCall"), "message")
            ->setText(peer +
                      zorv::tr(a,
                               " wants to start a voice call. Your microphone stays off unless "
                               "you answer.",
                               " يريد بدء مكالمة صوتية. يبقى ميكروفونك متوقفًا ما لم تردّ."));
        QPushButton* notNow = button(QStringLiteral("incomingCall"), "notNow", false);
        notNow->setText(zorv::tr(a, "Not now", "ليس الآن"));
        button(QStringLiteral("incomingCall"), "answer", true)
            ->setText(zorv::tr(a, "Answer", "رد"));
        // Focus moves only while the banner is not on screen yet, so a later refresh does not pull
        // it away from what the user is doing. It goes to "Not now", so a stray press of the space
        // bar declines the call and does not open the microphone.
        if (!slot(QStringLiteral("incomingCall"))->isVisible()) {
            notNow->setFocus();
        }
    }
    if (shown.contains(u"callNotice")) {
        text(QStringLiteral("callNotice"), "message")
            ->setText(callNoticeText(s->callNoticeKind().value_or("ended"), s->peerName(), a));
        button(QStringLiteral("callNotice"), "dismiss", false)
            ->setText(zorv::tr(a, "Dismiss", "تجاهل"));
    }
    if (shown.contains(u"recordingRequest")) {
        text(QStringLiteral("recordingRequest"), "message")
            ->setText(
                zorv::tr(a,
                         "The other person would like to record this shared screen. The clip "
                         "stays on their device. You can stop it at any time.",
                         "يود الطرف الآخر تسجيل هذه الشاشة المشتركة. يبقى المقطع على جهازه. يمكنك "
                         "إيقافه في أي وقت."));
        button(QStringLiteral("recordingRequest"), "declineRecording", false)
            ->setText(zorv::tr(a, "Decline recording", "رفض التسجيل"));
        button(QStringLiteral("recordingRequest"), "allowRecording", true)
            ->setText(zorv::tr(a, "Allow recording", "السماح بالتسجيل"));
    }
    if (shown.contains(u"savedRecording")) {
        text(QStringLiteral("savedRecording"), "message")
            ->setText(zorv::tr(a, "Your recording is ready.", "تسجيلك جاهز."));
        button(QStringLiteral("savedRecording"), "discardRecording", false)
            ->setText(zorv::tr(a, "Discard recording", "تجاهل التسجيل"));
        QPushButton* save = button(QStringLiteral("savedRecording"), "saveRecording", true);
        save->setText(zorv::tr(a, "Save recording", "حفظ التسجيل"));
        save->setIcon(zorvIcon(ZorvIcon::download, Qt::white, 18));
    }
    for (const auto& [banner, part] : {std::pair{"reconnect", "title"},
                                       std::pair{"incomingCall", "message"},
                                       std::pair{"callNotice", "message"}}) {
        const QString name = QString::fromLatin1(banner);
        // Runs for banners that are not shown too, so the label may be made here for the first
        // time, with empty text.
        QLabel* label = text(name, part);
        // Said only while the banner column is on screen (the stage has cards of its own).
        announceLive(label, label->text(), shown.contains(name) && _column->isVisible());
    }
}

}  // namespace zorv
