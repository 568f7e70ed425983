/*
 * Turns the server's JSON description of an agent into a value that can be shown and compared.
 * Only a wrong "kind" makes from() return none. After that each field is read leniently: a bad
 * name becomes empty, a bad mode becomes "supervised" and a bad id is dropped.
 */
#include "app/agent_participant.h"

#include <QString>

#include "app/agent_protocol.h"

namespace zorv {

namespace {

// Only the exact text "full" counts, so a missing, misspelt or non-text mode falls to the narrower
// one.
std::string modeOf(const nlohmann::ordered_json& value, const char* key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_string() && it->get<std::string>() == "full"
               ? "full"
               : "supervised";
}

std::optional<std::string> uuidOf(const nlohmann::ordered_json& value, const char* key) {
    const auto it = value.find(key);
    if (it == value.end() || !validUuid(*it))
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string AgentParticipant::displayName(const nlohmann::ordered_json& value) {
    if (!value.is_string())
        return {};
    // The cut works on char32_t because a QString counts UTF-16 units, and cutting there could
    // split a surrogate pair.
    const std::u32string points = QString::fromStdString(value.get<std::string>()).toStdU32String();
    std::u32string clean;
    clean.reserve(points.size());
    for (char32_t c : points)
        clean.push_back(c <= 0x1F || (c >= 0x7F && c <= 0x9F) ? U' ' : c);
    QString text = QString::fromStdU32String(clean).trimmed();
    const std::u32string trimmed = text.toStdU32String();
    if (trimmed.size() > std::size_t(kMaxName))
        text = QString::fromStdU32String(trimmed.substr(0, std::size_t(kMaxName)));
    return text.toStdString();
}

std::optional<AgentParticipant> AgentParticipant::from(const nlohmann::ordered_json& value) {
    if (!value.is_object())
        return std::nullopt;
    const auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string() || kind->get<std::string>() != "agent")
        return std::nullopt;
    AgentParticipant p;
    const auto member = [&](const char* key) {
        const auto it = value.find(key);
        return it == value.end() ? nlohmann::ordered_json() : *it;
    };
    p.agent = displayName(member("agent"));
    p.onBehalfOf = displayName(member("onBehalfOf"));
    p.requestedMode = modeOf(value, "requestedMode");
    p.mode = modeOf(value, "mode");
    p.modeExpiresAt = member("modeExpiresAt");
    p.agentId = uuidOf(value, "agentId");
    p.onBehalfOfId = uuidOf(value, "onBehalfOfId");
    return p;
}

bool AgentParticipant::sameIdentity(const AgentParticipant& other) const {
    // An id held by one side only also differs here, so the names are compared only when both
    // sides lack the same id.
    if (agentId != other.agentId || onBehalfOfId != other.onBehalfOfId)
        return false;
    if (agentId && onBehalfOfId)
        return true;
    return agent == other.agent && onBehalfOf == other.onBehalfOf;
}

}  // namespace zorv
