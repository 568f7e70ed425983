// The connection itself: its GStreamer core, the certificate gates on its transports, its
// state and liveness. Negotiation, ICE, data channels, media and statistics have their own
// peer_connection_*.cpp.
#include "webrtc/peer_connection.h"

#include <algorithm>

#include <QDateTime>

#include "webrtc/peer_connection_internal.h"
#include "webrtc/runtime.h"
#include "webrtc/sdp.h"

namespace zorv::webrtc {

using detail::freeRelayData;
using detail::nowUs;
using detail::relayData;
using detail::relayOf;
using Json = nlohmann::ordered_json;

namespace {

// The liveness channel (see peer_connection_channels.cpp) carries a beat every second, so an
// idle connection still carries traffic and a vanished peer shows as silence.
constexpr int kLivenessTickMs = 500;
// Counted in liveness ticks: 2 ticks of 500 ms give one beat per 1000 ms.
constexpr int kBeatEveryTicks = 2;
// The pacer's watchdog and low-water checks run this often while messages wait.
constexpr int kPaceTickMs = 100;
// A transport that is up but whose certificate was not checked by then is refused.
constexpr int kCertificateWaitMs = 10000;
// A refusal is reported once this side's handshake ended (so the other side has had our
// certificate and refused for itself first), or after this long.
constexpr int kRefusalReportMs = 1000;

// Reads the pointer that checkLiveness stores on an element under "zorv-rx". Null means the
// element has no traffic probe yet, so the stored pointer doubles as the mark against adding a
// second one. The counter belongs to the core, not to the element.
std::atomic<std::int64_t>* trafficCounter(GstElement* e) {
    return static_cast<std::atomic<std::int64_t>*>(g_object_get_data(G_OBJECT(e), "zorv-rx"));
}

}  // namespace

// Has no default case, so a compiler that checks switches can point out a newly added state. A
// value outside the enumeration falls through to a null string.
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

// The packet gates of one connection: every ICE transport's way in and out, and the
// decrypted side of every DTLS decoder, pass only what the certificate check allows.
namespace {

using GatePtr = std::shared_ptr<detail::CertificateGate>;

// Puts a further shared_ptr to the gate on the heap as callback data. A probe or signal handler
// thus keeps the gate alive by itself, even while the core that made it is being torn down. The
// matching release is freeGateData, given to GStreamer or GLib as the destroy notifier.
gpointer gateData(const GatePtr& gate) {
    return new GatePtr(gate);
}
void freeGateData(gpointer data) {
    delete static_cast<GatePtr*>(data);
}
// The same release in the signature GLib expects for signal closures.
void freeGateClosure(gpointer data, GClosure*) {
    freeGateData(data);
}
// Borrows the gate from callback data made by gateData. The reference holds as long as that data
// does, so use it within the callback and don't store it.
detail::CertificateGate& gateOf(gpointer data) {
    return **static_cast<GatePtr*>(data);
}

// Judges a packet by its first byte, which is what tells DTLS apart from media on a shared
// transport. An empty buffer yields 0 extracted bytes instead of 1 and so is not allowed.
bool gateAllows(const detail::CertificateGate& gate, GstBuffer* buffer) {
    guint8 first = 0;
    return gst_buffer_extract(buffer, 0, &first, 1) == 1 && gate.allows(first);
}

// Once the gate is open, packets pass without being looked at. Before that, and after a refusal, a
// single buffer is passed or dropped whole, while a buffer list is filtered entry by entry.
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
        // A first pass only reads, so a list whose packets are all allowed goes on without being
        // made writable, which could mean a copy.
        bool all = true;
        for (guint i = 0; i < gst_buffer_list_length(list) && all; ++i) {
            all = gateAllows(gate, gst_buffer_list_get(list, i));
        }
        if (all) {
            return GST_PAD_PROBE_OK;
        }
        // Takes over the reference to the old list and may return a different one, so from here on
        // the old pointer must not be used.
        list = gst_buffer_list_make_writable(list);
        // Walks backwards so that a removal does not shift entries still to be checked. With three
        // packets and the middle one refused, it looks at index 2, removes index 1, then looks at
        // index 0. The test comes before the decrement takes effect, so the unsigned index is not
        // used after reaching 0.
        for (guint i = gst_buffer_list_length(list); i-- > 0;) {
            if (!gateAllows(gate, gst_buffer_list_get(list, i))) {
                gst_buffer_list_remove(list, i, 1);
            }
        }
        // Hands the possibly new list back to the pad, which would otherwise go on with the
        // pointer given up above.
        GST_PAD_PROBE_INFO_DATA(info) = list;
        // With no packet left there is nothing to push, so the empty list is dropped instead of
        // sent downstream.
        return gst_buffer_list_length(list) == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }
    return GST_PAD_PROBE_OK;
}

// What arrives from the other side also tells whether it accepted this side's certificate.
GstPadProbeReturn incomingGate(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    // Notes the packet before wireGate judges it, because a packet that is dropped here can still
    // show that the peer went on after seeing this side's certificate. After peerAccepted() turns
    // true the extra look at the bytes is skipped.
    detail::CertificateGate& gate = gateOf(data);
    if (!gate.peerAccepted()) {
        auto note = [&gate](GstBuffer* buffer) {
            guint8 first = 0;
            if (gst_buffer_extract(buffer, 0, &first, 1) == 1)
                gate.peerTraffic(first);
        };
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            note(GST_PAD_PROBE_INFO_BUFFER(info));
        } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            for (guint i = 0; i < gst_buffer_list_length(list); ++i)
                note(gst_buffer_list_get(list, i));
        }
    }
    return wireGate(pad, info, data);
}

// Decrypted application data leaves a DTLS decoder only once the check passed.
GstPadProbeReturn decryptedGate(GstPad*, GstPadProbeInfo*, gpointer data) {
    // Decrypted data no longer has the wire's first byte to judge by, so this gate is all or
    // nothing. Data is dropped, not held back, so the streaming thread does not block while the
    // check is pending.
    return gateOf(data).state() == detail::CertificateGate::State::Open ? GST_PAD_PROBE_OK
                                                                        : GST_PAD_PROBE_DROP;
}

// The mask covers buffers and buffer lists but not events, so caps and segments still get through
// a closed gate. The probe owns its own gate data, released when the probe goes.
void gatePad(GstPad* pad, GstPadProbeCallback callback, const GatePtr& gate) {
    gst_pad_add_probe(pad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      callback, gateData(gate), freeGateData);
}

// Covers source pads that appear after the decoder was added. Sink pads are left out: they take
// the encrypted packets, which the gate on nicesrc has already filtered.
void gateDecoderSrc(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC) {
        gatePad(pad, decryptedGate, *static_cast<GatePtr*>(data));
    }
}

void readPeerCertificate(GObject* decoder, GParamSpec*, gpointer data) {
    // Runs inside the handshake's certificate callback, before the handshake completes.
    gchar* pem = nullptr;
    g_object_get(decoder, "peer-pem", &pem, nullptr);
    // The decoder is passed along as the key of its transport, so that a certificate is tied to
    // the handshake it came from. A missing PEM is reported as an empty byte array.
    gateOf(data).certificate(decoder, QByteArray(pem ? pem : ""));
    g_free(pem);
}

void readHandshakeState(GObject* decoder, GParamSpec*, gpointer data) {
    gint state = 0;  // new, closed, failed, connecting, connected
    g_object_get(decoder, "connection-state", &state, nullptr);
    // Closed (1), failed (2) and connected (4) end a handshake; new (0) and connecting (3) do not.
    // A decoder that goes from 3 to 4 is therefore reported at 4, and one that fails is reported
    // too, so a refusal need not wait for a success.
    if (state == 1 || state == 2 || state == 4) {
        gateOf(data).handshakeEnded(decoder);
    }
}

// Every element webrtcbin creates passes here, on the thread that creates it, before it
// carries a packet.
void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    const GatePtr& gate = *static_cast<GatePtr*>(data);
    GstElementFactory* factory = gst_element_get_factory(element);
    // An element that was not made by a factory has no name to go by and gets no gate.
    if (factory == nullptr) {
        return;
    }
    const char* name = GST_OBJECT_NAME(factory);
    // The two ends of an ICE transport: nicesrc brings packets in, nicesink sends them out.
    // Incoming packets go through incomingGate, since they can also tell something about the peer;
    // outgoing ones need just the filter.
    if (g_str_equal(name, "nicesrc") || g_str_equal(name, "nicesink")) {
        GstPad* pad =
            gst_element_get_static_pad(element, g_str_equal(name, "nicesrc") ? "src" : "sink");
        if (pad != nullptr) {
            gatePad(pad, g_str_equal(name, "nicesrc") ? incomingGate : wireGate, gate);
            gst_object_unref(pad);
        }
    } else if (g_str_equal(name, "dtlsdec")) {
        // Makes the decoder known to the gate before the handlers below can report its certificate
        // or the end of its handshake.
        gate->addTransport(element);
        g_signal_connect_data(element, "notify::peer-pem", G_CALLBACK(readPeerCertificate),
                              gateData(gate), freeGateClosure, GConnectFlags(0));
        g_signal_connect_data(element, "pad-added", G_CALLBACK(gateDecoderSrc), gateData(gate),
                              freeGateClosure, GConnectFlags(0));
        g_signal_connect_data(element, "notify::connection-state", G_CALLBACK(readHandshakeState),
                              gateData(gate), freeGateClosure, GConnectFlags(0));
        // Pads that already exist raise no further "pad-added", so they are gated here; later ones
        // go through gateDecoderSrc.
        GstIterator* it = gst_element_iterate_src_pads(element);
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            gatePad(GST_PAD(g_value_get_object(&item)), decryptedGate, gate);
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        // In the same way, a certificate that was set before the handler was connected raises no
        // notification, so the property is read once by hand.
        gchar* pem = nullptr;
        g_object_get(element, "peer-pem", &pem, nullptr);
        if (pem != nullptr && *pem != '\0') {
            gate->certificate(element, QByteArray(pem));
        }
        g_free(pem);
    }
}

}  // namespace

PeerConnection::PeerConnection(const Configuration& configuration, QObject* parent)
    : QObject(parent), config_(configuration) {
    // Lets an IceCandidate travel as the argument of a queued signal.
    qRegisterMetaType<IceCandidate>();
    initialize();
    // The timers are set up here but not started. updateState starts the liveness and certificate
    // timers, onCertificateGate the refusal timer. They are ready before buildCore makes anything
    // that could report back.
    livenessTimer_.setInterval(kLivenessTickMs);
    connect(&livenessTimer_, &QTimer::timeout, this, &PeerConnection::checkLiveness);
    refusalTimer_.setSingleShot(true);
    refusalTimer_.setInterval(kRefusalReportMs);
    // Reached when a refusal is known but this side's handshake did not end within the wait. The
    // core may be gone by then, hence the test.
    connect(&refusalTimer_, &QTimer::timeout, this, [this] {
        if (!closed_ && core_) {
            rejectCertificate(core_->gate->reason());
        }
    });
    paceTimer_.setInterval(kPaceTickMs);
    connect(&paceTimer_, &QTimer::timeout, this, &PeerConnection::tickPaced);
    certificateTimer_.setSingleShot(true);
    certificateTimer_.setInterval(kCertificateWaitMs);
    // Checks everything again, because the timer is not stopped when the certificates turn out
    // well. If the transport has dropped in the meantime nothing happens here; updateState starts
    // the wait anew when it finds the transport up and still unchecked.
    connect(&certificateTimer_, &QTimer::timeout, this, [this] {
        if (closed_ || !core_ || stackState_ != PeerState::Connected)
            return;
        if (core_->gate->state() != detail::CertificateGate::State::Open)
            rejectCertificate(QStringLiteral("the peer's certificate never arrived"));
        else if (!core_->gate->peerAccepted())
            rejectCertificate(QStringLiteral("the peer did not accept this side's certificate"));
    });
    buildCore();
}

PeerConnection::~PeerConnection() {
    // close() changes the state and ends channels; blocked signals keep this object from
    // announcing its own end to receivers while it is being destroyed.
    blockSignals(true);
    close();
}

// Builds a complete stack for the constructor and again for restart(). The order matters: gates
// and handlers are connected before the pipeline plays, and existing senders and receive-only
// kinds are put on the new webrtcbin last.
void PeerConnection::buildCore() {
    core_ = std::make_unique<Core>();
    Core& c = *core_;
    // Callbacks from the stack hold this relay and not the connection itself. destroyCore detaches
    // it before it stops the pipeline, so late callbacks do not reach a connection that is done
    // with this core.
    c.relay = std::make_shared<detail::Relay>(this);
    c.pipeline = gst_pipeline_new(nullptr);
    c.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (c.webrtc == nullptr) {
        // g_error ends the process, so the code below can count on webrtcbin being there.
        g_error("zorv-webrtc: webrtcbin is missing");
    }
    // Max-bundle puts the media and the data channels on one transport, so there is a single ICE
    // and DTLS path to gate.
    g_object_set(c.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // The gate captures the relay, not this, since it changes state from callbacks of the stack.
    // onCertificateGate then reads the gate's current state.
    c.gate = std::make_shared<detail::CertificateGate>([relay = c.relay] {
        relay->post([](PeerConnection* self) { self->onCertificateGate(); });
    });
    // Connected before webrtcbin makes any transport, so no packet passes ungated.
    g_signal_connect_data(c.webrtc, "deep-element-added", G_CALLBACK(onDeepElementAdded),
                          gateData(c.gate), freeGateClosure, GConnectFlags(0));
    // Owned by the signal connection below, whose closure notifier deletes it.
    auto* sctp = new detail::SctpProbe{c.window, c.relay};
    auto onSctpAdded = G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
        detail::attachSctpProbe(element, *static_cast<detail::SctpProbe*>(data));
    });
    g_signal_connect_data(
        c.webrtc, "deep-element-added", onSctpAdded, sctp,
        [](gpointer d, GClosure*) { delete static_cast<detail::SctpProbe*>(d); }, GConnectFlags(0));
    // Held weakly, so the pacer does not keep the window of a core alive that is being torn down.
    std::weak_ptr<detail::SctpWindow> window = c.window;
    // The pacer gets its surroundings as three functions: how to send a message, how many bytes
    // the peer has acknowledged, and the time in microseconds.
    c.pacer = std::make_shared<detail::SendPacer>(
        [](detail::SendPacer::Key key, const detail::SendPacer::Message& m) {
            // Keys are channels: each drops its queue before it goes away.
            return static_cast<DataChannel*>(const_cast<void*>(key))->sendNow(m.bytes, m.text);
        },
        [window]() -> std::optional<std::uint64_t> {
            // No value means the count is not known yet, which differs from 0 bytes acknowledged.
            auto w = window.lock();
            if (!w || !w->ready()) {
                return std::nullopt;
            }
            return w->acked();
        },
        [] { return nowUs(); });
    // Stored as 1 or 2, not 1 or 0: GINT_TO_POINTER(0) is a null pointer, which a reader could not
    // tell from a value that was not set.
    g_object_set_data(G_OBJECT(c.webrtc), "zorv-play", GINT_TO_POINTER(config_.playAudio ? 1 : 2));
    gst_bin_add(GST_BIN(c.pipeline), c.webrtc);

    detail::setUpIceAgent(c.webrtc, config_.addresses);
    applyIceServers();

    // Gives the handler its own relay data, released together with the closure when the handler is
    // disconnected or webrtcbin is destroyed.
    auto connectRelay = [&](const char* signal, GCallback cb) {
        g_signal_connect_data(c.webrtc, signal, cb, relayData(c.relay), freeRelayData,
                              GConnectFlags(0));
    };
    // closed_ is tested inside the posted function, not here, because the connection may close
    // between the post and its run. The handlers below do the same.
    connectRelay("on-negotiation-needed", G_CALLBACK(+[](GstElement*, gpointer data) {
                     relayOf(data).post([](PeerConnection* self) {
                         if (!self->closed_) {
                             emit self->negotiationNeeded();
                         }
                     });
                 }));
    connectRelay("on-ice-candidate",
                 G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
                     // Copied at once, as the C string belongs to the signal and is valid only
                     // during this call.
                     QString text = QString::fromUtf8(candidate ? candidate : "");
                     relayOf(data).post([mline, text](PeerConnection* self) {
                         // An empty candidate marks the end of gathering for an m-line. It is not
                         // passed on; the end is told by iceGatheringComplete.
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
            // The state is read here and carried by value, so the posted function works with what
            // the stack reported at this point and does not have to touch the element later.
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
                // Stamped only on the change to Connected. updateState counts silence from this
                // moment until a packet is recorded; without it, a new connection would be
                // measured from 0 and look long dead.
                if (state == PeerState::Connected && self->stackState_ != PeerState::Connected) {
                    self->connectedAtUs_ = nowUs();
                }
                // Keeps the stack's own view. What the outside sees is state_, which updateState
                // derives from this, the gate and the silence.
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
    // Messages are handled on the thread that posts them and then dropped, so none pile up on the
    // bus waiting for a reader. Errors are just logged; the connection's state follows webrtcbin's
    // connection-state instead.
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
    // Senders and receive-only kinds outlive a core, so after restart() they are attached here to
    // the new webrtcbin. The -1 asks for a new transceiver.
    for (RtpSender* s : senders_) {
        s->attach(c.pipeline, c.webrtc, -1);
    }
    for (MediaKind kind : receiveOnly_) {
        // The caps give the transceiver a codec and payload type to offer while nothing is being
        // sent: VP8 as 96, Opus as 111.
        GstCaps* caps = gst_caps_from_string(
            kind == MediaKind::Video
                ? "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000"
                : "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000");
        GstWebRTCRTPTransceiver* t = nullptr;
        g_signal_emit_by_name(c.webrtc, "add-transceiver",
                              GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
        gst_caps_unref(caps);
        // The signal returns a reference of its own; webrtcbin holds another, so this one is given
        // back.
        if (t != nullptr) {
            gst_object_unref(t);
        }
    }
}

// Takes the stack apart and returns the connection to its unconnected state, for close() and
// restart(). Without a core it does nothing. Timers and relay go first, so nothing reports into
// the teardown; channels and tracks are told last, when the core is already gone.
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
    // Senders let go while the pipeline they have elements in still exists.
    for (RtpSender* s : senders_) {
        s->detach();
    }
    g_signal_handlers_disconnect_matched(c.webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, nullptr,
                                         nullptr);
    // Must come before the change to NULL, which waits for the streaming threads: a sender still
    // blocked in SCTP would hold it up.
    detail::wakeSctpSenders(c.webrtc);
    gst_element_set_state(c.pipeline, GST_STATE_NULL);
    gst_object_unref(c.pipeline);
    // After the pipeline has stopped, because the traffic probes write through a plain pointer to
    // a counter the core owns.
    core_.reset();
    // Old channels and tracks end with their transport.
    const auto channels = channels_;
    // The member is emptied before the copy is walked, so code that reacts to a closing channel
    // finds the list already clear and cannot disturb the loop. The tracks below are handled the
    // same way.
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
    // Descriptions, early candidates and mids belong to the old negotiation. A new core starts
    // without them and has to be negotiated from the beginning.
    local_.reset();
    remote_.reset();
    earlyCandidates_.clear();
    localMids_.clear();
    remoteMids_.clear();
    hasApplication_ = false;
    rates_.clear();
    // Without this, a rebuilt core would inherit the old Connected, and its own change to
    // Connected would not stamp connectedAtUs_ again.
    stackState_ = PeerState::New;
}

// Taken from the local description, so there is none before one is set or after the core was
// destroyed.
std::optional<QString> PeerConnection::localFingerprint() const {
    return local_ ? sdpFingerprint(local_->sdp) : std::nullopt;
}

// Comes from the gate and therefore goes away with the core.
std::optional<QString> PeerConnection::remoteFingerprint() const {
    return core_ ? core_->gate->fingerprint() : std::nullopt;
}

// Walks nested bins too, and lists a factory once for each element made from it, so names can
// repeat. Empty after close().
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

// The stored error outlives the gate, so the answer stays true after the refusal has closed the
// connection and destroyed the core.
bool PeerConnection::certificateRefused() const {
    return certificateError_ ||
           (core_ && core_->gate->state() == detail::CertificateGate::State::Refused);
}

void PeerConnection::onCertificateGate() {
    if (closed_ || !core_) {
        return;
    }
    if (core_->gate->state() == detail::CertificateGate::State::Refused) {
        // If this side's handshake has ended, the refusal is reported at once. Otherwise the timer
        // allows it 1000 ms more, and another gate report may cut the wait short.
        if (core_->gate->handshakeEnded()) {
            rejectCertificate(core_->gate->reason());
        } else if (!refusalTimer_.isActive()) {
            refusalTimer_.start();
        }
        return;
    }
    // A gate that opened, or a peer that accepted, can turn a held-back Connecting into Connected.
    updateState();
}

void PeerConnection::rejectCertificate(const QString& reason) {
    // The first reason stands. Gate reports and both timers can lead here, but certificateRejected
    // is emitted once.
    if (closed_ || certificateError_) {
        return;
    }
    if (core_) {
        core_->gate->refuse(reason);  // from now on only our own handshake leaves
    }
    // Set before the signal, so a slot that asks certificateRefused() already gets true.
    certificateError_ = reason;
    // A slot may delete the connection while the signal is being delivered; the guarded pointer
    // then turns null and close() is skipped.
    QPointer<PeerConnection> self(this);
    emit certificateRejected(reason);
    if (self) {
        close();
    }
}

// The one place that sets state_. It starts from the stack's state, holds Connected back until
// both certificates are accepted, and lowers it again when the other side falls silent.
void PeerConnection::updateState() {
    PeerState next = closed_ ? PeerState::Closed : stackState_;
    if (next == PeerState::Connected && core_ &&
        (core_->gate->state() != detail::CertificateGate::State::Open ||
         !core_->gate->peerAccepted())) {
        // The transport is up but a certificate is not yet checked: the peer's against its
        // description here, or this side's by the peer (nothing but its handshake came yet).
        next = PeerState::Connecting;
        // Started once and not again while it runs; otherwise repeated updates would keep pushing
        // the 10-second limit away.
        if (!certificateTimer_.isActive()) {
            certificateTimer_.start();
        }
    }
    if (next == PeerState::Connected) {
        // Keeps running when silence lowers the state below, so a returning packet brings
        // Connected back at a later tick.
        if (!livenessTimer_.isActive()) {
            livenessTimer_.start();
        }
        // Silence on every transport means the other side is gone, whatever the stack says.
        const std::int64_t last = std::max(core_ ? core_->lastRx->load() : 0, connectedAtUs_);
        // Microseconds to milliseconds: a last packet 6,500,000 µs ago gives 6500. With limits of,
        // say, 5000 for disconnected and 15000 for failed, that is Disconnected. The failed limit
        // is tested first, since a silence beyond both must count as Failed. The probe's clock and
        // nowUs() have to be the same for this difference to mean anything.
        const std::int64_t silentMs = (nowUs() - last) / 1000;
        if (silentMs >= config_.failedAfter.count()) {
            next = PeerState::Failed;
        } else if (silentMs >= config_.disconnectedAfter.count()) {
            next = PeerState::Disconnected;
        }
    }
    // Announces changes only, so the regular calls from checkLiveness stay quiet. state_ is
    // written first, so slots read the new value.
    if (next != state_) {
        state_ = next;
        emit connectionStateChanged(state_);
    }
}

// Runs every 500 ms once the connection has been up. It looks for new transports to watch, lets an
// idle pacer count afresh, sends the beat and has the state judged again.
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
        detail::attachSctpProbe(e, detail::SctpProbe{core_->window, core_->relay});
        if (f != nullptr && g_str_equal(GST_OBJECT_NAME(f), "nicesrc") && !trafficCounter(e)) {
            // One counter serves all transports, so a packet on one of them is enough to count as
            // life. The probe borrows it and frees nothing, hence the null notifier below.
            auto* counter = core_->lastRx.get();
            g_object_set_data(G_OBJECT(e), "zorv-rx", counter);
            GstPad* src = gst_element_get_static_pad(e, "src");
            gst_pad_add_probe(
                src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                +[](GstPad*, GstPadProbeInfo*, gpointer d) {
                    // Runs on the streaming thread, which is why the counter is atomic.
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
    // Ticks count only while the channel is open. The first tick makes the counter 1 and sends
    // nothing, the second makes it 2 and sends a beat, and so on, one per second.
    if (liveness_ && liveness_->state() == DataChannel::State::Open &&
        ++livenessTicks_ % kBeatEveryTicks == 0) {
        liveness_->sendText(QStringLiteral("beat"));
    }
    // Silence raises no callback from the stack, so this regular call is what notices it.
    updateState();
}

// Swaps the stack under the same object: senders and receive-only kinds carry over, while old
// channels and remote tracks end. A closed connection stays closed.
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
            // The connection may have been closed between the queuing and this run.
            if (!closed_) {
                emit negotiationNeeded();
            }
        },
        Qt::QueuedConnection);
}

// Final and repeatable. The core is destroyed first, then closed_ makes updateState report Closed.
// Should a slot call close() again while channels or tracks are being ended, it finds no core left
// to take apart.
void PeerConnection::close() {
    if (closed_) {
        return;
    }
    destroyCore();
    closed_ = true;
    updateState();
}

}  // namespace zorv::webrtc
