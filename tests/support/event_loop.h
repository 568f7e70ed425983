// Event-loop helpers for tests: the messenger's post on the Qt loop, and awaiting a task from a
// test function with a bound on real time.
#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/messenger.h"

namespace zorv::test {

// Runs each posted task later on the Qt event loop of the calling thread.
MessengerPair::Post eventLoopPost();

namespace detail {

template <typename T>
struct Collected {
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    QPointer<QEventLoop> loop;
};

template <typename T>
QCoro::Task<void> collect(QCoro::Task<T> task, std::shared_ptr<Collected<T>> into) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            into->value.emplace(co_await task);
        }
    } catch (...) {
        into->error = std::current_exception();
    }
    into->done = true;
    if (into->loop)
        into->loop->quit();
}

}  // namespace detail

// Runs the event loop until `task` ends, then gives its value or rethrows its exception.
// Throws std::runtime_error when it has not ended after `timeoutMs` of real time (the task is
// then left running).
template <typename T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = 10000) {
    auto state = std::make_shared<detail::Collected<T>>();
    detail::collect<T>(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!state->done)
        throw std::runtime_error("the task did not finish within " + std::to_string(timeoutMs) +
                                 " ms");
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

// Watches a task without running the event loop: tests that drive time with a ManualClock
// look at done() after each step.
template <typename T>
class TaskProbe {
public:
    explicit TaskProbe(QCoro::Task<T> task) : _state(std::make_shared<detail::Collected<T>>()) {
        detail::collect<T>(std::move(task), _state);
    }
    bool done() const { return _state->done; }
    bool failed() const { return _state->done && _state->error; }
    std::exception_ptr error() const { return _state->error; }
    // The exception's text ("" when none or not a std::exception).
    std::string errorText() const {
        if (!_state->error)
            return {};
        try {
            std::rethrow_exception(_state->error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return {};
        }
    }
    template <typename E>
    bool failedWith() const {
        if (!_state->error)
            return false;
        try {
            std::rethrow_exception(_state->error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
    // The value (only for a task that ended with one).
    auto& value() requires(!std::is_void_v<T>) { return *_state->value; }

private:
    std::shared_ptr<detail::Collected<T>> _state;
};

// Runs the event loop until it has nothing left to do right now (posted tasks and zero-delay
// timers included), at most `rounds` times over.
void drainEvents(int rounds = 20);

}  // namespace zorv::test
