// The host's pages of the session screen in zorv-screen-lab's "session" component, driven as a
// separate process on the lab's manual clock: the consent's count, a new join request under the
// same name, the agent's minutes, the panel's place by width, the screen choice by screen
// count, and a screenshot of every host page in English and Arabic.
#include <QFile>
#include <QImage>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <string>
#include <vector>

#include "tests/support/lab_process.h"

using Json = nlohmann::ordered_json;
using zorv::test::LabProcess;

namespace {

// Facts for an ordinary connected session. The agent test passes facts of its own instead, because
// it needs the code confirmed and an agent in control.
const Json kSharingFacts{{"peerName", "Sami"},
                         {"status", "Connected"},
                         {"securityCode", "123 456"},
                         {"captureControllable", true},
                         {"hasVerification", true}};

// Wraps host facts in the flags of a running share. The facts are taken by value and moved in, so
// a caller can alter the result without touching the shared constant.
Json sharingPage(Json facts = kSharingFacts) {
    return Json{{"host", true},      {"approved", true}, {"localCaptureAttached", true},
                {"connected", true}, {"ready", true},    {"hostFacts", std::move(facts)}};
}

const Json kConsent{{"host", true},
                    {"consentPending", true},
                    {"hostFacts",
                     {{"technicianName", "Sami Technician"},
                      {"technicianWorkspace", "Zorv Demo"},
                      {"technicianEmailDomain", "zorv.test"}}}};

// The serial is what sets one request apart from the next: two calls with 1 and 2 give the same
// requester name, code and passcode.
Json invitation(int serial, bool verified = false) {
    Json facts{{"code", "123456789"},       {"passcode", "482913"},
               {"serverBase", "http://127.0.0.1:8080"}, {"requesterName", "Probe"},
               {"requestSerial", serial},     {"requesterVerified", verified}};
    return Json{{"host", true}, {"hostFacts", facts}};
}

// A lab over `session`, on the manual clock, ready for commands.
class Lab {
public:
    // QVERIFY returns from the constructor when it fails, which leaves ready false and process
    // empty. That is why each test checks ready before sending anything.
    Lab(const Json& session, QStringList extra = {}) {
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("scenario.json"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(Json{{"session", session}}.dump()));
        // Closed before the process starts, so the lab reads a complete scenario.
        f.close();
        // With the manual clock, time in the session moves only through advance(), so countdowns
        // can be checked to the second without real waiting.
        QStringList args{QStringLiteral("--manual-clock"), QStringLiteral("--scenario"), path};
        args << extra << QStringLiteral("session");
        process = std::make_unique<LabProcess>(args);
        ready = !process->waitEvent("ready").is_null();
    }

    void send(const Json& command) { process->send(command); }
    void advance(std::int64_t ms) { send({{"cmd", "advance"}, {"ms", ms}}); }
    // Finds the widget by its name, not its label, so the same click works while the text counts
    // down or is in Arabic.
    void click(const std::string& name) { send({{"cmd", "click"}, {"name", name}}); }

    // The dump's widget named `name` (null when not shown).
    Json widget(const std::string& name) {
        // Asks for a fresh dump on every call, so the answer reflects all commands sent before it.
        // If several widgets share the name, the first one listed is returned.
        send({{"cmd", "dump"}});
        const Json d = process->waitEvent("dump");
        for (const Json& w : d.value("widgets", Json::array()))
            if (w.value("name", "") == name)
                return w;
        return nullptr;
    }
    // A boolean of the widget's dump entry; false when the widget is not shown.
    bool flag(const std::string& name, const char* key) {
        // A hidden widget and a false value look alike here, so a test that expects false should
        // also read the widget's text to know that it is there.
        const Json w = widget(name);
        return w.is_object() && w.value(key, false);
    }
    std::string textOf(const std::string& name) {
        const Json w = widget(name);
        // The marker keeps a widget that is not shown apart from one that is shown with no text.
        return w.is_null() ? std::string("<absent>") : w.value("text", "");
    }

    // The calls named `op` the screen made so far (a dump first, so every earlier command has
    // been taken).
    std::vector<Json> ops(const std::string& op) {
        send({{"cmd", "dump"}});
        process->waitEvent("dump");
        std::vector<Json> out;
        // Searches every line since the start, so the counts add up over the whole run: a size of
        // 1 means once in the test, not once since the last check.
        for (const Json& l : process->lines())
            if (l.value("op", "") == op)
                out.push_back(l);
        return out;
    }

    // Declared before process and so destroyed after it: the scenario's folder stays in place as
    // long as the lab may use it.
    QTemporaryDir dir;
    std::unique_ptr<LabProcess> process;
    bool ready = false;
};

// Reads x, y, width and height in that order; any other length gives an invalid, empty rectangle.
// The argument must be an object, since value() throws on null.
QRect rectOf(const Json& w) {
    const Json r = w.value("rect", Json::array());
    return r.size() == 4 ? QRect(r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>())
                         : QRect();
}

}  // namespace

class TestScreenLabSessionHost : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Unanswered, the consent declines once at 60 s; allowed with 3 s left, it never declines,
    // however late the approval.
    void consentCount_data() {
        QTest::addColumn<bool>("allowAt57");
        QTest::newRow("unanswered") << false;
        QTest::newRow("allowed with 3 s left") << true;
    }
    void consentCount() {
        QFETCH(bool, allowAt57);
        Lab lab(kConsent);
        QVERIFY(lab.ready);
        QCOMPARE(lab.textOf("consentDecline"), std::string("Decline (60)"));
        // Two of the 60 seconds have passed, so 58 remain.
        lab.advance(2'000);
        QCOMPARE(lab.textOf("consentDecline"), std::string("Decline (58)"));
        if (allowAt57) {
            // 2 s and 55 s make 57, which leaves 3 on the button just before the consent is
            // allowed.
            lab.advance(55'000);
            QCOMPARE(lab.textOf("consentDecline"), std::string("Decline (3)"));
            lab.click("consentAllow");
            // Takes the clock to 177 s, far past the limit. A countdown still running behind the
            // answer would decline in this time.
            lab.advance(120'000);
            QCOMPARE(lab.textOf("consentDecline"), std::string("Decline"));
            // The decline text was read just above, so the page is still up: the button is
            // disabled, which prevents a second answer.
            QVERIFY(!lab.flag("consentAllow", "enabled"));
            const auto answers = lab.ops("respondConsent");
            QCOMPARE(answers.size(), std::size_t(1));
            // The fallback is the wrong answer, so a call without the field fails the check. The
            // other branch does the same with true.
            QCOMPARE(answers[0].value("allow", false), true);
        } else {
            // 2 s and 57 s make 59: the last second is showing and nothing may have been answered
            // yet.
            lab.advance(57'000);
            QCOMPARE(lab.textOf("consentDecline"), std::string("Decline (1)"));
            QVERIFY(lab.ops("respondConsent").empty());
            // This second reaches 60 and triggers the decline. The ten that follow would expose a
            // second one.
            lab.advance(1'000);
            lab.advance(10'000);
            const auto answers = lab.ops("respondConsent");
            QCOMPARE(answers.size(), std::size_t(1));
            QCOMPARE(answers[0].value("allow", true), false);
        }
        QCOMPARE(lab.process->finish(), 0);
    }

    // A new request under the same name starts the wait again and asks supervised, 15, however
    // the earlier one was answered.
    void newRequestUnderTheSameName() {
        Json session = invitation(1);
        session["hostFacts"]["agent"] = {
            {"agent", "Zorv Helper Agent"}, {"onBehalfOf", "Sami"}, {"requestedMode", "full"}};
        Lab lab(session);
        QVERIFY(lab.ready);
        QCOMPARE(lab.textOf("requestApprove"), std::string("Approve (3)"));
        // The label was read in the line before, so false here means disabled and not absent.
        QVERIFY(!lab.flag("requestApprove", "enabled"));
        lab.advance(3'000);
        QCOMPARE(lab.textOf("requestApprove"), std::string("Approve"));
        QVERIFY(lab.flag("requestApprove", "enabled"));
        // Picks full control and 60 minutes, both different from the starting choice, so a
        // leftover from this request would be visible in the next.
        lab.click("agentModeFull");
        lab.click("agentMinutes60");
        QVERIFY(lab.flag("agentMinutes60", "checked"));

        Json next = invitation(2);
        // The agent is carried over unchanged, so the serial is the only difference between the
        // two requests.
        next["hostFacts"]["agent"] = session["hostFacts"]["agent"];
        // Replaces the session in the running lab. Starting a new one would begin from the
        // defaults anyway and prove nothing about the reset.
        lab.send({{"cmd", "set"}, {"session", next}});
        QCOMPARE(lab.textOf("requestApprove"), std::string("Approve (3)"));
        QVERIFY(!lab.flag("requestApprove", "enabled"));
        QVERIFY(lab.flag("agentModeSupervised", "checked"));
        lab.advance(3'000);
        lab.click("requestApprove");
        // A short step of the manual clock after the click lets work that waits for time run
        // before the calls are read.
        lab.advance(100);
        const auto approvals = lab.ops("approve");
        QCOMPARE(approvals.size(), std::size_t(1));
        QCOMPARE(approvals[0].value("agentMode", ""), std::string("supervised"));
        // 15 and not the 60 chosen earlier: the minutes go back together with the mode.
        QCOMPARE(approvals[0].value("fullMinutes", 0), 15);
        QCOMPARE(lab.process->finish(), 0);
    }

    void agentMinutes_data() {
        QTest::addColumn<int>("leftMs");
        // Minutes are rounded up: 61,000 ms is just over one minute and shows 2, 60,000 ms is
        // exactly 1, and the last 1,000 ms still shows 1, not 0.
        QTest::addColumn<QString>("pill");
        QTest::newRow("61 s") << 61'000 << "Full control: 2 min left";
        QTest::newRow("60 s") << 60'000 << "Full control: 1 min left";
        QTest::newRow("1 s") << 1'000 << "Full control: 1 min left";
    }
    void agentMinutes() {
        QFETCH(int, leftMs);
        QFETCH(QString, pill);
        Json facts{{"status", "Connected"}, {"codeConfirmed", true}, {"agentFull", true},
                   {"agentFullLeftMs", leftMs},
                   {"agent", {{"agent", "Zorv Helper Agent"}, {"onBehalfOf", "Sami"}}}};
        Lab lab(sharingPage(facts));
        QVERIFY(lab.ready);
        lab.send({{"cmd", "dump"}});
        const Json d = lab.process->waitEvent("dump");
        bool seen = false;
        // Looks through the texts of all widgets, since the pill is known here by its wording and
        // not by a name.
        for (const Json& w : d.value("widgets", Json::array()))
            seen = seen || w.value("text", "") == pill.toStdString();
        QVERIFY2(seen, qPrintable(pill));
        QCOMPARE(lab.process->finish(), 0);
    }

    // From 900 wide the chat and files panel stands beside the column; narrower, it ends it.
    void panelPlace_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("beside");
        // 899 and 900 sit on either side of the limit, so a comparison that is off by one fails
        // one of the rows.
        QTest::newRow("899") << 899 << false;
        QTest::newRow("900") << 900 << true;
    }
    void panelPlace() {
        QFETCH(int, width);
        QFETCH(bool, beside);
        Lab lab(sharingPage(), {QStringLiteral("--size"), QStringLiteral("%1x900").arg(width)});
        QVERIFY(lab.ready);
        const Json panel = lab.widget("hostCollaboration");
        const Json column = lab.widget("hostColumn");
        QVERIFY(!panel.is_null() && !column.is_null());
        const QRect p = rectOf(panel), c = rectOf(column);
        // Beside the column the panel must not lie inside it; when narrower, the column has to
        // enclose the panel completely.
        QCOMPARE(c.contains(p), !beside);
        // The fixed measure changes with the place: 340 is the width of the side panel, 380 the
        // height of the one that ends the column.
        QCOMPARE(beside ? p.width() : p.height(), beside ? 340 : 380);
        QCOMPARE(lab.process->finish(), 0);
    }

    // One screen shares at once; none or two ask with "Choose a screen".
    void screenChoice_data() {
        QTest::addColumn<int>("screens");
        QTest::newRow("0 screens") << 0;
        QTest::newRow("1 screen") << 1;
        QTest::newRow("2 screens") << 2;
    }
    void screenChoice() {
        QFETCH(int, screens);
        // An explicit array, so that with no screens the scenario still carries an empty list and
        // not null.
        Json names = Json::array();
        for (int i = 0; i < screens; ++i)
            names.push_back("Screen " + std::to_string(i + 1));
        Lab lab(Json{{"host", true}, {"approved", true}, {"hostScreens", names}});
        QVERIFY(lab.ready);
        lab.click("shareMyScreen");
        // The dialog or the share follows from the click, so the clock is moved a little before
        // looking for either.
        lab.advance(100);
        if (screens == 1) {
            QCOMPARE(lab.ops("share").size(), std::size_t(1));
        } else {
            QVERIFY(lab.ops("share").empty());
            // With no screens the dialog still opens but has no tiles, so the tile width is
            // checked only when there is at least one.
            QVERIFY(!lab.widget("chooseScreenDialog").is_null());
            if (screens > 0) {
                // Tiles 245 wide, whatever the style asks of tool buttons.
                QCOMPARE(rectOf(lab.widget("screenTile")).width(), 245);
            }
            lab.send({{"cmd", "click"}, {"text", "Cancel"}});
            lab.advance(100);
            // Closing the dialog must not share: the list covers the whole run, so nothing was
            // shared before the cancel either.
            QVERIFY(lab.ops("share").empty());
        }
        QCOMPARE(lab.process->finish(), 0);
    }

    // Every host page, in both languages; the pictures land in ZORV_SCREENSHOT_DIR when set.
    void screenshots_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("session");
        QTest::addColumn<bool>("arabic");
        const Json screens{{"host", true}, {"approved", true},
                           {"hostScreens", {"Screen 1", "Screen 2"}}};
        Json sharing = sharingPage();
        // Changes this copy alone; the other pages built from the same facts are unaffected.
        sharing["hostFacts"]["controlRequested"] = true;
        Json verifiedInvite = invitation(1, true);
        verifiedInvite["hostFacts"]["requesterWorkspace"] = "Zorv Demo";
        verifiedInvite["hostFacts"]["requesterEmailDomain"] = "zorv.test";
        verifiedInvite["hostFacts"]["peerSignal"] = {{"level", "high"}, {"reasons", {"reported"}}};
        const std::vector<std::pair<const char*, Json>> pages{
            {"sharing", sharing},
            {"screen-choice", screens},
            {"host-preview", Json{{"host", true}, {"preview", true}}},
            {"invitation", verifiedInvite},
            {"consent", kConsent},
            {"share-form",
             Json{{"edgeFacts",
                   {{"code", "123456789"}, {"serverBase", "http://127.0.0.1:8080"}}}}},
            {"read-code",
             Json{{"edgeFacts",
                   {{"approved", true},
                    {"requesterName", "Test Customer"},
                    {"securityCode", "123 456"}}}}},
            {"end-summary",
             Json{{"terminal", true},
                  {"canAddNote", true},
                  {"edgeFacts", {{"status", "Ended"}, {"connectedAt", 1}, {"endedAt", 462'001}}}}},
        };
        // Eight pages in two languages give sixteen rows, named like "sharing en" and "sharing
        // ar". The session travels as JSON text in a QString column and is parsed again in the
        // test.
        for (const auto& [name, session] : pages) {
            for (bool arabic : {false, true}) {
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(name, arabic ? "ar" : "en")))
                    << QString(name) << QString::fromStdString(session.dump()) << arabic;
            }
        }
    }
    void screenshots() {
        QFETCH(QString, name);
        QFETCH(QString, session);
        QFETCH(bool, arabic);
        // A folder of this run's own unless one is asked for: copies running at once must not
        // read each other's pictures.
        static QTemporaryDir own;
        const QString file = QStringLiteral("%1/lab-host-%2-%3.png")
                                 .arg(qEnvironmentVariable("ZORV_SCREENSHOT_DIR", own.path()), name,
                                      arabic ? QStringLiteral("ar") : QStringLiteral("en"));
        QStringList extra{QStringLiteral("--size"), QStringLiteral("1100x800")};
        if (arabic)
            extra << QStringLiteral("--arabic");
        Lab lab(Json::parse(session.toStdString()), extra);
        QVERIFY(lab.ready);
        // The scenario alone shows the page before the choice. With two screens listed, this click
        // opens the dialog that the picture is meant to show.
        if (name == u"screen-choice") {
            lab.click("shareMyScreen");
            lab.advance(100);
        }
        lab.send({{"cmd", "screenshot"}, {"file", file.toStdString()}});
        // The lab reports once it has dealt with the file, so the image is not opened too early.
        const Json shot = lab.process->waitEvent("screenshot");
        QVERIFY(shot.value("saved", false));
        if (name == u"sharing") {
            // The chat and files panel stands at the end side: on the left in Arabic.
            const QRect p = rectOf(lab.widget("hostCollaboration"));
            const QRect c = rectOf(lab.widget("hostColumn"));
            // A dump entry without a usable rectangle would give an invalid one, whose centre
            // could satisfy the comparison by chance.
            QVERIFY(p.isValid() && c.isValid());
            // At 1100 wide the panel stands beside the column, so comparing the centres tells left
            // from right: the panel's is smaller exactly when the layout is Arabic.
            QCOMPARE(p.center().x() < c.center().x(), arabic);
        }
        QCOMPARE(lab.process->finish(), 0);
        const QImage image(file);
        QVERIFY(!image.isNull());
        QSet<QRgb> colours;
        // Every seventh pixel each way: 1100 by 800 gives 158 columns and 115 rows, 18,170
        // samples. At least nine colours are needed, more than an empty window with a plain border
        // would have.
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7)
                colours.insert(image.pixel(x, y));
        QVERIFY2(colours.size() > 8, "the screenshot shows nothing");
    }
};

QTEST_MAIN(TestScreenLabSessionHost)
#include "tst_screen_lab_session_host.moc"
