// The real app window against the development server, for the tests that drive it in process:
// its own preferences, the account's token (when one is given) in an in-memory vault behind a
// scripted program end of the host channel, and the notices it shows kept.
#pragma once

#include <QObject>
#include <QSize>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/main.h"
#include "app/state.h"
#include "app/wake_on_lan_native.h"
#include "app/workspace_view.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/scripted_host.h"

namespace zorv::test {

class AppWindow : public ScriptedHost {
public:
    struct Setup {
        std::optional<std::string> account{};  // none: signed out
        QSize size{1280, 720};
        std::optional<wake::WakeTarget> wakeTarget{};  // none: the app's own
        // Runs before the app starts, for what the program must answer from its first call.
        std::function<void(AppWindow&)> beforeStart{};
    };

    AppWindow(DevServerProcess& server, Setup setup) {
        if (setup.account)
            vault["zorv.token." + server.base()] = server.token(*setup.account);
        program.serveVault(vault);
        if (setup.beforeStart)
            setup.beforeStart(*this);
        WorkspaceOptions options;
        options.host = &channel;
        options.preferencesPath = dir.filePath("preferences.json");
        options.base = server.base();
        if (setup.wakeTarget)
            options.wakeTarget = *setup.wakeTarget;
        ZorvApp::Options rootOptions;
        rootOptions.workspace = std::make_unique<Workspace>(options);
        root = std::make_unique<ZorvApp>(std::move(rootOptions));
        root->resize(setup.size);
        root->show();
        QObject::connect(shell(), &WorkspaceView::noticeShown,
                         [this](const QString& text) { notices << text; });
    }
    // The window goes first: what it says while it closes finds the rest still there.
    virtual ~AppWindow() { root.reset(); }
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    Workspace& workspace() { return root->workspace(); }
    WorkspaceView* shell() { return root->workspaceView(); }

    QTemporaryDir dir;
    std::map<std::string, std::string> vault;
    std::unique_ptr<ZorvApp> root;
    QStringList notices;
};

}  // namespace zorv::test
