// What the parts of PeerConnection share: the GStreamer core of one connection, webrtcbin's
// promises, the SCTP probes that pace channel sends, and the entry points GStreamer's threads
// use. Only the layer's own peer_connection*.cpp include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <QFuture>
#include <QString>

#include <gst/gst.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <nlohmann/json.hpp>

#include "webrtc/certificate.h"
#include "webrtc/peer_connection.h"
#include "webrtc/relay.h"
#include "webrtc/sctp_window.h"
#include "webrtc/send_pacer.h"

namespace zorv::webrtc {

namespace detail {

inline std::int64_t nowUs() {
    return g_get_monotonic_time();
}

// The result of one webrtcbin promise, read on the thread that answered it.
struct Reply {
    bool ok = false;
    QString error;
    QString sdp;
    nlohmann::ordered_json stats;
};

using ReplyReader = Reply (*)(const GstStructure*);

// A promise whose reply arrives as a future on any thread; `read` (or none) reads the reply.
GstPromise* makePromise(ReplyReader read, QFuture<Reply>* future);

// The count of acknowledged SCTP data that paces sends: the plaintext side of webrtcbin's
// sctpenc (DATA out) and sctpdec (SACKs in).
struct SctpProbe {
    std::shared_ptr<detail::SctpWindow> window;
    detail::RelayPtr relay;
};

// Watches webrtcbin's SCTP elements once each (they appear with the first description that
// has an application m-line).
void attachSctpProbe(GstElement* element, const SctpProbe& from);

// Wakes the channel senders that sctpenc holds waiting, before the stack shuts down.
void wakeSctpSenders(GstElement* webrtc);

// Tunes webrtcbin's ICE agent: loopback for tests that ask for it, socket buffers for pacing.
void setUpIceAgent(GstElement* webrtc, AddressPolicy addresses);

}  // namespace detail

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

// GStreamer-thread entry points that reach into the connection only through its relay.
struct PeerGlue {
    static void drainPaced(detail::Relay& relay);
    static void postChannel(detail::Relay& relay, GstWebRTCDataChannel* channel,
                            std::function<void(DataChannel*)> fn);
    static void connectChannel(const detail::RelayPtr& relay, GstWebRTCDataChannel* channel);

    struct Incoming;
    static void linkIncoming(const detail::RelayPtr& relay, GstElement* webrtc, GstPad* pad);
    static GstPadProbeReturn countDecoded(GstPad*, GstPadProbeInfo*, gpointer data);
    // Links a decoder's output to the renderer's sink (video) or the audio output.
    static void linkDecoded(GstElement* pipeline, GstPad* pad, Incoming* in, bool video);
};

}  // namespace zorv::webrtc
