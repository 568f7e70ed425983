/*
 * Turns track descriptions into GStreamer sources and builds the branch that sends one track
 * through webrtcbin. In that branch the track's source and a built-in filler both feed an
 * input-selector, followed by conversion, a short queue, the encoder and the payloader. attach()
 * builds it, linkSource() swaps the source while it runs, and settings made without a branch are
 * kept until attach() applies them. Pad probes on streaming threads share atomics with the sender,
 * and a source that ends is reported back to the sender through the application's event loop.
 * Screen listing, a microphone check and the received track's flags are here too.
 */
#include "webrtc/media.h"
#include "webrtc/shared_frames.h"
#include "webrtc/source_bin.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QRandomGenerator>
#include <QScreen>
#include <QUuid>
#include <QElapsedTimer>
#include <QTimer>

#include <gst/gst.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace zorv::webrtc {

namespace {

// The payloaders write these numbers into the RTP packets. Both lie in the dynamic range 96 to
// 127, so they mean something only through the session description.
constexpr int kVideoPayload = 96;
constexpr int kAudioPayload = 111;
constexpr int kDefaultVideoBitrate = 4'000'000;

GstElement* make(const char* factory, const char* name = nullptr) {
    GstElement* e = gst_element_factory_make(factory, name);
    if (e == nullptr) {
        g_warning("zorv-webrtc: GStreamer element %s is missing", factory);
    }
    return e;
}

// A bin with one ghost "src" pad producing raw media of the source.
GstElement* makeSourceBin(const TrackSource& source) {
    GError* error = nullptr;
    QByteArray desc;
    switch (source.type) {
        case TrackSource::Type::TestVideo:
            desc = QStringLiteral(
                       "videotestsrc is-live=true pattern=smpte horizontal-speed=4 ! capsfilter "
                       "caps=\"video/x-raw,format=I420,width=%1,height=%2,framerate=%3/1\"")
                       .arg(source.region.width())
                       .arg(source.region.height())
                       .arg(source.framerate)
                       .toUtf8();
            break;
        // QRect::right() is left + width - 1, so a region at x 100 that is 1920 wide gives endx
        // 2019, which is what an inclusive end needs.
        case TrackSource::Type::Display:
            // endx/endy are inclusive; damage tracking is off so every frame is a full picture.
            desc = QStringLiteral(
                       "ximagesrc use-damage=false show-pointer=true startx=%1 starty=%2 endx=%3 "
                       "endy=%4 ! capsfilter caps=\"video/x-raw,framerate=%5/1\"")
                       .arg(source.region.left())
                       .arg(source.region.top())
                       .arg(source.region.right())
                       .arg(source.region.bottom())
                       .arg(source.framerate)
                       .toUtf8();
            break;
        case TrackSource::Type::Microphone:
            desc = "autoaudiosrc";
            break;
        case TrackSource::Type::TestAudio:
            desc = "audiotestsrc is-live=true wave=sine volume=0.3";
            break;
        case TrackSource::Type::SharedFrames:
            // Made by its own function instead of a parsed description, and given the frame rate
            // alone: the region plays no part here.
            return makeSharedFramesSource(source.framerate);
    }
    // TRUE asks for ghost pads on whatever is left unlinked. Each description has one loose
    // output, so the bin gets the single "src" pad that linkSource() looks up by name.
    GstElement* bin = gst_parse_bin_from_description(desc.constData(), TRUE, &error);
    if (error != nullptr) {
        g_warning("zorv-webrtc: source failed: %s (%s)", error->message, desc.constData());
        g_error_free(error);
    }
    return bin;
}

// Black I420 frames for a disabled video track.
GstPadProbeReturn blankProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    // Runs on the streaming thread for each raw picture, while applyEnabled() sets the flag from
    // the sender's side, hence the atomic.
    auto* blank = static_cast<std::atomic<bool>*>(data);
    if (!blank->load()) {
        return GST_PAD_PROBE_OK;
    }
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) {
        return GST_PAD_PROBE_OK;
    }
    GstVideoInfo vinfo;
    const bool ok = gst_video_info_from_caps(&vinfo, caps);
    gst_caps_unref(caps);
    if (!ok) {
        return GST_PAD_PROBE_OK;
    }
    // The picture may be shared with another holder, so it is made writable first. That can return
    // a copy and uses up the old reference, so the probe info must be pointed at the result or the
    // pad would push a buffer that is no longer its own.
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &vinfo, buffer, GST_MAP_WRITE)) {
        for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
            auto* plane = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
            const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p);
            // In I420 plane 0 is luma, where 16 is black, and the other two are chroma, where 128
            // is neutral; zeros everywhere would show green. Whole strides are filled, padding
            // included: a 320x180 picture has 180 luma rows and 90 rows in each chroma plane.
            memset(plane, p == 0 ? 16 : 128, size_t(stride) * size_t(rows));
        }
        gst_video_frame_unmap(&frame);
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn countProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* counter = static_cast<std::atomic<std::uint64_t>*>(data);
    // A list passes the probe as one call, so its length is added: a list of 4 buffers counts 4,
    // not 1.
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        counter->fetch_add(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)));
    } else {
        counter->fetch_add(1);
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

GstElement* detail::makeSourceBin(const TrackSource& source) {
    // The qualified name picks the function in the unnamed namespace above. Unqualified, the
    // lookup would find detail::makeSourceBin first and this would call itself.
    return webrtc::makeSourceBin(source);
}

QString kindName(MediaKind kind) {
    return kind == MediaKind::Video ? QStringLiteral("video") : QStringLiteral("audio");
}

TrackSource TrackSource::testVideo(int width, int height, int fps) {
    TrackSource s;
    s.type = Type::TestVideo;
    s.region = QRect(0, 0, width, height);
    s.framerate = fps;
    return s;
}

TrackSource TrackSource::display(const QRect& region, int fps) {
    TrackSource s;
    s.type = Type::Display;
    s.region = region;
    s.framerate = fps;
    return s;
}

// Region and frame rate keep their defaults: neither audio description in makeSourceBin() reads
// them.
TrackSource TrackSource::microphone() {
    TrackSource s;
    s.type = Type::Microphone;
    return s;
}

TrackSource TrackSource::sharedFrames(const QSize& size, int fps) {
    TrackSource s;
    s.type = Type::SharedFrames;
    s.region = QRect(QPoint(0, 0), size);
    s.framerate = fps;
    return s;
}

TrackSource TrackSource::testAudio() {
    TrackSource s;
    s.type = Type::TestAudio;
    return s;
}

QList<ScreenSource> screenSources(const QSize& thumbnailSize) {
    QList<ScreenSource> out;
    // A shared-frames display replaces the screen list: when there is one it is the single entry
    // returned, and Qt's screens are not asked.
    if (const auto display = sharedFramesDisplay()) {
        ScreenSource s;
        s.id = QString::fromStdString(*display);
        s.name = s.id;
        s.shared = true;
        s.geometry = QRect(QPoint(0, 0), sharedFramesSize());
        const QImage picture = thumbnailSize.isEmpty() ? QImage() : sharedFramesPicture();
        if (!picture.isNull()) {
            s.thumbnail =
                picture.scaled(thumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        out.append(s);
        return out;
    }
    // QGuiApplication::screens() needs a GUI application. Under a plain QCoreApplication, or with
    // no application at all, the list stays empty.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return out;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (int index = 0; index < screens.size(); ++index) {
        QScreen* screen = screens[index];
        ScreenSource s;
        // The id is the position in Qt's list, so it fits this listing and may name another screen
        // after one is plugged in or removed.
        s.id = QString::number(index);
        s.name = screen->model().isEmpty() ? screen->name() : screen->model();
        // X11 root coordinates, in device pixels.
        const qreal ratio = screen->devicePixelRatio();
        const QRect g = screen->geometry();
        // Qt reports logical units, so both position and size are multiplied: with ratio 2, a
        // 1440x900 screen at (1440, 0) becomes 2880x1800 at (2880, 0).
        s.geometry = QRect(QPoint(int(g.x() * ratio), int(g.y() * ratio)), g.size() * ratio);
        // The grab is skipped when no thumbnail is wanted. A grab that yields nothing leaves the
        // thumbnail empty but the screen is still listed.
        const QPixmap shot = thumbnailSize.isEmpty() ? QPixmap() : screen->grabWindow(0);
        if (!shot.isNull()) {
            s.thumbnail =
                shot.toImage().scaled(thumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        out.append(s);
    }
    return out;
}

MediaKind TrackSource::kind() const {
    // Any type not named here counts as audio, so a new video source must be added to this test.
    // The sender chooses between track and filler by this answer.
    return type == Type::TestVideo || type == Type::Display || type == Type::SharedFrames
               ? MediaKind::Video
               : MediaKind::Audio;
}

MediaTrack::MediaTrack(const TrackSource& source, QObject* parent)
    : QObject(parent), source_(source), id_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

void MediaTrack::setEnabled(bool enabled) {
    if (enabled_ == enabled) {
        return;
    }
    enabled_ = enabled;
    emit enabledChanged(enabled);
}

RtpSender::RtpSender(MediaKind kind, MediaTrack* track, QObject* parent)
    : QObject(parent),
      kind_(kind),
      track_(track),
      framesSent_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      blank_(std::make_shared<std::atomic<bool>>(false)) {
    // The upper bound is exclusive and zero is left out. The number is drawn once per sender, so
    // replacing the track keeps the same RTP stream going for the receiver.
    ssrc_ = QRandomGenerator::global()->bounded(1u, 0x7fffffffu);
    if (track_) {
        enabledConnection_ =
            connect(track_, &MediaTrack::enabledChanged, this, [this] { applyEnabled(); });
    }
}

RtpSender::~RtpSender() {
    detach();
}

// Builds the complete branch, puts it into the pipeline, applies the stored settings and then
// links it to webrtcbin. A negative mline asks webrtcbin for a new pad; zero or more answers the
// offered media line of that index.
void RtpSender::attach(GstElement* pipeline, GstElement* webrtc, int mline) {
    mline_ = mline;
    pipeline_ = pipeline;
    bin_ = gst_bin_new(nullptr);
    selector_ = make("input-selector");
    // Pads that are not shown drop their buffers instead of waiting for the shown one: a
    // source that stalls (a failing device) must never hold up another, nor a state change.
    g_object_set(selector_, "sync-streams", FALSE, nullptr);
    GstElement* last = nullptr;
    GstElement* pay = nullptr;
    GstElement* queue = make("queue");
    // At most three buffers wait, with the time and byte limits switched off. When it is full the
    // oldest buffer is dropped, so a slow encoder costs frames instead of growing delay and does
    // not block the source.
    g_object_set(queue, "max-size-buffers", 3, "max-size-time", guint64(0), "max-size-bytes", 0,
                 "leaky", 2 /* downstream */, nullptr);
    if (kind_ == MediaKind::Video) {
        filler_ = makeSourceBin(TrackSource::testVideo(320, 180, 5));
        GstElement* convert = make("videoconvert");
        GstElement* scale = make("videoscale");
        rate_ = make("videorate");
        // It may drop frames but not repeat them, so a slow source is not padded up to the rate.
        // The limit itself comes later from applyParameters().
        g_object_set(rate_, "drop-only", TRUE, "skip-to-first", TRUE, nullptr);
        // This filter is the handle for scaling: with the format alone any size passes, and
        // applyParameters() adds a width and height that videoscale upstream must then meet.
        scaleCaps_ = make("capsfilter");
        GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420");
        g_object_set(scaleCaps_, "caps", caps, nullptr);
        gst_caps_unref(caps);
        encoder_ = make("vp8enc");
        // Real-time settings: no look-ahead, fastest speed, error resilience for loss.
        g_object_set(encoder_, "deadline", gint64(1), "cpu-used", 16, "end-usage", 1 /* cbr */,
                     "target-bitrate", kDefaultVideoBitrate, "lag-in-frames", 0, "error-resilient",
                     1, "static-threshold", 100, "keyframe-max-dist", 120, "threads", 2,
                     "buffer-size", 1000, "buffer-initial-size", 500, "buffer-optimal-size", 600,
                     nullptr);
        pay = make("rtpvp8pay");
        g_object_set(pay, "pt", kVideoPayload, "ssrc", ssrc_, "picture-id-mode", 2, nullptr);
        gst_bin_add_many(GST_BIN(bin_), selector_, convert, scale, rate_, scaleCaps_, queue,
                         encoder_, pay, nullptr);
        gst_element_link_many(selector_, convert, scale, rate_, scaleCaps_, queue, encoder_, pay,
                              nullptr);
        GstPad* capsSrc = gst_element_get_static_pad(scaleCaps_, "src");
        // Placed after the filter, where the picture is known to be I420, and before the encoder,
        // so a disabled track's content is not encoded. The probe gets a plain pointer, so blank_
        // must live as long as buffers flow here.
        gst_pad_add_probe(capsSrc, GST_PAD_PROBE_TYPE_BUFFER, blankProbe, blank_.get(), nullptr);
        gst_object_unref(capsSrc);
        GstPad* encSrc = gst_element_get_static_pad(encoder_, "src");
        // Counting at the encoder's output leaves out frames dropped by videorate, the queue or
        // the encoder.
        gst_pad_add_probe(encSrc, GST_PAD_PROBE_TYPE_BUFFER, countProbe, framesSent_.get(),
                          nullptr);
        gst_object_unref(encSrc);
    } else {
        filler_ = makeSourceBin(TrackSource::testAudio());
        GstElement* convert = make("audioconvert");
        GstElement* resample = make("audioresample");
        // The audio counterpart of the blank probe: muting sends silence while the stream itself
        // runs on.
        volume_ = make("volume");
        encoder_ = make("opusenc");
        pay = make("rtpopuspay");
        g_object_set(pay, "pt", kAudioPayload, "ssrc", ssrc_, nullptr);
        gst_bin_add_many(GST_BIN(bin_), selector_, convert, resample, volume_, queue, encoder_, pay,
                         nullptr);
        gst_element_link_many(selector_, convert, resample, volume_, queue, encoder_, pay, nullptr);
        GstPad* encSrc = gst_element_get_static_pad(encoder_, "src");
        gst_pad_add_probe(encSrc, GST_PAD_PROBE_TYPE_BUFFER, countProbe, framesSent_.get(),
                          nullptr);
        gst_object_unref(encSrc);
    }
    last = pay;
    // The filler is always linked (to selector pad 0) so a sender without a track still
    // produces a valid stream; the selector picks the track's pad when there is one.
    gst_bin_add(GST_BIN(bin_), filler_);
    gst_element_link(filler_, selector_);
    GstPad* src = gst_element_get_static_pad(last, "src");
    gst_element_add_pad(bin_, gst_ghost_pad_new("src", src));
    gst_object_unref(src);
    gst_bin_add(GST_BIN(pipeline), bin_);
    // These three need bin_ and the elements set above. They come before the link to webrtcbin, so
    // the stream starts with the right source, size and mute state.
    linkSource();
    applyParameters();
    applyEnabled();

    GstPad* sink = nullptr;
    if (mline_ >= 0) {
        // Answering an offered transceiver: its pad carries its m-line index, and it must send
        // as well as receive.
        const QByteArray name = "sink_" + QByteArray::number(mline_);
        sink = gst_element_request_pad_simple(webrtc, name.constData());
        // The signal hands back a reference of its own, which is why it is released after use; it
        // stays null when that media line has no transceiver.
        GstWebRTCRTPTransceiver* t = nullptr;
        g_signal_emit_by_name(webrtc, "get-transceiver", mline_, &t);
        if (t != nullptr) {
            g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
            gst_object_unref(t);
        }
    } else {
        sink = gst_element_request_pad_simple(webrtc, "sink_%u");
    }
    // The msid carries the track's stream id into the session description, which lets the other
    // side group tracks that belong together.
    if (sink != nullptr && track_ && !track_->streamId().isEmpty())
        g_object_set(sink, "msid", track_->streamId().toUtf8().constData(), nullptr);
    GstPad* out = gst_element_get_static_pad(bin_, "src");
    if (gst_pad_link(out, sink) != GST_PAD_LINK_OK) {
        g_warning("zorv-webrtc: cannot link sender");
    }
    gst_object_unref(out);
    gst_object_unref(sink);
    // Last on purpose: it brings the branch up to the pipeline's state. Data pushed before the
    // link above would meet an unlinked output and stop the source with an error.
    gst_element_sync_state_with_parent(bin_);
}

void RtpSender::detach() {
    if (bin_ == nullptr) {
        return;
    }
    // The pipeline is being torn down by the connection; the bin goes with it.
    bin_ = selector_ = source_ = filler_ = encoder_ = rate_ = scaleCaps_ = volume_ = nullptr;
    // With bin_ null, replaceTrack() and setParameters() still record their values but touch no
    // element; a later attach() picks them up.
    pipeline_ = nullptr;
}

namespace {

// What a source's failure probe needs; freed with the probe.
struct SourceWatch {
    // A guarded pointer, because the sender can be deleted while the probe is still installed.
    QPointer<RtpSender> sender;
    // The value of sourceGeneration_ when this source was linked, by which takeSourceFailure()
    // recognises a late report.
    unsigned generation = 0;
    std::atomic<bool> reported{false};
};

// A source ends its stream only when it can no longer deliver (a live capture has no end of
// its own). The end stays here, where the encoder would take it as the end of the track, and
// the sender hears of it on its own thread.
GstPadProbeReturn sourceEndProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_EOS)
        return GST_PAD_PROBE_OK;
    auto* watch = static_cast<SourceWatch*>(data);
    // exchange() lets the first end-of-stream through and holds back repeats, so one source posts
    // at most one report.
    if (!watch->reported.exchange(true)) {
        QPointer<RtpSender> sender = watch->sender;
        const unsigned generation = watch->generation;
        // Posted to the application object, which is there even if the sender is gone; the sender
        // pointer is tested when the call runs on that thread. The direct call that follows relies
        // on the sender living on the same thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [sender, generation] {
                if (sender)
                    QMetaObject::invokeMethod(sender.data(), "takeSourceFailure",
                                              Qt::DirectConnection, Q_ARG(unsigned, generation));
            },
            Qt::QueuedConnection);
    }
    // Dropping the event keeps the selector and encoder running, so the filler can take over in
    // the same stream.
    return GST_PAD_PROBE_DROP;
}

// Stops a source that left its branch. Stopping waits for the source's streaming thread,
// which a failing device can hold for long, so it runs on a thread of GStreamer's own and
// never on the caller's.
void retireSource(GstElement* source) {
    gst_element_call_async(
        source,
        [](GstElement* element, gpointer) {
            // NULL comes before the removal, because an element must not be disposed of while it
            // is still running. The parent is looked up here, at the time of the call, since the
            // bin may have let go of the source by then.
            gst_element_set_state(element, GST_STATE_NULL);
            if (GstObject* parent = gst_object_get_parent(GST_OBJECT(element))) {
                gst_bin_remove(GST_BIN(parent), element);
                gst_object_unref(parent);
            }
        },
        nullptr, nullptr);
}

}  // namespace

// Makes the source that fits track_ the selected one and retires the one before it. The new source
// is linked, started and selected before the old one is unlinked, so the selector has an active
// pad throughout. The encoder and payloader are not touched, which keeps the stream the same for
// the receiver.
void RtpSender::linkSource() {
    // The filler does not count as old: it stays linked for the life of the branch, ready to be
    // selected again.
    GstElement* old = source_ != filler_ ? source_ : nullptr;
    GstPad* active = nullptr;
    // Raised on each switch, to the filler as well, so a failure report from an earlier source no
    // longer matches.
    ++sourceGeneration_;
    if (track_ && track_->kind() == kind_) {
        source_ = makeSourceBin(track_->source());
        gst_bin_add(GST_BIN(bin_), source_);
        GstPad* src = gst_element_get_static_pad(source_, "src");
        auto* watch = new SourceWatch;
        // The probe owns the watch: the function passed with it deletes it when the probe goes
        // away together with the pad.
        watch->sender = this;
        watch->generation = sourceGeneration_;
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, sourceEndProbe, watch,
                          [](gpointer data) { delete static_cast<SourceWatch*>(data); });
        active = gst_element_request_pad_simple(selector_, "sink_%u");
        gst_pad_link(src, active);
        gst_object_unref(src);
        // The bin may already be playing, as after replaceTrack(), and a newly added element does
        // not follow its parent's state by itself.
        gst_element_sync_state_with_parent(source_);
    } else {
        source_ = filler_;
        GstPad* src = gst_element_get_static_pad(filler_, "src");
        // The pad across from the filler's output is the selector input it was linked to in
        // attach(), so no new pad is requested.
        active = gst_pad_get_peer(src);
        gst_object_unref(src);
    }
    g_object_set(selector_, "active-pad", active, nullptr);
    // Both branches leave one reference in `active`, from the pad request or from the peer lookup,
    // and this releases it. The selector keeps what it needs.
    gst_object_unref(active);
    if (old != nullptr) {
        // Unlinked first: from here on its buffers go nowhere, and the selector's pad can go.
        GstPad* src = gst_element_get_static_pad(old, "src");
        GstPad* pad = gst_pad_get_peer(src);
        if (pad != nullptr) {
            gst_pad_unlink(src, pad);
            // Each switch to a track requests a new selector pad; without this release the
            // selector would gather one dead input per replaced track.
            gst_element_release_request_pad(selector_, pad);
            gst_object_unref(pad);
        }
        gst_object_unref(src);
        retireSource(old);
    }
}

void RtpSender::takeSourceFailure(unsigned generation) {
    // The report was queued, so things may have moved on. If source 3 fails and a new track makes
    // generation 4 before the call runs, 3 differs from 4 and the healthy new source is left
    // alone.
    if (bin_ == nullptr || generation != sourceGeneration_ || source_ == filler_)
        return;
    // Back to the filler, so the other side keeps receiving a stream it already knows.
    QPointer<MediaTrack> track = track_;
    // linkSource() picks the filler when there is no track, so track_ is cleared just for that
    // call. It is restored afterwards, so the sender keeps its track and applyEnabled() still
    // follows that track's switch.
    track_ = nullptr;
    linkSource();
    track_ = track;
    applyEnabled();
    emit sourceFailed();
}

// Swaps what is sent without a new negotiation, as the pad, SSRC and encoder stay. Null is allowed
// and selects the filler; a track of the other kind is refused and changes nothing.
bool RtpSender::replaceTrack(MediaTrack* track) {
    if (track != nullptr && track->kind() != kind_) {
        return false;
    }
    if (track == track_) {
        return true;
    }
    // Without this the previous track's enabledChanged would keep calling applyEnabled() on a
    // sender that no longer shows it.
    if (enabledConnection_) {
        disconnect(enabledConnection_);
    }
    track_ = track;
    if (track_) {
        enabledConnection_ =
            connect(track_, &MediaTrack::enabledChanged, this, [this] { applyEnabled(); });
    }
    if (bin_ != nullptr) {
        linkSource();
        // The new track's switch may stand differently from the old one's, so blanking or mute is
        // set again.
        applyEnabled();
    }
    return true;
}

void RtpSender::applyEnabled() {
    // Without a track the two kinds differ: audio is muted, so the filler's tone is not heard,
    // while video is not blanked and the filler's picture goes out. A disabled track gives black
    // or silence.
    const bool on = track_ && track_->enabled();
    if (kind_ == MediaKind::Video) {
        blank_->store(track_ && !on);
    } else if (volume_ != nullptr) {
        g_object_set(volume_, "mute", !on, nullptr);
    }
}

bool RtpSender::setParameters(const SenderParameters& parameters) {
    // Everything is checked before anything is stored, so a refused set leaves the earlier
    // parameters in force. Absent values pass; a scale of exactly 1.0 is the lowest allowed, as
    // the sender does not enlarge.
    if ((parameters.maxBitrate && *parameters.maxBitrate <= 0) ||
        (parameters.maxFramerate && *parameters.maxFramerate <= 0) ||
        (parameters.scaleResolutionDownBy && *parameters.scaleResolutionDownBy < 1.0) ||
        (parameters.degradationPreference && *parameters.degradationPreference != "balanced" &&
         *parameters.degradationPreference != "maintain-framerate" &&
         *parameters.degradationPreference != "maintain-resolution")) {
        return false;
    }
    parameters_ = parameters;
    applyParameters();
    return true;
}

void RtpSender::applyParameters() {
    if (bin_ == nullptr) {
        return;
    }
    if (kind_ == MediaKind::Audio) {
        // The wish is held between 4000 and 510000 bits per second: 1000 becomes 4000. Without
        // one, 64000 is set, which also undoes an earlier limit.
        g_object_set(
            encoder_, "bitrate",
            parameters_.maxBitrate ? std::clamp(*parameters_.maxBitrate, 4000, 510000) : 64000,
            nullptr);
        return;
    }
    g_object_set(encoder_, "target-bitrate",
                 parameters_.maxBitrate ? *parameters_.maxBitrate : kDefaultVideoBitrate, nullptr);
    // The rate is a whole number, so 29.97 becomes 29 and 0.5 is raised to 1. No limit is
    // expressed as the largest int.
    g_object_set(rate_, "max-rate",
                 parameters_.maxFramerate ? std::max(1, int(*parameters_.maxFramerate)) : G_MAXINT,
                 nullptr);
    // Built afresh from the format each time, so going back to a scale of 1.0 removes the size an
    // earlier call had fixed.
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420");
    const double scale = parameters_.scaleResolutionDownBy.value_or(1.0);
    const TrackSource* source = track_ ? &track_->source() : nullptr;
    // The size is worked out from the track's region, not from the running stream: 1920x1080 at
    // 1.5 gives 1280x720, and at 8 gives 240x134, because 135 is odd. At 1.0 no size is set and
    // the source's own passes through.
    if (scale > 1.0 && source != nullptr) {
        // Even sizes keep I420's chroma planes whole.
        const int w = std::max(2, int(source->region.width() / scale) & ~1);
        const int h = std::max(2, int(source->region.height() / scale) & ~1);
        gst_caps_set_simple(caps, "width", G_TYPE_INT, w, "height", G_TYPE_INT, h, nullptr);
    }
    g_object_set(scaleCaps_, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

// Asks the encoder itself, so the answer includes defaults and clamping. Zero means there is no
// branch; the property name differs between the two encoders.
int RtpSender::encoderBitrate() const {
    if (encoder_ == nullptr) {
        return 0;
    }
    gint bitrate = 0;
    g_object_get(encoder_, kind_ == MediaKind::Video ? "target-bitrate" : "bitrate", &bitrate,
                 nullptr);
    return bitrate;
}

// Read from the caps that reached the encoder's input, so it shows the size after scaling. It is
// empty before the first caps arrive, without a branch, and for audio, whose caps have no width or
// height.
QSize RtpSender::encodedSize() const {
    if (encoder_ == nullptr) {
        return {};
    }
    GstPad* sink = gst_element_get_static_pad(encoder_, "sink");
    GstCaps* caps = gst_pad_get_current_caps(sink);
    gst_object_unref(sink);
    QSize size;
    if (caps != nullptr) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        int w = 0;
        int h = 0;
        if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h)) {
            size = QSize(w, h);
        }
        gst_caps_unref(caps);
    }
    return size;
}

bool RtpSender::hasCaps() const {
    if (bin_ == nullptr)
        return true;  // not attached: nothing to wait for
    GstPad* out = gst_element_get_static_pad(bin_, "src");
    if (out == nullptr)
        return true;
    // The connection's own pad, not the branch's output: an output stores its caps before it
    // hands them on, and the connection builds its offer from what reached its pad. A pad
    // keeps caps only once it has taken them in.
    GstPad* in = gst_pad_get_peer(out);
    gst_object_unref(out);
    if (in == nullptr)
        return true;  // not linked: no caps will come
    const bool has = gst_pad_has_current_caps(in);
    gst_object_unref(in);
    return has;
}

namespace {

// A capture pipeline that stops when the last holder lets go. Stopping waits for the capture
// thread, so it runs on a thread of GStreamer's own, never on the caller's.
struct CapturePipeline {
    GstElement* pipeline = nullptr;
    // Shared with the probe, which may still run while the pipeline stops.
    std::shared_ptr<std::atomic<std::uint64_t>> buffers =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    ~CapturePipeline() {
        // The pipeline's reference passes to this call, which drops it once NULL is reached. The
        // destructor itself returns without waiting.
        gst_element_call_async(
            pipeline,
            [](GstElement* element, gpointer) {
                gst_element_set_state(element, GST_STATE_NULL);
                gst_object_unref(element);
            },
            nullptr, nullptr);
    }
};

}  // namespace

// Plays the default audio source into a sink that discards everything and polls until a buffer
// arrives, an error shows up or boundMs has passed. `done` is called once: at once, inside this
// call, when an element cannot be made, otherwise from the timer. If the context is deleted first
// it is not called.
void checkMicrophone(QObject* context, std::function<void(bool)> done, int boundMs) {
    GstElement* source = nullptr;
    GstElement* sink = nullptr;
    if (gst_init_check(nullptr, nullptr, nullptr)) {
        source = gst_element_factory_make("autoaudiosrc", nullptr);
        sink = gst_element_factory_make("fakesink", nullptr);
    }
    if (source == nullptr || sink == nullptr) {
        // Neither element belongs to a pipeline yet, so the one that was made is released here.
        if (source)
            gst_object_unref(source);
        if (sink)
            gst_object_unref(sink);
        done(false);
        return;
    }
    auto capture = std::make_shared<CapturePipeline>();
    capture->pipeline = gst_pipeline_new(nullptr);
    // The sink neither waits for the clock nor for a first buffer before it counts as playing, so
    // a silent device cannot hold up the state change.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(capture->pipeline), source, sink, nullptr);
    gst_element_link(source, sink);
    GstPad* in = gst_element_get_static_pad(sink, "sink");
    using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
    gst_pad_add_probe(
        in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) {
            return countProbe(pad, info, static_cast<Counter*>(data)->get());
        },
        new Counter(capture->buffers), [](gpointer data) { delete static_cast<Counter*>(data); });
    gst_object_unref(in);
    // A failed start is noted, not reported here: the first timer tick passes it on, so on this
    // path `done` does not run before the function has returned.
    const bool started =
        gst_element_set_state(capture->pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    // A child of the context: a context that goes first takes the check, and the capture,
    // with it.
    auto* timer = new QTimer(context);
    QElapsedTimer age;
    age.start();
    // The timer's function holds the last reference to the capture once this function returns, so
    // deleting the timer stops the microphone.
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, capture, started, age, boundMs, done = std::move(done)]() {
                         bool failed = !started;
                         GstBus* bus = gst_element_get_bus(capture->pipeline);
                         if (GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                             failed = true;
                             gst_message_unref(error);
                         }
                         gst_object_unref(bus);
                         const bool captured = capture->buffers->load() > 0;
                         // With boundMs 2000, ticks without a buffer return here; a buffer at 340
                         // ms ends the check with true at the next tick, and silence ends it with
                         // false at about 2000 ms.
                         if (!captured && !failed && age.elapsed() < boundMs)
                             return;
                         // Stopped before `done` runs, so a callback that spins an event loop
                         // cannot bring another tick. The deletion is deferred because the running
                         // function belongs to the timer.
                         timer->stop();
                         timer->deleteLater();
                         // An error outweighs a captured buffer: a device that delivered and then
                         // failed counts as not working.
                         done(captured && !failed);
                     });
    timer->start(20);
}

// Both atomics are handed in from outside and shared, so whoever else holds them sees a change
// made here without a call.
RemoteTrack::RemoteTrack(MediaKind kind, const QString& mid,
                         std::shared_ptr<std::atomic<std::uint64_t>> decoded,
                         std::shared_ptr<std::atomic<bool>> wantFrames, QObject* parent)
    : QObject(parent),
      kind_(kind),
      mid_(mid),
      decoded_(std::move(decoded)),
      wantFrames_(std::move(wantFrames)) {}

void RemoteTrack::setFrameOutput(bool on) {
    // One flag serves both kinds with different meanings: for video true asks for frames, for
    // audio true means muted. The kind test here and in setAudioMuted() keeps a call for the wrong
    // kind from setting the other meaning.
    if (kind_ == MediaKind::Video)
        wantFrames_->store(on);
}

void RemoteTrack::setAudioMuted(bool muted) {
    if (kind_ == MediaKind::Audio)
        wantFrames_->store(muted);
}

void RemoteTrack::markEnded() {
    // Ending is final and may be noticed more than once; the signal goes out the first time. The
    // flag is set before it, so a handler already sees the track as ended.
    if (ended_) {
        return;
    }
    ended_ = true;
    emit endedChanged();
}

}  // namespace zorv::webrtc
