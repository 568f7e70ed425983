// The remote input packet as it travels on the session data channel: its actions, fields and
// bounds, the key names, and the reasons host input can stop. Plain functions over JSON values
// (std-only), so the host, the viewer, the agent path and the command-line tools check packets
// the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv {

// True when `packet` is a well-formed "pointer", "key", "chord", "text" or "scroll" packet.
// Fields the engine adds ("interaction", "holdTicket", "menuClipboard", ...) are not looked at.
bool validInput(const nlohmann::ordered_json& packet);
// 1 to 512 UTF-16 units, no control characters (below U+0020, U+007F..U+009F), no lone
// surrogate, well-formed UTF-8.
bool validRemoteText(std::string_view text);
// A list of 1 to 6 different key names.
bool _validKeyChord(const nlohmann::ordered_json& keys);
// One of the key names of the packet: "KeyA".."KeyZ", "Digit0".."Digit9", "F1".."F12" and the
// 33 named keys.
bool validKeyName(std::string_view name);

// Why host input stopped, in this order; `blocked` and `locked` may be retried.
enum class NativeInputIssue { disarmed, displayChanged, blocked, elevatedWindow, locked };

std::string_view nativeInputIssueName(NativeInputIssue issue);
bool retryable(NativeInputIssue issue);
// The fields the issue carries in "input.unavailable" and "input.probe.result".
nlohmann::ordered_json wireDetails(NativeInputIssue issue);
// "issue" "blocked" with "reason" "elevatedWindow" is `elevatedWindow`; otherwise the member
// named by "issue"; otherwise none.
std::optional<NativeInputIssue> nativeInputIssueFromWire(const nlohmann::ordered_json& message);

}  // namespace zorv
