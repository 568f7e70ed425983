// The session screen's tool windows: the clipboard tools, the shared-folder browser and the
// report dialog. Each opens over the window of `context` and completes when it closes.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>

#include <functional>

class QWidget;

namespace zorv {

class SessionModel;

QCoro::Task<void> showClipboardTools(QPointer<QWidget> context, QPointer<SessionModel> session,
                                     bool arabic, std::function<QCoro::Task<void>()> sendFile);
// True when a download started (the screen then opens the files tab).
QCoro::Task<bool> showSharedFolder(QPointer<QWidget> context, QPointer<SessionModel> session,
                                   bool arabic);
QCoro::Task<void> showReportDialog(QPointer<QWidget> context, QPointer<SessionModel> session,
                                   bool arabic);

}  // namespace zorv
