// The certificate check and the codec limits between real processes, from the attacker's side:
// descriptions whose fingerprints were replaced or removed in flight, a relay that terminates
// DTLS toward each side with its own certificate, and an offer that renames its video codec.
#include <QtTest>

#include "common/json.h"
#include "tools/webrtc_peer/peer_pair.h"

using zorv::webrtc::testing::PeerPair;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kWait = 20000;

std::string sdpOf(const Json& message) {
    return zorv::json::string(message, "sdp").value_or("");
}

bool isDescription(const Json& message) {
    const auto type = zorv::json::string(message, "type").value_or("");
    return type == "offer" || type == "answer";
}

std::string randomFingerprint() {
    QStringList pairs;
    for (int i = 0; i < 32; ++i) {
        pairs << QString::asprintf("%02X", QRandomGenerator::global()->bounded(256));
    }
    return "sha-256 " + pairs.join(':').toStdString();
}

std::string identity(PeerPair& pair, PeerPair::Side side) {
    auto e = pair.request(side, {{"cmd", "identity"}}, "identity");
    return e ? zorv::json::string(*e, "fingerprint").value_or("") : "";
}

// Nothing reached the application on `side`: no channel opened, no message, never connected.
void verifyNothingDelivered(PeerPair& pair, PeerPair::Side side) {
    QVERIFY(!pair.waitFor(side, "channel-open", 0));
    QVERIFY(!pair.waitFor(side, "message", 0));
    QVERIFY(!pair.waitFor(side, "state", 0, [](const Json& e) {
        return zorv::json::string(e, "state") == "connected";
    }));
}

}  // namespace

class TestWebrtcCertificate : public QObject {
    Q_OBJECT
private slots:
    void honestPeersVerifyEachOther() {
        PeerPair pair;
        QVERIFY(pair.start());
        pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        QVERIFY(pair.waitFor(PeerPair::Offerer, "channel-open", kWait));
        QVERIFY(pair.waitFor(PeerPair::Answerer, "channel-open", kWait));
        // The remote fingerprint is the one of the certificate the other process really has.
        auto a = pair.request(PeerPair::Offerer, {{"cmd", "fingerprints"}}, "fingerprints");
        QVERIFY(a);
        QCOMPARE(zorv::json::string(*a, "remote").value_or(""), identity(pair, PeerPair::Answerer));
        QVERIFY(!pair.waitFor(PeerPair::Offerer, "certificate-rejected", 0));
        QVERIFY(!pair.waitFor(PeerPair::Answerer, "certificate-rejected", 0));
    }

    void tamperedFingerprintsAreRefused_data() {
        QTest::addColumn<bool>("remove");
        QTest::newRow("replaced by random values") << false;
        QTest::newRow("removed") << true;
    }
    void tamperedFingerprintsAreRefused() {
        QFETCH(bool, remove);
        PeerPair pair;
        QVERIFY(pair.start());
        pair.setRewrite([remove](PeerPair::Side, Json& message) {
            if (isDescription(message)) {
                message["sdp"] = PeerPair::withFingerprint(
                    sdpOf(message), remove ? std::string() : randomFingerprint());
            }
            return true;
        });
        pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        pair.send(PeerPair::Offerer, {{"cmd", "send"}, {"label", "zorv"}, {"text", "early"}});
        QVERIFY(pair.waitFor(PeerPair::Answerer, "certificate-rejected", kWait));
        if (!remove) {
            // Without a fingerprint the answerer refuses the offer and never answers.
            QVERIFY(pair.waitFor(PeerPair::Offerer, "certificate-rejected", kWait));
        }
        QTest::qWait(2000);
        verifyNothingDelivered(pair, PeerPair::Offerer);
        verifyNothingDelivered(pair, PeerPair::Answerer);
    }

    // Only the offer names another certificate: the answerer refuses, and the offerer, whose
    // own check of the answer passes, still never counts as connected (nothing but the
    // answerer's handshake reaches it) and refuses in its turn.
    void oneSidedRefusalIsNeverConnected() {
        PeerPair pair;
        QVERIFY(pair.start());
        pair.setRewrite([](PeerPair::Side from, Json& message) {
            if (from == PeerPair::Offerer && isDescription(message))
                message["sdp"] = PeerPair::withFingerprint(sdpOf(message), randomFingerprint());
            return true;
        });
        pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        QVERIFY(pair.waitFor(PeerPair::Answerer, "certificate-rejected", kWait));
        auto atOfferer = pair.waitFor(PeerPair::Offerer, "certificate-rejected", kWait);
        QVERIFY(atOfferer);
        QCOMPARE(zorv::json::string(*atOfferer, "reason").value_or(""),
                 std::string("the peer did not accept this side's certificate"));
        for (auto side : {PeerPair::Offerer, PeerPair::Answerer})
            QVERIFY(!pair.waitFor(side, "state", 0, [](const Json& e) {
                return zorv::json::string(e, "state") == "connected";
            }));
        verifyNothingDelivered(pair, PeerPair::Offerer);
        verifyNothingDelivered(pair, PeerPair::Answerer);
    }

    // A relay in the middle answers each side itself (two peers of its own) and passes the real
    // ends' fingerprints on, so both descriptions look honest; each end meets the relay's own
    // certificate in the handshake and refuses it.
    void relayWithItsOwnCertificatesIsRefused() {
        PeerPair left;   // the real offerer and the relay's first peer
        PeerPair right;  // the relay's second peer and the real answerer
        QVERIFY(left.start());
        QVERIFY(right.start());
        const std::string offerer = identity(left, PeerPair::Offerer);
        const std::string answerer = identity(right, PeerPair::Answerer);
        const std::string relayLeft = identity(left, PeerPair::Answerer);
        QVERIFY(!offerer.empty() && !answerer.empty() && offerer != relayLeft);
        left.setRewrite([answerer](PeerPair::Side from, Json& message) {
            if (from == PeerPair::Answerer && isDescription(message)) {
                message["sdp"] = PeerPair::withFingerprint(sdpOf(message), answerer);
            }
            return true;
        });
        right.setRewrite([offerer](PeerPair::Side from, Json& message) {
            if (from == PeerPair::Offerer && isDescription(message)) {
                message["sdp"] = PeerPair::withFingerprint(sdpOf(message), offerer);
            }
            return true;
        });
        left.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        right.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        auto atOfferer = left.waitFor(PeerPair::Offerer, "certificate-rejected", kWait);
        auto atAnswerer = right.waitFor(PeerPair::Answerer, "certificate-rejected", kWait);
        QVERIFY(atOfferer && atAnswerer);
        QCOMPARE(zorv::json::string(*atOfferer, "reason").value_or(""),
                 std::string("the peer's certificate does not match its fingerprint"));
        // The relay's peers, whose descriptions were honest toward them, deliver nothing
        // either: the real ends never let application data through.
        right.send(PeerPair::Offerer, {{"cmd", "send"}, {"label", "zorv"}, {"text", "relayed"}});
        QTest::qWait(2000);
        verifyNothingDelivered(left, PeerPair::Offerer);
        verifyNothingDelivered(right, PeerPair::Answerer);
        QVERIFY(!left.waitFor(PeerPair::Answerer, "channel-open", 0));
        QVERIFY(!right.waitFor(PeerPair::Offerer, "channel-open", 0));
    }

    // The viewer builds a decoder only for the codecs the layer sends: a VP8 track decodes with
    // vp8dec, and an offer that renames its codec is refused before any decoder exists.
    void onlyNegotiatedCodecsDecode_data() {
        QTest::addColumn<QString>("codec");
        QTest::newRow("VP8") << "VP8";
        QTest::newRow("renamed to MP4V-ES") << "MP4V-ES";
    }
    void onlyNegotiatedCodecsDecode() {
        QFETCH(QString, codec);
        PeerPair pair;
        QVERIFY(pair.start());
        const std::string rename = codec.toStdString();
        pair.setRewrite([rename](PeerPair::Side from, Json& message) {
            if (from == PeerPair::Offerer && zorv::json::string(message, "type") == "offer") {
                QString sdp = QString::fromStdString(sdpOf(message));
                sdp.replace(QRegularExpression("(a=rtpmap:\\d+ )VP8/"),
                            QString::fromStdString("\\1" + rename + "/"));
                message["sdp"] = sdp.toStdString();
            }
            return true;
        });
        pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        QVERIFY(pair.waitFor(PeerPair::Answerer, "channel-open", kWait));
        pair.send(PeerPair::Offerer,
                  {{"cmd", "add-track"}, {"source", "test"}, {"width", 320}, {"height", 180}});
        const bool vp8 = codec == "VP8";
        if (vp8) {
            QVERIFY(pair.waitFor(PeerPair::Answerer, "track", kWait));
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    auto f = pair.request(PeerPair::Answerer, {{"cmd", "frames"}}, "frames");
                    return f && zorv::json::integer(*f, "decoded").value_or(0) > 5;
                }(),
                kWait);
        } else {
            auto error = pair.waitFor(PeerPair::Answerer, "error", kWait);
            QVERIFY(error);
            QCOMPARE(zorv::json::string(*error, "message").value_or(""),
                     std::string("the other side offers only codecs this side does not decode "
                                 "(video: MP4V-ES)"));
            QVERIFY(!pair.waitFor(PeerPair::Answerer, "track", 2000));
        }
        auto elements = pair.request(PeerPair::Answerer, {{"cmd", "elements"}}, "elements");
        QVERIFY(elements);
        QStringList factories;
        for (const Json& f : *zorv::json::array(*elements, "factories")) {
            factories << QString::fromStdString(f.get<std::string>());
        }
        QCOMPARE(factories.contains("vp8dec"), vp8);
        for (const QString& f : factories) {
            QVERIFY2(!f.startsWith("avdec_") && !f.contains("decodebin"), qPrintable(f));
        }
        // The data channel of the first negotiation carries on either way.
        pair.send(PeerPair::Offerer, {{"cmd", "send"}, {"label", "zorv"}, {"text", "still here"}});
        QVERIFY(pair.waitFor(PeerPair::Answerer, "message", 10000));
    }
};

QTEST_GUILESS_MAIN(TestWebrtcCertificate)
#include "tst_webrtc_certificate.moc"
