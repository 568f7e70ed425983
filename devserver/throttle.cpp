/*
 * Counts failures in a sliding time window and adds the test routes that change its limits. Both
 * refusal and failed go through entries, which first drops expired times, so no timer is needed to
 * clean up. Asking for a refusal does not itself count as a try; the caller reports a failure
 * through failed.
 */
#include "throttle.h"

#include "fields.h"
#include "routes.h"
#include "server.h"

namespace zorv::devserver {

std::deque<qint64>& Throttle::entries(const std::string& bucket, const std::string& key) {
    std::deque<qint64>& times = failures_[{bucket, key}];
    // With a 60 second window and the clock at 75000 ms, failures at 15000 ms or earlier are
    // dropped. Times are appended from a monotonic clock, so the oldest is at the front and the
    // loop can stop at the first one still inside the window.
    const qint64 oldest = clock_.elapsed() - qint64(limit.windowSeconds) * 1000;
    while (!times.empty() && times.front() <= oldest)
        times.pop_front();
    return times;
}

std::optional<Response> Throttle::refusal(const std::string& bucket, const std::string& key) {
    const std::deque<qint64>& times = entries(bucket, key);
    if (int(times.size()) < limit.tries)
        return std::nullopt;
    // Reading front() relies on a limit of at least one try, which makes the queue non-empty here.
    const qint64 waitMs = times.front() + qint64(limit.windowSeconds) * 1000 - clock_.elapsed();
    // Rounds up, so 1500 ms gives 2 seconds and a client that waits as told does not return too
    // early. The clock has moved on since entries read it, so the wait may have reached zero; the
    // minimum of 1 covers that.
    const qint64 seconds = std::max<qint64>(1, (waitMs + 999) / 1000);
    // The app maps every message that begins "Rate limit exceeded" to its own words.
    Response response = errorResponse(
        429, "Rate limit exceeded. Try again in " + std::to_string(seconds) + " seconds.",
        "rate_limited");
    response.headers.append({"Retry-After", QByteArray::number(seconds)});
    return response;
}

void Throttle::failed(const std::string& bucket, const std::string& key) {
    entries(bucket, key).push_back(clock_.elapsed());
}

void addThrottleTestRoutes(Router& router, ServerContext& context) {
    Throttle& throttle = context.throttle;
    router.add("POST", "/_test/rate-limits", [&throttle](Request& request) {
        const auto tries = intField(request.body, "tries");
        const auto window = intField(request.body, "windowSeconds");
        if (!tries || *tries < 1 || *tries > 1000000 || !window || *window < 1 || *window > 86400)
            return errorResponse(400,
                                 "\"tries\" must be 1 to 1000000 and \"windowSeconds\" 1 to "
                                 "86400.",
                                 "invalid_request");
        throttle.limit = {int(*tries), int(*window)};
        // Failures counted under the old limit must not use up tries under the new one.
        throttle.reset();
        return jsonResponse(200, Json{{"ok", true}});
    });
    // Clears the failures but keeps the limit last set.
    router.add("DELETE", "/_test/rate-limits", [&throttle](Request&) {
        throttle.reset();
        return jsonResponse(200, Json{{"ok", true}});
    });
    // How long a connection may stay idle; applies to open connections from their next byte.
    ConnectionLimits& limits = context.limits;
    router.add("POST", "/_test/connections", [&limits](Request& request) {
        const auto idle = intField(request.body, "idleMs");
        if (!idle || *idle < 100 || *idle > 3'600'000)
            return errorResponse(400, "\"idleMs\" must be 100 to 3600000.", "invalid_request");
        limits.idleMs = int(*idle);
        return jsonResponse(200, Json{{"ok", true}, {"idleMs", limits.idleMs}});
    });
}

}  // namespace zorv::devserver
