// When data-channel messages go from the layer to webrtcbin: while the association holds
// (handed on, not yet acknowledged) less than a window, at once; otherwise they wait here, one
// queue per channel, and move on as acknowledgements come in, a channel at a time.
//
// Why: sctpenc sleeps up to 100 ms whenever its SCTP library refuses data, and only an
// outgoing packet wakes it; a bulk sender that fills the library's buffer pays that sleep again
// and again (see sctp_window.h). Kept under the window, the library never refuses.
//
// The pacing must never cost more than it gains. An acknowledged count that stops moving while
// messages wait (a count thrown off, acknowledgements the probes missed, a stack that sends
// without telling) would hold them forever; so after kStuckUs without movement every waiting
// message is handed on, and later ones too, as if there were no pacing, until the count moves
// again. The worst case is the unpaced layer plus kStuckUs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>

namespace zorv::webrtc::detail {

class SendPacer {
public:
    struct Message {
        QByteArray bytes;
        bool text = false;
    };
    using Key = const void*;
    // Hands one message of channel `key` to the stack; false when the stack refused it.
    using HandOn = std::function<bool(Key key, const Message& message)>;
    // Payload bytes the other side has acknowledged so far; none while they cannot be counted.
    using Acked = std::function<std::optional<std::uint64_t>()>;
    // Monotonic microseconds.
    using Clock = std::function<std::int64_t()>;

    // The association refuses data well before its 1 MiB buffer is full (it also limits the
    // chunks it queues): 768 KiB still ran into sctpenc's sleeps, 512 KiB did not.
    static constexpr std::uint64_t kWindowBytes = 512 * 1024;
    static constexpr std::int64_t kStuckUs = 500'000;

    SendPacer(HandOn handOn, Acked acked, Clock clock, std::uint64_t window = kWindowBytes);

    // Hands `message` on now when its channel has nothing waiting and there is room (returns
    // what the stack said), else queues it behind the channel's others (returns true).
    bool send(Key key, Message message);
    // Hands waiting messages on while there is room: the first of each channel in turn.
    void drain();
    // The watchdog, called regularly while anything waits: falls back to unpaced sends when
    // the count has been stuck for kStuckUs, then drains.
    void tick();
    // Forgets what channel `key` has waiting (it closed or went away).
    void drop(Key key);
    // Counts from the acknowledged bytes again: called when nothing is handed on and not
    // acknowledged, so bytes the other side will never acknowledge (a partially reliable
    // channel gave up on them) cannot hold later sends back.
    void resync();

    // The acknowledged count at which a waiting message fits (the smallest first one of a
    // channel); none when nothing waits or sends are not paced.
    std::optional<std::uint64_t> roomAt() const;

    std::uint64_t waitingBytes(Key key) const;
    bool waiting() const { return !queues_.empty(); }
    // Handed on and not yet acknowledged, as far as the count knows.
    std::uint64_t unacknowledged() const;
    // Whether sends are paced now (false: no count yet, or the watchdog fell back).
    bool paced() const;
    // How often the watchdog fell back.
    int fallbacks() const { return fallbacks_; }
    std::int64_t lastHandedUs() const { return lastHandedUs_; }

private:
    struct Queue {
        Key key;
        std::deque<Message> messages;
        std::uint64_t bytes = 0;
    };
    // Reads the count; a move ends a fallback and restarts the watchdog's wait.
    void observe();
    bool hasRoom(std::uint64_t bytes) const;
    bool handOn(Key key, const Message& message);

    HandOn handOn_;
    Acked acked_;
    Clock clock_;
    std::uint64_t window_;
    std::vector<Queue> queues_;
    std::size_t next_ = 0;
    std::uint64_t handed_ = 0;
    std::optional<std::uint64_t> lastAcked_;
    std::int64_t lastMoveUs_ = 0;
    std::int64_t waitingSinceUs_ = 0;
    std::int64_t lastHandedUs_ = 0;
    bool fallenBack_ = false;
    int fallbacks_ = 0;
};

}  // namespace zorv::webrtc::detail
