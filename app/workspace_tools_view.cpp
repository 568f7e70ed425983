/*
 * Builds a searchable list of tools from the state of the workspace and reports the one that was
 * picked. The entries are worked out afresh on each build: visibleSections selects them by user
 * and platform, listed filters them by the query, and buildTools turns the result into rows. A
 * tapped row emits chosen, which showWorkspaceToolsDialog turns into the closing answer of its
 * route and then into its own result. Typing, a workspace change and a VPN change all lead back to
 * buildTools, so the rows hold no state that must survive a rebuild.
 */
#include "app/workspace_tools_view.h"

#include <QAction>
#include <QBoxLayout>
#include <QLineEdit>
#include <QScrollArea>

#include "app/l10n/text_pair.h"
#include "app/native.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/vpn_view.h"
#include "app/windows_startup_settings.h"
#include "common/json.h"

namespace zorv {

// The list host and its layout must exist before the signals are connected and before the first
// build, because buildTools clears and fills them without a check.
WorkspaceToolsDialog::WorkspaceToolsDialog(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("workspaceTools"));
    const bool ar = workspace.arabic;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);
    _search = new QLineEdit(this);
    _search->setPlaceholderText(zorv::tr(ar, "Find a tool", "ابحث عن أداة"));
    _search->setAccessibleName(_search->placeholderText());
    _search->setClearButtonEnabled(true);
    _search->addAction(zorvIcon(ZorvIcon::search, ZorvDesign::current().scheme.onSurfaceVariant),
                       QLineEdit::LeadingPosition);
    // The caret of the empty field starts where the interface reads from, beside the icon.
    _search->setAlignment(Qt::AlignVCenter | Qt::AlignAbsolute |
                          (ar ? Qt::AlignRight : Qt::AlignLeft));
    column->addWidget(_search);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The list host takes the width of the viewport, so rows stretch with the dialog and scrolling
    // is needed just for the height.
    scroll->setWidgetResizable(true);
    _listHost = new QWidget(scroll);
    _list = new QVBoxLayout(_listHost);
    _list->setContentsMargins(0, 0, 0, 0);
    _list->setSpacing(12);
    scroll->setWidget(_listHost);
    column->addWidget(scroll, 1);
    connect(_search, &QLineEdit::textChanged, this, &WorkspaceToolsDialog::setQuery);
    // The VPN entry follows the workspace VPN while the dialog is open.
    connect(&workspace, &Workspace::changed, this, &WorkspaceToolsDialog::buildTools);
    // The VPN entry's subtitle and its presence are computed during a build, so a change there
    // needs a rebuild as well.
    connect(&workspace.vpn(), &VpnAccess::changed, this, &WorkspaceToolsDialog::buildTools);
    // The connections above report later changes, so the first list is built here.
    buildTools();
}

WorkspaceToolsDialog::~WorkspaceToolsDialog() = default;

// Selects entries from the current state, without the search. A signed-out user gets two sections,
// the first with the session code entry alone; signing in adds the workspace section between them.
// The order of the pushes is the order on screen.
std::vector<WorkspaceToolsDialog::Section> WorkspaceToolsDialog::visibleSections() const {
    std::vector<Section> sections;
    if (!_workspace)
        return sections;
    Workspace& w = *_workspace;
    const bool ar = w.arabic;
    const bool signedIn = w.user.has_value();
    // A user record without a role does not compare equal to "viewer", so it is treated as a
    // non-viewer below.
    const bool viewer = signedIn && json::string(*w.user, "role") == "viewer";
    Section connections{zorv::tr(ar, "Connections and support", "الاتصالات والدعم"), {}};
    connections.entries.push_back(
        {WorkspaceTool::join, ZorvIcon::pin,
         zorv::tr(ar, "Someone sent you a session code and passcode",
                  "أرسل لك أحدهم رمز جلسة ورمز مرور"),
         zorv::tr(ar, "Enter the session code and passcode you received.",
                  "أدخل رمز الجلسة ورمز المرور اللذين وصلاك.")});
    if (signedIn) {
        connections.entries.push_back(
            {WorkspaceTool::devices, ZorvIcon::devices, zorv::tr(ar, "Your devices", "أجهزتك"),
             zorv::tr(ar, "Connect, wake or manage linked devices.",
                      "اتصل بالأجهزة المرتبطة أو أيقظها أو أدِرها.")});
        connections.entries.push_back(
            {WorkspaceTool::history, ZorvIcon::history, zorv::tr(ar, "Sessions", "الجلسات"),
             zorv::tr(ar, "Your last 200 sessions. Add a note to remember what you fixed.",
                      "آخر 200 جلسة لك. أضف ملاحظة لتتذكر ما أصلحته.")});
        connections.entries.push_back(
            {WorkspaceTool::support, ZorvIcon::supportAgent,
             zorv::tr(ar, "Support requests", "طلبات الدعم"),
             zorv::tr(ar, "Create a support request or follow requests in the queue.",
                      "أنشئ طلب دعم أو تابع الطلبات في قائمة الانتظار.")});
    }
    sections.push_back(std::move(connections));
    if (signedIn) {
        Section workspace{zorv::tr(ar, "Workspace", "مساحة العمل"), {}};
        workspace.entries.push_back(
            {WorkspaceTool::workspaces, ZorvIcon::workspaces,
             zorv::tr(ar, "Switch workspace", "تبديل مساحة العمل"),
             zorv::tr(ar, "Open another workspace, or join one with an invitation.",
                      "افتح مساحة عمل أخرى، أو انضم إلى واحدة بدعوة.")});
        if (w.canOpenTeam())
            workspace.entries.push_back(
                {WorkspaceTool::team, ZorvIcon::people, zorv::tr(ar, "Team", "الفريق"),
                 zorv::tr(ar,
                          "Find members, invitations, activity and workspace settings available "
                          "to you.",
                          "اعثر على الأعضاء والدعوات والنشاط وإعدادات مساحة العمل المتاحة لك.")});
        workspace.entries.push_back(
            {WorkspaceTool::plan, ZorvIcon::receipt,
             zorv::tr(ar, "Plan and usage", "الخطة والاستخدام"),
             zorv::tr(ar, "Check device limits, concurrent sessions and connected time.",
                      "تحقّق من حدود الأجهزة والجلسات المتزامنة ووقت الاتصال.")});
        workspace.entries.push_back(
            {WorkspaceTool::yourData, ZorvIcon::download, zorv::tr(ar, "Your data", "بياناتك"),
             zorv::tr(ar, "Download a copy of your account data or ask to delete your account.",
                      "نزّل نسخة من بيانات حسابك أو اطلب حذف حسابك.")});
        // Viewers are not offered the AI and token entries; the other entries of this section do
        // not depend on this flag.
        if (!viewer) {
            workspace.entries.push_back(
                {WorkspaceTool::ai, ZorvIcon::robot,
                 zorv::tr(ar, "AI Connect and MCP", "AI Connect وMCP"),
                 zorv::tr(ar, "Connect an AI client or write support instructions",
                          "اربط عميل ذكاء اصطناعي أو اكتب تعليمات الدعم")});
            workspace.entries.push_back(
                {WorkspaceTool::tokens, ZorvIcon::key, zorv::tr(ar, "Access tokens", "رموز الوصول"),
                 zorv::tr(ar, "For scripts that read your devices and history.",
                          "للبرامج النصية التي تقرأ أجهزتك وسجلّك.")});
        }
        // The administration panes, until the settings page hosts them.
        if (w.workspaceAdministrator()) {
            workspace.entries.push_back(
                {WorkspaceTool::security, ZorvIcon::verifiedUser, zorv::tr(ar, "Security", "الأمان"),
                 zorv::tr(ar, "Two-step sign-in policy, who may join and blocked peers.",
                          "سياسة تسجيل الدخول بخطوتين، ومن يمكنه الانضمام، وقائمة الحظر.")});
            workspace.entries.push_back(
                {WorkspaceTool::roles, ZorvIcon::people,
                 zorv::tr(ar, "Custom roles", "الأدوار المخصصة"),
                 zorv::tr(ar, "Choose what each role in the team may do.",
                          "اختر ما يمكن لكل دور في الفريق فعله.")});
        }
        // One of the three rights is enough. Someone who may read the audit log without being an
        // administrator gets this entry but not the data and ownership one below.
        if (w.workspaceAdministrator() || w.canReadAudit() || w.canExportAudit())
            workspace.entries.push_back(
                {WorkspaceTool::activity, ZorvIcon::history,
                 zorv::tr(ar, "Activity tools", "أدوات سجل النشاط"),
                 zorv::tr(ar, "Export the activity log and check that it is intact.",
                          "صدّر سجل النشاط وتحقّق من سلامته.")});
        if (w.workspaceAdministrator())
            workspace.entries.push_back(
                {WorkspaceTool::data, ZorvIcon::receipt,
                 zorv::tr(ar, "Data and ownership", "البيانات والملكية"),
                 zorv::tr(ar, "Export the team's data, transfer ownership or delete the team.",
                          "صدّر بيانات الفريق أو انقل الملكية أو احذف الفريق.")});
        // The subtitle is a snapshot of the VPN state at this moment, kept current by the rebuild
        // on VpnAccess::changed.
        if (w.vpn().canOpen())
            workspace.entries.push_back(
                {WorkspaceTool::vpn, ZorvIcon::vpnLock,
                 zorv::tr(ar, "Workspace VPN", "شبكة VPN لمساحة العمل"),
                 vpnSettingsSubtitle(w.vpn(), ar)});
        sections.push_back(std::move(workspace));
    }
    Section device{zorv::tr(ar, "This device", "هذا الجهاز"), {}};
    device.entries.push_back(
        {WorkspaceTool::connection, ZorvIcon::monitorHeart,
         zorv::tr(ar, "Check server connection", "التحقق من الاتصال بالخادم"),
         zorv::tr(ar,
                  "Check that this device can reach its Zorv server and load the server "
                  "settings.",
                  "تحقّق من أن هذا الجهاز يصل إلى خادم Zorv الخاص به ويحمّل إعدادات الخادم.")});
    // The startup entry depends on the platform and not on the user, so it is listed for
    // signed-out users on Windows too.
    if (NativeHost::platform == "windows")
        device.entries.push_back(
            {WorkspaceTool::startup, ZorvIcon::power,
             startupTitle(ar),
             zorv::tr(ar, "Start Zorv when I sign in", "بدء Zorv عند تسجيل دخولي")});
    device.entries.push_back(
        {WorkspaceTool::downloads, ZorvIcon::download,
         zorv::tr(ar, "Download Zorv", "تنزيل Zorv"),
         zorv::tr(ar, "Find an installer for another device.", "اعثر على برنامج تثبيت لجهاز آخر.")});
    sections.push_back(std::move(device));
    return sections;
}

// Filters by plain substring over the title and description of each entry; section titles are not
// searched. In English, "wake" finds "Your devices" through its description. A section left
// without entries is dropped, so no heading stands alone.
std::vector<WorkspaceToolsDialog::Section> WorkspaceToolsDialog::listed() const {
    std::vector<Section> out;
    for (Section& section : visibleSections()) {
        Section kept{section.title, {}};
        // Entries can be moved out because visibleSections returned a fresh vector that lives
        // until the loop ends.
        for (Entry& entry : section.entries) {
            // The space keeps the last word of the title from running into the first word of the
            // description. Both sides of the comparison are lower case, the query having been
            // lowered in setQuery.
            const QString haystack = (entry.title + QLatin1Char(' ') + entry.description).toLower();
            if (_query.isEmpty() || haystack.contains(_query))
                kept.entries.push_back(std::move(entry));
        }
        if (!kept.entries.empty())
            out.push_back(std::move(kept));
    }
    return out;
}

// Normalises once so that listed can compare directly: "  VPN " becomes "vpn". A query of blanks
// becomes empty and lists everything again.
void WorkspaceToolsDialog::setQuery(const QString& text) {
    _query = text.trimmed().toLower();
    buildTools();
}

// Replaces the whole list. A disposed workspace leaves the old rows standing, since its state
// should no longer be read.
void WorkspaceToolsDialog::buildTools() {
    if (!_workspace || _workspace->disposed)
        return;
    // takeAt hands over the layout item but leaves its widget alive under the host, so both need
    // deleting. The widget goes later, which keeps a row alive while its own handler is still
    // running; the closing stretch has no widget.
    while (QLayoutItem* item = _list->takeAt(0)) {
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    const bool ar = _workspace->arabic;
    const auto sections = listed();
    // The session code entry is present for every user, so with a live workspace an empty result
    // means that the query matched nothing.
    if (sections.empty()) {
        _list->addWidget(new EmptyState(ZorvIcon::search, zorv::tr(ar, "Nothing matches", "لا توجد نتائج مطابقة"),
                                        zorv::tr(ar, "Try searching for a feature such as Devices or AI Connect.",
                                                 "جرّب البحث عن ميزة مثل «الأجهزة» أو «AI Connect»."),
                                        nullptr, false, _listHost));
        // Takes up the spare height, so the content stays at the top.
        _list->addStretch(1);
        return;
    }
    for (const Section& section : sections) {
        _list->addWidget(new SectionHeading(section.title, {}, nullptr, _listHost));
        QList<QWidget*> rows;
        for (const Entry& entry : section.entries) {
            auto* row = new ListRow(entry.title);
            row->setSubtitle(entry.description);
            row->setLeading(new IconTile(entry.icon));
            auto* arrow = new IconView(ZorvIcon::chevronForward, 20, [] {
                return ZorvDesign::current().scheme.onSurfaceVariant;
            });
            row->setTrailing(arrow);
            row->setKeepTrailing(true);
            // The tool is copied because entry refers into the local sections, which are gone by
            // the time a row is tapped.
            const WorkspaceTool tool = entry.tool;
            QPointer<WorkspaceToolsDialog> self = this;
            row->setOnTap([self, tool] {
                if (self)
                    Q_EMIT self->chosen(tool);
            });
            rows << row;
        }
        _list->addWidget(new RowGroup(rows, _listHost));
    }
    _list->addStretch(1);
}

// Stays suspended until the route closes. Without a context there is no window to open over, so it
// completes at once with no tool.
QCoro::Task<std::optional<WorkspaceTool>> showWorkspaceToolsDialog(QWidget* context,
                                                                   Workspace& workspace) {
    if (!context)
        co_return std::nullopt;
    auto* body = new WorkspaceToolsDialog(workspace);
    auto* panel = new ToolPanel(zorv::tr(workspace.arabic, "All tools", "كل الأدوات"), body, {},
                                620, 640);
    DialogRoute* route = ToolPanel::open(context, panel);
    QPointer<DialogRoute> guard = route;
    // The route is the receiver, so the connection ends with it. The chosen tool travels as an
    // int, the form in which the closing answer is read back below.
    QObject::connect(body, &WorkspaceToolsDialog::chosen, route, [guard](WorkspaceTool tool) {
        if (guard)
            guard->close(int(tool));
    });
    // Typing right after opening goes straight into the search.
    body->searchField()->setFocus(Qt::OtherFocusReason);
    const QVariant answer = co_await route->closed();
    // Validity is tested instead of the number, because join is the first enumerator and therefore
    // 0: a valid answer of 0 means join, while an invalid one means that the dialog was closed
    // without a choice.
    if (!answer.isValid())
        co_return std::nullopt;
    co_return static_cast<WorkspaceTool>(answer.toInt());
}

}  // namespace zorv
