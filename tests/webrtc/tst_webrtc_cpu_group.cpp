// The group of CPUs a connection's webrtcbin threads are kept on.
#include <QtTest>

#include <thread>
#include <vector>

#include <sched.h>

#include "webrtc/cpu_group.h"

using zorv::webrtc::detail::CpuGroup;
using Cpus = std::vector<int>;

// QTest::addColumn and QFETCH pass values as QVariant, which needs this metatype for the vector.
Q_DECLARE_METATYPE(Cpus)

namespace {

// Both ends are included: range(0, 14) holds 15 CPUs.
Cpus range(int first, int last) {
    Cpus cpus;
    for (int c = first; c <= last; ++c) {
        cpus.push_back(c);
    }
    return cpus;
}

// Reads the mask of the calling thread (pid 0), so it must run on the thread being examined; the
// result is in ascending order.
Cpus affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    Cpus cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            cpus.push_back(c);
        }
    }
    return cpus;
}

}  // namespace

class TstWebrtcCpuGroup : public QObject {
    Q_OBJECT
private slots:
    void choosesAGroup_data() {
        QTest::addColumn<Cpus>("allowed");
        QTest::addColumn<unsigned>("index");
        QTest::addColumn<Cpus>("group");
        QTest::newRow("first") << range(0, 14) << 0u << Cpus{0, 1, 2};
        QTest::newRow("middle") << range(0, 14) << 3u << Cpus{9, 10, 11};
        // 15 CPUs make five groups of three, and index 7 wraps to 7 % 5 = 2, the third group.
        QTest::newRow("wraps") << range(0, 14) << 7u << Cpus{6, 7, 8};
        // 14 CPUs make four full groups and a last one that ends at the last CPU.
        QTest::newRow("short last") << range(0, 13) << 4u << Cpus{11, 12, 13};
        // Groups are cut by position in the allowed list, not by CPU number: index 1 takes
        // positions 3 to 5.
        QTest::newRow("gaps") << Cpus{0, 2, 4, 6, 8, 10, 12} << 1u << Cpus{6, 8, 10};
        // Five CPUs cannot fill two groups of three, and the result is empty; six, in the next
        // row, can.
        QTest::newRow("few cpus") << range(0, 4) << 0u << Cpus{};
        QTest::newRow("just enough") << range(2, 7) << 1u << Cpus{5, 6, 7};
    }
    void choosesAGroup() {
        QFETCH(Cpus, allowed);
        QFETCH(unsigned, index);
        QFETCH(Cpus, group);
        QCOMPARE(CpuGroup::choose(allowed, index), group);
    }

    // Every thread of one connection lands on the same group, out of the CPUs it may use.
    void pinsThreadsToOneGroup() {
        // New threads inherit this mask, so it is also what each one starts from.
        const Cpus before = affinity();
        CpuGroup group;
        Cpus first, second;
        // Joining before going on makes `first` readable here without a lock.
        std::thread([&] { group.pinCurrentThread(); first = affinity(); }).join();
        std::thread([&] { group.pinCurrentThread(); second = affinity(); }).join();
        // Pinning must stay with the calling thread and leave the test's own mask alone.
        QCOMPARE(affinity(), before);
        if (before.size() < std::size_t(CpuGroup::kMinCpus)) {
            QCOMPARE(first, before);
        } else {
            QCOMPARE(first.size(), std::size_t(CpuGroup::kSize));
            for (int c : first) {
                QVERIFY(std::find(before.begin(), before.end(), c) != before.end());
            }
        }
        QCOMPARE(second, first);
    }
};

QTEST_GUILESS_MAIN(TstWebrtcCpuGroup)
#include "tst_webrtc_cpu_group.moc"
