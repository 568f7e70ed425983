// The WebSocket connections on "/ws", each under a small integer id. Protocols on top (presence,
// signalling) listen to the signals and answer through send and close.
#pragma once

#include "http.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebSocket>

#include <map>
#include <memory>

namespace zorv::devserver {

class SocketHub : public QObject {
    Q_OBJECT

public:
    // With `recordFrames`, every frame a client sends is kept for describe().
    SocketHub(bool recordFrames, QObject* parent = nullptr);
    ~SocketHub() override;

    // Takes over an upgraded connection and announces it with opened().
    int adopt(std::unique_ptr<QWebSocket> socket);

    bool contains(int id) const { return sockets_.count(id) != 0; }
    QList<int> ids() const;
    QUrl requestUrl(int id) const;

    // Sends one text frame; false when the socket is gone.
    bool send(int id, const QString& text);
    // Closes with a close frame carrying `code`, or, for 1006, drops the connection without
    // one (1006 only ever describes a connection lost without a close frame).
    bool close(int id, int code, const QString& reason);

    // [{"id", "path", "query", "frames": [...]}] of the connected sockets.
    Json describe() const;

signals:
    void opened(int id);
    void textReceived(int id, const QString& text);
    void binaryReceived(int id, const QByteArray& data);
    // The socket is already out of the hub when this is emitted.
    void closed(int id);

private:
    struct Entry {
        QWebSocket* socket = nullptr;
        Json frames = Json::array();
    };

    void forget(int id);

    bool recordFrames_;
    int nextId_ = 1;
    std::map<int, Entry> sockets_;
};

}  // namespace zorv::devserver
