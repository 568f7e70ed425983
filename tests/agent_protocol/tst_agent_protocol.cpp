// The agent protocol: the envelope reader's checks and their order, normalised actions,
// canonical JSON and its number form, digests, receipts and the lowering to input packets.
#include <QtTest>

#include <openssl/hmac.h>

#include "app/agent_protocol.h"
#include "common/json.h"

using Json = nlohmann::ordered_json;
using namespace zorv;

namespace {

// Checks the agent protocol by exact text: refusal messages, normalised actions, canonical JSON,
// digests, receipts and lowered input packets. Many tests are tables, where a _data slot fills the
// rows and the slot of the same name runs once per row. Envelope cases take the valid document
// from baseEnvelope, change a member with patched, and compare the message caught by refusal, with
// an empty text standing for acceptance. Lowering cases parse an action, lower it, and compare the
// packets as one line built by picture. Slots share constants but no changing state, so their
// order does not matter.
const char kSession[] = "3f2a9c4e-8b1d-4c6e-9a7f-0123456789ab";
// The two ids repeat literals inside baseEnvelope, and envelopeKeepsItsFields compares them with
// the parsed fields, so change both places together. The upper-case letters here also show that
// the reader accepts them and keeps the spelling as sent.
const char kDevice[] = "AB12CD34-EF56-4789-A012-3456789ABCDE";

// Has to be accepted as it stands, since a row that changes one member expects only that member to
// decide the result. Issue and deadline are 10 seconds apart, within the limit of 30. The optional
// jobId and approvalRef are left out, and the click states no button, count or modifiers, so the
// parser's defaults come into play.
Json baseEnvelope() {
    return Json::parse(R"({
        "protocol": "zorv-agent/1.1",
        "actionId": "act-1",
        "idempotencyKey": "idem:1",
        "sessionId": "3f2a9c4e-8b1d-4c6e-9a7f-0123456789ab",
        "deviceId": "AB12CD34-EF56-4789-A012-3456789ABCDE",
        "leaseToken": "lease-token-0123456789",
        "leaseEpoch": 3,
        "policyVersion": 2,
        "observation": {"observationId": "obs.7", "displayIndex": 0, "layoutRevision": 4,
                        "frameDigest": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
        "issuedAt": "2024-05-01T10:20:30.000Z",
        "deadlineAt": "2024-05-01T10:20:40.000Z",
        "action": {"type": "click", "at": {"x": 0.5, "y": 0.25}}
    })");
}

// Sets (or, for a discarded value, removes) the member at a dotted path.
Json patched(Json value, const QString& path, const Json& replacement) {
    // Points into the by-value copy, so the caller's document stays as it was and the changed copy
    // is returned.
    Json* target = &value;
    const QStringList parts = path.split('.');
    // Stops one part short of the end: for "observation.frame" it steps into "observation" and
    // leaves "frame" to be set or erased below. A path with no dot skips the loop and acts on the
    // top level.
    for (int i = 0; i + 1 < parts.size(); ++i)
        target = &(*target)[parts[i].toStdString()];
    // Removal needs a marker of its own because null is a real value in these tests: a jobId of
    // null must be refused, while an absent jobId is accepted.
    if (replacement.is_discarded())
        target->erase(parts.last().toStdString());
    else
        (*target)[parts.last().toStdString()] = replacement;
    return value;
}

// Runs the call and gives back the refusal text, or an empty text when nothing was thrown. Other
// exception types are not caught here, so they reach QtTest as a failure instead of passing for a
// refusal.
QString refusal(const std::function<void()>& run) {
    try {
        run();
    } catch (const AgentProtocolError& e) {
        return QString::fromStdString(e.message());
    }
    return {};
}

// nlohmann gives parse failures this type, and it differs from null, so patched can tell "remove
// this member" from "set it to null".
const Json kRemove = Json::value_t::discarded;

// A compact picture of packets: "ControlLeft+", "move@0.5,0.25/0", "scroll-1200", "text".
QString picture(const std::vector<Json>& packets) {
    // One word per packet, in sending order, so a single string comparison checks both the content
    // and the sequence.
    QStringList out;
    for (const Json& p : packets) {
        const std::string action = p.value("action", "");
        if (action == "key") {
            // A plus sign marks a press and a minus sign a release.
            out << QString::fromStdString(p["key"].get<std::string>()) +
                       (p["down"].get<bool>() ? "+" : "-");
        } else if (action == "pointer") {
            // Coordinates go through dump, so they show in their JSON form: an integer 1 prints as
            // "1" and would print as "1.0" had it become a float. The number after the slash is
            // the button code.
            out << QString::fromStdString(p["phase"].get<std::string>() + "@" + p["x"].dump() +
                                          "," + p["y"].dump() + "/" + p["button"].dump());
        } else if (action == "scroll") {
            out << "scroll" + QString::number(p["delta"].get<std::int64_t>());
        } else {
            // Any other packet shows as its action name alone, so the typed characters of a "text"
            // packet do not appear in the picture.
            out << QString::fromStdString(action);
        }
    }
    return out.join(' ');
}

}  // namespace

// QtTest treats the private slots as tests, apart from those ending in _data, which supply rows to
// the slot they are named after. A failed QCOMPARE or QVERIFY returns from the slot at once, so
// later statements may rely on earlier checks having held.
class TestAgentProtocol : public QObject {
    Q_OBJECT
private slots:
    // Pins the number form of JavaScript, on which the canonical text and therefore the digests
    // rest. A different but numerically equal spelling would change a digest.
    void numberForm_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        // Plain digits are used below 1e21 and an exponent from there on, which is why this row
        // and the next differ in form.
        QTest::newRow("1e21") << 1e21 << "1e+21";
        QTest::newRow("1e20") << 1e20 << "100000000000000000000";
        // Seventeen significant digits are followed by zeros to fill 21 places, instead of the
        // exact decimal expansion of the double.
        QTest::newRow("17 digits and zeros") << 1.2345678901234568e20 << "123456789012345680000";
        // The lower switch to an exponent lies between this row and 0.000001, which is still
        // written out in full.
        QTest::newRow("1e-7") << 1e-7 << "1e-7";
        QTest::newRow("1.5e-7") << 1.5e-7 << "1.5e-7";
        QTest::newRow("0.000001") << 0.000001 << "0.000001";
        QTest::newRow("0.001") << 0.001 << "0.001";
        QTest::newRow("5e-324") << 5e-324 << "5e-324";
        QTest::newRow("max") << 1.7976931348623157e308 << "1.7976931348623157e+308";
        // The sign of zero is dropped, so 0 and -0.0 give the same canonical text.
        QTest::newRow("minus zero") << -0.0 << "0";
        QTest::newRow("100.0") << 100.0 << "100";
        QTest::newRow("123.456") << 123.456 << "123.456";
        QTest::newRow("-1.5") << -1.5 << "-1.5";
        // The sum is a different double from 0.3 and needs all 17 digits to read back as the same
        // value. Rounding to fewer digits would make two distinct numbers look alike.
        QTest::newRow("0.1+0.2") << 0.1 + 0.2 << "0.30000000000000004";
        // The shortest digits that identify this double are 9223372036854776, and zeros fill the
        // rest, so the text differs from the exact value ending in 5808.
        QTest::newRow("2^63") << 9223372036854775808.0 << "9223372036854776000";
        // JSON has no spelling for NaN or infinity, so both become null.
        QTest::newRow("nan") << std::nan("") << "null";
        QTest::newRow("-inf") << -HUGE_VAL << "null";
    }
    void numberForm() {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(jsNumber(value)), text);
    }

    // Each input is JSON text and each result is the exact byte sequence expected after parsing
    // and canonical writing. Object members are sorted, at nested levels too, while arrays keep
    // their order.
    void canonicalForm_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("canonical");
        QTest::newRow("sorted by code units") << QByteArray(R"({"b":1,"B":2,"a":[true,null,"x"]})")
                                              << QByteArray(R"({"B":2,"a":[true,null,"x"],"b":1})");
        QTest::newRow("nested, no white space")
            << QByteArray(R"({ "z" : { "y" : [ 1 , { "b" : 2 , "a" : 1 } ] } , "a" : "" })")
            << QByteArray(R"({"a":"","z":{"y":[1,{"a":1,"b":2}]}})");
        // U+1F600 is a surrogate pair (D83D DE00) and sorts before U+E000 in UTF-16, after it
        // in UTF-8 bytes.
        QTest::newRow("utf-16 order, not byte order")
            << QByteArray("{\"\xee\x80\x80\":1,\"\xf0\x9f\x98\x80\":2}")
            << QByteArray("{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}");
        // Both limits must come out digit for digit. Passing through a double would turn the first
        // into 9223372036854776000.
        QTest::newRow("int64 limits stay integers")
            << QByteArray("[9223372036854775807,-9223372036854775808]")
            << QByteArray("[9223372036854775807,-9223372036854775808]");
        // One step past either limit switches to the float form. The middle value fits an unsigned
        // 64-bit integer, yet it is still written as a double, so the signed range decides.
        QTest::newRow("beyond int64 is a float")
            << QByteArray("[9223372036854775808,18446744073709551615,-9223372036854775809]")
            << QByteArray("[9223372036854776000,18446744073709552000,-9223372036854776000]");
        // Equal values written differently come out the same: 1.0 as 1, 1E3 as 1000, and 0.1e-6 as
        // 1e-7.
        QTest::newRow("floats") << QByteArray("[1.0,-0,-0.0,2.50,1E3,0.1e-6]")
                                << QByteArray("[1,0,0,2.5,1000,1e-7]");
        // Quotes, backslashes and control characters below U+0020 stay escaped. The escaped slash
        // loses its backslash, and U+007F and U+2028 are written as their raw UTF-8 bytes.
        QTest::newRow("string escapes")
            // (no raw string here: moc misreads a backslash-quote inside one)
            << QByteArray(
                   "[\"q\\\"b\\\\s\\/ \\b\\f\\n\\r\\t \\u0001\\u001f \\u007f \xc3\xa9 "
                   "\\u2028\"]")
            << QByteArray(
                   "[\"q\\\"b\\\\s/ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xc3\xa9 "
                   "\xe2\x80\xa8\"]");
    }
    void canonicalForm() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, canonical);
        const Json value = parseAgentJson(input.toStdString());
        QCOMPARE(QByteArray::fromStdString(canonicalJson(value)), canonical);
    }

    // The value is built in memory because parseAgentJson refuses a lone surrogate escape. The
    // bytes ED A0 80 encode U+D800, which is not valid UTF-8, and nlohmann's own dump throws on
    // such text by default.
    void canonicalWritesLoneSurrogatesEscaped() {
        // A text built in memory can hold an encoded lone surrogate; it is written as \udXXX.
        const Json value = std::string("a\xed\xa0\x80z");
        QCOMPARE(canonicalJson(value), std::string("\"a\\ud800z\""));
    }

    // Leaving defaults out, stating them, or listing members in another order must lead to one
    // digest, because the digest is taken after normalising.
    void clickCanonicalAndDigestIgnoreDefaults() {
        const Json bare =
            parseAgentAction(Json::parse(R"({"type":"click","at":{"x":0.5,"y":0.25}})"));
        const Json stated = parseAgentAction(Json::parse(
            R"({"modifiers":[],"count":1.0,"button":"left","type":"click","at":{"y":0.25,"x":0.5}})"));
        // Canonical text sorts the members, so "at" comes first and "type" last.
        QCOMPARE(
            canonicalJson(bare),
            std::string(
                R"({"at":{"x":0.5,"y":0.25},"button":"left","count":1,"modifiers":[],"type":"click"})"));
        // Plain dump keeps insertion order, which shows that normalising rebuilds the object in a
        // fixed order starting with "type", whatever order was sent.
        QCOMPARE(
            bare.dump(),
            std::string(
                R"({"type":"click","at":{"x":0.5,"y":0.25},"button":"left","count":1,"modifiers":[]})"));
        QCOMPARE(argumentDigest(stated), argumentDigest(bare));
        // Comparing two computed digests would miss a change that moved both alike. The fixed
        // value catches a change to the defaults, the canonical form or the hash.
        QCOMPARE(argumentDigest(bare),
                 std::string("9a07e6d51a617dc20f8bc5ef20dcde6cbf2ce8c351490b0e369534d236e23cb8"));
        // The stated count was 1.0. It has to be stored as an integer and not just compare equal
        // to one.
        QVERIFY(stated["count"].is_number_integer());
    }

    // A row changes one member of the valid envelope and names the exact refusal, so the limits
    // are tested in pairs: the last accepted value and the first refused one.
    void envelope_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("value");  // JSON; empty removes the member
        QTest::addColumn<QString>("error");     // empty: accepted
        const auto row = [](const char* name, const char* path, const char* value,
                            const char* error) {
            QTest::newRow(name) << path << QByteArray(value) << error;
        };
        // Sets actionId to the value it already has, which shows that the unchanged base is
        // accepted.
        row("valid", "actionId", R"("act-1")", "");
        row("extra member", "extra", "1", "The envelope has an unknown field extra");
        row("wrong protocol", "protocol", R"("x")", "Wrong protocol");
        row("observation extra", "observation.frame", "1",
            "observation has an unknown field frame");
        row("missing protocol", "protocol", "", "Wrong protocol");
        row("session id", "sessionId", R"("nope")", "sessionId is not a UUID");
        // The version is the first digit of the third group. The base has 4789 there; 0789 and
        // 9789 are refused as versions 0 and 9.
        row("device id version 0", "deviceId", R"("ab12cd34-ef56-0789-a012-3456789abcde")",
            "deviceId is not a UUID");
        row("device id version 9", "deviceId", R"("ab12cd34-ef56-9789-a012-3456789abcde")",
            "deviceId is not a UUID");
        // The variant is the first digit of the fourth group: a in the base, c here.
        row("device id variant c", "deviceId", R"("ab12cd34-ef56-4789-c012-3456789abcde")",
            "deviceId is not a UUID");
        // The nil id is accepted although its version digit is 0, so it is an exception to the
        // version rule, as is the all-f id in the next row.
        row("nil uuid", "deviceId", R"("00000000-0000-0000-0000-000000000000")", "");
        row("all-f uuid", "deviceId", R"("ffffffff-ffff-ffff-ffff-ffffffffffff")", "");
        // The all-f exception holds in lower case only, even though upper-case letters are
        // accepted in an ordinary id such as the base deviceId.
        row("all-F uuid", "deviceId", R"("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF")",
            "deviceId is not a UUID");
        row("lease 19", "leaseToken", R"("0123456789012345678")", "leaseToken is not a lease");
        row("lease 20", "leaseToken", R"("01234567890123456789")", "");
        // Twenty digits would be long enough as text, but the value is a number, so the type
        // matters as well as the length.
        row("lease number", "leaseToken", "12345678901234567890", "leaseToken is not a lease");
        // A float with a whole value counts as an integer, while 1.5 below does not, and text
        // holding digits is refused.
        row("lease epoch 1.0", "leaseEpoch", "1.0", "");
        row("lease epoch 0", "leaseEpoch", "0", "leaseEpoch is out of range");
        row("lease epoch 1.5", "leaseEpoch", "1.5", "leaseEpoch is out of range");
        row("lease epoch text", "leaseEpoch", R"("3")", "leaseEpoch is out of range");
        // This is 2^63, one above the largest signed 64-bit value. It must be refused and not wrap
        // to a negative number.
        row("lease epoch above int64", "leaseEpoch", "9223372036854775808",
            "leaseEpoch is out of range");
        row("policy missing", "policyVersion", "", "policyVersion is out of range");
        row("observation not object", "observation", "[]", "observation is not an object");
        row("display 15", "observation.displayIndex", "15", "");
        row("display 16", "observation.displayIndex", "16", "displayIndex is out of range");
        row("layout -1", "observation.layoutRevision", "-1", "layoutRevision is out of range");
        // Digests must be lower case, unlike UUIDs, so one digest has one spelling.
        row("digest upper", "observation.frameDigest",
            R"("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef")",
            "frameDigest is not a digest");
        // 2025 is not a leap year. The same day in 2024 is accepted in envelopeKeepsItsFields.
        row("29 Feb 2025", "issuedAt", R"("2025-02-29T10:00:00Z")", "Not a real time");
        row("hour 24", "issuedAt", R"("2024-05-01T24:00:00Z")", "Not a real time");
        // Seconds stop at 59, so a leap second is not accepted.
        row("second 60", "issuedAt", R"("2024-05-01T10:20:60Z")", "Not a real time");
        // Seven fraction digits are refused, whereas envelopeKeepsItsFields sends six and is
        // accepted.
        row("seven fraction digits", "issuedAt", R"("2024-05-01T10:20:30.1234567Z")",
            "Not a real time");
        row("no Z", "deadlineAt", R"("2024-05-01T10:20:40")", "Not a real time");
        // The gap is 0 ms, and the deadline must be strictly later than issue.
        row("deadline equals issue", "deadlineAt", R"("2024-05-01T10:20:30Z")",
            "The deadline must be after issue and at most 30 seconds later");
        // From 10:20:30 to 10:21:00 is exactly 30000 ms, which is still allowed. The next row adds
        // one millisecond and is refused.
        row("deadline 30000 ms", "deadlineAt", R"("2024-05-01T10:21:00Z")", "");
        row("deadline 30001 ms", "deadlineAt", R"("2024-05-01T10:21:00.001Z")",
            "The deadline must be after issue and at most 30 seconds later");
        // The quoted text lives in a temporary, which lasts until the call to row ends. By then
        // row has copied it into a QByteArray, so the pointer is not kept.
        row("id 129", "actionId", QByteArray("\"" + QByteArray(129, 'a') + "\"").constData(),
            "actionId is not an id");
        row("id 128", "actionId", QByteArray("\"" + QByteArray(128, 'a') + "\"").constData(), "");
        row("id space", "idempotencyKey", R"("a b")", "idempotencyKey is not an id");
        row("id slash", "actionId", R"("a/b")", "actionId is not an id");
        // An optional member may be absent, as in the base, but once present it must be a valid
        // id, and null is not one.
        row("job null", "jobId", "null", "jobId is not an id");
        row("job ok", "jobId", R"("job-1")", "");
        row("approval bad", "approvalRef", R"("")", "approvalRef is not an id");
        row("observation id", "observation.observationId", "7", "observationId is not an id");
        row("action missing", "action", "", "The action is not an object");
    }
    void envelope() {
        QFETCH(QString, path);
        QFETCH(QByteArray, value);
        QFETCH(QString, error);
        // The empty cell has to be tested first, because an empty text is not JSON and Json::parse
        // would throw on it.
        const Json replacement = value.isEmpty() ? kRemove : Json::parse(value.toStdString());
        const Json envelope = patched(baseEnvelope(), path, replacement);
        QCOMPARE(refusal([&] { parseActionEnvelope(envelope); }), error);
    }

    // With a defect at every step, the refusals come in the order of the checks; mending each
    // in turn brings out the next.
    void checksRunInOrder() {
        // The rows stand in the order of the checks: path, bad value, good value, and the refusal
        // due while the bad value is in place. A new check in the reader needs its row at the
        // matching position, or the following messages no longer line up.
        const std::vector<std::tuple<const char*, Json, Json, const char*>> steps{
            {"extra", 1, kRemove, "The envelope has an unknown field extra"},
            {"protocol", "zorv-agent/1.0", "zorv-agent/1.1", "Wrong protocol"},
            {"sessionId", "x", kSession, "sessionId is not a UUID"},
            {"deviceId", "x", kDevice, "deviceId is not a UUID"},
            {"leaseToken", "short", "lease-token-0123456789", "leaseToken is not a lease"},
            {"leaseEpoch", 0, 1, "leaseEpoch is out of range"},
            {"policyVersion", -1, 1, "policyVersion is out of range"},
            {"observation.frame", 1, kRemove, "observation has an unknown field frame"},
            {"observation.displayIndex", 16, 0, "displayIndex is out of range"},
            {"observation.layoutRevision", 0.5, 0, "layoutRevision is out of range"},
            {"observation.frameDigest", "", std::string(64, 'f'), "frameDigest is not a digest"},
            {"issuedAt", "2024-13-01T00:00:00Z", "2024-05-01T10:20:30Z", "Not a real time"},
            {"deadlineAt", "2024-05-01T10:20:29Z", "2024-05-01T10:20:31Z",
             "The deadline must be after issue and at most 30 seconds later"},
            {"actionId", "", "a", "actionId is not an id"},
            {"idempotencyKey", 5, "i", "idempotencyKey is not an id"},
            {"jobId", "a b", "j", "jobId is not an id"},
            {"approvalRef", "a/b", "r", "approvalRef is not an id"},
            {"observation.observationId", "", "o", "observationId is not an id"},
            {"action", Json::object(), Json{{"type", "key_up"}, {"key", "Enter"}},
             "Not an action type"},
        };
        // All the defects go in before the first parse. At row i the earlier rows are mended and
        // the later ones still bad, so the message shows which check runs first. For example,
        // removing "extra" uncovers "Wrong protocol".
        Json envelope = baseEnvelope();
        for (const auto& [path, bad, good, message] : steps)
            envelope = patched(envelope, path, bad);
        for (const auto& [path, bad, good, message] : steps) {
            QCOMPARE(refusal([&] { parseActionEnvelope(envelope); }), QString(message));
            envelope = patched(envelope, path, good);
        }
        // With the last defect mended the envelope must parse. A key_up action gains no default
        // members, so it comes back exactly as sent.
        QCOMPARE(parseActionEnvelope(envelope).action,
                 Json({{"type", "key_up"}, {"key", "Enter"}}));
    }

    // Covers conversions as well as copying: a whole-valued float, an optional member that is
    // present, and times with more than millisecond precision.
    void envelopeKeepsItsFields() {
        Json raw = baseEnvelope();
        raw["issuedAt"] = "2024-02-29T10:00:00.123456Z";
        raw["deadlineAt"] = "2024-02-29T10:00:01.999999Z";
        raw["leaseEpoch"] = 7.0;
        raw["jobId"] = "job-9";
        const ActionEnvelope e = parseActionEnvelope(raw);
        QCOMPARE(e.actionId, std::string("act-1"));
        QCOMPARE(e.idempotencyKey, std::string("idem:1"));
        QCOMPARE(e.sessionId, std::string(kSession));
        QCOMPARE(e.deviceId, std::string(kDevice));
        QCOMPARE(e.leaseEpoch, std::int64_t(7));
        QCOMPARE(e.policyVersion, std::int64_t(2));
        QCOMPARE(e.jobId, std::optional<std::string>("job-9"));
        // The microseconds are cut, not rounded: 10:00:01.999999 becomes ...801999, where rounding
        // would give ...802000.
        QCOMPARE(e.deadlineMs, std::int64_t(1709200801999));
        QCOMPARE(e.observation.observationId, std::string("obs.7"));
        QCOMPARE(e.observation.layoutRevision, std::int64_t(4));
        // The raw action names no button, so this shows that the envelope holds the normalised
        // action and not the sent one.
        QCOMPARE(e.action["button"], Json("left"));
    }

    // Many JSON readers silently keep one of two equal keys, so two programs could read different
    // values from the same bytes. Refusing repeats rules that out.
    void repeatedKeysAreRefused_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("top level") << QByteArray(R"({"sessionId":"a","sessionId":"b"})")
                                   << "The envelope has a repeated field sessionId";
        // The message names the key alone, "type", and not the path leading to it.
        QTest::newRow("inside the action")
            << QByteArray(R"({"action":{"type":"hover","type":"type_text"}})")
            << "The envelope has a repeated field type";
        // Keys must be unique within one object, not across the document, so siblings and
        // different levels may reuse a name.
        QTest::newRow("same key in sibling objects is fine")
            << QByteArray(R"({"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}]})") << "";
        QTest::newRow("same key at two levels is fine") << QByteArray(R"({"k":{"k":1}})") << "";
        QTest::newRow("malformed") << QByteArray(R"({"a":)") << "The envelope is not JSON";
        QTest::newRow("invalid utf-8") << QByteArray("\"\xff\"") << "The envelope is not JSON";
        QTest::newRow("lone surrogate escape")
            << QByteArray(R"("\ud800")") << "The envelope is not JSON";
        // Three hundred open arrays exceed the permitted depth although the text is well formed.
        // The refusal is the same as for malformed text.
        QTest::newRow("too deep") << QByteArray(300, '[') + QByteArray(300, ']')
                                  << "The envelope is not JSON";
    }
    void repeatedKeysAreRefused() {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        // The second argument becomes the subject of the message, which is why the expected texts
        // start with "The envelope".
        QCOMPARE(refusal([&] { parseAgentJson(text.toStdString(), "The envelope"); }), error);
    }

    // One column holds either the normalised action or the refusal. The two cannot be confused,
    // since no refusal text here is a JSON object.
    void action_data() {
        QTest::addColumn<QByteArray>("action");
        QTest::addColumn<QByteArray>("normalised");  // or the error text
        const auto row = [](const char* name, const char* action, const char* result) {
            QTest::newRow(name) << QByteArray(action) << QByteArray(result);
        };
        row("not an object", "[]", "The action is not an object");
        row("no type", R"({"at":{"x":0,"y":0}})", "Not an action type");
        row("unknown type", R"({"type":"tap"})", "Not an action type");
        // The allowed members depend on the type: a button is fine for a click but unknown for a
        // hover. The type name opens the message.
        row("unknown member", R"({"type":"hover","at":{"x":0,"y":0},"button":"left"})",
            "hover has an unknown field button");
        row("key_up subject", R"({"type":"key_up","key":"KeyA","modifiers":[]})",
            "key_up has an unknown field modifiers");
        row("click defaults", R"({"type":"click","at":{"x":1,"y":0}})",
            R"({"type":"click","at":{"x":1,"y":0},"button":"left","count":1,"modifiers":[]})");
        row("click point over 1", R"({"type":"click","at":{"x":1.0000001,"y":0}})",
            "at.x is not a fraction of the display");
        // A missing coordinate gets the same refusal as one outside 0 to 1, while a missing point
        // as a whole is "not an object".
        row("click point y missing", R"({"type":"click","at":{"x":1}})",
            "at.y is not a fraction of the display");
        row("point extra", R"({"type":"hover","at":{"x":1,"y":0,"z":0}})",
            "at has an unknown field z");
        row("point missing", R"({"type":"hover"})", "at is not an object");
        row("button", R"({"type":"click","at":{"x":0,"y":0},"button":"Left"})", "Not a button");
        row("count 0", R"({"type":"click","at":{"x":0,"y":0},"count":0})", "count is out of range");
        row("count 4", R"({"type":"click","at":{"x":0,"y":0},"count":4})", "count is out of range");
        row("count 2.0", R"({"type":"click","at":{"x":0.5,"y":0.5},"button":"right","count":2.0})",
            R"({"type":"click","at":{"x":0.5,"y":0.5},"button":"right","count":2,"modifiers":[]})");
        row("repeated modifier", R"({"type":"keypress","key":"KeyA","modifiers":["ctrl","ctrl"]})",
            "Repeated modifier");
        // The list also repeats "ctrl", yet the refusal concerns the list itself. The length is
        // therefore checked before repeats are looked for.
        row("five modifiers",
            R"({"type":"keypress","key":"KeyA","modifiers":["ctrl","shift","alt","meta","ctrl"]})",
            "Not a modifier list");
        row("modifier case", R"({"type":"keypress","key":"KeyA","modifiers":["Ctrl"]})",
            "Not a modifier");
        row("modifiers not a list", R"({"type":"keypress","key":"KeyA","modifiers":"ctrl"})",
            "Not a modifier list");
        // Modifiers keep the order they were sent in and are not sorted, so "meta" stays before
        // "shift".
        row("keypress", R"({"type":"keypress","key":"F12","modifiers":["meta","shift"]})",
            R"({"type":"keypress","key":"F12","modifiers":["meta","shift"]})");
        row("key F13", R"({"type":"key_down","key":"F13"})", "Not a key the host accepts");
        row("key lower", R"({"type":"key_down","key":"keya"})", "Not a key the host accepts");
        row("key Backquote", R"({"type":"key_down","key":"Backquote"})",
            R"({"type":"key_down","key":"Backquote"})");
        row("scroll zero", R"({"type":"scroll","at":{"x":0,"y":0},"delta":0})", "Zero scroll");
        // "delta" is read before "at".
        row("scroll delta first", R"({"type":"scroll","delta":1201})", "delta is out of range");
        // The result puts "at" before "delta" although delta is checked first. The order of checks
        // and the order of members in the result are separate rules, and both are pinned.
        row("scroll -1200", R"({"type":"scroll","delta":-1200,"at":{"x":0.5,"y":0.5}})",
            R"({"type":"scroll","at":{"x":0.5,"y":0.5},"delta":-1200})");
        row("drag 49", R"({"type":"drag","from":{"x":0,"y":0},"to":{"x":1,"y":1},"durationMs":49})",
            "durationMs is out of range");
        // Unlike button and modifiers, durationMs has no default, so leaving it out is refused
        // like a value out of range.
        row("drag missing duration", R"({"type":"drag","from":{"x":0,"y":0},"to":{"x":1,"y":1}})",
            "durationMs is out of range");
        row("drag 3000",
            R"({"type":"drag","to":{"x":1,"y":1},"from":{"x":0,"y":0},"durationMs":3000})",
            R"({"type":"drag","from":{"x":0,"y":0},"to":{"x":1,"y":1},"button":"left","durationMs":3000,"modifiers":[]})");
        // Both "to" and "button" are bad here. The refusal names "to", so the points are checked
        // before the button.
        row("drag to before button", R"({"type":"drag","from":{"x":0,"y":0},"to":5,"button":"x"})",
            "to is not an object");
        row("text tab", R"({"type":"type_text","text":"a\tb"})", "1 to 512 printable characters");
        // The bytes C2 85 are U+0085, a control character above the ASCII range, so the check is
        // not limited to codes below U+0020.
        row("text U+0085", "{\"type\":\"type_text\",\"text\":\"a\xc2\x85\"}",
            "1 to 512 printable characters");
        row("text empty", R"({"type":"type_text","text":""})", "1 to 512 printable characters");
        row("text emoji", "{\"type\":\"type_text\",\"text\":\"hi \xf0\x9f\x98\x80\"}",
            "{\"type\":\"type_text\",\"text\":\"hi \xf0\x9f\x98\x80\"}");
    }
    void action() {
        QFETCH(QByteArray, action);
        QFETCH(QByteArray, normalised);
        const Json value = Json::parse(action.toStdString());
        // Either outcome is compared with the same column. An action accepted by mistake yields
        // JSON that cannot equal a refusal text, and the reverse fails in the same way.
        try {
            // Uses dump and not canonicalJson, because sorting would hide a wrong member order.
            QCOMPARE(QByteArray::fromStdString(parseAgentAction(value).dump()), normalised);
        } catch (const AgentProtocolError& e) {
            QCOMPARE(QByteArray::fromStdString(e.message()), normalised);
        }
    }

    // The limit of 512 counts UTF-16 code units, not bytes or characters. 512 Arabic letters take
    // 1024 bytes and pass, while 257 emoji make 514 units and fail.
    void typedTextLength() {
        const auto text = [](int units, const std::string& unit) {
            std::string s;
            for (int i = 0; i < units; ++i)
                s += unit;
            return Json(s);
        };
        QVERIFY(validAgentText(text(512, "a")));
        QVERIFY(!validAgentText(text(513, "a")));
        // Arabic letters are one code unit each, emoji two.
        QVERIFY(validAgentText(text(512, "\xd8\xb3")));
        QVERIFY(validAgentText(text(256, "\xf0\x9f\x98\x80")));
        QVERIFY(!validAgentText(text(257, "\xf0\x9f\x98\x80")));
        QVERIFY(!validAgentText(Json(std::string("a\xed\xa0\x80"))));  // a lone surrogate
        // A value that is not text gives false and does not throw, so callers may pass any JSON
        // value.
        QVERIFY(!validAgentText(Json(5)));
    }

    void instants_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ms");  // -1: none
        QTest::newRow("epoch") << "1970-01-01T00:00:00Z" << qint64(0);
        QTest::newRow("micro") << "2024-02-29T10:00:00.123456Z" << qint64(1709200800123);
        QTest::newRow("before 1970 rounds down") << "1969-12-31T23:59:59.9999Z" << qint64(-1);
        // The fraction is a decimal part of a second: .5 means 500 ms, not 5 ms.
        QTest::newRow("one digit") << "2000-01-01T00:00:00.5Z" << qint64(946684800500);
        QTest::newRow("31 April") << "2024-04-31T00:00:00Z" << qint64(-1);
        // A year divisible by 100 is a leap year only if 400 divides it as well, so 1900 fails
        // where 2000 below passes.
        QTest::newRow("1900 not leap") << "1900-02-29T00:00:00Z" << qint64(-1);
        QTest::newRow("2000 leap") << "2000-02-29T00:00:00Z" << qint64(951782400000);
        // A dot needs at least one digit after it, and the next row shows that a numeric offset is
        // not taken in place of Z, even when it is zero.
        QTest::newRow("empty fraction") << "2000-01-01T00:00:00.Z" << qint64(-1);
        QTest::newRow("offset") << "2000-01-01T00:00:00+00:00" << qint64(-1);
        // Unicode counts these as digits, but a time is accepted only with ASCII ones.
        QTest::newRow("arabic digits") << QString::fromUtf8("٢٠٠٠-01-01T00:00:00Z") << qint64(-1);
    }
    void instants() {
        QFETCH(QString, text);
        QFETCH(qint64, ms);
        const auto parsed = parseInstant(Json(text.toStdString()));
        QCOMPARE(parsed ? qint64(*parsed) : qint64(-1), ms);
        if (parsed && *parsed >= 0 && text.size() == 24)
            QCOMPARE(QString::fromStdString(agentInstant(*parsed)), text);
    }

    // The milliseconds are written with three digits even when zero. For -1 the division must
    // round down, to the day before 1970 and its last millisecond. Rounding toward zero would pick
    // the wrong day.
    void agentInstantForm() {
        QCOMPARE(agentInstant(1714558830123), std::string("2024-05-01T10:20:30.123Z"));
        QCOMPARE(agentInstant(0), std::string("1970-01-01T00:00:00.000Z"));
        QCOMPARE(agentInstant(-1), std::string("1969-12-31T23:59:59.999Z"));
    }

    // A refused request still gets a full receipt. With an array as the envelope there is nothing
    // to read, so each identifying member has to come from its fallback.
    void receiptOfNonObjectEnvelope() {
        const std::string key(32, 'k');
        ReceiptFacts f;
        f.rawEnvelope = Json::array({1, 2});
        f.outcome = "rejected";
        f.code = "INVALID";
        f.safeMessage = agentSafeMessage("rejected", "INVALID");
        f.acceptedAtMs = 1714558830123;
        f.monotonicMs = -5;
        f.sessionId = "";
        f.receiptKey = key;
        const Json r = agentReceipt(f);
        QStringList keys;
        for (auto it = r.begin(); it != r.end(); ++it)
            keys << QString::fromStdString(it.key());
        // Iteration follows insertion order, so this checks the complete set of members and their
        // sequence in one comparison.
        QCOMPARE(keys, QStringList({"protocol",           "actionId",          "idempotencyKey",
                                    "sessionId",          "deviceId",          "jobId",
                                    "principal",          "delegator",         "hostBuild",
                                    "leaseEpoch",         "policyVersion",     "argumentDigest",
                                    "preObservationId",   "postObservationId", "executionStatus",
                                    "verificationStatus", "acceptedAt",        "appliedAt",
                                    "hostMonotonicMs",    "nativeErrorCode",   "retryable",
                                    "correlationId",      "safeMessage"}));
        QCOMPARE(r["actionId"], Json("invalid"));
        QCOMPARE(r["idempotencyKey"], Json("invalid"));
        QCOMPARE(r["correlationId"], Json("invalid"));
        QCOMPARE(r["preObservationId"], Json("invalid"));
        QCOMPARE(r["sessionId"], Json(std::string(kNilUuid)));
        // An absent job is null and not "invalid", since the job is optional while the action id
        // is required.
        QCOMPARE(r["jobId"], Json());
        QCOMPARE(r["leaseEpoch"], Json(1));
        QCOMPARE(r["policyVersion"], Json(1));
        // With no action to digest, the digest of null stands in, so the member still has the form
        // of a digest. The fixed value below pins it.
        QCOMPARE(r["argumentDigest"], Json(argumentDigest(Json())));
        QCOMPARE(r["argumentDigest"],
                 Json("74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b"));
        // The negative clock reading of -5 is raised to 0.
        QCOMPARE(r["hostMonotonicMs"], Json(0));
        QCOMPARE(r["acceptedAt"], Json("2024-05-01T10:20:30.123Z"));
        QCOMPARE(r["safeMessage"], Json("The host does not accept this action."));
        // The order survives writing.
        QVERIFY(QString::fromStdString(r.dump()).startsWith(
            R"({"protocol":"zorv-agent/1.1","actionId":"invalid","idempotencyKey":"invalid",)"));
    }

    // Each member of an unparsed envelope is judged by itself: a usable value is kept and a bad
    // one replaced, whatever the state of the others.
    void receiptFallbacks_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("epoch -5") << QByteArray(R"({"leaseEpoch":-5})") << "leaseEpoch"
                                  << QByteArray("1");
        QTest::newRow("epoch 7") << QByteArray(R"({"leaseEpoch":7})") << "leaseEpoch"
                                 << QByteArray("7");
        QTest::newRow("epoch 7.0")
            << QByteArray(R"({"policyVersion":7.0})") << "policyVersion" << QByteArray("7");
        QTest::newRow("epoch text")
            << QByteArray(R"({"leaseEpoch":"7"})") << "leaseEpoch" << QByteArray("1");
        // The action id also serves as correlationId, so one raw value fills two members of the
        // receipt.
        QTest::newRow("raw action id")
            << QByteArray(R"({"actionId":"a-1"})") << "correlationId" << QByteArray(R"("a-1")");
        QTest::newRow("bad action id")
            << QByteArray(R"({"actionId":"a 1"})") << "actionId" << QByteArray(R"("invalid")");
        QTest::newRow("raw job") << QByteArray(R"({"jobId":"j"})") << "jobId"
                                 << QByteArray(R"("j")");
        QTest::newRow("bad job") << QByteArray(R"({"jobId":"/"})") << "jobId" << QByteArray("null");
        QTest::newRow("raw device")
            << QByteArray(R"({"deviceId":"ffffffff-ffff-ffff-ffff-ffffffffffff"})") << "deviceId"
            << QByteArray(R"("ffffffff-ffff-ffff-ffff-ffffffffffff")");
        QTest::newRow("raw observation") << QByteArray(R"({"observation":{"observationId":"o1"}})")
                                         << "preObservationId" << QByteArray(R"("o1")");
        // This action would not parse, as it has no "at", yet it is digested as sent, so the
        // receipt still identifies what was refused.
        QTest::newRow("raw action digest")
            << QByteArray(R"({"action":{"type":"hover"}})") << "argumentDigest"
            << QByteArray(
                   ("\"" + argumentDigest(Json::parse(R"({"type":"hover"})")) + "\"").c_str());
    }
    void receiptFallbacks() {
        QFETCH(QByteArray, raw);
        QFETCH(QString, member);
        QFETCH(QByteArray, expected);
        ReceiptFacts f;
        // The envelope pointer is left unset, which makes the receipt draw on the raw document.
        f.rawEnvelope = Json::parse(raw.toStdString());
        f.outcome = "rejected";
        f.code = "INVALID";
        f.receiptKey = std::string(32, 'k');
        const Json r = agentReceipt(f);
        QCOMPARE(QByteArray::fromStdString(r[member.toStdString()].dump()), expected);
    }

    // The facts mix good and bad values, to show which ones reach the receipt once an envelope has
    // been parsed.
    void receiptOfParsedEnvelope() {
        const ActionEnvelope e = parseActionEnvelope(baseEnvelope());
        ReceiptFacts f;
        // Only the address is stored, so the parsed envelope must outlive each use of the facts.
        f.envelope = &e;
        f.rawEnvelope = Json::object();  // not consulted when parsed
        f.outcome = "applied";
        f.acceptedAtMs = 1000;
        f.appliedAtMs = 2500;
        f.code = "SHOULD_NOT_SHOW";
        f.sessionId = kSession;
        f.sessionDeviceId = "not a uuid";
        f.principalId = "c0ffee00-0000-4000-8000-000000000001";
        f.delegatorId = "nobody";
        f.retryable = true;
        f.safeMessage = agentSafeMessage("applied");
        f.receiptKey = std::string(32, 'k');
        const Json r = agentReceipt(f);
        QCOMPARE(r["actionId"], Json("act-1"));
        QCOMPARE(r["sessionId"], Json(kSession));
        // The device comes from the envelope, and the malformed sessionDeviceId has no effect.
        QCOMPARE(r["deviceId"], Json(kDevice));
        QCOMPARE(r["principal"], Json("c0ffee00-0000-4000-8000-000000000001"));
        // "nobody" is not a UUID, so the nil id takes its place, while the valid principal goes
        // through unchanged.
        QCOMPARE(r["delegator"], Json(std::string(kNilUuid)));
        QCOMPARE(r["leaseEpoch"], Json(3));
        QCOMPARE(r["argumentDigest"], Json(argumentDigest(e.action)));
        QCOMPARE(r["preObservationId"], Json("obs.7"));
        QCOMPARE(r["appliedAt"], Json("1970-01-01T00:00:02.500Z"));
        // An applied action reports no error, so the code that was set is dropped.
        QCOMPARE(r["nativeErrorCode"], Json());
        QCOMPARE(r["retryable"], Json(true));
        QCOMPARE(r["safeMessage"], Json("Applied; not verified."));
        QCOMPARE(r["postObservationId"], Json());
        QCOMPARE(r["verificationStatus"], Json("not_requested"));
    }

    void receiptOutcomes() {
        ReceiptFacts f;
        f.receiptKey = std::string(32, 'k');
        f.outcome = "unknown";
        f.retryable = true;
        f.appliedAtMs = 5;
        f.code = std::string(200, 'E');
        f.safeMessage = std::string(600, 'm');
        Json r = agentReceipt(f);
        // An unknown outcome overrides the facts: retryable turns false and appliedAt null
        // although both were set. A retry could repeat input that had already been applied.
        QCOMPARE(r["retryable"], Json(false));
        QCOMPARE(r["appliedAt"], Json());
        // Long texts are cut, not refused: 200 characters of code become 128, and 600 of message
        // become 500.
        QCOMPARE(r["nativeErrorCode"].get<std::string>().size(), std::size_t(128));
        QCOMPARE(r["safeMessage"].get<std::string>().size(), std::size_t(500));
        // The cut never splits a character.
        f.safeMessage = std::string(499, 'm') + "\xf0\x9f\x98\x80";
        r = agentReceipt(f);
        // After 499 letters one place is left, and the emoji needs more than one. It is dropped
        // whole, leaving 499.
        QCOMPARE(r["safeMessage"], Json(std::string(499, 'm')));
        f.outcome = "cancelled";
        // The same facts with another outcome keep the flag, so it is the unknown outcome that
        // clears it.
        QCOMPARE(agentReceipt(f)["retryable"], Json(true));
    }

    // The wording is chosen by outcome and code from fixed sentences. The code itself is not
    // echoed, as the E_X case shows.
    void safeMessages() {
        QCOMPARE(agentSafeMessage("rejected", "SECRET_ENTRY"),
                 std::string("The person is entering a secret, so input is paused."));
        QCOMPARE(agentSafeMessage("rejected", "BUSY"),
                 std::string("Another action is still running."));
        QCOMPARE(agentSafeMessage("failed", "HOST_ERROR"),
                 std::string("The host could not apply this action."));
        QCOMPARE(agentSafeMessage("unknown", "E_X"),
                 std::string("The host stopped part way. What was applied is unknown."));
    }

    // The plain digest of a short typed text could be matched by hashing likely texts, so receipts
    // use a keyed digest for it. The typed text then cannot be confirmed without the key.
    void typedTextDigestIsKeyed() {
        const std::string key = makeReceiptKey();
        QCOMPARE(key.size(), std::size_t(32));
        // Two calls must give different keys, so a constant would fail here.
        QVERIFY(makeReceiptKey() != key);
        const Json text = parseAgentAction(Json::parse(R"({"type":"type_text","text":"secret"})"));
        QVERIFY(actionCarriesSecret(text));
        const std::string keyed = receiptArgumentDigest(text, key);
        QVERIFY(keyed != argumentDigest(text));
        QCOMPARE(keyed.size(), std::size_t(64));
        // HMAC-SHA-256 over the canonical text, checked against OpenSSL directly.
        const std::string canonical = canonicalJson(text);
        // SHA-256 yields 32 bytes, which become the 64 hex digits checked above.
        unsigned char mac[32];
        unsigned int size = 0;
        HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(canonical.data()),
             canonical.size(), mac, &size);
        QCOMPARE(QByteArray::fromStdString(keyed),
                 QByteArray(reinterpret_cast<const char*>(mac), int(size)).toHex());
        QVERIFY(receiptArgumentDigest(text, std::string(32, 'x')) != keyed);
        // For these actions the key is ignored and the receipt carries the ordinary digest, which
        // anyone holding the action can recompute.
        for (const char* other :
             {R"({"type":"hover","at":{"x":0,"y":0}})", R"({"type":"key_up","key":"KeyQ"})",
              R"({"type":"scroll","at":{"x":0,"y":0},"delta":5})"}) {
            const Json a = parseAgentAction(Json::parse(other));
            QCOMPARE(receiptArgumentDigest(a, key), argumentDigest(a));
        }
    }

    // The expected pictures use the notation of the picture helper. They pin the order of the
    // packets, which matters because the host would see them one after another.
    void lowering_data() {
        QTest::addColumn<QByteArray>("action");
        QTest::addColumn<QString>("packets");
        QTest::newRow("hover") << QByteArray(R"({"type":"hover","at":{"x":1,"y":0}})")
                               << "move@1,0/0";
        // Modifiers go down in the order given and come up in reverse, around the whole click. The
        // pointer moves first with button 0, then presses and releases with 1 for right. Left is 0
        // and middle is 2 in the rows below.
        QTest::newRow("right click with ctrl, shift")
            << QByteArray(
                   R"({"type":"click","at":{"x":0.5,"y":0.25},"button":"right","modifiers":["ctrl","shift"]})")
            << "ControlLeft+ ShiftLeft+ move@0.5,0.25/0 down@0.5,0.25/1 up@0.5,0.25/1 ShiftLeft- "
               "ControlLeft-";
        // A count of 2 repeats the press and release but not the move or the modifiers, which stay
        // held across both clicks.
        QTest::newRow("double click with meta")
            << QByteArray(R"({"type":"click","at":{"x":0,"y":1},"count":2,"modifiers":["meta"]})")
            << "MetaLeft+ move@0,1/0 down@0,1/0 up@0,1/0 down@0,1/0 up@0,1/0 MetaLeft-";
        // The pointer moves first, so that the scroll happens at the stated point.
        QTest::newRow("scroll") << QByteArray(
                                       R"({"type":"scroll","at":{"x":0.5,"y":0.5},"delta":-1200})")
                                << "move@0.5,0.5/0 scroll-1200";
        QTest::newRow("text") << QByteArray(R"({"type":"type_text","text":"hello"})") << "text";
        QTest::newRow("keypress with alt")
            << QByteArray(R"({"type":"keypress","key":"Tab","modifiers":["alt"]})")
            << "AltLeft+ Tab+ Tab- AltLeft-";
        QTest::newRow("key_down") << QByteArray(R"({"type":"key_down","key":"ShiftLeft"})")
                                  << "ShiftLeft+";
        QTest::newRow("key_up") << QByteArray(R"({"type":"key_up","key":"ShiftLeft"})")
                                << "ShiftLeft-";
        // 50 ms gives three steps, so each move advances by a third: 0.25 of the 0.75 in x and
        // 0.125 of the 0.375 in y. Moves made during the drag carry the held button 2, while the
        // first move carries 0.
        QTest::newRow("middle drag 50 ms")
            << QByteArray(
                   R"({"type":"drag","from":{"x":0,"y":0},"to":{"x":0.75,"y":0.375},"button":"middle","durationMs":50})")
            << "move@0,0/0 down@0,0/2 move@0.25,0.125/2 move@0.5,0.25/2 move@0.75,0.375/2 "
               "up@0.75,0.375/2";
    }
    void lowering() {
        QFETCH(QByteArray, action);
        QFETCH(QString, packets);
        const std::vector<Json> lowered =
            lowerAgentAction(parseAgentAction(Json::parse(action.toStdString())));
        // Has to come before the use of front() below: an empty list gives an empty picture, which
        // fails here and leaves the slot.
        QCOMPARE(picture(lowered), packets);
        for (const Json& p : lowered)
            QCOMPARE(p["type"], Json("input"));
        if (lowered.front().value("action", "") == "pointer")
            QVERIFY(lowered.front().dump().starts_with(R"({"type":"input","action":"pointer",)"));
    }

    // The rows fit one step per 16 ms, rounded half up: 50/16 is 3.125 and gives 3, 56/16 is 3.5
    // and gives 4, and 3000/16 is 187.5 and gives 188.
    void dragStepCounts_data() {
        QTest::addColumn<int>("ms");
        QTest::addColumn<int>("steps");
        QTest::newRow("50") << 50 << 3;
        QTest::newRow("56 rounds half up") << 56 << 4;
        QTest::newRow("3000") << 3000 << 188;
        QTest::newRow("0 is at least 1") << 0 << 1;
    }
    void dragStepCounts() {
        QFETCH(int, ms);
        QFETCH(int, steps);
        QCOMPARE(dragSteps(ms), steps);
        // The parser refuses a drag shorter than 50 ms, so the row for 0 tests the step count
        // alone.
        if (ms >= 50) {
            const Json drag = parseAgentAction(Json{{"type", "drag"},
                                                    {"from", {{"x", 0.1}, {"y", 0.2}}},
                                                    {"to", {{"x", 0.7}, {"y", 0.3}}},
                                                    {"durationMs", ms}});
            const auto packets = lowerAgentAction(drag);
            // Three packets surround the steps: the move to the start, the press and the release.
            // For 50 ms that makes 3 + 3 = 6.
            QCOMPARE(int(packets.size()), steps + 3);
            QCOMPARE(packets[packets.size() - 2]["x"], Json(0.7));  // the last move lands on "to"
        }
    }

    // Lowering takes an action that parseAgentAction has already normalised. Anything else is
    // refused with a protocol error instead of yielding partial packets. The message names the
    // type, or null when there is none or the value is not an object.
    void loweringRefusesWhatWasNotParsed_data() {
        QTest::addColumn<QByteArray>("map");
        QTest::addColumn<QString>("error");
        QTest::newRow("tap") << QByteArray(R"({"type":"tap"})") << "Not a parsed action: tap";
        QTest::newRow("no type") << QByteArray(R"({})") << "Not a parsed action: null";
        QTest::newRow("click without point")
            << QByteArray(R"({"type":"click","button":"left","count":1})")
            << "Not a parsed action: click";
        QTest::newRow("bad modifier")
            << QByteArray(R"({"type":"keypress","key":"KeyA","modifiers":["x"]})")
            << "Not a parsed action: keypress";
        QTest::newRow("not a map") << QByteArray("7") << "Not a parsed action: null";
    }
    void loweringRefusesWhatWasNotParsed() {
        QFETCH(QByteArray, map);
        QFETCH(QString, error);
        const Json value = Json::parse(map.toStdString());
        QCOMPARE(refusal([&] { lowerAgentAction(value); }), error);
    }

    // The what() text carries the class name in front and message() does not, so code that
    // compares refusal texts, as refusal does, has to use message().
    void errorText() {
        const AgentProtocolError e("Wrong protocol");
        QCOMPARE(std::string(e.what()), std::string("AgentProtocolError: Wrong protocol"));
    }
};

// Runs the slots without creating an application object, so a test that needs an event loop would
// not work under this main. The class is declared in a .cpp file, so its moc output has to be
// included after it.
QTEST_APPLESS_MAIN(TestAgentProtocol)
#include "tst_agent_protocol.moc"
