// HTTP/1.1 over a plain socket, as a guesser or a careless client sends it: from any loopback
// source address (every 127.x.y.z is this machine's), with any head or body, one request per
// connection.
#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

#include <nlohmann/json.hpp>

#include <string>

namespace zorv::test {

struct RawReply {
    int status = 0;  // 0 when the server gave no answer
    QByteArray head;
    QByteArray body;
    nlohmann::ordered_json json() const {
        return nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, false);
    }
    std::string code() const {
        const auto parsed = json();
        return parsed.is_object() ? parsed.value("code", std::string()) : std::string();
    }
};

// The n-th of many source addresses, never 127.0.0.1 itself.
inline QHostAddress rotatingSource(int n) {
    return QHostAddress(QStringLiteral("127.%1.%2.%3")
                            .arg(1 + (n / 62500) % 250)
                            .arg((n / 250) % 250)
                            .arg(1 + n % 250));
}

// Reads one answer (head and Content-Length body) within `ms`.
inline RawReply readReply(QTcpSocket& socket, int ms = 20000) {
    RawReply reply;
    QByteArray in;
    QElapsedTimer timer;
    timer.start();
    qsizetype headEnd = -1;
    qint64 length = -1;
    while (timer.elapsed() < ms) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(200)) {
            if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
                break;
            continue;
        }
        in += socket.readAll();
        if (headEnd < 0 && (headEnd = in.indexOf("\r\n\r\n")) >= 0) {
            reply.head = in.left(headEnd);
            const QList<QByteArray> lines = reply.head.split('\n');
            reply.status = lines.value(0).split(' ').value(1).toInt();
            length = 0;
            for (const QByteArray& line : lines)
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
        }
        if (headEnd >= 0 && in.size() - (headEnd + 4) >= length) {
            reply.body = in.mid(headEnd + 4, length);
            return reply;
        }
    }
    reply.status = headEnd >= 0 ? reply.status : 0;
    return reply;
}

// Connects from `source` to the server on 127.0.0.1:port.
inline bool connectFrom(QTcpSocket& socket, quint16 port, const QHostAddress& source) {
    if (!socket.bind(source, 0))
        return false;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(10000);
}

// One request from `source`; the body as JSON when not null.
inline RawReply rawCall(quint16 port, const QHostAddress& source, const QByteArray& method,
                        const std::string& path, const nlohmann::ordered_json& body = nullptr,
                        const std::string& bearer = {}) {
    QTcpSocket socket;
    if (!connectFrom(socket, port, source))
        return {};
    const QByteArray payload = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
    QByteArray request = method + ' ' + QByteArray::fromStdString(path) + " HTTP/1.1\r\n" +
                         "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    if (!bearer.empty())
        request += "Authorization: Bearer " + QByteArray::fromStdString(bearer) + "\r\n";
    if (!payload.isEmpty())
        request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload;
    socket.write(request);
    if (!socket.waitForBytesWritten(10000))
        return {};
    return readReply(socket);
}

}  // namespace zorv::test
