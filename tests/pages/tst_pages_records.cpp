// The pages against what the development server records on its own, with nothing scripted: a
// support session brokered through the real signalling shows on the Sessions page, takes its note
// and is found by the history explorer; an invitation made on the team page shows in its Recent
// activity.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWebSocket>

#include "app/history_explorer.h"
#include "app/labels.h"
#include "app/pages/sessions_page.h"
#include "app/pages/team_page.h"
#include "tests/team_settings/pane_test_base.h"

using Json = nlohmann::ordered_json;
using zorv::test::visible;
using zorv::test::waitFor;

namespace {

// Searches all depths under root and returns the first shown row whose title matches exactly. Null
// means no such row yet, which lets callers poll this through waitFor.
ListRow* rowTitled(QWidget* root, const QString& title) {
    for (ListRow* row : root->findChildren<ListRow*>())
        if (row->isVisible() && row->titleLabel()->text() == title)
            return row;
    return nullptr;
}

// Presses a row's button by its text or tooltip.
bool pressInRow(QWidget* root, const QString& title, const QString& button) {
    // Returns false when the row or button isn't there, so the caller's QVERIFY fails instead of a
    // null pointer being used.
    ListRow* row = rowTitled(root, title);
    if (!row)
        return false;
    for (QAbstractButton* b : row->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(row) && (b->text() == button || b->toolTip() == button)) {
            // The search ends with the click, so no row or button pointer is used after a handler
            // that could rebuild the list.
            b->click();
            return true;
        }
    return false;
}

// One side's signalling socket, signed in with its ticket.
class Side {
public:
    // Blocks for up to ten seconds until the socket connects, then sends the ticket. The message
    // handler is attached before opening so that no early reply is lost. It captures this, so the
    // object must stay where it was built.
    Side(quint16 port, const std::string& ticket) {
        QObject::connect(&_socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { _heard << text; });
        QSignalSpy connected(&_socket, &QWebSocket::connected);
        _socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port)));
        connected.wait(10000);
        send(Json{{"type", "auth"}, {"ticket", ticket}, {"resumable", false}});
    }
    void send(const Json& m) { _socket.sendTextMessage(QString::fromStdString(m.dump())); }
    // Looks through everything received since connecting, so a message that came before the call
    // still counts. Messages aren't used up: asking twice for one type succeeds twice.
    bool heard(const std::string& type) {
        return waitFor([&] {
            for (const QString& m : _heard)
                if (Json::parse(m.toStdString(), nullptr, false).value("type", "") == type)
                    return true;
            return false;
        });
    }

private:
    QWebSocket _socket;
    QStringList _heard;
};

}  // namespace

// Each test gets a server of its own, signs in, and only then builds a page from ws(). Results
// arrive asynchronously, so the tests poll with waitFor rather than check once.
class TestPagesRecords : public zorv::test::PaneTestBase {
    Q_OBJECT

    template <typename Page>
    Page* show(Page* page) {
        // The window's layout is created on first use. Adding the page to it makes the window its
        // parent and owner, so tests never delete the pointer they get back.
        if (!_window->layout()) {
            new QVBoxLayout(_window.get());
            _window->layout()->setContentsMargins(0, 0, 0, 0);
        }
        _window->layout()->addWidget(page);
        page->show();
        return page;
    }

private Q_SLOTS:
    // Runs before each test, so records made by one test don't reach the next.
    void init() { start(QStringLiteral("../devserver/fixtures/default.json")); }
    void cleanup() { stop(); }

    void supportSessionShowsNotedAndFound() {
        // The technician's support code, claimed by the customer, allowed, then ended.
        const std::string tech = _server->token("acc-tech");
        int status = 0;
        const Json made = _server->call("POST", QStringLiteral("/api/support/sessions"),
                                        Json{{"deviceId", "tech-pc"}}, &status, tech);
        QCOMPARE(status, 200);
        // The claim passes no token, just the code from the first reply and a name. That name
        // becomes the title of the session's row further down.
        const Json claimed = _server->call("POST", QStringLiteral("/api/support/claim"),
                                           Json{{"code", made["session"]["code"]}, {"name", "Rana Customer"}},
                                           &status);
        QCOMPARE(status, 200);
        {
            // Each step waits for the other side's answer: both are ready, the host consents, the
            // viewer is approved and ends, the host hears the end. The block then closes both
            // sockets before any page opens.
            Side viewer(_server->port(), made.value("ticket", ""));
            Side host(_server->port(), claimed.value("ticket", ""));
            QVERIFY(viewer.heard("ready") && host.heard("ready"));
            host.send(Json{{"type", "consent"}, {"allow", true}});
            QVERIFY(viewer.heard("approved"));
            viewer.send(Json{{"type", "end"}});
            QVERIFY(host.heard("ended"));
        }

        signIn("acc-tech");
        auto* page = show(new zorv::SessionsPage(ws(), {}));
        QVERIFY(waitFor([&] { return rowTitled(page, "Rana Customer"); }));
        QVERIFY(pressInRow(page, "Rana Customer", "Session note"));
        QPlainTextEdit* note = nullptr;
        // Until the dialog opens, top() is still another widget, so the lookup repeats until it
        // finds an editor and stores it for the next step.
        QVERIFY(waitFor([&] { return (note = top()->findChild<QPlainTextEdit*>()) != nullptr; }));
        note->setPlainText("Reset the router");
        clickInDialog("Save note");
        // The window being on top again shows that the dialog has closed.
        QVERIFY(waitFor([&] { return top() == _window.get(); }));
        // Read back from the server's row after the page's refresh.
        QVERIFY(waitFor([&] { return visible<QLabel>(page, "Reset the router") != nullptr; }));

        DialogRoute* route = zorv::HistoryExplorer::open(_window.get(), ws().api, false, false, true);
        QVERIFY(route);
        auto* explorer = _window->findChild<zorv::HistoryExplorer*>();
        // The first load has to finish before searching, or its end could be taken for the end of
        // the search.
        QVERIFY(waitFor([&] { return !explorer->loading(); }));
        QLineEdit* search = explorer->findChild<QLineEdit*>();
        // The word occurs in the note and not in the customer's name, so a match has to come from
        // the note saved above.
        search->setText("router");
        QTest::keyClick(search, Qt::Key_Return);
        QVERIFY(waitFor([&] { return !explorer->loading() && visible<QLabel>(explorer, "Rana Customer"); }));
        // The customer may already be listed before the search, so seeing the row proves little.
        // The latest request shows that the term went to the server.
        QVERIFY(_server->requestsTo("/api/sessions", "GET").back().value("query", "").find("search=router") != std::string::npos);
    }

    void invitationShowsInRecentActivity() {
        signIn("acc-owner");
        auto* page = show(new zorv::TeamPage(ws(), {}));
        // The expected title comes from the app's own label function, so rewording the label
        // doesn't break the test.
        const QString invited = zorv::auditEvent("team.invited", false);
        // Starting from an empty list shows that the row found later comes from this invitation.
        QVERIFY(waitFor([&] { return visible<QLabel>(page, "No activity yet") != nullptr; }));
        click("Invite someone");
        QLineEdit* email = nullptr;
        QVERIFY(waitFor([&] { return (email = field("Email")) != nullptr; }));
        email->setText("new@zorv.test");
        clickInDialog("Create code");
        // The copy button appears once there is a code to copy, so the dialog isn't closed before
        // the invitation exists.
        QVERIFY(waitFor([&] { return visible<QPushButton>(top(), "Copy code"); }));
        clickInDialog("Done");
        // The workspace's next refresh brings the event.
        zorv::test::awaitTask(ws().refresh());
        QVERIFY(waitFor([&] { return rowTitled(page, invited) != nullptr; }));
        // The same row must also name the person who sent the invitation, here the signed-in
        // owner.
        QVERIFY(visible<QLabel>(rowTitled(page, invited), "Dana Owner"));
    }
};

// These tests build real widgets, so they need the full application object that QTEST_MAIN
// creates.
QTEST_MAIN(TestPagesRecords)
#include "tst_pages_records.moc"
