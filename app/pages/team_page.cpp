/*
 * Shows a workspace's team: its members, open invitations, recent activity and folding settings
 * cards, or a notice in their place when the user is signed out or may not open the page. refresh
 * runs on each workspace change and shows or hides sections by the user's rights. The three list
 * methods then rebuild their rows only when a text key made from the shown data differs. Members
 * and events are read from the workspace, while the page fetches and keeps invitations itself, so
 * loadInvites runs at construction, after the invite dialog and after a cancelled invitation. A
 * settings card creates its pane on opening and drops it on closing.
 */
#include "app/pages/team_page.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>

#include "app/api.h"
#include "app/company_sign_in_view.h"
#include "app/enterprise_view.h"
#include "app/history_explorer.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/pages/common.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

using Json = nlohmann::ordered_json;

namespace {

// The header of a settings card: a press anywhere on it opens or closes the card, as its chevron
// does.
class CardHeader : public QWidget {
public:
    explicit CardHeader(std::function<void()> toggle) : _toggle(std::move(toggle)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // Acts on release and only inside the header, so pressing and then dragging away cancels. The
    // chevron button handles its own clicks, so one press on it doesn't toggle the card twice.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
            _toggle)
            _toggle();
        QWidget::mouseReleaseEvent(event);
    }

private:
    std::function<void()> _toggle;
};

// Only a number equal to 0 counts as stopped. A missing field, 1 or the boolean false all give
// false, since a JSON boolean is not a number here.
bool stopped(const Json& member) {
    const Json* active = json::field(member, "active");
    return active && active->is_number() && active->get<double>() == 0;
}

}  // namespace

// ---- SettingsCard ----

SettingsCard::SettingsCard(std::string key, int icon, Make make, QWidget* parent)
    : QWidget(parent), _key(std::move(key)), _make(std::move(make)) {
    // The key doubles as the object name, so a card can be found by the same text that TeamPage
    // uses in its map.
    setObjectName(QString::fromStdString(_key));
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    // The header and the chevron both end in setExpanded. The header flips the stored state, while
    // the checkable button passes on the state it has just taken.
    auto* headerBox = new CardHeader([this] { setExpanded(!_expanded); });
    auto* headerRow = new QHBoxLayout(headerBox);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(new IconTile(static_cast<ZorvIcon>(icon)));
    auto* texts = new QVBoxLayout;
    _title = plainLabel();
    setTextStyle(_title, ZorvDesign::current().text.titleMedium);
    _description = plainLabel();
    setLabelRole(_description, QStringLiteral("muted"));
    _description->setWordWrap(true);
    texts->addWidget(_title);
    texts->addWidget(_description);
    headerRow->addLayout(texts, 1);
    _header = new QToolButton;
    _header->setAutoRaise(true);
    _header->setCheckable(true);
    connect(_header, &QToolButton::clicked, this, [this](bool on) { setExpanded(on); });
    headerRow->addWidget(_header);
    column->addWidget(headerBox);
    _holder = new QWidget;
    _holderLayout = new QVBoxLayout(_holder);
    _holderLayout->setContentsMargins(16, 16, 16, 16);
    _holder->hide();
    column->addWidget(_holder);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new Pane(inner, 16));
    // Sets the first icon and the closed state. It has to come last because setExpanded uses the
    // header button, the holder and its layout.
    setExpanded(false);
}

// The visible title also becomes the chevron's accessible name and tooltip, as the button itself
// shows only an icon.
void SettingsCard::setTexts(const QString& title, const QString& description) {
    _title->setText(title);
    _description->setText(description);
    _header->setAccessibleName(title);
    _header->setToolTip(title);
}

// Tells the card what its pane was built for. When the key changes, an open card is closed and
// opened so that _make builds a new pane; a closed card only stores the key, as it has no pane and
// will build a fresh one when opened.
void SettingsCard::setContentKey(const std::string& key) {
    if (key == _contentKey)
        return;
    _contentKey = key;
    if (_expanded) {
        setExpanded(false);
        setExpanded(true);
    }
}

// Opens or closes the card and keeps the flag, chevron and pane in step. Opening calls _make each
// time, so unsaved input in a pane doesn't survive closing, and calling this with true on an open
// card replaces its pane as well.
void SettingsCard::setExpanded(bool expanded) {
    _expanded = expanded;
    // setChecked doesn't emit clicked, so this can't call back into setExpanded.
    _header->setChecked(expanded);
    // A closed card's chevron points the way the interface reads.
    QIcon icon = zorvIcon(expanded ? ZorvIcon::arrowDropDown : ZorvIcon::chevronForward,
                          ZorvDesign::current().scheme.onSurface);
    // The closed chevron is flipped left to right for Arabic. The open icon points down and needs
    // no flip.
    if (!expanded && isArabic(this)) {
        const QPixmap shown = icon.pixmap(24);
        icon = QIcon(QPixmap::fromImage(shown.toImage().mirrored(true, false)));
    }
    _header->setIcon(icon);
    if (_pane) {
        // The old pane leaves the layout and is hidden at once, but deleted later from the event
        // loop, because this call may come from a handler inside that pane.
        _holderLayout->removeWidget(_pane);
        _pane->hide();
        _pane->deleteLater();
        _pane = nullptr;
    }
    if (expanded && _make) {
        _pane = _make();
        _holderLayout->addWidget(_pane);
    }
    _holder->setVisible(expanded);
}

// ---- TeamPage ----

TeamPage::TeamPage(Workspace& workspace, std::function<void(bool)> authDialog, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _authDialog(std::move(authDialog)) {
    setObjectName(QStringLiteral("teamPage"));
    // The widgets must exist before refresh runs. Invitations are requested last and only for a
    // signed-in user who may invite; their answer triggers another refresh.
    build();
    connect(&workspace, &Workspace::changed, this, &TeamPage::refresh);
    refresh();
    if (workspace.user && workspace.canInviteTeam())
        async::spawn(loadInvites(), "invitations");
}

// Returns null for an unknown key, unlike the lookups in refresh, which use at and throw.
SettingsCard* TeamPage::settingsCard(const std::string& key) const {
    const auto it = _cards.find(key);
    return it == _cards.end() ? nullptr : it->second;
}

// Creates the sections once, with blank texts that refresh fills in. The signed-out view, the
// managed notice and the body are all added to the outer layout, and refresh decides which one is
// visible.
void TeamPage::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _signedOut = new SignInRequired(*_workspace, _authDialog);
    _managed = new EmptyState(ZorvIcon::people, {}, {}, nullptr, true);
    _invite = new QPushButton;
    _invite->setProperty("zorvButton", QStringLiteral("filled"));
    _invite->setIcon(zorvIcon(ZorvIcon::people, QColor(Qt::white)));
    connect(_invite, &QPushButton::clicked, this, [this] { async::spawn(inviteDialog(), "invite"); });
    // The heading shows its trailing view; the button inside comes and goes with the right.
    auto* inviteHolder = new QWidget;
    auto* inviteRow = new QHBoxLayout(inviteHolder);
    inviteRow->setContentsMargins(0, 0, 0, 0);
    inviteRow->addWidget(_invite);
    _heading = new PageHeading({}, {}, inviteHolder);

    _members = new QWidget;
    auto* members = new QVBoxLayout(_members);
    members->setContentsMargins(0, 0, 0, 0);
    _membersHeading = new SectionHeading;
    members->addWidget(_membersHeading);
    _membersBox = new QVBoxLayout;
    members->addLayout(_membersBox);

    _invitations = new QWidget;
    auto* invites = new QVBoxLayout(_invitations);
    invites->setContentsMargins(0, 0, 0, 0);
    _invitesHeading = new SectionHeading;
    _inviteRows = new RowGroup;
    invites->addWidget(_invitesHeading);
    invites->addWidget(_inviteRows);

    _activity = new QWidget;
    auto* activity = new QVBoxLayout(_activity);
    activity->setContentsMargins(0, 0, 0, 0);
    auto* trailing = new QWidget;
    auto* trailingRow = new QHBoxLayout(trailing);
    trailingRow->setContentsMargins(0, 0, 0, 0);
    _seeAll = new QPushButton;
    _seeAll->setProperty("zorvButton", QStringLiteral("text"));
    // The export right is read at the click and passed on, so the explorer opens with the user's
    // current access.
    connect(_seeAll, &QPushButton::clicked, this, [this] {
        if (_workspace)
            HistoryExplorer::open(this, _workspace->api, _workspace->arabic, true,
                                  _workspace->canExportAudit());
    });
    _exportActivity = new QToolButton;
    _exportActivity->setAutoRaise(true);
    _exportActivity->setIcon(zorvIcon(ZorvIcon::download, ZorvDesign::current().scheme.primary));
    // Exports every event the workspace holds, not just the ten at most that the page lists.
    connect(_exportActivity, &QToolButton::clicked, this, [this] {
        if (_workspace)
            async::spawn(exportText(this, *_workspace, QStringLiteral("zorv-activity.json"),
                                    rowsJson(_workspace->events)),
                         "export activity");
    });
    trailingRow->addWidget(_seeAll);
    trailingRow->addWidget(_exportActivity);
    _activityHeading = new SectionHeading({}, {}, trailing);
    activity->addWidget(_activityHeading);
    _activityBox = new QVBoxLayout;
    activity->addLayout(_activityBox);

    _settingsHeading = new SectionHeading;
    QPointer<Workspace> w = _workspace;
    // Creates a card and files it in _cards under its key. refresh looks up each key with at, so a
    // key renamed here has to be renamed in its table of texts too.
    auto card = [this](const char* key, ZorvIcon icon, SettingsCard::Make make) {
        auto* c = new SettingsCard(key, int(icon), std::move(make));
        _cards[key] = c;
        return c;
    };
    QList<QWidget*> children{_heading, _members, _invitations, _activity};
    // The factory runs each time the card opens, long after build has returned, so it holds a
    // QPointer. If the workspace is gone it returns an empty widget and not null, because
    // setExpanded adds the result to a layout without testing it.
    children << card("audit-tools", ZorvIcon::receipt, [w]() -> QWidget* {
        return w ? new AuditToolsPane(*w, true) : new QWidget;
    });
    children << _settingsHeading;
    children << card("security-settings", ZorvIcon::verifiedUser, [w]() -> QWidget* {
        return w ? new WorkspaceSecurityPane(*w) : new QWidget;
    });
    children << card("custom-roles", ZorvIcon::key, [w]() -> QWidget* {
        return w ? new CustomRolesPane(*w) : new QWidget;
    });
    // Stacks three panes in one card. The box is created before the workspace is tested, so the
    // early return still hands back a usable widget.
    children << card("company-sign-in", ZorvIcon::workspaces, [w]() -> QWidget* {
        auto* box = new QWidget;
        if (!w)
            return box;
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(16);
        column->addWidget(new EnterpriseIdentityPane(*w));
        column->addWidget(new Divider);
        column->addWidget(new DirectoryGroupsPane(*w));
        column->addWidget(new Divider);
        column->addWidget(new SamlPane(*w));
        return box;
    });
    children << card("data-and-ownership", ZorvIcon::inbox, [w]() -> QWidget* {
        return w ? new WorkspaceDataPane(*w) : new QWidget;
    });
    _body = new PageBody(children, 960);
    outer->addWidget(_signedOut);
    outer->addWidget(_managed);
    outer->addWidget(_body, 1);
}

// Exactly one of the three top views is visible: signed out, signed in without access, or the page
// itself. Everything after the early return concerns the body alone, so it is skipped while the
// body is hidden.
void TeamPage::refresh() {
    if (!_workspace)
        return;
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    const bool signedIn = w.user.has_value();
    const bool open = signedIn && w.canOpenTeam();
    _signedOut->setVisible(!signedIn);
    _managed->setVisible(signedIn && !open);
    _body->setVisible(open);
    _managed->setTitle(zorv::tr(ar, "Managed by your administrator", "يديرها مسؤول مساحة العمل"));
    _managed->setMessage(zorv::tr(ar, "This page is for administrators.", "هذه الصفحة للمسؤولين."));
    if (!open)
        return;
    const bool admin = w.workspaceAdministrator();
    _heading->setTitle(zorv::tr(ar, "Team", "الفريق"));
    _heading->setSubtitle(zorv::tr(ar, "Who works with you, and what happened recently.",
                             "من يعمل معك، وما الذي حدث مؤخرًا."));
    _invite->setText(zorv::tr(ar, "Invite someone", "دعوة شخص"));
    _invite->setVisible(w.canInviteTeam());
    _invite->setEnabled(!w.busy);

    _members->setVisible(w.canReadTeam());
    _membersHeading->setTitle(zorv::tr(ar, "Members", "الأعضاء"));
    refreshMembers();
    // The section needs both the right to invite and at least one invitation, so an empty list
    // leaves no bare heading behind.
    _invitations->setVisible(w.canInviteTeam() && !_invites.empty());
    _invitesHeading->setTitle(zorv::tr(ar, "Waiting to join", "بانتظار الانضمام"));
    refreshInvites();
    _activity->setVisible(w.canReadAudit());
    _activityHeading->setTitle(zorv::tr(ar, "Recent activity", "النشاط الأخير"));
    _seeAll->setText(zorv::tr(ar, "See all", "عرض الكل"));
    _exportActivity->setVisible(w.canExportAudit());
    _exportActivity->setEnabled(!w.events.empty());
    _exportActivity->setToolTip(zorv::tr(ar, "Export", "تصدير"));
    _exportActivity->setAccessibleName(_exportActivity->toolTip());
    refreshActivity();

    _settingsHeading->setTitle(zorv::tr(ar, "Team settings", "إعدادات الفريق"));
    // The heading stays while at least one card under it can show: three need an administrator,
    // and company sign-in needs the right to read identity settings.
    _settingsHeading->setVisible(admin || w.canReadIdentity());
    struct CardText {
        const char* key;
        bool shown;
        QString title, description;
    };
    // Ties each card to the condition for showing it and to its texts. The activity tools card is
    // for people who are not administrators but may read or export the audit log.
    const CardText cards[] = {
        {"audit-tools", !admin && (w.canReadAudit() || w.canExportAudit()),
         zorv::tr(ar, "Activity tools", "أدوات سجل النشاط"),
         zorv::tr(ar, "Check the activity log and export it if your access allows.",
            "افحص سجل النشاط وصدّره إن سمحت صلاحياتك.")},
        {"security-settings", admin, zorv::tr(ar, "Security", "الأمان"),
         zorv::tr(ar, "Two-step sign-in, and who may join sessions.",
            "تسجيل الدخول بخطوتين، ومن يمكنه الانضمام إلى الجلسات.")},
        {"custom-roles", admin, zorv::tr(ar, "Custom roles", "الأدوار المخصصة"),
         zorv::tr(ar, "Extra permissions you can give to members.", "صلاحيات إضافية يمكنك منحها للأعضاء.")},
        {"company-sign-in", w.canReadIdentity(), zorv::tr(ar, "Company sign-in", "تسجيل الدخول عبر المؤسسة"),
         zorv::tr(ar, "Optional, for companies with their own sign-in.",
            "اختياري، للمؤسسات التي لديها تسجيل دخول خاص بها.")},
        {"data-and-ownership", admin, zorv::tr(ar, "Data and ownership", "البيانات والملكية"),
         zorv::tr(ar, "How long records stay, exports, and deleting the team.",
            "مدة بقاء السجلات، والتصدير، وحذف الفريق.")},
    };
    for (const CardText& c : cards) {
        SettingsCard* card = _cards.at(c.key);
        card->setTexts(c.title, c.description);
        card->setVisible(c.shown);
        // A card that loses its right is closed as well as hidden, which drops its pane. If the
        // right returns, the card comes back closed.
        if (!c.shown && card->expanded())
            card->setExpanded(false);
    }
    // A change of server or user gives the identity panes fresh state.
    _cards.at("company-sign-in")
        ->setContentKey("identity." + w.api.baseAddress + "." + userField(w, "id") +
                        std::to_string(ar));
}

// Replaces the member list when its key changes. It uses _workspace without a test and relies on
// refresh having made one.
void TeamPage::refreshMembers() {
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    // Administrators and holders of the "team.manage" permission get an access button on each row.
    // The result is part of the key, so gaining or losing the right rebuilds the rows.
    const bool manage = w.workspaceAdministrator() || w.permissions.count("team.manage") > 0;
    // The user's own record is included because the role and rights of the viewer matter to the
    // rows, not just the members' data.
    std::string key = std::to_string(ar) + std::to_string(manage) + (w.user ? w.user->dump() : "");
    for (const Json& m : w.members)
        key += m.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The content test forces a build on the first pass, when there is no list yet for the key to
    // describe.
    if (key == _membersKey && _membersContent)
        return;
    _membersKey = key;
    if (_membersContent) {
        // Hidden at once, as deleteLater waits for the event loop and the old list would otherwise
        // show beside the new one for a moment.
        _membersContent->hide();
        _membersContent->deleteLater();
    }
    if (w.members.empty()) {
        _membersContent = new EmptyState(ZorvIcon::people, zorv::tr(ar, "Just you for now", "أنت وحدك حاليًا"),
                                         zorv::tr(ar, "Invite someone to work with you.",
                                            "ادعُ شخصًا للعمل معك."),
                                         nullptr, true);
    } else {
        QList<QWidget*> rows;
        for (const Json& m : w.members) {
            const QString name = rowText(m, "name");
            auto* row = new ListRow(name);
            row->setNarrowWidth(560);
            row->setLeading(new Avatar(name));
            row->setSubtitleView(new LtrText(rowText(m, "email"), &ZorvDesign::current().text.bodySmall));
            const std::string role = panes::text(m, "role");
            auto* status = new QWidget;
            auto* pills = new QHBoxLayout(status);
            pills->setContentsMargins(0, 0, 0, 0);
            // Only the owner's role pill has the info tone; a stopped member gets a second pill
            // beside the role.
            pills->addWidget(new StatusPill(roleLabel(role, ar), false,
                                            role == "owner" ? ZorvTone::info : ZorvTone::neutral));
            if (stopped(m))
                pills->addWidget(new StatusPill(zorv::tr(ar, "Stopped", "متوقف"), false, ZorvTone::warning));
            row->setStatus(status);
            if (manage)
                row->setTrailing(new MemberAccessButton(*_workspace, m));
            rows << row;
        }
        _membersContent = new RowGroup(rows);
    }
    _membersBox->addWidget(_membersContent);
}

// Works like refreshMembers, but _inviteRows is made once in build and only gets new rows, so
// there is no content widget to replace. The key starts with the language digit, so it is never
// empty, even with no invitations.
void TeamPage::refreshInvites() {
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    std::string key = std::to_string(ar);
    for (const Json& i : _invites)
        key += i.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (key == _invitesKey)
        return;
    _invitesKey = key;
    QList<QWidget*> rows;
    QPointer<TeamPage> self = this;
    for (const Json& i : _invites) {
        auto* row = new ListRow(roleLabel(panes::text(i, "role"), ar));
        row->setNarrowWidth(560);
        row->setLeading(new IconTile(ZorvIcon::inbox));
        row->setSubtitleView(new LtrText(rowText(i, "email"), &ZorvDesign::current().text.bodySmall));
        auto* ends = plainLabel(zorv::tr(ar, "Ends %1", "تنتهي في %1").arg(dateLabel(rowField(i, "expires"), ar)));
        setTextStyle(ends, ZorvDesign::current().text.bodySmall);
        row->setStatus(ends);
        auto* cancel = new QPushButton(zorv::tr(ar, "Cancel invitation", "إلغاء الدعوة"));
        cancel->setProperty("zorvButton", QStringLiteral("text"));
        // The lambda holds its own copy of the invitation, because loadInvites can replace
        // _invites while this button is still on screen.
        connect(cancel, &QPushButton::clicked, this, [self, i] {
            if (self)
                async::spawn(self->revokeInvite(i), "revoke invitation");
        });
        row->setTrailing(new RowAction(rowText(i, "email"), cancel));
        rows << row;
    }
    _inviteRows->setRows(rows);
}

void TeamPage::refreshActivity() {
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    std::string key = std::to_string(ar);
    // Caps the list at ten: 25 events show 10 and 3 events show 3. The type is spelled out so that
    // both arguments of min agree.
    const std::size_t shown = std::min<std::size_t>(10, w.events.size());
    for (std::size_t i = 0; i < shown; ++i)
        key += w.events[i].dump(-1, ' ', false, Json::error_handler_t::replace);
    // Rows show the actor's name, which comes from the member list, so ids and names join the key.
    // A renamed member then updates the activity rows even when no event has changed.
    for (const Json& m : w.members)
        key += panes::text(m, "id") + "=" + panes::text(m, "name");
    if (key == _activityKey && _activityContent)
        return;
    _activityKey = key;
    if (_activityContent) {
        _activityContent->hide();
        _activityContent->deleteLater();
    }
    if (w.events.empty()) {
        _activityContent = new EmptyState(ZorvIcon::receipt, zorv::tr(ar, "No activity yet", "لا يوجد نشاط بعد"),
                                          zorv::tr(ar, "What your team does appears here.",
                                             "يظهر هنا ما يفعله فريقك."),
                                          nullptr, true);
    } else {
        QList<QWidget*> rows;
        for (std::size_t i = 0; i < shown; ++i) {
            const Json& e = w.events[i];
            auto* row = new ListRow(auditEvent(panes::text(e, "event"), ar));
            row->setNarrowWidth(560);
            const std::string actor = panes::text(e, "actor");
            // Finds the actor by member id and stops at the first match. An actor who is no longer
            // in the list leaves the row without a subtitle, and an empty actor matches nobody,
            // even a member whose id text is empty too.
            for (const Json& m : w.members)
                if (!actor.empty() && panes::text(m, "id") == actor) {
                    row->setSubtitle(rowText(m, "name"));
                    break;
                }
            auto* date = plainLabel(dateLabel(rowField(e, "created"), ar));
            setTextStyle(date, ZorvDesign::current().text.bodySmall);
            row->setStatus(date);
            rows << row;
        }
        _activityContent = new RowGroup(rows);
    }
    _activityBox->addWidget(_activityContent);
}

// Fetches the invitations and refreshes the page. A failed request is silent and keeps the list
// from the last success.
QCoro::Task<void> TeamPage::loadInvites() {
    if (!_workspace)
        co_return;
    QPointer<TeamPage> self = this;
    // Only the latest request's answer is applied: an older one may carry a stale list.
    const std::uint64_t generation = ++_inviteGeneration;
    try {
        const Json answer = co_await _workspace->api.request("GET", "/api/team/invites");
        // self is tested first because _inviteGeneration belongs to the page, which may have been
        // destroyed during the wait.
        if (!self || generation != _inviteGeneration)
            co_return;
        _invites = Api::rows(answer, "invites");
        refresh();
    } catch (...) {
        // Left as last loaded.
    }
}

namespace {

// A dialog with two stages in one card: a form for the email and role, then the one-time code.
// send swaps them by hiding _form and showing _done, and never goes back, so another invitation
// needs a new dialog. inviteDialog sets route after opening it; until then closeDialog does
// nothing.
class InviteDialog : public QWidget {
public:
    // Needs a signed-in user, because the role list reads w.user without a test; inviteDialog
    // checks this beforehand.
    InviteDialog(Workspace& w) : _w(&w) {
        const bool ar = w.arabic;
        setObjectName(QStringLiteral("inviteDialog"));
        QVBoxLayout* layout = nullptr;
        panes::dialogCard(this, layout, zorv::tr(ar, "Invite someone", "دعوة شخص"));
        setMaximumWidth(480);
        _form = new QWidget;
        auto* form = new QVBoxLayout(_form);
        form->setContentsMargins(0, 0, 0, 0);
        form->addWidget(plainLabel(zorv::tr(ar, "Email", "البريد الإلكتروني")));
        email = new QLineEdit;
        email->setLayoutDirection(Qt::LeftToRight);
        email->setAccessibleName(zorv::tr(ar, "Email", "البريد الإلكتروني"));
        email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
        form->addWidget(email);
        form->addWidget(plainLabel(zorv::tr(ar, "Role", "الدور")));
        role = panes::choice(zorv::tr(ar, "Role", "الدور"));
        // Only an owner can offer the admin role.
        if (panes::text(*w.user, "role") == "owner")
            role->addItem(roleLabel("admin", ar), QStringLiteral("admin"));
        role->addItem(roleLabel("technician", ar), QStringLiteral("technician"));
        role->addItem(roleLabel("viewer", ar), QStringLiteral("viewer"));
        // Looked up by data because the position varies: technician is at index 1 for an owner,
        // who has admin above it, and at 0 for anyone else.
        role->setCurrentIndex(role->findData(QStringLiteral("technician")));
        form->addWidget(role);
        auto* hint = panes::smallText(zorv::tr(ar, "You get a one-time code to send them. We don’t send an email.",
                                         "تحصل على رمز لمرة واحدة لترسله إليه. لا نرسل بريدًا إلكترونيًا."));
        hint->setWordWrap(true);
        form->addWidget(hint);
        error = new InlineNotice({}, true);
        error->hide();
        form->addWidget(error);
        const DialogButtons buttons = addDialogButtons(form, zorv::tr(ar, "Cancel", "إلغاء"), zorv::tr(ar, "Create code", "إنشاء رمز"));
        cancel = buttons.cancel;
        create = buttons.confirm;
        layout->addWidget(_form);

        _done = new QWidget;
        auto* done = new QVBoxLayout(_done);
        done->setContentsMargins(0, 0, 0, 0);
        done->addWidget(new InlineNotice(
            zorv::tr(ar, "Share this one-time code privately. They can accept it in Workspaces or when "
                   "creating an account. It expires in 7 days and appears here once.",
               "شارك هذا الرمز لمرة واحدة بشكل خاص. يمكنه قبوله من «مساحات العمل» أو عند إنشاء "
               "حساب. تنتهي صلاحيته بعد 7 أيام ولا يظهر هنا إلا مرة واحدة."),
            false, ZorvTone::warning));
        // Stays blank until send receives the code. It is laid out left to right in both
        // languages.
        code = new CopyableText({}, ZorvDesign::current().text.titleLarge, Qt::AlignLeading,
                                Qt::LeftToRight);
        done->addWidget(code);
        copy = new CopyButton({}, zorv::tr(ar, "Copy code", "نسخ الرمز"));
        done->addWidget(copy, 0, Qt::AlignLeading);
        auto* doneRow = new QHBoxLayout;
        doneRow->addStretch(1);
        finish = new QPushButton(zorv::tr(ar, "Done", "تم"));
        finish->setProperty("zorvButton", QStringLiteral("filled"));
        doneRow->addWidget(finish);
        done->addLayout(doneRow);
        _done->hide();
        layout->addWidget(_done);
        connect(cancel, &QPushButton::clicked, this, [this] { closeDialog(); });
        connect(finish, &QPushButton::clicked, this, [this] { closeDialog(); });
        connect(create, &QPushButton::clicked, this, [this] { async::spawn(send(), "invite"); });
        // Enter goes through the button's click, which does nothing while the button is disabled,
        // so it can't start a second request during sending.
        connect(email, &QLineEdit::returnPressed, create, &QPushButton::click);
    }

    QPointer<DialogRoute> route;
    QLineEdit* email;
    QComboBox* role;
    InlineNotice* error;
    QPushButton *cancel, *create, *finish;
    CopyableText* code;
    CopyButton* copy;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Going back closes the form, never the one-time code, and not while sending.
        if (event->key() == Qt::Key_Escape) {
            // Escape ends here even when nothing closes, so it doesn't travel on to a parent
            // widget. Once the code is shown, the Done button is the way out.
            event->accept();
            if (!_busy && !_hasCode)
                closeDialog();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    void closeDialog() {
        if (route)
            route->close();
    }

    // Locks the form during a request and changes the button's text to show progress. _busy itself
    // also stops send from running twice and Escape from closing the dialog.
    void setBusy(bool on) {
        _busy = on;
        const bool ar = _w && _w->arabic;
        email->setEnabled(!on);
        role->setEnabled(!on);
        cancel->setEnabled(!on);
        create->setEnabled(!on);
        create->setText(on ? zorv::tr(ar, "Creating…", "جارٍ الإنشاء…") : zorv::tr(ar, "Create code", "إنشاء رمز"));
    }

    // Checks the address, requests the invitation, then shows either the code or the error. After
    // an error the form stays filled in and is enabled again for another try.
    QCoro::Task<void> send() {
        if (_busy || !_w)
            co_return;
        const bool ar = _w->arabic;
        const QString address = email->text().trimmed();
        // Asks for text, one @ and more text with a dot inside it, with no spaces anywhere. An
        // address with two @ signs or with no dot after the @ is turned away before any request.
        // The pattern is static, so it is compiled once.
        static const QRegularExpression valid(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
        if (!valid.match(address).hasMatch()) {
            error->setMessage(zorv::tr(ar, "Enter a valid email.", "أدخل بريدًا إلكترونيًا صالحًا."));
            error->show();
            co_return;
        }
        // Taken before the wait, because the dialog may be destroyed while the request runs and
        // this would then point at nothing.
        QPointer<InviteDialog> self = this;
        setBusy(true);
        error->hide();
        Json body = Json::object();
        body["email"] = address.toStdString();
        body["role"] = role->currentData().toString().toStdString();
        try {
            const Json answer = co_await _w->api.request("POST", "/api/team/invite", body);
            // self has to come first in the test, as route is a member of the dialog. If the
            // dialog has closed in the meantime, the answer is dropped without being shown.
            if (!self || !route || route->isClosed())
                co_return;
            // The one-time code lives only in this dialog.
            const QString invitation = QString::fromStdString(json::string(answer, "invitation").value_or(""));
            code->setText(invitation);
            copy->setTextToCopy(invitation);
            // From here on Escape no longer closes the dialog, so the code can't be lost to a
            // stray key.
            _hasCode = true;
            _form->hide();
            _done->show();
            finish->setFocus(Qt::OtherFocusReason);
        } catch (...) {
            if (!self || !route || route->isClosed())
                co_return;
            error->setMessage(errorText(std::current_exception(), ar));
            error->show();
        }
        // Reached after success and after failure alike. After success the form is already hidden,
        // and _hasCode keeps Escape blocked although _busy is false again.
        setBusy(false);
    }

    QPointer<Workspace> _w;
    QWidget *_form, *_done;
    bool _busy = false;
    bool _hasCode = false;
};

}  // namespace

// Opens the dialog, waits for it to close and reloads the list. The reload happens after a cancel
// too, since the dialog reports no result.
QCoro::Task<void> TeamPage::inviteDialog() {
    if (!_workspace || !_workspace->user)
        co_return;
    QPointer<TeamPage> self = this;
    auto* dialog = new InviteDialog(*_workspace);
    if (_workspace->arabic)
        dialog->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = DialogRoute::open(this, dialog, false);
    // Must be set before the user can act: the dialog closes through this pointer, and send drops
    // its answer when it is null.
    dialog->route = route;
    dialog->email->setFocus(Qt::OtherFocusReason);
    co_await route->closed();
    if (self)
        co_await loadInvites();
}

// Asks for confirmation, deletes the invitation on the server and reloads the list. The invitation
// is taken by value, so the coroutine keeps it through both waits even if the page's list changes.
QCoro::Task<void> TeamPage::revokeInvite(Json invite) {
    if (!_workspace)
        co_return;
    QPointer<TeamPage> self = this;
    QPointer<Workspace> w = _workspace;
    const bool ar = w->arabic;
    const bool confirmed = co_await confirmAction(
        this, zorv::tr(ar, "The code sent to %1 will stop working.", "سيتوقف الرمز المرسل إلى %1 عن العمل.")
                  .arg(rowText(invite, "email")),
        zorv::tr(ar, "Cancel invitation", "إلغاء الدعوة"),
        zorv::tr(ar, "Cancel this invitation?", "إلغاء هذه الدعوة؟"), true);
    // The question can stay open for a long time, so page and workspace are tested again along
    // with the answer.
    if (!confirmed || !self || !w)
        co_return;
    try {
        co_await w->api.request("DELETE", "/api/team/invites/" + Api::pathSegment(panes::text(invite, "id")));
    } catch (...) {
        // The notice needs the page as its parent and the workspace for its language, which is
        // read again here in case it changed during the request. The list is left as it was.
        if (self && w)
            showNotice(this, errorText(std::current_exception(), w->arabic));
        co_return;
    }
    if (self)
        co_await loadInvites();
}

}  // namespace zorv
