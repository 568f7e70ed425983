/*
 * Picks a run of neighbouring CPUs from those the first calling thread may use, and binds each
 * calling thread to it. The first call settles the choice under a once flag and later calls reuse
 * it.
 */
#include "webrtc/cpu_group.h"

#include <algorithm>
#include <atomic>

#include <sched.h>
#include <unistd.h>

namespace zorv::webrtc::detail {

std::vector<int> CpuGroup::choose(const std::vector<int>& allowed, unsigned index) {
    if (allowed.size() < std::size_t(kMinCpus)) {
        return {};
    }
    const std::size_t groups = (allowed.size() + kSize - 1) / kSize;
    // With 8 allowed CPUs there are 3 groups. Index 5 gives group 2, whose start 6 is pulled back
    // to 5: it holds entries 5, 6 and 7.
    const std::size_t first = std::min(index % groups * kSize, allowed.size() - kSize);
    return {allowed.begin() + std::ptrdiff_t(first),
            allowed.begin() + std::ptrdiff_t(first + kSize)};
}

void CpuGroup::pinCurrentThread() {
    std::call_once(chosen_, [this] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) {
            return;
        }
        std::vector<int> allowed;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                allowed.push_back(cpu);
            }
        }
        static std::atomic<unsigned> connections{0};
        cpus_ = choose(allowed, unsigned(getpid()) + connections++);
    });
    if (cpus_.empty()) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus_) {
        CPU_SET(cpu, &set);
    }
    // A refusal (a cpuset that changed meanwhile) leaves the thread where it was.
    (void)sched_setaffinity(0, sizeof set, &set);
}

} // namespace zorv::webrtc::detail
