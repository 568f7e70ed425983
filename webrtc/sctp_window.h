// How much DATA the local SCTP association has on the wire without the peer's acknowledgement,
// read from the plaintext SCTP packets around webrtcbin's sctpenc and sctpdec.
//
// Why: sctpenc sleeps up to 100 ms when its association's send buffer (1 MiB) is full, and only
// an outgoing packet wakes it early. With all of the buffer in flight, the acknowledgements that
// free space send nothing, so a bulk transfer stalled 100 ms at a time. The layer therefore keeps
// what it hands to webrtcbin within a window well below that buffer (PeerConnection).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace zorv::webrtc::detail {

class SctpWindow {
public:
    // One SCTP packet the association sends (sctpenc's output): counts new DATA chunks.
    void onOutbound(const std::uint8_t* packet, std::size_t size);
    // One SCTP packet from the peer (sctpdec's input). True when a SACK acknowledged more data.
    bool onInbound(const std::uint8_t* packet, std::size_t size);

    // Payload bytes sent and not yet cumulatively acknowledged.
    std::uint64_t inFlight() const { return inFlight_.load(std::memory_order_relaxed); }
    // Payload bytes the peer has acknowledged so far.
    std::uint64_t acked() const { return acked_.load(std::memory_order_relaxed); }

    // Both directions are watched; before that inFlight() means nothing.
    std::atomic<int> probes{0};
    bool ready() const { return probes.load() >= 2; }
    // The acknowledged count at which the Qt thread wants to hear again (kNoWake: it does
    // not), set when it waits for room. Acknowledgements come every other packet; waking the
    // Qt thread for each one cost the receiving thread a post and the Qt thread a wake-up
    // tens of thousands of times a second, for one message it could send in thirty.
    static constexpr std::uint64_t kNoWake = UINT64_MAX;
    std::atomic<std::uint64_t> wakeAt{kNoWake};
    // True once the count has reached wakeAt (which it clears). Both sides call it: the
    // receiving thread after each acknowledgement, the Qt thread after setting wakeAt, so an
    // acknowledgement between the two is never missed.
    bool takeWake();

private:
    std::mutex mutex_;
    // Per DATA chunk sent: its TSN and the payload bytes sent up to and including it.
    std::deque<std::pair<std::uint32_t, std::uint64_t>> sent_;
    bool any_ = false;
    std::uint32_t highestTsn_ = 0;
    std::uint64_t sentBytes_ = 0;
    std::uint64_t ackedBytes_ = 0;
    std::atomic<std::uint64_t> inFlight_{0};
    std::atomic<std::uint64_t> acked_{0};
};

}  // namespace zorv::webrtc::detail
