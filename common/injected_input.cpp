#include "common/injected_input.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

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
};

// A delivered event no entry claimed. Only the guard that saw it asks about it again, by its
// ticket: a sighting never answers for another event at the same place.
struct Sighting {
    Entry event;
    Ticket ticket;
    Clock::time_point until;
    bool late = false;  // its note came in after it
    bool owed = false;  // its note, when it comes, is spent on it
};

struct Ledger {
    std::mutex lock;
    std::deque<Entry> entries;
    std::deque<Sighting> sightings;
    Ticket next = 1;
    std::optional<Clock::time_point> lastNote;
    bool expecting = false;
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

void dropOldSightings(std::deque<Sighting>& sightings, Clock::time_point now) {
    while (sightings.size() > kMaxEntries)
        sightings.pop_front();
    sightings.erase(std::remove_if(sightings.begin(), sightings.end(),
                                   [now](const Sighting& s) { return now > s.until; }),
                    sightings.end());
}

std::deque<Sighting>::iterator find(std::deque<Sighting>& sightings, Ticket ticket) {
    return std::find_if(sightings.begin(), sightings.end(),
                        [ticket](const Sighting& s) { return s.ticket == ticket; });
}

}  // namespace

void received(Kind kind, int x, int y, unsigned code) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    const auto now = Clock::now();
    l.lastNote = now;
    dropOldSightings(l.sightings, now);
    // The oldest sighting still waiting for a note: events come in the order they were
    // injected, and so do the notes.
    const auto waiting = std::find_if(l.sightings.begin(), l.sightings.end(), [&](const Sighting& s) {
        return !s.late && matches(s.event, kind, x, y, code);
    });
    if (waiting == l.sightings.end()) {
        l.entries.push_back(Entry{kind, x, y, code, now});
        dropExpired(l.entries, now);
    } else if (waiting->owed) {
        l.sightings.erase(waiting);
    } else {
        waiting->late = true;
    }
}

void record(Kind kind, int x, int y, unsigned code) {
    std::function<void(Kind, int, int, unsigned)> forward;
    {
        Ledger& l = ledger();
        const std::lock_guard<std::mutex> hold(l.lock);
        forward = l.forward;
    }
    // Where the app's ledger is this very one (the libraries linked shared), keeping the note
    // as well would leave a second entry for every event.
    if (forward)
        forward(kind, x, y, code);
    else
        received(kind, x, y, code);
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

Ticket sighted(Kind kind, int x, int y, unsigned code) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    const auto now = Clock::now();
    dropOldSightings(l.sightings, now);
    const Ticket ticket = l.next++;
    l.sightings.push_back(Sighting{Entry{kind, x, y, code, now}, ticket, now + kSightingLifetime});
    return ticket;
}

void owed(Ticket ticket) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    const auto it = find(l.sightings, ticket);
    if (it == l.sightings.end() || it->late)
        return;
    it->owed = true;
    it->until = Clock::now() + kLifetime;
}

bool wasLate(Ticket ticket) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    dropOldSightings(l.sightings, Clock::now());
    const auto it = find(l.sightings, ticket);
    if (it == l.sightings.end())
        return false;
    const bool late = it->late;
    // Not yet late: its note may still come, and must then be spent on this sighting.
    if (late)
        l.sightings.erase(it);
    return late;
}

bool mayBeInjected() {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    return l.expecting || (l.lastNote && Clock::now() - *l.lastNote <= kLifetime);
}

void expectNotes(bool on) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    l.expecting = on;
}

void clear() {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    l.lastNote.reset();
    l.expecting = false;
    l.entries.clear();
    l.sightings.clear();
}

}  // namespace zorv::injected
