// The shared-frames source of host-agent mode beside ximagesrc, both at 1920x1080 and 30 frames a
// second into the encoder's input format: frames delivered per second and CPU per second of each
// (the shared source's figure leaves out the thread that plays the host service's writer).
// Needs an X server of at least 1920x1080 for ximagesrc:
//   tests/run-isolated --xvfb -- build/bench/zorv_shared_frames_bench
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "common/shared_frames.h"
#include "webrtc/runtime.h"
#include "webrtc/shared_frames.h"

namespace sf = zorv::shared_frames;

namespace {

// Runs two capture sources one after the other through the same converting and counting pipeline,
// then prints one JSON line with both rates and the ratio of their CPU. For the first source, main
// plays the producer: a thread fills a shared mapping, moves a sequence counter and signals an
// eventfd while measure runs. That thread publishes its own CPU time so measure can subtract it
// from the process total. It is joined before the second run, which therefore has nothing to
// subtract.
constexpr int kWidth = 1920, kHeight = 1080, kSeconds = 10;

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs on the pipeline's streaming thread while measure reads the same counter, hence the atomic.
GstPadProbeReturn count(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
    return GST_PAD_PROBE_OK;
}

// Runs `source` ! videoconvert ! I420 ! fakesink for kSeconds; frames a second and CPU a second.
std::pair<double, double> measure(GstElement* source, const std::function<double()>& extraCpu) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // Without clock sync the sink takes buffers as they arrive, so the count shows what the source
    // delivers.
    g_object_set(sink, "sync", FALSE, nullptr);
    // The bin takes over the source's floating reference, so the final unref of the pipeline frees
    // it too and a source serves one run only.
    gst_bin_add_many(GST_BIN(pipeline), source, convert, filter, sink, nullptr);
    gst_element_link_many(source, convert, filter, sink, nullptr);
    std::atomic<int> frames{0};
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count, &frames, nullptr);
    gst_object_unref(pad);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
    const int startFrames = frames;
    const double startCpu = cpuSeconds(RUSAGE_SELF) - extraCpu();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    // Both readings are running totals, so the writer's share drops out as a difference. With the
    // process going from 3 s to 8 s and the writer from 1 s to 4 s, startCpu is 2 and this gives 8
    // - 4 - 2 = 2 s, or 0.2 cores over 10 s.
    const double cpu = cpuSeconds(RUSAGE_SELF) - extraCpu() - startCpu;
    const int got = frames - startFrames;
    // Going to NULL stops the streaming threads, so the probe can't touch the local counter after
    // this function returns.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return {double(got) / kSeconds, cpu / kSeconds};
}

}  // namespace

int main() {
    zorv::webrtc::waitForCertificate();  // its key generation would count as the first figure

    // The host service's side: a sealed memfd written 30 times a second behind the counter.
    const std::uint64_t size = sf::kHeaderSize + std::uint64_t(kWidth) * 4 * kHeight;
    const int memfd = memfd_create("bench-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ftruncate(memfd, off_t(size)) != 0)
        return 1;
    // The seals come after ftruncate because growing is refused from here on. Writing stays
    // allowed.
    fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    auto* base = static_cast<std::uint8_t*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
    sf::writeHeader(base, {kWidth, kHeight, kWidth * 4}, 0);
    std::atomic<bool> stop{false};
    std::atomic<double> writerCpu{0};
    std::thread writer([&] {
        auto* seq = sf::sequence(static_cast<void*>(base));
        auto next = std::chrono::steady_clock::now();
        std::uint32_t shade = 0;
        while (!stop) {
            // The counter moves once before and once after the fill, so a copy that overlaps a
            // write can be told by its changed value.
            seq->fetch_add(1);
            auto* px = reinterpret_cast<std::uint32_t*>(base + sf::kHeaderSize);
            std::fill(px, px + std::size_t(kWidth) * kHeight, 0xff000000u | (shade++ & 0xffffff));
            seq->fetch_add(1);
            const std::uint64_t one = 1;
            // Signalled after the second increment, so whoever wakes finds a finished frame.
            [[maybe_unused]] auto n = ::write(event, &one, sizeof one);
            // RUSAGE_THREAD covers the calling thread only, so the writer must take this reading
            // itself.
            writerCpu = cpuSeconds(RUSAGE_THREAD);
            // Deadlines advance from the previous deadline, not from now, so the fill time doesn't
            // stretch the period.
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
    });
    zorv::webrtc::sharedFramesEnable("0");
    // Duplicates are handed over, so the writer's own descriptors stay open whatever happens to
    // these.
    if (!zorv::webrtc::sharedFramesAttach(fcntl(memfd, F_DUPFD_CLOEXEC, 0),
                                          fcntl(event, F_DUPFD_CLOEXEC, 0), size)) {
        std::fprintf(stderr, "the mapping was refused\n");
        return 1;
    }
    const auto shared = measure(zorv::webrtc::makeSharedFramesSource(30),
                                [&] { return writerCpu.load(); });
    zorv::webrtc::sharedFramesDetach();
    stop = true;
    writer.join();

    GError* error = nullptr;
    // TRUE gives the bin a ghost pad, so measure can link it like a single element. The end
    // coordinates are inclusive: 0 to 1919 is 1920 pixels.
    GstElement* x = gst_parse_bin_from_description(
        "ximagesrc use-damage=false show-pointer=true startx=0 starty=0 endx=1919 endy=1079 ! "
        "capsfilter caps=\"video/x-raw,framerate=30/1\"",
        TRUE, &error);
    std::pair<double, double> ximage{0, 0};
    if (x && !error)
        ximage = measure(x, [] { return 0.0; });
    std::printf(
        "{\"size\": \"%dx%d\", \"sharedFrames\": {\"fps\": %.1f, \"cpu\": %.3f}, "
        "\"ximagesrc\": {\"fps\": %.1f, \"cpu\": %.3f}, \"cpuRatio\": %.2f}\n",
        kWidth, kHeight, shared.first, shared.second, ximage.first, ximage.second,
        ximage.second > 0 ? shared.second / ximage.second : 0.0);
    return 0;
}
