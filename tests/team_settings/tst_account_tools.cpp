// The signed-in user's own tools in a real window against the development server: their data
// and its deletion, plan and usage, the invoices in the data pane, and access tokens.
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>

#include "app/account_tools_view.h"
#include "app/ai_connect_view.h"
#include "app/mcp_setup_view.h"
#include "app/media_tools_native.h"
#include "app/media_tools_save.h"
#include "app/team_settings_panes.h"
#include "tests/team_settings/pane_test_base.h"

using Json = nlohmann::ordered_json;
using zorv::test::awaitTask;
using zorv::test::visible;
using zorv::test::waitFor;

// Qt Test runs init() and cleanup() around each test function and each data row, so agents,
// tokens, scripted replies and recorded requests never pass from one test to the next.
class TestAccountTools : public zorv::test::PaneTestBase {
    Q_OBJECT

private Q_SLOTS:
    void init() { start(); }
    void cleanup() { stop(); }

    // Minutes are not carried into hours, so 3600 stays 60 min. Fractions are cut and not rounded:
    // 61.9 is 1 min 1 sec, not 1 min 2 sec.
    void helpers_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("125") << 125.0 << "2 min 5 sec";
        QTest::newRow("59") << 59.0 << "0 min 59 sec";
        QTest::newRow("3600") << 3600.0 << "60 min 0 sec";
        QTest::newRow("fraction") << 61.9 << "1 min 1 sec";
    }
    void helpers() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(zorv::duration(seconds, false), text);
    }

    // The currency decides how many digits of the minor amount are decimals: 1999 is 19.99 in EUR,
    // 1999 in JPY and 1.999 in KWD. Small amounts are padded, so 5 becomes 0.05, and the currency
    // keeps its case. Without a currency two decimals apply and the space before it remains;
    // without an amount it counts as 0.
    void invoiceAmounts_data() {
        QTest::addColumn<QString>("invoice");
        QTest::addColumn<QString>("text");
        QTest::newRow("two decimals") << R"({"amount_minor":1999,"currency":"EUR"})" << "19.99 EUR";
        QTest::newRow("none") << R"({"amount_minor":1999,"currency":"JPY"})" << "1999 JPY";
        QTest::newRow("three") << R"({"amount_minor":1999,"currency":"KWD"})" << "1.999 KWD";
        QTest::newRow("small") << R"({"amount_minor":5,"currency":"usd"})" << "0.05 usd";
        QTest::newRow("no currency") << R"({"amount_minor":1999})" << "19.99 ";
        QTest::newRow("missing amount") << R"({"currency":"EUR"})" << "0.00 EUR";
    }
    void invoiceAmounts() {
        QFETCH(QString, invoice);
        QFETCH(QString, text);
        QCOMPARE(zorv::invoiceAmount(Json::parse(invoice.toStdString())), text);
    }

    // Goes through the whole round in the home workspace: export to a file, ask for deletion, then
    // cancel it.
    void yourDataAccount() {
        signIn("acc-owner");
        zorv::openYourData(_window.get(), ws());
        auto* dialog = waitLoaded<zorv::YourDataDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QStringLiteral("Your data"));
        click("Download my data");
        QVERIFY(waitFor([&] { return !zorv::proposedSaveName().isEmpty(); }));
        // The proposed name carries the account id. The test then answers with a different name,
        // which shows that the chosen path is used.
        QCOMPARE(zorv::proposedSaveName(), QStringLiteral("zorv-account-acc-owner.jsonl"));
        QTemporaryDir dir;
        QVERIFY(zorv::answerSaveDialog(dir.filePath(QStringLiteral("mine.jsonl"))));
        // The file can exist before the export has ended, so the dialog must be idle as well.
        const bool savedFile = waitFor([&] { return QFile::exists(dir.filePath(QStringLiteral("mine.jsonl"))) && !dialog->busy(); });
        QVERIFY2(savedFile, qPrintable(dialog->error().value_or(QStringLiteral("no error")) + QLatin1Char(' ') + zorv::proposedSaveName()));
        // It says where the file went.
        QVERIFY(waitFor([&] {
            return noticeText() == QStringLiteral("Export saved to %1.").arg(dir.filePath(QStringLiteral("mine.jsonl")));
        }));

        click("Delete my account");
        // The question is looked for under the whole window, then its explanation in top(), which
        // proves that the question is the topmost dialog.
        QVERIFY(waitFor([&] { return visible<QLabel>(_window.get(), "Delete your account?") != nullptr; }));
        QVERIFY(visible<QLabel>(top(), "It goes after 7 days, and you can cancel until then. We email you now and again when it is done."));
        clickInDialog("Delete my account");
        // requests() can be empty as a whole before a list has arrived, so it is tested before its
        // size is read.
        QVERIFY(waitFor([&] { return dialog->requests() && dialog->requests()->size() == 1 && !dialog->busy(); }));
        const Json posts = _server->requestsTo("/api/privacy/erasure/account", "POST");
        QCOMPARE(posts.size(), std::size_t(1));
        // The missing workspace header is what makes this request mean the whole account and not
        // one membership.
        QVERIFY(!posts[0]["headers"].contains("x-zorv-workspace"));
        // One open request replaces the delete button with the cancel button; cancelling brings it
        // back below.
        QVERIFY(!visible<QPushButton>(dialog, "Delete my account"));
        bool shown = false;
        // The label ends in a date that varies from run to run, so only its beginning is compared.
        for (QLabel* label : dialog->findChildren<QLabel*>())
            shown = shown || (label->isVisible() && label->text().startsWith(QStringLiteral("Your account will be deleted after ")));
        QVERIFY(shown);
        screenshot("your-data-en");
        click("Cancel deletion");
        QVERIFY(waitFor([&] { return dialog->requests() && dialog->requests()->empty() && !dialog->busy(); }));
        QVERIFY(visible<QPushButton>(dialog, "Delete my account"));
    }

    // In a workspace other than the home one, the same dialog is about the membership. The Arabic
    // title reads "Your data in the workspace" and the button "Remove my membership".
    void yourDataMembership() {
        signIn("acc-tech", -1, "ws-lab");
        // The language is switched before the dialog opens, so its texts are built in Arabic from
        // the start.
        zorv::Workspace::SettingsChange change;
        change.arabic = true;
        awaitTask(ws().settings(change));
        zorv::openYourData(_window.get(), ws());
        auto* dialog = waitLoaded<zorv::YourDataDialog>();
        QCOMPARE(dialog->title(), QStringLiteral("بياناتك في مساحة العمل"));
        QVERIFY(visible<QPushButton>(dialog, "إزالة عضويتي"));
        screenshot("your-data-ar");
        click("إزالة عضويتي");
        // Makes sure the question is open before the workspace is switched under it.
        QVERIFY(waitFor([&] { return top() != _window.get(); }));
        // The workspace changes while the question is open: nothing may be sent, above all not
        // a request without the workspace header, which would delete the whole account.
        awaitTask(ws().switchWorkspace(*ws().homeWorkspaceId), 20000);
        clickInDialog("إزالة عضويتي");
        // A request that must not happen gives nothing to wait for, so a fixed pause gives a wrong
        // one time to arrive before the log is read.
        QTest::qWait(200);
        QVERIFY(_server->requestsTo("/api/privacy/erasure/account", "POST").empty());
        // The refusal is not silent: the dialog carries an error.
        QVERIFY(dialog->error());
    }

    // Checks the plan view twice, first with limits and then on a server that reports them as
    // turned off.
    void planAndUsage() {
        signIn("acc-owner");
        zorv::openPlanUsage(_window.get(), ws());
        QVERIFY(waitFor([&] { return visible<QLabel>(_window.get(), "Linked device limit") != nullptr; }));
        QVERIFY(visible<QLabel>(_window.get(), "Connected time in the past 24 hours"));
        // No session was connected yet: no connected time.
        QVERIFY(visible<QLabel>(_window.get(), "0 min 0 sec"));
        QVERIFY(visible<QLabel>(_window.get(), "Free"));
        // A new window destroys the first view, so its labels cannot satisfy the checks that
        // follow.
        _window = std::make_unique<QWidget>();
        _window->resize(900, 900);
        _window->show();
        // Replaces the server's answer for the plans with one that has no limits.
        _server->script("GET", "/api/plans", Json::parse(R"([{"status":200,"body":{"limitsEnabled":false}}])"));
        zorv::openPlanUsage(_window.get(), ws());
        QVERIFY(waitFor([&] {
            return visible<QLabel>(_window.get(), "Contact your workspace administrator for the limits on this server.") != nullptr;
        }));
        QVERIFY(!visible<QLabel>(_window.get(), "Linked device limit"));
    }

    // The fixture holds invoices in currencies with two, zero and three decimals, so the
    // formatting from invoiceAmounts() is seen here in the real pane.
    void invoicesInTheDataPane() {
        signIn("acc-owner");
        zorv::openWorkspaceData(_window.get(), ws());
        auto* pane = waitLoaded<zorv::WorkspaceDataPane>();
        QVERIFY(waitFor([&] { return visible<QLabel>(pane, "Plan and invoices") != nullptr; }));
        QVERIFY(visible<QLabel>(pane, "team: 4 of 5 seats in use. Viewers are free."));
        QStringList amounts;
        // An invoice line joins its parts with " · ", and section(0, 0) keeps the part before the
        // first one: "19.99 EUR · ..." gives "19.99 EUR". Other labels with that separator also
        // land in the list, so the checks use contains() and not equality.
        for (QLabel* label : pane->findChildren<QLabel*>())
            if (label->isVisible() && label->text().contains(QStringLiteral(" · ")))
                amounts << label->text().section(QStringLiteral(" · "), 0, 0);
        QVERIFY2(amounts.contains(QStringLiteral("19.99 EUR")), qPrintable(amounts.join('|')));
        QVERIFY(amounts.contains(QStringLiteral("1999 JPY")));
        QVERIFY(amounts.contains(QStringLiteral("1.999 KWD")));
        QVERIFY(visible<QLabel>(pane, "Paid"));
        QVERIFY(visible<QLabel>(pane, "Cancelled"));
        QVERIFY(visible<QLabel>(pane, "To pay"));
    }

    void accessTokens() {
        // Scripted before signing in so that it is in place when the view first loads its list. It
        // holds a single reply, so the load() further down gets the server's real answer.
        _server->script("GET", "/api/tokens", Json::parse(R"([{"status":503,"body":{"error":"Unable to complete the request."}}])"));
        signIn("acc-owner");
        zorv::openApiTokens(_window.get(), ws());
        auto* view = _window->findChild<zorv::ApiTokensView*>();
        QVERIFY(view);
        QVERIFY(waitFor([&] { return view->error().has_value(); }));
        // While the list could not be read, no token can be created.
        QVERIFY(!view->createButton()->isEnabled());
        awaitTask(view->load());
        // A good list clears the earlier failure.
        QVERIFY(!view->error());
        QVERIFY(visible<QLabel>(view, "You have no tokens."));

        view->createButton()->click();
        zorv::NewTokenDialog* dialog = nullptr;
        QVERIFY(waitFor([&] { return (dialog = _window->findChild<zorv::NewTokenDialog*>()) != nullptr; }));
        // The spaces around the name are typed on purpose; the request below must carry "ci"
        // without them.
        QTest::keyClicks(dialog->nameField(), "  ci ");
        visible<QCheckBox>(dialog, "Activity, if you can see it")->click();
        visible<QCheckBox>(dialog, "Devices")->click();
        visible<QPushButton>(dialog, "Create")->click();
        QVERIFY(waitFor([&] { return dialog->tokenShown(); }));
        // The body is compared as text, which also fixes the order of the keys and scopes. The 90
        // days are the dialog's default, as the test never touches that choice.
        QCOMPARE(_server->requestsTo("/api/tokens", "POST")[0]["body"].get<std::string>(),
                 std::string(R"({"name":"ci","scopes":["audit:read","devices:read"],"days":90})"));
        QVERIFY(visible<QLabel>(dialog, "Save your token"));
        // Escape must not close the dialog while the token is on show. It is sent both to the
        // dialog and to the topmost content, because either could handle the key, and the pause
        // lets a delayed close take effect.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::keyClick(top(), Qt::Key_Escape);
        QTest::qWait(50);
        QVERIFY(_window->findChild<zorv::NewTokenDialog*>());
        clickInDialog("Done");
        // Closing with Done leads to a reload, after which the new token is in the list.
        QVERIFY(waitFor([&] { return view->tokens() && view->tokens()->size() == 1; }));
        bool prefix = false;
        // The list shows the token shortened: its fixed beginning, then an ellipsis.
        for (QLabel* label : view->findChildren<QLabel*>())
            prefix = prefix || (label->isVisible() && label->text().startsWith(QStringLiteral("zorv_pat_")) &&
                                label->text().endsWith(QStringLiteral("…")));
        QVERIFY(prefix);
        QVERIFY(visible<QLabel>(view, "Activity, if you can see it · Devices"));

        click("Delete token: ci");
        clickInDialog("Delete token");
        QVERIFY(waitFor([&] { return view->tokens() && view->tokens()->empty() && !view->busy(); }));
        int deletes = 0;
        // The path ends in an id the test does not know, so requests are matched by their
        // beginning; rfind() with position 0 is a starts-with test. Exactly one delete may be
        // sent.
        for (const Json& r : _server->requests())
            if (r.value("method", "") == "DELETE" && r.value("path", "").rfind("/api/tokens/", 0) == 0)
                ++deletes;
        QCOMPARE(deletes, 1);
    }

    // In this fixture's home workspace the feature is off. The view keeps its heading, says so and
    // does not ask for agents at all.
    void aiConnectOff() {
        signIn("acc-owner");
        zorv::openAiConnect(_window.get(), ws());
        QVERIFY(waitFor([&] { return visible<QLabel>(_window.get(), "AI Connect is unavailable on this Zorv server.") != nullptr; }));
        QVERIFY(_server->requestsTo("/api/agents").empty());
        QVERIFY(visible<QLabel>(_window.get(), "Connect your AI client"));
    }

    // AI Connect is a feature of the server: a workspace whose row says nothing of it (as one
    // made by a sign-up) has it, and the folder hint is a full path of this system.
    void aiConnectInEveryWorkspace() {
        // init() has already started the usual fixture, so it is taken down before another one is
        // started.
        stop();
        start(QStringLiteral("../devserver/fixtures/default.json"));
        signIn("acc-owner", -1, "ws-lab");
        zorv::openAiConnect(_window.get(), ws());
        auto* view = _window->findChild<zorv::AiConnectView*>();
        QVERIFY(view);
        QVERIFY(waitFor([&] { return view->agents() && !view->loading(); }));
        QVERIFY(waitFor([&] { return visible<QLabel>(view, "Install the local bridge") != nullptr; }));
        QVERIFY(!visible<QLabel>(view, "AI Connect is unavailable on this Zorv server."));
        auto* setup = view->findChild<zorv::McpSetupView*>();
        QVERIFY(setup);
        const QString hint = setup->folderField()->placeholderText();
        QCOMPARE(hint, QDir::homePath() + QStringLiteral("/Projects/zorv"));
        // The hint itself must be accepted as a folder by the code that writes the client
        // configuration, so a user can follow it literally.
        QVERIFY(zorv::mcpClientConfig(zorv::McpClient::codex, hint.toStdString(), ws().api.baseAddress));
    }

    // Follows one agent from creation through its token and the token check to the instructions
    // tab.
    void aiConnectAgentsAndTokens() {
        signIn("acc-owner", -1, "ws-lab");
        zorv::openAiConnect(_window.get(), ws());
        auto* view = _window->findChild<zorv::AiConnectView*>();
        QVERIFY(waitFor([&] { return view->agents() && !view->loading(); }));
        QVERIFY(waitFor([&] { return visible<QLabel>(view, "No agents are registered.") != nullptr; }));
        click("Create agent");
        QVERIFY(waitFor([&] { return top() != _window.get(); }));
        QTest::keyClicks(top()->findChild<QLineEdit*>(), " Helper bot ");
        clickInDialog("Create agent");
        // agents() is tested at two levels before its size is read, and loading must have ended so
        // that the row can be looked up.
        QVERIFY(waitFor([&] { return view->agents() && *view->agents() && (*view->agents())->size() == 1 && !view->loading(); }));
        // The parentheses keep the comma inside the braces from splitting the macro's arguments.
        // "json" is the parsed body, "body" elsewhere the raw text.
        JSON_EQ(_server->requestsTo("/api/agents", "POST")[0]["json"], (Json{{"name", "Helper bot"}}));
        ListRow* agentRow = nullptr;
        // The row is searched for again in each step, as it may appear only after the list has
        // been laid out.
        QVERIFY(waitFor([&] {
            for (ListRow* row : view->findChildren<ListRow*>())
                if (row->isVisible() && row->titleLabel()->text() == QStringLiteral("Helper bot"))
                    agentRow = row;
            return agentRow != nullptr;
        }));
        QTest::mouseClick(agentRow, Qt::LeftButton);
        QVERIFY(waitFor([&] { return visible<QPushButton>(view, "Create token") != nullptr; }));
        // click() fails at once on a disabled button, so being enabled is waited for here.
        QVERIFY(waitFor([&] { return visible<QPushButton>(view, "Create token") && visible<QPushButton>(view, "Create token")->isEnabled(); }));
        click("Create token");
        // The pane and the dialog both have a button with this text; clickInDialog() takes the
        // dialog's.
        clickInDialog("Create token");
        QVERIFY(waitFor([&] { return _window->findChild<QWidget*>(QStringLiteral("mcpTokenDialog")) != nullptr; }));
        const std::string agent = (*view->agents())->at(0)["id"];
        QCOMPARE(_server->requestsTo("/api/agents/" + agent + "/tokens", "POST")[0]["body"].get<std::string>(),
                 std::string(R"({"name":"MCP","scopes":["agent:devices","agent:sessions"],"days":1})"));
        // The view stays busy as long as the token dialog is open, and is released after both
        // dialogs are closed below.
        QVERIFY(view->busy());
        clickInDialog("Check MCP token");
        zorv::McpTokenCheckDialog* check = nullptr;
        QVERIFY(waitFor([&] { return (check = _window->findChild<zorv::McpTokenCheckDialog*>()) != nullptr; }));
        QVERIFY(zorv::isAgentToken(check->tokenField()->text()));
        // Copied before the check runs, because a successful check empties the field.
        const std::string token = check->tokenField()->text().toStdString();
        clickInDialog("Run check");
        QVERIFY(waitFor([&] { return check->agentName().has_value(); }));
        QCOMPARE(*check->agentName(), QStringLiteral("Helper bot"));
        const Json me = _server->requestsTo("/api/agent/v1/me", "GET");
        // The check signs in as the agent: it sends the token from the field and names no
        // workspace.
        QCOMPARE(me[0]["headers"].value("authorization", ""), "Bearer " + token);
        QVERIFY(!me[0]["headers"].contains("x-zorv-workspace"));
        // The first Close ends the check and the second the token dialog beneath it.
        clickInDialog("Close");
        clickInDialog("Close");
        QVERIFY(waitFor([&] { return !view->busy() && !view->loading(); }));

        // The instructions: the preamble, two line feeds and the draft.
        view->tabs()->setCurrentIndex(1);
        // With an empty draft there is nothing to copy. The draft typed next has outer spaces,
        // which must be gone from the instructions.
        QVERIFY(!view->copyInstructions()->isEnabled());
        QTest::keyClicks(view->composer(), "  The picture froze.  ");
        QVERIFY(view->copyInstructions()->isEnabled());
        QCOMPARE(zorv::aiInstructions(view->task()),
                 QStringLiteral("Help me diagnose this Zorv support issue. Start with read-only checks and summarize your findings. "
                                "Ask before making changes and respect the host\u2019s session permissions.\n\nThe picture froze."));
        QString copied;
        // Takes the place of the system clipboard. It refers to the local `copied`, so the button
        // must not be clicked after this function ends.
        view->copyInstructions()->setClipboardWriterForTests([&copied](const QString& text) {
            copied = text;
            return true;
        });
        view->copyInstructions()->click();
        QCOMPARE(copied, zorv::aiInstructions(QStringLiteral("The picture froze.")));
        // A ready-made topic replaces the draft and is not added to it: the task now begins with
        // the topic's text.
        click("Screen freezes");
        QVERIFY(view->task().startsWith(QStringLiteral("The shared picture is black")));
    }

    // Makes the agent and its token directly over the API, so that only the check dialog is under
    // test.
    void mcpTokenCheck() {
        signIn("acc-owner", -1, "ws-lab");
        awaitTask(ws().api.request("POST", "/api/agents", Json{{"name", "Helper bot"}}));
        const std::string agent = awaitTask(ws().api.request("GET", "/api/agents"))["agents"][0]["id"];
        const std::string token = awaitTask(ws().api.request(
            "POST", "/api/agents/" + agent + "/tokens",
            Json::parse(R"({"name":"MCP","scopes":["agent:devices","agent:sessions"],"days":1})")))["token"];
        QVERIFY(zorv::isAgentToken(QString::fromStdString(token)));
        // Drops the set-up calls, so the exact counts below cover the dialog alone.
        _server->clearRequests();

        zorv::openMcpTokenCheck(_window.get(), ws().api, false, QString::fromStdString(token));
        auto* dialog = _window->findChild<zorv::McpTokenCheckDialog*>();
        QVERIFY(dialog);
        clickInDialog("Run check");
        QVERIFY(waitFor([&] { return dialog->agentName().has_value(); }));
        QVERIFY(visible<QLabel>(dialog, "Token accepted for Helper bot."));
        QVERIFY(dialog->tokenField()->text().isEmpty());
        const Json me = _server->requestsTo("/api/agent/v1/me", "GET");
        QCOMPARE(me.size(), std::size_t(1));
        QCOMPARE(me[0]["headers"].value("authorization", ""), "Bearer " + token);
        QVERIFY(!me[0]["headers"].contains("x-zorv-workspace"));
        // The field was emptied, so a second check is refused on the spot.
        clickInDialog("Run check");
        QVERIFY(waitFor([&] { return dialog->error().has_value(); }));
        QCOMPARE(*dialog->error(), QStringLiteral("Paste a complete Zorv MCP token."));
        // Still one request: an empty field is refused without asking the server.
        QCOMPARE(_server->requestsTo("/api/agent/v1/me").size(), std::size_t(1));
        // The right prefix and 43 characters pass the dialog's own shape check, so this token does
        // reach the server, which does not know it. That gives the other message.
        dialog->tokenField()->setText(QStringLiteral("zorv_agt_") + QString(43, QLatin1Char('Q')));
        clickInDialog("Run check");
        QVERIFY(waitFor([&] { return dialog->error() && !dialog->busy(); }));
        QCOMPARE(*dialog->error(), QStringLiteral("This server rejected the token. Check whether it expired or was revoked."));

        // The probe runs the dialog's own check.
        QProcess probe;
        // Needs ZORV_BUILD_DIR to find the program. It uses the original token, which the checks
        // above did not use up.
        probe.start(qEnvironmentVariable("ZORV_BUILD_DIR") + QStringLiteral("/bin/zorv-core-probe"),
                    {QStringLiteral("--server"), QString::fromStdString(_server->base()),
                     QStringLiteral("check-agent-token"), QString::fromStdString(token)});
        QVERIFY(probe.waitForFinished(20000));
        const Json line = Json::parse(probe.readAllStandardOutput().trimmed().toStdString(), nullptr, false);
        // A reply without a result falls back to an empty name, which fails the comparison.
        QCOMPARE(line.value("result", Json::object()).value("agentName", ""), std::string("Helper bot"));
    }
};

// Creates the QApplication the widgets need and runs the slots. The include after it is required
// because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestAccountTools)
#include "tst_account_tools.moc"
