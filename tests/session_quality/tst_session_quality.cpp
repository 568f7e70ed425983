// Link quality: limits per level, the meter's reading of statistics reports, the governor's
// steps and back-off, and the rating of a sample.
#include <QtTest>

#include "app/session_quality.h"

using Json = nlohmann::ordered_json;
using namespace zorv;

namespace {

// Loss alone carries the verdict here. Round trip and bitrate stay unset, and 0.05 is the lowest
// loss that the bounds table below expects to count as trouble.
LinkSample troubledSample() {
    LinkSample s;
    s.packetLoss = 0.05;
    return s;
}

// The bitrate is left unset on purpose: an unknown value does not keep a sample from being clear,
// as the row "nothing known is clear" pins down.
LinkSample clearSample() {
    LinkSample s;
    s.roundTripMs = 20;
    s.packetLoss = 0;
    return s;
}

// Neither troubled nor clear.
LinkSample middlingSample() {
    // 250 ms sits between the two round-trip bounds: from 200 ms a sample is no longer clear, and
    // from 350 ms it is troubled. Such a sample breaks a clear run without starting a troubled
    // one.
    LinkSample s;
    s.roundTripMs = 250;
    return s;
}

// Feeds "T" (troubled), "C" (clear) and "M" (middling) samples; the changes as "i:level".
QStringList run(QualityGovernor& g, const QString& script) {
    // The governor comes in by reference and keeps its counters between calls, while the sample
    // numbers in the result start again at 1 with each call. That is why a later "TT" on a used
    // governor still reports "2:Balanced".
    QStringList changes;
    for (int i = 0; i < script.size(); ++i) {
        // A character other than 'T' or 'C' falls through to a middling sample, so a typo in a
        // script would not fail by itself.
        const LinkSample s = script[i] == 'T'   ? troubledSample()
                             : script[i] == 'C' ? clearSample()
                                                : middlingSample();
        // sample() returns a level just for the sample that changes it. A script without a step
        // therefore gives an empty list.
        if (const auto level = g.sample(s))
            changes << QString::number(i + 1) + ":" + QString::fromStdString(*level);
    }
    return changes;
}

// The text goes through statsReports() first, so the tests using this helper feed the meter typed
// reports. Invalid JSON makes parse() throw instead of giving an empty list.
std::vector<StatsReport> reports(const char* json) {
    return statsReports(Json::parse(json));
}

}  // namespace

// Qt Test runs a slot once for each row of the slot with the same name plus "_data". Governors and
// meters are created inside the test bodies, so no counters carry over from one row or test to the
// next.
class TestSessionQuality : public QObject {
    Q_OBJECT
private slots:
    void limits() {
        const QualityLimits saver = qualityLimits("Data saver");
        // QCOMPARE wants both sides to have the same type, hence the explicit 64-bit value. The
        // bitrates checked here are also the base of the bandwidth rows further down: 2500000 for
        // Balanced and 6000000 for High detail.
        QCOMPARE(saver.maxBitrate, std::int64_t(600000));
        QCOMPARE(saver.maxFrameRate, 12);
        QCOMPARE(saver.scaleDownBy, 2.0);
        QCOMPARE(qualityLimits("High detail").maxBitrate, std::int64_t(6000000));
        QCOMPARE(qualityLimits("High detail").maxFrameRate, 30);
        QCOMPARE(qualityLimits("Balanced").maxBitrate, std::int64_t(2500000));
        QCOMPARE(qualityLimits("Auto").maxFrameRate, 24);
        QCOMPARE(qualityLimits("").scaleDownBy, 1.0);
    }

    // The scripts assume a new governor that starts at High detail, where the first two troubled
    // samples lead to Balanced.
    void governor_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("changes");
        QTest::newRow("one troubled sample") << "T" << QStringList{};
        QTest::newRow("two troubled at High detail") << "TT" << QStringList{"2:Balanced"};
        // The clear sample between the two troubled ones resets the troubled run, so it never
        // reaches the two in a row that a step down needs.
        QTest::newRow("troubled run broken") << "TCTC" << QStringList{};
        // A step also restarts the troubled run: samples 1-2 make the first step and 3-4 the
        // second. Samples 5-6 would make a third, but there is no level below Data saver, so
        // nothing is reported.
        QTest::newRow("down to Data saver and no further")
            << "TTTTTT" << QStringList{"2:Balanced", "4:Data saver"};
        QTest::newRow("nine clear are not enough, the tenth steps up")
            << "TT" + QString(9, 'C') << QStringList{"2:Balanced"};
        QTest::newRow("tenth clear steps up")
            << "TT" + QString(10, 'C') << QStringList{"2:Balanced", "12:High detail"};
        // The clear run of samples 3-7 is lost at sample 8, whose single trouble is too short for
        // a step down. Counting starts again at sample 9, and the tenth clear one is sample 18.
        QTest::newRow("a troubled sample starts the count again")
            << "TT" + QString(5, 'C') + "T" + QString(9, 'C') + "C"
            << QStringList{"2:Balanced", "18:High detail"};
        // Nine clear samples end at number 11 and the middling one is 12. The ten that count are
        // 13 to 22.
        QTest::newRow("a middling sample starts the clear count again")
            << "TT" + QString(9, 'C') + "M" + QString(10, 'C')
            << QStringList{"2:Balanced", "22:High detail"};
        // Each step down doubles the clear run needed after the next one (10, 20, 40); the
        // steps up after the first need 5.
        QTest::newRow("back-off doubles")
            << "TTTT" + QString(20, 'C') + QString(5, 'C') + "TT" + QString(39, 'C') + "C"
            << QStringList{"2:Balanced",     "4:Data saver", "24:Balanced",
                           "29:High detail", "31:Balanced",  "71:High detail"};
        QTest::newRow("clear at High detail does nothing") << QString(30, 'C') << QStringList{};
    }
    void governor() {
        QFETCH(QString, script);
        QFETCH(QStringList, changes);
        // Building the governor inside the test gives each row the default level and back-off that
        // the scripts count from.
        QualityGovernor g;
        QCOMPARE(run(g, script), changes);
    }

    void backoffCapsAndResets() {
        QualityGovernor g;
        // Down and up repeatedly: the back-off goes 10, 20, 40, 80 and stays at 80.
        QCOMPARE(run(g, "TT"), QStringList{"2:Balanced"});
        // The two fields are one step apart: clearNeeded is the run that the step just taken
        // demands, while backoff is already doubled for the next step down.
        QCOMPARE(g.clearNeeded, 10);
        QCOMPARE(g.backoff, 20);
        // Going in with clearNeeded 10 and backoff 20, the three rounds leave clearNeeded at 20,
        // 40 and 80 and backoff at 40, 80 and 80. The third round is the one that shows the cap.
        for (const int expected : {40, 80, 80}) {
            // The run length is read from the governor before the samples go in, so it matches the
            // current demand exactly. One step up is enough, because each round went down by a
            // single level.
            run(g, QString(g.clearNeeded, 'C'));
            QCOMPARE(g.level, std::string("High detail"));
            QCOMPARE(run(g, "TT"), QStringList{"2:Balanced"});
            QCOMPARE(g.backoff, expected);
        }
        QCOMPARE(g.clearNeeded, 80);
        // 100 untroubled samples in a row bring the back-off back to 10.
        run(g, QString(99, 'M'));
        // Middling samples count as calm but not as clear, so the back-off can recover without a
        // step up getting in the way. After 99 of them it is still at the cap.
        QCOMPARE(g.backoff, 80);
        run(g, "M");
        QCOMPARE(g.backoff, 10);
        // The counter keeps its value after the reset instead of going back to 0.
        QCOMPARE(g.calmSamples, 100);
    }

    // Most rows set one value and leave the others at -1, so that one bound decides. Rows with
    // both flags false are the middle ground that changes no level.
    void troubleAndClearBounds_data() {
        QTest::addColumn<QString>("level");
        QTest::addColumn<double>("rtt");      // -1: missing
        QTest::addColumn<double>("loss");     // -1: missing
        QTest::addColumn<double>("bitrate");  // -1: missing
        QTest::addColumn<QString>("limitation");
        QTest::addColumn<bool>("troubled");
        QTest::addColumn<bool>("clear");
        // The bound is inclusive: exactly 0.05 is trouble.
        QTest::newRow("loss 0.05 troubled")
            << "Balanced" << -1.0 << 0.05 << -1.0 << "" << true << false;
        // Here the bound itself is already outside: a clear sample needs a loss below 0.015, as
        // the next row's 0.0149 shows.
        QTest::newRow("loss 0.015 not clear")
            << "Balanced" << -1.0 << 0.015 << -1.0 << "" << false << false;
        QTest::newRow("loss 0.0149 clear")
            << "Balanced" << -1.0 << 0.0149 << -1.0 << "" << false << true;
        QTest::newRow("nothing known is clear")
            << "Balanced" << -1.0 << -1.0 << -1.0 << "" << false << true;
        QTest::newRow("rtt 350 troubled")
            << "Balanced" << 350.0 << -1.0 << -1.0 << "" << true << false;
        QTest::newRow("rtt 200 not clear")
            << "Balanced" << 200.0 << -1.0 << -1.0 << "" << false << false;
        // A bandwidth limit without a known bitrate has nothing to compare against the level's
        // maximum, so it is no trouble. It still keeps the sample from being clear.
        QTest::newRow("bandwidth, no bitrate")
            << "Balanced" << -1.0 << -1.0 << -1.0 << "bandwidth" << false << false;
        // Balanced allows 2500000, and 0.9 of that is 2250000. One below is trouble; the next row,
        // exactly at the bound, is not.
        QTest::newRow("bandwidth below 0.9 max")
            << "Balanced" << -1.0 << -1.0 << 2249999.0 << "bandwidth" << true << false;
        QTest::newRow("bandwidth at 0.9 max")
            << "Balanced" << -1.0 << -1.0 << 2250000.0 << "bandwidth" << false << false;
        // A very low bitrate is trouble only together with the "bandwidth" reason, so a "cpu"
        // limit does not step the level down.
        QTest::newRow("cpu limited, low bitrate")
            << "Balanced" << -1.0 << -1.0 << 1000.0 << "cpu" << false << false;
        // Stepping up needs room for the level above: 0.4 of High detail's 6000000 is 2400000, and
        // the bound is inclusive.
        QTest::newRow("bitrate 0.4 of next level")
            << "Balanced" << -1.0 << -1.0 << 2400000.0 << "" << false << true;
        QTest::newRow("bitrate below 0.4 of next level")
            << "Balanced" << -1.0 << -1.0 << 2399999.0 << "" << false << false;
        // The demand follows the current level. From Data saver the next one is Balanced, so 0.4
        // of 2500000, or 1000000, is enough.
        QTest::newRow("saver: next level is Balanced")
            << "Data saver" << -1.0 << -1.0 << 1000000.0 << "" << false << true;
    }
    void troubleAndClearBounds() {
        QFETCH(QString, level);
        QFETCH(double, rtt);
        QFETCH(double, loss);
        QFETCH(double, bitrate);
        QFETCH(QString, limitation);
        QFETCH(bool, troubled);
        QFETCH(bool, clear);
        LinkSample s;
        // The -1 of a row leaves the optional empty, which the governor treats differently from a
        // measured 0.
        if (rtt >= 0)
            s.roundTripMs = rtt;
        if (loss >= 0)
            s.packetLoss = loss;
        if (bitrate >= 0)
            s.availableBitrate = bitrate;
        if (!limitation.isEmpty())
            s.limitation = limitation.toStdString();
        // Troubled: two in a row step down. Clear: the one sample that completes a run steps up.
        QualityGovernor g;
        g.level = level.toStdString();
        g.sample(s);
        // After one sample on a new governor the run is 1 exactly when the sample counted as
        // troubled. Reading the counter avoids having to feed a second sample.
        QCOMPARE(g.troubledRun == 1, troubled);
        QualityGovernor up;
        up.level = level.toStdString();
        // With a demand of one, a single clear sample already completes the run. This needs a
        // level above the starting one, which holds for both levels in the table.
        up.clearNeeded = 1;
        // sample() reports steps in both directions, so the extra term keeps a step down from
        // being taken for a clear verdict.
        QCOMPARE(up.sample(s).has_value() && !troubled, clear);
    }

    // The rows come in pairs around the bounds: 400 ms and a loss of 0.08 are already poor, 150 ms
    // and 0.02 already fair. An unknown value does not lower the rating.
    void rating_data() {
        QTest::addColumn<double>("rtt");
        QTest::addColumn<double>("loss");
        QTest::addColumn<QString>("limitation");
        QTest::addColumn<QString>("quality");
        QTest::newRow("nothing known") << -1.0 << -1.0 << ""
                                       << "good";
        QTest::newRow("rtt 400") << 400.0 << -1.0 << ""
                                 << "poor";
        QTest::newRow("rtt 399") << 399.0 << -1.0 << ""
                                 << "fair";
        QTest::newRow("rtt 150") << 150.0 << -1.0 << ""
                                 << "fair";
        QTest::newRow("rtt 149") << 149.0 << 0.0 << ""
                                 << "good";
        QTest::newRow("loss 0.08") << -1.0 << 0.08 << ""
                                   << "poor";
        QTest::newRow("loss 0.02") << -1.0 << 0.02 << ""
                                   << "fair";
        QTest::newRow("bandwidth without bitrate") << -1.0 << -1.0 << "bandwidth"
                                                   << "fair";
        // The worst finding wins: the bandwidth limit alone would give fair, but 500 ms makes it
        // poor.
        QTest::newRow("bandwidth yet poor") << 500.0 << -1.0 << "bandwidth"
                                            << "poor";
    }
    void rating() {
        QFETCH(double, rtt);
        QFETCH(double, loss);
        QFETCH(QString, limitation);
        QFETCH(QString, quality);
        LinkSample s;
        if (rtt >= 0)
            s.roundTripMs = rtt;
        if (loss >= 0)
            s.packetLoss = loss;
        if (!limitation.isEmpty())
            s.limitation = limitation.toStdString();
        // fromLatin1() reads up to a terminating null, so the name's data must be null-terminated.
        QCOMPARE(QString::fromLatin1(connectionQualityName(rateConnection(s)).data()), quality);
        // The enum's order is part of the contract: a worse quality compares greater.
        QVERIFY(ConnectionQuality::good < ConnectionQuality::fair);
        QVERIFY(ConnectionQuality::fair < ConnectionQuality::poor);
    }

    void meterCandidatePairs() {
        LinkMeter m;
        // A pair with "nominated" false is skipped; one without "nominated" is used; a later one
        // overrides an earlier one.
        LinkSample s = m.read(reports(R"([
            {"type":"candidate-pair","state":"succeeded","nominated":false,"currentRoundTripTime":0.9,"availableOutgoingBitrate":1},
            {"type":"candidate-pair","state":"in-progress","currentRoundTripTime":0.8},
            {"type":"candidate-pair","state":"succeeded","currentRoundTripTime":0.025,"availableOutgoingBitrate":3000000},
            {"type":"remote-inbound-rtp","kind":"video","roundTripTime":0.5,"fractionLost":0.25}
        ])"));
        // Reports give seconds and the sample holds milliseconds, so 0.025 becomes 25. The
        // receiver's 0.5 s comes later in the list but does not replace the pair's value.
        QCOMPARE(s.roundTripMs, std::optional(25.0));
        QCOMPARE(s.availableBitrate, std::optional(3000000.0));
        // No inbound report: the loss is the receiver's "fractionLost" and the totals stay.
        QCOMPARE(s.packetLoss, std::optional(0.25));
        QCOMPARE(m.lostTotal, std::int64_t(0));
        QVERIFY(!s.framesPerSecond);
        QVERIFY(!s.limitation);
    }

    void meterRemoteInboundRoundTrip() {
        LinkMeter m;
        const LinkSample s = m.read(reports(R"([
            {"type":"remote-inbound-rtp","mediaType":"video","roundTripTime":0.12},
            {"type":"remote-inbound-rtp","kind":"audio","roundTripTime":0.9,"fractionLost":0.9},
            {"type":"outbound-rtp","kind":"video","qualityLimitationReason":"bandwidth","framesPerSecond":24},
            {"type":"outbound-rtp","kind":"video","framesPerSecond":12}
        ])"));
        // Without a candidate pair the round trip falls back to the receiver's report, 0.12 s or
        // 120 ms. That report names its medium by "mediaType", which is accepted like "kind".
        QCOMPARE(s.roundTripMs, std::optional(120.0));
        QVERIFY(!s.packetLoss);  // audio is not read, and video gave no loss
        QVERIFY(!s.limitation);  // the later video report without a reason clears it
        QCOMPARE(s.framesPerSecond, std::optional(12.0));
    }

    void meterInboundDeltas() {
        LinkMeter m;
        // Two video streams are added up; audio is not counted.
        LinkSample s = m.read(reports(R"([
            {"type":"inbound-rtp","kind":"video","packetsLost":10,"packetsReceived":90,"framesPerSecond":30},
            {"type":"inbound-rtp","kind":"video","packetsLost":0,"packetsReceived":100},
            {"type":"inbound-rtp","kind":"audio","packetsLost":500,"packetsReceived":1}
        ])"));
        QCOMPARE(m.lostTotal, std::int64_t(10));
        QCOMPARE(m.receivedTotal, std::int64_t(190));
        // A new meter's totals are 0, so the first reading covers everything so far: 10 lost out
        // of 10 + 190 packets.
        QCOMPARE(s.packetLoss, std::optional(10.0 / 200.0));
        QCOMPARE(s.framesPerSecond, std::optional(30.0));
        // The interval: 5 lost of 100 more; replaces the receiver's "fractionLost".
        s = m.read(reports(R"([
            {"type":"remote-inbound-rtp","kind":"video","fractionLost":0.5},
            {"type":"inbound-rtp","kind":"video","packetsLost":15,"packetsReceived":285.0}
        ])"));
        // Lost went from 10 to 15 and received from 190 to 285, so 5 of 5 + 95 packets are
        // missing. The second count is written as 285.0 to show that a floating-point number is
        // accepted too.
        QCOMPARE(s.packetLoss, std::optional(5.0 / 100.0));
        QVERIFY(!s.framesPerSecond);  // missing stays missing
        // Nothing new arrived: no loss from the counts, the receiver's figure stays.
        s = m.read(reports(R"([
            {"type":"remote-inbound-rtp","kind":"video","fractionLost":0.5},
            {"type":"inbound-rtp","kind":"video","packetsLost":15,"packetsReceived":285}
        ])"));
        QCOMPARE(s.packetLoss, std::optional(0.5));
        // Totals that went down (a new stream): no loss, but the new totals are kept.
        s = m.read(reports(
            R"([{"type":"inbound-rtp","kind":"video","packetsLost":1,"packetsReceived":10}])"));
        // Lost would be 1 - 15, which is negative. Keeping the new totals matters, as the next
        // reading would otherwise be measured against the old stream.
        QVERIFY(!s.packetLoss);
        QCOMPARE(m.lostTotal, std::int64_t(1));
        QCOMPARE(m.receivedTotal, std::int64_t(10));
        // Missing counts count as 0.
        s = m.read(reports(R"([{"type":"inbound-rtp","kind":"video","packetsReceived":20}])"));
        QCOMPARE(m.lostTotal, std::int64_t(0));
        QVERIFY(!s.packetLoss);  // Δlost negative
    }

    void meterIgnoresMalformedReports() {
        LinkMeter m;
        // This passes the raw JSON to read() without statsReports(), so the entries that are no
        // object or have no string as "type" must be passed over there.
        const LinkSample s = m.read(Json::parse(R"([
            7, {"kind":"video"}, {"type":5},
            {"type":"candidate-pair","state":"succeeded","currentRoundTripTime":"0.1"},
            {"type":"inbound-rtp","kind":"video","packetsLost":"9","packetsReceived":null},
            {"type":"outbound-rtp","kind":"video","qualityLimitationReason":3,"framesPerSecond":"30"}
        ])"));
        // Numbers written as strings are not converted; such a field counts as missing rather than
        // as 0.
        QVERIFY(!s.roundTripMs);
        QVERIFY(!s.packetLoss);
        QVERIFY(!s.limitation);
        QVERIFY(!s.framesPerSecond);
        QVERIFY(!s.availableBitrate);
        // A map keyed by report id reads the same as a list.
        const LinkSample keyed = LinkMeter().read(Json::parse(
            R"({"RTCIceCandidatePair_1":{"type":"candidate-pair","state":"succeeded","currentRoundTripTime":0.2}})"));
        QCOMPARE(keyed.roundTripMs, std::optional(200.0));
        QVERIFY(LinkMeter().read(Json("nope")).roundTripMs == std::nullopt);
    }
};

// Nothing here needs an event loop or a window, so the test runs without an application object.
// The include below is needed because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestSessionQuality)
#include "tst_session_quality.moc"
