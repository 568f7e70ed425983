// The dialogs the shell opens that belong to other screens. Each is the least its screen
// needs here: a titled dialog with a short line and "Close", until that screen lands.
#pragma once

#include <QCoroTask>

class QWidget;

namespace zorv {

class Workspace;

// A titled dialog with one line and "Close"; completes when it has closed.
QCoro::Task<void> showTitledDialog(QWidget* context, QString title, QString message);

// The authenticator setup; true when it closed with yes (turned off, or "I saved them" without
// a new token) and the caller then signs out locally. After "I saved them" accepted a new token
// it signs out with the server call itself and answers false.
QCoro::Task<bool> showAuthenticatorSetup(QWidget* context, Workspace& workspace);
QCoro::Task<void> showServerCheck(QWidget* context, Workspace& workspace);
QCoro::Task<void> showSupportDesk(QWidget* context, Workspace& workspace);
QCoro::Task<void> showVpnDialog(QWidget* context, Workspace& workspace);
// The Windows startup settings, 430 wide, with "Close".
QCoro::Task<void> showWindowsStartupSettings(QWidget* context, Workspace& workspace);
// The one-time offer to set up access before Windows sign-in. It needs the startup host
// setup program, which this build does not carry, so it ends at once.
void maybeAutoEnrollStartupHost(QWidget* context, Workspace& workspace);

}  // namespace zorv
