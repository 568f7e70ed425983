// What a 1080p30 session costs the two machines: a host probe shares its 1920x1080 X screen at
// 30 frames a second, where a square changes colour ten times a second, to a viewer probe that
// shows the real session screen in a window; over 60 s of the session, each side's resident
// memory (at the end and at its peak) and its CPU in cores.
//
// Needs an X server of 1920x1080:
//   tests/run-isolated --xvfb --netns -- build/bench/zorv_session_resources_bench [seconds]
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "bench/x11_flipper.h"

namespace {

struct Usage {
    double cpuMs = -1;    // user and system time so far
    double rssMb = -1;    // resident now
    double peakMb = -1;   // resident at its highest
};

Usage usageOf(qint64 pid) {
    Usage u;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // utime and stime are fields 14 and 15 of the whole line: 11 and 12 after the name.
        if (fields.size() > 12)
            u.cpuMs = (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 /
                      double(sysconf(_SC_CLK_TCK));
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            const auto kb = [&line](int skip) { return line.mid(skip).trimmed().split(' ').first().toDouble(); };
            if (line.startsWith("VmRSS:"))
                u.rssMb = kb(6) / 1024.0;
            else if (line.startsWith("VmHWM:"))
                u.peakMb = kb(6) / 1024.0;
        }
    }
    return u;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench::findProgramsBesideThisBench();
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    Flipper flipper;
    if (!flipper.open(1680, 840, 192)) {
        std::fprintf(stderr, "zorv_session_resources_bench: no X server (run it under tests/run-isolated --xvfb)\n");
        return 1;
    }
    bench::Missing missing;
    Server server;
    Probe host("host");
    Probe viewer("viewer");
    if (!server.start()) {
        missing.note("the development server did not start from " +
                     harness::binary("zorv-dev-server").toStdString());
    } else if (!bench::joinPair(server, host, viewer, {QStringLiteral("--fps"), QStringLiteral("30")},
                                {QStringLiteral("--screen"), QStringLiteral("--size"),
                                 QStringLiteral("1280x800")})) {
        missing.note("the probes did not join");
    } else if (!viewer.waitFor([](const Json& e) { return text(e, "event") == "frames"; }, kLong)) {
        missing.note("the viewer showed no frames");
    }
    if (!missing.why.empty()) {
        std::printf("session resources: %s\n", missing.line().c_str());
        return 1;
    }
    const qint64 hostPid = host.process().processId();
    const qint64 viewerPid = viewer.process().processId();
    const Usage host0 = usageOf(hostPid), viewer0 = usageOf(viewerPid);
    QElapsedTimer clock;
    clock.start();
    bool white = false;
    while (clock.elapsed() < qint64(seconds) * 1000) {
        white = !white;
        flipper.paint(white);
        // The probes' lines keep flowing meanwhile.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        QThread::msleep(100);
    }
    const double wallMs = double(clock.elapsed());
    const Usage host1 = usageOf(hostPid), viewer1 = usageOf(viewerPid);
    if (host1.cpuMs < 0 || viewer1.cpuMs < 0) {
        std::printf("session resources: NOT MEASURED (a probe ended during the session)\n");
        return 1;
    }
    const auto show = [wallMs](const char* side, const Usage& a, const Usage& b, const char* aim) {
        std::printf("%-6s %5.1f MB resident at the end, %5.1f MB at its peak, %4.2f cores%s\n", side,
                    b.rssMb, b.peakMb, (b.cpuMs - a.cpuMs) / wallMs, aim);
    };
    std::printf("session resources, 1920x1080 at 30 fps, the viewer's session screen shown, %d s:\n",
                seconds);
    show("viewer", viewer0, viewer1, "  (aim: at most 300 MB and one core)");
    show("host", host0, host1, "");
    return 0;
}
