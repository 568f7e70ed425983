// The screens around a session over the scripted session: the viewer's waiting screen in its
// three forms (the support code as QR, code and link with its expiry on a manual clock), the end
// summary (which heading wins, the duration, files to save, Done), and the host's approval views
// (the abuse-signal notice, the agent's mode choice and what the approval carries).
#include "app/open_session_view.h"
#include "app/async.h"
#include "app/clock.h"
#include "app/qr_connect.h"
#include "app/session_approval.h"
#include "app/session_edges.h"
#include "app/session_host.h"
#include "app/session_model.h"
#include "app/session_view.h"
#include "tests/session_view/page_lookup.h"
#include "app/widgets.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace zorv;
using zorv::test::shown;
using zorv::test::textOf;
using Json = nlohmann::ordered_json;

namespace {

// Puts a scripted session behind the real session view and checks what the person at the screen
// reads and what their presses ask for. A test hands open() a session as JSON, the view picks its
// page from it, and the test finds labels and buttons by object name. Presses come back as calls
// recorded by the fake model, and later changes go in through its set(). Time stands still at
// kWall until a test advances the manual clock, which drives the countdown and the waits of the
// screen. A few tests skip the view and call the label functions or the agent's choice widget
// directly.
constexpr std::int64_t kWall = 1'700'000'000'000;

// Removes the Unicode marks U+2068 and U+2069 that isolate the direction of inserted text. They
// are invisible on screen but would make a comparison with a plain literal fail.
QString plain(QString text) {
    return text.remove(QChar(0x2068)).remove(QChar(0x2069));
}

}  // namespace

// Every test, and every row of a table, gets its own clock from init(), and cleanup() takes the
// objects down in the order their references need.
class TestSessionEdges : public QObject {
    Q_OBJECT

    std::unique_ptr<ManualClock> clock;
    // Refers to *clock, so it has to be released before the clock is.
    std::unique_ptr<ClockOverride> clockOverride;
    std::unique_ptr<FakeSessionModel> fake;
    // Works on the fake through a raw pointer, so it must go before the fake does.
    std::unique_ptr<SessionView> view;
    // Counts how often the view asked to be closed; init() sets it back to zero.
    int closes = 0;

    // Builds the view over a session that is already filled in, so the first page chosen is the
    // one under test. Call it once per test: a second call would free the model while the earlier
    // view still points at it.
    void open(const Json& session, bool arabic = false) {
        fake = std::make_unique<FakeSessionModel>();
        // A failure here returns from open() only, and the calling test goes on without a new
        // view.
        QVERIFY(fake->apply(session));
        SessionViewInputs inputs;
        inputs.session = fake.get();
        inputs.arabic = arabic;
        inputs.onClose = [this]() -> QCoro::Task<void> {
            ++closes;
            // A close that takes a moment, as the shell's does.
            co_await async::sleep(200);
        };
        // The screen comes back as a raw pointer, and the test takes ownership of it here.
        view = std::unique_ptr<SessionView>(makeOpenSessionScreen(inputs).view);
        // 800 is below the 900 at which the host's panel moves beside the column, so tests that do
        // not resize start in the narrow layout.
        view->resize(800, 900);
        view->show();
    }
    QWidget* page(const char* name) const { return view->page(QString::fromLatin1(name)); }

private Q_SLOTS:
    void init() {
        // With the wall time at kWall, a fact written as kWall + n lies n milliseconds ahead of
        // the screen.
        clock = std::make_unique<ManualClock>(1'000'000, kWall);
        clockOverride = std::make_unique<ClockOverride>(*clock);
        closes = 0;
    }
    void cleanup() {
        // The view goes first, as it uses the model and the overridden clock. The override then
        // goes before the clock it refers to.
        view.reset();
        fake.reset();
        clockOverride.reset();
        clock.reset();
    }

    // Whole seconds are cut off, not rounded: 545,000 ms is 545 s, that is 9 times 60 plus 5,
    // while 999 ms already reads 0:00. The instant itself still counts as running, and one
    // millisecond later the text is Expired.
    void expiry_data() {
        QTest::addColumn<qint64>("leftMs");
        QTest::addColumn<QString>("label");
        QTest::newRow("9:05") << qint64(545'000) << "Expires in 9:05";
        QTest::newRow("last second") << qint64(999) << "Expires in 0:00";
        QTest::newRow("at the instant") << qint64(0) << "Expires in 0:00";
        QTest::newRow("past") << qint64(-1) << "Expired";
        QTest::newRow("ten minutes") << qint64(600'000) << "Expires in 10:00";
    }
    void expiry() {
        QFETCH(qint64, leftMs);
        QFETCH(QString, label);
        QCOMPARE(expiryLabel(kWall + leftMs, kWall, false), label);
        // A code without an expiry gives an empty label, not Expired.
        QCOMPARE(expiryLabel(std::nullopt, kWall, false), QString());
    }

    // Below an hour the minutes take two digits; from 3,600 s on, an hour part without padding
    // goes in front. 462 s is 7 times 60 plus 42, so it reads 07:42.
    void duration_data() {
        QTest::addColumn<qint64>("connectedMs");  // -1: never connected
        QTest::addColumn<qint64>("endedMs");      // -1: not ended (now)
        QTest::addColumn<QString>("label");
        QTest::newRow("never connected") << qint64(-1) << qint64(-1) << "";
        QTest::newRow("07:42") << qint64(462'000) << qint64(0) << "07:42";
        QTest::newRow("59:59") << qint64(3'599'000) << qint64(0) << "59:59";
        QTest::newRow("one hour") << qint64(3'600'000) << qint64(0) << "1:00:00";
        QTest::newRow("running, to now") << qint64(65'000) << qint64(-1) << "01:05";
    }
    void duration() {
        QFETCH(qint64, connectedMs);
        QFETCH(qint64, endedMs);
        QFETCH(QString, label);
        // The end is at kWall; the connection began connectedMs before it.
        const auto connected = connectedMs < 0 ? std::nullopt : std::optional<std::int64_t>(kWall - connectedMs);
        // Zero puts the end at kWall, and -1 leaves it out so that the label counts to the third
        // argument, which is kWall as well.
        const auto ended = endedMs < 0 ? std::nullopt : std::optional<std::int64_t>(kWall - endedMs);
        // The label is absent for a session that never connected; the empty text stands for that
        // in the table.
        QCOMPARE(durationLabel(connected, ended, kWall).value_or(QString()), label);
    }

    // The share form: the QR image encodes the support link, the code is grouped, the expiry
    // counts down on the screen's clock, and the copies put the ungrouped code and the link.
    void shareForm() {
        // The server address carries a path, a query and a fragment on purpose. The link keeps
        // only scheme, host and port, and puts /?help= and the code after them.
        open(Json{{"edgeFacts",
                   {{"code", "123456789"},
                    {"codeExpires", kWall + 545'000},
                    {"serverBase", "http://127.0.0.1:8787/api?x=1#f"}}}});
        QWidget* p = page("viewerWaiting");
        QCOMPARE(view->currentPage(), QStringLiteral("viewerWaiting"));
        QVERIFY(shown(p, "shareForm"));
        QVERIFY(!shown(p, "waitingForm") && !shown(p, "readCodeForm"));
        QCOMPARE(textOf(p, "shareHeading"), QStringLiteral("Share this code"));
        auto* qr = p->findChild<SupportQrCode*>(QStringLiteral("supportQr"));
        QVERIFY(qr);
        QCOMPARE(qr->text(), QStringLiteral("http://127.0.0.1:8787/?help=123456789"));
        // The image described to a screen reader is 212 square, 24 more than this edge, so the two
        // numbers are not interchangeable.
        QCOMPARE(qr->edge(), 188);
        QCOMPARE(qr->accessibleName(), QStringLiteral("QR code to connect"));
        // A screen reader meets one image with the label as its name and description.
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(qr);
        QVERIFY(spoken);
        QCOMPARE(spoken->role(), QAccessible::Graphic);
        QCOMPARE(spoken->text(QAccessible::Name), QStringLiteral("QR code to connect"));
        QVERIFY(spoken->imageInterface());
        QCOMPARE(spoken->imageInterface()->imageDescription(), QStringLiteral("QR code to connect"));
        QCOMPARE(spoken->imageInterface()->imageSize(), QSize(212, 212));
        QCOMPARE(textOf(p, "codeExpiry"), QStringLiteral("Expires in 9:05"));
        // 545 s less 5 s leaves 540 s, which is 9:00. The label is read straight after the
        // advance, so the tick has to update it without a turn of the event loop.
        clock->advance(5'000);
        QCOMPARE(textOf(p, "codeExpiry"), QStringLiteral("Expires in 9:00"));
        // Together with the first step this makes 546 s, one second past the expiry.
        clock->advance(541'000);
        QCOMPARE(textOf(p, "codeExpiry"), QStringLiteral("Expired"));

        p->findChild<QPushButton*>(QStringLiteral("copySupportCode"))->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("123456789"));
        p->findChild<QPushButton*>(QStringLiteral("copySupportLink"))->click();
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("http://127.0.0.1:8787/?help=123456789"));
        // What was copied must be usable at the other end: the parser takes the whole link and
        // finds the same code in it.
        QCOMPARE(parseSupportCode(QGuiApplication::clipboard()->text()).value_or(QString()),
                 QStringLiteral("123456789"));
    }

    void waitingForms_data() {
        QTest::addColumn<QString>("facts");
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("text");
        // The code is still there, but a requester's name means somebody has used it, so the share
        // form gives way to waiting.
        QTest::newRow("claimed") << R"({"code":"123456789","requesterName":"Test Customer"})"
                                 << "waitingForm"
                                 << "Test Customer entered the code. Waiting for them to agree.";
        QTest::newRow("joined by code, nobody named")
            << R"({})" << "waitingForm" << "Waiting for the other person to approve.";
        // The side that entered the code knows the other's name, but that person entered nothing.
        QTest::newRow("joined by code, host named")
            << R"({"peerName":"Sami Technician"})" << "waitingForm"
            << "Waiting for the other person to approve.";
        // A support code serves one connection: while a connected session reconnects, the
        // spent code is never handed out again.
        QTest::newRow("spent code while reconnecting")
            << R"({"code":"123456789","connectedAt":1700000000000})" << "waitingForm"
            << "Waiting for the other person to approve.";
        // After approval the wait is for a screen, no longer for consent, and the text changes
        // with it.
        QTest::newRow("approved, peer known")
            << R"({"approved":true,"peerName":"Dana"})" << "waitingForm"
            << "Waiting for Dana to choose a screen.";
        QTest::newRow("approved, nobody named")
            << R"({"approved":true})" << "waitingForm" << "Waiting for them to choose a screen.";
        // A security code outranks the wait for a screen: approved alone would give the waiting
        // form.
        QTest::newRow("approved with a code to read")
            << R"({"approved":true,"requesterName":"Test Customer","securityCode":"123 456"})"
            << "readCodeForm" << "Read this code to Test Customer";
        QTest::newRow("code to read, nobody named")
            << R"({"approved":true,"securityCode":"123 456"})" << "readCodeForm"
            << "Read this code to the other person";
    }
    void waitingForms() {
        QFETCH(QString, facts);
        QFETCH(QString, form);
        QFETCH(QString, text);
        open(Json{{"edgeFacts", Json::parse(facts.toStdString())}});
        QWidget* p = page("viewerWaiting");
        for (const char* name : {"shareForm", "waitingForm", "readCodeForm"}) {
            // Compares all three forms on each row, so a form that stays visible beside the right
            // one fails as well.
            QCOMPARE(shown(p, name), form == QLatin1String(name));
        }
        // The two forms in this table keep their sentence in different labels. The share form has
        // no row here, so the second name always means the code to read.
        const char* label = form == QLatin1String("waitingForm") ? "waitingText" : "readCodeHeading";
        QCOMPARE(plain(textOf(p, label)), text);
        if (form == QLatin1String("readCodeForm")) {
            auto* big = p->findChild<SecurityCodeBig*>(QStringLiteral("securityCodeBig"));
            QVERIFY(big);
            // The code is passed on with its space, as the session delivers it.
            QCOMPARE(big->code(), QStringLiteral("123 456"));
        }
    }

    // The other side confirms on its own device: a click on a computer, a tap on a phone.
    void readCodeHintNamesTheirDevice_data() {
        QTest::addColumn<QString>("platform");  // empty: not announced yet
        QTest::addColumn<bool>("arabic");
        QTest::addColumn<QString>("hint");
        QTest::newRow("linux") << "linux" << false
                               << "They click It matches on their computer, then their screen "
                                  "appears here.";
        QTest::newRow("windows, Arabic") << "windows" << true
                                         << "ينقر على «الرمز مطابق» على حاسوبه، ثم تظهر شاشته هنا.";
        QTest::newRow("android") << "android" << false
                                 << "They tap It matches on their phone, then their screen "
                                    "appears here.";
        // Without a platform the wording names neither click nor tap, since either could be wrong.
        QTest::newRow("not announced") << "" << false
                                       << "They choose It matches on their device, then their "
                                          "screen appears here.";
    }
    void readCodeHintNamesTheirDevice() {
        QFETCH(QString, platform);
        QFETCH(bool, arabic);
        QFETCH(QString, hint);
        Json session{{"edgeFacts", {{"approved", true}, {"securityCode", "123 456"}}}};
        // The platform belongs to the session itself and not to edgeFacts. An empty column becomes
        // null, the state before the other side has announced it.
        session["peerPlatform"] = platform.isEmpty() ? Json(nullptr) : Json(platform.toStdString());
        open(session, arabic);
        QWidget* p = page("viewerWaiting");
        QVERIFY(shown(p, "readCodeForm"));
        QCOMPARE(textOf(p, "readCodeHint"), hint);
    }

    void endSummary_data() {
        QTest::addColumn<QString>("facts");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("duration");  // empty: no line
        // A piece of JSON put into some rows below. The session started 462 s before it ended,
        // which is where their 07:42 comes from.
        const QString connected = QStringLiteral(R"("connectedAt":%1,"endedAt":%2)")
                                      .arg(kWall - 462'000)
                                      .arg(kWall);
        // The status says Ended here, so it is the failed check that must choose the heading.
        QTest::newRow("mismatch wins over Ended")
            << QStringLiteral(R"({"status":"Ended","verificationFailed":true,%1})").arg(connected)
            << "The session was stopped" << "Duration: 07:42";
        QTest::newRow("declined") << R"({"status":"Denied"})" << "The request was declined" << "";
        QTest::newRow("time limit")
            << QStringLiteral(R"({"status":"Expired",%1})").arg(connected)
            << "This session reached its time limit" << "Duration: 07:42";
        // The same status as the row above, but with no connection time: nothing was cut short,
        // the code just ran out unused.
        QTest::newRow("code expired") << R"({"status":"Expired"})" << "The code expired" << "";
        QTest::newRow("lost") << R"({"status":"Interrupted"})" << "The connection was lost" << "";
        QTest::newRow("closed")
            << QStringLiteral(R"({"status":"Ended",%1})").arg(connected) << "Session closed"
            << "Duration: 07:42";
    }
    void endSummary() {
        QFETCH(QString, facts);
        QFETCH(QString, heading);
        QFETCH(QString, duration);
        // The terminal flag is what brings up the end page; the facts only decide what it says.
        open(Json{{"terminal", true}, {"edgeFacts", Json::parse(facts.toStdString())}});
        QCOMPARE(view->currentPage(), QStringLiteral("endSummary"));
        QWidget* p = page("endSummary");
        QCOMPARE(textOf(p, "endHeading"), heading);
        // The line is hidden when there is no duration, rather than shown empty.
        QCOMPARE(shown(p, "endDuration"), !duration.isEmpty());
        if (!duration.isEmpty()) {
            QCOMPARE(textOf(p, "endDuration"), duration);
        }
        QVERIFY(shown(p, "endDone"));
        QVERIFY(shown(p, "endReport"));
    }

    // Files that wait to be saved each have a button, in order; a press saves that one.
    // A waiting recording hides Done; Done closes once however often it is pressed.
    void endSummaryActions() {
        // Two files, so that a button wired to the wrong one can be told apart by its id.
        const Json files = Json::parse(
            R"([{"id": "a1", "name": "report.pdf"}, {"id": "b2", "name": "photo.png"}])");
        Json edge = Json::object();
        edge["status"] = "Ended";
        edge["readyToSave"] = files;
        Json session = Json::object();
        session["terminal"] = true;
        session["recordingWaiting"] = true;
        session["edgeFacts"] = edge;
        open(session);
        QWidget* p = page("endSummary");
        QList<QPushButton*> saves;
        // The search also returns buttons that are hidden, so only those visible within the page
        // are counted.
        for (auto* b : p->findChildren<QPushButton*>(QStringLiteral("saveFile"))) {
            if (b->isVisibleTo(p)) {
                saves << b;
            }
        }
        QCOMPARE(saves.size(), 2);
        QCOMPARE(plain(saves[0]->text()), QStringLiteral("Save file: report.pdf"));
        QCOMPARE(plain(saves[1]->text()), QStringLiteral("Save file: photo.png"));
        // Pressing the second button must send b2; the first file's id here would mean the buttons
        // had lost their order.
        saves[1]->click();
        QTRY_COMPARE(fake->callsOf("saveFile").size(), std::size_t(1));
        QVERIFY((fake->callsOf("saveFile")[0]["id"]) == (Json("b2")));
        QVERIFY(!shown(p, "endDone"));

        // The same view follows the change: Done appears as soon as the recording no longer waits.
        QVERIFY(fake->set("recordingWaiting", false));
        QVERIFY(shown(p, "endDone"));
        auto* done = p->findChild<QPushButton*>(QStringLiteral("endDone"));
        // Runs onClose as far as its sleep, so the count is already 1 and the button stays
        // disabled until the close has finished.
        done->click();
        QVERIFY(!done->isEnabled());
        // Qt ignores a click on a disabled button, which is what keeps the count at 1.
        done->click();
        QCOMPARE(closes, 1);
        // Goes past the 200 ms sleep in onClose; with the manual clock in place, real waiting
        // would not end it.
        clock->advance(300);
        QTRY_VERIFY(done->isEnabled());
        QCOMPARE(closes, 1);
    }

    // A high level warns even without a reason it knows, while caution needs at least one known
    // reason to say anything. Other levels and malformed signals show nothing, and the tone in
    // those rows is only a filler.
    void signalNotice_data() {
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QString>("text");  // empty: nothing shown
        QTest::addColumn<int>("tone");
        QTest::newRow("reported, high")
            << R"({"level":"high","reasons":["reported"]})"
            << "People have reported this account. Agree only if you are certain who this is.\n"
               "Someone has reported this account recently."
            << int(ZorvTone::danger);
        QTest::newRow("high, no known reason")
            << R"({"level":"high","reasons":["other"]})"
            << "People have reported this account. Agree only if you are certain who this is."
            << int(ZorvTone::danger);
        // Each known reason adds its own line below the lead, in the order of the list.
        QTest::newRow("caution, two reasons in order")
            << R"({"level":"caution","reasons":["many_recent_hosts","new_account"]})"
            << "Take a moment before you agree:\n"
               "This account has connected to many different computers today.\n"
               "This account was created in the last day."
            << int(ZorvTone::warning);
        QTest::newRow("caution, unknown only") << R"({"level":"caution","reasons":["x"]})" << "" << 0;
        QTest::newRow("reasons not a list")
            << R"({"level":"caution","reasons":"reported"})" << "" << 0;
        // The level decides first: a reason that is known does not raise a notice at low.
        QTest::newRow("low") << R"({"level":"low","reasons":["reported"]})" << "" << 0;
        QTest::newRow("no signal") << R"(null)" << "" << 0;
        QTest::newRow("not a map") << R"(["high"])" << "" << 0;
    }
    void signalNotice() {
        QFETCH(QString, signal);
        QFETCH(QString, text);
        QFETCH(int, tone);
        const auto shownText = signalNoticeText(Json::parse(signal.toStdString()), false);
        QCOMPARE(shownText.has_value(), !text.isEmpty());
        // Rows without a notice have nothing to compare, so their tone is not looked at.
        if (shownText) {
            QCOMPARE(shownText->text, text);
            QCOMPARE(int(shownText->tone), tone);
        }
    }

    // An agent asking for full control still starts at supervised, 15; the minutes chosen
    // stay when going back to supervised.
    void agentModeChoice() {
        // Declared before the widget because its callback writes here by reference, and so it
        // outlives the widget.
        std::vector<std::pair<std::string, int>> reported;
        AgentModeChoice choice("full", false, [&](const std::string& m, int min) {
            reported.emplace_back(m, min);
        });
        choice.show();
        // One report arrives without a press, so the owner of the choice knows the starting mode
        // and minutes even if nobody touches it.
        QCOMPARE(reported.size(), std::size_t(1));
        QCOMPARE(reported.back(), std::make_pair(std::string("supervised"), 15));
        QCOMPARE(textOf(&choice, "agentAsksFor"), QStringLiteral("It asks for: Full control"));
        QVERIFY(choice.findChild<QPushButton*>(QStringLiteral("agentModeSupervised"))->isChecked());
        // The minutes apply to full control only and stay hidden until that is chosen.
        QVERIFY(!shown(&choice, "agentMinutes30"));
        choice.findChild<QPushButton*>(QStringLiteral("agentModeFull"))->click();
        QVERIFY(shown(&choice, "agentMinutes30"));
        choice.findChild<QPushButton*>(QStringLiteral("agentMinutes30"))->click();
        choice.findChild<QPushButton*>(QStringLiteral("agentModeSupervised"))->click();
        // 30 was chosen under full control and is reported with supervised too, so the number
        // alone does not say which mode applies.
        QCOMPARE(reported.back(), std::make_pair(std::string("supervised"), 30));
        // Pressing the selected chip keeps it selected.
        choice.findChild<QPushButton*>(QStringLiteral("agentModeFull"))->click();
        choice.findChild<QPushButton*>(QStringLiteral("agentMinutes30"))->click();
        QVERIFY(choice.findChild<QPushButton*>(QStringLiteral("agentMinutes30"))->isChecked());
        QCOMPARE(reported.back(), std::make_pair(std::string("full"), 30));
    }

    // The invitation's agent request: the request line, the signal, the choice that goes with
    // the approval, and a fresh choice for the next request even under the same name.
    void agentApproval() {
        // The serial marks one request from the next. Name and agent stay the same in the second
        // round below, so nothing else could tell them apart.
        Json facts{{"code", "123456789"},
                   {"passcode", "424242"},
                   {"requesterName", "Helper"},
                   {"requestSerial", 1},
                   {"requesterVerified", true},
                   {"peerSignal", {{"level", "high"}, {"reasons", {"reported"}}}},
                   {"agent", {{"agent", "Zorv Helper Agent"}, {"onBehalfOf", "Sami"}, {"requestedMode", "full"}}}};
        open(Json{{"host", true}, {"hostFacts", facts}});
        QWidget* p = page("invitation");
        QCOMPARE(view->currentPage(), QStringLiteral("invitation"));
        QCOMPARE(plain(textOf(p, "requestLine")),
                 QStringLiteral("AI agent «Zorv Helper Agent» for «Sami» would like to connect."));
        QVERIFY(shown(p, "signalNotice"));
        // Checks the end of the notice, where the reason stands after the general warning.
        QVERIFY(p->findChild<InlineNotice*>(QStringLiteral("signalNotice"))
                    ->messageLabel()
                    ->text()
                    .endsWith(QStringLiteral("Someone has reported this account recently.")));
        auto* full = p->findChild<QPushButton*>(QStringLiteral("agentModeFull"));
        // The agent's choice must be visible on the invitation itself, since the approval takes
        // its mode and minutes from there.
        QVERIFY(full && full->isVisibleTo(p));
        full->click();
        p->findChild<QPushButton*>(QStringLiteral("agentMinutes60"))->click();
        p->findChild<QPushButton*>(QStringLiteral("requestApprove"))->click();
        QTRY_COMPARE(fake->callsOf("approve").size(), std::size_t(1));
        // Compares the whole call, so a missing or an added field fails along with a wrong value.
        QVERIFY((fake->callsOf("approve")[0]) == (Json({{"op", "approve"}, {"allow", true}, {"agentMode", "full"}, {"fullMinutes", 60}})));

        // The same name asks again: supervised, 15 once more.
        facts["requestSerial"] = 2;
        QVERIFY(fake->set("hostFacts", facts));
        QTRY_VERIFY(!fake->callsOf("approve").empty());
        // Looked up again by name instead of reusing a pointer from the first request, as the new
        // request brings a fresh choice.
        auto* supervised = p->findChild<QPushButton*>(QStringLiteral("agentModeSupervised"));
        QTRY_VERIFY(supervised && supervised->isChecked());
        // A click while the button is still disabled from the first approval would be dropped
        // without a call.
        QTRY_VERIFY(p->findChild<QPushButton*>(QStringLiteral("requestApprove"))->isEnabled());
        p->findChild<QPushButton*>(QStringLiteral("requestApprove"))->click();
        QTRY_COMPARE(fake->callsOf("approve").size(), std::size_t(2));
        // Full control and 60 minutes were given to the first request; carried over, they would
        // grant the second one more than the host chose.
        QVERIFY((fake->callsOf("approve")[1]["agentMode"]) == (Json("supervised")));
        QVERIFY((fake->callsOf("approve")[1]["fullMinutes"]) == (Json(15)));
    }

    // The host's call card and the clipboard switch of the control card: texts from the
    // session, the switch showing the session's answer rather than its own toggle.
    void callCardAndClipboardSwitch() {
        // The clipboard switch depends on two separate facts: whether it may be configured, which
        // shows or hides it, and whether pasting is allowed, which sets it.
        Json facts{{"peerName", "Sami"},      {"status", "Connected"},
                   {"securityCode", "123 456"}, {"controlRequested", true},
                   {"hasVerification", true},  {"canConfigureControlClipboard", true},
                   {"controlClipboardAllowed", true}};
        open(Json{{"host", true},         {"approved", true},        {"localCaptureAttached", true},
                  {"connected", true},    {"ready", true},           {"callPhase", "active"},
                  {"peerMuted", true},    {"peerName", "Sami"},      {"hostFacts", facts}});
        QWidget* p = page("sharing");
        QVERIFY(shown(p, "hostCallCard"));
        QCOMPARE(plain(textOf(p, "callStatus")), QStringLiteral("On a call. Sami is muted."));
        // The call is not muted on this side yet, so the press asks for muted true and the button
        // then stays checked.
        p->findChild<QPushButton*>(QStringLiteral("callMic"))->click();
        QCOMPARE(fake->callsOf("setMicMuted").size(), std::size_t(1));
        QVERIFY((fake->callsOf("setMicMuted")[0]["muted"]) == (Json(true)));
        QVERIFY(p->findChild<QPushButton*>(QStringLiteral("callMic"))->isChecked());
        p->findChild<QPushButton*>(QStringLiteral("callEnd"))->click();
        QTRY_COMPARE(fake->callsOf("hangUp").size(), std::size_t(1));
        // The card follows the call phase, not the connection, which is still up here.
        QVERIFY(fake->set("callPhase", "idle"));
        QVERIFY(!shown(p, "hostCallCard"));

        // Looked up as QAbstractButton, so the test does not depend on which kind of button the
        // switch is.
        auto* box = p->findChild<QAbstractButton*>(QStringLiteral("controlClipboardSwitch"));
        QVERIFY(box && box->isVisibleTo(p));
        QCOMPARE(box->text(), QStringLiteral("Allow the helper to paste during control"));
        box->click();
        QCOMPARE(fake->callsOf("allowControlClipboard").size(), std::size_t(1));
        // The press asks for the opposite of what the session currently says, so an allowed
        // clipboard yields false.
        QVERIFY((fake->callsOf("allowControlClipboard")[0]["allowed"]) == (Json(false)));
        // The session still says allowed: so does the switch.
        QVERIFY(box->isChecked());
        // Withdrawing the setting hides the switch although the clipboard is still allowed.
        facts["canConfigureControlClipboard"] = false;
        QVERIFY(fake->set("hostFacts", facts));
        QVERIFY(!box->isVisibleTo(p));
    }

    // Minutes are rounded up: 61 s gives 2, and 60 s as well as 1 s give 1, so a running grant
    // never reads 0 min left.
    void agentStatusCard_data() {
        QTest::addColumn<bool>("full");
        QTest::addColumn<qint64>("leftMs");
        QTest::addColumn<QString>("pill");
        QTest::newRow("61 s") << true << qint64(61'000) << "Full control: 2 min left";
        QTest::newRow("60 s") << true << qint64(60'000) << "Full control: 1 min left";
        QTest::newRow("1 s") << true << qint64(1'000) << "Full control: 1 min left";
        QTest::newRow("supervised") << false << qint64(0) << "Supervised";
    }
    // The agent's pill, the way back to supervised and secret entry, each straight or through
    // act as the session expects.
    void agentStatusCard() {
        QFETCH(bool, full);
        QFETCH(qint64, leftMs);
        QFETCH(QString, pill);
        Json facts{{"status", "Connected"}, {"codeConfirmed", true}, {"agentFull", full},
                   {"agentFullLeftMs", leftMs},
                   {"agent", {{"agent", "Zorv Helper Agent"}, {"onBehalfOf", "Sami"}}}};
        open(Json{{"host", true}, {"approved", true}, {"localCaptureAttached", true},
                  {"connected", true}, {"ready", true}, {"hostFacts", facts}});
        QWidget* p = page("sharing");
        auto* agentPill = p->findChild<StatusPill*>(QStringLiteral("pillAgent"));
        QVERIFY(agentPill && agentPill->isVisibleTo(p));
        QCOMPARE(agentPill->label()->text(), pill);
        QCOMPARE(plain(textOf(p, "sharingStatusLine")),
                 QStringLiteral("AI agent «Zorv Helper Agent» for «Sami» can see your screen"));
        // The way back is offered only while there is full control to give up.
        QCOMPARE(shown(p, "switchToSupervised"), full);
        QVERIFY(!shown(p, "agentUnconfirmed"));
        if (full) {
            p->findChild<QPushButton*>(QStringLiteral("switchToSupervised"))->click();
            QTRY_COMPARE(fake->callsOf("setAgentMode").size(), std::size_t(1));
        }
        QCOMPARE(textOf(p, "secretEntry"), QStringLiteral("Secret entry"));
        p->findChild<QPushButton*>(QStringLiteral("secretEntry"))->click();
        QCOMPARE(fake->callsOf("setSecretEntry").size(), std::size_t(1));
        QVERIFY((fake->callsOf("setSecretEntry")[0]["on"]) == (Json(true)));
        // Both facts arrive in one change: the button takes its text from the session, and the
        // notice about the unconfirmed mode appears, having been hidden until now.
        facts["secretEntry"] = true;
        facts["agentModeUnconfirmed"] = true;
        QVERIFY(fake->set("hostFacts", facts));
        QCOMPARE(textOf(p, "secretEntry"), QStringLiteral("Secret entry on — tap to finish"));
        QVERIFY(shown(p, "agentUnconfirmed"));
    }

    // The two widths sit on either side of the switch: 899 is the last narrow one and 900 the
    // first wide one.
    void hostPanelPlacement_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("beside");
        QTest::newRow("899") << 899 << false;
        QTest::newRow("900") << 900 << true;
    }
    // From 900 wide the chat and files panel stands beside the column, 340 wide; below it
    // closes the column, 380 high.
    void hostPanelPlacement() {
        QFETCH(int, width);
        QFETCH(bool, beside);
        open(Json{{"host", true}, {"approved", true}, {"localCaptureAttached", true},
                  {"connected", true}, {"hostFacts", {{"status", "Connected"}}}});
        QWidget* p = page("sharing");
        // The limit applies to the page, which can be narrower than the view. Adding the
        // difference makes the page, not the window, come out at the wanted width.
        view->resize(width + (view->width() - p->width()), 900);
        QTRY_COMPARE(p->width(), width);
        auto* panel = p->findChild<QWidget*>(QStringLiteral("hostCollaboration"));
        QVERIFY(panel && panel->isVisibleTo(p));
        QWidget* column = p->findChild<QWidget*>(QStringLiteral("hostColumn"));
        // Tells the layouts apart by parentage: stacked, the panel is inside the column; beside
        // it, it is not.
        QCOMPARE(column->isAncestorOf(panel), !beside);
        if (beside) {
            QCOMPARE(panel->width(), 340);
        } else {
            QCOMPARE(panel->height(), 380);
        }
    }

    // A shared folder stops at the first press, with no chooser; otherwise the chooser asks,
    // and cancelling it shares nothing.
    void shareFolder() {
        // Starts with a folder already shared, so the first press has something to stop.
        Json facts{{"status", "Connected"}, {"codeConfirmed", true}, {"sharedFolder", true}};
        open(Json{{"host", true}, {"approved", true}, {"localCaptureAttached", true},
                  {"connected", true}, {"ready", true}, {"hostFacts", facts}});
        QWidget* p = page("sharing");
        auto* tool = p->findChild<QPushButton*>(QStringLiteral("shareFolder"));
        QCOMPARE(tool->text(), QStringLiteral("Stop folder sharing"));
        tool->click();
        QTRY_COMPARE(fake->callsOf("publishFolder").size(), std::size_t(1));
        // A null path is how the view asks to stop sharing.
        QVERIFY(fake->callsOf("publishFolder")[0]["path"].is_null());
        facts["sharedFolder"] = false;
        QVERIFY(fake->set("hostFacts", facts));
        // The button is disabled while its request runs, and a press before it is free again would
        // be lost.
        QTRY_VERIFY(tool->isEnabled());
        QCOMPARE(tool->text(), QStringLiteral("Share folder"));
        tool->click();
        QFileDialog* chooser = nullptr;
        // The assignment sits inside the condition so that the search is repeated on every try
        // until the dialog exists and is visible.
        QTRY_VERIFY((chooser = view->findChild<QFileDialog*>(QStringLiteral("shareFolderChooser"))) &&
                    chooser->isVisible());
        QCOMPARE(chooser->windowTitle(), QStringLiteral("Choose a folder to share with this helper"));
        chooser->reject();
        clock->advance(100);  // the dialog's answer is picked up on the screen's clock
        QTRY_VERIFY(tool->isEnabled());
        // Still only the call that stopped the sharing; cancelling added none.
        QCOMPARE(fake->callsOf("publishFolder").size(), std::size_t(1));

        // The test seam answers the chooser with its folder, and no dialog opens.
        QTemporaryDir folder;
        qputenv("ZORV_TEST_FOLDER", folder.path().toLocal8Bit());
        // Clears the variable even when a check below returns early, or later tests would get this
        // folder instead of a dialog.
        auto unset = qScopeGuard([] { qunsetenv("ZORV_TEST_FOLDER"); });
        tool->click();
        QTRY_COMPARE(fake->callsOf("publishFolder").size(), std::size_t(2));
        QVERIFY(fake->callsOf("publishFolder")[1]["path"] == Json(folder.path().toStdString()));
        // Asks for visibility and not for absence, as the dialog cancelled earlier may still be a
        // child of the view.
        for (auto* chooser : view->findChildren<QFileDialog*>(QStringLiteral("shareFolderChooser")))
            QVERIFY(!chooser->isVisible());
    }

    // A host's view-only preview: the header and two lines, the second changing at the end.
    void hostPreview() {
        // The preview flag picks this page for a host without any approval in the session.
        open(Json{{"host", true}, {"preview", true}});
        QCOMPARE(view->currentPage(), QStringLiteral("hostPreview"));
        QWidget* p = page("hostPreview");
        QCOMPARE(textOf(p, "previewTitle"), QStringLiteral("Live screen preview · View only"));
        QCOMPARE(textOf(p, "previewLine"),
                 QStringLiteral("An approved workspace member is viewing your screen."));
        QVERIFY(fake->set("terminal", true));
        // An ended preview stays on its own page, unlike an ordinary session, which moves to the
        // end summary once terminal.
        QCOMPARE(view->currentPage(), QStringLiteral("hostPreview"));
        QCOMPARE(textOf(p, "previewLine"), QStringLiteral("Screen preview ended."));
    }

    // Arabic: the codes stay left to right with Latin digits.
    void arabic() {
        open(Json{{"edgeFacts", {{"code", "123456789"}, {"codeExpires", kWall + 545'000}}}}, true);
        QWidget* p = page("viewerWaiting");
        // Only the end of the label is compared, because the words before it are translated while
        // the time keeps its Latin digits and its order.
        QVERIFY(textOf(p, "codeExpiry").endsWith(QStringLiteral("9:05")));
        QCOMPARE(textOf(p, "shareHeading"), QStringLiteral("شارك هذا الرمز"));
    }
};

// Widgets, the clipboard and accessibility need a full QApplication, which this macro creates
// before the tests run.
QTEST_MAIN(TestSessionEdges)
#include "tst_session_edges.moc"
