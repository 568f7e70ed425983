// The real stage widget over the scripted session: what it paints at 800 by 600 for a
// 1920 by 1080 picture, and what real events on it send.
#include "app/session_model.h"
#include "app/session_stage.h"

#include <memory>

#include <QKeyEvent>
#include <QTest>

using namespace zorv;
using Json = nlohmann::ordered_json;

namespace {

QImage picture() {
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(QColor(200, 200, 200));
    return image;
}

std::vector<Json> messages(const FakeSessionModel& fake) {
    std::vector<Json> out;
    for (const Json& c : fake.callsOf("send")) {
        out.push_back(c["message"]);
    }
    return out;
}

// The stage over the fake with the picture, filling `window` at 800x600; null when the window
// never showed.
SessionStage* showStage(FakeSessionModel& fake, QWidget& window) {
    fake.setFrame(picture());
    auto* stage = new SessionStage(&fake, &window);
    stage->resize(800, 600);
    window.resize(800, 600);
    window.show();
    return QTest::qWaitForWindowExposed(&window) ? stage : nullptr;
}

}  // namespace

class TestSessionStageView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void paintsFittedPicture();
    void cursorMirroredAtTheRightEdge();
    void realEventsSend();
    void twoFingerSwipeScrolls();
};

void TestSessionStageView::paintsFittedPicture() {
    FakeSessionModel fake;
    fake.setFrame(picture());
    fake.appendAnnotation(QPointF(0.5, 0.5));
    SessionStage stage(&fake);
    stage.resize(800, 600);
    const QImage shot = stage.grab().toImage();
    // Fitted: 800 by 450 with 75 of background above and below.
    QCOMPARE(shot.pixel(400, 30), kStageBackground);
    QCOMPARE(shot.pixel(400, 570), kStageBackground);
    QCOMPARE(shot.pixel(20, 100), qRgb(200, 200, 200));
    // The mark's ring, radius 8 around the centre.
    QCOMPARE(shot.pixel(408, 300), kMarkColour);
    QCOMPARE(shot.pixel(400, 300), qRgb(200, 200, 200));
}

void TestSessionStageView::cursorMirroredAtTheRightEdge() {
    FakeSessionModel fake;
    fake.setFrame(picture());
    SessionStage stage(&fake);
    stage.resize(800, 600);
    stage.trackpad = true;
    stage.cursor = QPointF(1, 0.5);
    const QImage shot = stage.grab().toImage();
    // The tip sits at the right edge (800, 300); the arrow extends to the left.
    auto dark = [&shot](int x, int y) { return qGray(shot.pixel(x, y)) < 60; };
    bool leftOfTip = false;
    for (int x = 786; x < 800; ++x) {
        leftOfTip = leftOfTip || dark(x, 306);
    }
    QVERIFY(leftOfTip);
    stage.cursor = QPointF(0.5, 0.5);
    const QImage middle = stage.grab().toImage();
    bool right = false;
    for (int x = 401; x < 412; ++x) {
        right = right || qGray(middle.pixel(x, 306)) < 60;
    }
    QVERIFY(right);
}

void TestSessionStageView::realEventsSend() {
    FakeSessionModel fake;
    QWidget window;
    SessionStage* stage = showStage(fake, window);
    QVERIFY(stage);
    QTest::mouseClick(stage, Qt::LeftButton, {}, QPoint(400, 300));
    auto sent = messages(fake);
    QCOMPARE(sent.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(sent[0].dump()),
             QStringLiteral(R"({"type":"input","action":"pointer","x":0.5,"y":0.5,"phase":"down","button":0})"));
    fake.clearCalls();
    // Shift down (X11 key code 50), then the stage loses the focus: Shift up, then the release.
    stage->setFocus();
    QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, 50, 0, 0);
    QApplication::sendEvent(stage, &shift);
    stage->clearFocus();
    QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
    QApplication::sendEvent(stage, &out);
    sent = messages(fake);
    QVERIFY(sent.size() >= 3);
    QCOMPARE(QString::fromStdString(sent[0].dump()),
             QStringLiteral(R"({"type":"input","action":"key","key":"ShiftLeft","down":true})"));
    QCOMPARE(QString::fromStdString(sent[1].dump()),
             QStringLiteral(R"({"type":"input","action":"key","key":"ShiftLeft","down":false})"));
    QCOMPARE(QString::fromStdString(sent[2].dump()), QStringLiteral(R"({"type":"input.release"})"));
}

void TestSessionStageView::twoFingerSwipeScrolls() {
    FakeSessionModel fake;
    QWidget window;
    SessionStage* stage = showStage(fake, window);
    QVERIFY(stage);
    // The test owns the device it makes.
    const std::unique_ptr<QPointingDevice> screenDevice(QTest::createTouchDevice());
    QPointingDevice* screen = screenDevice.get();
    QTest::touchEvent(stage, screen).press(0, QPoint(300, 400)).press(1, QPoint(500, 400));
    for (int y = 390; y >= 300; y -= 10) {
        QTest::touchEvent(stage, screen).move(0, QPoint(300, y)).move(1, QPoint(500, y));
        QTest::qWait(5);
    }
    QTest::touchEvent(stage, screen).release(0, QPoint(300, 300)).stationary(1);
    QTest::touchEvent(stage, screen).release(1, QPoint(500, 300));
    // 100 px up is 400 of wheel, scrolling down, and nothing of it went out as a press.
    double total = 0;
    for (const Json& m : messages(fake)) {
        QVERIFY2(m.value("action", "") != "pointer" || m.value("phase", "") == "move",
                 m.dump().c_str());
        if (m.value("action", "") == "scroll") {
            QVERIFY(m["delta"].get<double>() > 0);
            total += m["delta"].get<double>();
        }
    }
    QCOMPARE(total, 400.0);
}

QTEST_MAIN(TestSessionStageView)
#include "tst_session_stage_view.moc"
