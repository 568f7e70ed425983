/*
 * Limits how many bytes are out, that is, accepted by the stack but not yet acknowledged. handed_
 * grows with each accepted message, lastAcked_ follows the acknowledged count, and their
 * difference is compared with the window. send, drain and tick refresh the count through observe
 * before they test for room. What does not fit waits in its channel's queue, and drain serves the
 * queues in turn from next_. There is no lock here, so calls must not overlap.
 */
#include "webrtc/send_pacer.h"

#include <algorithm>
#include <utility>

namespace zorv::webrtc::detail {

SendPacer::SendPacer(HandOn handOn, Acked acked, Clock clock, std::uint64_t window)
    : handOn_(std::move(handOn)), acked_(std::move(acked)), clock_(std::move(clock)),
      window_(window) {}

void SendPacer::observe() {
    const std::optional<std::uint64_t> acked = acked_();
    // Without a count, sends are unpaced. When the count returns, handed_ starts again from it, so
    // nothing is taken as out.
    if (!acked) {
        lastAcked_.reset();
        return;
    }
    if (!lastAcked_) {
        // Counting starts now: what was handed on before is not in the count.
        handed_ = *acked;
    }
    // The first count after a gap is a move too, since lastAcked_ is then empty.
    if (lastAcked_ != acked) {
        lastAcked_ = acked;
        lastMoveUs_ = clock_();
        fallenBack_ = false;
    }
}

bool SendPacer::paced() const {
    return lastAcked_.has_value() && !fallenBack_;
}

std::uint64_t SendPacer::unacknowledged() const {
    // The subtraction is unsigned and would wrap to a huge value if the count ran ahead of
    // handed_.
    return lastAcked_ && handed_ > *lastAcked_ ? handed_ - *lastAcked_ : 0;
}

bool SendPacer::hasRoom(std::uint64_t bytes) const {
    if (!paced()) {
        return true;
    }
    // With a window of 524288 and 500000 out, a message of 20000 goes and one of 30000 waits.
    const std::uint64_t used = unacknowledged();
    // A message larger than the window still goes once nothing else is out.
    return used == 0 || used + bytes <= window_;
}

bool SendPacer::handOn(Key key, const Message& message) {
    const bool ok = handOn_(key, message);
    if (ok) {
        lastHandedUs_ = clock_();
        if (lastAcked_) {
            handed_ += std::uint64_t(message.bytes.size());
        }
    }
    return ok;
}

bool SendPacer::send(Key key, Message message) {
    observe();
    auto it = std::find_if(queues_.begin(), queues_.end(),
                           [key](const Queue& q) { return q.key == key; });
    // A channel that has messages waiting must queue even when there is room, or the new message
    // would overtake them.
    if (it == queues_.end() && hasRoom(std::uint64_t(message.bytes.size()))) {
        return handOn(key, message);
    }
    // Marks when waiting began, so that the watchdog does not count the idle time before it.
    if (queues_.empty()) {
        waitingSinceUs_ = clock_();
    }
    if (it == queues_.end()) {
        queues_.push_back(Queue{key, {}, 0});
        it = queues_.end() - 1;
    }
    it->bytes += std::uint64_t(message.bytes.size());
    // A deep copy: the caller's array may wrap memory it reuses.
    message.bytes = QByteArray(message.bytes.constData(), message.bytes.size());
    it->messages.push_back(std::move(message));
    return true;
}

void SendPacer::drain() {
    observe();
    // Each pass offers every channel one message; the loop ends when a pass hands nothing on.
    for (bool progress = true; progress && !queues_.empty();) {
        progress = false;
        // n stays valid for the whole pass because emptied queues are erased only after it.
        const std::size_t n = queues_.size();
        std::optional<std::size_t> served;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (next_ + k) % n;
            Queue& q = queues_[i];
            if (q.messages.empty() || !hasRoom(std::uint64_t(q.messages.front().bytes.size()))) {
                continue;
            }
            const Message message = std::move(q.messages.front());
            q.messages.pop_front();
            q.bytes -= std::uint64_t(message.bytes.size());
            // What the stack refuses here is lost as it would have been unpaced: the channel
            // is going away.
            handOn(q.key, message);
            served = i;
            progress = true;
        }
        if (served) {
            // The channel after the last one served goes first next time.
            next_ = std::size_t(std::count_if(queues_.begin(), queues_.begin() + *served + 1,
                                              [](const Queue& q) { return !q.messages.empty(); }));
        }
        queues_.erase(std::remove_if(queues_.begin(), queues_.end(),
                                     [](const Queue& q) { return q.messages.empty(); }),
                      queues_.end());
        next_ = queues_.empty() ? 0 : next_ % queues_.size();
    }
}

void SendPacer::tick() {
    observe();
    // If the count last moved at 0 and waiting began at 900000, the fallback comes at 1400000, not
    // at once.
    if (!queues_.empty() && paced() &&
        clock_() - std::max(lastMoveUs_, waitingSinceUs_) >= kStuckUs) {
        fallenBack_ = true;
        ++fallbacks_;
    }
    drain();
}

void SendPacer::drop(Key key) {
    // handed_ stays as it is, because waiting bytes were never added to it.
    queues_.erase(std::remove_if(queues_.begin(), queues_.end(),
                                 [key](const Queue& q) { return q.key == key; }),
                  queues_.end());
    if (queues_.empty()) {
        next_ = 0;
    }
}

void SendPacer::resync() {
    if (lastAcked_) {
        handed_ = *lastAcked_;
    }
}

std::optional<std::uint64_t> SendPacer::roomAt() const {
    if (queues_.empty() || !paced()) {
        return std::nullopt;
    }
    std::uint64_t smallest = UINT64_MAX;
    for (const Queue& q : queues_) {
        // front() is valid because no queue is left empty: send creates one only to fill it, and
        // drain erases those it empties.
        smallest = std::min(smallest, std::uint64_t(q.messages.front().bytes.size()));
    }
    // Fits once used + bytes <= window, or once nothing is out (see hasRoom).
    if (smallest >= window_) {
        return handed_;
    }
    // With a window of 512, 1000 handed on and a smallest message of 100, the answer is 588: then
    // 412 are out, and 100 more just fit.
    return handed_ + smallest > window_ ? handed_ + smallest - window_ : 0;
}

std::uint64_t SendPacer::waitingBytes(Key key) const {
    for (const Queue& q : queues_) {
        if (q.key == key) {
            return q.bytes;
        }
    }
    return 0;
}

}  // namespace zorv::webrtc::detail
