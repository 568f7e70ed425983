// The session screen's status layer, toolbar, pickers and connection details in a real window
// over the scripted session, on the manual clock.
#include "app/open_session_view.h"
#include "app/session_tools_view.h"
#include "app/async.h"
#include "app/clock.h"
#include "app/session_model.h"
#include "app/session_keyboard_view.h"
#include "app/session_notices.h"
#include "app/session_quick_menu.h"
#include "app/session_stage.h"
#include "app/session_toolbar.h"
#include "app/session_view.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QAccessible>
#include <QScopeGuard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QCheckBox>
#include <QLayout>
#include <QStyle>
#include <QTest>
#include <QTimer>

using namespace zorv;
using Json = nlohmann::ordered_json;

namespace {

// A frame of one flat colour. The fill is needed because QImage leaves new pixels uninitialised.
// 640 × 360 is also the video size the diagnostics in this document report.
QImage picture() {
    QImage image(640, 360, QImage::Format_RGB32);
    image.fill(QColor(90, 120, 170));
    return image;
}

// Removes the first-strong, left-to-right and closing isolate marks, so labels that hold a peer
// name or a code can be compared with ordinary text.
QString plain(QString s) {
    return s.remove(QChar(0x2068)).remove(QChar(0x2069)).remove(QChar(0x2066));
}

// A screen over a viewer session with its picture, shown in a window of its own.
struct Screen {
    // The session state is complete before the view is built, so the first layout already shows
    // it. A caller's keys replace the base ones one by one at the top level; a nested object is
    // replaced as a whole. The callbacks capture this, so a Screen must stay where it was
    // constructed.
    explicit Screen(Json session, bool arabic = false, QSize size = QSize(1280, 800)) {
        setDesktopAnimationsForTests(false);
        fake.setFrame(picture());
        Json base{{"peerName", "Test Customer"},
                  {"connected", true},
                  {"ready", true},
                  {"connectedAt", wallNowMs()}};
        base.update(session);
        fake.apply(base);
        SessionViewInputs in;
        in.session = &fake;
        in.arabic = arabic;
        // Records the close and then stays busy for 1000 ms of the manual clock. That gives
        // endButtonOnEveryTerminalStatus a closing phase it can hold open and end exactly with
        // advance(1000).
        in.onClose = [this]() -> QCoro::Task<void> {
            fake.record({{"op", "close"}});
            const std::int64_t wait = 1000;
            co_await async::sleep(wait);
        };
        in.setAppFullscreen = [this](bool on) {
            fake.record({{"op", "setAppFullscreen"}, {"on", on}});
        };
        // The factory hands back a plain pointer, and ownership is taken here. The view has no
        // parent widget, so this unique_ptr is what deletes it.
        view = std::unique_ptr<SessionView>(makeOpenSessionScreen(in).view);
        view->resize(size);
        view->show();
        // Widgets report themselves as visible and get their final geometry once the window is
        // shown, and the checks rely on both.
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    }
    // Drops the animation override, including one a slot switched on in between, so the next
    // Screen or slot doesn't inherit it. This runs before the members below are destroyed.
    ~Screen() { setDesktopAnimationsForTests(std::nullopt); }

    template <typename T = QWidget>
    T* shown(const QString& name) const {
        for (T* w : view->findChildren<T*>(name)) {
            if (w->isVisible()) {
                return w;
            }
        }
        return nullptr;
    }
    // A dialog that was closed can still exist as a child for a while, so closed and hidden ones
    // are skipped. A null result is how the slots tell that no dialog is open.
    DialogRoute* route() const {
        for (auto* r : view->findChildren<DialogRoute*>()) {
            if (!r->isClosed() && r->isVisible()) {
                return r;
            }
        }
        return nullptr;
    }
    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse: the clock exists before the override that refers to it, and the view goes first,
    // while the session and the clock it uses are still alive.
    ManualClock clock;
    ClockOverride use{clock};
    FakeSessionModel fake;
    std::unique_ptr<SessionView> view;
};

}  // namespace

// Each slot builds a Screen with a session state, acts on it through clicks, view state calls or
// new session data, and then looks at widgets and at the calls the fake session recorded. Timed
// behaviour is driven by s.clock.advance, so 4 seconds cost no waiting and can be tested to the
// millisecond. Work that finishes through the event loop, such as dialogs and tools, is awaited
// with the QTRY macros.
class TestSessionToolbarView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void toolbarHidesAndComesBack();
    void toolbarStaysWhileTheQuickMenuIsOpen();
    void connectionDetailsFromTheQuickMenu();
    void quickMenuScrollsInAShortWindow();
    void phoneKeyboardSheetWithoutTextInput();
    void geometry_data();
    void geometry();
    void requestControlThenDenied();
    void endButtonOnEveryTerminalStatus_data();
    void endButtonOnEveryTerminalStatus();
    void noticesInOrder();
    void liveNoticesAreSaidOnce();
    void qualityPickerSendsTheSamePresetAgain();
    void displayPickerDropsAnAnswerAfterNewDisplays();
    void connectionDetailsAndReport();
    void failedQueryOpensNoDialog();
    void dialogsCloseWhenTheSessionEnds_data();
    void clipboardDialogShowsEveryEntryWhole_data();
    void clipboardDialogShowsEveryEntryWhole();
    void dialogsCloseWhenTheSessionEnds();
    void failedSaveLeavesNoFile();
    void failedSaveSaysSoInEitherLanguage_data();
    void failedSaveSaysSoInEitherLanguage();
    void stageIsNamedInTheSessionLanguage();
    void discardRecordingAsksFirst();
    void fullScreenTellsTheShell();
    void textScaleCaps_data();
    void textScaleCaps();
    void gripFadesClearOfEdgeGestures();
    void keyMenuTabAsksWhereTheFocusWent();
    void screenshots();
};

void TestSessionToolbarView::toolbarHidesAndComesBack() {
    Screen s(Json{{"canSendInput", false}});
    SessionToolbar* bar = s.view->toolbar();
    QVERIFY(bar->isVisible());
    QCOMPARE(plain(bar->findChild<QLabel*>("connectionPeer")->text()), "Test Customer");
    // The two steps pin the limit exactly: still there at 3999 ms, gone at 4000.
    s.clock.advance(3999);
    QVERIFY(bar->isVisible());
    s.clock.advance(1);
    QVERIFY(!bar->isVisible());
    // Hidden: "Request control" floats at the bottom.
    ControlButton* floating = s.view->floatingControl();
    QVERIFY(floating->isVisible());
    QCOMPARE(floating->text(), "Request control");
    // It floats over the picture: the remote screen stays where it was.
    const QRectF frame = s.view->stage()->project().frame();
    // The band the toolbar shows in brings it back; a pointer below it does not.
    const int band = SessionToolbar::heightFor(s.view->stage()->height());
    QTest::mouseMove(s.view->stage(), QPoint(600, band + 8));
    // A check that nothing happens needs real time for the mouse event to arrive. Without the wait
    // it would pass before the move was handled.
    QTest::qWait(50);
    QVERIFY(!bar->isVisible());
    QTest::mouseMove(s.view->stage(), QPoint(600, band - 12));
    QTRY_VERIFY(bar->isVisible());
    QVERIFY(!floating->isVisible());
    // The comparison with the frame saved while the bar was hidden shows that the toolbar coming
    // back doesn't move or scale the remote picture.
    QCOMPARE(s.view->stage()->project().frame(), frame);
    QVERIFY(bar->geometry().intersects(s.view->stage()->geometry()));
    // Pinned it stays; unpinned it hides 4 s later.
    QTest::mouseClick(s.shown<QAbstractButton>("toolbar-pin"), Qt::LeftButton);
    QVERIFY(s.view->state()->toolbarPinned);
    QCOMPARE(s.shown<QAbstractButton>("toolbar-pin")->toolTip(), "Let the toolbar hide");
    // Five times the hiding delay, so a timer still running from before the pin would have shown
    // itself.
    s.clock.advance(20000);
    QVERIFY(bar->isVisible());
    QTest::mouseClick(s.shown<QAbstractButton>("toolbar-pin"), Qt::LeftButton);
    s.clock.advance(4000);
    QVERIFY(!bar->isVisible());
}

void TestSessionToolbarView::toolbarStaysWhileTheQuickMenuIsOpen() {
    Screen s(Json::object());
    SessionViewState* st = s.view->state();
    st->quickMenu->_openQuickMenu(SessionMenuEdge::top);
    QVERIFY(st->quickMenu->quickMenuOpen());
    // Two full periods: the first lets the hiding timer run out under the open menu, and the
    // second catches a bar that merely survived once.
    s.clock.advance(4000);
    s.clock.advance(4000);
    QVERIFY(st->toolbarVisible);
    st->quickMenu->close();
    QTRY_VERIFY(!st->quickMenu->quickMenuOpen());
    // The delay starts anew when the menu closes. The 8 seconds spent with it open don't count, so
    // the bar gets its full 4000 ms again.
    s.clock.advance(3999);
    QVERIFY(st->toolbarVisible);
    s.clock.advance(1);
    QVERIFY(!st->toolbarVisible);
}

void TestSessionToolbarView::connectionDetailsFromTheQuickMenu() {
    Screen s(Json::object());
    SessionViewState* st = s.view->state();
    s.shown<QAbstractButton>("toolbar-more")->click();
    QTRY_VERIFY(st->quickMenu->quickMenuOpen());
    // Searches from the window, not the view, and accepts the text or the tooltip, since some
    // buttons show just an icon. It searches afresh on each call because the menu's rows change
    // when the full list opens.
    const auto button = [&](const QString& text) -> QAbstractButton* {
        for (auto* b : s.view->window()->findChildren<QAbstractButton*>()) {
            if (b->isVisible() && (b->text() == text || b->toolTip() == text)) {
                return b;
            }
        }
        return nullptr;
    };
    QTRY_VERIFY(button("All session tools"));
    button("All session tools")->click();
    QTRY_VERIFY(button("Connection details"));
    // As a live session does: changes keep arriving while the menu fades.
    setDesktopAnimationsForTests(true);
    QTimer ticks;
    // A change every 20 ms makes the view refresh repeatedly while the menu is closing. The chosen
    // tool has to survive that and still open its dialog. The timer is declared after s, so it
    // stops before the session its handler uses is destroyed.
    QObject::connect(&ticks, &QTimer::timeout, &s.fake, [&] { Q_EMIT s.fake.changed(); });
    ticks.start(20);
    button("Connection details")->click();
    QTRY_VERIFY(!st->quickMenu->quickMenuOpen());
    QTRY_VERIFY(s.route());
    QVERIFY(s.route()->findChild<QLabel*>("line-1"));
}

// The full list in a window too short for it: the card stops 8 from the window's edges and its
// rows scroll, so the last one can still be reached and used.
void TestSessionToolbarView::quickMenuScrollsInAShortWindow() {
    Screen s(Json::object(), false, QSize(900, 360));
    SessionViewState* st = s.view->state();
    s.shown<QAbstractButton>("toolbar-more")->click();
    QTRY_VERIFY(st->quickMenu->quickMenuOpen());
    auto* card = s.view->window()->findChild<SessionQuickMenu*>("quick-menu");
    QVERIFY(card);
    auto* all = card->findChild<QAbstractButton*>("quick-menu-all");
    QVERIFY(all && all->isVisible());
    all->click();
    auto* scroll = card->findChild<QScrollArea*>("quick-menu-scroll");
    QVERIFY(scroll);
    // 360 high less 8 above and 8 below leaves 344. It is awaited because the card gets its new
    // height after the click that opens the full list.
    QTRY_COMPARE(card->height(), 360 - 16);
    QVERIFY(card->geometry().top() >= 8);
    // A range above zero proves that the rows really are taller than the card, without which the
    // scrolling below would show nothing.
    QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
    auto* last = card->findChild<QAbstractButton*>("quick-menu-auto-keyboard");
    QVERIFY(last && last->isVisible());
    scroll->ensureWidgetVisible(last);
    // The row's centre is mapped into the viewport's coordinates, because a click lands there.
    // Being inside the scroll area's content is not enough, as the row could still be clipped.
    QTRY_VERIFY(scroll->viewport()->rect().contains(
        last->mapTo(scroll->viewport(), last->rect().center())));
    QTest::mouseClick(last, Qt::LeftButton);
    QTRY_VERIFY(!st->quickMenu->quickMenuOpen());
}

// On a phone, a host that takes keys but no text gets the special keys in a sheet; a key goes
// out from it, and the keyboard's own "Hide keyboard" closes the sheet and ends the operation.
void TestSessionToolbarView::phoneKeyboardSheetWithoutTextInput() {
    Screen s(Json{{"canSendInput", true}, {"canSendText", false}, {"peerPlatform", "windows"}},
             false, QSize(420, 800));
    SessionViewState* st = s.view->state();
    QVERIFY(st->_phone());
    bool done = false;
    // The coroutine takes its pointers as parameters and captures nothing. Parameters are copied
    // into the coroutine frame, while captures would live in the temporary lambda, which is gone
    // after the first suspension. `done` is a local of this slot, which is why the end of the
    // operation is awaited below.
    async::spawn(
        [](SessionViewState* st, bool* done) -> QCoro::Task<void> {
            co_await st->openKeyboard();
            *done = true;
        }(st, &done),
        "test keyboard");
    QWidget* sheet = nullptr;
    // The assignment sits inside the macro so that the lookup is repeated until the sheet has
    // appeared.
    QTRY_VERIFY((sheet = s.shown("keyboardSheet")));
    QVERIFY(!st->composerOpen);
    auto* keyboard = sheet->findChild<SessionKeyboard*>();
    QVERIFY(keyboard);
    const auto firstKey = [keyboard]() -> QAbstractButton* {
        for (auto* b : keyboard->findChildren<QAbstractButton*>()) {
            if (b->isVisible() && b->isEnabled() && b->objectName().startsWith("key-"))
                return b;
        }
        return nullptr;
    };
    QTRY_VERIFY(firstKey());
    QAbstractButton* key = firstKey();
    s.fake.clearCalls();
    QTest::mouseClick(key, Qt::LeftButton);
    // Cleared just before the click, the record holds what this key caused. A key may go out as a
    // chord or as a plain message, and either counts.
    QVERIFY(!s.fake.callsOf("sendKeyChord").empty() || !s.fake.callsOf("send").empty());
    auto* hide = keyboard->findChild<QAbstractButton*>("hide-keyboard");
    QVERIFY(hide && hide->isVisible());
    QCOMPARE(hide->toolTip(), QStringLiteral("Hide keyboard"));
    QTest::mouseClick(hide, Qt::LeftButton);
    // Closing the sheet has to resume the suspended openKeyboard call. A sheet that vanished
    // without that would leave the operation pending for good.
    QTRY_VERIFY(done);
    QTRY_VERIFY(!s.shown("keyboardSheet"));
}

void TestSessionToolbarView::geometry_data() {
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("bar");
    QTest::newRow("800 high") << 800 << 58;
    // In a low window the bar shrinks from 58 to 44, leaving more of the picture free.
    QTest::newRow("150 high") << 150 << 44;
}

void TestSessionToolbarView::geometry() {
    QFETCH(int, height);
    QFETCH(int, bar);
    Screen s(Json::object(), false, QSize(1280, height));
    QCOMPARE(s.view->toolbar()->height(), bar);
    // Floating over the picture, it takes nothing of the stage.
    QCOMPARE(int(s.view->stage()->topInset), 0);
    // With the side panel open the bar stops 348 from the end side.
    s.view->state()->sidePanelOpen = true;
    // Setting the field alone tells nobody, so the rebuild signal is emitted by hand to have the
    // view lay itself out again.
    Q_EMIT s.view->state()->rebuild();
    // QRect::right() is the last pixel inside the rectangle, hence the extra 1: a bar of 1280 -
    // 348 = 932 starting at 0 ends at 931.
    QCOMPARE(s.view->toolbar()->geometry().right(), 1280 - 348 - 1);
}

void TestSessionToolbarView::requestControlThenDenied() {
    Screen s(Json{{"canSendInput", false}});
    auto* control = s.shown<ControlButton>("control-button");
    QVERIFY(control && control->isEnabled());
    QCOMPARE(control->text(), "Request control");
    QTest::mouseClick(control, Qt::LeftButton);
    QCOMPARE(s.fake.callsOf("requestControl").size(), std::size_t(1));
    QCOMPARE(control->text(), "Waiting for approval…");
    QVERIFY(!control->isEnabled());
    // Plays the host's answer: the request is no longer pending and was refused. Both keys are
    // needed, since the click above set the pending one.
    s.fake.apply(Json{{"controlRequestPending", false}, {"controlRequestDenied", true}});
    QWidget* denied = s.view->stageNotices()->entry("controlDenied");
    QVERIFY(denied->isVisible());
    QCOMPARE(plain(denied->findChild<QLabel*>("message")->text()),
             "Test Customer did not allow control.");
    QTest::mouseClick(denied->findChild<QAbstractButton*>("dismiss"), Qt::LeftButton);
    // Dismissing clears the flag in the session and not just the card, so the next refresh doesn't
    // bring the notice back.
    QVERIFY(!s.fake.controlRequestDenied());
    QVERIFY(!denied->isVisible());
    // With control on: "Control paused" while input cannot flow; nothing once it flows, and
    // copy and paste in the bar.
    s.fake.apply(Json{{"control", true}});
    // canSendInput is still false from the start, so control is granted but nothing can be sent
    // yet.
    QCOMPARE(s.shown<ControlButton>("control-button")->text(), "Control paused");
    s.fake.apply(Json{{"canSendInput", true}, {"canStartCopy", true}});
    QVERIFY(!s.shown<ControlButton>("control-button"));
    QVERIFY(s.shown<QAbstractButton>("toolbar-copy"));
    QVERIFY(s.shown<QAbstractButton>("toolbar-paste"));
    // A host that cannot be controlled: "View only" and the time.
    s.fake.apply(Json{{"canSendInput", false},
                      {"peerNotControllable", true},
                      {"connectedAt", wallNowMs() - 12'000}});
    // The session is made to look 12 seconds old by moving its start back, which gives 00:12
    // without advancing the clock.
    QCOMPARE(s.shown<ControlButton>("control-button")->text(), "View only · 00:12");
}

void TestSessionToolbarView::endButtonOnEveryTerminalStatus_data() {
    QTest::addColumn<QString>("status");
    for (const char* st : {"Ended", "Denied", "Expired", "Interrupted"}) {
        QTest::newRow(st) << st;
    }
}

void TestSessionToolbarView::endButtonOnEveryTerminalStatus() {
    QFETCH(QString, status);
    Screen s(Json{{"terminal", true}, {"status", status.toStdString()}});
    QCOMPARE(s.view->currentPage(), "endSummary");
    SessionEndButton* end = s.view->sessionHeader()->endButton();
    QCOMPARE(end->text(), "Close");
    QTest::mouseClick(end, Qt::LeftButton);
    // The button is disabled while the close is running, which lasts until the clock has moved
    // 1000 ms. The second click falls into that phase and must not start another close; the single
    // recorded call below proves it.
    QVERIFY(!end->isEnabled());
    QTest::mouseClick(end, Qt::LeftButton);
    s.clock.advance(1000);
    QCOMPARE(s.fake.callsOf("close").size(), std::size_t(1));
    QVERIFY(end->isEnabled());
}

void TestSessionToolbarView::noticesInOrder() {
    Screen s(Json{{"reconnecting", true},
                  {"reconnectTimeLeftMs", 61'200},
                  {"inputIssue", "locked"},
                  {"connected", false},
                  {"securityCode", "123 456"},
                  {"controlRequestPending", true},
                  {"lastError", "Something failed."},
                  {"peerRecording", true}});
    StageNotices* n = s.view->stageNotices();
    // The kinds come in display order and not in the order of the keys above. The locked input has
    // no entry of its own here, because it shares "link" with the reconnect card.
    QCOMPARE(n->shownKinds(), QStringList({"securityCode", "error", "link", "recording"}));
    // The reconnect card replaces the input card.
    QWidget* link = n->entry("link");
    QCOMPARE(link->objectName(), "notice-reconnect");
    QVERIFY(link->findChild<QLabel*>("message")->text().contains("keep trying for 1:02."));
    QLabel* code = n->entry("securityCode")->findChild<QLabel*>("code");
    QCOMPARE(code->text(), "123 456");
    // The code has to read from left to right in a right-to-left layout too, or its two groups of
    // digits would swap places.
    QCOMPARE(code->layoutDirection(), Qt::LeftToRight);
    s.fake.apply(Json{{"reconnecting", false}, {"connected", true}});
    // The same widget is reused under another name. inputIssue has been "locked" from the start
    // and shows now that the reconnect card no longer covers it, so a pointer to the entry stays
    // good across the change.
    QCOMPARE(link->objectName(), "notice-link");
    QCOMPARE(link->findChild<QLabel*>("message")->text(),
             "The remote device is locked. Unlock it on that device.");
    // "Stop recording" asks the host to stop.
    QTest::mouseClick(n->entry("recording")->findChild<QAbstractButton*>("stopRecording"),
                      Qt::LeftButton);
    QVERIFY(s.fake.callsOf("send").back()["message"] == Json({{"type", "record.stop"}}));
    // A locked desktop: the cover, no input card.
    s.fake.apply(Json{{"desktopAvailable", false}});
    QVERIFY(s.view->peerScreenCover()->isVisible());
    QCOMPARE(s.view->peerScreenCover()->title()->text(), "Windows sharing paused");
    QVERIFY(!n->shownKinds().contains("link"));
}

// What assistive technology hears: each live notice once when it appears or its words change,
// never at the refreshes in between (the countdown ticks every second).
void TestSessionToolbarView::liveNoticesAreSaidOnce() {
    // Static because the accessibility hook is a plain function pointer, so the lambda cannot
    // capture. The list outlives a run, hence the clear at the start.
    static std::vector<QString> alerts;
    alerts.clear();
    QAccessible::installUpdateHandler([](QAccessibleEvent* e) {
        if (e->type() == QAccessible::Alert) {
            if (QAccessibleInterface* i = e->accessibleInterface())
                alerts.push_back(i->text(QAccessible::Name));
        }
    });
    // Removes the handler on any way out, including the early return of a failed check.
    auto restore = qScopeGuard([] { QAccessible::installUpdateHandler(nullptr); });
    QVERIFY2(QAccessible::isActive(), "the accessibility bridge is off");
    // Counts exact matches after the isolate marks are removed, so a notice said twice shows up as
    // 2 and one with different words as 0.
    const auto said = [](const QString& text) {
        return std::count_if(alerts.begin(), alerts.end(),
                             [&](const QString& alert) { return plain(alert) == text; });
    };
    const QString reconnecting = QStringLiteral("Reconnecting…");
    // Built after the handler is installed, since the first announcement comes while the screen is
    // being set up.
    Screen s(Json{{"reconnecting", true}, {"reconnectTimeLeftMs", 61'200}, {"connected", false}});
    QCOMPARE(said(reconnecting), 1);
    QWidget* link = s.view->stageNotices()->entry("link");
    auto* spinner = link->findChild<Spinner*>("spinner");
    QVERIFY(spinner && spinner->isVisible());
    // Three ticks of the countdown, shown as 1:01, 1:00 and 0:59 because time is rounded up. The
    // message changes with each of them, but the announced words stay the same, so the count must
    // stay at 1.
    for (int left : {60'200, 59'200, 58'200}) {
        s.fake.apply(Json{{"reconnectTimeLeftMs", left}});
        s.clock.advance(1000);
    }
    QVERIFY(link->findChild<QLabel*>("message")->text().contains("keep trying for 0:59."));
    QCOMPARE(said(reconnecting), 1);

    // Back online: a display notice appears and is said; an unchanged refresh says nothing.
    const QString slow = QStringLiteral("Display change is taking longer than expected.");
    s.fake.apply(Json{{"reconnecting", false}, {"connected", true}, {"displayNotice", slow.toStdString()}});
    QVERIFY(!spinner->isVisible());
    QCOMPARE(said(slow), 1);
    // A change that has nothing to do with the notice. It refreshes the view, and that alone must
    // not repeat the announcement.
    s.fake.apply(Json{{"roundTripMs", 40}});
    QCOMPARE(said(slow), 1);
    // Another text is said; gone and back, it is said again.
    const QString failed = QStringLiteral("The host could not change displays.");
    s.fake.apply(Json{{"displayNotice", failed.toStdString()}});
    QCOMPARE(said(failed), 1);
    // Null takes the notice away. The same words afterwards are a new appearance, so the count
    // rises to 2; remembering just the last text said would get this wrong.
    s.fake.apply(Json{{"displayNotice", nullptr}});
    s.fake.apply(Json{{"displayNotice", failed.toStdString()}});
    QCOMPARE(said(failed), 2);

    // A ringing call, then the reconnect card coming back.
    s.fake.apply(Json{{"callPhase", "ringing"}});
    QCOMPARE(said(QStringLiteral("Test Customer wants to start a voice call. Your microphone "
                                 "stays off unless you answer.")),
             1);
    s.fake.apply(Json{{"reconnecting", true}, {"connected", false}});
    // The first announcement was at the start of this slot. The card went away when the connection
    // came back, so its return is said again.
    QCOMPARE(said(reconnecting), 2);
}

void TestSessionToolbarView::qualityPickerSendsTheSamePresetAgain() {
    Screen s(Json{{"qualityPreset", "Auto"}, {"effectiveQuality", "Balanced"}});
    SessionViewState* st = s.view->state();
    QCOMPARE(s.shown<QAbstractButton>("toolbar-fit")->toolTip(), "Fill screen");
    st->run([st] { return st->chooseQuality(); }, "test");
    QTRY_VERIFY(s.route());
    QAbstractButton* current = s.route()->findChild<QAbstractButton*>("option-0");
    // The option already in effect is picked on purpose. Choosing it must still send the request,
    // so the picker may not treat "same as now" as a cancel.
    QVERIFY(current->isChecked());
    QTest::mouseClick(current, Qt::LeftButton);
    QTRY_VERIFY(!s.route());
    QTRY_COMPARE(s.fake.callsOf("requestQuality").size(), std::size_t(1));
    QVERIFY(s.fake.callsOf("requestQuality")[0]["preset"] == "Auto");
}

void TestSessionToolbarView::displayPickerDropsAnAnswerAfterNewDisplays() {
    Screen s(Json{{"remoteDisplayNames", {"1", "Dell"}}, {"selectedDisplay", 0}});
    SessionViewState* st = s.view->state();
    st->run([st] { return st->chooseDisplay(); }, "test");
    QTRY_VERIFY(s.route());
    QCOMPARE(s.route()->findChild<QAbstractButton*>("option-0")->accessibleName(), "Display 1");
    QCOMPARE(s.route()->findChild<QAbstractButton*>("option-1")->accessibleName(), "Dell");
    // The list changes while the picker is open, so option 1 may now mean another display. The
    // dialog closes as usual, but the answer is dropped rather than sent with an outdated index.
    s.fake.apply(Json{{"remoteDisplayRevision", 1}});
    QTest::mouseClick(s.route()->findChild<QAbstractButton*>("option-1"), Qt::LeftButton);
    QTRY_VERIFY(!s.route());
    QVERIFY(s.fake.callsOf("switchRemoteDisplay").empty());
    // Unchanged displays: the choice goes out.
    st->run([st] { return st->chooseDisplay(); }, "test");
    QTRY_VERIFY(s.route());
    QTest::mouseClick(s.route()->findChild<QAbstractButton*>("option-1"), Qt::LeftButton);
    QTRY_COMPARE(s.fake.callsOf("switchRemoteDisplay").size(), std::size_t(1));
    QVERIFY(s.fake.callsOf("switchRemoteDisplay")[0]["index"] == 1);
}

// Nothing a session dialog offers applies once the session ended: each one open over the
// screen closes with the end, and the end summary is what shows.
void TestSessionToolbarView::dialogsCloseWhenTheSessionEnds_data() {
    QTest::addColumn<QString>("dialog");
    QTest::newRow("clipboard") << "clipboard";
    QTest::newRow("connection details") << "details";
    QTest::newRow("report") << "report";
}

void TestSessionToolbarView::dialogsCloseWhenTheSessionEnds() {
    QFETCH(QString, dialog);
    Screen s(Json{{"securityCode", "123 456"}, {"diagnostics", {{"connected", true}}}});
    SessionViewState* st = s.view->state();
    if (dialog == "clipboard")
        st->run([st] { return st->openClipboard(); }, "test");
    else if (dialog == "details")
        st->run([st] { return st->showDiagnostics(); }, "test");
    else
        st->run([st] { return st->openReport(); }, "test");
    QTRY_VERIFY(s.route());
    // A QPointer turns null when the dialog is deleted. After the end the dialog may be closed but
    // still exist, or already be gone, and the check below accepts both without touching freed
    // memory.
    QPointer<DialogRoute> open = s.route();
    s.fake.set("status", "Ended");
    s.fake.set("terminal", true);
    QTRY_VERIFY(!open || open->isClosed());
    // Looks for any other open dialog as well, not just the one opened above, before the page
    // behind it is checked.
    QVERIFY(!s.route());
    QCOMPARE(s.view->currentPage(), QStringLiteral("endSummary"));
}

// The session clipboard dialog, however many entries the state shows and in a short window:
// no entry is drawn over another, and each switch's label is shown whole inside the dialog.
void TestSessionToolbarView::clipboardDialogShowsEveryEntryWhole_data() {
    QTest::addColumn<QString>("session");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<int>("height");
    // The states are kept as JSON text so that a column can be a plain QString; the slot parses
    // them. This one turns on item, file, copy and paste support plus sync times, and the next one
    // describes the host side.
    const QString technician = QStringLiteral(
        R"({"ready":true,"canOfferClipboardItem":true,"canSendClipboardItem":true,)"
        R"("sharedClipboardFormats":["text/plain","image/png"],"supportsFileClipboard":true,)"
        R"("hasReceived":true,"canStartCopy":true,"canStartPaste":true,)"
        R"("clipboardSync":{"connected":true,"enabled":true,"peerAllows":true,"peerKnown":true,)"
        R"("maySend":true,"maySendItem":true,"lastSentAt":1700000000000,)"
        R"("lastReceivedAt":1700000000000}})");
    const QString customer = QStringLiteral(
        R"({"host":true,"ready":true,"hostFacts":{"canConfigureControlClipboard":true,)"
        R"("offersControlCopy":true},"clipboardSync":{"connected":true,"enabled":true,)"
        R"("peerAllows":true,"peerKnown":true}})");
    QTest::newRow("technician") << technician << false << 800;
    // The same state at 420 high instead of 800, where a layout that squeezes its rows would push
    // them into one another.
    QTest::newRow("technician, short window") << technician << false << 420;
    QTest::newRow("technician, Arabic, short window") << technician << true << 420;
    QTest::newRow("customer") << customer << false << 520;
    QTest::newRow("customer, Arabic") << customer << true << 520;
}

void TestSessionToolbarView::clipboardDialogShowsEveryEntryWhole() {
    QFETCH(QString, session);
    QFETCH(bool, arabic);
    QFETCH(int, height);
    Screen s(Json::parse(session.toStdString()), arabic, QSize(1000, height));
    SessionViewState* st = s.view->state();
    st->run([st] { return st->openClipboard(); }, "test");
    QTRY_VERIFY(s.route());
    auto* tools = s.route()->findChild<ClipboardTools*>();
    QVERIFY(tools);
    QWidget* panel = s.route()->content();
    QTRY_VERIFY(tools->isVisible());
    QApplication::processEvents();
    QList<QWidget*> shown;
    for (int i = 0; i < tools->layout()->count(); ++i) {
        // widget() is null for spacers and nested layouts, and hidden entries keep old geometry,
        // so both are left out before the rectangles are compared.
        QWidget* w = tools->layout()->itemAt(i)->widget();
        if (w && w->isVisible())
            shown << w;
    }
    // Guards the loops below: with fewer entries there would be little or nothing to compare, and
    // the slot would pass without proving anything.
    QVERIFY(shown.size() >= 3);
    for (int i = 0; i < shown.size(); ++i)
        for (int j = i + 1; j < shown.size(); ++j)
            QVERIFY2(!shown[i]->geometry().intersects(shown[j]->geometry()),
                     qPrintable(shown[i]->objectName() + " over " + shown[j]->objectName()));
    for (QCheckBox* box : tools->findChildren<QCheckBox*>()) {
        if (!box->isVisible())
            continue;
        // The box is mapped into the dialog's coordinates, since its own geometry is relative to
        // its direct parent.
        const QRect inPanel(box->mapTo(panel, QPoint(0, 0)), box->size());
        QVERIFY2(panel->rect().contains(inPanel), qPrintable(box->text()));
        const int indicator = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                              box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
        // Works out the room the label needs when wrapped to the width left beside the tick box.
        // The height of 10,000 is simply more than any label takes, so the result is the natural
        // height.
        const QRect needed = box->fontMetrics().boundingRect(
            QRect(0, 0, box->width() - indicator, 10'000), Qt::TextWordWrap, box->text());
        // The width is checked as well because word wrap cannot break a single long word, which
        // would stick out sideways while the height still fits.
        QVERIFY2(needed.height() <= box->height() && needed.width() <= box->width() - indicator,
                 qPrintable(box->text()));
    }
}

void TestSessionToolbarView::connectionDetailsAndReport() {
    QTemporaryDir dir;
    // Sends the save to a temporary folder instead of asking for a place. The variable belongs to
    // the whole process, so it is removed at the end of the slot.
    qputenv("ZORV_TEST_SAVE_DIR", dir.path().toUtf8());
    Screen s(Json{{"securityCode", "123 456"},
                  {"roundTripMs", nullptr},
                  {"diagnostics",
                   {{"candidateTypes", {"host"}},
                    {"videoWidth", 640},
                    {"videoHeight", 360},
                    {"connected", true},
                    {"framesPerSecond", nullptr},
                    {"packetLoss", nullptr},
                    {"availableBitrate", nullptr},
                    {"limitation", nullptr},
                    {"quality", "Auto"},
                    {"effectiveQuality", "High detail"}}}});
    SessionViewState* st = s.view->state();
    st->run([st] { return st->showDiagnostics(); }, "test");
    QTRY_VERIFY(s.route());
    DialogRoute* route = s.route();
    QCOMPARE(route->findChild<QLabel*>("line-1")->text(), "Screen resolution  640 × 360");
    QCOMPARE(route->findChild<QLabel*>("line-2")->text(), "Network round trip  —");
    QCOMPARE(route->findChild<QLabel*>("line-5")->text(), "Direct connection");
    QCOMPARE(route->findChild<QLabel*>("line-6")->text(),
             "The session is view-only. The host can choose to allow control.");
    QCOMPARE(plain(route->findChild<QLabel*>("securityCodeLine")->text()),
             "Security code  123 456");
    // Changed while the dialog is open. The report has to hold the preset at the moment of saving,
    // so "Data saver" and not the "Auto" from the diagnostics.
    s.fake.set("qualityPreset", "Data saver");
    QTest::mouseClick(route->findChild<QAbstractButton*>("saveReport"), Qt::LeftButton);
    const QString path = dir.filePath("zorv-connection.json");
    QTRY_VERIFY(QFile::exists(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const Json report = Json::parse(bytes.toStdString());
    // ordered_json keeps the order of the file when parsing, so this list checks the order of the
    // keys as well as their presence.
    std::vector<std::string> keys;
    for (const auto& [k, v] : report.items()) {
        keys.push_back(k);
    }
    QCOMPARE(keys, (std::vector<std::string>{
                       "candidateTypes", "videoWidth", "videoHeight", "connected",
                       "framesPerSecond", "packetLoss", "availableBitrate", "limitation", "quality",
                       "effectiveQuality", "roundTripMs", "platform", "build"}));
    QVERIFY(report["quality"] == "Data saver");
    QVERIFY(report["platform"] == "linux");
    QVERIFY(report["roundTripMs"].is_null());
    // The report is compact, with no space after a colon. Spaces as such are allowed, since values
    // like "High detail" contain them.
    QVERIFY(!bytes.contains(' ') || !bytes.contains(": "));
    QVERIFY(!bytes.contains("123 456"));
    // The dialog stays open after a save.
    QVERIFY(s.route());
    QTest::mouseClick(route->findChild<QAbstractButton*>("close"), Qt::LeftButton);
    QTRY_VERIFY(!s.route());
    qunsetenv("ZORV_TEST_SAVE_DIR");
}

void TestSessionToolbarView::failedQueryOpensNoDialog() {
    Screen s(Json{{"failures", {{"mediaDiagnostics", "Statistics are unavailable."}}}});
    SessionViewState* st = s.view->state();
    st->run([st] { return st->showDiagnostics(); }, "test");
    // The failure's own words reach the user as a notice. Once it shows, the query is over, so the
    // missing dialog checked next is final and not merely late.
    QTRY_COMPARE(s.view->notices()->currentText(), "Statistics are unavailable.");
    QVERIFY(!s.route());
}

void TestSessionToolbarView::failedSaveLeavesNoFile() {
    QTemporaryDir dir;
    // The folder the save goes to does not exist: the write fails, the notice says so.
    const QString missing = dir.filePath("gone");
    qputenv("ZORV_TEST_SAVE_DIR", missing.toUtf8());
    Screen s(Json{{"recordingBytes", "clip"}});
    QVERIFY(s.view->state()->banners().contains("savedRecording"));
    SessionViewState* st = s.view->state();
    st->run([st] { return st->_saveRecording(); }, "test");
    QTRY_VERIFY(s.view->notices()->currentText().startsWith("Couldn't save the file"));
    // The missing folder must not be created along the way, and the recording must not be
    // discarded: after a failed save the session still holds the only copy this slot knows of.
    QVERIFY(!QFileInfo::exists(missing));
    QVERIFY(s.fake.callsOf("discardRecording").empty());
    // Replacing an existing file: the new bytes, whole.
    QFile old(dir.filePath("zorv-session.mp4"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Longer than the new content on purpose. Writing "clip" over it without truncating would
    // leave the rest of the old text behind, and the comparison below would catch that.
    old.write("an older, longer recording");
    old.close();
    qputenv("ZORV_TEST_SAVE_DIR", dir.path().toUtf8());
    st->run([st] { return st->_saveRecording(); }, "test");
    // The recording is discarded after it has been saved, so this call also marks the moment when
    // the file can be read.
    QTRY_COMPARE(s.fake.callsOf("discardRecording").size(), std::size_t(1));
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("clip"));
    qunsetenv("ZORV_TEST_SAVE_DIR");
}

void TestSessionToolbarView::failedSaveSaysSoInEitherLanguage_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("start");
    // Just the start of the notice is given, because the reason after the colon comes from the
    // failed write and may differ between systems.
    QTest::newRow("recording, Arabic") << "recording" << true << QString::fromUtf8("تعذّر حفظ الملف: ");
    QTest::newRow("report, Arabic") << "report" << true << QString::fromUtf8("تعذّر حفظ الملف: ");
    QTest::newRow("recording, English") << "recording" << false << "Couldn't save the file: ";
    QTest::newRow("report, English") << "report" << false << "Couldn't save the file: ";
}

void TestSessionToolbarView::failedSaveSaysSoInEitherLanguage() {
    QFETCH(QString, what);
    QFETCH(bool, arabic);
    QFETCH(QString, start);
    QTemporaryDir dir;
    // The folder the save goes to does not exist, so the write fails.
    qputenv("ZORV_TEST_SAVE_DIR", dir.filePath("gone").toUtf8());
    // The recording is offered once the session has ended; the report while it runs.
    Screen s(what == u"recording" ? Json{{"recordingBytes", "clip"}, {"terminal", true}}
                                  : Json{{"diagnostics", {{"connected", true}}}},
             arabic);
    SessionViewState* st = s.view->state();
    if (what == u"recording") {
        QPushButton* save = nullptr;
        // Looks for the visible button, since the recording may be offered in more than one place,
        // and waits until the end page has it on show.
        QTRY_VERIFY((save = s.shown<QPushButton>("saveRecording")) != nullptr);
        QCOMPARE(save->text(), arabic ? QString::fromUtf8("حفظ التسجيل") : QStringLiteral("Save recording"));
        QTest::mouseClick(save, Qt::LeftButton);
    } else {
        st->run([st] { return st->showDiagnostics(); }, "test");
        QTRY_VERIFY(s.route());
        QTest::mouseClick(s.route()->findChild<QAbstractButton*>("saveReport"), Qt::LeftButton);
    }
    QTRY_VERIFY2(s.view->notices()->currentText().startsWith(start),
                 qPrintable(s.view->notices()->currentText()));
    QVERIFY(s.fake.callsOf("discardRecording").empty());
    qunsetenv("ZORV_TEST_SAVE_DIR");
}

void TestSessionToolbarView::stageIsNamedInTheSessionLanguage() {
    Screen s(Json{{"videoAttached", true}}, true);
    auto* stage = s.view->findChild<SessionStage*>();
    QVERIFY(stage);
    QCOMPARE(stage->accessibleName(), QString::fromUtf8("الشاشة البعيدة"));
    // The language changes on a living view, and the stage must take its new name without being
    // built again.
    s.view->setArabic(false);
    QCOMPARE(stage->accessibleName(), QStringLiteral("Remote screen"));
}

void TestSessionToolbarView::discardRecordingAsksFirst() {
    Screen s(Json{{"recordingBytes", "clip"}});
    SessionViewState* st = s.view->state();
    st->run([st] { return st->_discardRecording(); }, "test");
    QTRY_VERIFY(s.route());
    // Closing with false answers "no": the tool ends and the recording stays. The same steps with
    // true are the contrast, and there the discard goes out once.
    s.route()->close(false);
    QTRY_VERIFY(!s.route());
    QVERIFY(s.fake.callsOf("discardRecording").empty());
    st->run([st] { return st->_discardRecording(); }, "test");
    QTRY_VERIFY(s.route());
    s.route()->close(true);
    QTRY_COMPARE(s.fake.callsOf("discardRecording").size(), std::size_t(1));
}

void TestSessionToolbarView::fullScreenTellsTheShell() {
    Screen s(Json::object());
    QTest::mouseClick(s.shown<QAbstractButton>("toolbar-fullScreen"), Qt::LeftButton);
    // Two things follow the click: the callback given to the screen is told, and the window itself
    // changes. The window's part is awaited because the window system may confirm it later.
    QTRY_COMPARE(s.fake.callsOf("setAppFullscreen").size(), std::size_t(1));
    QVERIFY(s.fake.callsOf("setAppFullscreen")[0]["on"] == true);
    QTRY_VERIFY(s.view->window()->isFullScreen());
    QCOMPARE(s.shown<QAbstractButton>("toolbar-fullScreen")->toolTip(), "Exit full screen");
}

void TestSessionToolbarView::screenshots() {
    // The pictures go to the folder named by the variable, or to the system's temporary folder. A
    // picture that cannot be written fails the slot.
    const QString out = qEnvironmentVariable("ZORV_SCREENSHOT_DIR", QDir::tempPath());
    for (const bool arabic : {false, true}) {
        Screen s(Json{{"canSendInput", false},
                      {"securityCode", "123 456"},
                      {"controlRequestPending", true},
                      {"remoteDisplayNames", {"1", "2"}},
                      {"selectedDisplay", 0},
                      {"diagnostics",
                       {{"candidateTypes", {"relay"}},
                        {"videoWidth", 640},
                        {"videoHeight", 360},
                        {"packetLoss", 0.0234}}},
                      {"roundTripMs", 42.5}},
                 arabic);
        const QString suffix = arabic ? "-ar.png" : "-en.png";
        QVERIFY(s.view->grab().save(out + "/session-toolbar" + suffix));
        // The end button sits at the end side: right in English, left in Arabic.
        QWidget* end = s.shown("toolbar-end");
        const int x = end->mapTo(s.view.get(), QPoint()).x();
        // The view is 1280 wide, so 640 is its middle, and the left edge of the button tells the
        // side it is on.
        QVERIFY(arabic ? x < 640 : x > 640);
        SessionViewState* st = s.view->state();
        st->run([st] { return st->chooseZoom(); }, "test");
        QTRY_VERIFY(s.route());
        QVERIFY(s.view->window()->grab().save(out + "/session-picker" + suffix));
        // The picker is closed without an answer, and its end is awaited so that the details
        // dialog is not mistaken for it.
        s.route()->close();
        QTRY_VERIFY(!s.route());
        st->run([st] { return st->showDiagnostics(); }, "test");
        QTRY_VERIFY(s.route());
        QVERIFY(s.view->window()->grab().save(out + "/session-details" + suffix));
        s.route()->close();
        QTRY_VERIFY(!s.route());
        // The closed dialog resumes its tool from the event loop: let it end before the screen
        // goes, or its frame is never freed.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

void TestSessionToolbarView::textScaleCaps_data() {
    QTest::addColumn<double>("points");  // the application font, as the system sets it
    QTest::addColumn<int>("endPx");      // 14, up to 1.6 times
    QTest::addColumn<int>("controlPx");  // 14, up to 1.5 times
    QTest::addColumn<int>("pillPx");     // 13, up to 1.5 times
    // 9 points counts as scale 1, so the sizes here are the base sizes 14, 14 and 13.
    QTest::newRow("the system's standard size") << 9.0 << 14 << 14 << 13;
    // 12 / 9 is about 1.33: 14 gives 18.7, rounded to 19, and 13 gives 17.3, rounded to 17.
    QTest::newRow("a third bigger") << 12.0 << 19 << 19 << 17;
    QTest::newRow("one and a half") << 13.5 << 21 << 21 << 20;
    // The scale would be 2. The end button stops at 1.6, so 22.4 becomes 22; the control button
    // stops at 1.5 with 21, and the pill's 19.5 rounds to 20.
    QTest::newRow("twice: both capped") << 18.0 << 22 << 21 << 20;
}

// The end button and the control button grow with the system's text scale, up to their caps,
// and follow a change of it while they show.
void TestSessionToolbarView::textScaleCaps() {
    QFETCH(double, points);
    QFETCH(int, endPx);
    QFETCH(int, controlPx);
    QFETCH(int, pillPx);
    const QFont before = QApplication::font();
    // The font belongs to the whole application, so it is put back on any way out. Otherwise a
    // failed row would change the sizes in the rows after it.
    auto restore = qScopeGuard([before] { QApplication::setFont(before); });
    Screen s(Json{{"canSendInput", false}, {"consentPending", false}});
    QFont font = before;
    font.setPixelSize(-1);
    font.setPointSizeF(points);
    QApplication::setFont(font);
    // A widget takes on style and font settings when it is polished, which may not have happened
    // yet for a hidden one, so that is forced before the size is read.
    auto pixels = [](QWidget* w) {
        w->ensurePolished();
        return w->font().pixelSize();
    };
    const auto ends = s.view->findChildren<SessionEndButton*>();
    QVERIFY(!ends.isEmpty());
    for (SessionEndButton* end : ends) {
        QTRY_COMPARE(pixels(end), endPx);
    }
    const auto controls = s.view->findChildren<ControlButton*>();
    QVERIFY(!controls.isEmpty());
    for (ControlButton* control : controls) {
        QCOMPARE(control->mode(), QStringLiteral("request"));
        QTRY_COMPARE(pixels(control), controlPx);
    }
    s.fake.set("peerNotControllable", true);
    // The toolbar is up, so the floating button is hidden; it is refreshed directly rather than
    // waiting for it to show. As "viewOnly" it is drawn as the pill, whose base size is 13 and not
    // 14.
    s.view->floatingControl()->refresh();
    QCOMPARE(s.view->floatingControl()->mode(), QStringLiteral("viewOnly"));
    QCOMPARE(pixels(s.view->floatingControl()), pillPx);
}

// The phone layout's grip fades out with the toolbar's rule, taking no pointer from the moment
// it starts to go, fades back in, and keeps clear of the system's edge gestures.
void TestSessionToolbarView::gripFadesClearOfEdgeGestures() {
    Screen s(Json{{"canSendInput", true}, {"peerPlatform", "windows"}}, false, QSize(420, 800));
    QVERIFY(s.view->state()->_phone());
    auto* grip = s.view->findChild<SessionMenuGrip*>("quick-menu-grip");
    QVERIFY(grip);
    QTRY_VERIFY(grip->isVisible());
    // The position without any insets, kept as the reference for the move below.
    const QPoint plain = grip->pos();
    // Gestures 30 deep, safe padding 10: the grip moves 20 up from the bottom edge.
    s.view->windowMetrics = [&s] {
        WindowMetrics m;
        m.size = QSizeF(s.view->size());
        m.gestureInsets = QMarginsF(30, 30, 30, 30);
        m.padding = QMarginsF(10, 10, 10, 10);
        return m;
    };
    // Replacing the function tells the view nothing. A session change makes it refresh and read
    // the new metrics; the value itself doesn't matter.
    s.fake.set("receivedChatCount", 0);
    QTRY_COMPARE(grip->pos(), plain - QPoint(0, 20));
    QCOMPARE(grip->insets(), QMargins(20, 20, 20, 20));

    setDesktopAnimationsForTests(true);
    s.clock.advance(4000);
    // shown() is where the grip is heading and isVisible() is whether it is still drawn. During
    // the fade they differ: it no longer counts as shown but is on screen, and clicks must already
    // pass through to the picture.
    QTRY_VERIFY(!grip->shown());
    QVERIFY(grip->isVisible());
    QVERIFY(grip->testAttribute(Qt::WA_TransparentForMouseEvents));
    s.clock.advance(96);
    QVERIFY(grip->isVisible());
    // 96 ms in, the fade is about halfway. The bounds are wide so that the exact curve doesn't
    // matter. After 100 ms more it is over and the widget is hidden.
    QVERIFY(grip->opacity() > 0.2 && grip->opacity() < 0.8);
    s.clock.advance(100);
    QVERIFY(!grip->isVisible());

    s.view->state()->_revealToolbar();
    QTRY_VERIFY(grip->shown());
    QVERIFY(grip->isVisible());
    QVERIFY(!grip->testAttribute(Qt::WA_TransparentForMouseEvents));
    // It starts again from nearly clear but takes the pointer at once, the mirror image of fading
    // out.
    QVERIFY(grip->opacity() < 0.2);
    s.clock.advance(200);
    QCOMPARE(grip->opacity(), 1.0);
    // The opacity effect is removed when the fade is done, so the resting grip is painted
    // directly.
    QCOMPARE(grip->graphicsEffect(), nullptr);

    // Without the desktop's animations it goes at once.
    setDesktopAnimationsForTests(false);
    s.clock.advance(4000);
    QTRY_VERIFY(!grip->shown());
    QVERIFY(!grip->isVisible());
}

// The toolbar's key menu: Tab goes out, then the screen asks the host where its focus went.
void TestSessionToolbarView::keyMenuTabAsksWhereTheFocusWent() {
    Screen s(Json{{"canSendInput", true}, {"peerPlatform", "windows"}});
    auto* keys = s.view->findChild<QuickKeysButton*>("toolbar-keyboard");
    QVERIFY(keys && keys->isVisible());
    keys->toggle();
    QTRY_VERIFY(keys->keyboard() && keys->keyboard()->isVisible());
    // The counter lives in the view state, so it is read before the click and compared for a rise
    // of exactly one.
    const int before = s.view->state()->focusGeneration;
    auto* tab = keys->keyboard()->findChild<QAbstractButton*>("key-Tab");
    QVERIFY(tab);
    QTest::mouseClick(tab, Qt::LeftButton, {}, tab->rect().center());
    bool sent = false;
    for (const Json& c : s.fake.calls()) {
        // The order inside the condition matters. c is const, and reading a missing key from a
        // const JSON object is undefined, so "keys" is looked up just after the op has matched.
        // The earlier result comes first so that later calls don't undo it.
        sent = sent || (c.value("op", "") == "sendKeyChord" && c["keys"] == Json::array({"Tab"}));
    }
    QVERIFY(sent);
    QCOMPARE(s.view->state()->focusGeneration, before + 1);
    // The menu is still open at this point and is closed while the screen it belongs to is alive.
    s.view->state()->keyMenu.close();
}

QTEST_MAIN(TestSessionToolbarView)
#include "tst_session_toolbar_view.moc"
