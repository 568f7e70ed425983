// The workspace security pane (two-step sign-in policy, who may join, blocked peers) and the
// custom roles pane with its role dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

#include "app/labels.h"
#include "app/pages/common.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// The usual choices in days, in ascending order. fillGraceChoices() adds a differing saved value
// to a copy, so this list is not a limit on what the server may hold.
constexpr std::array<long long, 5> kGraceChoices{0, 3, 7, 14, 30};

// The keys are the very values that accept() reads and save() sends as mfaRequired. accept() turns
// any key it does not know into "off", so a new row here needs a matching change there.
constexpr KeyedText kRequiredTexts[] = {
    {"off", {"It is a choice for each person", "اختياري لكل شخص"}},
    {"admins", {"Owner and administrators", "المالك والمسؤولون"}},
    {"all", {"Everyone on the team", "كل أعضاء الفريق"}},
};

// Keys for attendedJoin, bound to accept() in the same way: whatever is not "workspace_members"
// becomes "anyone".
constexpr KeyedText kJoinTexts[] = {
    {"anyone", {"Anyone with the code and passcode", "أي شخص لديه الرمز ورمز المرور"}},
    {"workspace_members",
     {"Only members of this team, signed in", "أعضاء هذا الفريق فقط، بعد تسجيل الدخول"}},
};

// Selects the item whose data is `key` without announcing a user choice.
void selectKey(QComboBox* box, const QString& key) {
    const QSignalBlocker block(box);
    const int index = box->findData(key);
    // findData() gives -1 for an unknown key. The box then keeps its present choice, where passing
    // -1 on would leave it blank.
    if (index >= 0)
        box->setCurrentIndex(index);
}

// Puts a title, a control and optional help text into one widget, so that hiding the returned box
// hides all three, as refresh() does with _graceBox. The buddy link ties the title to its control
// for keyboard and assistive tools. The box has no parent until the caller adds it to a layout.
QWidget* labelled(const QString& label, QWidget* control, QWidget* help = nullptr) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    QLabel* title = plainLabel(label);
    setTextStyle(title, ZorvDesign::current().text.labelLarge);
    title->setBuddy(control);
    layout->addWidget(title);
    layout->addWidget(control, 0, Qt::AlignLeading);
    if (help)
        layout->addWidget(help);
    return box;
}

QString graceText(long long days, bool arabic) {
    if (days == 0)
        return zorv::tr(arabic, "No extra time", "بلا وقت إضافي");
    return countLabel(days, kDayCount, arabic);
}

}  // namespace

// ---- WorkspaceSecurityPane ----

WorkspaceSecurityPane::WorkspaceSecurityPane(Workspace& workspace, QWidget* parent)
    : AdminPane(workspace, parent) {
    // The handlers below copy a choice into a field (_mfaRequired, _mfaGraceDays,
    // _mfaForUnattended, _attendedJoin) and call rebuild(). refresh() fills the widgets from those
    // fields and save() sends them, so the fields, not the widgets, hold the edited state.
    setObjectName(QStringLiteral("workspaceSecurityPane"));
    const bool ar = workspace.arabic;
    QVBoxLayout* layout = contentColumn();
    // An administrator sees the settings but cannot change them: the reason stands above them.
    _ownerOnly = new InlineNotice(zorv::tr(ar, "Only the workspace owner can change these settings.",
                                           "لا يغيّر هذه الإعدادات إلا مالك مساحة العمل."),
                                  false, ZorvTone::info);
    layout->addWidget(_ownerOnly);
    layout->addWidget(panes::heading(zorv::tr(ar, "Two-step sign-in", "تسجيل الدخول بخطوتين")));
    layout->addWidget(panes::smallText(zorv::tr(ar, "A code from an app, as well as the password.",
                                                "رمز من تطبيق، إلى جانب كلمة المرور.")));
    _unavailable = new InlineNotice(zorv::tr(ar, "Two-step sign-in is not set up on this server yet.",
                                             "لم يُعدّ تسجيل الدخول بخطوتين على هذا الخادم بعد."),
                                    false, ZorvTone::info);
    layout->addWidget(_unavailable);

    const QString requiredLabel = zorv::tr(ar, "Who must use it", "من يجب أن يستخدمه");
    _required = panes::choice(requiredLabel);
    for (const KeyedText& row : kRequiredTexts)
        _required->addItem(row.text.pick(ar), QString::fromLatin1(row.key));
    // activated is sent for a choice by the user and not for setCurrentIndex(), so filling the box
    // in refresh() does not come back here as an edit. The redraw is needed because this choice
    // decides whether the grace box is shown.
    connect(_required, &QComboBox::activated, this, [this] {
        _mfaRequired = _required->currentData().toString().toStdString();
        rebuild();
    });
    layout->addWidget(labelled(requiredLabel, _required));

    const QString graceLabel = zorv::tr(ar, "Time to set it up", "مهلة الإعداد");
    _grace = panes::choice(graceLabel);
    QLabel* graceHelp = panes::smallText(
        zorv::tr(ar, "Until then they are reminded when they open Zorv. After it, they must set it up to sign in.",
                 "حتى ذلك الحين يُذكَّرون عند فتح Zorv. وبعدها يجب أن يُعدّوه ليتمكنوا من تسجيل الدخول."));
    connect(_grace, &QComboBox::activated, this, [this] {
        _mfaGraceDays = _grace->currentData().toLongLong();
        rebuild();
    });
    _graceBox = labelled(graceLabel, _grace, graceHelp);
    layout->addWidget(_graceBox);

    _unattended = new QCheckBox(zorv::tr(ar, "Always require it for anytime access",
                                         "اشترطه دائمًا للوصول في أي وقت"));
    // Unlike activated on the combo boxes, toggled is also sent when code calls setChecked().
    // refresh() therefore has to block the signals of this box while it sets it.
    connect(_unattended, &QCheckBox::toggled, this, [this](bool on) {
        _mfaForUnattended = on;
        rebuild();
    });
    layout->addWidget(_unattended);
    layout->addWidget(panes::smallText(
        zorv::tr(ar, "Turning on anytime access for a computer then requires it from everyone.",
                 "عندها يتطلب تشغيل الوصول في أي وقت لأي حاسوب تسجيلَ الدخول بخطوتين من الجميع.")));
    _membersLine = panes::smallText({});
    layout->addWidget(_membersLine);

    layout->addWidget(new Divider);
    layout->addWidget(panes::heading(zorv::tr(ar, "Who may join a session", "من يمكنه الانضمام إلى جلسة")));
    layout->addWidget(panes::smallText(
        zorv::tr(ar, "This is about sessions someone on your team shares by invitation.",
                 "يخص هذا الجلسات التي يشاركها أحد أعضاء فريقك بدعوة.")));
    const QString joinLabel = zorv::tr(ar, "Allow", "السماح لـ");
    _join = panes::choice(joinLabel);
    for (const KeyedText& row : kJoinTexts)
        _join->addItem(row.text.pick(ar), QString::fromLatin1(row.key));
    connect(_join, &QComboBox::activated, this, [this] {
        _attendedJoin = _join->currentData().toString().toStdString();
        rebuild();
    });
    layout->addWidget(labelled(joinLabel, _join));

    addSaveRow(layout, TextPair{"Save security settings", "حفظ إعدادات الأمان"},
               [this] { async::spawn(save(), "WorkspaceSecurityPane.save"); });

    _blocksBox = new QWidget;
    auto* blocks = new QVBoxLayout(_blocksBox);
    blocks->setContentsMargins(0, 0, 0, 0);
    blocks->setSpacing(12);
    blocks->addWidget(new Divider);
    blocks->addWidget(panes::heading(zorv::tr(ar, "Blocked", "قائمة الحظر")));
    _blockRows = new RowGroup;
    blocks->addWidget(_blockRows);
    layout->addWidget(_blocksBox);

    setRetry([this] { async::spawn(load(), "WorkspaceSecurityPane.load"); });
    connect(&workspace, &Workspace::changed, this, [this] { refresh(); });
    // _policy is still unset here, so a refresh() at this point returns at once. The real values
    // appear when load() has both answers.
    rebuild();
    async::spawn(load(), "WorkspaceSecurityPane.load");
}

// The two requests run one after the other, and no field is changed before both have answered. If
// either throws, the policy, the edits and the block list stay as they were. The retry action runs
// the same method.
QCoro::Task<void> WorkspaceSecurityPane::load() {
    QPointer<WorkspaceSecurityPane> self = this;
    Api* api = &workspace().api;
    Action action = [self, api]() -> QCoro::Task<void> {
        const Json policy = co_await api->request("GET", "/api/enterprise/policy");
        const Json blocks = co_await api->request("GET", "/api/abuse/blocks");
        if (!self)
            co_return;
        std::vector<Json> rows = Api::rows(blocks, "blocks");
        self->accept(policy);
        self->_blocks = std::move(rows);
        self->setLoaded(true);
    };
    co_await perform(std::move(action));
}

// Turns a server policy into the four edited fields, both after load() and with the reply to
// save(), so edits not yet sent are replaced. A reply that is no object is treated as an empty
// one: "off", access rule on, "anyone", and 7 as the fallback for the days.
void WorkspaceSecurityPane::accept(const Json& policy) {
    _policy = policy.is_object() ? policy : Json::object();
    const std::string required = panes::text(*_policy, "mfaRequired");
    _mfaRequired = required == "admins" || required == "all" ? required : "off";
    _mfaGraceDays = panes::whole(*_policy, "mfaGraceDays", 7);
    const auto unattended = _policy->find("mfaForUnattended");
    // Only an explicit false switches this off. With the key missing, or holding text such as
    // "false", the field becomes true, the stricter of the two settings.
    _mfaForUnattended = !(unattended != _policy->end() && unattended->is_boolean() &&
                          !unattended->get<bool>());
    const std::string join = panes::text(*_policy, "attendedJoin");
    _attendedJoin = join == "workspace_members" ? join : "anyone";
}

void WorkspaceSecurityPane::fillGraceChoices() {
    // A value the server sent outside the usual choices is offered too, so what shows is
    // what is saved.
    std::vector<long long> choices(kGraceChoices.begin(), kGraceChoices.end());
    // With 10 days saved the list becomes 0, 3, 7, 10, 14, 30. Sorting puts the extra value in its
    // place rather than at the end. Once the user picks 14, the next pass is back to the five
    // usual choices.
    if (std::find(choices.begin(), choices.end(), _mfaGraceDays) == choices.end()) {
        choices.push_back(_mfaGraceDays);
        std::sort(choices.begin(), choices.end());
    }
    const bool ar = arabic();
    const QSignalBlocker block(_grace);
    // A different count means the list has to be made anew. With an equal count the items are
    // rewritten in place: going from 10 to 20 keeps six items and changes the fourth from 10 to 14
    // and the fifth from 14 to 20.
    if (_grace->count() != int(choices.size())) {
        _grace->clear();
        for (long long days : choices)
            _grace->addItem(graceText(days, ar), QVariant::fromValue(days));
    } else {
        for (int i = 0; i < _grace->count(); ++i) {
            _grace->setItemText(i, graceText(choices[std::size_t(i)], ar));
            _grace->setItemData(i, QVariant::fromValue(choices[std::size_t(i)]));
        }
    }
    // The lookup finds an item because the value was added above if it was missing. The item data
    // is stored as long long, the type the activated handler reads back.
    _grace->setCurrentIndex(_grace->findData(QVariant::fromValue(_mfaGraceDays)));
}

void WorkspaceSecurityPane::refresh() {
    // Before the first answer the fields hold nothing from the server, so the widgets are left
    // alone. accept() sets _policy, and from then on each pass redraws everything.
    if (!_policy)
        return;
    const bool ar = arabic();
    const bool mayChange = owner() && !busy();
    const auto available = _policy->find("mfaAvailable");
    const bool mfaAvailable =
        available != _policy->end() && available->is_boolean() && available->get<bool>();
    _unavailable->setVisible(!mfaAvailable);
    _ownerOnly->setVisible(!owner());
    selectKey(_required, QString::fromStdString(_mfaRequired));
    // Requiring two-step sign-in makes no sense on a server that cannot offer it, so this box
    // needs mfaAvailable as well as the owner. A missing or non-boolean mfaAvailable counts as
    // false.
    _required->setEnabled(mayChange && mfaAvailable);
    // Hiding the box does not clear _mfaGraceDays. The number is still sent by save() and is there
    // again when the user goes back from "off".
    _graceBox->setVisible(_mfaRequired != "off");
    fillGraceChoices();
    _grace->setEnabled(mayChange);
    {
        // Without the blocker, setChecked() with a new value would run the toggled handler, which
        // calls rebuild() in the middle of this pass. The inner scope ends the block as soon as
        // the box is set.
        const QSignalBlocker block(_unattended);
        _unattended->setChecked(_mfaForUnattended);
    }
    _unattended->setEnabled(mayChange);
    const std::vector<Json>& members = workspace().members;
    _membersLine->setVisible(!members.empty());
    // Members whose mfa is missing or not a boolean count as not set up. Three members with true,
    // false and no value give "1 of 3 members have set it up."
    const auto withMfa = std::count_if(members.begin(), members.end(), [](const Json& m) {
        const auto it = m.find("mfa");
        return it != m.end() && it->is_boolean() && it->get<bool>();
    });
    _membersLine->setText(
        zorv::tr(ar, "%1 of %2 members have set it up.", "أعدّه %1 من أصل %2 من الأعضاء.")
            .arg(withMfa)
            .arg(members.size()));
    selectKey(_join, QString::fromStdString(_attendedJoin));
    _join->setEnabled(mayChange);

    showSaveRow(_saved);

    _blocksBox->setVisible(!_blocks.empty());
    // The rows are made again only when the list changed, so a focused button survives a
    // change of the busy flag.
    if (_shownBlocks != _blocks) {
        // Remembers what the rows were made from, for the comparison on the next pass. unblock()
        // and load() change _blocks alone, and the difference is what brings the rows up to date.
        _shownBlocks = _blocks;
        QList<QWidget*> rows;
        for (const Json& block : _blocks) {
            auto* row = new ListRow(blockLabel(block));
            row->setSubtitle(dateLabel(block.value("created", Json()), ar));
            QPushButton* remove =
                panes::button(zorv::tr(ar, "Remove block", "إزالة الحظر"), "outlined");
            // The block is captured by value because _blocks can be replaced or shortened while
            // its row is still on screen.
            connect(remove, &QPushButton::clicked, this, [this, block] {
                async::spawn(unblock(block), "WorkspaceSecurityPane.unblock");
            });
            row->setTrailing(remove);
            row->setKeepTrailing(true);
            rows << row;
        }
        _blockRows->setRows(rows);
    }
    // Rows survive from one pass to the next, so the busy state has to be applied to the existing
    // buttons each time and not just when they are made.
    for (QWidget* row : _blockRows->rows())
        for (QPushButton* button : row->findChildren<QPushButton*>())
            button->setEnabled(!busy());
}

// Describes the kind of block and leaves out the blocked value itself, so two blocks of one kind
// differ on screen by their date. A kind not known here still gets a row, with a general label,
// and can be removed.
QString WorkspaceSecurityPane::blockLabel(const Json& block) const {
    const std::string kind = panes::text(block, "kind");
    const bool ar = arabic();
    if (kind == "user")
        return zorv::tr(ar, "A technician", "فنيّ");
    if (kind == "address")
        return zorv::tr(ar, "A guest, by their network address", "ضيف، حسب عنوان شبكته");
    if (kind == "code")
        return zorv::tr(ar, "A session code", "رمز جلسة");
    return zorv::tr(ar, "Something else", "شيء آخر");
}

QCoro::Task<void> WorkspaceSecurityPane::save() {
    // Without a loaded policy the fields do not come from the server, and sending them would
    // overwrite settings nobody has seen.
    if (!_policy)
        co_return;
    QPointer<WorkspaceSecurityPane> self = this;
    _saved = false;
    Json body = Json::object();
    body["mfaRequired"] = _mfaRequired;
    body["mfaGraceDays"] = _mfaGraceDays;
    body["mfaForUnattended"] = _mfaForUnattended;
    // The join rule is sent when it differs from what the server last gave. An unchanged "anyone"
    // is left out. If the server sent no value, or one that accept() turned into "anyone", the
    // comparison fails and "anyone" is sent. The other three settings go with every save.
    const auto sent = _policy->find("attendedJoin");
    if (sent == _policy->end() || !sent->is_string() || sent->get<std::string>() != _attendedJoin)
        body["attendedJoin"] = _attendedJoin;
    Api* api = &workspace().api;
    // The body is captured by value, so a choice made while the request is under way does not
    // alter what is sent.
    std::function<QCoro::Task<Json>()> put = [api, body] {
        return api->request("PUT", "/api/enterprise/policy", body);
    };
    // The reply becomes the new policy, so the fields show what the server stored, and the next
    // save compares the join rule with that value.
    std::function<void(const Json&)> keep = [this](const Json& reply) { accept(reply); };
    const bool ok = co_await performWrite(std::move(put), std::move(keep),
                                          TextPair{"Saving the security settings", "حفظ إعدادات الأمان"});
    if (ok && self) {
        _saved = true;
        rebuild();
    }
}

// Drops the block from the local list once the server has deleted it, which saves a second fetch.
// If the request throws, the erase is not reached and the row stays. Matching by id rather than
// position keeps this right even if load() replaced the list meanwhile.
QCoro::Task<void> WorkspaceSecurityPane::unblock(Json block) {
    QPointer<WorkspaceSecurityPane> self = this;
    Api* api = &workspace().api;
    const std::string id = panes::text(block, "id");
    Action action = [self, api, id]() -> QCoro::Task<void> {
        co_await api->request("DELETE", "/api/abuse/blocks/" + Api::pathSegment(id));
        if (!self)
            co_return;
        auto& rows = self->_blocks;
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&id](const Json& row) { return panes::text(row, "id") == id; }),
                   rows.end());
    };
    co_await perform(std::move(action));
}

// ---- CustomRolesPane ----

CustomRolesPane::CustomRolesPane(Workspace& workspace, QWidget* parent)
    : AdminPane(workspace, parent) {
    // _roles is an optional: unset means not loaded yet, and refresh() then returns early; an
    // empty list means loaded with no roles, which shows the "No custom roles yet." line. Merging
    // the two would show that line before the answer is in.
    setObjectName(QStringLiteral("customRolesPane"));
    const bool ar = workspace.arabic;
    QVBoxLayout* layout = contentColumn();
    layout->addWidget(panes::smallText(
        zorv::tr(ar, "Custom roles add to the built-in ones. The owner assigns a role to a member from their row.",
                 "تُضاف الأدوار المخصصة إلى الأدوار المدمجة. يُسند المالك دورًا إلى العضو من سطره في القائمة.")));
    _empty = plainLabel(zorv::tr(ar, "No custom roles yet.", "لا توجد أدوار مخصصة بعد."));
    layout->addWidget(_empty);
    _rows = new RowGroup;
    layout->addWidget(_rows);
    _create = panes::button(zorv::tr(ar, "Create a role", "إنشاء دور"), "outlined");
    connect(_create, &QPushButton::clicked, this,
            [this] { async::spawn(edit(std::nullopt), "CustomRolesPane.edit"); });
    layout->addWidget(_create, 0, Qt::AlignLeading);
    setRetry([this] { async::spawn(load(), "CustomRolesPane.load"); });
    rebuild();
    async::spawn(load(), "CustomRolesPane.load");
}

QCoro::Task<void> CustomRolesPane::load() {
    QPointer<CustomRolesPane> self = this;
    Api* api = &workspace().api;
    Action action = [self, api]() -> QCoro::Task<void> {
        std::vector<QCoro::Task<Json>> both;
        // The order of these two calls fixes the indices below: answers[0] holds the roles and
        // answers[1] the permissions. Both requests are awaited together, and the fields change
        // after both have answered.
        both.push_back(api->request("GET", "/api/enterprise/roles"));
        both.push_back(api->request("GET", "/api/enterprise/permissions"));
        const std::vector<Json> answers = co_await async::whenAll(std::move(both));
        if (!self)
            co_return;
        std::vector<Json> roles = Api::rows(answers[0], "roles");
        std::vector<std::string> grantable;
        const auto list = answers[1].find("grantable");
        // Without a usable list _grantable ends up empty, and the role dialog then offers no check
        // boxes. Entries that are not text are skipped.
        if (list != answers[1].end() && list->is_array()) {
            for (const Json& key : *list)
                if (key.is_string())
                    grantable.push_back(key.get<std::string>());
        }
        self->_roles = std::move(roles);
        self->_grantable = std::move(grantable);
        self->setLoaded(true);
    };
    co_await perform(std::move(action));
}

// Builds one line from the member count and the permission labels. A role with two permissions
// gives three parts with a dot between them; one without a permissions array gives the count
// alone.
QString CustomRolesPane::subtitle(const Json& role) const {
    const bool ar = arabic();
    QStringList parts{countLabel(panes::whole(role, "members", 0), kMemberCount, ar)};
    const auto permissions = role.find("permissions");
    if (permissions != role.end() && permissions->is_array()) {
        for (const Json& key : *permissions)
            if (key.is_string())
                parts << permissionLabel(key.get<std::string>(), l10n());
    }
    return parts.join(QStringLiteral(" · "));
}

namespace {

// A missing or null name gives an empty text. A name of another type is shown in its JSON form, so
// the number 42 appears as "42" and does not throw as a direct get<std::string>() would.
QString nameOf(const Json& row) {
    const auto name = row.find("name");
    if (name == row.end() || name->is_null())
        return {};
    return QString::fromStdString(name->is_string() ? name->get<std::string>() : name->dump());
}

// The visible text is just a symbol, which tells a screen reader little, so the label is set as
// accessible name and as tooltip.
QToolButton* iconButton(const QString& label, const QString& glyph) {
    auto* b = new QToolButton;
    b->setText(glyph);
    b->setToolTip(label);
    b->setAccessibleName(label);
    b->setAutoRaise(true);
    return b;
}

}  // namespace

void CustomRolesPane::refresh() {
    if (!_roles)
        return;
    const bool ar = arabic();
    _empty->setVisible(_roles->empty());
    _rows->setVisible(!_roles->empty());
    // Rows are made again when the roles change or when ownership does, since the edit and delete
    // buttons exist for the owner alone. Any other pass keeps the rows, and with them the keyboard
    // focus.
    if (_shownRoles != *_roles || _shownAsOwner != owner()) {
        _shownRoles = *_roles;
        _shownAsOwner = owner();
        QList<QWidget*> rows;
        for (const Json& role : *_roles) {
            auto* row = new ListRow(nameOf(role));
            row->setSubtitle(subtitle(role));
            if (owner()) {
                auto* actions = new QWidget;
                auto* line = new QHBoxLayout(actions);
                line->setContentsMargins(0, 0, 0, 0);
                QToolButton* editButton =
                    iconButton(zorv::tr(ar, "Edit role", "تعديل الدور"), QStringLiteral("✎"));
                QToolButton* deleteButton =
                    iconButton(zorv::tr(ar, "Delete role", "حذف الدور"), QStringLiteral("🗑"));
                // Each handler holds its own copy of the role, so it keeps working on the row that
                // was clicked even after load() has replaced _roles.
                connect(editButton, &QToolButton::clicked, this,
                        [this, role] { async::spawn(edit(role), "CustomRolesPane.edit"); });
                connect(deleteButton, &QToolButton::clicked, this,
                        [this, role] { async::spawn(remove(role), "CustomRolesPane.delete"); });
                line->addWidget(editButton);
                line->addWidget(deleteButton);
                row->setTrailing(actions);
                row->setKeepTrailing(true);
            }
            rows << row;
        }
        _rows->setRows(rows);
    }
    // Applied on every pass, because rows that were kept still need the current busy state.
    for (QWidget* row : _rows->rows())
        for (QToolButton* button : row->findChildren<QToolButton*>())
            button->setEnabled(!busy());
    _create->setVisible(owner());
    _create->setEnabled(!busy());
}

// No role means a new one. The dialog gets copies of the role and of _grantable, so a reload
// behind it does not change what is being edited.
QCoro::Task<void> CustomRolesPane::edit(std::optional<Json> role) {
    QPointer<CustomRolesPane> self = this;
    auto* dialog = new RoleDialog(workspace(), role, _grantable);
    DialogRoute* route = DialogRoute::open(this, dialog, false);
    // The dialog just reports that it is done; closing is up to the route, which passes the flag
    // on as its result. With the route as context object, Qt drops the connection when the route
    // is destroyed.
    connect(dialog, &RoleDialog::finished, route, [route](bool saved) { route->close(saved); });
    dialog->nameField()->setFocus(Qt::OtherFocusReason);
    const QVariant result = co_await route->closed();
    // An invalid result means the dialog closed without reporting one. That and false both mean
    // nothing was saved, so the list is fetched again after true alone.
    if (self && result.isValid() && result.toBool())
        co_await load();
}

// Takes the role by value so that its name and id outlast the confirmation and the request. The
// list is fetched again after success; a refused confirmation or a failed request leaves _roles
// untouched.
QCoro::Task<void> CustomRolesPane::remove(Json role) {
    QPointer<CustomRolesPane> self = this;
    const bool ar = arabic();
    const bool confirmed = co_await confirmAction(
        this,
        zorv::tr(ar, "Members who hold it lose its permissions and have to sign in again.",
                 "يفقد الأعضاء الذين يحملونه صلاحياته وعليهم تسجيل الدخول مرة أخرى."),
        zorv::tr(ar, "Delete role", "حذف الدور"),
        zorv::tr(ar, "Delete %1?", "حذف %1؟").arg(nameOf(role)), true);
    if (!confirmed || !self)
        co_return;
    Api* api = &workspace().api;
    const std::string path = "/api/enterprise/roles/" + Api::pathSegment(panes::text(role, "id"));
    std::function<QCoro::Task<Json>()> remove = [api, path] { return api->request("DELETE", path); };
    const bool ok = co_await performWrite(std::move(remove), {},
                                          TextPair{"Deleting the custom role", "حذف الدور المخصص"});
    if (ok && self)
        co_await load();
}

// ---- RoleDialog ----

RoleDialog::RoleDialog(Workspace& workspace, std::optional<Json> editedRole,
                       std::vector<std::string> grantableKeys, QWidget* parent)
    : QWidget(parent),
      _workspace(&workspace),
      _role(std::move(editedRole)),
      _grantable(std::move(grantableKeys)) {
    setObjectName(QStringLiteral("roleDialog"));
    const bool ar = workspace.arabic;
    if (ar)
        setLayoutDirection(Qt::RightToLeft);
    // Each permission is taken once, in the order of the role. Keys outside _grantable are kept
    // too: a role with a and b, opened where b and c are grantable, shows b ticked and c open,
    // while a has no box but is still sent back by save().
    if (_role) {
        const auto permissions = _role->find("permissions");
        if (permissions != _role->end() && permissions->is_array()) {
            for (const Json& key : *permissions) {
                if (key.is_string() &&
                    std::find(_chosen.begin(), _chosen.end(), key.get<std::string>()) == _chosen.end())
                    _chosen.push_back(key.get<std::string>());
            }
        }
    }
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(4, 4, 4, 0);
    layout->setSpacing(12);
    QLabel* title = plainLabel(_role ? zorv::tr(ar, "Edit role", "تعديل الدور")
                                     : zorv::tr(ar, "Create a role", "إنشاء دور"));
    setTextStyle(title, ZorvDesign::current().text.titleLarge);
    layout->addWidget(title);
    _name = new QLineEdit(_role ? nameOf(*_role) : QString());
    _name->setMaxLength(60);
    _name->setPlaceholderText(zorv::tr(ar, "Name", "الاسم"));
    // A placeholder vanishes as soon as text is typed, so the field also carries the word as its
    // accessible name.
    _name->setAccessibleName(_name->placeholderText());
    layout->addWidget(_name);
    layout->addWidget(panes::heading(zorv::tr(ar, "What it allows", "ما يسمح به")));
    const AppLocalizations& texts = l10nFor(ar);
    for (const std::string& key : _grantable) {
        auto* box = new QCheckBox(permissionLabel(key, texts));
        // The state is set before the signal is connected. The other way round, ticking a box here
        // would already call panes::choose() for a key that is in _chosen.
        box->setChecked(std::find(_chosen.begin(), _chosen.end(), key) != _chosen.end());
        connect(box, &QCheckBox::toggled, this,
                [this, key](bool on) { panes::choose(_chosen, key, on); });
        layout->addWidget(box);
        _boxes.push_back(box);
    }
    _errorNotice = new InlineNotice({}, true);
    _errorNotice->hide();
    layout->addWidget(_errorNotice);
    const DialogButtons buttons =
        addDialogButtons(layout, zorv::tr(ar, "Cancel", "إلغاء"), zorv::tr(ar, "Save", "حفظ"));
    _cancel = buttons.cancel;
    _save = buttons.confirm;
    // finished() is the way out for both buttons: false here, true after a successful save. The
    // dialog does not close itself; whoever opened it has to act on the signal.
    connect(_cancel, &QPushButton::clicked, this, [this] { Q_EMIT finished(false); });
    connect(_save, &QPushButton::clicked, this, [this] { async::spawn(save(), "RoleDialog.save"); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Pane(body, 24));
    setAccessibleName(title->text());
    setMinimumWidth(360);
    setMaximumWidth(480);
}

// Brings the controls in line with _busy and _error, and has to be called after either one
// changes. It hides QWidget::update(), so a plain update() inside this class does this work and
// does not ask for a repaint.
void RoleDialog::update() {
    const bool ar = _workspace && _workspace->arabic;
    _name->setEnabled(!_busy);
    for (QCheckBox* box : _boxes)
        box->setEnabled(!_busy);
    _cancel->setEnabled(!_busy);
    _save->setEnabled(!_busy);
    _save->setText(_busy ? zorv::tr(ar, "Saving…", "جارٍ الحفظ…") : zorv::tr(ar, "Save", "حفظ"));
    _errorNotice->setVisible(bool(_error));
    if (_error)
        _errorNotice->setMessage(*_error);
}

QCoro::Task<void> RoleDialog::save() {
    // _busy turns a second start away while a save is running, for example from a quick double
    // click. It is set before the first await, so there is no gap between the test and the flag.
    if (_busy || !_workspace)
        co_return;
    QPointer<RoleDialog> self = this;
    const bool ar = _workspace->arabic;
    const QString name = _name->text().trimmed();
    // The name is trimmed first, so one made of spaces counts as empty. The check looks at _chosen
    // and not at the boxes, so a kept permission that has no box is enough to pass.
    if (name.isEmpty() || _chosen.empty()) {
        _error = zorv::tr(ar, "Give the role a name and at least one permission.",
                          "أعطِ الدور اسمًا وإذنًا واحدًا على الأقل.");
        update();
        co_return;
    }
    _busy = true;
    _error.reset();
    update();
    Json body = Json::object();
    body["name"] = name.toStdString();
    body["permissions"] = _chosen;
    Api* api = &_workspace->api;
    // A new role is posted to the collection; an edited one is put to the path of its id. The flag
    // is copied into the request function, which therefore does not read _role later.
    const bool creating = !_role;
    const std::string path =
        creating ? std::string("/api/enterprise/roles")
                 : "/api/enterprise/roles/" + Api::pathSegment(panes::text(*_role, "id"));
    std::function<QCoro::Task<Json>()> send = [api, path, body, creating] {
        return api->request(creating ? "POST" : "PUT", path, body);
    };
    // The exception is stored and dealt with after the try block, because showing it writes to
    // members, and self has to be tested before that.
    std::exception_ptr failure;
    try {
        co_await withRecentSignIn<Json>(this, *_workspace, send,
                                        TextPair{"Saving the custom role", "حفظ الدور المخصص"});
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        // Busy until the dialog has closed.
        Q_EMIT finished(true);
        co_return;
    }
    // The dialog stays open with the name and the ticks as entered. Clearing _busy before update()
    // is what makes the fields and buttons usable for another attempt.
    _error = errorText(failure, _workspace && _workspace->arabic);
    _busy = false;
    update();
}

}  // namespace zorv
