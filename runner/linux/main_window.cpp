#include "runner/linux/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QProcess>
#include <QVBoxLayout>

namespace zorv::runner {

MainWindow::MainWindow() {
    setWindowTitle(QString::fromUtf8(kTitle));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _view = new QWidget(this);
    layout->addWidget(_view);
    move(10, 10);
    resize(1280, 720);
}

void MainWindow::showFirstTime(bool startedAtLogin) {
    if (_shown) {
        return;
    }
    _shown = true;
    if (startedAtLogin) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        showMinimized();
        return;
    }
    show();
}

void MainWindow::setTitle(const std::string& title) {
    setWindowTitle(QString::fromStdString(title));
}

void MainWindow::setFullscreen(bool enabled) {
    if (enabled) {
        _savedMaximized = isMaximized();
        _savedGeometry = saveGeometry();
        showFullScreen();
        return;
    }
    showNormal();
    restoreGeometry(_savedGeometry);
    if (_savedMaximized) {
        showMaximized();
    }
}

void MainWindow::showWindow() {
    // A start by the autostart entry may still forbid activation.
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    _shown = true;
    if (isMinimized()) {
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    }
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (_closeHandler && _closeHandler()) {
        event->ignore();
        return;
    }
    event->accept();
    // The program ends with its window, not with its last visible window: a resident window
    // is hidden, and a closing menu or balloon must not end the program.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

bool MainWindow::foregroundIsOwn() {
    return QApplication::activeWindow() != nullptr;
}

bool MainWindow::lockScreen() {
    // logind locks the session that the program runs in, whichever screen locker it has.
    QProcess locker;
    locker.start(QStringLiteral("loginctl"), {QStringLiteral("lock-session")});
    if (!locker.waitForFinished(5000)) {
        locker.kill();
        locker.waitForFinished(1000);
        return false;
    }
    return locker.exitStatus() == QProcess::NormalExit && locker.exitCode() == 0;
}

}  // namespace zorv::runner
