// Two FilePorts joined in memory: what one sends, the other receives later on the event loop,
// in order. Tests can also read the messages one side sent and speak for a side by hand.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <coroutine>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/file_transfer.h"

namespace zorv::test {

// Passes messages between two in-process ports through the application's event queue. A send
// updates the sender's records and queues a call to the peer's handler, so nothing arrives inside
// the send itself and tests need a running event loop. close() shuts its own side at once but
// queues the news for the peer, which therefore still gets the messages sent before it. Messages
// on their way to a side that has closed are dropped.
class MemoryPort : public FilePort, public std::enable_shared_from_this<MemoryPort> {
public:
    using Message = std::variant<QByteArray, std::string>;

    // The ends refer to each other weakly, so they form no ownership cycle. The caller must hold
    // both: once one is gone, messages to it vanish without an error.
    static std::pair<std::shared_ptr<MemoryPort>, std::shared_ptr<MemoryPort>> pair() {
        auto a = std::make_shared<MemoryPort>();
        auto b = std::make_shared<MemoryPort>();
        a->_peer = b;
        b->_peer = a;
        a->_open.succeed();
        b->_open.succeed();
        return {a, b};
    }

    QCoro::Task<void> opened() override { return _open.wait(); }
    void sendText(const std::string& text) override {
        if (_closed)
            return;
        sentTexts.push_back(text);
        deliver(Message(text));
    }
    QCoro::Task<void> sendBinary(QByteArray bytes) override {
        if (_closed)
            throw std::runtime_error(kFileChannelClosed);
        // Counted before delivery, so the totals include messages that the peer later drops.
        sentBinaryBytes += bytes.size();
        ++sentBinaryMessages;
        maxBinaryMessage = std::max<qsizetype>(maxBinaryMessage, bytes.size());
        // A deep copy: the sender hands out views on its own chunk.
        deliver(Message(QByteArray(bytes.constData(), bytes.size())));
        // Lets the event loop run between messages, as a real channel's queue does.
        co_await Yield();
        // The port can be closed during the yield. The call then throws although its message is
        // already queued and counted.
        if (_closed)
            throw std::runtime_error(kFileChannelClosed);
    }
    void close() override {
        if (_closed)
            return;
        _closed = true;
        if (auto peer = _peer.lock())
            post([peer] { peer->peerClosed(); });
    }
    bool isClosed() const override { return _closed; }

    std::vector<std::string> sentTexts;
    std::int64_t sentBinaryBytes = 0;
    int sentBinaryMessages = 0;
    qsizetype maxBinaryMessage = 0;
    int closedReports = 0;

private:
    class Yield {
    public:
        Yield() = default;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            // Queued after the message itself, so the peer handles the message before the sender
            // continues.
            post([h] { h.resume(); });
        }
        void await_resume() const noexcept {}
    };
    static void post(std::function<void()> task) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                  Qt::QueuedConnection);
    }
    void deliver(Message message) {
        std::weak_ptr<MemoryPort> to = _peer;
        post([to, message = std::move(message)] {
            auto peer = to.lock();
            if (!peer || peer->_closed)
                return;
            if (const auto* bytes = std::get_if<QByteArray>(&message)) {
                // The handler is copied before the call, so it may replace or clear onBinary while
                // it runs.
                if (auto h = peer->onBinary)
                    h(*bytes);
            } else if (auto h = peer->onText) {
                h(std::get<std::string>(message));
            }
        });
    }
    // Runs only for a close by the other side, and does nothing if this side closed first;
    // closedReports thus never exceeds one.
    void peerClosed() {
        if (_closed)
            return;
        _closed = true;
        ++closedReports;
        if (auto h = onClosed)
            h();
    }

    std::weak_ptr<MemoryPort> _peer;
    Completion _open;
    bool _closed = false;
};

}  // namespace zorv::test
