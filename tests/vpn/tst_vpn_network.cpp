// The gateway form's validators, the Program Files path rules and the typed-code normalisation:
// pure functions, each over one table of good and bad inputs.
#include <QTest>

#include <string>

#include "app/auth_view.h"
#include "app/vpn_network.h"
#include "common/base64url.h"
#include "common/program_files.h"

using zorv::VpnNetworkRange;

namespace {

// Puts the first octet in the top byte, so addresses compare as plain numbers: ip(10, 0, 0, 0) is
// 10 * 2^24 = 167772160. The octets are widened to unsigned before the shift because 192 << 24
// does not fit a signed int.
constexpr std::uint32_t ip(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
           std::uint32_t(d);
}

// The base64 form of 32 bytes given least significant first.
std::string keyOf(std::array<std::uint8_t, 32> bytes) {
    // Encodes in array order, so index 0 holds the lowest byte of the number and index 31 the
    // highest. 32 bytes give 44 characters: 43 digits and one '='.
    return zorv::base64Encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

std::array<std::uint8_t, 32> filled(std::uint8_t value) {
    std::array<std::uint8_t, 32> b{};
    b.fill(value);
    return b;
}

}  // namespace

// Qt Test runs a slot once per row of the table that its _data partner fills. The names and types
// in QFETCH must match the columns declared there, or the fetch fails at run time.
class TestVpnNetwork : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void privateNetwork_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<quint32>("start");
        QTest::addColumn<quint32>("end");
        // The text doubles as the row name, so a failing row is identified by its network.
        auto good = [](const char* t, quint32 s, quint32 e) {
            QTest::newRow(t) << QString(t) << true << s << e;
        };
        // The two zeros only fill the remaining columns; privateNetwork() does not fetch them for
        // a refused text.
        auto bad = [](const char* name, const char* t) {
            QTest::newRow(name) << QString(t) << false << quint32(0) << quint32(0);
        };
        good("10.0.0.0/8", ip(10, 0, 0, 0), ip(10, 255, 255, 255));
        good("172.16.0.0/12", ip(172, 16, 0, 0), ip(172, 31, 255, 255));
        // A /32 holds a single address, so start and end are equal.
        good("192.168.1.1/32", ip(192, 168, 1, 1), ip(192, 168, 1, 1));
        good("10.20.0.0/24", ip(10, 20, 0, 0), ip(10, 20, 0, 255));
        good("172.31.255.0/24", ip(172, 31, 255, 0), ip(172, 31, 255, 255));
        bad("10/7 is wider than the block", "10.0.0.0/7");
        bad("172.32 is outside", "172.32.0.0/16");
        bad("172.16/11 is wider", "172.16.0.0/11");
        bad("not aligned", "192.168.1.0/23");
        bad("host bits", "10.1.2.3/24");
        // Some parsers read 010 as octal 8, so a leading zero is refused rather than interpreted.
        bad("leading zero octet", "010.0.0.0/8");
        bad("leading zero inner octet", "10.020.0.0/24");
        bad("leading zero prefix", "10.0.0.0/08");
        bad("shared address space", "100.64.0.0/10");
        bad("leading space", " 10.0.0.0/8");
        bad("trailing space", "10.0.0.0/8 ");
        // In some regular expression engines "$" also matches before a final line feed, hence a
        // row separate from the trailing space.
        bad("trailing line feed", "10.0.0.0/8\n");
        bad("octet above 255", "10.256.0.0/16");
        bad("prefix above 32", "10.0.0.0/33");
        bad("no prefix", "10.0.0.0");
        bad("Arabic-Indic digits", "١٠.0.0.0/8");
        bad("public", "8.8.8.0/24");
        bad("empty", "");
    }
    void privateNetwork() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const auto range = zorv::parseVpnPrivateNetwork(text.toStdString());
        // QCOMPARE leaves the slot on a mismatch, so the range below is dereferenced only when it
        // holds a value.
        QCOMPARE(range.has_value(), valid);
        if (valid) {
            QFETCH(quint32, start);
            QFETCH(quint32, end);
            QCOMPARE(range->start, start);
            QCOMPARE(range->end, end);
        }
    }

    void publicKey_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("valid");
        // 2^255 - 19 has the low byte 0x100 - 0x13 = 0xED, then thirty 0xFF bytes and 0x7F on top.
        // The delta changes the low byte alone, without a carry, so it must not exceed 18 (0xED +
        // 18 = 0xFF). With -1 the byte is 0xEC, giving 2^255 - 20, the largest value below the
        // limit.
        auto limitMinus = [](int delta) {
            // 2^255 - 19 + delta, little-endian.
            auto b = filled(0xFF);
            b[31] = 0x7F;
            b[0] = std::uint8_t(0xED + delta);
            return QString::fromStdString(keyOf(b));
        };
        auto one = filled(0);
        one[0] = 1;
        QTest::newRow("one") << QString::fromStdString(keyOf(one)) << true;
        QTest::newRow("2^255 - 20") << limitMinus(-1) << true;
        QTest::newRow("2^255 - 19") << limitMinus(0) << false;
        QTest::newRow("2^255 - 18") << limitMinus(1) << false;
        // Bit 255 alone is the number 2^255, already above the limit although the other bits are
        // clear.
        auto high = filled(0);
        high[31] = 0x80;
        QTest::newRow("top bit set") << QString::fromStdString(keyOf(high)) << false;
        QTest::newRow("all zero") << QString(43, u'A') + u'=' << false;
        QTest::newRow("all 0xFF") << QString::fromStdString(keyOf(filled(0xFF))) << false;
        // 43 digits carry 258 bits for 256 bits of key, so the last digit has two spare bits.
        // Turning it from 'A' (000000) into 'B' (000001) sets one of them. A lenient decoder would
        // return the same 32 bytes, giving one key two spellings.
        QString loose = QString::fromStdString(keyOf(one));
        loose[42] = u'B';  // padding bits no longer zero
        QTest::newRow("padding bits set") << loose << false;
        // The length is the expected 44, but 42 digits carry only 252 bits, too few for 32 bytes.
        QTest::newRow("two pads") << QString(42, u'B') + QStringLiteral("==") << false;
        QTest::newRow("42 characters") << QString(41, u'B') + u'=' << false;
        // '-' belongs to the URL form of base64, not to the standard alphabet used here.
        QTest::newRow("outside the alphabet") << QString(42, u'B') + QStringLiteral("-=") << false;
        // 44 digits without a pad decode to 33 bytes, one too many.
        QTest::newRow("no pad") << QString(44, u'B') << false;
        QTest::newRow("surrounding space") << u' ' + QString::fromStdString(keyOf(one)) << false;
    }
    void publicKey() {
        QFETCH(QString, key);
        QFETCH(bool, valid);
        QCOMPARE(zorv::validVpnPublicKey(key.toStdString()), valid);
    }

    void endpoint_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        // 63 characters is the DNS limit for one label, and 253 the limit for a whole name in text
        // form.
        const QString label63(63, u'a');
        // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253; one more makes 254.
        const QString host253 = label63 + u'.' + label63 + u'.' + label63 + u'.' + QString(61, u'b');
        QTest::newRow("name") << "vpn.example.com:51820" << true;
        QTest::newRow("mixed case") << "VPN.Example.COM:51820" << true;
        QTest::newRow("port 65535") << "gw.example:65535" << true;
        QTest::newRow("port 1") << "gw.example:1" << true;
        QTest::newRow("address") << "203.0.113.7:51820" << true;
        // The check is about form: an address no peer could be reached at still passes.
        QTest::newRow("0.0.0.0") << "0.0.0.0:51820" << true;
        QTest::newRow("253-character host") << host253 + ":51820" << true;
        // The extra "b" makes the last label 62 long, still within its own limit, so only the
        // total length can refuse this host.
        QTest::newRow("254-character host") << host253 + "b:51820" << false;
        QTest::newRow("port 0") << "gw.example:0" << false;
        QTest::newRow("port with leading zero") << "gw.example:051820" << false;
        QTest::newRow("port 65536") << "gw.example:65536" << false;
        // As labels "1", "2" and "3" would be well formed, but an all-digit host must be a full
        // four-part address; some resolvers would expand the short form.
        QTest::newRow("three parts") << "1.2.3:51820" << false;
        QTest::newRow("octet 256") << "256.1.1.1:51820" << false;
        QTest::newRow("leading zero octet") << "01.2.3.4:51820" << false;
        QTest::newRow("empty part") << "1..3.4:51820" << false;
        QTest::newRow("IPv6") << "[2001:db8::1]:51820" << false;
        QTest::newRow("trailing dot") << "gw.example.:51820" << false;
        QTest::newRow("label starts with dash") << "-gw.example:51820" << false;
        QTest::newRow("64-character label") << QString(64, u'a') + ":51820" << false;
        QTest::newRow("underscore") << "g_w.example:51820" << false;
        QTest::newRow("no port") << "gw.example" << false;
        QTest::newRow("space") << "gw example:51820" << false;
    }
    void endpoint() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(zorv::validVpnEndpoint(text.toStdString()), valid);
    }

    void overlapsIsInclusive() {
        const auto a = *zorv::parseVpnPrivateNetwork("10.20.0.0/24");
        const auto b = *zorv::parseVpnPrivateNetwork("10.20.0.0/16");
        const auto c = *zorv::parseVpnPrivateNetwork("10.20.1.0/24");
        QVERIFY(zorv::overlaps(a, b));
        QVERIFY(zorv::overlaps(a, a));
        QVERIFY(!zorv::overlaps(a, c));
        QVERIFY(zorv::overlaps(VpnNetworkRange{1, 5}, VpnNetworkRange{5, 9}));
    }

    void programFilesFolder_data() {
        QTest::addColumn<QString>("buffer");  // as written, before the zero unit
        QTest::addColumn<bool>("terminated");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("error");
        const QString invalid = zorv::kFolderLookupInvalid;
        QTest::newRow("usual") << "C:\\Program Files" << true << "C:\\Program Files" << "";
        // Three units, letter, colon and backslash, are the shortest folder accepted; "C:" below
        // lacks the backslash.
        QTest::newRow("drive root") << "D:\\" << true << "D:\\" << "";
        QTest::newRow("network path") << "\\\\server\\share" << true << "" << invalid;
        QTest::newRow("two units") << "C:" << true << "" << invalid;
        QTest::newRow("no colon") << "CC\\x" << true << "" << invalid;
        QTest::newRow("slash") << "C:/Program Files" << true << "" << invalid;
        QTest::newRow("empty") << "" << true << "" << invalid;
        QTest::newRow("no zero unit") << QString(260, u'x') << false << "" << invalid;
    }
    void programFilesFolder() {
        QFETCH(QString, buffer);
        QFETCH(bool, terminated);
        QFETCH(QString, folder);
        QFETCH(QString, error);
        std::u16string units(zorv::kFolderBufferUnits, u'\0');
        const std::u16string written = buffer.toStdU16String();
        // The copy is cut at the buffer's size. A shorter text leaves zero units behind it, and
        // those serve as its terminator.
        std::copy(written.begin(), written.begin() + std::min(written.size(), units.size()),
                  units.begin());
        // Proves that the long text really fills the buffer. If kFolderBufferUnits grew past 260,
        // the row would stop here instead of testing a terminated text.
        if (!terminated)
            QCOMPARE(units.find(u'\0'), std::u16string::npos);
        // The whole buffer's size is passed, not the text's length, so the function has to find
        // the zero unit itself.
        const auto lookup = zorv::folderFromBuffer(units.data(), units.size());
        QCOMPARE(QString::fromStdString(lookup.error), error);
        // A lookup gives either a folder or an error text, not both.
        QCOMPARE(lookup.folder.has_value(), error.isEmpty());
        if (lookup.folder) {
            QCOMPARE(QString::fromStdU16String(*lookup.folder), folder);
            QCOMPARE(QString::fromStdU16String(zorv::vpnClientPath(*lookup.folder)),
                     folder + "\\Brenik\\Zorv\\VPN\\zorv-vpn-client.exe");
        }
    }

    void normalizeCode_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("normal");
        QTest::newRow("Arabic-Indic") << QString::fromUtf8("١٢٣٤٥٦") << "123456";
        QTest::newRow("Eastern Arabic-Indic") << QString::fromUtf8("۰۱۲۳۴۵") << "012345";
        QTest::newRow("spaces of every kind") << QString::fromUtf8("12 3\u00A04\t5\u20036") << "123456";
        // Letters are kept rather than dropped, so a mistyped code is not turned into a shorter,
        // all-digit one.
        QTest::newRow("letters stay") << "ab 12" << "ab12";
    }
    void normalizeCode() {
        QFETCH(QString, typed);
        QFETCH(QString, normal);
        QCOMPARE(zorv::normalizeCode(typed), normal);
    }
};

QTEST_GUILESS_MAIN(TestVpnNetwork)
#include "tst_vpn_network.moc"
