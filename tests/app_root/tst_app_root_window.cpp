// The real zorv_remote with the real app library against the real development server, under
// Xvfb with a window manager: the window's title and the direction of its layout in each
// language, as the screen shows them.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include "common/codec.h"
#include "tests/support/app_hook.h"
#include "tests/support/dev_server_process.h"

namespace {

QString programPath() {
    return qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/zorv_remote";
}

QStringList windowsNamed(qint64 pid, const QString& pattern) {
    QProcess xdotool;
    xdotool.start("xdotool", {"search", "--all", "--onlyvisible", "--pid", QString::number(pid),
                              "--name", pattern});
    xdotool.waitForFinished(10000);
    const QString out = QString::fromUtf8(xdotool.readAllStandardOutput()).trimmed();
    return out.isEmpty() ? QStringList() : out.split('\n');
}

// Which side the navigation rail (the dark column of the shell) stands on: the mean lightness
// of a column near each edge, below the top bar.
struct Sides {
    double left = 0, right = 0;
};
Sides edgeLightness(const QImage& image) {
    Sides s;
    if (image.isNull() || image.width() < 20 || image.height() < 200)
        return s;
    int n = 0;
    for (int y = 150; y < image.height() - 40; y += 4) {
        s.left += QColor(image.pixel(4, y)).lightnessF();
        s.right += QColor(image.pixel(image.width() - 5, y)).lightnessF();
        ++n;
    }
    s.left /= n;
    s.right /= n;
    return s;
}

}  // namespace

class TestAppRootWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void titleAndDirection_data();
    void titleAndDirection();

private:
    std::unique_ptr<zorv::test::DevServerProcess> _server;
};

void TestAppRootWindow::initTestCase() {
    QVERIFY(QFileInfo::exists(programPath()));
    _server = std::make_unique<zorv::test::DevServerProcess>();
}

void TestAppRootWindow::titleAndDirection_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<QString>("title");
    QTest::newRow("english") << false << "Zorv Remote";
    QTest::newRow("arabic") << true << "زورف ريموت";
}

void TestAppRootWindow::titleAndDirection() {
    QFETCH(bool, arabic);
    QFETCH(QString, title);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString config = home.filePath("config");
    QVERIFY(QDir().mkpath(config + "/zorv-remote"));
    QVERIFY(QDir().mkpath(home.filePath("runtime")));
    QFile::setPermissions(home.filePath("runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        QFile prefs(config + "/zorv-remote/preferences.json");
        QVERIFY(prefs.open(QIODevice::WriteOnly));
        prefs.write(arabic ? "{\"arabic\": true}" : "{\"arabic\": false}");
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", config);
    environment.insert("XDG_DATA_HOME", home.filePath("data"));
    environment.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
    environment.insert("ZORV_VAULT", "file");
    environment.insert("ZORV_TEST_CHANNEL", home.filePath("hook"));
    environment.insert("ZORV_SERVER", QString::fromStdString(_server->base()));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(programPath(), QStringList());
    QVERIFY(program.waitForStarted());
    auto stop = qScopeGuard([&] {
        program.terminate();
        if (!program.waitForFinished(5000)) {
            program.kill();
            program.waitForFinished();
        }
    });

    // The title reaches the window through the host channel once the root is built.
    const QString exact = "^" + title + "$";
    QVERIFY(QTest::qWaitFor([&] { return !windowsNamed(program.processId(), exact).isEmpty(); },
                            15000));
    const WId window = windowsNamed(program.processId(), exact).first().toULongLong();

    // The app asked the development server for its sign-in options: it talks to ZORV_SERVER.
    QVERIFY(
        QTest::qWaitFor([&] { return !_server->requestsTo("/api/auth/options").empty(); }, 15000));

    // The shell answers the tray's stop from the program.
    const zorv::codec::Reply stopped = zorv::test::callAppThroughHook(home.filePath("hook"), "shell.stop");
    QVERIFY(stopped.isSuccess());
    QVERIFY(stopped.value.is_null());

    // The shell's rail sits at the start of the line: left in English, right in Arabic.
    QImage shot;
    Sides sides;
    const auto laidOut = [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(window).toImage();
        sides = edgeLightness(shot);
        return arabic ? sides.right + 0.3 < sides.left : sides.left + 0.3 < sides.right;
    };
    const bool done = QTest::qWaitFor(laidOut, 15000);
    const QString out = qEnvironmentVariable("ZORV_BUILD_DIR") + "/test-output/app_root";
    QDir().mkpath(out);
    shot.save(out + (arabic ? "/root-arabic.png" : "/root-english.png"));
    QVERIFY2(
        done,
        qPrintable(
            QString("edge lightness left %1, right %2").arg(sides.left).arg(sides.right)));
}

QTEST_MAIN(TestAppRootWindow)
#include "tst_app_root_window.moc"
