// A viewer whose host's offer arrives before the approval (the server delivers them in that
// order) answers it once the approval comes, instead of leaving the session stuck. The test
// plays the customer itself: it claims the support code, signs in on the signalling socket
// with a real peer connection, and has the server push the commitment and the offer to the
// technician's probe ahead of its consent.
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QWebSocket>

#include <qcoro/qcorotask.h>

#include "tests/support/session_harness.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

namespace {

// Returns 64 hex digits. The buffer may start uninitialized because fillRange overwrites all of
// it: 8 values of 4 bytes are exactly its 32 bytes. The two sizes have to change together, or the
// call would write past the end or leave bytes unset.
std::string randomHex() {
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
    return bytes.toHex().toStdString();
}

// Hashes the label, its newline and then the nonce as hex text, not as the 32 raw bytes it stands
// for. A change to any of these gives another commitment for the same nonce.
std::string commitmentOf(const std::string& nonce) {
    const QByteArray text = QByteArray("zorv-sas-commit-v1\n") + QByteArray::fromStdString(nonce);
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().toStdString();
}

// Runs on after the caller has dropped the task, so peer, sdp and done must outlive it. done is
// set after a failure too, which ends the caller's wait at once; an sdp that is still empty then
// tells failure from success.
QCoro::Task<void> makeOffer(zorv::webrtc::PeerConnection* peer, std::string* sdp, bool* done) {
    try {
        const zorv::webrtc::SessionDescription offer = co_await peer->createOffer();
        co_await peer->setLocalDescription(offer);
        *sdp = offer.sdp.toStdString();
    } catch (...) {
    }
    *done = true;
}

}  // namespace

// Plays the customer by hand, since a real probe would not let the test choose when the offer is
// sent. The order matters throughout: claim, sign in, make the offer, push it, check that nothing
// answers, and then consent.
class TestRemoteSessionEarlyOffer : public QObject {
    Q_OBJECT
private slots:
    void viewerAnswersAnOfferThatCameBeforeApproval() {
        Server server;
        QVERIFY(server.start());
        Probe technician("technician");
        technician.start({QStringLiteral("--server"), server.address, QStringLiteral("--role"),
                          QStringLiteral("technician"), QStringLiteral("--token"),
                          QString::fromStdString(server.token("acc-tech")),
                          QStringLiteral("--loopback")});
        auto code = technician.waitEvent("code", kLong);
        QVERIFY(code);
        auto waiting = technician.waitStatus("Waiting for the customer", kLong);
        QVERIFY(waiting);
        const std::string sessionId = text(*waiting, "sessionId");

        // The claim returns the ticket with which the socket signs in below. Without it the test
        // could not take the customer's place.
        const Json claim = server.call("POST", QStringLiteral("/api/support/claim"),
                                       Json{{"code", text(*code, "code")}, {"name", "Customer"}});
        const std::string ticket = text(claim, "ticket");
        QVERIFY(!ticket.empty());

        QWebSocket socket;
        std::vector<Json> received;
        // Connected before open(), so that no frame can arrive unseen. Frames that do not parse as
        // JSON are dropped.
        connect(&socket, &QWebSocket::textMessageReceived, this, [&](const QString& frame) {
            if (auto value = zorv::json::tryParse(frame.toStdString()))
                received.push_back(*value);
        });
        QString wsAddress = server.address;
        wsAddress.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
        socket.open(QUrl(wsAddress + QStringLiteral("/ws")));
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::ConnectedState, 10'000);
        socket.sendTextMessage(QString::fromStdString(
            Json{{"type", "auth"}, {"ticket", ticket}, {"resumable", true}}.dump()));
        // Searches everything received so far, so a message that came before the test asked for it
        // still counts.
        auto has = [&](const std::string& type) {
            for (const Json& m : received)
                if (text(m, "type") == type)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(has("ready"), 10'000);
        QVERIFY(technician.waitStatus("Waiting for their answer", kLong));

        zorv::webrtc::Configuration configuration;
        // Matches the technician's "--loopback" flag, so that both ends keep to loopback
        // addresses.
        configuration.addresses = zorv::webrtc::AddressPolicy::LoopbackOnly;
        configuration.playAudio = false;
        zorv::webrtc::PeerConnection peer(configuration);
        // The channel must exist before the offer is made: an offer from a connection without
        // channels or tracks would have nothing to negotiate.
        peer.createDataChannel(QStringLiteral("zorv"));
        std::string sdp;
        bool made = false;
        // The task is dropped on purpose. It goes on in the event loop, which the wait on the next
        // line keeps running.
        makeOffer(&peer, &sdp, &made);
        QTRY_VERIFY_WITH_TIMEOUT(made, 20'000);
        QVERIFY(!sdp.empty());

        // The commitment and the offer reach the viewer before the approval does.
        const std::string nonce = randomHex();
        // The commitment goes first and the offer second, both while the consent is still
        // outstanding. The pushes are marked for the "viewer" side, which is the technician.
        for (const Json& message : {Json{{"type", "verify"}, {"commit", commitmentOf(nonce)}},
                                    Json{{"type", "offer"}, {"sdp", sdp}, {"gen", 0}}}) {
            const Json pushed =
                server.call("POST", QStringLiteral("/_test/signalling/push"),
                            Json{{"session", sessionId}, {"side", "viewer"}, {"message", message}});
            QVERIFY(zorv::json::boolean(pushed, "ok").value_or(false));
        }
        // One second gives a premature answer time to appear before its absence is checked.
        QTest::qWait(1'000);
        QVERIFY(!has("answer"));

        socket.sendTextMessage(
            QString::fromStdString(Json{{"type", "consent"}, {"allow", true}}.dump()));
        QTRY_VERIFY_WITH_TIMEOUT(has("approved"), 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(has("answer"), 30'000);
        // The answer must name the same generation as the offer, 0. One without the field reads as
        // -1 and fails.
        for (const Json& m : received)
            if (text(m, "type") == "answer")
                QCOMPARE(zorv::json::integer(m, "gen").value_or(-1), std::int64_t(0));
        // "Connecting" is as far as this goes: the test does not hand the answer to its own peer
        // connection, so the two cannot connect.
        QVERIFY(technician.waitStatus("Connecting", kLong));
        socket.close();
    }
};

QTEST_GUILESS_MAIN(TestRemoteSessionEarlyOffer)
#include "tst_remote_session_early_offer.moc"
