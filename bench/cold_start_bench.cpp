// Cold start: from starting zorv_remote (program, app library, workspace start) to its shell
// drawn with the home page, beside a bare Qt window drawn in the same run. Each run has a fresh
// HOME; the app talks to a development server started once. Needs a display (run it under
// tests/run-isolated --wm, or xvfb-run).
//   zorv_cold_start_bench [runs]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tests/support/app_hook.h"
#include "tests/support/dev_server_process.h"

namespace {

QString binary(const char* name) {
    return QCoreApplication::applicationDirPath() + QLatin1String("/../bin/") +
           QLatin1String(name);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds to the bare window's first painted frame; negative when it never came.
double bareStart() {
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(binary("zorv-bare-window"), {});
    if (!process.waitForStarted(10000))
        return -1;
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(10000))
            return -1;
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    process.waitForFinished(5000);
    return ms;
}

// Milliseconds until the app's window shows the home page, read through the test hook.
double appStart(const std::string& server) {
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("XDG_DATA_HOME", home.filePath("data"));
    environment.insert("XDG_CACHE_HOME", home.filePath("cache"));
    environment.insert("ZORV_VAULT", "file");
    environment.insert("ZORV_TEST_CHANNEL", home.filePath("hook"));
    environment.insert("ZORV_SERVER", QString::fromStdString(server));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(binary("zorv_remote"), {});
    if (!process.waitForStarted(10000))
        return -1;
    double ms = -1;
    while (clock.elapsed() < 30000 && process.state() == QProcess::Running) {
        const auto reply = zorv::test::callAppThroughHook(home.filePath("hook"), "test.controls",
                                                          2000);
        if (reply.isSuccess() && reply.value.dump().find("How can we help?") != std::string::npos) {
            ms = double(clock.nsecsElapsed()) / 1e6;
            break;
        }
        QThread::msleep(5);
    }
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished();
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The server helper finds zorv-dev-server through the build folder, as in the tests.
    if (qEnvironmentVariableIsEmpty("ZORV_BUILD_DIR"))
        qputenv("ZORV_BUILD_DIR", (QCoreApplication::applicationDirPath() + "/..").toUtf8());
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    zorv::test::DevServerProcess server;
    std::vector<double> bare, shell;
    // One of each first, unmeasured, so both find the libraries in the page cache.
    (void)bareStart();
    (void)appStart(server.base());
    for (int i = 0; i < runs; ++i) {
        const double b = bareStart();
        const double s = appStart(server.base());
        if (b < 0 || s < 0) {
            std::fprintf(stderr, "cold start: run %d did not draw (bare %.0f, shell %.0f)\n", i,
                         b, s);
            return 1;
        }
        bare.push_back(b);
        shell.push_back(s);
    }
    const double mb = median(bare), ms = median(shell);
    std::printf("{\"runs\":%d,\"bareWindowMs\":%.1f,\"shellMs\":%.1f,\"ratio\":%.2f}\n", runs, mb,
                ms, ms / mb);
    return 0;
}
