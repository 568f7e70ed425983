/*
 * Sends one method call over a local socket as hex inside a JSON line, then decodes the hex in the
 * line that comes back. Connecting and waiting for the reply share one deadline, so slow
 * connecting shortens the wait. A missing socket, a dropped connection or a malformed line becomes
 * an error reply.
 */
#include "tests/support/app_hook.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

#include <nlohmann/json.hpp>

namespace zorv::test {

codec::Reply callAppThroughHook(const QString& hookPath, const std::string& method,
                                int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(hookPath);
        if (socket.waitForConnected(500))
            break;
        // Tested only after a failed try, so even a timeout of 0 gets one attempt.
        if (deadline.hasExpired())
            return codec::Reply::error("NO_HOOK", "The test hook did not answer.");
        QThread::msleep(20);
    }
    const auto bytes = codec::encodeMethodCall(method, nullptr);
    const QByteArray hex =
        QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toHex();
    const nlohmann::ordered_json line = {{"to", "app"}, {"call", hex.toStdString()}};
    socket.write(QByteArray::fromStdString(line.dump()) + '\n');
    socket.flush();
    while (!socket.canReadLine()) {
        // A dropped connection ends the wait early, but a complete line already buffered is still
        // read.
        if (deadline.hasExpired() || socket.state() != QLocalSocket::ConnectedState)
            return codec::Reply::error("BAD_REPLY", "No reply from the test hook.");
        socket.waitForReadyRead(100);
    }
    // With exceptions off, bad JSON gives a discarded value, which fails is_object() below.
    const auto answer =
        nlohmann::ordered_json::parse(socket.readLine().toStdString(), nullptr, false);
    if (!answer.is_object() || !answer.contains("reply") || !answer["reply"].is_string())
        return codec::Reply::error("BAD_REPLY", "The test hook's line is not a reply.");
    const QByteArray reply =
        QByteArray::fromHex(QByteArray::fromStdString(answer["reply"].get<std::string>()));
    return codec::decodeReply(std::span(reinterpret_cast<const std::uint8_t*>(reply.constData()),
                                        std::size_t(reply.size())));
}

}  // namespace zorv::test
