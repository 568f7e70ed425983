// The session clipboard end to end on a real X server: the app's SessionPlatform over a real
// messenger to the program's HostBridge with its Linux session desktop, checked from outside
// with xclip byte for byte; and the desktop rows (displays, guards, elevated) as the program
// answers them.
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <unistd.h>

#include "app/host_channel.h"
#include "app/native.h"
#include "app/session_clipboard.h"
#include "app/session_model.h"
#include "app/session_platform.h"
#include "common/codec.h"
#include "common/hash.h"
#include "common/utf16.h"
#include "common/messenger.h"
#include "runner/core/host_bridge.h"
#include "runner/linux/session_desktop_linux.h"
#include "tests/support/event_loop.h"

using zorv::HostChannel;
using zorv::NativeHost;
using zorv::SessionPlatform;
using zorv::codec::Bytes;
using zorv::codec::Value;
using zorv::test::awaitTask;

namespace {

// HostBridge needs a window, a vault and a restart object to be built, but no test here uses them.
// This stub and the two after it answer with the harmless result and do nothing.
class NoWindow : public zorv::runner::WindowHost {
public:
    void setTitle(const std::string&) override {}
    void setFullscreen(bool) override {}
    void showWindow() override {}
    bool foregroundIsOwn() override { return false; }
    bool lockScreen() override { return false; }
};

// Holds nothing: every read reports NotFound, even after a write that answered Ok.
class NoStore : public zorv::runner::CredentialStore {
public:
    Status read(const std::string&, std::string&) override { return Status::NotFound; }
    Status write(const std::string&, const std::string&) override { return Status::Ok; }
    Status remove(const std::string&) override { return Status::Ok; }
};

class NoRestart : public zorv::runner::RestartBackend {
public:
    bool enableShutdownPrivilege() override { return false; }
    bool scheduleRestart(unsigned, const std::string&) override { return false; }
    bool abortRestart() override { return false; }
    std::uint64_t tickMs() override { return 0; }
};

// The program's side and the app's side in one process, joined as zorv_remote joins them.
struct Rig {
    // The member order matters. The vault refers to the store, the restart to its backend, the
    // bridge to window, vault and restart, and the channel to one end of the pair, so each must be
    // declared after what it uses. Destruction runs in reverse, which takes down the channel and
    // the bridge while the desktop and the pair still exist.
    zorv::MessengerPair pair{zorv::test::eventLoopPost()};
    NoWindow window;
    NoStore store;
    NoRestart restartBackend;
    zorv::runner::CredentialVault vault{store};
    zorv::runner::SystemRestart restart{restartBackend};
    zorv::runner::LinuxSessionDesktop desktop;
    zorv::runner::HostBridge bridge{window, vault, restart};
    HostChannel channel{pair.appEnd()};
    Rig() {
        // The desktop is handed over before the bridge is attached, so it is in place when the
        // first message can arrive.
        bridge.setSessionDesktop(&desktop);
        bridge.attach(pair.programEnd());
        NativeHost::setChannel(&channel);
    }
    // NativeHost is static and outlives the Rig, so it must let go of the channel before that
    // member is destroyed.
    ~Rig() { NativeHost::setChannel(nullptr); }
    // Sends a raw method past SessionPlatform and NativeHost and returns the Reply itself, so a
    // test can check "not implemented" or a successful null directly.
    zorv::codec::Reply call(std::string method, Value arguments) {
        return awaitTask(channel.call(std::move(method), std::move(arguments)));
    }
};

// Runs xclip while the event loop keeps serving our side of the selection.
QByteArray xclip(const QStringList& arguments, const QByteArray& input = {}) {
    // This process may own the selection that xclip asks for. Blocking until xclip has finished
    // would stop the event loop, the request would go unanswered and both sides would wait, so the
    // loop below polls with qWait instead.
    QProcess process;
    process.start(QStringLiteral("xclip"), arguments);
    // The returned text matches no expected content, so the caller's comparison fails and shows
    // the cause.
    if (!process.waitForStarted(5000))
        return "xclip did not start";
    // The test is for null, not for empty: an empty but non-null input still closes the write
    // channel, which tells xclip that the input has ended.
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    QElapsedTimer timer;
    timer.start();
    // After 15 seconds the output so far is returned, and the QProcess destructor ends a process
    // that is still running.
    while (process.state() != QProcess::NotRunning && timer.elapsed() < 15000)
        QTest::qWait(20);
    return process.readAllStandardOutput();
}

// Gives every column and row its own colour and a partly transparent alpha, so lost transparency
// or swapped channels would change the data. qRgba keeps the low eight bits of each value: in the
// 37 by 21 image, row 20 gives 260, which is stored as 4.
Bytes png(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 7, y * 13, 200, 128 + x % 100));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(bytes.begin(), bytes.end());
}

// Copies the data with its explicit length, as PNG bytes contain zeros.
QByteArray asBytes(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// The condition is tested before the clock, so it runs at least once and a condition that already
// holds costs no wait. qWait keeps the event loop going, without which neither the selection nor
// the messenger would move. The condition may run calls of its own.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

}  // namespace

// Each test writes the state file, builds a Rig and then acts through the app's calls, while xclip
// serves as the independent second client. The X clipboard is shared by all tests and keeps no
// promise about its earlier content, so a test puts there what it needs or compares with a
// revision it read first.
class TestSessionClipboardX11 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void textWrittenReadsBackWithXclip();
    void pngWrittenReadsBackWithXclip();
    void anotherClientsClipboardIsRead();
    void oneJobAtATime();
    void copiedFilesAreRead_data();
    void copiedFilesAreRead();
    void fileListWrittenReadsBackWithXclip();
    void copiedFilesReadPastABusyJob();
    void unavailableDesktopAnswersNothing();
    void displays();
    void guardsAndElevated();

private:
    void setState(const Value& state);
    // Shared by all test functions, so files made by one are still there for the next. That is why
    // each test sets the state again before it builds its Rig.
    QTemporaryDir _dir;
};

// Runs once before the other tests. The platform check stops a run on another Qt backend, where
// these selection checks would mean nothing. The state path is put in the environment before any
// Rig exists, and an inherited elevated setting is removed so it can't change the results.
void TestSessionClipboardX11::initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(_dir.isValid());
    qputenv("ZORV_STANDIN_STATE", _dir.filePath("state.json").toUtf8());
    qunsetenv("ZORV_STANDIN_ELEVATED");
}

// Replaces the whole state, so keys left out return to their defaults. The data is on disk when
// the QFile is destroyed on return, and some tests rely on this to change the state under a live
// Rig. A failed QVERIFY in here leaves only this helper, and the calling test goes on.
void TestSessionClipboardX11::setState(const Value& state) {
    QFile file(_dir.filePath("state.json"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(state.dump()));
}

void TestSessionClipboardX11::textWrittenReadsBackWithXclip() {
    setState(Value::object());
    Rig rig;
    // Arabic letters and digits, a dash, a tab and a final line break: a wrong encoding or a
    // trimmed end would show up in the comparison.
    const std::string text = "Zorv — نص ١٢٣\n\ttabs and a trailing line\n";
    const Value receipt = awaitTask(
        SessionPlatform::writeClipboardReceipt(Value{{"format", "text/plain"}, {"text", text}}));
    QCOMPARE(receipt["ok"], Value(true));
    QVERIFY(receipt.contains("revision"));
    QCOMPARE(xclip({"-selection", "clipboard", "-o"}), QByteArray::fromStdString(text));

    // Read back through the app: the same text, the same revision, owned by this process.
    const Value item = awaitTask(SessionPlatform::readClipboard(Value::array({"text/plain"})));
    QCOMPARE(item["text"], Value(text));
    // Reading must not raise the revision, or a reader could not recognize content that it wrote
    // itself.
    QCOMPARE(item["revision"], receipt["revision"]);
    // The X server here tells the owner; a build without its resource extension would not.
    QVERIFY(rig.desktop.clipboardOwnerKnown());
    // The xclip run above only read the selection, so ownership is still with this process.
    QCOMPARE(item["owner"], Value(std::to_string(getpid())));
}

void TestSessionClipboardX11::pngWrittenReadsBackWithXclip() {
    setState(Value::object());
    Rig rig;
    const Bytes image = png(37, 21);
    QVERIFY(SessionPlatform::isClipboardPng(image));
    // The bytes are copied into the value, because the original is compared again further down.
    QVERIFY(awaitTask(SessionPlatform::writeClipboard(
        Value{{"format", "image/png"}, {"bytes", Value::binary(Bytes(image))}})));
    QCOMPARE(xclip({"-selection", "clipboard", "-t", "image/png", "-o"}), asBytes(image));
    // Both formats are asked for while the clipboard holds an image, so the answer has to name the
    // one that it carries.
    const Value item =
        awaitTask(SessionPlatform::readClipboard(Value::array({"image/png", "text/plain"})));
    QCOMPARE(item["format"], Value("image/png"));
    QVERIFY(item["bytes"].is_binary());
    QCOMPARE(asBytes(item["bytes"].get_binary()), asBytes(image));

    // A refused image never reaches the clipboard.
    Bytes wide = image;
    // A PNG starts with an 8-byte signature and the 8-byte head of its first chunk, so the
    // big-endian width begins at byte 16. Setting its top byte turns 0x00000025 into 0x01000025.
    wide[16] = 0x01;  // width 16777216 + 37 pixels
    QVERIFY(!awaitTask(SessionPlatform::writeClipboard(
        Value{{"format", "image/png"}, {"bytes", Value::binary(std::move(wide))}})));
    // The clipboard still holds the earlier image, so the refusal came before the old content was
    // given up.
    QCOMPARE(xclip({"-selection", "clipboard", "-t", "image/png", "-o"}), asBytes(image));
}

// xclip takes the clipboard: the revision rises, the owner is xclip's process, and its text and
// image are read as they were given.
void TestSessionClipboardX11::anotherClientsClipboardIsRead() {
    setState(Value::object());
    Rig rig;
    // Only the revision of this answer is used, as the mark for noticing that the owner has
    // changed.
    const Value before =
        awaitTask(SessionPlatform::readClipboard(Value::array({"text/plain"}), false, 0, true));

    QProcess holder;
    // With -quiet xclip stays in the foreground. Otherwise it would fork into the background, and
    // neither the process id compared below nor the kill would match the real owner.
    holder.start(QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard", "-i"});
    QVERIFY(holder.waitForStarted());
    holder.write("held by xclip");
    holder.closeWriteChannel();
    // A failed QVERIFY returns from the test early, so the holder is stopped by a guard and not at
    // the end of the function.
    auto stop = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });
    // A started process has not necessarily taken the selection yet. Reading before the revision
    // changes could still return the old content.
    QVERIFY(waitFor([&] { return Value(rig.desktop.revision()) != before["revision"]; }));

    const Value item = awaitTask(SessionPlatform::readClipboard(Value::array({"text/plain"})));
    QCOMPARE(item["text"], Value("held by xclip"));
    QVERIFY(item["revision"] != before["revision"]);
    QCOMPARE(item["owner"], Value(std::to_string(holder.processId())));
    const Value meta =
        awaitTask(SessionPlatform::readClipboard(Value::array({"text/plain"}), false, 0, true));
    // A read for the revision alone must agree with the full read before it.
    QCOMPARE(meta["revision"], item["revision"]);

    // An image from another client keeps its bytes.
    const Bytes image = png(5, 9);
    // xclip gets the image as a file name this time, so the file has to be closed, and with that
    // fully written, before the process starts.
    QFile file(_dir.filePath("in.png"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(asBytes(image));
    file.close();
    QProcess imageHolder;
    imageHolder.start(QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard", "-t",
                                                "image/png", "-i", file.fileName()});
    QVERIFY(imageHolder.waitForStarted());
    auto stopImage = qScopeGuard([&] {
        imageHolder.kill();
        imageHolder.waitForFinished();
    });
    Value read;
    // Until the second xclip takes over, the clipboard still offers text and a read for PNG gives
    // null. The loop retries until the image arrives and keeps the last answer in the outer
    // variable for the comparison.
    QVERIFY(waitFor([&] {
        read = awaitTask(SessionPlatform::readClipboard(Value::array({"image/png"})));
        return !read.is_null();
    }));
    QCOMPARE(asBytes(read["bytes"].get_binary()), asBytes(image));
}

// A second job while one runs answers null at once; a cancel answers the running one null.
void TestSessionClipboardX11::oneJobAtATime() {
    setState(Value::object());
    Rig rig;
    awaitTask(SessionPlatform::writeClipboard(Value{{"format", "text/plain"}, {"text", "one"}}));
    // The raw arguments are used because both reads have to go straight to the program, with
    // nothing in between that could retry or reorder them.
    const Value read = Value{{"formats", Value::array({"text/plain"})}, {"metadataOnly", false}};
    // Both probes start without the event loop running between them, so the second request comes
    // in while the first job is still open.
    zorv::test::TaskProbe<zorv::codec::Reply> first(rig.channel.call("sessionClipboardRead", read));
    zorv::test::TaskProbe<zorv::codec::Reply> second(
        rig.channel.call("sessionClipboardRead", read));
    QVERIFY(waitFor([&] { return first.done() && second.done(); }));
    QCOMPARE(first.value().value["text"], Value("one"));
    // The refusal is a successful reply with null, not an error, so a caller can't tell it from an
    // empty clipboard by the reply alone.
    QVERIFY(second.value().isSuccess() && second.value().value.is_null());

    zorv::test::TaskProbe<zorv::codec::Reply> cancelled(
        rig.channel.call("sessionClipboardRead", read));
    // The cancel is sent after the read has started and gets its own success reply. The read is
    // then answered too, with null, so its caller is not left waiting.
    const auto cancel = rig.call("sessionClipboardCancel", nullptr);
    QVERIFY(cancel.isSuccess());
    QVERIFY(waitFor([&] { return cancelled.done(); }));
    QVERIFY(cancelled.value().value.is_null());
    // Without a map the job rows are not implemented.
    QVERIFY(rig.call("sessionClipboardRead", nullptr).isNotImplemented());
}

// A URI list that another client (a file manager, here xclip) put on the clipboard: the local
// files are read in order, decoded, the first four, without repeats, before any text; what is
// not a file of this machine is skipped. %1 stands for the test's folder.
void TestSessionClipboardX11::copiedFilesAreRead_data() {
    // The list column holds the raw bytes that xclip offers, so its paths are percent-encoded,
    // while the expected paths are plain.
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("paths");  // expected; none: the read finds no files
    // Covers both the line ending and the decoding: a reader that splits at the line feed alone
    // would leave a carriage return on each name.
    QTest::newRow("two files, CRLF, a space encoded")
        << QByteArray("file://%1/a%20b.txt\r\nfile://%1/c.txt\r\n")
        << QStringList{"%1/a b.txt", "%1/c.txt"};
    QTest::newRow("five files: the first four")
        << QByteArray("file://%1/1\nfile://%1/2\nfile://%1/3\nfile://%1/4\nfile://%1/5\n")
        << QStringList{"%1/1", "%1/2", "%1/3", "%1/4"};
    // An empty host and localhost mean the same machine, so both forms of x are one file and
    // appear once. The encoded name decodes to the Arabic one expected below.
    QTest::newRow("comments, repeats, localhost, Arabic name")
        << QByteArray("# copied\nfile://%1/x\nfile://localhost%1/x\n"
                      "file://localhost%1/%D9%85%D9%84%D9%81.txt\n")
        << QStringList{"%1/x", QString::fromUtf8("%1/ملف.txt")};
    // The one local file stands last, so a reader that gave up at the first unusable entry would
    // miss it.
    QTest::newRow("other schemes, another machine, relative: skipped")
        << QByteArray("https://example.test/a.txt\nfile://server/share/b.txt\nc.txt\n"
                      "smb://server/d\nfile://%1/kept\n")
        << QStringList{"%1/kept"};
    // An empty expectation makes the test check that both ways of reading find nothing.
    QTest::newRow("no local file at all") << QByteArray("https://example.test/a\n")
                                          << QStringList{};
    // A decoded zero byte would cut the name short in C file calls, so the entry is dropped
    // instead of being read as the file a.
    QTest::newRow("an encoded NUL is not a path") << QByteArray("file://%1/a%00b\n")
                                                  << QStringList{};
}

void TestSessionClipboardX11::copiedFilesAreRead() {
    QFETCH(QByteArray, list);
    QFETCH(QStringList, paths);
    setState(Value::object());
    Rig rig;
    const Value caps = awaitTask(SessionPlatform::capabilities());
    QCOMPARE(caps["clipboardFiles"], Value(true));
    // The folder goes into a URI and is therefore encoded, with the slashes left as they are so
    // that it remains a path. A plain replace does not touch escapes such as %20 in the row.
    const QByteArray folder = QUrl::toPercentEncoding(_dir.path(), "/");
    list.replace("%1", folder);
    const Value before =
        awaitTask(SessionPlatform::readClipboard(Value::array({"text/plain"}), false, 0, true));

    QProcess holder;
    // The target text/uri-list makes xclip offer the data as a list of files; without it, it would
    // be plain text.
    holder.start(QStringLiteral("xclip"),
                 {"-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i"});
    QVERIFY(holder.waitForStarted());
    holder.write(list);
    holder.closeWriteChannel();
    auto stop = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });
    QVERIFY(waitFor([&] { return Value(rig.desktop.revision()) != before["revision"]; }));

    std::vector<std::string> expected;
    // The reader returns decoded paths, so the folder is put in unencoded here.
    for (const QString& path : paths)
        expected.push_back(QString(path).replace(QStringLiteral("%1"), _dir.path()).toStdString());
    const auto files = awaitTask(SessionPlatform::readClipboardFiles(10'000));
    // A viewer's paste read asks for files before text and gets the list alone.
    const Value item = awaitTask(
        SessionPlatform::readClipboard(Value::array({"image/png", "text/plain"}), false, 10'000));
    // The remaining checks read the found files, so the rows that expect none end here.
    if (expected.empty()) {
        QVERIFY(!files);
        QVERIFY(item.is_null());
        return;
    }
    QVERIFY(files);
    QCOMPARE(files->paths, expected);
    // The paths are those of the copied files themselves, not of copies made for the reader, hence
    // not temporary.
    QVERIFY(!files->temporary);
    // Comparing the whole map also shows that no text came with the list. The outer parentheses
    // are needed, or the macro would split its arguments at the commas inside the braces.
    QCOMPARE(item, (Value{{"format", "application/x-zorv-local-files"},
                          {"paths", Value(expected)},
                          {"temporary", false}}));
    // Without a file limit, and for the host, no files are asked for; nor are copied files
    // text for the automatic sync.
    QVERIFY(awaitTask(SessionPlatform::readClipboard(Value::array({"text/plain"}))).is_null());
    zorv::SystemClipboardText system;
    QCOMPARE(awaitTask(system.readText()), std::optional<std::string>());
    // A limit of 0 means that files are not wanted, so the result is none although the clipboard
    // still holds the list.
    QVERIFY(awaitTask(SessionPlatform::readClipboardFiles(0)) == std::nullopt);
}

// One copied file goes on the clipboard as a URI list (and as GNOME's copied-files form, so a
// file manager pastes a copy); a folder or a link is refused and leaves the clipboard alone.
void TestSessionClipboardX11::fileListWrittenReadsBackWithXclip() {
    setState(Value::object());
    Rig rig;
    // The space in the name makes the plain path and its URI differ, so a write that skips the
    // encoding fails.
    const QString path = _dir.filePath(QStringLiteral("received report.pdf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("%PDF");
    file.close();
    QVERIFY(awaitTask(SessionPlatform::writeClipboardFile(path.toStdString())));
    const QByteArray url = QUrl::fromLocalFile(path).toEncoded();
    // The entry may end with a line break, which trimmed() removes. The next comparison does not
    // trim: that form has to be exactly the word copy, a line feed and the URI.
    QCOMPARE(xclip({"-selection", "clipboard", "-t", "text/uri-list", "-o"}).trimmed(), url);
    QCOMPARE(xclip({"-selection", "clipboard", "-t", "x-special/gnome-copied-files", "-o"}),
             "copy\n" + url);
    const auto files = awaitTask(SessionPlatform::readClipboardFiles(1));
    QVERIFY(files);
    QCOMPARE(files->paths, std::vector<std::string>{path.toStdString()});

    const QString link = _dir.filePath(QStringLiteral("link.pdf"));
    QVERIFY(QFile::link(path, link));
    // A folder, a link to a good file, a missing file and a relative path. The message names the
    // path, since the loop would not show which one was accepted.
    for (const QString& refused : {_dir.path(), link, _dir.filePath("missing.txt"),
                                   QStringLiteral("relative.txt")})
        QVERIFY2(!awaitTask(SessionPlatform::writeClipboardFile(refused.toStdString())),
                 qPrintable(refused));
    // All four refusals must have left the first file on the clipboard.
    QCOMPARE(xclip({"-selection", "clipboard", "-t", "text/uri-list", "-o"}).trimmed(), url);
}

// The program takes one desktop job at a time and answers a second with nothing (a focus
// probe follows every click): the copied files are still found, on a second try.
void TestSessionClipboardX11::copiedFilesReadPastABusyJob() {
    setState(Value::object());
    Rig rig;
    const QString path = _dir.filePath(QStringLiteral("busy.txt"));
    QVERIFY(awaitTask(SessionPlatform::writeClipboard(Value{{"format", "text/plain"}, {"text", "x"}})));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // An empty file is enough, as only its path is read back.
    file.close();
    QVERIFY(awaitTask(SessionPlatform::writeClipboardFile(path.toStdString())));
    const Value read = Value{{"formats", Value::array({"text/plain"})}, {"metadataOnly", false}};
    // Started but not awaited: this read occupies the program's single job when the model asks for
    // the files.
    zorv::test::TaskProbe<zorv::codec::Reply> sample(rig.channel.call("sessionClipboardRead", read));
    zorv::RemoteSessionModel model(nullptr);
    const auto files = awaitTask(model.readCopiedFiles(1000));
    // The first job has ended by the time the files are found, so the model's successful try came
    // after it.
    QVERIFY(sample.done());
    QVERIFY(files);
    QCOMPARE(files->first, std::vector<std::string>{path.toStdString()});
}

void TestSessionClipboardX11::unavailableDesktopAnswersNothing() {
    setState(Value{{"desktopAvailable", false}});
    Rig rig;
    // An answered false, not none: the program knows that the desktop is unavailable.
    QCOMPARE(awaitTask(NativeHost::windowsDesktopAvailable()), std::optional<bool>(false));
    const Value caps = awaitTask(SessionPlatform::capabilities());
    QCOMPARE(caps["clipboardRead"], Value::array());
    QCOMPARE(caps["clipboardRevision"], Value(false));
    QCOMPARE(caps["clipboardFiles"], Value(false));
    // The adapter is still reported while the desktop is away; only what it can do at the moment
    // shrinks.
    QVERIFY(caps["clipboardAdapter"].get<bool>());
    QVERIFY(!awaitTask(
        SessionPlatform::writeClipboard(Value{{"format", "text/plain"}, {"text", "x"}})));
    QVERIFY(awaitTask(SessionPlatform::readClipboard(Value::array({"text/plain"}))).is_null());
    QCOMPARE(awaitTask(NativeHost::windowsForegroundElevated()), std::nullopt);

    // The state changes under the same Rig, so this shows that the desktop's answer is not fixed
    // when the program starts.
    setState(Value::object());
    const Value open = awaitTask(SessionPlatform::capabilities());
    QCOMPARE(open["clipboardRead"], Value::array({"text/plain", "image/png"}));
    QCOMPARE(open["clipboardRevision"], Value(true));
    // Typing is offered exactly when the focus probe works (an accessibility bus answers).
    QVERIFY(open["guardedTyping"] == open["editableFocus"]);
}

void TestSessionClipboardX11::displays() {
    setState(Value::object());
    Rig rig;
    QScreen* screen = QGuiApplication::screens().value(0);
    QVERIFY(screen);
    const QRect g = screen->geometry();
    // The expected id is a hash of the screen name in UTF-16, then left, top, right and bottom.
    // The right edge is x plus width: a screen 1280 wide at 0 gives 1280, while QRect::right()
    // would give 1279.
    const std::string expected = std::to_string(zorv::fnv1a64(zorv::utf16::fromUtf8(screen->name().toStdString()))) + ":" +
                                 std::to_string(g.x()) + ":" + std::to_string(g.y()) + ":" +
                                 std::to_string(g.x() + g.width()) + ":" +
                                 std::to_string(g.y() + g.height());
    QCOMPARE(awaitTask(NativeHost::displayIdentity("0")), std::optional<std::string>(expected));
    // Only the exact text of an index is accepted. "00", "-0" and " 0" would all parse as 0, and
    // taking them would give one display several names. "1" must fail too, so the test expects an
    // X server with a single screen.
    for (const char* bad : {"1", "00", "-0", " 0", "x", ""})
        QVERIFY2(!awaitTask(NativeHost::displayIdentity(bad)), bad);
    QCOMPARE(awaitTask(NativeHost::primaryDisplay()), std::optional<std::string>("0"));

    // The foreground guard follows the approved display and fails closed without one.
    QCOMPARE(awaitTask(NativeHost::foregroundTarget()).onApprovedDisplay, false);
    // A display that does not exist is refused, and the guard stays closed after the attempt.
    QVERIFY(!awaitTask(NativeHost::configureCapture(std::string("3"))));
    QCOMPARE(awaitTask(NativeHost::foregroundTarget()).onApprovedDisplay, false);
    QVERIFY(awaitTask(NativeHost::configureCapture(std::string("0"))));
    QCOMPARE(awaitTask(NativeHost::foregroundTarget()).onApprovedDisplay, true);
    // Passing no display withdraws the approval. The call answers false, and the guard must close
    // again at once.
    QVERIFY(!awaitTask(NativeHost::configureCapture(std::nullopt)));
    QCOMPARE(awaitTask(NativeHost::foregroundTarget()).onApprovedDisplay, false);
}

void TestSessionClipboardX11::guardsAndElevated() {
    {
        // Sets each guard to the opposite of its usual answer, so a value that is not taken from
        // the state would be noticed.
        setState(Value{{"foregroundOnApprovedDisplay", false},
                       {"foregroundWindowId", 77},
                       {"foregroundElevated", true}});
        Rig rig;
        awaitTask(NativeHost::initialize());
        QVERIFY(!NativeHost::elevated());  // not set: not elevated, also when run as root
        // A display is approved first. Without one the guard is false anyway, and the check below
        // would prove nothing about the state.
        QVERIFY(awaitTask(NativeHost::configureCapture(std::string("0"))));
        const auto target = awaitTask(NativeHost::foregroundTarget());
        QCOMPARE(target.onApprovedDisplay, false);
        QCOMPARE(target.windowId, 77);
        QCOMPARE(awaitTask(NativeHost::windowsForegroundElevated()), std::optional<bool>(true));
        // This replaces the whole state, so the off-display setting is gone as well and the guard
        // returns to true. The null makes the elevation unknown, not false.
        setState(Value{{"foregroundElevated", nullptr}});
        QCOMPARE(awaitTask(NativeHost::windowsForegroundElevated()), std::nullopt);
        QCOMPARE(awaitTask(NativeHost::foregroundTarget()).onApprovedDisplay, true);
    }
    // The variable is set before the new Rig is built, and initialize() asks the program again, so
    // each block sees its own setting.
    qputenv("ZORV_STANDIN_ELEVATED", "1");
    {
        Rig rig;
        awaitTask(NativeHost::initialize());
        QVERIFY(NativeHost::elevated());
    }
    qputenv("ZORV_STANDIN_ELEVATED", "auto");
    {
        Rig rig;
        awaitTask(NativeHost::initialize());
        // With auto the result depends on the account that runs the test, so it is compared with
        // the effective user id and works for root and others.
        QCOMPARE(NativeHost::elevated(), geteuid() == 0);
    }
    qunsetenv("ZORV_STANDIN_ELEVATED");
    // This class has no cleanup slot, so the static flag and the variable are put back by hand.
    NativeHost::resetElevatedForTests();
}

// Creates a full GUI application, which the X clipboard and the screen list need.
QTEST_MAIN(TestSessionClipboardX11)
#include "tst_session_clipboard_x11.moc"
