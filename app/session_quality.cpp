/*
 * Turns WebRTC statistics into link samples, then uses them to step the video level and rate the
 * connection. statsReports splits a snapshot, LinkMeter::read folds the reports into one
 * LinkSample, and QualityGovernor::sample and rateConnection judge it by separate thresholds. The
 * meter keeps packet totals and the governor keeps run counters, so each object must see one
 * connection's samples in order. Runs are counted in samples, not seconds, so the sampling
 * interval sets the pace.
 */
#include "app/session_quality.h"

#include <algorithm>
#include <cmath>

#include "common/json.h"

namespace zorv {

using Json = nlohmann::ordered_json;

namespace {

std::optional<double> finiteNumber(const Json& values, std::string_view key) {
    const auto n = json::number(values, key);
    if (!n || !std::isfinite(*n))
        return std::nullopt;
    return n;
}

// A packet count as a whole number; anything that is not a finite number counts as 0.
std::int64_t wholeNumber(const Json& values, std::string_view key) {
    if (const auto i = json::integer(values, key))
        return *i;
    const auto d = finiteNumber(values, key);
    // 9.2e18 lies just below the int64 limit; casting a larger double would be undefined.
    // Fractions are cut, so 12.7 gives 12.
    if (!d || std::fabs(*d) >= 9.2e18)
        return 0;
    return static_cast<std::int64_t>(*d);
}

bool isVideo(const Json& values) {
    return json::string(values, "kind") == "video" || json::string(values, "mediaType") == "video";
}

std::string_view levelBelow(std::string_view level) {
    return level == kQualityHighDetail ? kQualityBalanced : kQualityDataSaver;
}

std::string_view levelAbove(std::string_view level) {
    return level == kQualityDataSaver ? kQualityBalanced : kQualityHighDetail;
}

}  // namespace

QualityLimits qualityLimits(std::string_view level) {
    if (level == kQualityDataSaver)
        return {600000, 12, 2.0};
    if (level == kQualityHighDetail)
        return {6000000, 30, 1.0};
    return {2500000, 24, 1.0};
}

std::vector<StatsReport> statsReports(const Json& snapshot) {
    std::vector<StatsReport> out;
    if (!snapshot.is_array() && !snapshot.is_object())
        return out;
    // Iterating a JSON object visits its values, so lists and maps share this loop.
    for (const Json& entry : snapshot) {
        const auto type = json::string(entry, "type");
        if (type)
            out.push_back({*type, entry});
    }
    return out;
}

LinkSample LinkMeter::read(const std::vector<StatsReport>& reports) {
    LinkSample s;
    std::int64_t lost = 0, received = 0;
    bool sawInbound = false;
    for (const StatsReport& r : reports) {
        const Json& v = r.values;
        if (r.type == "candidate-pair") {
            // Only an explicit false is skipped; a pair without "nominated" still counts.
            if (json::string(v, "state") != "succeeded" || json::boolean(v, "nominated") == false)
                continue;
            if (const auto rtt = finiteNumber(v, "currentRoundTripTime"))
                s.roundTripMs = *rtt * 1000;
            if (const auto bitrate = finiteNumber(v, "availableOutgoingBitrate"))
                s.availableBitrate = *bitrate;
        } else if (r.type == "remote-inbound-rtp" && isVideo(v)) {
            if (const auto fraction = finiteNumber(v, "fractionLost"))
                s.packetLoss = *fraction;
            // Fills a gap only. A candidate pair's time wins in either order, since that branch
            // overwrites.
            if (!s.roundTripMs)
                if (const auto rtt = finiteNumber(v, "roundTripTime"))
                    s.roundTripMs = *rtt * 1000;
        } else if (r.type == "outbound-rtp" && isVideo(v)) {
            s.limitation = json::string(v, "qualityLimitationReason");
            if (const auto fps = finiteNumber(v, "framesPerSecond"))
                s.framesPerSecond = *fps;
        } else if (r.type == "inbound-rtp" && isVideo(v)) {
            lost += wholeNumber(v, "packetsLost");
            received += wholeNumber(v, "packetsReceived");
            if (const auto fps = finiteNumber(v, "framesPerSecond"))
                s.framesPerSecond = *fps;
            sawInbound = true;
        }
    }
    // Without inbound video the totals stay, so the next difference keeps its baseline.
    if (sawInbound) {
        const std::int64_t deltaLost = lost - lostTotal;
        const std::int64_t deltaReceived = received - receivedTotal;
        lostTotal = lost;
        receivedTotal = received;
        // Totals of 10 lost and 990 received followed by 15 and 1085 give 5 / 100 = 0.05. A
        // falling loss count gives no figure, but the new totals are already stored as the next
        // baseline.
        if (deltaReceived + deltaLost > 0 && deltaLost >= 0)
            s.packetLoss = double(deltaLost) / double(deltaReceived + deltaLost);
    }
    return s;
}

bool QualityGovernor::troubled(const LinkSample& s) const {
    if (s.packetLoss.value_or(0) >= 0.05 || s.roundTripMs.value_or(0) >= 350)
        return true;
    // A bandwidth limit needs a low estimate too: on "High detail", below 0.9 x 6000000 = 5400000.
    return s.limitation == "bandwidth" && s.availableBitrate &&
           *s.availableBitrate < 0.9 * double(qualityLimits(level).maxBitrate);
}

// Stricter than the opposite of troubled(): a round trip of 250 ms is neither, so the level holds.
bool QualityGovernor::clear(const LinkSample& s) const {
    if (level == kQualityHighDetail)
        return false;
    if (s.packetLoss.value_or(0) >= 0.015 || s.roundTripMs.value_or(0) >= 200 ||
        s.limitation == "bandwidth")
        return false;
    // Leaving "Data saver" needs 0.4 x 2500000 = 1000000 bit/s; a missing estimate does not block
    // the step.
    return !s.availableBitrate ||
           *s.availableBitrate >= 0.4 * double(qualityLimits(levelAbove(level)).maxBitrate);
}

std::optional<std::string> QualityGovernor::sample(const LinkSample& s) {
    if (troubled(s)) {
        clearRun = 0;
        calmSamples = 0;
        if (++troubledRun < 2)
            return std::nullopt;
        troubledRun = 0;
        if (level == kQualityDataSaver)
            return std::nullopt;
        // Taken before doubling, so successive drops require 10, 20, 40, then 80 clear samples.
        clearNeeded = backoff;
        backoff = std::min(2 * backoff, 80);
        level = std::string(levelBelow(level));
        return level;
    }
    troubledRun = 0;
    // Counts untroubled samples, clear or not. Resetting the backoff leaves the current
    // `clearNeeded` unchanged.
    if (++calmSamples >= 100)
        backoff = 10;
    if (!clear(s)) {
        clearRun = 0;
        return std::nullopt;
    }
    if (++clearRun < clearNeeded)
        return std::nullopt;
    clearRun = 0;
    // After one step up, the next needs only 5 clear samples.
    clearNeeded = 5;
    level = std::string(levelAbove(level));
    return level;
}

std::string_view connectionQualityName(ConnectionQuality quality) {
    switch (quality) {
        case ConnectionQuality::good:
            return "good";
        case ConnectionQuality::fair:
            return "fair";
        case ConnectionQuality::poor:
            return "poor";
    }
    return "poor";
}

// Missing figures count as 0, so an empty sample rates good.
ConnectionQuality rateConnection(const LinkSample& s) {
    const double rtt = s.roundTripMs.value_or(0);
    const double loss = s.packetLoss.value_or(0);
    if (rtt >= 400 || loss >= 0.08)
        return ConnectionQuality::poor;
    if (rtt >= 150 || loss >= 0.02 || s.limitation == "bandwidth")
        return ConnectionQuality::fair;
    return ConnectionQuality::good;
}

}  // namespace zorv
