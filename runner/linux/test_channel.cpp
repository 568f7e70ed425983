/*
 * Lets local clients inject calls into the host channel and watch the program's own calls, as
 * lines of JSON over a local socket. onConnection() parses each line and either adds the socket to
 * the watchers or sends the decoded call from the opposite end, writing the reply back when it
 * comes. Calls the program sends through the tap go to showToWatchers() first and then on to the
 * real end. Sockets can vanish at any time, so watchers and pending replies hold them through
 * QPointer.
 */
#include "runner/linux/test_channel.h"

#include <QLocalSocket>
#include <QPointer>
#include <nlohmann/json.hpp>

#include "common/messenger.h"

namespace zorv::runner {

namespace {

constexpr qint64 kMaxLineBytes = 4 * 1024 * 1024;

// Handed to the socket at once: a reply the program sends just before it quits (an answer to
// "agent.exit") must not stay in a buffer the event loop never writes out.
void writeLine(QLocalSocket* socket, const nlohmann::ordered_json& line) {
    // A reply can come after its client has left; the pointer is then null or the socket
    // unconnected, and the line is dropped.
    if (socket && socket->state() == QLocalSocket::ConnectedState) {
        socket->write(QByteArray::fromStdString(line.dump()) + '\n');
        socket->flush();
    }
}

}  // namespace

class TestChannel::Tap : public BinaryMessenger {
public:
    Tap(TestChannel& owner, BinaryMessenger& inner) : _owner(owner), _inner(inner) {}
    void send(const std::string& channel, MessageBytes message, ReplyCallback onReply) override {
        if (channel == kHostChannel) {
            // Must come before the forwarding below, which moves the message away.
            _owner.showToWatchers(message);
        }
        _inner.send(channel, std::move(message), std::move(onReply));
    }
    void setHandler(const std::string& channel, MessageHandler handler) override {
        _inner.setHandler(channel, std::move(handler));
    }

private:
    TestChannel& _owner;
    BinaryMessenger& _inner;
};

TestChannel::TestChannel(BinaryMessenger& programEnd, BinaryMessenger& appEnd, QObject* parent)
    : QObject(parent),
      _tap(std::make_unique<Tap>(*this, programEnd)),
      _programEnd(programEnd),
      _appEnd(appEnd) {
    // Limits the socket to the same user; it has to be set before listen() to take effect.
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &TestChannel::onConnection);
}

bool TestChannel::listen(const QString& path) {
    // On Unix the socket file of a crashed process stays behind, and listen() would fail on it.
    QLocalServer::removeServer(path);
    return _server.listen(path);
}

// Defined here, where Tap is a complete type, because the unique_ptr needs that to delete it.
TestChannel::~TestChannel() = default;

BinaryMessenger& TestChannel::tap() {
    return *_tap;
}

void TestChannel::showToWatchers(const MessageBytes& call) {
    const QByteArray hex =
        QByteArray(reinterpret_cast<const char*>(call.data()), static_cast<qsizetype>(call.size()))
            .toHex();
    // Sockets deleted since the last call have turned into null pointers; they are dropped so the
    // list does not keep them.
    _watchers.removeAll(nullptr);
    for (const QPointer<QLocalSocket>& watcher : _watchers) {
        writeLine(watcher.data(), {{"toApp", hex.toStdString()}});
    }
}

void TestChannel::onConnection() {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Data may arrive as part of a line or as several lines; an unfinished line stays in
            // the socket's buffer until its newline comes.
            while (socket->canReadLine()) {
                const QByteArray text = socket->readLine(kMaxLineBytes).trimmed();
                if (text.isEmpty()) {
                    continue;
                }
                const auto line = nlohmann::ordered_json::parse(text.constData(), nullptr, false);
                if (const auto watch = line.is_object() ? line.find("watch") : line.end();
                    watch != line.end() && *watch == true) {
                    _watchers.append(QPointer<QLocalSocket>(socket));
                    writeLine(socket, {{"watching", true}});
                    continue;
                }
                const auto to = line.is_object() ? line.find("to") : line.end();
                const auto call = line.is_object() ? line.find("call") : line.end();
                if (!line.is_object() || to == line.end() || call == line.end() ||
                    !to->is_string() || !call->is_string()) {
                    writeLine(socket, {{"error", "expected {\"to\", \"call\"}"}});
                    continue;
                }
                // The hex text "0a1b", for example, becomes the two bytes 0x0a and 0x1b.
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
                // The reply callback captures only this guarded pointer, neither the raw socket
                // nor `this`, so it may run after either is gone.
                QPointer<QLocalSocket> target(socket);
                from->send(kHostChannel, std::move(message), [target](MessageBytes reply) {
                    const QByteArray hex = QByteArray(reinterpret_cast<const char*>(reply.data()),
                                                      static_cast<qsizetype>(reply.size()))
                                               .toHex();
                    writeLine(target.data(), {{"reply", hex.toStdString()}});
                });
            }
            // What remains here has no newline yet; past 4 MiB the client is cut off so that the
            // buffer cannot grow without end.
            if (socket->bytesAvailable() > kMaxLineBytes) {
                socket->abort();
            }
        });
    }
}

}  // namespace zorv::runner
