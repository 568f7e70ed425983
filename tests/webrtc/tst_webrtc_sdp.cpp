// The SDP readers: fingerprints, media ids and the restart mark.
#include <QtTest>

#include "webrtc/certificate.h"
#include "webrtc/sdp.h"

using namespace zorv::webrtc;

namespace {

// A self-signed test certificate and its digests, computed with the openssl tool.
const QByteArray kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfTCCASOgAwIBAgIUc4XYZYf0gVJl6G0Lxed4ijc8S3QwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJem9ydi10ZXN0MB4XDTI2MTIxOTA2MzI0MloXDTM2MTIxNjA2\n"
    "MzI0MlowFDESMBAGA1UEAwwJem9ydi10ZXN0MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
    "AQcDQgAEjYACIihjzv2GFeBzNMmkjTaiOJcKSirPwfHZJadSqGqAW4E6B5mps+ku\n"
    "DO+Ss0yVAWvYjRHEyy/F1NxE0jSUmaNTMFEwHQYDVR0OBBYEFNHQiSOTM6eERGpO\n"
    "WftBXy77N/cYMB8GA1UdIwQYMBaAFNHQiSOTM6eERGpOWftBXy77N/cYMA8GA1Ud\n"
    "EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIgebWUEyWKGpbR3eG0fF2opWrc\n"
    "oxOsdDC2IqPymZgpceICIQCihlwI6x3bnRleEXmEt6jq2TtZ2M7GUpHnxlTbX1RG\n"
    "Pw==\n"
    "-----END CERTIFICATE-----\n";
// Upper-case pairs joined by colons, the form a matching check reports back. Rows below derive
// their lower-case, colon-free and altered values from it.
const QString kSha256 =
    "6F:D1:AF:04:CB:27:64:29:59:A0:C3:76:FD:66:3E:C9:C5:46:68:C8:1E:E1:FE:AA:18:A8:AB:59:4A:EC:"
    "78:BA";
const QString kSha384 =
    "D3:20:78:C2:50:4B:AF:A3:90:6A:C7:48:85:54:C3:F4:37:AA:53:CF:6D:4C:4D:58:10:F8:53:D4:6C:1D:"
    "B6:B1:5D:26:C6:C1:8C:EE:AF:65:D3:FB:9F:46:BC:2C:EE:E5";
const QString kSha1 = "CE:74:4C:43:AF:E7:0F:5C:DC:7C:57:9F:1A:BF:D4:43:56:C3:02:D1";

}  // namespace

// QtTest runs each private slot as a test, and a slot ending in _data fills the rows for the slot
// named without that ending.
class TestWebrtcSdp : public QObject {
    Q_OBJECT
private slots:
    void fingerprint_data() {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<QString>("expected");  // empty: none
        const QString fp = "AB:CD:EF:01";
        // The hash name comes back in lower case and the hex in upper case, whatever the
        // description used.
        QTest::newRow("session level, lower case value")
            << "v=0\r\na=fingerprint:SHA-256 ab:cd:ef:01\r\nm=application 9 x\r\n"
            << "sha-256 " + fp;
        // Both values must be normalised before they are compared: the second differs in case and
        // has trailing blanks, yet counts as a repeat and not as a conflict.
        QTest::newRow("repeated at media level")
            << "v=0\na=fingerprint:sha-256 AB:CD:EF:01\nm=video 9 x\na=fingerprint:sha-256 "
               "ab:cd:ef:01  \n"
            << "sha-256 " + fp;
        // A conflict yields no fingerprint at all; neither the first nor the last line wins.
        QTest::newRow("two different values")
            << "a=fingerprint:sha-256 AB:CD:EF:01\na=fingerprint:sha-256 AB:CD:EF:02\n"
            << QString();
        QTest::newRow("none") << "v=0\r\nm=video 9 x\r\n" << QString();
        QTest::newRow("not at line start") << " a=fingerprint:sha-256 AB\n" << QString();
        // Blanks after the value are tolerated, as in the repeated row, but a second word voids
        // the line.
        QTest::newRow("trailing text") << "a=fingerprint:sha-256 AB CD\n" << QString();
    }
    void fingerprint() {
        QFETCH(QString, sdp);
        QFETCH(QString, expected);
        // A missing result and an empty string look the same here, so the rows without a
        // fingerprint cannot tell them apart.
        QCOMPARE(sdpFingerprint(sdp).value_or(QString()), expected);
    }

    void certificateAgainstDescription_data() {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<QByteArray>("pem");
        QTest::addColumn<int>("verdict");
        // Changes just the first pair, 6F to 70, on a copy. The value stays well formed, so a
        // Mismatch comes from the digest and not from the syntax.
        const QString other = QString(kSha256).replace(0, 2, "70");
        QTest::newRow("session level, lower-case hex")
            << "v=0\r\na=fingerprint:sha-256 " + kSha256.toLower() + "\r\nm=application 9 x\r\n"
            << kPem << int(CertificateVerdict::Match);
        QTest::newRow("session and media level, hash name in capitals")
            << "a=fingerprint:SHA-256 " + kSha256 + "\nm=video 9 x\na=fingerprint:sha-256 " +
                   kSha256 + "\n"
            << kPem << int(CertificateVerdict::Match);
        QTest::newRow("sha-384") << "a=fingerprint:sha-384 " + kSha384 + "\n"
                                 << kPem << int(CertificateVerdict::Match);
        QTest::newRow("another certificate") << "a=fingerprint:sha-256 " + other + "\n"
                                             << kPem << int(CertificateVerdict::Mismatch);
        // One matching line is not enough: a single differing one at media level turns the verdict
        // to Mismatch.
        QTest::newRow("media level names another")
            << "a=fingerprint:sha-256 " + kSha256 + "\nm=video 9 x\na=fingerprint:sha-256 " +
                   other + "\n"
            << kPem << int(CertificateVerdict::Mismatch);
        QTest::newRow("no fingerprint line")
            << QString("v=0\r\nm=video 9 x\r\n") << kPem << int(CertificateVerdict::NoFingerprint);
        // The SHA-1 line is treated as if it were absent, hence NoFingerprint and not Match or
        // Mismatch.
        QTest::newRow("sha-1 is not enough") << "a=fingerprint:sha-1 " + kSha1 + "\n"
                                             << kPem << int(CertificateVerdict::NoFingerprint);
        QTest::newRow("value is not hex pairs")
            << "a=fingerprint:sha-256 " + QString(kSha256).remove(':') + "\n"
            << kPem << int(CertificateVerdict::NoFingerprint);
        // The fingerprint line is valid here, so the verdict can only come from the cut-off PEM
        // text.
        QTest::newRow("unreadable certificate") << "a=fingerprint:sha-256 " + kSha256 + "\n"
                                                << QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n")
                                                << int(CertificateVerdict::Unreadable);
    }
    void certificateAgainstDescription() {
        QFETCH(QString, sdp);
        QFETCH(QByteArray, pem);
        QFETCH(int, verdict);
        QString fingerprint;
        QCOMPARE(int(checkCertificate(pem, sdp, &fingerprint)), verdict);
        // Only a match has its reported fingerprint checked. Either hash may appear, since the
        // sha-384 row reports the hash its description used.
        if (verdict == int(CertificateVerdict::Match)) {
            QVERIFY(fingerprint == "sha-256 " + kSha256 || fingerprint == "sha-384 " + kSha384);
        }
    }

    // The gate passes handshake packets while the check is pending, everything once it passed,
    // nothing once it failed; a later description naming another certificate closes it again.
    void gateFollowsTheCheck() {
        int changes = 0;
        detail::CertificateGate gate([&] { ++changes; });
        // The gate knows a transport by a bare pointer, so the address of a local serves as one;
        // addTransport and certificate get the same value.
        const void* transport = &changes;
        gate.addTransport(transport);
        // 23 and 128 tell the states apart: they pass only while the gate is Open, whereas 22
        // passes in all three states.
        QVERIFY(gate.allows(22) && gate.allows(0) && !gate.allows(23) && !gate.allows(128));
        gate.certificate(transport, kPem);
        QCOMPARE(gate.state(), detail::CertificateGate::State::Pending);  // no description yet
        gate.remoteDescription("v=0\r\n");  // no media yet: nothing to check
        QCOMPARE(gate.state(), detail::CertificateGate::State::Pending);
        // Certificate and a description with media are now both there, so the check runs and calls
        // back for the first time.
        gate.remoteDescription("a=fingerprint:sha-256 " + kSha256 + "\nm=application 9 x\n");
        QCOMPARE(gate.state(), detail::CertificateGate::State::Open);
        QCOMPARE(gate.fingerprint().value_or(""), "sha-256 " + kSha256);
        QVERIFY(gate.allows(23) && gate.allows(128));
        // Another hash of the same certificate keeps the gate open: the new line is checked
        // against the certificate, not against the earlier line's text.
        gate.remoteDescription("a=fingerprint:sha-384 " + kSha384 + "\nm=application 9 x\n");
        QCOMPARE(gate.state(), detail::CertificateGate::State::Open);
        gate.remoteDescription("a=fingerprint:sha-256 " + QString(kSha256).replace(0, 2, "70") +
                               "\nm=application 9 x\n");
        QCOMPARE(gate.state(), detail::CertificateGate::State::Refused);
        QVERIFY(!gate.fingerprint());
        // The handshake may run to its end; nothing else passes.
        QVERIFY(gate.allows(22) && !gate.allows(23) && !gate.allows(128));
        // Refused stays refused.
        gate.remoteDescription("a=fingerprint:sha-256 " + kSha256 + "\nm=application 9 x\n");
        QCOMPARE(gate.state(), detail::CertificateGate::State::Refused);
        // One call for Pending to Open and one for Open to Refused; descriptions that leave the
        // state as it was add none.
        QCOMPARE(changes, 2);

        // Built with an empty callback, which a state change has to tolerate. Media without a
        // fingerprint is refused even before any transport or certificate is known.
        detail::CertificateGate bare({});
        bare.remoteDescription("v=0\r\nm=application 9 x\r\n");
        QCOMPARE(bare.state(), detail::CertificateGate::State::Refused);
    }

    void midsAndRestart() {
        const QString a =
            "v=0\r\no=- 111 2 IN IP4 0.0.0.0\r\nm=application 9 x\r\na=mid:0\r\nm=video 9 "
            "x\r\na=sendrecv\r\na=mid:video1\r\nm=audio 9 x\r\n";
        // One entry per m= line: the audio section has no a=mid and yields an empty string, so
        // positions still match the sections.
        QCOMPARE(sdpMids(a), QStringList({"0", "video1", ""}));
        QCOMPARE(sdpSessionId(a).value_or(""), QString("111"));
        QString renegotiated = a;
        renegotiated.replace("111 2", "111 3");
        QString rebuilt = a;
        rebuilt.replace("111 2", "222 0");
        QVERIFY(!isRestartOffer(a, renegotiated));
        QVERIFY(isRestartOffer(a, rebuilt));
        // Without an earlier offer there is nothing to restart, so a first offer is never taken
        // for one.
        QVERIFY(!isRestartOffer(QString(), rebuilt));
        QVERIFY(!sdpSessionId("o=- 1\r\n"));
    }

    void undecodableCodecs() {
        const QString vp8 =
            "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 "
            "rtx/90000\r\nm=audio 9 x 111\r\na=rtpmap:111 OPUS/48000/2\r\nm=application 9 x\r\n";
        // An empty result means no complaint: VP8 is enough for the video section although rtx
        // stands beside it, and OPUS is accepted in capitals.
        QCOMPARE(undecodableMedia(vp8), QString());
        QString renamed = vp8;
        renamed.replace("VP8/", "MP4V-ES/");
        // With VP8 gone, rtx alone does not make the section decodable, and the text names the
        // section's codecs in order.
        QCOMPARE(undecodableMedia(renamed), QString("video: MP4V-ES, rtx"));
        QString refused = renamed;
        // Port 0 marks a rejected section, so its codecs no longer matter.
        refused.replace("m=video 9 ", "m=video 0 ");
        QCOMPARE(undecodableMedia(refused), QString());
        // With a=bundle-only, port 0 no longer means rejected, so the section is judged again.
        refused.replace("m=video 0 UDP/TLS/RTP/SAVPF 96 97\r\n",
                        "m=video 0 UDP/TLS/RTP/SAVPF 96 97\r\na=bundle-only\r\n");
        QCOMPARE(undecodableMedia(refused), QString("video: MP4V-ES, rtx"));
        // Payload 0 has no a=rtpmap line here, so there is no codec name to list.
        QCOMPARE(undecodableMedia("m=audio 9 x 0\r\n"), QString("audio: none"));
    }

    void mediaKindsAndDirections() {
        const QString offer =
            "v=0\r\nm=application 9 x\r\na=mid:0\r\nm=audio 9 x\r\na=recvonly\r\nm=video 9 "
            "x\r\na=sendonly\r\nm=audio 9 x\r\n";
        QCOMPARE(sdpMediaKinds(offer), QStringList({"application", "audio", "video", "audio"}));
        // The index counts m= lines from 0, with application as 0, and the direction is the
        // offerer's: recvonly audio at 1 wants media, sendonly video at 2 does not.
        QVERIFY(offeredToReceive(offer, 1));
        QVERIFY(!offeredToReceive(offer, 2));
        QVERIFY(offeredToReceive(offer, 3));  // sendrecv by default
        // The offer has four sections, 0 to 3; an index past the end answers false.
        QVERIFY(!offeredToReceive(offer, 4));
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestWebrtcSdp)
#include "tst_webrtc_sdp.moc"
