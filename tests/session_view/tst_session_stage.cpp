// Stage geometry with the numbers people check by hand, and the stage's input rules fed the
// events Qt really delivers (scan codes, auto-repeat pairs, button sets, synthesized mice).
#include "app/clock.h"
#include "app/session_model.h"
#include "app/session_stage_input.h"
#include "app/session_viewport.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

#include <limits>

using namespace zorv;
using Json = nlohmann::ordered_json;

// Both sides are compared as dumped text, so a mismatch prints as readable JSON. Number types
// count as well: a double 120.0 dumps as "120.0" and an integer 120 as "120", so an expected value
// must be written with the type the message carries.
#define COMPARE_JSON(a, b) \
    QCOMPARE(QString::fromStdString(Json(a).dump()), QString::fromStdString(Json(b).dump()))

namespace {

// Rounding to two decimals lets thirds be written by hand: a left edge of -133.333 compares equal
// to "-133.33".
QString rect(const QRectF& r) {
    return QStringLiteral("%1,%2,%3,%4")
        .arg(r.left(), 0, 'f', 2)
        .arg(r.top(), 0, 'f', 2)
        .arg(r.width(), 0, 'f', 2)
        .arg(r.height(), 0, 'f', 2);
}

// Builds a new list on each call, so a stored result is a snapshot. Call it again after further
// input or after clearCalls().
std::vector<Json> messages(const FakeSessionModel& fake) {
    std::vector<Json> out;
    for (const Json& c : fake.callsOf("send")) {
        out.push_back(c["message"]);
    }
    return out;
}

// The one point serves as local, scene and global position. `buttons` is the state after the
// event, as Qt reports it: a press includes its own button, a release no longer does.
QMouseEvent mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons,
                  Qt::MouseEventSource source = Qt::MouseEventNotSynthesized) {
    return QMouseEvent(type, at, at, at, button, buttons, {}, source);
}

// The native scan code alone tells which key is meant, since the Qt key defaults to 0 and the text
// is empty. `repeat` sets the auto-repeat flag.
QKeyEvent keyEvent(QEvent::Type type, quint32 scan, bool repeat = false, int key = 0,
                   Qt::KeyboardModifiers mods = {}) {
    return QKeyEvent(type, key, mods, scan, 0, 0, QString(), repeat);
}

}  // namespace

// Tests the stage's geometry and its input rules without a window. Geometry tests build a
// SessionViewport and compare frames and points. Input tests pass hand-made events through a
// StageInput into a FakeSessionModel, then read back the messages it recorded. Each input test
// makes its own fake and input, so held keys and gesture state do not leak between tests. Slots
// ending in _data supply rows to the slot of the same name.
class TestSessionStage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void viewport_data();
    void viewport();
    void viewportOperations();
    void scanCodes_data();
    void scanCodes();
    void twoButtonsOnePointer();
    void autoRepeatPairs();
    void movesAreThinned();
    void dragLeavingTheFrameClamps();
    void wheel();
    void synthesizedMiceAreIgnored();
    void focusLossReleases();
    void zoomAtKeepsThePointWithinBounds();
    void touchpadGestureChoosesOnce();
    void touchpadCursorPansTheView();
};

// Rows follow from the aspect. At 16:9, fitting 800 wide gives 450 high, and the spare 150 splits
// into 75 above and below. Filling 600 high gives 1066.67 wide, and half the extra 266.67 hangs
// off the left as -133.33. At 9:16, filling 800 wide gives 1422.22 high, so the centred top is
// (600 - 1422.22) / 2 = -411.11.
void TestSessionStage::viewport_data() {
    QTest::addColumn<QPointF>("center");
    QTest::addColumn<bool>("fill");
    QTest::addColumn<QSizeF>("size");
    QTest::addColumn<double>("aspect");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QString>("frame");
    const double wide = SessionViewport::aspectOf(1920, 1080, 0);
    const double tall = SessionViewport::aspectOf(1080, 1920, 0);
    QTest::newRow("fit 1920x1080 in 800x600") << QPointF(0.5, 0.5) << false << QSizeF(800, 600)
                                              << wide << 1.0 << "0.00,75.00,800.00,450.00";
    QTest::newRow("fill 1920x1080 in 800x600") << QPointF(0.5, 0.5) << true << QSizeF(800, 600)
                                               << wide << 1.0 << "-133.33,0.00,1066.67,600.00";
    QTest::newRow("fill 1080x1920 top anchored") << QPointF(0.5, 0) << true << QSizeF(800, 600)
                                                 << tall << 1.0 << "0.00,0.00,800.00,1422.22";
    QTest::newRow("fill 1080x1920 centred") << QPointF(0.5, 0.5) << true << QSizeF(800, 600)
                                            << tall << 1.0 << "0.00,-411.11,800.00,1422.22";
    // A centre of (0, 0) would put the picture's corner in the middle of the stage. The frame is
    // held at 0,0 instead, so no empty area shows while the zoomed picture is larger than the
    // stage.
    QTest::newRow("zoom 2 at (0, 0)") << QPointF(0, 0) << false << QSizeF(800, 600) << wide
                                      << 2.0 << "0.00,0.00,1600.00,900.00";
    // The quarter turn swaps the sides, so 1080x1920 gives the same frame as an upright 1920x1080.
    QTest::newRow("rotated 90") << QPointF(0.5, 0.5) << false << QSizeF(800, 600)
                                << SessionViewport::aspectOf(1080, 1920, 90) << 1.0
                                << "0.00,75.00,800.00,450.00";
    QTest::newRow("no size: 16:9") << QPointF(0.5, 0.5) << false << QSizeF(800, 600)
                                   << SessionViewport::aspectOf(0, 0, 0) << 1.0
                                   << "0.00,75.00,800.00,450.00";
    // A stage without width yields an empty frame.
    QTest::newRow("no room") << QPointF(0.5, 0.5) << false << QSizeF(0, 600) << wide << 1.0
                             << "0.00,0.00,0.00,0.00";
}

void TestSessionStage::viewport() {
    QFETCH(QPointF, center);
    QFETCH(bool, fill);
    QFETCH(QSizeF, size);
    QFETCH(double, aspect);
    QFETCH(double, zoom);
    QFETCH(QString, frame);
    const SessionViewport v(center, fill, {}, size, aspect, zoom);
    QCOMPARE(rect(v.frame()), frame);
}

// Checks the viewport's conversions one by one. pan() returns a new centre and does not limit it:
// dragging the fitted picture by 80 gives x = 320 / 800 = 0.4, although the frame has no room to
// move at that zoom.
void TestSessionStage::viewportOperations() {
    const double wide = 16.0 / 9.0;
    // A stage 30 high: the reveal margin is 15, not 20.
    const SessionViewport low(QPointF(0.5, 0.5), true, {}, QSizeF(800, 30), wide, 1);
    // With 15 kept free on both sides of a 30 high stage, only the middle line is left for the
    // point, so the centre moves exactly to 0.9.
    QCOMPARE(low.reveal(QPointF(0.5, 0.9)).y(), 0.9);
    // Insets shrink a fitted stage, not a filled one.
    const SessionViewport inset(QPointF(0.5, 0.5), false, QMarginsF(0, 40, 0, 0), QSizeF(800, 600),
                                wide, 1);
    // The top inset of 40 comes off the height: 600 - 40 = 560.
    QCOMPARE(rect(inset.stage()), QStringLiteral("0.00,40.00,800.00,560.00"));
    QCOMPARE(rect(SessionViewport(QPointF(0.5, 0.5), true, QMarginsF(0, 40, 0, 0),
                                  QSizeF(800, 600), wide, 1)
                      .stage()),
             QStringLiteral("0.00,0.00,800.00,600.00"));
    const SessionViewport fit(QPointF(0.5, 0.5), false, {}, QSizeF(800, 600), wide, 1);
    // The frame starts at y 75 and is 450 high, so y 300 maps to (300 - 75) / 450 = 0.5.
    QCOMPARE(fit.source(QPointF(400, 300)), QPointF(0.5, 0.5));
    // Points off the picture are clamped to its nearest edge.
    QCOMPARE(fit.source(QPointF(900, -10)), QPointF(1, 0));
    // The left and top edges belong to the picture and the right edge does not, so x 800 is
    // already outside. y 74 is one above the frame's top.
    QVERIFY(fit.contains(QPointF(0, 75)));
    QVERIFY(!fit.contains(QPointF(800, 300)));
    QVERIFY(!fit.contains(QPointF(400, 74)));
    // A default viewport has no picture to map into and answers with the middle.
    QCOMPARE(SessionViewport().source(QPointF(3, 3)), QPointF(0.5, 0.5));
    // Zooming about a point keeps the picture point under it in place.
    const QPointF focal(200, 150);
    // The point under (200, 150) is (0.25, 0.1667). At zoom 2 the picture is 1600x900 and that
    // point lies 400,150 into it, so the frame must start at -200,0, which means a centre of
    // (0.375, 0.3333).
    const QPointF under = fit.source(focal);
    const QPointF c = fit.centerAfterZoom(focal, 2);
    const SessionViewport zoomed(c, false, {}, QSizeF(800, 600), wide, 2);
    QVERIFY(QLineF(zoomed.stagePoint(under), focal).length() < 1e-6);
    // Dragging right by d shows what lay d to the left of the middle.
    QCOMPARE(fit.pan(QPointF(80, 0)), fit.source(QPointF(320, 300)));
}

// Empty codes mark keys the tables leave out. On Windows the 0x100 bit marks an extended key and
// must not be dropped: 0x1D is ControlLeft but 0x11D is ControlRight, and 0x4B on the keypad has
// no code while 0x14B is ArrowLeft.
void TestSessionStage::scanCodes_data() {
    QTest::addColumn<int>("table");
    QTest::addColumn<uint>("scan");
    QTest::addColumn<QString>("code");
    // The enum travels through the table as an int, and scanCodes() casts it back.
    const int x = int(ScanCodes::x11), w = int(ScanCodes::windows);
    QTest::newRow("x11 38") << x << 38u << "KeyA";
    QTest::newRow("x11 50") << x << 50u << "ShiftLeft";
    QTest::newRow("x11 113") << x << 113u << "ArrowLeft";
    QTest::newRow("x11 96") << x << 96u << "F12";
    QTest::newRow("x11 37") << x << 37u << "ControlLeft";
    QTest::newRow("x11 133") << x << 133u << "MetaLeft";
    QTest::newRow("x11 keypad 4") << x << 83u << "";
    QTest::newRow("x11 insert") << x << 118u << "";
    QTest::newRow("x11 0") << x << 0u << "";
    QTest::newRow("win 0x1E") << w << 0x1Eu << "KeyA";
    QTest::newRow("win 0x14B") << w << 0x14Bu << "ArrowLeft";
    QTest::newRow("win 0x11D") << w << 0x11Du << "ControlRight";
    QTest::newRow("win 0x1D") << w << 0x1Du << "ControlLeft";
    QTest::newRow("win keypad 4") << w << 0x4Bu << "";
    QTest::newRow("win keypad enter") << w << 0x11Cu << "";
    QTest::newRow("win 0") << w << 0u << "";
}

void TestSessionStage::scanCodes() {
    QFETCH(int, table);
    QFETCH(uint, scan);
    QFETCH(QString, code);
    const auto got = keyCodeForScanCode(scan, ScanCodes(table));
    // A missing code becomes empty text here, which is what the rows with "" expect.
    QCOMPARE(QString::fromStdString(got.value_or("")), code);
}

// Buttons pressed together make one pointer press, named after the button that went down first.
void TestSessionStage::twoButtonsOnePointer() {
    FakeSessionModel fake;
    StageInput input(&fake, ScanCodes::x11);
    const SessionViewport v(QPointF(0.5, 0.5), false, {}, QSizeF(800, 450), 16.0 / 9.0, 1);
    const QPointF at(400, 225);
    input.mousePress(mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton), v);
    input.mousePress(mouse(QEvent::MouseButtonPress, at, Qt::RightButton,
                           Qt::LeftButton | Qt::RightButton), v);
    // The right button is still held, so this release sends nothing.
    input.mouseRelease(mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::RightButton), v);
    // The last button going up sends the single "up". It still carries button 0, that of the first
    // press, although the right button is the one released here.
    input.mouseRelease(mouse(QEvent::MouseButtonRelease, at, Qt::RightButton, Qt::NoButton), v);
    const auto sent = messages(fake);
    QCOMPARE(sent.size(), std::size_t(2));
    COMPARE_JSON(sent[0]["phase"], "down");
    COMPARE_JSON(sent[0]["button"], 0);
    COMPARE_JSON(sent[1]["phase"], "up");
    COMPARE_JSON(sent[1]["button"], 0);
    COMPARE_JSON(sent[1]["x"], 0.5);
    // Right alone is button 1.
    fake.clearCalls();
    input.mousePress(mouse(QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton), v);
    input.mouseRelease(mouse(QEvent::MouseButtonRelease, at, Qt::RightButton, Qt::NoButton), v);
    COMPARE_JSON(messages(fake)[0]["button"], 1);
    COMPARE_JSON(messages(fake)[1]["button"], 1);
}

// key() returns whether the stage took the event, which is separate from whether a message went
// out.
void TestSessionStage::autoRepeatPairs() {
    FakeSessionModel fake;
    StageInput input(&fake, ScanCodes::x11);
    QVERIFY(input.key(keyEvent(QEvent::KeyPress, 38)));
    // X11 auto-repeat: a release and a press, both flagged.
    QVERIFY(input.key(keyEvent(QEvent::KeyRelease, 38, true)));
    QVERIFY(input.key(keyEvent(QEvent::KeyPress, 38, true)));
    QVERIFY(input.key(keyEvent(QEvent::KeyRelease, 38)));
    const auto sent = messages(fake);
    // Four events were taken but only three were sent: the release flagged as a repeat is
    // swallowed, so the host sees down, down, up and the key never seems to be let go in between.
    QCOMPARE(sent.size(), std::size_t(3));
    COMPARE_JSON(sent[0]["down"], true);
    COMPARE_JSON(sent[1]["down"], true);
    COMPARE_JSON(sent[2]["down"], false);
    COMPARE_JSON(sent[2]["key"], "KeyA");
    // A key held before the stage had the focus: its repeats and release are not ours.
    QVERIFY(!input.key(keyEvent(QEvent::KeyPress, 39, true)));
    // Key 39 had no unflagged press here, so it is not held and its release is refused.
    QVERIFY(!input.key(keyEvent(QEvent::KeyRelease, 39)));
    // Keys without a code are passed on.
    QVERIFY(!input.key(keyEvent(QEvent::KeyPress, 83)));
    // The count is still three, so the refused events sent nothing.
    QCOMPARE(messages(fake).size(), std::size_t(3));
    // Android hosts take Escape and Home only.
    fake.set("peerPlatform", "android");
    QVERIFY(!input.key(keyEvent(QEvent::KeyPress, 38)));
    // The first key, 38, is refused for this host although it was accepted above. Code 9 is
    // Escape.
    QVERIFY(input.key(keyEvent(QEvent::KeyPress, 9)));
}

// Checks the spacing of 25 between hover moves. The clock override is declared before the input,
// so it is in place first and outlives it.
void TestSessionStage::movesAreThinned() {
    ManualClock clock;
    ClockOverride use(clock);
    FakeSessionModel fake;
    StageInput input(&fake, ScanCodes::x11);
    const SessionViewport v(QPointF(0.5, 0.5), false, {}, QSizeF(800, 450), 16.0 / 9.0, 1);
    input.mouseMove(mouse(QEvent::MouseMove, QPointF(10, 10), Qt::NoButton, Qt::NoButton), v);
    clock.advance(24);
    // 24 after the first move is too soon, so this one is dropped.
    input.mouseMove(mouse(QEvent::MouseMove, QPointF(20, 10), Qt::NoButton, Qt::NoButton), v);
    QCOMPARE(messages(fake).size(), std::size_t(1));
    clock.advance(1);
    // The wait counts from the last move sent, not the last one tried: 24 + 1 = 25 lets this
    // through, though the dropped move was only 1 ago.
    input.mouseMove(mouse(QEvent::MouseMove, QPointF(30, 10), Qt::NoButton, Qt::NoButton), v);
    QCOMPARE(messages(fake).size(), std::size_t(2));
    // A forced move always goes; a press is never thinned.
    input._pointer(QPointF(0.2, 0.2), "move", 0, true);
    // Neither the forced move nor the press waits, as the clock has not advanced since the move
    // before them.
    input._pointer(QPointF(0.2, 0.2), "down");
    QCOMPARE(messages(fake).size(), std::size_t(4));
    // A hover outside the frame sends nothing.
    clock.advance(100);
    // This picture starts at y 75, so (10, 10) lies in the empty band above it. The clock was
    // advanced by 100 first so that thinning cannot be the reason for the refusal.
    const SessionViewport fit(QPointF(0.5, 0.5), false, {}, QSizeF(800, 600), 16.0 / 9.0, 1);
    QVERIFY(!input.mouseMove(mouse(QEvent::MouseMove, QPointF(10, 10), Qt::NoButton, Qt::NoButton),
                             fit));
}

void TestSessionStage::dragLeavingTheFrameClamps() {
    ManualClock clock;
    ClockOverride use(clock);
    FakeSessionModel fake;
    StageInput input(&fake, ScanCodes::x11);
    const SessionViewport v(QPointF(0.5, 0.5), false, {}, QSizeF(800, 600), 16.0 / 9.0, 1);
    input.mousePress(mouse(QEvent::MouseButtonPress, QPointF(400, 300), Qt::LeftButton,
                           Qt::LeftButton), v);
    clock.advance(30);
    // The drag began on the picture, so a point beyond it is clamped to the corner (1, 1) rather
    // than dropped as a hover would be. Waiting 30 gets past the thinning.
    input.mouseMove(mouse(QEvent::MouseMove, QPointF(900, 700), Qt::NoButton, Qt::LeftButton), v);
    const auto sent = messages(fake);
    QCOMPARE(sent.size(), std::size_t(2));
    COMPARE_JSON(sent[1]["x"], 1.0);
    COMPARE_JSON(sent[1]["y"], 1.0);
}

void TestSessionStage::wheel() {
    FakeSessionModel fake;
    StageInput input(&fake, ScanCodes::x11);
    const SessionViewport v(QPointF(0.5, 0.5), false, {}, QSizeF(800, 450), 16.0 / 9.0, 1);
    const QPointF at(400, 225);
    // One notch down is 120, and a peer without scroll targets first gets a move.
    QWheelEvent notch(at, at, QPoint(), QPoint(0, -120), Qt::NoButton, {}, Qt::NoScrollPhase,
                      false);
    // The sign flips on the way: Qt's -120 for a notch down is sent as a delta of 120.
    input.wheel(notch, v);
    auto sent = messages(fake);
    QCOMPARE(sent.size(), std::size_t(2));
    COMPARE_JSON(sent[0]["action"], "pointer");
    COMPARE_JSON(sent[1]["delta"], 120.0);
    // A purely vertical scroll leaves deltaX out instead of sending 0.
    QVERIFY(!sent[1].contains("deltaX"));
    fake.clearCalls();
    QWheelEvent big(at, at, QPoint(), QPoint(0, -5000), Qt::NoButton, {}, Qt::NoScrollPhase, false);
    input.wheel(big, v);
    // One message carries at most 1200, so 5000 is cut. back() skips the move sent ahead of the
    // scroll.
    COMPARE_JSON(messages(fake).back()["delta"], 1200.0);
    fake.clearCalls();
    QWheelEvent sideways(at, at, QPoint(), QPoint(120, 0), Qt::NoButton, {}, Qt::NoScrollPhase,
                         false);
    // Without sideways support there is nothing to scroll, and the leading move is left out too.
    input.wheel(sideways, v);
    QVERIFY(messages(fake).empty());
    // A peer that takes sideways scrolling and targets: the point travels in the message.
    fake.set("peerHorizontalScroll", true);
    fake.set("peerScrollTarget", true);
    input.wheel(sideways, v);
    sent = messages(fake);
    QCOMPARE(sent.size(), std::size_t(1));
    // Sideways deltas flip their sign like vertical ones, and x is 400 / 800 = 0.5.
    COMPARE_JSON(sent[0]["deltaX"], -120.0);
    COMPARE_JSON(sent[0]["x"], 0.5);
}

// Qt can make mouse events out of touches. Taking those as well would act twice on one finger, so
// they are refused and send nothing.
void TestSessionStage::synthesizedMiceAreIgnored() {
    FakeSessionModel fake;
    StageInput input(&fake, ScanCodes::x11);
    const SessionViewport v(QPointF(0.5, 0.5), false, {}, QSizeF(800, 450), 16.0 / 9.0, 1);
    QVERIFY(!input.mousePress(mouse(QEvent::MouseButtonPress, QPointF(10, 10), Qt::LeftButton,
                                    Qt::LeftButton, Qt::MouseEventSynthesizedByQt), v));
    QVERIFY(messages(fake).empty());
}

// Two ways to drop held keys: releaseInput() tells the host, clearInputState() only forgets.
void TestSessionStage::focusLossReleases() {
    FakeSessionModel fake;
    StageInput input(&fake, ScanCodes::x11);
    input.key(keyEvent(QEvent::KeyPress, 50));
    input.releaseInput();
    const auto sent = messages(fake);
    // The key's down, then its own up, then the general release. The held key goes up before
    // "input.release".
    QCOMPARE(sent.size(), std::size_t(3));
    COMPARE_JSON(sent[1]["key"], "ShiftLeft");
    COMPARE_JSON(sent[1]["down"], false);
    COMPARE_JSON(sent[2]["type"], "input.release");
    QVERIFY(input.heldKeys().empty());
    // Control lost: forgotten without a release.
    fake.clearCalls();
    input.key(keyEvent(QEvent::KeyPress, 50));
    // Removes the press just recorded, so the check below sees only what clearInputState() sends.
    fake.clearCalls();
    input.clearInputState();
    QVERIFY(messages(fake).empty());
    QVERIFY(input.heldKeys().empty());
}

// zoomAt() takes the current zoom and a factor, and returns the new zoom and centre, or nothing
// when the zoom would not change.
void TestSessionStage::zoomAtKeepsThePointWithinBounds() {
    const SessionViewport v(QPointF(0.5, 0.5), false, {}, QSizeF(800, 450), 16.0 / 9.0, 1);
    const QPointF focal(200, 100);
    // This is (0.25, 0.2222). At zoom 2 it lies 400,200 into the 1600x900 picture, so keeping it
    // at (200, 100) needs a centre of (0.375, 0.3611).
    const QPointF under = v.source(focal);
    const auto step = zoomAt(v, 1, focal, 2);
    QVERIFY(step);
    QCOMPARE(step->zoom, 2.0);
    // The picture point under the fingers stays under them.
    const SessionViewport after(step->center, false, {}, QSizeF(800, 450), 16.0 / 9.0, step->zoom);
    QCOMPARE(after.stagePoint(under), focal);
    // Never past 4, never below 1; at a bound further pinching changes nothing.
    QCOMPARE(zoomAt(v, 3, focal, 2)->zoom, 4.0);
    // 4 x 1.5 is capped back to 4 and 1 x 0.5 is raised back to 1, so neither gives a step. A
    // factor that is not a number gives none either.
    QVERIFY(!zoomAt(v, 4, focal, 1.5));
    QVERIFY(!zoomAt(v, 1, focal, 0.5));
    QVERIFY(!zoomAt(v, 2, focal, std::numeric_limits<double>::quiet_NaN()));
    // 2 x 0.25 = 0.5 is raised to 1, which is still a change from 2.
    QCOMPARE(zoomAt(v, 2, focal, 0.25)->zoom, 1.0);
}

// touchpadUpdate() takes the scale and the travel since the gesture began, then the travel since
// the last update. The final flag marks a peer that needs coarse scroll steps.
void TestSessionStage::touchpadGestureChoosesOnce() {
    FakeSessionModel fake;
    StageInput input(&fake, ScanCodes::x11);
    const SessionViewport v(QPointF(0.5, 0.5), false, {}, QSizeF(800, 450), 16.0 / 9.0, 1);
    const QPointF at(400, 225);
    // Reads the fake again on every call and keeps only scroll deltas, leaving out the pointer
    // moves sent before them.
    auto scrolls = [&] {
        std::vector<double> out;
        for (const Json& m : messages(fake)) {
            if (m.value("action", "") == "scroll") {
                out.push_back(m["delta"].get<double>());
            }
        }
        return out;
    };
    // Panning 6 before the scale moved 3.5 %: a scroll for the whole gesture, fingers moving up
    // scrolling down (4 per pixel).
    input.touchpadBegin(at, v);
    // A travel of 3 is under the limit of 6, so nothing is chosen or sent yet.
    QVERIFY(!input.touchpadUpdate(1, QPointF(0, -3), QPointF(0, -3), at, v, false).zoomFactor);
    QVERIFY(messages(fake).empty());
    // The 3 held back while undecided is not lost: the full travel of 8 x 4 gives 32.
    input.touchpadUpdate(1, QPointF(0, -8), QPointF(0, -5), at, v, false);
    QCOMPARE(scrolls(), std::vector<double>{32});
    // The first scroll of the gesture is preceded by a move to its point (no scroll targets).
    COMPARE_JSON(messages(fake).front()["action"], "pointer");
    // The gesture is already a scroll, so a scale of 1.2 is ignored and the 1 of new travel sends
    // 4.
    QVERIFY(!input.touchpadUpdate(1.2, QPointF(0, -9), QPointF(0, -1), at, v, false).zoomFactor);
    QCOMPARE(scrolls(), (std::vector<double>{32, 4}));
    input.touchpadEnd();

    // The scale moving 3.5 % first: a zoom for the whole gesture, whatever the fingers travel.
    fake.clearCalls();
    input.touchpadBegin(at, v);
    // 3.4 % is just short of the limit and 4 % is past it. The first factor is the whole 1.04,
    // including the part gathered while undecided.
    QVERIFY(!input.touchpadUpdate(1.034, {}, {}, at, v, false).zoomFactor);
    const auto zoom = input.touchpadUpdate(1.04, {}, {}, at, v, false).zoomFactor;
    QVERIFY(zoom);
    QCOMPARE(*zoom, 1.04);
    // The scale counts from the start of the gesture, but the factor returned is relative to the
    // last update: 1.144 / 1.04 = 1.1. The travel of 40 sends no scroll.
    const auto next = input.touchpadUpdate(1.04 * 1.1, QPointF(0, -40), QPointF(0, -40), at, v,
                                           false).zoomFactor;
    QVERIFY(next);
    QVERIFY(qFuzzyCompare(*next, 1.1));
    QVERIFY(scrolls().empty());
    input.touchpadEnd();

    // A coarse peer gets whole steps of 40 and the rest is carried over.
    fake.clearCalls();
    input.touchpadBegin(at, v);
    // 8 x 4 = 32 does not reach a step of 40, so it is kept.
    input.touchpadUpdate(1, QPointF(0, -8), QPointF(0, -8), at, v, true);
    QVERIFY(scrolls().empty());
    // 3 x 4 = 12 more makes 44: one step of 40 goes out and 4 remains.
    input.touchpadUpdate(1, QPointF(0, -11), QPointF(0, -3), at, v, true);
    QCOMPARE(scrolls(), std::vector<double>{40});
    input.touchpadEnd();

    // In stage-pan mode the fingers move the view.
    fake.clearCalls();
    // The travel is handed back to the caller as a pan, and the host gets no message.
    input.stagePan = true;
    input.touchpadBegin(at, v);
    const auto pan = input.touchpadUpdate(1, QPointF(9, 0), QPointF(9, 0), at, v, false).pan;
    QVERIFY(pan);
    QCOMPARE(*pan, QPointF(9, 0));
    QVERIFY(messages(fake).empty());
}

// Cursor positions are fractions of the picture, while the offset is in stage pixels.
void TestSessionStage::touchpadCursorPansTheView() {
    // At zoom 2 the picture is 1600 wide in an 800 stage: moving the cursor to the right edge
    // pans so the cursor stays 20 inside the stage.
    const SessionViewport v(QPointF(0.5, 0.5), false, {}, QSizeF(800, 450), 16.0 / 9.0, 2);
    // 500 / 1600 moves the cursor to 0.8125, which is 1300 into the picture and at x 900 on the
    // stage, outside its 800. The view has to shift by 120, to a centre of 0.575, to bring it back
    // to 780.
    const auto step = moveCursor(v, QPointF(0.5, 0.5), QPointF(500, 0));
    QVERIFY(step);
    QCOMPARE(step->cursor.x(), 0.5 + 500.0 / 1600);
    const SessionViewport after(step->center, false, {}, QSizeF(800, 450), 16.0 / 9.0, 2);
    QCOMPARE(after.stagePoint(step->cursor).x(), 780.0);
    // Clamped to the remote screen; no move without an offset or a picture.
    QCOMPARE(moveCursor(v, QPointF(0.9, 0.5), QPointF(5000, 0))->cursor.x(), 1.0);
    QVERIFY(!moveCursor(v, QPointF(0.5, 0.5), QPointF()));
    QVERIFY(!moveCursor(SessionViewport(), QPointF(0.5, 0.5), QPointF(10, 0)));
}

QTEST_MAIN(TestSessionStage)
#include "tst_session_stage.moc"
