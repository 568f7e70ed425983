// SessionPlatform against a scripted program: the PNG check, what each call sends, and how every
// answer is reduced to well-formed items, with the fallbacks for a missing method.
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QtTest>

#include "app/host_channel.h"
#include "app/native.h"
#include "app/session_platform.h"
#include "common/codec.h"
#include "common/messenger.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"
#include "tests/support/scripted_host.h"

using zorv::HostChannel;
using zorv::NativeHost;
using zorv::SessionPlatform;
using zorv::codec::Bytes;
using zorv::codec::Value;
using zorv::test::awaitTask;
using zorv::test::FakeHostProgram;
using Answer = FakeHostProgram::Answer;

// The data tables below keep these types in QVariant, which addColumn and QFETCH rely on. Each
// declaration has to stand at global scope and before the first use of its type as a column.
Q_DECLARE_METATYPE(Answer)
Q_DECLARE_METATYPE(Value)
Q_DECLARE_METATYPE(Bytes)

namespace {

// Puts a scripted channel into the process-wide NativeHost for the lifetime of one test. The
// destructor body runs before the base class is torn down, so NativeHost lets go of the pointer
// while the channel still exists. Keep one Rig alive at a time: destroying a second one would also
// unhook the first.
struct Rig : zorv::test::ScriptedHost {
    Rig() { NativeHost::setChannel(&channel); }
    ~Rig() { NativeHost::setChannel(nullptr); }
    // The arguments of the only call of `method`, or "no call".
    QString sent(const char* method) {
        const auto calls = program.callsOf(method);
        if (calls.empty())
            return QStringLiteral("no call");
        // Takes the newest call, so a test can call the same method again and check the new
        // arguments, as focusAnswers does. A dumped string would carry quotes, so the bare words
        // "no call" can't be mistaken for real arguments.
        return QString::fromStdString(calls.back().arguments.dump());
    }
};

// A PNG header of `size` bytes: signature, IHDR of length 13 with the given size, zero padding.
Bytes pngHeader(std::uint32_t width, std::uint32_t height, std::size_t size = 64) {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // Both sizes go in with the high byte first, as PNG stores them: 4097 is 0x1001 and becomes 00
    // 00 10 01.
    for (const std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    // Here b holds 24 bytes: 16 fixed ones and two sizes of 4. A larger size is padded with zeros;
    // a size below 24 would be cut down by the second resize. What follows the height, including
    // the checksum, stays zero.
    b.resize(std::max(size, b.size()), 0);
    b.resize(size);
    return b;
}

// Encodes a 3 x 2 image with Qt's own PNG writer, so the tests also see a file with true chunks
// and checksums beside the handmade headers. Copying the signed chars into Bytes keeps their bits,
// so the leading 0x89 survives.
Bytes realPng() {
    QImage image(3, 2, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(png.begin(), png.end());
}

// The bytes must be a binary value, not a list of numbers: the read table has a row where a list
// is refused.
Value pngItem(const Bytes& bytes) {
    return Value{{"format", "image/png"}, {"bytes", Value::binary(Bytes(bytes))}};
}

// Comparing the dumped text checks more than the content: it also fixes the order of the keys and
// tells 1 from true and 5 from "5". A change in the order in which SessionPlatform builds an item
// therefore fails these tests.
QString dump(const Value& v) {
    return QString::fromStdString(v.dump());
}

}  // namespace

// Qt Test runs the private slots and pairs each one with the slot of the same name ending in
// _data, running it once per row. The column names and types given there must match the QFETCH
// lines, or the test fails at run time.
class TestSessionPlatform : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pngCheck_data();
    void pngCheck();
    void readSendsTheKnownFormats_data();
    void readSendsTheKnownFormats();
    void readKeepsOnlyWellFormedAnswers_data();
    void readKeepsOnlyWellFormedAnswers();
    void writeReceipt_data();
    void writeReceipt();
    void missingMethodFallsBackToTheSystemClipboard();
    void capabilities_data();
    void capabilities();
    void pasteAnswers_data();
    void pasteAnswers();
    void menuCopyNeedsItsMetadata();
    void shortcutChecksBeforeCalling();
    void focusAnswers_data();
    void focusAnswers();
    void filesAndTyping();
};

void TestSessionPlatform::pngCheck_data() {
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<bool>("passes");
    // The smallest size that passes is 33: 8 bytes of signature, then 4 of length, 4 of type, 13
    // of data and 4 of checksum. The passing rows have a zero checksum and zero bit depth, so the
    // check doesn't judge those fields.
    QTest::newRow("32 bytes") << pngHeader(1, 1, 32) << false;
    QTest::newRow("33 bytes") << pngHeader(1, 1, 33) << true;
    // 8388608 is 8 x 1024 x 1024, and the limit itself still passes; one byte more doesn't.
    QTest::newRow("8388608 bytes") << pngHeader(1, 1, 8388608) << true;
    QTest::newRow("8388609 bytes") << pngHeader(1, 1, 8388609) << false;
    // The limit is on the number of pixels, not on a side. 4096 x 4096 is exactly 16777216 and
    // passes, 4097 x 4096 is 16781312 and fails, while 16777216 x 1 passes although it is very
    // wide.
    QTest::newRow("4096 x 4096") << pngHeader(4096, 4096) << true;
    QTest::newRow("too wide: 4097 x 4096") << pngHeader(4097, 4096) << false;
    QTest::newRow("16777216 x 1") << pngHeader(16777216, 1) << true;
    QTest::newRow("16777217 x 1") << pngHeader(16777217, 1) << false;
    QTest::newRow("zero width") << pngHeader(0, 10) << false;
    QTest::newRow("zero height") << pngHeader(10, 0) << false;
    // Read as a signed 32-bit number this width would be -2147483647, and a plain "not above the
    // limit" test would let it through. The row makes sure that sizes are taken as unsigned.
    QTest::newRow("top bit width") << pngHeader(0x80000001u, 1) << false;
    // Each of the next three rows spoils one byte of a header that otherwise passes, so only that
    // byte can cause the refusal: index 1 is in the signature, 11 is the low byte of the length
    // 13, and 15 is the last letter of the chunk type.
    Bytes badSignature = pngHeader(1, 1);
    badSignature[1] = 'p';
    QTest::newRow("bad signature") << badSignature << false;
    Bytes badLength = pngHeader(1, 1);
    badLength[11] = 12;
    QTest::newRow("IHDR length 12") << badLength << false;
    Bytes badType = pngHeader(1, 1);
    badType[15] = 'X';
    QTest::newRow("first chunk not IHDR") << badType << false;
    QTest::newRow("empty") << Bytes() << false;
    QTest::newRow("real PNG") << realPng() << true;
}

void TestSessionPlatform::pngCheck() {
    QFETCH(Bytes, bytes);
    QFETCH(bool, passes);
    QCOMPARE(SessionPlatform::isClipboardPng(bytes), passes);
    // The same check guards items on their way in: a refused image is never sent.
    Rig rig;
    // The program would accept anything, so a false result below can only come from the check
    // itself.
    rig.program.script("sessionClipboardWrite", Answer::value(true));
    QCOMPARE(awaitTask(SessionPlatform::writeClipboard(pngItem(bytes))), passes);
    QCOMPARE(rig.program.callsOf("sessionClipboardWrite").size(), std::size_t(passes ? 1 : 0));
}

void TestSessionPlatform::readSendsTheKnownFormats_data() {
    QTest::addColumn<Value>("formats");
    QTest::addColumn<bool>("host");
    QTest::addColumn<qint64>("maxFileBytes");
    QTest::addColumn<bool>("metadataOnly");
    QTest::addColumn<QString>("sent");
    const Value imageText = Value::array({"image/png", "text/plain"});
    // With a file limit and no host flag, the local files format is added by SessionPlatform. It
    // goes in just before text/plain, so the order is image, files, text; the next row shows it at
    // the end when text isn't asked for.
    QTest::newRow("viewer with files")
        << imageText << false << qint64(1000) << false
        << R"({"formats":["image/png","application/x-zorv-local-files","text/plain"],"metadataOnly":false,"maxFileBytes":1000})";
    QTest::newRow("files at the end without text")
        << Value::array({"image/png"}) << false << qint64(1000) << false
        << R"({"formats":["image/png","application/x-zorv-local-files"],"metadataOnly":false,"maxFileBytes":1000})";
    // The host flag keeps the files format out of the list, yet the limit is still sent.
    QTest::newRow("host never asks for files")
        << imageText << true << qint64(1000) << false
        << R"({"formats":["image/png","text/plain"],"metadataOnly":false,"maxFileBytes":1000,"host":true})";
    // The number 5 and the unknown name are skipped without spoiling the rest of the list. A limit
    // of 0 adds no files format and leaves maxFileBytes out of the arguments.
    QTest::newRow("repeats and unknowns dropped")
        << Value::array({"text/plain", "text/html", "text/plain", 5}) << false << qint64(0) << false
        << R"({"formats":["text/plain"],"metadataOnly":false})";
    QTest::newRow("nothing known: no call")
        << Value::array({"text/html"}) << false << qint64(0) << false << "no call";
    QTest::newRow("not a list: no call")
        << Value("text/plain") << false << qint64(0) << false << "no call";
    // An empty list normally stops the call, but a metadata read still goes out, since it asks for
    // no content.
    QTest::newRow("metadata only calls with no formats")
        << Value::array() << false << qint64(0) << true << R"({"formats":[],"metadataOnly":true})";
}

void TestSessionPlatform::readSendsTheKnownFormats() {
    QFETCH(Value, formats);
    QFETCH(bool, host);
    QFETCH(qint64, maxFileBytes);
    QFETCH(bool, metadataOnly);
    QFETCH(QString, sent);
    Rig rig;
    // The answer doesn't matter here, only the arguments that were sent; null is the simplest one
    // to give.
    rig.program.script("sessionClipboardRead", Answer::value(nullptr));
    awaitTask(SessionPlatform::readClipboard(formats, host, maxFileBytes, metadataOnly));
    QCOMPARE(rig.sent("sessionClipboardRead"), sent);
}

void TestSessionPlatform::readKeepsOnlyWellFormedAnswers_data() {
    QTest::addColumn<Value>("formats");
    QTest::addColumn<bool>("metadataOnly");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QString>("result");
    const Value text = Value::array({"text/plain"});
    const Value both = Value::array({"text/plain", "image/png"});
    const Bytes png = realPng();
    // The answer comes in mixed order with an unknown key. The result is rebuilt with format,
    // text, revision and owner in that order, and "extra" is left behind, so nothing from the
    // program passes through unnamed.
    QTest::newRow("text with metadata in order")
        << text << false
        << Answer::value(Value{{"owner", "412"},
                               {"text", "hi"},
                               {"revision", 9},
                               {"format", "text/plain"},
                               {"extra", 1}})
        << R"({"format":"text/plain","text":"hi","revision":9,"owner":"412"})";
    QTest::newRow("text revision as text, empty owner dropped")
        << text << false
        << Answer::value(
               Value{{"format", "text/plain"}, {"text", "hi"}, {"revision", "r1"}, {"owner", ""}})
        << R"({"format":"text/plain","text":"hi","revision":"r1"})";
    // A revision may be a whole number or non-empty text. A bad one costs only itself: the text is
    // still returned.
    QTest::newRow("bad revision dropped")
        << text << false
        << Answer::value(Value{{"format", "text/plain"}, {"text", "hi"}, {"revision", 1.5}})
        << R"({"format":"text/plain","text":"hi"})";
    // Empty text counts as no answer, not as an item with empty text.
    QTest::newRow("empty text") << text << false
                                << Answer::value(Value{{"format", "text/plain"}, {"text", ""}})
                                << "null";
    QTest::newRow("format not asked for")
        << Value::array({"image/png"}) << false
        << Answer::value(Value{{"format", "text/plain"}, {"text", "hi"}}) << "null";
    QTest::newRow("image passes") << both << false << Answer::value(pngItem(png))
                                  << dump(pngItem(png));
    QTest::newRow("image failing the check")
        << both << false << Answer::value(pngItem(pngHeader(4097, 4096))) << "null";
    QTest::newRow("image bytes as a list")
        << both << false
        << Answer::value(Value{{"format", "image/png"}, {"bytes", Value::array({1, 2})}}) << "null";
    QTest::newRow("not a map") << text << false << Answer::value("hi") << "null";
    QTest::newRow("error") << text << false << Answer::error("X", "y") << "null";
    // A metadata read needs neither text nor bytes, and puts revision and owner ahead of format.
    QTest::newRow("metadata only")
        << both << true
        << Answer::value(Value{{"format", "image/png"}, {"owner", "7"}, {"revision", 3}})
        << R"({"revision":3,"owner":"7","format":"image/png"})";
    // Each field fails for its own reason: the format wasn't asked for, the revision is empty and
    // the owner is a number. With nothing left the result is null, not an empty map.
    QTest::newRow("metadata only, nothing usable")
        << text << true
        << Answer::value(Value{{"format", "image/png"}, {"revision", ""}, {"owner", 5}}) << "null";
    // The empty path and the number are skipped, the second "/a" isn't counted, and the list stops
    // at four, so "/e" is left out. The revision is dropped for files. The format is accepted
    // although only text was requested, because the test reads with a file limit of 100.
    QTest::newRow("files: four distinct usable paths")
        << text << false
        << Answer::value(Value{{"format", "application/x-zorv-local-files"},
                               {"paths", Value::array({"", "/a", "/a", 3, "/b", "/c", "/d", "/e"})},
                               {"temporary", true},
                               {"revision", 4}})
        << R"({"format":"application/x-zorv-local-files","paths":["/a","/b","/c","/d"],"temporary":true})";
    QTest::newRow("files: none usable")
        << text << false
        << Answer::value(Value{{"format", "application/x-zorv-local-files"},
                               {"paths", Value::array({"", 1})}})
        << "null";
}

void TestSessionPlatform::readKeepsOnlyWellFormedAnswers() {
    QFETCH(Value, formats);
    QFETCH(bool, metadataOnly);
    QFETCH(Answer, answer);
    QFETCH(QString, result);
    Rig rig;
    rig.program.script("sessionClipboardRead", answer);
    // Files are asked for (and accepted) only with a file limit.
    QCOMPARE(dump(awaitTask(SessionPlatform::readClipboard(formats, false, 100, metadataOnly))),
             result);
}

void TestSessionPlatform::writeReceipt_data() {
    QTest::addColumn<Value>("item");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QString>("receipt");
    QTest::addColumn<QString>("sent");
    // The keys are in the wrong order and there is a revision on purpose: sentText shows that the
    // outgoing item is rebuilt with format first and without the revision.
    const Value text = Value{{"text", "hi"}, {"format", "text/plain"}, {"revision", 3}};
    const QString sentText = R"({"format":"text/plain","text":"hi"})";
    QTest::newRow("true") << text << Answer::value(true) << R"({"ok":true})" << sentText;
    QTest::newRow("false") << text << Answer::value(false) << R"({"ok":false})" << sentText;
    // Zero is a valid revision and must not be treated as a missing one.
    QTest::newRow("map with revision 0")
        << text << Answer::value(Value{{"ok", true}, {"revision", 0}})
        << R"({"ok":true,"revision":0})" << sentText;
    QTest::newRow("map with bad revision")
        << text << Answer::value(Value{{"ok", true}, {"revision", ""}}) << R"({"ok":true})"
        << sentText;
    // Only a true boolean counts as success, so the number 1 gives ok false.
    QTest::newRow("map ok not exactly true")
        << text << Answer::value(Value{{"ok", 1}}) << R"({"ok":false})" << sentText;
    QTest::newRow("error") << text << Answer::error("X", "y") << R"({"ok":false})" << sentText;
    QTest::newRow("for the host") << Value{{"format", "text/plain"}, {"text", "hi"}, {"host", true}}
                                  << Answer::value(true) << R"({"ok":true})"
                                  << R"({"format":"text/plain","text":"hi","host":true})";
    // A host flag that isn't exactly true is left out, and the item is still sent as an ordinary
    // one.
    QTest::newRow("host flag not exactly true")
        << Value{{"format", "text/plain"}, {"text", "hi"}, {"host", "yes"}} << Answer::value(true)
        << R"({"ok":true})" << sentText;
    QTest::newRow("invalid item: no call") << Value{{"format", "text/html"}, {"text", "hi"}}
                                           << Answer::value(true) << R"({"ok":false})"
                                           << "no call";
}

void TestSessionPlatform::writeReceipt() {
    QFETCH(Value, item);
    QFETCH(Answer, answer);
    QFETCH(QString, receipt);
    QFETCH(QString, sent);
    Rig rig;
    rig.program.script("sessionClipboardWrite", answer);
    QCOMPARE(dump(awaitTask(SessionPlatform::writeClipboardReceipt(item))), receipt);
    QCOMPARE(rig.sent("sessionClipboardWrite"), sent);
}

// An older program without the session desktop: plain text goes through the system clipboard,
// everything else reads as no answer.
void TestSessionPlatform::missingMethodFallsBackToTheSystemClipboard() {
    // No method is scripted, which stands for a program that lacks it. The system clipboard is
    // shared by the whole process, so the steps below depend on their order.
    Rig rig;
    QGuiApplication::clipboard()->setText(QStringLiteral("from the system"));
    const Value text = Value::array({"image/png", "text/plain"});
    QCOMPARE(dump(awaitTask(SessionPlatform::readClipboard(text))),
             QStringLiteral(R"({"format":"text/plain","text":"from the system"})"));
    // The fallback covers only an ordinary read that asks for text/plain. A read for the host, one
    // for images alone and one for metadata give null even though the clipboard holds text.
    QCOMPARE(dump(awaitTask(SessionPlatform::readClipboard(text, true))), QStringLiteral("null"));
    QCOMPARE(dump(awaitTask(SessionPlatform::readClipboard(Value::array({"image/png"})))),
             QStringLiteral("null"));
    QCOMPARE(dump(awaitTask(SessionPlatform::readClipboard(text, false, 0, true))),
             QStringLiteral("null"));

    QVERIFY(awaitTask(
        SessionPlatform::writeClipboard(Value{{"format", "text/plain"}, {"text", "written"}})));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("written"));
    // Neither refused write may touch the system clipboard. The text check after them would show
    // it, since "written" must still be there.
    QVERIFY(!awaitTask(SessionPlatform::writeClipboard(
        Value{{"format", "text/plain"}, {"text", "for host"}, {"host", true}})));
    QVERIFY(!awaitTask(SessionPlatform::writeClipboard(pngItem(realPng()))));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("written"));

    // An empty clipboard reads as null, as empty text from the program does.
    QGuiApplication::clipboard()->clear();
    QCOMPARE(dump(awaitTask(SessionPlatform::readClipboard(text))), QStringLiteral("null"));
}

void TestSessionPlatform::capabilities_data() {
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QString>("result");
    // The shared part has no braces, so that each row can add its own ending. Flags the program
    // doesn't report are still present as false, so a caller can read any of them without checking
    // for the key.
    const QString flagsOff =
        R"("horizontalScroll":false,"scrollTarget":false,"editableFocus":false,"guardedTyping":false,"clipboardRevision":false,"clipboardOwner":false,"clipboardGuardedKeys":false,"clipboardSelection":false,"clipboardPasteWithWrite":false,"clipboardMenuCopy":false,"clipboardFiles":false)";
    // A missing method still offers text, in line with the fallback to the system clipboard. An
    // error or a null answer offers nothing, so these cases must stay apart.
    QTest::newRow("missing: the system clipboard's text")
        << Answer::notImplemented()
        << "{" + flagsOff +
               R"(,"clipboardAdapter":false,"clipboardRead":["text/plain"],"clipboardWrite":["text/plain"]})";
    QTest::newRow("error: nothing")
        << Answer::error("X", "y")
        << "{" + flagsOff + R"(,"clipboardAdapter":false,"clipboardRead":[],"clipboardWrite":[]})";
    QTest::newRow("null: nothing")
        << Answer::value(nullptr)
        << "{" + flagsOff + R"(,"clipboardAdapter":false,"clipboardRead":[],"clipboardWrite":[]})";
    // The values 1 and "true" don't switch a flag on. The repeated and unknown formats are
    // dropped, and a plain string in place of a list gives an empty list. clipboardAdapter becomes
    // true because a map arrived; the answer itself has no such key.
    QTest::newRow("map: exact true only, known formats only")
        << Answer::value(Value{{"clipboardMenuCopy", true},
                               {"horizontalScroll", true},
                               {"editableFocus", 1},
                               {"clipboardOwner", "true"},
                               {"clipboardRead", Value::array({"image/png", "x", "image/png"})},
                               {"clipboardWrite", "text/plain"}})
        << R"({"horizontalScroll":true,"scrollTarget":false,"editableFocus":false,"guardedTyping":false,"clipboardRevision":false,"clipboardOwner":false,"clipboardGuardedKeys":false,"clipboardSelection":false,"clipboardPasteWithWrite":false,"clipboardMenuCopy":true,"clipboardFiles":false,"clipboardAdapter":true,"clipboardRead":["image/png"],"clipboardWrite":[]})";
}

void TestSessionPlatform::capabilities() {
    QFETCH(Answer, answer);
    QFETCH(QString, result);
    Rig rig;
    rig.program.script("sessionCapabilities", answer);
    QCOMPARE(dump(awaitTask(SessionPlatform::capabilities())), result);
    // The call carries no arguments, which dump as null. That differs from "no call", so this also
    // proves the program was asked.
    QCOMPARE(rig.sent("sessionCapabilities"), QStringLiteral("null"));
}

void TestSessionPlatform::pasteAnswers_data() {
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QString>("result");
    // These words come back unchanged. The match is exact, so "Pasted" with a capital falls to
    // "unavailable" like an error does.
    for (const char* word : {"pasted", "staged", "targetChanged", "busy"})
        QTest::newRow(word) << Answer::value(word) << QString::fromUtf8(word);
    QTest::newRow("other word") << Answer::value("Pasted") << "unavailable";
    QTest::newRow("null") << Answer::value(nullptr) << "unavailable";
    QTest::newRow("missing") << Answer::notImplemented() << "unavailable";
    QTest::newRow("error") << Answer::error("X", "y") << "unavailable";
}

void TestSessionPlatform::pasteAnswers() {
    QFETCH(Answer, answer);
    QFETCH(QString, result);
    Rig rig;
    rig.program.script("sessionClipboardPaste", answer);
    const Value item = Value{{"format", "text/plain"}, {"text", "hi"}, {"owner", "1"}};
    QCOMPARE(QString::fromStdString(awaitTask(SessionPlatform::pasteClipboardAt(item, "t1"))),
             result);
    // The owner is left out of what is sent, and the target is added to the item.
    QCOMPARE(rig.sent("sessionClipboardPaste"),
             QStringLiteral(R"({"format":"text/plain","text":"hi","target":"t1"})"));
    QCOMPARE(QString::fromStdString(awaitTask(
                 SessionPlatform::pasteClipboardAt(Value{{"format", "text/plain"}}, "t"))),
             QStringLiteral("unavailable"));
    // The item without text was refused before sending, so the count still stands at the one call
    // made above.
    QCOMPARE(rig.program.callsOf("sessionClipboardPaste").size(), std::size_t{1});
}

void TestSessionPlatform::menuCopyNeedsItsMetadata() {
    Rig rig;
    const Value full = Value{
        {"format", "text/plain"}, {"text", "hi"}, {"target", "t"}, {"owner", "9"}, {"revision", 5}};
    rig.program.scriptOnce("sessionClipboardMenuCopy", Answer::value(full));
    QCOMPARE(dump(awaitTask(
                 SessionPlatform::readMenuClipboard(3, Value::array({"text/plain", "text/html"})))),
             QStringLiteral(
                 R"({"format":"text/plain","text":"hi","revision":5,"owner":"9","target":"t"})"));
    QCOMPARE(rig.sent("sessionClipboardMenuCopy"),
             QStringLiteral(R"({"click":3,"formats":["text/plain"]})"));
    // In an ordinary read these fields are optional, but a menu copy that lacks one of them is
    // refused as a whole. Each round removes one key from a fresh copy of the full answer, and a
    // failure names that key.
    for (const char* drop : {"target", "owner", "revision"}) {
        Value partial = full;
        partial.erase(drop);
        rig.program.scriptOnce("sessionClipboardMenuCopy", Answer::value(partial));
        QVERIFY2(awaitTask(SessionPlatform::readMenuClipboard(3, Value::array({"text/plain"})))
                     .is_null(),
                 drop);
    }
    rig.program.scriptOnce("sessionClipboardMenuCopy", Answer::value(full));
    QVERIFY(
        awaitTask(SessionPlatform::readMenuClipboard(3, Value::array({"image/png"}))).is_null());
}

void TestSessionPlatform::shortcutChecksBeforeCalling() {
    Rig rig;
    // The program would answer true, so the refusals below come from the checks made before the
    // call: an unknown operation, an empty revision, a fractional revision and an empty target.
    // The empty call list has to be checked before the valid call is made.
    rig.program.script("sessionClipboardShortcut", Answer::value(true));
    QVERIFY(!awaitTask(SessionPlatform::clipboardShortcut("cut", 4, "t")));
    QVERIFY(!awaitTask(SessionPlatform::clipboardShortcut("copy", "", "t")));
    QVERIFY(!awaitTask(SessionPlatform::clipboardShortcut("copy", 1.5, "t")));
    QVERIFY(!awaitTask(SessionPlatform::clipboardShortcut("paste", 4, "")));
    QVERIFY(rig.program.callsOf("sessionClipboardShortcut").empty());
    QVERIFY(awaitTask(SessionPlatform::clipboardShortcut("paste", "r7", "t")));
    QCOMPARE(rig.sent("sessionClipboardShortcut"),
             QStringLiteral(R"({"operation":"paste","target":"t","revision":"r7"})"));
    // The number 1 isn't a true boolean, so the valid call still reports failure.
    rig.program.script("sessionClipboardShortcut", Answer::value(1));
    QVERIFY(!awaitTask(SessionPlatform::clipboardShortcut("copy", 4, "t")));
}

void TestSessionPlatform::focusAnswers_data() {
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QString>("result");
    // Bounds are fractions of a whole, and touching the edge is allowed: y 0 plus height 1 is
    // exactly 1.
    QTest::newRow("full")
        << Answer::value(
               Value{{"typingBound", true},
                     {"kind", "editable"},
                     {"app", "notepad"},
                     {"target", "e1"},
                     {"bounds", Value{{"x", 0.25}, {"y", 0}, {"width", 0.5}, {"height", 1}}}})
        << R"({"target":"e1","kind":"editable","app":"notepad","typingBound":true,"bounds":{"x":0.25,"y":0,"width":0.5,"height":1}})";
    // 0.5 plus 0.6 is 1.1, past the edge, so the bounds go but the target stays. An unlisted kind
    // turns into "unknown", a missing typingBound into false, and a missing app is simply left
    // out.
    QTest::newRow("bounds past the edge dropped, rest kept")
        << Answer::value(
               Value{{"target", "e1"},
                     {"kind", "password"},
                     {"bounds", Value{{"x", 0.5}, {"y", 0}, {"width", 0.6}, {"height", 0.2}}}})
        << R"({"target":"e1","kind":"unknown","typingBound":false})";
    QTest::newRow("zero width bounds dropped")
        << Answer::value(
               Value{{"target", "e1"},
                     {"kind", "other"},
                     {"typingBound", 1},
                     {"bounds", Value{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0.2}}}})
        << R"({"target":"e1","kind":"other","typingBound":false})";
    QTest::newRow("empty target") << Answer::value(Value{{"target", ""}}) << "null";
    QTest::newRow("not a map") << Answer::value("e1") << "null";
    QTest::newRow("missing") << Answer::notImplemented() << "null";
}

void TestSessionPlatform::focusAnswers() {
    QFETCH(Answer, answer);
    QFETCH(QString, result);
    Rig rig;
    rig.program.script("sessionFocus", answer);
    QCOMPARE(dump(awaitTask(SessionPlatform::focus())), result);
    QCOMPARE(rig.sent("sessionFocus"), QStringLiteral("null"));
    // The second call gives a token and a target, which then appear as arguments; without them the
    // call is sent bare.
    awaitTask(SessionPlatform::focus(7, std::string("t")));
    QCOMPARE(rig.sent("sessionFocus"), QStringLiteral(R"({"typingToken":7,"typingTarget":"t"})"));
}

void TestSessionPlatform::filesAndTyping() {
    Rig rig;
    // A limit of 0 ends the read before the program is asked, and the result is empty.
    QVERIFY(!awaitTask(SessionPlatform::readClipboardFiles(0)));
    QVERIFY(rig.program.callsOf("sessionClipboardRead").empty());
    rig.program.script("sessionClipboardRead",
                       Answer::value(Value{{"format", "application/x-zorv-local-files"},
                                           {"paths", Value::array({"/a", "/a", "/b"})}}));
    const auto files = awaitTask(SessionPlatform::readClipboardFiles(10));
    QVERIFY(files);
    QCOMPARE(files->paths, (std::vector<std::string>{"/a", "/b"}));
    // The answer has no temporary key, and that reads as false.
    QVERIFY(!files->temporary);
    // This request asks for files alone and has no metadataOnly key, unlike the one readClipboard
    // sends.
    QCOMPARE(rig.sent("sessionClipboardRead"),
             QStringLiteral(R"({"formats":["application/x-zorv-local-files"],"maxFileBytes":10})"));

    rig.program.script("sessionClipboardWrite", Answer::value(Value{{"ok", true}}));
    QVERIFY(!awaitTask(SessionPlatform::writeClipboardFile("")));
    QVERIFY(rig.program.callsOf("sessionClipboardWrite").empty());
    QVERIFY(awaitTask(SessionPlatform::writeClipboardFile("/tmp/x")));
    QCOMPARE(rig.sent("sessionClipboardWrite"),
             QStringLiteral(R"({"format":"application/x-zorv-local-files","paths":["/tmp/x"]})"));

    rig.program.script("sessionTypingInput", Answer::value(true));
    // A given key is sent as a chord with a list of one; without a key the text is sent instead.
    // The scripted answer serves both calls.
    QVERIFY(awaitTask(SessionPlatform::injectTyping(5, std::string("Enter"), "")));
    QCOMPARE(rig.sent("sessionTypingInput"),
             QStringLiteral(R"({"token":5,"action":"chord","keys":["Enter"]})"));
    QVERIFY(awaitTask(SessionPlatform::injectTyping(5, std::nullopt, "abc")));
    QCOMPARE(rig.sent("sessionTypingInput"),
             QStringLiteral(R"({"token":5,"action":"text","text":"abc"})"));
    // The text "true" is not the boolean, so the token doesn't count as current.
    rig.program.script("sessionTypingCurrent", Answer::value("true"));
    QVERIFY(!awaitTask(SessionPlatform::typingCurrent(5)));
}

// The generated main creates the application object that the clipboard needs. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestSessionPlatform)
#include "tst_session_platform.moc"
