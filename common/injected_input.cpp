#include "common/injected_input.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace zorv::injected {

namespace {

using Clock = std::chrono::steady_clock;

// Generous: a loaded desktop may deliver the event seconds later, and an entry left unclaimed
// (the press landed on another program) only makes the host's own press there refuse a grant.
constexpr auto kLifetime = std::chrono::seconds(10);
constexpr auto kSightingLifetime = std::chrono::milliseconds(500);
constexpr std::size_t kMaxEntries = 512;
constexpr int kSlack = 2;

struct Entry {
    Kind kind;
    int x, y;
    unsigned code;
    Clock::time_point at;
    bool late = false;  // a sighting whose note came in after it
    Clock::time_point until{};  // a sighting's end
};

struct Ledger {
    std::mutex lock;
    std::deque<Entry> entries;
    std::deque<Entry> sightings;
    std::function<void(Kind, int, int, unsigned)> forward;
};

Ledger& ledger() {
    static Ledger* one = new Ledger;
    return *one;
}

void dropExpired(std::deque<Entry>& entries, Clock::time_point now) {
    while (!entries.empty() && (now - entries.front().at > kLifetime ||
                                entries.size() > kMaxEntries))
        entries.pop_front();
}

bool pointer(Kind kind) {
    return kind == Kind::pointerDown || kind == Kind::pointerUp;
}

bool matches(const Entry& e, Kind kind, int x, int y, unsigned code) {
    if (e.kind != kind)
        return false;
    return pointer(kind) ? std::abs(e.x - x) <= kSlack && std::abs(e.y - y) <= kSlack
                         : e.code == code;
}

void dropOldSightings(std::deque<Entry>& sightings, Clock::time_point now) {
    while (sightings.size() > kMaxEntries)
        sightings.pop_front();
    sightings.erase(std::remove_if(sightings.begin(), sightings.end(),
                                   [now](const Entry& e) { return now > e.until; }),
                    sightings.end());
}

}  // namespace

void record(Kind kind, int x, int y, unsigned code) {
    Ledger& l = ledger();
    std::function<void(Kind, int, int, unsigned)> forward;
    {
        const std::lock_guard<std::mutex> hold(l.lock);
        const auto now = Clock::now();
        forward = l.forward;
        dropOldSightings(l.sightings, now);
        const auto late = std::find_if(l.sightings.begin(), l.sightings.end(), [&](const Entry& e) {
            return !e.late && matches(e, kind, x, y, code);
        });
        if (late != l.sightings.end()) {
            late->late = true;
        } else {
            l.entries.push_back(Entry{kind, x, y, code, now, false, {}});
            dropExpired(l.entries, now);
        }
    }
    if (forward)
        forward(kind, x, y, code);
}

void setForward(std::function<void(Kind, int, int, unsigned)> forward) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    l.forward = std::move(forward);
}

bool claim(Kind kind, int x, int y, unsigned code) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    dropExpired(l.entries, Clock::now());
    for (auto it = l.entries.begin(); it != l.entries.end(); ++it) {
        if (matches(*it, kind, x, y, code)) {
            l.entries.erase(it);
            return true;
        }
    }
    return false;
}

void sighted(Kind kind, int x, int y, unsigned code) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    const auto now = Clock::now();
    dropOldSightings(l.sightings, now);
    l.sightings.push_back(Entry{kind, x, y, code, now, false, now + kSightingLifetime});
}

void owed(Kind kind, int x, int y, unsigned code) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    const auto now = Clock::now();
    dropOldSightings(l.sightings, now);
    const auto it = std::find_if(l.sightings.begin(), l.sightings.end(), [&](const Entry& e) {
        return !e.late && matches(e, kind, x, y, code);
    });
    if (it != l.sightings.end())
        it->until = now + kLifetime;
    else
        l.sightings.push_back(Entry{kind, x, y, code, now, false, now + kLifetime});
}

bool wasLate(Kind kind, int x, int y, unsigned code) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    dropOldSightings(l.sightings, Clock::now());
    const auto it = std::find_if(l.sightings.begin(), l.sightings.end(), [&](const Entry& e) {
        return e.late && matches(e, kind, x, y, code);
    });
    if (it == l.sightings.end())
        return false;
    l.sightings.erase(it);
    return true;
}

void clear() {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    l.entries.clear();
    l.sightings.clear();
}

}  // namespace zorv::injected
