/*
 * Asks for a verification code and reports once whether the server accepted it. The constructor
 * builds the widgets and spawns start(), which fetches the challenge; verify() then posts the
 * typed code together with the challenge's identifiers. Both run through work(), which owns the
 * busy flag, the error text and the return of focus, while build() redraws the widgets from that
 * state. finish() ends the dialog by emitting finished, and confirmItIsYou turns that signal into
 * the bool its caller awaits.
 */
#include "app/step_up_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/auth_view.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

// False also when there is no challenge yet; build() then picks the authenticator wording, but
// keeps that label hidden until a challenge arrives.
bool byEmail(const std::optional<nlohmann::ordered_json>& challenge) {
    return challenge && json::string(*challenge, "method") == "email";
}

}  // namespace

StepUpDialog::StepUpDialog(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("stepUpDialog"));
    const bool ar = workspace.arabic;
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(4, 4, 4, 0);
    layout->setSpacing(0);
    auto* title = plainLabel(zorv::tr(ar, "Confirm it is you", "أكّد هويتك"));
    setTextStyle(title, ZorvDesign::current().text.titleLarge);
    layout->addWidget(title);
    layout->addSpacing(12);
    _progress = new QProgressBar;
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    layout->addWidget(_progress);
    _notice = new InlineNotice({}, true);
    layout->addWidget(_notice);
    _text = plainLabel();
    _text->setWordWrap(true);
    layout->addSpacing(8);
    layout->addWidget(_text);
    layout->addSpacing(16);
    _fieldLabel = plainLabel(zorv::tr(ar, "Verification code", "رمز التحقق"));
    setTextStyle(_fieldLabel, ZorvDesign::current().text.labelMedium);
    layout->addWidget(_fieldLabel);
    _field = new QLineEdit;
    _field->setAccessibleName(_fieldLabel->text());
    layout->addWidget(_field);
    _counter = plainLabel();
    _counter->setAlignment(Qt::AlignTrailing);
    setLabelRole(_counter, QStringLiteral("muted"));
    setTextStyle(_counter, ZorvDesign::current().text.bodySmall);
    layout->addWidget(_counter);
    layout->addSpacing(16);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(zorv::tr(ar, "Cancel", "إلغاء"));
    _cancel->setProperty("zorvButton", QStringLiteral("text"));
    buttons->addWidget(_cancel);
    _confirm = new QPushButton(zorv::tr(ar, "Confirm", "تأكيد"));
    _confirm->setDefault(true);
    buttons->addWidget(_confirm);
    layout->addLayout(buttons);

    // Starts with the longer limit of 24, since the method is not known yet; build() sets 6 once
    // the challenge says "email".
    makeCodeField(_field, kCodeLength, false);
    connect(_field, &QLineEdit::textChanged, this, [this](const QString& text) {
        _code = text;
        build();
    });
    // Return in the field does not go through the button, so the button's enabled state is checked
    // by hand.
    connect(_field, &QLineEdit::returnPressed, this, [this] {
        if (_confirm->isEnabled())
            async::spawn(verify(), "StepUpDialog.verify");
    });
    connect(_cancel, &QPushButton::clicked, this, [this] { finish(false); });
    connect(_confirm, &QPushButton::clicked, this,
            [this] { async::spawn(verify(), "StepUpDialog.verify"); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Pane(body, 24));
    setAccessibleName(title->text());
    setMaximumWidth(400 + 48);
    // Must come after all widgets exist, because build() touches nearly every one of them. _busy
    // starts out true, so the dialog first appears with its progress bar and disabled buttons.
    build();
    async::spawn(start(), "StepUpDialog.start");
}

void StepUpDialog::build() {
    if (!_workspace)
        return;
    const bool ar = _workspace->arabic;
    _progress->setVisible(_busy);
    _notice->setMessage(_error);
    _notice->setVisible(!_error.isEmpty());
    const bool asked = _challenge.has_value();
    const bool email = byEmail(_challenge);
    _text->setText(email ? zorv::tr(ar, "This change needs extra proof. We sent a code to your email.",
                              "يحتاج هذا التغيير إلى إثبات إضافي. أرسلنا رمزًا إلى بريدك الإلكتروني.")
                         : zorv::tr(ar, "This change needs extra proof. Enter a code from your authenticator.",
                              "يحتاج هذا التغيير إلى إثبات إضافي. أدخل رمزًا من تطبيق المصادقة."));
    const int limit = email ? kEmailCodeLength : kCodeLength;
    setCodeFieldLimit(_field, limit);
    for (QWidget* part : {static_cast<QWidget*>(_text), static_cast<QWidget*>(_fieldLabel),
                          static_cast<QWidget*>(_field), static_cast<QWidget*>(_counter)})
        part->setVisible(asked);
    // Shows typed length against the limit, for example "3/6" for an e-mailed code or "3/24"
    // otherwise.
    _counter->setText(QStringLiteral("%1/%2").arg(_field->text().size()).arg(limit));
    _field->setEnabled(!_busy);
    _cancel->setEnabled(!_busy);
    // Without a challenge this stays disabled, so after a failed start() the person can only
    // cancel.
    _confirm->setEnabled(!_busy && asked && !_code.isEmpty());
    // The height follows the content: the route places it again.
    if (auto* route = qobject_cast<DialogRoute*>(parentWidget())) {
        // Showing or hiding parts changes the size hint; activating the layout first lets the
        // route work out its geometry from the new one. During construction there is no route
        // parent and this is skipped.
        layout()->activate();
        setGeometry(route->contentGeometry());
    }
}

// Takes the action by value on purpose: the lambdas passed in are coroutines whose captures live
// in the std::function, so this frame must hold it until the action has finished. Failures end
// here as text in _error and do not reach the caller.
QCoro::Task<void> StepUpDialog::work(std::function<QCoro::Task<void>()> action) {
    QPointer<StepUpDialog> self = this;
    _busy = true;
    _error.clear();
    build();
    try {
        co_await action();
    } catch (const std::exception& e) {
        // The failure's own words: the server's message exactly as it sent it, or its Arabic twin.
        if (self && !self->_done)
            self->_error = failureText(e, self->_workspace && self->_workspace->arabic);
    } catch (...) {
        if (self && !self->_done)
            self->_error = zorv::tr(self->_workspace && self->_workspace->arabic, "Unknown error",
                                    "خطأ غير معروف");
    }
    // After a successful verify() the dialog has already finished, so its state and widgets are
    // left alone.
    if (!self || self->_done)
        co_return;
    self->_busy = false;
    self->build();
    // Puts the cursor in the code field once the challenge arrives, and again after a refused
    // code.
    if (self->_challenge && self->_field->isVisible())
        self->_field->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<void> StepUpDialog::start() {
    QPointer<StepUpDialog> self = this;
    QPointer<Workspace> w = _workspace;
    // Named before the co_await: g++ 12 destroys a closure temporary there twice.
    std::function<QCoro::Task<void>()> operation = [self, w]() -> QCoro::Task<void> {
        // Without the step-up hook: a server refusing its own step-up must not wait on itself.
        Json answer = co_await w->api.requestWithoutStepUp("POST", "/api/auth/step-up/start",
                                                           Json::object());
        if (self && !self->_done)
            self->_challenge = std::move(answer);
    };
    co_await work(std::move(operation));
}

QCoro::Task<void> StepUpDialog::verify() {
    // Both the button and the Return key lead here, so a second press during a running request is
    // dropped.
    if (_busy || !_challenge || _code.isEmpty())
        co_return;
    QPointer<StepUpDialog> self = this;
    QPointer<Workspace> w = _workspace;
    Json body = Json::object();
    body["code"] = normalizeCode(_code).toStdString();
    // The secret is sent only along with an id. A challenge without "challengeId" produces a body
    // holding just the code; one with both produces code, challengeId and challengeSecret.
    if (json::field(*_challenge, "challengeId")) {
        for (const char* key : {"challengeId", "challengeSecret"})
            if (const Json* value = json::field(*_challenge, key))
                body[key] = *value;
    }
    // Named before the co_await: g++ 12 destroys a closure temporary there twice.
    std::function<QCoro::Task<void>()> operation = [self, w, body]() -> QCoro::Task<void> {
        // A refused code throws, which skips finish(true) and leaves the dialog open with the
        // error shown.
        co_await w->api.requestWithoutStepUp("POST", "/api/auth/step-up/verify", body);
        if (self && !self->_done)
            self->finish(true);
    };
    co_await work(std::move(operation));
}

QSize StepUpDialog::sizeHint() const {
    // The 48 is twice the 24 given to the Pane, which makes 448 in all, the same as the maximum
    // width set in the constructor.
    return {400 + 48, QWidget::sizeHint().height()};
}

void StepUpDialog::finish(bool confirmed) {
    // Only the first outcome counts. Escape works even while a request is running, so a late
    // success after it must not emit a second answer.
    if (_done)
        return;
    _done = true;
    Q_EMIT finished(confirmed);
}

void StepUpDialog::keyPressEvent(QKeyEvent* event) {
    // A click outside leaves the dialog open; Escape is a plain "no".
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        finish(false);
        return;
    }
    QWidget::keyPressEvent(event);
}

QCoro::Task<bool> confirmItIsYou(QWidget* context, Workspace& workspace) {
    if (!context)
        co_return false;
    auto* dialog = new StepUpDialog(workspace);
    DialogRoute* route = DialogRoute::open(context, dialog, false);
    // The route is the connection's context object, so the captured pointer is not used after the
    // route is destroyed.
    QObject::connect(dialog, &StepUpDialog::finished, route,
                     [route](bool confirmed) { route->close(confirmed); });
    const QVariant result = co_await route->closed();
    // A route closed without a value gives an invalid QVariant, which counts as not confirmed.
    co_return result.isValid() && result.toBool();
}

}  // namespace zorv
