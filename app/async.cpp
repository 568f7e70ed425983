#include "app/async.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QDebug>
#include <QNetworkReply>
#include <QPointer>

namespace zorv::async {

TimeoutError::TimeoutError(std::int64_t ms)
    : std::runtime_error("timed out after " + std::to_string(ms) + " ms"), _ms(ms) {}

namespace {

QCoro::Task<void> waitFinished(QPointer<QNetworkReply> reply) {
    if (reply && !reply->isFinished())
        co_await reply.data();
}

ErrorReporter& reporter() {
    static ErrorReporter r;
    return r;
}

QCoro::Task<void> runSpawned(QCoro::Task<void> task, std::string where) {
    std::string what;
    bool failed = false;
    try {
        co_await task;
    } catch (const std::exception& e) {
        failed = true;
        what = e.what();
    } catch (...) {
        failed = true;
        what = "an exception of unknown type";
    }
    if (failed)
        reportError(where, what);
}

}  // namespace

QCoro::Task<void> withTimeout(QNetworkReply* reply, std::int64_t ms) {
    QPointer<QNetworkReply> guard(reply);
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    std::function<void()> abort = [guard] {
        if (guard)
            guard->abort();
    };
    auto wait = withTimeout(waitFinished(guard), ms, std::move(abort));
    co_await wait;
}

QCoro::Task<void> whenAll(std::vector<QCoro::Task<void>> tasks) {
    std::exception_ptr first;
    for (auto& task : tasks) {
        try {
            co_await task;
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

ErrorReporter setErrorReporter(ErrorReporter r) {
    return std::exchange(reporter(), std::move(r));
}

void reportError(const std::string& where, const std::string& what) {
    // Copied: a reporter may install another one while it runs.
    ErrorReporter r = reporter();
    if (r) {
        try {
            r(where, what);
            return;
        } catch (...) {
            // A failing reporter falls back to the log below.
        }
    }
    qWarning("%s: uncaught exception: %s", where.c_str(), what.c_str());
}

void spawn(QCoro::Task<void> task, std::string where) {
    // The runner's own Task is dropped here; the coroutine finishes by itself.
    runSpawned(std::move(task), std::move(where));
}

}  // namespace zorv::async

namespace zorv::async {

namespace {

class TurnAwaiter {
public:
    explicit TurnAwaiter(std::shared_ptr<Chain::State> state) : _state(std::move(state)) {}
    TurnAwaiter(TurnAwaiter&&) = default;
    TurnAwaiter& operator=(TurnAwaiter&&) = delete;
    bool await_ready() {
        if (_state->busy)
            return false;
        _state->busy = true;
        return true;
    }
    void await_suspend(std::coroutine_handle<> h) { _state->waiters.push_back(h); }
    void await_resume() const noexcept {}

private:
    std::shared_ptr<Chain::State> _state;
};

// Hands the turn to the next waiter on a later turn of the event loop (never inside the
// finishing step), or frees the chain.
void passTurn(const std::shared_ptr<Chain::State>& state) {
    if (state->waiters.empty()) {
        state->busy = false;
        return;
    }
    const std::coroutine_handle<> next = state->waiters.front();
    state->waiters.pop_front();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
}

}  // namespace

Chain::~Chain() {
    _state->gone = true;
}

QCoro::Task<void> Chain::run(std::function<QCoro::Task<void>()> step) {
    std::shared_ptr<State> state = _state;
    co_await TurnAwaiter(state);
    if (state->gone) {
        passTurn(state);
        co_return;
    }
    std::exception_ptr error;
    try {
        co_await step();
    } catch (...) {
        error = std::current_exception();
    }
    passTurn(state);
    if (error)
        std::rethrow_exception(error);
}

}  // namespace zorv::async
