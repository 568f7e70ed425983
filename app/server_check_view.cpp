/*
 * Shows a small dialog that tests the connection to the server and reports the time taken or the
 * error. check() performs the requests and records the outcome in _checking, _elapsed and _error,
 * and build() turns those three into what is visible, so each change to them has to be followed by
 * build(). openServerCheck() places the dialog and its buttons in a panel and waits until that
 * closes. Because a check can outlast its dialog, it holds guarded pointers and tests them before
 * it writes a result.
 */
#include "app/server_check_view.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

ServerCheckDialog::ServerCheckDialog(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace) {
    setObjectName(QStringLiteral("serverCheckDialog"));
    const bool ar = workspace.arabic;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(12);
    auto* intro = plainLabel(zorv::tr(ar,
                                "Check that this device can reach its Zorv server and load the "
                                "server settings.",
                                "تحقّق من أن هذا الجهاز يصل إلى خادم Zorv الخاص به ويحمّل إعدادات "
                                "الخادم."));
    intro->setWordWrap(true);
    column->addWidget(intro);
    // The address is laid out left to right even in the Arabic interface.
    column->addWidget(new CopyableText(QString::fromStdString(workspace.api.baseAddress),
                                       ZorvDesign::current().text.bodyMedium, Qt::AlignLeading,
                                       Qt::LeftToRight));
    _progress = new QProgressBar;
    // An empty range makes QProgressBar show a busy indicator, since the length of a check is not
    // known.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    column->addWidget(_progress);
    _result = new InlineNotice;
    column->addWidget(_result);
    column->addStretch(1);

    // Neither button gets a parent or a place in this layout; they are handed out through
    // closeButton() and runButton(). Until someone places them, the destructor is responsible for
    // them.
    _close = new QPushButton(zorv::tr(ar, "Close", "إغلاق"));
    _close->setProperty("zorvButton", QStringLiteral("text"));
    _run = new QPushButton(zorv::tr(ar, "Run check", "إجراء الفحص"));
    _run->setIcon(zorvIcon(ZorvIcon::monitorHeart, ZorvDesign::current().scheme.onPrimary, 18));
    connect(_close, &QPushButton::clicked, this, &ServerCheckDialog::closeRequested);
    connect(_run, &QPushButton::clicked, this, [this] { async::spawn(check(), "ServerCheck.check"); });
    build();
}

// The two buttons belong to whoever shows the dialog; ones nobody placed go with it.
ServerCheckDialog::~ServerCheckDialog() {
    // The QPointer is null if a button's owner has already deleted it, and a button with a parent
    // is left to that parent, so neither is deleted twice.
    for (QPushButton* button : {_close.data(), _run.data()}) {
        if (button && !button->parent())
            delete button;
    }
}

void ServerCheckDialog::build() {
    if (!_workspace)
        return;
    const bool ar = _workspace->arabic;
    _progress->setVisible(_checking);
    // An error takes precedence over a time, and neither shows while a check runs. With no outcome
    // yet, the notice is hidden.
    if (!_checking && _error) {
        _result->setError(true);
        _result->setTone(ZorvTone::danger);
        _result->setMessage(*_error);
        _result->show();
    } else if (!_checking && _elapsed) {
        _result->setError(false);
        _result->setTone(ZorvTone::info);
        _result->setMessage(zorv::tr(ar, "Zorv server reached in ", "تم الوصول إلى خادم Zorv خلال ") +
                            QString::number(*_elapsed) + zorv::tr(ar, " ms.", " مللي ثانية."));
        _result->show();
    } else {
        _result->hide();
    }
    _run->setEnabled(!_checking);
}

QCoro::Task<void> ServerCheckDialog::check() {
    // A second call returns at once, so two checks never write to the same result fields.
    if (_checking || !_workspace)
        co_return;
    QPointer<ServerCheckDialog> self = this;
    QPointer<Workspace> w = _workspace;
    _checking = true;
    // The last outcome is cleared first, so an old time cannot stand beside a new error.
    _elapsed.reset();
    _error.reset();
    build();
    QElapsedTimer stopwatch;
    stopwatch.start();
    std::exception_ptr failure;
    try {
        const auto health = co_await w->api.request("GET", "/health");
        // A successful reply is not enough, since another service may answer at this address. Both
        // fields must match, or the check fails with its own message.
        if (json::string(health, "status") != "ok" || json::string(health, "service") != "zorv")
            throw ApiException(zorv::tr(w->arabic,
                                  "The address responded with an unexpected service. Check the Zorv "
                                  "server address.",
                                  "استجاب العنوان بخدمة غير متوقعة. تحقّق من عنوان خادم Zorv.")
                                   .toStdString(),
                               502);
        // The content is not used; the request only has to succeed. The time is taken after it, so
        // 120 ms for health and 80 ms for this are reported as about 200 ms.
        co_await w->api.request("GET", "/api/config");
        if (self)
            self->_elapsed = stopwatch.elapsed();
    } catch (...) {
        // Held until after the guards below, so the error text is built only if the dialog and the
        // workspace still exist.
        failure = std::current_exception();
    }
    if (!self || !w)
        co_return;  // closed meanwhile: nothing is shown or kept
    if (failure)
        self->_error = errorText(failure, w->arabic);
    self->_checking = false;
    self->build();
}

QCoro::Task<void> openServerCheck(QWidget* context, Workspace& workspace) {
    if (!context)
        co_return;
    auto* dialog = new ServerCheckDialog(workspace);
    auto* panel = new ToolPanel(zorv::tr(workspace.arabic, "Check server connection",
                                   "التحقق من الاتصال بالخادم"),
                                dialog, {dialog->closeButton(), dialog->runButton()}, 468, 420);
    DialogRoute* route = ToolPanel::open(context, panel);
    QPointer<DialogRoute> guard = route;
    // The dialog only asks to be closed; the route does the closing, which then lets the wait
    // below finish. The guard covers a request that comes after the route is gone.
    QObject::connect(dialog, &ServerCheckDialog::closeRequested, route, [guard] {
        if (guard)
            guard->close();
    });
    co_await route->closed();
}

}  // namespace zorv
