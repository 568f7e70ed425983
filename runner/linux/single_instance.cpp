#include "runner/linux/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <cstdio>

namespace zorv::runner {

namespace {

QString defaultFolder() {
    // $XDG_RUNTIME_DIR when it is usable (owned by this user, mode 0700).
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
        return runtime;
    }
    return QDir::tempPath();
}

// A peer gets a few bytes to say what it wants; anything longer is not our message.
constexpr qint64 kMaxMessageBytes = 64;

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent),
      _folder(folder.isEmpty() ? defaultFolder() : std::move(folder)),
      _stem(QStringLiteral("%1.%2").arg(QString::fromLatin1(kName)).arg(::getuid())) {
    // Only this user may connect.
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::lockPath() const {
    return _folder + QLatin1Char('/') + _stem + ".lock";
}

QString SingleInstance::socketPath() const {
    return _folder + QLatin1Char('/') + _stem;
}

bool SingleInstance::acquire(bool showExisting) {
    _lock = std::make_unique<QLockFile>(lockPath());
    // A running first instance never goes stale by age; a dead one is recognised by its pid.
    _lock->setStaleLockTime(0);
    if (_lock->tryLock(0)) {
        listen();
        return false;
    }
    if (_lock->error() != QLockFile::LockFailedError) {
        std::fprintf(stderr,
                     "zorv_remote: cannot create the instance lock %s; running without it\n",
                     qPrintable(lockPath()));
        _lock.reset();
        return false;
    }
    _lock.reset();
    if (showExisting) {
        askToShow(socketPath());
    }
    return true;
}

void SingleInstance::listen() {
    // Holding the lock, a socket left behind by a dead instance is ours to replace.
    QLocalServer::removeServer(socketPath());
    if (!_server.listen(socketPath())) {
        std::fprintf(stderr, "zorv_remote: cannot listen on %s: %s\n", qPrintable(socketPath()),
                     qPrintable(_server.errorString()));
    }
}

void SingleInstance::onConnection() {
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxMessageBytes) {
                    socket->abort();
                }
                return;
            }
            const QByteArray line = socket->readLine(kMaxMessageBytes + 1).trimmed();
            socket->disconnectFromServer();
            if (line == kShowWindowMessage) {
                Q_EMIT showRequested();
            }
        });
    }
}

void SingleInstance::askToShow(const QString& socketPath) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // The first instance may not listen yet; then nothing is shown, as when it has no window.
    if (!socket.waitForConnected(2000)) {
        return;
    }
    socket.write(QByteArray(kShowWindowMessage) + '\n');
    socket.waitForBytesWritten(2000);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(2000);
    }
}

}  // namespace zorv::runner
