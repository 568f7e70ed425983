/*
 * Turns HTTP requests that Qt has parsed into the server's own Request, finds the handler and
 * writes the reply to the socket. Control runs from handleRequest, through an optional scripted
 * answer or delay, to route, which parses the body, calls the handler and notes audited actions
 * that succeeded, and then to answer. Handlers work through one context of references to the
 * server's state, sockets, throttle and limits. TLS has to be set before listening, because the
 * kind of listening socket is chosen at that point.
 */
#include "server.h"

#include "audit.h"
#include "caller.h"
#include "connection_guard.h"
#include "routes.h"

#include <QHttpServerRequest>
#include <QPointer>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <exception>

namespace zorv::devserver {

namespace {

QByteArray methodName(QHttpServerRequest::Method method) {
    switch (method) {
        case QHttpServerRequest::Method::Get:
            return "GET";
        case QHttpServerRequest::Method::Put:
            return "PUT";
        case QHttpServerRequest::Method::Delete:
            return "DELETE";
        case QHttpServerRequest::Method::Post:
            return "POST";
        case QHttpServerRequest::Method::Head:
            return "HEAD";
        case QHttpServerRequest::Method::Options:
            return "OPTIONS";
        case QHttpServerRequest::Method::Patch:
            return "PATCH";
        case QHttpServerRequest::Method::Connect:
            return "CONNECT";
        case QHttpServerRequest::Method::Trace:
            return "TRACE";
        default:
            return "UNKNOWN";
    }
}

// Path and query stay percent-encoded, so an escaped slash is still "%2F" when routes are matched.
// Header names are lowered because the lookups here and in handleRequest ask for them in lower
// case.
Request toRequest(const QHttpServerRequest& in) {
    Request request;
    request.method = methodName(in.method());
    const QUrl url = in.url();
    request.path = url.path(QUrl::FullyEncoded);
    if (request.path.isEmpty())
        request.path = QStringLiteral("/");
    request.query = url.query(QUrl::FullyEncoded);
    for (const auto& [key, value] : in.headers())
        request.headers.append({key.toLower(), value});
    request.rawBody = in.body();
    request.client = in.remoteAddress().toString().toStdString();

    // "Bearer  abc" passes the prefix test in any letter case and leaves "abc". A bare "Bearer "
    // is trimmed to six characters first, fails the size test and leaves the bearer unset.
    const QByteArray authorization = request.header("authorization").trimmed();
    if (authorization.size() > 7 && authorization.left(7).toLower() == "bearer ")
        request.bearer = QString::fromUtf8(authorization.mid(7).trimmed());
    return request;
}

// "/_test" and "/_test/x" match, "/_testing" does not.
bool isTestControlPath(const QString& path) {
    return path == u"/_test" || path.startsWith(u"/_test/");
}

// Each connection is guarded before the HTTP server's parser connects to it: Qt takes it through
// nextPendingConnection(), and the guard's slots then run ahead of the parser's.
class GuardedTcpServer : public QTcpServer {
public:
    GuardedTcpServer(const ConnectionLimits* limits, QObject* parent)
        : QTcpServer(parent), limits_(limits) {}
    QTcpSocket* nextPendingConnection() override {
        QTcpSocket* socket = QTcpServer::nextPendingConnection();
        // Null means that no connection was waiting, so there is nothing to guard.
        if (socket)
            ConnectionGuard::attach(socket, limits_);
        return socket;
    }

private:
    // Points at DevServer's own limits_, not at a copy, so a value changed while the server runs
    // can be seen through it.
    const ConnectionLimits* limits_;
};

// The same hook for TLS. It has to call QSslServer's version, which hands out the encrypted
// sockets.
class GuardedSslServer : public QSslServer {
public:
    GuardedSslServer(const ConnectionLimits* limits, QObject* parent)
        : QSslServer(parent), limits_(limits) {}
    QTcpSocket* nextPendingConnection() override {
        QTcpSocket* socket = QSslServer::nextPendingConnection();
        if (socket)
            ConnectionGuard::attach(socket, limits_);
        return socket;
    }

private:
    const ConnectionLimits* limits_;
};

}  // namespace

// Members are initialised in the order the class declares them, whatever this list says. context_
// binds references to the members before it, so it must stay declared after them. testControl_
// stays null when test control is off, and the rest of the class tests for that.
DevServer::DevServer(State state, bool testControl, QObject* parent)
    : QAbstractHttpServer(parent),
      state_(std::move(state)),
      testControl_(testControl ? std::make_unique<TestControl>() : nullptr),
      sockets_(new SocketHub(testControl, this)),
      context_{state_, *sockets_, testControl_.get(), throttle_, limits_} {
    // Times in the request log are milliseconds counted from here.
    clock_.start();
    // First: its history routes page the lists that other areas also name.
    addPageRoutes(router_, context_);
    addHostSetupRoutes(router_, context_);
    addHealthRoutes(router_, context_);
    addSessionRoutes(router_, context_);
    addAbuseRoutes(router_, context_);
    addWorkspaceRoutes(router_, context_);
    addAccountRoutes(router_, context_);
    addAuthRoutes(router_, context_);
    addMfaRoutes(router_, context_);
    addDeviceRoutes(router_, context_);
    addPresence(router_, context_);
    addVpnRoutes(router_, context_);
    addAdminRoutes(router_, context_);
    addAccountToolRoutes(router_, context_);
    addAgentRoutes(router_, context_);
    addPlatformAdminRoutes(router_, context_);
    if (testControl_) {
        addTestControlRoutes(router_, context_);
        addAccountTestRoutes(router_, context_);
        addDeviceProofTestRoutes(router_, context_);
        addThrottleTestRoutes(router_, context_);
    }
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &DevServer::acceptWebSockets);
}

DevServer::~DevServer() = default;

// Only stores the configuration; listenLoopback reads it. A socket that is already listening keeps
// what it was given.
void DevServer::useTls(const QSslCertificate& certificate, const QSslKey& key) {
    tls_ = std::make_unique<QSslConfiguration>(QSslConfiguration::defaultConfiguration());
    tls_->setLocalCertificate(certificate);
    tls_->setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    tls_->setPeerVerifyMode(QSslSocket::VerifyNone);
}

// With port 0 the system picks a free port, which is why the result is read back from the socket
// and not taken from the argument.
quint16 DevServer::listenLoopback(quint16 port, QString* error) {
    QTcpServer* tcp = nullptr;
    if (tls_) {
        // The TLS server hands over each connection once its handshake is done.
        auto* secure = new GuardedSslServer(&limits_, this);
        secure->setSslConfiguration(*tls_);
        tcp = secure;
    } else {
        tcp = new GuardedTcpServer(&limits_, this);
    }
    if (!tcp->listen(QHostAddress::LocalHost, port)) {
        if (error)
            *error = tcp->errorString();
        delete tcp;
        return 0;
    }
    // The HTTP server expects a socket that is already listening, so this follows a successful
    // listen.
    bind(tcp);
    return tcp->serverPort();
}

// Returns false only for an upgrade to a path other than "/ws". In the other cases the answer is
// written or scheduled here, an unknown route included.
bool DevServer::handleRequest(const QHttpServerRequest& in, QTcpSocket* socket) {
    Request request = toRequest(in);
    const bool close = request.header("connection").toLower() == "close";

    // Qt asks first whether to take an upgrade: true hands the connection to the WebSocket
    // server untouched, false makes Qt answer through missingHandler and hang up.
    if (request.header("upgrade").toLower() == "websocket") {
        if (ConnectionGuard* guard = ConnectionGuard::of(socket))
            guard->release();
        if (testControl_)
            testControl_->record(request, clock_.elapsed());
        return request.path == u"/ws";
    }

    // Test control's own requests are neither logged nor scripted.
    if (testControl_ && !isTestControlPath(request.path)) {
        testControl_->record(request, clock_.elapsed());
        int delayMs = testControl_->delayFor(request.method, request.path);
        // A scripted answer replaces route as a whole: no handler runs and no audit event is
        // recorded. Its own delay wins over the path's: with 200 ms for the path, a script without
        // a delay waits 200 ms and one with 0 answers at once.
        if (auto scripted = testControl_->takeScripted(request.method, request.path)) {
            Response response;
            response.status = scripted->status;
            response.body = scripted->body;
            answer(socket, response, scripted->delayMs.value_or(delayMs), close);
            return true;
        }
        // The handler acts now; only its answer waits, as over a slow network.
        answer(socket, route(request), delayMs, close);
        return true;
    }
    answer(socket, route(request), 0, close);
    return true;
}

void DevServer::missingHandler(const QHttpServerRequest& in, QTcpSocket* socket) {
    Q_UNUSED(in);
    answer(socket, errorResponse(404, "Not found."), 0, false);
}

Response DevServer::route(Request& request) {
    const Handler* handler = router_.match(request);
    if (!handler)
        return errorResponse(404, "Not found.");
    // Parsed only after a route matched, so bad JSON sent to an unknown path gets 404, not 400. An
    // empty body skips the parser and is no error.
    if (!request.rawBody.isEmpty()) {
        request.body = parseBody(request.rawBody);
        if (request.body.is_discarded())
            return errorResponse(400, "Invalid JSON body.");
    }
    // What a handler changed before it threw is not rolled back, and no audit event is recorded
    // for it.
    try {
        // Who acts is read before the handler runs: a transfer or a sign-out revokes the token.
        const char* event = auditEventFor(request.method, request.route, request.body);
        Caller actor;
        Response ignored;
        // A failed lookup of the caller only turns auditing off. Its response goes to "ignored",
        // and the handler decides what the client gets.
        const bool audited = event && resolveCaller(state_, request, &actor, &ignored);
        Response response = (*handler)(request);
        if (audited && response.status >= 200 && response.status < 300) {
            std::string target;
            // The first parameter with a value names the target: without "member", an "id" of "7"
            // wins over a "device" of "d1".
            for (const char* name : {"member", "id", "device"})
                if (target.empty())
                    target = request.param(name);
            recordAuditEvent(state_, actor.workspaceId, actor.accountId, event, target);
        }
        return response;
    } catch (const std::exception&) {
        // A handler's slip answers this request only; the server goes on.
        return errorResponse(500, "Internal server error.");
    }
}

void DevServer::answer(QTcpSocket* socket, const Response& response, int delayMs, bool close) {
    // Encoded now and captured by value, since the response may be gone when a delayed write runs.
    const QByteArray bytes = encodeResponse(response, close);
    // disconnectFromHost sends what is still buffered before it closes, so the reply is not cut
    // off.
    auto write = [bytes, close](QTcpSocket* target) {
        target->write(bytes);
        if (close)
            target->disconnectFromHost();
    };
    if (delayMs <= 0) {
        write(socket);
        return;
    }
    // The client may give up meanwhile: Qt then deletes the socket (and the request), so
    // only a live, connected socket gets the late answer. Meanwhile the connection is not idle.
    if (ConnectionGuard* guard = ConnectionGuard::of(socket))
        guard->holdAnswer();
    // With the server as the timer's context, a late answer is dropped if the server is destroyed
    // first.
    QTimer::singleShot(delayMs, this, [target = QPointer<QTcpSocket>(socket), write] {
        if (target && target->state() == QAbstractSocket::ConnectedState)
            write(target);
        if (ConnectionGuard* guard = ConnectionGuard::of(target))
            guard->answerWritten();
    });
}

void DevServer::acceptWebSockets() {
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    // Ownership of each socket passes to the hub.
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        if (socket)
            sockets_->adopt(std::move(socket));
    }
}

}  // namespace zorv::devserver
