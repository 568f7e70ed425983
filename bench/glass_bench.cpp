// Glass-to-glass latency of screen sharing on loopback, in one run: a square of the host's X
// screen (1920x1080) flips between black and white; the time from the flip (its XSync) to the
// viewer's first shown frame that carries it, for two session probes against the development
// server at 30 frames a second, beside the same flip through a bare zorv-webrtc-peer pair
// sharing the same screen. Also the host probe's CPU over the session's run, in cores (capture,
// conversion and encoding). Every time comes from the machine's one monotonic clock.
//
// Needs an X server of 1920x1080:
//   tests/run-isolated --xvfb --netns -- build/bench/zorv_glass_bench
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "bench/bench_support.h"
#include "bench/x11_flipper.h"
#include "tools/webrtc_peer/peer_pair.h"

// Last: Xlib's macros (Status, Bool, ...) break Qt's headers.
#include <X11/Xlib.h>

namespace {

constexpr int kFlips = 60;
constexpr int kFlipMs = 400;  // long enough for the slowest frame to arrive before the next
// The flipping square, in pixels, the same for both parts: in the lower right, clear of the bare
// pair's answerer, which shows its own window at the top left.
constexpr int kRegion = 192;
constexpr int kLeft = 1680, kTop = 840;

// The watched middle half of the square at (left, top), in fractions of the 1920x1080 frame.
struct Watch {
    double x, y, w, h;
};
constexpr Watch watchOf(int left, int top) {
    return {(left + kRegion / 4) / 1920.0, (top + kRegion / 4) / 1080.0, kRegion / 2 / 1920.0,
            kRegion / 2 / 1080.0};
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using bench::Figures;
using bench::figures;

// Flips kFlips times; after each, `heard` waits for the viewer's turn to that colour and gives
// its stamp, or nothing.
std::vector<double> flipAndMeasure(Flipper& flipper,
                                   const std::function<std::optional<std::int64_t>(bool)>& heard) {
    std::vector<double> ms;
    bool white = false;
    flipper.paint(false);
    QThread::msleep(1000);
    heard(false);
    for (int i = 0; i < kFlips; ++i) {
        white = !white;
        const std::int64_t flipped = flipper.paint(white);
        if (const auto at = heard(white))
            ms.push_back(double(*at - flipped) / 1e6);
        QThread::msleep(kFlipMs / 2);
    }
    return ms;
}

// User and system time of a process, in milliseconds.
double cpuMs(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // utime and stime are fields 14 and 15 of the whole line: 11 and 12 after the name.
    return (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

struct Session {
    Figures latency;
    double cores = -1;
};

std::optional<Session> sessionLatency(Flipper& flipper, bench::Missing& missing) {
    Server server;
    if (!server.start()) {
        missing.note("the development server did not start from " + harness::binary("zorv-dev-server").toStdString());
        return std::nullopt;
    }
    Probe host("host");
    Probe viewer("viewer");
    if (!bench::joinPair(server, host, viewer, {QStringLiteral("--fps"), QStringLiteral("30")}) ||
        !viewer.waitFor([](const Json& e) { return text(e, "event") == "frames"; }, kLong)) {
        missing.note("the session did not show frames");
        return std::nullopt;
    }
    flipper.moveTo(kLeft, kTop);
    const Watch watch = watchOf(kLeft, kTop);
    viewer.send(QStringLiteral("watch-luma %1 %2 %3 %4")
                    .arg(watch.x)
                    .arg(watch.y)
                    .arg(watch.w)
                    .arg(watch.h));
    if (!viewer.waitEvent("luma-watching", kLong)) {
        missing.note("the viewer does not watch luma");
        return std::nullopt;
    }
    int from = viewer.count();
    const qint64 pid = host.process().processId();
    const double cpu0 = cpuMs(pid);
    const std::int64_t wall0 = nowNs();
    auto heard = [&](bool white) -> std::optional<std::int64_t> {
        auto e = viewer.waitFor(
            [white](const Json& e) {
                return text(e, "event") == "luma" && zorv::json::boolean(e, "bright") == white;
            },
            2000, from);
        from = viewer.count();
        if (!e) {
            std::fprintf(stderr, "zorv_glass_bench: no turn to %s in the session\n",
                         white ? "white" : "black");
            return std::nullopt;
        }
        return zorv::json::integer(*e, "atNs");
    };
    Session out;
    out.latency = figures(flipAndMeasure(flipper, heard));
    const double cpu1 = cpuMs(pid);
    out.cores = (cpu1 - cpu0) / (double(nowNs() - wall0) / 1e6);
    return out;
}

std::optional<Figures> bareLatency(Flipper& flipper, bench::Missing& missing) {
    zorv::webrtc::testing::PeerPair pair;
    if (!pair.start()) {
        missing.note("the bare pair's zorv-webrtc-peer processes did not start");
        return std::nullopt;
    }
    using PeerPair = zorv::webrtc::testing::PeerPair;
    pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
    if (!pair.waitFor(PeerPair::Answerer, "channel-open", 20000)) {
        missing.note("the bare pair's channel did not open");
        return std::nullopt;
    }
    pair.send(PeerPair::Offerer, {{"cmd", "add-track"},
                                  {"source", "display"},
                                  {"width", 1920},
                                  {"height", 1080},
                                  {"fps", 30}});
    if (!pair.waitFor(PeerPair::Answerer, "track", 20000)) {
        missing.note("no track reached the bare pair's answerer");
        return std::nullopt;
    }
    pair.request(PeerPair::Answerer, {{"cmd", "watch"}}, "watching");
    flipper.moveTo(kLeft, kTop);
    const Watch watch = watchOf(kLeft, kTop);
    if (!pair.request(PeerPair::Answerer,
                      {{"cmd", "luma-watch"}, {"x", watch.x}, {"y", watch.y}, {"w", watch.w},
                       {"h", watch.h}},
                      "luma-watching")) {
        missing.note("the bare pair's answerer does not watch luma");
        return std::nullopt;
    }
    auto heard = [&](bool white) -> std::optional<std::int64_t> {
        for (;;) {
            auto e = pair.waitFor(PeerPair::Answerer, "luma", 2000);
            if (!e) {
                std::fprintf(stderr, "zorv_glass_bench: no turn to %s on the bare pair\n",
                             white ? "white" : "black");
                return std::nullopt;
            }
            if (zorv::json::boolean(*e, "bright") == white)
                return zorv::json::integer(*e, "atNs");
        }
    };
    return figures(flipAndMeasure(flipper, heard));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Flipper flipper;
    if (!flipper.open(0, 0, kRegion)) {
        std::fprintf(stderr, "zorv_glass_bench: no X server (run it under tests/run-isolated --xvfb)\n");
        return 1;
    }
    bench::findProgramsBesideThisBench();
    const std::string only = argc > 1 ? std::string(argv[1]) : std::string();
    const bool bareOnly = only == "--bare";
    bench::Missing sessionMissing, bareMissing;
    std::optional<Session> session;
    if (bareOnly)
        sessionMissing.note("--bare measures the bare pair only");
    else
        session = sessionLatency(flipper, sessionMissing);
    if (only == "--session")
        bareMissing.note("--session measures the session only");
    const auto bare = only == "--session" ? std::nullopt : bareLatency(flipper, bareMissing);
    if (session && session->latency.count == 0)
        sessionMissing.note("no flip reached the viewer");
    if (bare && bare->count == 0)
        bareMissing.note("no flip reached the bare pair's answerer");
    if (!session || session->latency.count == 0) {
        std::printf("session glass-to-glass:  %s\n", sessionMissing.line().c_str());
    } else {
        std::printf("session glass-to-glass, 1920x1080 at 30 fps: p50 %6.1f ms, p90 %6.1f ms (%zu of %d)\n",
                session->latency.p50, session->latency.p90, session->latency.count, kFlips);
        std::printf("host probe CPU during the flips:             %6.2f cores\n", session->cores);
    }
    if (bare && bare->count > 0) {
        std::printf("bare peer pair glass-to-glass:               p50 %6.1f ms, p90 %6.1f ms (%zu of %d)\n",
                    bare->p50, bare->p90, bare->count, kFlips);
        if (session && session->latency.count > 0 && bare->p50 > 0)
            std::printf("ratio session / bare (p50):                  %6.2f\n",
                        session->latency.p50 / bare->p50);
    } else {
        std::printf("bare peer pair glass-to-glass:  %s\n", bareMissing.line().c_str());
    }
    return 0;
}
