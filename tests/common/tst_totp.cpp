// One-time codes on the published vectors: SHA-1 (FIPS 180), HMAC-SHA1 (RFC 2202), TOTP
// (RFC 6238, SHA-1 rows), base32 (RFC 4648) and the drift window.
#include <QTest>

#include "common/totp.h"

namespace {

QString hex(const std::array<std::uint8_t, 20>& digest) {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest.data()), 20).toHex());
}

}  // namespace

class TestTotp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sha1AndHmac() {
        QCOMPARE(hex(zorv::totp::sha1("abc")), QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
        QCOMPARE(hex(zorv::totp::sha1("")), QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
        // A million bytes is exactly 15625 blocks of 64, so the padding and length need a further
        // block of their own.
        QCOMPARE(hex(zorv::totp::sha1(std::string(1000000, 'a'))),
                 QStringLiteral("34aa973cd4c4daa4f61eeb2bdbad27316534016f"));
        QCOMPARE(hex(zorv::totp::hmacSha1(std::string(20, '\x0b'), "Hi There")),
                 QStringLiteral("b617318655057264e28bc0b6fb378c8ef146be00"));
        // A key longer than the block is hashed first.
        QCOMPARE(hex(zorv::totp::hmacSha1(std::string(80, '\xaa'),
                                          "Test Using Larger Than Block-Size Key - Hash Key First")),
                 QStringLiteral("aa4ae5e15272d00e95705637ce8a3b55ed402112"));
    }

    void rfc6238_data() {
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QString>("expected");
        // Times are seconds and a step is 30 of them, so 59 falls in step 1 (59 / 30).
        QTest::newRow("59") << qint64(59) << "94287082";
        // Step 37037036, while the next row, two seconds later, is already step 37037037. The
        // expected code also begins with 0, which must not be lost when the number becomes text.
        QTest::newRow("1111111109") << qint64(1111111109) << "07081804";
        QTest::newRow("1111111111") << qint64(1111111111) << "14050471";
        QTest::newRow("1234567890") << qint64(1234567890) << "89005924";
        QTest::newRow("2000000000") << qint64(2000000000) << "69279037";
        // This time does not fit in 32 bits, so it shows that the clock value is carried as a
        // wider number.
        QTest::newRow("20000000000") << qint64(20000000000) << "65353130";
    }
    void rfc6238() {
        QFETCH(qint64, time);
        QFETCH(QString, expected);
        const std::string key = "12345678901234567890";
        QCOMPARE(QString::fromStdString(zorv::totp::code(key, time, 8)), expected);
        // Six digits are the last six of the same value.
        QCOMPARE(QString::fromStdString(zorv::totp::code(key, time)), expected.right(6));
    }

    void base32() {
        // Encoding leaves out the = padding; decoding takes the text with or without it and in
        // lower case too.
        QCOMPARE(zorv::totp::base32Encode("foobar"), std::string("MZXW6YTBOI"));
        QCOMPARE(zorv::totp::base32Decode("MZXW6YTBOI======").value_or("?"), std::string("foobar"));
        QCOMPARE(zorv::totp::base32Decode("mzxw6ytboi").value_or("?"), std::string("foobar"));
        QVERIFY(!zorv::totp::base32Decode("MZXW1"));  // 1 is not in the alphabet
        const std::string key = "12345678901234567890";
        QCOMPARE(zorv::totp::base32Decode(zorv::totp::base32Encode(key)).value_or(""), key);
    }

    void driftWindow() {
        const std::string key = "12345678901234567890";
        // 1111111111 is one second into step 37037037. Moving 30 seconds either way lands in the
        // neighbouring steps, which verify() accepts; 60 seconds is two steps off and is refused.
        const qint64 now = 1111111111;
        QVERIFY(zorv::totp::verify(key, zorv::totp::code(key, now), now));
        QVERIFY(zorv::totp::verify(key, zorv::totp::code(key, now - 30), now));
        QVERIFY(zorv::totp::verify(key, zorv::totp::code(key, now + 30), now));
        QVERIFY(!zorv::totp::verify(key, zorv::totp::code(key, now - 60), now));
        QVERIFY(!zorv::totp::verify(key, zorv::totp::code(key, now + 60), now));
        // A code of the wrong length is refused, not padded.
        QVERIFY(!zorv::totp::verify(key, "12345", now));
    }
};

QTEST_GUILESS_MAIN(TestTotp)
#include "tst_totp.moc"
