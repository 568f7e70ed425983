// Paint time of the viewer's stage per 1920x1080 frame into a 1280x720 stage with 300 marks and
// the touchpad cursor, beside a bare QPainter::drawImage of the same frame at that size.
//   zorv_stage_bench [frames]
#include "app/session_model.h"
#include "app/session_stage.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>

#include <cstdio>

using namespace zorv;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    QImage frame(1920, 1080, QImage::Format_RGB32);
    QPainter fill(&frame);
    QLinearGradient g(0, 0, 1920, 1080);
    g.setColorAt(0, Qt::darkBlue);
    g.setColorAt(1, Qt::white);
    fill.fillRect(frame.rect(), g);
    fill.end();

    FakeSessionModel fake;
    fake.setFrame(frame);
    for (int i = 0; i < 300; ++i) {
        fake.appendAnnotation(QPointF((i % 30) / 30.0, (i / 30) / 10.0));
    }
    SessionStage stage(&fake);
    stage.resize(1280, 720);
    stage.trackpad = true;
    stage.cursor = QPointF(0.4, 0.6);
    QImage target(1280, 720, QImage::Format_RGB32);

    auto time = [frames](auto&& paint) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < frames; ++i) {
            paint();
        }
        return double(t.nsecsElapsed()) / frames / 1e6;
    };
    const double bare = time([&] {
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(0, 0, 1280, 720), frame);
    });
    const double staged = time([&] { stage.render(&target); });
    std::printf("{\"frames\":%d,\"bareDrawImageMs\":%.3f,\"stagePaintMs\":%.3f,\"ratio\":%.3f}\n",
                frames, bare, staged, staged / bare);
    return 0;
}
