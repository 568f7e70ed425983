// The count of SCTP data in flight that paces data-channel sends: DATA chunks out, SACKs in.
#include <QtTest>

#include <vector>

#include "webrtc/sctp_window.h"

using zorv::webrtc::detail::SctpWindow;
using Bytes = std::vector<std::uint8_t>;

namespace {

void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(std::uint8_t(v >> s));
    }
}

Bytes packet() {
    return Bytes(12, 0);  // common header: ports, verification tag, checksum
}

// A DATA chunk (type 0) or I-DATA chunk (type 64) with `payload` bytes, padded to 4.
void data(Bytes& b, std::uint32_t tsn, std::uint16_t payload, std::uint8_t type = 0) {
    const std::uint16_t header = type == 64 ? 20 : 16;
    const std::uint16_t length = header + payload;
    b.insert(b.end(), {type, 3, std::uint8_t(length >> 8), std::uint8_t(length)});
    put32(b, tsn);
    b.insert(b.end(), header - 8 + payload, 0);
    b.insert(b.end(), (4 - length % 4) % 4, 0);
}

void sack(Bytes& b, std::uint32_t cumulative, std::uint8_t type = 3) {
    b.insert(b.end(), {type, 0, 0, 16});
    put32(b, cumulative);
    put32(b, 1 << 20);  // a_rwnd
    put32(b, 0);        // no gap blocks, no duplicates
}

}  // namespace

class TestWebrtcSctpWindow : public QObject {
    Q_OBJECT
private slots:
    void counts() {
        SctpWindow w;
        Bytes out = packet();
        data(out, 10, 1000);
        data(out, 11, 1001);  // bundled, padded
        w.onOutbound(out.data(), out.size());
        QCOMPARE(w.inFlight(), 2001u);

        // A retransmission of TSN 10 adds nothing.
        Bytes again = packet();
        data(again, 10, 1000);
        w.onOutbound(again.data(), again.size());
        QCOMPARE(w.inFlight(), 2001u);

        Bytes in = packet();
        sack(in, 10);
        QVERIFY(w.onInbound(in.data(), in.size()));
        QCOMPARE(w.inFlight(), 1001u);
        QCOMPARE(w.acked(), 1000u);
        // The same acknowledgement again moves nothing.
        QVERIFY(!w.onInbound(in.data(), in.size()));

        Bytes nr = packet();
        sack(nr, 11, 16);  // NR-SACK
        QVERIFY(w.onInbound(nr.data(), nr.size()));
        QCOMPARE(w.inFlight(), 0u);
        QCOMPARE(w.acked(), 2001u);
    }

    void wrapsAndIData() {
        SctpWindow w;
        Bytes out = packet();
        data(out, 0xFFFFFFFF, 500, 64);
        data(out, 0, 300, 64);  // TSNs wrap around
        w.onOutbound(out.data(), out.size());
        QCOMPARE(w.inFlight(), 800u);
        Bytes in = packet();
        sack(in, 0xFFFFFFFF);
        QVERIFY(w.onInbound(in.data(), in.size()));
        QCOMPARE(w.inFlight(), 300u);
        Bytes in2 = packet();
        sack(in2, 0);
        QVERIFY(w.onInbound(in2.data(), in2.size()));
        QCOMPARE(w.inFlight(), 0u);
    }

    void malformedIgnored() {
        SctpWindow w;
        Bytes out = packet();
        data(out, 5, 100);
        Bytes cut(out.begin(), out.end() - 8);  // chunk longer than the packet
        w.onOutbound(cut.data(), cut.size());
        QCOMPARE(w.inFlight(), 0u);
        Bytes zero = packet();
        zero.insert(zero.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // length 0 must not loop
        w.onOutbound(zero.data(), zero.size());
        w.onOutbound(out.data(), 5);  // shorter than the common header
        QCOMPARE(w.inFlight(), 0u);
        Bytes shortSack = packet();
        shortSack.insert(shortSack.end(), {3, 0, 0, 4});
        QVERIFY(!w.onInbound(shortSack.data(), shortSack.size()));
    }

    // The mark the Qt thread sets when it waits for room: reported once when the count reaches
    // it, whether the acknowledgement came before or after the mark was set; never without one.
    void wakesOnceAtTheMark() {
        SctpWindow w;
        Bytes out = packet();
        data(out, 1, 1000);
        data(out, 2, 1000);
        data(out, 3, 1000);
        w.onOutbound(out.data(), out.size());
        QVERIFY(!w.takeWake());  // no mark

        w.wakeAt = 2000;
        Bytes first = packet();
        sack(first, 1);
        QVERIFY(w.onInbound(first.data(), first.size()));
        QVERIFY(!w.takeWake());  // 1000 of 2000
        Bytes second = packet();
        sack(second, 2);
        QVERIFY(w.onInbound(second.data(), second.size()));
        QVERIFY(w.takeWake());
        QVERIFY(!w.takeWake());  // once
        QCOMPARE(w.wakeAt.load(), SctpWindow::kNoWake);

        // Set after the count passed it: the setter's own check reports it.
        w.wakeAt = 1500;
        QVERIFY(w.takeWake());
        Bytes third = packet();
        sack(third, 3);
        QVERIFY(w.onInbound(third.data(), third.size()));
        QVERIFY(!w.takeWake());
    }
};

QTEST_GUILESS_MAIN(TestWebrtcSctpWindow)
#include "tst_webrtc_sctp_window.moc"
