// The files panel's cards, the file offer card, accepting and sending, the shared-folder browser
// over the scripted session, and the session model's reading of a live session's call,
// recording and transfer rows.
#include "app/api.h"
#include "app/file_store_native.h"
#include "app/remote_session.h"
#include "app/session_collaboration_view.h"
#include "app/session_files_view.h"
#include "app/session_model.h"
#include "app/session_tools_view.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace zorv;
using Json = nlohmann::ordered_json;

namespace {

// Runs a task to its end on the event loop; answers its failure text, empty when it succeeded.
template <typename T>
QString runToEnd(QCoro::Task<T> task) {
    // The wrapper below writes both locals through pointers: done ends the wait, and failure stays
    // empty unless the task throws a std::exception.
    bool done = false;
    QString failure;
    // The lambda captures nothing and takes the task and both pointers as parameters. A coroutine
    // copies its parameters into its own frame, while captures would stay behind in the lambda
    // object.
    auto wrap = [](QCoro::Task<T> t, bool* finished, QString* error) -> QCoro::Task<void> {
        try {
            // Awaiting the task rethrows its exception here, so a refusal turns into text. The
            // finished flag is set after success and failure alike, otherwise a failing task would
            // look like a hang.
            co_await std::move(t);
        } catch (const std::exception& e) {
            *error = QString::fromUtf8(e.what());
        }
        *finished = true;
    };
    // QCoro tasks start at once, so this call already runs the work up to its first suspension. A
    // task that never suspends has set done before the wait below begins.
    auto running = wrap(std::move(task), &done, &failure);
    // Spins the event loop for up to 5000 ms, because a suspended task needs it to resume. On
    // expiry the answer is "timed out", which matches neither the empty success nor an expected
    // refusal, so the calling test fails.
    if (!QTest::qWaitFor([&] { return done; }, 5000)) {
        return QStringLiteral("timed out");
    }
    return failure;
}

// Builds one scripted transfer. Progress, rate and time left are absent here; a test that needs
// them adds the keys afterwards, as progressLine does.
Json row(const char* id, const char* name, std::int64_t size, bool incoming, const char* state) {
    return Json{{"id", id}, {"name", name}, {"size", size}, {"incoming", incoming}, {"state", state}};
}

// Asks isHidden rather than isVisible, because these panels are never put on screen and isVisible
// is false for a child of an unshown window. A null pointer counts as not shown, so a missing
// button and a hidden one read the same.
bool shown(QWidget* w) {
    return w && !w->isHidden();
}

}  // namespace

// Qt Test runs each private slot as a test and calls a slot with the _data suffix first to fill
// the rows of its namesake. The tests share no session object, but some set environment variables,
// which belong to the whole process and outlive a slot unless they are unset.
class TestSessionFilesPanels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cardButtonsFollowTheRow_data();
    void cardButtonsFollowTheRow();
    void progressLine_data();
    void progressLine();
    void cardsAreKeptAndOrdered();
    void offerCardAsksAndDeclines();
    void acceptMakesTheSizedPartFileInTheChosenFolder();
    void acceptRefusedWhileTwoAreReceiving();
    void refusedSinkIsDiscarded();
    void sendOffersThePickedFile();
    void folderPagesAndLimits();
    void folderWalksAndEnds();
    void folderDownloadAndFailure();
    void lateFolderAnswerChangesNothing();
    void remoteModelReadsTheEngine();
    void clipboardToolsControlSwitch_data();
    void clipboardToolsControlSwitch();
};

void TestSessionFilesPanels::cardButtonsFollowTheRow_data() {
    QTest::addColumn<bool>("incoming");
    QTest::addColumn<QString>("state");
    // Names are joined by one space. The cancel button also carries its text after a colon, since
    // it reads Decline on an incoming offer and Cancel elsewhere.
    QTest::addColumn<QString>("buttons");  // visible buttons, in order
    QTest::addColumn<QString>("facts");
    QTest::newRow("incoming offer") << true << "offered" << "acceptFile cancelFile:Decline"
                                    << "3 KB · offered";
    QTest::newRow("outgoing offer") << false << "offered" << "cancelFile:Cancel" << "3 KB · offered";
    QTest::newRow("receiving") << true << "receiving" << "cancelFile:Cancel" << "3 KB · receiving";
    QTest::newRow("awaiting verification")
        << false << "awaiting verification" << "cancelFile:Cancel" << "3 KB · awaiting verification";
    QTest::newRow("ready to save") << true << "ready to save" << "saveFile" << "3 KB · ready to save";
    // An empty buttons column means that none of the four buttons may show: a finished or
    // impossible transfer leaves nothing to press.
    QTest::newRow("sent keeps its word") << false << "sent" << "" << "3 KB · sent";
    // The facts are not always the state word: "too large here" is spelled out as "too large for
    // this device", and the outgoing case below names the other device.
    QTest::newRow("too large here") << true << "too large here" << ""
                                    << "3 KB · too large for this device";
    QTest::newRow("too large for them") << false << "too large for them" << ""
                                        << "3 KB · too large for the other device";
}

void TestSessionFilesPanels::cardButtonsFollowTheRow() {
    QFETCH(bool, incoming);
    QFETCH(QString, state);
    QFETCH(QString, buttons);
    QFETCH(QString, facts);
    FakeSessionModel fake;
    // 3072 bytes is 3 * 1024, hence the "3 KB" at the start of each expected facts text.
    fake.set("transfers", Json::array({row("a", "f.bin", 3072, incoming, state.toUtf8().data())}));
    FilesPanel panel(&fake, false, {});
    TransferCard* card = panel.card("a");
    QVERIFY(card);
    QStringList seen;
    // The order of this list decides the order of the joined names, not the layout of the card, so
    // the expected strings must follow it.
    for (const char* name : {"acceptFile", "saveFile", "copyFile", "cancelFile"}) {
        auto* b = card->findChild<QPushButton*>(name);
        if (shown(b)) {
            const QString label = QString::fromLatin1(name);
            seen << (label == QLatin1String("cancelFile") ? label + u':' + b->text() : label);
        }
    }
    QCOMPARE(seen.join(u' '), buttons);
    QCOMPARE(card->findChild<QLabel*>("transferFacts")->text(), facts);
    QVERIFY(panel.findChild<QLabel*>("filesEmpty")->isHidden());
}

void TestSessionFilesPanels::progressLine_data() {
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("size");
    // A negative rate or time stands for a value that is not known: the test then leaves the
    // optional field unset instead of storing the number.
    QTest::addColumn<double>("rate");  // negative: none
    QTest::addColumn<qint64>("left");  // negative: none
    QTest::addColumn<QString>("line");
    // Units are steps of 1024: 1572864 / 1048576 is 1.5 MB, 3145728 / 1048576 is 3 MB and 524288 /
    // 1024 is 512 KB/s.
    QTest::newRow("rate and time") << qint64(1572864) << qint64(3145728) << 524288.0 << qint64(3)
                                   << "1.5 MB of 3 MB · 512 KB/s · about 3 s left";
    QTest::newRow("no rate") << qint64(0) << qint64(0) << -1.0 << qint64(-1) << "0 B of 0 B";
    // A known rate of 0 is left out of the line just like an unknown one.
    QTest::newRow("rate without time") << qint64(10) << qint64(20) << 0.0 << qint64(-1)
                                       << "10 B of 20 B";
    // Zero seconds left is raised to 1, so a moving transfer never claims "0 s".
    QTest::newRow("under a second reads 1 s") << qint64(10) << qint64(20) << 10.0 << qint64(0)
                                              << "10 B of 20 B · 10 B/s · about 1 s left";
    QTest::newRow("59 s") << qint64(10) << qint64(20) << 10.0 << qint64(59)
                          << "10 B of 20 B · 10 B/s · about 59 s left";
    // From 60 seconds on, the expected text is whole minutes plus one: 60 / 60 + 1 = 2, 119 / 60 +
    // 1 = 2 in integer division, and 120 / 60 + 1 = 3. The row above shows that 59 still reads as
    // seconds.
    QTest::newRow("60 s reads 2 min") << qint64(10) << qint64(20) << 10.0 << qint64(60)
                                      << "10 B of 20 B · 10 B/s · about 2 min left";
    // The rate is rounded to the nearest whole byte: 10.4 reads 10 B/s here and 10.5 reads 11 B/s
    // in the next row.
    QTest::newRow("119 s reads 2 min") << qint64(10) << qint64(20) << 10.4 << qint64(119)
                                       << "10 B of 20 B · 10 B/s · about 2 min left";
    QTest::newRow("120 s reads 3 min") << qint64(10) << qint64(20) << 10.5 << qint64(120)
                                       << "10 B of 20 B · 11 B/s · about 3 min left";
}

void TestSessionFilesPanels::progressLine() {
    QFETCH(qint64, done);
    QFETCH(qint64, size);
    QFETCH(double, rate);
    QFETCH(qint64, left);
    QFETCH(QString, line);
    SessionModel::TransferRow r;
    r.bytesDone = done;
    r.size = size;
    // Zero is a real value and gets stored; only the negative marker leaves the field empty. The
    // same test guards the JSON keys further down, so both routes get the same input.
    if (rate >= 0) {
        r.rate = rate;
    }
    if (left >= 0) {
        r.timeLeft = left;
    }
    QCOMPARE(fileProgress(r, false), line);
    // With the second argument true the wording is not pinned, only that some text comes back.
    QVERIFY(!fileProgress(r, true).isEmpty());

    // The card shows the line and the bar while moving; a size of 0 leaves the bar empty.
    FakeSessionModel fake;
    Json t = row("a", "f.bin", size, true, "receiving");
    t["bytesDone"] = done;
    if (rate >= 0) {
        t["rate"] = rate;
    }
    if (left >= 0) {
        t["timeLeft"] = left;
    }
    fake.set("transfers", Json::array({t}));
    FilesPanel panel(&fake, false, {});
    QCOMPARE(panel.card("a")->findChild<QLabel*>("transferProgress")->text(), line);
    auto* bar = panel.card("a")->findChild<QProgressBar*>("transferBar");
    // The bar counts in thousandths: 1572864 of 3145728 gives 500, and so does 10 of 20. The size
    // is checked first because a size of 0 would divide by zero.
    QCOMPARE(bar->value(), size > 0 ? int(std::lround(1000.0 * double(done) / double(size))) : 0);
}

void TestSessionFilesPanels::cardsAreKeptAndOrdered() {
    FakeSessionModel fake;
    fake.set("transfers", Json::array({row("a", "a.bin", 1, true, "offered"),
                                       row("b", "b.bin", 1, false, "sending")}));
    FilesPanel panel(&fake, false, {});
    // Kept for its address, to show that the refresh below updates the same card object.
    TransferCard* first = panel.card("a");
    panel.refresh(false);
    QCOMPARE(panel.card("a"), first);  // updated in place, not made again
    fake.set("transfers", Json::array({row("b", "b.bin", 1, false, "sent")}));
    panel.refresh(false);
    // A row that left the list takes its card with it, and the lookup by id then answers null.
    QVERIFY(!panel.card("a"));
    QCOMPARE(panel.card("b")->findChild<QLabel*>("transferFacts")->text(), "1 B · sent");
    fake.set("transfers", Json::array());
    panel.refresh(false);
    QVERIFY(!panel.findChild<QLabel*>("filesEmpty")->isHidden());
    // The send button reads the capped limit and waits while a file is prepared.
    fake.set("maxFileBytes", 20'000'000'000LL);
    fake.set("ready", false);
    panel.refresh(false);
    // The scripted 20,000,000,000 bytes is about 18.6 GiB, above the 10 GiB cap, so the label
    // shows the cap and not the session's figure.
    QCOMPARE(panel.findChild<QPushButton*>("sendFile")->text(), "Send a file · up to 10 GB");
    QVERIFY(!panel.findChild<QPushButton*>("sendFile")->isEnabled());  // not ready
    fake.set("ready", true);
    // The argument true says that a file is being prepared. Ready was set back to true just
    // before, so the disabled button below can be put down to the preparing alone.
    panel.refresh(true);
    QCOMPARE(panel.findChild<QPushButton*>("sendFile")->text(), "Preparing the file…");
    QVERIFY(!panel.findChild<QPushButton*>("sendFile")->isEnabled());
}

void TestSessionFilesPanels::offerCardAsksAndDeclines() {
    FakeSessionModel fake;
    fake.set("peerName", "Sami Technician");
    fake.set("transfers", Json::array({row("a", "f.bin", 5 * 1024 * 1024, true, "offered")}));
    std::vector<std::string> accepted;
    // Accepting is handed to this callback, which records the id and leaves the session untouched.
    // The offer is therefore still open when Decline is pressed later in the test.
    FileOfferBody body(&fake, false, true,
                       [&](SessionModel::TransferRow r) { accepted.push_back(r.id); });
    body.update(offeredFiles(fake).at(0));
    // The name is isolated so its own direction marks cannot reorder the sentence.
    QCOMPARE(body.findChild<QLabel*>("fileOfferTitle")->text(),
             QString::fromUtf16(u"\u2068Sami Technician\u2069 wants to send you a file"));
    // Compares the full text, since what an elided label draws depends on its width.
    QCOMPARE(body.findChild<ElidedLabel*>("fileOfferFile")->fullText(), "f.bin · 5 MB");
    QCOMPARE(body.findChild<QLabel*>("fileOfferCaution")->text(),
             "Only accept files you are expecting.");
    QTest::mouseClick(body.acceptButton(), Qt::LeftButton);
    QCOMPARE(accepted, std::vector<std::string>{"a"});
    // Decline reaches the session as cancelFile, and the scripted row stops being an offer, which
    // empties the list checked below.
    QTest::mouseClick(body.declineButton(), Qt::LeftButton);
    QCOMPARE(fake.callsOf("cancelFile").size(), std::size_t(1));
    QVERIFY(offeredFiles(fake).empty());
}

void TestSessionFilesPanels::acceptMakesTheSizedPartFileInTheChosenFolder() {
    QTemporaryDir dir;
    // This variable supplies the folder that a person would otherwise choose, so acceptOffer can
    // run to its end without a dialog.
    qputenv("ZORV_TEST_SAVE_DIR", dir.path().toLocal8Bit());
    FakeSessionModel fake;
    // A host's name never becomes a path of its own: only its sanitised last part, here.
    fake.set("transfers", Json::array({row("a", "../../evil.bin", 4096, true, "offered")}));
    QWidget context;
    const QString failure =
        runToEnd(acceptOffer(&context, &fake, offeredFiles(fake).at(0)));
    // Unset before the first check: a failing QCOMPARE returns from the function at once and would
    // leave the variable set for the tests that follow.
    qunsetenv("ZORV_TEST_SAVE_DIR");
    QCOMPARE(failure, QString());
    QCOMPARE(fake.callsOf("acceptFile").size(), std::size_t(1));
    // The session holds the sink behind its general type; the cast reaches the disk version, which
    // knows the path of its part file. A sink of another kind gives null and stops the test on the
    // next check.
    auto* sink = dynamic_cast<DiskIncoming*>(fake.lastSink().get());
    QVERIFY(sink);
    const QFileInfo part(QString::fromStdString(sink->partPath()));
    // The offered name starts with "../../", so finding the part file directly in the chosen
    // folder proves that the name could not climb out of it.
    QCOMPARE(part.absolutePath(), QDir(dir.path()).absolutePath());
    QVERIFY(part.fileName().endsWith(u".zorvpart"));
    QVERIFY(!part.fileName().contains(u'/'));
    // The file already has its full 4096 bytes although no data has arrived: accepting sizes it in
    // advance.
    QCOMPARE(part.size(), qint64(4096));
    QCOMPARE(fake.transfers().at(0).state, std::string("receiving"));
    // Discarding is a task too, so it has to run to its end before the check that the part file is
    // gone.
    QCOMPARE(runToEnd(fake.lastSink()->discard()), QString());
    QVERIFY(!QFileInfo::exists(part.filePath()));
}

void TestSessionFilesPanels::acceptRefusedWhileTwoAreReceiving() {
    QTemporaryDir dir;
    qputenv("ZORV_TEST_SAVE_DIR", dir.path().toLocal8Bit());
    FakeSessionModel fake;
    // Two incoming transfers in progress are enough to refuse a third. The offer is the one row in
    // the offered state, which is why offeredFiles(fake).at(0) finds it behind the other two.
    fake.set("transfers", Json::array({row("r1", "a", 1, true, "receiving"),
                                       row("r2", "b", 1, true, "receiving"),
                                       row("o", "c.bin", 10, true, "offered")}));
    QWidget context;
    const QString failure = runToEnd(acceptOffer(&context, &fake, offeredFiles(fake).at(0)));
    qunsetenv("ZORV_TEST_SAVE_DIR");
    // Compared with refusedSinkIsDiscarded, which ends in the same text, this refusal comes before
    // anything is created or asked of the session.
    QCOMPARE(failure, "Finish a download first.");
    // Neither a dialog's file nor a call: the offer still waits.
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
    QVERIFY(fake.callsOf("acceptFile").empty());
    QCOMPARE(offeredFiles(fake).size(), std::size_t(1));
}

void TestSessionFilesPanels::refusedSinkIsDiscarded() {
    // The session still refuses the sink after the dialog (a download started meanwhile): the
    // part file goes with it, the offer still waits, and the user hears why.
    QTemporaryDir dir;
    qputenv("ZORV_TEST_SAVE_DIR", dir.path().toLocal8Bit());
    FakeSessionModel fake;
    fake.set("transfers", Json::array({row("o", "c.bin", 10, true, "offered")}));
    // Nothing is being received in this script, so the check made before the folder choice passes
    // and the refusal has to come from the acceptFile call itself. That is why one call is counted
    // below.
    fake.set("acceptRefused", true);
    QWidget context;
    const QString failure = runToEnd(acceptOffer(&context, &fake, offeredFiles(fake).at(0)));
    qunsetenv("ZORV_TEST_SAVE_DIR");
    QCOMPARE(failure, "Finish a download first.");
    QCOMPARE(fake.callsOf("acceptFile").size(), std::size_t(1));
    // Polled, because the part file may still be on disk for a moment after acceptOffer has
    // reported its failure.
    QTRY_VERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
    QCOMPARE(offeredFiles(fake).size(), std::size_t(1));
}

void TestSessionFilesPanels::sendOffersThePickedFile() {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("report.txt");
    {
        // The inner scope ends the life of the QFile, which flushes and closes it. Without that,
        // the five bytes might not be on disk when the file is offered.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("hello");
    }
    FakeSessionModel fake;
    QWidget context;
    qputenv("ZORV_TEST_OPEN_FILE", path.toLocal8Bit());
    QCOMPARE(runToEnd(offerPickedFile(&context, &fake)), QString());
    const auto offers = fake.callsOf("offerFile");
    QCOMPARE(offers.size(), std::size_t(1));
    // Just the last part of the path goes out as the name, and 5 is the length of "hello". An
    // ordered_json compares its keys in order, so op, name and size must stand here in the order
    // in which the call is recorded.
    QVERIFY(offers[0] == Json({{"op", "offerFile"}, {"name", "report.txt"}, {"size", 5}}));
    // A folder or a missing file cannot be read; the session's own refusal comes through.
    qputenv("ZORV_TEST_OPEN_FILE", dir.path().toLocal8Bit());
    // The picked path is the folder itself: it exists, but cannot be read as a file.
    QCOMPARE(runToEnd(offerPickedFile(&context, &fake)), "This file could not be read.");
    qputenv("ZORV_TEST_OPEN_FILE", QDir(dir.path()).filePath("gone").toLocal8Bit());
    QCOMPARE(runToEnd(offerPickedFile(&context, &fake)), "This file could not be read.");
    // The failures object maps an operation's name to the text it fails with. The path is set back
    // to the readable file next, so the error can come from nowhere but the session.
    fake.set("failures", Json{{"offerFile", "Finish or cancel your current transfer first."}});
    qputenv("ZORV_TEST_OPEN_FILE", path.toLocal8Bit());
    QCOMPARE(runToEnd(offerPickedFile(&context, &fake)),
             "Finish or cancel your current transfer first.");
    qunsetenv("ZORV_TEST_OPEN_FILE");
}

namespace {

// Builds one scripted folder page with ids and names numbered from start: page(2, false, 40) holds
// f40 and f41. The more flag tells the browser whether a following page exists.
Json page(int count, bool more, int start = 0) {
    Json entries = Json::array();
    for (int i = 0; i < count; ++i) {
        entries.push_back(Json{{"id", "f" + std::to_string(start + i)},
                               {"name", "file " + std::to_string(start + i)},
                               {"folder", false},
                               {"size", 10}});
    }
    return Json{{"entries", entries}, {"more", more}};
}

// Searches the widget tree anew on each call. A list kept from before a page change would still
// point at the old page's buttons.
QList<QPushButton*> entries(SharedFolderBrowser& b) {
    return b.findChildren<QPushButton*>("folderEntry");
}

}  // namespace

void TestSessionFilesPanels::folderPagesAndLimits() {
    FakeSessionModel fake;
    // Thirty-eight plain files, then the two special entries appended below, make 40 buttons; the
    // special ones sit at indexes 38 and 39.
    Json first = page(38, true);
    first["entries"].push_back(Json{{"id", "big"}, {"name", "zz.iso"}, {"folder", false},
                                    {"size", 11LL * 1024 * 1024 * 1024}});
    // The id is the number 7 and not a string, so the entry holds a place in the list but cannot
    // be requested.
    first["entries"].push_back(Json{{"id", 7}, {"name", "bad"}, {"folder", false}, {"size", 1}});
    Json second = page(2, false, 40);
    // Pages are keyed by folder token and zero-based page number: "root/1" is what the Next button
    // asks for and what the label calls "Page 2".
    fake.apply(Json{{"canBrowseFolders", true},
                    {"maxFileBytes", 20'000'000'000LL},
                    {"folderPages", {{"root/0", first}, {"root/1", second}}}});
    SharedFolderBrowser browser(&fake, false);
    // The constructor starts loading the root by itself; no entries can be checked until that
    // answer is in.
    QTRY_VERIFY(!browser.loading());
    QCOMPARE(entries(browser).size(), 40);
    QVERIFY(browser.findChild<QToolButton*>("parentFolder")->isHidden());
    QVERIFY(!browser.findChild<QWidget*>("folderPrevious")->isEnabled());
    QVERIFY(browser.findChild<QWidget*>("folderNext")->isEnabled());
    QCOMPARE(browser.findChild<QLabel*>("folderPage")->text(), "Page 1");
    // 11 GiB is above the 10 GiB cap whatever the server allows; an id that is a number
    // shows nothing and does nothing.
    QPushButton* big = entries(browser).at(38);
    QVERIFY(!big->isEnabled());
    QCOMPARE(big->findChild<QLabel*>("entryTooLarge")->text(), "Too large to send");
    QPushButton* bad = entries(browser).at(39);
    QVERIFY(!bad->isEnabled());
    QVERIFY(!bad->findChild<QLabel*>());
    QVERIFY(entries(browser).at(0)->isEnabled());
    QTest::mouseClick(browser.findChild<QPushButton*>("folderNext"), Qt::LeftButton);
    QTRY_VERIFY(!browser.loading());
    QCOMPARE(browser.findChild<QLabel*>("folderPage")->text(), "Page 2");
    // The count is polled because the 40 buttons of the first page must leave the widget tree
    // before the search finds just the two new ones.
    QTRY_COMPARE(entries(browser).size(), 2);
    QVERIFY(browser.findChild<QWidget*>("folderPrevious")->isEnabled());
    QVERIFY(!browser.findChild<QWidget*>("folderNext")->isEnabled());
    // An empty file may be sent; a negative size may not, nor one above the limit, as 1001 against
    // 1000 shows.
    QVERIFY(SharedFolderBrowser::sendable(0, 1));
    QVERIFY(!SharedFolderBrowser::sendable(-1, 1));
    QVERIFY(!SharedFolderBrowser::sendable(1001, 1000));
}

void TestSessionFilesPanels::folderWalksAndEnds() {
    FakeSessionModel fake;
    const Json root{{"entries", Json::array({Json{{"id", "sub"}, {"name", "Empty"},
                                                  {"folder", true}, {"size", 0}}})},
                    {"more", false}};
    // The answer for "sub/0" leaves out the "more" key altogether, and the browser still has to
    // load it as an empty folder.
    fake.apply(Json{{"canBrowseFolders", true},
                    {"folderPages", {{"root/0", root}, {"sub/0", {{"entries", Json::array()}}}}}});
    SharedFolderBrowser browser(&fake, false);
    QTRY_VERIFY(!browser.loading());
    // The page label's parent holds the paging controls, and the whole row hides when the first
    // page is also the last.
    QVERIFY(browser.findChild<QWidget*>("folderPage")->parentWidget()->isHidden());  // one page
    QTest::mouseClick(entries(browser).at(0), Qt::LeftButton);
    QTRY_VERIFY(!browser.loading());
    QCOMPARE(browser.pathNames(), QStringList({"Shared folder", "Empty"}));
    // Opening a folder starts at its first page, counted from 0.
    QCOMPARE(browser.page(), 0);
    auto* body = browser.findChild<QStackedWidget*>();
    QCOMPARE(body->currentWidget()->objectName(), "folderEmpty");
    QVERIFY(!browser.findChild<QToolButton*>("parentFolder")->isHidden());
    QTest::mouseClick(browser.findChild<QToolButton*>("parentFolder"), Qt::LeftButton);
    QTRY_VERIFY(!browser.loading());
    QCOMPARE(browser.pathNames(), QStringList({"Shared folder"}));
    // Taken after the way back up, so the last call is the one made by the parent button: it asks
    // for the root again, at page 0.
    const auto calls = fake.callsOf("requestFolder");
    QVERIFY(calls.back()["token"] == Json("root"));
    QVERIFY(calls.back()["page"] == Json(0));
    // The host stops sharing.
    fake.set("canBrowseFolders", false);
    // No waiting here: the browser reacts to the changed value within the set call, replacing the
    // list with the ended page.
    QCOMPARE(body->currentWidget()->objectName(), "folderEnded");
    QVERIFY(browser.findChild<QWidget*>("folderPage")->parentWidget()->isHidden());
}

void TestSessionFilesPanels::folderDownloadAndFailure() {
    FakeSessionModel fake;
    fake.apply(Json{{"canBrowseFolders", true}, {"folderPages", {{"root/0", page(1, false)}}}});
    SharedFolderBrowser browser(&fake, false);
    QTRY_VERIFY(!browser.loading());
    // The spy has to exist before the click, since it records only signals sent after its
    // creation.
    QSignalSpy started(&browser, &SharedFolderBrowser::downloadStarted);
    // This entry is a file and not a folder, so the click asks for a download with the entry's id
    // as token instead of opening a page.
    QTest::mouseClick(entries(browser).at(0), Qt::LeftButton);
    QTRY_COMPARE(started.count(), 1);
    QVERIFY(fake.callsOf("requestFolder").back()["download"] == Json(true));
    QVERIFY(fake.callsOf("requestFolder").back()["token"] == Json("f0"));
    // A refused request shows only the retry button; pressing it loads the page again.
    fake.set("failures", Json{{"requestFolder", "The host could not open the shared item."}});
    browser.load("f0");
    // A failed load ends in its own state, separate from loading, so the test waits for that state
    // and not just for the end of the load.
    QTRY_VERIFY(browser.failed());
    auto* body = browser.findChild<QStackedWidget*>();
    QCOMPARE(body->currentWidget()->findChild<QPushButton*>("folderRetry")->text(),
             "Could not load the item. Retry");
    // The scripted failure must go first, otherwise the retry would be refused in the same way.
    fake.set("failures", Json::object());
    QTest::mouseClick(browser.findChild<QPushButton*>("folderRetry"), Qt::LeftButton);
    QTRY_VERIFY(!browser.loading() && !browser.failed());
    // The retry is sent as a page request with download false, even though the file was downloaded
    // earlier in the test.
    QVERIFY(fake.callsOf("requestFolder").back()["download"] == Json(false));
    QCOMPARE(entries(browser).size(), 1);
}

void TestSessionFilesPanels::lateFolderAnswerChangesNothing() {
    FakeSessionModel fake;
    fake.apply(Json{{"canBrowseFolders", true},
                    {"folderDelayMs", 50},
                    {"folderPages", {{"root/0", page(1, false)}}}});
    // Made on the heap so that it can be deleted while its first request is still pending. The
    // scripted delay of 50 ms keeps that request open.
    auto* browser = new SharedFolderBrowser(&fake, false);
    QVERIFY(browser->loading());
    delete browser;
    // 150 ms is well past the 50 ms delay, so the answer is delivered while the test still runs.
    // The single recorded call shows that nothing was asked again.
    QTest::qWait(150);  // the answer arrives after the dialog went: nothing to crash into
    QCOMPARE(fake.callsOf("requestFolder").size(), std::size_t(1));
}

void TestSessionFilesPanels::remoteModelReadsTheEngine() {
    // The session is never connected: the test writes its fields directly and checks what the
    // model makes of them.
    Api api{std::string("http://127.0.0.1:9")};
    RemoteSession session(api, false);
    RemoteSessionModel model(&session);
    QCOMPARE(model.callPhase(), std::string("idle"));
    QVERIFY(!model.callRinging() && !model.callNotice());
    // These fields change without any signal, and the model made earlier must answer with the new
    // values, so it has to read the session at the time of each question and not keep a copy.
    session.callPhase = CallPhase::ringing;
    session.callNotice = CallNotice::noAnswer;
    session.peerMuted = true;
    session.peerRecording = true;
    session.recordingConsentAsked = true;
    QCOMPARE(model.callPhase(), std::string("ringing"));
    QVERIFY(model.callRinging());
    QCOMPARE(model.callNoticeKind(), std::optional<std::string>("noAnswer"));
    QVERIFY(model.callNotice() && model.peerMuted() && model.peerRecording());
    QVERIFY(model.recordingConsentAsked());
    // Whether a recording waits follows from its bytes: no while they are empty, yes once "clip"
    // is stored, and no again after the discard.
    QVERIFY(!model.recordingWaiting());
    session.recordingBytes = QByteArray("clip");
    QVERIFY(model.recordingWaiting());
    QCOMPARE(model.recordingBytes(), QByteArray("clip"));
    QCOMPARE(runToEnd(model.discardRecording()), QString());
    QVERIFY(!model.recordingWaiting());

    // One transfer for each of the counts below: an incoming offer, a running download and a
    // running upload.
    for (const auto& [id, incoming, state] :
         std::vector<std::tuple<const char*, bool, const char*>>{
             {"a", true, "offered"}, {"b", true, "receiving"}, {"c", false, "sending"}}) {
        auto t = std::make_unique<Transfer>();
        t->id = id;
        t->name = "f.bin";
        t->size = 100;
        t->incoming = incoming;
        t->state = state;
        t->bytesDone = 40;
        session.transfers.push_back(std::move(t));
    }
    const auto rows = model.transfers();
    QCOMPARE(rows.size(), std::size_t(3));
    QCOMPARE(rows[2].state, std::string("sending"));
    QCOMPARE(rows[2].bytesDone, std::int64_t(40));
    // Row a is the one open incoming offer and row b the one download in progress. The outgoing
    // row c takes one sending slot, which leaves the maximum minus one.
    QCOMPARE(model.pendingFileOffers(), 1);
    QCOMPARE(model.receivingFiles(), 1);
    QCOMPARE(model.availableFileOffers(), RemoteSession::kMaxActiveOutgoing - 1);
    QVERIFY(!model.canBrowseFolders());
    // Not ready: the engine refuses an offer with its own text, and no row is added.
    OutgoingFile file;
    file.name = "x";
    file.size = 1;
    // The refusal is thrown from the call itself, so no task has to be run to see it. The row
    // count afterwards shows that nothing was added before the throw.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, model.offerFile(file));
    QCOMPARE(model.transfers().size(), std::size_t(3));
    // Declining an offer goes to the engine's cancel rule.
    model.cancelFile("a");
    // The declined row stays in the list with a new state, so index 0 is still transfer "a", but
    // it no longer counts as a pending offer.
    QCOMPARE(model.transfers()[0].state, std::string("cancelled"));
    QCOMPARE(model.pendingFileOffers(), 0);
}

void TestSessionFilesPanels::clipboardToolsControlSwitch_data() {
    QTest::addColumn<bool>("configurable");
    QTest::addColumn<bool>("copy");
    // An empty title marks the case without a switch; the test then checks that it is hidden and
    // stops.
    QTest::addColumn<QString>("title");  // empty: no switch
    QTest::newRow("a viewer, or a host that cannot") << false << false << "";
    QTest::newRow("paste only, with its hint") << true << false
                                               << "Allow the helper to paste during control";
    QTest::newRow("copy and paste")
        << true << true << "Allow the helper to copy selected content and paste during control";
}

void TestSessionFilesPanels::clipboardToolsControlSwitch() {
    QFETCH(bool, configurable);
    QFETCH(bool, copy);
    QFETCH(QString, title);
    FakeSessionModel fake;
    fake.set("hostFacts", Json{{"canConfigureControlClipboard", configurable},
                               {"offersControlCopy", copy},
                               {"controlClipboardAllowed", true}});
    ClipboardTools tools(&fake, false, {});
    auto* sw = tools.findChild<QCheckBox*>("controlClipboardSwitch");
    // The parent's state is checked, because the switch is hidden together with the row around it
    // and would not report itself as hidden.
    QCOMPARE(!sw->parentWidget()->isHidden(), !title.isEmpty());
    if (title.isEmpty()) {
        return;
    }
    QCOMPARE(sw->text(), title);
    QVERIFY(sw->isChecked());
    QCOMPARE(!tools.findChildren<QLabel*>().isEmpty(), true);
    bool hint = false;
    // Found by how its text begins, and counted only if not hidden. The hint belongs to paste-only
    // sessions, so it must show exactly when copying is not offered.
    for (QLabel* l : tools.findChildren<QLabel*>()) {
        hint = hint || (l->text().startsWith(u"The helper can paste") && !l->isHidden());
    }
    QCOMPARE(hint, !copy);
    // The switch starts checked because the script allows the clipboard; the click turns it off,
    // so the session must be told false, once.
    sw->click();
    const auto calls = fake.callsOf("allowControlClipboard");
    QCOMPARE(calls.size(), std::size_t(1));
    QVERIFY(calls[0]["allowed"] == Json(false));
}

// Widgets need a QApplication, which QTEST_MAIN creates when Qt Widgets is in use. The moc include
// has to follow because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(TestSessionFilesPanels)
#include "tst_session_files_panels.moc"
