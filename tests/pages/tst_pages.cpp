// The workspace pages and their dialogs in a real window against the development server: the
// sessions page, the history explorer, the team page with its invite and access dialogs, the
// settings page, the support desk and the company sign-in panes, each driven by its visible
// controls as a person would.
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/auth_view.h"
#include "app/company_sign_in_view.h"
#include "app/enterprise_view.h"
#include "app/history_explorer.h"
#include "app/labels.h"
#include "app/media_tools_native.h"
#include "app/media_tools_save.h"
#include "app/pages/common.h"
#include "app/pages/home_forms.h"
#include "app/pages/home_page.h"
#include "app/pages/sessions_page.h"
#include "app/pages/settings_page.h"
#include "app/pages/team_page.h"
#include "app/support_desk.h"
#include "app/team_settings_panes.h"
#include "app/windows_startup_settings.h"
#include "tests/team_settings/pane_test_base.h"

using Json = nlohmann::ordered_json;
using zorv::test::awaitTask;
using zorv::test::DevServerProcess;
using zorv::test::visible;
using zorv::test::waitFor;
using zorv::test::WorkspaceRig;

namespace {

// Compares the title exactly and returns the first visible match, or null. Pages rebuild their
// rows after a load or an action, so callers look a row up again instead of keeping the pointer.
ListRow* rowTitled(QWidget* root, const QString& title) {
    for (ListRow* row : root->findChildren<ListRow*>())
        if (row->isVisible() && row->titleLabel()->text() == title)
            return row;
    return nullptr;
}

// The texts and tooltips of a row's visible buttons.
QStringList rowButtons(ListRow* row) {
    // isVisibleTo(row) asks whether the button would show if the row did, so a hidden ancestor
    // above the row doesn't change the answer. An icon button without text is listed by its
    // tooltip.
    QStringList out;
    for (QAbstractButton* b : row->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(row))
            out << (b->text().isEmpty() ? b->toolTip() : b->text());
    // Sorted so the result doesn't depend on the layout. Expected lists must therefore be in
    // alphabetical order, such as "End session" before "Session note".
    out.sort();
    return out;
}

// Presses the button of a row by its text or tooltip.
bool pressInRow(QWidget* root, const QString& title, const QString& button) {
    // A missing row or button gives false instead of a crash, so the call can stand inside waitFor
    // and be tried again until the row has loaded and the press lands.
    ListRow* row = rowTitled(root, title);
    if (!row)
        return false;
    for (QAbstractButton* b : row->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(row) && (b->text() == button || b->toolTip() == button)) {
            // Returns right after the click: its handler may rebuild the list and delete the row
            // and the buttons this loop is walking through.
            b->click();
            return true;
        }
    return false;
}

// Types text as key events carrying it, as an input method or a keyboard layout would.
void typeText(QWidget* field, const QString& text) {
    // The key code is 0, so a field can go only by the text each event carries. That lets Arabic
    // digits through, which have no key code of their own here. One event pair is sent for each
    // QChar, so a character made of two surrogates would arrive in halves.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &release);
    }
}

}  // namespace

// Drives the pages through their visible widgets and then checks both the screen and the requests
// the development server recorded. Qt Test calls init() and cleanup() around each test function
// and each data row, so every case gets its own server and window, and request counts start from
// nothing. A test that uses ws() calls signIn() first, then shows a page or opens a dialog, and
// waits with waitFor, because answers arrive through the event loop.
class TestPages : public zorv::test::PaneTestBase {
    Q_OBJECT

    void startPages() {
        // The server starts from this fixture, so the names, ids and counts the tests expect have
        // to be kept in step with it.
        _server = std::make_unique<DevServerProcess>(zorv::test::testFixture("pages/fixture.json"));
        _window = std::make_unique<QWidget>();
        _window->resize(900, 1000);
        // A layout made with a widget as parent installs itself there, which is why the pointer
        // isn't kept; show() reaches it through layout(). The window also owns the notice host
        // made below.
        new QVBoxLayout(_window.get());
        _window->layout()->setContentsMargins(0, 0, 0, 0);
        new NoticeHost(_window.get());
        _window->show();
        // QVERIFY leaves only this helper, not its caller. That is enough here, because
        // startPages() runs from init(), and Qt Test doesn't run a test function whose init()
        // failed.
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
    }

    // Returns the page with its own type, so a test can call its methods at once.
    template <typename Page>
    Page* show(Page* page) {
        // Adding the page to the layout makes the window its parent and owner. A test may still
        // delete the page earlier, which also takes it out of the layout.
        _window->layout()->addWidget(page);
        page->show();
        // Runs the event loop briefly for the layout and the page's first steps. It is no promise
        // that server data has arrived; tests wait for that separately.
        QTest::qWait(50);
        return page;
    }

    void arabic() {
        zorv::Workspace::SettingsChange change;
        change.arabic = true;
        // Awaited, so a page made after this call finds the language already changed.
        awaitTask(ws().settings(change));
        // The test window stands alone, so its direction is set by hand; child widgets without a
        // direction of their own inherit it.
        _window->setLayoutDirection(Qt::RightToLeft);
    }

    // Answers the save dialog once it proposes exactly this name, with a path inside the temporary
    // directory, and gives that path back. An empty result means the name was never proposed, and
    // the log then shows what was. The wait for the file isn't reported, so a test that needs the
    // content checks that the file opens.
    QString savedTo(const QString& name, QTemporaryDir& dir) {
        if (!waitFor([&] { return zorv::proposedSaveName() == name; })) {
            qWarning("proposed: %s", qPrintable(zorv::proposedSaveName()));
            return {};
        }
        const QString path = dir.filePath(name);
        zorv::answerSaveDialog(path);
        waitFor([&] { return QFile::exists(path); });
        return path;
    }

private Q_SLOTS:
    void init() { startPages(); }
    void cleanup() { stop(); }

    // ---- sessions ----

    void sessionManageRules_data() {
        // Each case is one account and one session given as JSON text. A field left out of the
        // text, such as the controller, is simply absent from the session.
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("row");
        QTest::addColumn<bool>("manage");
        // Same organisation: the owner or controller, else "sessions.manage".
        QTest::newRow("controller") << "acc-tech" << R"({"org":"ws-demo","owner":"x","controller":"acc-tech","status":"ended"})" << true;
        // The viewer is neither owner nor controller here and has no permission to manage
        // sessions, so nothing allows it.
        QTest::newRow("viewer, not theirs") << "acc-viewer" << R"({"org":"ws-demo","owner":"acc-tech","status":"connected"})" << false;
        // The technician is neither owner nor controller of this session either; the permission
        // alone makes the answer true.
        QTest::newRow("technician manages sessions") << "acc-tech" << R"({"org":"ws-demo","owner":"acc-owner","status":"connected"})" << true;
        // Another organisation: only its controller, and not while it waits.
        QTest::newRow("other org, running") << "acc-tech" << R"({"org":"ws-other","controller":"acc-tech","status":"connected"})" << true;
        // Differs from the case above only in the status: "pending", like "created" below, counts
        // as waiting.
        QTest::newRow("other org, pending") << "acc-tech" << R"({"org":"ws-other","controller":"acc-tech","status":"pending"})" << false;
        QTest::newRow("other org, created") << "acc-owner" << R"({"org":"ws-other","controller":"acc-owner","status":"created"})" << false;
        // Being the owner helps only inside one's own organisation. Here the account is the owner
        // but not the controller, so the answer is false although the session is running.
        QTest::newRow("other org, not controller") << "acc-owner" << R"({"org":"ws-other","owner":"acc-owner","status":"connected"})" << false;
    }
    void sessionManageRules() {
        QFETCH(QString, account);
        QFETCH(QString, row);
        QFETCH(bool, manage);
        signIn(account.toStdString());
        // Asks the rule directly, without a page. The account's organisation and permissions come
        // from the workspace, the rest from the row.
        QCOMPARE(zorv::mayManageSession(ws(), Json::parse(row.toStdString())), manage);
    }

    void sessionsPageRowsNoteEndAndExport() {
        signIn("acc-viewer");
        auto* viewerPage = show(new zorv::SessionsPage(ws(), {}));
        ListRow* printer = rowTitled(viewerPage, "Printer room");
        QVERIFY(printer);
        QVERIFY(rowButtons(printer).isEmpty());
        // Removed before the second sign-in, so that only the technician's page is in the window
        // when rows and buttons are looked up.
        delete viewerPage;

        signIn("acc-tech");
        auto* page = show(new zorv::SessionsPage(ws(), {}));
        QVERIFY(waitFor([&] { return rowTitled(page, "Printer room"); }));
        // Running and the technician's own: a note and an end.
        QCOMPARE(rowButtons(rowTitled(page, "Printer room")),
                 (QStringList{"End session", "Session note"}));
        // This session is no longer running, as the "active" filter in
        // sessionsSearchFiltersAndEmptyStates shows by hiding it. It can still get a note but
        // offers no end.
        QCOMPARE(rowButtons(rowTitled(page, "Front desk")), QStringList{"Session note"});
        QVERIFY(visible<QLabel>(page, "Fixed the printer"));
        QVERIFY(rowTitled(page, "Printer room")->subtitleLabel()->text().endsWith("Code 123 456 789"));
        screenshot("sessions-en");

        // An emptied note is sent as the empty text; the id stays one segment.
        QVERIFY(waitFor([&] { return pressInRow(page, "Front desk", "Session note"); }));
        QPlainTextEdit* note = nullptr;
        // The dialog opens a little after the click. Assigning inside the condition keeps the
        // pointer from the very try that succeeded.
        QVERIFY(waitFor([&] { return (note = top()->findChild<QPlainTextEdit*>()) != nullptr; }));
        QCOMPARE(note->toPlainText(), QStringLiteral("Fixed the printer"));
        note->clear();
        clickInDialog("Save note");
        // Waits for the request as the server recorded it, since the click returns before anything
        // has been sent.
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/sessions/s-2/note", "PATCH").size() == 1; }));
        JSON_EQ(_server->requestsTo("/api/sessions/s-2/note", "PATCH")[0]["json"], Json::parse(R"({"note":""})"));
        // top() is the window again once the dialog has closed. The next press must not happen
        // while the dialog still covers the page.
        QVERIFY(waitFor([&] { return top() == _window.get(); }));

        QVERIFY(waitFor([&] { return pressInRow(page, "Printer room", "End session"); }));
        clickInDialog("End session");
        // The id is "s/1". Its slash travels as %2F; sent as it is, it would split the path into
        // one segment more and miss the session.
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/sessions/s%2F1/end", "POST").size() == 1; }));
        // The row may be gone or may stay without its end button; either shows that the page took
        // in the change.
        QVERIFY(waitFor([&] { return !rowTitled(page, "Printer room") ||
                                     !rowButtons(rowTitled(page, "Printer room")).contains("End session"); }));

        QTemporaryDir dir;
        click("Export");
        const QString path = savedTo(QStringLiteral("zorv-sessions.json"), dir);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // JSON text starts with its bracket, so no UTF-8 byte order mark may stand before it.
        QVERIFY(!bytes.startsWith("\xEF\xBB\xBF"));
        // Compares the file byte for byte with a compact dump of the workspace's sessions in their
        // own order. That works because ordered_json writes keys in the order they were read;
        // sorted keys or added indentation would fail here.
        QCOMPARE(bytes, QByteArray::fromStdString([&] {
                     Json all = Json::array();
                     for (const Json& s : ws().sessions) all.push_back(s);
                     return all.dump();
                 }()));
        QVERIFY(waitFor([&] { return noticeText() == QStringLiteral("Export saved to %1.").arg(path); }));
    }

    // A write that fails says so in the page's language: the chosen folder takes no new files
    // (the kernel's process folders refuse them, even to root). The folder of this process's
    // threads holds folders only: the dialog's listing reads the start of each file it shows to
    // type it, and a read of /proc/kmsg as root waits for the kernel's next message.
    void failedExportSaysSoInEitherLanguage_data() {
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("inArabic");
        QTest::addColumn<QString>("start");
        // Only the start of the message is compared, because the reason after it can differ from
        // system to system.
        const QString arabicStart = QString::fromUtf8("تعذّر حفظ الملف: ");
        QTest::newRow("sessions, Arabic") << "sessions" << true << arabicStart;
        QTest::newRow("team, Arabic") << "team" << true << arabicStart;
        QTest::newRow("sessions, English") << "sessions" << false << "Couldn't save the file: ";
        QTest::newRow("team, English") << "team" << false << "Couldn't save the file: ";
    }
    void failedExportSaysSoInEitherLanguage() {
        QFETCH(QString, page);
        QFETCH(bool, inArabic);
        QFETCH(QString, start);
        signIn("acc-owner");
        if (inArabic)
            arabic();
        // The two pages have different types, so one branch is cast to QWidget* to give the
        // expression a common type.
        QWidget* shown = page == u"sessions" ? static_cast<QWidget*>(show(new zorv::SessionsPage(ws(), {})))
                                             : show(new zorv::TeamPage(ws(), {}));
        const QString exportLabel = inArabic ? QString::fromUtf8("تصدير") : QStringLiteral("Export");
        // One text may sit on a push button or on a tool button, so either kind is accepted.
        QVERIFY(waitFor([&] {
            return visible<QPushButton>(shown, exportLabel) || visible<QToolButton>(shown, exportLabel);
        }));
        click(exportLabel);
        const QString name = page == u"sessions" ? QStringLiteral("zorv-sessions.json")
                                                 : QStringLiteral("zorv-activity.json");
        QVERIFY(waitFor([&] { return zorv::proposedSaveName() == name; }));
        zorv::answerSaveDialog(QStringLiteral("/proc/self/task/") + name);
        QVERIFY2(waitFor([&] { return noticeText().startsWith(start); }), qPrintable(noticeText()));
        // The failure must be a real one: no file may have appeared under the name the notice
        // complains about.
        QVERIFY(!QFile::exists(QStringLiteral("/proc/self/task/") + name));
    }

    void sessionsSearchFiltersAndEmptyStates() {
        signIn("acc-owner");
        auto* page = show(new zorv::SessionsPage(ws(), {}));
        // Three rows alone show no filters; a helped row brings them and its chip.
        QVERIFY(waitFor([&] { return page->helped().size() == 1; }));
        QVERIFY(waitFor([&] { return page->searchField()->isVisible(); }));
        // Helped sessions come from a request of their own, which is the latest one at this point.
        QVERIFY(_server->requestsTo("/api/sessions", "GET").back().value("query", "") ==
                std::string("assisted=me&limit=100"));
        click("Helped by me");
        // Both halves matter: the helped row must appear and the account's own rows must go.
        // Checking only the first would pass with no filter applied.
        QVERIFY(waitFor([&] { return rowTitled(page, "Support session") && !rowTitled(page, "Front desk"); }));
        page->setFilter("active");
        QVERIFY(waitFor([&] { return rowTitled(page, "Printer room") && !rowTitled(page, "Front desk"); }));
        page->setFilter("all");
        // The text is reduced to "printer". It matches "Printer room" by its name and "Front desk"
        // by its note "Fixed the printer", which makes the two rows expected below.
        QTest::keyClicks(page->searchField(), "  PRINTER ");
        // Matched in the name and the note, ignoring case and surrounding spaces.
        QCOMPARE(page->shownRows().size(), std::size_t(2));
        page->searchField()->setText("zzz");
        QVERIFY(waitFor([&] { return visible<QLabel>(page, "Nothing matches"); }));
        // Clear empties the search text; the filter, already "all", stays so.
        click("Clear");
        QVERIFY(page->searchField()->text().isEmpty());
        QCOMPARE(page->filter(), QStringLiteral("all"));
    }

    // ---- history ----

    void historyPagingSearchAndExport() {
        signIn("acc-owner");
        // The first page has an empty peer name, which the explorer shows as "Support session".
        // The first two pages carry a cursor to an older one; the third has none and is therefore
        // the last.
        const Json rows1 = Json::parse(R"({"sessions":[{"peer_name":"","status":"ended","code":"123456789","created":1700000000000}],"nextCursor":"c1"})");
        const Json rows2 = Json::parse(R"({"sessions":[{"peer_name":"Two","status":"connected","created":1700000000000}],"nextCursor":"c2"})");
        const Json rows3 = Json::parse(R"({"sessions":[{"peer_name":"Three","created":1700000000000}]})");
        Json script = Json::array();
        // One answer for each request, in the order the test makes them: pages 1, 2 and 3, back to
        // 2, then page 1 for the search of spaces, the real search and the status chip. A further
        // request added to the test needs a further entry here.
        for (const Json& r : {rows1, rows2, rows3, rows2, rows1, rows1, rows1})
            script.push_back(Json{{"status", 200}, {"body", r}});
        _server->script("GET", "/api/sessions", script);
        DialogRoute* route = zorv::HistoryExplorer::open(_window.get(), ws().api, false, false, true);
        QVERIFY(route);
        // open() returns the dialog's route, so the explorer itself is looked up among the
        // window's children.
        auto* explorer = _window->findChild<zorv::HistoryExplorer*>();
        QVERIFY(waitFor([&] { return !explorer->loading() && visible<QLabel>(explorer, "Support session"); }));
        // Nothing is newer than the first page.
        QVERIFY(!visible<QPushButton>(_window.get(), "Newer")->isEnabled());
        click("Older");
        // The page number and the end of loading are waited for together, so the next click
        // doesn't fall into a load that is still running.
        QVERIFY(waitFor([&] { return !explorer->loading() && explorer->pageNumber() == 2; }));
        click("Older");
        QVERIFY(waitFor([&] { return !explorer->loading() && explorer->pageNumber() == 3; }));
        QVERIFY(waitFor([&] { return visible<QPushButton>(_window.get(), "Older"); }));
        // The third answer had no next cursor, so there is nothing older to ask for.
        QVERIFY(!visible<QPushButton>(_window.get(), "Older")->isEnabled());
        // Going back asks the server again with the cursor that led to page 2; the repeated
        // "cursor=c1" in the list below is this request.
        click("Newer");
        QVERIFY(waitFor([&] { return !explorer->loading() && explorer->pageNumber() == 2; }));

        QTemporaryDir dir;
        click("Export");
        // The proposed name carries the number of the page shown, here 2.
        const QString path = savedTo(QStringLiteral("zorv-sessions-page-2.json"), dir);
        QVERIFY(!path.isEmpty());

        // Spaces only send no search; "a+b c" is encoded by hand.
        QLineEdit* search = explorer->findChild<QLineEdit*>();
        // Trimmed to nothing, the search is left out of the query, but Return still starts again
        // from page 1.
        search->setText("  ");
        QTest::keyClick(search, Qt::Key_Return);
        QVERIFY(waitFor([&] { return !explorer->loading() && explorer->pageNumber() == 1; }));
        search->setText("a+b c");
        QTest::keyClick(search, Qt::Key_Return);
        QVERIFY(waitFor([&] { return !explorer->loading(); }));
        click("Finished");
        // Waits for the full count first, so the list compared below can't miss the last request.
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/sessions", "GET").size() == 7; }));
        QStringList queries;
        for (const Json& r : _server->requestsTo("/api/sessions", "GET"))
            queries << QString::fromStdString(r.value("query", ""));
        // In a query a bare plus stands for a space, so the typed plus becomes %2B and the typed
        // space becomes a plus: "a+b c" gives "a%2Bb+c". A new search or status starts without a
        // cursor, while the status chip keeps the search.
        QCOMPARE(queries, (QStringList{"limit=30", "limit=30&cursor=c1", "limit=30&cursor=c2",
                                       "limit=30&cursor=c1", "limit=30", "limit=30&search=a%2Bb+c",
                                       "limit=30&search=a%2Bb+c&status=closed"}));
        screenshot("history-en");
    }

    void historyFailureKeepsThePage() {
        signIn("acc-owner");
        // A single scripted answer: the first load fails with it, and the retry gets the server's
        // own events.
        _server->script("GET", "/api/audit", Json::parse(R"([{"status":503,"body":{"error":"Down for a moment."}}])"));
        zorv::HistoryExplorer::open(_window.get(), ws().api, false, true, false);
        auto* explorer = _window->findChild<zorv::HistoryExplorer*>();
        QVERIFY(waitFor([&] { return !explorer->loading(); }));
        // The message is the server's own error text, shown as it came.
        QCOMPARE(explorer->error().value_or(QString()), QStringLiteral("Down for a moment."));
        // With no page loaded there is nothing to export, and no cursor to an older page either.
        QVERIFY(!visible<QPushButton>(_window.get(), "Export"));
        QVERIFY(waitFor([&] { return visible<QPushButton>(_window.get(), "Older"); }));
        QVERIFY(!visible<QPushButton>(_window.get(), "Older")->isEnabled());
        QVERIFY(waitFor([&] { return visible<QPushButton>(top(), "Try again"); }));
        click("Try again");
        QVERIFY(waitFor([&] { return !explorer->loading() && !explorer->error(); }));
        // The rows now come from the fixture, which shows that the retry made a new request and
        // that the error was cleared.
        QCOMPARE(explorer->rows().size(), std::size_t(25));
        // Audit mode has no status chips.
        QVERIFY(!visible<QPushButton>(_window.get(), "Finished"));
    }

    void historyDateRange() {
        signIn("acc-owner");
        zorv::HistoryExplorer::open(_window.get(), ws().api, false, false, true);
        auto* explorer = _window->findChild<zorv::HistoryExplorer*>();
        QVERIFY(waitFor([&] { return !explorer->loading(); }));
        click("Dates");
        QList<QCalendarWidget*> calendars;
        // The first calendar holds the start of the range and the second its last day.
        QVERIFY(waitFor([&] { return (calendars = top()->findChildren<QCalendarWidget*>()).size() == 2; }));
        QCOMPARE(calendars[0]->minimumDate(), QDate(2020, 1, 1));
        // The upper limit moves with the day the test runs.
        QCOMPARE(calendars[1]->maximumDate(), QDate::currentDate());
        calendars[0]->setSelectedDate(QDate(2024, 3, 31));
        calendars[1]->setSelectedDate(QDate(2024, 3, 31));
        screenshot("history-dates-en");
        clickInDialog("Save");
        QVERIFY(waitFor([&] { return !explorer->loading() && visible<QPushButton>(explorer, "31 Mar 2024 – 31 Mar 2024"); }));
        const std::string query = _server->requestsTo("/api/sessions", "GET").back().value("query", "");
        const QDate day(2024, 3, 31);
        // Both days chosen are included, so the end sent is the start of the following day: a
        // range of one day runs from 31 March 00:00 to 1 April 00:00, local time. It is found by
        // adding a day to the date, not 24 hours to the time. Where clocks go forward on that
        // date, as in much of Europe, the day has 23 hours and a fixed 24 would end an hour late.
        QCOMPARE(QString::fromStdString(query),
                 QStringLiteral("limit=30&from=%1&until=%2")
                     .arg(day.startOfDay().toMSecsSinceEpoch())
                     .arg(day.addDays(1).startOfDay().toMSecsSinceEpoch()));
        click("Clear dates");
        QVERIFY(waitFor([&] { return !explorer->loading() && visible<QPushButton>(explorer, "Dates"); }));
        // Both limits are gone from the query, not sent empty.
        QCOMPARE(_server->requestsTo("/api/sessions", "GET").back().value("query", ""), std::string("limit=30"));
    }

    // ---- team ----

    void teamCardsMakePanesOnExpand() {
        signIn("acc-owner");
        auto* page = show(new zorv::TeamPage(ws(), {}));
        zorv::SettingsCard* card = page->settingsCard("company-sign-in");
        // The card is there from the start, but its pane isn't made until it is expanded, so
        // nothing is loaded for a closed card.
        QVERIFY(card && card->isVisible() && !card->pane());
        QVERIFY(!page->findChild<zorv::SamlPane*>());
        click("Company sign-in");
        // One card brings three panes together: identity, directory groups and SAML. The SAML
        // request counted next comes from this expansion.
        QVERIFY(waitFor([&] { return page->findChild<zorv::EnterpriseIdentityPane*>() &&
                                     page->findChild<zorv::DirectoryGroupsPane*>() &&
                                     page->findChild<zorv::SamlPane*>(); }));
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/enterprise/saml", "GET").size() == 1; }));
        screenshot("team-company-sign-in-en");
        click("Security");
        QVERIFY(waitFor([&] { return page->findChild<zorv::WorkspaceSecurityPane*>(); }));
        // Collapsing drops the pane; expanding again makes a new one, which loads again.
        click("Company sign-in");
        // Waited for, since the pane may go only when the event loop next runs.
        QVERIFY(waitFor([&] { return !page->findChild<zorv::SamlPane*>(); }));
        QVERIFY(card->isVisible() && !card->expanded());
        // Closing one card leaves the others as they were.
        QVERIFY(page->settingsCard("security-settings")->expanded());
        click("Company sign-in");
        // The second request proves the pane is new: one that was merely hidden and shown again
        // would have left the count at 1.
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/enterprise/saml", "GET").size() == 2; }));
    }

    void teamVisibilityByPermission_data() {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("hidden");
        // Each case names texts that must appear for the account and texts that must not. The
        // second list is the important one, as it catches a card shown without its permission.
        QTest::newRow("audit.read alone")
            << "acc-auditor" << QStringList{"Recent activity", "See all", "Activity tools"}
            << QStringList{"Members", "Team settings", "Company sign-in", "Invite someone"};
        QTest::newRow("identity.read alone")
            << "acc-ident" << QStringList{"Team settings", "Company sign-in"}
            << QStringList{"Members", "Recent activity", "Security", "Custom roles", "Data and ownership", "Activity tools"};
        QTest::newRow("administrator")
            << "acc-admin" << QStringList{"Members", "Waiting to join", "Recent activity", "Security", "Custom roles",
                                          "Company sign-in", "Data and ownership", "Invite someone"}
            << QStringList{"Activity tools"};
        QTest::newRow("no team access") << "acc-viewer" << QStringList{"Managed by your administrator"}
                                        << QStringList{"Members", "Team"};
    }
    void teamVisibilityByPermission() {
        QFETCH(QString, account);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, hidden);
        signIn(account.toStdString());
        auto* page = show(new zorv::TeamPage(ws(), {}));
        // Absence can't be waited for. This pause gives late answers time to bring up something
        // that should stay hidden, before the second list is checked.
        QTest::qWait(300);
        auto present = [&](const QString& text) {
            return visible<QLabel>(page, text) || visible<QPushButton>(page, text) ||
                   visible<QToolButton>(page, text);
        };
        for (const QString& text : shown)
            QVERIFY2(waitFor([&] { return present(text); }), qPrintable(text));
        for (const QString& text : hidden)
            QVERIFY2(!present(text), qPrintable(text));
        // This account may read the activity but gets no export.
        if (account == "acc-auditor")
            QVERIFY(!visible<QToolButton>(page, "Export"));
    }

    void teamActivityInviteAndAccess() {
        signIn("acc-owner");
        auto* page = show(new zorv::TeamPage(ws(), {}));
        QVERIFY(waitFor([&] { return page->invites().size() == 1; }));
        // 25 events: 10 shown, all 25 exported.
        int events = 0;
        // The title comes from the page's own label function, so the count follows a change of
        // wording.
        const QString started = zorv::auditEvent("session.start", false);
        for (ListRow* row : page->findChildren<ListRow*>())
            if (row->isVisible() && row->titleLabel()->text() == started)
                ++events;
        QCOMPARE(events, 10);
        QVERIFY(visible<QLabel>(page, "Sami Technician"));
        QVERIFY(visible<QLabel>(page, "Stopped"));
        screenshot("team-en");
        QTemporaryDir dir;
        click("Export");
        const QString path = savedTo(QStringLiteral("zorv-activity.json"), dir);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // All 25 events are in the file although the page lists 10, so the export doesn't go by
        // the visible rows.
        QCOMPARE(Json::parse(file.readAll().toStdString()).size(), std::size_t(25));

        // The invitation: trimmed address, the chosen role; the code survives Escape.
        click("Invite someone");
        QLineEdit* email = nullptr;
        QVERIFY(waitFor([&] { return (email = field("Email")) != nullptr; }));
        // Trimmed to "x@y", whose domain has no dot. The dialog refuses it by itself, and the
        // count of zero below shows that nothing was sent.
        QTest::keyClicks(email, "  x@y ");
        clickInDialog("Create code");
        QVERIFY(visible<QLabel>(top(), "Enter a valid email."));
        QCOMPARE(_server->requestsTo("/api/team/invite", "POST").size(), std::size_t(0));
        email->setText(" x@y.zz ");
        clickInDialog("Create code");
        QVERIFY(waitFor([&] { return visible<QPushButton>(top(), "Copy code"); }));
        // The spaces around the address are gone. The test picks no role, so "technician" is the
        // one the dialog starts with.
        JSON_EQ(_server->requestsTo("/api/team/invite", "POST")[0]["json"],
                Json::parse(R"({"email":"x@y.zz","role":"technician"})"));
        screenshot("team-invite-en");
        // The list of invitations doesn't hold the code, so a stray Escape would lose it. The
        // short wait gives a wrong close time to happen before the check.
        QTest::keyClick(top(), Qt::Key_Escape);
        QTest::qWait(100);
        QVERIFY(visible<QPushButton>(top(), "Copy code"));
        clickInDialog("Done");
        // The new invitation joins the one that was there before.
        QVERIFY(waitFor([&] { return page->invites().size() == 2; }));

        // "Can use Zorv" off asks first and sends both fields.
        ListRow* memberA = rowTitled(page, "Member A");
        QVERIFY(memberA);
        auto* access = memberA->findChild<zorv::MemberAccessButton*>();
        QVERIFY(access && access->button()->isVisible());
        access->button()->click();
        QVERIFY(waitFor([&] { return visible<QCheckBox>(top(), "Can use Zorv"); }));
        QVERIFY(combo("Role")->findText("Administrator") >= 0);
        visible<QCheckBox>(top(), "Can use Zorv")->setChecked(false);
        clickInDialog("Save");
        // Nothing has been sent yet: the question stands between Save and the request.
        QVERIFY(waitFor([&] { return visible<QLabel>(top(), "Stop Member A?"); }));
        clickInDialog("Stop");
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/enterprise/members/acc-a", "PATCH").size() == 1; }));
        // The role goes along unchanged, although only the checkbox was touched.
        JSON_EQ(_server->requestsTo("/api/enterprise/members/acc-a", "PATCH")[0]["json"],
                Json::parse(R"({"active":false,"role":"technician"})"));
        QVERIFY(waitFor([&] { return top() == _window.get(); }));
        // No button on the owner's own row.
        QVERIFY(waitFor([&] { return rowTitled(page, "Dana Owner"); }));
        auto* own = rowTitled(page, "Dana Owner")->findChild<zorv::MemberAccessButton*>();
        // The widget exists in this row too; only its inner button is hidden, so looking for the
        // widget alone would prove nothing.
        QVERIFY(own && !own->button()->isVisible());
    }

    void teamInvitesLatestAnswerWins() {
        signIn("acc-owner");
        // The first request gets its answer after 800 ms, the second at once, so the answers
        // arrive in the opposite order to the requests.
        _server->script("GET", "/api/team/invites",
                        Json::parse(R"([{"status":200,"delayMs":800,"body":{"invites":[{"id":"stale","email":"stale@zorv.test","role":"viewer"}]}},
                                        {"status":200,"body":{"invites":[{"id":"fresh","email":"fresh@zorv.test","role":"viewer"}]}}])"));
        auto* page = show(new zorv::TeamPage(ws(), {}));
        // Starts a second load while the first, begun when the page was shown, still waits for its
        // answer.
        zorv::async::spawn(page->loadInvites(), "test");
        QVERIFY(waitFor([&] { return !page->invites().empty(); }));
        // Longer than the 800 ms delay, so the stale answer has arrived by the time the list is
        // checked. Without this wait the test would pass even if the old answer replaced the new
        // one.
        QTest::qWait(1200);
        QCOMPARE(page->invites().size(), std::size_t(1));
        QCOMPARE(page->invites()[0].value("id", ""), std::string("fresh"));
    }

    // What the pages hide, the server refuses too: asked directly, as a client that skips the
    // screens would.
    void serverRefusesWhatThePagesHide_data() {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("status");
        // An administrator may reach neither the owner nor the administrator role: stopping the
        // one, granting the other and inviting to it are separate cases.
        QTest::newRow("admin stops the owner") << "acc-admin" << "PATCH" << "/api/enterprise/members/acc-owner"
                                               << R"({"active":false,"role":"viewer"})" << 403;
        QTest::newRow("admin makes an admin") << "acc-admin" << "PATCH" << "/api/enterprise/members/acc-a"
                                              << R"({"active":true,"role":"admin"})" << 403;
        // Even the owner can't change their own membership, which matches the row without a button
        // in teamActivityInviteAndAccess.
        QTest::newRow("own row") << "acc-owner" << "PATCH" << "/api/enterprise/members/acc-owner"
                                 << R"({"active":false,"role":"owner"})" << 403;
        QTest::newRow("technician without team.manage") << "acc-tech" << "PATCH" << "/api/enterprise/members/acc-a"
                                                        << R"({"active":false,"role":"viewer"})" << 403;
        QTest::newRow("admin invites an admin") << "acc-admin" << "POST" << "/api/team/invite"
                                                << R"({"email":"x@y.zz","role":"admin"})" << 403;
        QTest::newRow("viewer claims") << "acc-viewer" << "PATCH" << "/api/support/requests/r-open"
                                       << R"({"action":"claim"})" << 403;
        // The request is assigned to someone else; releasing one's own is allowed, as
        // supportDeskButtons shows.
        QTest::newRow("technician releases another's") << "acc-tech" << "PATCH" << "/api/support/requests/r-other"
                                                       << R"({"action":"release"})" << 403;
        QTest::newRow("identity reader writes SAML") << "acc-ident" << "DELETE" << "/api/enterprise/saml" << "" << 403;
        QTest::newRow("admin rotates the key") << "acc-admin" << "POST" << "/api/enterprise/provisioning/rotate"
                                               << "{}" << 403;
    }
    void serverRefusesWhatThePagesHide() {
        QFETCH(QString, account);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, body);
        QFETCH(int, status);
        signIn(account.toStdString());
        int got = 0;
        try {
            std::optional<Json> sent;
            // An empty column means a request with no body at all, which is different from the
            // empty object "{}" in another case.
            if (!body.isEmpty())
                sent = Json::parse(body.toStdString());
            awaitTask(ws().api.request(method.toStdString(), path.toStdString(), sent));
            // Stands for any answer that doesn't throw, so a request let through shows up as 200
            // against the expected 403.
            got = 200;
        } catch (const zorv::ApiException& e) {
            got = e.status;
        }
        QCOMPARE(got, status);
    }

    void invitationCodesAreShownOnce() {
        signIn("acc-owner");
        const Json made = awaitTask(ws().api.request("POST", "/api/team/invite",
                                                     Json::parse(R"({"email":"x@y.zz","role":"viewer"})")));
        const std::string code = made.value("invitation", "");
        // Checked before the search below, because an empty code would be found in any text and
        // make the later failure misleading.
        QVERIFY(code.size() >= 12);
        const Json listed = awaitTask(ws().api.request("GET", "/api/team/invites"));
        // Searches the whole answer as text, so the code is caught under whatever field name it
        // might appear.
        QVERIFY(listed.dump().find(code) == std::string::npos);
    }

    // ---- settings ----

    void settingsServerAddress_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        const QString message = "Use a secure HTTPS address, or localhost for development, without credentials or a query.";
        QTest::newRow("plain http") << "http://example.com" << false;
        QTest::newRow("credentials") << "https://u:p@h/" << false;
        QTest::newRow("251 characters") << "https://h.example/" + QString(233, 'a') << false;
        QTest::newRow("trimmed and without slashes") << "  https://h.example/p//  " << true;
    }
    void settingsServerAddress() {
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        signIn("acc-owner");
        auto* page = show(new zorv::SettingsPage(ws(), {}));
        QVERIFY(visible<QLabel>(page, "Plan and usage"));
        click("Change");
        QLineEdit* address = nullptr;
        QVERIFY(waitFor([&] { return (address = field("Server address")) != nullptr; }));
        address->setText(typed);
        clickInDialog("Save");
        if (accepted) {
            QVERIFY(waitFor([&] { return top() == _window.get(); }));
            QCOMPARE(ws().api.baseAddress, std::string("https://h.example/p"));
            // Accepting another server signs the user out, and the open page shows the new address
            // without being made again.
            QVERIFY(!ws().user);
            QVERIFY(waitFor([&] { return visible<QLabel>(page, "https://h.example/p"); }));
        } else {
            // A refused address leaves the dialog open with its message, and the user stays signed
            // in.
            QVERIFY(waitFor([&] { return visible<QLabel>(top(),
                "Use a secure HTTPS address, or localhost for development, without credentials or a query."); }));
            QVERIFY(ws().user);
        }
    }

    void settingsChoiceStacksBelow460() {
        auto* choice = new zorv::Choice(new QPushButton(QStringLiteral("Control")));
        choice->setLabel(QStringLiteral("Appearance"));
        _window->layout()->addWidget(choice);
        // The two sides of the limit: stacked at 459, side by side at 460. The short wait lets the
        // resize take effect.
        for (const int width : {459, 460}) {
            choice->setFixedWidth(width);
            QTest::qWait(30);
            QCOMPARE(choice->stacked(), width < 460);
        }
    }

    void settingsSignedOutAndPages() {
        signIn("acc-viewer");
        auto* page = show(new zorv::SettingsPage(ws(), {}));
        QVERIFY(visible<QLabel>(page, "Your data"));
        QVERIFY(!visible<QLabel>(page, "Access tokens"));
        QVERIFY(!visible<QLabel>(page, "AI Connect and MCP"));
        // Signs out with the page open, so the page itself has to drop the parts that need an
        // account.
        awaitTask(ws().signOut());
        QVERIFY(waitFor([&] { return !visible<QLabel>(page, "Plan and usage"); }));
        for (const char* text : {"Settings", "Appearance", "Language", "Linux startup", "This device",
                                 "Share and control", "Server", "Check server connection"})
            QVERIFY2(visible<QLabel>(page, text), text);
        // This computer runs Linux: its startup card speaks of Linux and the desktop, never of
        // Windows (no program answers the autostart here, so the card shows its failure).
        auto* startup = page->findChild<zorv::WindowsStartupSettings*>();
        QVERIFY(startup);
        QVERIFY(waitFor([&] { return startup->failed(); }));
        QVERIFY(visible<QLabel>(startup, "Zorv couldn’t read or change startup. Try again or check your desktop’s startup applications."));
        for (QLabel* label : startup->findChildren<QLabel*>())
            QVERIFY2(!label->isVisible() || !label->text().contains(QStringLiteral("Windows")), qPrintable(label->text()));
        QVERIFY(!visible<QPushButton>(page, "Sign out"));
        screenshot("settings-signed-out-en");
        delete page;

        QStringList opened;
        zorv::SettingsPage::Inputs in;
        // Takes the place of opening a browser: the address is recorded and reported as opened.
        in.openUrl = [&](const QString& url) { opened << url; return true; };
        // Set after the old page is deleted, so the new one is built in Arabic and its button is
        // found by the Arabic label.
        arabic();
        page = show(new zorv::SettingsPage(ws(), in));
        click("الخصوصية");
        QCOMPARE(opened, QStringList{QString::fromStdString(ws().api.baseAddress) + "/privacy"});
        screenshot("settings-signed-out-ar");
    }

    // ---- support desk ----

    void supportDeskButtons_data() {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("buttons");
        // The viewer may close their own open request but not take it.
        QTest::newRow("viewer, open, theirs") << "acc-viewer" << "Printer is offline" << QStringList{"Close"};
        // A technician may take an open request and gets the close button only once it is assigned
        // to them, as the next case shows.
        QTest::newRow("technician, open") << "acc-tech" << "Printer is offline" << QStringList{"Take this request"};
        QTest::newRow("technician, assigned") << "acc-tech" << "VPN drops" << QStringList{"Close", "Put it back"};
        QTest::newRow("technician, another's") << "acc-tech" << "New laptop" << QStringList{};
        // An administrator may close a request without taking it first.
        QTest::newRow("administrator, open") << "acc-admin" << "Printer is offline" << QStringList{"Close", "Take this request"};
        QTest::newRow("administrator, taken") << "acc-admin" << "VPN drops" << QStringList{"Close", "Put it back"};
    }
    void supportDeskButtons() {
        QFETCH(QString, account);
        QFETCH(QString, request);
        QFETCH(QStringList, buttons);
        signIn(account.toStdString());
        zorv::SupportDesk::open(_window.get(), ws());
        auto* desk = _window->findChild<zorv::SupportDesk*>();
        ListRow* row = nullptr;
        QVERIFY(waitFor([&] { return desk->loaded() && !desk->busy() && (row = rowTitled(desk, request)); }));
        // The row's trailing widget is the button that expands it; the cast depends on its being a
        // QToolButton.
        static_cast<QToolButton*>(row->trailing())->click();
        // The list is laid out again with the row expanded.
        QTest::qWait(200);
        QVERIFY(waitFor([&] { return rowTitled(desk, request); }));
        QStringList shown;
        // The actions of an expanded request lie beside its row, not inside it, so the search
        // starts from the row's parent.
        for (QPushButton* b : rowTitled(desk, request)->parentWidget()->findChildren<QPushButton*>())
            if (b->isVisible())
                shown << b->text();
        shown.sort();
        QCOMPARE(shown, buttons);
        // Both cases with this button are for "VPN drops", whose id is r-tech, so the fixed path
        // below fits each of them.
        if (buttons.contains("Put it back")) {
            click("Put it back");
            QVERIFY(waitFor([&] { return _server->requestsTo("/api/support/requests/r-tech", "PATCH").size() == 1; }));
            JSON_EQ(_server->requestsTo("/api/support/requests/r-tech", "PATCH")[0]["json"],
                    Json::parse(R"({"action":"release"})"));
        }
    }

    void supportDeskNewRequestAndDirection() {
        signIn("acc-owner");
        zorv::SupportDesk::open(_window.get(), ws());
        auto* desk = _window->findChild<zorv::SupportDesk*>();
        ListRow* vpn = nullptr;
        QVERIFY(waitFor([&] { return desk->loaded() && !desk->busy() && (vpn = rowTitled(desk, "VPN drops")); }));
        // Arabic details stand right to left.
        static_cast<QToolButton*>(vpn->trailing())->click();
        QLabel* details = nullptr;
        QVERIFY(waitFor([&] { return (details = desk->findChild<QLabel*>("requestDetails")) && details->isVisible(); }));
        // The direction follows the text itself: the window is still left to right at this point.
        QCOMPARE(details->layoutDirection(), Qt::RightToLeft);

        click("Closed");
        QVERIFY(waitFor([&] { return desk->closedQueue() && desk->loaded() && !desk->busy(); }));
        QCOMPARE(desk->rows().size(), std::size_t(1));
        // From here on the server's list holds only what the new request causes, so the counts
        // below need no offset.
        _server->clearRequests();
        // A failed POST keeps the form and its text.
        _server->script("POST", "/api/support/requests", Json::parse(R"([{"status":500,"body":{"error":"Not now."}}])"));
        click("New request");
        QLineEdit* subject = nullptr;
        QVERIFY(waitFor([&] { return (subject = field("Subject")) != nullptr; }));
        // Two letters after trimming are too short, and the form says so without sending anything.
        QTest::keyClicks(subject, " ab ");
        clickInDialog("Create request");
        QVERIFY(visible<QLabel>(top(), "Enter a short subject."));
        subject->setText("Mouse stuck");
        clickInDialog("Create request");
        QVERIFY(waitFor([&] { return visible<QLabel>(top(), "Not now."); }));
        QCOMPARE(subject->text(), QStringLiteral("Mouse stuck"));
        clickInDialog("Create request");
        QVERIFY(waitFor([&] { return !field("Subject"); }));
        // The form was opened from the closed queue. After a success the desk goes back to the
        // open one, where the new request can be seen.
        QVERIFY(waitFor([&] { return !desk->closedQueue() && desk->loaded() && !desk->busy(); }));
        const Json posts = _server->requestsTo("/api/support/requests", "POST");
        // The failed try and the retry. The refused short subject added none.
        QCOMPARE(posts.size(), std::size_t(2));
        // Details left empty are sent as empty text, and the priority is the one the form starts
        // with.
        JSON_EQ(posts[1]["json"], Json::parse(R"({"title":"Mouse stuck","details":"","priority":"normal"})"));
        const Json gets = _server->requestsTo("/api/support/requests", "GET");
        QCOMPARE(gets.back().value("query", ""), std::string("status=open"));
        QVERIFY(rowTitled(desk, "Mouse stuck"));
        arabic();
        screenshot("support-desk");
    }

    // ---- company sign-in ----

    void samlSaveOrderAndRecentSignIn() {
        // The second argument makes the sign-in an old one. Saving then asks for a new sign-in,
        // which samlEscapeDuringSaveReloads, signed in without it, doesn't meet.
        signIn("acc-owner", 3600);
        auto* pane = show(new zorv::SamlPane(ws()));
        QVERIFY(waitFor([&] { return pane->settings().has_value(); }));
        QVERIFY(visible<QLabel>(pane, "Not set up"));
        click("Set up SAML");
        QVERIFY(waitFor([&] { return field("Provider ID (entity ID)"); }));
        field("Provider ID (entity ID)")->setText(" urn:idp ");
        field("Provider sign-in address")->setText("https://idp.example/sso");
        top()->findChildren<QPlainTextEdit*>()[0]->setPlainText("-----BEGIN CERTIFICATE-----\nAAA\n");
        clickInDialog("Save");
        zorv::AuthDialog* dialog = nullptr;
        QVERIFY(waitFor([&] { return (dialog = _window->findChild<zorv::AuthDialog*>()) != nullptr; }));
        QTest::keyClicks(dialog->emailField(), "owner@zorv.test");
        QTest::keyClicks(dialog->passwordField(), "owner-password");
        dialog->submitButton()->click();
        // Nobody presses Save again: after the sign-in the pane sends the waiting change by
        // itself.
        QVERIFY(waitFor([&] { return pane->settings() && pane->settings()->value("configured", false); }));
        const Json puts = _server->requestsTo("/api/enterprise/saml", "PUT");
        // The first request was turned down for the old sign-in; the second is the same save sent
        // after the new one.
        QCOMPARE(puts.size(), std::size_t(2));
        // Compared as text, so the order of the keys counts too. The spaces around "urn:idp" and
        // the certificate's last line break are gone, and both switches start off.
        QCOMPARE(QString::fromStdString(puts[1]["json"].dump()),
                 QStringLiteral("{\"idpEntityId\":\"urn:idp\",\"ssoUrl\":\"https://idp.example/sso\",\"certificates\":[\"-----BEGIN CERTIFICATE-----\\nAAA\"],\"enabled\":false,\"enforced\":false}"));
        QVERIFY(visible<QLabel>(pane, "Sign-in link for your team"));
    }

    // Escape while the save runs: the server took it, so the pane shows what the server holds.
    void samlEscapeDuringSaveReloads() {
        signIn("acc-owner");
        auto* pane = show(new zorv::SamlPane(ws()));
        QVERIFY(waitFor([&] { return pane->settings().has_value(); }));
        // Keeps the save running long enough to see its button change and to press Escape in the
        // middle of it.
        _server->delay("PUT", "/api/enterprise/saml", 800);
        click("Set up SAML");
        QVERIFY(waitFor([&] { return field("Provider ID (entity ID)"); }));
        field("Provider ID (entity ID)")->setText("urn:idp");
        field("Provider sign-in address")->setText("https://idp.example/sso");
        top()->findChildren<QPlainTextEdit*>()[0]->setPlainText("CERT");
        clickInDialog("Save");
        QVERIFY(waitFor([&] { return visible<QPushButton>(top(), "Saving…"); }));
        // Closes the dialog but can't take back the request already on its way.
        QTest::keyClick(top(), Qt::Key_Escape);
        QVERIFY(waitFor([&] { return top() == _window.get(); }));
        // The first request loaded the pane; the second is the reload after the interrupted save.
        // The limit is longer because the delayed answer comes first.
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/enterprise/saml", "GET").size() == 2; }, 5000));
        QVERIFY(waitFor([&] { return pane->settings() && pane->settings()->value("configured", false); }));
    }

    // A key that arrives after the pane went away is still shown, over the window.
    void entraKeyAfterThePaneWentAway() {
        signIn("acc-owner");
        auto* pane = show(new zorv::EnterpriseIdentityPane(ws()));
        QVERIFY(waitFor([&] { return pane->settings().has_value() && !pane->busy(); }));
        click("Save company sign-in");
        QVERIFY(waitFor([&] { return !pane->busy() && visible<QPushButton>(pane, "Create new key")->isEnabled(); }));
        _server->delay("POST", "/api/enterprise/provisioning/rotate", 800);
        click("Create new key");
        clickInDialog("Create key");
        // Makes sure the request is under way before the pane is deleted; deleted earlier, it
        // might never have asked for a key.
        QVERIFY(waitFor([&] { return pane->busy(); }));
        // The code still waiting for the answer must not need the pane any more. The server has
        // already replaced the key, so dropping the answer would lose the new one.
        delete pane;
        QVERIFY(waitFor([&] { return field("Directory key") != nullptr; }, 5000));
        QVERIFY(field("Directory key")->text().startsWith("scim_"));
        clickInDialog("Done");
        QVERIFY(waitFor([&] { return top() == _window.get(); }));
    }

    void directoryGroupsEncodeTheGroupId() {
        signIn("acc-owner");
        auto* pane = show(new zorv::DirectoryGroupsPane(ws()));
        QVERIFY(waitFor([&] { return pane->groups().has_value(); }));
        // Each group's list is found by a label made of its name and member count, so a changed
        // count in the fixture breaks the lookup.
        QComboBox* helpdesk = combo("Helpdesk (4 in this group)");
        QVERIFY(helpdesk);
        QCOMPARE(helpdesk->currentText(), QStringLiteral("Technician"));
        QCOMPARE(combo("Auditors (0 in this group)")->currentText(), QStringLiteral("Directory auditors"));
        choose("Helpdesk (4 in this group)", "No role from this group");
        // The group's id is "a/b", sent as one segment. Choosing no role deletes the mapping,
        // while choosing a role, as below, puts one.
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/enterprise/group-mappings/a%2Fb", "DELETE").size() == 1; }));
        // Looked up anew on each try, since the reload may have replaced the list that was just
        // used.
        QVERIFY(waitFor([&] { return !pane->busy() && combo("Helpdesk (4 in this group)") &&
                                     combo("Helpdesk (4 in this group)")->currentText() == "No role from this group"; }));
        choose("Auditors (0 in this group)", "Viewer");
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/enterprise/group-mappings/g-2", "PUT").size() == 1; }));
        JSON_EQ(_server->requestsTo("/api/enterprise/group-mappings/g-2", "PUT")[0]["json"], Json::parse(R"({"role":"viewer"})"));
    }

    void entraKeyFlow() {
        signIn("acc-owner");
        auto* pane = show(new zorv::EnterpriseIdentityPane(ws()));
        QVERIFY(waitFor([&] { return pane->settings().has_value() && !pane->busy(); }));
        // One verified tenant fills the field; no key before a tenant is saved.
        QCOMPARE(pane->tenantField()->text(), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
        // A visible but disabled button; saving the tenant below is what enables it.
        QVERIFY(!visible<QPushButton>(pane, "Create new key")->isEnabled());
        click("Save company sign-in");
        QVERIFY(waitFor([&] { return !pane->busy() && visible<QPushButton>(pane, "Create new key")->isEnabled(); }));
        click("Create new key");
        clickInDialog("Create key");
        QLineEdit* key = nullptr;
        QVERIFY(waitFor([&] { return (key = field("Directory key")) != nullptr; }));
        // The key starts masked, although its full text can be copied.
        QCOMPARE(key->echoMode(), QLineEdit::Password);
        auto* copy = top()->findChild<CopyButton*>();
        QString copied;
        // Catches what would go to the clipboard, so the check doesn't depend on the system's
        // clipboard.
        copy->setClipboardWriterForTests([&](const QString& t) { copied = t; return true; });
        copy->click();
        QCOMPARE(copied, key->text());
        QVERIFY(copied.startsWith("scim_"));
        QVERIFY(visible<QLabel>(top(), QString::fromStdString(ws().api.baseAddress) + "/api/scim/v2"));
        QTest::keyClick(top(), Qt::Key_Escape);
        // As with the invitation code, Escape must not close the only view of the key; Done does.
        QVERIFY(field("Directory key"));
        clickInDialog("Done");
        QVERIFY(waitFor([&] { return !pane->busy() && visible<QLabel>(pane, "Connected"); }));
        QVERIFY(visible<QLabel>(pane, QString::fromStdString(ws().api.baseAddress) + "/api/scim/v2"));
    }

    // ---- home ----

    void homeCodesCardsAndRecentConnections() {
        // A viewer enrols no device of this computer: the three offline ones stay.
        signIn("acc-viewer");
        zorv::HomeForms forms;
        zorv::HomePage::Inputs in;
        // The page keeps its entries in the forms object as well, which is how the test can check
        // the typed code in both places.
        auto* page = show(new zorv::HomePage(ws(), forms, in));
        // Arabic digits become Western ones as they are typed, and the spaces between the groups
        // stay.
        typeText(page->codeField(), QStringLiteral("١٢٣ ٤٥٦ ٧٨٩"));
        QCOMPARE(page->codeField()->text(), QStringLiteral("123 456 789"));
        QCOMPARE(forms.code, QStringLiteral("123 456 789"));
        // Pasting a code with hyphens keeps its nine digits.
        page->codeField()->clear();
        QApplication::clipboard()->setText(QStringLiteral("123-456-789"));
        page->codeField()->paste();
        // Only the hyphens go; no spaces are put in their place.
        QCOMPARE(page->codeField()->text(), QStringLiteral("123456789"));
        QVERIFY2(waitFor([&] { return visible<QLabel>(page, "0 of 3 online"); }),
                 qPrintable(QString::number(ws().devices.size())));
        QVERIFY(waitFor([&] { return visible<QLabel>(page, "Offline"); }));
        screenshot("home-en");
        // Side by side from 720 wide, stacked at 719.
        QWidget* getHelp = page->findChild<QWidget*>("getHelpCard");
        QWidget* cards = getHelp->parentWidget();
        for (const int width : {720, 719}) {
            // The cards are narrower than the window by an amount the test doesn't know, so the
            // window is changed by the difference: for 720 with cards at 680 it grows by 40. It
            // repeats, up to six times, because a new window width can change that amount.
            for (int i = 0; i < 6 && cards->width() != width; ++i) {
                _window->resize(_window->width() + width - cards->width(), _window->height());
                QTest::qWait(60);
            }
            QCOMPARE(cards->width(), width);
            QWidget* giveHelp = nullptr;
            // The other card is found as the visible direct child that isn't the named one.
            for (QWidget* w : cards->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (w != getHelp && w->isVisible())
                    giveHelp = w;
            QVERIFY(giveHelp);
            // An equal top edge means the cards stand side by side: expected at 720, not at 719.
            QCOMPARE(giveHelp->y() == getHelp->y(), width == 720);
        }
        // A "code" connection empties the code and passcode and explains why.
        page->passcodeField()->setText("123456");
        // Filled in the field and in the forms, so there is a passcode to empty when the button is
        // pressed.
        forms.passcode = "123456";
        QVERIFY(waitFor([&] { return pressInRow(page, "PC 0", "Enter new code"); }));
        QVERIFY(waitFor([&] { return noticeText() == QStringLiteral("Ask the host for a new session code and passcode."); }));
        QVERIFY(page->codeField()->text().isEmpty());
        QVERIFY(page->passcodeField()->text().isEmpty());
        // The section with the code fields opens by itself, so the user sees where the new code
        // goes.
        QVERIFY(page->otherWaysExpanded());
        // An unknown device shows the history icon, no status; an unknown mode reads "Reconnect".
        ListRow* remote = rowTitled(page, "Remote device");
        QVERIFY(remote && !remote->status());
        QVERIFY(rowButtons(remote).contains("Reconnect"));
    }
};

// Makes the application object that widgets, the clipboard and the event loop need.
QTEST_MAIN(TestPages)
#include "tst_pages.moc"
