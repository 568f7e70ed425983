// WebRTC figures on loopback, in one run: set-up time to an open "zorv" channel, the round
// trip of small messages, data-channel throughput beside plain TCP, and 1080p video.
// Run inside a namespace that holds only loopback for figures free of other traffic:
//   tests/run-isolated --netns -- build/bench/zorv_webrtc_bench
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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PeerPair pair;
    // The certificate exists before the clock starts, as after the app's start-up.
    if (!pair.start(true)) {
        std::fprintf(stderr, "peers did not start\n");
        return 1;
    }
    pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
    auto open = pair.waitFor(PeerPair::Offerer, "channel-open", 20000);
    if (!open || !pair.waitFor(PeerPair::Answerer, "channel-open", 20000)) {
        std::fprintf(stderr, "no connection\n");
        return 1;
    }
    std::printf("set-up, first offer to open \"zorv\":   %8.1f ms\n", num(open, "ms"));

    auto rtt = pair.request(PeerPair::Offerer, {{"cmd", "rtt"}, {"count", 1000}}, "rtt", 60000);
    std::printf("small-message round trip on \"zorv\":   %8.3f ms median, %.3f ms p90\n",
                num(rtt, "medianMs"), num(rtt, "p90Ms"));

    constexpr std::int64_t kBytes = 50 * 1000 * 1000;
    pair.send(PeerPair::Offerer, {{"cmd", "bulk"}, {"label", "zorv-file-1"}, {"bytes", kBytes}});
    auto sent = pair.waitFor(PeerPair::Offerer, "bulk-sent", 120000);
    auto got = pair.waitFor(PeerPair::Answerer, "bulk-received", 60000);
    const bool same =
        sent && got && zorv::json::string(*sent, "sha256") == zorv::json::string(*got, "sha256");
    std::printf("data channel, 50 MB in 64 KiB:        %8.1f MB/s%s\n",
                double(kBytes) / 1e6 / (num(sent, "ms") / 1e3), same ? "" : " (DIGEST MISMATCH)");
    std::printf("plain TCP on loopback, 50 MB:         %8.1f MB/s\n",
                tcpMegabytesPerSecond(kBytes));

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
