/*
 * Turns input packets into pointer, wheel, key and text events on an InputSink and remembers which
 * keys and buttons those events hold down. inject picks a handler by the packet's "action", and
 * the handler checks the values before it sends events. _heldKeys and _heldButtons follow what the
 * sink accepted, not what was asked for. chord reads _heldKeys to leave held keys alone and adds
 * to it only keys it could not let go; releaseHeld later empties both sets as far as the sink
 * accepts the releases.
 */
#include "runner/core/input_injector.h"

#include <cmath>
#include <map>

#include "common/utf16.h"

namespace zorv::runner {

namespace {

using codec::Value;

// Letters, digits and F1 to F12 are absent because keyCodeForName computes them. The map's keys
// are views of string literals, which live as long as the program; a view of a temporary string
// would dangle.
const std::map<std::string_view, std::uint16_t>& namedKeys() {
    // Built once per process, on first use.
    static const std::map<std::string_view, std::uint16_t> table = {
        {"Enter", 13},        {"Escape", 27},        {"Backspace", 8},     {"Tab", 9},
        {"Space", 32},        {"ArrowUp", 38},       {"ArrowDown", 40},    {"ArrowLeft", 37},
        {"ArrowRight", 39},   {"Delete", 46},        {"Home", 36},         {"End", 35},
        {"PageUp", 33},       {"PageDown", 34},      {"ControlLeft", 162}, {"ControlRight", 163},
        {"ShiftLeft", 160},   {"ShiftRight", 161},   {"AltLeft", 164},     {"AltRight", 165},
        {"MetaLeft", 91},     {"MetaRight", 92},     {"Minus", 189},       {"Equal", 187},
        {"BracketLeft", 219}, {"BracketRight", 221}, {"Backslash", 220},   {"Semicolon", 186},
        {"Quote", 222},       {"Comma", 188},        {"Period", 190},      {"Slash", 191},
        {"Backquote", 192}};
    return table;
}

// A number of the packet (integer or real); none when missing or of another kind.
std::optional<double> numberOf(const Value& packet, const char* key) {
    const auto it = packet.find(key);
    if (it == packet.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

std::string textOf(const Value& packet, const char* key) {
    const auto it = packet.find(key);
    return it != packet.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Both ends are allowed: 1 passes here, and pixelFromFraction brings it back to the last pixel.
bool fraction(double value) {
    return std::isfinite(value) && value >= 0 && value <= 1;
}

// At 120 units per notch this allows ten notches either way, and it keeps the later casts to 32
// bits in range.
bool amount(double value) {
    return std::isfinite(value) && std::fabs(value) <= 1200;
}

}  // namespace

// The codes of letters and digits equal their ASCII characters, so "KeyA" gives 65 and "Digit7"
// gives 55. Names are case-sensitive: "Keya" falls through to the table and gives 0.
std::uint16_t keyCodeForName(std::string_view name) {
    if (name.size() == 4 && name.substr(0, 3) == "Key" && name[3] >= 'A' && name[3] <= 'Z')
        return static_cast<std::uint16_t>(name[3]);
    if (name.size() == 6 && name.substr(0, 5) == "Digit" && name[5] >= '0' && name[5] <= '9')
        return static_cast<std::uint16_t>(name[5]);
    // "F1" gives 112 and "F12" gives 123. With at most two digits the value stays below 100 and
    // cannot overflow.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        int value = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9')
                return 0;
            value = value * 10 + (c - '0');
        }
        // "F01" is not a key name.
        if (name[1] == '0' || value < 1 || value > 12)
            return 0;
        return static_cast<std::uint16_t>(111 + value);
    }
    const auto& table = namedKeys();
    const auto it = table.find(name);
    return it == table.end() ? 0 : it->second;
}

std::int32_t pixelFromFraction(double f, std::int32_t n) {
    // Written as !(f > 0) rather than f <= 0 so that a NaN also ends here.
    if (n <= 1 || !(f > 0))
        return 0;
    const double r = std::floor(double(n) * f);
    // For n = 1920, f = 0.5 gives 960, while f = 1 gives 1920 and is held at 1919. The comparison
    // is made in double, before the cast, so an r too large for 32 bits is never converted.
    return r < double(n - 1) ? static_cast<std::int32_t>(r) : n - 1;
}

std::int32_t absoluteFromPixel(std::int32_t p, std::int32_t size) {
    if (size < 1 || p < 0)
        return 0;
    if (p >= size)
        return 65535;
    // The added half aims at the middle of the pixel, so that rounding down does not slip to the
    // neighbour. With size 1920, pixel 0 gives 17 (from 17.07), which maps back to 0.498 and so to
    // pixel 0 again.
    const double value = std::floor((double(p) + 0.5) * 65536.0 / double(size));
    const auto whole = static_cast<std::int64_t>(value);
    return whole > 65535 ? 65535 : static_cast<std::int32_t>(whole);
}

bool InputInjector::inject(const Value& packet, const Rect& rect, const BeforeSend& beforeSend) {
    if (!packet.is_object())
        return false;
    const std::string action = textOf(packet, "action");
    if (action == "pointer")
        return pointer(packet, rect);
    if (action == "scroll")
        return scroll(packet, rect);
    if (action == "key")
        return key(packet);
    if (action == "chord")
        return chord(packet, beforeSend);
    if (action == "text")
        return text(packet, beforeSend);
    return false;
}

bool InputInjector::pointer(const Value& packet, const Rect& rect) {
    // A missing coordinate becomes -1, which fraction refuses; a missing button means 0, the left
    // one.
    const double x = numberOf(packet, "x").value_or(-1);
    const double y = numberOf(packet, "y").value_or(-1);
    const double buttonValue = numberOf(packet, "button").value_or(0);
    const std::string phase = textOf(packet, "phase");
    if (!fraction(x) || !fraction(y) || !std::isfinite(buttonValue))
        return false;
    const auto button = static_cast<int>(std::trunc(buttonValue));
    if (button < 0 || button > 2 || (phase != "move" && phase != "down" && phase != "up"))
        return false;
    // The right and bottom edges lie outside the display. On one from 1920 to 3840, x = 1 gives
    // 1920 + 1919 = 3839, its last column.
    const InputSink::Point at{rect.left + pixelFromFraction(x, rect.right - rect.left),
                              rect.top + pixelFromFraction(y, rect.bottom - rect.top)};
    const InputSink::Press press = phase == "down" ? InputSink::Press::down
                                   : phase == "up" ? InputSink::Press::up
                                                   : InputSink::Press::none;
    if (!_sink.pointer(at, press, button))
        return false;
    if (press == InputSink::Press::down)
        _heldButtons.insert(button);
    else if (press == InputSink::Press::up)
        _heldButtons.erase(button);
    return true;
}

bool InputInjector::scroll(const Value& packet, const Rect& rect) {
    const double delta = numberOf(packet, "delta").value_or(0);
    const double deltaX = numberOf(packet, "deltaX").value_or(0);
    if (!amount(delta) || !amount(deltaX))
        return false;
    // The packet carries no position and the wheel acts where the cursor is, so a cursor outside
    // this display, or an unknown one, refuses the scroll.
    const auto cursor = _sink.cursor();
    if (!cursor || cursor->x < rect.left || cursor->x >= rect.right || cursor->y < rect.top ||
        cursor->y >= rect.bottom)
        return false;
    // The vertical sign flips: a delta of 120 is sent as -120. Amounts below one unit truncate to
    // 0, and when both do, the packet succeeds without an event.
    const auto vertical = static_cast<std::int32_t>(std::trunc(-delta));
    const auto horizontal = static_cast<std::int32_t>(std::trunc(deltaX));
    if (vertical == 0 && horizontal == 0)
        return true;
    return _sink.wheel(vertical, horizontal);
}

bool InputInjector::key(const Value& packet) {
    const std::uint16_t code = keyCodeForName(textOf(packet, "key"));
    if (code == 0)
        return false;
    const auto downValue = packet.find("down");
    // A "down" that is missing or not a boolean counts as a release, so such a packet cannot leave
    // a key pressed.
    const bool down = downValue != packet.end() && downValue->is_boolean() && downValue->get<bool>();
    if (_sink.keys({{code, down}}) != 1)
        return false;
    if (down)
        _heldKeys.insert(code);
    else
        _heldKeys.erase(code);
    return true;
}

bool InputInjector::chord(const Value& packet, const BeforeSend& beforeSend) {
    const auto list = packet.find("keys");
    if (list == packet.end() || !list->is_array() || list->empty() || list->size() > 6)
        return false;
    std::vector<std::uint16_t> codes;
    std::set<std::uint16_t> named;
    for (const Value& item : *list) {
        const std::uint16_t code = item.is_string() ? keyCodeForName(item.get<std::string>()) : 0;
        // One unknown or repeated key refuses the whole chord, before anything is sent. Names are
        // compared by code.
        if (code == 0 || !named.insert(code).second)
            return false;
        // A key that input already holds is neither pressed nor released by the chord.
        if (!_heldKeys.count(code))
            codes.push_back(code);
    }
    // With every key held already there is nothing to send, so beforeSend is not asked either.
    if (codes.empty())
        return true;
    std::vector<InputSink::KeyEvent> events;
    for (std::uint16_t code : codes)
        events.push_back({code, true});
    // Releases run in reverse order, so modifiers named first cover the keys after them:
    // ControlLeft and KeyC give 162 down, 67 down, 67 up, 162 up.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        events.push_back({*it, false});
    if (beforeSend && !beforeSend(events.size()))
        return false;
    const std::size_t accepted = _sink.keys(events);
    const std::size_t n = codes.size();
    if (accepted >= events.size())
        return true;
    // Of the first h events, the presses of the first min(n, h) keys went through and the last
    // h - n releases (when h > n) let go of the last keys again: 2m - h keys are still down.
    const std::size_t m = std::min(n, accepted);
    // With 3 keys and 4 events accepted, m is 3 and down is 2: the third key was let go, the first
    // two were not. With 2 accepted, both pressed keys are down. As accepted is below 2n here, the
    // subtraction cannot wrap.
    const std::size_t down = 2 * m - accepted;
    // Runs from the last pressed key to the first; the test comes before the decrement because the
    // index is unsigned. A refused release is recorded as held so that releaseHeld can try it
    // again.
    for (std::size_t i = down; i-- > 0;) {
        if (_sink.keys({{codes[i], false}}) != 1)
            _heldKeys.insert(codes[i]);
    }
    return false;
}

bool InputInjector::text(const Value& packet, const BeforeSend& beforeSend) {
    const auto value = packet.find("text");
    if (value == packet.end() || !value->is_string())
        return false;
    const std::u16string units = utf16::fromUtf8(value->get<std::string>());
    // The limit counts UTF-16 units, so a character outside the basic plane takes two of the 512.
    if (units.empty() || units.size() > 512)
        return false;
    // Control characters refuse the whole text, line breaks and tabs included; those have to come
    // as key packets.
    for (char16_t unit : units)
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            return false;
    // Each unit counts as a press and a release, so "ab" announces 4 events.
    if (beforeSend && !beforeSend(2 * units.size()))
        return false;
    return _sink.text(units);
}

bool InputInjector::releaseHeld() {
    // erase returns the next element, and a refused key is stepped over, so each key gets one try
    // per call and the loop ends even when the sink refuses everything.
    for (auto it = _heldKeys.begin(); it != _heldKeys.end();) {
        if (_sink.keys({{*it, false}}) == 1)
            it = _heldKeys.erase(it);
        else
            ++it;
    }
    for (auto it = _heldButtons.begin(); it != _heldButtons.end();) {
        if (_sink.releaseButton(*it))
            it = _heldButtons.erase(it);
        else
            ++it;
    }
    return !holds();
}

}  // namespace zorv::runner
