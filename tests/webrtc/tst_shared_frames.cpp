// The shared-frames source of host-agent mode: pictures written into a sealed memfd behind the
// sequence counter reach an appsink through the attached source, and a mapping that does not
// hold what it claims is refused before anything reads it.
#include <QtTest>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "common/shared_frames.h"
#include "webrtc/media.h"
#include "webrtc/runtime.h"
#include "webrtc/shared_frames.h"

namespace sf = zorv::shared_frames;
using namespace zorv::webrtc;

namespace {

// A mapping as the host service makes one, and a writer at 30 pictures a second.
struct Mapping {
    int memfd = -1;
    int event = -1;
    std::uint64_t size = 0;
    std::uint8_t* base = nullptr;
    std::atomic<bool> stop{false};
    std::thread writer;

    Mapping(std::uint32_t w, std::uint32_t h, std::uint32_t rgb, bool seal = true,
            std::uint64_t extra = 0) {
        size = sf::kHeaderSize + std::uint64_t(w) * 4 * h + extra;
        memfd = memfd_create("test-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        QVERIFY(ftruncate(memfd, off_t(size)) == 0);
        if (seal)
            fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
        base = static_cast<std::uint8_t*>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
        sf::writeHeader(base, {w, h, w * 4}, 0);
        writer = std::thread([this, w, h, rgb] {
            auto* seq = sf::sequence(static_cast<void*>(base));
            while (!stop) {
                seq->fetch_add(1);
                auto* px = reinterpret_cast<std::uint32_t*>(base + sf::kHeaderSize);
                std::fill(px, px + std::size_t(w) * h, 0xff000000u | rgb);
                seq->fetch_add(1);
                const std::uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(event, &one, sizeof one);
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }
    ~Mapping() {
        stop = true;
        writer.join();
        munmap(base, size);
        ::close(memfd);
        ::close(event);
    }
    // Copies that the library owns from the call on.
    std::intptr_t mappingCopy() const { return fcntl(memfd, F_DUPFD_CLOEXEC, 0); }
    std::intptr_t eventCopy() const { return fcntl(event, F_DUPFD_CLOEXEC, 0); }
};

}  // namespace

class TestSharedFrames : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initialize(); }
    void cleanup() { sharedFramesDetach(); }

    void colourReachesAnAppsink() {
        sharedFramesEnable("0");
        Mapping m(64, 48, 0x3366cc);
        QVERIFY(sharedFramesAttach(m.mappingCopy(), m.eventCopy(), m.size));
        QCOMPARE(sharedFramesSize(), QSize(64, 48));

        const QList<ScreenSource> screens = screenSources();
        QCOMPARE(screens.size(), 1);
        QCOMPARE(screens[0].id, QString("0"));
        QVERIFY(screens[0].shared);
        QCOMPARE(screens[0].source().type, TrackSource::Type::SharedFrames);

        GstElement* pipeline = gst_pipeline_new(nullptr);
        GstElement* source = makeSharedFramesSource(30);
        GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        GstCaps* caps = gst_caps_from_string("video/x-raw,format=RGBx");
        g_object_set(sink, "caps", caps, "sync", FALSE, nullptr);
        gst_caps_unref(caps);
        gst_bin_add_many(GST_BIN(pipeline), source, convert, sink, nullptr);
        QVERIFY(gst_element_link_many(source, convert, sink, nullptr));
        gst_element_set_state(pipeline, GST_STATE_PLAYING);

        QElapsedTimer t;
        t.start();
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 2 * GST_SECOND);
        QVERIFY2(sample, "no picture within 2 s");
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        QVERIFY(gst_buffer_map(buffer, &map, GST_MAP_READ));
        QCOMPARE(int(map.data[0]), 0x33);
        QCOMPARE(int(map.data[1]), 0x66);
        QCOMPARE(int(map.data[2]), 0xcc);
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }

    // A sender builds its source inside a bin of a pipeline that already plays and starts it a
    // moment later. A picture stamped in between, before the source has its start time, would
    // carry the clock's absolute time: the source's rate keeper would then fill the gap from
    // zero with copies of it (hours of pictures at once) and the encoder behind it would see
    // nothing real. Two seconds of pictures must each be stamped within the running time.
    void sourceStartedLateKeepsItsPictures() {
        sharedFramesEnable("0");
        Mapping m(64, 48, 0x3366cc);
        QVERIFY(sharedFramesAttach(m.mappingCopy(), m.eventCopy(), m.size));

        GstElement* pipeline = gst_pipeline_new(nullptr);
        QCOMPARE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
        GstElement* sender = gst_bin_new(nullptr);
        gst_bin_add(GST_BIN(pipeline), sender);
        GstElement* source = makeSharedFramesSource(30);
        gst_bin_add(GST_BIN(sender), source);
        QTest::qWait(300);  // about ten pictures written before the source starts

        GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        GstCaps* caps = gst_caps_from_string("video/x-raw,format=RGBx");
        g_object_set(sink, "caps", caps, "sync", FALSE, nullptr);
        gst_caps_unref(caps);
        gst_bin_add_many(GST_BIN(sender), convert, sink, nullptr);
        QVERIFY(gst_element_link_many(source, convert, sink, nullptr));
        QVERIFY(gst_element_sync_state_with_parent(sender));

        GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline));
        const GstClockTime base = gst_element_get_base_time(pipeline);
        int pictures = 0;
        QElapsedTimer t;
        t.start();
        while (pictures < 60 && t.elapsed() < 10000) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
            if (!sample)
                continue;
            const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
            const GstClockTime running = gst_clock_get_time(clock) - base;
            gst_sample_unref(sample);
            QVERIFY2(GST_CLOCK_TIME_IS_VALID(pts) && pts <= running + GST_SECOND,
                     qPrintable(QStringLiteral("picture %1 stamped %2 ms, running time %3 ms")
                                    .arg(pictures)
                                    .arg(GST_CLOCK_TIME_IS_VALID(pts) ? qint64(pts / GST_MSECOND) : -1)
                                    .arg(qint64(running / GST_MSECOND))));
            ++pictures;
        }
        gst_object_unref(clock);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        QCOMPARE(pictures, 60);
    }

    void refusedMappings_data() {
        QTest::addColumn<bool>("seal");
        QTest::addColumn<qint64>("claimExtra");
        QTest::addColumn<int>("heightInHeader");
        QTest::newRow("size beyond the memfd") << true << qint64(1) << 48;
        QTest::newRow("memfd may shrink") << false << qint64(0) << 48;
        QTest::newRow("picture beyond the size") << true << qint64(0) << 49;
        QTest::newRow("below the header") << true << -qint64(4096 + 64 * 4 * 48 - 100) << 48;
    }
    void refusedMappings() {
        QFETCH(bool, seal);
        QFETCH(qint64, claimExtra);
        QFETCH(int, heightInHeader);
        Mapping m(64, 48, 0x102030, seal);
        sf::writeWord(m.base, sf::kHeightOffset, std::uint32_t(heightInHeader));
        const int before = fcntl(m.memfd, F_DUPFD_CLOEXEC, 0);  // the next free number
        ::close(before);
        QVERIFY(!sharedFramesAttach(m.mappingCopy(), m.eventCopy(),
                                    std::uint64_t(qint64(m.size) + claimExtra)));
        QCOMPARE(sharedFramesSize(), QSize());
        // Both handles went to the library, which closed them.
        const int after = fcntl(m.memfd, F_DUPFD_CLOEXEC, 0);
        ::close(after);
        QCOMPARE(after, before);
    }
};

QTEST_GUILESS_MAIN(TestSharedFrames)
#include "tst_shared_frames.moc"
