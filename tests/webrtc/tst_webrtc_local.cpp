// The layer's local parts under Xvfb: offers and answers made at once after adding a sender,
// the screen list, and recordings of the display and of a test picture that read back as
// fragmented MP4 with a video track, also when interrupted.
#include <atomic>
#include <memory>
#include <vector>

#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <gst/gst.h>

#include "webrtc/media.h"
#include "webrtc/peer_connection.h"
#include "webrtc/recorder.h"

using namespace zorv::webrtc;

namespace {

// The top-level boxes of an MP4 file; stops at the first incomplete one.
QList<QByteArray> boxes(const QByteArray& data, qsizetype from = 0, qsizetype to = -1) {
    QList<QByteArray> out;
    if (to < 0) {
        to = data.size();
    }
    for (qsizetype at = from; at + 8 <= to;) {
        const quint64 size = (quint64(quint8(data[at])) << 24) | (quint8(data[at + 1]) << 16) |
                             (quint8(data[at + 2]) << 8) | quint8(data[at + 3]);
        if (size < 8 || at + qsizetype(size) > to) {
            break;
        }
        out.append(data.mid(at + 4, 4));
        at += qsizetype(size);
    }
    return out;
}

QCoro::Task<void> offerOf(PeerConnection* pc, QString* sdp, bool* done) {
    try {
        const SessionDescription offer = co_await pc->createOffer();
        *sdp = offer.sdp;
    } catch (...) {
    }
    *done = true;
}

// The answer to `offerSdp`, with `track` added right after the offer was taken in (a viewer's
// microphone joining a call).
QCoro::Task<void> answerWith(PeerConnection* pc, MediaTrack* track, QString offerSdp,
                             QString* sdp, bool* done) {
    try {
        const SessionDescription offer{QStringLiteral("offer"), offerSdp};
        co_await pc->setRemoteDescription(offer);
        pc->addTrack(track);
        const SessionDescription answer = co_await pc->createAnswer();
        *sdp = answer.sdp;
    } catch (...) {
    }
    *done = true;
}

// Holds each RTP caps event for a while on its way into a webrtcbin: after the sender's output
// has stored it and before the connection has taken it in. GStreamer asks the receiving pad
// whether it accepts the caps in just that moment, and a tracer sees the question. Tracer
// hooks cannot be taken back, so one is registered per process and `holding` turns it on.
std::atomic<bool> holding{false};
std::atomic<int> held{0};

void holdCapsIntoConnection(GstTracer*, GstClockTime, GstPad* pad, GstQuery* query) {
    if (!holding || GST_QUERY_TYPE(query) != GST_QUERY_ACCEPT_CAPS ||
        GST_PAD_DIRECTION(pad) != GST_PAD_SINK)
        return;
    GstCaps* caps = nullptr;
    gst_query_parse_accept_caps(query, &caps);
    if (caps == nullptr || gst_caps_is_empty(caps) ||
        !gst_structure_has_name(gst_caps_get_structure(caps, 0), "application/x-rtp"))
        return;
    GstObject* parent = gst_pad_get_parent(pad);
    bool intoConnection = false;
    if (parent != nullptr && GST_IS_ELEMENT(parent)) {
        GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(parent));
        intoConnection = f != nullptr && g_strcmp0(GST_OBJECT_NAME(f), "webrtcbin") == 0;
    }
    if (parent != nullptr)
        gst_object_unref(parent);
    if (intoConnection) {
        ++held;
        g_usleep(400'000);
    }
}

void registerCapsHold() {
    static GstTracer* tracer = [] {
        const GType type = g_type_register_static_simple(
            gst_tracer_get_type(), "ZorvTestCapsHold", sizeof(GstTracerClass), nullptr,
            sizeof(GstTracer), nullptr, GTypeFlags(0));
        auto* t = static_cast<GstTracer*>(g_object_new(type, nullptr));
        gst_tracing_register_hook(t, "pad-query-pre", G_CALLBACK(holdCapsIntoConnection));
        return t;
    }();
    Q_UNUSED(tracer);
}

// Turns the hold on (or leaves it off) until the returned guard goes.
auto holdCaps(bool on) {
    registerCapsHold();
    held = 0;
    holding = on;
    return qScopeGuard([] { holding = false; });
}

Configuration loopback() {
    Configuration configuration;
    configuration.addresses = AddressPolicy::LoopbackOnly;
    configuration.playAudio = false;
    return configuration;
}

}  // namespace

class TestWebrtcLocal : public QObject {
    Q_OBJECT
private slots:
    // A track added just before the offer is in it, also when it is the only thing offered (a
    // host that shares at once; before, such an offer came without the picture).
    void offerRightAfterAddTrackCarriesIt_data() {
        QTest::addColumn<bool>("channel");
        QTest::newRow("with a channel") << true;
        QTest::newRow("the track alone") << false;
    }
    void offerRightAfterAddTrackCarriesIt() {
        QFETCH(bool, channel);
        PeerConnection pc(loopback());
        MediaTrack track(TrackSource::testVideo(1920, 1080, 15));
        QVERIFY(pc.addTrack(&track));
        if (channel)
            pc.createDataChannel(QStringLiteral("zorv"));
        QString sdp;
        bool done = false;
        auto offering = offerOf(&pc, &sdp, &done);
        QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
        QVERIFY2(sdp.contains(QStringLiteral("m=video")), qPrintable(sdp));
        QVERIFY(sdp.contains(QStringLiteral("VP8/90000")));
    }

    // An offer asked for at once after adding a sender carries it: when its caps are on their
    // way into the connection in that moment, and with several connections doing so side by
    // side on a busy machine.
    void offerAtOnceAfterAddTrackCarriesIt_data() {
        QTest::addColumn<bool>("hold");
        QTest::addColumn<int>("connections");
        QTest::newRow("caps on their way") << true << 3;
        QTest::newRow("side by side") << false << 8;
    }
    void offerAtOnceAfterAddTrackCarriesIt() {
        QFETCH(bool, hold);
        QFETCH(int, connections);
        const auto release = holdCaps(hold);
        const Configuration configuration = loopback();
        struct Offering {
            std::unique_ptr<PeerConnection> pc;
            std::unique_ptr<MediaTrack> track;
            QString sdp;
            bool done = false;
            QCoro::Task<void> task;
        };
        std::vector<std::unique_ptr<Offering>> offerings;
        // One after another while holding (each hold stalls a streaming thread), else at once.
        for (int i = 0; i < connections; ++i) {
            auto o = std::make_unique<Offering>();
            o->pc = std::make_unique<PeerConnection>(configuration);
            o->track = std::make_unique<MediaTrack>(TrackSource::testVideo(640, 360, 15));
            QVERIFY(o->pc->addTrack(o->track.get()));
            o->task = offerOf(o->pc.get(), &o->sdp, &o->done);
            if (hold)
                QTRY_VERIFY_WITH_TIMEOUT(o->done, 15000);
            offerings.push_back(std::move(o));
        }
        for (const auto& o : offerings) {
            QTRY_VERIFY_WITH_TIMEOUT(o->done, 15000);
            QVERIFY2(o->sdp.contains(QStringLiteral("m=video")), qPrintable(o->sdp));
        }
        if (hold)
            QVERIFY(held >= connections);
    }

    // The same for an answer: a sender added while answering is named by its SSRC in it, or
    // the other side could not place what it sends.
    void answerAtOnceAfterAddTrackNamesIt() {
        const auto release = holdCaps(true);
        const Configuration configuration = loopback();
        PeerConnection offerer(configuration);
        offerer.addReceiveOnlyTransceiver(MediaKind::Audio);
        QString offer;
        bool offered = false;
        auto offering = offerOf(&offerer, &offer, &offered);
        QTRY_VERIFY_WITH_TIMEOUT(offered, 15000);
        QVERIFY2(offer.contains(QStringLiteral("m=audio")), qPrintable(offer));
        PeerConnection answerer(configuration);
        MediaTrack microphone(TrackSource::testAudio());
        QString answer;
        bool answered = false;
        auto answering = answerWith(&answerer, &microphone, offer, &answer, &answered);
        QTRY_VERIFY_WITH_TIMEOUT(answered, 15000);
        QVERIFY2(answer.contains(QStringLiteral("a=ssrc:")), qPrintable(answer));
        QVERIFY(held > 0);
    }

    void screenList() {
        const auto screens = screenSources(QSize(320, 180));
        QCOMPARE(screens.size(), 1);
        QCOMPARE(screens[0].geometry, QRect(0, 0, 1920, 1080));
        QCOMPARE(screens[0].thumbnail.size(), QSize(320, 180));
        QCOMPARE(screens[0].source().type, TrackSource::Type::Display);
    }

    void recordingReadsBackAsMp4_data() {
        QTest::addColumn<bool>("display");
        QTest::addColumn<bool>("interrupted");
        QTest::newRow("display, stopped") << true << false;
        QTest::newRow("test picture, interrupted") << false << true;
    }
    void recordingReadsBackAsMp4() {
        QFETCH(bool, display);
        QFETCH(bool, interrupted);
        QTemporaryDir dir;
        const QString path = dir.filePath("rec.mp4");
        auto recorder = std::make_unique<Recorder>();
        QSignalSpy done(recorder.get(), &Recorder::finished);
        const TrackSource source = display ? TrackSource::display(QRect(0, 0, 640, 360), 15)
                                           : TrackSource::testVideo(320, 240, 15);
        QVERIFY(recorder->start(source, path));
        QVERIFY(!recorder->start(source, path));
        QTest::qWait(3000);
        if (interrupted) {
            recorder.reset();  // no end of stream: only whole fragments remain
        } else {
            recorder->stop();
            QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 10000);
            QCOMPARE(done.at(0).at(0).toBool(), true);
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray data = f.readAll();
        const QList<QByteArray> top = boxes(data);
        QVERIFY2(top.size() >= 4, qPrintable(QString::number(top.size())));
        QCOMPARE(top.at(0), QByteArray("ftyp"));
        QVERIFY(top.contains("moov"));
        QVERIFY(top.count("moof") >= 2);
        QVERIFY(top.count("mdat") >= 2);
        // One video track whose samples are H.264.
        QVERIFY(data.contains("vide"));
        QVERIFY(data.contains("avc1"));
        QVERIFY(data.contains("avcC"));
    }
};

QTEST_MAIN(TestWebrtcLocal)
#include "tst_webrtc_local.moc"
