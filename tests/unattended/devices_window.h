// The real app window signed in against the development server, opened on its Devices tab,
// for the tests that drive the Devices page through it.
#pragma once

#include <QPushButton>
#include <QToolButton>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/pages/devices_page.h"
#include "app/ui_driver.h"
#include "app/workspace_view.h"
#include "tests/support/app_window.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/wait.h"

namespace zorv::test::devices {

using Json = nlohmann::ordered_json;

struct Window : AppWindow {
    // Tall by default: every row in view, for the dump.
    Window(DevServerProcess& server, const std::string& account, QSize size = {1280, 1900})
        : AppWindow(server, {.account = account, .size = size, .wakeTarget = relayedWake()}) {}

    // A relayed wake goes to this machine's discard port, not to the network.
    static wake::WakeTarget relayedWake() {
        wake::WakeTarget target;
        target.address = "127.0.0.1";
        target.ports = {9};
        return target;
    }

    DevicesPage* page() { return qobject_cast<DevicesPage*>(shell()->page()); }

    // Signed in, enrolled, on the Devices tab with the access model loaded.
    bool open() {
        if (!waitFor([&] { return workspace().user && workspace().deviceId; }, 20000))
            return false;
        if (!waitFor([&] { return shell()->screen() == WorkspaceView::Screen::pages; }, 10000))
            return false;
        zorv::test::awaitTask(shell()->openDevices());
        return waitFor([&] { return page() && page()->access().loaded; }, 15000);
    }

    // The rows the window shows: title to the texts of their items and which are enabled.
    std::map<QString, Json> rows() {
        std::map<QString, Json> out;
        std::function<void(const Json&)> walk = [&](const Json& items) {
            for (const Json& i : items) {
                if (i["role"] == "row")
                    out[QString::fromStdString(i["text"].get<std::string>())] = i["items"];
                else if (i.contains("items"))
                    walk(i["items"]);
            }
        };
        walk(zorv::ui::dump(root.get())["items"]);
        return out;
    }
};

// Whether the row shows a control with this text (and, when given, in this enabled state).
bool has(const Json& items, const std::string& text, std::optional<bool> enabled = {}) {
    for (const Json& i : items)
        if (i["text"].get<std::string>().find(text) != std::string::npos &&
            (!enabled || i["enabled"] == *enabled))
            return true;
    return false;
}


// The row action (by its text) of the named device, as a screen reader finds it.
template <typename Button = QPushButton>
Button* rowAction(QWidget* window, const QString& action, const QString& device) {
    for (Button* button : window->findChildren<Button*>())
        if (button->accessibleName() == action + QStringLiteral(", ") + device &&
            button->isVisible())
            return button;
    return nullptr;
}

// The id of a pending request of this kind (and device, when given) that `known` does not
// hold, as the server's test control lists it; empty when none came within `ms`.
inline std::string pendingRequest(DevServerProcess& server, const std::string& kind,
                                  const std::string& device = {},
                                  const std::set<std::string>& known = {}, int ms = 10000) {
    std::string id;
    waitFor([&] {
        const Json all = server.call("GET", QStringLiteral("/_test/unattended"));
        for (const Json& r : all["requests"])
            if (r["kind"] == kind && r["status"] == "pending" &&
                (device.empty() || r["device"] == device) &&
                !known.count(r["id"].get<std::string>()))
                id = r["id"].get<std::string>();
        return !id.empty();
    }, ms);
    return id;
}

}  // namespace zorv::test::devices
