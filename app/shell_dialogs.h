// The dialogs the shell opens that belong to other screens. Each is the least its screen
// needs here: a titled dialog with a short line and "Close", until that screen lands.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <optional>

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
// The one-time offer to set up access before Windows sign-in, once per process, when the user
// opted in outside the app and the signed setup program is present (startup_host_enrolment.cpp).
QCoro::Task<void> maybeAutoEnrollStartupHost(QWidget* context, Workspace& workspace);
namespace startup_host {
// The setup program's exit code, asked every 800 ms on Clock::current(); none after 1200 s.
QCoro::Task<std::optional<std::int64_t>> _awaitSetupExit();
bool autoEnrollRunning();
bool autoEnrollDone();
void resetForTests();
}  // namespace startup_host

}  // namespace zorv
