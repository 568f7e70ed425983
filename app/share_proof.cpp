/*
 * Converts share states to and from their names, and adds up one statistic over the WebRTC reports
 * of a given type.
 */
#include "app/share_proof.h"

#include <cmath>

#include "common/json.h"

namespace zorv {

namespace {

// Indexed by the enum's value, so the order must match the declaration of ShareProofState.
constexpr std::string_view kNames[] = {"waiting", "sharing", "stopped", "suspended"};

// A count that no real stream reaches; anything beyond is malformed and skipped.
constexpr double kMaxCount = 9.0e15;

}  // namespace

std::string_view shareProofStateName(ShareProofState state) {
    return kNames[static_cast<int>(state)];
}

std::optional<ShareProofState> shareProofStateFromName(std::string_view name) {
    for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i) {
        if (kNames[i] == name)
            return static_cast<ShareProofState>(i);
    }
    return std::nullopt;
}

std::optional<std::int64_t> framesIn(const nlohmann::ordered_json& reports,
                                     std::string_view reportType, std::string_view statistic) {
    if (!reports.is_array() && !reports.is_object())
        return std::nullopt;
    // Stays none until a report yields a count, so a total of 0 comes from counts that were really
    // there.
    std::optional<std::int64_t> total;
    for (const auto& report : reports) {
        if (json::string(report, "type") != std::string(reportType))
            continue;
        std::int64_t count = 0;
        // Other numbers are bounded before the cast, which is undefined beyond the range of int64,
        // and lose their fraction: 10 and 2.9 add up to 12.
        if (const auto integer = json::integer(report, statistic);
            integer && *integer > -kMaxCount && *integer < kMaxCount) {
            count = *integer;
        } else if (const auto number = json::number(report, statistic);
                   number && std::isfinite(*number) && std::fabs(*number) < kMaxCount) {
            count = static_cast<std::int64_t>(*number);
        } else {
            continue;
        }
        total = total.value_or(0) + count;
    }
    return total;
}

}  // namespace zorv
