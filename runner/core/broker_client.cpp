/*
 * Carries requests to the host service and matches each reply to its caller. connect starts the
 * thread that runs readLoop; request numbers a message, writes it and sleeps on _replyChanged
 * until that thread stores a reply with the same number or stops. _requestMutex lets one request
 * run at a time, while _replyMutex guards the reply fields that both threads touch. Once reading
 * ends, _stopped stays set and later requests fail at once.
 */
#include "runner/core/broker_client.h"

#include <chrono>
#include <cstring>

namespace zorv::runner {

BrokerClient::BrokerClient(std::unique_ptr<BrokerTransport> transport, EventCallback onEvent,
                           ClosedCallback onClosed)
    : _transport(std::move(transport)),
      _onEvent(std::move(onEvent)),
      _onClosed(std::move(onClosed)) {}

BrokerClient::~BrokerClient() {
    if (_transport) {
        // The interrupt must come before the join, because readLoop may be blocked in read and
        // would otherwise not return. The channel is closed last, after the leftover handles have
        // gone back through it.
        _transport->interrupt();
    }
    if (_reader.joinable()) {
        _reader.join();
    }
    closeAll(_replyHandles);
    if (_transport) {
        _transport->close();
    }
}

bool BrokerClient::stopped() const {
    std::lock_guard lock(_replyMutex);
    return _stopped;
}

void BrokerClient::closeHandle(std::uint64_t handle) {
    if (_transport) {
        _transport->closeHandle(handle);
    }
}

void BrokerClient::closeAll(std::vector<std::uint64_t>& handles) {
    for (const std::uint64_t h : handles) {
        closeHandle(h);
    }
    handles.clear();
}

bool BrokerClient::connect() {
    // A thread that has finished still counts as joinable until it is joined, so a client whose
    // reader once ran refuses a second connect. After a failed open no thread exists, and another
    // try is possible.
    if (!_transport || _transport->isOpen() || _reader.joinable()) {
        return false;
    }
    std::uint32_t servicePid = 0;
    if (!_transport->open(servicePid)) {
        _failure = _transport->failure();
        if (_failure.empty()) {
            _failure = "the host service is not reachable";
        }
        return false;
    }
    // The reader has to run before the hello is sent, since it alone delivers the reply that
    // request waits for.
    _reader = std::thread([this] { readLoop(); });

    const wire::Bytes hello = wire::helloRequest();
    std::array<std::uint8_t, wire::kHelloReplySize> data{};
    if (request(wire::Type::hello, hello, data.data(), data.size()) != 0) {
        _failure = "the host service did not answer the hello";
        return false;
    }
    const auto reply = wire::parseHelloReply(data);
    if (!reply || reply->version != wire::kVersion || reply->processId != servicePid) {
        _failure = "the hello did not come from the running host service";
        return false;
    }
    _horizontalScroll = (reply->flags & 1) != 0;
    return true;
}

std::uint32_t BrokerClient::request(wire::Type type, wire::View payload, std::uint8_t* reply,
                                    std::size_t expected, int timeoutMs,
                                    std::vector<std::uint64_t>* handles) {
    std::lock_guard requestLock(_requestMutex);
    if (payload.size() > wire::kMaxPayload) {
        return kLocalFailure;
    }
    wire::Bytes message = wire::message(type, 0, payload);
    {
        std::lock_guard lock(_replyMutex);
        if (_stopped || !_transport || !_transport->isOpen()) {
            return kLocalFailure;
        }
        // The header was built with id 0; the real number goes into bytes 4 to 7, lowest byte
        // first, so 258 becomes 2, 1, 0, 0.
        const std::uint32_t id = ++_counter;
        for (int i = 0; i < 4; ++i) {
            message[4 + std::size_t(i)] = std::uint8_t(id >> (8 * i));
        }
        _awaited = id;
        _replyReady = false;
        _replyData.clear();
        closeAll(_replyHandles);
    }
    if (!_transport->write(message)) {
        std::lock_guard lock(_replyMutex);
        _awaited = 0;
        return kLocalFailure;
    }

    wire::Bytes data;
    std::vector<std::uint64_t> received;
    {
        std::unique_lock lock(_replyMutex);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        _replyChanged.wait_until(lock, deadline, [this] { return _replyReady || _stopped; });
        const bool ready = _replyReady;
        // Zero means nobody is waiting, so a reply that comes after the time-out is dropped by
        // readLoop and its handles are closed.
        _awaited = 0;
        _replyReady = false;
        if (ready) {
            data.swap(_replyData);
            received.swap(_replyHandles);
        }
    }
    std::uint32_t status = kLocalFailure;
    // A time-out or a stop leaves data empty, which keeps the status at kLocalFailure. With
    // expected at 4, a successful reply must be exactly kReplyPrefixSize + 4 bytes; a longer or
    // shorter one also becomes a local failure.
    if (data.size() >= wire::kReplyPrefixSize) {
        status = wire::getU32(data, 4);
        if (status == 0) {
            if (data.size() == wire::kReplyPrefixSize + expected) {
                if (expected > 0) {
                    std::memcpy(reply, data.data() + wire::kReplyPrefixSize, expected);
                }
            } else {
                status = kLocalFailure;
            }
        }
    }
    if (status == 0 && handles) {
        handles->insert(handles->end(), received.begin(), received.end());
        received.clear();
    }
    // Descriptors of a failed reply, or of one that asked for none, would leak otherwise.
    closeAll(received);
    return status;
}

bool BrokerClient::configuration(std::array<std::uint8_t, wire::kConfigurationSize>& out) {
    return request(wire::Type::configuration, {}, out.data(), out.size()) == 0;
}

bool BrokerClient::sign(wire::View message, std::string& out) {
    const auto payload = wire::signRequest(message);
    if (!payload) {
        return false;
    }
    std::array<std::uint8_t, wire::kSignReplySize> data{};
    if (request(wire::Type::sign, *payload, data.data(), data.size()) != 0) {
        return false;
    }
    const auto text = wire::parseSignReply(data);
    if (!text) {
        return false;
    }
    out = *text;
    return true;
}

void BrokerClient::readLoop() {
    wire::Bytes buffer;
    buffer.reserve(wire::kMaxMessage);
    for (;;) {
        std::vector<std::uint64_t> handles;
        if (!_transport->read(buffer, handles)) {
            closeAll(handles);
            break;
        }
        const auto header = wire::parseMessage(buffer);
        if (!header) {
            closeAll(handles);
            break;
        }
        const std::uint8_t* payload = buffer.data() + wire::kHeaderSize;
        if (header->type != std::uint16_t(wire::Type::reply)) {
            closeAll(handles);
            if (_onEvent) {
                // The payload points into buffer, which the next read overwrites, so a callback
                // must copy what it keeps. It must not call request either: the reply would need
                // this very thread, and the call would time out.
                _onEvent(header->type, payload, header->length);
            }
            continue;
        }
        std::lock_guard lock(_replyMutex);
        // Testing _replyReady keeps the first reply if a duplicate arrives before the waiter
        // wakes.
        if (_awaited != 0 && header->id == _awaited && !_replyReady) {
            _replyData.assign(payload, payload + header->length);
            closeAll(_replyHandles);
            _replyHandles = std::move(handles);
            handles.clear();
            _replyReady = true;
            _replyChanged.notify_all();
        } else {
            closeAll(handles);
        }
    }
    {
        std::lock_guard lock(_replyMutex);
        // Wakes a waiting request now instead of letting it sit out its time-out.
        _stopped = true;
        _replyChanged.notify_all();
    }
    if (_onClosed) {
        _onClosed();
    }
}

}  // namespace zorv::runner
