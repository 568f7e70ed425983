/*
 * Opens dialogs over a context widget and suspends the calling coroutine until they close. Two
 * kinds are assembled here from a body, a "Close" button and a ToolPanel whose route is awaited;
 * the others hand the context and workspace to the view that owns the screen, then wait for its
 * route or its result. Only the authenticator setup acts on how its dialog ended.
 */
#include "app/shell_dialogs.h"

#include <QBoxLayout>
#include <QFrame>
#include <QPushButton>
#include <QScrollArea>

#include "app/authenticator_view.h"
#include "app/l10n/text_pair.h"
#include "app/server_check_view.h"
#include "app/state.h"
#include "app/support_desk.h"
#include "app/tool_panel.h"
#include "app/vpn_view.h"
#include "app/widgets.h"
#include "app/windows_startup_settings.h"

namespace zorv {

namespace {

// Title and message are taken by value so that they live in the coroutine's own frame. The context
// is a bare pointer and is used only before the wait, as it may be gone once the dialog has
// closed.
QCoro::Task<void> titled(QWidget* context, QString title, QString message, int width) {
    if (!context)
        co_return;
    const bool ar = isArabic(context);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 16);
    auto* line = plainLabel(message, body);
    line->setWordWrap(true);
    column->addWidget(line);
    auto* close = new QPushButton(tr(ar, "Close", "إغلاق"));
    auto* panel = new ToolPanel(title, body, {close}, width, 360);
    DialogRoute* route = ToolPanel::open(context, panel);
    route->closeOn(close);
    co_await route->closed();
}


}  // namespace

QCoro::Task<void> showTitledDialog(QWidget* context, QString title, QString message) {
    co_await titled(context, std::move(title), std::move(message), 480);
}

QCoro::Task<bool> showAuthenticatorSetup(QWidget* context, Workspace& workspace) {
    QPointer<Workspace> w = &workspace;
    const AuthenticatorResult result = co_await openAuthenticatorView(context, workspace);
    // The workspace can be destroyed while the dialog is open, hence the QPointer. If it is gone,
    // this falls through and answers false, because the result is not done.
    if (result == AuthenticatorResult::signedInAgain && w) {
        // The enrol answer's new token is live on the server: revoke it with the sign-out call
        // rather than leave it valid behind a local sign-out.
        co_await w->signOut(false);
        co_return false;
    }
    co_return result == AuthenticatorResult::done;
}

QCoro::Task<void> showServerCheck(QWidget* context, Workspace& workspace) {
    co_await openServerCheck(context, workspace);
}

QCoro::Task<void> showSupportDesk(QWidget* context, Workspace& workspace) {
    if (!context)
        co_return;
    DialogRoute* route = SupportDesk::open(context, workspace);
    if (route)
        co_await route->closed();
}

QCoro::Task<void> showVpnDialog(QWidget* context, Workspace& workspace) {
    if (!context)
        co_return;
    DialogRoute* route = openVpnDialog(context, workspace);
    if (route)
        co_await route->closed();
}

QCoro::Task<void> showWindowsStartupSettings(QWidget* context, Workspace& workspace) {
    if (!context)
        co_return;
    const bool ar = workspace.arabic;
    auto* content = new WindowsStartupSettings(ar, &workspace);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("windowsStartupScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    // The 24 left and 24 right are the 48 added to the content's 430 below, making the panel 478
    // wide. Change them together.
    column->setContentsMargins(24, 16, 24, 16);
    column->addWidget(content);
    // Takes up the spare height, so short content stays at the top of the panel.
    column->addStretch(1);
    scroll->setWidget(holder);
    auto* close = new QPushButton(tr(ar, "Close", "إغلاق"));
    // The content is 430 wide; the panel adds its margins.
    auto* panel = new ToolPanel(startupTitle(ar), scroll, {close},
                                430 + 48, 640);
    if (ar)
        panel->setLayoutDirection(Qt::RightToLeft);
    DialogRoute* route = ToolPanel::open(context, panel);
    route->closeOn(close);
    co_await route->closed();
}


}  // namespace zorv
