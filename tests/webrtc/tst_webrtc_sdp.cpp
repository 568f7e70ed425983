// The SDP readers: fingerprints, media ids and the restart mark.
#include <QtTest>

#include "webrtc/sdp.h"

using namespace zorv::webrtc;

class TestWebrtcSdp : public QObject {
    Q_OBJECT
private slots:
    void fingerprint_data() {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<QString>("expected");  // empty: none
        const QString fp = "AB:CD:EF:01";
        QTest::newRow("session level, lower case value")
            << "v=0\r\na=fingerprint:SHA-256 ab:cd:ef:01\r\nm=application 9 x\r\n"
            << "sha-256 " + fp;
        QTest::newRow("repeated at media level")
            << "v=0\na=fingerprint:sha-256 AB:CD:EF:01\nm=video 9 x\na=fingerprint:sha-256 "
               "ab:cd:ef:01  \n"
            << "sha-256 " + fp;
        QTest::newRow("two different values")
            << "a=fingerprint:sha-256 AB:CD:EF:01\na=fingerprint:sha-256 AB:CD:EF:02\n"
            << QString();
        QTest::newRow("none") << "v=0\r\nm=video 9 x\r\n" << QString();
        QTest::newRow("not at line start") << " a=fingerprint:sha-256 AB\n" << QString();
        QTest::newRow("trailing text") << "a=fingerprint:sha-256 AB CD\n" << QString();
    }
    void fingerprint() {
        QFETCH(QString, sdp);
        QFETCH(QString, expected);
        QCOMPARE(sdpFingerprint(sdp).value_or(QString()), expected);
    }

    void midsAndRestart() {
        const QString a =
            "v=0\r\no=- 111 2 IN IP4 0.0.0.0\r\nm=application 9 x\r\na=mid:0\r\nm=video 9 "
            "x\r\na=sendrecv\r\na=mid:video1\r\nm=audio 9 x\r\n";
        QCOMPARE(sdpMids(a), QStringList({"0", "video1", ""}));
        QCOMPARE(sdpSessionId(a).value_or(""), QString("111"));
        QString renegotiated = a;
        renegotiated.replace("111 2", "111 3");
        QString rebuilt = a;
        rebuilt.replace("111 2", "222 0");
        QVERIFY(!isRestartOffer(a, renegotiated));
        QVERIFY(isRestartOffer(a, rebuilt));
        QVERIFY(!isRestartOffer(QString(), rebuilt));
        QVERIFY(!sdpSessionId("o=- 1\r\n"));
    }

    void mediaKindsAndDirections() {
        const QString offer =
            "v=0\r\nm=application 9 x\r\na=mid:0\r\nm=audio 9 x\r\na=recvonly\r\nm=video 9 "
            "x\r\na=sendonly\r\nm=audio 9 x\r\n";
        QCOMPARE(sdpMediaKinds(offer), QStringList({"application", "audio", "video", "audio"}));
        QVERIFY(offeredToReceive(offer, 1));
        QVERIFY(!offeredToReceive(offer, 2));
        QVERIFY(offeredToReceive(offer, 3));  // sendrecv by default
        QVERIFY(!offeredToReceive(offer, 4));
    }
};

QTEST_GUILESS_MAIN(TestWebrtcSdp)
#include "tst_webrtc_sdp.moc"
