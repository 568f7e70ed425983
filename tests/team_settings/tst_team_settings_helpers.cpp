// The administration helpers without a server: plural forms, permission texts, the pane's busy
// flag and the recent sign-in retry's decisions.
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "app/auth_view.h"
#include "app/mcp_setup_view.h"
#include "app/state.h"
#include "app/team_settings_view.h"
#include "tests/support/event_loop.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_rig.h"

using zorv::ApiException;
using zorv::test::TaskProbe;
using zorv::test::waitFor;

namespace {

// A pane that counts its refreshes.
class ProbePane : public zorv::AdminPane {
public:
    using AdminPane::AdminPane;
    int refreshes = 0;

protected:
    // Only counts, so a refresh that the pane asks for in these tests loads nothing.
    void refresh() override { ++refreshes; }
};

// Takes the first button whose text matches exactly and that is on screen. Qt calls a widget
// visible only when its ancestors are shown too, so the window has to be shown before the search;
// without a match the result is null.
QPushButton* visibleButton(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text && b->isVisible())
            return b;
    return nullptr;
}

}  // namespace

// The table-driven tests check plain functions. The perform and retry tests hold a coroutine open
// on a local flag, change the pane or widget meanwhile, then set the flag and let the event loop
// finish the run. Flags and counters are captured by reference, so they have to outlive the
// coroutines that use them.
class TestTeamSettingsHelpers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pluralCategories_data() {
        QTest::addColumn<long long>("n");
        QTest::addColumn<int>("category");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("arabic");
        // Zero, one and two have categories and Arabic wordings of their own, without a numeral.
        // English has a special wording for zero and a singular for one.
        QTest::newRow("zero") << 0LL << 0 << "No members" << "لا أعضاء";
        QTest::newRow("one") << 1LL << 1 << "1 member" << "عضو واحد";
        QTest::newRow("two") << 2LL << 2 << "2 members" << "عضوان";
        QTest::newRow("few-3") << 3LL << 3 << "3 members" << "3 أعضاء";
        QTest::newRow("few-10") << 10LL << 3 << "10 members" << "10 أعضاء";
        QTest::newRow("many-11") << 11LL << 4 << "11 members" << "11 عضوًا";
        QTest::newRow("many-99") << 99LL << 4 << "99 members" << "99 عضوًا";
        // Above 99 the last two digits decide: 100 and 102 leave 0 and 2, which fall to category 5
        // and not to the forms for zero and two, while 103 leaves 3 (few) and 111 leaves 11
        // (many).
        QTest::newRow("other-100") << 100LL << 5 << "100 members" << "100 عضو";
        QTest::newRow("other-102") << 102LL << 5 << "102 members" << "102 عضو";
        QTest::newRow("few-103") << 103LL << 3 << "103 members" << "103 أعضاء";
        QTest::newRow("many-111") << 111LL << 4 << "111 members" << "111 عضوًا";
    }
    void pluralCategories() {
        QFETCH(long long, n);
        QFETCH(int, category);
        QFETCH(QString, english);
        QFETCH(QString, arabic);
        QCOMPARE(zorv::arabicPluralCategory(n), category);
        QCOMPARE(zorv::countLabel(n, zorv::kMemberCount, false), english);
        QCOMPARE(zorv::countLabel(n, zorv::kMemberCount, true), arabic);
    }

    void dayCounts() {
        QCOMPARE(zorv::countLabel(14, zorv::kDayCount, false), QStringLiteral("14 days"));
        QCOMPARE(zorv::countLabel(1, zorv::kDayCount, false), QStringLiteral("1 day"));
        // The day forms follow the same categories: 7 is in the few range of 3 to 10, and 30 is in
        // the many range of 11 to 99.
        QCOMPARE(zorv::countLabel(7, zorv::kDayCount, true), QStringLiteral("7 أيام"));
        QCOMPARE(zorv::countLabel(30, zorv::kDayCount, true), QStringLiteral("30 يومًا"));
    }

    void permissionLabels() {
        const auto& en = zorv::l10nFor(false);
        QCOMPARE(zorv::permissionLabel("audit.export", en), QStringLiteral("Export activity"));
        QCOMPARE(zorv::permissionLabel("sessions.manage", en),
                 QStringLiteral("See and manage all sessions"));
        // A key without a label comes back unchanged in both languages, so a permission the app
        // does not know still shows as something readable.
        QCOMPARE(zorv::permissionLabel("legacy.key", en), QStringLiteral("legacy.key"));
        QCOMPARE(zorv::permissionLabel("legacy.key", zorv::l10nFor(true)), QStringLiteral("legacy.key"));
        // Fixes the number of grantable keys, so adding or removing one has to be matched here.
        QCOMPARE(zorv::grantablePermissionKeys().size(), std::size_t(8));
    }

    void recentSignInMessage_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("api");
        QTest::addColumn<bool>("retry");
        QTest::newRow("exact") << QString(zorv::kRecentSignInMessage) << true << true;
        // Differs from the exact row only in its first letter: the comparison is case-sensitive.
        QTest::newRow("other case") << QStringLiteral("sign in again before changing security settings.")
                                    << true << false;
        QTest::newRow("trailing space")
            << QString(zorv::kRecentSignInMessage) + QLatin1Char(' ') << true << false;
        // The right text in another exception type must not count as the server's refusal.
        QTest::newRow("not from the server") << QString(zorv::kRecentSignInMessage) << false << false;
    }
    void recentSignInMessage() {
        QFETCH(QString, message);
        QFETCH(bool, api);
        QFETCH(bool, retry);
        // The API errors here carry the status and the text but no error code, so the exact row
        // shows that the text alone is enough for a retry.
        std::exception_ptr error =
            api ? std::make_exception_ptr(ApiException(message.toStdString(), 403))
                : std::make_exception_ptr(std::runtime_error(message.toStdString()));
        QCOMPARE(zorv::detail::needsRecentSignIn(error), retry);
    }

    void mcpConfiguration_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("bridge");  // empty: no configuration
        // Three clean-ups in one row: the outer space goes, backslashes become slashes, and the
        // slash left at the end is dropped before the bridge's folder is appended.
        QTest::newRow("drive, backslashes, trailing") << "C:\\Projects\\zorv\\ " << "C:/Projects/zorv/apps/agent-bridge";
        QTest::newRow("lower-case drive") << "d:/src/zorv" << "d:/src/zorv/apps/agent-bridge";
        QTest::newRow("network share") << "\\\\host\\share\\zorv" << "//host/share/zorv/apps/agent-bridge";
        // The root is itself a trailing slash, and the result must still start with exactly one.
        QTest::newRow("root") << "/" << "/apps/agent-bridge";
        QTest::newRow("drive root") << "C:/" << "C:/apps/agent-bridge";
        // A drive without a slash is relative to that drive's current folder, so it is refused
        // like any relative path.
        QTest::newRow("bare drive") << "C:" << "";
        QTest::newRow("relative") << "src/zorv" << "";
        QTest::newRow("spaces") << "   " << "";
        QTest::newRow("empty") << "" << "";
        // Control characters inside the path refuse it as a whole. In the last row the hex escape
        // ends at 7f, because r is no hex digit, which leaves the delete character between "zo"
        // and "rv".
        QTest::newRow("tab") << "/src/zo\trv" << "";
        QTest::newRow("line feed") << "/src/zo\nrv" << "";
        QTest::newRow("delete") << "/src/zo\x7frv" << "";
    }
    void mcpConfiguration() {
        QFETCH(QString, folder);
        QFETCH(QString, bridge);
        const auto codex = zorv::mcpClientConfig(zorv::McpClient::codex, folder.toStdString(), "http://127.0.0.1:1");
        const auto claude = zorv::mcpClientConfig(zorv::McpClient::claudeCode, folder.toStdString(), "http://127.0.0.1:1");
        QCOMPARE(codex.has_value(), !bridge.isEmpty());
        QCOMPARE(claude.has_value(), !bridge.isEmpty());
        // A refused folder has no text to compare, and reading the empty optionals below would be
        // undefined.
        if (bridge.isEmpty())
            return;
        const std::string b = bridge.toStdString();
        // The token appears by its variable's name only, so the text to paste holds no secret.
        QCOMPARE(*codex, "[mcp_servers.zorv]\ncommand = \"node\"\nargs = [\"" + b + "/node_modules/tsx/dist/cli.mjs\",\"" + b +
                             "/src/mcp.ts\"]\nenv_vars = [\"ZORV_AGENT_TOKEN\"]\n\n[mcp_servers.zorv.env]\nZORV_SERVER = \"http://127.0.0.1:1\"");
        // The pretty-printed form as a JSON writer with two-space indentation gives it.
        QCOMPARE(*claude, "{\n  \"mcpServers\": {\n    \"zorv\": {\n      \"type\": \"stdio\",\n      \"command\": \"node\",\n"
                          "      \"args\": [\n        \"" + b + "/node_modules/tsx/dist/cli.mjs\",\n        \"" + b +
                              "/src/mcp.ts\"\n      ],\n      \"env\": {\n        \"ZORV_SERVER\": \"http://127.0.0.1:1\",\n"
                              "        \"ZORV_AGENT_TOKEN\": \"${ZORV_AGENT_TOKEN}\"\n      }\n    }\n  }\n}");
    }

    // In a path that starts with a slash, a backslash is an ordinary character: it stays, and is
    // doubled for the quoted string, where the Windows rows turn it into a slash.
    void mcpBackslashInsideAPath() {
        const auto codex = zorv::mcpClientConfig(zorv::McpClient::codex, "/a\\b", "s");
        QVERIFY(codex && codex->find("\"/a\\\\b/apps/agent-bridge/src/mcp.ts\"") != std::string::npos);
    }

    void agentTokenForm_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("valid");
        const QString body43 = QString(43, QLatin1Char('a'));
        QTest::newRow("43") << "zorv_agt_" + body43 << true;
        // 41 letters plus the dash and the underscore make 43 again, so this passes only if both
        // characters are accepted and the white space around the token is ignored.
        QTest::newRow("spaced") << "  zorv_agt_" + body43.left(41) + "-_ \n" << true;
        QTest::newRow("42") << "zorv_agt_" + body43.left(42) << false;
        QTest::newRow("44") << "zorv_agt_" + body43 + "a" << false;
        QTest::newRow("capitals") << "ZORV_agt_" + body43 << false;
        // The length is right at 43, so only the plus sign can fail it.
        QTest::newRow("other alphabet") << "zorv_agt_" + body43.left(42) + "+" << false;
        QTest::newRow("text after") << "zorv_agt_" + body43 + " x" << false;
    }
    void agentTokenForm() {
        QFETCH(QString, token);
        QFETCH(bool, valid);
        QCOMPARE(zorv::isAgentToken(token), valid);
    }

    void performRefusesWhileBusy() {
        zorv::test::WorkspaceRig rig("http://127.0.0.1:9");
        auto* pane = new ProbePane(rig.make());
        // Keeps the first action suspended, so that the second call meets a busy pane.
        bool release = false;
        int runs = 0;
        zorv::AdminPane::Action slow = [&]() -> QCoro::Task<void> {
            ++runs;
            co_await waitUntil(release);
        };
        TaskProbe<bool> first(pane->perform(slow));
        QVERIFY(pane->busy());
        TaskProbe<bool> second(pane->perform(slow));
        // Checked without turning the event loop: the refusal has to come at once, not after the
        // first action ends.
        QVERIFY(second.done());
        QCOMPARE(second.value(), false);
        // The refused action was never started, rather than started and dropped.
        QCOMPARE(runs, 1);
        release = true;
        QVERIFY(waitFor([&] { return first.done(); }));
        QCOMPARE(first.value(), true);
        QVERIFY(!pane->busy());
        delete pane;
    }

    void performOnClosedPaneShowsNothing() {
        zorv::test::WorkspaceRig rig("http://127.0.0.1:9");
        auto* pane = new ProbePane(rig.make());
        bool release = false;
        zorv::AdminPane::Action failing = [&]() -> QCoro::Task<void> {
            co_await waitUntil(release);
            throw ApiException("Unable to complete the request.", 500);
        };
        TaskProbe<bool> run(pane->perform(failing));
        // The pane goes while its action is still suspended. When the action then throws, perform
        // has to end with false, without passing the exception on or touching the deleted pane.
        delete pane;
        release = true;
        QVERIFY(waitFor([&] { return run.done(); }));
        QVERIFY(!run.failed());
        QCOMPARE(run.value(), false);
    }

    void performKeepsTheFailureText() {
        zorv::test::WorkspaceRig rig("http://127.0.0.1:9");
        ProbePane pane(rig.make());
        zorv::AdminPane::Action failing = []() -> QCoro::Task<void> {
            throw ApiException("Only the owner can do that.", 403);
            // Never reached, but its presence makes the lambda a coroutine, so the exception is
            // stored in the task instead of leaving the call itself.
            co_return;
        };
        TaskProbe<bool> run(pane.perform(failing));
        QVERIFY(waitFor([&] { return run.done(); }));
        QCOMPARE(run.value(), false);
        QCOMPARE(pane.error().value_or(QString()), QStringLiteral("Only the owner can do that."));
        zorv::AdminPane::Action fine = []() -> QCoro::Task<void> { co_return; };
        TaskProbe<bool> next(pane.perform(fine));
        QVERIFY(waitFor([&] { return next.done(); }));
        // A successful run clears the text that the failed one left.
        QVERIFY(!pane.error());
    }

    // The dialog closed without a sign-in: the first refusal reaches the caller, the write ran
    // once; a view closed before the refusal opens no dialog at all.
    void retryWithoutSignIn() {
        zorv::test::WorkspaceRig rig("http://127.0.0.1:9");
        zorv::Workspace& ws = rig.make();
        QWidget window;
        window.resize(800, 600);
        // The Cancel button is looked up by visibility, which needs a shown window.
        window.show();
        int runs = 0;
        std::function<QCoro::Task<int>()> write = [&runs]() -> QCoro::Task<int> {
            ++runs;
            throw ApiException(zorv::kRecentSignInMessage, 403, "recent_sign_in_required");
            co_return 0;
        };
        TaskProbe<int> call(zorv::withRecentSignIn<int>(&window, ws, write));
        QVERIFY(waitFor([&] { return window.findChild<zorv::AuthDialog*>() != nullptr; }));
        QPushButton* cancel = visibleButton(&window, QStringLiteral("Cancel"));
        QVERIFY(cancel);
        cancel->click();
        QVERIFY(waitFor([&] { return call.done(); }));
        QVERIFY(call.failedWith<ApiException>());
        QCOMPARE(call.errorText(), std::string(zorv::kRecentSignInMessage));
        // One run means that cancelling did not send the write again.
        QCOMPARE(runs, 1);

        // A child of the window, so the window outlives it and can still be searched for a dialog.
        auto* gone = new QWidget(&window);
        bool release = false;
        std::function<QCoro::Task<int>()> late = [&]() -> QCoro::Task<int> {
            co_await waitUntil(release);
            throw ApiException(zorv::kRecentSignInMessage, 403);
        };
        TaskProbe<int> closed(zorv::withRecentSignIn<int>(gone, ws, late));
        // Deleted before the release, so the refusal arrives when its view no longer exists.
        delete gone;
        release = true;
        QVERIFY(waitFor([&] { return closed.done(); }));
        QVERIFY(closed.failedWith<ApiException>());
        // Lets pending events run first, so that a dialog opened late would be found.
        zorv::test::drainEvents();
        QVERIFY(!window.findChild<zorv::AuthDialog*>());
    }

private:
    // Resumes once `flag` is set (polled on the event loop).
    static QCoro::Task<void> waitUntil(bool& flag) {
        // A flag that is already set returns without suspending; otherwise it is read again every
        // 5 ms.
        while (!flag)
            co_await zorv::async::sleep(5);
    }
};

QTEST_MAIN(TestTeamSettingsHelpers)
#include "tst_team_settings_helpers.moc"
