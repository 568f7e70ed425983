// Media between two processes: a video track added after a data-only first offer renegotiates
// and the viewer's renderer shows it; statistics count frames on both sides; the track can be
// replaced, disabled and limited; the viewer's microphone reaches the host.
#include <QtTest>

#include "common/json.h"
#include "tools/webrtc_peer/peer_pair.h"

using zorv::webrtc::testing::PeerPair;
using Json = nlohmann::ordered_json;

namespace {

std::int64_t decoded(PeerPair& pair) {
    auto f = pair.request(PeerPair::Answerer, {{"cmd", "frames"}}, "frames");
    return f ? zorv::json::integer(*f, "decoded").value_or(-1) : -1;
}

// The sum of `field` over reports of `type` with kind video; nothing when no report has it.
std::optional<std::int64_t> statSum(const Json& stats, const char* type, const char* field) {
    std::optional<std::int64_t> sum;
    const Json* reports = zorv::json::array(stats, "reports");
    for (const Json& r : reports ? *reports : Json::array()) {
        if (zorv::json::string(r, "type") == type && zorv::json::string(r, "kind") == "video") {
            if (auto v = zorv::json::integer(r, field)) {
                sum = sum.value_or(0) + *v;
            }
        }
    }
    return sum;
}

// Waits until the viewer's last frame satisfies `accept`.
std::optional<Json> frameUntil(PeerPair& pair, const std::function<bool(const Json&)>& accept) {
    for (int i = 0; i < 100; ++i) {
        auto f = pair.request(PeerPair::Answerer, {{"cmd", "frames"}}, "frames");
        if (f && accept(*f)) {
            return f;
        }
        QTest::qWait(100);
    }
    return std::nullopt;
}

}  // namespace

class TestWebrtcMedia : public QObject {
    Q_OBJECT
private slots:
    void videoAfterDataOnlyOffer() {
        PeerPair pair;
        QVERIFY(pair.start());
        pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        QVERIFY(pair.waitFor(PeerPair::Answerer, "channel-open", 20000));
        const std::string first = zorv::json::string(pair.lastRelayed("offer"), "sdp").value_or("");
        QVERIFY(first.find("m=application") != std::string::npos);
        QVERIFY(first.find("m=video") == std::string::npos);
        const int offers = pair.relayed("offer");

        pair.send(PeerPair::Offerer,
                  {{"cmd", "add-track"}, {"source", "test"}, {"width", 640}, {"height", 360}});
        auto track = pair.waitFor(PeerPair::Answerer, "track", 20000);
        QVERIFY(track);
        QCOMPARE(zorv::json::string(*track, "kind").value_or(""), std::string("video"));
        QVERIFY(pair.relayed("offer") > offers);
        QVERIFY(zorv::json::string(pair.lastRelayed("offer"), "sdp").value_or("").find("m=video") !=
                std::string::npos);

        // Frames decoded rise, and statistics say so on both sides.
        QTRY_VERIFY_WITH_TIMEOUT(decoded(pair) > 10, 20000);
        const std::int64_t before = decoded(pair);
        QTRY_VERIFY_WITH_TIMEOUT(decoded(pair) > before + 10, 20000);
        auto viewer = pair.request(PeerPair::Answerer, {{"cmd", "stats"}}, "stats");
        auto host = pair.request(PeerPair::Offerer, {{"cmd", "stats"}}, "stats");
        QVERIFY(viewer && host);
        const auto framesDecoded = statSum(*viewer, "inbound-rtp", "framesDecoded");
        const auto framesSent = statSum(*host, "outbound-rtp", "framesSent");
        QVERIFY(framesDecoded && *framesDecoded > before);
        QVERIFY(framesSent && *framesSent >= *framesDecoded);
        QVERIFY(statSum(*viewer, "inbound-rtp", "packetsReceived").value_or(0) > 0);
        QTest::qWait(500);
        auto later = pair.request(PeerPair::Answerer, {{"cmd", "stats"}}, "stats");
        QVERIFY(later);
        QVERIFY(statSum(*later, "inbound-rtp", "framesDecoded").value_or(0) > *framesDecoded);
        // A rate needs two readings; the second has one (any positive one: how fast a loaded
        // machine decodes is not the point here).
        bool rate = false;
        for (const Json& r : *zorv::json::array(*later, "reports")) {
            if (zorv::json::string(r, "type") == "inbound-rtp" &&
                zorv::json::number(r, "framesPerSecond").value_or(0) > 0) {
                rate = true;
            }
        }
        QVERIFY(rate);

        // Replacing the track: the viewer's frames take the new size without renegotiation.
        QVERIFY(pair.request(PeerPair::Answerer, {{"cmd", "watch"}}, "watching"));
        QVERIFY(
            frameUntil(pair, [](const Json& f) { return zorv::json::integer(f, "width") == 640; }));
        const int offersBeforeReplace = pair.relayed("offer");
        auto replaced = pair.request(
            PeerPair::Offerer,
            {{"cmd", "replace"}, {"source", "test"}, {"width", 320}, {"height", 180}}, "replaced");
        QVERIFY(replaced && zorv::json::boolean(*replaced, "ok") == true);
        QVERIFY(
            frameUntil(pair, [](const Json& f) { return zorv::json::integer(f, "width") == 320; }));
        QCOMPARE(pair.relayed("offer"), offersBeforeReplace);

        // Disabled: black frames keep coming; enabled again: the picture returns.
        auto bright = [](const Json& f) {
            return zorv::json::number(f, "brightness").value_or(0) > 60;
        };
        QVERIFY(frameUntil(pair, bright));
        QVERIFY(pair.request(PeerPair::Offerer, {{"cmd", "enable"}, {"on", false}}, "enabled"));
        auto black = frameUntil(pair, [](const Json& f) {
            return zorv::json::number(f, "brightness").value_or(255) < 25;
        });
        QVERIFY(black);
        const std::int64_t whileBlack = zorv::json::integer(*black, "decoded").value_or(0);
        QTRY_VERIFY_WITH_TIMEOUT(decoded(pair) > whileBlack + 5, 10000);
        QVERIFY(pair.request(PeerPair::Offerer, {{"cmd", "enable"}, {"on", true}}, "enabled"));
        QVERIFY(frameUntil(pair, bright));

        // Limits reach the encoder: bitrate, and the size scaled down.
        auto limits = pair.request(
            PeerPair::Offerer,
            {{"cmd", "limits"}, {"maxBitrate", 300000}, {"scale", 2.0}, {"maxFramerate", 10}},
            "limits");
        QVERIFY(limits && zorv::json::boolean(*limits, "ok") == true);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                auto s = pair.request(PeerPair::Offerer, {{"cmd", "sender"}}, "sender");
                return s && zorv::json::integer(*s, "bitrate") == 300000 &&
                       zorv::json::integer(*s, "width") == 160 &&
                       zorv::json::integer(*s, "height") == 90;
            }(),
            10000);
        QVERIFY(
            frameUntil(pair, [](const Json& f) { return zorv::json::integer(f, "width") == 160; }));
        auto bad = pair.request(PeerPair::Offerer, {{"cmd", "limits"}, {"scale", 0.5}}, "limits");
        QVERIFY(bad && zorv::json::boolean(*bad, "ok") == false);
        QVERIFY(!pair.waitFor(PeerPair::Offerer, "error", 0));
        QVERIFY(!pair.waitFor(PeerPair::Answerer, "error", 0));
    }

    // The host offers to receive audio up front; the viewer's microphone, added while it
    // answers, takes that transceiver and the host decodes it.
    void microphoneJoinsWhileAnswering() {
        PeerPair pair;
        QVERIFY(pair.start());
        QVERIFY(pair.request(PeerPair::Offerer, {{"cmd", "recvonly"}, {"kind", "audio"}},
                             "transceiver-added"));
        QVERIFY(pair.request(PeerPair::Answerer, {{"cmd", "mic-on-answer"}}, "mic-armed"));
        pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        QVERIFY(pair.waitFor(PeerPair::Answerer, "channel-open", 20000));
        const std::string offer = zorv::json::string(pair.lastRelayed("offer"), "sdp").value_or("");
        QVERIFY(offer.find("m=audio") != std::string::npos);
        QVERIFY(offer.find("a=recvonly") != std::string::npos);
        const std::string answer =
            zorv::json::string(pair.lastRelayed("answer"), "sdp").value_or("");
        QVERIFY(answer.find("a=sendonly") != std::string::npos);
        auto track = pair.waitFor(PeerPair::Offerer, "track", 20000);
        QVERIFY(track);
        QCOMPARE(zorv::json::string(*track, "kind").value_or(""), std::string("audio"));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                auto f = pair.request(PeerPair::Offerer, {{"cmd", "frames"}}, "frames");
                return f && zorv::json::integer(*f, "audioDecoded").value_or(0) > 20;
            }(),
            20000);
    }

    // The system's own microphone on a machine where it opens but cannot deliver (the audio
    // source is pinned to one without a device): the sender goes back to silence by itself
    // and says so, the other side keeps receiving the stream it knows, and taking the track
    // away afterwards answers at once.
    void failingMicrophoneFallsBackToSilence() {
        qputenv("GST_PLUGIN_FEATURE_RANK", kNoCaptureDevice);
        qputenv("ALSOFT_DRIVERS", "null");
        PeerPair pair;
        QVERIFY(pair.start());
        QVERIFY(pair.request(PeerPair::Offerer, {{"cmd", "add-track"}, {"source", "audio"}},
                             "track-added"));
        pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        QVERIFY(pair.waitFor(PeerPair::Answerer, "channel-open", 20000));
        QVERIFY(pair.waitFor(PeerPair::Answerer, "track", 20000));
        QVERIFY(audioDecodedPasses(pair, 20));

        for (int round = 0; round < 2; ++round) {
            auto replaced = pair.request(
                PeerPair::Offerer,
                {{"cmd", "replace"}, {"kind", "audio"}, {"source", "microphone"}}, "replaced");
            QVERIFY(replaced && zorv::json::boolean(*replaced, "ok") == true);
            QVERIFY(pair.waitFor(PeerPair::Offerer, "source-failed", 20000));
            // Silence flows again on the same stream: the other side decodes on.
            QVERIFY(audioDecodedPasses(pair, audioDecoded(pair) + 20));
            // A thread stuck on the failed source would leave these unanswered.
            QVERIFY(pair.request(PeerPair::Offerer,
                                 {{"cmd", "replace"}, {"kind", "audio"}, {"none", true}},
                                 "replaced", 5000));
            QVERIFY(pair.request(PeerPair::Answerer, {{"cmd", "frames"}}, "frames", 5000));
        }
        QVERIFY(!pair.waitFor(PeerPair::Offerer, "error", 0));
        QVERIFY(!pair.waitFor(PeerPair::Answerer, "error", 0));
        qunsetenv("GST_PLUGIN_FEATURE_RANK");
        qunsetenv("ALSOFT_DRIVERS");
    }

private:
    // Every audio source GStreamer's automatic pick may choose, with only OpenAL left, and
    // OpenAL on its device-less backend: a microphone that opens and then cannot deliver, on
    // any machine.
    static constexpr const char* kNoCaptureDevice =
        "pulsesrc:NONE,alsasrc:NONE,pipewiresrc:NONE,jackaudiosrc:NONE,osssrc:NONE,"
        "oss4src:NONE,directsoundsrc:NONE,wasapisrc:NONE,openalsrc:MAX";

    static std::int64_t audioDecoded(PeerPair& pair) {
        auto f = pair.request(PeerPair::Answerer, {{"cmd", "frames"}}, "frames");
        return f ? zorv::json::integer(*f, "audioDecoded").value_or(-1) : -1;
    }

    static bool audioDecodedPasses(PeerPair& pair, std::int64_t count) {
        for (int i = 0; i < 200; ++i) {
            if (audioDecoded(pair) > count)
                return true;
            QTest::qWait(100);
        }
        return false;
    }
};

QTEST_GUILESS_MAIN(TestWebrtcMedia)
#include "tst_webrtc_media.moc"
