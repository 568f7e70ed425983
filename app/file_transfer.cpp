/*
 * Moves one file over a message port, from a chunked source on one side to a storage sink on the
 * other, hashing the bytes at both ends. FileSender::run cuts the source into slices, holds back
 * when too many bytes are unacknowledged, and ends with its digest. FileReceiver queues arriving
 * messages as steps, and one drain coroutine writes them in order, acknowledges progress and
 * compares digests before the commit. ChannelFilePort turns the data channel's signals into
 * callbacks and awaitable results. Completion is the one-shot event behind the waits on the port
 * and the window. It resumes waiters inside the settling call, so code after such a call, a
 * callback or a co_await checks that its object still exists.
 */
#include "app/file_transfer.h"

#include <QTimer>

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "app/file_store_native.h"
#include "common/json.h"
#include "webrtc/data_channel.h"

namespace zorv {

namespace {

constexpr const char* kTransferStopped = "The transfer stopped.";
constexpr const char* kFileChanged = "The file changed while it was being sent.";

}  // namespace

// ---- Completion ----

struct Completion::State {
    enum class Status { Pending, Done, Failed };
    Status status = Status::Pending;
    std::string error;
    std::vector<std::coroutine_handle<>> waiters;

    // The first result wins: a second settle returns without touching status or error. Waiters run
    // synchronously inside this call, so the caller's own object may be gone when it returns.
    void settle(Status to, std::string message) {
        if (status != Status::Pending)
            return;
        // Status and error are set before the loop, because each resumed waiter reads them at once
        // in awaitCompletion.
        status = to;
        error = std::move(message);
        // One at a time: a resumed waiter may end another waiter's frame, which then leaves
        // the list through its awaiter's destructor.
        while (!waiters.empty()) {
            auto h = waiters.front();
            // The handle leaves the list before it is resumed; the resumed coroutine may finish
            // and free its frame, and a handle left behind would dangle.
            waiters.erase(waiters.begin());
            h.resume();
        }
    }
};

namespace {

// Ties a suspended coroutine to the waiter list. Destroying a suspended frame destroys this object
// too, and its destructor then takes the handle off the list so settle never resumes a dead frame.
class CompletionAwaiter {
public:
    explicit CompletionAwaiter(std::shared_ptr<Completion::State> state)
        : _state(std::move(state)) {}
    CompletionAwaiter(CompletionAwaiter&& other) noexcept
        : _state(std::move(other._state)), _handle(std::exchange(other._handle, {})) {}
    CompletionAwaiter& operator=(CompletionAwaiter&&) = delete;
    ~CompletionAwaiter() {
        // Nothing to remove if this awaiter was moved from, never suspended, or already resumed
        // (await_resume clears the handle).
        if (!_state || !_handle)
            return;
        auto& w = _state->waiters;
        w.erase(std::remove(w.begin(), w.end(), _handle), w.end());
    }
    bool await_ready() const noexcept {
        return _state->status != Completion::State::Status::Pending;
    }
    void await_suspend(std::coroutine_handle<> h) {
        _handle = h;
        _state->waiters.push_back(h);
    }
    void await_resume() noexcept { _handle = {}; }

private:
    std::shared_ptr<Completion::State> _state;
    std::coroutine_handle<> _handle;
};

// Takes the state by value so that the coroutine frame shares ownership: the Completion object may
// be destroyed while this wait is suspended.
QCoro::Task<void> awaitCompletion(std::shared_ptr<Completion::State> state) {
    if (state->status == Completion::State::Status::Pending) {
        co_await CompletionAwaiter(state);
    }
    if (state->status == Completion::State::Status::Failed)
        throw std::runtime_error(state->error);
}

}  // namespace

Completion::Completion() : _state(std::make_shared<State>()) {}

bool Completion::pending() const {
    return _state->status == State::Status::Pending;
}

bool Completion::failed() const {
    return _state->status == State::Status::Failed;
}

void Completion::succeed() {
    auto keep = _state;  // a waiter may destroy this Completion
    keep->settle(State::Status::Done, {});
}

void Completion::fail(std::string message) {
    auto keep = _state;
    keep->settle(State::Status::Failed, std::move(message));
}

QCoro::Task<void> Completion::wait() const {
    return awaitCompletion(_state);
}

// ---- OutgoingFile ----

namespace {

// Gives the whole array as a single chunk, then the end. An empty array still yields one empty
// chunk first, which the sender's slicing loop passes over.
class WholeBytes : public ChunkStream {
public:
    explicit WholeBytes(QByteArray bytes) : _bytes(std::move(bytes)) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (_given)
            co_return std::nullopt;
        _given = true;
        QByteArray bytes = _bytes;  // g++ 12 moves from a member named in co_return
        co_return bytes;
    }

private:
    QByteArray _bytes;
    bool _given = false;
};

}  // namespace

OutgoingFile OutgoingFile::bytes(QByteArray bytes) {
    OutgoingFile file;
    file.name = "clipboard.png";
    file.size = bytes.size();
    // The lambda keeps its own copy of the array, so each call starts a new stream from the first
    // byte.
    file.open = [bytes]() -> std::unique_ptr<ChunkStream> {
        return std::make_unique<WholeBytes>(bytes);
    };
    return file;
}

// ---- ChannelFilePort ----

ChannelFilePort::ChannelFilePort(webrtc::DataChannel* channel) : _channel(channel) {
    using webrtc::DataChannel;
    // Without a channel the port is born failed and closed: opened() throws, sends do nothing or
    // throw, and onClosed is not called.
    if (channel == nullptr) {
        _opened.fail(kFileChannelClosed);
        _closed = true;
        return;
    }
    QObject::connect(channel, &DataChannel::binaryMessage, &_context,
                     [this](const QByteArray& bytes) {
                         // A message proves that the channel is open, so it settles the wait even
                         // if it is handled before the `opened` signal.
                         if (_opened.pending())
                             _opened.succeed();
                         // Calls a copy of the callback, since the handler may replace onBinary or
                         // destroy the port while it runs.
                         if (auto handler = onBinary)
                             handler(bytes);
                     });
    QObject::connect(channel, &DataChannel::textMessage, &_context, [this](const QString& text) {
        if (_opened.pending())
            _opened.succeed();
        if (auto handler = onText)
            handler(text.toStdString());
    });
    QObject::connect(channel, &DataChannel::opened, &_context, [this] {
        if (_opened.pending())
            _opened.succeed();
    });
    QObject::connect(channel, &DataChannel::closed, &_context, [this] { channelClosed(); });
    QObject::connect(channel, &DataChannel::bufferedAmountLow, &_context, [this] { wakeSender(); });
    // A send that waits above kHighWater is woken by bufferedAmountLow at this lower mark, so it
    // does not stop and start around a single threshold.
    channel->setBufferedAmountLowThreshold(kLowWater);
    // The channel may have changed state before the connections above were made, so its present
    // state is read here as well as its later signals.
    switch (channel->state()) {
        case DataChannel::State::Open:
            _opened.succeed();
            break;
        case DataChannel::State::Closing:
        case DataChannel::State::Closed:
            // It will never carry a message, and its `closed` may already be gone: fail now,
            // and report the closing once the user of the port has set its callbacks.
            _opened.fail(kFileChannelClosed);
            // Runs from the event loop, after the constructor's caller has had its turn. Using
            // _context as the receiver drops the call if the port dies first.
            QTimer::singleShot(0, &_context, [this] { channelClosed(); });
            break;
        default:
            break;
    }
}

ChannelFilePort::~ChannelFilePort() {
    // Callbacks are cleared and _closed set before the channel closes, so a `closed` signal raised
    // during close() cannot reach a user of a dying port.
    onBinary = nullptr;
    onText = nullptr;
    onClosed = nullptr;
    _closed = true;
    if (_channel)
        _channel->close();
    // Anyone still waiting learns that the port is gone.
    if (_opened.pending())
        _opened.fail(kFileChannelClosed);
    if (_drained)
        std::exchange(_drained, std::nullopt)->fail(kFileChannelClosed);
}

webrtc::DataChannel* ChannelFilePort::channel() const {
    return _channel;
}

// Settles both kinds of wait first, then reports the closing once. _closed guards against a repeat
// and against reporting a closing this side began with close().
void ChannelFilePort::channelClosed() {
    if (_opened.pending())
        _opened.fail(kFileChannelClosed);
    wakeSender();
    if (_closed)
        return;
    _closed = true;
    if (auto handler = onClosed)
        handler();
}

void ChannelFilePort::wakeSender() {
    // The member is emptied before succeed(), because a resumed sendBinary may find the queue
    // still too full and put a new Completion there at once.
    if (_drained)
        std::exchange(_drained, std::nullopt)->succeed();
}

QCoro::Task<void> ChannelFilePort::opened() {
    return _opened.wait();
}

void ChannelFilePort::sendText(const std::string& text) {
    if (_channel && !_closed)
        _channel->sendText(QString::fromStdString(text));
}

// The bytes are handed to the channel first and the wait comes afterwards, so the queue can pass
// kHighWater by the message just added. With 4 MiB queued exactly there is no wait; one byte more
// suspends until the queue drains or the port closes.
QCoro::Task<void> ChannelFilePort::sendBinary(QByteArray bytes) {
    // Watches _context, which dies with the port. After a wait, `alive` must be tested before any
    // member is read.
    QPointer<QObject> alive(&_context);
    if (_closed || !_channel || !_channel->sendBinary(bytes))
        throw std::runtime_error(kFileChannelClosed);
    while (alive && !_closed && _channel && _channel->state() == webrtc::DataChannel::State::Open &&
           _channel->bufferedAmount() > kHighWater) {
        if (!_drained)
            _drained.emplace();
        // A copy shares the same state and stays valid when wakeSender empties the member; several
        // waiting sends can share one Completion.
        Completion drained = *_drained;
        co_await drained.wait();
    }
    if (!alive || _closed || !_channel || _channel->state() != webrtc::DataChannel::State::Open)
        throw std::runtime_error(kFileChannelClosed);
}

// _closed is set first so that the resulting `closed` signal is not reported, and a send waiting
// for the queue is then woken to fail.
void ChannelFilePort::close() {
    _closed = true;
    if (_channel)
        _channel->close();
    wakeSender();
}

// ---- RunningHash ----

struct RunningHash::Ctx {
    EVP_MD_CTX* md = nullptr;
    bool finished = false;
};

RunningHash::RunningHash() : _ctx(std::make_unique<Ctx>()) {}

RunningHash::~RunningHash() {
    if (_ctx->md != nullptr)
        EVP_MD_CTX_free(_ctx->md);
}

// Creates the digest context on first use. Input after finish() is ignored, as the digest has
// already been taken.
void RunningHash::add(const char* data, std::size_t size) {
    if (_ctx->finished)
        return;
    if (_ctx->md == nullptr) {
        _ctx->md = EVP_MD_CTX_new();
        if (_ctx->md == nullptr || EVP_DigestInit_ex(_ctx->md, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available.");
    }
    if (size > 0)
        EVP_DigestUpdate(_ctx->md, data, size);
}

std::string RunningHash::finish() {
    add(nullptr, 0);  // creates the context for empty input
    _ctx->finished = true;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(_ctx->md, out, &n);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
        // High four bits first, then the low four: the byte 0xAF gives 'a' then 'f', so 32 digest
        // bytes become 64 characters.
        hex.push_back(digits[out[i] >> 4]);
        hex.push_back(digits[out[i] & 15]);
    }
    return hex;
}

// ---- FileSender ----

FileSender::FileSender(OutgoingFile file, std::shared_ptr<FilePort> port,
                       std::function<void(std::int64_t)> onAcked)
    : _file(std::move(file)), _port(std::move(port)), _onAcked(std::move(onAcked)) {
    // The port is shared and can outlive this sender, so its callback tests the guard before using
    // `this`.
    auto alive = _guard.watch();
    _port->onText = [this, alive](const std::string& message) {
        if (alive)
            text(message);
    };
}

FileSender::~FileSender() {
    // A run waiting for the window wakes, finds the sender gone and fails.
    _guard.revoke();
    wake();
}

// Empties _waiter before settling it, since the resumed run may need to install a new one within
// this same call.
void FileSender::wake() {
    if (_waiter)
        std::exchange(_waiter, std::nullopt)->succeed();
}

void FileSender::stop() {
    _stopped = true;
    wake();
}

void FileSender::text(const std::string& message) {
    const auto value = json::tryParse(message);
    if (!value)
        return;
    const auto ack = json::integer(*value, "ack");
    // Accepts only counts from _acked to _sent. An older count would shrink the window, and one
    // above _sent would claim bytes that were never sent.
    if (!ack || *ack < _acked || *ack > _sent)
        return;
    _acked = *ack;
    // The progress callback may destroy this sender, so the guard is tested before wake() touches
    // members. A count of 0 wakes the run but is not reported as progress.
    auto alive = _guard.watch();
    if (*ack > 0 && _onAcked)
        _onAcked(*ack);
    if (alive)
        wake();
}

QCoro::Task<std::string> FileSender::run() {
    auto alive = _guard.watch();
    // Local copies of the port and the guard let the run unwind after the sender is destroyed;
    // members may be read only while `alive` holds.
    std::shared_ptr<FilePort> port = _port;
    co_await port->opened();
    if (!alive || _stopped)
        throw std::runtime_error(kTransferStopped);

    RunningHash hash;
    std::unique_ptr<ChunkStream> stream = _file.open();
    if (!stream)
        throw std::runtime_error(kFileChanged);
    const std::int64_t size = _file.size;
    try {
        for (;;) {
            std::optional<QByteArray> chunk = co_await stream->next();
            if (!alive)
                throw std::runtime_error(kTransferStopped);
            if (!chunk)
                break;
            hash.add(*chunk);
            for (qsizetype offset = 0; offset < chunk->size();) {
                const std::int64_t length =
                    std::min<std::int64_t>(kSliceBytes, chunk->size() - offset);
                // Keeps unacknowledged bytes within kWindowBytes. With nothing acknowledged, 128
                // full slices of 65536 fill the 8 MiB; the next one waits until an acknowledgement
                // of at least 65536. It is a loop because a wake may come from an acknowledgement
                // that frees too little, or from stop().
                while (_sent + length - _acked > kWindowBytes) {
                    if (_stopped)
                        throw std::runtime_error(kTransferStopped);
                    if (!_waiter)
                        _waiter.emplace();
                    Completion waiter = *_waiter;
                    co_await waiter.wait();
                    if (!alive)
                        throw std::runtime_error(kTransferStopped);
                }
                if (_stopped)
                    throw std::runtime_error(kTransferStopped);
                // The source gave more bytes than the announced size; failing before the send
                // keeps the receiver from getting the excess.
                if (_sent + length > size)
                    throw std::runtime_error(kFileChanged);
                // Counted before the send, because sendBinary can suspend and the acknowledgement
                // for this slice may arrive meanwhile; text() would reject a count above _sent.
                _sent += length;
                // A view on the chunk, which this frame keeps alive; the port copies it.
                QByteArray slice =
                    QByteArray::fromRawData(chunk->constData() + offset, qsizetype(length));
                offset += qsizetype(length);
                co_await port->sendBinary(std::move(slice));
                if (!alive)
                    throw std::runtime_error(kTransferStopped);
            }
        }
        // The check above catches a source that grew; this one catches a source that ended early.
        if (_sent != size)
            throw std::runtime_error(kFileChanged);
        if (_stopped)
            throw std::runtime_error(kTransferStopped);
    } catch (...) {
        // Tells the source that reading stops here, whether it failed itself or the transfer did;
        // the stream is a local, so this works even when the sender is gone.
        stream->cancel();
        throw;
    }
    std::string digest = hash.finish();
    json::Value done = json::Value::object();
    done["done"] = digest;
    port->sendText(done.dump());
    co_return digest;
}

// ---- FileReceiver ----

FileReceiver::FileReceiver(std::int64_t size, std::shared_ptr<IncomingFile> sink,
                           std::shared_ptr<FilePort> port, Callbacks callbacks)
    : _size(size),
      _sink(std::move(sink)),
      _port(std::move(port)),
      _callbacks(std::move(callbacks)) {
    auto alive = _guard.watch();
    _port->onBinary = [this, alive](const QByteArray& message) {
        if (alive)
            bytes(message);
    };
    _port->onText = [this, alive](const std::string& message) {
        if (alive)
            text(message);
    };
    // Sent after both callbacks are set, so whatever the peer sends in answer finds them in place.
    _port->sendText(R"({"ack":0})");
}

FileReceiver::~FileReceiver() {
    _guard.revoke();
}

// Reports at most one failure. _finished is set before the callback, which may destroy the
// receiver, so callers must not touch members afterwards without checking the guard.
void FileReceiver::fail(const std::string& reason) {
    if (_finished)
        return;
    _finished = true;
    _steps.clear();
    if (_callbacks.onFailed)
        _callbacks.onFailed(reason);
}

void FileReceiver::bytes(const QByteArray& message) {
    if (_finished)
        return;
    // Refuses a message that would pass the announced size before it is hashed or queued, so the
    // sink never gets more than _size bytes.
    if (_received + message.size() > _size) {
        fail("integrity");
        return;
    }
    _received += message.size();
    _hash.add(message);
    // Hashing happens on arrival and writing later, in the same order. The queue lets messages
    // keep coming while a write is suspended.
    _steps.push_back(Step{message, std::nullopt});
    if (!_draining)
        drain();
}

void FileReceiver::text(const std::string& message) {
    if (_finished)
        return;
    const auto value = json::tryParse(message);
    if (!value)
        return;
    auto digest = json::string(*value, "done");
    if (!digest)
        return;
    _steps.push_back(Step{QByteArray(), std::move(digest)});
    if (!_draining)
        drain();
}

// Only one drain runs at a time, guarded by _draining, so writes do not overlap and the done check
// waits for the writes queued before it. The task starts when called, so bytes() and text() need
// not await it.
QCoro::Task<void> FileReceiver::drain() {
    auto alive = _guard.watch();
    // Keeps the sink alive through a suspended write or commit even if the receiver is destroyed.
    std::shared_ptr<IncomingFile> sink = _sink;
    _draining = true;
    while (alive && !_steps.empty()) {
        // Moved out of the queue before any await, since new steps may reallocate the vector and
        // fail() may clear it.
        Step step = std::move(_steps.front());
        _steps.erase(_steps.begin());
        if (_finished)
            break;
        if (!step.done) {
            bool ok = true;
            try {
                co_await sink->write(step.bytes);
            } catch (...) {
                ok = false;
            }
            if (!alive)
                co_return;
            // stop() or a failure may have come during the write; its result is then neither
            // counted nor reported.
            if (_finished)
                break;
            if (!ok) {
                fail("disk");
                break;
            }
            _written += step.bytes.size();
            if (_callbacks.onWritten) {
                _callbacks.onWritten(_written);
                if (!alive)
                    co_return;
            }
            if (_finished)
                break;
            // Acknowledges written bytes, not received ones, so a slow disk holds the sender back.
            // With 65536-byte messages the sixteenth write reaches 1048576 and sends
            // {"ack":1048576}; the next follows at 2097152. A final remainder under 1 MiB gets no
            // acknowledgement.
            if (_written - _lastAck >= kAckEveryBytes) {
                _lastAck = _written;
                _port->sendText("{\"ack\":" + std::to_string(_written) + "}");
            }
            continue;
        }
        // The length is compared first, so a short transfer fails without finishing the hash. The
        // digest must match the peer's text exactly, in lower case.
        if (_received != _size || _hash.finish() != *step.done) {
            fail("integrity");
            break;
        }
        // Set before the callback and the commit, so messages arriving during either are ignored
        // and a later fail() does nothing.
        _finished = true;
        _steps.clear();
        if (_callbacks.onVerified) {
            _callbacks.onVerified(*step.done);
            if (!alive)
                co_return;
        }
        bool committed = true;
        try {
            co_await sink->commit();
        } catch (...) {
            committed = false;
        }
        if (!alive)
            co_return;
        if (committed) {
            if (_callbacks.onStored)
                _callbacks.onStored();
        } else if (_callbacks.onFailed) {
            // Calls the callback directly, because fail() returns early once _finished is set.
            _callbacks.onFailed("disk");
        }
        co_return;
    }
    if (alive)
        _draining = false;
}

// ---- Transfer ----

void Transfer::advance(std::int64_t count) {
    // The count is stored on each call, even when the rate sample below is skipped.
    bytesDone = count;
    const std::int64_t now = Clock::current().nowMs();
    if (sampleAt) {
        const std::int64_t elapsed = now - *sampleAt;
        if (elapsed < 1000)
            return;
        const double instant = double(count - sampleBytes) * 1000.0 / double(elapsed);
        // Weighs the old rate at 0.7 and the new one at 0.3 to damp jumps. With a rate of
        // 1,000,000, a gain of 4,000,000 bytes in 2000 ms gives an instant rate of 2,000,000 and a
        // new rate of 1,300,000. The first call only sets the baseline.
        rate = rate ? 0.7 * *rate + 0.3 * instant : instant;
    }
    sampleAt = now;
    sampleBytes = count;
}

std::optional<std::int64_t> Transfer::timeLeft() const {
    // Written as !(rate > 0) so that zero, negative and NaN rates all give nothing, which also
    // avoids a division by zero.
    if (!rate || !(*rate > 0))
        return std::nullopt;
    // Rounds up: 2500 bytes left at 1000 per second gives 3, and the result reaches 0 only when no
    // bytes remain.
    return std::int64_t(std::ceil(double(size - bytesDone) / *rate));
}

}  // namespace zorv
