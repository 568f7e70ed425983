/*
 * Pins down a binary codec for JSON-like values by comparing exact bytes in both directions, then
 * checks that bad input and unwritable values raise CodecError. A value is a tag byte followed by
 * its content, with numbers and sizes in little-endian order, and method calls and replies are
 * built from such values. The table in vectors() feeds both the round-trip test and the truncation
 * test, so a new row has to hold for both. A loop over random bytes covers input that no table
 * lists.
 */
#include <QtTest>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "common/codec.h"

using zorv::codec::Bytes;
using zorv::codec::CodecError;
using zorv::codec::Reply;
using zorv::codec::Value;

// Lets Value be a column type for addColumn() and QFETCH. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(zorv::codec::Value)

namespace {

// fromHex() skips characters that are not hex digits, so spaces may separate the fields: "080301
// 02ff" gives 08 03 01 02 ff. A mistyped letter is skipped just as silently.
Bytes hex(const char* text) {
    const QByteArray raw = QByteArray::fromHex(text);
    return Bytes(raw.begin(), raw.end());
}

// The size is passed along, so zero bytes inside the data do not cut it short.
QByteArray qbytes(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// dump() tells 5 from 5.0 and keeps key order, unlike operator==.
QString show(const Value& v) {
    // dump() throws on invalid UTF-8, so this is for values known to hold valid text, such as
    // decoded ones.
    return QString::fromStdString(v.dump());
}

// Wraps null in the given number of lists, so nested(2) is [[null]].
Value nested(int levels) {
    Value v = nullptr;
    for (int i = 0; i < levels; ++i)
        v = Value::array({v});
    return v;
}

// The encoding of nested(levels), written by hand so that it does not depend on the encoder: each
// 0c 01 opens a list of one item and 00 is the null. Two levels give 0c 01 0c 01 00.
Bytes nestedBytes(int levels) {
    Bytes b;
    for (int i = 0; i < levels; ++i)
        b.insert(b.end(), {0x0c, 0x01});
    b.push_back(0x00);
    return b;
}

}  // namespace

class CodecTest : public QObject {
    Q_OBJECT

private:
    // The valid values of the vector table, reused by the fuzz-ish loops.
    static void vectors() {
        QTest::addColumn<Value>("value");
        QTest::addColumn<QByteArray>("bytes");
        const auto row = [](const char* name, Value v, const Bytes& b) {
            QTest::newRow(name) << v << qbytes(b);
        };
        row("null", nullptr, hex("00"));
        row("true", true, hex("01"));
        row("false", false, hex("02"));
        // Tag 03 is followed by four bytes, lowest first.
        row("zero", 0, hex("0300000000"));
        row("int32 -1", -1, hex("03ffffffff"));
        row("int32 max", std::numeric_limits<std::int32_t>::max(), hex("03ffffff7f"));
        row("int32 min", std::numeric_limits<std::int32_t>::min(), hex("0300000080"));
        // The value decides the width: 2147483648 no longer fits in 32 bits, so it takes tag 04
        // and eight bytes, 00 00 00 80 00 00 00 00.
        row("int32 max + 1", std::int64_t{2147483648}, hex("040000008000000000"));
        row("int32 min - 1", std::int64_t{-2147483649}, hex("04ffffff7fffffffff"));
        row("int64 max", std::numeric_limits<std::int64_t>::max(), hex("04ffffffffffffff7f"));
        row("int64 min", std::numeric_limits<std::int64_t>::min(), hex("040000000000000080"));
        // A whole-number double keeps tag 06 and does not turn into the integer 5.
        row("double 5.0", 5.0, hex("060000000000001440"));
        row("double 1.5", 1.5, hex("06000000000000f83f"));
        // Only the sign bit is set, in the last byte. The round trip notices its loss because
        // dump() writes -0.0, while == would call it equal to 0.0.
        row("double -0.0", -0.0, hex("060000000000000080"));
        row("empty string", "", hex("0700"));
        // The size counts UTF-8 bytes, not letters: five letters take ten bytes, hence 0a.
        row("arabic string", "مرحبا", hex("070ad985d8b1d8add8a8d8a7"));
        // Sizes up to 253 take one byte. From 254 on, fe announces a 16-bit size, and above 65535
        // ff announces a 32-bit one: 70000 is 0x11170, written 70 11 01 00. These four rows sit on
        // both sides of each switch.
        row("253-byte string", std::string(253, 'x'), concat(hex("07fd"), Bytes(253, 'x')));
        row("254-byte string", std::string(254, 'x'), concat(hex("07fefe00"), Bytes(254, 'x')));
        row("65535-byte string", std::string(65535, 'x'),
            concat(hex("07feffff"), Bytes(65535, 'x')));
        row("70000-byte string", std::string(70000, 'y'),
            concat(hex("07ff70110100"), Bytes(70000, 'y')));
        row("byte list", Value::binary(Bytes{1, 2, 0xff}), hex("080301 02ff"));
        row("empty byte list", Value::binary(Bytes{}), hex("0800"));
        row("empty list", Value::array(), hex("0c00"));
        row("nested list", Value::array({1, "a", Value::array({nullptr})}),
            hex("0c03 0301000000 070161 0c0100"));
        row("empty map", Value::object(), hex("0d00"));
        // The keys go in as z, a, m, and the bytes have to follow that order; an encoder that
        // sorted them would fail here.
        Value map = Value::object();
        map["z"] = 1;
        map["a"] = true;
        map["m"] = Value::object({{"k", Value::array({5, 5.0})}});
        row("map keeps key order", map,
            hex("0d03 07017a 0301000000 070161 01 07016d 0d01 07016b 0c02 0305000000 "
                "060000000000001440"));
        row("list of 5 and 5.0", Value::array({5, 5.0}), hex("0c02 0305000000 060000000000001440"));
        // The null inside the 255 lists counts as the 256th level.
        row("256 levels deep", nested(255), nestedBytes(255));
    }

private slots:
    void encodeDecode_data() { vectors(); }
    void encodeDecode() {
        QFETCH(Value, value);
        QFETCH(QByteArray, bytes);
        QCOMPARE(qbytes(zorv::codec::encode(value)), bytes);
        const Bytes raw(bytes.begin(), bytes.end());
        const Value back = zorv::codec::decode(raw);
        QCOMPARE(show(back), show(value));
        // Signed and unsigned integers look the same in dump(), so the type is compared as well.
        // Integers decode as signed.
        QCOMPARE(back.type(), value.type());
        // Encoding the decoded value must give the input back, so the decoder loses nothing that
        // the bytes carry.
        QCOMPARE(zorv::codec::encode(back), raw);
    }

    void parsedUnsignedTravelsAsSigned() {
        // Parsed JSON holds non-negative integers as unsigned.
        const Value parsed = Value::parse(R"([5, 3000000000, 9223372036854775807])");
        QVERIFY(parsed[0].is_number_unsigned());
        // The unsigned 5 still gets the short form with tag 03, while 3000000000 is above the
        // signed 32-bit maximum and takes tag 04.
        QCOMPARE(qbytes(zorv::codec::encode(parsed)),
                 qbytes(hex("0c03 0305000000 04005ed0b200000000 04ffffffffffffff7f")));
        // One above the signed 64-bit maximum: no integer tag can hold it, so it is refused and
        // not wrapped to a negative number.
        QVERIFY_THROWS_EXCEPTION(CodecError,
                                 zorv::codec::encode(Value(std::uint64_t{9223372036854775808u})));
    }

    void unwritableValues() {
        QVERIFY_THROWS_EXCEPTION(CodecError, zorv::codec::encode(nested(257)));
        // c3 opens a two-byte character, but 28 is not a continuation byte.
        QVERIFY_THROWS_EXCEPTION(CodecError, zorv::codec::encode(Value("\xc3\x28")));
        Value badKey = Value::object();
        // Map keys go through the same UTF-8 check as string values.
        badKey["\xff"] = 1;
        QVERIFY_THROWS_EXCEPTION(CodecError, zorv::codec::encode(badKey));
        // A discarded value is the parser's marker for a failed parse and has no encoding.
        QVERIFY_THROWS_EXCEPTION(CodecError, zorv::codec::encode(Value(Value::value_t::discarded)));
    }

    void methodCall() {
        // A call is the name as a string value and then the arguments, with no envelope byte in
        // front. The inner braces hold a string and a value, which the JSON library reads as a map
        // with one key.
        const Bytes bytes = zorv::codec::encodeMethodCall("vault.read", {{"key", "k"}});
        QCOMPARE(qbytes(bytes), qbytes(hex("070a7661756c742e72656164 0d01 07036b6579 07016b")));
        const auto call = zorv::codec::decodeMethodCall(bytes);
        QCOMPARE(call.method, std::string("vault.read"));
        QCOMPARE(show(call.arguments), QString(R"({"key":"k"})"));

        // Null arguments are still written as 00; a call that ends after the name is malformed.
        const auto noArgs = zorv::codec::decodeMethodCall(hex("070178 00"));
        QCOMPARE(noArgs.method, std::string("x"));
        QVERIFY(noArgs.arguments.is_null());
    }

    void replies() {
        // The first byte of a reply tells the outcome: 00 comes before the value of a success, 01
        // before the code, message and details of an error.
        const Bytes success = zorv::codec::encodeReply(Reply::success(Value::array({1})));
        QCOMPARE(qbytes(success), qbytes(hex("00 0c01 0301000000")));
        const Reply s = zorv::codec::decodeReply(success);
        QVERIFY(s.isSuccess());
        QCOMPARE(show(s.value), QString("[1]"));

        const Bytes error =
            zorv::codec::encodeReply(Reply::error("INVALID_KEY", "Bad key.", Value::object()));
        QCOMPARE(qbytes(error),
                 qbytes(hex("01 070b494e56414c49445f4b4559 0708426164206b65792e 0d00")));
        const Reply e = zorv::codec::decodeReply(error);
        QVERIFY(e.isError());
        QCOMPARE(e.code, std::string("INVALID_KEY"));
        QCOMPARE(e.message, std::string("Bad key."));
        QVERIFY(e.details.is_object());

        // Left-out details travel as null, so an error always has three values after its first
        // byte.
        const Bytes noDetails = zorv::codec::encodeReply(Reply::error("E", "m"));
        QCOMPARE(qbytes(noDetails), qbytes(hex("01 070145 07016d 00")));
        QVERIFY(zorv::codec::decodeReply(noDetails).details.is_null());

        const Bytes none = zorv::codec::encodeReply(Reply::notImplemented());
        // Not implemented is the reply with no bytes at all, so empty input is valid for
        // decodeReply() although the other two decoders call it truncated.
        QVERIFY(none.empty());
        QVERIFY(zorv::codec::decodeReply(none).isNotImplemented());
        // A success carrying null is not the empty envelope.
        QCOMPARE(qbytes(zorv::codec::encodeReply(Reply::success(nullptr))), qbytes(hex("0000")));
        QVERIFY(zorv::codec::decodeReply(hex("0000")).isSuccess());
    }

    void malformed_data() {
        // kind picks the decoder in malformed(), and message is a part of the error text, so each
        // row checks the reason as well as the refusal.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        const auto row = [](const char* name, const char* kind, const Bytes& b, const char* m) {
            QTest::newRow(name) << QString(kind) << qbytes(b) << QString(m);
        };
        row("empty", "value", {}, "truncated");
        row("unknown tag 5", "value", hex("05"), "unknown tag 5");
        row("unknown tag 255", "value", hex("ff"), "unknown tag 255");
        row("short int32", "value", hex("030102"), "truncated");
        row("short int64", "value", hex("0401020304050607"), "truncated");
        row("short float64", "value", hex("0600"), "truncated");
        row("string past the end", "value", hex("070561"), "truncated");
        row("short uint16 size", "value", hex("07fe01"), "truncated");
        row("short uint32 size", "value", hex("07ff010000"), "truncated");
        // The size claims almost 4 GiB with nothing behind it and has to end as an ordinary
        // truncation.
        row("huge string size", "value", hex("07ffffffffff"), "truncated");
        row("huge byte list size", "value", hex("08ffffffff7f00"), "truncated");
        // An impossible count has its own message, while a list of three with one item present is
        // reported as truncated.
        row("huge list count", "value", hex("0cffffffff7f"), "list of");
        row("huge map count", "value", hex("0dffffffff7f00000000"), "map of");
        row("list missing items", "value", hex("0c0300"), "truncated");
        row("map key not a string", "value", hex("0d01 0301000000 00"), "not a string");
        row("map key null", "value", hex("0d01 00 00 00"), "not a string");
        row("map missing value", "value", hex("0d01 070161"), "truncated");
        // Both entries have the key "a", with null and then true; neither value wins, the map is
        // refused.
        row("map repeated key", "value", hex("0d02 07016100 07016101"), "repeats");
        row("invalid UTF-8 string", "value", hex("0702c328"), "UTF-8");
        // ed a0 80 has the shape of a three-byte character but stands for U+D800, a surrogate,
        // which UTF-8 does not allow.
        row("surrogate in UTF-8", "value", hex("0703eda080"), "UTF-8");
        row("trailing byte", "value", hex("0000"), "unexpected bytes");
        row("trailing after list", "value", hex("0c0100ff"), "unexpected bytes");
        row("257 levels deep", "value", nestedBytes(257), "too deep");
        // Each 0d 01 07 00 opens a map whose single key is the empty string and whose value is the
        // next map, so the depth limit has to count maps as well as lists.
        row(
            "deep maps", "value",
            [] {
                Bytes b;
                for (int i = 0; i < 300; ++i)
                    b.insert(b.end(), {0x0d, 0x01, 0x07, 0x00});
                b.push_back(0x00);
                return b;
            }(),
            "too deep");
        row("call: empty", "call", {}, "truncated");
        row("call: name not a string", "call", hex("0301000000 00"), "method name");
        row("call: no arguments", "call", hex("070161"), "truncated");
        row("call: trailing", "call", hex("070161 00 00"), "unexpected bytes");
        row("reply: unknown envelope", "reply", hex("02"), "envelope 2");
        row("reply: success without value", "reply", hex("00"), "truncated");
        row("reply: success trailing", "reply", hex("00 00 00"), "unexpected bytes");
        row("reply: error without message", "reply", hex("01 070145"), "truncated");
        row("reply: error without details", "reply", hex("01 070145 07016d"), "truncated");
        // The null stands where the code should be, and the message names that field; the next row
        // does the same for the message.
        row("reply: error code not a string", "reply", hex("01 00 07016d 00"), "error code");
        row("reply: error message null", "reply", hex("01 070145 00 00"), "error message");
        row("reply: error trailing", "reply", hex("01 070145 07016d 00 00"), "unexpected");
    }
    void malformed() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        const Bytes raw(bytes.begin(), bytes.end());
        // Caught by hand and not with QVERIFY_THROWS_EXCEPTION, because the text of the error is
        // checked too. Another exception type is not caught here and fails the test.
        try {
            if (kind == "value")
                zorv::codec::decode(raw);
            else if (kind == "call")
                zorv::codec::decodeMethodCall(raw);
            else
                zorv::codec::decodeReply(raw);
            QFAIL("no CodecError");
        } catch (const CodecError& e) {
            const QString what = QString::fromUtf8(e.what());
            QVERIFY2(what.contains(message), qPrintable(what));
        }
    }

    // The code is prefix-free, so every proper prefix of a valid encoding must be refused.
    void truncationsAreRefused_data() { vectors(); }
    void truncationsAreRefused() {
        QFETCH(QByteArray, bytes);
        const Bytes raw(bytes.begin(), bytes.end());
        // Trying every prefix of the long strings would copy far too much, so those rows are
        // sampled: 70005 bytes give 71 prefixes. Rows of up to 1000 bytes have every prefix tried,
        // starting with the empty one.
        const std::size_t step = raw.size() > 1000 ? 997 : 1;
        for (std::size_t n = 0; n < raw.size(); n += step) {
            const Bytes prefix(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
            QVERIFY_THROWS_EXCEPTION(CodecError, zorv::codec::decode(prefix));
            // The 00 in front makes each prefix the value of a success reply. Without it the empty
            // prefix would be accepted as not implemented.
            QVERIFY_THROWS_EXCEPTION(CodecError,
                                     zorv::codec::decodeReply(concat(hex("00"), prefix)));
        }
    }

    // Random and mutated input only ever gives a value or a CodecError, and a value it gives
    // is one the codec can write again.
    void randomInput() {
        // The fixed seed gives the same inputs on every run, so a failure can be repeated.
        std::mt19937 rng(20261218);
        // Mixes lists, a map, text, bytes, a double, null, booleans and both integer widths, so
        // that changed bytes can land in each kind of content; 1 << 40 needs the 64-bit form.
        const Bytes sample = zorv::codec::encode(
            Value::array({1, "ab", Value::binary(Bytes{1, 2}), Value::object({{"k", 2.5}}), nullptr,
                          std::int64_t{1} << 40, Value::array({true, false})}));
        int values = 0;
        for (int round = 0; round < 20000; ++round) {
            Bytes input;
            // Even rounds use 0 to 23 random bytes. Odd rounds overwrite one to three bytes of the
            // valid sample, which gets deeper into the decoder; a byte may be hit twice or keep
            // its value.
            if (round % 2 == 0) {
                input.resize(rng() % 24);
                for (auto& b : input)
                    b = static_cast<std::uint8_t>(rng());
            } else {
                input = sample;
                const int flips = 1 + static_cast<int>(rng() % 3);
                for (int f = 0; f < flips; ++f)
                    input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
            }
            try {
                const Value v = zorv::codec::decode(input);
                ++values;
                // Compared as text because random bytes can form a NaN, which is not equal to
                // itself but prints the same both times.
                QCOMPARE(show(zorv::codec::decode(zorv::codec::encode(v))), show(v));
            } catch (const CodecError&) {
            }
            // The result does not matter here: the call may return or throw CodecError, and any
            // other exception fails the test.
            try {
                zorv::codec::decodeReply(input);
            } catch (const CodecError&) {
            }
            try {
                zorv::codec::decodeMethodCall(input);
            } catch (const CodecError&) {
            }
        }
        // Makes sure that some input did decode, as otherwise the round-trip check above would
        // never have run.
        QVERIFY(values > 0);
    }
};

QTEST_GUILESS_MAIN(CodecTest)
#include "tst_codec.moc"
