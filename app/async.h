// The app's small async layer over QCoro: sleep, time-out, wait-for-all, a shared memoised
// result and a fire-and-forget spawn.
//
// Lifetime rules (QCoro 0.8):
// - A coroutine starts at once and runs until its first wait. Dropping its QCoro::Task does NOT
//   stop it: the coroutine goes on and is resumed when its wait ends. So a member coroutine
//   whose object may die while it waits re-checks after every wait, before touching a member:
//
//       QCoro::Task<void> Workspace::restore() {
//           QPointer<Workspace> self = this;      // or: auto alive = _guard.watch();
//           co_await async::sleep(1000);
//           if (!self) co_return;                 // died while we slept: touch nothing
//           ...
//       }
//
//   For objects that are not QObjects, own a `Guard` and keep a `Guard::Watch` in the frame.
// - Coroutine parameters are taken by value: a reference to a temporary dangles after the first
//   suspension.
// - g++ 12 destroys some temporaries of a co_await expression twice: aggregates
//   (`co_await Awaiter{x}`) and lambda closures (`co_await withTimeout(t, ms, [p] {...})`).
//   Give awaiters a constructor, and build a lambda argument into a named local first.
// - The awaitables here cancel their timer when the frame that waits on them is destroyed, so a
//   destroyed frame is never resumed; the time-out and sleep run through `Clock::current()`, so
//   a test with a ManualClock drives them in virtual time.
#pragma once

#include <QCoroTask>

#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/clock.h"

class QNetworkReply;

namespace zorv::async {

// ---- sleep ----

// Awaitable returned by sleep(). Waits on the clock it was made with; a non-positive delay does
// not suspend at all.
class [[nodiscard]] Sleep {
public:
    Sleep(Clock& clock, std::int64_t ms) : _clock(&clock), _ms(ms) {}
    Sleep(Sleep&&) = default;
    Sleep& operator=(Sleep&&) = delete;

    bool await_ready() const noexcept { return _ms <= 0; }
    void await_suspend(std::coroutine_handle<> waiter) {
        _timer = _clock->startTimer(_ms, [waiter] { waiter.resume(); });
    }
    void await_resume() noexcept { _timer.reset(); }

private:
    Clock* _clock;
    std::int64_t _ms;
    std::unique_ptr<ClockTimer> _timer;  // owned by the waiting frame: dies with it
};

// Precise with the system clock (Qt::PreciseTimer), virtual with a ManualClock.
inline Sleep sleep(std::int64_t ms) {
    return Sleep(Clock::current(), ms);
}
inline Sleep sleep(Clock& clock, std::int64_t ms) {
    return Sleep(clock, ms);
}

// ---- time-out ----

class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(std::int64_t ms);
    std::int64_t timeoutMs() const { return _ms; }

private:
    std::int64_t _ms;
};

namespace detail {

template <typename T>
struct Outcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
};

template <typename T>
struct Race {
    bool decided = false;
    bool timedOut = false;
    Outcome<T> outcome;
    std::coroutine_handle<> waiter;
    void wake() {
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

template <typename T>
class RaceAwaiter {
public:
    explicit RaceAwaiter(std::shared_ptr<Race<T>> race) : _race(std::move(race)) {}
    RaceAwaiter(RaceAwaiter&&) = default;
    RaceAwaiter& operator=(RaceAwaiter&&) = delete;
    ~RaceAwaiter() {
        if (_race)
            _race->waiter = {};
    }
    bool await_ready() const noexcept { return _race->decided; }
    void await_suspend(std::coroutine_handle<> h) noexcept { _race->waiter = h; }
    void await_resume() const noexcept {}

private:
    std::shared_ptr<Race<T>> _race;
};

// Runs `task` to its end and hands its outcome to the race, unless the time-out won.
template <typename T>
QCoro::Task<void> settleRace(QCoro::Task<T> task, std::shared_ptr<Race<T>> race) {
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            outcome.value.emplace(co_await task);
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    if (race->decided)
        co_return;  // too late: the awaiter already got its TimeoutError
    race->decided = true;
    race->outcome = std::move(outcome);
    race->wake();
}

}  // namespace detail

// Awaits `task` for at most `ms`. On time-out, first calls `onTimeout` (abort the underlying
// request there: its late completion is then ignored and never resumes the caller), then throws
// TimeoutError. The task itself is left to finish on its own; its result is dropped.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::int64_t ms,
                           std::function<void()> onTimeout = {}) {
    auto race = std::make_shared<detail::Race<T>>();
    detail::settleRace<T>(std::move(task), race);
    std::unique_ptr<ClockTimer> timer;
    if (!race->decided) {
        timer = Clock::current().startTimer(ms, [race, onTimeout = std::move(onTimeout)] {
            if (race->decided)
                return;
            race->decided = true;
            race->timedOut = true;
            // Aborting may finish the task right here; settleRace then sees the race decided.
            if (onTimeout)
                onTimeout();
            race->wake();
        });
        co_await detail::RaceAwaiter<T>(race);
    }
    timer.reset();
    if (race->timedOut)
        throw TimeoutError(ms);
    if (race->outcome.error)
        std::rethrow_exception(race->outcome.error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*race->outcome.value);
}

// Waits until `reply` finishes; past `ms` aborts it and throws TimeoutError. The caller keeps
// ownership of the reply either way. A reply deleted meanwhile ends the wait early.
QCoro::Task<void> withTimeout(QNetworkReply* reply, std::int64_t ms);

// ---- wait for all ----

// Waits until every task has settled, then gives the values in the tasks' order, or rethrows
// the exception of the first failed task (in the tasks' order). The tasks already run side by
// side: QCoro tasks start when they are made.
template <typename T>
requires(!std::is_void_v<T>) QCoro::Task<std::vector<T>> whenAll(
    std::vector<QCoro::Task<T>> tasks) {
    std::vector<T> values;
    values.reserve(tasks.size());
    std::exception_ptr first;
    for (auto& task : tasks) {
        std::optional<T> value;
        try {
            value.emplace(co_await task);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
        if (value)
            values.push_back(std::move(*value));
    }
    if (first)
        std::rethrow_exception(first);
    co_return values;
}
QCoro::Task<void> whenAll(std::vector<QCoro::Task<void>> tasks);

// ---- shared result ----

namespace detail {

template <typename T>
struct SharedRun {
    bool done = false;
    Outcome<T> outcome;
    std::vector<std::coroutine_handle<>> waiters;
    void wakeAll() {
        // One at a time: a resumed waiter may end another waiter's frame, which then leaves
        // the list (see SharedAwaiter's destructor).
        while (!waiters.empty()) {
            auto h = waiters.front();
            waiters.erase(waiters.begin());
            h.resume();
        }
    }
};

template <typename T>
class SharedAwaiter {
public:
    explicit SharedAwaiter(std::shared_ptr<SharedRun<T>> run) : _run(std::move(run)) {}
    SharedAwaiter(SharedAwaiter&& other) noexcept
        : _run(std::move(other._run)), _handle(std::exchange(other._handle, {})) {}
    SharedAwaiter& operator=(SharedAwaiter&&) = delete;
    ~SharedAwaiter() {
        if (!_run || !_handle)
            return;
        auto& w = _run->waiters;
        for (auto it = w.begin(); it != w.end(); ++it) {
            if (*it == _handle) {
                w.erase(it);
                break;
            }
        }
    }
    bool await_ready() const noexcept { return _run->done; }
    void await_suspend(std::coroutine_handle<> h) {
        _handle = h;
        _run->waiters.push_back(h);
    }
    void await_resume() const noexcept {}

private:
    std::shared_ptr<SharedRun<T>> _run;
    std::coroutine_handle<> _handle;
};

// Keeps the factory (and so a coroutine lambda's captures) alive until its task settles.
template <typename T>
QCoro::Task<void> driveShared(std::function<QCoro::Task<T>()> factory,
                              std::shared_ptr<SharedRun<T>> run) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await factory();
        } else {
            run->outcome.value.emplace(co_await factory());
        }
    } catch (...) {
        run->outcome.error = std::current_exception();
    }
    run->done = true;
    run->wakeAll();
}

template <typename T>
QCoro::Task<T> awaitShared(std::shared_ptr<SharedRun<T>> run) {
    if (!run->done)
        co_await SharedAwaiter<T>(run);
    if (run->outcome.error)
        std::rethrow_exception(run->outcome.error);
    if constexpr (!std::is_void_v<T>)
        co_return *run->outcome.value;  // each awaiter a copy
}

}  // namespace detail

// A result that is worked out once and awaited by many: the first get() starts the factory's
// task, and every get() until reset() gets the same value (a copy) or the same exception.
// reset() forgets the result, or a run still in flight, so the next get() starts anew; awaiters
// of the earlier run still get its outcome. Safe to destroy while a run is in flight.
template <typename T = void>
class Shared {
public:
    using Factory = std::function<QCoro::Task<T>()>;
    explicit Shared(Factory factory) : _factory(std::move(factory)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    QCoro::Task<T> get() {
        if (!_run) {
            _run = std::make_shared<detail::SharedRun<T>>();
            detail::driveShared<T>(_factory, _run);
        }
        return detail::awaitShared<T>(_run);
    }
    void reset() { _run.reset(); }
    // Started since the last reset and not settled yet.
    bool running() const { return _run && !_run->done; }
    // Settled since the last reset: get() answers without waiting.
    bool settled() const { return _run && _run->done; }

private:
    Factory _factory;
    std::shared_ptr<detail::SharedRun<T>> _run;
};

// ---- one-shot result ----

// A one-shot result that any number of frames can await; a frame destroyed while it waits is
// never resumed.
template <typename T>
class Completer {
    struct State {
        std::optional<T> value;
        std::vector<std::coroutine_handle<>> waiters;
    };
    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> state) : _state(std::move(state)) {}
        Awaiter(Awaiter&& other) noexcept
            : _state(std::move(other._state)), _handle(std::exchange(other._handle, {})) {}
        Awaiter& operator=(Awaiter&&) = delete;
        ~Awaiter() {
            if (!_state || !_handle)
                return;
            auto& w = _state->waiters;
            for (auto it = w.begin(); it != w.end(); ++it)
                if (*it == _handle) {
                    w.erase(it);
                    break;
                }
        }
        bool await_ready() const noexcept { return _state->value.has_value(); }
        void await_suspend(std::coroutine_handle<> h) {
            _handle = h;
            _state->waiters.push_back(h);
        }
        void await_resume() noexcept { _handle = {}; }

    private:
        std::shared_ptr<State> _state;
        std::coroutine_handle<> _handle;
    };

public:
    Completer() : _state(std::make_shared<State>()) {}
    bool completed() const { return _state->value.has_value(); }
    void complete(T value) {
        if (completed())
            return;
        _state->value = std::move(value);
        // One at a time from the shared list: a waiter that a resumed frame destroys leaves
        // the list with it and is never resumed.
        auto state = _state;
        while (!state->waiters.empty()) {
            auto h = state->waiters.front();
            state->waiters.erase(state->waiters.begin());
            h.resume();
        }
    }
    QCoro::Task<T> future() const {
        auto state = _state;
        if (!state->value)
            co_await Awaiter(state);
        co_return *state->value;
    }

private:
    std::shared_ptr<State> _state;
};

// ---- one at a time ----

// Runs steps one at a time, in the order they were given, each after the one before has
// finished (whatever its outcome). A step's failure reaches only its own caller. Steps still
// waiting when the chain is destroyed never run.
class Chain {
public:
    Chain() = default;
    ~Chain();
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // Waits for the earlier steps, then runs `step` and waits for it.
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> step);
    bool busy() const { return _state->busy; }

    struct State {
        bool busy = false;
        bool gone = false;
        std::deque<std::coroutine_handle<>> waiters;
    };

private:
    std::shared_ptr<State> _state = std::make_shared<State>();
};

// ---- spawn ----

// Receives an exception that escaped a spawned task: where it ran and the exception's text.
using ErrorReporter = std::function<void(const std::string& where, const std::string& what)>;
// Installs the reporter and returns the one before; an empty one restores the default, which
// writes the text with qWarning.
ErrorReporter setErrorReporter(ErrorReporter reporter);
void reportError(const std::string& where, const std::string& what);

// Lets `task` run on by itself. An exception that escapes it goes to the error reporter with
// `where`, never lost and never past the event loop.
void spawn(QCoro::Task<void> task, std::string where);
template <typename T>
requires(!std::is_void_v<T>) void spawn(QCoro::Task<T> task, std::string where) {
    spawn([](QCoro::Task<T> t) -> QCoro::Task<void> { co_await t; }(std::move(task)),
          std::move(where));
}

// ---- lifetime ----

// Tells a coroutine whether its owner (not a QObject) still lives: the owner holds a Guard,
// the coroutine keeps a Watch in its frame and checks it after every wait.
class Guard {
public:
    class Watch {
    public:
        bool alive() const { return !_token.expired(); }
        explicit operator bool() const { return alive(); }

    private:
        friend class Guard;
        explicit Watch(std::weak_ptr<const int> token) : _token(std::move(token)) {}
        std::weak_ptr<const int> _token;
    };

    Guard() : _token(std::make_shared<const int>(0)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    Watch watch() const { return Watch(_token); }
    // Ends every watch handed out so far (for example at dispose, before the destructor).
    void revoke() { _token = std::make_shared<const int>(0); }

private:
    std::shared_ptr<const int> _token;
};

}  // namespace zorv::async
