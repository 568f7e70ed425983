#include "app/auth_view.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

namespace zorv {

AuthDialog::AuthDialog(Workspace& workspace, bool signUp, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    Q_UNUSED(signUp);  // only the sign-in step exists so far
    setObjectName(QStringLiteral("authDialog"));
    const bool ar = workspace.arabic;
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(4, 4, 4, 0);
    layout->setSpacing(12);
    auto* title = plainLabel(zorv::tr(ar, "Welcome back", "مرحبًا بعودتك"));
    setTextStyle(title, ZorvDesign::current().text.titleLarge);
    layout->addWidget(title);

    _email = new QLineEdit;
    _email->setPlaceholderText(zorv::tr(ar, "Email", "البريد الإلكتروني"));
    _email->setAccessibleName(_email->placeholderText());
    _email->setLayoutDirection(Qt::LeftToRight);
    layout->addWidget(_email);
    _password = new QLineEdit;
    _password->setEchoMode(QLineEdit::Password);
    _password->setPlaceholderText(zorv::tr(ar, "Password", "كلمة المرور"));
    _password->setAccessibleName(_password->placeholderText());
    layout->addWidget(_password);

    _error = new InlineNotice({}, true);
    _error->hide();
    layout->addWidget(_error);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(zorv::tr(ar, "Cancel", "إلغاء"));
    _cancel->setProperty("zorvButton", QStringLiteral("text"));
    buttons->addWidget(_cancel);
    _submit = new QPushButton(zorv::tr(ar, "Sign in", "تسجيل الدخول"));
    _submit->setDefault(true);
    buttons->addWidget(_submit);
    layout->addLayout(buttons);

    connect(_cancel, &QPushButton::clicked, this, [this] { Q_EMIT finished(); });
    connect(_submit, &QPushButton::clicked, this, [this] { async::spawn(submit(), "AuthDialog"); });
    connect(_password, &QLineEdit::returnPressed, _submit, &QPushButton::click);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Pane(body, 24));
    setAccessibleName(title->text());
    setMinimumWidth(340);
    setMaximumWidth(440);
}

void AuthDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && !_busy) {
        event->accept();
        Q_EMIT finished();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AuthDialog::update() {
    _email->setEnabled(!_busy);
    _password->setEnabled(!_busy);
    _submit->setEnabled(!_busy);
    _cancel->setEnabled(!_busy);
}

QCoro::Task<void> AuthDialog::submit() {
    if (_busy || !_workspace)
        co_return;
    QPointer<AuthDialog> self = this;
    const bool ar = _workspace->arabic;
    const std::string email = _email->text().trimmed().toStdString();
    const std::string password = _password->text().toStdString();
    if (email.empty() || password.empty()) {
        _error->setMessage(zorv::tr(ar, "Enter your email and password.",
                                    "أدخل بريدك الإلكتروني وكلمة المرور."));
        _error->show();
        co_return;
    }
    _busy = true;
    _error->hide();
    update();
    std::optional<QString> failure;
    try {
        co_await _workspace->signIn(email, password);
    } catch (const std::exception& e) {
        failure = errorText(e, ar);
    } catch (...) {
        failure = errorText(std::current_exception(), ar);
    }
    if (!self || !_workspace)
        co_return;
    _busy = false;
    update();
    if (failure) {
        _error->setMessage(*failure);
        _error->show();
        co_return;
    }
    if (_workspace->user && !_workspace->pendingAuth) {
        Q_EMIT finished();
        co_return;
    }
    // The code steps come with the full dialog; until then they cannot be finished here.
    _error->setMessage(zorv::tr(ar, "This account needs a code to sign in. Sign in from the start screen.",
                                "يحتاج هذا الحساب إلى رمز لتسجيل الدخول. سجّل الدخول من شاشة البداية."));
    _error->show();
}

QCoro::Task<void> openAuthDialog(QWidget* context, Workspace& workspace, bool signUp) {
    if (!context)
        co_return;
    auto* dialog = new AuthDialog(workspace, signUp);
    DialogRoute* route = DialogRoute::open(context, dialog, false);
    QObject::connect(dialog, &AuthDialog::finished, route, [route] { route->close(); });
    dialog->emailField()->setFocus(Qt::OtherFocusReason);
    co_await route->closed();
}

QString normalizeCode(const QString& typed) {
    QString out;
    out.reserve(typed.size());
    for (const QChar c : typed) {
        const char16_t u = c.unicode();
        if (u >= 0x0660 && u <= 0x0669)
            out.append(QChar(u'0' + (u - 0x0660)));
        else if (u >= 0x06F0 && u <= 0x06F9)
            out.append(QChar(u'0' + (u - 0x06F0)));
        else if (!c.isSpace() && u != 0xFEFF)  // ECMAScript \s also takes the BOM
            out.append(c);
    }
    return out;
}

}  // namespace zorv
