/*
 * Tracks SCTP payload in flight by reading chunk headers in both directions. Each new chunk sent
 * queues its TSN with the running byte total; an acknowledgement pops what it covers and takes
 * over the last total popped. The mutex guards queue and totals, while atomics publish the results
 * to other threads.
 */
#include "webrtc/sctp_window.h"

namespace zorv::webrtc::detail {

namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kNrSack = 16;
constexpr std::uint8_t kIData = 64;

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

std::uint16_t be16(const std::uint8_t* p) {
    return std::uint16_t(p[0] << 8 | p[1]);
}

// TSNs wrap around: serial number arithmetic.
bool after(std::uint32_t a, std::uint32_t b) {
    // Across the wrap, 2 is after 0xFFFFFFFE, as the difference is 4.
    return std::int32_t(a - b) > 0;
}

// Calls fn(type, chunk, length) for each whole chunk of the packet.
template <typename Fn>
void forEachChunk(const std::uint8_t* packet, std::size_t size, Fn fn) {
    std::size_t at = kCommonHeader;
    while (at + 4 <= size) {
        const std::uint16_t length = be16(packet + at + 2);
        // A length below 4 could not cover the chunk's own header, and 0 would loop forever.
        if (length < 4 || at + length > size) {
            return;
        }
        fn(packet[at], packet + at, length);
        // The length excludes padding: 17 advances by 20.
        at += (std::size_t(length) + 3) & ~std::size_t(3);
    }
}

}  // namespace

void SctpWindow::onOutbound(const std::uint8_t* packet, std::size_t size) {
    std::lock_guard lock(mutex_);
    forEachChunk(packet, size, [this](std::uint8_t type, const std::uint8_t* c, std::uint16_t n) {
        const std::uint16_t header = type == kData ? 16 : type == kIData ? 20 : 0;
        if (header == 0 || n < header) {
            return;
        }
        const std::uint32_t tsn = be32(c + 4);
        // Before the first chunk `highestTsn_` means nothing, hence `any_`.
        if (any_ && !after(tsn, highestTsn_)) {
            return;  // a retransmission
        }
        any_ = true;
        highestTsn_ = tsn;
        sentBytes_ += n - header;
        sent_.emplace_back(tsn, sentBytes_);
    });
    inFlight_.store(sentBytes_ - ackedBytes_, std::memory_order_relaxed);
}

bool SctpWindow::onInbound(const std::uint8_t* packet, std::size_t size) {
    std::lock_guard lock(mutex_);
    const std::uint64_t before = ackedBytes_;
    forEachChunk(packet, size, [this](std::uint8_t type, const std::uint8_t* c, std::uint16_t n) {
        if ((type != kSack && type != kNrSack) || n < 8) {
            return;
        }
        const std::uint32_t cumulative = be32(c + 4);
        // With totals 100, 250 and 400 queued for TSNs 10 to 12, a cumulative 11 leaves 150 in
        // flight.
        while (!sent_.empty() && !after(sent_.front().first, cumulative)) {
            ackedBytes_ = sent_.front().second;
            sent_.pop_front();
        }
    });
    inFlight_.store(sentBytes_ - ackedBytes_, std::memory_order_relaxed);
    // Sequentially consistent, unlike the line above: with `wakeAt` it ensures that one side sees
    // the other's write.
    acked_.store(ackedBytes_);
    return ackedBytes_ != before;
}

bool SctpWindow::takeWake() {
    std::uint64_t at = wakeAt.load();
    while (at != kNoWake && acked_.load() >= at) {
        // The exchange lets one caller win; a failure reloads `at` and tests again.
        if (wakeAt.compare_exchange_weak(at, kNoWake)) {
            return true;
        }
    }
    return false;
}

}  // namespace zorv::webrtc::detail
