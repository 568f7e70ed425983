// The host agent's connection to the host service: framed requests over a message-mode channel,
// one at a time, each waiting for its reply, while a reader thread delivers replies and passes
// the service's own events on. Portable (std-only); the channel itself is a `BrokerTransport`
// (a Unix seqpacket socket on Linux, the named pipe on Windows).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner/core/wire.h"

namespace zorv::runner {

class BrokerTransport {
public:
    virtual ~BrokerTransport() = default;
    // Opens the channel and checks that the running host service serves it; `servicePid` is
    // then the process id the service's hello must name. On failure nothing stays open.
    virtual bool open(std::uint32_t& servicePid) = 0;
    virtual bool isOpen() const = 0;
    // Writes one whole message; false on an error or a short write.
    virtual bool write(const wire::Bytes& message) = 0;
    // Reads one whole message into `buffer` (resized to what arrived, at most
    // `wire::kMaxMessage` bytes). Handles that came with it are appended to `handles`; the
    // caller owns them. False ends the reading for good: a broken channel, a message larger
    // than the buffer, or `interrupt`.
    virtual bool read(wire::Bytes& buffer, std::vector<std::uint64_t>& handles) = 0;
    // Wakes a blocked `read` and makes every later one fail; callable from any thread.
    virtual void interrupt() = 0;
    virtual void closeHandle(std::uint64_t handle) = 0;
    virtual void close() = 0;
    // Why the last `open` failed, for the agent's message on exit; empty when unknown.
    virtual std::string failure() const { return {}; }
};

class BrokerClient {
public:
    using EventCallback =
        std::function<void(std::uint16_t type, const std::uint8_t* payload, std::size_t length)>;
    using ClosedCallback = std::function<void()>;

    // Every local failure: not connected, reader stopped, write failed, time-out, malformed
    // reply.
    static constexpr std::uint32_t kLocalFailure = 5;
    static constexpr int kTimeoutMs = 5000;

    // Both callbacks run on the reader thread, without any lock held.
    BrokerClient(std::unique_ptr<BrokerTransport> transport, EventCallback onEvent,
                 ClosedCallback onClosed);
    ~BrokerClient();
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    // Opens and checks the channel, starts the reader and says hello. Nothing reconnects.
    bool connect();

    // Sends one request and waits for its reply: 0 with exactly `expected` bytes copied to
    // `reply`, the service's own non-zero status, or `kLocalFailure`. Handles that come with a
    // successful reply go to `handles` when given; every other handle is closed.
    std::uint32_t request(wire::Type type, wire::View payload, std::uint8_t* reply,
                          std::size_t expected, int timeoutMs = kTimeoutMs,
                          std::vector<std::uint64_t>* handles = nullptr);

    bool configuration(std::array<std::uint8_t, wire::kConfigurationSize>& out);
    // The message must be 1 to 1024 bytes; `out` gets the signature text of 1 to 128 bytes.
    bool sign(wire::View message, std::string& out);

    bool horizontalScroll() const { return _horizontalScroll; }
    // Why `connect` failed.
    const std::string& failure() const { return _failure; }
    bool stopped() const;
    void closeHandle(std::uint64_t handle);

private:
    void readLoop();
    void closeAll(std::vector<std::uint64_t>& handles);

    std::unique_ptr<BrokerTransport> _transport;
    EventCallback _onEvent;
    ClosedCallback _onClosed;
    std::thread _reader;

    std::mutex _requestMutex;
    mutable std::mutex _replyMutex;
    std::condition_variable _replyChanged;
    std::uint32_t _counter = 0;
    std::uint32_t _awaited = 0;
    bool _replyReady = false;
    bool _stopped = false;
    wire::Bytes _replyData;
    std::vector<std::uint64_t> _replyHandles;
    bool _horizontalScroll = false;
    std::string _failure;
};

}  // namespace zorv::runner
