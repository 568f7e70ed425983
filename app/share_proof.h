// Whether the host's screen is live, as a viewer tells its user: the state's vocabulary, its
// names on the wire, and the frame count read from the WebRTC statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv {

// Declaration order is part of the vocabulary; states travel by name.
enum class ShareProofState {
    waiting,    // the share began, no frame seen yet
    sharing,    // frames are arriving
    stopped,    // the share ended
    suspended,  // paused, or no new frame for more than 5 seconds
};

std::string_view shareProofStateName(ShareProofState state);
// Only the exact name matches ("Sharing" matches nothing).
std::optional<ShareProofState> shareProofStateFromName(std::string_view name);

// The sum of `statistic` over every report of type `reportType`, each number truncated to an
// integer; none when no such report carries a number under that name (a missing count is not
// 0). `reports` is a list of reports, or a map of them by id; each has a "type" text.
std::optional<std::int64_t> framesIn(const nlohmann::ordered_json& reports,
                                     std::string_view reportType, std::string_view statistic);

}  // namespace zorv
