// One file (or one clipboard item) over a data channel of its own: the port that wraps the
// channel, the sending and receiving engines with their 8 MiB window and end-to-end SHA-256
// check, the file source `OutgoingFile` and the session's transfer row `Transfer`.
//
// Channel protocol: the receiver says {"ack":0} once bound, the sender streams the bytes as
// binary messages of 1 to 65536 bytes, the receiver acknowledges every further MiB written with
// {"ack":N}, and the sender ends with {"done":"<sha-256 hex>"}. Names, sizes, refusals and
// receipts travel on the session's control channel, never here.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async.h"
#include "app/clock.h"

namespace zorv {

namespace webrtc {
class DataChannel;
}

class IncomingFile;  // app/file_store_native.h

// A one-shot result that any number of coroutines can await: pending, then done or failed with
// a text. Safe to destroy while others wait; they then stay suspended only if nothing else
// resumes them, so owners settle it before they die.
class Completion {
public:
    Completion();
    bool pending() const;
    bool failed() const;
    void succeed();
    void fail(std::string message);
    // Completes at once when settled; throws std::runtime_error with the text when failed.
    QCoro::Task<void> wait() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

// A source's bytes, chunk by chunk.
class ChunkStream {
public:
    virtual ~ChunkStream() = default;
    // The next chunk (of any size), or nothing at the end. Fails with the source's error.
    virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
    // The consumer stops before the end.
    virtual void cancel() {}
};

// A file source. `open` gives a fresh stream from the first byte each time; checks of the
// file itself may run in the stream's first `next`.
struct OutgoingFile {
    std::string name;
    std::int64_t size = 0;
    std::function<std::unique_ptr<ChunkStream>()> open;
    // Called once by the owner when the source is no longer needed; may be empty.
    std::function<void()> onFinished;

    // A clipboard image: "clipboard.png", the bytes as one chunk.
    static OutgoingFile bytes(QByteArray bytes);
};

// One duplex message port. The engine that uses it sets the callbacks.
class FilePort {
public:
    virtual ~FilePort() = default;

    std::function<void(const QByteArray&)> onBinary;
    std::function<void(const std::string&)> onText;
    std::function<void()> onClosed;

    // Completes when the port can carry messages; fails with "The file channel closed.".
    virtual QCoro::Task<void> opened() = 0;
    virtual void sendText(const std::string& text) = 0;
    // Hands one message to the channel and completes when the channel has taken it (its queue
    // is below the high mark again); fails with "The file channel closed.".
    virtual QCoro::Task<void> sendBinary(QByteArray bytes) = 0;
    virtual void close() = 0;
    virtual bool isClosed() const = 0;
};

inline constexpr const char* kFileChannelClosed = "The file channel closed.";

// A FilePort over one WebRTC data channel, created here or announced by the peer.
class ChannelFilePort : public FilePort {
public:
    // The channel's queue is kept below this many bytes; a send waits for it to drain.
    static constexpr std::uint64_t kHighWater = 4 * 1024 * 1024;
    static constexpr std::uint64_t kLowWater = 1024 * 1024;

    explicit ChannelFilePort(webrtc::DataChannel* channel);
    ~ChannelFilePort() override;

    QCoro::Task<void> opened() override;
    void sendText(const std::string& text) override;
    QCoro::Task<void> sendBinary(QByteArray bytes) override;
    // Closes the channel; this side then never hears `onClosed`.
    void close() override;
    bool isClosed() const override { return _closed; }
    webrtc::DataChannel* channel() const;

private:
    void channelClosed();
    void wakeSender();

    QPointer<webrtc::DataChannel> _channel;
    Completion _opened;
    std::optional<Completion> _drained;
    bool _closed = false;
    QObject _context;  // owns the channel connections: they end with the port
};

// Incremental SHA-256.
class RunningHash {
public:
    RunningHash();
    ~RunningHash();
    RunningHash(const RunningHash&) = delete;
    RunningHash& operator=(const RunningHash&) = delete;
    void add(const char* data, std::size_t size);
    void add(const QByteArray& bytes) { add(bytes.constData(), std::size_t(bytes.size())); }
    // 64 lower-case hexadecimal characters; at most once.
    std::string finish();

private:
    struct Ctx;
    std::unique_ptr<Ctx> _ctx;
};

// Sends one OutgoingFile over one port.
class FileSender {
public:
    static constexpr std::int64_t kWindowBytes = 8 * 1024 * 1024;
    static constexpr std::int64_t kSliceBytes = 65536;

    // Takes over the port's `onText` for the acknowledgements.
    FileSender(OutgoingFile file, std::shared_ptr<FilePort> port,
               std::function<void(std::int64_t)> onAcked);
    ~FileSender();
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    // Completes with the digest after the done message, or fails ("The transfer stopped.",
    // "The file changed while it was being sent.", the channel's or the source's error). Runs
    // once. The sender may be destroyed while it runs; the run then fails.
    QCoro::Task<std::string> run();
    // The port's text handler.
    void text(const std::string& text);
    // Makes a running `run` fail soon.
    void stop();

    std::int64_t sent() const { return _sent; }
    std::int64_t acked() const { return _acked; }
    const OutgoingFile& file() const { return _file; }

private:
    void wake();

    OutgoingFile _file;
    std::shared_ptr<FilePort> _port;
    std::function<void(std::int64_t)> _onAcked;
    std::int64_t _sent = 0;
    std::int64_t _acked = 0;
    bool _stopped = false;
    std::optional<Completion> _waiter;
    async::Guard _guard;
};

// Receives one file into one IncomingFile; starts at construction.
class FileReceiver {
public:
    static constexpr std::int64_t kAckEveryBytes = 1024 * 1024;

    struct Callbacks {
        std::function<void(std::int64_t written)> onWritten;
        std::function<void(const std::string& digest)> onVerified;
        std::function<void()> onStored;
        // "integrity" or "disk".
        std::function<void(const std::string& reason)> onFailed;
    };

    // Takes over the port's `onBinary` and `onText` and says {"ack":0}. A callback may destroy
    // the receiver.
    FileReceiver(std::int64_t size, std::shared_ptr<IncomingFile> sink,
                 std::shared_ptr<FilePort> port, Callbacks callbacks);
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // Later messages are ignored and queued writes skipped.
    void stop() { _finished = true; }

    std::int64_t received() const { return _received; }
    std::int64_t written() const { return _written; }
    bool finished() const { return _finished; }

private:
    struct Step {
        QByteArray bytes;
        std::optional<std::string> done;
    };
    void bytes(const QByteArray& bytes);
    void text(const std::string& text);
    void fail(const std::string& reason);
    QCoro::Task<void> drain();

    std::int64_t _size;
    std::shared_ptr<IncomingFile> _sink;
    std::shared_ptr<FilePort> _port;
    Callbacks _callbacks;
    RunningHash _hash;
    std::int64_t _received = 0;
    std::int64_t _written = 0;
    std::int64_t _lastAck = 0;
    bool _finished = false;
    // The serial chain: writes and the done check, in arrival order.
    std::vector<Step> _steps;
    bool _draining = false;
    async::Guard _guard;
};

// One row of the session's file transfers (the session owns and moves it).
struct Transfer {
    std::string id;  // 32 lower-case hexadecimal characters
    std::string name;
    std::int64_t size = 0;
    bool incoming = false;
    std::string state;  // "offered", "receiving", ... (the session's state words)
    std::int64_t bytesDone = 0;
    std::unique_ptr<ClockTimer> timer;
    std::optional<std::string> sha256;
    std::optional<OutgoingFile> source;
    std::shared_ptr<IncomingFile> sink;
    std::unique_ptr<FileSender> sender;
    std::unique_ptr<FileReceiver> receiver;
    std::shared_ptr<FilePort> port;
    std::optional<double> rate;  // smoothed bytes per second
    std::optional<std::int64_t> sampleAt;
    std::int64_t sampleBytes = 0;

    // Records progress; the rate takes samples at least a second apart.
    void advance(std::int64_t count);
    // Whole seconds left, or nothing without a positive rate.
    std::optional<std::int64_t> timeLeft() const;
};

}  // namespace zorv
