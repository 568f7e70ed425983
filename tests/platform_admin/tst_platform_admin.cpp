// The platform operator console in a real window against the development server: the entry
// per sign-in, unlock with a normalised code, the server's period, lists of 25 with their
// cursor, the plan and revocation dialogs, the lock on close, and the server's own refusals.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/platform_admin_view.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/ui_driver.h"
#include "tests/team_settings/pane_test_base.h"

using Json = nlohmann::ordered_json;
using zorv::PlatformAdminPanel;
using State = zorv::PlatformAdminPanel::State;
using zorv::test::awaitTask;
using zorv::test::waitFor;
using zorv::test::visible;

// Drives the platform administration panel through its own labels and buttons, then checks both
// the panel's state and the requests the server recorded. Each test starts its own window and
// server from one fixture and stops them again. Most tests begin with unlocked(), which signs in,
// fixes the code on the server, opens the panel and submits the unlock form. The others take those
// steps themselves to look at the states in between, or call the server directly to check its
// answers without the panel. The panel works asynchronously, so a check that follows a click first
// waits for the state it needs.
class TestPlatformAdmin : public zorv::test::PaneTestBase {
    Q_OBJECT

private:
    // Null while no panel exists in the window. openConsole() polls it until one appears, and the
    // closing test polls it until it is gone.
    PlatformAdminPanel* console() { return _window->findChild<PlatformAdminPanel*>(); }

    // Sets the server's own idea of the valid code and of the period, so it has to run before the
    // unlock request is sent.
    void configure(const Json& body) { _server->call("POST", QStringLiteral("/_test/platform-admin"), body); }

    // Waits until the panel has left its two transitional states and returns it in whatever state
    // it settled. The result of the wait is not checked here. After a timeout the pointer may be
    // null or the state still transitional, so callers test both.
    PlatformAdminPanel* openConsole() {
        zorv::openPlatformAdmin(_window.get(), ws());
        PlatformAdminPanel* panel = nullptr;
        waitFor([&] {
            panel = console();
            return panel && panel->state() != State::checking && panel->state() != State::unknown;
        });
        return panel;
    }

    // Signed in as the operator with the code fixed, the console open and unlocked.
    PlatformAdminPanel* unlocked(int periodSeconds = 600) {
        signIn("acc-operator");
        // The code fixed here is the one typed below. A short period, such as the 2 or 3 seconds
        // some tests pass, must still outlast the unlock and the loading of the overview.
        configure(Json{{"code", "123456"}, {"periodSeconds", periodSeconds}});
        PlatformAdminPanel* panel = openConsole();
        // A QVERIFY would not compile here, because it returns without a value from a function
        // that returns a pointer. Failure is reported as null instead, and callers check it with
        // their own QVERIFY.
        if (!panel || panel->state() != State::locked)
            return nullptr;
        // The results of choosing and typing are ignored. If either fails, the state does not
        // become unlocked, the wait below times out and the caller gets null.
        zorv::ui::choose(_window.get(), "Reason", "Customer support");
        zorv::ui::type(_window.get(), "Verification code", "123456");
        panel->unlockButton()->click();
        // The state alone is not enough: the overview is loaded as well and the panel must be
        // idle, so that a test's first click does not meet a request still running.
        if (!waitFor([&] { return panel->state() == State::unlocked && panel->overview() && !panel->busy(); }))
            return nullptr;
        return panel;
    }

    // A button of the open dialog by its text, scrolled into view or not.
    void pressButton(const QString& text) {
        QPushButton* b = visible<QPushButton>(top(), text);
        // A failure here marks the test as failed but returns from this helper only, so the caller
        // carries on with its next line.
        QVERIFY2(b && b->isEnabled(), qPrintable(text));
        b->click();
    }

private Q_SLOTS:
    void init() { start(QStringLiteral("platform_admin/fixture.json")); }
    void cleanup() { stop(); }

    void entryFollowsTheSignIn_data() {
        QTest::addColumn<QString>("account");
        QTest::addColumn<bool>("failStatus");
        QTest::addColumn<bool>("offered");
        QTest::newRow("operator") << "acc-operator" << false << true;
        QTest::newRow("member") << "acc-member" << false << false;
        // The same operator as in the first row, so the failed status request is the sole reason
        // for the missing entry: an unknown status counts as not being an operator.
        QTest::newRow("status fails") << "acc-operator" << true << false;
    }
    void entryFollowsTheSignIn() {
        QFETCH(QString, account);
        QFETCH(bool, failStatus);
        QFETCH(bool, offered);
        signIn(account.toStdString());
        // Scripted before the entry is made, because the entry asks for the status by itself,
        // without a call to refresh().
        if (failStatus)
            _server->script("GET", "/api/platform-admin/status", Json::parse(R"([{"status":500}])"));
        auto* entry = new zorv::PlatformAdminEntry(ws(), _window.get());
        // For the rows that expect no entry this wait is meant to run out. The 1500 give a wrong
        // offer time to show up, while the 8000 are an upper limit that a good run does not use
        // up.
        waitFor([&] { return entry->offered(); }, offered ? 8000 : 1500);
        QCOMPARE(entry->offered(), offered);
        // isVisibleTo() tells whether the entry itself is hidden, whatever the state of the window
        // around it.
        QCOMPARE(entry->isVisibleTo(_window.get()), offered);
        if (!offered)
            return;
        // Another sign-in is another subject: hidden until its own status says so.
        _rig->workspace->api.token = _server->token("acc-member");
        entry->refresh();
        // Checked before the event loop runs again, so no answer for the new token can have
        // arrived: refresh() itself must hide the entry. The check after the wait covers the
        // moment when the member's answer is in.
        QVERIFY(!entry->offered());
        QTest::qWait(500);
        QVERIFY(!entry->offered());
        QVERIFY(!entry->isVisibleTo(_window.get()));
    }

    void signedOutGetsNoEntry() {
        // Replaces the rig with one on which nobody signs in, so there is no account the status
        // could be asked for.
        _rig = std::make_unique<zorv::test::WorkspaceRig>(_server->base());
        _rig->make();
        auto* entry = new zorv::PlatformAdminEntry(ws(), _window.get());
        QTest::qWait(300);
        QVERIFY(!entry->offered());
        // Stronger than a hidden entry: without a sign-in the question is not even sent.
        QVERIFY(_server->requestsTo("/api/platform-admin/status").empty());
    }

    void operatorWithoutAuthenticator() {
        // No code is configured, since the panel stops before the unlock form.
        signIn("acc-newop");
        PlatformAdminPanel* panel = openConsole();
        QVERIFY(panel);
        QCOMPARE(panel->state(), State::needsAuthenticator);
        QVERIFY(zorv::ui::shows(_window.get(),
                                "Set up an authenticator in Settings, then reopen Platform administration."));
        // The button exists in this state too, so it can be asked for, but it has to stay hidden.
        QVERIFY(!panel->unlockButton()->isVisible());
    }

    void unlockTakesANormalisedCode() {
        signIn("acc-operator");
        configure(Json{{"code", "123456"}});
        PlatformAdminPanel* panel = openConsole();
        QVERIFY(panel);
        QCOMPARE(panel->state(), State::locked);
        QVERIFY(!panel->unlockButton()->isEnabled());
        // Six Arabic-Indic digits, 1 to 6. The request checked below must carry them as the ASCII
        // text 123456.
        QVERIFY(zorv::ui::type(_window.get(), "Verification code", QString::fromUtf8("١٢٣٤٥٦")));
        QVERIFY(!panel->unlockButton()->isEnabled());  // no reason yet
        QVERIFY(zorv::ui::choose(_window.get(), "Reason", "Security review"));
        QVERIFY(panel->unlockButton()->isEnabled());
        // With the reason still chosen, the code alone now decides: five digits must disable the
        // button that six had enabled.
        QVERIFY(zorv::ui::type(_window.get(), "Verification code", "12345"));
        QVERIFY(!panel->unlockButton()->isEnabled());
        // The Return key is a second way to submit and does not pass through the disabled button,
        // so it needs its own check.
        QTest::keyClick(field("Verification code"), Qt::Key_Return);  // five digits: nothing
        QTest::qWait(200);
        QVERIFY(_server->requestsTo("/api/platform-admin/unlock").empty());
        QVERIFY(zorv::ui::type(_window.get(), "Verification code", QString::fromUtf8("١٢٣٤٥٦")));
        panel->unlockButton()->click();
        QVERIFY(waitFor([&] { return panel->state() == State::unlocked && panel->overview(); }));
        const Json posts = _server->requestsTo("/api/platform-admin/unlock", "POST");
        QCOMPARE(posts.size(), std::size_t(1));
        // The reason travels as an identifier, not as the label on screen, which differs between
        // languages.
        JSON_EQ(posts[0]["json"], Json::parse(R"({"code":"123456","reason":"security_review"})"));
        // The request concerns the platform as a whole, so it must not name the workspace the
        // operator happens to be in.
        QVERIFY(!posts[0]["headers"].contains("x-zorv-workspace"));
        // The same 31 workspaces that listsPageAndSearch loads as a page of 25 and a page of 6.
        QCOMPARE(panel->overview()->value("workspaces", 0), 31);
        QVERIFY(zorv::ui::shows(_window.get(), "Administrator access until "));
        screenshot("platform-admin-overview-en");
    }

    void wrongCodesAreLimitedByTheServer() {
        signIn("acc-operator");
        configure(Json{{"code", "123456"}});
        const std::string token = _server->token("acc-operator");
        int status = 0;
        // Sends 000000 to 000004, none of them the right code. The calls skip the panel, so the
        // server alone is tested.
        for (int i = 0; i < 5; ++i)
            _server->call("POST", "/api/platform-admin/unlock",
                          Json{{"code", "00000" + std::to_string(i)}, {"reason", "platform_operations"}}, &status,
                          token);
        // status is overwritten by each call, so this is the answer to the fifth guess: still an
        // ordinary wrong code. The limit shows from the sixth attempt on.
        QCOMPARE(status, 400);
        // Even the right code is refused once the guesses ran out.
        _server->call("POST", "/api/platform-admin/unlock", Json{{"code", "123456"}, {"reason", "platform_operations"}},
                      &status, token);
        QCOMPARE(status, 429);
        // Outside a period nothing opens; a member is refused outright.
        _server->call("GET", "/api/platform-admin/overview", nullptr, &status, token);
        QCOMPARE(status, 403);
        _server->call("GET", "/api/platform-admin/workspaces", nullptr, &status, _server->token("acc-member"));
        QCOMPARE(status, 403);
        // The member sends the right code and still gets 403, so the role counts before the code
        // does.
        _server->call("POST", "/api/platform-admin/unlock", Json{{"code", "123456"}, {"reason", "platform_operations"}},
                      &status, _server->token("acc-member"));
        QCOMPARE(status, 403);
    }

    void thePeriodEndsAndLocks() {
        PlatformAdminPanel* panel = unlocked(2);
        QVERIFY(panel);
        // Nothing is clicked after the unlock; the panel has to notice the end of the two-second
        // period by itself.
        QVERIFY(waitFor([&] { return panel->error().has_value(); }, 6000));
        QCOMPARE(panel->state(), State::locked);
        QCOMPARE(panel->error().value_or(QString()),
                 QStringLiteral("Administrator access expired. Unlock it again to continue."));
        // The data read during the period must go with it, not stay behind the lock form.
        QVERIFY(!panel->overview());
    }

    void listsPageAndSearch() {
        PlatformAdminPanel* panel = unlocked();
        QVERIFY(panel);
        // Drops the requests made while unlocking, so the indexes into gets below count from the
        // first list request.
        _server->clearRequests();
        QVERIFY(zorv::ui::click(_window.get(), "Workspaces"));
        QVERIFY(waitFor([&] { return panel->rows().size() == 25 && !panel->busy(); }));
        QCOMPARE(panel->cursor().value_or(""), std::string("p25"));
        Json gets = _server->requestsTo("/api/platform-admin/workspaces", "GET");
        QCOMPARE(gets.size(), std::size_t(1));
        QCOMPARE(gets[0].value("query", ""), std::string("limit=25"));
        pressButton("Load more");
        // Loading more appends: 25 rows and the remaining 6 make 31. With the last page the cursor
        // goes, and the button with it.
        QVERIFY(waitFor([&] { return panel->rows().size() == 31 && !panel->busy(); }));
        QVERIFY(!panel->cursor());
        gets = _server->requestsTo("/api/platform-admin/workspaces", "GET");
        QCOMPARE(gets[1].value("query", ""), std::string("limit=25&after=p25"));
        QVERIFY(!visible<QPushButton>(top(), "Load more"));

        // A search starts again from the first page, its text URI-encoded.
        QVERIFY(zorv::ui::type(_window.get(), "Find a workspace by name or ID", "Team 0"));
        QTest::keyClick(field("Find a workspace by name or ID"), Qt::Key_Return);
        // Falling from 31 rows to 9 shows that a search replaces the list instead of adding to it.
        QVERIFY(waitFor([&] { return panel->rows().size() == 9 && !panel->busy(); }));
        gets = _server->requestsTo("/api/platform-admin/workspaces", "GET");
        // No "after" here, although pages were loaded before: a cursor of the unfiltered list has
        // no meaning for the search.
        QCOMPARE(gets[2].value("query", ""), std::string("limit=25&q=Team%200"));

        // Accounts: text looks up, no text lists.
        QVERIFY(zorv::ui::click(_window.get(), "Accounts"));
        QVERIFY(waitFor([&] { return panel->section() == zorv::PlatformSection::accounts && !panel->busy(); }));
        QCOMPARE(panel->rows().size(), std::size_t(3));
        // The spaces around the address are deliberate. The lookup body below must hold it
        // trimmed.
        QVERIFY(zorv::ui::type(_window.get(), "Find an account by exact email or ID", " member@zorv.test "));
        QVERIFY(zorv::ui::click(_window.get(), "Search"));
        QVERIFY(waitFor([&] { return panel->rows().size() == 1 && !panel->busy(); }));
        // The lookup is a POST, so the address travels in the body and not in the query string.
        const Json lookups = _server->requestsTo("/api/platform-admin/accounts/lookup", "POST");
        QCOMPARE(lookups.size(), std::size_t(1));
        JSON_EQ(lookups[0]["json"], Json::parse(R"({"q":"member@zorv.test"})"));
        QVERIFY(zorv::ui::shows(_window.get(), "Email verification pending"));
        screenshot("platform-admin-accounts-en");
    }

    void planChangesReplaceOnlyTheirRow() {
        PlatformAdminPanel* panel = unlocked();
        QVERIFY(panel);
        QVERIFY(zorv::ui::click(_window.get(), "Workspaces"));
        QVERIFY(waitFor([&] { return panel->rows().size() == 25 && !panel->busy(); }));
        // "Odd Id" has a managed plan the console cannot change.
        QPushButton* odd = nullptr;
        // Finds the row by its title and takes the button inside it. The pointer stays null if no
        // such row exists, which the check below catches before using it.
        for (ListRow* row : _window->findChildren<ListRow*>())
            if (row->titleLabel()->text() == "Odd Id")
                odd = row->findChild<QPushButton*>();
        QVERIFY(odd && !odd->isEnabled());

        clickInRow(_window.get(), "Member Home", "Change managed plan");
        QVERIFY(waitFor([&] { return _window->findChild<zorv::PlanDialog*>(); }));
        QPushButton* confirm = visible<QPushButton>(top(), "Confirm");
        // Confirm needs two things, a reason and a plan other than the current one. Each is added
        // in turn to show that the reason alone does not enable it.
        QVERIFY(confirm && !confirm->isEnabled());
        choose("Reason", "Billing correction");
        QVERIFY(!confirm->isEnabled());  // the plan is still the current one
        choose("Managed plans", "Solo");
        QVERIFY(confirm->isEnabled());
        screenshot("platform-admin-plan-en");
        confirm->click();
        QVERIFY(waitFor([&] { return panel->notice().has_value() && !panel->busy(); }));
        QCOMPARE(*panel->notice(), QStringLiteral("Managed plan updated."));
        // Besides the new plan, the body names the plan the row showed, team. That lets the server
        // refuse the change if the plan has moved on meanwhile, the case played through below.
        const Json puts = _server->requestsTo("/api/platform-admin/workspaces/ws-member/managed-plan", "PUT");
        QCOMPARE(puts.size(), std::size_t(1));
        JSON_EQ(puts[0]["json"],
                Json::parse(R"({"plan":"solo","expectedManagedPlan":"team","reason":"billing_correction"})"));
        QCOMPARE(panel->rows().size(), std::size_t(25));
        // Index 1 is the row of Member Home.
        QCOMPARE(panel->rows()[1].value("managedPlan", ""), std::string("solo"));
        // Still the one request that first filled the list, so the changed row did not come from a
        // reload.
        QCOMPARE(_server->requestsTo("/api/platform-admin/workspaces", "GET").size(), std::size_t(1));

        // A stale change shows its text and leaves the row.
        _server->script("PUT", "/api/platform-admin/workspaces/ws-member/managed-plan",
                        Json::parse(R"([{"status":409,"body":{"error":"stale","code":"platform_admin_stale"}}])"));
        clickInRow(_window.get(), "Member Home", "Change managed plan");
        QVERIFY(waitFor([&] { return _window->findChild<zorv::PlanDialog*>(); }));
        // The plan is solo after the first change, so Team is now the choice that differs and
        // enables Confirm.
        choose("Managed plans", "Team");
        choose("Reason", "Subscription request");
        clickInDialog("Confirm");
        QVERIFY(waitFor([&] { return panel->error().has_value() && !panel->busy(); }));
        QCOMPARE(*panel->error(), QStringLiteral("The managed plan changed. Refresh the workspace and try again."));
        QCOMPARE(panel->rows()[1].value("managedPlan", ""), std::string("solo"));
    }

    void revokingSignsTheAccountOut() {
        // Taken before the revocation, because the last check needs a token that was valid until
        // then.
        const std::string memberToken = _server->token("acc-member");
        PlatformAdminPanel* panel = unlocked();
        QVERIFY(panel);
        QVERIFY(zorv::ui::click(_window.get(), "Accounts"));
        QVERIFY(waitFor([&] { return panel->rows().size() == 3 && !panel->busy(); }));
        QList<ListRow*> rows;
        // The account rows share the title "Account", so the title only gathers them. The right
        // one is found below by the account id it shows.
        for (ListRow* row : _window->findChildren<ListRow*>())
            if (row->titleLabel()->text() == "Account" && row->isVisible())
                rows << row;
        QCOMPARE(rows.size(), 3);
        QPushButton* revoke = nullptr;
        for (ListRow* row : rows)
            if (zorv::ui::shows(row, "acc-member"))
                revoke = row->findChild<QPushButton*>();
        QVERIFY(revoke);
        revoke->click();
        QVERIFY(waitFor([&] { return _window->findChild<zorv::RevokeDialog*>(); }));
        QPushButton* confirm = nullptr;
        for (QPushButton* b : top()->findChildren<QPushButton*>())
            if (b->text() == "Revoke sign-ins")
                confirm = b;
        QVERIFY(confirm && !confirm->isEnabled());
        choose("Reason", "Suspected compromise");
        QVERIFY(confirm->isEnabled());
        confirm->click();
        QVERIFY(waitFor([&] { return panel->notice().has_value() && !panel->busy(); }));
        QCOMPARE(*panel->notice(), QStringLiteral("Sign-ins and related access revoked."));
        const Json posts = _server->requestsTo("/api/platform-admin/accounts/acc-member/revoke-sign-ins", "POST");
        QCOMPARE(posts.size(), std::size_t(1));
        // The account is named in the path, so the body holds nothing but the reason.
        JSON_EQ(posts[0]["json"], Json::parse(R"({"reason":"suspected_compromise"})"));
        int status = 0;
        _server->call("GET", "/api/me", nullptr, &status, memberToken);
        QCOMPARE(status, 401);
    }

    void anEndedPeriodTurnsTheDialogIntoTheNotice() {
        // The three seconds must be enough to open and fill in the dialog, yet end while it is
        // open.
        PlatformAdminPanel* panel = unlocked(3);
        QVERIFY(panel);
        QVERIFY(zorv::ui::click(_window.get(), "Workspaces"));
        QVERIFY(waitFor([&] { return !panel->rows().empty() && !panel->busy(); }));
        clickInRow(_window.get(), "Member Home", "Change managed plan");
        QVERIFY(waitFor([&] { return _window->findChild<zorv::PlanDialog*>(); }));
        // Both choices are made, so the form is complete and the end of the period is the one
        // thing that stands in its way.
        choose("Managed plans", "Solo");
        choose("Reason", "Billing correction");
        auto* shell = _window->findChild<zorv::ProtectedConfirmation*>();
        QVERIFY(shell && !shell->expired());
        // The same object is polled across the end of the period: the dialog stays open and
        // changes its content instead of closing.
        QVERIFY(waitFor([&] { return shell->expired(); }, 8000));
        QCOMPARE(panel->state(), State::locked);
        QVERIFY(zorv::ui::shows(_window.get(), "Platform administration is unavailable for this sign-in."));
        clickInDialog("Close");
        QTest::qWait(200);
        // No method is given, so a request of any kind to this path would fail the test.
        QVERIFY(_server->requestsTo("/api/platform-admin/workspaces/ws-member/managed-plan").empty());
    }

    void closingLocksOnlyWhenUnlocked_data() {
        QTest::addColumn<bool>("unlock");
        QTest::newRow("unlocked") << true;
        QTest::newRow("locked") << false;
    }
    void closingLocksOnlyWhenUnlocked() {
        QFETCH(bool, unlock);
        PlatformAdminPanel* panel = nullptr;
        if (unlock) {
            panel = unlocked();
        } else {
            // No code is configured, because this row opens the panel and leaves it locked.
            signIn("acc-operator");
            panel = openConsole();
        }
        QVERIFY(panel);
        _server->clearRequests();
        auto* tool = _window->findChild<ToolPanel*>();
        QVERIFY(tool);
        tool->closeButton()->click();
        // A null console() means the panel is gone from the window, not just hidden.
        QVERIFY(waitFor([&] { return !console(); }));
        // The lock request may reach the server after the panel is gone. In the locked row the
        // same pause gives an unwanted request time to appear.
        QTest::qWait(400);
        QCOMPARE(_server->requestsTo("/api/platform-admin/lock", "POST").size(), std::size_t(unlock ? 1 : 0));
        if (unlock) {
            int status = 0;
            // Asks the server itself whether the period is over; the closed panel can no longer
            // tell.
            const Json answer = _server->call("GET", "/api/platform-admin/status", nullptr, &status,
                                              *_rig->workspace->api.token);
            QVERIFY(!answer.contains("expiresAt"));
        }
    }

    void arabicConsole() {
        signIn("acc-operator");
        zorv::Workspace::SettingsChange change;
        change.arabic = true;
        // Saved before the panel opens, so it is built in Arabic from the start.
        awaitTask(ws().settings(change));
        configure(Json{{"code", "123456"}});
        PlatformAdminPanel* panel = openConsole();
        QVERIFY(panel);
        QCOMPARE(panel->layoutDirection(), Qt::RightToLeft);
        QVERIFY(zorv::ui::shows(_window.get(), QString::fromUtf8("تحقق من وصول المسؤول")));
        // The fields are looked up by their Arabic labels, so each of these steps also proves the
        // translation of a label.
        QVERIFY(zorv::ui::choose(_window.get(), QString::fromUtf8("السبب"), QString::fromUtf8("دعم العملاء")));
        QVERIFY(zorv::ui::type(_window.get(), QString::fromUtf8("رمز التحقق"), "123456"));
        panel->unlockButton()->click();
        QVERIFY(waitFor([&] { return panel->state() == State::unlocked && panel->overview(); }));
        screenshot("platform-admin-overview-ar");
    }
};

// The tests use widgets, so they need the QApplication this macro creates.
QTEST_MAIN(TestPlatformAdmin)
#include "tst_platform_admin.moc"
