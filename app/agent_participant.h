// The AI agent that takes a helper's place in a host's session, as the server names it in the
// join request and the approval: two display names, the modes it asked for and was given, and
// the two ids its receipts carry. Every value comes from the server unchecked, so the names are
// made safe to show and the ids are kept only when they are UUIDs.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv {

struct AgentParticipant {
    static constexpr int kMaxName = 60;  // code points

    std::string agent;       // the agent's name, empty when absent
    std::string onBehalfOf;  // the person it acts for
    std::string requestedMode = "supervised";  // "full" or "supervised"
    std::string mode = "supervised";
    nlohmann::ordered_json modeExpiresAt;  // as it arrived: ms, an instant text, or anything
    std::optional<std::string> agentId;
    std::optional<std::string> onBehalfOfId;

    // The participant of a "participant" value, or none when it is not an object whose "kind"
    // is "agent".
    static std::optional<AgentParticipant> from(const nlohmann::ordered_json& value);
    // A name as it may be shown: C0 and C1 controls become spaces, the ends are trimmed and the
    // text is cut to its first 60 code points; a value that is not text gives "".
    static std::string displayName(const nlohmann::ordered_json& value);

    // The same agent acting for the same person. Ids decide when both sides have them; without
    // ids the names must match too, or any other agent would pass as this one.
    bool sameIdentity(const AgentParticipant& other) const;
};

}  // namespace zorv
