// Bounds on what one connection may make the server hold: the HTTP parser reads a whole request
// into memory before any handler sees it, and never gives up on a silent client. The guard reads
// the framing of each request as its bytes arrive, ahead of the parser, and answers 431 for
// headers past their bound and 413 for a body past its bound (at once from "Content-Length",
// before any of the body is kept); it closes a connection that has been idle too long.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace zorv::devserver {

struct ConnectionLimits {
    qint64 maxHeaderBytes = 64 * 1024;   // the request line and every header
    qint64 maxBodyBytes = 1024 * 1024;   // a JSON API body; no route takes more
    int idleMs = 30'000;                 // no bytes either way and no answer owed
};

class ConnectionGuard : public QObject {
    Q_OBJECT

public:
    // Watches `socket` from now on; must be attached before the HTTP parser connects to it, so
    // that the guard sees each chunk of bytes first. `limits` is read on every check, so a change
    // applies to open connections too.
    static void attach(QTcpSocket* socket, const ConnectionLimits* limits);
    // The guard of a socket, or nullptr.
    static ConnectionGuard* of(QTcpSocket* socket);

    // The connection becomes a WebSocket: its bytes are frames from now on.
    void release();
    // An answer is held back (a delay) or was written: the connection is not idle meanwhile.
    void holdAnswer() { ++held_; }
    void answerWritten();

private:
    ConnectionGuard(QTcpSocket* socket, const ConnectionLimits* limits);
    void readable();
    void consume(const char* data, qint64 size);
    bool headerComplete();
    void refuse(int status);
    void drain();
    void idle();

    enum class Phase { header, body, chunkSize, chunkData, chunkDataEnd, trailer, refused };

    QTcpSocket* socket_;
    const ConnectionLimits* limits_;
    QTimer idle_;
    Phase phase_ = Phase::header;
    QByteArray header_;  // the current request's head so far
    QByteArray line_;    // a chunk-size or trailer line so far
    qint64 remaining_ = 0;
    qint64 bodyBytes_ = 0;
    int held_ = 0;
    bool upgrading_ = false;
};

}  // namespace zorv::devserver
