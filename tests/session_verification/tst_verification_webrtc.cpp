// Two WebRTC peers in two processes on loopback: the security code derived from the SDP each
// side really produced is the same on both sides, the fingerprints read here agree with the
// WebRTC layer's own, a fingerprint swapped on the way changes the host's code, and a rebuilt
// connection keeps its pinned fingerprint.
#include <QtTest>

#include "app/session_verification.h"
#include "common/json.h"
#include "tools/webrtc_peer/peer_pair.h"

using zorv::webrtc::testing::PeerPair;
using Json = nlohmann::ordered_json;
using namespace zorv;

namespace {

const std::string kSession = "0b7f3c2a-5d4e-4f61-9a8b-c0d1e2f3a4b5";

std::string relayedSdp(const PeerPair& pair, const char* type) {
    return json::string(pair.lastRelayed(type), "sdp").value_or("");
}

}  // namespace

class TestVerificationWebrtc : public QObject {
    Q_OBJECT
private slots:
    void init() {
        pair_ = std::make_unique<PeerPair>();
        QVERIFY(pair_->start());
    }
    void cleanup() { pair_.reset(); }

    void sameCodeOnBothSides() {
        SessionVerification host(true, kSession);
        SessionVerification viewer(false, kSession);
        // The host commits before its first offer.
        viewer.peerCommitment(host.commitment());

        pair_->send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        auto connected = [](const Json& e) { return json::string(e, "state") == "connected"; };
        QVERIFY(pair_->waitFor(PeerPair::Offerer, "state", 20000, connected));
        QVERIFY(pair_->waitFor(PeerPair::Answerer, "state", 20000, connected));
        const std::string offer = relayedSdp(*pair_, "offer");
        const std::string answer = relayedSdp(*pair_, "answer");
        QVERIFY(!offer.empty() && !answer.empty());

        host.localDescription(offer);
        viewer.requireHostCommitment();
        viewer.remoteDescription(offer);
        viewer.localDescription(answer);
        const auto viewerNonce = viewer.takeNonce();
        QVERIFY(viewerNonce);
        host.remoteDescription(answer);
        host.peerNonce(*viewerNonce);
        const auto hostNonce = host.takeNonce();
        QVERIFY(hostNonce);
        viewer.peerNonce(*hostNonce);

        QVERIFY(host.code());
        QCOMPARE(QString::fromStdString(*host.code()), QString::fromStdString(*viewer.code()));
        QVERIFY(QRegularExpression("^\\d{3} \\d{3}$")
                    .match(QString::fromStdString(*host.code()))
                    .hasMatch());

        // The two processes have their own certificates, and the fingerprints read from the SDP
        // text are the ones the WebRTC layer reports for its descriptions.
        auto a = pair_->request(PeerPair::Offerer, {{"cmd", "fingerprints"}}, "fingerprints");
        auto b = pair_->request(PeerPair::Answerer, {{"cmd", "fingerprints"}}, "fingerprints");
        QVERIFY(a && b);
        QCOMPARE(host.localFingerprint(), json::string(*a, "local"));
        QCOMPARE(host.remoteFingerprint(), json::string(*a, "remote"));
        QCOMPARE(viewer.localFingerprint(), json::string(*b, "local"));
        QVERIFY(host.localFingerprint() != viewer.localFingerprint());

        // A fingerprint swapped on the way to the host gives it a different code.
        SessionVerification tamperedHost(true, kSession);
        SessionVerification honestViewer(false, kSession);
        honestViewer.peerCommitment(tamperedHost.commitment());
        tamperedHost.localDescription(offer);
        honestViewer.remoteDescription(offer);
        honestViewer.localDescription(answer);
        std::string value = viewer.localFingerprint()->substr(8);
        value[0] = value[0] == '0' ? '1' : '0';
        const std::string forged = PeerPair::withFingerprint(answer, "sha-256 " + value);
        tamperedHost.remoteDescription(forged);
        tamperedHost.peerNonce(*honestViewer.takeNonce());
        honestViewer.peerNonce(*tamperedHost.takeNonce());
        QVERIFY(tamperedHost.code() && honestViewer.code());
        QVERIFY(tamperedHost.code() != honestViewer.code());
        // And once pinned, the forged value is refused against the real answer.
        try {
            tamperedHost.remoteDescription(answer);
            QFAIL("a changed fingerprint was accepted");
        } catch (const VerificationFailure& e) {
            QCOMPARE(QString(e.what()), QString("The connection keys changed during the session."));
        }

        // A rebuilt connection (the layer's restart) keeps the process certificate, so the new
        // offer passes the pin.
        const int offers = pair_->relayed("offer");
        pair_->send(PeerPair::Offerer, {{"cmd", "restart"}});
        QTRY_VERIFY_WITH_TIMEOUT(pair_->relayed("offer") > offers, 20000);
        const std::string again = relayedSdp(*pair_, "offer");
        QVERIFY(again != offer);
        host.localDescription(again);
        viewer.remoteDescription(again);
        QCOMPARE(host.code(), viewer.code());
    }

private:
    std::unique_ptr<PeerPair> pair_;
};

QTEST_GUILESS_MAIN(TestVerificationWebrtc)
#include "tst_verification_webrtc.moc"
