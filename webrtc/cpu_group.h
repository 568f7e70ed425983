// Which CPUs a connection's webrtcbin threads run on.
//
// A data-channel packet passes through about eight of webrtcbin's streaming threads (socket
// read, decrypt and SCTP input, SCTP output, encrypt, socket write), each handing it to the
// next and sleeping on a lock or a queue in between. Left free, the scheduler wakes each one on
// whichever CPU is idle, and on a virtual machine with many CPUs the wake-up of an idle CPU
// costs more than the packet's own work: kept on three CPUs, the same threads move about a
// quarter more data. So each connection keeps its webrtcbin threads on one group of three
// CPUs, picked from the process id and a count of connections, so that the connections of one
// process, and two processes started one after the other, take different groups. Machines with
// fewer than kMinCpus CPUs are left to the scheduler.
#pragma once

#include <mutex>
#include <vector>

namespace zorv::webrtc::detail {

class CpuGroup {
public:
    static constexpr int kSize = 3;
    static constexpr int kMinCpus = 6;

    // Group number `index` (taken modulo the number of groups) out of `allowed` (CPU numbers,
    // ascending): groups are consecutive runs of kSize allowed CPUs, the last one ending at the
    // last CPU. Empty when fewer than kMinCpus are allowed.
    static std::vector<int> choose(const std::vector<int>& allowed, unsigned index);

    // Keeps the calling thread on this connection's group, choosing the group at the first call.
    void pinCurrentThread();

private:
    std::once_flag chosen_;
    std::vector<int> cpus_;
};

} // namespace zorv::webrtc::detail
