// Server components of this computer's host settings: the anytime-access pane (with the access
// model and the agent built as the workspace shell builds them), the Windows startup dialog and
// the permissions card.
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "app/async.h"
#include "app/pages/host_permissions.h"
#include "app/pages/unattended_pane.h"
#include "app/remote_session.h"
#include "app/shell_dialogs.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/unattended.h"
#include "app/unattended_agent.h"
#include "tools/screen_lab/server_lab.h"

namespace zorv::lab {

namespace {

// Holds the pane once this computer has its device id, with the access model and the agent the
// pane reads; a change of device makes them afresh.
class AnytimeHolder : public QWidget {
public:
    explicit AnytimeHolder(Workspace& workspace) : _workspace(&workspace) {
        _layout = new QVBoxLayout(this);
        _layout->setContentsMargins(16, 16, 16, 16);
        connect(&workspace, &Workspace::changed, this, [this] { sync(); });
        sync();
    }
    ~AnytimeHolder() override {
        delete _pane;
        if (_agent)
            _agent->dispose();
        if (_access)
            _access->dispose();
    }

private:
    void sync() {
        Workspace* w = _workspace;
        if (!w || !w->user || !w->deviceId || _device == *w->deviceId)
            return;
        _device = *w->deviceId;
        delete _pane;
        if (_agent)
            _agent->dispose();
        _access = new DeviceAccess(*w, true, this);
        // A session the lab's agent takes has nobody to show it: it ends at once.
        _agent = std::make_unique<UnattendedAgent>(
            *w->deviceId, [] { return false; },
            [](RemoteSession* session) { unattended::discardSession(session); },
            w->api.baseAddress, false, &w->preferences());
        async::spawn(_agent->initialize(), "lab agent");
        async::spawn(_access->load(), "lab device access");
        _pane = new UnattendedPane(*w, *_access, *_agent);
        _layout->addWidget(_pane);
    }

    QPointer<Workspace> _workspace;
    QVBoxLayout* _layout;
    std::string _device;
    QPointer<DeviceAccess> _access;
    std::unique_ptr<UnattendedAgent> _agent;
    QPointer<UnattendedPane> _pane;
};

[[maybe_unused]] const bool added = [] {
    addServerComponent("anytime", "the anytime-access pane of this computer", [](LabContext& c) {
        return LabComponent{panes::scrolling(new AnytimeHolder(c.workspace)), {}};
    });
    addServerComponent("startup", "the Windows startup dialog", [](LabContext& c) {
        async::spawn(showWindowsStartupSettings(c.window, c.workspace), "lab startup dialog");
        return LabComponent{};
    });
    addServerComponent("host-permissions", "the This device card", [](LabContext& c) {
        return LabComponent{panes::scrolling(new HostPermissionsPane(c.workspace.arabic, true)), {}};
    });
    return true;
}();

}  // namespace

}  // namespace zorv::lab
