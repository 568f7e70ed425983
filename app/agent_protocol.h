// The agent action protocol: the strict reader of an "agent.action" envelope and its action, the
// canonical JSON form and digests of an action, the receipt that answers every action, and the
// lowering of an accepted action to ordinary input packets. Everything here is a pure function
// (apart from `makeReceiptKey`, which draws from the system's secure random source).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv {

// A refusal of the agent protocol, carrying one English message; what() is
// "AgentProtocolError: " followed by the message.
class AgentProtocolError : public std::runtime_error {
public:
    explicit AgentProtocolError(std::string message);
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

inline constexpr std::string_view kAgentProtocol = "zorv-agent/1.1";
inline constexpr std::string_view kHostBuild = "0.2.4+37";
inline constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

struct ObservationRef {
    std::string observationId;
    int displayIndex = 0;
    std::int64_t layoutRevision = 0;
};

// A parsed envelope. The issue time, the frame digest and "approvalRef" are checked, not kept.
struct ActionEnvelope {
    std::string actionId;
    std::string idempotencyKey;
    std::string sessionId;
    std::string deviceId;
    std::string leaseToken;  // a secret: never print or log it
    std::optional<std::string> jobId;
    std::int64_t leaseEpoch = 1;
    std::int64_t policyVersion = 1;
    std::int64_t deadlineMs = 0;  // milliseconds since the Unix epoch, UTC
    ObservationRef observation;
    nlohmann::ordered_json action;  // the normalised action map
};

// Reads JSON text the way agent messages must be read: besides malformed text, an object that
// repeats a key anywhere is refused ("The envelope has a repeated field KEY"), because a reader
// that keeps the last value would let one check see a different "sessionId" or "action" than
// the one that runs. Every agent message is parsed with this, never with a plain parser.
// `subject` names the text in the refusal.
nlohmann::ordered_json parseAgentJson(std::string_view text,
                                      std::string_view subject = "The message");

ActionEnvelope parseActionEnvelope(const nlohmann::ordered_json& value);
nlohmann::ordered_json parseAgentAction(const nlohmann::ordered_json& value);

bool validUuid(const nlohmann::ordered_json& value);
bool validAgentId(const nlohmann::ordered_json& value);
bool validAgentText(const nlohmann::ordered_json& text);
bool isHostKey(const nlohmann::ordered_json& value);

// Milliseconds since the epoch of an instant text ("2024-02-29T10:00:00.123456Z"), or nothing.
std::optional<std::int64_t> parseInstant(const nlohmann::ordered_json& value);
// "2024-05-01T10:20:30.123Z".
std::string agentInstant(std::int64_t ms);

std::string canonicalJson(const nlohmann::ordered_json& value);
// The ECMAScript text of a float (shortest round-trip digits).
std::string jsNumber(double x);

bool actionCarriesSecret(const nlohmann::ordered_json& action);
// Lower-case hex SHA-256 of the canonical JSON of `action`.
std::string argumentDigest(const nlohmann::ordered_json& action);
// The digest a receipt carries: keyed (HMAC-SHA-256 under `key`) for actions whose arguments
// are secret, otherwise `argumentDigest`. A null `action` stands for "no action".
std::string receiptArgumentDigest(const nlohmann::ordered_json& action, std::string_view key);

// 32 bytes from the system's secure random source; throws std::runtime_error when that fails.
// It stays in memory: never send, show or log it.
std::string makeReceiptKey();

// The safe message of an outcome; for "rejected" the message of `code` (INVALID's for an
// unknown code).
std::string agentSafeMessage(std::string_view outcome, std::string_view code = {});

struct ReceiptFacts {
    std::int64_t acceptedAtMs = 0;  // wall clock, when the action message arrived
    std::optional<std::int64_t> appliedAtMs;
    std::string delegatorId;
    std::string sessionDeviceId;
    const ActionEnvelope* envelope = nullptr;  // none when the envelope was refused
    std::string outcome;  // "applied", "rejected", "cancelled", "failed" or "unknown"
    std::int64_t monotonicMs = 0;
    std::optional<std::string> code;
    std::string principalId;
    nlohmann::ordered_json rawEnvelope;  // the "envelope" member as it arrived
    bool retryable = false;
    std::string safeMessage;
    std::string sessionId;   // empty while the session has none
    std::string receiptKey;  // 32 bytes
};

// The receipt map with its 23 members in their fixed order. Never throws.
nlohmann::ordered_json agentReceipt(const ReceiptFacts& facts);

// The input packets of a normalised action; a map that is not one raises
// "Not a parsed action: " and its type.
std::vector<nlohmann::ordered_json> lowerAgentAction(const nlohmann::ordered_json& action);
int dragSteps(std::int64_t durationMs);

// What a person pastes into a chat of their AI client to test its MCP connection; in English,
// as the agent reads it.
extern const char* const kMcpTestMessage;
// The opening of the support instructions copied into an AI chat, and the two drafts the
// instructions tab offers (they name the agent bridge's tools, so they stay in English).
extern const char* const kAiInstructionsPreamble;
extern const char* const kAiPresetScreen;
extern const char* const kAiPresetInput;

}  // namespace zorv
