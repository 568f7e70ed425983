// The file channel's frames as the other party may send them: the receiver's binary slices and
// its "done" text, and the sender's acknowledgements, in any order, size and shape. The
// receiver writes to memory; a transfer must end verified, failed or still waiting, never
// store more than the announced size or crash.
//
// Input: a first byte picks the announced size (0..255 KiB in 1 KiB steps, plus the low
// bits), then records of [kind byte][2-byte length][bytes]: kind even is a binary message to
// the receiver, kind odd a text message (to the receiver, or with kind & 2 to the sender).
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <QCoreApplication>

#include "app/async.h"
#include "app/file_store_native.h"
#include "app/file_transfer.h"

using namespace zorv;

namespace {

class MemoryPort : public FilePort {
public:
    QCoro::Task<void> opened() override { co_return; }
    void sendText(const std::string&) override {}
    QCoro::Task<void> sendBinary(QByteArray) override {
        if (_closed)
            throw std::runtime_error(kFileChannelClosed);
        co_return;
    }
    void close() override { _closed = true; }
    bool isClosed() const override { return _closed; }

private:
    bool _closed = false;
};

class FuzzIncoming : public IncomingFile {
public:
    explicit FuzzIncoming(std::int64_t size) : _size(size) {}
    QCoro::Task<void> write(QByteArray bytes) override {
        _stored += bytes.size();
        // The receiver must never hand over more than the announced size.
        if (_stored > _size)
            __builtin_trap();
        co_return;
    }
    QCoro::Task<void> commit() override { co_return; }
    QCoro::Task<void> discard() override {
        _stored = 0;
        co_return;
    }
    bool needsSaveStep() const override { return false; }
    QCoro::Task<bool> save() override { co_return true; }
    std::optional<std::string> savedPath() const override { return std::nullopt; }

private:
    std::int64_t _size;
    std::int64_t _stored = 0;
};

class MemoryChunks : public ChunkStream {
public:
    explicit MemoryChunks(std::int64_t size) : _left(size) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (_left <= 0)
            co_return std::nullopt;
        const qsizetype n = qsizetype(std::min<std::int64_t>(_left, 65536));
        _left -= n;
        co_return QByteArray(n, 'z');
    }

private:
    std::int64_t _left;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);
    // Every refused frame logs a line; the run needs none of them.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::int64_t announced = std::int64_t(data[0]) * 1024 + (data[0] & 7);
    auto receiverPort = std::make_shared<MemoryPort>();
    auto senderPort = std::make_shared<MemoryPort>();
    {
        auto sink = std::make_shared<FuzzIncoming>(announced);
        FileReceiver receiver(announced, sink, receiverPort, {});

        OutgoingFile file;
        file.name = "fuzz.bin";
        file.size = announced;
        file.open = [announced]() -> std::unique_ptr<ChunkStream> {
            return std::make_unique<MemoryChunks>(announced);
        };
        FileSender sender(std::move(file), senderPort, [](std::int64_t) {});
        async::spawn(sender.run(), "fuzz sender");

        std::size_t at = 1;
        while (at + 3 <= size) {
            const std::uint8_t kind = data[at];
            const std::size_t length = std::size_t(data[at + 1]) | std::size_t(data[at + 2]) << 8;
            at += 3;
            const std::size_t take = std::min(length, size - at);
            const QByteArray bytes(reinterpret_cast<const char*>(data + at), qsizetype(take));
            at += take;
            if ((kind & 1) == 0) {
                if (receiverPort->onBinary)
                    receiverPort->onBinary(bytes);
            } else if (kind & 2) {
                if (senderPort->onText)
                    senderPort->onText(bytes.toStdString());
            } else if (receiverPort->onText) {
                receiverPort->onText(bytes.toStdString());
            }
            QCoreApplication::processEvents();
        }
        sender.stop();
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return 0;
}
