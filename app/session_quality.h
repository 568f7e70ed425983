// Link quality: the video limits of each quality level, a meter that reduces one statistics
// snapshot of the WebRTC layer to a `LinkSample`, a governor that steps the host's video level
// down quickly on trouble and back up slowly after a clear run, and the rating of a sample.
// Plain state machines over numbers: nothing here touches the network or the peer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv {

inline constexpr std::string_view kQualityAuto = "Auto";
inline constexpr std::string_view kQualityDataSaver = "Data saver";
inline constexpr std::string_view kQualityBalanced = "Balanced";
inline constexpr std::string_view kQualityHighDetail = "High detail";

struct QualityLimits {
    std::int64_t maxBitrate;  // bit/s
    int maxFrameRate;
    double scaleDownBy;
};

// "Balanced" for any name other than "Data saver" and "High detail".
QualityLimits qualityLimits(std::string_view level);

// One measurement; a figure the statistics did not give stays missing, never 0.
struct LinkSample {
    std::optional<double> roundTripMs;
    std::optional<double> packetLoss;        // 0 to 1
    std::optional<double> availableBitrate;  // bit/s
    std::optional<std::string> limitation;   // "bandwidth", "cpu", ...
    std::optional<double> framesPerSecond;
};

// One statistics report: its type ("inbound-rtp", "candidate-pair", ...) and its values under
// the W3C names ("packetsLost", "framesPerSecond", "currentRoundTripTime", ...).
struct StatsReport {
    std::string type;
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
};

// The reports of a snapshot as the WebRTC layer gives them: a list of maps (or a map of maps
// keyed by report id), each with its "type". Entries that are not maps with a text "type" are
// left out.
std::vector<StatsReport> statsReports(const nlohmann::ordered_json& snapshot);

class LinkMeter {
public:
    // Reports are taken in order; updates the video packet totals.
    LinkSample read(const std::vector<StatsReport>& reports);
    LinkSample read(const nlohmann::ordered_json& snapshot) { return read(statsReports(snapshot)); }

    std::int64_t lostTotal = 0;
    std::int64_t receivedTotal = 0;
};

class QualityGovernor {
public:
    // The new level name when this sample changed it.
    std::optional<std::string> sample(const LinkSample& sample);

    std::string level{kQualityHighDetail};
    int troubledRun = 0;
    int clearRun = 0;
    int calmSamples = 0;
    int clearNeeded = 5;
    int backoff = 10;

private:
    bool troubled(const LinkSample& s) const;
    bool clear(const LinkSample& s) const;
};

// Later members are worse.
enum class ConnectionQuality { good, fair, poor };
std::string_view connectionQualityName(ConnectionQuality quality);  // "good", "fair", "poor"

ConnectionQuality rateConnection(const LinkSample& sample);

}  // namespace zorv
