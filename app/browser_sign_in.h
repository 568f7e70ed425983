// The loopback receiver the browser returns to at the end of a provider sign-in: a small
// HTTP/1.1 reader on 127.0.0.1 that accepts exactly one form of request, answers a short page
// and keeps the first proof it accepted for the app's next poll. It never calls out.
//
// Any local process can reach the port, so each connection gets one request of at most 8 KiB
// of request line and headers, within 5 s, and everything that is not an exact return for this
// receiver (method, Host, path, state, proof) gets 404 with an empty body.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace zorv {

class BrowserSignIn : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxHeadBytes = 8 * 1024;
    // A connection that has not sent a whole request by then is closed.
    static constexpr int kConnectionMs = 5000;

    // Opens a receiver on a port the system picks; throws std::runtime_error when it cannot
    // bind. `arabic` picks the language of the page it answers with.
    static std::unique_ptr<BrowserSignIn> listen(bool arabic);
    ~BrowserSignIn() override;

    quint16 port() const;
    // 43 characters of base64url from 32 random bytes.
    const QString& state() const { return _state; }
    bool received() const { return _received; }
    // The proof of the first accepted return; none before it and after an error return.
    const std::optional<QString>& proof() const { return _proof; }
    // Closes at once; open connections are dropped. Safe to repeat.
    void close();

    static QString newState();
    static bool validProof(const QString& text);

Q_SIGNALS:
    // The first accepted return has been answered.
    void returned();

private:
    explicit BrowserSignIn(bool arabic);
    void accept();
    void read(QTcpSocket* socket);
    void answer(QTcpSocket* socket, bool accepted, std::optional<QString> proof);

    QTcpServer* _server;
    QString _state;
    bool _arabic;
    bool _received = false;
    std::optional<QString> _proof;
};

}  // namespace zorv
