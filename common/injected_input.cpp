#include "common/injected_input.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace zorv::injected {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLifetime = std::chrono::seconds(2);
constexpr std::size_t kMaxEntries = 512;
constexpr int kSlack = 2;

struct Entry {
    Kind kind;
    int x, y;
    unsigned code;
    Clock::time_point at;
};

struct Ledger {
    std::mutex lock;
    std::deque<Entry> entries;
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

}  // namespace

void record(Kind kind, int x, int y, unsigned code) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    const auto now = Clock::now();
    l.entries.push_back(Entry{kind, x, y, code, now});
    dropExpired(l.entries, now);
}

bool claim(Kind kind, int x, int y, unsigned code) {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    dropExpired(l.entries, Clock::now());
    for (auto it = l.entries.begin(); it != l.entries.end(); ++it) {
        if (it->kind != kind)
            continue;
        const bool same = pointer(kind)
                              ? std::abs(it->x - x) <= kSlack && std::abs(it->y - y) <= kSlack
                              : it->code == code;
        if (same) {
            l.entries.erase(it);
            return true;
        }
    }
    return false;
}

void clear() {
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> hold(l.lock);
    l.entries.clear();
}

}  // namespace zorv::injected
