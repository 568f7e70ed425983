/*
 * Keeps the server's live WebSockets in one map, under ids counted up from 1, and turns their Qt
 * signals into hub signals that carry the id. adopt() adds an entry and wires it; frames then go
 * out through textReceived and binaryReceived, and answers come back through send(). A connection
 * leaves the map through forget(), reached from the socket's own disconnected signal or from a
 * close() with 1006, and closed() is announced once per id.
 */
#include "sockets.h"

namespace zorv::devserver {

SocketHub::SocketHub(bool recordFrames, QObject* parent)
    : QObject(parent), recordFrames_(recordFrames) {}

SocketHub::~SocketHub() {
    // Sockets are children of the hub; silence them so no signal reaches a half-destroyed hub.
    for (auto& [id, entry] : sockets_)
        entry.socket->disconnect(this);
}

int SocketHub::adopt(std::unique_ptr<QWebSocket> owned) {
    const int id = nextId_++;
    QWebSocket* socket = owned.release();
    socket->setParent(this);
    sockets_[id].socket = socket;

    connect(socket, &QWebSocket::textMessageReceived, this, [this, id](const QString& text) {
        auto it = sockets_.find(id);
        if (it == sockets_.end())
            return;
        if (recordFrames_)
            it->second.frames.push_back(text.toStdString());
        // Emitted last because a listener may close this socket, which can erase the entry behind
        // `it`.
        emit textReceived(id, text);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, id](const QByteArray& data) {
        auto it = sockets_.find(id);
        if (it == sockets_.end())
            return;
        if (recordFrames_) {
            // JSON text can't hold raw bytes, so a binary frame is kept as an object: bytes 01 02
            // become {"binary": "AQI="}, while a text frame is a plain string.
            Json frame = Json::object();
            frame["binary"] = data.toBase64().toStdString();
            it->second.frames.push_back(std::move(frame));
        }
        emit binaryReceived(id, data);
    });
    connect(socket, &QWebSocket::disconnected, this, [this, id] { forget(id); });
    emit opened(id);
    return id;
}

void SocketHub::forget(int id) {
    auto it = sockets_.find(id);
    if (it == sockets_.end())
        return;
    QWebSocket* socket = it->second.socket;
    // The entry goes first, so a second call for this id returns early. Deletion waits for the
    // event loop, since this can run inside one of the socket's own signals.
    sockets_.erase(it);
    socket->disconnect(this);
    socket->deleteLater();
    emit closed(id);
}

QList<int> SocketHub::ids() const {
    QList<int> out;
    for (const auto& [id, entry] : sockets_)
        out.append(id);
    return out;
}

QUrl SocketHub::requestUrl(int id) const {
    auto it = sockets_.find(id);
    return it == sockets_.end() ? QUrl() : it->second.socket->requestUrl();
}

bool SocketHub::send(int id, const QString& text) {
    auto it = sockets_.find(id);
    if (it == sockets_.end() || it->second.socket->state() != QAbstractSocket::ConnectedState)
        return false;
    it->second.socket->sendTextMessage(text);
    return true;
}

bool SocketHub::close(int id, int code, const QString& reason) {
    auto it = sockets_.find(id);
    if (it == sockets_.end())
        return false;
    QWebSocket* socket = it->second.socket;
    if (code == QWebSocketProtocol::CloseCodeAbnormalDisconnection) {
        socket->abort();
        // abort() may not report the loss before the next event; the hub forgets it now.
        forget(id);
    } else {
        // The entry stays until the socket reports disconnected, so ids() can still list it after
        // this returns.
        socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
    }
    return true;
}

Json SocketHub::describe() const {
    Json list = Json::array();
    for (const auto& [id, entry] : sockets_) {
        const QUrl url = entry.socket->requestUrl();
        Json row = Json::object();
        row["id"] = id;
        row["path"] = url.path(QUrl::FullyEncoded).toStdString();
        row["query"] = url.query(QUrl::FullyEncoded).toStdString();
        row["frames"] = entry.frames;
        list.push_back(std::move(row));
    }
    return list;
}

}  // namespace zorv::devserver
