// The session screen's shell over the scripted session: which page fills the window, the back
// order, view memory across display switches, and what is let go when control, the connection
// or the window goes.
#include "app/session_model.h"
#include "app/session_stage.h"
#include "app/session_view.h"
#include "app/tool_panel.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QLabel>
#include <QTest>

using namespace zorv;
using Json = nlohmann::ordered_json;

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

QImage picture() {
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(Qt::gray);
    return image;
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
    SessionView view(inputs);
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
    fake.setFrame(picture());
    SessionViewInputs inputs;
    inputs.session = &fake;
    SessionView view(inputs);
    view.resize(900, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    SessionViewState* s = view.state();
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
    fake.setFrame(picture());
    SessionViewInputs inputs;
    inputs.session = &fake;
    SessionView view(inputs);
    view.resize(900, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.state()->quickMenu->_openQuickMenu();
    DialogRoute* route = DialogRoute::open(&view, new QLabel(QStringLiteral("over the menu")));
    QVERIFY(view.state()->dismissControls());
    QVERIFY(!view.state()->quickMenu->quickMenuOpen());
    route->close();
}

void TestSessionView::displaySwitchRestoresTheView() {
    FakeSessionModel fake;
    fake.setFrame(picture());
    fake.set("selectedDisplay", 0);
    SessionViewInputs inputs;
    inputs.session = &fake;
    SessionView view(inputs);
    view.resize(1000, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    SessionViewState* s = view.state();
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
    fake.setFrame(picture());
    SessionViewInputs inputs;
    inputs.session = &fake;
    SessionView view(inputs);
    holdShift(view);
    view.state()->composerOpen = true;
    fake.clearCalls();
    fake.set("canSendInput", false);
    QVERIFY(view.stage()->input().heldKeys().empty());
    QVERIFY(!view.state()->composerOpen);
    for (const Json& m : sends(fake)) {
        QVERIFY(m.value("type", "") != "input.release");
    }
}

void TestSessionView::lostConnectionAndHiddenWindowRelease() {
    FakeSessionModel fake;
    fake.setFrame(picture());
    SessionViewInputs inputs;
    inputs.session = &fake;
    SessionView view(inputs);
    holdShift(view);
    fake.clearCalls();
    fake.set("connected", false);
    auto sent = sends(fake);
    QVERIFY(!sent.empty());
    QCOMPARE(QString::fromStdString(sent.back().dump()), QStringLiteral(R"({"type":"input.release"})"));
    // The window going away (minimised or hidden) lets go as well.
    fake.set("connected", true);
    holdShift(view);
    fake.clearCalls();
    view.state()->windowHidden();
    sent = sends(fake);
    QCOMPARE(sent.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(sent[0].dump()),
             QStringLiteral(R"({"type":"input","action":"key","key":"ShiftLeft","down":false})"));
    QCOMPARE(QString::fromStdString(sent[1].dump()), QStringLiteral(R"({"type":"input.release"})"));
}

void TestSessionView::touchpadZoomIsTheScreensZoom() {
    FakeSessionModel fake;
    fake.setFrame(picture());
    fake.set("selectedDisplay", 0);
    SessionViewInputs inputs;
    inputs.session = &fake;
    SessionView view(inputs);
    view.resize(1000, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.currentPage(), QStringLiteral("viewerStage"));
    SessionStage* stage = view.stage();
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
    QVERIFY(qFuzzyCompare(view.state()->zoom, 1.8));
    QCOMPARE(stage->zoom, view.state()->zoom);
    fake.set("selectedDisplay", 1);
    QCOMPARE(view.state()->zoom, 1.0);
    fake.set("selectedDisplay", 0);
    QVERIFY(qFuzzyCompare(view.state()->zoom, 1.8));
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
    SessionView view(inputs);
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

QTEST_MAIN(TestSessionView)
#include "tst_session_view.moc"
