/*
 * Supplies time and one-shot timers from two sources: the steady clock with Qt timers for the
 * running app, or a virtual timeline that moves only on request. Clock::current() picks the
 * installed override, else the system clock, and the free functions read through it. A ManualClock
 * shares its State with its timers, which hold it weakly, so a timer may outlive its clock.
 */
#include "app/clock.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

namespace zorv {

namespace {

class SystemTimer : public ClockTimer {
public:
    SystemTimer(std::int64_t delayMs, std::function<void()> fire) : _fire(std::move(fire)) {
        _timer = new QTimer;
        _timer->setSingleShot(true);
        _timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(_timer, &QTimer::timeout, [this] {
            _firing = true;
            // The callback moves to a local first: if fire() destroys this object, the running
            // function must not be destroyed with it. _firing stays true and sends the destructor
            // down its deleteLater() branch.
            auto fire = std::move(_fire);
            _fire = nullptr;
            // `this` may be destroyed inside fire(); nothing below may touch it.
            if (fire)
                fire();
        });
        // QTimer takes an int, so a negative delay becomes 0 and anything above 2147483647 ms,
        // about 24.8 days, is cut to that.
        const auto clamped = std::clamp<std::int64_t>(delayMs, 0, std::numeric_limits<int>::max());
        _timer->start(static_cast<int>(clamped));
    }
    ~SystemTimer() override {
        if (_firing) {
            // Destroyed from inside its own timeout signal: the QTimer is still emitting.
            _timer->disconnect();
            _timer->deleteLater();
        } else {
            delete _timer;
        }
    }

private:
    QTimer* _timer = nullptr;
    std::function<void()> _fire;
    bool _firing = false;
};

class SystemClock : public Clock {
public:
    std::int64_t nowMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    std::int64_t wallNowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    std::unique_ptr<ClockTimer> startTimer(std::int64_t delayMs,
                                           std::function<void()> fire) override {
        return std::make_unique<SystemTimer>(delayMs, std::move(fire));
    }
};

Clock* g_override = nullptr;

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

Clock& Clock::current() {
    return g_override ? *g_override : system();
}

ClockOverride::ClockOverride(Clock& clock) : _previous(g_override) {
    g_override = &clock;
}
// Puts back what was installed before, so nested overrides must end in the reverse order of their
// start.
ClockOverride::~ClockOverride() {
    g_override = _previous;
}

std::int64_t wallNowMs() {
    return Clock::current().wallNowMs();
}
std::int64_t monotonicNowMs() {
    return Clock::current().nowMs();
}

// ---- ManualClock ----

struct ManualClock::State {
    std::int64_t now = 0;
    // Wall time minus virtual time, fixed at construction. The default starts of 1'000'000 and
    // 1'700'000'000'000 give 1'699'999'000'000.
    std::int64_t wallOffset = 0;
    std::uint64_t nextSeq = 0;
    // Keyed by (due time, start order): the map's order is the firing order.
    std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> timers;
};

class ManualClock::Timer : public ClockTimer {
public:
    Timer(std::weak_ptr<State> state, std::pair<std::int64_t, std::uint64_t> key)
        : _state(std::move(state)), _key(key) {}
    ~Timer() override {
        // A fired timer is already gone from the map; a clock that died took them all.
        if (auto state = _state.lock())
            state->timers.erase(_key);
    }

private:
    std::weak_ptr<State> _state;
    std::pair<std::int64_t, std::uint64_t> _key;
};

ManualClock::ManualClock(std::int64_t startMs, std::int64_t wallStartMs)
    : _state(std::make_shared<State>()) {
    _state->now = startMs;
    _state->wallOffset = wallStartMs - startMs;
}

ManualClock::~ManualClock() = default;

std::int64_t ManualClock::nowMs() const {
    return _state->now;
}
std::int64_t ManualClock::wallNowMs() const {
    return _state->now + _state->wallOffset;
}

std::unique_ptr<ClockTimer> ManualClock::startTimer(std::int64_t delayMs,
                                                    std::function<void()> fire) {
    // The sequence number keeps keys unique and orders equal due times: at 1000, the first two
    // timers of 500 ms get (1500, 0) and (1500, 1).
    const auto key =
        std::make_pair(_state->now + std::max<std::int64_t>(delayMs, 0), _state->nextSeq++);
    _state->timers.emplace(key, std::move(fire));
    return std::make_unique<Timer>(_state, key);
}

int ManualClock::advance(std::int64_t ms) {
    // Only the local reference is used below: a callback may destroy this clock, and the
    // timers it ends reach the state through weak pointers.
    auto state = _state;
    const std::int64_t target = state->now + std::max<std::int64_t>(ms, 0);
    int fired = 0;
    // begin() is looked up afresh each round because a callback may add or cancel timers. One that
    // it starts with delay 0 is due at once and fires in this same call.
    while (!state->timers.empty() && state->timers.begin()->first.first <= target) {
        auto it = state->timers.begin();
        state->now = std::max(state->now, it->first.first);
        auto fire = std::move(it->second);
        state->timers.erase(it);
        ++fired;
        if (fire)
            fire();
    }
    // A callback may itself call advance(). From 0, advance(10) with a timer at 5 that advances by
    // 20 ends at 25; max() keeps the outer call from setting time back to 10.
    state->now = std::max(state->now, target);
    return fired;
}

bool ManualClock::advanceToNext() {
    if (_state->timers.empty())
        return false;
    advance(_state->timers.begin()->first.first - _state->now);
    return true;
}

std::vector<std::int64_t> ManualClock::pendingDelays() const {
    std::vector<std::int64_t> out;
    out.reserve(_state->timers.size());
    for (const auto& [key, fire] : _state->timers)
        out.push_back(key.first - _state->now);
    return out;
}

int ManualClock::pendingCount() const {
    return static_cast<int>(_state->timers.size());
}

}  // namespace zorv
