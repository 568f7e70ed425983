// What one connection may make the real zorv-dev-server hold: bodies past the bound answer 413
// before they are read (the server's own memory, read from /proc, stays small), heads past the
// bound 431, JSON nested too deep 400, and a silent connection is closed; requests within the
// bounds, kept-alive connections, held answers and WebSockets go on as before.
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include <memory>

#include <nlohmann/json.hpp>

#include "tests/devserver/raw_http.h"
#include "tests/support/dev_server_process.h"

using Json = nlohmann::ordered_json;
using zorv::test::connectFrom;
using zorv::test::DevServerProcess;
using zorv::test::readReply;
using zorv::test::RawReply;

namespace {

const QHostAddress kLoopback(QStringLiteral("127.0.0.1"));

// A field of /proc/PID/status in kB ("VmHWM", "VmRSS"), -1 when unreadable.
qint64 statusKb(qint64 pid, const QByteArray& name) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Sends `head` and then `bodyBytes` bytes of `fill` in 64 KiB pieces, for as long as the server
// takes them, then reads the answer.
RawReply sendLarge(quint16 port, const QByteArray& head, qint64 bodyBytes, char fill,
                   bool chunked = false) {
    QTcpSocket socket;
    if (!connectFrom(socket, port, kLoopback))
        return {};
    socket.write(head);
    const QByteArray piece(64 * 1024, fill);
    qint64 sent = 0;
    while (sent < bodyBytes && socket.state() == QAbstractSocket::ConnectedState) {
        const QByteArray data = chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece;
        socket.write(data);
        sent += piece.size();
        while (socket.bytesToWrite() > 1024 * 1024 && socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForBytesWritten(1000);
        // The answer may come before the whole body went out.
        if (socket.bytesAvailable() > 0 || socket.waitForReadyRead(0))
            break;
    }
    if (chunked && sent >= bodyBytes)
        socket.write("0\r\n\r\n");
    socket.waitForBytesWritten(2000);
    return readReply(socket);
}

QByteArray head(const QByteArray& path, const QByteArray& extra) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra + "\r\n";
}

}  // namespace

class TestDevServerLimits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void largeBodyIsRefusedUnread_data();
    void largeBodyIsRefusedUnread();
    void largeHeadIsRefused();
    void jsonDepth_data();
    void jsonDepth();
    void keptAliveRequestsStillFollowEachOther();
    void idleConnectionIsClosed();
    void heldAnswerAndWebSocketOutliveTheIdleTime();

private:
    std::unique_ptr<DevServerProcess> _server;
};

void TestDevServerLimits::init() {
    _server = std::make_unique<DevServerProcess>();
}

void TestDevServerLimits::largeBodyIsRefusedUnread_data() {
    QTest::addColumn<bool>("chunked");
    QTest::newRow("with Content-Length") << false;
    QTest::newRow("chunked") << true;
}

// 17 MiB of "[" answers 413, and the server never holds anything near it.
void TestDevServerLimits::largeBodyIsRefusedUnread() {
    QFETCH(bool, chunked);
    const qint64 size = 17 * 1024 * 1024;
    const QByteArray framing = chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                                       : "Content-Length: " + QByteArray::number(size) + "\r\n";
    const RawReply reply = sendLarge(_server->port(), head("/api/auth/login", framing), size, '[', chunked);
    QCOMPARE(reply.status, 413);
    QCOMPARE(QString::fromStdString(reply.code()), QStringLiteral("body_too_large"));
    const qint64 peakKb = statusKb(_server->processId(), "VmHWM");
    QVERIFY(peakKb > 0);
    QVERIFY2(peakKb < 100 * 1024, qPrintable(QStringLiteral("peak %1 kB").arg(peakKb)));
    // The server goes on answering.
    int status = 0;
    _server->call("GET", QStringLiteral("/health"), nullptr, &status);
    QCOMPARE(status, 200);
}

// A 4 MiB header gets its answer (431) at once, not after a minute.
void TestDevServerLimits::largeHeadIsRefused() {
    QTcpSocket socket;
    QVERIFY(connectFrom(socket, _server->port(), kLoopback));
    socket.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ");
    const QByteArray piece(64 * 1024, 'a');
    for (int i = 0; i < 64 && socket.state() == QAbstractSocket::ConnectedState; ++i) {
        socket.write(piece);
        socket.waitForBytesWritten(1000);
        if (socket.bytesAvailable() > 0)
            break;
    }
    const RawReply reply = readReply(socket, 10000);
    QCOMPARE(reply.status, 431);
    // Just under the bound is an ordinary request.
    const RawReply fits = zorv::test::rawCall(_server->port(), kLoopback, "GET", "/health");
    QCOMPARE(fits.status, 200);
    QTcpSocket near;
    QVERIFY(connectFrom(near, _server->port(), kLoopback));
    near.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + QByteArray(60 * 1024, 'b') + "\r\n\r\n");
    QCOMPARE(readReply(near).status, 200);
}

void TestDevServerLimits::jsonDepth_data() {
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("64 levels") << 64 << true;
    QTest::newRow("65 levels") << 65 << false;
    QTest::newRow("500000 levels") << 500000 << false;
}

// Nesting past the bound is an invalid body; within it the route reads the body as always. A
// bracket inside a string does not count.
void TestDevServerLimits::jsonDepth() {
    QFETCH(int, depth);
    QFETCH(bool, accepted);
    QByteArray body = "{\"email\":\"[[[[\",\"deep\":" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
    const RawReply reply = sendLarge(_server->port(),
                                     head("/api/auth/login", "Content-Length: " + QByteArray::number(body.size()) + "\r\n") + body,
                                     0, ' ');
    QCOMPARE(reply.status, 400);
    const std::string error = reply.json().value("error", "");
    if (accepted)
        QCOMPARE(QString::fromStdString(error), QStringLiteral("Enter your email and password."));
    else
        QCOMPARE(QString::fromStdString(error), QStringLiteral("Invalid JSON body."));
}

// The guard follows each request's framing: a body, a chunked body and a bodiless request, one
// after the other on one kept-alive connection, are three answers.
void TestDevServerLimits::keptAliveRequestsStillFollowEachOther() {
    QTcpSocket socket;
    QVERIFY(connectFrom(socket, _server->port(), kLoopback));
    const QByteArray login = R"({"email":"x@zorv.test","password":"nope","locale":"en"})";
    socket.write(head("/api/auth/login", "Content-Length: " + QByteArray::number(login.size()) + "\r\n") + login);
    QCOMPARE(readReply(socket).status, 401);
    socket.write(head("/api/auth/login", "Transfer-Encoding: chunked\r\n") + QByteArray::number(login.size(), 16) +
                 "\r\n" + login + "\r\n0\r\n\r\n");
    QCOMPARE(readReply(socket).status, 401);
    socket.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QCOMPARE(readReply(socket).status, 200);
}

void TestDevServerLimits::idleConnectionIsClosed() {
    int status = 0;
    _server->call("POST", QStringLiteral("/_test/connections"), Json{{"idleMs", 500}}, &status);
    QCOMPARE(status, 200);
    QTcpSocket silent;
    QVERIFY(connectFrom(silent, _server->port(), kLoopback));
    QSignalSpy gone(&silent, &QTcpSocket::disconnected);
    QVERIFY(gone.wait(10000));
    // One that stops halfway through its head is closed as well.
    QTcpSocket half;
    QVERIFY(connectFrom(half, _server->port(), kLoopback));
    half.write("GET /health HTTP/1.1\r\nHost: 127.");
    QSignalSpy halfGone(&half, &QTcpSocket::disconnected);
    QVERIFY(halfGone.wait(10000));
}

// An answer the server holds back (a test delay) is no idleness, and a WebSocket is not an idle
// HTTP connection.
void TestDevServerLimits::heldAnswerAndWebSocketOutliveTheIdleTime() {
    _server->call("POST", QStringLiteral("/_test/connections"), Json{{"idleMs", 300}});
    _server->delay("GET", "/health", 1500);
    QTcpSocket socket;
    QVERIFY(connectFrom(socket, _server->port(), kLoopback));
    socket.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QCOMPARE(readReply(socket).status, 200);

    QWebSocket ws;
    QSignalSpy connected(&ws, &QWebSocket::connected);
    ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(_server->port())));
    QVERIFY(connected.wait(10000));
    QSignalSpy disconnected(&ws, &QWebSocket::disconnected);
    // Three idle times pass with nothing sent.
    QVERIFY(!disconnected.wait(1000));
    QCOMPARE(ws.state(), QAbstractSocket::ConnectedState);
}

QTEST_GUILESS_MAIN(TestDevServerLimits)
#include "tst_devserver_limits.moc"
