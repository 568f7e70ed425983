#include "connection_guard.h"

#include "http.h"

#include <QSslSocket>

#include <sys/socket.h>

namespace zorv::devserver {

namespace {

// How long a refused client may go on sending (its bytes are read and dropped, so that it
// sees the answer rather than a reset) before the connection is closed anyway.
constexpr int kLingerMs = 5000;
constexpr qint64 kMaxChunkLine = 1024;

// The value of a header line "Name: value" when its name is `name` (lower case), else null.
QByteArray headerValue(const QByteArray& line, const QByteArray& name) {
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || line.left(colon).trimmed().toLower() != name)
        return {};
    QByteArray value = line.mid(colon + 1).trimmed();
    return value.isNull() ? QByteArray("") : value;
}

}  // namespace

void ConnectionGuard::attach(QTcpSocket* socket, const ConnectionLimits* limits) {
    new ConnectionGuard(socket, limits);
}

ConnectionGuard* ConnectionGuard::of(QTcpSocket* socket) {
    return socket ? socket->findChild<ConnectionGuard*>(QString(), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

ConnectionGuard::ConnectionGuard(QTcpSocket* socket, const ConnectionLimits* limits)
    : QObject(socket), socket_(socket), limits_(limits) {
    idle_.setSingleShot(true);
    connect(&idle_, &QTimer::timeout, this, &ConnectionGuard::idle);
    connect(socket_, &QIODevice::readyRead, this, &ConnectionGuard::readable);
    connect(socket_, &QIODevice::bytesWritten, this, [this] {
        if (phase_ != Phase::refused)
            idle_.start(limits_->idleMs);
    });
    idle_.start(limits_->idleMs);
}

void ConnectionGuard::release() {
    upgrading_ = true;
    idle_.stop();
    disconnect(socket_, nullptr, this, nullptr);
}

void ConnectionGuard::answerWritten() {
    if (held_ > 0)
        --held_;
    if (phase_ != Phase::refused)
        idle_.start(limits_->idleMs);
}

void ConnectionGuard::idle() {
    if (held_ > 0 && phase_ != Phase::refused) {
        idle_.start(limits_->idleMs);
        return;
    }
    if (phase_ == Phase::refused)
        socket_->abort();
    else
        socket_->disconnectFromHost();
}

void ConnectionGuard::readable() {
    if (upgrading_ || phase_ == Phase::refused)
        return;
    idle_.start(limits_->idleMs);
    // Only the bytes the parser has not read yet; it reads them all right after this.
    const QByteArray fresh = socket_->peek(socket_->bytesAvailable());
    consume(fresh.constData(), fresh.size());
}

void ConnectionGuard::consume(const char* data, qint64 size) {
    qint64 at = 0;
    while (at < size && !upgrading_ && phase_ != Phase::refused) {
        switch (phase_) {
            case Phase::header: {
                // Blank lines before a request line are allowed and skipped.
                while (header_.isEmpty() && at < size && (data[at] == '\r' || data[at] == '\n'))
                    ++at;
                const qint64 before = header_.size();
                const qint64 take = std::min(size - at, limits_->maxHeaderBytes + 4 - before);
                header_.append(data + at, take);
                qsizetype end = header_.indexOf("\r\n\r\n");
                qsizetype endLength = 4;
                if (const qsizetype lf = header_.indexOf("\n\n"); lf >= 0 && (end < 0 || lf < end)) {
                    end = lf;
                    endLength = 2;
                }
                if (end < 0) {
                    if (header_.size() > limits_->maxHeaderBytes)
                        return refuse(431);
                    at += take;
                    break;
                }
                if (end > limits_->maxHeaderBytes)
                    return refuse(431);
                // Hand back what followed the head: it is the body.
                at += end + endLength - before;
                header_.truncate(end);
                if (!headerComplete())
                    return;
                header_.clear();
                break;
            }
            case Phase::body: {
                const qint64 take = std::min(size - at, remaining_);
                at += take;
                remaining_ -= take;
                if (remaining_ == 0)
                    phase_ = Phase::header;
                break;
            }
            case Phase::chunkSize:
            case Phase::chunkDataEnd:
            case Phase::trailer: {
                const char* nl = static_cast<const char*>(memchr(data + at, '\n', size_t(size - at)));
                const qint64 take = nl ? (nl - (data + at)) + 1 : size - at;
                line_.append(data + at, take);
                at += take;
                if (line_.size() > kMaxChunkLine)
                    return refuse(400);
                if (!nl)
                    break;
                const QByteArray line = line_.trimmed();
                line_.clear();
                if (phase_ == Phase::chunkDataEnd) {
                    phase_ = Phase::chunkSize;
                } else if (phase_ == Phase::trailer) {
                    if (line.isEmpty())
                        phase_ = Phase::header;
                } else {
                    bool ok = false;
                    const qsizetype semicolon = line.indexOf(';');
                    const qint64 chunk = (semicolon < 0 ? line : line.left(semicolon)).trimmed().toLongLong(&ok, 16);
                    if (!ok || chunk < 0)
                        return refuse(400);
                    if (chunk == 0) {
                        phase_ = Phase::trailer;
                    } else {
                        bodyBytes_ += chunk;
                        if (bodyBytes_ > limits_->maxBodyBytes)
                            return refuse(413);
                        remaining_ = chunk;
                        phase_ = Phase::chunkData;
                    }
                }
                break;
            }
            case Phase::chunkData: {
                const qint64 take = std::min(size - at, remaining_);
                at += take;
                remaining_ -= take;
                if (remaining_ == 0)
                    phase_ = Phase::chunkDataEnd;
                break;
            }
            case Phase::refused:
                return;
        }
    }
}

// Reads the head of a request: how its body is framed and whether it is too large.
bool ConnectionGuard::headerComplete() {
    qint64 length = 0;
    bool chunked = false;
    for (const QByteArray& raw : header_.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (const QByteArray value = headerValue(line, "content-length"); !value.isNull()) {
            bool ok = false;
            length = value.toLongLong(&ok);
            if (!ok || length < 0) {
                refuse(400);
                return false;
            }
        } else if (const QByteArray te = headerValue(line, "transfer-encoding"); !te.isNull()) {
            chunked = te.toLower().contains("chunked");
        } else if (headerValue(line, "upgrade").toLower() == "websocket") {
            // What follows the handshake is WebSocket frames, bounded by the WebSocket server.
            release();
            return false;
        }
    }
    bodyBytes_ = 0;
    if (chunked) {
        phase_ = Phase::chunkSize;
    } else if (length > limits_->maxBodyBytes) {
        refuse(413);
        return false;
    } else {
        remaining_ = length;
        phase_ = length > 0 ? Phase::body : Phase::header;
    }
    return true;
}

// Answers and stops the parser for good: it never sees another byte of this connection.
void ConnectionGuard::refuse(int status) {
    phase_ = Phase::refused;
    // Later slots of this very signal (the parser's) are skipped once disconnected.
    disconnect(socket_, &QIODevice::readyRead, nullptr, nullptr);
    connect(socket_, &QIODevice::readyRead, this, &ConnectionGuard::drain);
    drain();
    const char* message = status == 431   ? "The request headers are too large."
                          : status == 413 ? "The request body is too large."
                                          : "The request is malformed.";
    const char* code = status == 431   ? "headers_too_large"
                       : status == 413 ? "body_too_large"
                                       : "invalid_request";
    socket_->write(encodeResponse(errorResponse(status, message, code), true));
    // Once the answer is out, say so to the client and keep dropping what it still sends, so
    // its stack does not reset the connection before it has read the answer.
    connect(socket_, &QIODevice::bytesWritten, this, [this] {
        if (socket_->bytesToWrite() > 0)
            return;
        if (qobject_cast<QSslSocket*>(socket_))
            socket_->disconnectFromHost();
        else
            ::shutdown(int(socket_->socketDescriptor()), SHUT_WR);
    });
    idle_.start(kLingerMs);
}

void ConnectionGuard::drain() {
    if (socket_->isTransactionStarted())
        socket_->commitTransaction();
    socket_->readAll();
}

}  // namespace zorv::devserver
