/*
 * Shows one scrollable form for the names a new account starts with and hands them to the
 * workspace. The constructor builds the widgets once and fills in the fields; refresh() then sets
 * captions, visibility and enabled state from the workspace and _saving, each time the workspace
 * reports a change. Start, or Return in the device field, runs finish(), which validates, locks
 * the form, awaits completeOnboarding() and unlocks it again. The workspace is held through a
 * QPointer and may go away first, so the code tests it before use.
 */
#include "app/onboarding_view.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>

#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/state.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

// Without a user, or with a user whose role is absent, the comparison is false, and the team field
// stays hidden.
bool isOwner(const Workspace& w) {
    return w.user && json::string(*w.user, "role") == "owner";
}

}  // namespace

OnboardingView::OnboardingView(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("onboarding"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    auto* centre = new QHBoxLayout(content);
    auto* columnWidget = new QWidget(content);
    columnWidget->setMaximumWidth(460);
    centre->addStretch(1);
    // The stretch factors 1, 100 and 1 give the column nearly all the width until its maximum of
    // 460 is reached. Beyond that the side stretches share the rest equally: at 1000 pixels the
    // column stays 460 wide with about 270 on each side.
    centre->addWidget(columnWidget, 100);
    centre->addStretch(1);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(16, 32, 16, 32);
    column->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->addWidget(new Brand(true, false, columnWidget));
    top->addStretch(1);
    // The handler only asks for the changed setting and touches no text. The captions follow in
    // refresh() once the workspace emits changed.
    _language = new LanguageButton(workspace.arabic, [this] {
        if (!_workspace)
            return;
        Workspace::SettingsChange change;
        change.arabic = !_workspace->arabic;
        async::spawn(_workspace->settings(change), "language switch");
    }, columnWidget);
    top->addWidget(_language);
    column->addLayout(top);
    _heading = plainLabel({}, columnWidget);
    setTextStyle(_heading, ZorvDesign::current().text.headlineMedium);
    _heading->setWordWrap(true);
    column->addWidget(_heading);
    _subtitle = plainLabel({}, columnWidget);
    _subtitle->setWordWrap(true);
    setLabelRole(_subtitle, QStringLiteral("muted"));
    column->addWidget(_subtitle);
    column->addSpacing(12);

    auto addField = [&](QLabel*& caption, QLabel*& message, QLineEdit*& edit, bool last) {
        edit = field(caption, message, last);
        column->addWidget(caption);
        column->addWidget(edit);
        column->addWidget(message);
    };
    addField(_nameCaption, _nameMessage, _name, false);
    addField(_teamCaption, _teamMessage, _team, false);
    addField(_deviceCaption, _deviceMessage, _device, true);
    // The fields are filled only here. refresh() never writes to them, so a workspace change while
    // the user is typing does not overwrite the input.
    _name->setText(QString::fromStdString(
        workspace.user ? json::string(*workspace.user, "name").value_or("") : ""));
    _team->setText(workspace.teamName());
    _device->setText(workspace.defaultDeviceName());

    _error = new InlineNotice({}, true, ZorvTone::danger, nullptr, columnWidget);
    _error->hide();
    column->addWidget(_error);
    _start = new QPushButton(columnWidget);
    connect(_start, &QPushButton::clicked, this, [this] { async::spawn(finish(), "onboarding"); });
    column->addWidget(_start);
    _signOut = new QPushButton(columnWidget);
    _signOut->setProperty("zorvButton", QStringLiteral("text"));
    connect(_signOut, &QPushButton::clicked, this, [this] {
        if (_workspace)
            async::spawn(_workspace->signOut(), "sign out");
    });
    column->addWidget(_signOut);
    column->addStretch(1);
    scroll->setWidget(content);

    // Fields before the last move the focus on; only the device field submits.
    connect(_name, &QLineEdit::returnPressed, this, [this] {
        // The next field depends on what refresh() has shown: an owner goes on to the team,
        // another user straight to the device name. With neither visible, Return does nothing and
        // the Start button has to be used.
        if (_team->isVisible())
            _team->setFocus();
        else if (_device->isVisible())
            _device->setFocus();
    });
    connect(_team, &QLineEdit::returnPressed, this, [this] {
        if (_device->isVisible())
            _device->setFocus();
    });
    connect(_device, &QLineEdit::returnPressed, this,
            [this] { async::spawn(finish(), "onboarding"); });
    // Connected last, since refresh() uses nearly all the widgets made above. The direct call
    // below sets the first texts, as the widgets were created without any.
    connect(&workspace, &Workspace::changed, this, &OnboardingView::refresh);
    refresh();
}

// Creates the caption, the edit and the message and hands two of them back through the reference
// parameters. They start as children of this view; adding them to the column's layout moves them
// under the column widget. The 100-character limit also cuts preset text, not just typing. The
// message stays hidden until validate() shows it.
QLineEdit* OnboardingView::field(QLabel*& caption, QLabel*& message, bool) {
    caption = plainLabel({}, this);
    auto* edit = new QLineEdit(this);
    edit->setMaxLength(100);
    caption->setBuddy(edit);
    message = plainLabel({}, this);
    setLabelTone(message, ZorvTone::danger);
    message->hide();
    return edit;
}

void OnboardingView::refresh() {
    if (!_workspace)
        return;
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    _language->setArabic(ar);
    _language->setEnabled(!_saving);
    _heading->setText(zorv::tr(ar, "You’re almost ready", "أوشكت على الانتهاء"));
    markHeading(_heading, ar);
    _subtitle->setText(zorv::tr(ar, "Check these and start. You can change them later.",
                                "راجع هذه البيانات وابدأ. يمكنك تغييرها لاحقًا."));
    _nameCaption->setText(zorv::tr(ar, "Your name", "اسمك"));
    _teamCaption->setText(zorv::tr(ar, "Your team or company", "فريقك أو مؤسستك"));
    _deviceCaption->setText(zorv::tr(ar, "Name for this device", "اسم هذا الجهاز"));
    _name->setAccessibleName(_nameCaption->text());
    _team->setAccessibleName(_teamCaption->text());
    _device->setAccessibleName(_deviceCaption->text());
    const bool owner = isOwner(w);
    const bool device = w.deviceId.has_value();
    // The casts give the list one element type, since a QLabel* and a QLineEdit* have no type in
    // common that the loop could deduce.
    for (QWidget* v : {static_cast<QWidget*>(_teamCaption), static_cast<QWidget*>(_team)})
        v->setVisible(owner);
    // The message is hidden separately because only validate() shows it. Otherwise a complaint
    // from an earlier attempt would remain below a field that is gone. It is not shown again here
    // when the field returns.
    if (!owner)
        _teamMessage->hide();
    for (QWidget* v : {static_cast<QWidget*>(_deviceCaption), static_cast<QWidget*>(_device)})
        v->setVisible(device);
    if (!device)
        _deviceMessage->hide();
    for (QLineEdit* e : {_name, _team, _device})
        e->setEnabled(!_saving);
    _start->setText(_saving ? zorv::tr(ar, "One moment…", "لحظة من فضلك…")
                            : zorv::tr(ar, "Start", "ابدأ"));
    _start->setEnabled(!_saving);
    _signOut->setText(zorv::tr(ar, "Sign out", "تسجيل الخروج"));
    _signOut->setEnabled(!_saving);
}

// Checks all three fields without stopping at the first empty one, so every message is up to date
// after one attempt. A field hidden by refresh() cannot block the form.
bool OnboardingView::validate() {
    const bool ar = _workspace && _workspace->arabic;
    bool ok = true;
    auto check = [&](QLineEdit* edit, QLabel* message) {
        // isVisibleTo() asks whether the field would show if this view were shown. isVisible()
        // would be false for each field while the view itself is hidden, and the check would then
        // pass with empty names.
        if (!edit->isVisibleTo(this)) {
            message->hide();
            return;
        }
        // Text of spaces alone counts as empty, which matches finish(), where the names are
        // trimmed before they are sent.
        const bool empty = edit->text().trimmed().isEmpty();
        message->setText(zorv::tr(ar, "This can’t be empty.", "لا يمكن ترك هذا الحقل فارغًا."));
        message->setVisible(empty);
        ok = ok && !empty;
    };
    check(_name, _nameMessage);
    check(_team, _teamMessage);
    check(_device, _deviceMessage);
    return ok;
}

QCoro::Task<void> OnboardingView::finish() {
    // _saving turns away a second start, for example Return pressed right after a click. It is set
    // before the first co_await, so no other event can slip in between the test and the flag.
    if (_saving || !_workspace || !validate())
        co_return;
    _saving = true;
    _error->hide();
    refresh();
    // The view or the workspace can be destroyed while the call below is pending. These guarded
    // pointers live in the coroutine frame and become null then, whereas `this` would dangle.
    QPointer<OnboardingView> self = this;
    QPointer<Workspace> w = _workspace;
    // The texts are copied before the wait, so nothing has to be read from the widgets afterwards.
    const std::string name = _name->text().trimmed().toStdString();
    const std::string team = _team->text().trimmed().toStdString();
    const std::string device = _device->text().trimmed().toStdString();
    std::exception_ptr failure;
    try {
        co_await w->completeOnboarding(device, name, team);
    } catch (...) {
        // The exception is kept rather than shown at once, because the view must first be known to
        // exist. If it is gone, the failure is dropped with it.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // The message needs the workspace for its language, so without one no notice appears. The form
    // is unlocked below in either case, after success as well as after failure.
    if (failure && w) {
        _error->setMessage(errorText(failure, w->arabic));
        _error->show();
    }
    _saving = false;
    refresh();
}

}  // namespace zorv
