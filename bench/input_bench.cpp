// Remote input latency, in one run: from the viewer's send of a pointer packet to the host
// program's inject call (two session probes against the development server, the host answering
// the host channel with the program's Linux side), beside the one-way time of a small text on
// a data channel between two zorv-webrtc-peer processes. Every time comes from the machine's
// one monotonic clock, so the processes' stamps compare.
//
// Needs an X server for the host's input: run it as
//   tests/run-isolated --xvfb --netns -- build/bench/zorv_input_bench
#include <QCoreApplication>
#include <QProcessEnvironment>

#include <algorithm>
#include <cstdio>

#include "bench/bench_support.h"
#include "tools/webrtc_peer/peer_pair.h"

namespace {

using bench::Figures;
using bench::figures;

constexpr int kSamples = 200;

std::optional<Figures> inputLatency() {
    Server server;
    if (!server.start())
        return std::nullopt;
    Probe host("host");
    Probe viewer("viewer");
    if (!bench::joinPair(server, host, viewer,
                         {QStringLiteral("--native"), QStringLiteral("x11"),
                          QStringLiteral("--native-log")}))
        return std::nullopt;
    host.send(QStringLiteral("control on"));
    if (!viewer.waitFor([](const Json& e) { return text(e, "event") == "control" &&
                                                   zorv::json::boolean(e, "on") == true; },
                        kLong))
        return std::nullopt;
    std::vector<double> ms;
    for (int i = 0; i < kSamples; ++i) {
        const double x = double(i % 500 + 1) / 1000.0;
        const int sentFrom = viewer.count();
        const int hostFrom = host.count();
        viewer.send(QString::fromStdString(
            "input " + Json{{"action", "pointer"}, {"phase", "move"}, {"x", x}, {"y", 0.5}}.dump()));
        auto sent = viewer.waitEvent("input-sent", 5'000, sentFrom);
        auto injected = host.waitFor(
            [x](const Json& e) {
                const Json* args = zorv::json::object(e, "args");
                return text(e, "event") == "native" && text(e, "method") == "input" && args &&
                       zorv::json::number(*args, "x") == x;
            },
            5'000, hostFrom);
        if (sent && injected)
            ms.push_back(double(*zorv::json::integer(*injected, "atNs") -
                                *zorv::json::integer(*sent, "atNs")) /
                         1e6);
        QTest::qWait(10);
    }
    return figures(ms);
}

std::optional<Figures> oneWay() {
    zorv::webrtc::testing::PeerPair pair;
    if (!pair.start(true))
        return std::nullopt;
    pair.send(zorv::webrtc::testing::PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
    using Side = zorv::webrtc::testing::PeerPair;
    if (!pair.waitFor(Side::Offerer, "channel-open", 20000) ||
        !pair.waitFor(Side::Answerer, "channel-open", 20000))
        return std::nullopt;
    std::vector<double> ms;
    for (int i = 0; i < kSamples; ++i) {
        const std::string body = Json{{"type", "input"}, {"action", "pointer"}, {"phase", "move"},
                                      {"x", double(i) / 1000.0}, {"y", 0.5}}
                                     .dump();
        pair.send(Side::Offerer, {{"cmd", "send"}, {"label", "zorv"}, {"text", body}});
        auto sent = pair.waitFor(Side::Offerer, "sent", 5000);
        auto got = pair.waitFor(Side::Answerer, "message", 5000);
        if (sent && got)
            ms.push_back(double(*zorv::json::integer(*got, "atNs") -
                                *zorv::json::integer(*sent, "atNs")) /
                         1e6);
        QTest::qWait(10);
    }
    return figures(ms);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench::findProgramsBesideThisBench();
    const auto input = inputLatency();
    const auto channel = oneWay();
    if (!input || !channel || input->count == 0 || channel->count == 0) {
        std::fprintf(stderr, "zorv_input_bench: a side did not come up\n");
        return 1;
    }
    std::printf("viewer send to host inject (pointer):  %7.3f ms p50, %7.3f ms p90 (%zu)\n",
                input->p50, input->p90, input->count);
    std::printf("one-way small text, two peers:         %7.3f ms p50, %7.3f ms p90 (%zu)\n",
                channel->p50, channel->p90, channel->count);
    std::printf("p50 ratio (input path / data channel): %7.2f\n", input->p50 / channel->p50);
    return 0;
}
