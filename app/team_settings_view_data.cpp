// The workspace data pane: how long records stay and the legal hold, the audit tools, and for
// the owner the team export, the ownership transfer, pending deletions and the team's deletion.
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "app/account_tools_view.h"
#include "app/labels.h"
#include "app/pages/common.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// Reads "  42 " as 42; anything else (empty, letters, a fraction, a sign) as none.
std::optional<long long> wholeNumber(const QString& text) {
    // Works on ASCII digits alone, so "٤٢" is refused although QChar::isDigit would accept it. The
    // 12-character cap is what keeps toLongLong from overflowing: the largest text let through,
    // 999999999999, fits easily in 64 bits. Leading zeros pass, so "007" reads as 7.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 12)
        return std::nullopt;
    for (QChar c : trimmed)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    return trimmed.toLongLong();
}

}  // namespace

// Builds the fixed widgets once, the owner's part included, whoever is signed in. Later changes go
// through refresh(), which sets texts, visibility and enabled states, and through fillErasures(),
// which replaces the deletion notices. Nothing here depends on server data; that arrives with the
// load() started at the end.
WorkspaceDataPane::WorkspaceDataPane(Workspace& workspace, QWidget* parent)
    : AdminPane(workspace, parent) {
    setObjectName(QStringLiteral("workspaceDataPane"));
    const bool ar = workspace.arabic;
    QVBoxLayout* layout = contentColumn();
    layout->addWidget(new BillingPane(workspace));
    layout->addWidget(panes::heading(zorv::tr(ar, "How long records stay", "مدة بقاء السجلات")));
    layout->addWidget(panes::smallText(
        zorv::tr(ar, "Older records are removed automatically.", "تُزال السجلات الأقدم تلقائيًا.")));
    // The order matters: accept(), refresh() and save() pair _days[i] with the i-th entry of their
    // own list "auditDays", "sessionDays", "supportDays". A row added or moved here has to be
    // added or moved in those three lists too. The short kind is a different key, the one limits()
    // looks up.
    const std::pair<const char*, TextPair> fields[] = {
        {"audit", TextPair{"Activity record, in days", "سجل النشاط، بالأيام"}},
        {"session", TextPair{"Finished sessions, in days", "الجلسات المنتهية، بالأيام"}},
        {"support", TextPair{"Resolved support requests, in days", "طلبات الدعم المحلولة، بالأيام"}},
    };
    for (const auto& [kind, label] : fields) {
        auto* title = plainLabel(label.pick(ar));
        setTextStyle(title, ZorvDesign::current().text.labelLarge);
        auto* edit = new QLineEdit;
        edit->setAccessibleName(title->text());
        // Keeps the digits and the cursor running left to right in the Arabic layout as well.
        edit->setLayoutDirection(Qt::LeftToRight);
        edit->setInputMethodHints(Qt::ImhDigitsOnly);
        edit->setMaximumWidth(200);
        title->setBuddy(edit);
        QLabel* message = plainLabel();
        setLabelTone(message, ZorvTone::danger);
        message->hide();
        layout->addWidget(title);
        layout->addWidget(edit, 0, Qt::AlignLeading);
        layout->addWidget(message);
        _days.push_back(DaysField{kind, edit, message});
    }
    _hold = new QCheckBox(zorv::tr(ar, "Legal hold", "الحجز القانوني"));
    // Carries the user's click into _legalHold, which save() reads. The other direction, state to
    // box, happens in refresh() with signals blocked.
    connect(_hold, &QCheckBox::toggled, this, [this](bool on) { _legalHold = on; });
    layout->addWidget(_hold);
    layout->addWidget(panes::smallText(
        zorv::tr(ar, "Nothing is removed while this is on, and scheduled deletions wait.",
                 "لا يُزال شيء ما دام هذا مفعّلًا، وتنتظر عمليات الحذف المجدولة.")));
    addSaveRow(layout, TextPair{"Save", "حفظ"},
               [this] { async::spawn(save(), "WorkspaceDataPane.save"); });

    layout->addWidget(new Divider);
    _audit = new AuditToolsPane(workspace, true);
    layout->addWidget(_audit);

    // The owner's controls share one parent widget, so refresh() shows or hides the whole block
    // with a single setVisible.
    _ownerBlock = new QWidget;
    auto* owner = new QVBoxLayout(_ownerBlock);
    owner->setContentsMargins(0, 0, 0, 0);
    owner->setSpacing(12);
    _export = panes::button(zorv::tr(ar, "Download all team data", "تنزيل كل بيانات الفريق"), "outlined");
    connect(_export, &QPushButton::clicked, this, [this] {
        QPointer<WorkspaceDataPane> self = this;
        Workspace* state = &this->workspace();
        // Goes through perform and not performWrite because saveServerFile already handles the
        // recent sign-in itself. perform still gives the download the pane's busy flag and error
        // line, so it cannot overlap a save, a transfer or a cancellation.
        Action action = [self, state]() -> QCoro::Task<void> {
            co_await saveServerFile(self, *state, "/api/privacy/export/workspace",
                                    "zorv-workspace.jsonl",
                                    TextPair{"Downloading all team data", "تنزيل كل بيانات الفريق"});
        };
        async::spawn(perform(std::move(action)), "WorkspaceDataPane.export");
    });
    owner->addWidget(_export, 0, Qt::AlignLeading);
    owner->addWidget(new Divider);
    owner->addWidget(panes::heading(zorv::tr(ar, "Ownership", "الملكية")));
    owner->addWidget(panes::smallText(
        zorv::tr(ar, "A team has one owner. Passing it on makes you an administrator.",
                 "للفريق مالك واحد. ونقل الملكية يجعلك مسؤولًا.")));
    _transfer = panes::button(zorv::tr(ar, "Transfer ownership", "نقل الملكية"), "outlined");
    connect(_transfer, &QPushButton::clicked, this,
            [this] { async::spawn(transferOwnership(), "WorkspaceDataPane.transfer"); });
    owner->addWidget(_transfer, 0, Qt::AlignLeading);
    owner->addWidget(new Divider);
    // Stays empty until fillErasures() adds one notice per pending deletion.
    _erasureList = new QVBoxLayout;
    _erasureList->setSpacing(8);
    owner->addLayout(_erasureList);
    owner->addWidget(panes::heading(zorv::tr(ar, "Delete this team", "حذف هذا الفريق")));
    // Created without text because the sentence names the backup period, which load() brings;
    // refresh() writes it.
    _deleteText = panes::smallText({});
    owner->addWidget(_deleteText);
    _deleteTeam = panes::button(zorv::tr(ar, "Delete team", "حذف الفريق"), "destructive");
    connect(_deleteTeam, &QPushButton::clicked, this,
            [this] { async::spawn(deleteWorkspace(), "WorkspaceDataPane.delete"); });
    owner->addWidget(_deleteTeam, 0, Qt::AlignLeading);
    layout->addWidget(_ownerBlock);

    setRetry([this] { async::spawn(load(), "WorkspaceDataPane.load"); });
    // Evaluates owner(), the language and the enabled states again when the workspace reports a
    // change. Before the first load there is nothing to bring in line, so the signal is ignored.
    connect(&workspace, &Workspace::changed, this, [this] {
        if (retention())
            refresh();
    });
    // The virtual refresh() reaches this class's version here, which it could not do from the
    // AdminPane constructor. It returns at once, since no retention settings have arrived yet.
    rebuild();
    async::spawn(load(), "WorkspaceDataPane.load");
}

// Fetches the retention settings and the pending deletions together and applies them only when
// both have arrived, so one failed request leaves the pane as it was. It does not call refresh()
// itself: perform does that when it clears the busy flag, and by then the new state is in place.
// Since it runs through perform, a call made while the pane is busy does nothing.
QCoro::Task<void> WorkspaceDataPane::load() {
    QPointer<WorkspaceDataPane> self = this;
    Api* api = &workspace().api;
    Action action = [self, api]() -> QCoro::Task<void> {
        std::vector<QCoro::Task<Json>> both;
        both.push_back(api->request("GET", "/api/enterprise/retention"));
        both.push_back(api->request("GET", "/api/privacy/erasure"));
        const std::vector<Json> answers = co_await async::whenAll(std::move(both));
        if (!self)
            co_return;
        // The rows are read before any member is assigned; should that throw, the pane keeps its
        // former settings and list.
        std::vector<Json> requests = Api::rows(answers[1], "requests");
        self->accept(answers[0]);
        self->_erasures = std::move(requests);
        // 14 is used when the answer holds no usable backupRetentionDays.
        self->_backupRetentionDays = panes::whole(answers[1], "backupRetentionDays", 14);
        self->fillErasures();
        self->setLoaded(true);
    };
    co_await perform(std::move(action));
}

// Makes the server's answer the pane's state, both after load() and after a successful save(). It
// overwrites what was typed in the day fields. An answer that is not an object becomes an empty
// one, so _retention has a value from then on, the fields turn blank and limits() finds no range.
void WorkspaceDataPane::accept(const Json& retention) {
    _retention = retention.is_object() ? retention : Json::object();
    const char* keys[] = {"auditDays", "sessionDays", "supportDays"};
    for (std::size_t i = 0; i < _days.size(); ++i) {
        const auto value = _retention->find(keys[i]);
        QString text;
        if (value != _retention->end() && value->is_number())
            text = QString::number(panes::whole(*_retention, keys[i], 0));
        _days[i].edit->setText(text);
        _days[i].message->hide();
    }
    const auto hold = _retention->find("legalHold");
    // Only a JSON true counts as held; a missing key, null, or a number such as 1 reads as off.
    _legalHold = hold != _retention->end() && hold->is_boolean() && hold->get<bool>();
}

// Gives the inclusive range for a kind, for instance {"limits": {"audit": {"min": 30, "max":
// 365}}} gives 30 and 365 for "audit". Both ends must be numbers; with one missing there is no
// range at all, and refresh() then locks the field.
std::optional<std::pair<long long, long long>> WorkspaceDataPane::limits(
    const std::string& kind) const {
    if (!_retention)
        return std::nullopt;
    const auto all = _retention->find("limits");
    if (all == _retention->end() || !all->is_object())
        return std::nullopt;
    const auto one = all->find(kind);
    if (one == all->end() || !one->is_object())
        return std::nullopt;
    const auto min = one->find("min");
    const auto max = one->find("max");
    if (min == one->end() || max == one->end() || !min->is_number() || !max->is_number())
        return std::nullopt;
    return std::make_pair(panes::whole(*one, "min", 0), panes::whole(*one, "max", 0));
}

// The result is the error text, so an empty optional means the input is accepted. With limits 30
// to 365, " 42 " passes, while "400", "29" and an empty field each give "Enter a number from 30 to
// 365."
std::optional<QString> WorkspaceDataPane::daysValid(const QString& text,
                                                    const std::string& kind) const {
    const auto range = limits(kind);
    if (!range)
        return std::nullopt;  // no limits: the field is inactive and sends the server's value
    const auto n = wholeNumber(text);
    if (n && *n >= range->first && *n <= range->second)
        return std::nullopt;
    return zorv::tr(arabic(), "Enter a number from %1 to %2.", "أدخل عددًا من %1 إلى %2.")
        .arg(range->first)
        .arg(range->second);
}

// Checks all fields without stopping at the first bad one, so the user sees each message at once.
// save() sends nothing when this answers false.
bool WorkspaceDataPane::validate() {
    bool valid = true;
    for (DaysField& field : _days) {
        const auto message = daysValid(field.edit->text(), field.kind);
        field.message->setVisible(bool(message));
        // A style sheet rule that depends on a dynamic property is not evaluated again when the
        // property changes. Taking the style off and putting it back is what makes the error look
        // appear and disappear.
        field.edit->setProperty("zorvError", bool(message));
        field.edit->style()->unpolish(field.edit);
        field.edit->style()->polish(field.edit);
        if (message) {
            field.message->setText(*message);
            valid = false;
        }
    }
    return valid;
}

// Derives the widgets from _retention, _legalHold, _saved, _erasures, the role and the busy flag,
// and changes none of them, so it can run any number of times. Before the first answer it leaves
// everything alone.
void WorkspaceDataPane::refresh() {
    if (!_retention)
        return;
    const bool ar = arabic();
    const bool mayChange = owner() && !busy();
    const char* keys[] = {"auditDays", "sessionDays", "supportDays"};
    for (std::size_t i = 0; i < _days.size(); ++i) {
        // A kind without limits cannot be checked, so it stays as the server has it.
        _days[i].edit->setEnabled(mayChange && limits(_days[i].kind).has_value());
        // Resets only fields without a range, which the user cannot edit. A field with a range is
        // not touched, so text typed but not yet saved survives the refreshes that workspace
        // changes and busy switches cause.
        if (!limits(_days[i].kind)) {
            const auto value = _retention->find(keys[i]);
            if (value != _retention->end() && value->is_number())
                _days[i].edit->setText(QString::number(panes::whole(*_retention, keys[i], 0)));
        }
    }
    {
        // Without the blocker, setChecked would emit toggled and run the handler that writes
        // _legalHold, although the change came from the state and not from the user.
        const QSignalBlocker block(_hold);
        _hold->setChecked(_legalHold);
    }
    _hold->setEnabled(mayChange);
    showSaveRow(_saved);
    _audit->setEnabledByHost(!busy());

    _ownerBlock->setVisible(owner());
    _export->setEnabled(!busy());
    _transfer->setEnabled(!busy());
    for (QPushButton* cancel : _cancelButtons)
        cancel->setEnabled(!busy());
    _deleteText->setText(
        zorv::tr(ar, "Everything goes after 14 days, and you can cancel until then. Copies can stay in encrypted backups for up to %1 after that.",
                 "يُحذف كل شيء بعد 14 يومًا، ويمكنك الإلغاء حتى ذلك الحين. وقد تبقى نسخ في النسخ الاحتياطية المشفّرة لمدة تصل إلى %1 بعد ذلك.")
            .arg(countLabel(_backupRetentionDays, kDayCount, ar)));
    // While a deletion of the team is pending, its button stays off, so a second one cannot be
    // requested here. Cancelling the pending one reloads the list, and the button comes back with
    // it.
    const bool teamPending = std::any_of(_erasures.begin(), _erasures.end(), [](const Json& r) {
        return panes::text(r, "kind") == "workspace";
    });
    _deleteTeam->setEnabled(!busy() && !teamPending);
}

// Rebuilds the notices from _erasures. The button list has to be emptied together with the rows,
// because refresh() walks its raw pointers.
void WorkspaceDataPane::fillErasures() {
    panes::clearLayout(_erasureList);
    _cancelButtons.clear();
    const bool ar = arabic();
    for (const Json& request : _erasures) {
        auto* cancel = panes::button(zorv::tr(ar, "Cancel deletion", "إلغاء الحذف"), "text");
        // The handler holds its own copy of the request, because load() replaces _erasures and a
        // reference into it would dangle.
        connect(cancel, &QPushButton::clicked, this, [this, request] {
            async::spawn(cancelErasure(request), "WorkspaceDataPane.cancel");
        });
        auto* notice = new InlineNotice(erasureLabel(request), false, ZorvTone::warning, cancel);
        _erasureList->addWidget(notice);
        _cancelButtons.push_back(cancel);
    }
}

QString WorkspaceDataPane::erasureLabel(const Json& request) const {
    const bool ar = arabic();
    const QString date = dateLabel(request.value("execute_after", Json()), ar);
    if (panes::text(request, "kind") == "workspace")
        return zorv::tr(ar, "This team will be deleted after %1.", "سيُحذف هذا الفريق بعد %1.").arg(date);
    const std::string userId = panes::text(request, "user_id");
    QString name;
    // An empty user id matches nobody, not even a member whose own id reads as empty. The name
    // comes from the workspace's member list, since only the id is taken from the request.
    for (const Json& member : workspace().members) {
        if (!userId.empty() && panes::text(member, "id") == userId) {
            name = QString::fromStdString(panes::text(member, "name"));
            break;
        }
    }
    // The two-argument form of arg fills both places in one pass, so a member name that itself
    // contains "%2" is shown as it is and does not swallow the date.
    return zorv::tr(ar, "%1 will be deleted after %2.", "سيُحذف %1 بعد %2.").arg(name, date);
}

// Clears the old "Saved." line, validates, asks for confirmation when the hold is being turned on,
// and then sends all settings in one PUT. The line returns only after performWrite succeeded, by
// which time accept() has put the server's values into the fields.
QCoro::Task<void> WorkspaceDataPane::save() {
    if (!_retention)
        co_return;
    QPointer<WorkspaceDataPane> self = this;
    _saved = false;
    rebuild();
    if (!validate())
        co_return;
    const bool ar = arabic();
    // Compares with the server's last answer, not with the checkbox, so the question appears only
    // for a change from off to on. Saving other fields while the hold is already on, or turning it
    // off, asks nothing.
    const auto held = _retention->find("legalHold");
    const bool wasHeld = held != _retention->end() && held->is_boolean() && held->get<bool>();
    if (_legalHold && !wasHeld) {
        const bool confirmed = co_await confirmAction(
            this,
            zorv::tr(ar, "Records stop being removed, and scheduled deletions wait, until you turn this off. Your privacy promises may depend on removing them, so use it only when you need to keep them.",
                     "تتوقف إزالة السجلات وتنتظر عمليات الحذف المجدولة إلى أن توقفه. وقد تعتمد التزاماتك المتعلقة بالخصوصية على إزالتها، فاستخدمه فقط عند الحاجة إلى الاحتفاظ بها."),
            zorv::tr(ar, "Turn on", "تشغيل"), zorv::tr(ar, "Turn on legal hold?", "تشغيل الحجز القانوني؟"));
        // The pane may have been closed while the question was open; self is checked before any
        // member is used again.
        if (!confirmed || !self)
            co_return;
    }
    Json body = Json::object();
    const char* keys[] = {"auditDays", "sessionDays", "supportDays"};
    // A field that reads as a whole number is sent as that number. Otherwise the server's own
    // value goes back untouched: with "auditDays": null the field is blank and null is sent again.
    // Only a field without a range gets that far, since validate() stops unreadable text in the
    // others. A key the server did not send is left out.
    for (std::size_t i = 0; i < _days.size(); ++i) {
        if (const auto n = wholeNumber(_days[i].edit->text()))
            body[keys[i]] = *n;
        else if (const auto value = _retention->find(keys[i]); value != _retention->end())
            body[keys[i]] = *value;
    }
    body["legalHold"] = _legalHold;
    Api* api = &workspace().api;
    // withRecentSignIn may call this twice, before and after a new sign-in, so it holds its own
    // copy of the body and starts a fresh request each time.
    std::function<QCoro::Task<Json>()> put = [api, body] {
        return api->request("PUT", "/api/enterprise/retention", body);
    };
    // A plain this is enough here, because performWrite runs the function only while the pane
    // exists.
    std::function<void(const Json&)> keep = [this](const Json& reply) { accept(reply); };
    const bool ok = co_await performWrite(std::move(put), std::move(keep),
                                          TextPair{"Saving the retention settings", "حفظ إعدادات الاحتفاظ"});
    if (ok && self) {
        _saved = true;
        rebuild();
    }
}

// The request is taken by value: the coroutine outlives the click that started it, and its copy
// must not depend on the button's handler. It uses perform without the sign-in retry, so a refusal
// simply appears as the pane's error.
QCoro::Task<void> WorkspaceDataPane::cancelErasure(Json request) {
    QPointer<WorkspaceDataPane> self = this;
    Api* api = &workspace().api;
    const std::string path = "/api/privacy/erasure/" + Api::pathSegment(panes::text(request, "id"));
    Action action = [api, path]() -> QCoro::Task<void> { co_await api->request("DELETE", path); };
    const bool ok = co_await perform(std::move(action));
    // Reloading has to wait until perform has returned. Called inside the action, load() would
    // find the pane busy and be skipped, and the cancelled deletion would stay in the list.
    if (ok && self)
        co_await load();
}

// Leaves out the signed-in user, the owner, members whose linked is true and members whose active
// is the number 0. A missing linked or active does not exclude anyone.
std::vector<nlohmann::ordered_json> WorkspaceDataPane::transferCandidates() const {
    const std::string me = workspace().user ? panes::text(*workspace().user, "id") : std::string();
    std::vector<Json> out;
    for (const Json& member : workspace().members) {
        const auto linked = member.find("linked");
        const auto active = member.find("active");
        if (panes::text(member, "id") == me || panes::text(member, "role") == "owner")
            continue;
        if (linked != member.end() && linked->is_boolean() && linked->get<bool>())
            continue;
        if (active != member.end() && active->is_number() && active->get<double>() == 0)
            continue;
        out.push_back(member);
    }
    return out;
}

// Lets the user choose a member, sends the transfer and, once it succeeded, signs out. Closing the
// dialog without a choice gives an invalid QVariant and ends here with nothing sent.
QCoro::Task<void> WorkspaceDataPane::transferOwnership() {
    QPointer<WorkspaceDataPane> self = this;
    auto* dialog = new TransferDialog(workspace(), transferCandidates());
    DialogRoute* route = DialogRoute::open(this, dialog, true);
    connect(dialog, &TransferDialog::finished, route, [route](const QVariant& chosen) { route->close(chosen); });
    const QVariant result = co_await route->closed();
    if (!self || !result.isValid())
        co_return;
    // The dialog hands the member over as JSON text inside the QVariant. With exceptions turned
    // off, unreadable text gives a discarded value, which is not an object and is caught by the
    // next test.
    const Json member = Json::parse(result.toString().toStdString(), nullptr, false);
    if (!member.is_object())
        co_return;
    // The sign-out that follows replaces the screen, so the notice goes where it would show now.
    QPointer<NoticeHost> notices = NoticeHost::find(this);
    // From here on the workspace is tracked separately from the pane. After the transfer only
    // state is tested, so the sign-out still follows when the pane was closed in the meantime.
    QPointer<Workspace> state = &workspace();
    Api* api = &state->api;
    Json body = Json::object();
    body["userId"] = panes::text(member, "id");
    std::function<QCoro::Task<Json>()> post = [api, body] {
        return api->request("POST", "/api/enterprise/ownership/transfer", body);
    };
    const bool ok = co_await performWrite(std::move(post), {},
                                          TextPair{"Handing over ownership", "نقل الملكية"});
    if (!ok || !state)
        co_return;
    // Read before the sign-out, because state is not checked again after that wait.
    const bool ar = state->arabic;
    co_await state->signOut(true);
    if (notices)
        notices->show(zorv::tr(ar, "%1 is now the owner. Sign in again to carry on as an administrator.",
                               "أصبح %1 المالك الآن. سجّل الدخول مرة أخرى لتتابع بصفتك مسؤولًا.")
                          .arg(QString::fromStdString(panes::text(member, "name"))));
}

// The dialog sends the request itself and answers only whether the deletion was scheduled. The
// reload then brings the pending entry, which adds its notice with the cancel button and turns the
// delete button off.
QCoro::Task<void> WorkspaceDataPane::deleteWorkspace() {
    QPointer<WorkspaceDataPane> self = this;
    auto* dialog = new DeleteWorkspaceDialog(workspace(), _backupRetentionDays);
    DialogRoute* route = DialogRoute::open(this, dialog, false);
    connect(dialog, &DeleteWorkspaceDialog::finished, route, [route](bool deleted) { route->close(deleted); });
    dialog->nameField()->setFocus(Qt::OtherFocusReason);
    const QVariant result = co_await route->closed();
    if (self && result.isValid() && result.toBool())
        co_await load();
}

// ---- TransferDialog ----

namespace {

}  // namespace

TransferDialog::TransferDialog(Workspace& workspace, std::vector<Json> candidates, QWidget* parent)
    : QWidget(parent), _candidates(std::move(candidates)) {
    setObjectName(QStringLiteral("transferDialog"));
    const bool ar = workspace.arabic;
    if (ar)
        setLayoutDirection(Qt::RightToLeft);
    QVBoxLayout* layout = nullptr;
    panes::dialogCard(this, layout, zorv::tr(ar, "Transfer ownership", "نقل الملكية"));
    QLabel* text = plainLabel(
        zorv::tr(ar, "You become an administrator and are signed out, and only the new owner can give it back. Choose someone you trust.",
                 "تصبح مسؤولًا ويُسجَّل خروجك، ولا يستطيع إعادتها إليك إلا المالك الجديد. اختر شخصًا تثق به."));
    text->setWordWrap(true);
    layout->addWidget(text);
    // Without candidates no combo box is made, so _choice stays null. The handlers below test for
    // that, and Transfer is never enabled.
    if (_candidates.empty()) {
        layout->addWidget(new InlineNotice(
            zorv::tr(ar, "Invite someone first. There is nobody to pass this to yet.",
                     "ادعُ شخصًا أولًا. لا يوجد بعد من تنقل إليه الملكية."),
            false, ZorvTone::info));
    } else {
        const QString label = zorv::tr(ar, "New owner", "المالك الجديد");
        QLabel* title = plainLabel(label);
        setTextStyle(title, ZorvDesign::current().text.labelLarge);
        layout->addWidget(title);
        _choice = panes::choice(label);
        // The blank first entry carries invalid data, so nobody is preselected and Transfer stays
        // off until a person is picked.
        _choice->addItem(QString(), QVariant());
        // Each entry stores its index in _candidates, which is one less than its row because of
        // the blank entry: row 2 carries 1 and means _candidates[1]. The vector must therefore
        // keep its order while the dialog lives.
        for (std::size_t i = 0; i < _candidates.size(); ++i)
            _choice->addItem(QString::fromStdString(panes::text(_candidates[i], "name")), int(i));
        layout->addWidget(_choice);
    }
    const DialogButtons buttons = addDialogButtons(layout, zorv::tr(ar, "Cancel", "إلغاء"),
                                                   zorv::tr(ar, "Transfer", "نقل"), "destructive");
    QPushButton* cancel = buttons.cancel;
    _transfer = buttons.confirm;
    _transfer->setEnabled(false);
    connect(cancel, &QPushButton::clicked, this, [this] { Q_EMIT finished(QVariant()); });
    if (_choice) {
        connect(_choice, &QComboBox::currentIndexChanged, this,
                [this] { _transfer->setEnabled(_choice->currentData().isValid()); });
    }
    connect(_transfer, &QPushButton::clicked, this, [this] {
        if (!_choice || !_choice->currentData().isValid())
            return;
        const Json& chosen = _candidates[std::size_t(_choice->currentData().toInt())];
        Q_EMIT finished(QString::fromStdString(chosen.dump()));
    });
    cancel->setFocus(Qt::OtherFocusReason);
}

// ---- DeleteWorkspaceDialog ----

DeleteWorkspaceDialog::DeleteWorkspaceDialog(Workspace& workspace, long long backupDays,
                                             QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("deleteWorkspaceDialog"));
    const bool ar = workspace.arabic;
    if (ar)
        setLayoutDirection(Qt::RightToLeft);
    QVBoxLayout* layout = nullptr;
    panes::dialogCard(this, layout, zorv::tr(ar, "Delete team", "حذف الفريق"));
    // Name and period are filled in by a single arg call, so a team name containing "%2" stays as
    // written.
    QLabel* text = plainLabel(
        zorv::tr(ar, "Every member, device and record of %1 is deleted after 14 days. Owners and administrators are emailed. Copies can stay in encrypted backups for up to %2 after that. Type the team name to confirm.",
                 "يُحذف كل عضو وجهاز وسجل في %1 بعد 14 يومًا. ويُرسل بريد إلى المالكين والمسؤولين. وقد تبقى نسخ في النسخ الاحتياطية المشفّرة لمدة تصل إلى %2 بعد ذلك. اكتب اسم الفريق للتأكيد.")
            .arg(QString::fromStdString(workspace.workspaceName), countLabel(backupDays, kDayCount, ar)));
    text->setWordWrap(true);
    layout->addWidget(text);
    _confirmText = new QLineEdit;
    _confirmText->setPlaceholderText(zorv::tr(ar, "Team name", "اسم الفريق"));
    _confirmText->setAccessibleName(_confirmText->placeholderText());
    layout->addWidget(_confirmText);
    _errorNotice = new InlineNotice({}, true);
    _errorNotice->hide();
    layout->addWidget(_errorNotice);
    const DialogButtons buttons =
        addDialogButtons(layout, zorv::tr(ar, "Cancel", "إلغاء"),
                         zorv::tr(ar, "Delete in 14 days", "الحذف بعد 14 يومًا"), "destructive");
    _cancel = buttons.cancel;
    _delete = buttons.confirm;
    connect(_confirmText, &QLineEdit::textChanged, this, [this] { update(); });
    connect(_cancel, &QPushButton::clicked, this, [this] { Q_EMIT finished(false); });
    connect(_delete, &QPushButton::clicked, this,
            [this] { async::spawn(submit(), "DeleteWorkspaceDialog.submit"); });
    update();
}

// Hides QWidget::update(): a call in this class sets the widget states and does not ask for a
// repaint. The typed name must match exactly apart from blanks around it, so for a team called
// "Acme" the text " Acme " enables the button and "acme" does not.
void DeleteWorkspaceDialog::update() {
    const bool matches = _workspace && _confirmText->text().trimmed() ==
                                           QString::fromStdString(_workspace->workspaceName);
    _confirmText->setEnabled(!_busy);
    _cancel->setEnabled(!_busy);
    _delete->setEnabled(!_busy && matches);
    _errorNotice->setVisible(bool(_error));
    if (_error)
        _errorNotice->setMessage(*_error);
}

QCoro::Task<void> DeleteWorkspaceDialog::submit() {
    // Tests the same conditions as the button, since the workspace or its name may have changed
    // since the last update().
    if (_busy || !_workspace ||
        _confirmText->text().trimmed() != QString::fromStdString(_workspace->workspaceName))
        co_return;
    QPointer<DeleteWorkspaceDialog> self = this;
    // Set before the first wait, so a second call returns at the test above, and update() locks
    // the field and both buttons while the request runs.
    _busy = true;
    _error.reset();
    update();
    Api* api = &_workspace->api;
    Json body = Json::object();
    body["confirm"] = _confirmText->text().trimmed().toStdString();
    std::function<QCoro::Task<Json>()> post = [api, body] {
        return api->request("POST", "/api/privacy/erasure/workspace", body);
    };
    std::exception_ptr failure;
    try {
        // This dialog is not an AdminPane, so it calls the sign-in retry directly and keeps its
        // own busy flag and error.
        co_await withRecentSignIn<Json>(this, *_workspace, post,
                                        TextPair{"Deleting the workspace", "حذف مساحة العمل"});
    } catch (...) {
        // The failure is only stored here; whether the dialog still exists must be known before
        // _error or a widget is touched.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        // _busy stays set on success, so the dialog remains locked until its route has closed it.
        // After a failure it is cleared, and the user can try again with the name still typed in.
        Q_EMIT finished(true);
        co_return;
    }
    _error = errorText(failure, _workspace && _workspace->arabic);
    _busy = false;
    update();
}

}  // namespace zorv
