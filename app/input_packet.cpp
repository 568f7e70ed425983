/*
 * Decides whether a remote input packet is well formed, and translates the reasons host input
 * stops to and from their wire form. validInput reads "action" and hands the packet to the check
 * for that kind; a chord comes back through validInput once per key, so single keys and chords
 * share one rule. On the issue side, nativeInputIssueFromWire reads back what wireDetails writes.
 * The functions keep no state between calls, and a field of the wrong type gives false or no
 * value.
 */
#include "app/input_packet.h"

#include <array>
#include <cmath>
#include <set>

#include "common/utf16.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// The size must match the list: with fewer than 33 names the tail would be empty views, and
// validKeyName would then accept an empty name.
constexpr std::array<std::string_view, 33> kNamedKeys = {
    "Enter",       "Escape",      "Backspace",    "Tab",          "Space",     "ArrowUp",
    "ArrowDown",   "ArrowLeft",   "ArrowRight",   "Delete",       "Home",      "End",
    "PageUp",      "PageDown",    "ControlLeft",  "ControlRight", "ShiftLeft", "ShiftRight",
    "AltLeft",     "AltRight",    "MetaLeft",     "MetaRight",    "Minus",     "Equal",
    "BracketLeft", "BracketRight", "Backslash",   "Semicolon",    "Quote",     "Comma",
    "Period",      "Slash",       "Backquote"};

// A member that must be a finite number within [low, high].
bool numberIn(const Json& packet, const char* key, double low, double high) {
    const auto it = packet.find(key);
    if (it == packet.end() || !it->is_number())
        return false;
    const double value = it->get<double>();
    return std::isfinite(value) && value >= low && value <= high;
}

bool textMember(const Json& packet, const char* key, std::string& out) {
    const auto it = packet.find(key);
    if (it == packet.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

bool validPointer(const Json& packet) {
    if (!numberIn(packet, "x", 0, 1) || !numberIn(packet, "y", 0, 1))
        return false;
    std::string phase;
    if (!textMember(packet, "phase", phase) ||
        (phase != "move" && phase != "down" && phase != "up"))
        return false;
    const auto button = packet.find("button");
    if (button == packet.end() || button->is_null())
        return true;
    if (!button->is_number_integer())
        return false;
    // An unsigned value above the int64 range turns negative here (18446744073709551615 becomes
    // -1), so the lower bound rejects it.
    const auto value = button->get<std::int64_t>();
    return value >= 0 && value <= 2;
}

bool validScroll(const Json& packet) {
    if (!numberIn(packet, "delta", -1200, 1200))
        return false;
    // Unlike a pointer's "button", an explicit null is refused here and for "deltaX".
    if (const auto smooth = packet.find("smooth"); smooth != packet.end() && !smooth->is_boolean())
        return false;
    if (packet.contains("deltaX") && !numberIn(packet, "deltaX", -1200, 1200))
        return false;
    // The position is optional but comes whole: "x" without "y" fails in the second numberIn.
    if (!packet.contains("x") && !packet.contains("y"))
        return true;
    return numberIn(packet, "x", 0, 1) && numberIn(packet, "y", 0, 1);
}

bool validKey(const Json& packet) {
    std::string key;
    if (!textMember(packet, "key", key) || !validKeyName(key))
        return false;
    const auto down = packet.find("down");
    return down != packet.end() && down->is_boolean();
}

}  // namespace

bool validKeyName(std::string_view name) {
    // Length and prefix pick a family, and the last character then decides alone: "Key1" is
    // refused without reaching the table. No named key has one of these shapes.
    if (name.size() == 4 && name.substr(0, 3) == "Key")
        return name[3] >= 'A' && name[3] <= 'Z';
    if (name.size() == 6 && name.substr(0, 5) == "Digit")
        return name[5] >= '0' && name[5] <= '9';
    if (name.size() == 2 && name[0] == 'F')
        return name[1] >= '1' && name[1] <= '9';
    if (name.size() == 3 && name[0] == 'F' && name[1] == '1')
        return name[2] >= '0' && name[2] <= '2';
    for (std::string_view known : kNamedKeys)
        if (known == name)
            return true;
    return false;
}

bool validRemoteText(std::string_view text) {
    if (!utf16::isValidUtf8(text))
        return false;  // also excludes encoded surrogates
    const std::u16string units = utf16::fromUtf8(text);
    // The limit counts UTF-16 units, so a character outside the basic plane uses two: 256 such
    // emoji fill it.
    if (units.empty() || units.size() > 512)
        return false;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return false;
            // Steps over the low half of a valid pair. U+1F600 is D83D DE00; without the skip the
            // next pass would take DE00 for a lone surrogate.
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool _validKeyChord(const Json& keys) {
    if (!keys.is_array() || keys.empty() || keys.size() > 6)
        return false;
    std::set<std::string> seen;
    for (const Json& key : keys) {
        // Wrapping the name in a key packet applies the single-key rules. validInput must run
        // before the insert: it refuses a non-string, on which get would throw. A repeated name
        // fails the insert, so ControlLeft, KeyC, KeyC is refused.
        Json probe{{"action", "key"}, {"key", key}, {"down", true}};
        if (!validInput(probe) || !seen.insert(key.get<std::string>()).second)
            return false;
    }
    return true;
}

bool validInput(const Json& packet) {
    if (!packet.is_object())
        return false;
    std::string action;
    if (!textMember(packet, "action", action))
        return false;
    if (action == "chord") {
        const auto keys = packet.find("keys");
        return keys != packet.end() && _validKeyChord(*keys);
    }
    if (action == "text") {
        std::string text;
        return textMember(packet, "text", text) && validRemoteText(text);
    }
    if (action == "pointer")
        return validPointer(packet);
    if (action == "key")
        return validKey(packet);
    if (action == "scroll")
        return validScroll(packet);
    return false;
}

std::string_view nativeInputIssueName(NativeInputIssue issue) {
    switch (issue) {
        case NativeInputIssue::disarmed:
            return "disarmed";
        case NativeInputIssue::displayChanged:
            return "displayChanged";
        case NativeInputIssue::blocked:
            return "blocked";
        case NativeInputIssue::elevatedWindow:
            return "elevatedWindow";
        case NativeInputIssue::locked:
            return "locked";
    }
    return "blocked";
}

bool retryable(NativeInputIssue issue) {
    return issue == NativeInputIssue::blocked || issue == NativeInputIssue::locked;
}

Json wireDetails(NativeInputIssue issue) {
    // elevatedWindow travels as a kind of "blocked", so a reader that looks at "issue" alone still
    // sees a known name.
    if (issue == NativeInputIssue::elevatedWindow)
        return Json{{"issue", "blocked"}, {"reason", "elevatedWindow"}};
    return Json{{"issue", std::string(nativeInputIssueName(issue))}};
}

std::optional<NativeInputIssue> nativeInputIssueFromWire(const Json& message) {
    if (!message.is_object())
        return std::nullopt;
    const auto issue = message.find("issue");
    if (issue == message.end() || !issue->is_string())
        return std::nullopt;
    const std::string name = issue->get<std::string>();
    const auto reason = message.find("reason");
    // Has to come before the loop, which would settle for plain `blocked`. Any other reason is
    // ignored, and "issue" "elevatedWindow" on its own is matched by the loop.
    if (name == "blocked" && reason != message.end() && reason->is_string() &&
        reason->get<std::string>() == "elevatedWindow")
        return NativeInputIssue::elevatedWindow;
    // A new member must be added to this list too, or its name would not be read back.
    for (auto member : {NativeInputIssue::disarmed, NativeInputIssue::displayChanged,
                        NativeInputIssue::blocked, NativeInputIssue::elevatedWindow,
                        NativeInputIssue::locked})
        if (nativeInputIssueName(member) == name)
            return member;
    return std::nullopt;
}

}  // namespace zorv
