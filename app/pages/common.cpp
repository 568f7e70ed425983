/*
 * Gives several pages their common pieces: reads of JSON rows, a sign-in placeholder, text export
 * and the dialog that changes a member's role and access. The two page widgets listen to the
 * workspace's changed signal and set their texts again from it, checking a QPointer to the
 * workspace first. The member button is shown where mayChangeAccess() agrees and opens the dialog,
 * which sends one PATCH and then refreshes the workspace. The steps that wait are coroutines, and
 * after a suspension they look at guarded pointers before they touch a widget.
 */
#include "app/pages/common.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include "app/api.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/media_tools_native.h"
#include "app/media_tools_save.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

using Json = nlohmann::ordered_json;

// ---- shared helpers ----

QString rowText(const Json& row, const char* key) {
    return QString::fromStdString(panes::text(row, key));
}

const Json& rowField(const Json& row, const char* key) {
    // One null value serves the calls that find nothing. The function returns a reference, so the
    // fallback has to outlive the call.
    static const Json none;
    const Json* f = json::field(row, key);
    return f ? *f : none;
}

// With nobody signed in this gives an empty text, just as a field without text does. A caller that
// must tell the two apart tests w.user itself, as mayChangeAccess() does.
std::string userField(const Workspace& w, const char* key) {
    return w.user ? panes::text(*w.user, key) : std::string();
}

DialogButtons addDialogButtons(QBoxLayout* layout, const QString& cancel, const QString& confirm,
                               const char* confirmKind) {
    auto* row = new QHBoxLayout;
    // The stretch takes the spare width and so pushes both buttons to the trailing end, in a
    // right-to-left layout as well.
    row->addStretch(1);
    DialogButtons buttons{new QPushButton(cancel), new QPushButton(confirm)};
    buttons.cancel->setProperty("zorvButton", QStringLiteral("text"));
    buttons.confirm->setProperty("zorvButton", QString::fromLatin1(confirmKind));
    row->addWidget(buttons.cancel);
    row->addWidget(buttons.confirm);
    layout->addLayout(row);
    return buttons;
}

QVBoxLayout* scrollingColumn(QWidget* owner) {
    auto* outer = new QVBoxLayout(owner);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    // Without this the content would keep its own size instead of following the width of the
    // scroll area.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 12, 20, 12);
    column->setSpacing(10);
    // The content must have its layout before setWidget() is called; widgets may still be added to
    // the column afterwards.
    scroll->setWidget(content);
    outer->addWidget(scroll);
    return column;
}

// ---- SignInRequired ----

SignInRequired::SignInRequired(Workspace& workspace, std::function<void(bool)> authDialog,
                               QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _authDialog(std::move(authDialog)) {
    setObjectName(QStringLiteral("signInRequired"));
    _signIn = new QPushButton;
    _signIn->setProperty("zorvButton", QStringLiteral("filled"));
    // The argument means signUp, so false asks for the sign-in form. Without a callback the click
    // does nothing.
    connect(_signIn, &QPushButton::clicked, this, [this] {
        if (_authDialog)
            _authDialog(false);
    });
    // The texts start empty because refresh() sets them in the current language, once below and
    // again at each workspace change.
    _state = new EmptyState(ZorvIcon::key, {}, {}, _signIn, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_state);
    connect(&workspace, &Workspace::changed, this, &SignInRequired::refresh);
    refresh();
}

void SignInRequired::refresh() {
    if (!_workspace)
        return;
    const bool ar = _workspace->arabic;
    _state->setTitle(zorv::tr(ar, "Sign in to see this", "سجّل الدخول لرؤية هذا"));
    _state->setMessage(zorv::tr(ar, "Your devices, sessions and team are in your account.",
                                "أجهزتك وجلساتك وفريقك موجودة في حسابك."));
    _signIn->setText(zorv::tr(ar, "Sign in", "تسجيل الدخول"));
}

// ---- exportText ----

QString rowsJson(const std::vector<Json>& rows) {
    Json list = Json::array();
    for (const Json& row : rows)
        list.push_back(row);
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8. The default handler
    // would throw, and one bad name would then cost the whole export.
    return QString::fromStdString(list.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QCoro::Task<void> exportText(QWidget* context, Workspace& workspace, QString fileName,
                             QString text) {
    QPointer<QWidget> view = context;
    // The language is read before the first suspension, so the workspace reference is not needed
    // after it.
    const bool ar = workspace.arabic;
    try {
        // QString::toUtf8 writes no byte-order mark.
        const std::optional<QString> saved =
            co_await saveLocalFileAt(context, fileName, text.toUtf8());
        // `saved` is empty when the user cancelled, and `view` is empty when the widget went away
        // while the file was being saved. Neither case shows anything.
        if (saved && view)
            showNotice(view, exportSavedText(ar, *saved));
    } catch (const std::exception& e) {
        if (view)
            showNotice(view, failureText(e, ar));
    } catch (...) {
        if (view)
            showNotice(view, zorv::tr(ar, "The file couldn’t be saved.", "تعذّر حفظ الملف."));
    }
}

// ---- MemberAccessButton ----

namespace {

// A member counts as active unless the field is the number 0, so 1, a null and a missing field all
// read as active.
bool memberActive(const Json& member) {
    const Json* active = json::field(member, "active");
    return !(active && active->is_number() && active->get<double>() == 0);
}

}  // namespace

// The refusals run in order: an owner's row, nobody signed in or one's own row, then an admin's
// row unless the user is the owner. An admin therefore gets true for a technician and false for
// another admin.
bool mayChangeAccess(const Workspace& w, const Json& member) {
    const std::string role = panes::text(member, "role");
    if (role == "owner")
        return false;
    if (!w.user || panes::text(member, "id") == userField(w, "id"))
        return false;
    if (userField(w, "role") != "owner" && role == "admin")
        return false;
    return true;
}

MemberAccessButton::MemberAccessButton(Workspace& workspace, Json member, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _member(std::move(member)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _button = new QToolButton;
    _button->setAutoRaise(true);
    _button->setObjectName(QStringLiteral("memberAccess"));
    layout->addWidget(_button);
    // `_member` is read at the click, so the dialog opens with the row last given to setMember()
    // and works on its own copy of it.
    connect(_button, &QToolButton::clicked, this, [this] {
        if (_workspace)
            async::spawn(openChangeAccess(this, *_workspace, _member), "change access");
    });
    connect(&workspace, &Workspace::changed, this, &MemberAccessButton::refresh);
    refresh();
}

void MemberAccessButton::setMember(Json member) {
    _member = std::move(member);
    refresh();
}

void MemberAccessButton::refresh() {
    if (!_workspace)
        return;
    const bool shown = mayChangeAccess(*_workspace, _member);
    _button->setVisible(shown);
    // Hiding the button alone would leave its container taking up room in the member row, so the
    // container shrinks to nothing too.
    setFixedSize(shown ? _button->sizeHint() : QSize(0, 0));
    _button->setIcon(zorvIcon(ZorvIcon::people, ZorvDesign::current().scheme.onSurfaceVariant));
    _button->setToolTip(zorv::tr(_workspace->arabic, "Change access", "تغيير الصلاحيات"));
    _button->setAccessibleName(QString::fromStdString(panes::text(_member, "name")));
}

// ---- the "Change access" dialog ----

namespace {

// Edits one member from its own copy of the row. The constructor fills in the choices once,
// refresh() redraws what saving and errors change, and save() sends the result. The dialog closes
// through its DialogRoute, so until setRoute() has been called close() does nothing.
class ChangeAccessDialog : public QWidget {
public:
    ChangeAccessDialog(Workspace& workspace, Json member) : _workspace(&workspace), _member(member) {
        setObjectName(QStringLiteral("changeAccess"));
        const bool ar = workspace.arabic;
        QVBoxLayout* layout = nullptr;
        panes::dialogCard(this, layout, zorv::tr(ar, "Change access", "تغيير الصلاحيات"));
        setMaximumWidth(460);
        auto* name = plainLabel(QString::fromStdString(panes::text(member, "name")));
        setTextStyle(name, ZorvDesign::current().text.titleMedium);
        layout->addWidget(name);
        layout->addWidget(new LtrText(QString::fromStdString(panes::text(member, "email")),
                                      &ZorvDesign::current().text.bodySmall));
        const QString roleCaption = zorv::tr(ar, "Role", "الدور");
        layout->addWidget(plainLabel(roleCaption));
        _role = panes::choice(roleCaption);
        std::vector<std::string> roles;
        // A user who is not the owner has just technician and viewer to hand out.
        if (userField(workspace, "role") == "owner")
            roles.push_back("admin");
        roles.push_back("technician");
        roles.push_back("viewer");
        const std::string current = panes::text(member, "role");
        for (const std::string& r : roles)
            _role->addItem(roleLabel(r, ar), QString::fromStdString(r));
        // findData() compares the stored role names, not the translated labels, and gives -1 for a
        // role the list lacks.
        const int at = _role->findData(QString::fromStdString(current));
        if (at >= 0)
            _role->setCurrentIndex(at);
        else {
            // A role outside the choices is kept as it is until another is chosen.
            _role->addItem(roleLabel(current, ar), QString::fromStdString(current));
            _role->setCurrentIndex(_role->count() - 1);
        }
        layout->addWidget(_role);
        _access = new QCheckBox(zorv::tr(ar, "Can use Zorv", "يمكنه استخدام Zorv"));
        _access->setChecked(memberActive(member));
        layout->addWidget(_access);
        auto* note = panes::smallText(zorv::tr(
            ar, "Turning this off signs them out and ends sessions they are sharing.",
            "إيقاف هذا يسجّل خروجه وينهي الجلسات التي يشاركها."));
        note->setWordWrap(true);
        layout->addWidget(note);
        _error = new InlineNotice({}, true);
        _error->hide();
        layout->addWidget(_error);
        layout->addWidget(new MemberExtras(workspace, member));
        // The confirm label is left empty here; refresh() sets it to Save or Saving….
        const DialogButtons buttons = addDialogButtons(layout, zorv::tr(ar, "Cancel", "إلغاء"), {});
        _cancel = buttons.cancel;
        _save = buttons.confirm;
        connect(_cancel, &QPushButton::clicked, this, [this] { close(); });
        connect(_save, &QPushButton::clicked, this,
                [this] { async::spawn(save(), "change access"); });
        refresh();
    }

    void setRoute(DialogRoute* route) { _route = route; }

private:
    // Hides QWidget::close() on purpose of the call sites above: they must end the route, which
    // openChangeAccess() is waiting on, and not just hide the widget.
    void close() {
        if (_route)
            _route->close();
    }

    // While a save runs, the fields and both buttons are locked, so the values on screen stay the
    // ones that were sent.
    void refresh() {
        const bool ar = _workspace && _workspace->arabic;
        _save->setText(_saving ? zorv::tr(ar, "Saving…", "جارٍ الحفظ…") : zorv::tr(ar, "Save", "حفظ"));
        for (QWidget* w : {static_cast<QWidget*>(_role), static_cast<QWidget*>(_access),
                           static_cast<QWidget*>(_cancel), static_cast<QWidget*>(_save)})
            w->setEnabled(!_saving);
        _error->setMessage(_errorText);
        _error->setVisible(!_errorText.isEmpty());
    }

    // Asks first where access is being switched off, then sends the change. If the request fails,
    // the dialog stays open, unlocked and with the error shown, so the user can try again.
    QCoro::Task<void> save() {
        if (_saving || !_workspace)
            co_return;
        QPointer<ChangeAccessDialog> self = this;
        Workspace* w = _workspace;
        const bool ar = w->arabic;
        const bool on = _access->isChecked();
        const std::string role = _role->currentData().toString().toStdString();
        const QString name = QString::fromStdString(panes::text(_member, "name"));
        // The question comes up just for the step from active to inactive. Changing the role of a
        // member who is already off goes straight to the request.
        if (!on && memberActive(_member)) {
            const bool confirmed = co_await confirmAction(
                this,
                zorv::tr(ar, "They will be signed out now and sessions they are sharing will end.",
                         "سيُسجَّل خروجه الآن وستنتهي الجلسات التي يشاركها."),
                zorv::tr(ar, "Stop", "إيقاف"), zorv::tr(ar, "Stop %1?", "إيقاف %1؟").arg(name),
                true);
            // `self` is tested before `_route`, because the members can't be read once the dialog
            // has been destroyed while the question was up.
            if (!confirmed || !self || !_route || _route->isClosed())
                co_return;
        }
        // Set after the question, so that declining it leaves the form usable.
        _saving = true;
        _errorText.clear();
        refresh();
        QPointer<Workspace> state = w;
        Json body = Json::object();
        body["active"] = on;
        body["role"] = role;
        try {
            co_await w->api.request(
                "PATCH", "/api/enterprise/members/" + Api::pathSegment(panes::text(_member, "id")),
                body);
        } catch (...) {
            // The error belongs to the form, so with the dialog gone there is no place left to
            // show it.
            if (self && state) {
                _saving = false;
                _errorText = errorText(std::current_exception(), ar);
                refresh();
            }
            co_return;
        }
        // The change is made: the dialog closes, and a failed refresh is said as a notice.
        QPointer<QWidget> context = self ? self->window() : nullptr;
        // The window was taken just above, while the dialog still existed, because a later notice
        // needs a widget that outlives it. `_saving` stays set on this path, so the form remains
        // locked as it closes.
        if (self)
            close();
        // The workspace may have gone during the request, and then there is nothing to refresh.
        if (!state)
            co_return;
        try {
            co_await state->refresh();
        } catch (...) {
            if (context && state)
                showNotice(context, errorText(std::current_exception(), state->arabic));
        }
    }

    QPointer<Workspace> _workspace;
    Json _member;
    QPointer<DialogRoute> _route;
    QComboBox* _role;
    QCheckBox* _access;
    InlineNotice* _error;
    QPushButton* _cancel;
    QPushButton* _save;
    bool _saving = false;
    QString _errorText;
};

}  // namespace

QCoro::Task<void> openChangeAccess(QWidget* context, Workspace& workspace, Json member) {
    if (!context)
        co_return;
    auto* dialog = new ChangeAccessDialog(workspace, std::move(member));
    if (workspace.arabic)
        dialog->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = DialogRoute::open(context, dialog, true);
    // Has to follow open(), which creates the route. Without it neither Cancel nor a finished save
    // could close the dialog.
    dialog->setRoute(route);
    // Holds the coroutine until the route has closed, so a caller awaiting it goes on only after
    // the dialog is done.
    co_await route->closed();
}

}  // namespace zorv
