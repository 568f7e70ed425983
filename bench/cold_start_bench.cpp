// Cold start: from starting zorv_remote (program, app library, workspace start) to its shell's
// first frame of the home page, beside a bare Qt window's first frame in the same run. Both
// report their frame as they paint it (the app through its start trace, ZORV_START_TRACE);
// the app's counts only when its test hook then reads the home page in the window. The trace's
// steps say where the time goes. Each run has a fresh
// HOME; the app talks to a development server started once. Needs a display (run it under
// tests/run-isolated --wm, or xvfb-run).
//   zorv_cold_start_bench [runs]
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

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

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One start of the app: milliseconds until its window shows the home page (read through the
// test hook; negative when it never did), and the start trace's steps in milliseconds from the
// launch, in the order they came.
struct AppRun {
    double ms = -1;     // the home page's first frame, from the trace
    double found = -1;  // when the test hook first read the home page (its own call included)
    std::vector<std::pair<std::string, double>> steps;
};

// The app's own folders in `home`, its vault file, its test hook and the server.
QProcessEnvironment appEnvironment(const QTemporaryDir& home, const std::string& server) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("XDG_DATA_HOME", home.filePath("data"));
    environment.insert("XDG_CACHE_HOME", home.filePath("cache"));
    environment.insert("ZORV_VAULT", "file");
    environment.insert("ZORV_TEST_CHANNEL", home.filePath("hook"));
    environment.insert("ZORV_SERVER", QString::fromStdString(server));
    return environment;
}

AppRun appStart(const std::string& server) {
    AppRun run;
    QTemporaryDir home;
    QProcessEnvironment environment = appEnvironment(home, server);
    environment.insert("ZORV_START_TRACE", "1");
    QProcess process;
    process.setProcessEnvironment(environment);
    QElapsedTimer clock;
    const std::int64_t launched = monotonicNs();
    clock.start();
    process.start(binary("zorv_remote"), {});
    if (!process.waitForStarted(10000))
        return run;
    while (clock.elapsed() < 30000 && process.state() == QProcess::Running) {
        const auto reply = zorv::test::callAppThroughHook(home.filePath("hook"), "test.controls",
                                                          2000);
        if (reply.isSuccess() && reply.value.dump().find("How can we help?") != std::string::npos) {
            run.found = double(clock.nsecsElapsed()) / 1e6;
            break;
        }
        QThread::msleep(5);
    }
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished();
    for (const QByteArray& line : process.readAllStandardError().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 3 || words.first() != "zorv-start")
            continue;
        const QByteArray step = line.mid(words.first().size() + 1,
                                         line.size() - words.first().size() - words.last().size() - 2);
        run.steps.emplace_back(step.toStdString(),
                               double(words.last().toLongLong() - launched) / 1e6);
    }
    // The frame counts only when the window then really showed the home page.
    if (run.found >= 0)
        for (const auto& [step, ms] : run.steps)
            if (step == "home drawn")
                run.ms = ms;
    return run;
}

// Resident memory of a process in MB (VmRSS), or negative when it cannot be read.
double residentMb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

// The app signed in (its token where the program keeps it) on its home page, left idle for
// `idleMs`: its resident memory then, in MB; or why it could not be read.
std::pair<double, std::string> idleSignedInMb(zorv::test::DevServerProcess& server, int idleMs) {
    QTemporaryDir home;
    const std::string token = server.token("acc-tech");
    QDir().mkpath(home.filePath("data/zorv-remote"));
    const auto b64 = [](const std::string& text) {
        return QByteArray::fromStdString(text).toBase64().toStdString();
    };
    const nlohmann::ordered_json vault{
        {"version", 1},
        {"credentials", {{b64("Zorv Remote:zorv.token." + server.base()), b64(token)}}}};
    QFile file(home.filePath("data/zorv-remote/vault.json"));
    if (!file.open(QIODevice::WriteOnly))
        return {-1, "the vault file could not be written"};
    file.write(QByteArray::fromStdString(vault.dump()));
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QProcessEnvironment environment = appEnvironment(home, server.base());
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(binary("zorv_remote"), {});
    if (!process.waitForStarted(10000))
        return {-1, "zorv_remote did not start"};
    QElapsedTimer clock;
    clock.start();
    bool signedIn = false;
    while (clock.elapsed() < 30000 && process.state() == QProcess::Running) {
        const auto reply = zorv::test::callAppThroughHook(home.filePath("hook"), "test.controls",
                                                          2000);
        // Signed in: the home page offers to start a support session, not to sign in.
        const std::string dump = reply.isSuccess() ? reply.value.dump() : std::string();
        if (dump.find("How can we help?") != std::string::npos &&
            dump.find("Sign in to start") == std::string::npos) {
            signedIn = true;
            break;
        }
        QThread::msleep(100);
    }
    double mb = -1;
    std::string why;
    if (signedIn) {
        QThread::msleep(idleMs);
        mb = residentMb(process.processId());
        if (mb < 0)
            why = "its /proc status could not be read";
    } else {
        why = "the signed-in home page did not show within 30 s";
    }
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished();
    return {mb, why};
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
    // Each step's time from the launch, over the runs, in the order the first run gave them.
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> steps;
    // One of each first, unmeasured, so both find the libraries in the page cache.
    (void)bareStart();
    (void)appStart(server.base());
    for (int i = 0; i < runs; ++i) {
        const double b = bareStart();
        const AppRun s = appStart(server.base());
        if (b < 0 || s.ms < 0) {
            std::fprintf(stderr,
                         "cold start: run %d did not draw (bare %.0f, shell %.0f, home read %.0f)\n",
                         i, b, s.ms, s.found);
            return 1;
        }
        bare.push_back(b);
        shell.push_back(s.ms);
        for (const auto& [step, ms] : s.steps) {
            if (!steps.count(step))
                order.push_back(step);
            steps[step].push_back(ms);
        }
    }
    const double mb = median(bare), ms = median(shell);
    // Where the time goes: each step's median from the launch, and its share since the last.
    double last = 0;
    for (const std::string& step : order) {
        const double at = median(steps[step]);
        std::printf("start trace: %-12s at %7.1f ms (+%6.1f)\n", step.c_str(), at, at - last);
        last = at;
    }
    const auto [idle, why] = idleSignedInMb(server, 5000);
    if (idle >= 0)
        std::printf("memory: signed in, home page, 5 s idle: %.1f MB resident (aim: at most 120 MB)\n",
                    idle);
    else
        std::printf("memory: signed in, home page, 5 s idle: NOT MEASURED (%s)\n", why.c_str());
    std::printf("{\"runs\":%d,\"bareWindowMs\":%.1f,\"shellMs\":%.1f,\"ratio\":%.2f}\n", runs, mb,
                ms, ms / mb);
    return 0;
}
