// The workspace shell as the app root shows it, against the real development server: what
// fills the window, the bars at each breakpoint, banners, the start rules, reconnecting by an
// ask, switching and invitations, the ask-to-share dialog, the tools dialog, onboarding and the
// sessions the shell cannot take.
#include <QApplication>
#include <QDir>
#include <QAbstractButton>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/auth_view.h"

#include <memory>

#include "app/main.h"
#include "app/onboarding_view.h"
#include "app/history_explorer.h"
#include "app/pages/home_forms.h"
#include "app/pages/sessions_page.h"
#include "app/pages/settings_page.h"
#include "app/pages/team_page.h"
#include "app/host_shell.h"
#include "app/preferences.h"
#include "app/remote_session.h"
#include "app/session_menu.h"
#include "app/session_view.h"
#include "app/support_desk.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/ui_driver.h"
#include "app/workspace_tools_view.h"
#include "app/workspace_view.h"
#include "tests/support/app_window.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/wait.h"

using zorv::RemoteSession;
using zorv::Workspace;
using zorv::WorkspaceView;
using zorv::test::DevServerProcess;
using zorv::test::waitFor;
using Json = nlohmann::ordered_json;

namespace {

// One app root over its own preferences and an in-memory vault holding the token, its links
// kept rather than opened.
struct Shell : zorv::test::AppWindow {
    // Links the shell would open land in opened, and the hook answers true as if opening had
    // worked. It captures this, so the shell must not outlive this object.
    Shell(DevServerProcess& server, std::optional<std::string> account, QSize size = {1280, 720})
        : AppWindow(server, {.account = std::move(account), .size = size}) {
        shell()->openUrl = [this](const QString& url) {
            opened << url;
            return true;
        };
    }
    // Members of this struct die before those of AppWindow. Letting the window go here, while
    // opened still exists, means a link opened during teardown has a live list to land in.
    ~Shell() override { root.reset(); }

    // Any screen but the loading one counts, so a window waiting at onboarding could pass too. The
    // user is awaited only when the vault holds something; a signed-out window would otherwise sit
    // out the full 15 seconds and fail.
    bool ready() {
        return waitFor([&] {
            return workspace().initialized && shell()->screen() != WorkspaceView::Screen::loading &&
                   (!vault.empty() ? workspace().user.has_value() : true);
        }, 15000);
    }
    // Needs a signed-in account. Tests that depend on the inbox, or that must not mistake start-up
    // requests for their own, wait for this after ready.
    bool enrolled() {
        return waitFor([&] { return workspace().deviceId.has_value() && shell()->inbox(); },
                       15000);
    }
    QString dialogTitle() { return zorv::ui::dialogTitle(zorv::ui::topmostDialog(root.get())); }

    QStringList opened;
};

// Searches everything collected so far, so an older notice with the same text satisfies it at
// once. A test that needs a fresh one clears notices first, as startWhileSessionOpen does.
bool hasNotice(Shell& s, const QString& text) {
    return waitFor([&] { return s.notices.contains(text); }, 10000);
}

}  // namespace

// Each test builds its own Shell, so windows and preferences do not carry over from one to the
// next. The server is the one thing they share.
class TestShell : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The time zone is set before the server and the first window start, so dates shown in local
    // time do not depend on the machine. The server is started once for the whole class.
    void initTestCase() {
        qputenv("TZ", "UTC");
        _server = std::make_unique<DevServerProcess>(zorv::test::testFixture("shell/fixture.json"));
    }
    // Qt Test calls this before every test and before every data row, so a row never meets the
    // state that the one before it left on the server.
    void init() { _server->reset(); }

    void signedOutAndOwner();
    void breakpoints_data();
    void breakpoints();
    void twoStepBanner();
    void startWhileSessionOpen();
    void closeAsksToKeepARecording();
    void sessionScreenKeepsTheQuickMenuLayout();
    void closeDuringASessionAsksToEndIt();
    void askReconnect_data();
    void askReconnect();
    void workspacesAndInvitations();
    void shareAskDialog();
    void toolsDialog_data();
    void toolsDialog();
    void toolOpensItsDialog_data();
    void toolOpensItsDialog();
    void onboardingNonOwner();
    void sessionsTheShellCannotTake();
    void backRequestLeavesPages();
    void backRequestReachesTheSignInDialog();
    void pagesFromNavigation();

private:
    std::unique_ptr<DevServerProcess> _server;
};

void TestShell::signedOutAndOwner() {
    {
        // The inner scope ends this window before the owner's one starts, so the two never run
        // side by side.
        Shell s(*_server, std::nullopt);
        QVERIFY(s.ready());
        QCOMPARE(s.shell()->navigationLabels(), QStringList({"Home", "Settings"}));
        QVERIFY(s.shell()->signInButton()->isVisible());
        QCOMPARE(s.shell()->pageLabel(), QString("Home"));
    }
    Shell s(*_server, "acc-owner");
    QVERIFY(s.ready());
    QCOMPARE(s.shell()->navigationLabels(),
             QStringList({"Home", "Devices", "Sessions", "Team", "Settings"}));
    QVERIFY(!s.shell()->signInButton()->isVisible());
    // The account menu: the e-mail, "Workspaces" and "Sign out".
    QVERIFY(zorv::ui::click(s.root.get(), "Your account"));
    QVERIFY(waitFor([&] { return zorv::ui::topmostDialog(s.root.get()) != nullptr; }));
    const Json menu = zorv::ui::dump(s.root.get());
    QStringList texts;
    for (const Json& item : menu["items"])
        texts << QString::fromStdString(item["text"].get<std::string>());
    QCOMPARE(texts, QStringList({"owner@zorv.test", "Workspaces", "Sign out"}));
    // The e-mail only tells who is signed in; its row is disabled and cannot be chosen like the
    // two below it.
    QVERIFY(!menu["items"][0]["enabled"].get<bool>());
    QVERIFY(zorv::ui::key(s.root.get(), "Escape"));
}

// The rows come in pairs on either side of a limit: 459 and 460, 739 and 740, 1079 and 1080. Below
// 740 the bottom bar stands in for the rail, which is then 76 wide and from 1080 on 224. The brand
// title is not monotonic: shown from 460, gone with the narrow rail, back with the wide one. The
// last row keeps the width of 1080 and lowers the height to 549, which takes away the signature
// and nothing else.
void TestShell::breakpoints_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("rail");  // 0: no rail
    QTest::addColumn<bool>("bottomBar");
    QTest::addColumn<bool>("themeSwitch");
    QTest::addColumn<bool>("brandTitle");
    QTest::addColumn<bool>("accountName");
    QTest::addColumn<bool>("signature");
    QTest::newRow("459") << 459 << 720 << 0 << true << false << false << false << false;
    QTest::newRow("460") << 460 << 720 << 0 << true << true << true << false << false;
    QTest::newRow("739") << 739 << 720 << 0 << true << true << true << false << false;
    QTest::newRow("740") << 740 << 720 << 76 << false << true << false << false << false;
    QTest::newRow("1079") << 1079 << 720 << 76 << false << true << false << false << false;
    QTest::newRow("1080") << 1080 << 720 << 224 << false << true << true << true << true;
    QTest::newRow("1080 low") << 1080 << 549 << 224 << false << true << true << true << false;
}

void TestShell::breakpoints() {
    QFETCH(int, width);
    QFETCH(int, height);
    Shell s(*_server, "acc-owner", QSize(width, height));
    QVERIFY(s.ready());
    // Widths are set again once signed in, as a person resizing the window would.
    s.root->resize(width, height);
    QVERIFY(waitFor([&] { return s.shell()->width() == width; }));
    QFETCH(int, rail);
    // The rail is polled because the layout may still be settling after the resize. The flags
    // below are read once, so this wait has to come before them.
    QTRY_COMPARE(s.shell()->railWidth(), rail);
    QFETCH(bool, bottomBar);
    QFETCH(bool, themeSwitch);
    QFETCH(bool, brandTitle);
    QFETCH(bool, accountName);
    QFETCH(bool, signature);
    QCOMPARE(s.shell()->bottomBarShown(), bottomBar);
    QCOMPARE(s.shell()->themeSwitchShown(), themeSwitch);
    QCOMPARE(s.shell()->brandTitleShown(), brandTitle);
    QCOMPARE(s.shell()->accountNameShown(), accountName);
    QCOMPARE(s.shell()->signatureShown(), signature);
}

void TestShell::twoStepBanner() {
    Shell s(*_server, "acc-grace");
    QVERIFY(s.ready());
    const QString text = "Your team requires two-step sign-in. Set it up by 14 November 2023 to "
                         "keep signing in.";
    QVERIFY(waitFor([&] { return s.shell()->bannerTexts().contains(text); }));
    // "Later" hides it.
    QVERIFY(zorv::ui::click(s.root.get(), "Later"));
    // Asks for no banner at all, so another one showing beside the two-step banner would fail the
    // test too.
    QVERIFY(waitFor([&] { return s.shell()->bannerTexts().isEmpty(); }));
}

void TestShell::startWhileSessionOpen() {
    Shell s(*_server, "acc-owner");
    QVERIFY(s.ready());
    // Start-up traffic should be over before the request list is cleared below, since a single
    // late POST would fail the check at the end.
    QVERIFY(s.enrolled());
    // The shell takes the session over from onSession on, and nothing here deletes it.
    // sessionsTheShellCannotTake shows it being let go together with the window.
    auto* open = new RemoteSession(s.workspace().api, true);
    s.shell()->onSession(open);
    QCOMPARE(s.shell()->screen(), WorkspaceView::Screen::session);
    _server->clearRequests();
    // These three take no arguments and fit one loop through member pointers; getHelp takes a flag
    // and is called on its own below. Clearing notices on each turn makes the comparison strict:
    // exactly one notice, and it is the refusal.
    for (auto start : {&WorkspaceView::startSupport, &WorkspaceView::startHost,
                       &WorkspaceView::joinSession}) {
        s.notices.clear();
        zorv::test::awaitTask((s.shell()->*start)());
        QCOMPARE(s.notices, QStringList{"End your current session first."});
    }
    s.notices.clear();
    zorv::test::awaitTask(s.shell()->getHelp(false));
    QCOMPARE(s.notices, QStringList{"End your current session first."});
    QCOMPARE(s.shell()->openSession(), open);
    // The refusal has to come before the server is involved. Reads are allowed, since the window
    // may go on polling, but nothing may have been posted.
    for (const Json& r : _server->requests())
        QVERIFY2(r.value("method", "") != "POST", r.dump().c_str());
}

// Closing a session that holds a finished recording asks first: "Go back" keeps the session
// open, "Discard and close" closes it; one without a recording closes at once.
void TestShell::closeAsksToKeepARecording() {
    Shell s(*_server, "acc-owner");
    QVERIFY(s.ready());
    auto* open = new RemoteSession(s.workspace().api, true);
    s.shell()->onSession(open);
    // Filling the bytes by hand stands for a finished recording. The third session below leaves
    // them empty and is closed without a question.
    open->recordingBytes = QByteArray("clip");
    // Spawned and not awaited, because closeSession stays suspended until the dialog is answered,
    // and the click that answers it comes from this same test.
    zorv::async::spawn(s.shell()->closeSession(), "close");
    QVERIFY(waitFor([&] { return zorv::ui::shows(s.root.get(), "Keep your recording?"); }));
    QVERIFY(zorv::ui::click(s.root.get(), "Go back"));
    // The question must be gone before the next close. Otherwise the wait after it could find this
    // old dialog and pass without a second question.
    QVERIFY(waitFor([&] { return !zorv::ui::shows(s.root.get(), "Keep your recording?"); }));
    QCOMPARE(s.shell()->openSession(), open);
    QCOMPARE(s.shell()->screen(), WorkspaceView::Screen::session);

    zorv::async::spawn(s.shell()->closeSession(), "close");
    QVERIFY(waitFor([&] { return zorv::ui::shows(s.root.get(), "Keep your recording?"); }));
    QVERIFY(zorv::ui::click(s.root.get(), "Discard and close"));
    QVERIFY(waitFor([&] { return !s.shell()->openSession(); }));
    QCOMPARE(s.shell()->screen(), WorkspaceView::Screen::pages);

    auto* plain = new RemoteSession(s.workspace().api, true);
    s.shell()->onSession(plain);
    // Awaiting is possible here because no question is expected; a dialog would leave the task
    // waiting for an answer nobody gives.
    zorv::test::awaitTask(s.shell()->closeSession());
    QVERIFY(!s.shell()->openSession());
    QVERIFY(!zorv::ui::shows(s.root.get(), "Keep your recording?"));
}

// The session screen the shell opens keeps its quick-menu layout with the app's own
// preferences: a layout saved before is the one it opens with, and "Customize quick tools"
// saves there, for the next session and the next start.
void TestShell::sessionScreenKeepsTheQuickMenuLayout() {
    Shell s(*_server, "acc-owner");
    QVERIFY(s.ready());
    zorv::Preferences& preferences = s.workspace().preferences();
    const zorv::SessionMenuPreferences before(
        zorv::SessionMenuEdge::left,
        {zorv::SessionShortcut::keys, zorv::SessionShortcut::chatFiles});
    // Saved before onSession, because the session screen takes up its layout when it is opened.
    QVERIFY(before.save(preferences));
    auto* open = new RemoteSession(s.workspace().api, false);
    s.shell()->onSession(open);
    auto* view = s.root->findChild<zorv::SessionView*>();
    QVERIFY(view);
    QCOMPARE(*view->state()->menuPreferences, before);

    // Forgotten meanwhile; the dialog's Save writes the screen's layout back.
    QVERIFY(preferences.remove("session.quickMenu"));
    QVERIFY(zorv::SessionMenuPreferences::isDefaultInstance(
        zorv::SessionMenuPreferences::load(preferences)));
    // The menu is opened at the top although the layout says left. As the final comparison is with
    // the layout from before, it also shows that opening the menu at another edge does not change
    // the stored one.
    view->state()->quickMenu->_openQuickMenu(zorv::SessionMenuEdge::top);
    QAbstractButton* customize = nullptr;
    // The button is looked up anew on each poll, as it may not exist or be visible until the menu
    // has opened. It is known by its tooltip.
    QVERIFY(waitFor([&] {
        for (auto* b : s.root->findChildren<QAbstractButton*>())
            if (b->isVisible() && b->toolTip() == "Customize quick tools")
                customize = b;
        return customize != nullptr;
    }));
    customize->click();
    QPushButton* save = nullptr;
    QVERIFY(waitFor([&] {
        save = s.root->findChild<QPushButton*>("customize-save");
        return save && save->isVisible();
    }));
    save->click();
    QVERIFY(waitFor([&] {
        // Loads from the preferences on each poll, so it passes on what was stored and not on what
        // the screen holds in memory.
        return *zorv::SessionMenuPreferences::load(preferences) == before;
    }));
    QVERIFY(!s.notices.contains("Your shortcuts could not be saved on this device."));
    zorv::test::awaitTask(s.shell()->closeSession());
}

// Closing the window while a session is open asks "End the session?" over the shown window:
// "Keep session open" keeps it; "End session" ends it.
void TestShell::closeDuringASessionAsksToEndIt() {
    Shell s(*_server, "acc-owner");
    QVERIFY(s.ready());
    auto* open = new RemoteSession(s.workspace().api, true);
    s.shell()->onSession(open);
    // Emitting the signal by hand puts the close request to the shell without a real window being
    // closed, so the window can be checked and used afterwards.
    Q_EMIT zorv::HostShell::instance().closeAsked();
    QVERIFY(waitFor([&] { return zorv::ui::shows(s.root.get(), "End the session?"); }));
    QVERIFY(s.root->isVisible() && !s.root->isMinimized());
    QVERIFY(zorv::ui::click(s.root.get(), "Keep session open"));
    QVERIFY(waitFor([&] { return !zorv::ui::shows(s.root.get(), "End the session?"); }));
    QCOMPARE(s.shell()->openSession(), open);
    QVERIFY(!open->terminal());

    // Closed again, once the first question has gone (a close while it is asked asks nothing
    // more).
    QVERIFY(waitFor([&] {
        Q_EMIT zorv::HostShell::instance().closeAsked();
        return zorv::ui::shows(s.root.get(), "End the session?");
    }));
    QVERIFY(zorv::ui::click(s.root.get(), "End session"));
    // Ending and closing are two steps: the session first becomes terminal, and closeSession then
    // puts the ended session away before the window goes.
    QVERIFY(waitFor([&] { return open->terminal(); }));
    zorv::test::awaitTask(s.shell()->closeSession());
}

// Reconnecting by an ask: the device's owner answers. Declined, the shell says so; allowed,
// the session opens and a picture of the user's own device is watched for.
void TestShell::askReconnect_data() {
    // The owner column names the account that answers the ask. The user asking is acc-owner in
    // both rows, so the first asks another account's device and the second the user's own.
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<bool>("allow");
    QTest::newRow("declined") << "dev-far" << "Far PC" << "acc-tech" << false;
    QTest::newRow("allowed, own device") << "dev-home" << "Home PC" << "acc-owner" << true;
}

void TestShell::askReconnect() {
    QFETCH(QString, device);
    QFETCH(QString, name);
    QFETCH(QString, owner);
    QFETCH(bool, allow);
    Shell s(*_server, "acc-owner");
    QVERIFY(s.ready());
    const std::string deviceId = device.toStdString();
    // The answer must come from the device's owner, so it is sent with that account's token and
    // not with the one the app under test uses.
    const std::string hostToken = _server->token(owner.toStdString());
    Json record{{"id", "ses-old"}, {"deviceId", deviceId}, {"name", name.toStdString()},
                {"mode", "ask"}};
    // Runs in the background, because reconnect does not get past its ask until the answer is
    // posted further down.
    zorv::async::spawn(s.shell()->reconnect(record), "reconnect");
    QVERIFY(hasNotice(s, "Asked. Waiting for an answer on " + name + "."));
    QVERIFY(waitFor([&] {
        return !_server->requestsTo("/api/devices/" + deviceId + "/ask", "POST").empty();
    }));
    // The ask id comes back to the app; the test reads it from the app's first poll.
    std::string askId;
    // Whatever follows the prefix is taken as the id: "/api/share-asks/a1" gives "a1". This has to
    // happen before the answer is posted, since that path starts with the same prefix and ends in
    // "/answer".
    QVERIFY(waitFor([&] {
        for (const Json& r : _server->requests()) {
            const std::string path = r.value("path", "");
            if (path.rfind("/api/share-asks/", 0) == 0) {
                askId = path.substr(std::string("/api/share-asks/").size());
                return true;
            }
        }
        return false;
    }, 10000));
    int status = 0;
    DevServerProcess::Json body{{"deviceId", deviceId}, {"allow", allow}};
    // Answer as the device's user.
    _server->call("POST", QString::fromStdString("/api/share-asks/" + askId + "/answer"), body,
                  &status, hostToken);
    QCOMPARE(status, 200);
    // The declined row ends here. The steps after it wait for a session that would not open.
    if (!allow) {
        QVERIFY(hasNotice(s, "The host declined the request."));
        QVERIFY(!s.shell()->openSession());
        return;
    }
    QVERIFY(waitFor([&] { return s.shell()->openSession() != nullptr; }, 15000));
    // The watch is found by its object name among the workspace's children, so renaming that
    // object breaks this check.
    QVERIFY(s.workspace().findChild<QObject*>(QStringLiteral("deviceThumbnailWatch")));
}

void TestShell::workspacesAndInvitations() {
    Shell s(*_server, "acc-tech");
    QVERIFY(s.ready());
    QVERIFY(waitFor([&] { return s.workspace().workspaceId.has_value(); }));
    // Put in now only to be found empty at the very end, after the switch of workspace.
    s.shell()->forms().setField(&zorv::HomeForms::helpCode, "123 456 789");
    zorv::async::spawn(s.shell()->showWorkspaces(), "workspaces");
    QVERIFY(waitFor([&] { return s.dialogTitle() == "Workspaces"; }));
    QVERIFY(waitFor([&] { return zorv::ui::shows(s.root.get(), "Zorv Lab"); }));
    const Json dump = zorv::ui::dump(s.root.get());
    // The role is looked for inside the row named "Zorv Lab", so an "Administrator" shown for
    // another workspace does not count.
    bool labAsAdministrator = false;
    for (const Json& item : dump["items"])
        if (item.value("role", "") == "row" && item.value("text", "") == "Zorv Lab")
            for (const Json& inner : item["items"])
                labAsAdministrator |= inner.value("text", "") == "Administrator";
    QVERIFY2(labAsAdministrator, dump.dump().c_str());

    // Join: "  ABC " is sent trimmed, an unknown code keeps the dialog with its text.
    QVERIFY(zorv::ui::click(s.root.get(), "Join a workspace"));
    QVERIFY(waitFor([&] { return s.dialogTitle() == "Join a workspace"; }));
    QVERIFY(zorv::ui::type(s.root.get(), "Code from your team", "  ABC "));
    // Cleared right before the click, so the count of one below covers this attempt alone.
    _server->clearRequests();
    QVERIFY(zorv::ui::click(s.root.get(), "Accept invite"));
    QVERIFY(waitFor([&] {
        return zorv::ui::shows(s.root.get(),
                               "This code has expired or was issued to a different email.");
    }));
    const Json joins = _server->requestsTo("/api/workspaces/join", "POST");
    QCOMPARE(joins.size(), std::size_t(1));
    // The whole body is compared, so a code sent with its spaces or any further field beside it
    // fails.
    QVERIFY2(joins[0]["json"] == Json({{"code", "ABC"}}), joins[0].dump().c_str());
    QCOMPARE(s.dialogTitle(), QString("Join a workspace"));
    QVERIFY(zorv::ui::click(s.root.get(), "Cancel"));
    // No dialog may be left at all: neither the join dialog nor the list of workspaces it was
    // opened from.
    QVERIFY(waitFor([&] { return zorv::ui::topmostDialog(s.root.get()) == nullptr; }));

    // A switch asks "/api/me" in the new workspace and empties the forms.
    _server->clearRequests();
    zorv::test::awaitTask(s.shell()->selectWorkspace("ws-lab"), 15000);
    QCOMPARE(s.workspace().workspaceId, std::optional<std::string>("ws-lab"));
    // Several requests for the account may be on record, some perhaps without the new workspace.
    // One that carries "ws-lab" in its header is enough.
    bool asked = false;
    for (const Json& r : _server->requestsTo("/api/me", "GET"))
        asked |= r["headers"].value("x-zorv-workspace", "") == "ws-lab";
    QVERIFY(asked);
    QVERIFY(s.shell()->forms().helpCode.isEmpty());
}

void TestShell::shareAskDialog() {
    Shell s(*_server, "acc-owner");
    QVERIFY(s.ready());
    // The ask below is pushed over the device's socket, so the device has to be enrolled and the
    // inbox present before one is looked for.
    QVERIFY(s.enrolled());
    // The presence socket of this device.
    int socket = -1;
    // The server lists its sockets with the frames it has seen on them. The right one has a text
    // frame containing "auth" with its quotes, so a longer word such as "authorized" would not
    // match. The id stays at -1 until one is found, and with several matches the last wins.
    QVERIFY(waitFor([&] {
        const Json sockets = _server->call("GET", "/_test/sockets");
        if (!sockets.is_array())
            return false;
        for (const Json& so : sockets)
            for (const Json& frame : so.value("frames", Json::array()))
                if (frame.is_string() && frame.get<std::string>().find("\"auth\"") !=
                                             std::string::npos)
                    socket = so.value("id", -1);
        return socket >= 0;
    }));
    // True only when the server answered 200, so a push to a socket that is refused fails on its
    // own line and not later as a missing dialog.
    auto push = [&](const Json& frame) {
        int status = 0;
        _server->call("POST", "/_test/push", Json{{"socket", socket}, {"frame", frame}}, &status);
        return status == 200;
    };
    QVERIFY(push(Json{{"type", "share.ask"},
                      {"askId", "a1"},
                      {"name", "Tester"},
                      {"sameAccount", false},
                      {"workspace", "Team Two"}}));
    // The asker's name and workspace come isolated, so their direction marks stay theirs.
    const QString title = QString::fromUtf16(u"\u2068Tester\u2069 asks to see your screen");
    QVERIFY(waitFor([&] { return s.dialogTitle() == title; }));
    QVERIFY(zorv::ui::shows(s.root.get(),
                            QString::fromUtf16(u"\u2068Team Two\u2069. Choose what to share, "
                                               u"then compare the security code with the helper "
                                               u"before they can see your screen.")));
    _server->clearRequests();
    QVERIFY(zorv::ui::click(s.root.get(), "Decline"));
    QVERIFY(waitFor([&] { return !_server->requestsTo("/api/share-asks/a1/answer").empty(); }));
    const Json answer = _server->requestsTo("/api/share-asks/a1/answer")[0];
    // The fallback is true on purpose for this check: an answer without the field reads as allowed
    // and fails, so the refusal must be stated.
    QCOMPARE(answer["json"].value("allow", true), false);
    QVERIFY(waitFor([&] { return zorv::ui::topmostDialog(s.root.get()) == nullptr; }));

    // Closed elsewhere: the dialog goes and nothing is posted.
    QVERIFY(push(Json{{"type", "share.ask"}, {"askId", "a2"}, {"name", "Tester"}}));
    QVERIFY(waitFor([&] { return s.dialogTitle() == title; }));
    QVERIFY(zorv::ui::shows(s.root.get(), "Choose what to share, then compare"));
    QVERIFY(push(Json{{"type", "share.ask.closed"}, {"askId", "a2"}}));
    QVERIFY(waitFor([&] { return zorv::ui::topmostDialog(s.root.get()) == nullptr; }));
    // That nothing is posted cannot be waited for as an event. The pause gives a late answer time
    // to reach the server before the list is read.
    QTest::qWait(200);
    QVERIFY(_server->requestsTo("/api/share-asks/a2/answer").empty());
}

// An empty account means signed out, and an empty query leaves the search field untouched. The
// titles are the full expected list in order, so an added or moved tool needs a change here. "
// VPN " shows that spaces around the query do not count.
void TestShell::toolsDialog_data() {
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("titles");
    QTest::newRow("signed out")
        << QString() << QString()
        << QStringList{"Someone sent you a session code and passcode", "Check server connection",
                       "Linux startup", "Download Zorv"};
    QTest::newRow("owner VPN") << "acc-owner" << "  VPN " << QStringList{"Workspace VPN"};
    QTest::newRow("nothing") << "acc-owner" << "zzz" << QStringList{};
    QTest::newRow("server") << QString() << "server" << QStringList{"Check server connection"};
    // The administration panes are listed for owners only; "Your data" for everyone signed in.
    QTest::newRow("owner data") << "acc-owner" << "data"
                                << QStringList{"Your data", "Data and ownership"};
    QTest::newRow("technician data") << "acc-tech" << "data" << QStringList{"Your data"};
}

void TestShell::toolsDialog() {
    QFETCH(QString, account);
    QFETCH(QString, query);
    QFETCH(QStringList, titles);
    Shell s(*_server, account.isEmpty() ? std::nullopt
                                        : std::optional<std::string>(account.toStdString()));
    QVERIFY(s.ready());
    // The VPN tool becomes available some time after sign-in. The dialog is held back until then,
    // so its list does not depend on timing.
    if (account == "acc-owner")
        QVERIFY(waitFor([&] { return s.workspace().vpn().canOpen(); }));
    std::optional<zorv::WorkspaceTool> chosen;
    bool done = false;
    // Kept as a named variable because a coroutine lambda reaches its captures through the lambda
    // object. Spawning from a temporary would leave it reading a dead one after the first
    // suspension.
    auto run = [&]() -> QCoro::Task<void> {
        chosen = co_await zorv::showWorkspaceToolsDialog(s.shell(), s.workspace());
        done = true;
    };
    zorv::async::spawn(run(), "tools");
    QVERIFY(waitFor([&] { return s.dialogTitle() == "All tools"; }));
    if (!query.isEmpty())
        QVERIFY(zorv::ui::type(s.root.get(), "Find a tool", query));
    auto* dialog = s.root->findChild<zorv::WorkspaceToolsDialog*>();
    QVERIFY(dialog);
    QStringList listed;
    // Sections are flattened into one list, so the order checked runs across section borders as a
    // person reads it.
    for (const auto& section : dialog->listed())
        for (const auto& entry : section.entries)
            listed << entry.title;
    QCOMPARE(listed, titles);
    // With nothing to choose, the dialog is left by Escape, and the task must then finish without
    // a tool.
    if (titles.isEmpty()) {
        QVERIFY(waitFor([&] { return zorv::ui::shows(s.root.get(), "Nothing matches"); }));
        QVERIFY(zorv::ui::key(s.root.get(), "Escape"));
        QVERIFY(waitFor([&] { return done; }));
        QVERIFY(!chosen);
        return;
    }
    // Choosing a row closes the dialog with its tool.
    QVERIFY(waitFor([&] { return zorv::ui::click(s.root.get(), titles.last()); }));
    QVERIFY(waitFor([&] { return done; }));
    QVERIFY(chosen.has_value());
}

// The tool travels as an int and is cast back in the test. Content is the object name of the
// widget to be found once the dialog is open. An empty title marks a row where nothing may open;
// its content is still given so that its absence can be checked.
void TestShell::toolOpensItsDialog_data() {
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("tool");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("content");
    using zorv::WorkspaceTool;
    QTest::newRow("plan") << "acc-owner" << int(WorkspaceTool::plan) << "Plan and usage"
                          << "planUsage";
    QTest::newRow("tokens") << "acc-owner" << int(WorkspaceTool::tokens) << "Access tokens"
                            << "apiTokens";
    QTest::newRow("ai") << "acc-owner" << int(WorkspaceTool::ai) << "AI Connect and MCP"
                        << "aiConnect";
    QTest::newRow("your data") << "acc-tech" << int(WorkspaceTool::yourData) << "Your data"
                               << "yourDataDialog";
    QTest::newRow("security") << "acc-owner" << int(WorkspaceTool::security) << "Security"
                              << "workspaceSecurityPane";
    QTest::newRow("data") << "acc-owner" << int(WorkspaceTool::data) << "Data and ownership"
                          << "workspaceDataPane";
    // Not for these roles: nothing opens.
    QTest::newRow("technician roles") << "acc-tech" << int(WorkspaceTool::roles) << QString()
                                  << "customRolesPane";
}

void TestShell::toolOpensItsDialog() {
    QFETCH(QString, account);
    QFETCH(int, tool);
    QFETCH(QString, title);
    QFETCH(QString, content);
    Shell s(*_server, account.toStdString());
    QVERIFY(s.ready());
    QVERIFY(waitFor([&] { return s.workspace().user.has_value(); }));
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        co_await s.shell()->runTool(zorv::WorkspaceTool(tool), {});
        done = true;
    };
    zorv::async::spawn(run(), "tool");
    // The task finishes while the dialog is still open, so runTool does not wait for it to be
    // closed. That is why the title is checked after this and not before.
    QVERIFY(waitFor([&] { return done; }));
    if (title.isEmpty()) {
        // An absent dialog gives no signal to wait for, so a short pause lets one that opens late
        // show itself.
        QTest::qWait(100);
        QVERIFY(!zorv::ui::topmostDialog(s.root.get()));
        QVERIFY(!s.root->findChild<QWidget*>(content));
        return;
    }
    QVERIFY(waitFor([&] { return s.dialogTitle() == title; }));
    QVERIFY(s.root->findChild<QWidget*>(content));
    // A tool that opened only a placeholder under the right title would otherwise pass for a
    // finished one.
    QVERIFY(!zorv::ui::shows(s.root.get(), "This part of Zorv is not in this build yet."));
}

void TestShell::onboardingNonOwner() {
    Shell s(*_server, "acc-new");
    // Waits for the onboarding screen itself and not for ready, which would accept other screens
    // as well.
    QVERIFY(waitFor([&] { return s.shell()->screen() == WorkspaceView::Screen::onboarding; },
                    15000));
    auto* onboarding = s.root->findChild<zorv::OnboardingView*>();
    QVERIFY(onboarding);
    // The hidden team field has its counterpart in the request below, which must carry no
    // workspace: someone who does not own the team cannot name it here.
    QVERIFY(!onboarding->teamField()->isVisible());
    QVERIFY(zorv::ui::type(s.root.get(), "Your name", "  Nour  "));
    _server->clearRequests();
    QVERIFY(zorv::ui::click(s.root.get(), "Start"));
    QVERIFY(waitFor([&] { return s.shell()->screen() == WorkspaceView::Screen::pages; }, 15000));
    const Json patch = _server->requestsTo("/api/onboarding", "PATCH");
    QCOMPARE(patch.size(), std::size_t(1));
    // The name was typed as "  Nour  " and is sent without the spaces around it.
    QCOMPARE(patch[0]["json"].value("name", ""), std::string("Nour"));
    QVERIFY(!patch[0]["json"].contains("workspace"));
    QVERIFY(waitFor([&] { return zorv::ui::shows(s.root.get(), "How can we help?"); }));
}

void TestShell::sessionsTheShellCannotTake() {
    Shell s(*_server, "acc-owner");
    QVERIFY(s.ready());
    auto* open = new RemoteSession(s.workspace().api, true);
    s.shell()->onSession(open);
    // The agent's and the inbox's sessions meet an open session: ended and disposed.
    QPointer<RemoteSession> fromAgent = new RemoteSession(s.workspace().api, true);
    QPointer<RemoteSession> fromInbox = new RemoteSession(s.workspace().api, true);
    s.shell()->takeAgentSession(fromAgent);
    s.shell()->takeInboxSession(fromInbox);
    QVERIFY(waitFor([&] { return !fromAgent || fromAgent->disposed; }));
    QVERIFY(waitFor([&] { return !fromInbox || fromInbox->disposed; }));
    QCOMPARE(s.shell()->openSession(), open);
    // A session handed in after the shell went away is let go too.
    QPointer<RemoteSession> late = new RemoteSession(s.workspace().api, true);
    // Both are taken before the window goes. Afterwards they are the only way to ask about the
    // session and the shell, as s.shell() has no window to look in.
    QPointer<RemoteSession> opened = open;
    QPointer<WorkspaceView> view = s.shell();
    s.root.reset();
    // Not polled: the shell is destroyed within the reset itself, while the session it held may
    // take a little longer.
    QVERIFY(!view);
    QVERIFY(waitFor([&] { return !opened || opened->disposed; }));
    // Static, because there is no shell left to call it on. This time the deletion itself is
    // awaited and a disposed flag is not enough.
    WorkspaceView::discardSession(late);
    QVERIFY(waitFor([&] { return !late; }));
}

void TestShell::backRequestLeavesPages() {
    Shell s(*_server, "acc-owner");
    QVERIFY(s.ready());
    QVERIFY(zorv::ui::click(s.root.get(), "Settings"));
    QVERIFY(waitFor([&] { return s.shell()->pageLabel() == "Settings"; }));
    // True means the request was used, here to go from Settings to Home. On Home there is nothing
    // left to leave, and false hands it back to the caller.
    QVERIFY(s.shell()->backRequest());
    QCOMPARE(s.shell()->pageLabel(), QString("Home"));
    QVERIFY(!s.shell()->backRequest());
}

// The window's back request reaches an open sign-in dialog, which may be dismissed then: the
// shell's back request, and the mouse's back button over the dialog.
void TestShell::backRequestReachesTheSignInDialog() {
    Shell s(*_server, std::nullopt);
    QVERIFY(s.ready());
    // Only a visible dialog counts, as a dismissed one may still be among the window's children
    // for a while.
    auto shownDialog = [&]() -> zorv::AuthDialog* {
        for (auto* d : s.root->findChildren<zorv::AuthDialog*>())
            if (d->isVisible())
                return d;
        return nullptr;
    };
    QVERIFY(zorv::ui::click(s.root.get(), "Sign in"));
    QVERIFY(waitFor([&] { return shownDialog() != nullptr; }));
    QVERIFY(s.shell()->backRequest());
    QVERIFY(waitFor([&] { return !shownDialog(); }));
    QCOMPARE(s.shell()->pageLabel(), QString("Home"));
    // On Home the request is consumed only while the dialog is open.
    QVERIFY(waitFor([&] { return zorv::ui::click(s.root.get(), "Sign in") && shownDialog(); }));
    // The click lands inside the dialog, not on the page behind it, so the dialog has to pass the
    // back button on.
    QTest::mouseClick(shownDialog(), Qt::BackButton, {}, QPoint(20, 20));
    QVERIFY(waitFor([&] { return !shownDialog(); }));
    QVERIFY(!s.shell()->backRequest());
}

// Every page and the dialogs it opens are reached from the real window's navigation.
void TestShell::pagesFromNavigation() {
    Shell s(*_server, "acc-owner");
    QVERIFY(s.ready());
    QWidget* root = s.root.get();
    // The pause applies whether or not a picture is kept, so the test runs at the same pace in
    // both cases. Nothing is created here: the named folder has to exist already.
    auto shot = [&](const QString& name) {
        QTest::qWait(200);
        const QByteArray dir = qgetenv("ZORV_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            root->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(name + ".png"));
    };
    // English goes first because the window starts in it. The same walk is then repeated with the
    // Arabic labels, and lang keeps the pictures of the two rounds apart.
    for (const bool arabic : {false, true}) {
        const QString lang = arabic ? "ar" : "en";
        QVERIFY(zorv::ui::click(root, arabic ? "الجلسات" : "Sessions"));
        QVERIFY(waitFor([&] { return root->findChild<zorv::SessionsPage*>() != nullptr; }));
        shot("shell-sessions-" + lang);
        QVERIFY(zorv::ui::click(root, arabic ? "طلبات الدعم" : "Support requests"));
        QVERIFY(waitFor([&] { return root->findChild<zorv::SupportDesk*>() != nullptr; }));
        QTest::qWait(300);
        shot("shell-support-desk-" + lang);
        QVERIFY(zorv::ui::key(root, "Escape"));
        // Each dialog must be gone before the next click, which is meant for the page below it.
        QVERIFY(waitFor([&] { return !zorv::ui::topmostDialog(root); }));
        QVERIFY(zorv::ui::click(root, arabic ? "البحث عن جلسات أقدم" : "Find older sessions"));
        QVERIFY(waitFor([&] { return root->findChild<zorv::HistoryExplorer*>() != nullptr; }));
        QTest::qWait(300);
        shot("shell-history-" + lang);
        QVERIFY(zorv::ui::key(root, "Escape"));
        QVERIFY(waitFor([&] { return !zorv::ui::topmostDialog(root); }));
        QVERIFY(zorv::ui::click(root, arabic ? "الفريق" : "Team"));
        QVERIFY(waitFor([&] { return root->findChild<zorv::TeamPage*>() != nullptr; }));
        QVERIFY(waitFor([&] { return zorv::ui::shows(root, arabic ? "الأعضاء" : "Members"); }));
        shot("shell-team-" + lang);
        QVERIFY(zorv::ui::click(root, arabic ? "الإعدادات" : "Settings"));
        QVERIFY(waitFor([&] { return root->findChild<zorv::SettingsPage*>() != nullptr; }));
        shot("shell-settings-" + lang);
        // The switch belongs at the end of the English round, where the settings page is already
        // open. The wait makes sure the next round does not look for Arabic labels in a window
        // that is still English.
        if (!arabic) {
            // The language choice of the settings page turns the whole window.
            QVERIFY(zorv::ui::click(root, QStringLiteral("العربية")));
            QVERIFY(waitFor([&] { return s.workspace().arabic; }));
        }
    }
}

// Creates the application object and runs the private slots in the order they are declared, with
// the _data functions supplying rows. Since the class with Q_OBJECT lives in a source file, its
// generated moc code is included below.
QTEST_MAIN(TestShell)

#include "tst_shell.moc"
