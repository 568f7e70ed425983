// An agent's action message as the host reads it: the duplicate-refusing parser, the envelope
// and action checks, and the canonical JSON and digests of whatever passes. A refusal is an
// AgentProtocolError; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/agent_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::ordered_json value;
    try {
        value = zorv::parseAgentJson(text, "The envelope");
    } catch (const zorv::AgentProtocolError&) {
        return 0;
    }
    (void)zorv::canonicalJson(value);
    try {
        const zorv::ActionEnvelope envelope = zorv::parseActionEnvelope(value);
        (void)zorv::argumentDigest(envelope.action);
        (void)zorv::lowerAgentAction(envelope.action);
    } catch (const zorv::AgentProtocolError&) {
    }
    try {
        const auto action = value.is_object() ? value.find("action") : value.end();
        (void)zorv::parseAgentAction(action != value.end() ? *action : value);
    } catch (const zorv::AgentProtocolError&) {
    }
    (void)zorv::parseInstant(value);
    return 0;
}
