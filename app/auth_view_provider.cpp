// The sign-in dialog's provider part: one button per provider the server lists, the browser
// step with its loopback return or pairing code, the 2 s poll and leaving an attempt.
#include "app/auth_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/browser_sign_in.h"
#include "app/clock.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

// The provider marks are drawn, not shipped as images: a plain "G" and a four-pane window.
QIcon googleMark(const QColor& colour) {
    // Drawn at a fixed 40 by 40 with a 32 pixel letter, so the mark keeps its proportions whatever
    // the user's font size. The colour is painted into the pixmap, which is why redrawProviders
    // makes the icon anew from the current theme at each redraw.
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f;
    f.setPixelSize(32);
    f.setBold(true);
    p.setFont(f);
    p.setPen(colour);
    p.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("G"));
    return QIcon(pixmap);
}

// The loop index picks the pane: i % 2 is the column and i / 2 the row. Panes start at 4 or 4 + 17
// = 21 and are 15 wide, so i = 3 fills 21 to 36 both ways. That leaves a 2 pixel gap between panes
// and a 4 pixel margin all round.
QIcon windowMark(const QColor& colour) {
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    for (int i = 0; i < 4; ++i)
        p.fillRect(QRect(4 + (i % 2) * 17, 4 + (i / 2) * 17, 15, 15), colour);
    return QIcon(pixmap);
}

// Every measure is a fraction of the box's width and the height is not read, so the box must be
// square for the mark to fit it.
void paintAppleMark(QPainter& p, const QRectF& box, const QColor& colour) {
    // A round fruit with a bite and a leaf: recognisable without the maker's artwork.
    const qreal s = box.width();
    QPainterPath fruit;
    fruit.addEllipse(QRectF(box.left() + s * 0.08, box.top() + s * 0.25, s * 0.84, s * 0.72));
    QPainterPath bite;
    // The bite runs from 0.72 to 1.08 of the width, past the fruit's right edge at 0.92.
    // Subtracting it therefore notches the edge instead of punching a hole inside the fruit.
    bite.addEllipse(QRectF(box.left() + s * 0.72, box.top() + s * 0.36, s * 0.36, s * 0.3));
    QPainterPath leaf;
    leaf.addEllipse(QRectF(box.left() + s * 0.48, box.top(), s * 0.2, s * 0.28));
    p.fillPath(fruit.subtracted(bite), colour);
    p.fillPath(leaf, colour);
}

}  // namespace

// redrawProviders creates the button with an empty label and sets the text afterwards, so the
// minimum size here must not depend on the label.
AppleSignInButton::AppleSignInButton(const QString& label, QWidget* parent) : QPushButton(label, parent) {
    setCursor(Qt::PointingHandCursor);
    setMinimumSize(140, 48);
}

// Adds the 22 pixel mark, the 8 pixel gap and 48 pixels of side padding to the label. A label 100
// wide asks for 178; one 40 wide would need 118 and gets the floor of 140.
QSize AppleSignInButton::sizeHint() const {
    const QSize text = fontMetrics().size(Qt::TextSingleLine, this->text());
    return {std::max(140, text.width() + 22 + 8 + 48), 48};
}

QSize AppleSignInButton::minimumSizeHint() const {
    return {140, 48};
}

// Paints the whole button without calling the base class, so whatever must be visible, the
// disabled and focused states included, has to be drawn here. The mark and gap sizes used below
// are the ones sizeHint counts; change them together.
void AppleSignInButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = ZorvDesign::current().isDark();
    QColor background = dark ? Qt::white : Qt::black;
    QColor foreground = dark ? Qt::black : Qt::white;
    if (!isEnabled()) {
        background.setAlphaF(0.4);
        foreground.setAlphaF(0.8);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    // Focused, the face draws in from a ring in the focus colour, the dialog showing between
    // them: a ring laid on the black or white face alone is lost in one theme or the other.
    const qreal inset = hasFocus() ? 4 : 0.5;
    // The corner radius shrinks with the inset so the corners stay in proportion: 8 - 0.25 = 7.75
    // normally and 8 - 2 = 6 when focused.
    p.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 8 - inset / 2,
                      8 - inset / 2);
    if (hasFocus()) {
        p.setPen(QPen(ZorvColors::of(this).focus, 2));
        p.setBrush(Qt::NoBrush);
        // A 2 pixel pen centred one pixel inside the edge covers pixels 0 to 2. The focused face
        // starts at 4, which leaves the 2 pixel gap between ring and face.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
    const int textWidth = fontMetrics().horizontalAdvance(text());
    const int total = 22 + 8 + textWidth;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // Mark, gap and label are centred as one group. With a width of 200 and a label of 100 the
    // group is 130 wide and starts at 35. Left to right, the mark is at 35 and the label at 65;
    // right to left, the label is at 35 and the mark at 35 + 100 + 8 = 143.
    const int start = (width() - total) / 2;
    const QRectF mark(rtl ? start + textWidth + 8 : start, (height() - 22) / 2.0, 22, 22);
    paintAppleMark(p, mark, foreground);
    p.setPen(foreground);
    const QRect label(rtl ? start : start + 30, 0, textWidth + 2, height());
    p.drawText(label, Qt::AlignVCenter | Qt::AlignLeft, text());
}

// Builds the frame with no buttons in it; redrawProviders fills _providerButtons once it knows the
// server's list. The "or use email" row sits in the same box, so hiding the box hides both.
void AuthDialog::buildProviders(QVBoxLayout* column) {
    _providerBox = new QWidget;
    auto* box = new QVBoxLayout(_providerBox);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    _providerButtons = new QVBoxLayout;
    _providerButtons->setSpacing(8);
    box->addLayout(_providerButtons);
    box->addSpacing(16);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    auto* before = new Divider;
    auto* after = new Divider;
    _orLine = plainLabel();
    _orLine->setAlignment(Qt::AlignCenter);
    _orLine->setContentsMargins(12, 0, 12, 0);
    setLabelRole(_orLine, QStringLiteral("muted"));
    setTextStyle(_orLine, ZorvDesign::current().text.bodySmall);
    row->addWidget(before, 1, Qt::AlignVCenter);
    row->addWidget(_orLine, 2);
    row->addWidget(after, 1, Qt::AlignVCenter);
    box->addLayout(row);
    box->addSpacing(8);
    column->addWidget(_providerBox);
}

// Brings the buttons in line with the server's list, the language, the theme and the busy state. A
// "providers" value that is absent or not an array gives an empty list, which hides the box, and
// entries that are not strings are skipped.
void AuthDialog::redrawProviders() {
    const bool ar = _workspace->arabic;
    QStringList names;
    if (const Json* listed = json::field(_workspace->authOptions, "providers");
        listed && listed->is_array())
        for (const Json& name : *listed)
            if (name.is_string())
                names << QString::fromStdString(name.get<std::string>());
    const bool entry = _step == Step::login || _step == Step::signup;
    _providerBox->setVisible(entry && !names.isEmpty());
    _orLine->setText(zorv::tr(ar, "or use email", "أو استخدم البريد الإلكتروني"));
    // Buttons are rebuilt when the list of names differs and otherwise kept, so an ordinary
    // redraw, such as one for a language change, does not take keyboard focus from them.
    if (names != _providerNames || _providerList.size() != names.size()) {
        // deleteLater keeps a button alive until control is back in the event loop, so a redraw
        // reached from that button's own click does not destroy it while the click is being
        // handled.
        for (QPushButton* button : _providerList)
            button->deleteLater();
        _providerList.clear();
        _providerNames = names;
        for (const QString& name : names) {
            QPushButton* button;
            if (name == u"apple") {
                button = new AppleSignInButton({});
            } else {
                button = new QPushButton;
                button->setProperty("zorvButton", QStringLiteral("outlined"));
                button->setMinimumHeight(44);
            }
            // The name is stored on the button so that the labelling loop below can tell kept
            // buttons apart without relying on their position.
            button->setProperty("zorvProvider", name);
            connect(button, &QPushButton::clicked, this,
                    [this, name] { async::spawn(social(name), "AuthDialog.social"); });
            _providerButtons->addWidget(button);
            _providerList << button;
        }
    }
    // Runs for new and kept buttons alike: labels follow the language, the drawn icons follow the
    // theme, and a running operation disables them all.
    const QColor onSurface = ZorvDesign::current().scheme.onSurface;
    for (QPushButton* button : _providerList) {
        const QString name = button->property("zorvProvider").toString();
        if (name == u"apple") {
            button->setText(zorv::tr(ar, "Continue with Apple", "المتابعة باستخدام Apple"));
        } else if (name == u"google") {
            button->setText(zorv::tr(ar, "Continue with Google", "المتابعة باستخدام Google"));
            button->setIcon(googleMark(onSurface));
        } else {
            button->setText(zorv::tr(ar, "Continue with Microsoft", "المتابعة باستخدام Microsoft"));
            button->setIcon(windowMark(onSurface));
        }
        button->setEnabled(!_busy);
    }
}

// Creates both forms of the step, the loopback text and the pairing card, once. redrawBrowserStep
// then chooses between them, since which one applies is known only after the server has answered.
void AuthDialog::buildBrowserStep(QVBoxLayout* column) {
    _browserBox = new QWidget;
    auto* box = new QVBoxLayout(_browserBox);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    _loopbackText = plainLabel();
    _loopbackText->setWordWrap(true);
    box->addWidget(_loopbackText);

    _pairingBox = new QWidget;
    auto* pairing = new QVBoxLayout(_pairingBox);
    pairing->setContentsMargins(0, 0, 0, 0);
    pairing->setSpacing(0);
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("pairingCard"));
    const auto& scheme = ZorvDesign::current().scheme;
    card->setStyleSheet(QStringLiteral("#pairingCard { background: %1; border-radius: 12px; }")
                            .arg(scheme.primaryContainer.name()));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(16, 16, 16, 16);
    _pairingTitle = plainLabel();
    setTextStyle(_pairingTitle, ZorvDesign::current().text.labelLarge);
    cardLayout->addWidget(_pairingTitle);
    _pairingCode = plainLabel();
    // The code must read left to right in the Arabic layout too, or its characters could appear in
    // another order than the one to be typed.
    _pairingCode->setLayoutDirection(Qt::LeftToRight);
    _pairingCode->setAlignment(Qt::AlignCenter);
    _pairingCode->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont big = _pairingCode->font();
    big.setPixelSize(32);
    big.setBold(true);
    big.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    _pairingCode->setFont(big);
    cardLayout->addWidget(_pairingCode);
    pairing->addWidget(card);
    pairing->addSpacing(16);
    _pairingText = plainLabel();
    _pairingText->setWordWrap(true);
    pairing->addWidget(_pairingText);
    box->addWidget(_pairingBox);

    box->addSpacing(16);
    _waiting = plainLabel();
    setLabelRole(_waiting, QStringLiteral("muted"));
    box->addWidget(_waiting);
    _openBrowser = new QPushButton;
    box->addWidget(_openBrowser);
    connect(_openBrowser, &QPushButton::clicked, this, [this] {
        // The action may run after this handler has returned, so it holds a guarded pointer and
        // checks it instead of capturing `this`.
        QPointer<AuthDialog> self = this;
        Action open = [self]() -> QCoro::Task<void> {
            if (self)
                co_await self->launchPairingBrowser();
        };
        // Goes through perform, as the start in social does, because launchPairingBrowser reports
        // a browser that did not open by throwing.
        async::spawn(perform(std::move(open)), "AuthDialog.openPairingBrowser");
    });
    box->addSpacing(4);
    _startAgain = new QPushButton;
    _startAgain->setProperty("zorvButton", QStringLiteral("text"));
    QWidget* again = new QWidget;
    auto* againRow = new QHBoxLayout(again);
    againRow->setContentsMargins(0, 0, 0, 0);
    againRow->addWidget(_startAgain);
    againRow->addStretch(1);
    box->addWidget(again);
    connect(_startAgain, &QPushButton::clicked, this,
            [this] { async::spawn(restartPairing(), "AuthDialog.restartPairing"); });
    column->addWidget(_browserBox);
}

// Derives the whole step from _attempt, _attemptEnded, _loopback, _browserOpened, _busy and
// _polling. Code that changes one of these must redraw afterwards for the screen to follow.
void AuthDialog::redrawBrowserStep() {
    const bool ar = _workspace->arabic;
    const bool on = _step == Step::browser;
    _browserBox->setVisible(on);
    if (!on)
        return;
    // Once the attempt has ended, the instructions, the code, the waiting line and the open button
    // are all hidden, which leaves "Start again" as the step's one control.
    const bool live = !_attemptEnded;
    _loopbackText->setText(zorv::tr(ar,
                              "Sign in in your browser. Zorv will pick up where you left off when "
                              "you return.",
                              "سجّل الدخول في متصفحك. سيتابع Zorv من حيث توقفت عند عودتك."));
    // While the attempt is live exactly one of these two is visible, decided by _loopback.
    _loopbackText->setVisible(live && _loopback);
    _pairingBox->setVisible(live && !_loopback);
    _pairingTitle->setText(zorv::tr(ar, "Pairing code", "رمز الإقران"));
    _pairingCode->setText(
        _attempt ? QString::fromStdString(json::string(*_attempt, "pairingCode").value_or(""))
                 : QString());
    _pairingText->setText(zorv::tr(ar,
                             "Sign in in your browser, then type this code on the page Zorv shows "
                             "you. Never type it for anyone else.",
                             "سجّل الدخول في متصفحك، ثم اكتب هذا الرمز في الصفحة التي يعرضها لك "
                             "Zorv. لا تكتبه لأي شخص آخر أبدًا."));
    _waiting->setText(zorv::tr(ar, "Waiting for your browser…", "في انتظار متصفحك…"));
    const bool waiting = live && _browserOpened;
    _waiting->setVisible(waiting);
    // Read out once when it appears, not at every redraw.
    if (waiting && !_waitingAnnounced)
        announceText(_waiting, _waiting->text());
    // Falls back to false whenever the waiting line is hidden, so a later attempt is announced
    // again.
    _waitingAnnounced = waiting;
    _openBrowser->setText(zorv::tr(ar, "Open browser to sign in", "افتح المتصفح لتسجيل الدخول"));
    _openBrowser->setIcon(zorvIcon(ZorvIcon::openInNew, ZorvDesign::current().scheme.onPrimary, 18));
    // Stays available until a browser has really opened. After a failed launch _browserOpened is
    // still false, so the user can press it again.
    _openBrowser->setVisible(live && !_browserOpened);
    _openBrowser->setEnabled(!_busy);
    _startAgain->setText(zorv::tr(ar, "Start again", "ابدأ من جديد"));
    // Disabled during a poll as well, to match restartPairing, which returns at once while
    // _polling is set.
    _startAgain->setEnabled(!_busy && !_polling);
}

// Starts a provider attempt and moves to the browser step. The provider name is taken by value
// because the coroutine can outlive the button, and the button's copy of the name, when the list
// is rebuilt.
QCoro::Task<void> AuthDialog::social(QString provider) {
    QPointer<AuthDialog> self = this;
    QPointer<Workspace> w = _workspace;
    Action start = [self, w, provider]() -> QCoro::Task<void> {
        if (QWidget* focused = self->focusWidget())
            focused->clearFocus();
        // The receiver has to be listening before the server is asked, because its port and state
        // are part of the request. Without a receiver, as for "apple", `back` stays empty and the
        // attempt uses a pairing code.
        std::unique_ptr<BrowserSignIn> receiver;
        if (provider != u"apple")
            receiver = BrowserSignIn::listen(w->arabic);
        std::optional<Json> back;
        if (receiver)
            back = Json{{"port", receiver->port()}, {"state", receiver->state().toStdString()}};
        // A team code typed on the sign-up step goes with the provider start from either step.
        const std::string team = self->_teamCode->text().trimmed().toStdString();
        const std::string name = provider.toStdString();
        Json attempt = co_await w->startProvider(name, back, team);
        // The dialog may have closed while the server was answering. The attempt then exists on
        // the server with no dialog to finish it, so it is cancelled here; the local receiver goes
        // with the coroutine.
        if (!self || !self->shown()) {
            if (w)
                co_await w->cancelProvider(attempt);
            co_return;
        }
        // Loopback needs both sides: a local receiver and a server answer with "browserReturn"
        // true. A missing or false value drops the receiver and falls back to the pairing code.
        const bool loopback = receiver && json::boolean(attempt, "browserReturn") == true;
        if (!loopback)
            receiver.reset();  // pairing-code mode
        // The fields that redrawBrowserStep reads are all set before the step changes, so nothing
        // drawn for the new step shows the state of an earlier attempt.
        self->_receiver = std::move(receiver);  // the next tick after its return polls
        self->_loopback = loopback;
        self->_attempt = attempt;
        self->_browserOpened = false;
        self->_attemptEnded = false;
        self->change(Step::browser);
        const Json* expires = json::field(attempt, "expiresIn");
        const std::int64_t seconds =
            expires && expires->is_number_integer() ? expires->get<std::int64_t>() : kAttemptSeconds;
        // An "expiresIn" of 300 puts the deadline 300,000 ms from now. A missing or non-integer
        // value uses kAttemptSeconds, which gives 180,000 ms.
        self->_deadlineMs = Clock::current().nowMs() + seconds * 1000;
        self->startPollTimer();
        // With loopback the browser opens at once. In pairing mode it waits for the button, so the
        // user sees the code before the browser covers the dialog.
        if (self->_receiver)
            co_await self->launchPairingBrowser();
    };
    co_await perform(std::move(start));
}

// Throws when no hook is set or the page did not open, before _browserOpened changes. Both callers
// run it inside perform.
QCoro::Task<void> AuthDialog::launchPairingBrowser() {
    if (!_attempt)
        co_return;
    const QUrl url(QString::fromStdString(json::string(*_attempt, "authorizationUrl").value_or("")));
    if (!openUrl || !openUrl(url))
        throw ApiException("Your browser didn’t open. Try again or sign in with email.", 400);
    if (shown()) {
        _browserOpened = true;
        redraw();
    }
}

// Each tick arms the next one by replacing _pollTimer, so polling goes on until _pollTimer is
// reset or a tick finds the dialog not shown or without an attempt.
void AuthDialog::startPollTimer() {
    QPointer<AuthDialog> self = this;
    _pollTimer = Clock::current().startTimer(kPollMs, [self] {
        QPointer<AuthDialog> dialog = self;  // the timer may go inside the tick
        if (!dialog || !dialog->shown() || !dialog->_attempt)
            return;
        // Armed before the poll starts, so that pollTick can stop the polling by resetting
        // _pollTimer. In the opposite order a poll that ended at once would have its reset undone.
        // The assignment may destroy the running callback with its captures, so only the local
        // `dialog` is used from here on.
        dialog->startPollTimer();
        async::spawn(dialog->pollTick(), "AuthDialog.poll");
    });
}

// One step of the wait: check the deadline, then for loopback check that the browser has returned,
// then ask the server. The order matters, as a browser that does not come back must still let the
// attempt expire.
QCoro::Task<void> AuthDialog::pollTick() {
    if (!shown() || !_attempt) {
        _pollTimer.reset();
        co_return;
    }
    // Ticks keep coming every 2 s while a slow request is open; this keeps a second request from
    // starting beside it. The deadline is therefore not checked until that request has ended.
    if (_polling)
        co_return;
    if (Clock::current().nowMs() >= _deadlineMs) {
        _pollTimer.reset();
        closeBrowserReturn();
        // _attempt is kept although it has expired, so that "Start again" can still cancel it on
        // the server.
        _attemptEnded = true;
        _error = zorv::tr(_workspace->arabic, "This code expired. Start again to get a new one.",
                    "انتهت صلاحية هذا الرمز. ابدأ من جديد للحصول على رمز جديد.");
        redraw();
        co_return;
    }
    // In loopback mode the server is not asked until the browser has come back. In pairing mode
    // there is no receiver, so each tick gets past this point.
    if (_receiver && !_receiver->received())
        co_return;
    QPointer<AuthDialog> self = this;
    QPointer<Workspace> w = _workspace;
    const bool loopback = _loopback;
    std::optional<std::string> proof;
    if (_receiver && _receiver->proof())
        proof = _receiver->proof()->toStdString();
    // Set before the redraw, which reads it to disable "Start again" during the request.
    _polling = true;
    redraw();
    bool done = false;
    std::exception_ptr failure;
    try {
        done = co_await w->pollProvider(*_attempt, proof);
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the failure is stored and dealt
        // with below, where the window can be awaited.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        self->_pollTimer.reset();
        self->closeBrowserReturn();
        if (loopback)
            co_await self->showZorvWindow();
        // Bringing the window forward was another suspension, so the dialog and the workspace are
        // checked again before use.
        if (self && self->shown() && w) {
            self->_attemptEnded = true;
            self->_error = errorText(failure, w->arabic);
        }
    } else if (done) {
        self->_pollTimer.reset();
        // The attempt is complete, so it is dropped before the next wait; a tick or a restart
        // after this finds nothing to poll or cancel.
        self->_attempt.reset();
        self->closeBrowserReturn();
        if (loopback)
            co_await self->showZorvWindow();
        if (self && self->shown()) {
            // Cleared before afterAuthentication, which may wait for a long time, because the poll
            // itself is over by then.
            self->_polling = false;
            co_await self->afterAuthentication();
        }
    }
    if (self && self->shown()) {
        self->_polling = false;
        self->redraw();
    }
}

// Raising the window is a convenience: with no hook, or with one that throws, the sign-in result
// is handled just the same. The callers use it for loopback attempts.
QCoro::Task<void> AuthDialog::showZorvWindow() {
    if (!showWindow)
        co_return;
    try {
        co_await showWindow();
    } catch (...) {
        // A program without the method, or one that refused, changes nothing here.
    }
}

// Stops the timer and the receiver first so that no tick polls the attempt while it is being
// cancelled, then returns to the login step, where a provider can be chosen afresh.
QCoro::Task<void> AuthDialog::restartPairing() {
    if (_polling)
        co_return;
    QPointer<AuthDialog> self = this;
    QPointer<Workspace> w = _workspace;
    Action restart = [self, w]() -> QCoro::Task<void> {
        self->_pollTimer.reset();
        self->closeBrowserReturn();
        if (self->_attempt) {
            // A copy, so that the request's argument does not depend on the dialog, which may be
            // destroyed during the wait.
            const Json attempt = *self->_attempt;
            co_await w->cancelProvider(attempt);
        }
        if (!self)
            co_return;
        self->_attempt.reset();
        if (self->shown())
            self->change(Step::login);
    };
    co_await perform(std::move(restart));
}

QCoro::Task<void> AuthDialog::confirmCancelPairing() {
    QPointer<AuthDialog> self = this;
    const bool ar = _workspace->arabic;
    const bool yes = co_await confirmAction(
        this,
        zorv::tr(ar, "The code on this screen will stop working. You can start again at any time.",
           "سيتوقف الرمز الظاهر على هذه الشاشة عن العمل. يمكنك البدء من جديد في أي وقت."),
        zorv::tr(ar, "Cancel sign-in", "إلغاء تسجيل الدخول"),
        zorv::tr(ar, "Cancel signing in?", "هل تريد إلغاء تسجيل الدخول؟"), false,
        zorv::tr(ar, "Keep waiting", "مواصلة الانتظار"));
    // Polling goes on while the question is open, so the sign-in may have finished or the dialog
    // closed before the answer comes. The answer counts only if the dialog is still shown.
    if (yes && self && self->shown())
        co_await self->close();
}

// Does nothing when there is no receiver, so the end paths can call it in either mode and more
// than once.
void AuthDialog::closeBrowserReturn() {
    if (_receiver)
        _receiver->close();
    _receiver.reset();
}

}  // namespace zorv
