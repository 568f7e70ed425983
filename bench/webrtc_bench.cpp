// WebRTC figures on loopback, in one run: set-up time to an open "zorv" channel, the round
// trip of small messages, data-channel throughput as a ratio to plain TCP measured in the same
// run (50 MB and 1 GiB, SHA-256 checked), the time from queueing a close behind 8 MiB of data
// to the other side hearing it, and 1080p video.
// Run inside a namespace that holds only loopback for figures free of other traffic:
//   tests/run-isolated --netns -- build/bench/zorv_webrtc_bench
// With "--transfer BYTES" it makes one transfer only and prints "ok MB/s", "mismatch" or
// "stall" (nothing within 120 s), for the stress script (scripts/stress-datachannel).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "common/json.h"
#include "tools/webrtc_peer/peer_pair.h"

using zorv::webrtc::testing::PeerPair;
using Json = nlohmann::ordered_json;

namespace {

double num(const std::optional<Json>& v, const char* key) {
    return v ? zorv::json::number(*v, key).value_or(-1) : -1;
}

// Plain TCP over loopback with the same message size, for comparison.
double tcpMegabytesPerSecond(std::int64_t bytes) {
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(server, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(server, 1) != 0) {
        return -1;
    }
    getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread reader([server, bytes] {
        const int c = accept(server, nullptr, nullptr);
        std::vector<char> buf(65536);
        std::int64_t got = 0;
        while (got < bytes) {
            const ssize_t n = read(c, buf.data(), buf.size());
            if (n <= 0) {
                break;
            }
            got += n;
        }
        close(c);
    });
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    QElapsedTimer timer;
    timer.start();
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        reader.detach();
        return -1;
    }
    std::vector<char> chunk(65536, 'x');
    for (std::int64_t sent = 0; sent < bytes;) {
        const ssize_t n =
            write(client, chunk.data(), size_t(std::min<std::int64_t>(65536, bytes - sent)));
        if (n <= 0) {
            break;
        }
        sent += n;
    }
    close(client);
    reader.join();
    close(server);
    return double(bytes) / 1e6 / (timer.nsecsElapsed() / 1e9);
}

// One bulk transfer on a new channel: MB/s from the first send to the empty queue, or a
// negative figure when it stalled (-1) or the digests differ (-2).
double transfer(PeerPair& pair, const std::string& label, std::int64_t bytes) {
    pair.send(PeerPair::Offerer, {{"cmd", "bulk"}, {"label", label}, {"bytes", bytes}});
    const int limitMs = int(std::max<std::int64_t>(120000, bytes / 1000 / 5));
    auto sent = pair.waitFor(PeerPair::Offerer, "bulk-sent", limitMs);
    auto got = sent ? pair.waitFor(PeerPair::Answerer, "bulk-received", 60000) : std::nullopt;
    if (!sent || !got) {
        return -1;
    }
    if (zorv::json::string(*sent, "sha256") != zorv::json::string(*got, "sha256") ||
        zorv::json::integer(*got, "bytes") != bytes) {
        return -2;
    }
    return double(bytes) / 1e6 / (num(sent, "ms") / 1e3);
}

bool connect(PeerPair& pair, std::optional<Json>* open) {
    // The certificate exists before the clock starts, as after the app's start-up.
    if (!pair.start(true)) {
        std::fprintf(stderr, "peers did not start\n");
        return false;
    }
    pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
    *open = pair.waitFor(PeerPair::Offerer, "channel-open", 20000);
    if (!*open || !pair.waitFor(PeerPair::Answerer, "channel-open", 20000)) {
        std::fprintf(stderr, "no connection\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    PeerPair pair;
    std::optional<Json> open;
    if (const qsizetype at = args.indexOf("--transfer"); at >= 0 && at + 1 < args.size()) {
        if (!connect(pair, &open)) {
            std::printf("stall (no connection)\n");
            return 1;
        }
        const double rate = transfer(pair, "zorv-file-1", args.at(at + 1).toLongLong());
        std::printf(rate >= 0 ? "ok %.1f MB/s\n" : rate == -1 ? "stall\n" : "mismatch\n", rate);
        return rate >= 0 ? 0 : 1;
    }
    if (!connect(pair, &open)) {
        return 1;
    }
    std::printf("set-up, first offer to open \"zorv\":   %8.1f ms\n", num(open, "ms"));

    auto rtt = pair.request(PeerPair::Offerer, {{"cmd", "rtt"}, {"count", 1000}}, "rtt", 60000);
    std::printf("small-message round trip on \"zorv\":   %8.3f ms median, %.3f ms p90\n",
                num(rtt, "medianMs"), num(rtt, "p90Ms"));

    int n = 0;
    for (const std::int64_t bytes : {std::int64_t(50'000'000), std::int64_t(1) << 30}) {
        const double rate = transfer(pair, "zorv-file-" + std::to_string(++n), bytes);
        const double tcp = tcpMegabytesPerSecond(bytes);
        const char* size = bytes == 50'000'000 ? "50 MB" : "1 GiB";
        if (rate < 0) {
            std::printf("data channel, %-5s in 64 KiB:        %s\n", size,
                        rate == -1 ? "STALLED" : "DIGEST MISMATCH");
        } else {
            std::printf("data channel, %-5s in 64 KiB:        %8.1f MB/s, SHA-256 matches\n", size,
                        rate);
        }
        std::printf("plain TCP on loopback, %-5s:         %8.1f MB/s (data channel %.1f %%)\n",
                    size, tcp, rate > 0 ? 100.0 * rate / tcp : 0.0);
    }

    // A close queued behind 8 MiB: from the close call to the other side hearing it.
    pair.send(PeerPair::Offerer, {{"cmd", "bulk"},
                                  {"label", "zorv-file-close"},
                                  {"bytes", 64 * 1024 * 1024},
                                  {"closeQueued", 8 * 1024 * 1024}});
    auto closing = pair.waitFor(PeerPair::Offerer, "bulk-closed", 60000);
    QElapsedTimer closeTimer;
    closeTimer.start();
    auto heard = closing
                     ? pair.waitFor(PeerPair::Answerer, "channel-closed", 20000,
                                    [](const Json& e) {
                                        return zorv::json::string(e, "label") == "zorv-file-close";
                                    })
                     : std::nullopt;
    if (heard) {
        std::printf("close behind 8 MiB queued, heard in: %8.0f ms\n",
                    closeTimer.nsecsElapsed() / 1e6);
    } else {
        std::printf("close behind 8 MiB queued:           NEVER HEARD\n");
    }

    pair.send(
        PeerPair::Offerer,
        {{"cmd", "add-track"}, {"source", "test"}, {"width", 1920}, {"height", 1080}, {"fps", 30}});
    pair.waitFor(PeerPair::Answerer, "track", 20000);
    QThread::sleep(2);  // past the first key frames
    pair.request(PeerPair::Answerer, {{"cmd", "stats"}}, "stats");
    auto cpu0 = pair.request(PeerPair::Offerer, {{"cmd", "cpu"}}, "cpu");
    auto f0 = pair.request(PeerPair::Answerer, {{"cmd", "frames"}}, "frames");
    QElapsedTimer wall;
    wall.start();
    QThread::sleep(5);
    auto cpu1 = pair.request(PeerPair::Offerer, {{"cmd", "cpu"}}, "cpu");
    auto f1 = pair.request(PeerPair::Answerer, {{"cmd", "frames"}}, "frames");
    const double seconds = wall.nsecsElapsed() / 1e9;
    const double fps = (num(f1, "decoded") - num(f0, "decoded")) / seconds;
    const double cores = (num(cpu1, "ms") - num(cpu0, "ms")) / 1e3 / seconds;
    std::printf("1920x1080 video, decoded by viewer:   %8.1f fps\n", fps);
    std::printf("host process CPU (source + VP8 enc):  %8.2f cores\n", cores);
    return 0;
}
