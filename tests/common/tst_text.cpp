/*
 * Checks the text helpers: UTF-8 and UTF-16 conversion, FNV-1a hashing, base64 in its URL and
 * plain forms, and JSON reading that gives nothing instead of throwing. The tests are tables: a
 * _data slot fills rows, and the slot of the same name runs once for each row. Byte inputs travel
 * as QByteArray so that broken UTF-8 and NUL bytes reach the helpers unchanged, and are turned
 * into std::string only inside the test. Where Qt offers the same conversion, its result often
 * serves as a second opinion.
 */
#include <QtTest>

#include <cstdint>
#include <string>

#include "common/base64url.h"
#include "common/hash.h"
#include "common/json.h"
#include "common/utf16.h"

namespace json = zorv::json;

namespace {

// Passes the size along, so NUL bytes inside survive: QByteArray("a\0b", 3) becomes a string of
// three bytes, not one.
std::string bytesOf(const QByteArray& b) {
    return std::string(b.constData(), b.size());
}

// These overloads turn an empty optional into an invalid QVariant, which equals the none that
// accessors_data() puts in its rows, so present and absent values go through one comparison.
QVariant opt(const std::optional<std::string>& v) {
    return v ? QVariant(QString::fromStdString(*v)) : QVariant();
}
QVariant opt(const std::optional<std::int64_t>& v) {
    return v ? QVariant(qint64(*v)) : QVariant();
}
QVariant opt(const std::optional<double>& v) {
    return v ? QVariant(*v) : QVariant();
}
QVariant opt(const std::optional<bool>& v) {
    return v ? QVariant(*v) : QVariant();
}

// The compiler checks these hashes, so a changed algorithm stops the build; it also means fnv1a64
// has to remain usable in constant expressions.
static_assert(zorv::fnv1a64(std::string_view("")) == 0xcbf29ce484222325ull);
// "screen" as UTF-16 (low bytes first), computed outside the project with Python.
static_assert(zorv::fnv1a64(std::u16string_view(u"screen")) == 14143547241200862233ull);

}  // namespace

class TextTest : public QObject {
    Q_OBJECT

private slots:
    // The units column counts UTF-16 units, and for broken input it includes the replacement
    // characters, so it also fixes how many bytes one replacement covers.
    void utf8_data() {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<int>("units");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty") << QByteArray("") << 0 << true;
        QTest::newRow("ascii") << QByteArray("abc") << 3 << true;
        QTest::newRow("arabic") << QByteArray("مرحبا") << 5 << true;
        QTest::newRow("euro sign") << QByteArray("\xe2\x82\xac") << 1 << true;
        QTest::newRow("emoji is a pair") << QByteArray("\xf0\x9f\x98\x80") << 2 << true;
        // The literal is split because a hex escape takes in the hex digits that follow it, and b
        // would be one. Units: a is 1, the emoji 2, b 1 and the Arabic letter 1, which makes 5.
        QTest::newRow("mixed") << QByteArray(
                                      "a\xf0\x9f\x98\x80"
                                      "b\xd9\x85")
                               << 5 << true;
        QTest::newRow("U+10FFFF") << QByteArray("\xf4\x8f\xbf\xbf") << 2 << true;
        // The length is explicit since the one-argument constructor stops at the first NUL.
        QTest::newRow("NUL inside") << QByteArray("a\0b", 3) << 3 << true;
        QTest::newRow("stray continuation") << QByteArray("\x80") << 1 << false;
        QTest::newRow("invalid byte") << QByteArray("a\xff") << 2 << false;
        // E2 82 is a good beginning of a three-byte sequence that a breaks off, so the two bytes
        // share one replacement; with a itself that makes 2 units.
        QTest::newRow("cut sequence is one unit") << QByteArray(
                                                         "\xe2\x82"
                                                         "a")
                                                  << 2 << false;
        QTest::newRow("cut at end") << QByteArray("\xf0\x9f\x98") << 1 << false;
        // C0 cannot begin a sequence in valid UTF-8, so nothing is joined and each byte counts
        // alone. The rows below fail at their second byte in the same way: E0 80, ED A0 and F4 90
        // are outside the allowed pairs, giving 3, 3 and 4 units.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << 2 << false;
        QTest::newRow("overlong 3-byte") << QByteArray("\xe0\x80\xaf") << 3 << false;
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << 3 << false;
        QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << 4 << false;
    }
    void utf8() {
        QFETCH(QByteArray, utf8);
        QFETCH(int, units);
        QFETCH(bool, valid);
        const std::string text = bytesOf(utf8);
        // length() and fromUtf8() must agree for broken text too, or offsets computed from the one
        // would not fit the other.
        QCOMPARE(zorv::utf16::length(text), std::size_t(units));
        QCOMPARE(zorv::utf16::isValidUtf8(text), valid);
        const std::u16string wide = zorv::utf16::fromUtf8(text);
        QCOMPARE(wide.size(), std::size_t(units));
        if (valid) {
            // Valid text converts the same way Qt does, and back again unchanged.
            QCOMPARE(QString::fromStdU16String(wide), QString::fromUtf8(utf8));
            QCOMPARE(zorv::utf16::toUtf8(wide), std::optional<std::string>(text));
        } else {
            QVERIFY(wide.find(u'\xFFFD') != std::u16string::npos);
        }
    }

    void strictFromUtf16_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::newRow("empty") << QString() << true;
        QTest::newRow("pair") << QString::fromUtf16(u"a\xD83D\xDE00") << true;
        QTest::newRow("lone high at end") << QString::fromUtf16(u"a\xD83D") << false;
        QTest::newRow("high then letter") << QString::fromUtf16(
                                                 u"\xD83D"
                                                 "a")
                                          << false;
        // The first high half is alone even though the second forms a pair with what follows, so
        // the whole text is refused.
        QTest::newRow("high then high") << QString::fromUtf16(u"\xD83D\xD83D\xDE00") << false;
        QTest::newRow("lone low") << QString::fromUtf16(
                                         u"\xDE00"
                                         "a")
                                  << false;
    }
    void strictFromUtf16() {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        // toUtf8() gives no value for unpaired surrogates, where fromUtf8() puts in U+FFFD for bad
        // bytes.
        const auto utf8 = zorv::utf16::toUtf8(text.toStdU16String());
        QCOMPARE(utf8.has_value(), ok);
        if (ok)
            QCOMPARE(QString::fromStdString(*utf8), text);
    }

    // Rows sit on both sides of each length change: 0x7F takes one byte and 0x80 two, 0x7FF two
    // and 0x800 three, 0xFFFF three and 0x10000 four.
    void appendUtf8_data() {
        QTest::addColumn<uint>("codePoint");
        QTest::newRow("NUL") << 0x0u;
        QTest::newRow("last 1-byte") << 0x7Fu;
        QTest::newRow("first 2-byte") << 0x80u;
        QTest::newRow("last 2-byte") << 0x7FFu;
        QTest::newRow("first 3-byte") << 0x800u;
        QTest::newRow("euro sign") << 0x20ACu;
        QTest::newRow("last 3-byte") << 0xFFFFu;
        QTest::newRow("first 4-byte") << 0x10000u;
        QTest::newRow("emoji") << 0x1F600u;
        QTest::newRow("U+10FFFF") << 0x10FFFFu;
    }
    void appendUtf8() {
        QFETCH(uint, codePoint);
        // The leading x shows that the function appends and leaves what was there.
        std::string out = "x";
        zorv::utf16::appendUtf8(out, char32_t(codePoint));
        const char32_t one[] = {char32_t(codePoint)};
        QCOMPARE(out, "x" + bytesOf(QString::fromUcs4(one, 1).toUtf8()));
        QVERIFY(zorv::utf16::isValidUtf8(out));
    }

    void truncate_data() {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<int>("max");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray emoji(
            "a\xf0\x9f\x98\x80"
            "b");
        QTest::newRow("zero") << emoji << 0 << QByteArray("");
        QTest::newRow("before the pair") << emoji << 1 << QByteArray("a");
        // The letter a uses one unit and the emoji would need units 2 and 3, so with a limit of 2
        // the cut falls before it rather than inside the pair.
        QTest::newRow("pair not split") << emoji << 2 << QByteArray("a");
        QTest::newRow("pair fits") << emoji << 3 << QByteArray("a\xf0\x9f\x98\x80");
        QTest::newRow("all fits") << emoji << 4 << emoji;
        QTest::newRow("more than enough") << emoji << 100 << emoji;
        QTest::newRow("arabic") << QByteArray("مرحبا") << 3 << QByteArray("مرح");
        // Each broken byte counts as one unit, yet the original bytes come out, not U+FFFD.
        QTest::newRow("invalid bytes kept") << QByteArray(
                                                   "\xff\xfe"
                                                   "a")
                                            << 2 << QByteArray("\xff\xfe");
    }
    void truncate() {
        QFETCH(QByteArray, utf8);
        QFETCH(int, max);
        QFETCH(QByteArray, expected);
        QCOMPARE(zorv::utf16::truncate(bytesOf(utf8), std::size_t(max)), bytesOf(expected));
    }

    void fnv1a_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<quint64>("hash");
        QTest::newRow("empty") << QByteArray("") << quint64(0xcbf29ce484222325ull);
        QTest::newRow("a") << QByteArray("a") << quint64(0xaf63dc4c8601ec8cull);
        QTest::newRow("foobar") << QByteArray("foobar") << quint64(0x85944171f73967e8ull);
        // Spells out the rule, XOR with the byte and then multiply modulo 2^64. 0xFF has to enter
        // as 255 and not as a sign-extended -1, and the zero byte still costs a multiplication.
        QTest::newRow("high bytes")
            << QByteArray("\xff\x00", 2)
            << quint64((((0xcbf29ce484222325ull ^ 0xff) * 1099511628211ull) ^ 0x00) *
                       1099511628211ull);
    }
    void fnv1a() {
        QFETCH(QByteArray, input);
        QFETCH(quint64, hash);
        const std::string text = bytesOf(input);
        QCOMPARE(quint64(zorv::fnv1a64(std::string_view(text))), hash);
        // The same bytes through the span overload must hash alike.
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        QCOMPARE(quint64(zorv::fnv1a64(std::span<const std::uint8_t>(bytes))), hash);
    }

    void base64Vectors_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("plain");
        QTest::newRow("empty") << QByteArray("") << QByteArray("") << QByteArray("");
        QTest::newRow("f") << QByteArray("f") << QByteArray("Zg") << QByteArray("Zg==");
        QTest::newRow("fo") << QByteArray("fo") << QByteArray("Zm8") << QByteArray("Zm8=");
        QTest::newRow("foo") << QByteArray("foo") << QByteArray("Zm9v") << QByteArray("Zm9v");
        QTest::newRow("foob") << QByteArray("foob") << QByteArray("Zm9vYg")
                              << QByteArray("Zm9vYg==");
        QTest::newRow("fooba") << QByteArray("fooba") << QByteArray("Zm9vYmE")
                               << QByteArray("Zm9vYmE=");
        QTest::newRow("foobar") << QByteArray("foobar") << QByteArray("Zm9vYmFy")
                                << QByteArray("Zm9vYmFy");
        // FB FF BF splits into the six-bit values 62, 63, 62, 63, exactly the two places where the
        // alphabets differ: - and _ against + and /.
        QTest::newRow("url alphabet")
            << QByteArray("\xfb\xff\xbf", 3) << QByteArray("-_-_") << QByteArray("+/+/");
        // 128 bits need 22 characters: 21 carry 126 bits and the last one the remaining 2. The
        // plain form pads to 24.
        QTest::newRow("16 bytes") << QByteArray(16, '\0') << QByteArray("AAAAAAAAAAAAAAAAAAAAAA")
                                  << QByteArray("AAAAAAAAAAAAAAAAAAAAAA==");
    }
    void base64Vectors() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, plain);
        const std::string raw = bytesOf(bytes);
        QCOMPARE(zorv::base64UrlEncode(std::string_view(raw)), bytesOf(url));
        QCOMPARE(zorv::base64Encode(std::string_view(raw)), bytesOf(plain));
        const std::vector<std::uint8_t> expected(raw.begin(), raw.end());
        QCOMPARE(zorv::base64UrlDecode(bytesOf(url)), std::optional(expected));
        QCOMPARE(zorv::base64Decode(bytesOf(plain)), std::optional(expected));
        // Qt agrees on both forms.
        QCOMPARE(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
                 url);
    }

    void base64Rejects_data() {
        QTest::addColumn<bool>("urlForm");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("url: padding") << true << QByteArray("Zg==");
        QTest::newRow("url: one pad") << true << QByteArray("Zm8=");
        // Five characters leave one over after a group of four, and its 6 bits cannot fill a byte.
        QTest::newRow("url: impossible length") << true << QByteArray("Zm9vY");
        // Z is 25 and h is 33, so after the 8 bits of f the remaining four are 0001. Only zeros
        // are accepted there, as in Zg; otherwise two texts would decode to the same bytes.
        QTest::newRow("url: leftover bits") << true << QByteArray("Zh");
        // Three characters whose spare bits are zero, so the alphabet is the only reason to refuse
        // it.
        QTest::newRow("url: plain alphabet") << true << QByteArray("+/8");
        QTest::newRow("url: space") << true << QByteArray("Zm 9v");
        QTest::newRow("url: line break") << true << QByteArray("Zm9v\n");
        QTest::newRow("url: high byte") << true << QByteArray("Zm\x80v");
        QTest::newRow("url: NUL") << true << QByteArray("Zm\0v", 4);
        QTest::newRow("plain: unpadded") << false << QByteArray("Zm8");
        QTest::newRow("plain: too much padding") << false << QByteArray("Z===");
        QTest::newRow("plain: pad inside") << false << QByteArray("Zm=8");
        QTest::newRow("plain: url alphabet") << false << QByteArray("-_8=");
        QTest::newRow("plain: leftover bits") << false << QByteArray("Zh==");
        QTest::newRow("plain: only padding") << false << QByteArray("====");
    }
    void base64Rejects() {
        QFETCH(bool, urlForm);
        QFETCH(QByteArray, text);
        const std::string t = bytesOf(text);
        QVERIFY(!(urlForm ? zorv::base64UrlDecode(t) : zorv::base64Decode(t)).has_value());
    }

    void accessors_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("string");
        QTest::addColumn<QVariant>("integer");
        QTest::addColumn<QVariant>("number");
        QTest::addColumn<QVariant>("boolean");
        QTest::addColumn<bool>("object");
        QTest::addColumn<bool>("array");
        const QVariant none;
        QTest::newRow("string") << "s" << QVariant("t") << none << none << none << false << false;
        QTest::newRow("negative") << "i" << none << QVariant(qint64(-5)) << QVariant(-5.0) << none
                                  << false << false;
        // 3000000000 does not fit a signed 32-bit integer, so this row fails if a value passes
        // through int on the way.
        QTest::newRow("unsigned") << "u" << none << QVariant(qint64(3000000000)) << QVariant(3e9)
                                  << none << false << false;
        // 18446744073709551615 is 2^64-1, above the int64 range: integer() gives nothing instead
        // of wrapping, and number() gives the nearest double.
        QTest::newRow("above int64")
            << "big" << none << none << QVariant(18446744073709551615.0) << none << false << false;
        QTest::newRow("5.0 is no integer")
            << "f" << none << none << QVariant(5.0) << none << false << false;
        QTest::newRow("boolean") << "b" << none << none << none << QVariant(true) << false << false;
        QTest::newRow("null") << "n" << none << none << none << none << false << false;
        QTest::newRow("object") << "o" << none << none << none << none << true << false;
        QTest::newRow("array") << "a" << none << none << none << none << false << true;
        QTest::newRow("absent") << "x" << none << none << none << none << false << false;
        QTest::newRow("empty key") << "" << QVariant("e") << none << none << none << false << false;
    }
    void accessors() {
        QFETCH(QString, key);
        QFETCH(QVariant, string);
        QFETCH(QVariant, integer);
        QFETCH(QVariant, number);
        QFETCH(QVariant, boolean);
        QFETCH(bool, object);
        QFETCH(bool, array);
        const auto v =
            json::tryParse(R"({"s":"t","i":-5,"u":3000000000,"big":18446744073709551615,"f":5.0,)"
                           R"("b":true,"n":null,"o":{},"a":[],"":"e"})");
        QVERIFY(v);
        const std::string k = key.toStdString();
        QCOMPARE(opt(json::string(*v, k)), string);
        QCOMPARE(opt(json::integer(*v, k)), integer);
        QCOMPARE(opt(json::number(*v, k)), number);
        QCOMPARE(opt(json::boolean(*v, k)), boolean);
        QCOMPARE(json::object(*v, k) != nullptr, object);
        QCOMPARE(json::array(*v, k) != nullptr, array);
        // field() finds a key whose value is null as well, so x, the absent key, is the one row
        // that expects no pointer.
        QCOMPARE(json::field(*v, k) != nullptr, key != "x");
        if (json::object(*v, k))
            QCOMPARE(json::object(*v, k), json::field(*v, k));

        // The same reads on something that is not an object give nothing and do not throw.
        for (const char* other : {"null", "[1]", "\"s\"", "3"}) {
            const json::Value o = json::Value::parse(other);
            QVERIFY(!json::field(o, k));
            QVERIFY(!json::string(o, k));
            QVERIFY(!json::integer(o, k));
            QVERIFY(!json::number(o, k));
            QVERIFY(!json::boolean(o, k));
            QVERIFY(!json::object(o, k));
            QVERIFY(!json::array(o, k));
        }
    }

    void tryParse_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("dump");  // empty: refused
        QTest::newRow("keeps key order")
            << QByteArray(R"({"z":1,"a":[5,5.0]})") << R"({"z":1,"a":[5,5.0]})";
        QTest::newRow("scalar") << QByteArray(" true ") << "true";
        QTest::newRow("arabic") << QByteArray(R"("مرحبا")") << R"("مرحبا")";
        QTest::newRow("empty") << QByteArray("") << "";
        QTest::newRow("unclosed") << QByteArray("{") << "";
        QTest::newRow("trailing comma") << QByteArray("[1,]") << "";
        QTest::newRow("two documents") << QByteArray("1 2") << "";
        QTest::newRow("bad word") << QByteArray("nul") << "";
        QTest::newRow("invalid UTF-8") << QByteArray("\"\xff\"") << "";
        QTest::newRow("lone surrogate escape") << QByteArray(R"("\ud800")") << "";
        // The nesting limit is exact: 256 open brackets pass and 257 do not.
        QTest::newRow("256 levels")
            << QByteArray(256, '[') + QByteArray(256, ']') << QString(256, '[') + QString(256, ']');
        QTest::newRow("257 levels") << QByteArray(257, '[') + QByteArray(257, ']') << "";
        // Deep enough to exhaust the stack of a parser that recursed without a limit.
        QTest::newRow("100000 levels") << QByteArray(100000, '[') + QByteArray(100000, ']') << "";
        // 300 nested objects check that the limit counts braces as well as brackets.
        QTest::newRow("deep objects")
            << QByteArray(R"({"a":)").repeated(300) + "1" + QByteArray(300, '}') << "";
    }
    void tryParse() {
        QFETCH(QByteArray, text);
        QFETCH(QString, dump);
        const auto v = json::tryParse(bytesOf(text));
        if (dump.isEmpty()) {
            QVERIFY(!v);
        } else {
            QVERIFY(v);
            QCOMPARE(QString::fromStdString(v->dump()), dump);
        }
    }
};

QTEST_GUILESS_MAIN(TextTest)
#include "tst_text.moc"
