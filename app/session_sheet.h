// The questions the shell asks about the open session: the back sheet (end or stop sharing)
// and whether to keep a finished recording.
#pragma once

#include <QString>

#include <QCoroTask>

class QWidget;

namespace zorv {

class RemoteSession;

namespace SessionSheet {
struct Texts {
    QString title;
    QString text;
    QString destructive;
    QString stay;
};
}  // namespace SessionSheet

// A sheet from the bottom edge, at most 560 wide: "Stay in session" (focused, no) and the
// destructive button (yes). A click outside or Escape closes it with no.
QCoro::Task<bool> askInSheet(QWidget* context, SessionSheet::Texts texts);
// "Keep your recording?": true for "Discard and close", false for "Go back".
QCoro::Task<bool> askKeepRecording(QWidget* context, bool arabic);

// Where the session's recording stands: one runs, or a finished one waits to be saved.
bool sessionRecording(const RemoteSession& session);
bool sessionHoldsUnsavedRecording(const RemoteSession& session);

}  // namespace zorv
