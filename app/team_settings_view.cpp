// The shared helpers of the administration panes, the pane base and the hosts that show each
// pane in a tool panel.
#include "app/team_settings_view.h"

#include <QAccessible>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/auth_view.h"
#include "app/labels.h"
#include "app/media_tools_native.h"
#include "app/media_tools_save.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

#include <algorithm>
#include <cmath>

namespace zorv {

// ---- recent sign-in retry ----

namespace detail {

// An exception_ptr can only be examined by throwing it again, and rethrowing a null one is
// undefined, hence the early return. Every exception other than an ApiException counts as "no".
bool needsRecentSignIn(const std::exception_ptr& error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        // Compared with the server's English text, before any translation.
        return e.message == kRecentSignInMessage;
    } catch (...) {
        return false;
    }
}

// Returns true only when the interrupted write may be repeated. The arguments are QPointers
// because the widget or the workspace can be destroyed while the dialog is open.
QCoro::Task<bool> signInAgain(QPointer<QWidget> context, QPointer<Workspace> workspace,
                              std::optional<TextPair> waiting) {
    if (!context || !workspace)
        co_return false;
    // Who asked for the write, where: only the same account signing in again on the same
    // server and in the same workspace may repeat it.
    const std::optional<std::string> token = workspace->api.token;
    // These are copies, since signing in can change the workspace's own fields while this
    // coroutine is suspended.
    const std::optional<std::string> userId = workspace->userId;
    const std::string server = workspace->api.baseAddress;
    const std::optional<std::string> workspaceId = workspace->workspaceId;
    // The dialog says why it asks and what waits for it.
    co_await openAuthDialog(context, *workspace, false, [waiting](AuthDialog* dialog) {
        dialog->setReason([waiting](bool ar) {
            return waiting
                       ? zorv::tr(ar, "For your security, sign in again to go on. %1 continues once you have signed in.",
                                  "لأمانك، سجّل الدخول مرة أخرى للمتابعة. يُستأنف %1 بعد تسجيل دخولك.")
                             .arg(waiting->pick(ar))
                       : zorv::tr(ar, "For your security, sign in again to go on. What you started continues once you have signed in.",
                                  "لأمانك، سجّل الدخول مرة أخرى للمتابعة. يُستأنف ما بدأته بعد تسجيل دخولك.");
        });
    });
    // The workspace is checked again after the wait: it may be gone, or there may be no signed-in
    // user or token.
    if (!workspace || !workspace->user || !workspace->api.token)
        co_return false;
    // An unchanged token means no new sign-in took place, for instance when the dialog was just
    // closed.
    if (workspace->api.token == token)
        co_return false;
    // Requiring `userId` to be set matters: two empty optionals compare equal, so without it an
    // unknown user would match another unknown user.
    co_return userId && workspace->userId == userId && workspace->api.baseAddress == server &&
        workspace->workspaceId == workspaceId;
}

}  // namespace detail

// Downloads first and asks where to save afterwards, so a failed download never reaches the save
// step. Exceptions are not caught here and go to whoever awaits the task.
QCoro::Task<void> saveServerFile(QWidget* context, Workspace& workspace, std::string path,
                                 std::string fileName, std::optional<TextPair> waiting) {
    QPointer<QWidget> view = context;
    QPointer<Workspace> state = &workspace;
    Api* api = &workspace.api;
    // Handed over as a function and not as a started task, so that a repeat after signing in again
    // sends a fresh request. The path and name are captured by value for the same reason.
    std::function<QCoro::Task<ApiFile>()> download = [api, path, fileName] {
        return api->download(path, fileName);
    };
    const ApiFile file = co_await withRecentSignIn<ApiFile>(context, workspace, download, waiting);
    if (!view || !state)
        co_return;
    // The name is already reduced to a safe file name by the client.
    const std::optional<QString> saved =
        co_await saveLocalFileAt(view, QString::fromStdString(file.name), file.bytes);
    // Without a saved path there is nothing to report, so no notice appears.
    if (saved && view && state)
        showNotice(view, exportSavedText(state->arabic, *saved));
}

// ---- permission texts ----

namespace {

// One table serves both the labels and grantablePermissionKeys(), so a row added here also appears
// in that list, at the same position.
constexpr KeyedText kPermissionLabels[] = {
    {"audit.read", {"Read activity", "قراءة سجل النشاط"}},
    {"audit.export", {"Export activity", "تصدير سجل النشاط"}},
    {"team.read", {"See members", "عرض الأعضاء"}},
    {"team.invite", {"Invite members", "دعوة الأعضاء"}},
    {"team.manage", {"Change and stop members", "تعديل الأعضاء وإيقافهم"}},
    {"identity.read", {"See company sign-in", "عرض تسجيل الدخول عبر المؤسسة"}},
    {"devices.manage", {"Manage all devices", "إدارة كل الأجهزة"}},
    {"sessions.manage", {"See and manage all sessions", "عرض كل الجلسات وإدارتها"}},
};

}  // namespace

QString permissionLabel(std::string_view key, const AppLocalizations& texts) {
    for (const KeyedText& row : kPermissionLabels) {
        if (key == row.key)
            return row.text.pick(texts);
    }
    // An unknown key is shown as it is, so a permission this table lacks stays visible. The size
    // is passed because a string_view need not end in a null character.
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// The list is built once, on the first call; the returned reference stays valid for the rest of
// the program.
const std::vector<std::string>& grantablePermissionKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const KeyedText& row : kPermissionLabels)
            out.emplace_back(row.key);
        return out;
    }();
    return keys;
}

// ---- counts ----

const CountForms kMemberCount{
    TextPair{"No members", "لا أعضاء"},       TextPair{"1 member", "عضو واحد"},
    TextPair{"2 members", "عضوان"},           TextPair{"%1 members", "%1 أعضاء"},
    TextPair{"%1 members", "%1 عضوًا"},        TextPair{"%1 members", "%1 عضو"},
};

const CountForms kDayCount{
    TextPair{"0 days", "0 يوم"},       TextPair{"1 day", "يوم واحد"},
    TextPair{"2 days", "يومان"},       TextPair{"%1 days", "%1 أيام"},
    TextPair{"%1 days", "%1 يومًا"},    TextPair{"%1 days", "%1 يوم"},
};

// Returns the index of the Arabic plural form in the order zero, one, two, few, many, other. Only
// the exact numbers 0, 1 and 2 have forms of their own; beyond them the last two digits decide.
int arabicPluralCategory(long long n) {
    if (n < 0)
        n = -n;
    if (n == 0)
        return 0;
    if (n == 1)
        return 1;
    if (n == 2)
        return 2;
    // 103 leaves 3 and takes "few"; 111 leaves 11 and takes "many"; 100, 101 and 102 leave 0, 1
    // and 2 and fall through to "other".
    const long long rest = n % 100;
    if (rest >= 3 && rest <= 10)
        return 3;
    if (rest >= 11)
        return 4;
    return 5;
}

// English uses just three of the six forms: 2 takes `other`, so kMemberCount gives "2 members" by
// filling in the number, while Arabic has a fixed word for two.
QString countLabel(long long n, const CountForms& forms, bool arabic) {
    const TextPair* form = &forms.other;
    if (arabic) {
        // The order here must match the numbers arabicPluralCategory() returns.
        const TextPair* all[] = {&forms.zero, &forms.one,  &forms.two,
                                 &forms.few,  &forms.many, &forms.other};
        form = all[arabicPluralCategory(n)];
    } else if (n == 0) {
        form = &forms.zero;
    } else if (n == 1) {
        form = &forms.one;
    }
    QString text = form->pick(arabic);
    // Forms such as "1 day" have no place for a number, and QString::arg warns when it finds no
    // marker.
    return text.contains(QLatin1String("%1")) ? text.arg(n) : text;
}

// ---- the pane base ----

AdminPane::AdminPane(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    if (workspace.arabic)
        setLayoutDirection(Qt::RightToLeft);
    _stack = new QStackedLayout(this);
    _placeholder = new QWidget;
    auto* holder = new QVBoxLayout(_placeholder);
    holder->setContentsMargins(0, 0, 0, 0);
    _loading = new LoadingState;
    // `_retry` is looked up at the click, not now, so it can be set after construction; until then
    // the button does nothing.
    _loadError = new ErrorState({}, {}, [this] {
        if (_retry)
            _retry();
    });
    holder->addWidget(_loading);
    holder->addWidget(_loadError);
    _stack->addWidget(_placeholder);
    // Owned here until a subclass puts it in its layout: a pane that never does must not leak it.
    _errorLine = new InlineNotice({}, true);
    _errorLine->setParent(this);
    _errorLine->hide();
}

const AppLocalizations& AdminPane::l10n() const {
    return l10nFor(arabic());
}

// Once the workspace is gone this is false, and l10n() then gives the texts for the non-Arabic
// case instead of touching a dead object.
bool AdminPane::arabic() const {
    return _workspace && _workspace->arabic;
}

// Anything missing or of the wrong type counts as "not the owner", so a control that depends on
// this stays hidden when in doubt.
bool AdminPane::owner() const {
    if (!_workspace || !_workspace->user || !_workspace->user->is_object())
        return false;
    const auto role = _workspace->user->find("role");
    return role != _workspace->user->end() && role->is_string() &&
           role->get<std::string>() == "owner";
}

void AdminPane::setContent(QWidget* content) {
    _content = content;
    _stack->addWidget(content);
    _stack->setCurrentWidget(_loaded ? content : _placeholder);
}

// Adding the error line to the column moves it from the pane to the new content widget. There is
// only one such line, so a second call would take it away from the first column.
QVBoxLayout* AdminPane::contentColumn() {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(_errorLine);
    setContent(content);
    return layout;
}

void AdminPane::setLoaded(bool loaded) {
    _loaded = loaded;
    rebuild();
}

// Brings both error displays up to date, though the stack shows only one side. Before the first
// load, an error fills the placeholder with its retry button; afterwards it appears as a line
// inside the content, which stays in view.
void AdminPane::rebuild() {
    _loading->setVisible(!_error);
    _loadError->setVisible(bool(_error));
    if (_error)
        _loadError->setMessage(*_error);
    _errorLine->setVisible(bool(_error));
    if (_error)
        _errorLine->setMessage(*_error);
    if (_content)
        _stack->setCurrentWidget(_loaded ? _content : _placeholder);
    // Comes last so that the subclass sees the base state already settled. It also runs when an
    // action starts and before anything has loaded, so an override must cope with empty data.
    refresh();
}

// Runs one action at a time. A call made while another is running returns false without starting
// its action and leaves the error untouched, so false does not always mean that `_error` is set.
QCoro::Task<bool> AdminPane::perform(Action action) {
    if (_busy)
        co_return false;
    // The action can outlive the pane, for example when the panel is closed during a request;
    // members may be touched after the wait only if this pointer is still set.
    QPointer<AdminPane> self = this;
    _busy = true;
    _error.reset();
    rebuild();
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        // Kept for later so that success and failure both pass the same check that the pane still
        // exists.
        failure = std::current_exception();
    }
    // A pane closed meanwhile is left as it is; its failure is shown nowhere.
    if (!self)
        co_return !failure;
    if (failure)
        _error = errorText(failure, arabic());
    // Cleared before rebuild(), because refresh() reads it to enable the controls again, as
    // showSaveRow() does for the save button.
    _busy = false;
    rebuild();
    co_return !failure;
}

// Sends a write through perform(), with a fresh sign-in when the server asks for one. `accept`
// receives the reply only if the pane still exists. It runs inside the action, so the pane is
// still busy then, and an exception from it is shown like a failed request.
QCoro::Task<bool> AdminPane::performWrite(std::function<QCoro::Task<Json>()> send,
                                          std::function<void(const Json&)> accept,
                                          std::optional<TextPair> waiting) {
    QPointer<AdminPane> self = this;
    Workspace* state = &workspace();
    Action action = [self, state, send, accept, waiting]() -> QCoro::Task<void> {
        const Json reply = co_await withRecentSignIn<Json>(self, *state, send, waiting);
        if (self && accept)
            accept(reply);
    };
    // The lambda is a coroutine that reads its captures from the closure object. Moving it into
    // perform()'s by-value parameter keeps that object alive until the action has finished.
    co_return co_await perform(std::move(action));
}

// Creates the widgets that showSaveRow() updates. The label is kept in both languages because the
// button text switches to "Saving…" and back. "Saved." starts out not hidden; the first
// showSaveRow() sets its visibility.
void AdminPane::addSaveRow(QVBoxLayout* layout, TextPair label, std::function<void()> save) {
    _saveLabel = label;
    auto* row = new QHBoxLayout;
    _saveButton = panes::button(label.pick(arabic()));
    connect(_saveButton, &QPushButton::clicked, this, std::move(save));
    _savedLine = panes::liveLabel(zorv::tr(arabic(), "Saved.", "تم الحفظ."));
    row->addWidget(_saveButton);
    row->addWidget(_savedLine);
    row->addStretch(1);
    layout->addLayout(row);
}

// Does nothing in a pane that never called addSaveRow(), so it can be called regardless.
void AdminPane::showSaveRow(bool saved) {
    if (!_saveButton)
        return;
    _saveButton->setVisible(owner());
    _saveButton->setEnabled(!busy());
    _saveButton->setText(busy() ? zorv::tr(arabic(), "Saving…", "جارٍ الحفظ…") : _saveLabel.pick(arabic()));
    // Asks whether the line is shown relative to the pane. Plain isVisible() would be false
    // whenever the pane itself is hidden, and the line would then be read out again although it
    // had not changed.
    const bool wasShown = _savedLine->isVisibleTo(this);
    _savedLine->setVisible(saved && owner());
    if (saved && !wasShown)
        panes::announce(_savedLine);
}

// ---- building blocks ----

namespace panes {

// Like the other builders here, this returns a widget without a parent; the layout it is put in
// gives it one, and until then the caller owns it.
QLabel* heading(const QString& text) {
    QLabel* label = plainLabel(text);
    label->setWordWrap(true);
    setTextStyle(label, ZorvDesign::current().text.titleMedium);
    return label;
}

QLabel* smallText(const QString& text) {
    QLabel* label = plainLabel(text);
    label->setWordWrap(true);
    setTextStyle(label, ZorvDesign::current().text.bodySmall);
    setLabelRole(label, QStringLiteral("muted"));
    return label;
}

QPushButton* button(const QString& text, const char* kind) {
    auto* b = new QPushButton(text);
    // Without a kind the property stays unset instead of being set to an empty text.
    if (kind)
        b->setProperty("zorvButton", QString::fromLatin1(kind));
    return b;
}

QLabel* liveLabel(const QString& text) {
    QLabel* label = plainLabel(text);
    label->setAccessibleName(text);
    return label;
}

void announce(QWidget* widget) {
    // Skips creating the event when no assistive technology is listening.
    if (widget && QAccessible::isActive()) {
        QAccessibleEvent event(widget, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
}

QScrollArea* scrolling(QWidget* content) {
    auto* scroll = new QScrollArea;
    // Lets the inner widget follow the width of the view, so wrapped labels reflow instead of
    // being cut off. The stretch below the content takes the spare height and keeps short panes at
    // the top.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget;
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(24, 16, 24, 24);
    layout->addWidget(content);
    layout->addStretch(1);
    scroll->setWidget(inner);
    return scroll;
}

// Builds two layouts: the outer one is installed on `owner`, which must not have a layout yet, and
// the inner column is handed back through `layout` with the title already in it. The caller adds
// its fields to the inner one.
QLabel* dialogCard(QWidget* owner, QVBoxLayout*& layout, const QString& titleText) {
    auto* body = new QWidget;
    layout = new QVBoxLayout(body);
    layout->setContentsMargins(4, 4, 4, 0);
    layout->setSpacing(12);
    QLabel* title = plainLabel(titleText);
    setTextStyle(title, ZorvDesign::current().text.titleLarge);
    layout->addWidget(title);
    auto* outer = new QVBoxLayout(owner);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Pane(body, 24));
    owner->setAccessibleName(titleText);
    owner->setMinimumWidth(360);
    owner->setMaximumWidth(520);
    return title;
}

// Asking for the state a key already has changes nothing, so the list holds no duplicates through
// this function. Taking a key out and adding it again moves it to the end: from a, b, switching a
// off and on gives b, a.
void choose(std::vector<std::string>& chosen, const std::string& key, bool on) {
    const auto at = std::find(chosen.begin(), chosen.end(), key);
    if (on && at == chosen.end())
        chosen.push_back(key);
    if (!on && at != chosen.end())
        chosen.erase(at);
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        // Deleted later because the call may come from a signal of one of these very widgets, such
        // as a check box just clicked. Until the event loop gets to it, the widget still exists as
        // a child of its parent, though no longer in the layout.
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        // A nested layout is its own item: empty it, then the one delete below frees it.
        if (QLayout* inner = item->layout())
            clearLayout(inner);
        delete item;
    }
}

QComboBox* choice(const QString& accessibleName) {
    auto* box = new QComboBox;
    box->setAccessibleName(accessibleName);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return box;
}

// An absent key, a null and a number all give "", so a caller cannot tell them from an empty text.
// The type is checked first because get() would throw on a mismatch.
std::string text(const nlohmann::ordered_json& row, const char* key) {
    if (!row.is_object())
        return {};
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long whole(const nlohmann::ordered_json& row, const char* key, long long fallback) {
    if (!row.is_object())
        return fallback;
    const auto it = row.find(key);
    if (it == row.end() || !it->is_number())
        return fallback;
    if (it->is_number_integer())
        return it->get<long long>();
    const double value = it->get<double>();
    // Converting a double outside the range of long long is undefined, so large values are refused
    // first. The bound lies just below 2^53, up to which a double holds every whole number
    // exactly.
    if (!std::isfinite(value) || value > 9e15 || value < -9e15)
        return fallback;
    return static_cast<long long>(value);
}

}  // namespace panes

// ---- hosts ----

namespace {

// Shows a pane in a scrolling tool panel over the window of `context`.
void openInPanel(QWidget* context, const QString& title, QWidget* pane) {
    // The pane was created by the caller and has no parent yet, so it would leak if it were not
    // deleted here.
    if (!context) {
        delete pane;
        return;
    }
    auto* panel = new ToolPanel(title, panes::scrolling(pane), {}, 640, 760);
    // The panel's name follows from the pane's: "memberAccess" becomes "memberAccessPanel". The
    // pane's name must therefore be set before this call.
    panel->setObjectName(pane->objectName() + QStringLiteral("Panel"));
    if (isArabic(context))
        panel->setLayoutDirection(Qt::RightToLeft);
    ToolPanel::open(context, panel);
}

}  // namespace

void openWorkspaceSecurity(QWidget* context, Workspace& workspace) {
    openInPanel(context, zorv::tr(workspace.arabic, "Security", "الأمان"),
                new WorkspaceSecurityPane(workspace));
}

void openCustomRoles(QWidget* context, Workspace& workspace) {
    openInPanel(context, zorv::tr(workspace.arabic, "Custom roles", "الأدوار المخصصة"),
                new CustomRolesPane(workspace));
}

void openActivityTools(QWidget* context, Workspace& workspace) {
    openInPanel(context, zorv::tr(workspace.arabic, "Activity tools", "أدوات سجل النشاط"),
                new AuditToolsPane(workspace, true));
}

void openWorkspaceData(QWidget* context, Workspace& workspace) {
    openInPanel(context, zorv::tr(workspace.arabic, "Data and ownership", "البيانات والملكية"),
                new WorkspaceDataPane(workspace));
}

void openMemberAccess(QWidget* context, Workspace& workspace, nlohmann::ordered_json member) {
    // The role and the "Can use Zorv" switch above the extras come with the team page.
    auto* access = new QWidget;
    access->setObjectName(QStringLiteral("memberAccess"));
    auto* layout = new QVBoxLayout(access);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(panes::heading(QString::fromStdString(panes::text(member, "name"))));
    layout->addWidget(panes::smallText(roleLabel(panes::text(member, "role"), workspace.arabic)));
    // The member is moved only here, after the name and role above have been read; moving it
    // earlier would leave those labels empty.
    layout->addWidget(new MemberExtras(workspace, std::move(member)));
    openInPanel(context, zorv::tr(workspace.arabic, "Change access", "تغيير الصلاحيات"), access);
}

// Creates a pane by name without opening a panel. The result has no parent, so the caller must
// place or delete it. It is null for an unknown name, and for "member-extras" when no member has
// the given id; the other names ignore `memberId`.
QWidget* adminComponent(const std::string& name, Workspace& workspace,
                        const std::string& memberId) {
    if (name == "security")
        return new WorkspaceSecurityPane(workspace);
    if (name == "roles")
        return new CustomRolesPane(workspace);
    if (name == "audit-tools")
        return new AuditToolsPane(workspace, true);
    if (name == "data")
        return new WorkspaceDataPane(workspace);
    if (name == "member-extras") {
        for (const nlohmann::ordered_json& member : workspace.members)
            if (panes::text(member, "id") == memberId)
                return new MemberExtras(workspace, member);
    }
    return nullptr;
}

}  // namespace zorv
