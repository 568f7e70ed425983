// The report dialog, the session note and the chat panel over the scripted session.
#include "app/session_collaboration_view.h"
#include "app/session_model.h"
#include "app/session_safety_view.h"
#include "app/session_tools_view.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace zorv;
using Json = nlohmann::ordered_json;

class TestSessionPanels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reasonsGoOutAsWireValues_data();
    void reasonsGoOutAsWireValues();
    void blockOnlyForASignedInHost();
    void failedBlockRetriesOnlyTheBlock();
    void capsInUnitsWithoutSplittingPairs();
    void noteSavesTrimmedAndMarksSaved();
    void chatSendsAndClearsOnlyWhenTaken();
    void chatFollowsTheSession();
    void chatTakesWholeCharacters_data();
    void chatTakesWholeCharacters();
    void clipboardToolsOneActionAtATime();
    void sidePanelPlacement_data();
    void sidePanelPlacement();
};

// The index is the position in the reason list. Reordering that list without its wire values would
// file reports under the wrong reason, and these rows would catch it.
void TestSessionPanels::reasonsGoOutAsWireValues_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("wire");
    QTest::newRow("scam") << 0 << "scam";
    QTest::newRow("impersonation") << 1 << "impersonation";
    QTest::newRow("unwanted access") << 2 << "unwanted_access";
    QTest::newRow("other") << 3 << "other";
}

void TestSessionPanels::reasonsGoOutAsWireValues() {
    QFETCH(int, index);
    QFETCH(QString, wire);
    FakeSessionModel fake;
    ReportDialog dialog(&fake, false);
    dialog.findChild<QComboBox*>("reason")->setCurrentIndex(index);
    // Spaces around the details are trimmed before sending, "  x  " becoming "x". The contact of
    // blanks alone goes out as an empty string and is not left out of the call.
    dialog.findChild<QPlainTextEdit*>("details")->setPlainText("  x  ");
    dialog.findChild<QLineEdit*>("contact")->setText("   ");
    QTest::mouseClick(dialog.findChild<QPushButton*>("send"), Qt::LeftButton);
    QTRY_VERIFY(dialog.done());
    const auto calls = fake.callsOf("report");
    QCOMPARE(calls.size(), std::size_t(1));
    QVERIFY(
        calls[0] ==
        Json(
            {{"op", "report"}, {"contact", ""}, {"details", "x"}, {"reason", wire.toStdString()}}));
    QCOMPARE(dialog.findChild<QLabel*>("reportTitle")->text(), "Thank you");
}

void TestSessionPanels::blockOnlyForASignedInHost() {
    // A fresh script does not allow blocking, so this dialog stands for a session whose user may
    // not block the peer.
    FakeSessionModel viewer;
    ReportDialog plain(&viewer, false);
    QVERIFY(plain.findChild<QCheckBox*>("block")->isHidden());
    FakeSessionModel host;
    host.set("canBlockPeer", true);
    ReportDialog withBlock(&host, false);
    QVERIFY(!withBlock.findChild<QCheckBox*>("block")->isHidden());
}

void TestSessionPanels::failedBlockRetriesOnlyTheBlock() {
    FakeSessionModel fake;
    // The report itself is not scripted to fail, so the dialog gets halfway: the report is filed
    // and the block is refused.
    fake.apply(Json{{"canBlockPeer", true}, {"failures", {{"blockPeer", "The block failed."}}}});
    ReportDialog dialog(&fake, false);
    dialog.findChild<QComboBox*>("reason")->setCurrentIndex(1);
    dialog.findChild<QPlainTextEdit*>("details")->setPlainText("x");
    dialog.findChild<QCheckBox*>("block")->setChecked(true);
    QPushButton* send = dialog.findChild<QPushButton*>("send");
    QTest::mouseClick(send, Qt::LeftButton);
    // Waits for the end of sending and not for done, which stays false as long as the block has
    // not gone through.
    QTRY_VERIFY(!dialog.sending());
    QVERIFY(!dialog.done());
    QVERIFY(dialog.reported());
    QCOMPARE(*dialog.error(), "The block failed.");
    // The texts are kept, and are now what was filed.
    QCOMPARE(dialog.findChild<QPlainTextEdit*>("details")->toPlainText(), "x");
    QVERIFY(dialog.findChild<QPlainTextEdit*>("details")->isReadOnly());
    fake.set("failures", Json::object());
    QTest::mouseClick(send, Qt::LeftButton);
    QTRY_VERIFY(dialog.done());
    // The second press must not file the same report twice: one report in all, but two block
    // calls, the refused one included.
    QCOMPARE(fake.callsOf("report").size(), std::size_t(1));
    QCOMPARE(fake.callsOf("blockPeer").size(), std::size_t(2));
}

void TestSessionPanels::capsInUnitsWithoutSplittingPairs() {
    QPlainTextEdit edit;
    // A QPlainTextEdit has no length limit of its own, so the cap is attached to it and counted in
    // UTF-16 units, here 5.
    capPlainText(&edit, 5);
    // Four units, then a pair that would end at unit 6: the pair is dropped whole.
    edit.setPlainText(QStringLiteral("abcd") + QString::fromUcs4(U"\U0001F600"));
    QCOMPARE(edit.toPlainText(), "abcd");
    edit.setPlainText("abcdefgh");
    QCOMPARE(edit.toPlainText(), "abcde");
    FakeSessionModel fake;
    ReportDialog dialog(&fake, false);
    auto* details = dialog.findChild<QPlainTextEdit*>("details");
    // The 1200 letters must exceed the dialog's limit, otherwise the next check could not hold.
    // The contact below is a QLineEdit and uses its built-in maximum length.
    details->setPlainText(QString(1200, u'a'));
    QCOMPARE(details->toPlainText().size(), ReportDialog::kMaxDetails);
    QCOMPARE(dialog.findChild<QLineEdit*>("contact")->maxLength(), ReportDialog::kMaxContact);
}

void TestSessionPanels::noteSavesTrimmedAndMarksSaved() {
    FakeSessionModel fake;
    SessionNoteField note(&fake, false);
    auto* field = note.findChild<QPlainTextEdit*>("note");
    auto* save = note.findChild<QPushButton*>("saveNote");
    QVERIFY(!save->isEnabled());
    // Blanks alone count as an empty note, so there is nothing to save.
    field->setPlainText("   ");
    QVERIFY(!save->isEnabled());
    field->setPlainText("  Fixed printer  ");
    QVERIFY(save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    QTRY_VERIFY(note.saved());
    // The call carries the trimmed note, while the field keeps its spaces, as the check after the
    // failed save shows.
    QVERIFY(fake.callsOf("saveNote")[0] == Json({{"op", "saveNote"}, {"note", "Fixed printer"}}));
    QVERIFY(!note.findChild<QLabel*>("noteSaved")->isHidden());
    // Saving does not lock the button; the same text can be sent again, and the failing second
    // save below relies on it.
    QVERIFY(save->isEnabled());
    // A failure keeps the text and shows the error; an edit clears the saved mark.
    fake.set("failures", Json{{"saveNote", "Could not save."}});
    QTest::mouseClick(save, Qt::LeftButton);
    QTRY_VERIFY(!note.saving());
    QVERIFY(!note.findChild<QWidget*>("noteError")->isHidden());
    QCOMPARE(field->toPlainText(), "  Fixed printer  ");
    field->setPlainText("Fixed printer again");
    QVERIFY(!note.saved());
    QVERIFY(note.findChild<QLabel*>("noteSaved")->isHidden());
}

void TestSessionPanels::chatSendsAndClearsOnlyWhenTaken() {
    FakeSessionModel fake;
    ChatPanel chat(&fake, false);
    QLineEdit* field = chat.findChild<QLineEdit*>("chatField");
    QToolButton* send = chat.findChild<QToolButton*>("chatSend");
    field->setText("   ");
    QVERIFY(!send->isEnabled());
    // Return takes another way in than the button, so a blank text must be stopped there as well
    // as by the disabled button.
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(fake.callsOf("message").empty());
    field->setText("ping");
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(fake.callsOf("message")[0] == Json({{"op", "message"}, {"text", "ping"}}));
    QVERIFY(field->text().isEmpty());
    // Before the channel is open: disabled; a text the session refuses stays in the field.
    fake.set("ready", false);
    QVERIFY(!field->isEnabled());
    fake.set("ready", true);
    // 1000 letters and 600 emoji of two units each make 2200 units. The cut at 2000 leaves room
    // for (2000 - 1000) / 2 = 500 whole emoji, which fills the limit exactly.
    const QString astral = QString(1000, u'x') + QString::fromUcs4(U"\U0001F600").repeated(600);
    field->setText(astral);
    QCOMPARE(field->text().size(), 2000);  // whole characters, within the session's 2000 units
    QVERIFY(chat.sendMessage());
    QVERIFY(field->text().isEmpty());
}

void TestSessionPanels::chatFollowsTheSession() {
    FakeSessionModel fake;
    ChatPanel chat(&fake, false);
    // isVisibleTo asks whether the label would show if the panel did, so the panel itself need not
    // be on screen.
    QVERIFY(chat.findChild<QLabel*>("chatEmpty")->isVisibleTo(&chat));
    fake.set("chat", Json::array({Json{{"text", "<b>pong</b>"}, {"mine", false}, {"at", 1}}}));
    QVERIFY(!chat.findChild<QLabel*>("chatEmpty")->isVisibleTo(&chat));
    QCOMPARE(chat.model()->rowCount(), 1);
    // Shown as it stands, never as markup.
    QCOMPARE(chat.model()->data(chat.model()->index(0), Qt::DisplayRole).toString(), "<b>pong</b>");
    // With an empty field nothing is sent, and the answer is false.
    QVERIFY(chat.sendMessage() == false);
    chat.field()->setText("ping");
    QVERIFY(chat.sendMessage());
    // The sent text comes back through the session's chat list and lands behind the peer's
    // message, so it is row 1 and marked as the user's own.
    QCOMPARE(chat.model()->rowCount(), 2);
    QVERIFY(chat.model()->data(chat.model()->index(1), ChatModel::MineRole).toBool());
}

void TestSessionPanels::clipboardToolsOneActionAtATime() {
    FakeSessionModel fake;
    // The 50 ms delay keeps the first copy running long enough for the second click to fall into
    // it.
    fake.apply(
        Json{{"canStartCopy", true}, {"clipboardResult", "copied"}, {"clipboardDelayMs", 50}});
    ClipboardTools tools(&fake, false, [] {});
    auto* copy = tools.findChild<QPushButton*>("copyToDevice");
    QVERIFY(!copy->isHidden());
    QVERIFY(tools.findChild<QPushButton*>("pasteToHost")->isHidden());
    QTest::mouseClick(copy, Qt::LeftButton);
    // This click arrives while the first action is pending and has to be dropped; the single
    // recorded call below proves it.
    QTest::mouseClick(copy, Qt::LeftButton);
    QCOMPARE(tools.findChild<QLabel*>("clipboardStatus")->text(), "Working with clipboard…");
    QTRY_VERIFY(!tools.busy());
    QCOMPARE(fake.callsOf("copyToDevice").size(), std::size_t(1));
    QVERIFY(tools.message().has_value());
    // Without a clipboard in the session: the line says so and no file choice shows.
    fake.set("clipboardAvailable", false);
    QVERIFY(!tools.findChild<QPushButton*>("chooseFile")->isVisibleTo(&tools));
}

void TestSessionPanels::sidePanelPlacement_data() {
    QTest::addColumn<QSize>("stage");
    QTest::addColumn<bool>("compact");
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<QRect>("place");
    // On the desktop the panel is 340 wide and as tall as the stage: x is 1280 - 340 = 940, or 0
    // when the layout runs from right to left.
    QTest::newRow("desktop") << QSize(1280, 800) << false << false << QRect(940, 0, 340, 800);
    QTest::newRow("desktop arabic") << QSize(1280, 800) << false << true << QRect(0, 0, 340, 800);
    // A compact stage that is wider than tall gives the panel 60 % of its width: 650 * 0.6 = 390,
    // placed at x = 260. At 1000 wide that would be 600, but the next row stops at 420, so x is
    // 580.
    QTest::newRow("compact 650x500") << QSize(650, 500) << true << false << QRect(260, 0, 390, 500);
    QTest::newRow("compact 1000x500")
        << QSize(1000, 500) << true << false << QRect(580, 0, 420, 500);
    // A compact stage taller than wide gets a panel along the bottom instead: full width and 65 %
    // of the height, 800 * 0.65 = 520, starting at y = 280.
    QTest::newRow("compact 400x800") << QSize(400, 800) << true << false << QRect(0, 280, 400, 520);
}

void TestSessionPanels::sidePanelPlacement() {
    QFETCH(QSize, stage);
    QFETCH(bool, compact);
    QFETCH(bool, rtl);
    QFETCH(QRect, place);
    QCOMPARE(SidePanel::placement(stage, compact, rtl), place);
}

// A paste past the cap keeps whole characters only: never half of an emoji's surrogate pair,
// nor part of a joined emoji, and never more than the session takes in one message.
void TestSessionPanels::chatTakesWholeCharacters_data() {
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("kept");
    const QString face = QString::fromUcs4(U"\U0001F600");
    // Man, woman and girl joined: one character of 8 UTF-16 units.
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // One letter and 1000 emoji make 2001 units. Cutting at 2000 would leave half a pair, so the
    // last emoji goes entirely and 1 + 999 * 2 = 1999 units remain.
    QTest::newRow("a and 1000 emoji") << QStringLiteral("a") + face.repeated(1000)
                                      << QStringLiteral("a") + face.repeated(999);
    QTest::newRow("2001 letters") << QString(2001, u'x') << QString(2000, u'x');
    // The family needs 8 units and only 5 are free. Man, joiner and woman would fill those 5
    // exactly without splitting a pair, so this row tells a cut between whole characters from one
    // that merely respects pairs.
    QTest::newRow("joined emoji stay whole")
        << QString(1995, u'x') + family << QString(1995, u'x');
    // 1992 + 8 is exactly 2000, so the limit itself is still allowed.
    QTest::newRow("under the cap: all of it")
        << QString(1992, u'x') + family << QString(1992, u'x') + family;
}

void TestSessionPanels::chatTakesWholeCharacters() {
    QFETCH(QString, pasted);
    QFETCH(QString, kept);
    FakeSessionModel fake;
    ChatPanel chat(&fake, false);
    chat.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chat));
    QLineEdit* field = chat.findChild<QLineEdit*>("chatField");
    field->setFocus();
    // The text goes through the clipboard and a real Ctrl+V, the way a user pastes, and not
    // through setText. The panel is shown and the field focused before that.
    QGuiApplication::clipboard()->setText(pasted);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    // The lengths come first, so a wrong cut is reported as two numbers before the long strings
    // are compared.
    QCOMPARE(field->text().size(), kept.size());
    QCOMPARE(field->text(), kept);
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(fake.callsOf("message").size(), std::size_t(1));
    // The message is stored as UTF-8 and converted back here. Half a surrogate pair would not
    // survive that round trip, so equality also shows that whole characters were sent.
    QCOMPARE(QString::fromStdString(fake.callsOf("message")[0]["text"].get<std::string>()), kept);
}

QTEST_MAIN(TestSessionPanels)
#include "tst_session_panels.moc"
