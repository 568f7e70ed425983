// The file dialogs of the screens (save, open, the place of an incoming file) and the window's
// full screen, each answerable by tests and screen drivers. Apart from the recording in
// media_tools_native.h, since these need widgets and the session services do not.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace zorv {

// Offers the save dialog over the window of `context` with `name` proposed (no file-type
// filter) and writes `bytes` to the chosen path, replacing any file there. True once written,
// false when the dialog was cancelled or its window went away; a failed write throws.
QCoro::Task<bool> saveLocalFile(QWidget* context, QString name, QByteArray bytes);
// "Export saved to PATH.": where an export went, for the user to find it.
QString exportSavedText(bool arabic, const QString& path);
// The same, answering where the file was written; none when the dialog was cancelled.
QCoro::Task<std::optional<QString>> saveLocalFileAt(QWidget* context, QString name,
                                                    QByteArray bytes);
// Answers the open save dialog as a person would, for screen drivers and tests: saves to
// `path`, or cancels when it is empty. False when no save dialog is open.
bool answerSaveDialog(const QString& path);
// The name the open save dialog proposes; empty when none is open.
QString proposedSaveName();

class DiskIncoming;
// Where an offered file goes: the save dialog proposes the (sanitised) offered name, and the
// store's part file "<path>.zorvpart" is made and sized there. None when the user cancelled;
// fails with the store's text, its part file removed. A test door may answer the dialog
// (app/test_doors.h).
QCoro::Task<std::shared_ptr<DiskIncoming>> chooseIncoming(QWidget* context, std::string name,
                                                          std::int64_t size);
// The open-file dialog: the chosen file's path, or none. A test door may answer it
// (app/test_doors.h).
QCoro::Task<std::optional<QString>> chooseOpenFile(QWidget* context);

// Puts the application window into full screen or back: the program's "fullscreen" method
// first; where the program does not offer it (the Linux program, no program at all), the
// window's own full-screen state. Error replies reach the caller.
QCoro::Task<void> setAppFullscreen(QWidget* context, bool enabled);

}  // namespace zorv
