// The member extras of "Change access" (custom roles of one member, two-step reset, deletion)
// and the audit tools (activity exports and the integrity check).
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/labels.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

QString memberName(const Json& member) {
    return QString::fromStdString(panes::text(member, "name"));
}

// An assignment made by hand has the empty text as its source; anything else, a missing
// source included, comes from a directory group.
bool fromDirectory(const Json& assignment) {
    // A source that is present, is text and is empty is the one case that gives false. An
    // assignment with "source": "" counts as made by hand, while a null or numeric source gives
    // true, and refresh() then locks the box of that role.
    const auto source = assignment.find("source");
    return source == assignment.end() || !source->is_string() ||
           !source->get<std::string>().empty();
}

}  // namespace

// ---- MemberExtras ----

MemberExtras::MemberExtras(Workspace& workspace, Json member, QWidget* parent)
    : AdminPane(workspace, parent), _member(std::move(member)) {
    // The constructor builds the fixed widgets once. What is visible, ticked or enabled is decided
    // in refresh() from _member, _roles, _assignments and the two flags _resetDone and
    // _deletionScheduled, so a new action should change that state rather than the widgets.
    setObjectName(QStringLiteral("memberExtras"));
    const bool ar = workspace.arabic;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    _rolesBox = new QWidget;
    auto* roles = new QVBoxLayout(_rolesBox);
    roles->setContentsMargins(0, 0, 0, 0);
    roles->setSpacing(8);
    roles->addWidget(new Divider);
    roles->addWidget(panes::heading(zorv::tr(ar, "Custom roles", "الأدوار المخصصة")));
    // Stays empty until load() has an answer; fillRoles() then adds one check box and one note per
    // role.
    _roleList = new QVBoxLayout;
    _roleList->setSpacing(6);
    roles->addLayout(_roleList);
    layout->addWidget(_rolesBox);
    layout->addWidget(errorLine());
    _resetNotice = new InlineNotice(
        zorv::tr(ar, "Done. They can sign in with their password and set it up again.",
                 "تم. يمكنه تسجيل الدخول بكلمة المرور وإعداده من جديد."),
        false, ZorvTone::info);
    layout->addWidget(_resetNotice);
    _deletionNotice = new InlineNotice(
        zorv::tr(ar, "Scheduled. You can cancel it from Data and ownership until the 7 days are up.",
                 "تمت الجدولة. يمكنك إلغاؤه من «البيانات والملكية» حتى انقضاء الأيام السبعة."),
        false, ZorvTone::info);
    layout->addWidget(_deletionNotice);
    auto* buttons = new QHBoxLayout;
    _reset = panes::button(zorv::tr(ar, "Reset two-step sign-in", "إعادة تعيين تسجيل الدخول بخطوتين"),
                           "outlined");
    _delete = panes::button(zorv::tr(ar, "Delete this member", "حذف هذا العضو"), "destructive");
    connect(_reset, &QPushButton::clicked, this,
            [this] { async::spawn(resetTwoStep(), "MemberExtras.reset"); });
    connect(_delete, &QPushButton::clicked, this,
            [this] { async::spawn(deleteMember(), "MemberExtras.delete"); });
    buttons->addWidget(_reset);
    buttons->addWidget(_delete);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    setContent(content);
    // The reset and delete buttons need nothing beyond the member passed in, so the pane counts as
    // loaded before any request. The roles are fetched for the owner alone; for others _roles
    // stays empty and refresh() hides the whole roles box.
    setLoaded(true);
    if (owner())
        async::spawn(load(), "MemberExtras.load");
}

// Base path for toggle() and resetTwoStep(). Deletion goes to a different endpoint, so
// deleteMember() builds its own path.
std::string MemberExtras::_memberPath() const {
    return "/api/enterprise/members/" + Api::pathSegment(panes::text(_member, "id"));
}

QCoro::Task<void> MemberExtras::load() {
    QPointer<MemberExtras> self = this;
    Api* api = &workspace().api;
    const std::string id = panes::text(_member, "id");
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine frame, so
    // the Action has to outlive the task it returns. That is why it is moved into perform() rather
    // than called here.
    Action action = [self, api, id]() -> QCoro::Task<void> {
        const Json answer = co_await api->request("GET", "/api/enterprise/roles");
        // The pane can be destroyed while the request is under way, so nothing behind self may be
        // touched before this test.
        if (!self)
            co_return;
        std::vector<Json> roles = Api::rows(answer, "roles");
        std::vector<Json> mine;
        // refresh() takes every entry of _assignments to be about this member, so rows of other
        // users are dropped here. The list from Api::rows() is a temporary that lives as long as
        // the loop, which makes it fine to move rows out of it.
        for (Json& row : Api::rows(answer, "assignments"))
            if (panes::text(row, "user_id") == id)
                mine.push_back(std::move(row));
        // fillRoles() reads _roles, so the new list has to be in place first. There is no await
        // between these three lines, so refresh() cannot run in between and pair new roles with
        // old boxes.
        self->_roles = std::move(roles);
        self->_assignments = std::move(mine);
        self->fillRoles();
    };
    co_await perform(std::move(action));
}

void MemberExtras::fillRoles() {
    // A reload can start from a click on one of these very boxes, through toggle(). deleteLater()
    // keeps them alive until control is back in the event loop, where a plain delete could destroy
    // the sender of a running signal.
    for (auto& [box, note] : _roleBoxes) {
        box->deleteLater();
        note->deleteLater();
    }
    _roleBoxes.clear();
    const bool ar = arabic();
    for (const Json& role : _roles) {
        auto* box = new QCheckBox(QString::fromStdString(panes::text(role, "name")));
        QLabel* note = panes::smallText(zorv::tr(ar, "Comes from a directory group", "يأتي من مجموعة في الدليل"));
        note->setContentsMargins(28, 0, 28, 0);
        // clicked is sent for a user's click and not for setChecked(), so showing the stored state
        // in refresh() sends no request. The role is captured by value because a later load()
        // replaces _roles.
        connect(box, &QCheckBox::clicked, this, [this, role](bool on) {
            async::spawn(toggle(role, on), "MemberExtras.toggle");
        });
        _roleList->addWidget(box);
        _roleList->addWidget(note);
        _roleBoxes.emplace_back(box, note);
    }
}

void MemberExtras::refresh() {
    _rolesBox->setVisible(!_roles.empty());
    // Box i belongs to role i, an order that fillRoles() sets up. The double bound keeps the loop
    // within both lists should their lengths ever differ.
    for (std::size_t i = 0; i < _roleBoxes.size() && i < _roles.size(); ++i) {
        const std::string roleId = panes::text(_roles[i], "id");
        bool held = false, directory = false;
        // A member can hold the same role through several assignments. With one made by hand and
        // one from a directory group, held and directory both end up true: the box is ticked,
        // locked, and its note is shown. One made by hand alone leaves the box ticked and open to
        // change.
        for (const Json& a : _assignments) {
            if (panes::text(a, "role_id") != roleId)
                continue;
            held = true;
            directory = directory || fromDirectory(a);
        }
        auto [box, note] = _roleBoxes[i];
        const QSignalBlocker block(box);
        box->setChecked(held);
        box->setEnabled(!directory && !busy());
        note->setVisible(directory);
    }
    _resetNotice->setVisible(_resetDone);
    _deletionNotice->setVisible(_deletionScheduled);
    _reset->setVisible(mayReset());
    _reset->setEnabled(!busy());
    _delete->setVisible(owner() && !_deletionScheduled);
    _delete->setEnabled(!busy());
}

// Whether the reset button is shown. A missing or non-boolean mfa counts as not set up, so there
// is nothing to reset. _resetDone is needed because _member is a copy from construction and still
// says true after a successful reset.
bool MemberExtras::mayReset() const {
    const auto mfa = _member.find("mfa");
    if (mfa == _member.end() || !mfa->is_boolean() || !mfa->get<bool>() || _resetDone)
        return false;
    if (owner())
        return true;
    // Only administrators reach this pane; none of them resets the owner or another
    // administrator.
    const std::string role = panes::text(_member, "role");
    return role != "admin" && role != "owner";
}

// The box has already flipped when this runs, ahead of the server's answer. Success reloads the
// assignments; failure redraws from the unchanged _assignments, which undoes the flip. The role is
// taken by value so that it lives in the coroutine frame across the awaits.
QCoro::Task<void> MemberExtras::toggle(Json role, bool on) {
    QPointer<MemberExtras> self = this;
    Api* api = &workspace().api;
    const std::string path = _memberPath() + "/roles/" + Api::pathSegment(panes::text(role, "id"));
    std::function<QCoro::Task<Json>()> send = [api, path, on] {
        return api->request(on ? "PUT" : "DELETE", path);
    };
    const bool ok = co_await performWrite(std::move(send), {},
                                          TextPair{"Changing the member’s roles", "تغيير أدوار العضو"});
    if (!self)
        co_return;
    if (ok)
        co_await load();
    else
        refresh();  // the box goes back to where the list says it is
}

QCoro::Task<void> MemberExtras::resetTwoStep() {
    QPointer<MemberExtras> self = this;
    const bool ar = arabic();
    const QString name = memberName(_member);
    const bool confirmed = co_await confirmAction(
        this,
        zorv::tr(ar, "This is for someone who lost their authenticator and recovery codes. Check it is really them first. They are signed out and emailed, and can set it up again.",
                 "هذا لمن فقد تطبيق المصادقة ورموز الاسترداد. تحقّق أولًا من أنه هو فعلًا. سيُسجَّل خروجه ويُرسل إليه بريد، ويمكنه إعداده من جديد."),
        zorv::tr(ar, "Reset two-step sign-in", "إعادة تعيين تسجيل الدخول بخطوتين"),
        zorv::tr(ar, "Reset two-step sign-in for %1?", "إعادة تعيين تسجيل الدخول بخطوتين لـ %1؟").arg(name),
        true);
    // The dialog may stay open for long, and the pane can go away meanwhile. The path is built
    // after this test because it reads _member.
    if (!confirmed || !self)
        co_return;
    Workspace* state = &workspace();
    Api* api = &state->api;
    const std::string path = _memberPath() + "/mfa-reset";
    std::function<QCoro::Task<Json>()> send = [api, path] {
        return api->request("POST", path, Json::object());
    };
    const bool ok = co_await performWrite(std::move(send), {},
                                          TextPair{"Resetting two-step sign-in", "إعادة تعيين تسجيل الدخول بخطوتين"});
    if (!ok || !self)
        co_return;
    // The flag is set before the workspace is fetched again, so the notice appears and the button
    // disappears without waiting for that second request. Nothing after the last await uses the
    // pane.
    _resetDone = true;
    rebuild();
    QPointer<Workspace> alive = state;
    co_await state->refresh();
}

QCoro::Task<void> MemberExtras::deleteMember() {
    QPointer<MemberExtras> self = this;
    const bool ar = arabic();
    const QString name = memberName(_member);
    const bool confirmed = co_await confirmAction(
        this,
        zorv::tr(ar, "Their account and data go after 7 days. They are emailed, and you can cancel until then from Data and ownership.",
                 "يُحذف حسابه وبياناته بعد 7 أيام. يُرسل إليه بريد، ويمكنك الإلغاء حتى ذلك الحين من «البيانات والملكية»."),
        zorv::tr(ar, "Delete this member", "حذف هذا العضو"),
        zorv::tr(ar, "Delete %1?", "حذف %1؟").arg(name), true);
    if (!confirmed || !self)
        co_return;
    Api* api = &workspace().api;
    const std::string path =
        "/api/privacy/erasure/members/" + Api::pathSegment(panes::text(_member, "id"));
    std::function<QCoro::Task<Json>()> send = [api, path] {
        return api->request("POST", path, Json::object());
    };
    const bool ok = co_await performWrite(std::move(send), {},
                                          TextPair{"Deleting the member’s data", "حذف بيانات العضو"});
    if (ok && self) {
        // From here on refresh() hides the delete button and shows the notice, so the same pane
        // cannot schedule the deletion twice. A failed or cancelled request leaves the flag, and
        // so the button, as it was.
        _deletionScheduled = true;
        rebuild();
    }
}

// ---- AuditToolsPane ----

AuditToolsPane::AuditToolsPane(Workspace& workspace, bool enabled, QWidget* parent)
    : AdminPane(workspace, parent), _enabled(enabled) {
    // Nothing has to be fetched before this pane can be used, so the constructor ends with
    // setLoaded(true). Rights can change while it is open; for that reason refresh() is tied to
    // Workspace::changed and reads them anew each time.
    setObjectName(QStringLiteral("auditToolsPane"));
    const bool ar = workspace.arabic;
    QVBoxLayout* layout = contentColumn();
    _exports = new QWidget;
    auto* exports = new QVBoxLayout(_exports);
    exports->setContentsMargins(0, 0, 0, 0);
    exports->setSpacing(6);
    exports->addWidget(panes::heading(zorv::tr(ar, "Exports", "التصدير")));
    exports->addWidget(panes::smallText(
        zorv::tr(ar, "A spreadsheet is easiest to read. The signed file can be checked later to show it was not changed.",
                 "جدول البيانات أسهل للقراءة. ويمكن التحقق من الملف الموقَّع لاحقًا لإثبات أنه لم يتغير.")));
    layout->addWidget(_exports);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    _csv = panes::button(zorv::tr(ar, "Activity as a spreadsheet", "سجل النشاط كجدول بيانات"), "outlined");
    _jsonl = panes::button(zorv::tr(ar, "Activity as a signed file", "سجل النشاط كملف موقَّع"), "outlined");
    _check = panes::button(zorv::tr(ar, "Check nothing was changed", "تحقّق من أن شيئًا لم يتغير"), "outlined");
    _pill = new StatusPill;
    connect(_csv, &QPushButton::clicked, this,
            [this] { async::spawn(exportAudit("csv"), "AuditToolsPane.export"); });
    connect(_jsonl, &QPushButton::clicked, this,
            [this] { async::spawn(exportAudit("jsonl"), "AuditToolsPane.export"); });
    connect(_check, &QPushButton::clicked, this,
            [this] { async::spawn(checkIntegrity(), "AuditToolsPane.check"); });
    row->addWidget(_csv);
    row->addWidget(_jsonl);
    row->addWidget(_check);
    row->addWidget(_pill);
    row->addStretch(1);
    layout->addLayout(row);
    connect(&workspace, &Workspace::changed, this, [this] { refresh(); });
    setLoaded(true);
}

// The host may call this as often as it likes; an unchanged value costs no redraw.
void AuditToolsPane::setEnabledByHost(bool enabled) {
    if (_enabled != enabled) {
        _enabled = enabled;
        refresh();
    }
}

void AuditToolsPane::refresh() {
    const bool ar = arabic();
    const bool mayExport = workspace().canExportAudit();
    const bool mayRead = workspace().canReadAudit();
    const bool active = _enabled && !busy();
    _exports->setVisible(mayExport);
    _csv->setVisible(mayExport);
    _jsonl->setVisible(mayExport);
    _check->setVisible(mayRead);
    _csv->setEnabled(active);
    _jsonl->setEnabled(active);
    _check->setEnabled(active);
    // The old state must be read before the pill is changed below. isVisibleTo(this) asks about
    // the pill within this pane, so the answer does not turn false merely because the pane itself
    // is hidden.
    const bool wasShown = _pill->isVisibleTo(this);
    const QString before = _pill->label()->text();
    _pill->setVisible(_integrityOk.has_value());
    if (_integrityOk) {
        _pill->setLabel(*_integrityOk
                            ? zorv::tr(ar, "Nothing was changed", "لم يتغير شيء")
                            : zorv::tr(ar, "The record does not check out. Contact support.",
                                       "السجل لا يجتاز التحقق. تواصل مع الدعم."));
        _pill->setTone(*_integrityOk ? ZorvTone::success : ZorvTone::danger);
        _pill->setAccessibleName(_pill->label()->text());
        // refresh() also runs on every workspace change, and repeating the result each time would
        // disturb screen reader users. It is announced when the pill first appears or its text
        // differs: a pass followed by another pass is spoken once, a pass followed by a failure
        // twice.
        if (!wasShown || before != _pill->label()->text())
            panes::announce(_pill);
    }
}

// The format serves as query value and as file extension: "csv" asks for
// /api/audit/export?format=csv and suggests zorv-audit.csv.
QCoro::Task<void> AuditToolsPane::exportAudit(std::string format) {
    QPointer<AuditToolsPane> self = this;
    Workspace* state = &workspace();
    const std::string path = "/api/audit/export?format=" + format;
    const std::string name = "zorv-audit." + format;
    Action action = [self, state, path, name]() -> QCoro::Task<void> {
        co_await saveServerFile(self, *state, path, name,
                                TextPair{"Downloading the activity", "تنزيل سجل النشاط"});
    };
    co_await perform(std::move(action));
}

QCoro::Task<void> AuditToolsPane::checkIntegrity() {
    QPointer<AuditToolsPane> self = this;
    Api* api = &workspace().api;
    Action action = [self, api]() -> QCoro::Task<void> {
        const Json reply = co_await api->request("GET", "/api/audit/verify");
        if (!self)
            co_return;
        // Success takes an explicit true. A missing ok, or one of another type, is shown as a
        // failed check. _integrityOk has no value before the first answer, which keeps the pill
        // hidden.
        const auto ok = reply.find("ok");
        self->_integrityOk = ok != reply.end() && ok->is_boolean() && ok->get<bool>();
    };
    co_await perform(std::move(action));
}

}  // namespace zorv
