#include "app/async.h"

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
