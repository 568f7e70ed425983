// saveLocalFile: the save dialog and the write of the chosen file.
#include "app/media_tools_save.h"

#include "app/file_store_native.h"
#include "app/host_channel.h"
#include "app/l10n/text_pair.h"
#include "app/native.h"
#include "app/test_doors.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QFileDialog>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

#include <coroutine>
#include <memory>
#include <stdexcept>

namespace zorv {

namespace {

// Waits for the dialog's answer: the chosen path, or none when cancelled or destroyed.
struct SaveAnswer {
    bool done = false;
    std::optional<QString> path;
    std::coroutine_handle<> waiter;
    void finish(std::optional<QString> chosen) {
        if (done)
            return;
        done = true;
        path = std::move(chosen);
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

class SaveAwaiter {
public:
    explicit SaveAwaiter(std::shared_ptr<SaveAnswer> answer) : _answer(std::move(answer)) {}
    ~SaveAwaiter() {
        // A frame destroyed while waiting is never resumed.
        if (_answer && !_answer->done)
            _answer->waiter = {};
    }
    bool await_ready() const noexcept { return _answer->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { _answer->waiter = h; }
    std::optional<QString> await_resume() const { return _answer->path; }

private:
    std::shared_ptr<SaveAnswer> _answer;
};

}  // namespace

namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
    // Through a temporary file renamed over the target: a failed write leaves no truncated
    // file and keeps the one the user chose to replace.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("Couldn't save the file: " + file.errorString().toStdString());
}

// The system's file dialog over the window of `context`: the chosen path, or none when it was
// cancelled or its window went away. Awaited on `finished`, never run in a nested loop.
QCoro::Task<std::optional<QString>> askForPath(QWidget* context, bool save, QString name) {
    if (!context)
        co_return std::nullopt;
    auto* dialog = new QFileDialog(context->window());
    dialog->setObjectName(save ? QStringLiteral("saveLocalFileDialog")
                               : QStringLiteral("openLocalFileDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setWindowModality(Qt::WindowModal);
    QString folder = QStandardPaths::writableLocation(save ? QStandardPaths::DownloadLocation
                                                           : QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir(folder).exists())
        folder = QDir::homePath();
    dialog->setDirectory(folder);
    if (save)
        dialog->selectFile(name);

    auto answer = std::make_shared<SaveAnswer>();
    QObject::connect(dialog, &QFileDialog::finished, dialog, [answer, dialog](int result) {
        const QStringList chosen = dialog->selectedFiles();
        answer->finish(result == QDialog::Accepted && !chosen.isEmpty()
                           ? std::optional<QString>(chosen.first())
                           : std::nullopt);
    });
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer->finish(std::nullopt); });
    dialog->open();
    const std::optional<QString> path = co_await SaveAwaiter(answer);
    co_return path;
}

}  // namespace

QCoro::Task<std::optional<QString>> saveLocalFileAt(QWidget* context, QString name,
                                                    QByteArray bytes) {
    std::optional<QString> path = testDoors::savePath(name);
    if (!path)
        path = co_await askForPath(context, true, name);
    if (!path)
        co_return std::nullopt;
    writeFile(*path, bytes);
    co_return path;
}

QString exportSavedText(bool arabic, const QString& path) {
    // In Arabic the path is isolated, so that it reads left to right inside the sentence.
    const QString where = QDir::toNativeSeparators(path);
    return zorv::tr(arabic, "Export saved to %1.", "تم حفظ التصدير في %1.")
        .arg(arabic ? QChar(0x2066) + where + QChar(0x2069) : where);
}

QCoro::Task<bool> saveLocalFile(QWidget* context, QString name, QByteArray bytes) {
    const std::optional<QString> path =
        co_await saveLocalFileAt(context, std::move(name), std::move(bytes));
    co_return path.has_value();
}

QCoro::Task<std::shared_ptr<DiskIncoming>> chooseIncoming(QWidget* context, std::string name,
                                                          std::int64_t size) {
    // The offered name is sanitised by the session already; once more here, since the proposal
    // must never become a path of its own.
    const QString proposed = QString::fromStdString(sanitizeFileName(name));
    std::optional<QString> path = testDoors::savePath(proposed);
    if (!path)
        path = co_await askForPath(context, true, proposed);
    if (!path)
        co_return std::shared_ptr<DiskIncoming>();
    // Fails with the store's text, having removed its part file.
    co_return DiskIncoming::openFor(QDir::toNativeSeparators(*path).toStdString(), size);
}

QCoro::Task<std::optional<QString>> chooseOpenFile(QWidget* context) {
    if (std::optional<QString> test = testDoors::openFile())
        co_return *test;
    const std::optional<QString> path = co_await askForPath(context, false, QString());
    co_return path;
}

QCoro::Task<void> setAppFullscreen(QWidget* context, bool enabled) {
    QPointer<QWidget> window = context ? context->window() : nullptr;
    if (HostChannel* channel = NativeHost::channel()) {
        codec::Value arguments = codec::Value::object();
        arguments["enabled"] = enabled;
        if (co_await channel->invoke("fullscreen", std::move(arguments)))
            co_return;
    }
    if (!window)
        co_return;
    if (enabled)
        window->setWindowState(window->windowState() | Qt::WindowFullScreen);
    else
        window->setWindowState(window->windowState() & ~Qt::WindowFullScreen);
}

namespace {

QFileDialog* openSaveDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (dialog && dialog->isVisible() && dialog->objectName() == u"saveLocalFileDialog")
            return dialog;
    }
    return nullptr;
}

}  // namespace

bool answerSaveDialog(const QString& path) {
    QFileDialog* dialog = openSaveDialog();
    if (!dialog)
        return false;
    if (path.isEmpty()) {
        dialog->reject();
        return true;
    }
    // As a person would: go to the folder, type the name, press Save. accept() is protected in
    // QFileDialog; its slot runs the same checks as the Save button.
    const QFileInfo target(path);
    dialog->setDirectory(target.absolutePath());
    dialog->selectFile(target.fileName());
    // The name field is typed into last: the folder's listing loads later and would otherwise
    // put the proposed name back.
    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        name->setText(target.fileName());
    QMetaObject::invokeMethod(dialog, "accept");
    return true;
}

QString proposedSaveName() {
    QFileDialog* dialog = openSaveDialog();
    return dialog ? QFileInfo(dialog->selectedFiles().value(0)).fileName() : QString();
}

}  // namespace zorv
