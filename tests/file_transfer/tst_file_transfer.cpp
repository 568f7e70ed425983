// The file engines over an in-memory port pair, the stores on a real disk, and file names.
#include <QtTest>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/file_store_native.h"
#include "app/file_transfer.h"
#include "tests/file_transfer/memory_port.h"
#include "tests/support/event_loop.h"

using namespace zorv;
using zorv::test::awaitTask;
using zorv::test::MemoryPort;
using zorv::test::TaskProbe;

namespace {

// The fixed default seed makes equal sizes give equal bytes, which receiverRefusesBadEndings
// needs: its data function and its body build the same 1000 bytes separately. The array starts
// uninitialized because the loop writes every byte.
QByteArray randomBytes(qsizetype size, quint32 seed = 7) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() & 0xFF);
    return bytes;
}

// Reference digest as 64 lower-case hex digits, the form in which the engines exchange and report
// it.
std::string sha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// Yields a byte list in chunks of a fixed size that is not a multiple of the slice size.
class ChunkedBytes : public ChunkStream {
public:
    // The chunk size must be above zero, or next() would hand out empty parts without ever
    // reaching the end.
    ChunkedBytes(QByteArray bytes, qsizetype chunk) : _bytes(std::move(bytes)), _chunk(chunk) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        // The end is an empty optional, not an empty array, so an empty source ends on its first
        // call. With 250,000 bytes and chunks of 100,000, the parts are 100,000, 100,000 and
        // 50,000.
        if (_offset >= _bytes.size())
            co_return std::nullopt;
        QByteArray part = _bytes.mid(_offset, _chunk);
        _offset += part.size();
        co_return part;
    }
    // Only records the call; next() would still go on yielding.
    void cancel() override { cancelled = true; }
    bool cancelled = false;

private:
    QByteArray _bytes;
    qsizetype _chunk;
    qsizetype _offset = 0;
};

// A negative claimed size means the true one. Any other value is announced as it stands, which
// lets a test offer a file whose source is longer or shorter than promised.
OutgoingFile fileOf(const QByteArray& bytes, std::int64_t claimedSize = -1,
                    qsizetype chunk = 100'000) {
    OutgoingFile file;
    file.name = "data.bin";
    file.size = claimedSize < 0 ? bytes.size() : claimedSize;
    // Captures the bytes by value, since callers may pass a temporary that is gone by the time the
    // file is opened. Each open builds a new stream that starts at offset 0.
    file.open = [bytes, chunk]() -> std::unique_ptr<ChunkStream> {
        return std::make_unique<ChunkedBytes>(bytes, chunk);
    };
    return file;
}

struct Outcome {
    std::int64_t written = 0;
    std::optional<std::string> verified;
    bool stored = false;
    std::optional<std::string> failed;
    // A matching digest alone does not end a receive: the file must still be stored, and that can
    // come later.
    bool decided() const { return stored || failed.has_value(); }
};

// The callbacks keep a reference to the outcome, so it must outlive the receiver. The tests
// declare it first for that reason.
FileReceiver::Callbacks record(Outcome& outcome, std::function<void()> onWritten = {}) {
    FileReceiver::Callbacks c;
    // The reported number is the running total, so it replaces the old value instead of being
    // added to it. The extra hook runs after the total is recorded and may be empty.
    c.onWritten = [&outcome, onWritten](std::int64_t n) {
        outcome.written = n;
        if (onWritten)
            onWritten();
    };
    c.onVerified = [&outcome](const std::string& d) { outcome.verified = d; };
    c.onStored = [&outcome] { outcome.stored = true; };
    c.onFailed = [&outcome](const std::string& r) { outcome.failed = r; };
    return c;
}

}  // namespace

// Most tests join a FileSender and a FileReceiver through a pair of memory ports; others play one
// of the two by hand to control the exact messages. Data travels as binary messages, while
// acknowledgements and the final digest travel as JSON texts. The tests share one temporary
// folder, so each uses file names of its own.
class FileTransferTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function and data row, so a missing folder fails them at once and not
    // at some later file call.
    void init() { QVERIFY(dir.isValid()); }

    void transfersArriveIntact_data() {
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("empty") << qsizetype(0);
        QTest::newRow("one byte") << qsizetype(1);
        QTest::newRow("exactly the window") << qsizetype(8 * 1024 * 1024);
        QTest::newRow("window plus one") << qsizetype(8 * 1024 * 1024 + 1);
        QTest::newRow("50 MB") << qsizetype(50'000'000);
    }
    void transfersArriveIntact() {
        QFETCH(qsizetype, size);
        const QByteArray data = randomBytes(size);
        const std::string finalPath =
            dir.filePath(QString("received-%1.bin").arg(size)).toStdString();
        const std::string partPath = finalPath + ".zorvpart";
        // Opening the store already creates the part file, before a byte has arrived.
        auto sink = DiskIncoming::openFor(finalPath, size);
        QVERIFY(QFile::exists(QString::fromStdString(partPath)));

        auto [senderPort, receiverPort] = MemoryPort::pair();
        Outcome outcome;
        // An empty file brings no bytes to report on, so its check counts as met from the start.
        // For other sizes each report overwrites the flag, and the last one decides.
        bool partSeenAlone = size == 0;
        FileReceiver receiver(size, sink, receiverPort, record(outcome, [&] {
                                  partSeenAlone = QFile::exists(QString::fromStdString(partPath)) &&
                                                  !QFile::exists(QString::fromStdString(finalPath));
                              }));
        std::int64_t lastAcked = 0;
        // Keeps the latest acknowledged total, which is compared at the end with the last
        // acknowledgement the receiver sent.
        FileSender sender(fileOf(data), senderPort, [&](std::int64_t n) { lastAcked = n; });
        const std::string digest = awaitTask(sender.run(), 60000);
        QCOMPARE(digest, sha256Hex(data));
        // The sender can finish before the receiver has checked and stored the file, so its end is
        // awaited separately.
        QTRY_VERIFY_WITH_TIMEOUT(outcome.decided(), 60000);
        // Gives callbacks still in the queue a chance to run, so that a late failure is seen by
        // the next check.
        zorv::test::drainEvents();
        QVERIFY2(!outcome.failed, outcome.failed.value_or("").c_str());
        QCOMPARE(outcome.verified.value_or(""), digest);
        QVERIFY(partSeenAlone);
        QVERIFY(!QFile::exists(QString::fromStdString(partPath)));
        QFile result(QString::fromStdString(finalPath));
        QVERIFY(result.open(QIODevice::ReadOnly));
        QCOMPARE(sha256Hex(result.readAll()), digest);
        QCOMPARE(sink->savedPath().value_or(""), finalPath);
        QVERIFY(senderPort->maxBinaryMessage <= 65536);
        // The message count below rounds the last chunk up to whole slices. For 8,388,608 bytes
        // there are 83 full chunks and 88,608 bytes left, which gives 83 * 2 + 2 = 168 messages.
        // 50,000,000 bytes divide evenly into 500 chunks and give 1000, and an empty file gives 0.
        QCOMPARE(senderPort->sentBinaryBytes, std::int64_t(size));
        // Each 100000-byte chunk of the source travels as two slices.
        QCOMPARE(senderPort->sentBinaryMessages,
                 int(size / 100'000 * 2 + (size % 100'000 + 65535) / 65536));
        // {"ack":0} first, then one acknowledgement each time the written count grew by a
        // MiB, none at the end for a smaller remainder.
        const auto& acks = receiverPort->sentTexts;
        QCOMPARE(acks.front(), std::string("{\"ack\":0}"));
        std::int64_t previous = 0;
        for (std::size_t i = 1; i < acks.size(); ++i) {
            // The number starts after the 7 characters of {"ack": and stoll stops at the closing
            // brace. The next line rebuilds the whole text, so anything else in it would show.
            const std::int64_t n = std::stoll(acks[i].substr(7));
            QCOMPARE(acks[i], "{\"ack\":" + std::to_string(n) + "}");
            // The total grows by at most one slice of 65,536 bytes at a time, so a step can pass
            // the MiB by less than a slice. With slices of 65,536 and 34,464 bytes in turn, the
            // total first passes 1,048,576 at 1,065,536.
            QVERIFY(n - previous >= 1024 * 1024 && n - previous < 1024 * 1024 + 65536);
            previous = n;
        }
        // A full MiB left over here would mean that an acknowledgement is missing.
        QVERIFY(std::int64_t(size) - previous < 1024 * 1024);
        QCOMPARE(lastAcked, previous);
    }

    // The window lets exactly 8 MiB go unacknowledged; the next byte waits for an ack.
    void windowHoldsEightMiB() {
        const QByteArray data = randomBytes(8 * 1024 * 1024 + 1);
        auto [senderPort, peer] = MemoryPort::pair();
        std::int64_t binary = 0;
        std::vector<std::string> texts;
        // The test plays the receiver: it counts the bytes and answers only when it chooses to.
        peer->onBinary = [&](const QByteArray& b) { binary += b.size(); };
        peer->onText = [&](const std::string& t) { texts.push_back(t); };
        // Chunks of 3 MiB put the edge of the window inside the third one, so the sender has to
        // pause in the middle of a chunk and not just between two reads.
        FileSender sender(fileOf(data, -1, 3 * 1024 * 1024), senderPort, {});
        TaskProbe<std::string> run(sender.run());
        peer->sendText("{\"ack\":0}");
        QTRY_COMPARE(binary, std::int64_t(8 * 1024 * 1024));
        zorv::test::drainEvents();
        // The count is checked again after the queue has run, which shows that the sender stopped
        // at 8 MiB and was not just passing through it.
        QVERIFY(!run.done());
        QCOMPARE(binary, std::int64_t(8 * 1024 * 1024));
        // Out of range or malformed acknowledgements change nothing.
        for (const char* t :
             {"{\"ack\":9999999999}", "{\"ack\":-1}", "{\"ack\":\"1\"}", "ack", "{\"ack\":1.5}"})
            peer->sendText(t);
        zorv::test::drainEvents();
        QVERIFY(!run.done());
        QCOMPARE(sender.acked(), std::int64_t(0));
        // One acknowledged byte is enough: 8,388,609 - 1 = 8,388,608 bytes are then outstanding,
        // which still fits the window.
        peer->sendText("{\"ack\":1}");
        QTRY_VERIFY(run.done());
        QVERIFY(!run.failed());
        // Retried because the last message may reach the peer after the sender's task has ended.
        QTRY_COMPARE(binary, std::int64_t(data.size()));
        QTRY_COMPARE(int(texts.size()), 1);
        QCOMPARE(texts.front(), "{\"done\":\"" + sha256Hex(data) + "\"}");
    }

    void receiverRefusesBadEndings_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("done");
        QTest::addColumn<int>("extra");
        // The digest of all 1000 bytes. In the last row it matches the first 1000 of the 1001
        // bytes sent, so a receiver that merely dropped the surplus would wrongly accept the file.
        const QString right = QString::fromStdString(sha256Hex(randomBytes(1000)));
        QTest::newRow("wrong digest") << 1000 << QString(64, QChar('0')) << 0;
        QTest::newRow("done before the last byte") << 999 << right << 0;
        QTest::newRow("more bytes than offered") << 1000 << right << 1;
    }
    void receiverRefusesBadEndings() {
        QFETCH(int, bytes);
        QFETCH(QString, done);
        QFETCH(int, extra);
        // Must be the same bytes the data function hashed, which holds because both use the
        // default seed.
        const QByteArray data = randomBytes(1000);
        auto sink = std::make_shared<MemoryIncoming>();
        auto [peer, port] = MemoryPort::pair();
        Outcome outcome;
        FileReceiver receiver(1000, sink, port, record(outcome));
        // The receiver announces itself with a zero acknowledgement; the test waits for it before
        // sending anything.
        QTRY_COMPARE(int(port->sentTexts.size()), 1);
        QCOMPARE(port->sentTexts.front(), "{\"ack\":0}");
        awaitTask(peer->sendBinary(data.left(bytes)));
        if (extra > 0)
            awaitTask(peer->sendBinary(QByteArray(extra, 'x')));
        // In the first row the ending after this one carries the right digest, so a receiver that
        // still listened would change its verdict.
        peer->sendText("{\"done\":\"" + done.toStdString() + "\"}");
        // A second ending is ignored.
        peer->sendText("{\"done\":\"" + sha256Hex(data) + "\"}");
        QTRY_VERIFY(outcome.decided());
        zorv::test::drainEvents();
        QCOMPARE(outcome.failed.value_or(""), std::string("integrity"));
        // A refused file must neither be reported as verified nor become readable in the sink.
        QVERIFY(!outcome.verified);
        QVERIFY(!sink->bytes());
    }

    // A channel that closes in the middle ends both sides without a hang.
    void earlyCloseEndsTheTransfer() {
        const QByteArray data = randomBytes(3 * 1024 * 1024);
        auto [senderPort, receiverPort] = MemoryPort::pair();
        auto sink = std::make_shared<MemoryIncoming>();
        Outcome outcome;
        std::shared_ptr<MemoryPort> rp = receiverPort;
        // The first report of written bytes closes the receiver's port, so the close falls while
        // the sender still has data to send.
        FileReceiver receiver(data.size(), sink, receiverPort,
                              record(outcome, [rp] { rp->close(); }));
        FileSender sender(fileOf(data, -1, 65536), senderPort, {});
        bool senderHeard = false;
        // Set before the run starts, so the close cannot come ahead of it.
        senderPort->onClosed = [&] { senderHeard = true; };
        TaskProbe<std::string> run(sender.run());
        QTRY_VERIFY(run.done());
        QCOMPARE(run.errorText(), std::string(kFileChannelClosed));
        QVERIFY(senderHeard);
        // A closed channel is not a verdict on the file: the receiver calls neither onStored nor
        // onFailed, and its owner has to learn of the close from the port.
        QVERIFY(!outcome.decided());
    }

    void stoppedSenderFails() {
        const QByteArray data = randomBytes(9 * 1024 * 1024);
        auto [senderPort, peer] = MemoryPort::pair();
        FileSender sender(fileOf(data, -1, 65536), senderPort, {});
        TaskProbe<std::string> run(sender.run());
        // Nobody acknowledges here, so of the 9 MiB exactly the 8 MiB window goes out and the
        // sender is left waiting. The stop must wake it from that wait.
        QTRY_COMPARE(senderPort->sentBinaryBytes, std::int64_t(8 * 1024 * 1024));
        sender.stop();
        QTRY_VERIFY(run.done());
        // A stop has its own text, which keeps it apart from a closed channel.
        QCOMPARE(run.errorText(), std::string("The transfer stopped."));
    }

    void sourceOfAnotherSizeFails_data() {
        QTest::addColumn<int>("actual");
        QTest::addColumn<int>("claimed");
        // Both rows are off by a single byte, so the sender has to compare the exact size.
        QTest::newRow("longer") << 70000 << 69999;
        QTest::newRow("shorter") << 1000 << 1001;
    }
    void sourceOfAnotherSizeFails() {
        QFETCH(int, actual);
        QFETCH(int, claimed);
        auto [senderPort, peer] = MemoryPort::pair();
        FileSender sender(fileOf(randomBytes(actual), claimed), senderPort, {});
        TaskProbe<std::string> run(sender.run());
        QTRY_VERIFY(run.done());
        QCOMPARE(run.errorText(), std::string("The file changed while it was being sent."));
        // No final digest was sent, so the receiver is never told that the file is complete.
        QVERIFY(senderPort->sentTexts.empty());
    }

    // A clipboard image arrives as one chunk and still travels in slices.
    void clipboardImageIsSliced() {
        const QByteArray png = randomBytes(200'000);
        const OutgoingFile file = OutgoingFile::bytes(png);
        QCOMPARE(file.name, std::string("clipboard.png"));
        auto [senderPort, receiverPort] = MemoryPort::pair();
        auto sink = std::make_shared<MemoryIncoming>();
        Outcome outcome;
        FileReceiver receiver(png.size(), sink, receiverPort, record(outcome));
        FileSender sender(file, senderPort, {});
        awaitTask(sender.run());
        // The sink's bytes are read below without a check, so the store must have finished first.
        QTRY_VERIFY(outcome.stored);
        // 200,000 bytes are three slices of 65,536, together 196,608, and a last one of 3,392.
        QCOMPARE(senderPort->sentBinaryMessages, 4);
        QCOMPARE(*sink->bytes(), png);
    }

    // The part file is made exclusively: never another receive's, never the user's own.
    void partFileIsExclusive() {
        const std::string finalPath = dir.filePath("report.pdf").toStdString();
        const QString part = QString::fromStdString(finalPath + ".zorvpart");
        auto first = DiskIncoming::openFor(finalPath, 10);
        // The path counts as taken from the moment the store opens until it ends.
        QVERIFY(DiskIncoming::inUse(finalPath));
        // A plain try is used because the message matters here as well as the type.
        try {
            DiskIncoming::openFor(finalPath, 10);
            QFAIL("a second receive to the same path was accepted");
        } catch (const std::runtime_error& e) {
            QCOMPARE(std::string(e.what()), std::string(kCannotSaveHere));
        }
        // Discarding deletes the part file and also frees the path for a later receive.
        awaitTask(first->discard());
        QVERIFY(!QFile::exists(part));
        QVERIFY(!DiskIncoming::inUse(finalPath));

        // A file of the user's that carries the part name is neither emptied nor deleted.
        QFile own(part);
        QVERIFY(own.open(QIODevice::WriteOnly));
        own.write("mine");
        own.close();
        // No receive holds the path now, so it is the existing file on disk that makes this one
        // fail.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, DiskIncoming::openFor(finalPath, 10));
        QVERIFY(own.open(QIODevice::ReadOnly));
        QCOMPARE(own.readAll(), QByteArray("mine"));
        own.close();
        // A failed open must not leave the path marked, or later receives to it would be refused
        // for the rest of the run.
        QVERIFY(!DiskIncoming::inUse(finalPath));
    }

    // Discarding removes only the part file; a file at the final path stays until a commit
    // replaces it.
    void discardKeepsTheUsersFile() {
        const std::string finalPath = dir.filePath("notes.txt").toStdString();
        QFile existing(QString::fromStdString(finalPath));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("old");
        existing.close();
        auto store = DiskIncoming::openFor(finalPath, 3);
        awaitTask(store->write("new"));
        // The new bytes went to the part file only, which is why the old content is still there to
        // be read below.
        awaitTask(store->discard());
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("old"));
        existing.close();

        // Opening the same path again works only because the discard released it.
        auto again = DiskIncoming::openFor(finalPath, 3);
        awaitTask(again->write("new"));
        awaitTask(again->commit());
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("new"));
        QVERIFY(!QFile::exists(QString::fromStdString(finalPath + ".zorvpart")));
    }

    void storeCannotBeMadeInAMissingFolder() {
        // The parent folder does not exist, and opening a store does not create it. The failure
        // leaves no mark on the path either.
        const std::string finalPath = dir.filePath("missing/x.bin").toStdString();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, DiskIncoming::openFor(finalPath, 5));
        QVERIFY(!DiskIncoming::inUse(finalPath));
    }

    void sanitizedNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // 246 letters plus .pdf make 250 units. The limit is 200 with the extension kept, so 196
        // letters remain.
        const QString a250 = QString(246, 'a');
        // Windows device names get an underscore in front, and the test for them looks at the part
        // before the first dot, whatever the case. COM and LPT count only with a single digit
        // after them, so COM10 and a bare LPT stay as they are.
        QTest::newRow("reserved word") << "con.txt"
                                       << "_con.txt";
        QTest::newRow("reserved port, two extensions") << "COM1.tar.gz"
                                                       << "_COM1.tar.gz";
        QTest::newRow("two digits") << "COM10"
                                    << "COM10";
        QTest::newRow("bare LPT") << "LPT"
                                  << "LPT";
        QTest::newRow("console input") << "conin$.log"
                                       << "_conin$.log";
        QTest::newRow("console output") << "CONOUT$"
                                        << "_CONOUT$";
        // The superscript one counts as a digit here.
        QTest::newRow("superscript port")
            << QString::fromUtf8("COM\u00b9.txt") << QString::fromUtf8("_COM\u00b9.txt");
        // The space before the dot does not hide the device name.
        QTest::newRow("spaced stem") << "nul .txt"
                                     << "_nul .txt";
        QTest::newRow("dots and spaces around") << "..hidden. "
                                                << "hidden";
        // The ideographic space U+3000 is stripped like a plain one. When nothing is left, the
        // name becomes file.
        QTest::newRow("only dots and spaces") << ". .\u3000."
                                              << "file";
        QTest::newRow("empty") << ""
                               << "file";
        // Each reserved or control character becomes one underscore, so the length stays the same.
        QTest::newRow("reserved characters") << "a/b\\c:d*e?f\"g<h>i|j\x01k\x7f.txt"
                                             << "a_b_c_d_e_f_g_h_i_j_k_.txt";
        // Direction marks are removed, not replaced. With the override in place this name would be
        // displayed as invoiceexe.txt and hide its real extension.
        QTest::newRow("bidi override")
            << QString::fromUtf8("invoice\u202etxt.exe") << "invoicetxt.exe";
        QTest::newRow("bidi isolates") << QString::fromUtf8("\u2066a\u2069\u200e.pdf") << "a.pdf";
        // An extension of 22 characters is too long to be kept, so the name is cut as a whole to
        // 200.
        QTest::newRow("long with long extension")
            << QString(227, 'b') + "." + QString(22, 'e') << QString(200, 'b');
        QTest::newRow("long with short extension") << a250 + ".pdf" << QString(196, 'a') + ".pdf";
        QTest::newRow("exactly 200") << QString(200, 'c') << QString(200, 'c');
        // Cut points that would split a pair or leave a dot or space at the end.
        QTest::newRow("pair at the cut")
            << QString(199, 'd') + QString::fromUtf8("\U0001F600xyz") << QString(199, 'd');
        // A cut at 200 would end in the dot, which is then stripped and leaves 199. The row above
        // also gives 199, since unit 200 would be half of a surrogate pair.
        QTest::newRow("dot at the cut")
            << QString(199, 'f') + ". " + QString(60, 'g') << QString(199, 'f');
        // With .doc kept, 196 units remain for the stem. The 196th is the first half of the pair,
        // so the whole pair goes and the result has 195 + 4 = 199 units.
        QTest::newRow("pair before the extension")
            << QString(195, 'h') + QString::fromUtf8("\U0001F600") + QString(10, 'i') + ".doc"
            << QString(195, 'h') + ".doc";
    }
    void sanitizedNames() {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        const std::string result = sanitizeFileName(name.toStdString());
        QCOMPARE(QString::fromStdString(result), expected);
        // QString counts UTF-16 units, so the limit is in those and not in UTF-8 bytes or visible
        // characters.
        QVERIFY(QString::fromStdString(result).size() <= 200);
    }

    void copiedFileSource() {
        const QString path = dir.filePath("copied.bin");
        const QByteArray data = randomBytes(150'000);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
        f.close();
        QVERIFY(!sourceClipboardFile("copied.bin", 1'000'000, false));  // relative
        // The limit is inclusive: one byte less than the file's size refuses it, and the exact
        // size below accepts it.
        QVERIFY(!sourceClipboardFile(path.toStdString(), data.size() - 1, false));
        QVERIFY(!sourceClipboardFile(dir.path().toStdString(), 1'000'000, false));
        // The explicit length keeps the zero byte in the string. A C file call would stop there
        // and find the real file, so such a path has to be refused before it is used.
        QVERIFY(!sourceClipboardFile(path.toStdString() + std::string("\0x", 2), 1'000'000, false));
        auto source = sourceClipboardFile(path.toStdString(), data.size(), false);
        QVERIFY(source);
        QCOMPARE(source->name, std::string("copied.bin"));
        QCOMPARE(source->size, std::int64_t(data.size()));

        auto [senderPort, receiverPort] = MemoryPort::pair();
        auto sink = std::make_shared<MemoryIncoming>();
        Outcome outcome;
        FileReceiver receiver(data.size(), sink, receiverPort, record(outcome));
        FileSender sender(*source, senderPort, {});
        awaitTask(sender.run());
        QTRY_VERIFY(outcome.stored);
        QCOMPARE(*sink->bytes(), data);

        // Edited after copying: the next send refuses it.
        QVERIFY(f.open(QIODevice::Append));
        // The file grows from 150,000 to 150,004 bytes, while the source still holds what it
        // recorded at the copy.
        f.write("more");
        f.close();
        auto [p1, p2] = MemoryPort::pair();
        FileSender again(*source, p1, {});
        TaskProbe<std::string> run(again.run());
        QTRY_VERIFY(run.done());
        // This text differs from the sender's own message about a changed size, so the user learns
        // to copy the file again.
        QCOMPARE(run.errorText(),
                 std::string("The copied file changed. Copy it again to send it."));
    }

    void rateAndTimeLeft() {
        // Time moves only when the test advances this clock, which makes the rates below exact.
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        Transfer t;
        t.size = 10'000;
        t.advance(0);
        // A single sample has no time span yet, so there is no rate.
        QVERIFY(!t.rate);
        clock.advance(999);
        t.advance(500);
        QVERIFY(!t.rate);  // the older sample stays
        // Now 1000 ms have passed since the first sample, and 1000 bytes give 1000 per second. Had
        // the sample at 999 ms been kept, 500 bytes in 1 ms would have given 500,000.
        clock.advance(1);
        t.advance(1000);
        QCOMPARE(*t.rate, 1000.0);
        // 9000 bytes are left at 1000 per second.
        QCOMPARE(*t.timeLeft(), std::int64_t(9));
        clock.advance(2000);
        t.advance(5000);
        // The last 4000 bytes took 2 s, so the new rate is 2000. It is blended with 30% weight
        // into the old one and gives 1300. The 5000 bytes left need about 3.85 s, which is
        // reported as 4.
        QCOMPARE(*t.rate, 0.7 * 1000 + 0.3 * 2000);
        QCOMPARE(*t.timeLeft(), std::int64_t(4));
    }

    // A receiver killed in the middle leaves its part file, whole size reserved; the next start
    // removes it, and only it: a file of the user's with the same ending stays.
    void partFilesOfAKilledRunGoAtTheNextStart() {
        const QString finalPath = dir.filePath(QStringLiteral("interrupted.bin"));
        const QString partPath = finalPath + QStringLiteral(".zorvpart");
        const QString mine = dir.filePath(QStringLiteral("mine.zorvpart"));
        QFile own(mine);
        QVERIFY(own.open(QIODevice::WriteOnly));
        own.write("kept");
        own.close();
        QProcess receiver;
        // The child inherits XDG_DATA_HOME as main() set it, so both processes use the same list
        // of part files. Without that, the parent would not know what the child left behind.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZORV_TEST_RECEIVE_INTO"), finalPath);
        receiver.setProcessEnvironment(env);
        // Errors of the child show up in the test's own output, while its standard output stays
        // readable here.
        receiver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        receiver.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(receiver.waitForStarted(10'000));
        QByteArray said;
        // The word may arrive in pieces, so each retry adds the new output to what was read
        // before.
        QTRY_VERIFY_WITH_TIMEOUT((said += receiver.readAllStandardOutput()).contains("receiving"),
                                 20'000);
        // A kill runs no destructors, so the store cannot tidy up after itself.
        receiver.kill();
        QVERIFY(receiver.waitForFinished(10'000));
        QVERIFY(QFile::exists(partPath));
        // Only 1000 bytes were written, so the full size shows that the space is reserved on
        // opening.
        QCOMPARE(QFileInfo(partPath).size(), qint64(1'000'000));

        QCOMPARE(DiskIncoming::removeLeftovers(), 1);
        QVERIFY(!QFile::exists(partPath));
        // Files are removed because they were recorded, not because of their ending.
        QVERIFY(QFile::exists(mine));
        // The first call also cleared the record, so a second one finds nothing to do.
        QCOMPARE(DiskIncoming::removeLeftovers(), 0);
        // A store that ends normally leaves nothing for the next start either.
        {
            // The inner block destroys the store before the leftovers are counted again.
            auto sink = DiskIncoming::openFor(dir.filePath(QStringLiteral("done.bin")).toStdString(), 3);
            awaitTask(sink->write("abc"));
            awaitTask(sink->commit());
        }
        QCOMPARE(DiskIncoming::removeLeftovers(), 0);
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("done.bin"))));
    }

private:
    QTemporaryDir dir;
};

// Run with ZORV_TEST_RECEIVE_INTO, the test binary is a receiver that opens its store, says so
// and waits to be killed.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Checked before the data folder is replaced below, so the child keeps the one it inherited.
    if (const QString into = qEnvironmentVariable("ZORV_TEST_RECEIVE_INTO"); !into.isEmpty()) {
        auto sink = DiskIncoming::openFor(into.toStdString(), 1'000'000);
        awaitTask(sink->write(QByteArray(1000, 'x')));
        std::fputs("receiving\n", stdout);
        // Output to a pipe is buffered and this process never exits by itself, so without the
        // flush the parent would wait in vain.
        std::fflush(stdout);
        // Keeps the process alive with the store open until it is killed.
        return app.exec();
    }
    // The list of part files goes with this run's folders, not the user's.
    QTemporaryDir data;
    // Must be set before the tests open a store or start the child. The folder is declared ahead
    // of the test object, so it outlives it.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    FileTransferTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_file_transfer.moc"
