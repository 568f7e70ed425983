// The session screen's shell over the scripted session: which page fills the window, the back
// order, view memory across display switches, and what is let go when control, the connection
// or the window goes.
#include "app/open_session_view.h"
#include "app/clock.h"
#include "app/session_model.h"
#include "app/session_stage.h"
#include "app/session_view.h"
#include "app/tool_panel.h"

#include <memory>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>
#include <QTest>

using namespace zorv;
using Json = nlohmann::ordered_json;

Q_DECLARE_METATYPE(Json)

namespace {

std::vector<Json> sends(const FakeSessionModel& fake) {
    std::vector<Json> out;
    for (const Json& c : fake.callsOf("send")) {
        out.push_back(c["message"]);
    }
    return out;
}

void holdShift(SessionView& view) {
    QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 50, 0, 0);
    view.stage()->input().key(shift);
}

// The fake host's answer for a text field in the lower right corner of its screen.
const Json kTextField{{"kind", "editable"},
                      {"interaction", 7},
                      {"bounds", {{"x", 0.9}, {"y", 0.9}, {"width", 0.05}, {"height", 0.04}}}};

// A tap (press and release in place) through the stage's pointer path: a real mouse click.
void clickStage(SessionView& view, QPointF at) {
    QTest::mouseClick(view.stage(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
}

QImage picture() {
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(Qt::gray);
    return image;
}

// The session screen over the fake with a 1920x1080 picture, shown at `size` unless it is
// empty; null when the window never showed.
std::unique_ptr<SessionView> openScreen(FakeSessionModel& fake, QSize size = {},
                                        bool autoKeyboard = true) {
    fake.setFrame(picture());
    SessionViewInputs inputs;
    inputs.session = &fake;
    inputs.autoKeyboard = autoKeyboard;
    auto view = std::unique_ptr<SessionView>(makeOpenSessionScreen(inputs).view);
    if (size.isValid()) {
        view->resize(size);
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get())) {
            return nullptr;
        }
    }
    return view;
}

}  // namespace

class TestSessionView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void routing_data();
    void routing();
    void backOrder();
    void backClosesTheMenuUnderADialog();
    void displaySwitchRestoresTheView();
    void lostControlForgetsWithoutRelease();
    void lostConnectionAndHiddenWindowRelease();
    void touchpadZoomIsTheScreensZoom();
    void screenReaderShowsTheToolbar();
    void remoteFocus_data();
    void remoteFocus();
    void lateFocusAnswerChangesNothing();
    void focusedFieldStaysInView();
    void keyboardLiftsOnlyTheComposer();
    void repaintTimerCountsDown_data();
    void repaintTimerCountsDown();
    void touchEndsAsAPhone();
    void edgeSwipeOpensTheQuickMenu();
    void gestureTimerOfAnOldLayoutSendsNothing_data();
    void gestureTimerOfAnOldLayoutSendsNothing();
    void copyShortcutRunsTheCopy();
};

void TestSessionView::routing_data() {
    QTest::addColumn<QString>("session");
    QTest::addColumn<QString>("page");
    QTest::newRow("viewer with video") << R"({"videoAttached":true})" << "viewerStage";
    QTest::newRow("viewer, desktop unavailable") << R"({"desktopAvailable":false})"
                                                 << "viewerStage";
    QTest::newRow("viewer waiting") << R"({})" << "viewerWaiting";
    QTest::newRow("viewer ended") << R"({"terminal":true,"videoAttached":true})" << "endSummary";
    QTest::newRow("host preview, even ended") << R"({"host":true,"preview":true,"terminal":true})"
                                              << "hostPreview";
    QTest::newRow("host consent") << R"({"host":true,"consentPending":true})" << "consent";
    QTest::newRow("host invitation") << R"({"host":true})" << "invitation";
    QTest::newRow("host choosing") << R"({"host":true,"approved":true})" << "screenChoice";
    QTest::newRow("host sharing")
        << R"({"host":true,"approved":true,"localCaptureAttached":true})" << "sharing";
    QTest::newRow("host ended") << R"({"host":true,"terminal":true})" << "endSummary";
}

void TestSessionView::routing() {
    QFETCH(QString, session);
    QFETCH(QString, page);
    FakeSessionModel fake;
    fake.set("videoAttached", false);
    QVERIFY(fake.apply(Json::parse(session.toStdString())));
    SessionViewInputs inputs;
    inputs.session = &fake;
    std::unique_ptr<SessionView> screen(makeOpenSessionScreen(inputs).view);
    SessionView& view = *screen;
    QCOMPARE(view.currentPage(), page);
    QVERIFY(view.page(page));
    QCOMPARE(view.page(page)->objectName(), page);
    // Pages are kept: the same widget after a change.
    QWidget* before = view.page(page);
    fake.set("lastError", "Network trouble");
    QCOMPARE(view.page(page), before);
    QCOMPARE(view.state()->banners().contains("error"), !fake.terminal());
}

void TestSessionView::backOrder() {
    FakeSessionModel fake;
    auto view = openScreen(fake, QSize(900, 700));
    QVERIFY(view);
    SessionViewState* s = view->state();
    s->quickMenu->_openQuickMenu();
    s->composerOpen = true;
    s->sidePanelOpen = true;
    s->stagePan = true;
    QVERIFY(s->dismissControls());
    QVERIFY(!s->quickMenu->quickMenuOpen());
    QVERIFY(s->composerOpen);
    QVERIFY(s->dismissControls());
    QVERIFY(!s->composerOpen);
    QVERIFY(s->sidePanelOpen);
    QVERIFY(s->dismissControls());
    QVERIFY(!s->sidePanelOpen && !s->stagePan);
    QVERIFY(!s->dismissControls());
}

void TestSessionView::backClosesTheMenuUnderADialog() {
    FakeSessionModel fake;
    auto view = openScreen(fake, QSize(900, 700));
    QVERIFY(view);
    view->state()->quickMenu->_openQuickMenu();
    DialogRoute* route =
        DialogRoute::open(view.get(), new QLabel(QStringLiteral("over the menu")));
    QVERIFY(view->state()->dismissControls());
    QVERIFY(!view->state()->quickMenu->quickMenuOpen());
    route->close();
}

void TestSessionView::displaySwitchRestoresTheView() {
    FakeSessionModel fake;
    fake.set("selectedDisplay", 0);
    auto view = openScreen(fake, QSize(1000, 700));
    QVERIFY(view);
    SessionViewState* s = view->state();
    s->_setFill(true);
    s->zoom = 2.5;
    s->center = QPointF(0.2, 0.3);
    s->cursor = QPointF(0.7, 0.8);
    fake.set("selectedDisplay", 1);
    QCOMPARE(s->zoom, 1.0);
    QCOMPARE(s->center, QPointF(0.5, 0.5));
    s->_setFill(false);
    QVERIFY(!s->_fill());
    fake.set("selectedDisplay", 0);
    QCOMPARE(s->zoom, 2.5);
    QCOMPARE(s->center, QPointF(0.2, 0.3));
    QCOMPARE(s->cursor, QPointF(0.7, 0.8));
    QVERIFY(s->_fill());
    // A new display list forgets the memory.
    fake.set("remoteDisplayRevision", 4);
    QVERIFY(s->viewMemory.empty());
}

void TestSessionView::lostControlForgetsWithoutRelease() {
    FakeSessionModel fake;
    auto view = openScreen(fake);
    holdShift(*view);
    view->state()->composerOpen = true;
    fake.clearCalls();
    fake.set("canSendInput", false);
    QVERIFY(view->stage()->input().heldKeys().empty());
    QVERIFY(!view->state()->composerOpen);
    for (const Json& m : sends(fake)) {
        QVERIFY(m.value("type", "") != "input.release");
    }
}

void TestSessionView::lostConnectionAndHiddenWindowRelease() {
    FakeSessionModel fake;
    auto view = openScreen(fake);
    holdShift(*view);
    fake.clearCalls();
    fake.set("connected", false);
    auto sent = sends(fake);
    QVERIFY(!sent.empty());
    QCOMPARE(QString::fromStdString(sent.back().dump()), QStringLiteral(R"({"type":"input.release"})"));
    // The window going away (minimised or hidden) lets go as well.
    fake.set("connected", true);
    holdShift(*view);
    fake.clearCalls();
    view->state()->windowHidden();
    sent = sends(fake);
    QCOMPARE(sent.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(sent[0].dump()),
             QStringLiteral(R"({"type":"input","action":"key","key":"ShiftLeft","down":false})"));
    QCOMPARE(QString::fromStdString(sent[1].dump()), QStringLiteral(R"({"type":"input.release"})"));
}

void TestSessionView::touchpadZoomIsTheScreensZoom() {
    FakeSessionModel fake;
    fake.set("selectedDisplay", 0);
    auto view = openScreen(fake, QSize(1000, 700));
    QVERIFY(view);
    QCOMPARE(view->currentPage(), QStringLiteral("viewerStage"));
    SessionStage* stage = view->stage();
    const QPointF at = stage->project().frame().center();
    auto gesture = [&](Qt::NativeGestureType type, double value, QPointF delta = {}) {
        QNativeGestureEvent e(type, QPointingDevice::primaryPointingDevice(), 2, at, at,
                              stage->mapToGlobal(at), value, delta);
        QApplication::sendEvent(stage, &e);
    };
    gesture(Qt::BeginNativeGesture, 0);
    gesture(Qt::ZoomNativeGesture, 0.5);
    gesture(Qt::ZoomNativeGesture, 0.2);
    gesture(Qt::EndNativeGesture, 0);
    // 1.5 × 1.2: the screen's own zoom, kept across a display switch like any other.
    QVERIFY(qFuzzyCompare(view->state()->zoom, 1.8));
    QCOMPARE(stage->zoom, view->state()->zoom);
    fake.set("selectedDisplay", 1);
    QCOMPARE(view->state()->zoom, 1.0);
    fake.set("selectedDisplay", 0);
    QVERIFY(qFuzzyCompare(view->state()->zoom, 1.8));
    // No pointer or scroll went to the host for a zoom.
    for (const Json& m : sends(fake)) {
        QVERIFY2(m.value("action", "") != "scroll", m.dump().c_str());
    }
}

void TestSessionView::screenReaderShowsTheToolbar() {
    FakeSessionModel fake;
    fake.setFrame(picture());
    SessionViewInputs inputs;
    inputs.session = &fake;
    inputs.arabic = true;
    std::unique_ptr<SessionView> screen(makeOpenSessionScreen(inputs).view);
    SessionView& view = *screen;
    view.resize(1000, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QAccessibleInterface* stage = QAccessible::queryAccessibleInterface(view.stage());
    QVERIFY(stage && stage->actionInterface());
    const QString action = QStringLiteral("Show toolbar");
    // Offered only while the toolbar is hidden.
    QVERIFY(view.state()->toolbarShown());
    QVERIFY(!stage->actionInterface()->actionNames().contains(action));
    view.state()->toolbarVisible = false;
    Q_EMIT view.state()->rebuild();
    QVERIFY(stage->actionInterface()->actionNames().contains(action));
    QCOMPARE(stage->actionInterface()->localizedActionName(action),
             QStringLiteral("إظهار شريط الأدوات"));
    stage->actionInterface()->doAction(action);
    QVERIFY(view.state()->toolbarVisible);
    QVERIFY(!stage->actionInterface()->actionNames().contains(action));
}

// A tap that stays put asks the host what took the focus; the answer opens the composer on a
// phone, marks a password field, or changes nothing, and the question is not even asked where
// the keyboard is physical or keys are held on the host.
void TestSessionView::remoteFocus_data() {
    QTest::addColumn<QSize>("window");
    QTest::addColumn<Json>("session");
    QTest::addColumn<bool>("autoKeyboard");
    QTest::addColumn<bool>("keyTyped");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("composer");
    QTest::addColumn<bool>("protectedField");
    const QSize phone(600, 800);
    const Json text{{"peerEditableFocus", true}, {"editableFocus", kTextField}};
    Json password = text;
    password["editableFocus"] = Json{{"kind", "protected"}, {"interaction", 8}};
    Json other = text;
    other["editableFocus"] = Json{{"kind", "other"}, {"interaction", 9}};
    Json held = text;
    held["hostModifiersHeld"] = Json::array({"ControlLeft"});
    Json noProbe = text;
    noProbe["peerEditableFocus"] = false;
    QTest::newRow("phone, text field") << phone << text << true << false << true << true << false;
    QTest::newRow("phone, password") << phone << password << true << false << true << false << true;
    QTest::newRow("phone, a button") << phone << other << true << false << true << false << false;
    QTest::newRow("keyboard by itself off") << phone << text << false << false << true << false
                                            << false;
    QTest::newRow("desktop window") << QSize(1000, 700) << text << true << false << false << false
                                    << false;
    QTest::newRow("after a physical key") << phone << text << true << true << false << false
                                          << false;
    QTest::newRow("a modifier held on the host") << phone << held << true << false << false
                                                 << false << false;
    QTest::newRow("host without a focus probe") << phone << noProbe << true << false << false
                                                << false << false;
}

void TestSessionView::remoteFocus() {
    QFETCH(QSize, window);
    QFETCH(Json, session);
    QFETCH(bool, autoKeyboard);
    QFETCH(bool, keyTyped);
    QFETCH(bool, asked);
    QFETCH(bool, composer);
    QFETCH(bool, protectedField);
    FakeSessionModel fake;
    QVERIFY(fake.apply(session));
    auto screen = openScreen(fake, window, autoKeyboard);
    QVERIFY(screen);
    SessionView& view = *screen;
    QCOMPARE(view.currentPage(), QStringLiteral("viewerStage"));
    SessionViewState* st = view.state();
    if (keyTyped) {
        holdShift(view);
        QVERIFY(st->hardwareKeys);
    }
    clickStage(view, view.stage()->project().frame().center());
    QCOMPARE(fake.callsOf("requestEditableFocus").size(), std::size_t(asked ? 1 : 0));
    QTRY_COMPARE(st->composerOpen, composer);
    QCOMPARE(st->protectedFocus, protectedField);
    QCOMPARE(bool(view.composer()), composer);
    if (composer) {
        // The field's own rectangle, and the device keyboard asked for once.
        QVERIFY(st->focusRect);
        QCOMPARE(*st->focusRect, QRectF(0.9, 0.9, 0.05, 0.04));
        QCOMPARE(st->textKeyboardRequests, 1);
    } else {
        QCOMPARE(st->textKeyboardRequests, 0);
    }
}

// A newer touch, or a dialog over the screen, makes a late answer stale.
void TestSessionView::lateFocusAnswerChangesNothing() {
    FakeSessionModel fake;
    QVERIFY(fake.apply(Json{{"peerEditableFocus", true}, {"editableFocus", kTextField},
                            {"focusDelayMs", 50}}));
    auto screen = openScreen(fake, QSize(600, 800));
    QVERIFY(screen);
    SessionView& view = *screen;
    SessionViewState* st = view.state();
    st->_remoteFocus(QPointF(0.5, 0.5));
    st->_touchFocusChanged();  // the next touch, before the host answered
    QTest::qWait(200);
    QVERIFY(!st->composerOpen);
    QVERIFY(!st->focusRect);
    // With the answer still current it opens the composer.
    st->_remoteFocus(QPointF(0.5, 0.5));
    QTRY_VERIFY(st->composerOpen);
}

// The focused field is brought into view once for each stage size (the keyboard opening
// shrinks the stage), not on every build: the user may pan away from it.
void TestSessionView::focusedFieldStaysInView() {
    FakeSessionModel fake;
    QVERIFY(fake.apply(Json{{"peerEditableFocus", true}, {"editableFocus", kTextField}}));
    auto screen = openScreen(fake, QSize(600, 800));
    QVERIFY(screen);
    SessionView& view = *screen;
    SessionViewState* st = view.state();
    SessionStage* stage = view.stage();
    st->zoom = 4;
    Q_EMIT st->rebuild();
    auto fieldInView = [&] {
        const SessionViewport v = stage->project();
        const QPointF p = v.stagePoint(st->focusRect->center());
        return v.stage().adjusted(19, 19, -19, -19).contains(p);
    };
    st->_remoteFocus(QPointF(0.5, 0.5));
    QTRY_VERIFY(st->composerOpen);
    QVERIFY(st->focusRect);
    QTRY_VERIFY(fieldInView());
    QTRY_VERIFY(st->revealedFor == stage->size());
    // Panned away: it stays where the user put it while the size holds.
    st->center = QPointF(0.5, 0.5);
    Q_EMIT st->rebuild();
    QVERIFY(!fieldInView());
    // A new stage size brings it back once more.
    view.resize(600, 700);
    QTRY_VERIFY(fieldInView());
}

void TestSessionView::keyboardLiftsOnlyTheComposer() {
    FakeSessionModel fake;
    QVERIFY(fake.set("canHoldHostModifiers", true));
    auto screen = openScreen(fake, QSize(600, 800));
    QVERIFY(screen);
    SessionView& view = *screen;
    view.keyboardHeight = [] { return 240; };
    Q_EMIT view.state()->rebuild();
    SessionViewState* st = view.state();
    QLayout* column = view.page(QStringLiteral("viewerStage"))->layout();
    QCOMPARE(column->contentsMargins().bottom(), 0);
    // The hold strip alone: the system keyboard would cover the stage, nothing moves.
    st->holdStripOpen = true;
    Q_EMIT st->rebuild();
    QCOMPARE(column->contentsMargins().bottom(), 0);
    st->holdStripOpen = false;
    st->composerOpen = true;
    Q_EMIT st->rebuild();
    QVERIFY(view.composer());
    QCOMPARE(column->contentsMargins().bottom(), 240);
    QTRY_VERIFY(view.composer()->geometry().bottom() < 800 - 240);
    st->_hideKeyboard();
    QCOMPARE(column->contentsMargins().bottom(), 0);
}

void TestSessionView::repaintTimerCountsDown_data() {
    QTest::addColumn<Json>("session");
    QTest::addColumn<bool>("ticks");
    QTest::newRow("reconnecting") << Json{{"reconnecting", true}} << true;
    QTest::newRow("code running out") << Json{{"connected", false}, {"videoAttached", false},
                                              {"edgeFacts", {{"codeExpires", 1'700'000'060'000LL}}}}
                                      << true;
    QTest::newRow("approved code") << Json{{"connected", false}, {"videoAttached", false},
                                           {"edgeFacts", {{"codeExpires", 1'700'000'060'000LL}}},
                                           {"approved", true}}
                                   << false;
    QTest::newRow("nothing counting") << Json::object() << false;
}

void TestSessionView::repaintTimerCountsDown() {
    QFETCH(Json, session);
    QFETCH(bool, ticks);
    ManualClock clock;
    ClockOverride over(clock);
    FakeSessionModel fake;
    std::string bad;
    QVERIFY2(fake.apply(session, &bad), bad.c_str());
    auto screen = openScreen(fake);
    QSignalSpy rebuilds(screen->state(), &SessionViewState::rebuild);
    clock.advance(3'500);
    QCOMPARE(rebuilds.count(), ticks ? 3 : 0);
}

// Touch tools: the stage counts its contacts, and a window whose shorter side is below 600
// turns into the phone layout once the first touch has ended, not when it starts.
void TestSessionView::touchEndsAsAPhone() {
    FakeSessionModel fake;
    auto screen = openScreen(fake, QSize(900, 580));
    QVERIFY(screen);
    SessionView& view = *screen;
    SessionViewState* st = view.state();
    QVERIFY(!st->_phone());
    // The test owns the device it makes.
    const std::unique_ptr<QPointingDevice> touchDevice(QTest::createTouchDevice());
    QPointingDevice* touch = touchDevice.get();
    const QPoint at = view.stage()->project().frame().center().toPoint();
    QTest::touchEvent(view.stage(), touch).press(0, at).press(1, at + QPoint(40, 0));
    QTest::touchEvent(view.stage(), touch).release(0, at).stationary(1);
    QVERIFY(!st->touchSeen);
    QTest::touchEvent(view.stage(), touch).release(1, at + QPoint(40, 0));
    QVERIFY(st->touchSeen);
    QVERIFY(st->_phone());
}

void TestSessionView::edgeSwipeOpensTheQuickMenu() {
    FakeSessionModel fake;
    auto screen = openScreen(fake, QSize(600, 800));
    QVERIFY(screen);
    SessionView& view = *screen;
    SessionViewState* st = view.state();
    // The test owns the device it makes.
    const std::unique_ptr<QPointingDevice> touchDevice(QTest::createTouchDevice());
    QPointingDevice* touch = touchDevice.get();
    SessionStage* stage = view.stage();
    const QPoint start = stage->mapFrom(&view, QPoint(3, 400));
    QTest::touchEvent(stage, touch).press(0, start);
    for (int x = 13; x <= 83; x += 10) {
        QTest::touchEvent(stage, touch).move(0, QPoint(start.x() + x, start.y()));
    }
    QTest::touchEvent(stage, touch).release(0, QPoint(start.x() + 83, start.y()));
    QVERIFY(st->quickMenu->quickMenuOpen());
    // No press reached the host for the swipe.
    for (const Json& m : sends(fake)) {
        QVERIFY2(m.value("phase", "") != "down", m.dump().c_str());
    }
}

// A two-finger scroll's wheel packets go out on a timer; once the quick menu opened over the
// stage, the timer of the old layout sends nothing.
void TestSessionView::gestureTimerOfAnOldLayoutSendsNothing_data() {
    QTest::addColumn<bool>("menuOpened");
    QTest::newRow("same layout") << false;
    QTest::newRow("quick menu opened") << true;
}

void TestSessionView::gestureTimerOfAnOldLayoutSendsNothing() {
    QFETCH(bool, menuOpened);
    ManualClock clock;
    ClockOverride over(clock);
    FakeSessionModel fake;
    auto screen = openScreen(fake, QSize(1000, 700));
    QVERIFY(screen);
    SessionView& view = *screen;
    SessionStage* stage = view.stage();
    // The test owns the device it makes.
    const std::unique_ptr<QPointingDevice> touchDevice(QTest::createTouchDevice());
    QPointingDevice* touch = touchDevice.get();
    QTest::touchEvent(stage, touch).press(0, QPoint(400, 400)).press(1, QPoint(600, 400));
    for (int y = 390; y >= 300; y -= 10) {
        QTest::touchEvent(stage, touch).move(0, QPoint(400, y)).move(1, QPoint(600, y));
    }
    fake.clearCalls();
    if (menuOpened) {
        view.state()->quickMenu->_openQuickMenu();
    }
    clock.advance(100);
    int scrolls = 0;
    for (const Json& m : sends(fake)) {
        scrolls += m.value("action", "") == "scroll";
    }
    QCOMPARE(scrolls > 0, !menuOpened);
}

// Ctrl+C on the stage while a copy can start is the copy action, and no C goes to the host.
void TestSessionView::copyShortcutRunsTheCopy() {
    FakeSessionModel fake;
    QVERIFY(fake.set("canStartCopy", true));
    auto screen = openScreen(fake);
    SessionView& view = *screen;
    fake.clearCalls();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, 54, 0x63, 0, QStringLiteral("c"));
    QVERIFY(view.stage()->input().key(press));
    QTRY_COMPARE(fake.callsOf("copyToDevice").size(), std::size_t(1));
    for (const Json& m : sends(fake)) {
        QVERIFY2(m.value("key", "") != "KeyC", m.dump().c_str());
    }
}

QTEST_MAIN(TestSessionView)
#include "tst_session_view.moc"
