// A trace of the start for the cold-start benchmark: with ZORV_START_TRACE set, each step of the
// start prints "zorv-start STEP NS" on stderr, NS on the machine's monotonic clock, so the
// benchmark can say where the time between the launch and the first frame goes.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace zorv {

inline void startTrace(const char* step) {
    static const bool on = std::getenv("ZORV_START_TRACE") != nullptr;
    if (!on)
        return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::fprintf(stderr, "zorv-start %s %lld\n", step, static_cast<long long>(ns));
    std::fflush(stderr);
}

}  // namespace zorv
