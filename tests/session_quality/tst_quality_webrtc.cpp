// The meter over real statistics: a test video track from one process to another on loopback.
// The viewer's frame rate and interval loss come from the WebRTC layer's reports, a clean
// loopback link rates good and never steps the governor down, and every figure the reports do
// not carry stays missing.
#include <QtTest>

#include "app/session_quality.h"
#include "common/json.h"
#include "tools/webrtc_peer/peer_pair.h"

using zorv::webrtc::testing::PeerPair;
using Json = nlohmann::ordered_json;
using namespace zorv;

namespace {

Json statsOf(PeerPair& pair, PeerPair::Side side) {
    const auto event = pair.request(side, {{"cmd", "stats"}}, "stats");
    const Json* reports = event ? json::array(*event, "reports") : nullptr;
    return reports ? *reports : Json::array();
}

// Whether any report of `type` (video, or any kind when `video` is false) has a number `field`.
bool has(const Json& reports, const char* type, const char* field, bool video = true) {
    for (const Json& r : reports) {
        if (json::string(r, "type") != type)
            continue;
        if (video && json::string(r, "kind") != "video" && json::string(r, "mediaType") != "video")
            continue;
        if (json::number(r, field))
            return true;
    }
    return false;
}

}  // namespace

class TestQualityWebrtc : public QObject {
    Q_OBJECT
private slots:
    void meterReadsTheLayersStatistics() {
        PeerPair pair;
        QVERIFY(pair.start());
        pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        QVERIFY(pair.waitFor(PeerPair::Answerer, "channel-open", 20000));
        pair.send(PeerPair::Offerer, {{"cmd", "add-track"},
                                      {"source", "test"},
                                      {"width", 320},
                                      {"height", 180},
                                      {"fps", 30}});
        QVERIFY(pair.waitFor(PeerPair::Answerer, "track", 20000));

        LinkMeter viewerMeter;
        QTRY_VERIFY_WITH_TIMEOUT(
            (viewerMeter.read(statsOf(pair, PeerPair::Answerer)), viewerMeter.receivedTotal > 50),
            20000);
        QTest::qWait(1000);
        const Json viewerReports = statsOf(pair, PeerPair::Answerer);
        const std::int64_t before = viewerMeter.receivedTotal;
        const LinkSample viewer = viewerMeter.read(viewerReports);
        QVERIFY(viewerMeter.receivedTotal > before);
        // Packets arrived in the interval, so the loss is known (and loopback loses little).
        QVERIFY(viewer.packetLoss);
        QVERIFY2(*viewer.packetLoss < 0.05, QByteArray::number(*viewer.packetLoss));
        QVERIFY(viewer.framesPerSecond);
        QVERIFY2(*viewer.framesPerSecond > 5, QByteArray::number(*viewer.framesPerSecond));

        LinkMeter hostMeter;
        QualityGovernor governor;
        const Json hostReports = statsOf(pair, PeerPair::Offerer);
        const LinkSample host = hostMeter.read(hostReports);
        QCOMPARE(host.framesPerSecond.has_value(),
                 has(hostReports, "outbound-rtp", "framesPerSecond"));
        QCOMPARE(host.availableBitrate.has_value(),
                 has(hostReports, "candidate-pair", "availableOutgoingBitrate", false));
        QCOMPARE(hostMeter.receivedTotal, std::int64_t(0));  // the host receives no video
        for (const LinkSample& s : {host, viewer}) {
            QCOMPARE(rateConnection(s), ConnectionQuality::good);
            if (s.roundTripMs)
                QVERIFY(*s.roundTripMs < 150);
        }
        QVERIFY(!governor.sample(host));
        QVERIFY(!governor.sample(hostMeter.read(statsOf(pair, PeerPair::Offerer))));
        QCOMPARE(governor.level, std::string("High detail"));
    }
};

QTEST_GUILESS_MAIN(TestQualityWebrtc)
#include "tst_quality_webrtc.moc"
