// The host's pages of the session screen over the scripted session: what the status card, the
// request cards and the tools show for a state, what each button asks of the session, and that
// a second press while the first runs asks nothing more.
#include "app/open_session_view.h"
#include "app/clock.h"
#include "app/tool_panel.h"
#include "app/session_files_view.h"
#include "app/session_host.h"
#include "app/session_model.h"
#include "app/session_view.h"
#include "tests/session_view/page_lookup.h"
#include "common/injected_input.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWindow>

using namespace zorv;
using zorv::test::shown;
using zorv::test::textOf;
using Json = nlohmann::ordered_json;

namespace {

// Builds the state of a host whose session is approved, attached, connected and ready, with the
// given facts laid over a default set. Only keys inside hostFacts can be changed through the
// argument; a test that needs another session key, such as connected or hostDelayMs, sets it on
// the returned object before open().
Json sharing(Json facts) {
    Json base{{"peerName", "Sami"},        {"status", "Connected"}, {"securityCode", "123 456"},
              {"captureControllable", true}, {"hasVerification", true}};
    // Each given key replaces the default or is added to it. A null is stored as a null, not
    // removed: sharing({"securityCode": null}) still has the key, without a code, while an empty
    // object leaves the defaults as they are.
    for (const auto& [key, value] : facts.items()) {
        base[key] = value;
    }
    return Json{{"host", true},
                {"approved", true},
                {"localCaptureAttached", true},
                {"connected", true},
                {"ready", true},
                {"hostFacts", base}};
}

// Searches the whole subtree by object name and returns null when the name is absent or belongs to
// something other than a QPushButton. Most callers use the result directly, so the button must
// exist in the state under test.
QPushButton* buttonOf(QWidget* page, const char* name) {
    return page->findChild<QPushButton*>(QString::fromLatin1(name));
}

// Dialogs are windows of their own, so they are looked up among the application's top-level
// widgets and not below the view. Hidden ones are passed over, which lets a dialog that was closed
// but not yet deleted count as gone.
QDialog* openDialog(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String(name) && w->isVisible()) {
            return qobject_cast<QDialog*>(w);
        }
    }
    return nullptr;
}

// Matches on the visible text, so the caller must use the wording of the language the view is in.
// Returns null when no button reads exactly that.
QPushButton* dialogButton(QDialog* dialog, const QString& text) {
    for (auto* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

}  // namespace

// Each test puts a state into the scripted session, opens the view on it, presses buttons, and
// then reads two things: what the page shows and which calls the session recorded. A slot whose
// name ends in _data supplies the rows for the slot of the same name, and Qt Test runs that slot
// once per row.
class TestSessionHost : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeSessionModel> fake;
    // Declared after the session so that it is destroyed first: the view is handed a plain pointer
    // to the session, which this fixture owns.
    std::unique_ptr<SessionView> view;

    // Looked up on each use, and valid only after open() has made the view.
    QWidget* page() const { return view->page(QStringLiteral("sharing")); }

    // Common start of nearly every test. The session gets its whole state before the view is made,
    // so the first thing shown already reflects it; later changes go through fake->set() or
    // fake->apply().
    void open(const Json& session) {
        fake = std::make_unique<FakeSessionModel>();
        QVERIFY(fake->apply(session));
        SessionViewInputs inputs;
        inputs.session = fake.get();
        view = std::unique_ptr<SessionView>(makeOpenSessionScreen(inputs).view);
        // A fixed size keeps the layout the same from run to run, for the tests that compare
        // positions or click at a point.
        view->resize(800, 900);
        view->show();
    }

private Q_SLOTS:
    // Qt Test calls this after every test function and every data row, also when one failed, so no
    // view or recorded call carries over. The view goes before the session it points to.
    void cleanup() {
        view.reset();
        fake.reset();
    }

    // The values streamed into a row must follow the order and the types of these columns. The
    // facts are JSON text laid over the defaults of sharing(); connected stands apart because it
    // is a key of the session and not one of the host facts.
    void statusCard_data() {
        QTest::addColumn<QString>("facts");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("statusLine");
        QTest::addColumn<bool>("comparison");
        // Read only where comparison is true; in the other rows the value is a filler.
        QTest::addColumn<bool>("matchesEnabled");
        QTest::addColumn<QString>("controlButton");  // empty: absent
        // Read only where controlButton is not empty.
        QTest::addColumn<bool>("controlEnabled");
        QTest::addColumn<bool>("identityPill");

        // Before the codes are compared nothing of the screen has left this computer.
        QTest::newRow("code to compare") << R"({})" << true << "Connected"
                                         << true << true << "Allow control" << true << true;
        QTest::newRow("no verification")
            << R"({"hasVerification":false})" << true << "\u2068Sami\u2069 can see your screen"
            << false << false << "Allow control" << true << true;
        // A null name is replaced by general words, and these carry no isolates.
        QTest::newRow("no peer name")
            << R"({"peerName":null,"codeConfirmed":true})" << true
            << "the other person can see your screen" << false << false << "Allow control" << true
            << true;
        // Only the control button is disabled by the lost connection. The comparison stays usable
        // because ready is still true; comparisonFollowsTheCode covers the case where ready is
        // false.
        QTest::newRow("not connected") << R"({"status":"Connecting"})" << false << "Connecting"
                                       << true << true << "Allow control" << false << true;
        QTest::newRow("code confirmed")
            << R"({"codeConfirmed":true})" << true << "\u2068Sami\u2069 can see your screen" << false
            << false << "Allow control" << true << true;
        // While a control request is open both the comparison and the control button leave the
        // status card, and the status line stays at "Connected" because the code is not confirmed
        // yet.
        QTest::newRow("request pending: the card carries it")
            << R"({"controlRequested":true})" << true << "Connected"
            << false << false << "" << false << true;
        QTest::newRow("control on") << R"({"control":true,"codeConfirmed":true})" << true
                                    << "\u2068Sami\u2069 can see your screen" << false << false
                                    << "Stop control" << true << true;
        // A display that cannot be controlled leaves the button in place but disabled, unlike a
        // pending request, which removes it.
        QTest::newRow("display not controllable")
            << R"({"captureControllable":false,"codeConfirmed":true})" << true
            << "\u2068Sami\u2069 can see your screen" << false << false << "Allow control" << false
            << true;
        // The one row where the identity pill is absent; the switching chip goes with it.
        QTest::newRow("unattended") << R"({"unattended":true,"codeConfirmed":true})" << true
                                    << "\u2068Sami\u2069 can see your screen" << false << false
                                    << "Allow control" << true << false;
    }

    // Opens the session once per row and checks the card from top to bottom. What a row marks as
    // absent is only checked for absence, since its text and enabled state mean nothing then.
    void statusCard() {
        QFETCH(QString, facts);
        QFETCH(bool, connected);
        QFETCH(QString, statusLine);
        QFETCH(bool, comparison);
        QFETCH(bool, matchesEnabled);
        QFETCH(QString, controlButton);
        QFETCH(bool, controlEnabled);
        QFETCH(bool, identityPill);
        Json session = sharing(Json::parse(facts.toStdString()));
        // Set beside hostFacts, after the merge, because sharing() always starts out connected.
        session["connected"] = connected;
        open(session);
        QCOMPARE(view->currentPage(), QStringLiteral("sharing"));
        QCOMPARE(textOf(page(), "sharingStatusLine"), statusLine);
        QCOMPARE(shown(page(), "itMatches"), comparison);
        QCOMPARE(shown(page(), "privacyNotice"), comparison);
        // The button is touched only when it is meant to be there.
        if (comparison) {
            QCOMPARE(buttonOf(page(), "itMatches")->isEnabled(), matchesEnabled);
        }
        QCOMPARE(shown(page(), "controlButton"), !controlButton.isEmpty());
        if (!controlButton.isEmpty()) {
            QCOMPARE(textOf(page(), "controlButton"), controlButton);
            QCOMPARE(buttonOf(page(), "controlButton")->isEnabled(), controlEnabled);
        }
        QCOMPARE(shown(page(), "pillIdentity"), identityPill);
        // Shares the identityPill column: in these rows the chip and the pill come and go
        // together.
        QCOMPARE(shown(page(), "letThemSwitch"), identityPill);
        // Looks for the key in the row's text and not at its value. That works because each row
        // naming codeConfirmed sets it to true; a row with false would need a column of its own.
        const bool confirmed = facts.contains(QStringLiteral("codeConfirmed"));
        QCOMPARE(shown(page(), "pillMatched"), confirmed);
        QCOMPARE(shown(page(), "securityCodeLine"), confirmed);
    }

    // The code not derived yet: only the privacy notice; derived while the channel is closed:
    // "It matches" shown disabled.
    void comparisonFollowsTheCode() {
        // A null code stands for one that is not derived yet, with hasVerification still true from
        // the defaults.
        Json session = sharing(Json{{"securityCode", nullptr}});
        open(session);
        QVERIFY(shown(page(), "privacyNotice"));
        QVERIFY(!shown(page(), "itMatches"));
        // A copy of the whole set is edited and sent back, so the other facts stay as they were
        // when the code arrives.
        Json facts = session["hostFacts"];
        facts["securityCode"] = "123 456";
        // The channel closes before the code arrives, so the button must be disabled from the
        // moment it appears.
        fake->set("ready", false);
        fake->set("hostFacts", facts);
        QVERIFY(shown(page(), "itMatches"));
        QVERIFY(!buttonOf(page(), "itMatches")->isEnabled());
    }

    // A second press while the first still runs asks nothing more.
    void secondPressDoesNothing() {
        Json session = sharing(Json::object());
        // The session takes 300 ms to answer, which leaves the first press running when the second
        // click comes right after it.
        session["hostDelayMs"] = 300;
        open(session);
        QPushButton* matches = buttonOf(page(), "itMatches");
        matches->click();
        matches->click();
        QTRY_COMPARE(fake->callsOf("confirmSharePeer").size(), std::size_t(1));
        // Longer than the 300 ms delay, so a second request queued behind the first would have
        // been recorded by now.
        QTest::qWait(400);
        QCOMPARE(fake->callsOf("confirmSharePeer").size(), std::size_t(1));
        // The block lasts only as long as the request: once it is answered the button takes
        // presses again.
        QVERIFY(matches->isEnabled());
    }

    // One button serves both directions. Without control it offers it; once the facts say control
    // is on, the same button turns it off.
    void allowControlOffersAndStopTurnsOff() {
        open(sharing(Json{{"codeConfirmed", true}}));
        buttonOf(page(), "controlButton")->click();
        // Compared without waiting, so the offer has to be recorded within the click itself.
        QCOMPARE(fake->callsOf("offerControl").size(), std::size_t(1));
        // Builds a full state only to take its hostFacts, which spares repeating the defaults
        // here.
        Json facts = sharing(Json{{"codeConfirmed", true}, {"control", true}})["hostFacts"];
        fake->set("hostFacts", facts);
        buttonOf(page(), "controlButton")->click();
        QTRY_COMPARE(fake->callsOf("setControl").size(), std::size_t(1));
        // Stopping is a setControl call with enabled false, not a withdrawal of the earlier offer.
        QVERIFY(fake->callsOf("setControl")[0]["enabled"] == Json(false));
    }

    // Three stages of the security code while a control request is open. Allowing doubles as
    // confirming the code, so its text changes once the code was confirmed earlier, and it is
    // disabled while there is no code to compare.
    void controlRequestCard_data() {
        QTest::addColumn<QString>("facts");
        QTest::addColumn<QString>("allowText");
        QTest::addColumn<bool>("allowEnabled");
        QTest::addColumn<bool>("preparing");
        QTest::addColumn<bool>("different");
        QTest::newRow("code shown") << R"({})" << "Same code, allow" << true << false << true;
        // The only row where Allow is disabled: the preparing line stands in for the code, and
        // there is no way yet to say that the codes differ.
        QTest::newRow("code being derived")
            << R"({"securityCode":null})" << "Same code, allow" << false << true << false;
        QTest::newRow("already confirmed")
            << R"({"codeConfirmed":true})" << "Allow control" << true << false << false;
    }

    void controlRequestCard() {
        QFETCH(QString, facts);
        QFETCH(QString, allowText);
        QFETCH(bool, allowEnabled);
        QFETCH(bool, preparing);
        QFETCH(bool, different);
        Json f = Json::parse(facts.toStdString());
        // Added here for every row, so the rows name only what sets them apart.
        f["controlRequested"] = true;
        open(sharing(f));
        QVERIFY(shown(page(), "controlRequestCard"));
        QCOMPARE(textOf(page(), "controlRequestTitle"),
                 QStringLiteral("\u2068Sami\u2069 is asking to control your device"));
        QCOMPARE(textOf(page(), "controlAllow"), allowText);
        QCOMPARE(buttonOf(page(), "controlAllow")->isEnabled(), allowEnabled);
        QCOMPARE(shown(page(), "preparingCheck"), preparing);
        QCOMPARE(shown(page(), "codesDifferent"), different);
        // The row without a code ends with the checks above, since its button cannot be pressed.
        if (allowEnabled) {
            buttonOf(page(), "controlAllow")->click();
            QTRY_COMPARE(fake->callsOf("answerControlRequest").size(), std::size_t(1));
            QVERIFY(fake->callsOf("answerControlRequest")[0]["allow"] == Json(true));
        }
    }

    void displayRequestCardAnswers() {
        // The null name also covers the title's general wording, which starts with a capital here
        // because it opens the sentence.
        open(sharing(Json{{"displayRequested", true}, {"peerName", nullptr}}));
        QVERIFY(shown(page(), "displayRequestCard"));
        QCOMPARE(textOf(page(), "displayRequestTitle"),
                 QStringLiteral("The other person is asking to see your other screens"));
        buttonOf(page(), "displayNotNow")->click();
        QTRY_COMPARE(fake->callsOf("answerDisplayRequest").size(), std::size_t(1));
        // "Not now" is an answer of its own: the session is told false and is not left waiting.
        QVERIFY(fake->callsOf("answerDisplayRequest")[0]["allow"] == Json(false));
    }

    // The chip shows the session's state: a cancelled confirmation leaves it unselected and
    // asks nothing; "Allow" allows switching.
    void switchingChipAsksFirst_data() {
        QTest::addColumn<bool>("allow");
        QTest::newRow("cancel") << false;
        QTest::newRow("allow") << true;
    }
    void switchingChipAsksFirst() {
        QFETCH(bool, allow);
        open(sharing(Json{{"codeConfirmed", true}}));
        QPushButton* chip = buttonOf(page(), "letThemSwitch");
        chip->click();
        QDialog* dialog = nullptr;
        // The assignment sits inside the polled condition so that the dialog found by the last
        // poll is kept for the lines below. The inner parentheses mark it as intended.
        QTRY_VERIFY((dialog = openDialog("confirmDisplaySharing")));
        // Pressing the chip must not select it while the question is still open.
        QVERIFY(!chip->isChecked());
        dialogButton(dialog, allow ? QStringLiteral("Allow") : QStringLiteral("Cancel"))->click();
        // For "cancel" the expected count is 0, which a polling compare accepts at once. The pause
        // gives an unwanted call time to be recorded first.
        QTest::qWait(50);
        QTRY_VERIFY(!openDialog("confirmDisplaySharing"));
        QTRY_COMPARE(fake->callsOf("allowDisplaySwitching").size(), std::size_t(allow ? 1 : 0));
        // Holds after "Allow" too: sending the call does not select the chip by itself.
        QVERIFY(!chip->isChecked());
    }

    // One screen shares at once; several open the picker, whose tile shares that one with the
    // "Include sound" choice.
    // The quality tool shows the preset in force and chooses through the option picker: the
    // requested preset is the one marked, a choice goes to the session, dismissing sends none.
    void qualityToolPicksAnOption() {
        // Auto is the preset asked for, while effectiveQuality, a key of the session and not of
        // the host facts, is the one in force. The tool joins the two as "Automatic · Balanced".
        Json session = sharing({{"qualityPreset", "Auto"}});
        session["effectiveQuality"] = "Balanced";
        open(session);
        QPushButton* tool = buttonOf(page(), "videoQuality");
        QVERIFY(tool);
        QCOMPARE(tool->text(), QStringLiteral("Automatic · Balanced"));
        // Looks the picker up afresh on each call, because the test opens it twice and a closed
        // route may still be among the window's children. Unlike the dialogs found by
        // openDialog(), it lives inside the view's window.
        const auto picker = [this]() -> DialogRoute* {
            for (auto* r : view->window()->findChildren<DialogRoute*>()) {
                if (!r->isClosed() && r->isVisible()) {
                    return r;
                }
            }
            return nullptr;
        };
        tool->click();
        QTRY_VERIFY(picker());
        QList<QAbstractButton*> options;
        // The options are named by position, option-0 to option-3, and the checks below rely on
        // that order.
        for (int i = 0; i < 4; ++i) {
            options << picker()->findChild<QAbstractButton*>(QStringLiteral("option-%1").arg(i));
            QVERIFY(options.back());
        }
        QCOMPARE(options[0]->accessibleName(), QStringLiteral("Automatic"));
        QCOMPARE(options[1]->accessibleName(), QStringLiteral("High detail"));
        QCOMPARE(options[3]->accessibleName(), QStringLiteral("Data saver"));
        // The mark follows the requested preset, Auto, although Balanced is in force.
        QVERIFY(options[0]->isChecked());
        QVERIFY(!options[3]->isChecked());
        // A second press while the picker is open opens nothing more.
        tool->click();
        QTest::mouseClick(options[3], Qt::LeftButton);
        // Choosing closes the picker by itself. Had the extra press opened a second one, the
        // lookup would still find it and this would time out.
        QTRY_VERIFY(!picker());
        QTRY_COMPARE(fake->callsOf("setQuality").size(), std::size_t(1));
        QVERIFY(fake->callsOf("setQuality")[0]["preset"] == "Data saver");
        // Dismissed: nothing is asked.
        QTRY_VERIFY(tool->isEnabled());
        tool->click();
        QTRY_VERIFY(picker());
        // An empty QVariant is how the route is closed without a choice.
        picker()->close(QVariant());
        QTRY_VERIFY(!picker());
        // Time for an unwanted call to show up; the count below must still be the 1 left from
        // "Data saver".
        QTest::qWait(50);
        QCOMPARE(fake->callsOf("setQuality").size(), std::size_t(1));
        // A preset other than Auto reads alone.
        Json facts = session["hostFacts"];
        facts["qualityPreset"] = "High detail";
        // Only hostFacts is passed, built from the test's own copy of the state. The label must
        // then read the preset alone, without "Automatic".
        QVERIFY(fake->apply(Json{{"hostFacts", facts}}));
        QTRY_COMPARE(tool->text(), QStringLiteral("High detail"));
    }

    // The pick is an index into screens and at the same time the source that must be shared, so in
    // these rows a screen's id is its position.
    void screenChoice_data() {
        QTest::addColumn<QStringList>("screens");
        QTest::addColumn<int>("pick");  // -1: cancel
        QTest::newRow("one screen") << QStringList{QStringLiteral("Main")} << 0;
        QTest::newRow("two screens, the second")
            << QStringList{QStringLiteral("Main"), QStringLiteral("Side")} << 1;
        QTest::newRow("no screen: only Cancel") << QStringList{} << -1;
    }
    void screenChoice() {
        QFETCH(QStringList, screens);
        QFETCH(int, pick);
        // Made as an array from the start: a default Json is null, and the row without screens has
        // to send an empty list.
        Json names = Json::array();
        for (const QString& s : screens) {
            names.push_back(s.toStdString());
        }
        // Approved, but with nothing captured yet, is the state that leads to the choice of a
        // screen and not to the sharing page.
        open(Json{{"host", true}, {"approved", true}, {"hostScreens", names}});
        QCOMPARE(view->currentPage(), QStringLiteral("screenChoice"));
        QWidget* choice = view->page(QStringLiteral("screenChoice"));
        // One click turns the sound on, so it must start out off for the audio check at the end to
        // hold.
        choice->findChild<QAbstractButton*>(QStringLiteral("includeSound"))->click();
        choice->findChild<QPushButton*>(QStringLiteral("shareMyScreen"))->click();
        // Any count other than one opens the picker, zero included, where it has no tiles and only
        // Cancel is left.
        if (screens.size() != 1) {
            QDialog* dialog = nullptr;
            QTRY_VERIFY((dialog = openDialog("chooseScreenDialog")));
            const auto tiles = dialog->findChildren<QToolButton*>(QStringLiteral("screenTile"));
            QCOMPARE(tiles.size(), screens.size());
            if (pick < 0) {
                dialogButton(dialog, QStringLiteral("Cancel"))->click();
            } else {
                // Relies on the tiles being found in the order of the list: tile 1 is "Side" and
                // must share source "1".
                tiles[pick]->click();
            }
        }
        if (pick < 0) {
            // No call is expected, so a count taken at once would prove nothing; the pause lets a
            // late one arrive.
            QTest::qWait(100);
            QCOMPARE(fake->callsOf("share").size(), std::size_t(0));
            return;
        }
        QTRY_COMPARE(fake->callsOf("share").size(), std::size_t(1));
        const Json call = fake->callsOf("share")[0];
        // The id is sent as text, so the index 1 is compared as the string "1".
        QVERIFY(call["sourceId"] == Json(std::to_string(pick)));
        QVERIFY(call["audio"] == Json(true));
    }

    // The countdown runs from 60 with "Decline" focused; Allow stops it for good and is sent
    // once, and only "Decline", without a count, stays.
    void consentCountsDownUntilAllowed() {
        // The identity line below the heading is made of the workspace and the mail domain, each
        // isolated on its own so that neither can reorder the other.
        open(Json{{"host", true},
                  {"consentPending", true},
                  {"hostFacts",
                   {{"technicianName", "Sami Technician"},
                    {"technicianWorkspace", "Zorv Demo"},
                    {"technicianEmailDomain", "zorv.test"}}}});
        QCOMPARE(view->currentPage(), QStringLiteral("consent"));
        QWidget* consent = view->page(QStringLiteral("consent"));
        QCOMPARE(textOf(consent, "consentHeading"),
                 QStringLiteral("\u2068Sami Technician\u2069 wants to see your screen"));
        QCOMPARE(textOf(consent, "helperIdentity"),
                 QStringLiteral("\u2068Zorv Demo\u2069 · \u2068zorv.test\u2069"));
        QPushButton* decline = buttonOf(consent, "consentDecline");
        QCOMPARE(decline->text(), QStringLiteral("Decline (60)"));
        // Runs on real time, unlike the two tests with a manual clock. Two ticks are awaited to
        // show that the count really moves, and 3.5 s leaves room for a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(decline->text(), QStringLiteral("Decline (58)"), 3'500);
        QPushButton* allow = buttonOf(consent, "consentAllow");
        allow->click();
        // Disabled within the click, so a second press cannot send a second answer.
        QVERIFY(!allow->isEnabled());
        QCOMPARE(decline->text(), QStringLiteral("Decline"));
        // More than one tick long: a countdown still running would have put a number back on
        // "Decline".
        QTest::qWait(1'200);
        QCOMPARE(decline->text(), QStringLiteral("Decline"));
        const auto answers = fake->callsOf("respondConsent");
        QCOMPARE(answers.size(), std::size_t(1));
        QVERIFY(answers[0]["allow"] == Json(true));
    }

    // The heading names the technician, and nobody at all when the session has no name.
    void consentHeadingNamesTheTechnician_data() {
        QTest::addColumn<bool>("arabic");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("heading");
        // The expected texts are compared in full, so the rows without a name also prove that no
        // empty isolates or leading space stay behind.
        QTest::newRow("named") << false << "Sami" << "\u2068Sami\u2069 wants to see your screen";
        QTest::newRow("no name") << false << "" << "wants to see your screen";
        QTest::newRow("no name, arabic") << true << "" << "يريد رؤية شاشتك";
    }
    // Makes the view itself and does not use open(), because the language has to be in the inputs
    // before the view is built.
    void consentHeadingNamesTheTechnician() {
        QFETCH(bool, arabic);
        QFETCH(QString, name);
        QFETCH(QString, heading);
        fake = std::make_unique<FakeSessionModel>();
        QVERIFY(fake->apply(Json{{"host", true},
                                 {"consentPending", true},
                                 {"hostFacts", {{"technicianName", name.toStdString()}}}}));
        SessionViewInputs inputs;
        inputs.session = fake.get();
        inputs.arabic = arabic;
        view = std::make_unique<SessionView>(inputs);
        view->resize(800, 900);
        view->show();
        QCOMPARE(view->currentPage(), QStringLiteral("consent"));
        auto* label = view->page(QStringLiteral("consent"))->findChild<QLabel*>("consentHeading");
        QVERIFY(label);
        QCOMPARE(label->text(), heading);
    }

    // The screen list is asked for when "Share my screen" is pressed; a list that fails shows
    // its error and starts nothing.
    void screenListThatFailsShowsItsError() {
        open(Json{{"host", true},
                  {"approved", true},
                  {"hostScreens", {"Main", "Side"}},
                  {"hostScreensFailure", "The screens could not be listed."}});
        QCOMPARE(view->currentPage(), QStringLiteral("screenChoice"));
        QWidget* choice = view->page(QStringLiteral("screenChoice"));
        auto* share = choice->findChild<QPushButton*>(QStringLiteral("shareMyScreen"));
        // Sends real mouse events at the button's centre and does not call click(), so the press
        // takes the path a user's press takes.
        QTest::mouseClick(share, Qt::LeftButton, {}, share->rect().center());
        QTRY_COMPARE(view->notices()->currentText(), QStringLiteral("The screens could not be listed."));
        // The failed list must leave neither a picker nor a share behind.
        QVERIFY(!openDialog("chooseScreenDialog"));
        QVERIFY(fake->callsOf("share").empty());
        // Once it lists again, the same press offers the screens.
        fake->set("hostScreensFailure", nullptr);
        // The button is disabled while a press is being handled, and a click sent before it is
        // enabled again would be lost.
        QTRY_VERIFY(share->isEnabled());
        QTest::mouseClick(share, Qt::LeftButton, {}, share->rect().center());
        QTRY_VERIFY(openDialog("chooseScreenDialog"));
    }

    // A screen list that arrives after the screen went away starts nothing.
    void screenListAfterTheScreenWentAway() {
        // A single screen is shared without a picker, so a late list acted on by mistake would
        // show up as a share call. The 200 ms delay leaves time to hide the view before the list
        // arrives.
        open(Json{{"host", true}, {"approved", true}, {"hostScreens", {"Main"}}, {"hostDelayMs", 200}});
        QWidget* choice = view->page(QStringLiteral("screenChoice"));
        auto* share = choice->findChild<QPushButton*>(QStringLiteral("shareMyScreen"));
        QTest::mouseClick(share, Qt::LeftButton, {}, share->rect().center());
        // Shows that the request is still on its way when the view is hidden on the next line.
        QVERIFY(!share->isEnabled());
        view->hide();
        // The press is over once the button takes presses again.
        QTRY_VERIFY(share->isEnabled());
        QVERIFY(fake->callsOf("share").empty());
    }

    // Unanswered, the consent declines by itself once, at 60 s on the app's clock, and no later
    // tick answers again.
    void unansweredConsentDeclinesOnceAtSixtySeconds() {
        ManualClock clock;
        // Installed before open() so that the countdown starts on the manual clock; from here on
        // time moves only through advance().
        ClockOverride installed(clock);
        open(Json{{"host", true}, {"consentPending", true}, {"hostFacts", Json::object()}});
        QPushButton* decline = buttonOf(view->page(QStringLiteral("consent")), "consentDecline");
        QCOMPARE(decline->text(), QStringLiteral("Decline (60)"));
        // 59 s gone of 60 leaves "Decline (1)" and no answer yet. The label is read without
        // waiting, so the ticks must run inside advance().
        clock.advance(59'000);
        QCOMPARE(decline->text(), QStringLiteral("Decline (1)"));
        QVERIFY(fake->callsOf("respondConsent").empty());
        // Reaches exactly 60 000 ms, the moment at which the refusal has to be sent.
        clock.advance(1'000);
        const auto answers = fake->callsOf("respondConsent");
        QCOMPARE(answers.size(), std::size_t(1));
        QVERIFY(answers[0]["allow"] == Json(false));
        clock.advance(10'000);
        QCOMPARE(fake->callsOf("respondConsent").size(), std::size_t(1));
        // The clock is a local of this test and cleanup() runs only after it is gone, so the view
        // that counts on it has to be destroyed here.
        view.reset();
    }

    // The minute runs on the clock whatever the window does: minimised (its pages hidden) and
    // restored, or still minimised at the end, it declines once at 60 s from the first show.
    void consentCountdownOutlivesAMinimise_data() {
        QTest::addColumn<int>("hiddenAtMs");
        QTest::addColumn<int>("restoredAtMs");  // -1: still minimised at the end
        QTest::newRow("restored") << 20'000 << 33'000;
        QTest::newRow("still minimised") << 5'000 << -1;
        QTest::newRow("restored in the last second") << 58'500 << 59'400;
    }
    void consentCountdownOutlivesAMinimise() {
        QFETCH(int, hiddenAtMs);
        QFETCH(int, restoredAtMs);
        ManualClock clock;
        ClockOverride installed(clock);
        open(Json{{"host", true}, {"consentPending", true}, {"hostFacts", Json::object()}});
        // The window has to be really on screen first, or minimising it would not be the change
        // this test is about.
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QPushButton* decline = buttonOf(view->page(QStringLiteral("consent")), "consentDecline");
        QCOMPARE(decline->text(), QStringLiteral("Decline (60)"));
        clock.advance(hiddenAtMs);
        view->showMinimized();
        // Hides the window as well, so its pages are hidden whether or not the platform minimises
        // it.
        view->hide();
        if (restoredAtMs >= 0) {
            clock.advance(restoredAtMs - hiddenAtMs);
            view->showNormal();
            // Whole seconds left, rounded up as the label does. Restored at 33 000 ms it is 27 999
            // / 1 000 = 27; restored at 59 400 ms it is 1 599 / 1 000 = 1, so the last second
            // never reads 0.
            const int left = (60'000 - restoredAtMs + 999) / 1'000;
            QCOMPARE(decline->text(), QStringLiteral("Decline (%1)").arg(left));
            QVERIFY(fake->callsOf("respondConsent").empty());
            // Brings the total to exactly 60 000 ms: 33 000 + 27 000 in the first row. The branch
            // below does the same from the moment of hiding, 5 000 + 55 000.
            clock.advance(60'000 - restoredAtMs);
        } else {
            clock.advance(60'000 - hiddenAtMs);
        }
        const auto answers = fake->callsOf("respondConsent");
        QCOMPARE(answers.size(), std::size_t(1));
        QVERIFY(answers[0]["allow"] == Json(false));
        view->showNormal();
        // Longer than a whole countdown, so one started again by the second show would have run
        // out and answered a second time.
        clock.advance(70'000);
        QCOMPARE(fake->callsOf("respondConsent").size(), std::size_t(1));
        view.reset();
    }

    // The remote viewer's presses come through this computer's input synthesis, which notes
    // each one. Landing on one of the host's own controls that grants the viewer something,
    // they do nothing; the host's own presses do, and refusing stays open to both.
    void injectedPressesGrantNothing_data() {
        QTest::addColumn<QString>("session");
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("injected");
        QTest::addColumn<bool>("byKey");
        QTest::addColumn<QString>("op");
        QTest::addColumn<bool>("done");
        const QString consent = R"({"host":true,"consentPending":true,"hostFacts":{}})";
        // The local name hides the function of the same name, hence the leading :: here and below.
        const QString sharing = QString::fromStdString(
            ::sharing(Json{{"codeConfirmed", true}}).dump());
        Json calling = ::sharing(Json{{"codeConfirmed", true}});
        // The call tool needs these two keys beside the host facts: a call must be possible and
        // none under way.
        calling["canCall"] = true;
        calling["callPhase"] = "idle";
        const QString call = QString::fromStdString(calling.dump());
        QTest::newRow("remote click on Allow") << consent << "consentAllow" << true << false
                                               << "respondConsent" << false;
        QTest::newRow("remote Space on Allow") << consent << "consentAllow" << true << true
                                               << "respondConsent" << false;
        QTest::newRow("host's click on Allow") << consent << "consentAllow" << false << false
                                               << "respondConsent" << true;
        // Refusing grants nothing, so a remote press is let through here.
        QTest::newRow("remote click on Decline") << consent << "consentDecline" << true << false
                                                 << "respondConsent" << true;
        QTest::newRow("remote click on Allow control")
            << sharing << "controlButton" << true << false << "offerControl" << false;
        QTest::newRow("host's Space on Allow control")
            << sharing << "controlButton" << false << true << "offerControl" << true;
        QTest::newRow("remote Space on Start a voice call")
            << call << "startCall" << true << true << "startCall" << false;
    }
    void injectedPressesGrantNothing() {
        QFETCH(QString, session);
        QFETCH(QString, control);
        QFETCH(bool, injected);
        QFETCH(bool, byKey);
        QFETCH(QString, op);
        QFETCH(bool, done);
        // Cleared first as well as last: a row that fails returns before the final clear, and its
        // notes could otherwise be matched with this row's presses.
        zorv::injected::clear();
        open(Json::parse(session.toStdString()));
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // Searched from the view and not from one page, since the rows use controls of the consent
        // page and of the sharing page.
        QPushButton* target = view->findChild<QPushButton*>(control);
        // A button that is hidden or disabled would ignore the press anyway, and the rows
        // expecting no call would pass for the wrong reason.
        QVERIFY(target && target->isVisible() && target->isEnabled());
        const QPoint centre = target->rect().center();
        if (byKey) {
            target->setFocus();
            // Keys go to the widget with the focus, so the press waits until the button really has
            // it.
            QTRY_VERIFY(target->hasFocus());
            if (injected) {
                // The notes come before the event, in the order real synthesis gives: first
                // recorded, then delivered. A key has no position, so the coordinates stay 0.
                zorv::injected::record(zorv::injected::Kind::keyDown, 0, 0, 0);
                zorv::injected::record(zorv::injected::Kind::keyUp, 0, 0, 0);
            }
            QTest::keyClick(target, Qt::Key_Space);
        } else {
            if (injected) {
                // The notes are in physical pixels while Qt maps in logical ones, so the point is
                // scaled by the window's ratio: at 1.5 a global point of (100, 40) is noted as
                // (150, 60).
                const QPointF at = QPointF(target->mapToGlobal(centre)) *
                                   target->window()->windowHandle()->devicePixelRatio();
                const int x = int(at.x()), y = int(at.y());
                zorv::injected::record(zorv::injected::Kind::pointerDown, x, y, 0);
                zorv::injected::record(zorv::injected::Kind::pointerUp, x, y, 0);
            }
            // Pressed at the same centre that was noted above, since a click is matched with its
            // note by position.
            QTest::mouseClick(target, Qt::LeftButton, {}, centre);
        }
        // Lets events already posted run before the calls are counted.
        QTest::qWait(0);
        QCOMPARE(!fake->callsOf(op.toStdString()).empty(), done);
        zorv::injected::clear();
    }

    // Exactly three lines; the link keeps only scheme, host and port, and the code stays one
    // parameter whatever it holds.
    void invitationTexts_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("link");
        QTest::newRow("plain") << "http://127.0.0.1:8080" << "123456789"
                               << "http://127.0.0.1:8080/?join=123456789";
        // The port stays because it is part of the address to reach; the path, the query and the
        // fragment are dropped.
        QTest::newRow("path and query dropped")
            << "https://zorv.test:8443/api/x?y=1#f" << "123456789"
            << "https://zorv.test:8443/?join=123456789";
        // The characters &, = and # would end the value or start another parameter, so they are
        // percent-encoded as %26, %3D and %23.
        QTest::newRow("hostile code") << "http://127.0.0.1:8080" << "1&admin=1#x"
                                      << "http://127.0.0.1:8080/?join=1%26admin%3D1%23x";
    }
    void invitationTexts() {
        QFETCH(QString, base);
        QFETCH(QString, code);
        QFETCH(QString, link);
        // The server line repeats the base as given, path included; only the link is cut down to
        // scheme, host and port.
        QCOMPARE(invitationText(code.toStdString(), "482913", base.toStdString()),
                 QStringLiteral("Zorv session: ") + code + QStringLiteral("\nPasscode: 482913\nServer: ") +
                     base);
        QCOMPARE(joinLink(base.toStdString(), code.toStdString()), link);
    }

    // An unverified requester waits three seconds for Approve; a new request under the same
    // name starts again.
    void joinRequestWaitsForUnverified() {
        // The serial tells one request from the next, as the name may be the same. Without
        // requesterVerified the requester counts as unverified.
        Json facts{{"code", "123456789"}, {"passcode", "482913"}, {"serverBase", "http://127.0.0.1:1"},
                   {"requesterName", "Probe"}, {"requestSerial", 1}};
        open(Json{{"host", true}, {"hostFacts", facts}, {"hostDelayMs", 300}});
        QCOMPARE(view->currentPage(), QStringLiteral("invitation"));
        QWidget* invite = view->page(QStringLiteral("invitation"));
        QCOMPARE(textOf(invite, "requestLine"), QStringLiteral("\u2068Probe\u2069 would like to connect."));
        QPushButton* approve = buttonOf(invite, "requestApprove");
        QCOMPARE(approve->text(), QStringLiteral("Approve (3)"));
        QVERIFY(!approve->isEnabled());
        QVERIFY(shown(invite, "unverifiedNotice"));
        // Real time again: the three seconds must pass, and 4.5 s leaves room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(approve->isEnabled(), 4'500);
        QCOMPARE(approve->text(), QStringLiteral("Approve"));
        // Only the serial changes, so the new wait cannot come from a different name.
        facts["requestSerial"] = 2;
        fake->set("hostFacts", facts);
        QCOMPARE(approve->text(), QStringLiteral("Approve (3)"));
        // A verified requester can be approved at once: the new serial starts no wait, and the
        // line with workspace and domain appears.
        facts["requestSerial"] = 3;
        facts["requesterVerified"] = true;
        facts["requesterWorkspace"] = "Zorv Demo";
        facts["requesterEmailDomain"] = "zorv.test";
        fake->set("hostFacts", facts);
        QVERIFY(approve->isEnabled());
        QCOMPARE(textOf(invite, "requesterWhere"),
                 QStringLiteral("\u2068Zorv Demo\u2069 · \u2068zorv.test\u2069"));
        approve->click();
        // Falls within the session's 300 ms delay, while the first approval is still running, and
        // must not be sent.
        approve->click();
        QTRY_COMPARE(fake->callsOf("approve").size(), std::size_t(1));
        QTest::qWait(400);  // the approval's 300 ms run out before the screen goes
    }

    // The recording tool follows the session: "Record" asks at once, "Waiting for consent"
    // waits for the answer, "Stop recording" stops; absent while a finished recording waits.
    void recordingTool_data() {
        // An empty text stands for a tool that is absent. The op is read only in the rows where
        // the tool is enabled.
        QTest::addColumn<QString>("facts");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("op");
        QTest::newRow("idle") << "{}" << "Record" << true << "requestRecording";
        QTest::newRow("asked") << R"({"recordingRequestPending":true})" << "Waiting for consent"
                               << false << "";
        QTest::newRow("recording") << R"({"recording":true})" << "Stop recording" << true
                                   << "stopRecording";
        QTest::newRow("waits") << R"({"recordingWaits":true})" << "" << false << "";
    }
    void recordingTool() {
        QFETCH(QString, facts);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        QFETCH(QString, op);
        open(sharing(Json::parse(facts.toStdString())));
        QCOMPARE(shown(page(), "hostRecording"), !text.isEmpty());
        if (text.isEmpty()) {
            return;
        }
        QPushButton* tool = buttonOf(page(), "hostRecording");
        QCOMPARE(tool->text(), text);
        QCOMPARE(tool->isEnabled(), enabled);
        QCOMPARE(textOf(page(), "changeScreen"), QStringLiteral("Change screen"));
        // The quotes are part of the search, so only the key "recording" itself matches and not
        // recordingRequestPending or recordingWaits. The screen can therefore be changed while
        // consent is awaited but not during a recording.
        QCOMPARE(buttonOf(page(), "changeScreen")->isEnabled(), !facts.contains("\"recording\""));
        if (!enabled) {
            return;
        }
        tool->click();
        QTRY_COMPARE(fake->callsOf(op.toStdString()).size(), std::size_t(1));
        // Counts both calls together, so the tool is also shown not to have sent the other one.
        QCOMPARE(fake->callsOf("requestRecording").size() + fake->callsOf("stopRecording").size(),
                 std::size_t(1));
    }

    // Incoming offers stand above the status card, one pane each in the session's order;
    // declining one asks the session and takes its pane away.
    void fileOffersAboveTheStatusCard() {
        Json session = sharing(Json::object());
        session["peerName"] = "Sami";
        // Of the four transfers only in-1 and in-2 are open offers: out-1 goes the other way and
        // in-3 is already being received. That makes the two panes expected below.
        session["transfers"] = Json::array(
            {Json{{"id", "in-1"}, {"name", "report.pdf"}, {"size", 2048}, {"incoming", true}},
             Json{{"id", "out-1"}, {"name", "mine.txt"}, {"size", 10}, {"incoming", false}},
             Json{{"id", "in-2"}, {"name", "photo.png"}, {"size", 4096}, {"incoming", true}},
             Json{{"id", "in-3"}, {"name", "done.txt"}, {"size", 1}, {"incoming", true},
                  {"state", "receiving"}}});
        open(session);
        QWidget* offers = page()->findChild<QWidget*>(QStringLiteral("hostFileOffers"));
        QVERIFY(offers && offers->isVisibleTo(page()));
        QList<QWidget*> panes;
        for (QWidget* pane : offers->findChildren<QWidget*>(QStringLiteral("hostFileOffer"))) {
            panes.append(pane);
        }
        QCOMPARE(panes.size(), 2);
        // Sorted by height on the page, because the order in which children are found need not be
        // the order in which they are laid out.
        std::sort(panes.begin(), panes.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        QWidget* status = page()->findChild<QWidget*>(QStringLiteral("sharingStatusCard"));
        QVERIFY(status);
        // The two widgets may have different parents, so both edges are mapped to the page before
        // they are compared: the bottom of the offers must not lie below the top of the card.
        QVERIFY(offers->mapTo(page(), QPoint(0, offers->height())).y() <=
                status->mapTo(page(), QPoint(0, 0)).y());
        auto title = [](QWidget* pane) {
            return pane->findChild<QLabel*>(QStringLiteral("fileOfferTitle"))->text();
        };
        QCOMPARE(title(panes[0]), QStringLiteral("\u2068Sami\u2069 wants to send you a file"));
        QVERIFY(panes[0]->findChild<FileOfferBody*>()->accessibleDescription().contains(
            QStringLiteral("report.pdf")));
        QVERIFY(panes[1]->findChild<FileOfferBody*>()->accessibleDescription().contains(
            QStringLiteral("photo.png")));
        panes[0]->findChild<QPushButton*>(QStringLiteral("declineOffer"))->click();
        QCOMPARE(fake->callsOf("cancelFile").size(), std::size_t(1));
        // The call names the offer by its id, which ties the pressed pane to the right transfer.
        QVERIFY(fake->callsOf("cancelFile")[0]["id"] == Json("in-1"));
        // Polled, since a pane may be removed only after the event loop has run.
        QTRY_COMPARE(offers->findChildren<QWidget*>(QStringLiteral("hostFileOffer")).size(), 1);
        fake->set("transfers", Json::array());
        // With no offers left the container itself is hidden and takes no room above the card.
        QTRY_VERIFY(!offers->isVisibleTo(page()));
    }

    void arabicTexts() {
        // No control request is open, because one would take the comparison, and with it the "It
        // matches" text checked below, off the page.
        open(sharing(Json{{"controlRequested", false}, {"displayRequested", true}}));
        // Pictures are written only when the variable is set; the checks below run either way.
        const QString shots = qEnvironmentVariable("ZORV_SCREENSHOT_DIR");
        if (!shots.isEmpty()) {
            QTest::qWait(200);
            view->grab().save(shots + QStringLiteral("/host-sharing-en.png"));
        }
        // Switches the language on a view already shown, so existing texts must change without the
        // page being opened again.
        view->setArabic(true);
        if (!shots.isEmpty()) {
            QTest::qWait(200);
            view->grab().save(shots + QStringLiteral("/host-sharing-ar.png"));
        }
        QCOMPARE(textOf(page(), "itMatches"), QStringLiteral("الرمز مطابق"));
        // The code keeps its left-to-right order on the mirrored Arabic page, so that both people
        // read the groups in the same sequence.
        QCOMPARE(page()->findChild<QWidget*>(QStringLiteral("securityCodeBig"))->layoutDirection(),
                 Qt::LeftToRight);
    }
};

// Supplies main() with the application object that widgets need. The .moc file included after it
// holds the generated code for the Q_OBJECT class defined in this source file; without it the test
// would not link.
QTEST_MAIN(TestSessionHost)
#include "tst_session_host.moc"
