// The "Session clipboard" dialog over the scripted session: which entries show for which sync
// state, the switches and the direction, the one-off text send and its texts, the received item,
// and offering files copied on this device.
#include "app/session_collaboration_view.h"
#include "app/session_model.h"
#include "app/session_tools_view.h"
#include "app/tool_panel.h"
#include "common/json.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <utility>

using namespace zorv;
using Json = nlohmann::ordered_json;

namespace {

// The entries in the dialog's order, by object name; the ones whose text changes with the
// state carry it after a colon.
const char* const kEntries[] = {"clipboardSyncSwitch", "controlClipboardSwitch",
                                "clipboardSyncStatus",  "clipboardDirection",
                                "copyReceived",         "shareClipboardItem",
                                "sendClipboardText",    "sendCopiedFiles",
                                "chooseFile",           "copyToDevice",
                                "pasteToHost",          "pasteOnHost",
                                "requestClipboardText"};

// The result follows the order of kEntries, not the layout on screen, so moving a widget in the
// dialog does not change it. A name that finds no widget is dropped just like a hidden one.
QString visibleEntries(ClipboardTools& tools) {
    QStringList out;
    for (const char* name : kEntries) {
        QWidget* w = tools.findChild<QWidget*>(QString::fromLatin1(name));
        // isVisibleTo() asks whether the widget would show if the dialog were shown. isVisible()
        // would be false throughout, because the tests that use this helper never show the dialog.
        if (!w || !w->isVisibleTo(&tools)) {
            continue;
        }
        QString entry = QString::fromLatin1(name);
        if (auto* b = qobject_cast<QAbstractButton*>(w); b && entry != "clipboardDirection") {
            // Check boxes and push buttons both arrive here as abstract buttons. Only these three
            // get their text added; the others are listed by name alone.
            if (entry == "clipboardSyncSwitch" || entry == "shareClipboardItem" ||
                entry == "sendClipboardText") {
                entry += u':' + b->text();
            }
        } else if (auto* l = qobject_cast<QLabel*>(w)) {
            entry += u':' + l->text();
        }
        out << entry;
    }
    return out.join(u" | ");
}

// Writes `count` small files into `dir`; answers their paths.
Json makeFiles(const QTemporaryDir& dir, int count) {
    // The files live in the caller's temporary directory and vanish with it, so the directory must
    // stay in scope as long as the paths are used.
    Json paths = Json::array();
    for (int i = 1; i <= count; ++i) {
        const QString path = dir.filePath(QStringLiteral("f%1.txt").arg(i));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // File i holds 100 * i bytes: f1.txt has 100, f2.txt has 200. The question's text "100 B"
        // and the size limit row depend on this. The file is closed, and so flushed, when f goes
        // out of scope at the end of the round.
        f.write(QByteArray(100 * i, 'x'));
        paths.push_back(path.toStdString());
    }
    return paths;
}

}  // namespace

// The tests work from both ends of the dialog: they put state into a scripted session with apply()
// and set(), act on widgets found by object name, and then read the recorded calls with callsOf()
// and the texts on screen.
class TestSessionClipboardTools : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void entriesFollowTheSync_data();
    void entriesFollowTheSync();
    void switchesAndDirection();
    void sendTextAnswers_data();
    void sendTextAnswers();
    void copyReceivedPicksItsSource();
    void offerCopiedFiles_data();
    void offerCopiedFiles();
    void copiedFilesCancelledWhenTheSyncResets();
};

// A row names just the keys that differ from the scripted session's defaults, and its expected
// string has to list the visible entries in the order of kEntries.
void TestSessionClipboardTools::entriesFollowTheSync_data() {
    QTest::addColumn<Json>("session");
    QTest::addColumn<QString>("entries");
    QTest::newRow("older app, sharing off")
        << Json{{"ready", true}, {"clipboardSync", {{"connected", true}}}}
        << "clipboardSyncSwitch:Share clipboard";
    // The peer takes manual items but does not sync by itself, so a switch for automatic sync
    // would have no effect. The direction stays, as it also applies to manual items.
    QTest::newRow("manual items, one side without auto sync: no switch, no status")
        << Json{{"clipboardSync",
                 {{"connected", true}, {"peerManualItems", true}, {"peerAutoSync", false},
                  {"enabled", true}, {"peerAllows", true}, {"peerKnown", true}}}}
        << "clipboardDirection";
    // Compared with the row above, "peerAutoSync" is now true. That brings the switch back with a
    // different label, and "syncing" selects the status text.
    QTest::newRow("both sync automatically: syncing")
        << Json{{"clipboardSync",
                 {{"connected", true}, {"peerManualItems", true}, {"peerAutoSync", true},
                  {"enabled", true}, {"peerAllows", true}, {"peerKnown", true}, {"syncing", true}}}}
        << "clipboardSyncSwitch:Sync copied text automatically | clipboardSyncStatus:Syncing new "
           "text | clipboardDirection";
    // "peerAllows" is absent, which reads as not allowed. The peer is known here, so there is no
    // one-off send either, unlike two rows further down.
    QTest::newRow("waiting for the other side")
        << Json{{"clipboardSync", {{"connected", true}, {"enabled", true}, {"peerKnown", true}}}}
        << "clipboardSyncSwitch:Share clipboard | clipboardSyncStatus:Waiting for the other side "
           "to allow sharing | clipboardDirection";
    QTest::newRow("ready, text send")
        << Json{{"clipboardSync",
                 {{"connected", true}, {"enabled", true}, {"peerAllows", true}, {"peerKnown", true},
                  {"maySend", true}}}}
        << "clipboardSyncSwitch:Share clipboard | clipboardSyncStatus:Ready to share | "
           "clipboardDirection | sendClipboardText:Send copied text";
    // "peerKnown" is absent: the other side has announced nothing. The send button then appears
    // even without "maySend", with the label for an older host.
    QTest::newRow("viewer before an older host announced")
        << Json{{"clipboardSync", {{"connected", true}, {"enabled", true}}}}
        << "clipboardSyncSwitch:Share clipboard | clipboardSyncStatus:Waiting for the other side "
           "to allow sharing | clipboardDirection | sendClipboardText:Send once to an older host";
    QTest::newRow("a host never sends once to an older host")
        << Json{{"host", true}, {"clipboardSync", {{"connected", true}, {"enabled", true}}}}
        << "clipboardSyncSwitch:Share clipboard | clipboardSyncStatus:Waiting for the other side "
           "to allow sharing | clipboardDirection";
    // "maySend" is true as in the "ready, text send" row, but the direction overrules it and hides
    // the button.
    QTest::newRow("direction receive: nothing to send")
        << Json{{"clipboardSync",
                 {{"connected", true}, {"enabled", true}, {"peerAllows", true}, {"peerKnown", true},
                  {"maySend", true}, {"direction", "receive"}}}}
        << "clipboardSyncSwitch:Share clipboard | clipboardSyncStatus:Ready to share | "
           "clipboardDirection";
    // The image format in the list turns the label into "text or image"; the next row, with text
    // alone, gets the shorter one. "enabled" is absent, yet the direction shows because the peer
    // takes manual items.
    QTest::newRow("shared items with images, files and a received item")
        << Json{{"canOfferClipboardItem", true},
                {"canSendClipboardItem", true},
                {"sharedClipboardFormats", {"text/plain", "image/png"}},
                {"supportsFileClipboard", true},
                {"hasReceived", true},
                {"clipboardSync",
                 {{"connected", true}, {"peerManualItems", true}, {"peerKnown", true},
                  {"maySendItem", true}}}}
        << "clipboardDirection | copyReceived | shareClipboardItem:Send copied text or image | "
           "sendCopiedFiles | chooseFile";
    // "pendingText" is enough to show copyReceived, without "hasReceived". The direction again
    // comes from "peerManualItems" alone.
    QTest::newRow("shared text only, a waiting text, paste shortcut")
        << Json{{"canOfferClipboardItem", true},
                {"sharedClipboardFormats", {"text/plain"}},
                {"canPasteOnHost", true},
                {"clipboardSync",
                 {{"connected", true}, {"peerManualItems", true}, {"pendingText", true}}}}
        << "clipboardDirection | copyReceived | shareClipboardItem:Send copied text | pasteOnHost";
    // "canPasteOnHost" is true here as well, but pasteOnHost is not expected: with "canStartPaste"
    // set, pasteToHost takes its place. The request button needs both "peerRequestOnly" and a
    // direction that lets text come in.
    QTest::newRow("a request-mode host: get its text")
        << Json{{"canStartCopy", true},
                {"canStartPaste", true},
                {"canPasteOnHost", true},
                {"clipboardSync",
                 {{"connected", true}, {"enabled", true}, {"peerAllows", true}, {"peerKnown", true},
                  {"peerRequestOnly", true}, {"direction", "receive"}}}}
        << "clipboardSyncSwitch:Share clipboard | clipboardSyncStatus:Ready to share | "
           "clipboardDirection | copyToDevice | pasteToHost | requestClipboardText";
    // The same peer with the direction "send" offers no request, since its text could not come in.
    // Without "maySend" there is nothing to send either.
    QTest::newRow("request mode, but only sending from here")
        << Json{{"clipboardSync",
                 {{"connected", true}, {"enabled", true}, {"peerAllows", true}, {"peerKnown", true},
                  {"peerRequestOnly", true}, {"direction", "send"}}}}
        << "clipboardSyncSwitch:Share clipboard | clipboardSyncStatus:Ready to share | "
           "clipboardDirection";
    // "enabled" and "maySend" are set to show that the missing clipboard wins over them: the
    // switch alone is left, and the test below expects it to be off.
    QTest::newRow("no clipboard in this session")
        << Json{{"clipboardAvailable", false},
                {"clipboardSync", {{"connected", true}, {"enabled", true}, {"maySend", true}}}}
        << "clipboardSyncSwitch:Share clipboard";
}

void TestSessionClipboardTools::entriesFollowTheSync() {
    // A row must contain "clipboardSync": the last check reads it through the const operator[],
    // which cannot add a missing key.
    QFETCH(Json, session);
    QFETCH(QString, entries);
    FakeSessionModel fake;
    QVERIFY(fake.apply(session));
    ClipboardTools tools(&fake, false, [] {});
    QCOMPARE(visibleEntries(tools), entries);
    // A missing key means that the clipboard is available, so one row is enough to cover the
    // opposite.
    const bool available = json::boolean(session, "clipboardAvailable").value_or(true);
    const QList<QLabel*> labels = tools.findChildren<QLabel*>();
    // The line is searched by its text among the visible labels. The comparison after it works
    // both ways: it must show without a clipboard and must not show with one.
    const bool lineShown = std::any_of(labels.begin(), labels.end(), [&](QLabel* l) {
        return l->isVisibleTo(&tools) &&
               l->text() == QLatin1String("Clipboard sharing is unavailable in this session.");
    });
    QCOMPARE(lineShown, !available);
    // Off while the clipboard is unavailable, whatever the sync says.
    QCOMPARE(tools.findChild<QCheckBox*>("clipboardSyncSwitch")->isChecked(),
             available && json::boolean(std::as_const(session)["clipboardSync"], "enabled")
                              .value_or(false));
}

void TestSessionClipboardTools::switchesAndDirection() {
    FakeSessionModel fake;
    // The times are built in local time and the dialog prints local time, so the expected texts
    // hold in whichever time zone the test runs.
    const std::int64_t sent = QDateTime(QDate(2026, 3, 1), QTime(14, 5)).toMSecsSinceEpoch();
    const std::int64_t received = QDateTime(QDate(2026, 3, 1), QTime(9, 7)).toMSecsSinceEpoch();
    fake.apply(Json{{"ready", false},
                    {"clipboardSync",
                     {{"connected", true}, {"enabled", true}, {"lastSentAt", sent},
                      {"lastReceivedAt", received}}}});
    ClipboardTools tools(&fake, false, [] {});
    auto* sync = tools.findChild<QCheckBox*>("clipboardSyncSwitch");
    // Not ready: shown, on, but it cannot be switched.
    QVERIFY(sync->isChecked());
    QVERIFY(!sync->isEnabled());
    QCOMPARE(tools.findChild<QLabel*>("clipboardLastSent")->text(), "Last sent at 14:05");
    QCOMPARE(tools.findChild<QLabel*>("clipboardLastReceived")->text(), "Last received at 09:07");
    // The change reaches the dialog that is already open; it is not built again for the new state.
    fake.set("ready", true);
    QVERIFY(sync->isEnabled());
    sync->click();
    // Exactly one call also shows that updating the check box from the session does not send a
    // second request back.
    QCOMPARE(fake.callsOf("allowClipboard").size(), std::size_t(1));
    QVERIFY(fake.callsOf("allowClipboard")[0]["on"] == Json(false));
    // The sync turned off here: the direction goes with it (the peer takes no manual items).
    QVERIFY(!tools.findChild<QWidget*>("clipboardDirection")->isVisibleTo(&tools));
    // The second click turns sharing on again, which brings the direction back for the checks that
    // follow. This relies on the scripted session taking over the value passed to allowClipboard.
    sync->click();
    auto* direction = tools.findChild<SegmentedControl*>("clipboardDirection");
    QVERIFY(direction->isVisibleTo(&tools));
    // Segment 0 is selected while no direction is set. The clicks below show that segment 1 stands
    // for "send" and segment 2 for "receive".
    QCOMPARE(direction->current(), 0);
    direction->segment(2)->click();
    QVERIFY(fake.callsOf("setClipboardDirection").back()["direction"] == Json("receive"));
    QCOMPARE(direction->current(), 2);
    direction->segment(1)->click();
    QVERIFY(fake.callsOf("setClipboardDirection").back()["direction"] == Json("send"));
    // No last times before there are any.
    fake.set("clipboardSync", Json{{"connected", true}, {"enabled", true}});
    // set() replaced the whole "clipboardSync" object, and the new one has no times, so both lines
    // must go instead of keeping their old text.
    QVERIFY(!tools.findChild<QLabel*>("clipboardLastSent")->isVisibleTo(&tools));
    QVERIFY(!tools.findChild<QLabel*>("clipboardLastReceived")->isVisibleTo(&tools));
    // Midnight checks the 24-hour form with leading zeros.
    QCOMPARE(ClipboardTools::_clock(QDateTime(QDate(2026, 1, 2), QTime(0, 0)).toMSecsSinceEpoch()),
             "00:00");
}

void TestSessionClipboardTools::sendTextAnswers_data() {
    QTest::addColumn<bool>("peerKnown");
    QTest::addColumn<Json>("script");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QString>("status");
    QTest::newRow("to a host that announced") << true << Json::object() << false
                                              << "Sent. The other person can copy it to their device.";
    // Without a known peer the call must carry legacy = true. The person sees the same success
    // text as with a current host.
    QTest::newRow("once to an older host") << false << Json::object() << true
                                           << "Sent. The other person can copy it to their device.";
    // A refused text gets its own message, which tells the person what to do. The next row's
    // failure ends in the general one, and its "boom" must not appear on screen.
    QTest::newRow("no valid text") << true << Json{{"clipboardTextRefused", true}} << false
                                   << "Copy plain text of up to 16,000 characters first.";
    QTest::newRow("an ordinary failure")
        << true << Json{{"failures", {{"sendCurrentClipboard", "boom"}}}} << false
        << "Clipboard action unavailable.";
}

void TestSessionClipboardTools::sendTextAnswers() {
    QFETCH(bool, peerKnown);
    QFETCH(Json, script);
    QFETCH(bool, legacy);
    QFETCH(QString, status);
    FakeSessionModel fake;
    // One flag drives three keys, so a row is either a host that has announced and permits
    // sending, or one that has said nothing yet.
    fake.apply(Json{{"clipboardSync",
                     {{"connected", true}, {"enabled", true}, {"peerAllows", peerKnown},
                      {"peerKnown", peerKnown}, {"maySend", peerKnown}}}});
    // The script goes on top of the state above; an empty object changes nothing.
    fake.apply(script);
    ClipboardTools tools(&fake, false, [] {});
    auto* send = tools.findChild<QPushButton*>("sendClipboardText");
    QVERIFY(send->isVisibleTo(&tools));
    send->click();
    // The action finishes through the event loop, so the call and the status text are read once
    // the dialog is no longer busy.
    QTRY_VERIFY(!tools.busy());
    // The call is recorded in the failing rows too: the refusal comes from the session's answer,
    // not from a check in the dialog before it.
    QCOMPARE(fake.callsOf("sendCurrentClipboard").size(), std::size_t(1));
    QVERIFY(fake.callsOf("sendCurrentClipboard")[0]["legacy"] == Json(legacy));
    QCOMPARE(tools.findChild<QLabel*>("clipboardStatus")->text(), status);
    // While an action of the session runs, the one-off send waits.
    fake.set("clipboardActionBusy", true);
    QVERIFY(!send->isEnabled());
}

void TestSessionClipboardTools::copyReceivedPicksItsSource() {
    FakeSessionModel fake;
    fake.apply(Json{{"clipboardSync", {{"connected", true}, {"pendingText", true}}}});
    ClipboardTools tools(&fake, false, [] {});
    // One button serves two sources. At first there is just the waiting text, so the click must go
    // to applyReceivedText.
    auto* received = tools.findChild<QPushButton*>("copyReceived");
    received->click();
    QTRY_VERIFY(!tools.busy());
    QCOMPARE(fake.callsOf("applyReceivedText").size(), std::size_t(1));
    QCOMPARE(tools.findChild<QLabel*>("clipboardStatus")->text(), "Copied to this device.");
    // A received item goes first, with the session's own outcome.
    fake.apply(Json{{"hasReceived", true}, {"clipboardResult", "copied"}});
    // The waiting text has not been withdrawn, so both sources are there for this click. The count
    // of applyReceivedText staying at 1 proves that the item was chosen and the text left alone.
    received->click();
    QTRY_VERIFY(!tools.busy());
    QCOMPARE(fake.callsOf("applyReceivedClipboardItem").size(), std::size_t(1));
    QCOMPARE(fake.callsOf("applyReceivedText").size(), std::size_t(1));
}

// An empty "answer" means that the action must end before a question opens. "listed" counts the
// lines in the question and "offered" the calls that follow.
void TestSessionClipboardTools::offerCopiedFiles_data() {
    QTest::addColumn<int>("files");
    QTest::addColumn<Json>("session");
    QTest::addColumn<QString>("answer");  // "send", "cancel" or "" (no question)
    QTest::addColumn<int>("listed");
    QTest::addColumn<int>("offered");
    QTest::addColumn<QString>("status");
    // The list is cut to the free offers before the person is asked: five files, but two lines and
    // two offers, so the question shows exactly what will be sent.
    QTest::newRow("five copied, two free offers") << 5 << Json{{"availableFileOffers", 2}} << "send"
                                                  << 2 << 2
                                                  << "File offers sent. The other person can accept "
                                                     "them in Files.";
    QTest::newRow("cancelled in the question") << 3 << Json::object() << "cancel" << 3 << 0
                                               << "Clipboard action cancelled.";
    QTest::newRow("no free offer") << 2 << Json{{"availableFileOffers", 0}} << "" << 0 << 0
                                   << "Finish or cancel a file transfer first.";
    QTest::newRow("nothing copied") << 0 << Json::object() << "" << 0 << 0
                                    << "Copy a regular file first, or choose one here. Check the "
                                       "session’s file size limit.";
    // The two files have 100 and 200 bytes, both above the limit of 50. With nothing left the
    // result is the same as with no copied files.
    QTest::newRow("only files above the limit") << 2 << Json{{"maxFileBytes", 50}} << "" << 0 << 0
                                                << "Copy a regular file first, or choose one here. "
                                                   "Check the session’s file size limit.";
    // "supportsFileClipboard" stays true from the test's own setup, so the button is there to be
    // clicked and the refusal comes as a status text.
    QTest::newRow("the session cannot send copied files")
        << 2 << Json{{"canSendCopiedFiles", false}} << "" << 0 << 0
        << "Clipboard sharing is unavailable in this session.";
}

void TestSessionClipboardTools::offerCopiedFiles() {
    QFETCH(int, files);
    QFETCH(Json, session);
    QFETCH(QString, answer);
    QFETCH(int, listed);
    QFETCH(int, offered);
    QFETCH(QString, status);
    // Declaration order matters: the window comes after the session and the directory, so it is
    // destroyed first, together with the dialog that holds a pointer to the session.
    QTemporaryDir dir;
    FakeSessionModel fake;
    fake.apply(Json{{"canSendCopiedFiles", true},
                    {"supportsFileClipboard", true},
                    {"copiedFiles", makeFiles(dir, files)},
                    {"clipboardSync", {{"connected", true}, {"maySendItem", true}}}});
    // The row's keys override the defaults just applied, for example "canSendCopiedFiles".
    fake.apply(session);
    QWidget window;
    window.resize(600, 700);
    // The dialog gets a real parent window because the question opens as a panel inside that
    // window, where the test looks for it. The window owns the dialog and deletes it.
    auto* tools = new ClipboardTools(&fake, false, [] {}, &window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    tools->findChild<QPushButton*>("sendCopiedFiles")->click();
    if (!answer.isEmpty()) {
        QPointer<ToolPanel> question;
        // The question has the same object name as the button; searching for a ToolPanel tells
        // them apart. The inner parentheses mark an intended assignment, repeated until the panel
        // exists.
        QTRY_VERIFY((question = window.findChild<ToolPanel*>("sendCopiedFiles")));
        QCOMPARE(question->titleLabel()->text(), "Send these copied files?");
        const QList<QLabel*> lines = question->findChildren<QLabel*>("copiedFile");
        QCOMPARE(lines.size(), listed);
        QCOMPARE(lines[0]->text(), "f1.txt · 100 B");
        question->findChild<QPushButton*>(answer == "send" ? "sendCopiedFilesConfirm" : "cancel")
            ->click();
    }
    // In the rows without a question this is the sole wait, so the status below is not read too
    // early.
    QTRY_VERIFY(!tools->busy());
    QCOMPARE(int(fake.callsOf("offerFile").size()), offered);
    if (offered > 0) {
        // The second call must be for the second file, so the order of the copied files is kept.
        // Index 1 is valid because the one row with offers expects two.
        QVERIFY(fake.callsOf("offerFile")[1]["name"] == Json("f2.txt"));
    }
    QCOMPARE(tools->findChild<QLabel*>("clipboardStatus")->text(), status);
}

void TestSessionClipboardTools::copiedFilesCancelledWhenTheSyncResets() {
    QTemporaryDir dir;
    FakeSessionModel fake;
    // "generation" is the value that matters here: the dialog can tell by it that the sync has
    // been reset since the question was opened.
    fake.apply(Json{{"canSendCopiedFiles", true},
                    {"supportsFileClipboard", true},
                    {"copiedFiles", makeFiles(dir, 2)},
                    {"clipboardSync", {{"connected", true}, {"maySendItem", true}, {"generation", 1}}}});
    QWidget window;
    window.resize(600, 700);
    auto* tools = new ClipboardTools(&fake, false, [] {}, &window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    tools->findChild<QPushButton*>("sendCopiedFiles")->click();
    QPointer<ToolPanel> question;
    QTRY_VERIFY((question = window.findChild<ToolPanel*>("sendCopiedFiles")));
    // The sync resets under the open question (another copy, a reconnect): nothing is offered.
    fake.set("clipboardSync", Json{{"connected", true}, {"maySendItem", true}, {"generation", 2}});
    // The question is confirmed, not cancelled. Still nothing may be offered, because the
    // generation went from 1 to 2 while it was open, and the person sees the same text as after a
    // cancel.
    question->findChild<QPushButton*>("sendCopiedFilesConfirm")->click();
    QTRY_VERIFY(!tools->busy());
    QVERIFY(fake.callsOf("offerFile").empty());
    QCOMPARE(tools->findChild<QLabel*>("clipboardStatus")->text(), "Clipboard action cancelled.");
}

// Widgets need a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(TestSessionClipboardTools)
#include "tst_session_clipboard_tools.moc"
