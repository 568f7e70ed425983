// The sign-in dialog as the app opens it: in a route over the window, not dismissed by a click
// beside it.
#pragma once

#include <QWidget>

#include "app/auth_view.h"
#include "app/state.h"
#include "app/tool_panel.h"

namespace zorv::test {

// Opens the dialog over `window`; `closed` is false until it finishes and its route closes.
inline AuthDialog* openAuthDialog(Workspace& workspace, QWidget* window, bool& closed) {
    closed = false;
    auto* dialog = new AuthDialog(workspace, false);
    DialogRoute* route = DialogRoute::open(window, dialog, false);
    QObject::connect(dialog, &AuthDialog::finished, route, [&closed, route] {
        closed = true;
        route->close();
    });
    return dialog;
}

}  // namespace zorv::test
