#include "runner/linux/test_channel.h"

#include <QLocalSocket>
#include <QPointer>
#include <nlohmann/json.hpp>

#include "common/messenger.h"

namespace zorv::runner {

namespace {

constexpr qint64 kMaxLineBytes = 4 * 1024 * 1024;

void writeLine(QLocalSocket* socket, const nlohmann::ordered_json& line) {
    if (socket && socket->state() == QLocalSocket::ConnectedState) {
        socket->write(QByteArray::fromStdString(line.dump()) + '\n');
    }
}

}  // namespace

TestChannel::TestChannel(BinaryMessenger& programEnd, BinaryMessenger& appEnd, QObject* parent)
    : QObject(parent), _programEnd(programEnd), _appEnd(appEnd) {
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &TestChannel::onConnection);
}

bool TestChannel::listen(const QString& path) {
    QLocalServer::removeServer(path);
    return _server.listen(path);
}

void TestChannel::onConnection() {
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                const QByteArray text = socket->readLine(kMaxLineBytes).trimmed();
                if (text.isEmpty()) {
                    continue;
                }
                const auto line = nlohmann::ordered_json::parse(text.constData(), nullptr, false);
                const auto to = line.is_object() ? line.find("to") : line.end();
                const auto call = line.is_object() ? line.find("call") : line.end();
                if (!line.is_object() || to == line.end() || call == line.end() ||
                    !to->is_string() || !call->is_string()) {
                    writeLine(socket, {{"error", "expected {\"to\", \"call\"}"}});
                    continue;
                }
                const QByteArray bytes =
                    QByteArray::fromHex(QByteArray::fromStdString(call->get<std::string>()));
                MessageBytes message(bytes.begin(), bytes.end());
                BinaryMessenger* from = nullptr;
                if (*to == "program") {
                    from = &_appEnd;
                } else if (*to == "app") {
                    from = &_programEnd;
                } else {
                    writeLine(socket, {{"error", "\"to\" must be \"program\" or \"app\""}});
                    continue;
                }
                QPointer<QLocalSocket> target(socket);
                from->send(kHostChannel, std::move(message), [target](MessageBytes reply) {
                    const QByteArray hex = QByteArray(reinterpret_cast<const char*>(reply.data()),
                                                      static_cast<qsizetype>(reply.size()))
                                               .toHex();
                    writeLine(target.data(), {{"reply", hex.toStdString()}});
                });
            }
            if (socket->bytesAvailable() > kMaxLineBytes) {
                socket->abort();
            }
        });
    }
}

}  // namespace zorv::runner
