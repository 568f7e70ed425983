/*
 * Runs the two-step sign-in dialog as a small state machine over a few optional fields. content()
 * derives the current page from that state, build() redraws the widgets to match, and runMain()
 * starts the request that belongs to the page. The requests pass through work(), which raises
 * _busy, turns an exception into the shown error and redraws afterwards. The server's answers move
 * the state on: load() learns whether the feature is on, start() fetches a setup key, enable()
 * trades the first code for recovery codes, and savedCodes() or disable() ends in finish().
 * Coroutines here can outlive the widget, so they look at a QPointer and _done after waiting
 * before they touch members.
 */
#include "app/authenticator_view.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "app/auth_view.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/qr_connect.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

// The maximum width and sizeHint() both add 56 to this, so the view asks for 440 + 56 = 496 and
// cannot grow past it.
constexpr int kWidth = 440;
constexpr int kQrEdge = 160;
QLabel* wrapped(QWidget* parent = nullptr) {
    auto* label = plainLabel({}, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Creates the widgets of all pages once; build() later only shows, hides and refills them. The
// labels and buttons made here take their language from workspace.arabic at this moment, while the
// texts set in build() read it again on each redraw.
AuthenticatorView::AuthenticatorView(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("authenticatorView"));
    const bool ar = workspace.arabic;
    const auto& text = ZorvDesign::current().text;

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    _loading = new LoadingState;
    column->addWidget(_loading);
    // Retrying runs the same load() as the constructor. work() clears _error and raises _busy,
    // which takes content() from loadError back to loading.
    _loadError = new ErrorState({}, {}, [this] { async::spawn(load(), "AuthenticatorView.load"); });
    column->addWidget(_loadError);

    _codesView = new QWidget;
    auto* codes = new QVBoxLayout(_codesView);
    codes->setContentsMargins(0, 0, 0, 0);
    codes->setSpacing(12);
    codes->addWidget(new InlineNotice(
        zorv::tr(ar,
           "Save these 8 codes somewhere safe. If you lose your phone, each one gets you in once. "
           "You won’t see them again.",
           "احفظ رموز الاسترداد الثمانية هذه في مكان آمن. إذا فقدت هاتفك، فكل رمز منها يُدخلك مرة "
           "واحدة. لن تراها مرة أخرى."),
        false, ZorvTone::warning));
    // Left-to-right is forced so that the codes keep their reading order in the Arabic layout too;
    // the setup key below gets the same treatment.
    _codesText = new CopyableText({}, text.bodyLarge, Qt::AlignLeading, Qt::LeftToRight);
    codes->addWidget(_codesText);
    _copyCodes = new CopyButton({}, zorv::tr(ar, "Copy the codes", "نسخ الرموز"));
    codes->addWidget(_copyCodes, 0, Qt::AlignLeading);
    column->addWidget(_codesView);

    _onView = new QWidget;
    auto* on = new QVBoxLayout(_onView);
    on->setContentsMargins(0, 0, 0, 0);
    on->setSpacing(12);
    on->addWidget(new StatusPill(zorv::tr(ar, "On", "مفعّل"), true, ZorvTone::success), 0, Qt::AlignLeading);
    auto* onText = wrapped();
    onText->setText(zorv::tr(ar,
                       "To turn it off, enter a code from your app or an unused recovery code. "
                       "You’ll need to sign in again.",
                       "لإيقافه، أدخل رمزًا من تطبيقك أو رمز استرداد لم تستخدمه. ستحتاج إلى تسجيل "
                       "الدخول مجددًا."));
    on->addWidget(onText);
    column->addWidget(_onView);

    _offText = wrapped();
    column->addWidget(_offText);

    _setupView = new QWidget;
    auto* setup = new QVBoxLayout(_setupView);
    setup->setContentsMargins(0, 0, 0, 0);
    setup->setSpacing(8);
    auto* scan = wrapped();
    scan->setText(zorv::tr(ar, "1. Scan this with your authenticator app.",
                     "1. امسح هذا الرمز بتطبيق المصادقة."));
    setup->addWidget(scan);
    _qr = new SupportQrCode({}, zorv::tr(ar, "Setup code to scan", "رمز الإعداد للمسح"), kQrEdge);
    setup->addWidget(_qr, 0, Qt::AlignHCenter);
    auto* cant = wrapped();
    cant->setText(zorv::tr(ar, "Can’t scan? Enter this key in the app:",
                     "لا يمكنك المسح؟ أدخل هذا المفتاح في التطبيق:"));
    setup->addWidget(cant);
    _keyText = new CopyableText({}, text.titleMedium, Qt::AlignLeading, Qt::LeftToRight);
    setup->addWidget(_keyText);
    _copyKey = new CopyButton({}, zorv::tr(ar, "Copy key", "نسخ المفتاح"));
    setup->addWidget(_copyKey, 0, Qt::AlignLeading);
    auto* enter = wrapped();
    enter->setText(zorv::tr(ar, "2. Enter the code the app shows.", "2. أدخل الرمز الذي يعرضه التطبيق."));
    setup->addWidget(enter);
    column->addWidget(_setupView);

    _fieldLabel = plainLabel();
    setTextStyle(_fieldLabel, text.labelMedium);
    column->addWidget(_fieldLabel);
    _field = new QLineEdit;
    makeCodeField(_field, 6, false);
    column->addWidget(_field);
    // _code mirrors the field, so _field->clear() also empties _code and redraws when there was
    // text. Code that needs the typed value must therefore read it before clearing.
    connect(_field, &QLineEdit::textChanged, this, [this](const QString& typed) {
        _code = typed;
        build();
    });
    // Return reaches runMain() even when the main button is disabled, which is why the guard sits
    // there and not only on the button.
    connect(_field, &QLineEdit::returnPressed, this, [this] { runMain(); });

    _notice = new InlineNotice({}, true);
    column->addWidget(_notice);
    column->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Must come after the column is filled, because findChildren() sees just the labels already
    // below body. A wrapping label added later would keep its own minimum width.
    for (QLabel* label : body->findChildren<QLabel*>())
        if (label->wordWrap())
            label->setMinimumWidth(1);  // wrap inside the viewport, never widen it
    // The form sits on the dialog's own card colour.
    scroll->setObjectName(QStringLiteral("zorvFormScroll"));
    // The second selector goes two levels down, through the viewport to body, since making the
    // scroll area alone transparent would leave the body's background painted.
    scroll->setStyleSheet(QStringLiteral("#zorvFormScroll, #zorvFormScroll > QWidget > QWidget { background: transparent; }"));
    scroll->setWidget(body);

    auto* frame = new QWidget;
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(4, 4, 4, 0);
    layout->setSpacing(16);
    auto* title = plainLabel(zorv::tr(ar, "Two-step sign-in", "تسجيل الدخول بخطوتين"));
    setTextStyle(title, text.titleLarge);
    layout->addWidget(title);
    layout->addWidget(scroll, 1);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    _close = new QPushButton(zorv::tr(ar, "Close", "إغلاق"));
    _close->setProperty("zorvButton", QStringLiteral("text"));
    actions->addWidget(_close);
    _main = new QPushButton;
    _main->setDefault(true);
    actions->addWidget(_main);
    layout->addLayout(actions);
    connect(_close, &QPushButton::clicked, this, [this] { finish(AuthenticatorResult::none); });
    connect(_main, &QPushButton::clicked, this, [this] { runMain(); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Pane(frame, 24));
    setAccessibleName(title->text());
    setMaximumWidth(kWidth + 56);

    // build() dereferences nearly every widget pointer, and those have no initial value, so it has
    // to follow their creation. With _busy starting as true and _loaded as false, this first pass
    // shows the loading page.
    build();
    async::spawn(load(), "AuthenticatorView.load");
}

QSize AuthenticatorView::sizeHint() const {
    return {kWidth + 56, 640};
}

// Only chooses the wording of the off page: a pending sign-in with enrollmentRequired set gets the
// team message, otherwise the general explanation appears.
bool AuthenticatorView::workspaceRequires() const {
    return _workspace && _workspace->pendingAuth &&
           json::boolean(*_workspace->pendingAuth, "enrollmentRequired") == true;
}

// The order of the tests decides the page. Before the first successful load, a running request or
// a missing error means loading, so loadError needs both an error and an idle view. Codes are
// tested ahead of _setup and _enabled because enable() does not set _enabled: without that order,
// a finished enrolment would fall through to the off page.
AuthenticatorView::Content AuthenticatorView::content() const {
    if (!_loaded)
        return _busy || !_error ? Content::loading : Content::loadError;
    if (_recoveryCodes)
        return Content::codes;
    if (!_setup)
        return _enabled ? Content::on : Content::off;
    return Content::setup;
}

// While the feature is on, a code may be 6 digits or a 24-character hexadecimal recovery code;
// during setup only 6 digits pass. So 123456 is accepted in both cases, 12345 in neither, and 24
// hex digits only when turning off. The match runs on the normalized text, the same form that
// enable() and disable() send.
bool AuthenticatorView::codeValid() const {
    static const QRegularExpression onPattern(QStringLiteral("^(?:[0-9]{6}|[0-9a-fA-F]{24})$"));
    static const QRegularExpression offPattern(QStringLiteral("^[0-9]{6}$"));
    const QString code = normalizeCode(_code);
    return (_enabled ? onPattern : offPattern).match(code).hasMatch();
}

// A missing email or key becomes an empty string instead of an error. build() calls this only once
// _setup holds an answer.
QString AuthenticatorView::scanData() const {
    QString email;
    if (_workspace && _workspace->user)
        email = QString::fromStdString(json::string(*_workspace->user, "email").value_or(""));
    const QString key =
        _setup ? QString::fromStdString(json::string(*_setup, "setupKey").value_or("")) : QString();
    return provisioningUri(email, key);
}

// Redraws from the current state and may run as often as needed; apart from the focus flag
// _fieldShown it changes no state of the dialog. Whoever changes _busy, _error or a field read by
// content() must see that it runs afterwards, as work() does for its operations.
void AuthenticatorView::build() {
    if (!_workspace)
        return;
    const bool ar = _workspace->arabic;
    const Content c = content();
    _loading->setVisible(c == Content::loading);
    _loadError->setVisible(c == Content::loadError);
    if (c == Content::loadError)
        _loadError->setMessage(_error.value_or(QString()));
    _codesView->setVisible(c == Content::codes);
    if (_recoveryCodes) {
        QStringList lines;
        for (const QString& code : *_recoveryCodes)
            lines << code;
        const QString joined = lines.join(u'\n');
        // The shown text and the copied text come from one string, one code per line, so they
        // cannot differ.
        _codesText->setText(joined);
        _copyCodes->setTextToCopy(joined);
    }
    _onView->setVisible(c == Content::on);
    _offText->setVisible(c == Content::off);
    _offText->setText(workspaceRequires()
                          ? zorv::tr(ar, "Your team requires two-step sign-in. Set it up to finish signing in.",
                               "يشترط فريقك تسجيل الدخول بخطوتين. أعدّه لإكمال تسجيل الدخول.")
                          : zorv::tr(ar,
                               "After your password, you’ll also enter a code from an app on your "
                               "phone, so a stolen password isn’t enough. You’ll need to sign in "
                               "again after setting it up.",
                               "بعد كلمة المرور، ستُدخل أيضًا رمزًا من تطبيق على هاتفك، فلا تكفي "
                               "كلمة مرور مسروقة. ستحتاج إلى تسجيل الدخول مجددًا بعد إعداده."));
    _setupView->setVisible(c == Content::setup);
    if (_setup) {
        const QString key = QString::fromStdString(json::string(*_setup, "setupKey").value_or(""));
        _qr->setText(scanData());
        _keyText->setText(key);
        _copyKey->setTextToCopy(key);
    }
    const bool fieldOn = c == Content::on || c == Content::setup;
    _fieldLabel->setVisible(fieldOn);
    _field->setVisible(fieldOn);
    _fieldLabel->setText(_enabled ? zorv::tr(ar, "Code or recovery code", "الرمز أو رمز الاسترداد")
                                  : zorv::tr(ar, "The 6-digit code", "الرمز المكوّن من 6 أرقام"));
    // Copied from the label after its text is set, so a screen reader hears the wording that fits
    // the current mode.
    _field->setAccessibleName(_fieldLabel->text());
    setCodeFieldLimit(_field, _enabled ? 24 : 6);
    _field->setInputMethodHints(_enabled ? Qt::ImhNoPredictiveText : Qt::ImhDigitsOnly);
    // Locking the field during a request keeps the typed code as it was sent. It also has to be
    // enabled again before the focus step below, as Qt does not focus a disabled widget.
    _field->setEnabled(!_busy);
    // Focus is taken once per appearance of the field, not on each redraw. Typing six digits runs
    // build() six times, and _fieldShown keeps those passes from calling setFocus() again; hiding
    // the field rearms it.
    if (fieldOn && !_fieldShown) {
        _fieldShown = true;
        _field->setFocus(Qt::OtherFocusReason);
    }
    if (!fieldOn)
        _fieldShown = false;
    _notice->setMessage(_error.value_or(QString()));
    // A failed load already shows its message in _loadError, so the notice stays hidden there to
    // avoid saying it twice.
    _notice->setVisible(_error && c != Content::loading && c != Content::loadError);

    // Goes together with the Escape rule in keyPressEvent(): a change to one needs the same change
    // in the other.
    _close->setVisible(c != Content::codes);
    _close->setEnabled(!_busy);
    // An invalid QVariant removes the dynamic property, so the destructive look stays only if the
    // on case below sets it again.
    _main->setProperty("zorvButton", QVariant());
    switch (c) {
    case Content::loading:
    case Content::loadError:
        _main->setVisible(false);
        break;
    case Content::codes:
        _main->setVisible(true);
        _main->setText(zorv::tr(ar, "I saved them", "حفظتها"));
        _main->setEnabled(!_busy);
        break;
    case Content::on:
        _main->setVisible(true);
        _main->setText(zorv::tr(ar, "Turn off", "إيقاف"));
        _main->setProperty("zorvButton", QStringLiteral("destructive"));
        _main->setEnabled(!_busy && codeValid());
        break;
    case Content::off:
        _main->setVisible(true);
        _main->setText(zorv::tr(ar, "Set it up", "ابدأ الإعداد"));
        _main->setEnabled(!_busy);
        break;
    case Content::setup:
        _main->setVisible(true);
        _main->setText(zorv::tr(ar, "Turn on", "تشغيل"));
        _main->setEnabled(!_busy && codeValid());
        break;
    }
    // Style sheet rules that select on a dynamic property are not evaluated again when it changes,
    // so the button is unpolished and polished to pick up the new value.
    _main->style()->unpolish(_main);
    _main->style()->polish(_main);
}

// Shared by the button and the Return key. Checking the button's own state reuses the rules set in
// build(): with five digits typed, codeValid() is false, the button is disabled and Return does
// nothing. It also stops a second request while one is running.
void AuthenticatorView::runMain() {
    if (_busy || !_main->isVisible() || !_main->isEnabled())
        return;
    switch (content()) {
    case Content::codes:
        async::spawn(savedCodes(), "AuthenticatorView.savedCodes");
        break;
    case Content::on:
        async::spawn(disable(), "AuthenticatorView.disable");
        break;
    case Content::off:
        async::spawn(start(), "AuthenticatorView.start");
        break;
    case Content::setup:
        async::spawn(enable(), "AuthenticatorView.enable");
        break;
    default:
        break;
    }
}

// Common frame for the requests. It does not refuse a second call while busy; for the main action
// that check is in runMain(). Exceptions end here as _error, so the callers' tasks finish
// normally.
QCoro::Task<void> AuthenticatorView::work(std::function<QCoro::Task<void>()> operation) {
    QPointer<AuthenticatorView> self = this;
    _busy = true;
    _error.reset();
    build();
    std::optional<QString> failure;
    try {
        // A coroutine lambda keeps its captures in the closure, not in its own frame. Taking
        // operation by value keeps that closure alive until the await ends, even if the view is
        // destroyed meanwhile.
        co_await operation();
    } catch (...) {
        // The message is built inside the handler because std::current_exception() is empty
        // outside it.
        if (self && self->_workspace)
            failure = errorText(std::current_exception(), self->_workspace->arabic);
    }
    // After finish() the view is left busy on purpose of this early exit: its buttons stay
    // disabled while the dialog closes.
    if (!self || self->_done)
        co_return;
    if (failure)
        self->_error = failure;
    self->_busy = false;
    self->build();
}

QCoro::Task<void> AuthenticatorView::load() {
    QPointer<AuthenticatorView> self = this;
    QPointer<Workspace> w = _workspace;
    // Named before the co_await: g++ 12 destroys a closure temporary there twice.
    std::function<QCoro::Task<void>()> operation = [self, w]() -> QCoro::Task<void> {
        const Json answer = co_await w->api.request("GET", "/api/auth/mfa");
        if (!self || self->_done)
            co_return;
        // Both flags are set only after the request succeeds. If it throws, _loaded stays false
        // and content() gives loadError.
        self->_enabled = json::boolean(answer, "enabled") == true;
        self->_loaded = true;
    };
    co_await work(std::move(operation));
}

QCoro::Task<void> AuthenticatorView::start() {
    QPointer<AuthenticatorView> self = this;
    QPointer<Workspace> w = _workspace;
    // Named before the co_await: g++ 12 destroys a closure temporary there twice.
    std::function<QCoro::Task<void>()> operation = [self, w]() -> QCoro::Task<void> {
        Json answer = co_await w->api.request("POST", "/api/auth/mfa/start");
        if (!self || self->_done)
            co_return;
        // Clearing first lets the setup page open with an empty field. Storing the answer in
        // _setup is what switches the page; on failure _setup stays empty and the off page shows
        // the notice.
        self->_field->clear();
        self->_setup = std::move(answer);
    };
    co_await work(std::move(operation));
}

QCoro::Task<void> AuthenticatorView::enable() {
    QPointer<AuthenticatorView> self = this;
    QPointer<Workspace> w = _workspace;
    // The body is assembled before work() starts, so the lambda carries its own copy and does not
    // depend on later changes to the field or _setup. setupId is passed back as received, and left
    // out if the answer had none.
    Json body = Json::object();
    if (const Json* id = _setup ? json::field(*_setup, "setupId") : nullptr)
        body["setupId"] = *id;
    body["code"] = normalizeCode(_code).toStdString();
    // Named before the co_await: g++ 12 destroys a closure temporary there twice.
    std::function<QCoro::Task<void>()> operation = [self, w, body]() -> QCoro::Task<void> {
        Json answer = co_await w->api.request("POST", "/api/auth/mfa/enroll", body);
        if (!self || self->_done)
            co_return;
        const Json* listed = json::field(answer, "recoveryCodes");
        // The throws here come before any member changes, so a malformed answer leaves the setup
        // page in place with an error. An empty array passes and still opens the codes page,
        // because content() tests whether the optional is set, not how many codes it holds.
        if (!listed || !listed->is_array())
            throw ApiException("The server returned an unexpected response.", 502);
        std::vector<QString> codes;
        for (const Json& code : *listed) {
            if (!code.is_string())
                throw ApiException("The server returned an unexpected response.", 502);
            codes.push_back(QString::fromStdString(code.get<std::string>()));
        }
        self->_setup.reset();
        self->_field->clear();
        self->_recoveryCodes = std::move(codes);
        // An answer with a token is kept whole and not applied yet; savedCodes() hands it to the
        // workspace once the person confirms. Without a token, confirming simply ends with done.
        if (json::string(answer, "token"))
            self->_signIn = std::move(answer);
        else
            self->_signIn.reset();
    };
    co_await work(std::move(operation));
}

// Success closes the dialog straight away. A refused code returns to the on page with the notice,
// and the typed text stays in the field for correction.
QCoro::Task<void> AuthenticatorView::disable() {
    QPointer<AuthenticatorView> self = this;
    QPointer<Workspace> w = _workspace;
    Json body{{"code", normalizeCode(_code).toStdString()}};
    // Named before the co_await: g++ 12 destroys a closure temporary there twice.
    std::function<QCoro::Task<void>()> operation = [self, w, body]() -> QCoro::Task<void> {
        co_await w->api.request("POST", "/api/auth/mfa/disable", body);
        if (self && !self->_done)
            self->finish(AuthenticatorResult::done);
    };
    co_await work(std::move(operation));
}

QCoro::Task<void> AuthenticatorView::savedCodes() {
    QPointer<AuthenticatorView> self = this;
    QPointer<Workspace> w = _workspace;
    // Named before the co_await: g++ 12 destroys a closure temporary there twice.
    std::function<QCoro::Task<void>()> operation = [self, w]() -> QCoro::Task<void> {
        if (self->_signIn) {
            // A local copy, since the view and its _signIn may be gone before the await ends.
            // _signIn itself is not cleared, so if accepting it fails, the codes page stays and
            // the button can try again.
            const Json answer = *self->_signIn;
            co_await w->acceptAuthentication(answer);
            if (self && !self->_done)
                self->finish(AuthenticatorResult::signedInAgain);
            co_return;
        }
        self->finish(AuthenticatorResult::done);
    };
    co_await work(std::move(operation));
}

// Reports one result at most. _done is set first so that a nested call returns at once and waiting
// coroutines stop touching the view; the signal goes last because its receiver closes the dialog.
void AuthenticatorView::finish(AuthenticatorResult result) {
    if (_done)
        return;
    _done = true;
    _field->clear();
    Q_EMIT finished(result);
}

void AuthenticatorView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Accepted even when nothing happens, so that the key does not travel on to a parent
        // widget that might close the dialog during a request or over the codes.
        event->accept();
        // Once the recovery codes show, "I saved them" is the only way out.
        if (!_busy && !_recoveryCodes)
            finish(AuthenticatorResult::none);
        return;
    }
    QWidget::keyPressEvent(event);
}

// Without a context widget nothing opens and the result is none.
QCoro::Task<AuthenticatorResult> openAuthenticatorView(QWidget* context, Workspace& workspace) {
    if (!context)
        co_return AuthenticatorResult::none;
    auto* view = new AuthenticatorView(workspace);
    DialogRoute* route = DialogRoute::open(context, view, false);
    // Using route as the context object drops the connection when the route is destroyed, so the
    // captured pointer is not used after that.
    QObject::connect(view, &AuthenticatorView::finished, route,
                     [route](AuthenticatorResult result) { route->close(int(result)); });
    const QVariant result = co_await route->closed();
    // The result travels as an int inside a QVariant: signedInAgain goes in as 2 and is cast back
    // here. A route that closes without a value gives an invalid QVariant, read as none.
    co_return result.isValid() ? AuthenticatorResult(result.toInt()) : AuthenticatorResult::none;
}

}  // namespace zorv
