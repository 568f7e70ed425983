// Statistics: webrtcbin's reports in the camel-case names of WebRTC statistics, with the frame
// counts and rates this layer measures itself.
#include <map>
#include <utility>

#include <QPointer>

#include <qcoro/qcorofuture.h>

#include "webrtc/peer_connection_internal.h"

namespace zorv::webrtc {

using detail::nowUs;
using detail::Reply;
using Json = nlohmann::ordered_json;

namespace {

// Drops each separator and capitalises what follows: "packets-lost" becomes "packetsLost". Names
// without one, such as "ssrc", stay as they are, and getStats looks that key up after the
// conversion.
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

// Null tells readStats to leave the field out. Signedness is kept on purpose: getStats accepts an
// "ssrc" only as an unsigned number.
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
        // The class must stay referenced while its value is looked up. The nick is copied into the
        // JSON before the release, and a value the enum does not know is given as its number.
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(t));
        GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
        Json out = ev ? Json(ev->value_nick) : Json(g_value_get_enum(v));
        g_type_class_unref(klass);
        return out;
    }
    return Json();  // kinds the engine does not read
}

// Runs inside the promise callback, before the coroutine resumes. A missing reply counts as
// success with an empty array.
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
        // ordered_json keeps insertion order, so setting these two first puts them at the head of
        // the report; a field of the same name met below replaces the value in place.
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

}  // namespace

// Asks webrtcbin for its reports, then adds this layer's own counts to those with a known SSRC. A
// closed connection or a failed request gives an empty array, where the description calls throw.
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
            // The decoded element is the link between a track and its SSRC. A track without an
            // entry is left out, and its report keeps just what webrtcbin gave.
            if (auto it = remoteSsrcs_.find(t->decoded_.get()); it != remoteSsrcs_.end()) {
                received[it->second] = {t->kind(), t->framesDecoded()};
            }
        }
    }
    const std::int64_t now = nowUs();
    auto rate = [&](unsigned ssrc, std::uint64_t frames, Json& report) {
        // `rates_` outlives the call and holds the last baseline per SSRC; a fresh entry has atUs
        // 0, meaning no sample yet.
        auto& prev = rates_[ssrc];
        // No rate is given on the first sample, within 200 ms of the baseline, or when the count
        // went down, where the unsigned subtraction would wrap. From 100 to 112 frames in 400,000
        // µs gives 12 * 1e6 / 400,000 = 30.
        if (prev.atUs != 0 && now - prev.atUs >= 200'000 && frames >= prev.frames) {
            report["framesPerSecond"] =
                double(frames - prev.frames) * 1e6 / double(now - prev.atUs);
        }
        // The baseline stays put until 200 ms have passed. Polled every 50 ms, the calls at 50,
        // 100 and 150 ms leave it alone and the one at 200 ms yields a rate and moves it; moving
        // it each time would never let a rate appear.
        if (prev.atUs == 0 || now - prev.atUs >= 200'000) {
            prev = {frames, now};
        }
    };
    for (Json& report : r.stats) {
        const std::string type = report.value("type", std::string());
        const auto ssrcIt = report.find("ssrc");
        // Reports that belong to no single stream end here and are returned unchanged.
        if (ssrcIt == report.end() || !ssrcIt->is_number_unsigned()) {
            continue;
        }
        const unsigned ssrc = ssrcIt->get<unsigned>();
        if (type == "outbound-rtp") {
            if (auto it = sent.find(ssrc); it != sent.end()) {
                report["kind"] = kindName(it->second.first).toStdString();
                // Audio gets its kind but no frame count or rate.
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
            // This is the peer's view of a stream sent from here, so its SSRC is looked up among
            // the senders.
            if (auto it = sent.find(ssrc); it != sent.end()) {
                report["kind"] = kindName(it->second.first).toStdString();
            }
        }
    }
    co_return r.stats;
}

}  // namespace zorv::webrtc
