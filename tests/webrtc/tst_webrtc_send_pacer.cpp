// The pacer that holds data-channel messages back while the association has a window's worth
// unacknowledged, and its watchdog, on a clock and an acknowledged count the test moves.
#include <QtTest>

#include <optional>
#include <string>
#include <vector>

#include "webrtc/send_pacer.h"

using zorv::webrtc::detail::SendPacer;

namespace {

constexpr std::uint64_t kWindow = 1000;

struct Rig {
    std::optional<std::uint64_t> acked = 0;
    std::int64_t now = 1'000'000;
    bool refuse = false;
    // What reached the stack: channel letter and bytes.
    std::vector<std::pair<char, QByteArray>> handed;
    char a = 'a';
    char b = 'b';
    SendPacer pacer{[this](SendPacer::Key key, const SendPacer::Message& m) {
                        if (refuse) {
                            return false;
                        }
                        handed.emplace_back(*static_cast<const char*>(key), m.bytes);
                        return true;
                    },
                    [this] { return acked; }, [this] { return now; }, kWindow};

    bool send(char& channel, int bytes, char fill = 'x') {
        return pacer.send(&channel, {QByteArray(bytes, fill), false});
    }
    void ack(std::uint64_t bytes) { *acked += bytes; }
    // Advances the clock in watchdog ticks.
    void wait(std::int64_t us) {
        for (std::int64_t t = 0; t < us; t += 100'000) {
            now += 100'000;
            pacer.tick();
        }
    }
    std::string order() const {
        std::string s;
        for (const auto& [ch, bytes] : handed) {
            s += ch;
            s += std::to_string(bytes.size());
            s += ' ';
        }
        return s;
    }
};

}  // namespace

class TestWebrtcSendPacer : public QObject {
    Q_OBJECT
private slots:
    void holdsBeyondTheWindowInOrder() {
        Rig r;
        QVERIFY(r.send(r.a, 600));
        QVERIFY(r.send(r.a, 600));  // no room: waits
        QVERIFY(r.send(r.a, 100));  // room, but behind the waiting one
        QCOMPARE(r.order(), std::string("a600 "));
        QCOMPARE(r.pacer.waitingBytes(&r.a), 700u);
        QCOMPARE(r.pacer.unacknowledged(), 600u);

        r.ack(600);
        r.pacer.drain();
        QCOMPARE(r.order(), std::string("a600 a600 a100 "));
        QVERIFY(!r.pacer.waiting());
        QCOMPARE(r.pacer.waitingBytes(&r.a), 0u);
    }

    void channelsTakeTurns() {
        Rig r;
        r.send(r.a, 1000);
        for (int i = 0; i < 3; ++i) {
            r.send(r.a, 400, char('1' + i));
            r.send(r.b, 400, char('4' + i));
        }
        r.handed.clear();
        // Each acknowledgement makes room for two: one of each channel, in turn.
        for (int i = 0; i < 3; ++i) {
            r.ack(i == 0 ? 1000 : 800);
            r.pacer.drain();
        }
        QCOMPARE(r.handed.size(), std::size_t(6));
        QByteArray a;
        QByteArray b;
        for (std::size_t i = 0; i < r.handed.size(); i += 2) {
            QVERIFY(r.handed[i].first != r.handed[i + 1].first);
        }
        for (const auto& [ch, bytes] : r.handed) {
            (ch == 'a' ? a : b) += bytes.at(0);
        }
        QCOMPARE(a, QByteArray("123"));
        QCOMPARE(b, QByteArray("456"));
    }

    // An acknowledged count that stops moving while messages wait: within kStuckUs (plus one
    // tick) every waiting message goes, and later ones go at once, until the count moves.
    void stuckCountFallsBackAndRecovers() {
        Rig r;
        r.send(r.a, 900);
        for (int i = 0; i < 20; ++i) {
            r.send(r.a, 500);
        }
        QCOMPARE(r.handed.size(), std::size_t(1));
        r.wait(SendPacer::kStuckUs - 100'000);
        QCOMPARE(r.handed.size(), std::size_t(1));
        QVERIFY(r.pacer.paced());
        r.wait(100'000);
        QCOMPARE(r.handed.size(), std::size_t(21));
        QVERIFY(!r.pacer.paced());
        QCOMPARE(r.pacer.fallbacks(), 1);
        QVERIFY(r.send(r.a, 500));
        QCOMPARE(r.handed.size(), std::size_t(22));

        // The count moves: pacing again, from everything still unacknowledged.
        r.ack(900);
        QVERIFY(r.send(r.a, 500));
        QVERIFY(r.pacer.paced());
        QCOMPARE(r.handed.size(), std::size_t(22));
        QCOMPARE(r.pacer.waitingBytes(&r.a), 500u);
        r.ack(21 * 500);
        r.pacer.drain();
        QCOMPARE(r.handed.size(), std::size_t(23));
        QCOMPARE(r.pacer.fallbacks(), 1);
    }

    // A slow link: the count moves a little every 400 ms. That is progress, never a fallback.
    void slowButMovingCountStaysPaced() {
        Rig r;
        for (int i = 0; i < 10; ++i) {
            r.send(r.a, 500);
        }
        for (int i = 0; i < 8; ++i) {
            r.wait(400'000);
            r.ack(500);
            r.pacer.drain();
        }
        QVERIFY(r.pacer.paced());
        QCOMPARE(r.pacer.fallbacks(), 0);
        QCOMPARE(r.handed.size(), std::size_t(10));
    }

    // The wait starts when a message starts waiting, not at the last move: an idle connection
    // whose count has not moved for minutes still paces its next burst.
    void idleBeforeTheBurstIsNoStall() {
        Rig r;
        r.send(r.a, 1000);
        r.ack(1000);
        r.wait(60'000'000);
        r.send(r.a, 1000);
        r.send(r.a, 1000);
        QCOMPARE(r.handed.size(), std::size_t(2));
        r.wait(100'000);
        QVERIFY(r.pacer.paced());
        QCOMPARE(r.handed.size(), std::size_t(2));
    }

    void withoutACountNothingWaits() {
        Rig r;
        r.acked.reset();
        for (int i = 0; i < 10; ++i) {
            QVERIFY(r.send(r.a, 1000));
        }
        QCOMPARE(r.handed.size(), std::size_t(10));
        QVERIFY(!r.pacer.paced());
        // Counting starts later: what went before is not held against the window.
        r.acked = 5;
        QVERIFY(r.send(r.a, 900));
        QVERIFY(r.send(r.a, 200));
        QCOMPARE(r.handed.size(), std::size_t(11));
    }

    // The acknowledged count the pacer asks to be woken at is exactly where a waiting message
    // first fits: one byte short hands nothing on, that count hands one on. A wake too late
    // idles the association; too early wakes the Qt thread for nothing.
    void roomAtIsWhereTheNextMessageFits_data() {
        QTest::addColumn<QList<int>>("a");  // channel a's sends, in order
        QTest::addColumn<QList<int>>("b");  // then channel b's
        QTest::addColumn<qulonglong>("at");
        QTest::newRow("one waits behind one") << QList<int>{600, 600} << QList<int>{} << 200ull;
        QTest::newRow("the smaller first message of two channels")
            << QList<int>{600, 700} << QList<int>{300, 500} << 400ull;
        QTest::newRow("a window's worth waits for everything")
            << QList<int>{400, 1000} << QList<int>{} << 400ull;
        QTest::newRow("larger than the window") << QList<int>{10, 3000} << QList<int>{} << 10ull;
    }
    void roomAtIsWhereTheNextMessageFits() {
        QFETCH(QList<int>, a);
        QFETCH(QList<int>, b);
        QFETCH(qulonglong, at);
        Rig r;
        QVERIFY(!r.pacer.roomAt());
        for (int bytes : a) {
            r.send(r.a, bytes);
        }
        for (int bytes : b) {
            r.send(r.b, bytes);
        }
        QVERIFY(r.pacer.waiting());
        QCOMPARE(r.pacer.roomAt(), std::optional<std::uint64_t>(at));
        const std::size_t handed = r.handed.size();
        r.acked = at - 1;
        r.pacer.drain();
        QCOMPARE(r.handed.size(), handed);
        r.acked = at;
        r.pacer.drain();
        QCOMPARE(r.handed.size(), handed + 1);

        // Fallen back (a stuck count): nothing is held, so nothing to wake for.
        r.send(r.a, 2000);
        r.send(r.a, 2000);
        r.wait(SendPacer::kStuckUs);
        QVERIFY(!r.pacer.waiting());
        QVERIFY(!r.pacer.roomAt());
    }

    void edges() {
        Rig r;
        // Larger than the window: goes once nothing else is out.
        QVERIFY(r.send(r.a, 3000));
        QCOMPARE(r.handed.size(), std::size_t(1));

        // A refusal of the stack reaches the caller and is not counted as handed on.
        r.ack(3000);
        r.refuse = true;
        QVERIFY(!r.send(r.b, 100));
        QCOMPARE(r.pacer.unacknowledged(), 0u);
        r.refuse = false;

        // A waiting message is the pacer's own copy: the caller may reuse its memory.
        r.send(r.a, 1000);
        char buffer[4] = {'o', 'l', 'd', '!'};
        r.pacer.send(&r.a, {QByteArray::fromRawData(buffer, 4), false});
        buffer[0] = 'n';
        r.ack(1000);
        r.pacer.drain();
        QCOMPARE(r.handed.back().second, QByteArray("old!"));
        r.ack(4);

        // A channel that goes away takes its waiting messages with it.
        r.send(r.a, 1000);
        r.send(r.a, 10);
        r.send(r.b, 20);
        r.pacer.drop(&r.a);
        QCOMPARE(r.pacer.waitingBytes(&r.a), 0u);
        QCOMPARE(r.pacer.waitingBytes(&r.b), 20u);
        r.ack(1000);
        r.pacer.drain();
        QCOMPARE(r.handed.back().first, 'b');
        QVERIFY(!r.pacer.waiting());

        // Bytes never acknowledged (given up on) stop counting at a resync.
        r.send(r.a, 800);
        r.pacer.resync();
        QCOMPARE(r.pacer.unacknowledged(), 0u);
    }
};

QTEST_GUILESS_MAIN(TestWebrtcSendPacer)
#include "tst_webrtc_send_pacer.moc"
