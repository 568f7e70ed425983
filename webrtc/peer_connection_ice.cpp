// ICE: the servers from the configuration, remote candidates, and the sockets libnice picks.
#include <sys/socket.h>

#include <QStringList>
#include <QUrl>

// gio's headers, pulled in by libnice's, name a field after Qt's "signals" keyword.
#pragma push_macro("signals")
#undef signals
#include <nice/agent.h>
#pragma pop_macro("signals")

#include "webrtc/peer_connection_internal.h"

namespace zorv::webrtc {

using Json = nlohmann::ordered_json;

namespace {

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

}  // namespace

void detail::setUpIceAgent(GstElement* webrtc, AddressPolicy addresses) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
        if (addresses == AddressPolicy::LoopbackOnly) {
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

}  // namespace zorv::webrtc
