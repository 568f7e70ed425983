// zorv-screen-lab --server as a person or a script drives it: a separate process on a real
// display, signed in to the development server with a token file, JSON commands in, one line
// per notice, dialog, clipboard text and native call out.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <set>
#include <string>

#include "tests/support/dev_server_process.h"
#include "tests/support/lab_process.h"

using Json = nlohmann::ordered_json;
using zorv::test::DevServerProcess;
using zorv::test::LabProcess;

// The tests share one pattern: init() starts a server and signs in, args() turns that into a
// command line, and a LabProcess takes commands and returns printed lines. Waiting for a line
// consumes it, so a second wait for the same event finds the next one, as the two "save" waits
// show.
class TestScreenLabServer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<QTemporaryDir> _dir;
    std::string _token;

    // The QFile closes when the function returns, which flushes the bytes before the lab process
    // is given the path. Writing the same name again replaces the earlier content.
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = _dir->filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    // Places extra options between the common ones and the component, which has to stay last. With
    // --member and acc-tech the line ends in "--member acc-tech member-extras".
    QStringList args(const QString& component, QStringList more = {}) {
        return QStringList{"--server", QString::fromStdString(_server->base()), "--token-file",
                           file("token", QByteArray::fromStdString(_token)), "--size", "900x900"} +
               more + QStringList{component};
    }
    // Compares by content, since value() yields a std::string here. A line without the key counts
    // as the empty string, so lines of other kinds simply do not match; a key holding something
    // other than a string would throw.
    static bool textIs(const Json& line, const char* key, const char* value) {
        return line.value(key, "") == value;
    }

private Q_SLOTS:
    void init() {
        _server = std::make_unique<DevServerProcess>(
            zorv::test::testFixture("team_settings/fixture.json"));
        _dir = std::make_unique<QTemporaryDir>();
        _token = _server->call("POST", "/_test/token", Json{{"account", "acc-owner"}})["token"];
        // Drops the token request made above, so the log holds only what the lab itself sends.
        _server->clearRequests();
    }
    void cleanup() {
        _server.reset();
        _dir.reset();
    }

    // A pane over the signed-in workspace: chosen and saved as a person would, the notice and
    // the server's request seen, and the token never printed.
    void paneOverTheSignedInWorkspace() {
        LabProcess lab(args("security"));
        QVERIFY2(!lab.waitEvent("ready").is_null(), lab.errors().constData());
        lab.send({{"cmd", "wait"}, {"text", "Save security settings"}});
        QVERIFY(!lab.waitEvent("seen").is_null());
        // The setting is changed first so that the save has something new to carry; the PUT
        // checked below must show this choice.
        lab.send({{"cmd", "choose"}, {"label", "Who must use it"}, {"item", "Everyone on the team"}});
        lab.send({{"cmd", "click"}, {"text", "Save security settings"}});
        // The notice shows that the server has answered, so the request log is complete when it is
        // read.
        lab.send({{"cmd", "wait"}, {"text", "Saved."}});
        QVERIFY(!lab.waitEvent("seen").is_null());
        lab.send({{"cmd", "dump"}});
        const Json dump = lab.waitEvent("dump");
        QVERIFY(dump["items"].is_array() && !dump["items"].empty());
        QCOMPARE(lab.finish(), 0);
        const Json puts = _server->requestsTo("/api/enterprise/policy", "PUT");
        // Exactly one request: a save that was sent twice would fail here even if both had the
        // right content.
        QCOMPARE(puts.size(), std::size_t(1));
        // The item is chosen by its visible label, while the server receives the value "all".
        QCOMPARE(puts[0]["json"].value("mfaRequired", ""), std::string("all"));
        // Checked after the lab has finished, so it covers everything printed from start to exit.
        QVERIFY(!lab.output().contains(QByteArray::fromStdString(_token)));
        // A command can fail while later steps still succeed, so any error line fails the test and
        // is shown in full.
        for (const Json& l : lab.lines())
            QVERIFY2(!textIs(l, "event", "error"), l.dump().c_str());
    }

    // A notice inside the component (a failed save's error under the form) is printed when it
    // shows, apart from the window's transient notices.
    void inlineNoticesArePrinted() {
        // Scripts one 500 answer for the policy PUT before the lab starts, so the save meets it
        // while the pane's other requests are served as usual.
        _server->call("POST", "/_test/script",
                      Json{{"method", "PUT"},
                           {"path", "/api/enterprise/policy"},
                           {"responses", Json::array({Json{{"status", 500}}})}});
        LabProcess lab(args("security"));
        QVERIFY2(!lab.waitEvent("ready").is_null(), lab.errors().constData());
        lab.send({{"cmd", "wait"}, {"text", "Save security settings"}});
        QVERIFY(!lab.waitEvent("seen").is_null());
        // Whatever the pane showed inline before the save is not the save's error.
        std::set<std::string> shownBefore;
        for (const Json& l : lab.lines())
            if (textIs(l, "op", "inline-notice"))
                shownBefore.insert(l.value("text", ""));
        lab.send({{"cmd", "choose"}, {"label", "Who must use it"}, {"item", "Everyone on the team"}});
        lab.send({{"cmd", "click"}, {"text", "Save security settings"}});
        // Waits for an inline notice with a text that was not there before the save. With "A"
        // shown earlier, a repeated "A" is passed over and a new "B" ends the wait.
        const Json notice = lab.waitFor([&](const Json& l) {
            return textIs(l, "op", "inline-notice") && !shownBefore.count(l.value("text", ""));
        });
        // A wait that finds nothing gives no object; the whole output is then printed to show what
        // came instead.
        QVERIFY2(notice.is_object(), lab.output().constData());
        QVERIFY(!notice.value("text", "").empty());
        QCOMPARE(lab.finish(), 0);
    }

    // "save" answers the save dialog; the export's notice and file follow, and a cancelled save
    // shows nothing.
    void saveAnswersTheSaveDialog() {
        LabProcess lab(args("audit-tools"));
        QVERIFY2(!lab.waitEvent("ready").is_null(), lab.errors().constData());
        const QString path = _dir->filePath("activity.csv");
        lab.send({{"cmd", "wait"}, {"text", "Activity as a spreadsheet"}});
        lab.send({{"cmd", "click"}, {"text", "Activity as a spreadsheet"}});
        // Sent after the click because it answers the dialog that the click opens. The reply also
        // carries the name the application proposed.
        lab.send({{"cmd", "save"}, {"path", path.toStdString()}});
        const Json saved = lab.waitEvent("save");
        QCOMPARE(saved.value("proposed", ""), std::string("zorv-audit-ws-demo.csv"));
        const Json notice = lab.waitOp("notice");
        // The sentence must contain the path given by the command, not the proposed name, which
        // proves that the answer reached the export.
        QCOMPARE(notice.value("text", ""), "Export saved to " + path.toStdString() + ".");
        QFile csv(path);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        // Checks the header row with its CRLF line end; the rows below it depend on the server's
        // data and are left open.
        QVERIFY(csv.readAll().startsWith("id,event,actor,created,target\r\n"));

        lab.send({{"cmd", "click"}, {"text", "Activity as a signed file"}});
        // A null path stands for pressing Cancel.
        lab.send({{"cmd", "save"}, {"path", nullptr}});
        const Json cancelled = lab.waitEvent("save");
        QCOMPARE(cancelled.value("proposed", ""), std::string("zorv-audit-ws-demo.jsonl"));
        // The object is const, so the key has to be present: the line must say null outright and
        // not leave the path out.
        QVERIFY(cancelled["path"].is_null());
        // Gives a wrong notice time to appear; finishing at once could end the lab before it was
        // printed.
        lab.send({{"cmd", "wait"}, {"ms", 500}});
        QCOMPARE(lab.finish(), 0);
        int notices = 0;
        // Each comparison adds 0 or 1. The expected total of one belongs to the finished export,
        // so the cancelled one added none.
        for (const Json& l : lab.lines())
            notices += textIs(l, "op", "notice");
        QCOMPARE(notices, 1);
        // A save with no dialog open is an error line, not a hang.
    }

    // A tool dialog opens over the window as the shell opens it, and its title is printed;
    // Arabic lays it out with the Arabic title.
    void dialogsArePrinted_data() {
        QTest::addColumn<bool>("arabic");
        QTest::addColumn<QString>("title");
        QTest::newRow("English") << false << "Workspace VPN";
        QTest::newRow("Arabic") << true << "شبكة VPN لمساحة العمل";
    }
    void dialogsArePrinted() {
        QFETCH(bool, arabic);
        QFETCH(QString, title);
        // The option travels through the extra arguments and so lands before the component name.
        LabProcess lab(args("vpn", arabic ? QStringList{"--arabic"} : QStringList{}));
        QVERIFY2(!lab.waitEvent("ready").is_null(), lab.errors().constData());
        const Json dialog = lab.waitOp("dialog");
        QCOMPARE(QString::fromStdString(dialog.value("title", "")), title);
        lab.send({{"cmd", "key"}, {"key", "Escape"}});
        // Closing may take a moment, so the dump is asked for after a short wait; its "dialog"
        // entry must then be null.
        lab.send({{"cmd", "wait"}, {"ms", 200}});
        lab.send({{"cmd", "dump"}});
        QVERIFY(lab.waitEvent("dump")["dialog"].is_null());
        QCOMPARE(lab.finish(), 0);
    }

    // Every server component comes up over the owner's sign-in and shows what it is for.
    void componentsComeUp_data() {
        QTest::addColumn<QString>("component");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("shows");
        QTest::newRow("vpn") << "vpn" << QStringList{} << "Workspace VPN";
        QTest::newRow("security") << "security" << QStringList{} << "Save security settings";
        QTest::newRow("roles") << "roles" << QStringList{} << "Create a role";
        // The one row with an extra option: this component works on a single member and must be
        // told which.
        QTest::newRow("member-extras") << "member-extras" << QStringList{"--member", "acc-tech"}
                                       << "Delete this member";
        QTest::newRow("audit-tools") << "audit-tools" << QStringList{} << "Activity as a spreadsheet";
        QTest::newRow("data") << "data" << QStringList{} << "How long records stay";
        QTest::newRow("your-data") << "your-data" << QStringList{} << "Download my data";
        QTest::newRow("plan") << "plan" << QStringList{} << "Plan and usage";
        QTest::newRow("billing") << "billing" << QStringList{} << "19.99 EUR";
        QTest::newRow("api-tokens") << "api-tokens" << QStringList{} << "Create a token";
        QTest::newRow("ai-connect") << "ai-connect" << QStringList{} << "AI Connect and MCP";
        QTest::newRow("mcp-setup") << "mcp-setup" << QStringList{} << "Connect your AI client";
        // The owner of a workspace is not a platform operator. The component must still start and
        // report "ready", then explain itself in the window.
        QTest::newRow("platform-admin (not an operator)")
            << "platform-admin" << QStringList{} << "Platform administration is unavailable for this sign-in.";
    }
    void componentsComeUp() {
        QFETCH(QString, component);
        QFETCH(QStringList, extra);
        QFETCH(QString, shows);
        LabProcess lab(args(component, extra));
        QVERIFY2(!lab.waitEvent("ready").is_null(), lab.errors().constData());
        lab.send({{"cmd", "wait"}, {"text", shows.toStdString()}});
        // Stops at either outcome. If the text does not appear, the lab's error line ends the wait
        // and becomes the failure message, which says more than a bare timeout.
        const Json seen = lab.waitFor([](const Json& l) {
            return l.value("event", "") == "seen" || l.value("event", "") == "error";
        });
        QVERIFY2(seen.value("event", "") == "seen", seen.dump().c_str());
        QCOMPARE(lab.finish(), 0);
    }

    void memberExtrasNeedAKnownMember() {
        LabProcess lab(args("member-extras", {"--member", "acc-nobody"}));
        // The option is well formed but names nobody on the server, so the start is refused with
        // the same exit code as a wrong command line.
        QCOMPARE(lab.finish(30000), 2);
        QVERIFY2(lab.errors().contains("no member acc-nobody"), lab.errors().constData());
    }

    // Wrong starts end with exit code 2 and a reason, before any window.
    void refusals_data() {
        // case_ selects the change made to the arguments, and reason is a fragment that the error
        // output must contain, so the full wording may vary.
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no token file") << "no-token" << "--token-file";
        QTest::newRow("empty token file") << "empty-token" << "empty";
        QTest::newRow("token that signs nobody in") << "bad-token" << "did not sign in";
        QTest::newRow("unknown component") << "unknown" << "unknown server component";
        QTest::newRow("malformed native answer") << "bad-native" << "native";
        QTest::newRow("no certificate in --ca") << "bad-ca" << "certificate";
    }
    void refusals() {
        QFETCH(QString, case_);
        QFETCH(QString, reason);
        // Starts from arguments that would work and spoils one thing per row, so the refusal can
        // come from that change alone.
        QStringList a = args(case_ == "unknown" ? "no-such-pane" : "security");
        if (case_ == "no-token") {
            const int at = a.indexOf("--token-file");
            // Removes two entries, the option and its value; a path left behind would be taken for
            // another argument.
            a.remove(at, 2);
        } else if (case_ == "empty-token") {
            // The file holds a newline, not zero bytes: a token made of nothing but a line end has
            // to count as empty.
            a[a.indexOf("--token-file") + 1] = file("empty", "\n");
        } else if (case_ == "bad-token") {
            // The file is readable and has content, so this start gets past the file checks and is
            // refused because the sign-in fails.
            a[a.indexOf("--token-file") + 1] = file("wrong", "not-a-token");
        } else if (case_ == "bad-native") {
            // Inserts the value first and the option second, both at index 0, which leaves
            // "--native" directly before its path. The answer has an error code without a message,
            // a form that LabProgram::valid refuses.
            a.insert(0, file("native.json", R"({"permissions":{"error":["X"]}})"));
            a.insert(0, "--native");
        } else if (case_ == "bad-ca") {
            // The file exists but holds no certificate, so it is the content that is refused, not
            // a bad path. The value goes in before its option for the same reason as above.
            a.insert(0, file("ca.pem", "not a certificate"));
            a.insert(0, "--ca");
        }
        LabProcess lab(a);
        QCOMPARE(lab.finish(30000), 2);
        QVERIFY2(lab.errors().contains(reason.toUtf8()), lab.errors().constData());
        // The process has ended, so a wait of 0 is enough: "ready" was either printed by now or
        // never will be.
        QVERIFY(lab.waitEvent("ready", 0).is_null());
    }
};

// The test process draws nothing itself; the windows belong to the lab it starts, so no GUI
// application is needed here.
QTEST_GUILESS_MAIN(TestScreenLabServer)
#include "tst_screen_lab_server.moc"
