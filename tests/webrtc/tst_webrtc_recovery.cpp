// Recovery between two processes: a restart rebuilds both connections with the same
// fingerprints, also one that follows a channel opened again a moment before, and a peer that
// vanishes is reported as disconnected, then failed.
#include <QElapsedTimer>
#include <QtTest>

#include "common/json.h"
#include "tools/webrtc_peer/peer_pair.h"

using zorv::webrtc::testing::PeerPair;
using Json = nlohmann::ordered_json;

namespace {

auto state(const char* s) {
    return [s](const Json& e) { return zorv::json::string(e, "state") == s; };
}

bool connectPair(PeerPair& pair) {
    pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
    return pair.waitFor(PeerPair::Offerer, "state", 20000, state("connected")) &&
           pair.waitFor(PeerPair::Answerer, "state", 20000, state("connected")) &&
           pair.waitFor(PeerPair::Offerer, "channel-open", 20000) &&
           pair.waitFor(PeerPair::Answerer, "channel-open", 20000);
}

std::pair<std::string, std::string> fingerprints(PeerPair& pair, PeerPair::Side side) {
    auto f = pair.request(side, {{"cmd", "fingerprints"}}, "fingerprints");
    if (!f) {
        return {};
    }
    return {zorv::json::string(*f, "local").value_or(""),
            zorv::json::string(*f, "remote").value_or("")};
}

}  // namespace

class TestWebrtcRecovery : public QObject {
    Q_OBJECT
private slots:
    void restartKeepsFingerprints() {
        PeerPair pair;
        QVERIFY(pair.start());
        QVERIFY(connectPair(pair));
        const auto host = fingerprints(pair, PeerPair::Offerer);
        const auto viewer = fingerprints(pair, PeerPair::Answerer);
        QVERIFY(!host.first.empty() && !viewer.first.empty());
        const std::string firstOffer =
            zorv::json::string(pair.lastRelayed("offer"), "sdp").value_or("");

        pair.send(PeerPair::Offerer, {{"cmd", "restart"}});
        // Both sides build a new connection: the answerer sees the restart in the offer.
        QVERIFY(pair.waitFor(PeerPair::Offerer, "channel-closed", 10000));
        QVERIFY(pair.waitFor(PeerPair::Answerer, "channel-closed", 10000));
        QVERIFY(pair.waitFor(PeerPair::Offerer, "state", 20000, state("connected")));
        QVERIFY(pair.waitFor(PeerPair::Answerer, "state", 20000, state("connected")));
        QVERIFY(pair.waitFor(PeerPair::Offerer, "channel-open", 20000));
        QVERIFY(pair.waitFor(PeerPair::Answerer, "channel-open", 20000));
        QVERIFY(zorv::json::string(pair.lastRelayed("offer"), "sdp").value_or("") != firstOffer);
        QCOMPARE(fingerprints(pair, PeerPair::Offerer), host);
        QCOMPARE(fingerprints(pair, PeerPair::Answerer), viewer);

        pair.send(PeerPair::Answerer,
                  {{"cmd", "send"}, {"label", "zorv"}, {"text", "{\"after\":1}"}});
        auto got = pair.waitFor(PeerPair::Offerer, "message", 10000);
        QVERIFY(got);
        QCOMPARE(zorv::json::string(*got, "text").value_or(""), std::string("{\"after\":1}"));
    }

    // The other side closes the channel, this side opens it again at once and restarts the
    // transport a moment later, while the new channel may still be opening: the restart comes
    // back (the stack's shutdown once waited for ever on a sender it held) and the connection
    // works again. The gap varies, as does the state the stack is caught in.
    void restartJustAfterAChannelReopens_data() {
        QTest::addColumn<int>("afterMs");
        for (int ms : {0, 1, 2, 3, 5}) {
            QTest::addRow("%d ms", ms) << ms;
        }
    }

    void restartJustAfterAChannelReopens() {
        QFETCH(int, afterMs);
        for (int round = 0; round < 3; ++round) {
            PeerPair pair;
            QVERIFY(pair.start());
            QVERIFY(connectPair(pair));
            QVERIFY(pair.request(PeerPair::Offerer,
                                 {{"cmd", "reopen-restart"}, {"label", "zorv"}, {"afterMs", afterMs}},
                                 "reopen-armed"));
            pair.send(PeerPair::Answerer, {{"cmd", "close"}, {"label", "zorv"}});
            QVERIFY2(pair.waitFor(PeerPair::Offerer, "restarted", 10000),
                     "the restart did not come back");
            // The program still answers, and the new transport carries the channel.
            QVERIFY(pair.request(PeerPair::Offerer, {{"cmd", "fingerprints"}}, "fingerprints", 5000));
            QVERIFY(pair.waitFor(PeerPair::Offerer, "state", 20000, state("connected")));
            QVERIFY(pair.waitFor(PeerPair::Answerer, "state", 20000, state("connected")));
            // The answerer's channel of the new transport may still be opening: sent again
            // until one arrives.
            bool delivered = false;
            for (int i = 0; i < 20 && !delivered; ++i) {
                pair.send(PeerPair::Answerer,
                          {{"cmd", "send"}, {"label", "zorv"}, {"text", "{\"after\":1}"}});
                delivered = pair.waitFor(PeerPair::Offerer, "message", 1000, [](const Json& e) {
                    return zorv::json::string(e, "text") == "{\"after\":1}";
                }).has_value();
            }
            QVERIFY(delivered);
        }
    }

    void vanishedPeerIsReported() {
        PeerPair pair;
        QVERIFY(pair.start());
        QVERIFY(connectPair(pair));
        // An idle connection stays connected: the layer's own beat keeps it alive.
        QVERIFY(!pair.waitFor(PeerPair::Offerer, "state", 5000, state("disconnected")));

        QElapsedTimer timer;
        timer.start();
        pair.kill(PeerPair::Answerer);
        QVERIFY(pair.waitFor(PeerPair::Offerer, "state", 10000, state("disconnected")));
        QVERIFY2(timer.elapsed() < 10000, "disconnected reported late");
        QVERIFY(pair.waitFor(PeerPair::Offerer, "state", 30000, state("failed")));
    }
};

QTEST_GUILESS_MAIN(TestWebrtcRecovery)
#include "tst_webrtc_recovery.moc"
