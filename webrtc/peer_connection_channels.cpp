// Data channels: wrapping webrtcbin's channels, the liveness channel, and the pacing of sends
// by the SCTP acknowledgements counted on webrtcbin's SCTP elements.
#include <algorithm>
#include <mutex>

#include "webrtc/peer_connection_internal.h"

namespace zorv::webrtc {

using detail::freeRelayData;
using detail::relayData;
using detail::relayOf;
using detail::SctpProbe;

namespace {

// The layer's own pre-negotiated channel: both sides send a beat every second, so an idle
// connection still carries traffic and a vanished peer shows as silence.
constexpr int kLivenessChannelId = 1000;
const char* const kLivenessLabel = "zorv-liveness";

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

void detail::attachSctpProbe(GstElement* element, const SctpProbe& from) {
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
void detail::wakeSctpSenders(GstElement* webrtc) {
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

void PeerGlue::drainPaced(detail::Relay& relay) {
    relay.post([](PeerConnection* self) { self->drainPaced(); });
}

void PeerGlue::postChannel(detail::Relay& relay, GstWebRTCDataChannel* channel,
                           std::function<void(DataChannel*)> fn) {
    gst_object_ref(channel);
    relay.post([channel, fn = std::move(fn)](PeerConnection* self) {
        if (DataChannel* dc = self->wrapChannel(channel)) {
            fn(dc);
        }
        gst_object_unref(channel);
    });
}

void PeerGlue::connectChannel(const detail::RelayPtr& relay, GstWebRTCDataChannel* channel) {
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
    on("on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel* ch, gchar* text, gpointer data) {
           QString copy = QString::fromUtf8(text ? text : "");
           postChannel(relayOf(data), ch, [copy](DataChannel* dc) {
               if (dc->state() == DataChannel::State::Open) {
                   emit dc->textMessage(copy);
               }
           });
       }));
    on("on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel* ch, GBytes* bytes, gpointer data) {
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

}  // namespace zorv::webrtc
