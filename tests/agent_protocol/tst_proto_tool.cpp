// The zorv-proto vectors, run against the real tool: each row is the arguments, standard input,
// the one line expected on standard output and the exit code. Digests and codes were computed
// outside the project (sha256sum, Python's hashlib and hmac).
#include <QProcess>
#include <QtTest>

#include <nlohmann/json.hpp>

namespace {

// Both nonces are 64 lower-case hex digits, the form that the commit and code commands accept. The
// letters a and b have upper-case forms, so toUpper() gives the refusal rows a nonce that differs
// in case alone. A nonce of digits only would leave those rows unchanged and passing as valid
// input.
const QString kNonceA = QString(64, 'a');
const QString kNonceB = QString(64, 'b');
const QString kSession = "11111111-1111-4111-8111-111111111111";

// The adjacent raw strings join into one JSON object. The %1 stands after the action member and
// before the closing brace, so inserted text must begin with its own comma. leaseEpoch is written
// as 3.0 and deadlineAt with half a second, and the parse row depends on both spellings.
const char kEnvelope[] =
    R"({"protocol":"zorv-agent/1.1","actionId":"act-1","idempotencyKey":"idem:1",)"
    R"("sessionId":"3f2a9c4e-8b1d-4c6e-9a7f-0123456789ab","deviceId":"ab12cd34-ef56-4789-a012-3456789abcde",)"
    R"("jobId":"job-2","leaseToken":"lease-token-0123456789","leaseEpoch":3.0,"policyVersion":2,)"
    R"("observation":{"observationId":"obs.7","displayIndex":1,"layoutRevision":0,)"
    R"("frameDigest":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},)"
    R"("issuedAt":"2024-05-01T10:20:30Z","deadlineAt":"2024-05-01T10:20:40.5Z",)"
    R"("action":{"type":"type_text","text":"secret"}%1})";

// With the default empty argument the placeholder vanishes and the envelope is well formed.
// QString::arg replaces the lowest-numbered place marker, so another percent sign followed by a
// digit in the template could be taken for one.
QByteArray envelope(const char* extra = "") {
    return QString::fromLatin1(kEnvelope).arg(QString::fromLatin1(extra)).toUtf8();
}

}  // namespace

// Each slot starts the tool as a separate process and judges it by standard output and exit code.
// Qt Test pairs a slot with the one of the same name plus _data and calls it once per row. The
// rows show the exit convention: 0 with a result, 1 with one line naming the refusal, also on
// standard output, and 2 with nothing on standard output. No process or result is shared between
// rows, so they can be added or reordered freely.
class TestProtoTool : public QObject {
    Q_OBJECT
private slots:
    void vectors_data() {
        // Column names and types must match the QFETCH lines in vectors(), which look them up by
        // name at run time. A mismatch compiles and then aborts the test.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exitCode");

        // Keys sort by code value, so B (0x42) comes before a (0x61) and b (0x62). The array keeps
        // its order, because element order carries meaning in JSON.
        QTest::newRow("canon order")
            << QStringList{"canon"} << QByteArray(R"({"b":1,"B":2,"a":[true,null,"x"]})")
            << QByteArray(R"({"B":2,"a":[true,null,"x"],"b":1})") << 0;
        // Numbers take the shortest form that reads back to the same value, with an exponent from
        // 1e21 upwards; 1e20 is still written out. Negative zero becomes 0 and 100.0 becomes 100.
        // The largest signed 64-bit integer keeps all its digits, while one more is treated as a
        // double and prints as 9223372036854776000.
        QTest::newRow("canon numbers")
            << QStringList{"canon"}
            << QByteArray(
                   "[1e21,1e20,1e-7,5e-324,-0,100.0,123.456,9223372036854775807,"
                   "9223372036854775808]")
            << QByteArray(
                   "[1e+21,100000000000000000000,1e-7,5e-324,0,100,123.456,"
                   "9223372036854775807,9223372036854776000]")
            << 0;
        QTest::newRow("canon refuses a repeated key")
            << QStringList{"canon"} << QByteArray(R"({"a":1,"a":2})")
            << QByteArray("AgentProtocolError: The input has a repeated field a") << 1;
        // This digest must equal the one in the next row. The two rows together pin that omitted
        // click members mean count 1, left button and no modifiers.
        QTest::newRow("digest of a bare click")
            << QStringList{"digest"} << QByteArray(R"({"type":"click","at":{"x":0.5,"y":0.25}})")
            << QByteArray("9a07e6d51a617dc20f8bc5ef20dcde6cbf2ce8c351490b0e369534d236e23cb8") << 0;
        // All defaults are spelled out here, and count is 1.0 instead of 1. The digest stays the
        // same, so neither the spelling of a number nor a stated default may reach the hash.
        QTest::newRow("digest of a stated click")
            << QStringList{"digest"}
            << QByteArray(
                   R"({"type":"click","at":{"x":0.5,"y":0.25},"count":1.0,"button":"left","modifiers":[]})")
            << QByteArray("9a07e6d51a617dc20f8bc5ef20dcde6cbf2ce8c351490b0e369534d236e23cb8") << 0;
        // The digest command takes no key, so anyone with the text can recompute this value. The
        // keyed receipt row further down hashes the same action and expects a different
        // argumentDigest.
        QTest::newRow("digest of typed text is plain")
            << QStringList{"digest"} << QByteArray(R"({"type":"type_text","text":"secret"})")
            << QByteArray("c56cd73ea6631a92c0a3b9f1109a39600be00a719cfa34c4000bdd799d695fd7") << 0;
        QTest::newRow("digest of a bad action")
            << QStringList{"digest"}
            << QByteArray(R"({"type":"scroll","at":{"x":0,"y":0},"delta":0})")
            << QByteArray("AgentProtocolError: Zero scroll") << 1;
        // The result is a reduced form: protocol, leaseToken, issuedAt and frameDigest are not
        // echoed. leaseEpoch 3.0 comes out as the integer 3. The deadline 10:20:40.5Z becomes
        // milliseconds since 1970: 1714558840 seconds and a half give 1714558840500.
        QTest::newRow("parse")
            << QStringList{"parse"} << envelope()
            << QByteArray(
                   R"({"actionId":"act-1","idempotencyKey":"idem:1",)"
                   R"("sessionId":"3f2a9c4e-8b1d-4c6e-9a7f-0123456789ab",)"
                   R"("deviceId":"ab12cd34-ef56-4789-a012-3456789abcde","jobId":"job-2",)"
                   R"("leaseEpoch":3,"policyVersion":2,"deadlineMs":1714558840500,)"
                   R"("observation":{"observationId":"obs.7","displayIndex":1,"layoutRevision":0},)"
                   R"("action":{"type":"type_text","text":"secret"}})")
            << 0;
        QTest::newRow("parse extra member")
            << QStringList{"parse"} << envelope(R"(,"extra":true)")
            << QByteArray("AgentProtocolError: The envelope has an unknown field extra") << 1;
        // The second sessionId comes after the first and has another value. The parser must refuse
        // the pair, since letting the last one win would silently change the session.
        QTest::newRow("parse repeated session id")
            << QStringList{"parse"}
            << envelope(R"(,"sessionId":"00000000-0000-0000-0000-000000000000")")
            << QByteArray("AgentProtocolError: The envelope has a repeated field sessionId") << 1;
        QTest::newRow("parse not json")
            << QStringList{"parse"} << QByteArray("{")
            << QByteArray("AgentProtocolError: The envelope is not JSON") << 1;
        // The envelope is a string, so no member can be read from it and the receipt falls back to
        // "invalid", all-zero ids, null or 1. It is still a complete receipt with exit code 0,
        // because refusing the action is a successful answer. acceptedAt 1714558830123 prints as
        // 10:20:30.123Z, with the milliseconds kept.
        QTest::newRow("receipt for a non-object envelope")
            << QStringList{"receipt"}
            << QByteArray(R"({"envelope":"x","acceptedAt":1714558830123,"monotonicMs":42,"key":")" +
                          QByteArray(64, '6') + R"("})")
            << QByteArray(
                   R"({"protocol":"zorv-agent/1.1","actionId":"invalid","idempotencyKey":"invalid",)"
                   R"("sessionId":"00000000-0000-0000-0000-000000000000",)"
                   R"("deviceId":"00000000-0000-0000-0000-000000000000","jobId":null,)"
                   R"("principal":"00000000-0000-0000-0000-000000000000",)"
                   R"("delegator":"00000000-0000-0000-0000-000000000000","hostBuild":"0.2.4+37",)"
                   R"("leaseEpoch":1,"policyVersion":1,)"
                   R"("argumentDigest":"74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b",)"
                   R"("preObservationId":"invalid","postObservationId":null,)"
                   R"("executionStatus":"rejected","verificationStatus":"not_requested",)"
                   R"("acceptedAt":"2024-05-01T10:20:30.123Z","appliedAt":null,"hostMonotonicMs":42,)"
                   R"("nativeErrorCode":"INVALID","retryable":false,"correlationId":"invalid",)"
                   R"("safeMessage":"The host does not accept this action."})")
            << 0;
        // The envelope is readable here, so the action, device, job, epoch and observation ids are
        // taken from it, and correlationId repeats the action id. The sessionId is still expected
        // as all zeros although the envelope names one. The key is 32 bytes written as 64 hex
        // digits. Leaving out monotonicMs gives 0, and acceptedAt 0 gives the start of 1970.
        QTest::newRow("receipt of typed text is keyed")
            << QStringList{"receipt"}
            << QByteArray(R"({"envelope":)" + envelope() +
                          R"(,"outcome":"rejected","code":"SECRET_ENTRY","acceptedAt":0,"key":")" +
                          QByteArray("k").repeated(32).toHex() + R"("})")
            << QByteArray(
                   R"({"protocol":"zorv-agent/1.1","actionId":"act-1","idempotencyKey":"idem:1",)"
                   R"("sessionId":"00000000-0000-0000-0000-000000000000",)"
                   R"("deviceId":"ab12cd34-ef56-4789-a012-3456789abcde","jobId":"job-2",)"
                   R"("principal":"00000000-0000-0000-0000-000000000000",)"
                   R"("delegator":"00000000-0000-0000-0000-000000000000","hostBuild":"0.2.4+37",)"
                   R"("leaseEpoch":3,"policyVersion":2,)"
                   R"("argumentDigest":"d5c69ee0ca4ba10e6a076e259bfa8adf09bf85a3b8f6b57bcf73fc1f001cbd4c",)"
                   R"("preObservationId":"obs.7","postObservationId":null,)"
                   R"("executionStatus":"rejected","verificationStatus":"not_requested",)"
                   R"("acceptedAt":"1970-01-01T00:00:00.000Z","appliedAt":null,"hostMonotonicMs":0,)"
                   R"("nativeErrorCode":"SECRET_ENTRY","retryable":false,"correlationId":"act-1",)"
                   R"("safeMessage":"The person is entering a secret, so input is paused."})")
            << 0;
        // The modifier goes down before the pointer events and up after them, so it is held for
        // both clicks and not left pressed. One move is enough for both down and up pairs, since
        // the position does not change. The left button is number 0.
        QTest::newRow("lower a double click with meta")
            << QStringList{"lower"}
            << QByteArray(R"({"type":"click","at":{"x":1,"y":0.5},"count":2,"modifiers":["meta"]})")
            << QByteArray(
                   R"([{"type":"input","action":"key","key":"MetaLeft","down":true},)"
                   R"({"type":"input","action":"pointer","x":1,"y":0.5,"phase":"move","button":0},)"
                   R"({"type":"input","action":"pointer","x":1,"y":0.5,"phase":"down","button":0},)"
                   R"({"type":"input","action":"pointer","x":1,"y":0.5,"phase":"up","button":0},)"
                   R"({"type":"input","action":"pointer","x":1,"y":0.5,"phase":"down","button":0},)"
                   R"({"type":"input","action":"pointer","x":1,"y":0.5,"phase":"up","button":0},)"
                   R"({"type":"input","action":"key","key":"MetaLeft","down":false}])")
            << 0;
        // The message speaks of a parsed action: lower reports a kind it does not know instead of
        // returning an empty event list.
        QTest::newRow("lower refuses an unknown kind")
            << QStringList{"lower"} << QByteArray(R"({"type":"tap"})")
            << QByteArray("AgentProtocolError: Not a parsed action: tap") << 1;
        QTest::newRow("lower text")
            << QStringList{"lower"} << QByteArray(R"({"type":"type_text","text":"hi"})")
            << QByteArray(R"([{"type":"input","action":"text","text":"hi"}])") << 0;
        QTest::newRow("commit")
            << QStringList{"commit", kNonceA} << QByteArray()
            << QByteArray("167f76fb3bd24007256e04b2ae88bfae8952d0cb542053bb9b9e06486c025cde") << 0;
        QTest::newRow("commit upper case")
            << QStringList{"commit", kNonceA.toUpper()} << QByteArray()
            << QByteArray("VerificationFailure: The connection could not be verified.") << 1;
        // The code is six digits, padded with zeros and split in the middle by a space. The
        // arguments are the session, two fingerprints and two nonces, in that order.
        QTest::newRow("code") << QStringList{"code",          kSession, "sha-256 AB:CD",
                                             "sha-256 EF:01", kNonceA,  kNonceB}
                              << QByteArray() << QByteArray("009 519") << 0;
        // The first nonce is 61 zeros plus 331, which is again 64 digits. It leads to a code below
        // 1000, so a version that printed a bare number would show 510 and fail here.
        QTest::newRow("code with leading zeros") << QStringList{"code",
                                                                kSession,
                                                                "sha-256 AB:CD",
                                                                "sha-256 EF:01",
                                                                QString(61, '0') + "331",
                                                                kNonceB}
                                                 << QByteArray() << QByteArray("000 510") << 0;
        // Algorithm name and hex digits change case in both directions, yet the code equals that
        // of the first code row. Fingerprints must therefore be normalised before hashing, unlike
        // nonces, whose upper-case form is refused below.
        QTest::newRow("code reads fingerprints as SDP does")
            << QStringList{"code", kSession, "SHA-256 ab:cd", "sha-256 ef:01", kNonceA, kNonceB}
            << QByteArray() << QByteArray("009 519") << 0;
        // One changed hex digit, CD to CE, gives an unrelated code, which is what lets two people
        // notice a difference by comparing six digits.
        QTest::newRow("code with a tampered fingerprint")
            << QStringList{"code", kSession, "sha-256 AB:CE", "sha-256 EF:01", kNonceA, kNonceB}
            << QByteArray() << QByteArray("127 293") << 0;
        QTest::newRow("code with an upper-case nonce")
            << QStringList{"code",          kSession, "sha-256 AB:CD",
                           "sha-256 EF:01", kNonceA,  kNonceB.toUpper()}
            << QByteArray()
            << QByteArray("VerificationFailure: The connection could not be verified.") << 1;

        // Input packets, key codes and the pointer map of the program's injection.
        QTest::newRow("input valid") << QStringList{"input"}
                                     << QByteArray(R"({"action":"pointer","phase":"up","x":0,"y":1})")
                                     << QByteArray("valid") << 0;
        // A key packet without its down member is not valid. The verdict is the output itself, so
        // the exit code stays 0, and the same holds for unparsable input in the next row.
        QTest::newRow("input invalid") << QStringList{"input"}
                                       << QByteArray(R"({"action":"key","key":"KeyA"})")
                                       << QByteArray("invalid") << 0;
        QTest::newRow("input not json") << QStringList{"input"} << QByteArray("{")
                                        << QByteArray("invalid") << 0;
        QTest::newRow("vk F12") << QStringList{"vk", "F12"} << QByteArray() << QByteArray("123") << 0;
        QTest::newRow("vk Backquote") << QStringList{"vk", "Backquote"} << QByteArray()
                                      << QByteArray("192") << 0;
        // 0 stands for a key name that has no mapping, so a caller must test for it before using
        // the result as a key code.
        QTest::newRow("vk unknown") << QStringList{"vk", "Numpad1"} << QByteArray()
                                    << QByteArray("0") << 0;
        // Anytime-access proof payloads: keys by UTF-16 code units, minimal escapes, no
        // blanks; hashes from Python's hashlib.
        QTest::newRow("host payload order and escapes")
            << QStringList{"host-payload"} << QByteArray("{\"b\":1,\"a\":[true,null,\"q\\\"x\"]}")
            << QByteArray("{\"a\":[true,null,\"q\\\"x\"],\"b\":1}") << 0;
        QTest::newRow("host payload upper case first")
            << QStringList{"host-payload"} << QByteArray(R"({"a":1,"Z":2})")
            << QByteArray(R"({"Z":2,"a":1})") << 0;
        // The keys are U+FF01 and U+1F600. In UTF-16 the second begins with the surrogate D83D,
        // which is below FF01, so it sorts first. Sorting by UTF-8 bytes would compare EF with F0
        // and give the opposite order.
        QTest::newRow("host payload beyond the BMP")
            << QStringList{"host-payload"} << QByteArray("{\"\xef\xbc\x81\":1,\"\xf0\x9f\x98\x80\":2}")
            << QByteArray("{\"\xf0\x9f\x98\x80\":2,\"\xef\xbc\x81\":1}") << 0;
        QTest::newRow("host payload controls")
            << QStringList{"host-payload"}
            << QByteArray(R"(["/\u00e9\u0001\b\t\n\f\r\u001F",-12,[],{}])")
            << QByteArray("[\"/\xc3\xa9\\u0001\\b\\t\\n\\f\\r\\u001f\",-12,[],{}]") << 0;
        QTest::newRow("host payload of a preview accept")
            << QStringList{"host-payload"} << QByteArray(R"({"requestId":"r1","preview":true})")
            << QByteArray(R"({"preview":true,"requestId":"r1"})") << 0;
        // The blank inside the braces is gone before hashing, so the hash is that of the two bytes
        // {}.
        QTest::newRow("host payload hash of a poll")
            << QStringList{"host-payload-hash"} << QByteArray("{ }")
            << QByteArray("44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a") << 0;
        QTest::newRow("host payload hash of a preview accept")
            << QStringList{"host-payload-hash"} << QByteArray(R"({"requestId":"r1","preview":true})")
            << QByteArray("83d42d8cef91c3d1e298e2e8bf6ee91930701f9297e4c3b34b97c59383a1928c") << 0;
        // Host payloads refuse the fraction that canon accepts. The exit code is 2, so vectors()
        // expects no standard output at all.
        QTest::newRow("host payload refuses a fraction")
            << QStringList{"host-payload"} << QByteArray(R"({"a":1.5})") << QByteArray() << 2;
        // The first four numbers are left, top, right and bottom of the display, the next four
        // those of the whole desktop. Half of 1920 to 3840 is pixel 2880. The last two results
        // address the pixel's centre on a scale of 65536: (2880 * 65536 + 32768) / 3840 is 49160
        // after rounding down.
        QTest::newRow("pointer-map middle")
            << QStringList{"pointer-map", "1920", "0", "3840", "1080", "0", "0", "3840", "1080",
                           "0.5", "0.5"}
            << QByteArray() << QByteArray("2880 540 49160 32798") << 0;
        // A position of exactly 1 must stay on the display: it gives pixel 3839, not 3840, which
        // would lie outside the right edge.
        QTest::newRow("pointer-map last pixel")
            << QStringList{"pointer-map", "1920", "0", "3840", "1080", "0", "0", "3840", "1080",
                           "1", "1"}
            << QByteArray() << QByteArray("3839 1079 65527 65505") << 0;
    }
    void vectors() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, output);
        QFETCH(int, exitCode);
        QProcess tool;
        // ZORV_PROTO must be a macro that expands to a string literal, because QStringLiteral
        // accepts nothing else.
        tool.start(QStringLiteral(ZORV_PROTO), args);
        QVERIFY(tool.waitForStarted());
        tool.write(input);
        // Closing the channel sends end of file once the written bytes are out. Without it a
        // command that reads all its input would wait until the time limit below.
        tool.closeWriteChannel();
        QVERIFY(tool.waitForFinished(20000));
        // A crash must be ruled out first, since exitCode() is meaningful only after a normal
        // exit.
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        // The output is compared before the exit code, so a failing row shows the tool's own
        // message. For exit code 2 the row's output column is ignored and nothing may be printed.
        QCOMPARE(tool.readAllStandardOutput(), exitCode == 2 ? QByteArray() : output + "\n");
        QCOMPARE(tool.exitCode(), exitCode);
    }

    // The workspace pages' filters and the history query, in a zone with daylight-saving time:
    // the range of one spring-change day is 23 hours of local midnights.
    void pageVectors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("output");
        // Arabic-Indic digits become ASCII ones and typed spaces stay. In the next row hyphens are
        // dropped without putting spaces in their place.
        QTest::newRow("arabic-indic code") << QStringList{"home-code", QStringLiteral("١٢٣ ٤٥٦ ٧٨٩")}
                                           << QByteArray("123 456 789");
        QTest::newRow("pasted with hyphens") << QStringList{"home-code", "123-456-789"} << QByteArray("123456789");
        // Spaces go first and the cut comes after: 12 34 5678 becomes 12345678, then 123456.
        // Cutting first would leave only four digits.
        QTest::newRow("passcode keeps six digits") << QStringList{"home-passcode", "12 34 5678"} << QByteArray("123456");
        // The outer blanks are trimmed, the inner one becomes a plus sign, and the typed plus
        // becomes %2B so that the two stay distinct.
        QTest::newRow("search trimmed and encoded")
            << QStringList{"history-query", R"({"mode":"sessions","search":"  a+b c ","status":"closed","cursor":"c1"})"}
            << QByteArray("/api/sessions?limit=30&search=a%2Bb+c&status=closed&cursor=c1");
        QTest::newRow("spaces send no search")
            << QStringList{"history-query", R"({"mode":"audit","search":"  ","status":"active"})"}
            << QByteArray("/api/audit?limit=30");
        // from is local midnight at UTC+1, 23:00Z on the 30th. until is the next local midnight at
        // UTC+2, 22:00Z on the 31st. The difference is 82800000 ms, so adding a fixed 24 hours to
        // from would overshoot by an hour.
        QTest::newRow("spring change day")
            << QStringList{"history-query", R"({"mode":"sessions","from":"2024-03-31","to":"2024-03-31"})"}
            << QByteArray("/api/sessions?limit=30&from=1711839600000&until=1711922400000");
    }
    void pageVectors() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, output);
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The zone is set on a copy of the environment and reaches only the child, so the expected
        // midnights do not depend on the machine's own zone.
        env.insert("TZ", "Europe/Berlin");
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral(ZORV_PROTO), args);
        QVERIFY(tool.waitForFinished(20000));
        QCOMPARE(tool.readAllStandardOutput(), output + "\n");
        QCOMPARE(tool.exitCode(), 0);
    }

    // The raw envelope alone: the time and the key are the tool's own, so only the stable
    // members are compared.
    void receiptOfABareEnvelope() {
        QProcess tool;
        tool.start(QStringLiteral(ZORV_PROTO), {"receipt"});
        QVERIFY(tool.waitForStarted());
        // The array contains an object with an actionId, but an array is not an envelope. The
        // receipt must therefore say "invalid" and not pick up "a".
        tool.write(R"([{"actionId":"a"}])");
        tool.closeWriteChannel();
        QVERIFY(tool.waitForFinished(20000));
        QCOMPARE(tool.exitCode(), 0);
        const auto r = nlohmann::ordered_json::parse(tool.readAllStandardOutput().toStdString());
        QCOMPARE(r.size(), std::size_t(23));
        QCOMPARE(r["actionId"], "invalid");
        QCOMPARE(r["executionStatus"], "rejected");
        QCOMPARE(r["nativeErrorCode"], "INVALID");
        // This is the digest of the non-object row in vectors_data(), reached with another key and
        // another envelope, so neither of them enters the fallback digest.
        QCOMPARE(r["argumentDigest"],
                 "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
    }

    void usageErrors() {
        // The cases are no command, an unknown command, a missing nonce, and two arguments where
        // code takes five. Standard input is left open, so the tool must reject these without
        // reading to its end.
        for (const QStringList& args : {QStringList{}, QStringList{"nope"}, QStringList{"commit"},
                                        QStringList{"code", "a", "b"}}) {
            QProcess tool;
            tool.start(QStringLiteral(ZORV_PROTO), args);
            QVERIFY(tool.waitForFinished(20000));
            QCOMPARE(tool.exitCode(), 2);
            QVERIFY(tool.readAllStandardOutput().isEmpty());
        }
    }
};

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc output
// is included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestProtoTool)
#include "tst_proto_tool.moc"
