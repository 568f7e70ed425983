// The 3 s tick (control service, control path, statistics), the link rating, the quality
// presets applied to the host's video sender, the diagnostics snapshot, and the safety actions
// against the other party: block, report and a note on the session.
#include "app/api.h"
#include "app/remote_session.h"
#include "common/json.h"
#include "webrtc/video_renderer.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// Gates preset names from the local caller and from the peer's messages alike. The match is exact,
// so the empty string that _qualityState substitutes for a missing field is rejected too.
bool isPreset(const std::string& value) {
    return value == kQualityAuto || value == kQualityDataSaver || value == kQualityBalanced ||
           value == kQualityHighDetail;
}

// An absent value becomes JSON null rather than 0, so a reader can tell "not measured" from a
// measured zero.
Json optionalNumber(const std::optional<double>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// ---- the tick ----

void RemoteSession::_tick() {
    // getStats may take longer than the timer interval. ticking_ keeps a single measurement in
    // flight, so samples do not overlap in linkMeter and recentRatings.
    if (!peer || ended || ticking_)
        return;
    async::spawn(_tickStats(), "session tick");
}

QCoro::Task<void> RemoteSession::_tickStats() {
    ticking_ = true;
    auto alive = guard_.watch();
    // Both control checks come before the statistics wait, so a slow or failing getStats cannot
    // hold them up.
    async::spawn(_checkControlService(), "control service");
    checkControlPath(monotonicNowMs());
    try {
        QPointer<webrtc::PeerConnection> current = peer;
        if (current) {
            Json reports = co_await current->getStats();
            // The state is read again after the wait: reports that arrive once the connection is
            // lost or the session has ended must not count towards the rating.
            if (alive && connected && !ended)
                co_await _measure(std::move(reports));
        }
    } catch (...) {
        // a failed statistics step waits for the next tick
    }
    // Caught failures also arrive here, so ticking_ is cleared after them and the next tick can
    // measure. The guard comes first because the session may have been destroyed during the wait,
    // and ticking_ is a member.
    if (!alive)
        co_return;
    ticking_ = false;
    _notify();
}

QCoro::Task<void> RemoteSession::_measure(Json reports) {
    const LinkSample sample = linkMeter.read(reports);
    linkSample = sample;
    // linkSample is replaced as a whole, but the last known round trip stays when a sample carries
    // none.
    if (sample.roundTripMs)
        roundTripMs = sample.roundTripMs;
    recentRatings.push_back(rateConnection(sample));
    while (recentRatings.size() > 3)
        recentRatings.pop_front();
    // The shown quality is the worst of the last three ratings, which relies on worse ratings
    // having larger enum values. One bad sample followed by good ones therefore keeps the rating
    // down until the third good sample pushes it out.
    ConnectionQuality worst = ConnectionQuality::good;
    for (ConnectionQuality rating : recentRatings)
        worst = std::max(worst, rating);
    connectionQuality = worst;
    if (host && qualityPreset == kQualityAuto) {
        // An empty result from the governor leaves the current limits alone. Only the effective
        // level changes here; the chosen preset stays on auto.
        if (auto level = qualityGovernor.sample(sample))
            co_await _applyQuality(*level);
    }
}

// ---- presets ----

QCoro::Task<void> RemoteSession::_applyQuality(std::string level) {
    // Shared by the tick, setQuality and the reconnect path. Without a video sender the loop
    // changes nothing, yet the level is still recorded and announced.
    if (!peer)
        co_return;
    const QualityLimits limits = qualityLimits(level);
    for (webrtc::RtpSender* sender : peer->senders()) {
        if (sender->kind() != webrtc::MediaKind::Video)
            continue;
        webrtc::SenderParameters parameters = sender->parameters();
        // For a captured display, keeping the resolution means an overloaded link or encoder costs
        // frames before sharpness. The data saver level lets both give way. Other captures keep
        // the preference the sender already had.
        if (captureIsDisplay_)
            parameters.degradationPreference =
                level == kQualityDataSaver ? "balanced" : "maintain-resolution";
        parameters.maxBitrate = int(limits.maxBitrate);
        parameters.maxFramerate = limits.maxFrameRate;
        parameters.scaleResolutionDownBy = limits.scaleDownBy;
        // Throwing here skips the lines below, so a level the sender refused is neither stored as
        // effective nor announced to the viewer.
        if (!sender->setParameters(parameters))
            throw std::runtime_error("This device could not change video quality.");
    }
    effectiveQuality = level;
    _announceQuality();
    _notify();
}

QCoro::Task<void> RemoteSession::setQuality(std::string value) {
    if (!host || !peer || !isPreset(value))
        co_return;
    std::string level = value;
    if (value == kQualityAuto) {
        qualityGovernor = QualityGovernor();  // "Auto" always starts again at "High detail"
        level = qualityGovernor.level;
    }
    // Must be set before _applyQuality, which announces the preset together with the level.
    // Choosing auto thus announces auto as the value and the governor's starting level as the
    // effective one.
    qualityPreset = value;
    co_await _applyQuality(level);
}

void RemoteSession::requestQuality(const std::string& value) {
    // Only the four presets leave this side.
    if (host || !isPreset(value))
        return;
    send(Json{{"type", "quality.set"}, {"value", value}});
    // The choice shows at once on the viewer, while effectiveQuality waits for the host's
    // quality.state message, which can also overwrite this preset.
    qualityPreset = value;
    _notify();
}

void RemoteSession::_announceQuality() {
    send(Json{{"type", "quality.state"}, {"value", qualityPreset}, {"effective", effectiveQuality}});
}

void RemoteSession::_qualityState(const Json& message) {
    const std::string value = json::string(message, "value").value_or("");
    const std::string effective = json::string(message, "effective").value_or("");
    if (isPreset(value))
        qualityPreset = value;
    // The effective level must be concrete, so auto is never stored from here. Auto with effective
    // balanced stores both as sent; balanced without a usable effective field sets both to
    // balanced; auto without one keeps the previous effective level.
    if (isPreset(effective) && effective != kQualityAuto)
        effectiveQuality = effective;
    else if (isPreset(value) && value != kQualityAuto)
        effectiveQuality = value;
}

// ---- diagnostics ----

QCoro::Task<Json> RemoteSession::mediaDiagnostics() {
    Json snapshot = Json::array();
    auto alive = guard_.watch();
    if (QPointer<webrtc::PeerConnection> current = peer) {
        try {
            snapshot = co_await current->getStats();
        } catch (...) {
        }
    }
    // A failed getStats still yields a snapshot, just without candidate types. Only a session
    // destroyed during the wait returns an empty object, since everything below reads members.
    if (!alive)
        co_return Json::object();
    const std::vector<StatsReport> reports = statsReports(snapshot);
    // Pairs name their candidates by id, and a transport names its selected pair by id. This first
    // pass collects both, so the second does not depend on the order of the reports.
    std::map<std::string, std::string> candidateTypes;  // candidate id -> its type
    std::set<std::string> selected;
    for (const StatsReport& r : reports) {
        const auto id = json::string(r.values, "id");
        if ((r.type == "local-candidate" || r.type == "remote-candidate") && id)
            if (auto type = json::string(r.values, "candidateType"))
                candidateTypes[*id] = *type;
        if (r.type == "transport")
            if (auto pair = json::string(r.values, "selectedCandidatePairId"))
                selected.insert(*pair);
    }
    Json types = Json::array();
    const auto add = [&](const std::optional<std::string>& candidate) {
        if (!candidate || !candidateTypes.count(*candidate))
            return;
        const std::string& type = candidateTypes[*candidate];
        // Each type is listed once: a host candidate paired with a relay candidate gives both
        // types, while two host candidates give a single entry.
        if (std::find(types.begin(), types.end(), Json(type)) == types.end())
            types.push_back(type);
    };
    for (const StatsReport& r : reports) {
        if (r.type != "candidate-pair")
            continue;
        const auto id = json::string(r.values, "id");
        // A pair counts if a transport selected it or if it is marked nominated, so reports
        // without a selected pair id can still yield types.
        if ((id && selected.count(*id)) || json::boolean(r.values, "nominated") == true) {
            add(json::string(r.values, "localCandidateId"));
            add(json::string(r.values, "remoteCandidateId"));
        }
    }
    // The host reports the size it encodes, the viewer the size of the frame it currently shows.
    // Both stay 0 until there is a picture.
    int width = 0, height = 0;
    if (host) {
        if (peer)
            for (webrtc::RtpSender* sender : peer->senders())
                if (sender->kind() == webrtc::MediaKind::Video && sender->encodedSize().isValid()) {
                    width = sender->encodedSize().width();
                    height = sender->encodedSize().height();
                }
    } else if (renderer_ && !renderer_->currentFrame().isNull()) {
        width = renderer_->currentFrame().width();
        height = renderer_->currentFrame().height();
    }
    Json out = Json::object();
    out["candidateTypes"] = types;
    out["videoWidth"] = width;
    out["videoHeight"] = height;
    out["connected"] = connected;
    // These figures come from the last tick's sample, not from the statistics just fetched, and
    // are null before the first sample.
    out["framesPerSecond"] = optionalNumber(linkSample ? linkSample->framesPerSecond : std::nullopt);
    out["packetLoss"] = optionalNumber(linkSample ? linkSample->packetLoss : std::nullopt);
    out["availableBitrate"] =
        optionalNumber(linkSample ? linkSample->availableBitrate : std::nullopt);
    out["limitation"] = linkSample && linkSample->limitation ? Json(*linkSample->limitation)
                                                             : Json(nullptr);
    out["quality"] = qualityPreset;
    out["effectiveQuality"] = effectiveQuality;
    co_return out;
}

// ---- safety actions ----

QCoro::Task<Json> RemoteSession::blockPeer() {
    Json body;
    // The order matters: a known technician name selects the typed code even if a session id
    // exists. Otherwise a viewer, or a host whose requester is verified, blocks a technician by
    // session; only a host with an unverified requester blocks a guest.
    if (technicianName)
        body = Json{{"kind", "technician"}, {"code", codeTyped.value_or("")}};
    else if (!host || requesterVerified)
        body = Json{{"kind", "technician"}, {"sessionId", sessionId.value_or("")}};
    else
        body = Json{{"kind", "guest"}, {"sessionId", sessionId.value_or("")}};
    co_return co_await api.request("POST", "/api/abuse/blocks", std::move(body));
}

QCoro::Task<Json> RemoteSession::report(std::string contact, std::string details,
                                        std::string reason) {
    Json body = Json::object();
    // The session id is used only together with an API token. Without a token the report names the
    // typed code, even when the session id is known.
    if (!api.token || !sessionId)
        body["code"] = codeTyped.value_or("");
    else
        body["sessionId"] = *sessionId;
    body["reason"] = reason;
    body["details"] = details;
    body["contact"] = contact;
    body["blockCode"] = false;
    co_return co_await api.request("POST", "/api/abuse/reports", std::move(body));
}

QCoro::Task<Json> RemoteSession::saveNote(std::string note) {
    if (!sessionId)
        throw std::logic_error("The session has no id.");
    Json body{{"note", note}};
    std::string path = "/api/sessions/" + Api::pathSegment(*sessionId) + "/note";
    co_return co_await api.request("PATCH", std::move(path), std::move(body));
}

// Stricter than saveNote, which itself checks only for the session id, so callers should ask here
// before offering a note.
bool RemoteSession::canAddNote() const {
    return api.token.has_value() && sessionId.has_value() && !technicianName;
}

QCoro::Task<void> RemoteSession::_loadPeerSignal() {
    if (!api.token || !sessionId)
        co_return;
    auto alive = guard_.watch();
    try {
        std::string path = "/api/abuse/signal/session/" + Api::pathSegment(*sessionId);
        Json answer = co_await api.request("GET", std::move(path));
        // An answer that arrives after the session ended is dropped, leaving peerSignal as it was.
        if (!alive || ended)
            co_return;
        peerSignal = std::move(answer);
        _notify();
    } catch (...) {
        // the signal is advice; without it the request is shown as it is
    }
}

}  // namespace zorv
