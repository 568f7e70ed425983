/*
 * Builds three tool windows, each as a coroutine that runs from opening to closing. Each one
 * checks its guarded pointers, makes the content, opens it in a DialogRoute, connects what may
 * close that route and then awaits closed(). The connections come before the await, because the
 * coroutine does not go on until the route has closed. A null route ends the coroutine at once
 * with the same outcome as a plain dismissal.
 */
#include "app/session_panels.h"

#include "app/async.h"
#include "app/l10n/text_pair.h"
#include "app/session_model.h"
#include "app/session_safety_view.h"
#include "app/session_tools_view.h"

#include <QPushButton>
#include <QScrollArea>
#include "app/tool_panel.h"
#include "app/widgets.h"

#include <QWidget>

#include <algorithm>

namespace zorv {


QCoro::Task<void> showClipboardTools(QPointer<QWidget> context, QPointer<SessionModel> session,
                                     bool arabic, std::function<QCoro::Task<void>()> sendFile) {
    if (!context || !session) {
        co_return;
    }
    // The callback is a plain lambda and cannot await, so it hands the task to async::spawn. An
    // empty sendFile makes it do nothing.
    auto* tools = new ClipboardTools(session, arabic, [sendFile] {
        if (sendFile) {
            async::spawn(sendFile(), "send file");
        }
    });
    auto* close = new QPushButton(zorv::tr(arabic, "Close", "إغلاق"));
    close->setObjectName(QStringLiteral("close"));
    // Taller than the dialog can be, the tools scroll rather than being pressed together (a
    // button drawn over the text above it).
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("clipboardToolsScroll"));
    // The tools follow the viewport's width; with the horizontal bar off, a part that is too wide
    // would have no bar to reach it.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(tools);
    auto* panel = new ToolPanel(zorv::tr(arabic, "Session clipboard", "حافظة الجلسة"), scroll,
                                {close}, 400, 560);
    panel->setObjectName(QStringLiteral("sessionClipboard"));
    DialogRoute* route = ToolPanel::open(context, panel);
    if (!route) {
        co_return;
    }
    QPointer<DialogRoute> r = route;
    // The route is the connection's context, so the connection ends with it.
    QObject::connect(close, &QPushButton::clicked, route, [r] {
        if (r) {
            r->close();
        }
    });
    co_await route->closed();
}

QCoro::Task<bool> showSharedFolder(QPointer<QWidget> context, QPointer<SessionModel> session,
                                   bool arabic) {
    if (!context || !session) {
        co_return false;
    }
    auto* browser = new SharedFolderBrowser(session, arabic);
    auto* close = new QPushButton(zorv::tr(arabic, "Close", "إغلاق"));
    close->setObjectName(QStringLiteral("close"));
    // Half the window's height, at most 380, is kept for the browser, and 120 is added for the
    // panel: a window 700 high gives 350 and 470, one 900 high gives 380 and 500.
    const int windowHeight = context->window() ? context->window()->height() : 760;
    auto* panel = new ToolPanel(zorv::tr(arabic, "Remote files", "الملفات البعيدة"), browser,
                                {close}, 480, std::min(windowHeight / 2, 380) + 120);
    panel->setObjectName(QStringLiteral("remoteFiles"));
    browser->setMinimumHeight(std::min(windowHeight / 2, 380));
    DialogRoute* route = ToolPanel::open(context, panel);
    if (!route) {
        co_return false;
    }
    QPointer<DialogRoute> r = route;
    QObject::connect(close, &QPushButton::clicked, route, [r] {
        if (r) {
            r->close();
        }
    });
    // Closing with true is what tells the awaiting code below that a download began; the Close
    // button passes no value.
    QObject::connect(browser, &SharedFolderBrowser::downloadStarted, route, [r] {
        if (r) {
            r->close(true);
        }
    });
    // An invalid result counts as false, so a dismissal is not taken for a download.
    const QVariant result = co_await route->closed();
    co_return result.isValid() && result.toBool();
}

QCoro::Task<void> showReportDialog(QPointer<QWidget> context, QPointer<SessionModel> session,
                                   bool arabic) {
    if (!context || !session) {
        co_return;
    }
    auto* dialog = new ReportDialog(session, arabic);
    // The report goes into a bare Pane, not a ToolPanel, so no Close button is added here; the
    // dialog asks to be closed through closeRequested.
    auto* card = new Pane(dialog, 0);
    card->setObjectName(QStringLiteral("reportCard"));
    DialogRoute* route = DialogRoute::open(context, card, true);
    if (!route) {
        co_return;
    }
    QPointer<DialogRoute> r = route;
    QObject::connect(dialog, &ReportDialog::closeRequested, route, [r] {
        if (r) {
            r->close();
        }
    });
    // Closing does not stop a send that runs; its outcome is then not shown.
    co_await route->closed();
}

}  // namespace zorv
