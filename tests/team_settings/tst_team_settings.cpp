// The administration panes in a real window against the development server: the security
// policy and blocks, the recent sign-in retry through the sign-in dialog, custom roles, member
// extras, audit tools and the data pane, each driven by its visible controls.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "app/auth_view.h"
#include "app/media_tools_native.h"
#include "app/media_tools_save.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_rig.h"
#include "tests/team_settings/pane_test_base.h"

using Json = nlohmann::ordered_json;
using zorv::test::awaitTask;
using zorv::test::DevServerProcess;
using zorv::test::waitFor;
using zorv::test::WorkspaceRig;
using zorv::test::visible;

// Drives the panes through their visible labels and buttons, then compares what the screen shows
// with what the server process recorded. A typical test signs in as a seeded account, opens a pane
// over the shared window, waits for it to load, acts, and reads the logged requests back by path
// and method. The window, the server and the workspace come from the base class and are shared by
// the helpers, so signing in has to come before opening a pane, and a scripted reply has to be
// queued before the pane asks for it. Panes work asynchronously, so results are polled for with
// waitFor, while a short fixed wait stands before many checks that nothing happened.
class TestTeamSettings : public zorv::test::PaneTestBase {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function, and again for each data row. The exact request
    // counts below depend on it, because a log carried over from an earlier test would throw them
    // off.
    void init() { start(); }
    // Qt Test runs this after a failed check too, since QVERIFY and QCOMPARE merely return from
    // the test function.
    void cleanup() { stop(); }

    // ---- security ----

    void securityOwnerSavesOnlyWhatChanged() {
        signIn("acc-owner");
        zorv::openWorkspaceSecurity(_window.get(), ws());
        auto* pane = waitLoaded<zorv::WorkspaceSecurityPane>();
        QCOMPARE(pane->blocks().size(), std::size_t(2));
        QVERIFY(visible<QLabel>(pane, "A technician"));
        QVERIFY(visible<QLabel>(pane, "A guest, by their network address"));
        QVERIFY(!visible<QLabel>(pane, "Only the workspace owner can change these settings."));

        choose("Who must use it", "Everyone on the team");
        click("Save security settings");
        QVERIFY(waitFor([&] { return pane->saved(); }));
        Json puts = _server->requestsTo("/api/enterprise/policy", "PUT");
        QCOMPARE(puts.size(), std::size_t(1));
        // Only the first of these three values was touched, yet the two-step settings travel
        // together. attendedJoin was left alone, so it must be absent from the body.
        JSON_EQ(puts[0]["json"], Json::parse(R"({"mfaRequired":"all","mfaGraceDays":7,"mfaForUnattended":true})"));
        QVERIFY(visible<QLabel>(pane, "Saved."));
        screenshot("security-en");

        choose("Allow", "Only members of this team, signed in");
        click("Save security settings");
        // The wait is on the request count and not on saved(), which was already true after the
        // first save and could let the test go on before the second PUT was sent.
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/enterprise/policy", "PUT").size() == 2; }));
        puts = _server->requestsTo("/api/enterprise/policy", "PUT");
        // A missing key reads as an empty string here, so a wrong body fails as a comparison and
        // not as a thrown exception.
        JSON_EQ(puts[1]["json"].value("attendedJoin", ""), std::string("workspace_members"));

        // An id holding "/" and "?" stays one path segment.
        clickInRow(pane, "A guest, by their network address", "Remove block");
        QVERIFY(waitFor([&] { return pane->blocks().size() == 1; }));
        // The id "block/2?x" has to arrive as block%2F2%3Fx. Sent raw, the slash would start a new
        // path segment and the question mark would start the query string, so the request would
        // name a different block.
        QCOMPARE(_server->requestsTo("/api/abuse/blocks/block%2F2%3Fx", "DELETE").size(), std::size_t(1));
    }

    void securityGraceOutsideTheChoicesIsShownAndSaved() {
        // The scripted policy is queued before the pane opens, because the pane reads the policy
        // while loading. It leaves out mfaForUnattended and gives a grace period of 5 days, and
        // both cases are checked below.
        _server->script("GET", "/api/enterprise/policy",
                        Json::parse(R"([{"status":200,"body":{"mfaRequired":"all","mfaGraceDays":5,"mfaAvailable":false,"attendedJoin":"anyone"}}])"));
        signIn("acc-owner");
        zorv::openWorkspaceSecurity(_window.get(), ws());
        auto* pane = waitLoaded<zorv::WorkspaceSecurityPane>();
        QComboBox* grace = combo("Time to set it up");
        // The 5 from the scripted reply must appear as it is. If the box fell back to another
        // entry, saving an otherwise untouched form would quietly change the team's policy.
        QCOMPARE(grace->currentText(), QStringLiteral("5 days"));
        QVERIFY(grace->isEnabled());
        // mfaAvailable is false in the reply, which locks this choice but leaves the grace period
        // above usable.
        QVERIFY(!combo("Who must use it")->isEnabled());
        QVERIFY(visible<QLabel>(pane, "Two-step sign-in is not set up on this server yet."));
        // The reply has no mfaForUnattended, so this shows that a missing value is read as on.
        QVERIFY(visible<QCheckBox>(pane, "Always require it for anytime access")->isChecked());
        click("Save security settings");
        QVERIFY(waitFor([&] { return pane->saved(); }));
        const Json put = _server->requestsTo("/api/enterprise/policy", "PUT")[0]["json"];
        JSON_EQ(put["mfaGraceDays"], Json(5));
        // Nothing was changed on this form, and the save still sends the two-step settings while
        // leaving attendedJoin out.
        QVERIFY(!put.contains("attendedJoin"));
    }

    void securityAdministratorOnlyRemovesBlocks() {
        // This account administers ws-lab without owning it, so the workspace is named here
        // instead of using the default one.
        signIn("acc-tech", -1, "ws-lab");
        zorv::openWorkspaceSecurity(_window.get(), ws());
        auto* pane = waitLoaded<zorv::WorkspaceSecurityPane>();
        // The disabled settings say why.
        QVERIFY(visible<QLabel>(pane, "Only the workspace owner can change these settings."));
        QVERIFY(!combo("Who must use it")->isEnabled());
        QVERIFY(!combo("Allow")->isEnabled());
        QVERIFY(!visible<QCheckBox>(pane, "Always require it for anytime access")->isEnabled());
        QVERIFY(!visible<QPushButton>(pane, "Save security settings"));
        QVERIFY(visible<QLabel>(pane, "A session code"));
        QVERIFY(visible<QLabel>(pane, "Something else"));
        clickInRow(pane, "A session code", "Remove block");
        QVERIFY(waitFor([&] { return pane->blocks().size() == 1; }));
        QVERIFY(!visible<QLabel>(pane, "A session code"));
        // One GET in total means the removed row was dropped from the list already held, without
        // loading the blocks again.
        QCOMPARE(_server->requestsTo("/api/abuse/blocks", "GET").size(), std::size_t(1));
        // The server refuses the policy to an administrator too.
        int status = 0;
        // This goes through the API directly, past the disabled controls. The status starts at 0,
        // so a request that succeeds throws nothing and still fails the comparison with 403.
        try {
            awaitTask(ws().api.request("PUT", "/api/enterprise/policy", Json{{"mfaRequired", "all"}}));
        } catch (const zorv::ApiException& e) {
            status = e.status;
        }
        QCOMPARE(status, 403);
    }

    void securityInArabic() {
        signIn("acc-owner");
        zorv::Workspace::SettingsChange change;
        change.arabic = true;
        // The language change is awaited before the pane opens, so the pane is laid out right to
        // left from the start.
        awaitTask(ws().settings(change));
        zorv::openWorkspaceSecurity(_window.get(), ws());
        auto* pane = waitLoaded<zorv::WorkspaceSecurityPane>();
        QCOMPARE(pane->layoutDirection(), Qt::RightToLeft);
        QVERIFY(visible<QLabel>(pane, "تسجيل الدخول بخطوتين"));
        QVERIFY(visible<QPushButton>(pane, "حفظ إعدادات الأمان"));
        // From here on the controls are looked up by their Arabic labels, so a label left
        // untranslated makes the lookup fail.
        choose("من يجب أن يستخدمه", "كل أعضاء الفريق");
        QCOMPARE(combo("مهلة الإعداد")->currentText(), QStringLiteral("7 أيام"));
        screenshot("security-ar");
    }

    // ---- recent sign-in ----

    void recentSignInRetry_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        // How many policy PUTs the server should have seen at the end. 2 is the refused save plus
        // its retry, and 1 is the refused save alone.
        QTest::addColumn<int>("puts");
        QTest::newRow("same owner again") << "owner@zorv.test" << "owner-password" << 2;
        QTest::newRow("someone else") << "tech@zorv.test" << "tech-password" << 1;
        // An empty email tells the test to close the dialog instead of filling it in.
        QTest::newRow("dialog closed") << "" << "" << 1;
    }
    void recentSignInRetry() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(int, puts);
        // The 3600 makes the sign-in too old for a policy change, so the server refuses the first
        // PUT and the sign-in dialog comes up.
        signIn("acc-owner", 3600);
        // Copied now because a successful sign-in replaces the token, and the first request has to
        // be matched against the old one.
        const std::string oldToken = ws().api.token.value_or("");
        zorv::openWorkspaceSecurity(_window.get(), ws());
        auto* pane = waitLoaded<zorv::WorkspaceSecurityPane>();
        choose("Who must use it", "Owner and administrators");
        click("Save security settings");
        zorv::AuthDialog* dialog = nullptr;
        // The predicate stores the pointer as it polls, so the dialog is set once the wait
        // succeeds. If it never appears, QVERIFY leaves the test before the pointer is used.
        QVERIFY(waitFor([&] { return (dialog = _window->findChild<zorv::AuthDialog*>()) != nullptr; }));
        // It says why it asks, and what waits for it.
        QVERIFY(waitFor([&] {
            return visible<QLabel>(dialog, "For your security, sign in again to go on. Saving the security "
                                           "settings continues once you have signed in.") != nullptr;
        }));
        if (email.isEmpty()) {
            dialog->cancelButton()->click();
        } else {
            QTest::keyClicks(dialog->emailField(), email);
            QTest::keyClicks(dialog->passwordField(), password);
            dialog->submitButton()->click();
        }
        // A QPointer becomes null if the pane is destroyed. Should signing in tear the pane down,
        // the wait below fails in an orderly way instead of calling busy() on a deleted object.
        QPointer<zorv::WorkspaceSecurityPane> alive = pane;
        // Both conditions are needed: the dialog may close while the retried save is still
        // running, and the counts are final only when the pane is idle.
        QVERIFY(waitFor([&] { return !_window->findChild<zorv::AuthDialog*>() && alive && !alive->busy(); }));
        const Json sent = _server->requestsTo("/api/enterprise/policy", "PUT");
        QCOMPARE(int(sent.size()), puts);
        QCOMPARE(sent[0]["headers"].value("authorization", ""), "Bearer " + oldToken);
        if (puts == 2) {
            // The retry must carry the token from the new sign-in. Reusing the old header would be
            // refused again for the same reason.
            QCOMPARE(sent[1]["headers"].value("authorization", ""), "Bearer " + ws().api.token.value_or("-"));
            QVERIFY(ws().api.token != oldToken);
            QVERIFY(pane->saved());
            QVERIFY(!pane->error());
        } else {
            // Signing in as someone else ends just like closing the dialog: the save is not sent
            // again under the other account, and the refusal is shown.
            QCOMPARE(pane->error().value_or(QString()),
                     QStringLiteral("Sign in again before changing security settings."));
            QVERIFY(visible<QLabel>(pane, "Sign in again before changing security settings."));
        }
    }

    // ---- custom roles ----

    void customRoles() {
        signIn("acc-owner");
        zorv::openCustomRoles(_window.get(), ws());
        auto* pane = waitLoaded<zorv::CustomRolesPane>();
        QCOMPARE(pane->roles()->size(), std::size_t(3));
        QVERIFY(visible<QLabel>(pane, "1 member · Read activity"));
        // A permission key without a label of its own is shown as the raw key, next to the
        // translated ones.
        QVERIFY(visible<QLabel>(pane, "No members · legacy.key · Read activity"));

        click("Create a role");
        zorv::RoleDialog* dialog = nullptr;
        QVERIFY(waitFor([&] { return (dialog = _window->findChild<zorv::RoleDialog*>()) != nullptr; }));
        // Three spaces count as no name. A permission is ticked as well, so the name is the only
        // thing that can be refused.
        QTest::keyClicks(dialog->nameField(), "   ");
        visible<QCheckBox>(dialog, "Export activity")->click();
        visible<QPushButton>(dialog, "Save")->click();
        QVERIFY(visible<QLabel>(dialog, "Give the role a name and at least one permission."));
        // setText replaces the spaces, where typing would have added to them.
        dialog->nameField()->setText(QStringLiteral("Auditors"));
        visible<QCheckBox>(dialog, "Read activity")->click();
        visible<QPushButton>(dialog, "Save")->click();
        // The three roles from the start plus the new one make 4. The list is tested for being
        // there before its size is read.
        QVERIFY(waitFor([&] { return pane->roles() && pane->roles()->size() == 4 && !pane->busy(); }));
        const Json posts = _server->requestsTo("/api/enterprise/roles", "POST");
        // A single POST also proves that the refused Save with the blank name sent nothing.
        QCOMPARE(posts.size(), std::size_t(1));
        // The raw body text is compared, not the parsed JSON, so the order of the keys and of the
        // permissions is part of the check.
        QCOMPARE(posts[0]["body"].get<std::string>(),
                 std::string(R"({"name":"Auditors","permissions":["audit.export","audit.read"]})"));

        // An edited role keeps a key the server no longer grants.
        clickInRow(pane, "Legacy", "Edit role");
        QVERIFY(waitFor([&] { return (dialog = _window->findChild<zorv::RoleDialog*>()) != nullptr; }));
        // The unknown key has no checkbox, so the user cannot untick it and the dialog has to
        // carry it along by itself.
        QVERIFY(!visible<QCheckBox>(dialog, "legacy.key"));
        // The role starts with legacy.key and audit.read. This click unticks audit.read and the
        // next one ticks team.read, which leaves legacy.key and team.read in the PUT.
        visible<QCheckBox>(dialog, "Read activity")->click();
        visible<QCheckBox>(dialog, "See members")->click();
        visible<QPushButton>(dialog, "Save")->click();
        QVERIFY(waitFor([&] { return !_server->requestsTo("/api/enterprise/roles/role-legacy", "PUT").empty(); }));
        JSON_EQ(_server->requestsTo("/api/enterprise/roles/role-legacy", "PUT")[0]["json"]["permissions"],
                 Json::parse(R"(["legacy.key","team.read"])"));
    }

    // A role saved by an owner whose sign-in is old: the sign-in dialog names the save that
    // waits for it, in both languages, and the save goes through once signed in again.
    void customRoleWaitsForARecentSignIn() {
        signIn("acc-owner", 3600);
        zorv::openCustomRoles(_window.get(), ws());
        auto* pane = waitLoaded<zorv::CustomRolesPane>();
        QVERIFY(pane);
        click("Create a role");
        zorv::RoleDialog* roleDialog = nullptr;
        QVERIFY(waitFor([&] { return (roleDialog = _window->findChild<zorv::RoleDialog*>()) != nullptr; }));
        roleDialog->nameField()->setText(QStringLiteral("Auditors"));
        visible<QCheckBox>(roleDialog, "Read activity")->click();
        visible<QPushButton>(roleDialog, "Save")->click();
        zorv::AuthDialog* dialog = nullptr;
        QVERIFY(waitFor([&] { return (dialog = _window->findChild<zorv::AuthDialog*>()) != nullptr; }));
        const QString why = QStringLiteral(
            "For your security, sign in again to go on. Saving the custom role continues once you have signed in.");
        QVERIFY(waitFor([&] { return visible<QLabel>(dialog, why) != nullptr; }));
        zorv::Workspace::SettingsChange change;
        change.arabic = true;
        // The language is switched while the sign-in dialog is open, so the text already on screen
        // has to be translated in place.
        awaitTask(ws().settings(change));
        QVERIFY(waitFor([&] {
            return visible<QLabel>(dialog, QStringLiteral("لأمانك، سجّل الدخول مرة أخرى للمتابعة. يُستأنف حفظ الدور المخصص بعد تسجيل دخولك.")) != nullptr;
        }));
        screenshot("recent-sign-in-custom-role-ar");
        QTest::keyClicks(dialog->emailField(), "owner@zorv.test");
        QTest::keyClicks(dialog->passwordField(), "owner-password");
        dialog->submitButton()->click();
        QVERIFY(waitFor([&] { return pane->roles() && pane->roles()->size() == 4 && !pane->busy(); }));
        // The refused POST and its retry make two, while the list grew by only one role.
        QCOMPARE(_server->requestsTo("/api/enterprise/roles", "POST").size(), std::size_t(2));
    }

    // ---- member extras ----

    void memberExtrasForTheOwner() {
        signIn("acc-owner");
        zorv::openMemberAccess(_window.get(), ws(), member("acc-helper"));
        auto* extras = _window->findChild<zorv::MemberExtras*>();
        QVERIFY(extras);
        // The extras widget exists as soon as the call returns, but its roles arrive later, so the
        // checkboxes can be looked up only after this wait.
        QVERIFY(waitFor([&] { return !extras->roles().empty() && !extras->busy(); }));
        QCheckBox* directory = visible<QCheckBox>(extras, "Directory auditors");
        QVERIFY(directory->isChecked());
        // A role that comes from a directory group shows as held but cannot be taken away here.
        QVERIFY(!directory->isEnabled());
        QVERIFY(visible<QLabel>(extras, "Comes from a directory group"));
        QCheckBox* helpers = visible<QCheckBox>(extras, "Helpers");
        QVERIFY(!helpers->isChecked() && helpers->isEnabled());
        helpers->click();
        // The second GET is the reload that follows the assignment, so the state checked next
        // comes from the server and not from the click.
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/enterprise/roles", "GET").size() == 2 && !extras->busy(); }));
        QCOMPARE(_server->requestsTo("/api/enterprise/members/acc-helper/roles/role-help", "PUT").size(), std::size_t(1));
        // The checkbox is looked up again because the reload may have rebuilt the list and left
        // the earlier pointer stale.
        QVERIFY(visible<QCheckBox>(extras, "Helpers")->isChecked());

        click("Reset two-step sign-in");
        clickInDialog("Reset two-step sign-in");
        QVERIFY(waitFor([&] { return extras->resetDone() && !extras->busy(); }));
        QCOMPARE(_server->requestsTo("/api/enterprise/members/acc-helper/mfa-reset", "POST").size(), std::size_t(1));
        QVERIFY(visible<QLabel>(extras, "Done. They can sign in with their password and set it up again."));
        QVERIFY(!visible<QPushButton>(extras, "Reset two-step sign-in"));

        click("Delete this member");
        clickInDialog("Cancel");
        // There is no event to wait for when nothing should happen, so a wrongly sent request gets
        // 100 ms to reach the log.
        QTest::qWait(100);
        QVERIFY(_server->requestsTo("/api/privacy/erasure/members/acc-helper", "POST").empty());
        click("Delete this member");
        clickInDialog("Delete this member");
        QVERIFY(waitFor([&] { return extras->deletionScheduled(); }));
        QVERIFY(visible<QLabel>(extras, "Scheduled. You can cancel it from Data and ownership until the 7 days are up."));
        QVERIFY(!visible<QPushButton>(extras, "Delete this member"));
    }

    void memberExtrasForAnAdministrator() {
        signIn("acc-tech", -1, "ws-lab");
        // The owner's row, as the team list would hold it once the owner has two-step sign-in.
        Json owner = member("acc-owner");
        // With two-step sign-in on, the missing reset button can be put down to the
        // administrator's role. Without it, the button might be absent just because there is
        // nothing to reset.
        owner["mfa"] = true;
        zorv::openMemberAccess(_window.get(), ws(), owner);
        auto* extras = _window->findChild<zorv::MemberExtras*>();
        QVERIFY(extras);
        QTest::qWait(100);
        QVERIFY(!visible<QPushButton>(extras, "Reset two-step sign-in"));
        QVERIFY(!visible<QPushButton>(extras, "Delete this member"));
        // The roles are not even requested for an administrator, so the assignment list is left
        // out and not merely hidden.
        QVERIFY(_server->requestsTo("/api/enterprise/roles", "GET").empty());
        // Asked directly, the server refuses too, for the owner and another administrator.
        for (const char* target : {"acc-owner", "acc-helper"}) {
            // Declared inside the loop so that a 403 for the first member cannot stand in for the
            // second.
            int status = 0;
            try {
                awaitTask(ws().api.request("POST", std::string("/api/enterprise/members/") + target + "/mfa-reset",
                                           Json::object()));
            } catch (const zorv::ApiException& e) {
                status = e.status;
            }
            QCOMPARE(status, 403);
        }
    }

    // ---- audit tools ----

    void auditExportsAndCheck() {
        signIn("acc-owner");
        zorv::openActivityTools(_window.get(), ws());
        auto* pane = _window->findChild<zorv::AuditToolsPane*>();
        QVERIFY(pane);
        click("Activity as a spreadsheet");
        // A non-empty proposed name is the sign that the save dialog is open and waiting for an
        // answer.
        QVERIFY(waitFor([&] { return !zorv::proposedSaveName().isEmpty(); }));
        QCOMPARE(zorv::proposedSaveName(), QStringLiteral("zorv-audit-ws-demo.csv"));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("zorv-audit-ws-demo.csv"));
        QVERIFY(zorv::answerSaveDialog(path));
        // The file can exist before it is fully written, so the pane must also be idle before the
        // contents are read.
        QVERIFY(waitFor([&] { return !pane->busy() && QFile::exists(path); }));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray bytes = saved.readAll();
        QVERIFY(bytes.startsWith("id,event,actor,created,target\r\n"));
        // Read as CSV, this cell is '=HYPERLINK("x"). The leading apostrophe keeps a spreadsheet
        // from running it as a formula, and the quotes inside are doubled as CSV requires.
        QVERIFY(bytes.contains("\"'=HYPERLINK(\"\"x\"\")\""));
        QVERIFY(waitFor([&] { return noticeText() == QStringLiteral("Export saved to %1.").arg(path); }));

        // A cancelled save shows nothing.
        QTest::qWait(NoticeHost::showMs + 200);
        click("Activity as a signed file");
        QVERIFY(waitFor([&] { return !zorv::proposedSaveName().isEmpty(); }));
        QCOMPARE(zorv::proposedSaveName(), QStringLiteral("zorv-audit-ws-demo.jsonl"));
        // An empty path stands for closing the save dialog without choosing a file.
        QVERIFY(zorv::answerSaveDialog({}));
        QVERIFY(waitFor([&] { return !pane->busy(); }));
        QTest::qWait(100);
        // This means something only because the wait before this export outlasted the first
        // export's notice, which would otherwise still be on screen.
        QVERIFY(noticeText().isEmpty());
        QVERIFY(!pane->error());

        click("Check nothing was changed");
        QVERIFY(waitFor([&] { return pane->integrityOk() == true; }));
        QVERIFY(visible<QLabel>(pane, "Nothing was changed"));
    }

    void auditTamperedAndReadOnly() {
        signIn("acc-owner", -1, "ws-lab");
        zorv::openActivityTools(_window.get(), ws());
        auto* pane = _window->findChild<zorv::AuditToolsPane*>();
        click("Check nothing was changed");
        QVERIFY(waitFor([&] { return pane->integrityOk() == false; }));
        QVERIFY(visible<QLabel>(pane, "The record does not check out. Contact support."));
        // A new window destroys the old one together with its pane, so the pane pointer is invalid
        // until it is set again below. It also keeps findChild from returning the first account's
        // pane.
        _window = std::make_unique<QWidget>();
        _window->resize(900, 800);
        _window->show();

        signIn("acc-auditor");
        zorv::openActivityTools(_window.get(), ws());
        pane = _window->findChild<zorv::AuditToolsPane*>();
        QTest::qWait(50);
        QVERIFY(!visible<QLabel>(pane, "Exports"));
        QVERIFY(!visible<QPushButton>(pane, "Activity as a spreadsheet"));
        // The account that may not export can still run the integrity check.
        QVERIFY(visible<QPushButton>(pane, "Check nothing was changed"));
    }

    // ---- data pane ----

    void dataRetentionAndHold() {
        signIn("acc-owner");
        zorv::openWorkspaceData(_window.get(), ws());
        auto* pane = waitLoaded<zorv::WorkspaceDataPane>();
        QLineEdit* audit = field("Activity record, in days");
        QCOMPARE(audit->text(), QStringLiteral("180"));
        // One above the upper limit of 365, so it is the smallest number that must be refused.
        audit->setText(QStringLiteral("366"));
        click("Save");
        QVERIFY(waitFor([&] { return visible<QLabel>(pane, "Enter a number from 30 to 365.") != nullptr; }));
        audit->setText(QStringLiteral("abc"));
        click("Save");
        // The message is already showing from the first attempt, so waiting for it would pass at
        // once. The fixed wait gives a wrongly accepted save time to send its request.
        QTest::qWait(50);
        QVERIFY(visible<QLabel>(pane, "Enter a number from 30 to 365."));
        QVERIFY(_server->requestsTo("/api/enterprise/retention", "PUT").empty());

        // The surrounding spaces must be trimmed, so that the body below carries the number 200.
        audit->setText(QStringLiteral(" 200 "));
        visible<QCheckBox>(pane, "Legal hold")->click();
        click("Save");
        QVERIFY(waitFor([&] { return visible<QLabel>(_window.get(), "Turn on legal hold?") != nullptr; }));
        clickInDialog("Cancel");
        QTest::qWait(100);
        QVERIFY(_server->requestsTo("/api/enterprise/retention", "PUT").empty());
        // The form keeps its edits after the cancelled question, so pressing Save again asks about
        // the same values.
        click("Save");
        QVERIFY(waitFor([&] { return visible<QLabel>(_window.get(), "Turn on legal hold?") != nullptr; }));
        clickInDialog("Turn on");
        QVERIFY(waitFor([&] { return pane->saved(); }));
        // All four values are sent, including the 90 and 60 days that were not edited.
        JSON_EQ(_server->requestsTo("/api/enterprise/retention", "PUT")[0]["json"],
                 Json::parse(R"({"auditDays":200,"sessionDays":90,"supportDays":60,"legalHold":true})"));
        QVERIFY(visible<QLabel>(pane, "Saved."));
        // Saving with the hold already on asks nothing.
        click("Save");
        // An open question would hold the request back, so a second PUT arriving shows that none
        // was asked.
        QVERIFY(waitFor([&] { return _server->requestsTo("/api/enterprise/retention", "PUT").size() == 2; }));
    }

    void dataDeleteTeam() {
        signIn("acc-owner");
        zorv::openWorkspaceData(_window.get(), ws());
        auto* pane = waitLoaded<zorv::WorkspaceDataPane>();
        QVERIFY(visible<QLabel>(pane, "Everything goes after 14 days, and you can cancel until then. Copies can stay in encrypted backups for up to 30 days after that."));
        click("Delete team");
        zorv::DeleteWorkspaceDialog* dialog = nullptr;
        QVERIFY(waitFor([&] { return (dialog = _window->findChild<zorv::DeleteWorkspaceDialog*>()) != nullptr; }));
        // The right name in lower case is not enough, because the comparison is case-sensitive.
        QTest::keyClicks(dialog->nameField(), "zorv demo");
        QVERIFY(!dialog->deleteButton()->isEnabled());
        // Spaces around the name are forgiven, and the request below carries the trimmed name.
        dialog->nameField()->setText(QStringLiteral("  Zorv Demo "));
        QVERIFY(dialog->deleteButton()->isEnabled());
        dialog->deleteButton()->click();
        QVERIFY(waitFor([&] { return pane->erasures().size() == 1 && !pane->busy(); }));
        JSON_EQ(_server->requestsTo("/api/privacy/erasure/workspace", "POST")[0]["json"], (Json{{"confirm", "Zorv Demo"}}));
        const QString label = pane->erasureLabel(pane->erasures()[0]);
        // The rest of the label varies with the time of the run, so just its fixed start is
        // compared. The full text is then looked up on screen.
        QVERIFY2(label.startsWith(QStringLiteral("This team will be deleted after ")), qPrintable(label));
        QVERIFY(visible<QLabel>(pane, label));
        // While a deletion is pending the button stays visible but disabled, and it becomes usable
        // again once the deletion is cancelled.
        QVERIFY(!visible<QPushButton>(pane, "Delete team")->isEnabled());
        click("Cancel deletion");
        QVERIFY(waitFor([&] { return pane->erasures().empty() && !pane->busy(); }));
        QVERIFY(visible<QPushButton>(pane, "Delete team")->isEnabled());
    }

    void dataTransferSignsOut() {
        signIn("acc-owner");
        zorv::openWorkspaceData(_window.get(), ws());
        auto* pane = waitLoaded<zorv::WorkspaceDataPane>();
        std::vector<std::string> ids;
        for (const Json& m : pane->transferCandidates())
            ids.push_back(m.value("id", ""));
        // The current owner, acc-owner, is not offered, and the order of the others is checked
        // too.
        QCOMPARE(ids, (std::vector<std::string>{"acc-tech", "acc-viewer", "acc-helper", "acc-auditor"}));
        click("Transfer ownership");
        zorv::TransferDialog* dialog = nullptr;
        QVERIFY(waitFor([&] { return (dialog = _window->findChild<zorv::TransferDialog*>()) != nullptr; }));
        QVERIFY(!dialog->transferButton()->isEnabled());
        // If the name were not in the list, findText would give -1 and clear the choice, and the
        // next check would fail on the disabled button.
        dialog->choiceBox()->setCurrentIndex(dialog->choiceBox()->findText(QStringLiteral("Sami Technician")));
        QVERIFY(dialog->transferButton()->isEnabled());
        dialog->transferButton()->click();
        QVERIFY(waitFor([&] { return !ws().user; }));
        JSON_EQ(_server->requestsTo("/api/enterprise/ownership/transfer", "POST")[0]["json"], (Json{{"userId", "acc-tech"}}));
        // The user is gone from the client without any logout call, so the sign-out after a
        // transfer is done locally.
        QVERIFY(_server->requestsTo("/api/auth/logout").empty());
        QVERIFY(waitFor([&] {
            return noticeText() == QStringLiteral("Sami Technician is now the owner. Sign in again to carry on as an administrator.");
        }));
    }

    // A kind the server sent no limits for cannot be checked: its field is inactive and the
    // server's value goes back unchanged.
    void dataKindWithoutLimits() {
        // The limits cover audit and session but not support, which makes support requests the
        // kind that cannot be checked.
        _server->script("GET", "/api/enterprise/retention", Json::parse(R"([{"status":200,"body":
            {"auditDays":180,"sessionDays":90,"supportDays":60,"legalHold":false,
             "limits":{"audit":{"min":30,"max":365},"session":{"min":7,"max":365}}}}])"));
        signIn("acc-owner");
        zorv::openWorkspaceData(_window.get(), ws());
        // Called for its wait alone: the fields looked up below hold their values only once the
        // pane has loaded.
        waitLoaded<zorv::WorkspaceDataPane>();
        QLineEdit* support = field("Resolved support requests, in days");
        QVERIFY(!support->isEnabled());
        QCOMPARE(support->text(), QStringLiteral("60"));
        QVERIFY(field("Activity record, in days")->isEnabled());
        click("Save");
        QVERIFY(waitFor([&] { return !_server->requestsTo("/api/enterprise/retention", "PUT").empty(); }));
        JSON_EQ(_server->requestsTo("/api/enterprise/retention", "PUT")[0]["json"]["supportDays"], Json(60));
    }

    void dataForAnAdministrator() {
        signIn("acc-tech", -1, "ws-lab");
        zorv::openWorkspaceData(_window.get(), ws());
        auto* pane = waitLoaded<zorv::WorkspaceDataPane>();
        // An administrator can read the retention settings but not edit them, and the buttons
        // reserved for the owner are missing altogether, not disabled. Exports stay available.
        QVERIFY(!field("Activity record, in days")->isEnabled());
        QVERIFY(!visible<QCheckBox>(pane, "Legal hold")->isEnabled());
        QVERIFY(!visible<QPushButton>(pane, "Save"));
        QVERIFY(!visible<QPushButton>(pane, "Transfer ownership"));
        QVERIFY(!visible<QPushButton>(pane, "Delete team"));
        QVERIFY(visible<QPushButton>(pane, "Activity as a spreadsheet"));
    }

};

// Generates a main function that creates the QApplication the widgets need and runs the private
// slots as tests. The moc include after it is required because a class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_MAIN(TestTeamSettings)
#include "tst_team_settings.moc"
