// The server error a task ended with, for tests that check which ApiException an operation
// gives.
#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <utility>

#include "app/api_exception.h"
#include "tests/support/event_loop.h"

namespace zorv::test {

// Runs `task` to its end; its ApiException, or nothing when it succeeds. Any other exception
// passes to the caller.
template <typename T>
std::optional<ApiException> failureOf(QCoro::Task<T> task, int timeoutMs = 30000) {
    try {
        awaitTask(std::move(task), timeoutMs);
    } catch (const ApiException& e) {
        return e;
    }
    return std::nullopt;
}

// The ApiException a watched task failed with; nothing when it has not failed or failed
// otherwise.
template <typename T>
std::optional<ApiException> failureOf(TaskProbe<T>& probe) {
    if (!probe.failed())
        return std::nullopt;
    try {
        std::rethrow_exception(probe.error());
    } catch (const ApiException& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace zorv::test
