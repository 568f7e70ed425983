#include "webrtc/peer_connection.h"

#include <algorithm>
#include <mutex>

#include <qcoro/qcorotimer.h>

#include <QDateTime>
#include <QPromise>
#include <QUrl>

#include <qcoro/qcorofuture.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

// gio's headers, pulled in by libnice's, name a field after Qt's "signals" keyword.
#pragma push_macro("signals")
#undef signals
#include <nice/agent.h>
#pragma pop_macro("signals")
#include <sys/socket.h>

#include "webrtc/certificate.h"
#include "webrtc/relay.h"
#include "webrtc/runtime.h"
#include "webrtc/sctp_window.h"
#include "webrtc/sdp.h"
#include "webrtc/send_pacer.h"

namespace zorv::webrtc {

using detail::freeRelayData;
using detail::relayData;
using detail::relayOf;
using Json = nlohmann::ordered_json;

namespace {

// The layer's own pre-negotiated channel: both sides send a beat every second, so an idle
// connection still carries traffic and a vanished peer shows as silence.
constexpr int kLivenessChannelId = 1000;
const char* const kLivenessLabel = "zorv-liveness";
constexpr int kLivenessTickMs = 500;
constexpr int kBeatEveryTicks = 2;
// The pacer's watchdog and low-water checks run this often while messages wait.
constexpr int kPaceTickMs = 100;
// A transport that is up but whose certificate was not checked by then is refused.
constexpr int kCertificateWaitMs = 10000;
// A refusal is reported once this side's handshake ended (so the other side has had our
// certificate and refused for itself first), or after this long.
constexpr int kRefusalReportMs = 1000;

std::atomic<std::int64_t>* trafficCounter(GstElement* e) {
    return static_cast<std::atomic<std::int64_t>*>(g_object_get_data(G_OBJECT(e), "zorv-rx"));
}

// The result of one webrtcbin promise, read on the thread that answered it.
struct Reply {
    bool ok = false;
    QString error;
    QString sdp;
    Json stats;
};

using ReplyReader = Reply (*)(const GstStructure*);

struct PromiseCall {
    QPromise<Reply> promise;
    ReplyReader read = nullptr;
    bool done = false;

    void finish(Reply r) {
        if (done) {
            return;
        }
        done = true;
        promise.addResult(std::move(r));
        promise.finish();
    }
    ~PromiseCall() {
        Reply r;
        r.error = QStringLiteral("closed");
        finish(std::move(r));
    }
};

void onPromise(GstPromise* promise, gpointer data) {
    auto* call = static_cast<PromiseCall*>(data);
    Reply r;
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        r.error = QStringLiteral("closed");
        call->finish(std::move(r));
        return;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    GError* error = nullptr;
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    }
    if (error != nullptr) {
        r.error = QString::fromUtf8(error->message);
        g_error_free(error);
    } else if (call->read != nullptr) {
        r = call->read(reply);
    } else {
        r.ok = true;
    }
    call->finish(std::move(r));
}

// A promise whose reply arrives as a future on any thread.
GstPromise* makePromise(ReplyReader read, QFuture<Reply>* future) {
    auto* call = new PromiseCall;
    call->read = read;
    call->promise.start();
    *future = call->promise.future();
    return gst_promise_new_with_change_func(
        onPromise, call, [](gpointer data) { delete static_cast<PromiseCall*>(data); });
}

Reply readDescription(const GstStructure* reply, const char* field) {
    Reply r;
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply == nullptr ||
        !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
        desc == nullptr) {
        r.error = QStringLiteral("no session description");
        return r;
    }
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    r.sdp = QString::fromUtf8(text);
    g_free(text);
    gst_webrtc_session_description_free(desc);
    r.ok = true;
    return r;
}

Reply readOffer(const GstStructure* reply) {
    return readDescription(reply, "offer");
}

Reply readAnswer(const GstStructure* reply) {
    return readDescription(reply, "answer");
}

QString camelCase(const char* hyphenated) {
    QString out;
    bool upper = false;
    for (const char* p = hyphenated; *p; ++p) {
        if (*p == '-' || *p == '_') {
            upper = true;
        } else {
            out.append(upper ? QChar(*p).toUpper() : QChar(*p));
            upper = false;
        }
    }
    return out;
}

Json gvalueToJson(const GValue* v) {
    const GType t = G_VALUE_TYPE(v);
    if (t == G_TYPE_BOOLEAN) {
        return bool(g_value_get_boolean(v));
    }
    if (t == G_TYPE_INT) {
        return g_value_get_int(v);
    }
    if (t == G_TYPE_UINT) {
        return g_value_get_uint(v);
    }
    if (t == G_TYPE_INT64) {
        return g_value_get_int64(v);
    }
    if (t == G_TYPE_UINT64) {
        return g_value_get_uint64(v);
    }
    if (t == G_TYPE_DOUBLE) {
        return g_value_get_double(v);
    }
    if (t == G_TYPE_FLOAT) {
        return double(g_value_get_float(v));
    }
    if (t == G_TYPE_STRING) {
        const char* s = g_value_get_string(v);
        return s ? Json(s) : Json();
    }
    if (G_TYPE_IS_ENUM(t)) {
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(t));
        GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
        Json out = ev ? Json(ev->value_nick) : Json(g_value_get_enum(v));
        g_type_class_unref(klass);
        return out;
    }
    return Json();  // kinds the engine does not read
}

Reply readStats(const GstStructure* reply) {
    Reply r;
    r.ok = true;
    r.stats = Json::array();
    if (reply == nullptr) {
        return r;
    }
    const int n = gst_structure_n_fields(reply);
    for (int i = 0; i < n; ++i) {
        const char* name = gst_structure_nth_field_name(reply, i);
        const GValue* v = gst_structure_get_value(reply, name);
        if (!GST_VALUE_HOLDS_STRUCTURE(v)) {
            continue;
        }
        const GstStructure* stat = gst_value_get_structure(v);
        Json report = Json::object();
        report["type"] = Json();
        report["id"] = gst_structure_get_name(stat);
        const int m = gst_structure_n_fields(stat);
        for (int j = 0; j < m; ++j) {
            const char* field = gst_structure_nth_field_name(stat, j);
            Json value = gvalueToJson(gst_structure_get_value(stat, field));
            if (!value.is_null()) {
                report[camelCase(field).toStdString()] = std::move(value);
            }
        }
        r.stats.push_back(std::move(report));
    }
    return r;
}

GstWebRTCSDPType sdpType(const QString& type) {
    if (type == u"answer") {
        return GST_WEBRTC_SDP_TYPE_ANSWER;
    }
    if (type == u"pranswer") {
        return GST_WEBRTC_SDP_TYPE_PRANSWER;
    }
    return GST_WEBRTC_SDP_TYPE_OFFER;
}

// "stun:host:port" -> "stun://host:port"; "turn:host:port?transport=udp" with credentials ->
// "turn://user:pass@host:port?transport=udp".
QString gstIceUrl(const QString& url, const QString& user, const QString& pass) {
    const int colon = url.indexOf(u':');
    if (colon <= 0) {
        return {};
    }
    const QString scheme = url.left(colon).toLower();
    QString rest = url.mid(colon + 1);
    while (rest.startsWith(u'/')) {
        rest.remove(0, 1);
    }
    if (scheme == u"stun" || scheme == u"stuns") {
        return scheme + QStringLiteral("://") + rest;
    }
    if (scheme == u"turn" || scheme == u"turns") {
        const QString cred = QString::fromUtf8(QUrl::toPercentEncoding(user)) + u':' +
                             QString::fromUtf8(QUrl::toPercentEncoding(pass));
        return scheme + QStringLiteral("://") + cred + QLatin1Char('@') + rest;
    }
    return {};
}

std::int64_t nowUs() {
    return g_get_monotonic_time();
}

// The kernel's default UDP buffers (about 200 KiB) hold fewer 1200-byte SCTP packets than a
// paced data channel keeps in flight: bursts overflowed them even on loopback, and every drop
// made SCTP halve its window. Sized for the pacing window: the kernel doubles the request for
// its bookkeeping and charges about twice a packet's bytes, so this holds the window's packets
// about twice over, room for the media beside them. Larger buffers measured no faster paced,
// and slower unpaced. The kernel caps the request at net.core.rmem_max and wmem_max.
constexpr int kSocketBufferBytes = int(2 * detail::SendPacer::kWindowBytes);

void onSelectedPair(NiceAgent* agent, guint stream, guint component, gchar*, gchar*, gpointer) {
    GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
    if (socket == nullptr) {
        return;
    }
    g_socket_set_option(socket, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes, nullptr);
    g_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes, nullptr);
    g_object_unref(socket);
}

// The count of acknowledged SCTP data that paces sends: the plaintext side of webrtcbin's
// sctpenc (DATA out) and sctpdec (SACKs in).
struct SctpProbe {
    std::shared_ptr<detail::SctpWindow> window;
    detail::RelayPtr relay;
};

template <typename Fn>
void forEachBuffer(GstPadProbeInfo* info, Fn fn) {
    auto mapped = [&](GstBuffer* b) {
        GstMapInfo map;
        if (gst_buffer_map(b, &map, GST_MAP_READ)) {
            fn(map.data, map.size);
            gst_buffer_unmap(b, &map);
        }
    };
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        mapped(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
            mapped(gst_buffer_list_get(list, i));
        }
    }
}

GstPadProbeReturn onSctpOut(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* probe = static_cast<SctpProbe*>(data);
    forEachBuffer(info, [probe](const guint8* p, gsize n) { probe->window->onOutbound(p, n); });
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onSctpIn(GstPad*, GstPadProbeInfo* info, gpointer data);

// Watches webrtcbin's SCTP elements once each (they appear with the first description that
// has an application m-line).
void attachSctpProbe(GstElement* element, const SctpProbe& from) {
    GstElementFactory* f = gst_element_get_factory(element);
    if (f == nullptr) {
        return;
    }
    const bool enc = g_str_equal(GST_OBJECT_NAME(f), "sctpenc");
    if (!enc && !g_str_equal(GST_OBJECT_NAME(f), "sctpdec")) {
        return;
    }
    static std::mutex mutex;
    {
        std::lock_guard lock(mutex);
        if (g_object_get_data(G_OBJECT(element), "zorv-window") != nullptr) {
            return;
        }
        g_object_set_data(G_OBJECT(element), "zorv-window", GINT_TO_POINTER(1));
    }
    GstPad* pad = gst_element_get_static_pad(element, enc ? "src" : "sink");
    if (pad == nullptr) {
        return;
    }
    gst_pad_add_probe(pad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      enc ? onSctpOut : onSctpIn, new SctpProbe(from),
                      [](gpointer d) { delete static_cast<SctpProbe*>(d); });
    gst_object_unref(pad);
    from.window->probes++;
}

// Wakes the channel senders that sctpenc holds waiting for room in the association (it retries
// a refused send for as long as its pad is not flushing). The stack's own shutdown deactivates
// those pads without waking them first, and so waits for ever on a sender that a stream in
// reset keeps refused, which froze the whole program when a channel made just before a
// transport restart was still opening. A flush from the source side marks every sender pad
// flushing, so each one returns.
void wakeSctpSenders(GstElement* webrtc) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
        switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK: {
                auto* e = GST_ELEMENT(g_value_get_object(&item));
                GstElementFactory* f = gst_element_get_factory(e);
                if (f != nullptr && g_str_equal(GST_OBJECT_NAME(f), "sctpenc")) {
                    if (GstPad* src = gst_element_get_static_pad(e, "src")) {
                        gst_pad_send_event(src, gst_event_new_flush_start());
                        gst_object_unref(src);
                    }
                }
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(it);  // a second flush of the same element is harmless
                break;
            default:
                more = false;
                break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

}  // namespace

QString stateName(PeerState state) {
    switch (state) {
        case PeerState::New:
            return QStringLiteral("new");
        case PeerState::Connecting:
            return QStringLiteral("connecting");
        case PeerState::Connected:
            return QStringLiteral("connected");
        case PeerState::Disconnected:
            return QStringLiteral("disconnected");
        case PeerState::Failed:
            return QStringLiteral("failed");
        case PeerState::Closed:
            return QStringLiteral("closed");
    }
    return {};
}

// GStreamer-thread entry points that reach into the connection only through its relay.
struct PeerGlue {
    static void drainPaced(detail::Relay& relay) {
        relay.post([](PeerConnection* self) { self->drainPaced(); });
    }

    static void postChannel(detail::Relay& relay, GstWebRTCDataChannel* channel,
                            std::function<void(DataChannel*)> fn) {
        gst_object_ref(channel);
        relay.post([channel, fn = std::move(fn)](PeerConnection* self) {
            if (DataChannel* dc = self->wrapChannel(channel)) {
                fn(dc);
            }
            gst_object_unref(channel);
        });
    }

    static void connectChannel(const detail::RelayPtr& relay, GstWebRTCDataChannel* channel) {
        auto on = [&](const char* signal, GCallback cb) {
            g_signal_connect_data(channel, signal, cb, relayData(relay), freeRelayData,
                                  GConnectFlags(0));
        };
        on("on-open", G_CALLBACK(+[](GstWebRTCDataChannel* ch, gpointer data) {
               postChannel(relayOf(data), ch, [](DataChannel* dc) { dc->markOpen(); });
           }));
        on("on-close", G_CALLBACK(+[](GstWebRTCDataChannel* ch, gpointer data) {
               postChannel(relayOf(data), ch, [](DataChannel* dc) { dc->markClosed(); });
           }));
        on("on-error", G_CALLBACK(+[](GstWebRTCDataChannel* ch, GError* error, gpointer data) {
               QString message = QString::fromUtf8(error ? error->message : "data channel error");
               postChannel(relayOf(data), ch,
                           [message](DataChannel* dc) { emit dc->errorOccurred(message); });
           }));
        on("on-message-string",
           G_CALLBACK(+[](GstWebRTCDataChannel* ch, gchar* text, gpointer data) {
               QString copy = QString::fromUtf8(text ? text : "");
               postChannel(relayOf(data), ch, [copy](DataChannel* dc) {
                   if (dc->state() == DataChannel::State::Open) {
                       emit dc->textMessage(copy);
                   }
               });
           }));
        on("on-message-data",
           G_CALLBACK(+[](GstWebRTCDataChannel* ch, GBytes* bytes, gpointer data) {
               gsize size = 0;
               const auto* p =
                   static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
               QByteArray copy(p, qsizetype(size));
               postChannel(relayOf(data), ch, [copy](DataChannel* dc) {
                   if (copy.isEmpty() && dc->usesCloseMark()) {
                       dc->peerClosed();
                   } else if (dc->state() == DataChannel::State::Open) {
                       emit dc->binaryMessage(copy);
                   }
               });
           }));
        on("on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel* ch, gpointer data) {
               postChannel(relayOf(data), ch, [](DataChannel* dc) { dc->checkLow(); });
           }));
    }

    struct Incoming {
        detail::RelayPtr relay;
        std::shared_ptr<std::atomic<std::uint64_t>> decoded;
        std::shared_ptr<std::atomic<bool>> want;
        MediaKind kind;
        bool playAudio;
    };

    static void linkIncoming(const detail::RelayPtr& relay, GstElement* webrtc, GstPad* pad) {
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
        } else if (kind == MediaKind::Audio && encoding &&
                   g_ascii_strcasecmp(encoding, "OPUS") == 0) {
            depayName = "rtpopusdepay";
            decoderName = "opusdec";
        }
        if (depayName == nullptr) {
            g_warning("zorv-webrtc: refusing to decode %s media in %s",
                      kindName(kind).toUtf8().constData(),
                      encoding ? encoding : "an unnamed codec");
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

    static GstPadProbeReturn countDecoded(GstPad*, GstPadProbeInfo*, gpointer data) {
        static_cast<std::atomic<std::uint64_t>*>(data)->fetch_add(1);
        return GST_PAD_PROBE_OK;
    }

    // Links a decoder's output to the renderer's sink (video) or the audio output.
    static void linkDecoded(GstElement* pipeline, GstPad* pad, Incoming* in, bool video) {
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
                    f->relay->post(
                        [key, image](PeerConnection* self) { self->onFrame(key, image); });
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
};

namespace {

GstPadProbeReturn onSctpIn(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* probe = static_cast<SctpProbe*>(data);
    bool acked = false;
    forEachBuffer(info, [&](const guint8* p, gsize n) { acked |= probe->window->onInbound(p, n); });
    if (acked && probe->window->takeWake()) {
        PeerGlue::drainPaced(*probe->relay);
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

// The packet gates of one connection: every ICE transport's way in and out, and the
// decrypted side of every DTLS decoder, pass only what the certificate check allows.
namespace {

using GatePtr = std::shared_ptr<detail::CertificateGate>;

gpointer gateData(const GatePtr& gate) {
    return new GatePtr(gate);
}
void freeGateData(gpointer data) {
    delete static_cast<GatePtr*>(data);
}
void freeGateClosure(gpointer data, GClosure*) {
    freeGateData(data);
}
detail::CertificateGate& gateOf(gpointer data) {
    return **static_cast<GatePtr*>(data);
}

bool gateAllows(const detail::CertificateGate& gate, GstBuffer* buffer) {
    guint8 first = 0;
    return gst_buffer_extract(buffer, 0, &first, 1) == 1 && gate.allows(first);
}

GstPadProbeReturn wireGate(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const detail::CertificateGate& gate = gateOf(data);
    if (gate.state() == detail::CertificateGate::State::Open) {
        return GST_PAD_PROBE_OK;
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        return gateAllows(gate, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK
                                                                 : GST_PAD_PROBE_DROP;
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        bool all = true;
        for (guint i = 0; i < gst_buffer_list_length(list) && all; ++i) {
            all = gateAllows(gate, gst_buffer_list_get(list, i));
        }
        if (all) {
            return GST_PAD_PROBE_OK;
        }
        list = gst_buffer_list_make_writable(list);
        for (guint i = gst_buffer_list_length(list); i-- > 0;) {
            if (!gateAllows(gate, gst_buffer_list_get(list, i))) {
                gst_buffer_list_remove(list, i, 1);
            }
        }
        GST_PAD_PROBE_INFO_DATA(info) = list;
        return gst_buffer_list_length(list) == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }
    return GST_PAD_PROBE_OK;
}

// Decrypted application data leaves a DTLS decoder only once the check passed.
GstPadProbeReturn decryptedGate(GstPad*, GstPadProbeInfo*, gpointer data) {
    return gateOf(data).state() == detail::CertificateGate::State::Open ? GST_PAD_PROBE_OK
                                                                        : GST_PAD_PROBE_DROP;
}

void gatePad(GstPad* pad, GstPadProbeCallback callback, const GatePtr& gate) {
    gst_pad_add_probe(pad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      callback, gateData(gate), freeGateData);
}

void gateDecoderSrc(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC) {
        gatePad(pad, decryptedGate, *static_cast<GatePtr*>(data));
    }
}

void readPeerCertificate(GObject* decoder, GParamSpec*, gpointer data) {
    // Runs inside the handshake's certificate callback, before the handshake completes.
    gchar* pem = nullptr;
    g_object_get(decoder, "peer-pem", &pem, nullptr);
    gateOf(data).certificate(decoder, QByteArray(pem ? pem : ""));
    g_free(pem);
}

void readHandshakeState(GObject* decoder, GParamSpec*, gpointer data) {
    gint state = 0;  // new, closed, failed, connecting, connected
    g_object_get(decoder, "connection-state", &state, nullptr);
    if (state == 1 || state == 2 || state == 4) {
        gateOf(data).handshakeEnded(decoder);
    }
}

// Every element webrtcbin creates passes here, on the thread that creates it, before it
// carries a packet.
void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    const GatePtr& gate = *static_cast<GatePtr*>(data);
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr) {
        return;
    }
    const char* name = GST_OBJECT_NAME(factory);
    if (g_str_equal(name, "nicesrc") || g_str_equal(name, "nicesink")) {
        GstPad* pad =
            gst_element_get_static_pad(element, g_str_equal(name, "nicesrc") ? "src" : "sink");
        if (pad != nullptr) {
            gatePad(pad, wireGate, gate);
            gst_object_unref(pad);
        }
    } else if (g_str_equal(name, "dtlsdec")) {
        gate->addTransport(element);
        g_signal_connect_data(element, "notify::peer-pem", G_CALLBACK(readPeerCertificate),
                              gateData(gate), freeGateClosure, GConnectFlags(0));
        g_signal_connect_data(element, "pad-added", G_CALLBACK(gateDecoderSrc), gateData(gate),
                              freeGateClosure, GConnectFlags(0));
        g_signal_connect_data(element, "notify::connection-state", G_CALLBACK(readHandshakeState),
                              gateData(gate), freeGateClosure, GConnectFlags(0));
        GstIterator* it = gst_element_iterate_src_pads(element);
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            gatePad(GST_PAD(g_value_get_object(&item)), decryptedGate, gate);
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        gchar* pem = nullptr;
        g_object_get(element, "peer-pem", &pem, nullptr);
        if (pem != nullptr && *pem != '\0') {
            gate->certificate(element, QByteArray(pem));
        }
        g_free(pem);
    }
}

}  // namespace

struct PeerConnection::Core {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    detail::RelayPtr relay;
    // Monotonic time (µs) of the last packet received on any ICE transport.
    std::shared_ptr<std::atomic<std::int64_t>> lastRx =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<detail::CertificateGate> gate;
    std::shared_ptr<detail::SctpWindow> window = std::make_shared<detail::SctpWindow>();
    std::shared_ptr<detail::SendPacer> pacer;
};

PeerConnection::PeerConnection(const Configuration& configuration, QObject* parent)
    : QObject(parent), config_(configuration) {
    qRegisterMetaType<IceCandidate>();
    initialize();
    livenessTimer_.setInterval(kLivenessTickMs);
    connect(&livenessTimer_, &QTimer::timeout, this, &PeerConnection::checkLiveness);
    refusalTimer_.setSingleShot(true);
    refusalTimer_.setInterval(kRefusalReportMs);
    connect(&refusalTimer_, &QTimer::timeout, this, [this] {
        if (!closed_ && core_) {
            rejectCertificate(core_->gate->reason());
        }
    });
    paceTimer_.setInterval(kPaceTickMs);
    connect(&paceTimer_, &QTimer::timeout, this, &PeerConnection::tickPaced);
    certificateTimer_.setSingleShot(true);
    certificateTimer_.setInterval(kCertificateWaitMs);
    connect(&certificateTimer_, &QTimer::timeout, this, [this] {
        if (!closed_ && core_ && stackState_ == PeerState::Connected &&
            core_->gate->state() != detail::CertificateGate::State::Open) {
            rejectCertificate(QStringLiteral("the peer's certificate never arrived"));
        }
    });
    buildCore();
}

PeerConnection::~PeerConnection() {
    blockSignals(true);
    close();
}

void PeerConnection::buildCore() {
    core_ = std::make_unique<Core>();
    Core& c = *core_;
    c.relay = std::make_shared<detail::Relay>(this);
    c.pipeline = gst_pipeline_new(nullptr);
    c.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (c.webrtc == nullptr) {
        g_error("zorv-webrtc: webrtcbin is missing");
    }
    g_object_set(c.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    c.gate = std::make_shared<detail::CertificateGate>([relay = c.relay] {
        relay->post([](PeerConnection* self) { self->onCertificateGate(); });
    });
    // Connected before webrtcbin makes any transport, so no packet passes ungated.
    g_signal_connect_data(c.webrtc, "deep-element-added", G_CALLBACK(onDeepElementAdded),
                          gateData(c.gate), freeGateClosure, GConnectFlags(0));
    auto* sctp = new SctpProbe{c.window, c.relay};
    auto onSctpAdded = G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
        attachSctpProbe(element, *static_cast<SctpProbe*>(data));
    });
    g_signal_connect_data(
        c.webrtc, "deep-element-added", onSctpAdded, sctp,
        [](gpointer d, GClosure*) { delete static_cast<SctpProbe*>(d); }, GConnectFlags(0));
    std::weak_ptr<detail::SctpWindow> window = c.window;
    c.pacer = std::make_shared<detail::SendPacer>(
        [](detail::SendPacer::Key key, const detail::SendPacer::Message& m) {
            // Keys are channels: each drops its queue before it goes away.
            return static_cast<DataChannel*>(const_cast<void*>(key))->sendNow(m.bytes, m.text);
        },
        [window]() -> std::optional<std::uint64_t> {
            auto w = window.lock();
            if (!w || !w->ready()) {
                return std::nullopt;
            }
            return w->acked();
        },
        [] { return nowUs(); });
    g_object_set_data(G_OBJECT(c.webrtc), "zorv-play", GINT_TO_POINTER(config_.playAudio ? 1 : 2));
    gst_bin_add(GST_BIN(c.pipeline), c.webrtc);

    GstWebRTCICE* ice = nullptr;
    g_object_get(c.webrtc, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
        if (config_.addresses == AddressPolicy::LoopbackOnly) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        }
        // libnice's own agent: the only way to its sockets. Absent under another ICE backend.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
            NiceAgent* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent != nullptr) {
                g_signal_connect(agent, "new-selected-pair", G_CALLBACK(onSelectedPair), nullptr);
                g_object_unref(agent);
            }
        }
        gst_object_unref(ice);
    }
    applyIceServers();

    auto connectRelay = [&](const char* signal, GCallback cb) {
        g_signal_connect_data(c.webrtc, signal, cb, relayData(c.relay), freeRelayData,
                              GConnectFlags(0));
    };
    connectRelay("on-negotiation-needed", G_CALLBACK(+[](GstElement*, gpointer data) {
                     relayOf(data).post([](PeerConnection* self) {
                         if (!self->closed_) {
                             emit self->negotiationNeeded();
                         }
                     });
                 }));
    connectRelay("on-ice-candidate",
                 G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
                     QString text = QString::fromUtf8(candidate ? candidate : "");
                     relayOf(data).post([mline, text](PeerConnection* self) {
                         if (self->closed_ || text.isEmpty()) {
                             return;
                         }
                         IceCandidate c;
                         c.candidate = text;
                         c.sdpMLineIndex = int(mline);
                         if (int(mline) < self->localMids_.size()) {
                             c.sdpMid = self->localMids_.at(int(mline));
                         }
                         emit self->localCandidate(c);
                     });
                 }));
    connectRelay("notify::ice-gathering-state",
                 G_CALLBACK(+[](GstElement* e, GParamSpec*, gpointer data) {
                     GstWebRTCICEGatheringState s;
                     g_object_get(e, "ice-gathering-state", &s, nullptr);
                     if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
                         relayOf(data).post([](PeerConnection* self) {
                             if (!self->closed_) {
                                 emit self->iceGatheringComplete();
                             }
                         });
                     }
                 }));
    connectRelay(
        "notify::connection-state", G_CALLBACK(+[](GstElement* e, GParamSpec*, gpointer data) {
            GstWebRTCPeerConnectionState s;
            g_object_get(e, "connection-state", &s, nullptr);
            PeerState state = PeerState::New;
            switch (s) {
                case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
                    state = PeerState::New;
                    break;
                case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
                    state = PeerState::Connecting;
                    break;
                case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
                    state = PeerState::Connected;
                    break;
                case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
                    state = PeerState::Disconnected;
                    break;
                case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
                    state = PeerState::Failed;
                    break;
                case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
                    state = PeerState::Closed;
                    break;
            }
            relayOf(data).post([state](PeerConnection* self) {
                if (self->closed_) {
                    return;
                }
                if (state == PeerState::Connected && self->stackState_ != PeerState::Connected) {
                    self->connectedAtUs_ = nowUs();
                }
                self->stackState_ = state;
                self->updateState();
            });
        }));
    connectRelay("prepare-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel,
                                                        gboolean, gpointer data) {
                     // Runs before the channel can open, so "on-open" is never missed.
                     PeerGlue::connectChannel(*static_cast<detail::RelayPtr*>(data), channel);
                 }));
    connectRelay("on-data-channel",
                 G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
                     PeerGlue::postChannel(relayOf(data), channel, [](DataChannel*) {});
                 }));
    connectRelay("pad-added", G_CALLBACK(+[](GstElement* webrtc, GstPad* pad, gpointer data) {
                     // Linked here, on the streaming thread, before data flows.
                     PeerGlue::linkIncoming(*static_cast<detail::RelayPtr*>(data), webrtc, pad);
                 }));

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(c.pipeline));
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* msg, gpointer) -> GstBusSyncReply {
            if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
                GError* err = nullptr;
                gchar* dbg = nullptr;
                gst_message_parse_error(msg, &err, &dbg);
                g_warning("zorv-webrtc: %s (%s)", err ? err->message : "?", dbg ? dbg : "");
                g_clear_error(&err);
                g_free(dbg);
            }
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);

    gst_element_set_state(c.pipeline, GST_STATE_PLAYING);
    for (RtpSender* s : senders_) {
        s->attach(c.pipeline, c.webrtc, -1);
    }
    for (MediaKind kind : receiveOnly_) {
        GstCaps* caps = gst_caps_from_string(
            kind == MediaKind::Video
                ? "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000"
                : "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000");
        GstWebRTCRTPTransceiver* t = nullptr;
        g_signal_emit_by_name(c.webrtc, "add-transceiver",
                              GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
        gst_caps_unref(caps);
        if (t != nullptr) {
            gst_object_unref(t);
        }
    }
}

void PeerConnection::destroyCore() {
    if (!core_) {
        return;
    }
    livenessTimer_.stop();
    paceTimer_.stop();
    certificateTimer_.stop();
    refusalTimer_.stop();
    Core& c = *core_;
    c.relay->detach();
    for (RtpSender* s : senders_) {
        s->detach();
    }
    g_signal_handlers_disconnect_matched(c.webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, nullptr,
                                         nullptr);
    wakeSctpSenders(c.webrtc);
    gst_element_set_state(c.pipeline, GST_STATE_NULL);
    gst_object_unref(c.pipeline);
    core_.reset();
    // Old channels and tracks end with their transport.
    const auto channels = channels_;
    channels_.clear();
    liveness_ = nullptr;
    for (const auto& ch : channels) {
        if (ch) {
            ch->markClosed();
        }
    }
    const auto tracks = remoteTracks_;
    remoteTracks_.clear();
    remoteSsrcs_.clear();
    for (const auto& t : tracks) {
        if (t) {
            t->markEnded();
        }
    }
    local_.reset();
    remote_.reset();
    earlyCandidates_.clear();
    localMids_.clear();
    remoteMids_.clear();
    hasApplication_ = false;
    rates_.clear();
    stackState_ = PeerState::New;
}

void PeerConnection::applyIceServers() {
    if (!core_) {
        return;
    }
    GstElement* webrtc = core_->webrtc;
    bool stunSet = false;
    if (!config_.iceServers.is_array()) {
        return;
    }
    for (const Json& server : config_.iceServers) {
        if (!server.is_object()) {
            continue;
        }
        QStringList urls;
        if (auto it = server.find("urls"); it != server.end()) {
            if (it->is_string()) {
                urls << QString::fromStdString(it->get<std::string>());
            } else if (it->is_array()) {
                for (const Json& u : *it) {
                    if (u.is_string()) {
                        urls << QString::fromStdString(u.get<std::string>());
                    }
                }
            }
        }
        auto text = [&](const char* key) {
            auto it = server.find(key);
            return it != server.end() && it->is_string()
                       ? QString::fromStdString(it->get<std::string>())
                       : QString();
        };
        const QString user = text("username");
        const QString pass = text("credential");
        for (const QString& url : urls) {
            const QString gst = gstIceUrl(url, user, pass);
            if (gst.isEmpty()) {
                continue;
            }
            if (gst.startsWith(u"stun")) {
                if (!stunSet) {
                    g_object_set(webrtc, "stun-server", gst.toUtf8().constData(), nullptr);
                    stunSet = true;
                }
            } else {
                gboolean ok = FALSE;
                g_signal_emit_by_name(webrtc, "add-turn-server", gst.toUtf8().constData(), &ok);
            }
        }
    }
}

void PeerConnection::setConfiguration(const Configuration& configuration) {
    config_.iceServers = configuration.iceServers;
    applyIceServers();
}

DataChannel* PeerConnection::wrapChannel(GstWebRTCDataChannel* channel) {
    if (auto it = wrappers_.find(channel); it != wrappers_.end()) {
        return it->second.data();
    }
    if (closed_) {
        return nullptr;
    }
    DataChannel* dc = adopt(channel);
    // A channel seen first through one of its events was opened by the other side.
    if (dc->label() == QLatin1String(kLivenessLabel)) {
        liveness_ = dc;
    } else {
        emit dataChannel(dc);
    }
    GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "ready-state", &ready, nullptr);
    if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        dc->markOpen();
    }
    return dc;
}

DataChannel* PeerConnection::createDataChannel(const QString& label,
                                               const DataChannelOptions& options) {
    if (closed_ || !core_) {
        return nullptr;
    }
    if (label != QLatin1String(kLivenessLabel) && !liveness_) {
        createLivenessChannel();
    }
    GstStructure* opts =
        gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(options.ordered), nullptr);
    if (options.maxRetransmits) {
        gst_structure_set(opts, "max-retransmits", G_TYPE_INT, *options.maxRetransmits, nullptr);
    }
    if (options.maxPacketLifeTime) {
        gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, *options.maxPacketLifeTime,
                          nullptr);
    }
    if (!options.protocol.isEmpty()) {
        gst_structure_set(opts, "protocol", G_TYPE_STRING, options.protocol.toUtf8().constData(),
                          nullptr);
    }
    if (options.negotiated) {
        gst_structure_set(opts, "negotiated", G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    if (options.id) {
        gst_structure_set(opts, "id", G_TYPE_INT, *options.id, nullptr);
    }
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.toUtf8().constData(), opts,
                          &channel);
    gst_structure_free(opts);
    if (channel == nullptr) {
        return nullptr;
    }
    DataChannel* dc = nullptr;
    if (auto it = wrappers_.find(channel); it != wrappers_.end()) {
        dc = it->second.data();
    } else {
        dc = adopt(channel);
    }
    gst_object_unref(channel);
    return dc;
}

DataChannel* PeerConnection::adopt(GstWebRTCDataChannel* channel) {
    auto* dc = new DataChannel(channel, this);
    wrappers_[channel] = dc;
    channels_.append(dc);
    // The liveness beat is a few bytes that must not wait behind a transfer.
    if (core_ && dc->label() != QLatin1String(kLivenessLabel)) {
        dc->pacer_ = core_->pacer;
        dc->paced_ = [this] {
            if (core_) {
                armPaced();
            }
        };
    }
    return dc;
}

void PeerConnection::drainPaced() {
    if (!core_) {
        return;
    }
    core_->pacer->drain();
    afterPaced();
}

void PeerConnection::tickPaced() {
    if (!core_) {
        return;
    }
    const int fallbacks = core_->pacer->fallbacks();
    core_->pacer->tick();
    if (core_ && core_->pacer->fallbacks() != fallbacks) {
        g_info("zorv-webrtc: acknowledgements stopped while data waited; sending unpaced");
    }
    afterPaced();
}

void PeerConnection::afterPaced() {
    // Callers send again from their low-water handlers, and may close or delete channels.
    const auto channels = channels_;
    for (const auto& ch : channels) {
        if (ch) {
            ch->checkLow();
        }
    }
    if (core_) {
        armPaced();
    }
}

void PeerConnection::armPaced() {
    if (core_->pacer->waiting()) {
        // The acknowledgement that makes room for a waiting message drains again; the timer is
        // the watchdog and the backstop.
        core_->window->wakeAt = core_->pacer->roomAt().value_or(0);
        if (core_->window->takeWake()) {
            // Acknowledged meanwhile, before the receiving thread could see the mark.
            PeerGlue::drainPaced(*core_->relay);
        }
    } else if (std::any_of(channels_.begin(), channels_.end(),
                           [](const auto& ch) { return ch && ch->lowArmed_; })) {
        // A low-water signal is due: webrtcbin's own reports it; every acknowledgement and the
        // timer are the backstop.
        core_->window->wakeAt = 0;
    } else {
        core_->window->wakeAt = detail::SctpWindow::kNoWake;
        paceTimer_.stop();
        return;
    }
    if (!paceTimer_.isActive()) {
        paceTimer_.start();
    }
}

void PeerConnection::createLivenessChannel() {
    DataChannelOptions o;
    o.negotiated = true;
    o.id = kLivenessChannelId;
    liveness_ = createDataChannel(QLatin1String(kLivenessLabel), o);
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

QCoro::Task<void> PeerConnection::waitForSenderCaps() {
    QPointer<PeerConnection> self(this);
    // The bound only matters for a sender whose source never starts; a loaded machine can take
    // a second or more to encode a large first frame.
    for (int waited = 0; waited < 3000; waited += 10) {
        const bool pending = std::any_of(senders_.begin(), senders_.end(),
                                         [](RtpSender* s) { return !s->hasCaps(); });
        if (!pending)
            co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        if (!self || closed_ || !core_)
            throw Error("closed");
    }
}

QCoro::Task<SessionDescription> PeerConnection::createOffer() {
    // A track added just before the offer (an anytime host shares at once) would otherwise be
    // left out of it, and the other side would get a connection without a picture.
    return createDescription("offer");
}

QCoro::Task<SessionDescription> PeerConnection::createAnswer() {
    // A track added while answering (a viewer's microphone) would otherwise be sent under an
    // SSRC the other side cannot place, and never decoded there.
    return createDescription("answer");
}

QCoro::Task<SessionDescription> PeerConnection::createDescription(const char* type) {
    if (closed_ || !core_) {
        throw Error("closed");
    }
    QPointer<PeerConnection> self(this);
    co_await waitForSenderCaps();
    if (!self || closed_ || !core_) {
        throw Error("closed");
    }
    QFuture<Reply> future;
    const bool offer = std::string_view(type) == "offer";
    GstPromise* promise = makePromise(offer ? readOffer : readAnswer, &future);
    const std::string signal = std::string("create-") + type;
    g_signal_emit_by_name(core_->webrtc, signal.c_str(), nullptr, promise);
    gst_promise_unref(promise);
    const Reply r = co_await future;
    if (!self || closed_) {
        throw Error("closed");
    }
    if (!r.ok) {
        throw Error(r.error.toStdString());
    }
    co_return SessionDescription{QString::fromLatin1(type), r.sdp};
}

namespace {

GstWebRTCSessionDescription* parseDescription(const SessionDescription& d) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.toUtf8().constData(), &msg) != GST_SDP_OK) {
        return nullptr;
    }
    return gst_webrtc_session_description_new(sdpType(d.type), msg);
}

}  // namespace

QCoro::Task<void> PeerConnection::setLocalDescription(SessionDescription description) {
    if (closed_ || !core_) {
        throw Error("closed");
    }
    GstWebRTCSessionDescription* desc = parseDescription(description);
    if (desc == nullptr) {
        throw Error("malformed session description");
    }
    // Candidates name their m-line by index; their mids come from this description.
    localMids_ = sdpMids(description.sdp);
    QPointer<PeerConnection> self(this);
    QFuture<Reply> future;
    GstPromise* promise = makePromise(nullptr, &future);
    g_signal_emit_by_name(core_->webrtc, "set-local-description", desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    const Reply r = co_await future;
    if (!self || closed_) {
        throw Error("closed");
    }
    if (!r.ok) {
        throw Error(r.error.toStdString());
    }
    local_ = description;
}

QCoro::Task<void> PeerConnection::setRemoteDescription(SessionDescription description) {
    if (closed_ || !core_) {
        throw Error("closed");
    }
    if (description.type == u"offer" && remote_ && isRestartOffer(remote_->sdp, description.sdp)) {
        destroyCore();
        buildCore();
        updateState();
    }
    if (description.sdp.contains(QLatin1String("\nm=application")) && !liveness_) {
        createLivenessChannel();
    }
    // Refused before webrtcbin sees them: it would answer any codec the offer names and hand
    // the bytes to a decoder for it, and it would take a description without a fingerprint.
    if (const QString codecs = undecodableMedia(description.sdp); !codecs.isEmpty()) {
        throw Error(("the other side offers only codecs this side does not decode (" + codecs + ")")
                        .toStdString());
    }
    if (!sdpMediaKinds(description.sdp).isEmpty() &&
        sdpFingerprintLines(description.sdp).isEmpty()) {
        const QString reason = verdictText(CertificateVerdict::NoFingerprint);
        rejectCertificate(reason);
        throw Error(reason.toStdString());
    }
    GstWebRTCSessionDescription* desc = parseDescription(description);
    if (desc == nullptr) {
        throw Error("malformed session description");
    }
    remoteMids_ = sdpMids(description.sdp);
    QPointer<PeerConnection> self(this);
    QFuture<Reply> future;
    GstPromise* promise = makePromise(nullptr, &future);
    g_signal_emit_by_name(core_->webrtc, "set-remote-description", desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    const Reply r = co_await future;
    if (!self || closed_) {
        throw Error("closed");
    }
    if (!r.ok) {
        throw Error(r.error.toStdString());
    }
    remote_ = description;
    core_->gate->remoteDescription(description.sdp);
    if (core_->gate->state() == detail::CertificateGate::State::Refused) {
        const QString reason = core_->gate->reason();
        rejectCertificate(reason);
        throw Error(reason.toStdString());
    }
    const QList<IceCandidate> early = std::exchange(earlyCandidates_, {});
    for (const IceCandidate& c : early) {
        addIceCandidate(c);
    }
}

bool PeerConnection::addIceCandidate(const IceCandidate& candidate) {
    if (closed_ || !core_) {
        return false;
    }
    if (candidate.candidate.trimmed().isEmpty()) {
        return true;
    }
    int mline = -1;
    if (candidate.sdpMLineIndex && *candidate.sdpMLineIndex >= 0) {
        mline = *candidate.sdpMLineIndex;
    } else if (candidate.sdpMid) {
        mline = int(remoteMids_.indexOf(*candidate.sdpMid));
    }
    if (mline < 0 && !remote_ && candidate.sdpMid) {
        mline = 0;  // resolved again when the description arrives; bundled anyway
    }
    if (mline < 0) {
        return false;
    }
    if (!remote_) {
        // webrtcbin drops candidates that come before the remote description.
        if (earlyCandidates_.size() >= 100) {
            return false;
        }
        earlyCandidates_.append(candidate);
        return true;
    }
    QString text = candidate.candidate.trimmed();
    if (text.startsWith(u"a=")) {
        text.remove(0, 2);
    }
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", guint(mline),
                          text.toUtf8().constData());
    return true;
}

std::optional<QString> PeerConnection::localFingerprint() const {
    return local_ ? sdpFingerprint(local_->sdp) : std::nullopt;
}

std::optional<QString> PeerConnection::remoteFingerprint() const {
    return core_ ? core_->gate->fingerprint() : std::nullopt;
}

QStringList PeerConnection::elementFactories() const {
    QStringList out;
    if (!core_) {
        return out;
    }
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(core_->pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        if (GstElementFactory* f =
                gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)))) {
            out.append(QString::fromUtf8(GST_OBJECT_NAME(f)));
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return out;
}

bool PeerConnection::certificateRefused() const {
    return certificateError_ ||
           (core_ && core_->gate->state() == detail::CertificateGate::State::Refused);
}

void PeerConnection::onCertificateGate() {
    if (closed_ || !core_) {
        return;
    }
    if (core_->gate->state() == detail::CertificateGate::State::Refused) {
        if (core_->gate->handshakeEnded()) {
            rejectCertificate(core_->gate->reason());
        } else if (!refusalTimer_.isActive()) {
            refusalTimer_.start();
        }
        return;
    }
    updateState();
}

void PeerConnection::rejectCertificate(const QString& reason) {
    if (closed_ || certificateError_) {
        return;
    }
    if (core_) {
        core_->gate->refuse(reason);  // from now on only our own handshake leaves
    }
    certificateError_ = reason;
    QPointer<PeerConnection> self(this);
    emit certificateRejected(reason);
    if (self) {
        close();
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

QCoro::Task<nlohmann::ordered_json> PeerConnection::getStats() {
    if (closed_ || !core_) {
        co_return Json::array();
    }
    QPointer<PeerConnection> self(this);
    QFuture<Reply> future;
    GstPromise* promise = makePromise(readStats, &future);
    g_signal_emit_by_name(core_->webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    Reply r = co_await future;
    if (!self || closed_ || !r.ok) {
        co_return Json::array();
    }
    // Frame counts come from the layer's own probes, matched to reports by SSRC.
    std::map<unsigned, std::pair<MediaKind, std::uint64_t>> sent;
    for (RtpSender* s : senders_) {
        sent[s->ssrc_] = {s->kind(), s->framesSent()};
    }
    std::map<unsigned, std::pair<MediaKind, std::uint64_t>> received;
    for (const auto& t : remoteTracks_) {
        if (t) {
            if (auto it = remoteSsrcs_.find(t->decoded_.get()); it != remoteSsrcs_.end()) {
                received[it->second] = {t->kind(), t->framesDecoded()};
            }
        }
    }
    const std::int64_t now = nowUs();
    auto rate = [&](unsigned ssrc, std::uint64_t frames, Json& report) {
        auto& prev = rates_[ssrc];
        if (prev.atUs != 0 && now - prev.atUs >= 200'000 && frames >= prev.frames) {
            report["framesPerSecond"] =
                double(frames - prev.frames) * 1e6 / double(now - prev.atUs);
        }
        if (prev.atUs == 0 || now - prev.atUs >= 200'000) {
            prev = {frames, now};
        }
    };
    for (Json& report : r.stats) {
        const std::string type = report.value("type", std::string());
        const auto ssrcIt = report.find("ssrc");
        if (ssrcIt == report.end() || !ssrcIt->is_number_unsigned()) {
            continue;
        }
        const unsigned ssrc = ssrcIt->get<unsigned>();
        if (type == "outbound-rtp") {
            if (auto it = sent.find(ssrc); it != sent.end()) {
                report["kind"] = kindName(it->second.first).toStdString();
                if (it->second.first == MediaKind::Video) {
                    report["framesSent"] = it->second.second;
                    rate(ssrc, it->second.second, report);
                }
            }
        } else if (type == "inbound-rtp") {
            if (auto it = received.find(ssrc); it != received.end()) {
                report["kind"] = kindName(it->second.first).toStdString();
                if (it->second.first == MediaKind::Video) {
                    report["framesDecoded"] = it->second.second;
                    rate(ssrc, it->second.second, report);
                }
            }
        } else if (type == "remote-inbound-rtp") {
            if (auto it = sent.find(ssrc); it != sent.end()) {
                report["kind"] = kindName(it->second.first).toStdString();
            }
        }
    }
    co_return r.stats;
}

void PeerConnection::updateState() {
    PeerState next = closed_ ? PeerState::Closed : stackState_;
    if (next == PeerState::Connected && core_ &&
        core_->gate->state() != detail::CertificateGate::State::Open) {
        // The transport is up but its certificate is not yet checked against the description.
        next = PeerState::Connecting;
        if (!certificateTimer_.isActive()) {
            certificateTimer_.start();
        }
    }
    if (next == PeerState::Connected) {
        if (!livenessTimer_.isActive()) {
            livenessTimer_.start();
        }
        // Silence on every transport means the other side is gone, whatever the stack says.
        const std::int64_t last = std::max(core_ ? core_->lastRx->load() : 0, connectedAtUs_);
        const std::int64_t silentMs = (nowUs() - last) / 1000;
        if (silentMs >= config_.failedAfter.count()) {
            next = PeerState::Failed;
        } else if (silentMs >= config_.disconnectedAfter.count()) {
            next = PeerState::Disconnected;
        }
    }
    if (next != state_) {
        state_ = next;
        emit connectionStateChanged(state_);
    }
}

void PeerConnection::checkLiveness() {
    if (closed_ || !core_) {
        return;
    }
    // ICE transports appear with the descriptions; every receiving element gets a probe once.
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(core_->webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        attachSctpProbe(e, SctpProbe{core_->window, core_->relay});
        if (f != nullptr && g_str_equal(GST_OBJECT_NAME(f), "nicesrc") && !trafficCounter(e)) {
            auto* counter = core_->lastRx.get();
            g_object_set_data(G_OBJECT(e), "zorv-rx", counter);
            GstPad* src = gst_element_get_static_pad(e, "src");
            gst_pad_add_probe(
                src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                +[](GstPad*, GstPadProbeInfo*, gpointer d) {
                    static_cast<std::atomic<std::int64_t>*>(d)->store(g_get_monotonic_time());
                    return GST_PAD_PROBE_OK;
                },
                counter, nullptr);
            gst_object_unref(src);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);

    // Idle (nothing waits, nothing handed on for a while, nothing in webrtcbin's queues or on
    // the wire): count from the acknowledged bytes again.
    if (!core_->pacer->waiting() && nowUs() - core_->pacer->lastHandedUs() > 250'000 &&
        core_->window->inFlight() == 0 &&
        std::none_of(channels_.begin(), channels_.end(),
                     [](const auto& ch) { return ch && ch->stackBufferedAmount() > 0; })) {
        core_->pacer->resync();
    }
    if (liveness_ && liveness_->state() == DataChannel::State::Open &&
        ++livenessTicks_ % kBeatEveryTicks == 0) {
        liveness_->sendText(QStringLiteral("beat"));
    }
    updateState();
}

void PeerConnection::restart() {
    if (closed_) {
        return;
    }
    destroyCore();
    buildCore();
    updateState();
    // Queued, so the caller can create its channels again before the offer is made.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!closed_) {
                emit negotiationNeeded();
            }
        },
        Qt::QueuedConnection);
}

void PeerConnection::close() {
    if (closed_) {
        return;
    }
    destroyCore();
    closed_ = true;
    updateState();
}

}  // namespace zorv::webrtc
