// The development server: one dispatch point for every HTTP request, so the request log,
// scripted answers and delays apply to all routes alike, and the "/ws" upgrade.
#pragma once

#include <functional>

#include "connection_guard.h"
#include "router.h"
#include "sockets.h"
#include "state.h"
#include "test_control.h"
#include "throttle.h"

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <memory>

namespace zorv::devserver {

// What route handlers may reach.
struct ServerContext {
    State& state;
    SocketHub& sockets;
    TestControl* testControl;  // nullptr unless started with --test-control
    Throttle& throttle;
    // What one connection may send and how long it may stay idle (test control changes it).
    ConnectionLimits& limits;
    // With --print-mail, each e-mail the server would send is one "mail:" line on stderr.
    bool printMail = false;
    // Sends a frame to the presence sockets of a device; set by presence.
    std::function<void(const std::string& device, const Json& frame)> deliverToDevice = {};
};

class DevServer : public QAbstractHttpServer {
    Q_OBJECT

public:
    DevServer(State state, bool testControl, QObject* parent = nullptr);
    ~DevServer() override;

    // Listens on 127.0.0.1 only. Returns the port, or 0 with `error` set.
    quint16 listenLoopback(quint16 port, QString* error);
    // Serves HTTPS (and WSS) with this certificate and key from the next listen on.
    void useTls(const QSslCertificate& certificate, const QSslKey& key);

    State& state() { return state_; }
    void setPrintMail(bool on) { context_.printMail = on; }
    Throttle& throttle() { return throttle_; }
    SocketHub& sockets() { return *sockets_; }
    // Answers a request that is already parsed, in process (the fuzz target drives the
    // handlers through it).
    Response dispatch(Request& request) { return route(request); }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Response route(Request& request);
    // Writes the reply now, or after `delayMs` if the client is still there by then.
    void answer(QTcpSocket* socket, const Response& response, int delayMs, bool close);
    void acceptWebSockets();

    State state_;
    std::unique_ptr<TestControl> testControl_;
    SocketHub* sockets_;
    Throttle throttle_;
    ConnectionLimits limits_;
    Router router_;
    ServerContext context_;
    QElapsedTimer clock_;
    std::unique_ptr<QSslConfiguration> tls_;
};

}  // namespace zorv::devserver
