#include "app/auth_view.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

namespace zorv {

AuthDialog::AuthDialog(Workspace& workspace, bool, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("authDialog"));
    setMinimumWidth(360);
    setMaximumWidth(440);
    const bool ar = workspace.arabic;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    _title = plainLabel(zorv::tr(ar, "Welcome back", "مرحبًا بعودتك"), this);
    setTextStyle(_title, ZorvDesign::current().text.headlineSmall);
    column->addWidget(_title);
    _hint = plainLabel({}, this);
    _hint->setWordWrap(true);
    setLabelRole(_hint, QStringLiteral("muted"));
    column->addWidget(_hint);
    auto field = [&](const QString& label, QLineEdit*& edit) {
        auto* caption = plainLabel(label, this);
        column->addWidget(caption);
        edit = new QLineEdit(this);
        edit->setAccessibleName(label);
        edit->setLayoutDirection(Qt::LeftToRight);
        caption->setBuddy(edit);
        column->addWidget(edit);
    };
    field(zorv::tr(ar, "Email", "البريد الإلكتروني"), _email);
    _email->setMaxLength(254);
    field(zorv::tr(ar, "Password", "كلمة المرور"), _password);
    _password->setEchoMode(QLineEdit::Password);
    _password->setMaxLength(256);
    _error = new InlineNotice({}, true, std::nullopt, nullptr, this);
    _error->hide();
    column->addWidget(_error);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    _cancel = new QPushButton(zorv::tr(ar, "Cancel", "إلغاء"), this);
    _cancel->setProperty("zorvButton", QStringLiteral("text"));
    _submit = new QPushButton(zorv::tr(ar, "Sign in", "تسجيل الدخول"), this);
    _submit->setDefault(true);
    actions->addWidget(_cancel);
    actions->addWidget(_submit);
    column->addLayout(actions);

    connect(_cancel, &QPushButton::clicked, this, [this] { Q_EMIT done(false); });
    connect(_submit, &QPushButton::clicked, this,
            [this] { async::spawn(submit(), "sign in"); });
    connect(_password, &QLineEdit::returnPressed, _submit, &QPushButton::click);
    connect(_email, &QLineEdit::returnPressed, _password, qOverload<>(&QWidget::setFocus));
    _email->setFocus();
    refresh();
}

QString AuthDialog::errorText() const {
    return _error->isVisible() ? _error->messageLabel()->text() : QString();
}

void AuthDialog::refresh() {
    if (!_workspace)
        return;
    const bool ar = _workspace->arabic;
    // A pending answer needs a step this build does not show yet.
    const bool pending = _workspace->pendingAuth.has_value();
    _hint->setText(pending ? zorv::tr(ar, "Finish the sign-in step your account asks for in the full app.",
                                "أكمل خطوة تسجيل الدخول التي يطلبها حسابك في التطبيق الكامل.")
                           : QString());
    _hint->setVisible(pending);
    _email->setEnabled(!_saving);
    _password->setEnabled(!_saving);
    _submit->setEnabled(!_saving);
    _cancel->setEnabled(!_saving);
}

QCoro::Task<void> AuthDialog::submit() {
    if (_saving || !_workspace)
        co_return;
    const std::string email = _email->text().trimmed().toStdString();
    const std::string password = _password->text().toStdString();
    const bool ar = _workspace->arabic;
    if (email.empty() || password.empty()) {
        _error->setMessage(zorv::tr(ar, "Enter your email and password.",
                              "أدخل بريدك الإلكتروني وكلمة المرور."));
        _error->show();
        co_return;
    }
    _saving = true;
    _error->hide();
    refresh();
    QPointer<AuthDialog> self = this;
    QPointer<Workspace> workspace = _workspace;
    std::exception_ptr failure;
    try {
        co_await workspace->signIn(email, password);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !workspace)
        co_return;
    _saving = false;
    if (failure) {
        _error->setMessage(zorv::errorText(failure, workspace->arabic));
        _error->show();
        refresh();
        co_return;
    }
    refresh();
    if (workspace->user)
        Q_EMIT done(true);
}

QCoro::Task<void> showAuthDialog(QWidget* context, Workspace& workspace, bool signUp) {
    if (!context)
        co_return;
    auto* dialog = new AuthDialog(workspace, signUp);
    DialogRoute* route = DialogRoute::open(context, dialog, false);
    QPointer<DialogRoute> guard = route;
    QObject::connect(dialog, &AuthDialog::done, route, [guard](bool signedIn) {
        if (guard)
            guard->close(signedIn);
    });
    co_await route->closed();
}

}  // namespace zorv
