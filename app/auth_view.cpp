/*
 * Runs the account dialog as one widget whose look follows from the current step, the busy flag
 * and a few optional messages. The constructor builds the widgets for every step once and picks
 * the first step from the workspace's pending answer; after that, redraw shows, hides and relabels
 * them, while retranslate sets the texts that depend on the language alone. A press of the main
 * button goes through submit, which validates, copies the typed values and hands a coroutine to
 * perform, and perform holds the busy flag and turns exceptions into the error notice. A finished
 * sign-in or check continues in afterAuthentication, which moves to another step, opens enrolment
 * or ends the dialog. Coroutines hold the dialog through QPointer and test it after a wait,
 * because it can be closed or deleted in the meantime.
 */
#include "app/auth_view.h"

#include <QAction>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/authenticator_view.h"
#include "app/browser_sign_in.h"
#include "app/clock.h"
#include "app/host_channel.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

// Width of the content; sizeHint adds the layout's side margins to it.
constexpr int kDialogWidth = 420;

// An absent object reads as false, so callers can pass the pending answer without testing it
// first.
bool trueAt(const std::optional<nlohmann::ordered_json>& object, const char* key) {
    return object && json::boolean(*object, key) == true;
}

// Gives an empty string when nothing is pending or the answer has no purpose. That matches none of
// the purposes compared against, so the callers fall through to their default case.
QString purposeOf(const std::optional<nlohmann::ordered_json>& pending) {
    if (!pending)
        return {};
    return QString::fromStdString(json::string(*pending, "purpose").value_or(""));
}

// The parent may stay null: the layout that later receives the button reparents it.
QPushButton* linkButton(QWidget* parent = nullptr) {
    auto* link = new QPushButton(parent);
    link->setProperty("zorvButton", QStringLiteral("text"));
    link->setCursor(Qt::PointingHandCursor);
    return link;
}

// A row holding one link at the start or the end.
QWidget* aligned(QWidget* child, Qt::Alignment alignment) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // The stretch takes the free space on the side away from the child. QHBoxLayout mirrors itself
    // in right-to-left layouts, so leading and trailing follow the language without further work
    // here.
    if (alignment & Qt::AlignTrailing)
        layout->addStretch(1);
    // This makes the row the child's parent. redraw relies on it: it hides a whole row through the
    // link's parentWidget(), so a hidden link leaves no empty row behind.
    layout->addWidget(child);
    if (alignment & Qt::AlignLeading)
        layout->addStretch(1);
    return row;
}

}  // namespace

// A field with its label above, an optional note and the message of a failed check below.
struct AuthDialog::Field {
    // The pointers here are not owned by the struct. Qt's parent chain deletes the widgets once
    // box sits in the form, and destroying a Field frees only the struct itself.
    QWidget* box;
    QLabel* label;
    QLineEdit* edit;
    QLabel* note;
    QLabel* failure;

    // Wraps an existing line edit and reparents it into the new box. The box has no parent yet, so
    // the caller must add it to a layout. Note and failure start hidden and take no room until
    // they have something to say.
    explicit Field(QLineEdit* input) : edit(input) {
        box = new QWidget;
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        label = plainLabel();
        setTextStyle(label, ZorvDesign::current().text.labelMedium);
        layout->addWidget(label);
        layout->addWidget(edit);
        note = plainLabel();
        setLabelRole(note, QStringLiteral("muted"));
        setTextStyle(note, ZorvDesign::current().text.bodySmall);
        note->hide();
        layout->addWidget(note);
        failure = plainLabel();
        setLabelTone(failure, ZorvTone::danger);
        setTextStyle(failure, ZorvDesign::current().text.bodySmall);
        failure->hide();
        layout->addWidget(failure);
    }
    // The same text also becomes the accessible name, because the label is not tied to the edit as
    // a buddy.
    void setLabel(const QString& text) {
        label->setText(text);
        edit->setAccessibleName(text);
    }
    // An empty note hides the line, which is how redraw drops the password hint on the login step.
    void setNote(const QString& text) {
        note->setText(text);
        note->setVisible(!text.isEmpty());
    }
    // Passing nullopt clears the message and hides its line, so one call serves both outcomes of a
    // check.
    void fail(const std::optional<QString>& message) {
        failure->setText(message.value_or(QString()));
        failure->setVisible(message.has_value());
    }
};

// The limit lives in a dynamic property that the edit handler reads on each edit, so it can be
// changed after makeCodeField has run. Text already in the field is not shortened until the next
// edit.
void setCodeFieldLimit(QLineEdit* field, int limit) {
    field->setProperty("zorvCodeLimit", limit);
}

// Cleans the code while it is typed: normalise, drop non-digits if asked, then cut to the limit.
// The cut comes last so that separators in a pasted code don't use up places meant for its real
// characters.
void makeCodeField(QLineEdit* field, int limit, bool digitsOnly) {
    setCodeFieldLimit(field, limit);
    field->setLayoutDirection(Qt::LeftToRight);
    field->setInputMethodHints(digitsOnly ? Qt::ImhDigitsOnly : Qt::ImhNoPredictiveText);
    // The widget's own cap only bounds a paste; the real limit applies after normalising.
    field->setMaxLength(256);
    // textEdited fires for the user's edits but not for setText, so writing the cleaned text back
    // below does not call this handler again.
    QObject::connect(field, &QLineEdit::textEdited, field, [field, digitsOnly](const QString& typed) {
        QString code = normalizeCode(typed);
        if (digitsOnly)
            code.removeIf([](QChar c) { return c < u'0' || c > u'9'; });
        // A missing property reads as 0, which means no limit. With a limit of 6, a cleaned text
        // of 1234567 becomes 123456.
        const int cap = field->property("zorvCodeLimit").toInt();
        if (cap > 0 && code.size() > cap)
            code.truncate(cap);
        // The field is rewritten only when cleaning changed something. Otherwise the cursor stays
        // where the user is editing; after a rewrite it goes to the end.
        if (code != typed) {
            field->setText(code);
            field->setCursorPosition(int(code.size()));
        }
    });
}

// Builds the widgets without texts, chooses the first step and only then draws. retranslate and
// redraw touch widgets from the header, form and footer, so they must not run before all three are
// built.
AuthDialog::AuthDialog(Workspace& workspace, bool signUp, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("authDialog"));
    setProperty("zorvFillsScreen", true);
    // openUrl and showWindow are members rather than direct calls, so whoever prepares the dialog
    // can replace them before it is used.
    openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    // Asks the host to bring the window forward. The workspace is held weakly and tested when
    // called, and without a channel the call simply does nothing.
    showWindow = [w = QPointer<Workspace>(&workspace)]() -> QCoro::Task<void> {
        HostChannel* channel = w ? w->vault.channel() : nullptr;
        if (channel)
            co_await channel->call("shell.show", codec::Value());  // any answer is done
        co_return;
    };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 16);
    outer->setSpacing(0);
    buildHeader(outer);

    _scroll = new QScrollArea;
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 16, 0, 8);
    column->setSpacing(0);
    buildForm(column);
    column->addStretch(1);
    // Wrapped texts take the column's width; left to their own hint they would widen the form
    // past the viewport and be cut at the start.
    for (QLabel* label : form->findChildren<QLabel*>())
        if (label->wordWrap())
            label->setMinimumWidth(1);
    // The form sits on the dialog's own card colour.
    // Not by a style sheet: one on the scroll area would also draw its scroll bar, unstyled.
    _scroll->setObjectName(QStringLiteral("zorvFormScroll"));
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setWidget(form);
    form->setAutoFillBackground(false);  // setWidget turns it on
    // The form alone takes the stretch, so a low window shrinks and scrolls the form while header,
    // footer and buttons keep their height.
    outer->addWidget(_scroll, 1);
    buildFooter(outer);

    _divider = new Divider;
    outer->addWidget(_divider);
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(0, 12, 0, 0);
    actions->setSpacing(8);
    actions->addStretch(1);
    _cancel = new QPushButton;
    _cancel->setProperty("zorvButton", QStringLiteral("text"));
    actions->addWidget(_cancel);
    _submit = new QPushButton;
    _submit->setDefault(true);
    actions->addWidget(_submit);
    outer->addLayout(actions);

    connect(_cancel, &QPushButton::clicked, this, [this] { async::spawn(close(), "AuthDialog.close"); });
    connect(_submit, &QPushButton::clicked, this, [this] { async::spawn(submit(), "AuthDialog.submit"); });
    // Language and account changes arrive here. Both calls are needed: retranslate covers the
    // fixed texts, redraw those that also depend on the step.
    connect(&workspace, &Workspace::changed, this, [this] {
        retranslate();
        redraw();
    });

    // Opening.
    workspace.restoreError.reset();
    // With nothing pending the caller's signUp flag decides. A pending answer overrides it, so the
    // dialog resumes where the account left off: a purpose of "reset_password" opens the reset
    // step, while "signin_code" matches neither test and opens verify.
    const auto& pending = workspace.pendingAuth;
    if (!pending) {
        _step = signUp ? Step::signup : Step::login;
    } else {
        const QString purpose = purposeOf(pending);
        _step = purpose == u"reset_password" ? Step::reset
                : purpose == u"authenticator" ? Step::authenticator
                                              : Step::verify;
    }
    // Enrolment takes precedence over the purpose. The login step serves as the backdrop, and the
    // enrolment view itself waits until showEvent, when the dialog is on screen.
    if (trueAt(pending, "enrollmentRequired")) {
        _step = Step::login;
        _enrollAfterDraw = true;
    }
    // The step must be settled by now, because only the two steps that show an emailed code have a
    // resend link to count down for.
    if (_step == Step::verify || _step == Step::reset)
        startCountdown();
    // Spawned rather than awaited, so the dialog can be shown while the options are still loading.
    if (workspace.authOptions.empty())
        async::spawn(workspace.loadAuthOptions(), "AuthDialog.loadAuthOptions");

    retranslate();
    redraw();
}

// Covers a dialog deleted without going through finish. After a finish this does nothing, since
// dispose runs its body once.
AuthDialog::~AuthDialog() {
    dispose();
}

void AuthDialog::buildHeader(QVBoxLayout* outer) {
    _headerBox = new QWidget;
    auto* header = new QVBoxLayout(_headerBox);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->addWidget(new Brand);
    row->addStretch(1);
    // Only the setting is changed here. The dialog's own texts follow through the
    // Workspace::changed connection, and a press while a request runs is ignored.
    _language = new LanguageButton(_workspace->arabic, [this] {
        if (!_workspace || _busy)
            return;
        Workspace::SettingsChange change;
        change.arabic = !_workspace->arabic;
        async::spawn(_workspace->settings(change), "AuthDialog.language");
    });
    row->addWidget(_language);
    header->addLayout(row);
    header->addSpacing(16);
    _title = plainLabel();
    _title->setWordWrap(true);
    setTextStyle(_title, ZorvDesign::current().text.headlineSmall);
    header->addWidget(_title);
    _subtitle = plainLabel();
    _subtitle->setWordWrap(true);
    setLabelRole(_subtitle, QStringLiteral("muted"));
    header->addSpacing(4);
    header->addWidget(_subtitle);
    outer->addWidget(_headerBox);
    outer->addSpacing(8);
}

// Creates the fields of every step in one column, in the order they appear. Nothing is hidden
// here; redraw picks the rows for the current step. Keeping the widgets across steps is what lets
// a typed email survive a switch between signing in and signing up.
void AuthDialog::buildForm(QVBoxLayout* column) {
    buildProviders(column);

    _name = new QLineEdit;
    _name->setMaxLength(100);
    _nameBox = std::make_unique<Field>(_name);
    column->addWidget(_nameBox->box);
    column->addSpacing(12);

    _forgotText = plainLabel();
    _forgotText->setWordWrap(true);
    column->addWidget(_forgotText);
    _email = new QLineEdit;
    _email->setMaxLength(254);
    // An email address reads left to right even when the dialog is in Arabic.
    _email->setLayoutDirection(Qt::LeftToRight);
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    _emailBox = std::make_unique<Field>(_email);
    // The gap below the email belongs to its box instead of the column, so it disappears together
    // with the box on steps that hide it.
    _emailBox->box->layout()->setContentsMargins(0, 0, 0, 12);
    column->addWidget(_emailBox->box);

    _password = new QLineEdit;
    _password->setMaxLength(256);
    _password->setEchoMode(QLineEdit::Password);
    _eye = _password->addAction(QIcon(), QLineEdit::TrailingPosition);
    // The field sizes and places its own icon button; the app's 48-pixel minimum for tool
    // buttons would push it out over the field's border.
    for (QWidget* button : _eye->associatedWidgets())
        if (button != _password)
            button->setStyleSheet(QStringLiteral("min-width: 0; min-height: 0;"));
    _passwordBox = std::make_unique<Field>(_password);
    column->addWidget(_passwordBox->box);
    // Only the flag flips here; redraw applies the echo mode, icon and tooltip that go with it.
    connect(_eye, &QAction::triggered, this, [this] {
        _passwordShown = !_passwordShown;
        redraw();
    });

    _forgotLink = linkButton();
    column->addWidget(aligned(_forgotLink, Qt::AlignTrailing));
    connect(_forgotLink, &QPushButton::clicked, this, [this] {
        if (_busy)
            return;
        // The reset step reuses this same widget for the new password and change() does not empty
        // it. Without this line the password typed for signing in would turn up there as the new
        // one.
        _password->clear();
        change(Step::forgot);
    });
    _teamLink = linkButton();
    column->addWidget(aligned(_teamLink, Qt::AlignLeading));
    _teamCode = new QLineEdit;
    _teamCode->setMaxLength(100);
    _teamCode->setLayoutDirection(Qt::LeftToRight);
    _teamBox = std::make_unique<Field>(_teamCode);
    column->addWidget(_teamBox->box);
    // Once opened, the team field stays available for the life of the dialog, even after a visit
    // to the login step. It is drawn before it is focused, so the focus goes to a visible widget.
    connect(_teamLink, &QPushButton::clicked, this, [this] {
        _teamCodeShown = true;
        redraw();
        _teamCode->setFocus(Qt::OtherFocusReason);
    });

    _repeatedText = plainLabel();
    _repeatedText->setWordWrap(true);
    column->addWidget(_repeatedText);
    _sentTo = plainLabel();
    _sentTo->setWordWrap(true);
    column->addWidget(_sentTo);
    _address = new QLabel;
    // The address comes from an answer or from typing, so it is shown literally and never
    // interpreted as rich text.
    _address->setTextFormat(Qt::PlainText);
    _address->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _address->setLayoutDirection(Qt::LeftToRight);
    _address->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    QFont bold = _address->font();
    bold.setBold(true);
    _address->setFont(bold);
    column->addWidget(_address);
    column->addSpacing(8);

    _code = new QLineEdit;
    makeCodeField(_code, 6, true);
    _code->setAlignment(Qt::AlignCenter);
    QFont large = _code->font();
    large.setPixelSize(24);
    large.setWeight(QFont::DemiBold);
    large.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    _code->setFont(large);
    _codeBox = std::make_unique<Field>(_code);
    column->addWidget(_codeBox->box);
    // On `reset` the password field moves here, below the code, keeping its widget and text.
    _resetSlot = new QVBoxLayout;
    _resetSlot->setContentsMargins(0, 12, 0, 0);
    column->addLayout(_resetSlot);
    // Kept so that redraw can take the password box out of the column and put it back.
    _formColumn = column;

    _resend = linkButton();
    column->addWidget(aligned(_resend, Qt::AlignLeading));
    connect(_resend, &QPushButton::clicked, this, [this] {
        QPointer<AuthDialog> self = this;
        // If resendCode throws, the two steps after it are skipped: the typed code and the link
        // stay as they were and perform shows the error. On success the old code is dropped and
        // the wait starts again.
        Action resend = [self]() -> QCoro::Task<void> {
            co_await self->_workspace->resendCode();
            if (!self)
                co_return;
            self->_code->clear();
            self->startCountdown();
        };
        async::spawn(perform(std::move(resend)), "AuthDialog.resend");
    });

    _authText = plainLabel();
    _authText->setWordWrap(true);
    column->addWidget(_authText);
    _authCode = new QLineEdit;
    // The limit of 24 leaves room for a recovery code, which may contain the letters a to f; that
    // is why this field is not restricted to digits.
    makeCodeField(_authCode, 24, false);
    _authBox = std::make_unique<Field>(_authCode);
    column->addWidget(_authBox->box);

    buildBrowserStep(column);

    column->addSpacing(8);
    _backLink = linkButton();
    column->addWidget(aligned(_backLink, Qt::AlignLeading));
    connect(_backLink, &QPushButton::clicked, this,
            [this] { async::spawn(backToSignIn(), "AuthDialog.back"); });

    _policyRow = new QWidget;
    auto* policies = new QHBoxLayout(_policyRow);
    policies->setContentsMargins(0, 0, 0, 0);
    policies->addStretch(1);
    _privacy = linkButton();
    _terms = linkButton();
    policies->addWidget(_privacy);
    policies->addWidget(_terms);
    policies->addStretch(1);
    column->addWidget(_policyRow);
    connect(_privacy, &QPushButton::clicked, this,
            [this] { async::spawn(policy(QStringLiteral("privacy")), "AuthDialog.policy"); });
    connect(_terms, &QPushButton::clicked, this,
            [this] { async::spawn(policy(QStringLiteral("terms")), "AuthDialog.policy"); });

    // Enter moves on, or submits where the form ends.
    connect(_name, &QLineEdit::returnPressed, this, [this] { _email->setFocus(); });
    connect(_email, &QLineEdit::returnPressed, this, [this] {
        if (_step == Step::forgot)
            async::spawn(submit(), "AuthDialog.submit");
        else
            _password->setFocus();
    });
    // On the reset step the new password sits below the code, yet Enter in the code field submits
    // as well. If the password is still too short, validate refuses it and moves the focus there,
    // so Enter still leads on to the next field.
    for (QLineEdit* field : {_password, _code, _authCode})
        connect(field, &QLineEdit::returnPressed, this,
                [this] { async::spawn(submit(), "AuthDialog.submit"); });
}

// Below the scrolling form, so the outcome of a press and the way between signing in and
// signing up stay in sight however low the window is: the eye is on the action buttons when an
// answer comes.
void AuthDialog::buildFooter(QVBoxLayout* outer) {
    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(0, 8, 0, 0);
    footer->setSpacing(0);
    _messageNotice = new InlineNotice({}, false, ZorvTone::success);
    footer->addWidget(_messageNotice);
    _errorNotice = new InlineNotice({}, true);
    footer->addWidget(_errorNotice);

    _switchLink = linkButton();
    footer->addWidget(aligned(_switchLink, Qt::AlignLeading));
    // The link serves both directions: from login it goes to signup, and redraw hides it on steps
    // other than these two.
    connect(_switchLink, &QPushButton::clicked, this, [this] {
        if (!_busy)
            change(_step == Step::login ? Step::signup : Step::login);
    });
    // Long messages wrap in the dialog's width rather than widen it.
    for (InlineNotice* notice : {_messageNotice, _errorNotice})
        for (QLabel* label : notice->findChildren<QLabel*>())
            if (label->wordWrap())
                label->setMinimumWidth(1);
    outer->addLayout(footer);
}

// The verify step serves two cases, a new address and an extra check on an existing account. This
// tells them apart for the title, the button and the explanation.
bool AuthDialog::signInCode() const {
    return _workspace && purposeOf(_workspace->pendingAuth) == u"signin_code";
}

// The test to make after a co_await before touching the dialog. It turns false as soon as finish
// or dispose has run, even though the object may still exist for a while, and also when the
// workspace is gone.
bool AuthDialog::shown() const {
    return !_closing && !_disposed && _workspace;
}

QString AuthDialog::title() const {
    const bool ar = _workspace && _workspace->arabic;
    switch (_step) {
    case Step::login:
        return zorv::tr(ar, "Welcome back", "مرحبًا بعودتك");
    case Step::signup:
        return zorv::tr(ar, "Create an account", "أنشئ حسابًا");
    case Step::verify:
        return signInCode() ? zorv::tr(ar, "Confirm it is you", "أكّد هويتك")
                            : zorv::tr(ar, "Check your inbox", "تحقّق من بريدك الوارد");
    case Step::authenticator:
        return zorv::tr(ar, "Confirm it’s you", "أكّد هويتك");
    case Step::forgot:
        return zorv::tr(ar, "Forgot your password?", "هل نسيت كلمة المرور؟");
    case Step::reset:
        return zorv::tr(ar, "Set a new password", "عيّن كلمة مرور جديدة");
    case Step::browser:
        return zorv::tr(ar, "Match the code", "طابِق الرمز");
    }
    return {};
}

// The signup and browser steps have their own text, which wins over the caller's reason. The
// reason is called with the language on each draw, so it follows a change of language.
QString AuthDialog::subtitle() const {
    const bool ar = _workspace && _workspace->arabic;
    if (_step == Step::signup)
        return zorv::tr(ar, "You need an account to help others. To get help, a code is all you need.",
                  "تحتاج إلى حساب لمساعدة الآخرين. أما لتلقّي المساعدة فيكفيك رمز.");
    if (_step == Step::browser)
        return zorv::tr(ar, "Keep this window open while you sign in.",
                  "أبقِ هذه النافذة مفتوحة أثناء تسجيل الدخول.");
    if (_reason)
        return _reason(ar);
    return {};
}

// The busy text comes before the step's own label. Login and browser share the final return; for
// browser it does not matter, as redraw hides the button there.
QString AuthDialog::submitLabel() const {
    const bool ar = _workspace && _workspace->arabic;
    if (_busy)
        return zorv::tr(ar, "Please wait…", "يُرجى الانتظار…");
    switch (_step) {
    case Step::signup:
        return zorv::tr(ar, "Create account", "إنشاء حساب");
    case Step::verify:
        return signInCode() ? zorv::tr(ar, "Finish signing in", "إنهاء تسجيل الدخول")
                            : zorv::tr(ar, "Verify email", "تأكيد البريد الإلكتروني");
    case Step::authenticator:
        return zorv::tr(ar, "Confirm", "تأكيد");
    case Step::forgot:
        return zorv::tr(ar, "Send code", "إرسال الرمز");
    case Step::reset:
        return zorv::tr(ar, "Save password", "حفظ كلمة المرور");
    case Step::login:
    case Step::browser:
        break;
    }
    return zorv::tr(ar, "Sign in", "تسجيل الدخول");
}

// Sets the texts that depend only on the language. Those that also depend on the step, such as the
// password label or the button text, belong in redraw; put here, they would go stale when the step
// changes.
void AuthDialog::retranslate() {
    if (!_workspace)
        return;
    const bool ar = _workspace->arabic;
    static_cast<LanguageButton*>(_language)->setArabic(ar);
    _nameBox->setLabel(zorv::tr(ar, "Your name", "اسمك"));
    _emailBox->setLabel(zorv::tr(ar, "Email", "البريد الإلكتروني"));
    _forgotText->setText(zorv::tr(ar, "We’ll email you a code so you can choose a new password.",
                            "سنرسل إليك رمزًا بالبريد الإلكتروني لتختار كلمة مرور جديدة."));
    _forgotLink->setText(zorv::tr(ar, "Forgot password?", "هل نسيت كلمة المرور؟"));
    _teamLink->setText(zorv::tr(ar, "I have a code from my team", "لديّ رمز من فريقي"));
    _teamBox->setLabel(zorv::tr(ar, "Code from your team", "الرمز من فريقك"));
    _repeatedText->setText(
        zorv::tr(ar,
           "We saw repeated attempts to sign in to this account, so this time we also need a code "
           "from your email. Your password was correct.",
           "لاحظنا محاولات متكررة لتسجيل الدخول إلى هذا الحساب، لذا نحتاج هذه المرة أيضًا إلى رمز "
           "من بريدك الإلكتروني. كانت كلمة المرور صحيحة."));
    _codeBox->setLabel(zorv::tr(ar, "Code from the email", "الرمز من البريد الإلكتروني"));
    _codeBox->setNote(zorv::tr(ar, "It works for 10 minutes.", "يعمل لمدة 10 دقائق."));
    _authText->setText(zorv::tr(ar,
                          "Enter the code from your authenticator app, or one of your saved "
                          "recovery codes.",
                          "أدخل الرمز من تطبيق المصادقة، أو أحد رموز الاسترداد التي حفظتها."));
    _authBox->setLabel(zorv::tr(ar, "Code", "الرمز"));
    _backLink->setText(zorv::tr(ar, "Back to sign in", "العودة إلى تسجيل الدخول"));
    _privacy->setText(zorv::tr(ar, "Privacy", "الخصوصية"));
    _terms->setText(zorv::tr(ar, "Terms of use", "شروط الاستخدام"));
    _cancel->setText(zorv::tr(ar, "Cancel", "إلغاء"));
}

// Brings all widgets in line with the current state. It can be called at any time and repeatedly,
// because it sets each value outright instead of toggling it. Code that changes a state field must
// call it afterwards, or the change stays invisible.
void AuthDialog::redraw() {
    if (_disposed || !_workspace)
        return;
    const bool ar = _workspace->arabic;
    const Step s = _step;
    const bool entry = s == Step::login || s == Step::signup;

    _title->setText(title());
    markHeading(_title, ar);
    const QString sub = subtitle();
    _subtitle->setText(sub);
    _subtitle->setVisible(!sub.isEmpty());
    setAccessibleName(_title->text());
    _language->setEnabled(!_busy);

    redrawProviders();
    _nameBox->box->setVisible(s == Step::signup);
    _forgotText->setVisible(s == Step::forgot);
    _emailBox->box->setVisible(entry || s == Step::forgot);
    _passwordBox->box->setVisible(entry || s == Step::reset);
    // Where the box sits now is read from the layout instead of a flag. Going from login to reset,
    // the box is not in the slot but should be, so it moves; on the next redraw both sides agree
    // and nothing is touched.
    const bool inResetSlot = _resetSlot->indexOf(_passwordBox->box) >= 0;
    if ((s == Step::reset) != inResetSlot) {
        if (s == Step::reset) {
            _formColumn->removeWidget(_passwordBox->box);
            _resetSlot->addWidget(_passwordBox->box);
        } else {
            _resetSlot->removeWidget(_passwordBox->box);
            // The position is looked up from the email box, so the password returns directly below
            // it and above the forgotten-password link, whatever rows come before.
            _formColumn->insertWidget(_formColumn->indexOf(_emailBox->box) + 1, _passwordBox->box);
        }
    }
    _passwordBox->setLabel(s == Step::reset ? zorv::tr(ar, "New password", "كلمة المرور الجديدة")
                                            : zorv::tr(ar, "Password", "كلمة المرور"));
    // The length hint is for choosing a password, so it is left out where an existing one is
    // entered; validate makes the same distinction.
    _passwordBox->setNote(s == Step::login ? QString()
                                           : zorv::tr(ar, "At least 12 characters.", "12 حرفًا على الأقل."));
    _password->setEchoMode(_passwordShown ? QLineEdit::Normal : QLineEdit::Password);
    const QColor iconColour = ZorvDesign::current().scheme.onSurfaceVariant;
    _eye->setIcon(zorvIcon(_passwordShown ? ZorvIcon::eyeOff : ZorvIcon::eye, iconColour, 20));
    _eye->setToolTip(_passwordShown ? zorv::tr(ar, "Hide password", "إخفاء كلمة المرور")
                                    : zorv::tr(ar, "Show password", "إظهار كلمة المرور"));
    _forgotLink->parentWidget()->setVisible(s == Step::login);
    _teamLink->parentWidget()->setVisible(s == Step::signup && !_teamCodeShown);
    _teamBox->box->setVisible(s == Step::signup && _teamCodeShown);

    const bool coded = s == Step::verify || s == Step::reset;
    _repeatedText->setVisible(s == Step::verify && signInCode());
    _sentTo->setVisible(coded);
    _sentTo->setText(s == Step::verify
                         ? zorv::tr(ar, "Enter the code we sent to", "أدخل الرمز الذي أرسلناه إلى")
                         : zorv::tr(ar,
                              "If this email has an account, we sent it a code. Check your spam "
                              "folder too.",
                              "إن كان لهذا البريد الإلكتروني حساب، فقد أرسلنا إليه رمزًا. تحقّق من "
                              "مجلد الرسائل غير المرغوب فيها أيضًا."));
    // The address in the pending answer wins, since a dialog reopened for that answer has an empty
    // email field. Without one, the address typed in this dialog is shown.
    const auto sentEmail =
        _workspace->pendingAuth ? json::string(*_workspace->pendingAuth, "email") : std::nullopt;
    _address->setText(sentEmail ? QString::fromStdString(*sentEmail) : _email->text());
    _address->setVisible(coded);
    _codeBox->box->setVisible(coded);
    _resend->parentWidget()->setVisible(coded);
    // While the countdown runs the link shows the seconds and is off. At zero it is usable again,
    // unless a request is in progress.
    if (_resendSeconds > 0) {
        _resend->setText(zorv::tr(ar, "Send again in ", "أعد الإرسال بعد ") + QString::number(_resendSeconds) +
                         zorv::tr(ar, "s", " ث"));
        _resend->setEnabled(false);
    } else {
        _resend->setText(zorv::tr(ar, "Send the code again", "أرسل الرمز مرة أخرى"));
        _resend->setEnabled(!_busy);
    }
    _authText->setVisible(s == Step::authenticator);
    _authBox->box->setVisible(s == Step::authenticator);

    redrawBrowserStep();

    _messageNotice->setMessage(_message.value_or(QString()));
    _messageNotice->setVisible(_message.has_value());
    _errorNotice->setMessage(_error.value_or(QString()));
    _errorNotice->setVisible(_error.has_value());

    _switchLink->parentWidget()->setVisible(entry);
    _switchLink->setText(s == Step::login
                             ? zorv::tr(ar, "New here? Create an account", "جديد هنا؟ أنشئ حسابًا")
                             : zorv::tr(ar, "Already have an account? Sign in", "لديك حساب بالفعل؟ سجّل الدخول"));
    _backLink->parentWidget()->setVisible(s == Step::forgot || s == Step::reset ||
                                          s == Step::authenticator);
    _policyRow->setVisible(s == Step::signup);

    for (QPushButton* link : {_forgotLink, _teamLink, _switchLink, _backLink, _privacy, _terms})
        link->setEnabled(!_busy);
    // Read-only rather than disabled, because disabling a widget would take the keyboard focus
    // away from the field the user is in.
    for (QLineEdit* field : {_name, _email, _password, _teamCode, _code, _authCode})
        field->setReadOnly(_busy);

    // Polling also blocks the cancel button, matching the test at the top of close().
    _cancel->setEnabled(!_busy && !_polling);
    _submit->setVisible(s != Step::browser);
    _submit->setEnabled(!_busy);
    _submit->setText(submitLabel());

    // Full screen on small windows, with a divider above the actions.
    _divider->setVisible(parentWidget() && fillsScreen(parentWidget()->size()));
}

void AuthDialog::paintEvent(QPaintEvent*) {
    // A card over the scrim, or the whole window when it fills the screen.
    const bool fills = parentWidget() && fillsScreen(parentWidget()->size());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& theme = ZorvDesign::current();
    if (fills) {
        p.fillRect(rect(), theme.scheme.surface);
        return;
    }
    p.setPen(QPen(theme.lineColor, 1));
    p.setBrush(theme.scheme.surface);
    // Half a pixel of inset centres the one-pixel outline on whole pixels: the left edge at 0.5
    // covers 0 to 1. Without it the line would be half cut off at the widget's border.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
}

QSize AuthDialog::sizeHint() const {
    // The 48 are the left and right margins of 24 each, giving 420 + 48 = 468.
    return {kDialogWidth + 48, QWidget::sizeHint().height()};
}

void AuthDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The divider depends on the parent's size, and openAuthDialog creates the dialog without a
    // parent. The first draw therefore can't know it, and this one catches up.
    if (event->type() == QEvent::ParentChange)
        redraw();
}

// Takes a function instead of a text so the reason can be given in either language at any later
// draw. An empty function leaves the subtitle out.
void AuthDialog::setReason(std::function<QString(bool arabic)> reason) {
    _reason = std::move(reason);
    redraw();
}

void AuthDialog::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Focus and enrolment belong to the first showing only. A later hide and show must not pull
    // the cursor out of the field the user was in.
    if (_drawn)
        return;
    _drawn = true;
    switch (_step) {
    case Step::signup:
        _name->setFocus(Qt::OtherFocusReason);
        break;
    case Step::verify:
    case Step::reset:
        _code->setFocus(Qt::OtherFocusReason);
        break;
    case Step::authenticator:
        _authCode->setFocus(Qt::OtherFocusReason);
        break;
    default:
        _email->setFocus(Qt::OtherFocusReason);
    }
    if (_enrollAfterDraw) {
        _enrollAfterDraw = false;
        QPointer<AuthDialog> self = this;
        // Queued so that the enrolment view opens after this show event has been handled, not from
        // inside it. The flag is cleared beforehand, and the dialog is tested again because it may
        // have been closed before the queue gets here.
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self && self->shown())
                    async::spawn(self->requiredEnrollment(), "AuthDialog.requiredEnrollment");
            },
            Qt::QueuedConnection);
    }
}

// Moves to another step with old errors, notices and codes removed. Name, email and password stay,
// so callers that must not carry a password over clear it themselves. A message for the new step
// has to be set after this call, since it is reset here.
void AuthDialog::change(Step step) {
    _step = step;
    _error.reset();
    _message.reset();
    _code->clear();
    _authCode->clear();
    for (Field* f : {_nameBox.get(), _emailBox.get(), _passwordBox.get(), _codeBox.get(), _authBox.get()})
        f->fail(std::nullopt);
    redraw();
    if (step == Step::verify || step == Step::reset)
        _code->setFocus(Qt::OtherFocusReason);
    else if (step == Step::authenticator)
        _authCode->setFocus(Qt::OtherFocusReason);
    else if (step == Step::forgot || step == Step::login)
        _email->setFocus(Qt::OtherFocusReason);
    else if (step == Step::signup)
        _name->setFocus(Qt::OtherFocusReason);
}

// Starts the wait before a code can be sent again. The wait comes from the pending answer if that
// holds a number, otherwise from the default. Call it after change() when entering a step with a
// code, so the answer it reads belongs to that step.
void AuthDialog::startCountdown() {
    const auto& pending = _workspace ? _workspace->pendingAuth : std::nullopt;
    int seconds = kResendSeconds;
    if (pending) {
        if (const Json* after = json::field(*pending, "resendAfter"); after && after->is_number())
            seconds = int(std::max<double>(0, after->get<double>()));
    }
    _resendSeconds = seconds;
    _resendTimer.reset();
    scheduleCountdown();
    redraw();
}

// One tick a second on the app clock, so tests can count down in virtual time.
void AuthDialog::scheduleCountdown() {
    QPointer<AuthDialog> self = this;
    _resendTimer = Clock::current().startTimer(1000, [self] {
        QPointer<AuthDialog> dialog = self;  // the timer may go inside the tick
        if (dialog)
            dialog->countdownTick();
    });
}

// Starting from 3, the ticks show 2, then 1, and the third sets 0, which enables the link and ends
// the chain. A dialog that is no longer shown stops ticking without a redraw.
void AuthDialog::countdownTick() {
    if (!shown() || _resendSeconds <= 1) {
        if (shown()) {
            _resendSeconds = 0;
            redraw();
        }
        _resendTimer.reset();
        return;
    }
    --_resendSeconds;
    redraw();
    scheduleCountdown();
}

// Checks the fields of the current step and returns whether all of them pass. It does not stop at
// the first failure: each refused field shows its message at once, and the focus goes to the
// topmost check that failed. The checks therefore have to stay in the order the fields appear.
bool AuthDialog::validate() {
    const bool ar = _workspace->arabic;
    bool ok = true;
    Field* firstFailure = nullptr;
    // A field that the step doesn't show is treated as passed and its old message is cleared.
    // Otherwise something left in a hidden field could block the button with no visible reason.
    auto check = [&](Field* f, bool visible, std::optional<QString> failure) {
        if (!visible)
            failure.reset();
        f->fail(failure);
        if (failure && !firstFailure)
            firstFailure = f;
        ok = ok && !failure;
    };
    const Step s = _step;
    const bool entry = s == Step::login || s == Step::signup;
    static const QRegularExpression emailPattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
    static const QRegularExpression sixDigits(QStringLiteral("^\\d{6}$"));
    // Accepts either a 6-digit app code or a 24-character hexadecimal recovery code, and no length
    // in between.
    static const QRegularExpression authPattern(QStringLiteral("^(?:\\d{6}|[0-9a-fA-F]{24})$"));
    auto asciiDigits = [](const QString& text) {
        return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    };
    check(_nameBox.get(), s == Step::signup,
          _name->text().trimmed().isEmpty() ? std::optional(zorv::tr(ar, "Enter your name.", "أدخل اسمك."))
                                            : std::nullopt);
    check(_emailBox.get(), entry || s == Step::forgot,
          emailPattern.match(_email->text().trimmed()).hasMatch()
              ? std::nullopt
              : std::optional(zorv::tr(ar, "Enter a valid email.", "أدخل بريدًا إلكترونيًا صالحًا.")));
    std::optional<QString> passwordFailure;
    // Signing in asks only that the password isn't empty and leaves the verdict to the request.
    // The length rule applies where a password is being chosen; size() counts UTF-16 units, so 11
    // plain letters fail and 12 pass.
    if (s == Step::login) {
        if (_password->text().isEmpty())
            passwordFailure = zorv::tr(ar, "Enter your password.", "أدخل كلمة المرور.");
    } else if (_password->text().size() < 12) {
        passwordFailure = zorv::tr(ar, "Use at least 12 characters.", "استخدم 12 حرفًا على الأقل.");
    }
    check(_passwordBox.get(), entry || s == Step::reset, passwordFailure);
    const QString code = normalizeCode(_code->text());
    check(_codeBox.get(), s == Step::verify || s == Step::reset,
          sixDigits.match(code).hasMatch() && asciiDigits(code)
              ? std::nullopt
              : std::optional(zorv::tr(ar, "Enter the 6-digit code.", "أدخل الرمز المكوّن من 6 أرقام.")));
    const QString authCode = normalizeCode(_authCode->text());
    const bool authOk = authPattern.match(authCode).hasMatch() &&
                        (authCode.size() == 24 || asciiDigits(authCode));
    check(_authBox.get(), s == Step::authenticator,
          authOk ? std::nullopt : std::optional(zorv::tr(ar, "Enter a valid code.", "أدخل رمزًا صالحًا.")));
    if (firstFailure) {
        // Bring the first refused field and its message into view.
        _scroll->widget()->layout()->activate();
        // The layout was activated first because the message label has only just become visible;
        // its position would otherwise still be the old one and the scroll would miss it.
        _scroll->ensureWidgetVisible(firstFailure->failure);
        firstFailure->edit->setFocus(Qt::OtherFocusReason);
    }
    return ok;
}

// Runs one action at a time for the dialog. It blocks the controls, clears old notices, awaits the
// action and turns whatever it throws into a localised error. A second call while one is running
// returns without doing anything. The action is taken by value, so its captures live in this
// coroutine's frame for as long as the action is suspended.
QCoro::Task<void> AuthDialog::perform(Action action) {
    if (_busy || !shown())
        co_return;
    QPointer<AuthDialog> self = this;
    _busy = true;
    _error.reset();
    _message.reset();
    redraw();
    // The error text is kept aside until the dialog is known to be still shown. The workspace is
    // needed too, as it supplies the language.
    std::optional<QString> failure;
    try {
        co_await action();
    } catch (...) {
        if (self && self->_workspace)
            failure = errorText(std::current_exception(), self->_workspace->arabic);
    }
    if (!self || !self->shown())
        co_return;
    if (failure)
        self->_error = failure;
    // Released only after the action has finished, including any step change inside it. The redraw
    // that follows also shows a message the action has set.
    self->_busy = false;
    self->redraw();
}

// Validates, then builds the action for the current step and awaits it through perform. The
// browser step has no form to submit and is turned away at the start.
QCoro::Task<void> AuthDialog::submit() {
    if (_busy || !shown() || _step == Step::browser)
        co_return;
    if (!validate())
        co_return;
    QPointer<AuthDialog> self = this;
    QPointer<Workspace> w = _workspace;
    // The inputs are copied before the first wait, since the fields may be cleared or deleted
    // while the request runs. The password is not trimmed, because spaces at its ends can be part
    // of it.
    const std::string email = _email->text().trimmed().toStdString();
    const std::string password = _password->text().toStdString();
    const std::string name = _name->text().trimmed().toStdString();
    const std::string team = _teamCode->text().trimmed().toStdString();
    const std::string code = normalizeCode(_code->text()).toStdString();
    const std::string authCode = normalizeCode(_authCode->text()).toStdString();
    Action action;
    switch (_step) {
    case Step::login:
    case Step::signup: {
        const bool signUp = _step == Step::signup;
        action = [self, w, email, password, name, team, signUp]() -> QCoro::Task<void> {
            // Arguments named first: g++ 12 destroys temporaries passed to a coroutine twice.
            std::optional<std::string> fullName, invitation;
            // Both values stay unset when signing in. A team code typed on the signup step and
            // then left behind is not sent with a login.
            if (signUp)
                fullName = name;
            if (signUp && !team.empty())
                invitation = team;
            // An exception here leaves the lambda before afterAuthentication, so the step and the
            // typed values remain for another try.
            co_await w->signIn(email, password, fullName, invitation);
            if (self && self->shown())
                co_await self->afterAuthentication();
        };
        break;
    }
    case Step::verify:
        action = [self, w, code]() -> QCoro::Task<void> {
            co_await w->verifyEmail(code);
            if (self && self->shown())
                co_await self->afterAuthentication();
        };
        break;
    case Step::authenticator:
        action = [self, w, authCode]() -> QCoro::Task<void> {
            co_await w->verifyAuthenticator(authCode);
            if (self && self->shown())
                co_await self->afterAuthentication();
        };
        break;
    case Step::forgot:
        action = [self, w, email]() -> QCoro::Task<void> {
            co_await w->forgotPassword(email);
            if (self && self->shown()) {
                self->change(Step::reset);
                // After the change of step, so that the countdown is drawn on the reset step's
                // resend link.
                self->startCountdown();
            }
        };
        break;
    case Step::reset:
        action = [self, w, code, password]() -> QCoro::Task<void> {
            co_await w->resetPassword(code, password);
            if (!self || !self->shown())
                co_return;
            // The password field goes back to the login step with the next line, and the user is
            // asked to type the new password there instead of finding it filled in.
            self->_password->clear();
            self->change(Step::login);
            // Set after change(), which would have erased it. It becomes visible with the redraw
            // at the end of perform.
            self->_message = zorv::tr(w->arabic, "Password changed. Sign in with your new password.",
                                "تم تغيير كلمة المرور. سجّل الدخول بكلمة المرور الجديدة.");
        };
        break;
    case Step::browser:
        co_return;
    }
    co_await perform(std::move(action));
}

// Decides what follows a request that succeeded. Required enrolment comes first, then any other
// pending answer, which leads to the authenticator or the email code, and only with nothing
// pending does a signed-in user end the dialog. It runs inside the action of submit, so the dialog
// is still busy here.
QCoro::Task<void> AuthDialog::afterAuthentication() {
    if (!shown())
        co_return;
    _password->clear();
    // A reference into the workspace, not a copy. The enrolment branch returns right after its
    // wait, so the reference is not read again once other code has had a chance to replace the
    // answer.
    const auto& pending = _workspace->pendingAuth;
    if (trueAt(pending, "enrollmentRequired")) {
        co_await requiredEnrollment();
        co_return;
    }
    if (pending) {
        change(trueAt(pending, "mfaRequired") ? Step::authenticator : Step::verify);
        if (_step == Step::verify)
            startCountdown();
        co_return;
    }
    if (_workspace->user)
        finish();
}

// Opens the enrolment view over this dialog and waits for it to close. The result is read from the
// workspace: a user means the sign-in is complete, while none means it was abandoned, so the
// enrolment is cancelled and the login step returns. Dialog and workspace can both go away during
// the wait and are tested after it.
QCoro::Task<void> AuthDialog::requiredEnrollment() {
    QPointer<AuthDialog> self = this;
    QPointer<Workspace> w = _workspace;
    if (!w)
        co_return;
    co_await openAuthenticatorView(this, *w);
    if (!self || !self->shown() || !w)
        co_return;
    if (!w->user) {
        w->cancelEnrollment();
        if (self) {
            self->_step = Step::login;
            self->redraw();
        }
        co_return;
    }
    self->finish();
}

// Uses perform so that a browser that doesn't open ends up in the error notice like a failed
// request.
QCoro::Task<void> AuthDialog::policy(QString path) {
    QPointer<AuthDialog> self = this;
    Action open = [self, path]() -> QCoro::Task<void> {
        const bool ar = self->_workspace->arabic;
        // Arabic pages sit at the root and English ones under en/. For the path privacy that gives
        // the base address plus /en/privacy in English and plus /privacy in Arabic.
        const QUrl url(QString::fromStdString(self->_workspace->api.baseAddress) + u'/' +
                       (ar ? QString() : QStringLiteral("en/")) + path);
        if (!self->openUrl || !self->openUrl(url))
            throw ApiException("Your browser could not open this page.", 400);
        co_return;
    };
    co_await perform(std::move(open));
}

// Gives up the pending answer and returns to the login step. The email stays in its field, the
// password does not.
QCoro::Task<void> AuthDialog::backToSignIn() {
    if (_busy || !_workspace)
        co_return;
    _workspace->pendingAuth.reset();  // no announcement: the shell must not reopen for it
    _password->clear();
    change(Step::login);
}

// False while a request runs, while polling, or while a browser sign-in attempt is open, because
// that attempt has to be confirmed and cancelled first.
bool AuthDialog::mayDismiss() const {
    return !_busy && !_polling && !_attempt;
}

// Handles Escape, the back key and the mouse's back button. An open browser attempt asks for
// confirmation first. Unlike close(), a plain dismissal leaves the pending answer in the
// workspace, so a later dialog can resume from it.
void AuthDialog::back() {
    if (_busy || _polling)
        return;
    if (_attempt) {
        async::spawn(confirmCancelPairing(), "AuthDialog.confirmCancel");
        return;
    }
    finish();  // dismissal keeps the pending answer
}

void AuthDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        // Accepted even when back() does nothing because of a running request, so the key does not
        // travel on to the parent widget.
        event->accept();
        back();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The mouse's back button is a back request too.
void AuthDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::BackButton) {
        event->accept();
        back();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// The cancel button's way out: it gives the sign-in up, whereas back() only puts the dialog away.
// Polling and the browser return are stopped first, then an open attempt is cancelled, and last
// the pending answer is dropped.
QCoro::Task<void> AuthDialog::close() {
    if (_busy || _polling || !shown())
        co_return;
    QPointer<AuthDialog> self = this;
    QPointer<Workspace> w = _workspace;
    _pollTimer.reset();
    closeBrowserReturn();
    if (_attempt) {
        Action cancel = [self, w]() -> QCoro::Task<void> {
            if (self && self->_attempt && w)
                co_await w->cancelProvider(*self->_attempt);
        };
        // perform keeps exceptions to itself, so a cancellation that fails does not stop the
        // dialog from closing.
        co_await perform(std::move(cancel));
        if (!self)
            co_return;
        self->_attempt.reset();
    }
    if (w)
        w->pendingAuth.reset();  // the shell must not open the dialog again for it
    // perform has waited in between, so the dialog may already have been finished by another
    // route.
    if (self && self->shown())
        self->finish();
}

// Ends the dialog and announces it once; further calls return at the guard. dispose comes before
// the signal, so by the time listeners react the timers are stopped and the secrets cleared.
void AuthDialog::finish() {
    if (_closing)
        return;
    dispose();
    _closing = true;
    Q_EMIT finished();
}

// Stops everything that could still call back into the dialog and turns redraw into a no-op. Both
// finish and the destructor come here, so the flag makes the second visit harmless.
void AuthDialog::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    _resendTimer.reset();
    _pollTimer.reset();
    closeBrowserReturn();
    // The typed secrets go with the dialog.
    for (QLineEdit* field : {_password, _code, _authCode})
        if (field)
            field->clear();
}

// Shows the dialog above the context widget and resumes once its route has closed. No result is
// passed back; a caller learns the outcome from the workspace. A null context returns at once
// without creating anything.
QCoro::Task<void> openAuthDialog(QWidget* context, Workspace& workspace, bool signUp,
                                 std::function<void(AuthDialog*)> prepare) {
    if (!context)
        co_return;
    auto* dialog = new AuthDialog(workspace, signUp);
    // Runs before the route opens, so a reason or replaced handlers are in place before the dialog
    // is first shown.
    if (prepare)
        prepare(dialog);
    DialogRoute* route = DialogRoute::open(context, dialog, false);
    // The route is the connection's context object, so Qt drops the connection if the route is
    // destroyed first and the lambda can't use a dead pointer.
    QObject::connect(dialog, &AuthDialog::finished, route, [route] { route->close(); });
    co_await route->closed();
}

}  // namespace zorv
