// Media tracks: the senders' transceivers, and the decoding of what the other side sends.
#include <algorithm>

#include <QImage>

#include <gst/app/gstappsink.h>

#include "webrtc/peer_connection_internal.h"
#include "webrtc/sdp.h"

namespace zorv::webrtc {

struct PeerGlue::Incoming {
    detail::RelayPtr relay;
    std::shared_ptr<std::atomic<std::uint64_t>> decoded;
    std::shared_ptr<std::atomic<bool>> want;
    MediaKind kind;
    bool playAudio;
};

void PeerGlue::linkIncoming(const detail::RelayPtr& relay, GstElement* webrtc, GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
        return;
    }
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) {
        caps = gst_pad_query_caps(pad, nullptr);
    }
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    const char* media = gst_structure_get_string(st, "media");
    const MediaKind kind =
        media && g_str_equal(media, "audio") ? MediaKind::Audio : MediaKind::Video;
    guint ssrc = 0;
    gst_structure_get_uint(st, "ssrc", &ssrc);
    gst_caps_unref(caps);
    QString mid;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver != nullptr) {
        gchar* m = nullptr;
        g_object_get(transceiver, "mid", &m, nullptr);
        mid = QString::fromUtf8(m);
        g_free(m);
        gst_object_unref(transceiver);
    }
    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
    bool playAudio = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(webrtc), "zorv-play")) == 1;

    // Only the codecs this layer sends are decoded, each by its own named decoder: bytes of
    // any other codec never reach a decoder.
    const char* encoding = nullptr;
    {
        GstCaps* c = gst_pad_get_current_caps(pad);
        if (c == nullptr) {
            c = gst_pad_query_caps(pad, nullptr);
        }
        encoding = g_intern_string(
            gst_structure_get_string(gst_caps_get_structure(c, 0), "encoding-name"));
        gst_caps_unref(c);
    }
    const char* depayName = nullptr;
    const char* decoderName = nullptr;
    if (kind == MediaKind::Video && encoding && g_ascii_strcasecmp(encoding, "VP8") == 0) {
        depayName = "rtpvp8depay";
        decoderName = "vp8dec";
    } else if (kind == MediaKind::Audio && encoding && g_ascii_strcasecmp(encoding, "OPUS") == 0) {
        depayName = "rtpopusdepay";
        decoderName = "opusdec";
    }
    if (depayName == nullptr) {
        g_warning("zorv-webrtc: refusing to decode %s media in %s",
                  kindName(kind).toUtf8().constData(), encoding ? encoding : "an unnamed codec");
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(pipeline), sink);
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
        gst_object_unref(pipeline);
        return;
    }
    auto* in = new Incoming{relay, std::make_shared<std::atomic<std::uint64_t>>(0),
                            std::make_shared<std::atomic<bool>>(false), kind, playAudio};
    GstElement* depay = gst_element_factory_make(depayName, nullptr);
    GstElement* decoder = gst_element_factory_make(decoderName, nullptr);
    g_object_set_data_full(G_OBJECT(decoder), "zorv-incoming", in,
                           [](gpointer data) { delete static_cast<Incoming*>(data); });
    gst_bin_add_many(GST_BIN(pipeline), depay, decoder, nullptr);
    gst_element_link(depay, decoder);
    GstPad* decoderSrc = gst_element_get_static_pad(decoder, "src");
    linkDecoded(pipeline, decoderSrc, in, kind == MediaKind::Video);
    gst_object_unref(decoderSrc);
    gst_element_sync_state_with_parent(decoder);
    gst_element_sync_state_with_parent(depay);
    GstPad* sink = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
    gst_object_unref(pipeline);

    auto decoded = in->decoded;
    auto want = in->want;
    relay->post([kind, mid, ssrc, decoded, want](PeerConnection* self) {
        self->onRemoteTrack(kind, mid, ssrc, decoded, want);
    });
}

GstPadProbeReturn PeerGlue::countDecoded(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<std::atomic<std::uint64_t>*>(data)->fetch_add(1);
    return GST_PAD_PROBE_OK;
}

void PeerGlue::linkDecoded(GstElement* pipeline, GstPad* pad, Incoming* in, bool video) {
    GstElement* first = nullptr;
    if (video) {
        GstElement* queue = gst_element_factory_make("queue", nullptr);
        g_object_set(queue, "max-size-buffers", 2, "leaky", 2, nullptr);
        GstElement* valve = gst_element_factory_make("valve", nullptr);
        g_object_set(valve, "drop", TRUE, nullptr);
        GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        GstCaps* rgb = gst_caps_from_string("video/x-raw,format=BGRx");
        g_object_set(sink, "caps", rgb, "sync", FALSE, "max-buffers", 1, "drop", TRUE,
                     "emit-signals", FALSE, nullptr);
        gst_caps_unref(rgb);
        auto* frames = new Incoming(*in);
        GstAppSinkCallbacks cbs = {};
        cbs.new_sample = +[](GstAppSink* s, gpointer d) -> GstFlowReturn {
            auto* f = static_cast<Incoming*>(d);
            GstSample* sample = gst_app_sink_pull_sample(s);
            if (sample == nullptr) {
                return GST_FLOW_OK;
            }
            GstCaps* c = gst_sample_get_caps(sample);
            const GstStructure* st = gst_caps_get_structure(c, 0);
            int w = 0;
            int h = 0;
            gst_structure_get_int(st, "width", &w);
            gst_structure_get_int(st, "height", &h);
            GstMapInfo map;
            GstBuffer* b = gst_sample_get_buffer(sample);
            if (w > 0 && h > 0 && gst_buffer_map(b, &map, GST_MAP_READ)) {
                const int stride = int(map.size / gsize(h));
                QImage image = QImage(map.data, w, h, stride, QImage::Format_RGB32).copy();
                gst_buffer_unmap(b, &map);
                const auto* key = f->decoded.get();
                f->relay->post([key, image](PeerConnection* self) { self->onFrame(key, image); });
            }
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, frames,
                                   [](gpointer d) { delete static_cast<Incoming*>(d); });
        // The valve opens only while a renderer wants frames, so an unwatched track costs
        // no colour conversion.
        g_object_set_data(G_OBJECT(valve), "zorv-want", in->want.get());
        GstPad* vsrc = gst_element_get_static_pad(valve, "sink");
        gst_pad_add_probe(
            vsrc, GST_PAD_PROBE_TYPE_BUFFER,
            +[](GstPad* p, GstPadProbeInfo*, gpointer d) {
                GstElement* v = GST_ELEMENT(gst_pad_get_parent(p));
                const bool want = static_cast<std::atomic<bool>*>(d)->load();
                g_object_set(v, "drop", !want, nullptr);
                gst_object_unref(v);
                return GST_PAD_PROBE_OK;
            },
            in->want.get(), nullptr);
        gst_object_unref(vsrc);
        gst_bin_add_many(GST_BIN(pipeline), queue, valve, convert, sink, nullptr);
        gst_element_link_many(queue, valve, convert, sink, nullptr);
        gst_element_sync_state_with_parent(sink);
        gst_element_sync_state_with_parent(convert);
        gst_element_sync_state_with_parent(valve);
        gst_element_sync_state_with_parent(queue);
        first = queue;
    } else {
        GstElement* queue = gst_element_factory_make("queue", nullptr);
        GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement* resample = gst_element_factory_make("audioresample", nullptr);
        // The track's mute flag (RemoteTrack::setAudioMuted) is read at each buffer.
        GstElement* volume = gst_element_factory_make("volume", nullptr);
        g_object_set(volume, "mute", in->want->load() ? TRUE : FALSE, nullptr);
        GstPad* vsink = gst_element_get_static_pad(volume, "sink");
        gst_pad_add_probe(
            vsink, GST_PAD_PROBE_TYPE_BUFFER,
            +[](GstPad* p, GstPadProbeInfo*, gpointer d) {
                GstElement* v = GST_ELEMENT(gst_pad_get_parent(p));
                const gboolean muted =
                    (*static_cast<std::shared_ptr<std::atomic<bool>>*>(d))->load();
                gboolean now = FALSE;
                g_object_get(v, "mute", &now, nullptr);
                if (now != muted)
                    g_object_set(v, "mute", muted, nullptr);
                gst_object_unref(v);
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<std::atomic<bool>>(in->want),
            [](gpointer d) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(d); });
        gst_object_unref(vsink);
        GstElement* sink =
            gst_element_factory_make(in->playAudio ? "autoaudiosink" : "fakesink", nullptr);
        if (!in->playAudio) {
            g_object_set(sink, "sync", FALSE, nullptr);
        }
        gst_bin_add_many(GST_BIN(pipeline), queue, convert, resample, volume, sink, nullptr);
        gst_element_link_many(queue, convert, resample, volume, sink, nullptr);
        gst_element_sync_state_with_parent(sink);
        gst_element_sync_state_with_parent(volume);
        gst_element_sync_state_with_parent(resample);
        gst_element_sync_state_with_parent(convert);
        gst_element_sync_state_with_parent(queue);
        first = queue;
    }
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countDecoded, in->decoded.get(), nullptr);
    GstPad* sinkPad = gst_element_get_static_pad(first, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

RtpSender* PeerConnection::addTrack(MediaTrack* track) {
    if (closed_ || !core_ || track == nullptr) {
        return nullptr;
    }
    auto* sender = new RtpSender(track->kind(), track, this);
    // While answering, a track of a kind the other side offered to receive takes that offered
    // transceiver: a new one would not be in the answer, and the other side would not hear it.
    int mline = -1;
    if (remote_ && remote_->type == u"offer") {
        const QStringList kinds = sdpMediaKinds(remote_->sdp);
        for (int i = 0; i < kinds.size(); ++i) {
            const bool taken = std::any_of(senders_.begin(), senders_.end(),
                                           [i](RtpSender* s) { return s->mline_ == i; });
            if (kinds.at(i) == kindName(track->kind()) && !taken &&
                offeredToReceive(remote_->sdp, i)) {
                mline = i;
                break;
            }
        }
    }
    senders_.append(sender);
    sender->attach(core_->pipeline, core_->webrtc, mline);
    return sender;
}

QList<RtpSender*> PeerConnection::senders() const {
    return senders_;
}

void PeerConnection::addReceiveOnlyTransceiver(MediaKind kind) {
    if (closed_ || !core_) {
        return;
    }
    receiveOnly_.append(kind);
    GstCaps* caps = gst_caps_from_string(
        kind == MediaKind::Video
            ? "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000"
            : "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000");
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(core_->webrtc, "add-transceiver",
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
    gst_caps_unref(caps);
    if (t != nullptr) {
        gst_object_unref(t);
    }
}

void PeerConnection::onRemoteTrack(MediaKind kind, QString mid, unsigned ssrc,
                                   std::shared_ptr<std::atomic<std::uint64_t>> decoded,
                                   std::shared_ptr<std::atomic<bool>> wantFrames) {
    if (closed_) {
        return;
    }
    remoteSsrcs_[decoded.get()] = ssrc;
    auto* track = new RemoteTrack(kind, mid, std::move(decoded), std::move(wantFrames), this);
    if (remote_)
        track->streamId_ = sdpStreamId(remote_->sdp, mid);
    remoteTracks_.append(track);
    emit remoteTrack(track);
}

void PeerConnection::onFrame(const std::atomic<std::uint64_t>* key, const QImage& image) {
    for (const auto& t : remoteTracks_) {
        if (t && t->decoded_.get() == key) {
            if (t->wantFrames_->load()) {
                emit t->frame(image);
            }
            return;
        }
    }
}

}  // namespace zorv::webrtc
