#include "app/shell_dialogs.h"

#include <QBoxLayout>
#include <QPushButton>

#include "app/l10n/text_pair.h"
#include "app/state.h"
#include "app/support_desk.h"
#include "app/tool_panel.h"
#include "app/vpn_view.h"
#include "app/widgets.h"

namespace zorv {

namespace {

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
    QPointer<DialogRoute> guard = route;
    QObject::connect(close, &QPushButton::clicked, route, [guard] {
        if (guard)
            guard->close();
    });
    co_await route->closed();
}

QString later(bool ar) {
    return tr(ar, "This part of Zorv is not in this build yet.",
              "هذا الجزء من Zorv غير موجود في هذا الإصدار بعد.");
}

}  // namespace

QCoro::Task<void> showTitledDialog(QWidget* context, QString title, QString message) {
    co_await titled(context, std::move(title), std::move(message), 480);
}

QCoro::Task<bool> showAuthenticatorSetup(QWidget* context, Workspace& workspace) {
    const bool ar = workspace.arabic;
    co_await titled(context, tr(ar, "Two-step sign-in", "تسجيل الدخول بخطوتين"), later(ar), 480);
    co_return false;
}

QCoro::Task<void> showServerCheck(QWidget* context, Workspace& workspace) {
    const bool ar = workspace.arabic;
    co_await titled(context, tr(ar, "Check server connection", "التحقق من الاتصال بالخادم"),
                    QString::fromStdString(workspace.api.baseAddress), 480);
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
    const bool ar = workspace.arabic;
    co_await titled(context, tr(ar, "Windows startup", "بدء تشغيل Windows"),
                    tr(ar, "Anytime Access is ready after you sign in to Windows and Zorv starts.",
                       "يصبح الوصول في أي وقت جاهزًا بعد تسجيل دخولك إلى Windows وبدء Zorv."),
                    430);
}

void maybeAutoEnrollStartupHost(QWidget*, Workspace&) {}

}  // namespace zorv
