// The baseline of the cold-start benchmark: a bare Qt Widgets window with one label, which
// prints "drawn" once its first frame is painted and then quits.
#include <QApplication>
#include <QLabel>
#include <QPaintEvent>
#include <QTimer>

#include <cstdio>

namespace {

class Window : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        QLabel::paintEvent(event);
        if (!_drawn) {
            _drawn = true;
            std::printf("drawn\n");
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QApplication::quit);
        }
    }

private:
    bool _drawn = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Window window(QStringLiteral("How can we help?"));
    window.resize(1280, 720);
    window.show();
    return app.exec();
}
