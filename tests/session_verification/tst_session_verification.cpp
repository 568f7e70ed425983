// The security code: fingerprints from SDP text, pinning, the commitment and reveal order, the
// derivation and every failure text.
#include <QtTest>

#include "app/session_verification.h"

using namespace zorv;

namespace {

// Runs the two ends of the security check in one process and compares the codes they reach. The
// helper sdp() wraps a fingerprint in session text, Pair holds a host and a viewer for the same
// session, and exchange() passes commitment, descriptions and nonces between them in the one order
// both accept. The tests then move, repeat or alter single steps of that exchange. A refused step
// throws VerificationFailure, whose text failure() turns into a value the tables can compare. Each
// test starts from a fresh Pair, because pins, received nonces and the single release of a nonce
// stay with the object.
const std::string kSession = "6a0e4f7c-2b1d-4e3a-8c9f-112233445566";
const std::string kHostFp = "sha-256 " + std::string(
                                             "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:"
                                             "1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9");
const std::string kViewerFp = "sha-256 " + std::string(
                                               "F9:E8:D7:C6:B5:A4:93:82:71:60:5F:4E:3D:2C:1B:0A:F9:"
                                               "E8:D7:C6:B5:A4:93:82:71:60:5F:4E:3D:2C:1B:0A");

// Keeps what follows the first space and writes it under sha-256 at session level and again at
// media level, so "sha-256 0A:1B" yields two lines with 0A:1B. Without a space, find gives npos,
// the added 1 wraps to 0 and the whole text is used.
std::string sdp(const std::string& fingerprint) {
    const std::string value = fingerprint.substr(fingerprint.find(' ') + 1);
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + value +
           "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 " +
           value + "\r\n";
}

// An empty result means that nothing was thrown, so a step expected to fail shows up as a text
// mismatch. Only VerificationFailure is caught; another exception type passes through to the test.
QString failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const VerificationFailure& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// The first argument makes one end the host, and both ends get the same session id because the
// code is derived from it.
struct Pair {
    SessionVerification host{true, kSession};
    SessionVerification viewer{false, kSession};
};

// The whole exchange in wire order; returns the pair for further checks.
void exchange(Pair& p, const std::string& offer, const std::string& answer) {
    // The commitment goes first: it binds the host to its nonce before the viewer's nonce is
    // revealed to it.
    p.viewer.peerCommitment(p.host.commitment());
    p.host.localDescription(offer);
    // Throws while no commitment is held, so the offer is not looked at until the host is bound.
    p.viewer.requireHostCommitment();
    p.viewer.remoteDescription(offer);
    p.viewer.localDescription(answer);
    // The viewer reveals first, which it may do only with the commitment held and its own answer
    // pinned; earlier this would be empty.
    const auto viewerNonce = p.viewer.takeNonce();
    // Leaves exchange() alone, not the calling test, and keeps an empty nonce from being
    // dereferenced below.
    QVERIFY(viewerNonce);
    p.host.remoteDescription(answer);
    p.host.peerNonce(*viewerNonce);
    // The host's release needs both the pinned answer and the viewer's nonce, hence its place
    // after those two calls.
    const auto hostNonce = p.host.takeNonce();
    QVERIFY(hostNonce);
    // The viewer checks this nonce against the commitment it took in the first step.
    p.viewer.peerNonce(*hostNonce);
}

}  // namespace

class TestSessionVerification : public QObject {
    Q_OBJECT
private slots:
    void fingerprints_data() {
        QTest::addColumn<QByteArray>("sdp");
        QTest::addColumn<QString>("fingerprint");  // or the failure
        const QString bad = "The connection could not be identified.";
        QTest::newRow("session and media level alike")
            << QByteArray::fromStdString(sdp(kHostFp)) << QString::fromStdString(kHostFp);
        // The hash name is lowered and the value raised before comparing, so both lines become
        // sha-256 AB:CD and count as one.
        QTest::newRow("letter case differs")
            << QByteArray(
                   "a=fingerprint:SHA-256 ab:CD\r\nm=video\r\na=fingerprint:sha-256 AB:cd\r\n")
            << "sha-256 AB:CD";
        QTest::newRow("trailing space, no line end")
            << QByteArray("a=fingerprint:sha-256 AB:CD  ") << "sha-256 AB:CD";
        // Differing values are refused outright; neither the first nor the last one wins.
        QTest::newRow("two values")
            << QByteArray("a=fingerprint:sha-256 AB\na=fingerprint:sha-256 AC\n") << bad;
        // The hash name is part of the identity, so the same AB under another hash is a second
        // fingerprint.
        QTest::newRow("two hash names")
            << QByteArray("a=fingerprint:sha-256 AB\na=fingerprint:sha-1 AB\n") << bad;
        QTest::newRow("none") << QByteArray("v=0\r\nm=video 9\r\n") << bad;
        QTest::newRow("no value") << QByteArray("a=fingerprint:sha-256\r\n") << bad;
        QTest::newRow("not at line start") << QByteArray(" a=fingerprint:sha-256 AB\r\n") << bad;
        // A line with a third field is passed over rather than refused, which leaves EF as the one
        // fingerprint found.
        QTest::newRow("three fields is no fingerprint line")
            << QByteArray("a=fingerprint:sha-256 AB CD\r\na=fingerprint:sha-256 EF\r\n")
            << "sha-256 EF";
        QTest::newRow("empty") << QByteArray() << bad;
    }
    void fingerprints() {
        // This local hides the helper sdp() for the rest of the method.
        QFETCH(QByteArray, sdp);
        QFETCH(QString, fingerprint);
        // Holds either the fingerprint or the failure text, so one column serves both kinds of
        // row.
        QString got;
        try {
            got = QString::fromStdString(sdpFingerprint(sdp.toStdString()));
        } catch (const VerificationFailure& e) {
            got = e.what();
        }
        QCOMPARE(got, fingerprint);
    }

    void bothSidesDeriveTheSameCode() {
        Pair p;
        QCOMPARE(p.host.ownNonce().size(), std::size_t(64));
        QVERIFY(validVerificationHex(p.host.ownNonce()));
        QVERIFY(p.host.ownNonce() != p.viewer.ownNonce());
        exchange(p, sdp(kHostFp), sdp(kViewerFp));
        // Two empty optionals would compare equal on the next line, so the code must be shown to
        // exist first.
        QVERIFY(p.host.code());
        QCOMPARE(p.host.code(), p.viewer.code());
        // The host's fingerprint and nonce go in before the session id, the viewer's after it,
        // whichever side derives the code.
        QCOMPARE(*p.host.code(), deriveVerificationCode(kHostFp, p.host.ownNonce(), kSession,
                                                        kViewerFp, p.viewer.ownNonce()));
        QVERIFY(QRegularExpression("^\\d{3} \\d{3}$")
                    .match(QString::fromStdString(*p.host.code()))
                    .hasMatch());
        // Local and remote are relative to each side: the host's local value is the viewer's
        // remote one.
        QCOMPARE(p.host.localFingerprint(), std::optional(kHostFp));
        QCOMPARE(p.viewer.remoteFingerprint(), std::optional(kHostFp));
        // Confirmation is the host's alone.
        p.viewer.setConfirmed();
        QVERIFY(!p.viewer.confirmed());
        p.host.setConfirmed();
        QVERIFY(p.host.confirmed());
    }

    void repeatsAfterReconnectChangeNothing() {
        Pair p;
        exchange(p, sdp(kHostFp), sdp(kViewerFp));
        const auto code = p.host.code();
        // Values equal to those already held are accepted again, in contrast to the second,
        // different ones in failures().
        p.viewer.peerCommitment(p.host.commitment());
        p.viewer.peerNonce(p.host.ownNonce());
        p.host.peerNonce(p.viewer.ownNonce());
        p.host.localDescription(sdp(kHostFp));
        p.viewer.remoteDescription(sdp(kHostFp));
        QCOMPARE(p.host.code(), code);
        QCOMPARE(p.viewer.code(), code);
        QVERIFY(!p.host.takeNonce());  // released once only
        QVERIFY(!p.viewer.takeNonce());
    }

    void aRelayInTheMiddleShowsDifferentCodes() {
        // The relay terminates DTLS on both legs, so each side sees the relay's fingerprint for
        // the other end.
        const std::string relayFp = "sha-256 AA:BB:CC";
        Pair p;
        p.viewer.peerCommitment(p.host.commitment());
        p.host.localDescription(sdp(kHostFp));
        // Commitment and nonces pass unchanged, so fingerprints alone make the difference: the
        // viewer derives from relay and viewer, the host from host and relay.
        p.viewer.remoteDescription(sdp(relayFp));
        p.viewer.localDescription(sdp(kViewerFp));
        p.host.remoteDescription(sdp(relayFp));
        p.host.peerNonce(*p.viewer.takeNonce());
        p.viewer.peerNonce(*p.host.takeNonce());
        QVERIFY(p.host.code() && p.viewer.code());
        QVERIFY(p.host.code() != p.viewer.code());
    }

    void hostRevealsAfterPinningALateAnswer() {
        // The viewer's nonce overtook the answer: the host can reveal once the answer is pinned.
        Pair p;
        p.viewer.peerCommitment(p.host.commitment());
        p.host.localDescription(sdp(kHostFp));
        p.viewer.remoteDescription(sdp(kHostFp));
        p.viewer.localDescription(sdp(kViewerFp));
        p.host.peerNonce(*p.viewer.takeNonce());
        // An empty take does not use up the single release, so the same call succeeds once the
        // answer is pinned.
        QVERIFY(!p.host.takeNonce());
        QVERIFY(!p.host.code());
        p.host.remoteDescription(sdp(kViewerFp));
        const auto nonce = p.host.takeNonce();
        QVERIFY(nonce);
        p.viewer.peerNonce(*nonce);
        QVERIFY(p.host.code());
        QCOMPARE(p.host.code(), p.viewer.code());
    }

    void revealOrder() {
        Pair p;
        // The host never reveals before the viewer.
        p.host.localDescription(sdp(kHostFp));
        p.host.remoteDescription(sdp(kViewerFp));
        // Both descriptions are pinned here, and the viewer's nonce is the one thing still
        // lacking.
        QVERIFY(!p.host.takeNonce());
        // The viewer reveals only after the commitment and its own answer.
        p.viewer.remoteDescription(sdp(kHostFp));
        p.viewer.localDescription(sdp(kViewerFp));
        QVERIFY(!p.viewer.takeNonce());
        p.viewer.peerCommitment(p.host.commitment());
        QVERIFY(p.viewer.takeNonce());
        QVERIFY(p.viewer.nonceSent());
    }

    void failures_data() {
        QTest::addColumn<int>("scenario");
        QTest::addColumn<QString>("message");
        const QString notVerified = "The connection could not be verified.";
        const QString noProof = "The other device could not prove its identity.";
        QTest::newRow("host receives a commitment") << 0 << notVerified;
        QTest::newRow("upper-case commitment") << 1 << notVerified;
        QTest::newRow("short commitment") << 2 << notVerified;
        QTest::newRow("second, different commitment") << 3 << notVerified;
        QTest::newRow("upper-case nonce") << 4 << notVerified;
        QTest::newRow("second, different nonce") << 5 << notVerified;
        QTest::newRow("nonce before commitment") << 6 << noProof;
        QTest::newRow("nonce that does not match") << 7 << noProof;
        QTest::newRow("offer before commitment")
            << 8 << "The other device did not start the security check.";
        QTest::newRow("local keys changed")
            << 9 << "The connection keys changed during the session.";
        QTest::newRow("remote keys changed")
            << 10 << "The connection keys changed during the session.";
        QTest::newRow("answer without fingerprint")
            << 11 << "The connection could not be identified.";
    }
    void failures() {
        QFETCH(int, scenario);
        QFETCH(QString, message);
        Pair p;
        // Well-formed lower-case hex of full length, so it is refused for its value and not for
        // its form.
        const std::string other(64, 'c');
        const QString got = failure([&] {
            switch (scenario) {
                case 0:
                    p.host.peerCommitment(p.viewer.commitment());
                    break;
                case 1:
                    p.viewer.peerCommitment(
                        QString::fromStdString(p.host.commitment()).toUpper().toStdString());
                    break;
                case 2:
                    // Leaves 63 of the 64 characters.
                    p.viewer.peerCommitment(p.host.commitment().substr(1));
                    break;
                case 3:
                    p.viewer.peerCommitment(p.host.commitment());
                    p.viewer.peerCommitment(verificationCommitment(other));
                    break;
                case 4:
                    p.host.peerNonce(
                        QString::fromStdString(p.viewer.ownNonce()).toUpper().toStdString());
                    break;
                case 5:
                    p.host.peerNonce(p.viewer.ownNonce());
                    p.host.peerNonce(other);
                    break;
                case 6:
                    // The nonce is the right one, but with no commitment to check it against it
                    // proves nothing.
                    p.viewer.peerNonce(p.host.ownNonce());
                    break;
                case 7:
                    p.viewer.peerCommitment(p.host.commitment());
                    p.viewer.peerNonce(other);
                    break;
                case 8:
                    p.viewer.requireHostCommitment();
                    break;
                case 9:
                    p.host.localDescription(sdp(kHostFp));
                    p.host.localDescription(sdp(kViewerFp));
                    break;
                case 10:
                    p.viewer.remoteDescription(sdp(kHostFp));
                    // A short value is still a readable fingerprint, so the pin refuses it and not
                    // the parser.
                    p.viewer.remoteDescription(sdp("sha-256 0A:1B"));
                    break;
                case 11:
                    p.host.remoteDescription("v=0\r\n");
                    break;
            }
        });
        // Compared outside the lambda, so a scenario that throws nothing arrives here as an empty
        // text and fails.
        QCOMPARE(got, message);
    }

    void aRefusedCheckLeavesTheStateAlone() {
        Pair p;
        p.host.localDescription(sdp(kHostFp));
        QVERIFY(!failure([&] { p.host.localDescription(sdp(kViewerFp)); }).isEmpty());
        QCOMPARE(p.host.localFingerprint(), std::optional(kHostFp));
        p.viewer.peerCommitment(p.host.commitment());
        // Well-formed but not the committed nonce; it must not be stored, or the right one below
        // would count as a second, different nonce.
        QVERIFY(!failure([&] { p.viewer.peerNonce(std::string(64, 'd')); }).isEmpty());
        QVERIFY(!p.viewer.receivedNonce());
        p.viewer.peerNonce(p.host.ownNonce());  // the right one is still taken
        QCOMPARE(p.viewer.receivedNonce(), std::optional(p.host.ownNonce()));
    }

    void codeForm_data() {
        QTest::addColumn<QString>("hostNonce");
        QTest::addColumn<QString>("code");
        // Vectors computed with Python's hashlib over the joined lines.
        QTest::newRow("leading zeros") << QString(61, '0') + "331"
                                       << "000 510";
        QTest::newRow("plain") << QString(64, 'a') << "009 519";
    }
    void codeForm() {
        QFETCH(QString, hostNonce);
        QFETCH(QString, code);
        QCOMPARE(
            QString::fromStdString(deriveVerificationCode("sha-256 AB:CD", hostNonce.toStdString(),
                                                          "11111111-1111-4111-8111-111111111111",
                                                          "sha-256 EF:01", std::string(64, 'b'))),
            code);
        // A literal fixes the commitment's exact form, 64 lower-case hex characters, which a
        // comparison between two ends of the same build could not do.
        QCOMPARE(verificationCommitment(std::string(64, 'a')),
                 std::string("167f76fb3bd24007256e04b2ae88bfae8952d0cb542053bb9b9e06486c025cde"));
    }

    void connectionPin() {
        ConnectionPin pin;
        QCOMPARE(pin.local(sdp(kHostFp)), kHostFp);
        QCOMPARE(pin.remote(sdp(kViewerFp)), kViewerFp);
        QCOMPARE(pin.local(sdp(kHostFp)), kHostFp);
        // This fingerprint is already accepted as the local one; it fails here because each
        // direction has its own pin.
        QCOMPARE(failure([&] { pin.remote(sdp(kHostFp)); }),
                 QString("The connection keys changed during the session."));
        QCOMPARE(pin.remoteValue(), std::optional(kViewerFp));
        // Neither A nor B matches the pin, yet the text is about identity: the description is read
        // before its value is compared.
        QCOMPARE(failure([&] { pin.local("a=fingerprint:sha-256 A\na=fingerprint:sha-256 B\n"); }),
                 QString("The connection could not be identified."));
    }
};

// No application object is created, as nothing here needs an event loop or a window.
QTEST_APPLESS_MAIN(TestSessionVerification)
#include "tst_session_verification.moc"
