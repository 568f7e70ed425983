// Files over real WebRTC data channels between two processes: each zorv-session-peer runs the
// real ChannelFilePort, FileSender, FileReceiver and DiskIncoming.
#include <QtTest>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>
#include <string>

#include "tools/webrtc_peer/peer_pair.h"

using zorv::webrtc::testing::PeerPair;
using Json = nlohmann::ordered_json;

namespace {

// Limit for the waits that span a whole transfer or its failure. Checks that something did not
// happen use short limits of their own, because they run to the end each time they pass.
constexpr int kWait = 120000;

// The bytes the peer's seeded source yields.
std::string seededDigest(std::int64_t size, quint32 seed) {
    // Draws one number per byte and keeps its low 8 bits, so the digest depends on size and seed
    // but not on how the bytes are cut into chunks. The draw order must stay in step with the
    // peer's source.
    QRandomGenerator random(seed);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray chunk;
    while (size > 0) {
        // Works in pieces of 1 MiB to keep memory flat: 50,000,000 bytes take 47 full chunks and
        // one of 716,928. Size 0 skips the loop and gives the digest of empty input.
        const qsizetype n = qsizetype(std::min<std::int64_t>(size, 1 << 20));
        chunk.resize(n);
        for (qsizetype i = 0; i < n; ++i)
            chunk[i] = char(random.generate() & 0xFF);
        hash.addData(chunk);
        size -= n;
    }
    return hash.result().toHex().toStdString();
}

// Turns a missing event into readable text, so a timed-out wait fails the comparison with a clear
// message instead of dereferencing an empty optional. A missing key reads as an empty string.
std::string str(const std::optional<Json>& v, const char* key) {
    if (!v)
        return "<no event>";
    return v->value(key, std::string());
}

}  // namespace

// Each transfer test follows one path: the Answerer is told what to expect, the Offerer is told to
// send, and the events of both are then picked out by label. The tests share one connected pair,
// except those that close a channel midway.
class FileChannelTest : public QObject {
    Q_OBJECT

private slots:
    // A failure here makes Qt Test skip the test functions, so they can use the pair without
    // checking it for null.
    void initTestCase() {
        QVERIFY(dir.isValid());
        pair = connectedPair();
        QVERIFY(pair);
    }
    // Ends the shared pair while the temporary folder still exists.
    void cleanupTestCase() { pair.reset(); }

    // The sizes sit around the 8 MiB window: 8,388,608 bytes fit in it exactly, and one more byte
    // needs an acknowledgement before it can go.
    void transfersArriveIntact_data() {
        QTest::addColumn<qint64>("size");
        QTest::newRow("empty") << qint64(0);
        QTest::newRow("one byte") << qint64(1);
        QTest::newRow("exactly the window") << qint64(8 * 1024 * 1024);
        QTest::newRow("window plus one") << qint64(8 * 1024 * 1024 + 1);
        QTest::newRow("50 MB") << qint64(50'000'000);
    }
    void transfersArriveIntact() {
        QFETCH(qint64, size);
        const std::string label = nextLabel();
        const std::string path = dir.filePath(QString::fromStdString(label)).toStdString();
        QVERIFY(
            expect(*pair, {{"cmd", "expect"}, {"label", label}, {"size", size}, {"path", path}}));
        pair->send(PeerPair::Offerer,
                   {{"cmd", "send"}, {"label", label}, {"size", size}, {"seed", 5}});
        const auto sent = pair->waitFor(PeerPair::Offerer, "send-done", kWait, of(label));
        QVERIFY2(sent, "the sender did not finish");
        // Computed in this process from the same seed, so both peers are checked against a third
        // result and not just against each other.
        const std::string expected = seededDigest(size, 5);
        QCOMPARE(str(sent, "digest"), expected);
        const auto stored = pair->waitFor(PeerPair::Answerer, "stored", kWait, of(label));
        QVERIFY2(stored, "the receiver did not store the file");
        QCOMPARE(str(stored, "digest"), expected);
        // The default is the failing value, so an event without this field does not pass.
        QCOMPARE(stored->value("partExists", true), false);
        const auto verified = pair->waitFor(PeerPair::Answerer, "verified", 1000, of(label));
        QCOMPARE(str(verified, "digest"), expected);
        // An empty file has no bytes in flight, so there is no such moment to look at.
        if (size > 0) {
            // While bytes arrived, only the part file existed.
            const auto writing = pair->waitFor(PeerPair::Answerer, "writing", 1000, of(label));
            QVERIFY(writing);
            QCOMPARE(writing->value("partOnly", false), true);
        }
        // Looks at the disk directly instead of relying on what the peer reported.
        QVERIFY(QFile::exists(QString::fromStdString(path)));
        QVERIFY(!QFile::exists(QString::fromStdString(path + ".zorvpart")));
    }

    void wrongDigestFailsIntegrity() {
        const std::string label = nextLabel();
        const std::string path = dir.filePath(QString::fromStdString(label)).toStdString();
        QVERIFY(
            expect(*pair, {{"cmd", "expect"}, {"label", label}, {"size", 300000}, {"path", path}}));
        // The claimed digest has the right length and valid hex digits, so only the comparison
        // with the received bytes can turn it down.
        pair->send(PeerPair::Offerer, {{"cmd", "send-raw"},
                                       {"label", label},
                                       {"size", 300000},
                                       {"seed", 9},
                                       {"done", std::string(64, 'a')}});
        const auto failed = pair->waitFor(PeerPair::Answerer, "failed", kWait, of(label));
        QCOMPARE(str(failed, "reason"), std::string("integrity"));
        QVERIFY(!pair->waitFor(PeerPair::Answerer, "stored", 500, of(label)));
        // Retried, since the part file may go a little after the failure is reported.
        QTRY_VERIFY(!QFile::exists(QString::fromStdString(path + ".zorvpart")));
        QVERIFY(!QFile::exists(QString::fromStdString(path)));
    }

    // The receiving side closes its channel: the sender fails with the channel's text.
    void receiverClosesEarly() {
        // A connection of its own, so the closed channel's labels stay apart from the others.
        auto pair = connectedPair();
        QVERIFY(pair);
        const std::string label = nextLabel();
        const std::string path = dir.filePath(QString::fromStdString(label)).toStdString();
        // The close comes after 2,097,152 of 30,000,000 bytes, well before the sender could
        // finish.
        QVERIFY(expect(*pair, {{"cmd", "expect"},
                               {"label", label},
                               {"size", 30'000'000},
                               {"path", path},
                               {"closeAfter", 2 * 1024 * 1024}}));
        pair->send(PeerPair::Offerer,
                   {{"cmd", "send"}, {"label", label}, {"size", 30'000'000}, {"seed", 3}});
        const auto failed = pair->waitFor(PeerPair::Offerer, "send-failed", kWait, of(label));
        QCOMPARE(str(failed, "error"), std::string("The file channel closed."));
        QVERIFY(pair->waitFor(PeerPair::Answerer, "receiver-closed", 1000, of(label)));
    }

    void portOnAClosedChannelFailsAtOnce() {
        const auto result =
            pair->request(PeerPair::Offerer, {{"cmd", "closed-port"}}, "closed-port", 20000);
        // Must come before the next line: with no event, str() gives other text, the test ends
        // here, and the empty result is not dereferenced.
        QVERIFY2(str(result, "error") == "The file channel closed.", str(result, "error").c_str());
        QCOMPARE(result->value("onClosed", 0), 1);
    }

    // Two clipboards synced over the control channel: a copy on one side reaches the other
    // within about one sampling tick and does not come back.
    void clipboardsStayInStep() {
        QVERIFY(pair->request(PeerPair::Offerer, {{"cmd", "clip-start"}}, "clip-started"));
        QVERIFY(pair->request(PeerPair::Answerer, {{"cmd", "clip-start"}}, "clip-started"));
        QTRY_VERIFY_WITH_TIMEOUT(syncing(PeerPair::Offerer) && syncing(PeerPair::Answerer), 10000);
        pair->send(PeerPair::Offerer, {{"cmd", "clip-copy"}, {"text", "abc"}});
        // Waiting for the copy to be confirmed keeps the command's own travel time out of the
        // measurement.
        QVERIFY(pair->waitFor(PeerPair::Offerer, "clip-copied", 5000));
        QElapsedTimer timer;
        timer.start();
        const auto written = pair->waitFor(PeerPair::Answerer, "clip-written", 5000);
        QCOMPARE(str(written, "text"), std::string("abc"));
        // One sampling period plus the channel's delivery (generous for a loaded machine).
        QVERIFY2(timer.elapsed() < 850 + 1500, qPrintable(QString::number(timer.elapsed())));
        // Several ticks later nothing came back.
        QVERIFY(!pair->waitFor(PeerPair::Offerer, "clip-received", 3000));
        // A limit of 0 asks only about events that have already come. A send from this side would
        // be the echo of the text it just received.
        QVERIFY(!pair->waitFor(PeerPair::Answerer, "clip-sent", 0));
        // Shows that a real send does produce this event, which gives the absence above its
        // meaning.
        QVERIFY(pair->waitFor(PeerPair::Offerer, "clip-sent", 0));
    }

    // The sending side closes: the receiver hears it once and drops its part file.
    void senderClosesEarly() {
        // A connection of its own, so the closed channel's labels stay apart from the others.
        auto pair = connectedPair();
        QVERIFY(pair);
        const std::string label = nextLabel();
        const std::string path = dir.filePath(QString::fromStdString(label)).toStdString();
        QVERIFY(expect(
            *pair, {{"cmd", "expect"}, {"label", label}, {"size", 30'000'000}, {"path", path}}));
        // This close is counted in acknowledged bytes, so the receiver already has data in its
        // part file when it happens.
        pair->send(PeerPair::Offerer, {{"cmd", "send"},
                                       {"label", label},
                                       {"size", 30'000'000},
                                       {"seed", 4},
                                       {"closeAfterAcked", 1024 * 1024}});
        const auto failed = pair->waitFor(PeerPair::Offerer, "send-failed", kWait, of(label));
        QCOMPARE(str(failed, "error"), std::string("The file channel closed."));
        QVERIFY(pair->waitFor(PeerPair::Answerer, "closed", 20000, of(label)));
        // The side that closes gets its failure through the send, not as a closed event.
        QVERIFY(!pair->waitFor(PeerPair::Offerer, "closed", 500, of(label)));
        QTRY_VERIFY(!QFile::exists(QString::fromStdString(path + ".zorvpart")));
        QVERIFY(!QFile::exists(QString::fromStdString(path)));
    }

private:
    // Two peers with their control channel open.
    static std::unique_ptr<PeerPair> connectedPair() {
        auto p = std::make_unique<PeerPair>(QStringLiteral(ZORV_SESSION_PEER));
        if (!p->start())
            return nullptr;
        // Only one side opens the channel, but both must report it open before either can be used.
        p->send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        if (!p->waitFor(PeerPair::Offerer, "control-open", 30000) ||
            !p->waitFor(PeerPair::Answerer, "control-open", 30000))
            return nullptr;
        return p;
    }
    // Tells the receiver what to expect and waits until it knows, so the sender's channel
    // cannot arrive before its expectation (it would be refused as unknown).
    [[nodiscard]] static bool expect(PeerPair& peers, const Json& spec) {
        peers.send(PeerPair::Answerer, spec);
        return peers
            .waitFor(PeerPair::Answerer, "expecting", 20000, of(spec.value("label", std::string())))
            .has_value();
    }
    bool syncing(PeerPair::Side side) {
        // No answer counts as not syncing, so the caller's retry simply asks again.
        const auto state = pair->request(side, {{"cmd", "clip-state"}}, "clip-state", 5000);
        return state && state->value("syncing", false);
    }
    std::string nextLabel() {
        // The counter becomes 32 hex digits, so the first label ends in 31 zeros and a 1. Labels
        // double as file names, which keeps the tests' paths apart.
        return QString("zorv-file-%1").arg(++counter, 32, 16, QChar('0')).toStdString();
    }
    static std::function<bool(const Json&)> of(const std::string& label) {
        // Captures the label by value because callers may pass a temporary. Events without a label
        // do not match.
        return [label](const Json& e) { return e.value("label", std::string()) == label; };
    }

    QTemporaryDir dir;
    std::unique_ptr<PeerPair> pair;
    int counter = 0;
};

QTEST_GUILESS_MAIN(FileChannelTest)
#include "tst_file_channel.moc"
