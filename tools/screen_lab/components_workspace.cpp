// Server components of the workspace's own tools: the VPN dialog, the administration panes and
// the account tools. Panes are laid into the window; tool dialogs open over it as the shell
// opens them.
#include <QScrollArea>

#include "app/account_tools_view.h"
#include "app/ai_connect_view.h"
#include "app/l10n/app_localizations.h"
#include "app/mcp_setup_view.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/team_settings_view.h"
#include "app/vpn_view.h"
#include "tools/screen_lab/server_lab.h"

namespace zorv::lab {

namespace {

// Puts the widget in the scrolling container the host panes use too. The second field stays empty
// here; admin() fills it with a message when it has no widget to give.
LabComponent pane(QWidget* content) { return LabComponent{panes::scrolling(content), {}}; }

// A tool dialog the shell opens over its window.
template <typename Open>
ComponentMaker dialog(Open open) {
    // The maker runs later, when its component is asked for, so it keeps its own copy of `open`.
    // It returns an empty component because the dialog opens over the window and leaves nothing to
    // lay into it.
    return [open](LabContext& c) {
        open(c.window, c.workspace);
        return LabComponent{};
    };
}

ComponentMaker admin(const char* name) {
    // Only the pointer is copied, so `name` must outlive the registration; the string literals
    // passed below do.
    return [name](LabContext& c) {
        // The member id goes along for each pane, empty or not. A null result is reported as a
        // member that was not found.
        QWidget* made = adminComponent(name, c.workspace, c.options.memberId.toStdString());
        if (!made)
            return LabComponent{nullptr, QStringLiteral("no member %1 in this workspace (--member)")
                                             .arg(c.options.memberId)};
        return pane(made);
    };
}

// The variable is there only for its initialiser, which registers the components during static
// initialisation, so no other code has to call this file.
[[maybe_unused]] const bool added = [] {
    addServerComponent("vpn", "the Workspace VPN dialog", dialog(openVpnDialog));
    addServerComponent("security", "the team's security settings pane", admin("security"));
    addServerComponent("roles", "the custom roles pane", admin("roles"));
    addServerComponent("member-extras", "the extras of Change access for --member ID",
                       admin("member-extras"));
    addServerComponent("audit-tools", "the activity tools pane", admin("audit-tools"));
    addServerComponent("data", "the data and ownership pane", admin("data"));
    addServerComponent("your-data", "the Your data dialog", dialog(openYourData));
    addServerComponent("plan", "the Plan and usage dialog", dialog(openPlanUsage));
    addServerComponent("billing", "the billing block of the data pane", [](LabContext& c) {
        return pane(new BillingPane(c.workspace));
    });
    addServerComponent("api-tokens", "the Access tokens dialog", dialog(openApiTokens));
    addServerComponent("ai-connect", "the AI Connect and MCP dialog", dialog(openAiConnect));
    addServerComponent("mcp-setup", "the MCP client set-up", [](LabContext& c) {
        return pane(new McpSetupView(l10nFor(c.workspace.arabic), c.workspace.api));
    });
    return true;
}();

}  // namespace

}  // namespace zorv::lab
