/*
 * Checks the action requests of an agent, turns accepted actions into input messages and builds
 * the receipts that report what happened. Text enters through parseAgentJson, and
 * parseActionEnvelope checks the resulting value and hands its action to parseAgentAction, which
 * rebuilds it from checked fields with the defaults filled in. lowerAgentAction expects that
 * rebuilt form, while agentReceipt works from the parsed envelope or, without one, from whatever
 * usable fields the raw value has. The parsers refuse by throwing AgentProtocolError; the valid...
 * predicates and parseInstant report failure in their result. Digests are taken over
 * canonicalJson, so member order does not change them.
 */
#include "app/agent_protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "app/input_packet.h"
#include "common/json.h"
#include "common/utf16.h"

namespace zorv {

using Json = nlohmann::ordered_json;

// The base class is initialised before message_, so the prefixed text for what() is built while
// the argument is still intact and the move comes last.
AgentProtocolError::AgentProtocolError(std::string message)
    : std::runtime_error("AgentProtocolError: " + message), message_(std::move(message)) {}

namespace {

[[noreturn]] void refuse(std::string message) {
    throw AgentProtocolError(std::move(message));
}

// A missing key gives a reference to one static null, so callers can go straight to a type check.
// An absent field and an explicit null look the same through this function, which is why optional
// fields are tested with contains() instead.
const Json& member(const Json& object, std::string_view key) {
    static const Json absent;
    const Json* f = json::field(object, key);
    return f ? *f : absent;
}

// A JSON number without a fractional part; an integral finite float counts.
std::optional<std::int64_t> integerOf(const Json& v) {
    if (v.is_number_integer())
        return json::integer(v);
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 2^63 is exact as a double; every integral double below it fits.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Both ends are inclusive. Since integerOf accepts integral floats, 2.0 passes as 2 while 2.5 and
// "2" give nothing.
std::optional<std::int64_t> integerIn(const Json& v, std::int64_t low, std::int64_t high) {
    const auto i = integerOf(v);
    if (!i || *i < low || *i > high)
        return std::nullopt;
    return i;
}

// Both ends count, so the integers 0 and 1 are valid coordinates as well as floats between them. A
// numeric string such as "0.5" is not.
bool isFraction(const Json& v) {
    if (!v.is_number())
        return false;
    const double d = v.get<double>();
    return std::isfinite(d) && d >= 0 && d <= 1;
}

bool isHex(char c, bool upperToo) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upperToo && c >= 'A' && c <= 'F');
}

// Upper case is refused here, unlike in validUuid; the accepted form is the one hex() writes.
bool isLowerHex64(const Json& v) {
    const auto s = json::string(v);
    return s && s->size() == 64 &&
           std::all_of(s->begin(), s->end(), [](char c) { return isHex(c, false); });
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is made to start in March, so January and February belong to the year before and a
    // leap day falls at its end, where it cannot shift any month.
    y -= m <= 2;
    // C++ division truncates toward zero, so a negative year is moved down by 399 first to get the
    // floor; yoe then stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The fraction gives the days before a month counted from March: April is month 1, and (153 +
    // 2) / 5 = 31. For 2000-03-01, era is 5 and doy and doe are 0, so the result is 5 * 146097 -
    // 719468 = 11017.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, again with years that start in March. Day 11017 becomes 730485
// after the shift, which is era 5 and doe 0, and so comes back as 2000-03-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Dividing doe by 365 alone would drift because of leap days. The terms take out one day per
    // four years, put back the one a century skips and correct the last day of the 400-year era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Finds the month counted from March. Day of year 31 gives (155 + 2) / 153 = 1, which is
    // April, and the next line then gives 31 - 31 + 1 = day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // m must be 1 to 12, since it indexes the table; parseInstant tests the month before it calls
    // this. 1900 has a 28-day February and 2000 a 29-day one.
    return m == 2 && leap ? 29 : kDays[m - 1];
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// One code point of `text` at `pos`. Surrogates encoded in three bytes are decoded (so that
// they can be escaped as lone surrogates); any other invalid byte reads as U+FFFD.
char32_t decodeAt(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // pos moves forward on every path, by the whole sequence when it is valid and by one byte when
    // it is not. The loops that call this rely on that to end.
    const unsigned char lead = byte(pos);
    std::size_t need = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // The last byte needed is at pos + need, so a sequence cut off by the end of the text is
    // caught before any read past it.
    if (pos + need >= text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits. For E2 82 AC the lead leaves 2, the next byte
        // makes it 0x82 and the last one 0x20AC.
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    // Refuses code points written with more bytes than they need, such as E0 80 80 for zero.
    // Without this one character could be spelled in several ways and slip past the control
    // character test in validAgentText.
    const char32_t minimum = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF) {
        ++pos;
        return 0xFFFD;
    }
    pos += need + 1;
    return cp;
}

void writeString(std::string& out, std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = decodeAt(text, pos);
        // A continue inside the switch goes on with the while loop, so a character with a short
        // escape never reaches the general output below.
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case 0x08:
                out += "\\b";
                continue;
            case 0x09:
                out += "\\t";
                continue;
            case 0x0A:
                out += "\\n";
                continue;
            case 0x0C:
                out += "\\f";
                continue;
            case 0x0D:
                out += "\\r";
                continue;
            default:
                break;
        }
        if (cp < 0x20 || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += kDigits[(cp >> shift) & 15];
        } else {
            utf16::appendUtf8(out, cp);
        }
    }
    out += '"';
}

void writeCanonical(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            // Keys are sorted by UTF-16 units, as JavaScript compares strings, and not by their
            // UTF-8 bytes. The two differ above U+FFFF: U+1F600 starts with the unit D83D and so
            // sorts before U+FF5E, although its first byte is the larger one. Iterators are stored
            // so that member values are not copied.
            std::vector<std::pair<std::u16string, Json::const_iterator>> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it)
                members.emplace_back(utf16::fromUtf8(it.key()), it);
            std::sort(members.begin(), members.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            out += '{';
            bool first = true;
            for (const auto& [key, it] : members) {
                if (!first)
                    out += ',';
                first = false;
                writeString(out, it.key());
                out += ':';
                writeCanonical(out, it.value());
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : value) {
                if (!first)
                    out += ',';
                first = false;
                writeCanonical(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::binary: {
            // Not a JSON value; written as its byte list so that nothing is lost silently.
            out += '[';
            bool first = true;
            for (const std::uint8_t b : value.get_binary()) {
                if (!first)
                    out += ',';
                first = false;
                out += std::to_string(b);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            writeString(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned: {
            // The JSON parser stores non-negative integers as unsigned, so ordinary numbers come
            // through here too. A value such as 2^63 goes through a double and is written as
            // 9223372036854776000.
            const auto u = value.get<std::uint64_t>();
            // Only the signed 64-bit range is written as plain digits.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                out += std::to_string(u);
            else
                out += jsNumber(static_cast<double>(u));
            return;
        }
        case Json::value_t::number_float:
            out += jsNumber(value.get<double>());
            return;
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
    }
}

// The complete list of names an envelope may have. parseActionEnvelope refuses any other name, so
// a new field must be added here before it can be read there.
const std::set<std::string, std::less<>>& envelopeMembers() {
    static const std::set<std::string, std::less<>> kMembers{
        "protocol",    "actionId",   "idempotencyKey", "sessionId",     "deviceId",
        "jobId",       "leaseToken", "leaseEpoch",     "policyVersion", "approvalRef",
        "observation", "issuedAt",   "deadlineAt",     "action"};
    return kMembers;
}

struct Kind {
    std::string_view name;
    std::vector<std::string_view> members;
};

// These lists say which members are allowed, not which are required; the read functions called by
// parseAgentAction decide that. The table is static, so the pointers kindNamed returns into it
// stay valid.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> kKinds{
        {"click", {"type", "at", "button", "count", "modifiers"}},
        {"hover", {"type", "at"}},
        {"drag", {"type", "from", "to", "button", "durationMs", "modifiers"}},
        {"scroll", {"type", "at", "delta"}},
        {"type_text", {"type", "text"}},
        {"keypress", {"type", "key", "modifiers"}},
        {"key_down", {"type", "key"}},
        {"key_up", {"type", "key"}},
    };
    return kKinds;
}

const Kind* kindNamed(const Json& type) {
    const auto name = json::string(type);
    if (!name)
        return nullptr;
    for (const Kind& k : kinds())
        if (k.name == *name)
            return &k;
    return nullptr;
}

// Integers as integers, fractions as they arrived (an unsigned 1 becomes a signed 1, which
// compares and writes the same).
Json numberAsItArrived(const Json& v) {
    // readPoint calls this after isFraction has passed, so an integer here can only be 0 or 1.
    if (v.is_number_integer())
        return *json::integer(v);
    return v;
}

Json readPoint(const Json& object, std::string_view name) {
    const Json& p = member(object, name);
    const std::string subject(name);
    if (!p.is_object())
        refuse(subject + " is not an object");
    // Unknown members are refused rather than dropped, so a sender learns of a misspelt or
    // unsupported field instead of having it silently ignored.
    for (auto it = p.begin(); it != p.end(); ++it)
        if (it.key() != "x" && it.key() != "y")
            refuse(subject + " has an unknown field " + it.key());
    Json out = Json::object();
    for (const char* axis : {"x", "y"}) {
        const Json& c = member(p, axis);
        if (!isFraction(c))
            refuse(subject + "." + axis + " is not a fraction of the display");
        out[axis] = numberAsItArrived(c);
    }
    return out;
}

// Only an absent button means "left". A button that is present but null or misspelt is refused.
std::string readButton(const Json& object) {
    if (!object.contains("button"))
        return "left";
    const auto b = json::string(object["button"]);
    if (!b || (*b != "left" && *b != "right" && *b != "middle"))
        refuse("Not a button");
    return *b;
}

// The fallback stands in for an absent field and never for a bad one: a click without count gets
// 1, but a count of 4 is refused. With no fallback the field is required, as durationMs is.
std::int64_t readBounded(const Json& object, const char* name, std::int64_t low, std::int64_t high,
                         std::optional<std::int64_t> fallback) {
    if (fallback && !object.contains(name))
        return *fallback;
    const auto i = integerIn(member(object, name), low, high);
    if (!i)
        refuse(std::string(name) + " is out of range");
    return *i;
}

// An absent list and an empty one both come out as an empty array, so they lead to the same
// digest. The order given is kept, because lowerAgentAction presses the modifiers in that order.
Json readModifiers(const Json& object) {
    if (!object.contains("modifiers"))
        return Json::array();
    const Json& list = object["modifiers"];
    // There are four modifier names and repeats are refused, so a longer list could not be valid;
    // this stops it before the loop.
    if (!list.is_array() || list.size() > 4)
        refuse("Not a modifier list");
    Json out = Json::array();
    std::set<std::string> seen;
    for (const Json& item : list) {
        const auto name = json::string(item);
        if (!name || (*name != "ctrl" && *name != "shift" && *name != "alt" && *name != "meta"))
            refuse("Not a modifier");
        if (!seen.insert(*name).second)
            refuse("Repeated modifier");
        out.push_back(*name);
    }
    return out;
}

std::string readKey(const Json& object) {
    const Json& key = member(object, "key");
    if (!isHostKey(key))
        refuse("Not a key the host accepts");
    return key.get<std::string>();
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return hex(digest, sizeof digest);
}

}  // namespace

Json parseAgentJson(std::string_view text, std::string_view subject) {
    // One set of names for each object still open. {"a":{"a":1}} is therefore accepted, while
    // {"a":1,"a":2} is a repeat within one object.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> repeated;
    bool tooDeep = false;
    // Repeats have to be noticed while parsing, because the finished object holds just one of two
    // equal names. The callback records what it finds and returns true throughout, so nothing is
    // filtered out and the verdict is given after the parse.
    const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth > json::kMaxDepth)
            tooDeep = true;
        switch (event) {
            case Json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open.empty())
                    open.pop_back();
                break;
            case Json::parse_event_t::key:
                // The parser passes names with their escapes already decoded, so two spellings of
                // one name still collide. Only the first repeat is kept for the message.
                if (!open.empty() && parsed.is_string() &&
                    !open.back().insert(parsed.get<std::string>()).second && !repeated)
                    repeated = parsed.get<std::string>();
                break;
            default:
                break;
        }
        return true;
    };
    // With exceptions off, a syntax error gives a discarded value, which the next test turns into
    // the same kind of refusal as the other faults.
    Json value = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
    if (value.is_discarded() || tooDeep)
        refuse(std::string(subject) + " is not JSON");
    if (repeated)
        refuse(std::string(subject) + " has a repeated field " + *repeated);
    return value;
}

bool validUuid(const Json& value) {
    const auto s = json::string(value);
    if (!s || s->size() != 36)
        return false;
    // These two ids are accepted before the digit tests because they carry no ordinary version or
    // variant: the all-f id, for one, has f in both places and would fail below.
    if (*s == kNilUuid || *s == "ffffffff-ffff-ffff-ffff-ffffffffffff")
        return true;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = (*s)[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!isHex(c, true)) {
            return false;
        }
    }
    // Index 14 is the first digit of the third group and index 19 the first of the fourth. The
    // loop above has already shown that both are hex digits.
    const char version = (*s)[14];
    const char variant = (*s)[19];
    return version >= '1' && version <= '8' &&
           std::string_view("89abAB").find(variant) != std::string_view::npos;
}

// Every accepted character is one byte long, so the limit of 128 bytes is also a limit of 128
// characters. Spaces and non-ASCII text are refused.
bool validAgentId(const Json& value) {
    const auto s = json::string(value);
    if (!s || s->empty() || s->size() > 128)
        return false;
    return std::all_of(s->begin(), s->end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '.' ||
               c == '_' || c == ':' || c == '-';
    });
}

bool validAgentText(const Json& text) {
    const auto s = json::string(text);
    // Text that is not valid UTF-8 must be refused first, since decodeAt would otherwise turn the
    // bad bytes into U+FFFD and let them pass the control test.
    if (!s || !utf16::isValidUtf8(*s))
        return false;
    // The length is in UTF-16 units, so a character above U+FFFF counts twice: 256 emoji of one
    // code point each fill the limit.
    const std::size_t units = utf16::length(*s);
    if (units < 1 || units > 512)
        return false;
    std::size_t pos = 0;
    while (pos < s->size()) {
        const char32_t cp = decodeAt(*s, pos);
        // Tabs and line breaks are controls too, so text with more than one line is refused as a
        // whole.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            return false;
    }
    return true;
}

bool isHostKey(const Json& value) {
    // The agent names keys exactly as the input packet does.
    const auto s = json::string(value);
    return s && validKeyName(*s);
}

// Accepts only UTC times marked with Z and gives milliseconds since 1970-01-01. A time without a
// fraction has 20 characters and one with one to six digits has 22 to 27; 21 would be a dot with
// no digits after it.
std::optional<std::int64_t> parseInstant(const Json& value) {
    const auto s = json::string(value);
    // yyyy-mm-ddThh:mm:ss[.f{1,6}]Z
    if (!s || s->size() < 20 || s->size() > 27 || s->size() == 21 || s->back() != 'Z')
        return std::nullopt;
    const std::string_view t(*s);
    // The fixed positions are checked before any number is read, because num() subtracts '0'
    // without looking at the character.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == 'd' ? !isDigit(t[i]) : t[i] != kShape[i])
            return std::nullopt;
    }
    std::int64_t fractionMs = 0;
    if (t.size() > 20) {
        if (t[19] != '.')
            return std::nullopt;
        const std::string_view digits = t.substr(20, t.size() - 21);
        if (!std::all_of(digits.begin(), digits.end(), isDigit))
            return std::nullopt;
        // The digits are cut or padded to three, so .5 becomes "500" and .123456 becomes "123".
        // The rest of the fraction is dropped, not rounded.
        std::string ms(digits.substr(0, 3));
        ms.resize(3, '0');
        fractionMs = std::stoi(ms);
    } else if (t[19] != 'Z') {
        return std::nullopt;
    }
    const auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i)
            v = v * 10 + (t[i] - '0');
        return v;
    };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    // A lenient reader would roll these over into another time; a real time has none of them.
    if (month < 1 || month > 12 || day < 1 || unsigned(day) > daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const std::int64_t days = daysFromCivil(year, unsigned(month), unsigned(day));
    // days is 64 bits wide, which keeps the whole product in that width. 1970-01-02T00:00:01.5Z
    // gives 1 * 24 * 60 * 60000 + 1000 + 500 = 86401500.
    return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + fractionMs;
}

std::string agentInstant(std::int64_t ms) {
    std::int64_t days = ms / 86400000;
    std::int64_t rest = ms % 86400000;
    // Division truncates toward zero, so a time before 1970 leaves a negative rest. For -1 the day
    // becomes -1 and the rest 86399999, which prints as 1969-12-31T23:59:59.999Z.
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    char buf[64];
    const int h = int(rest / 3600000), mi = int(rest / 60000 % 60), s = int(rest / 1000 % 60),
              f = int(rest % 1000);
    // Other years get a sign and at least six digits, as JavaScript's toISOString writes them;
    // parseInstant does not read that form back.
    if (year >= 0 && year <= 9999)
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(year), month, day,
                      h, mi, s, f);
    else
        std::snprintf(buf, sizeof buf, "%c%06lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                      year < 0 ? '-' : '+', static_cast<long long>(year < 0 ? -year : year), month,
                      day, h, mi, s, f);
    return buf;
}

// Writes a number as JavaScript's String() does, except that a non-finite one becomes null, since
// JSON has no form for it. Negative zero compares equal to 0 and so loses its sign.
std::string jsNumber(double x) {
    if (!std::isfinite(x))
        return "null";
    if (x == 0)
        return "0";
    if (x < 0)
        return "-" + jsNumber(-x);
    // Shortest round-trip digits in the form d[.ddd]e±XX.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e))
        if (c != '.')
            digits += c;
    // stoi takes the sign and the leading zero that to_chars writes, so "-07" becomes -7.
    const int exponent = std::stoi(std::string(text.substr(e + 1)));
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // the value is 0.digits × 10^n
    // Whole numbers, filled up with zeros: 1200 has the digits 12, so k is 2, n is 4 and two zeros
    // follow. 1e21 has n = 22 and falls through to the exponent form.
    if (k <= n && n <= 21)
        return digits + std::string(static_cast<std::size_t>(n - k), '0');
    // The point falls inside the digits: 12.5 has the digits 125 and n = 2.
    if (0 < n && n <= 21)
        return digits.substr(0, n) + "." + digits.substr(n);
    // Small values keep plain digits down to 0.000001, where n is -5 and five zeros follow the
    // point. 1e-7 has n = -6 and takes the exponent form.
    if (-6 < n && n <= 0)
        return "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    std::string out(1, digits[0]);
    if (k > 1)
        out += "." + digits.substr(1);
    out += 'e';
    out += n - 1 > 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
    return out;
}

std::string canonicalJson(const Json& value) {
    std::string out;
    writeCanonical(out, value);
    return out;
}

// Looks at the type alone, so it also holds for a raw type_text action that failed to parse;
// agentReceipt passes such actions to the digest.
bool actionCarriesSecret(const Json& action) {
    return json::string(action, "type") == "type_text";
}

std::string argumentDigest(const Json& action) {
    return sha256Hex(canonicalJson(action));
}

// A bare hash of a short typed text can be matched by hashing guesses, so typed text gets a keyed
// digest instead. Both forms are 64 hex digits. Digests of typed text can be compared with each
// other only when they were made with the same key, and not with argumentDigest.
std::string receiptArgumentDigest(const Json& action, std::string_view key) {
    if (!actionCarriesSecret(action))
        return argumentDigest(action);
    const std::string text = canonicalJson(action);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &size);
    return hex(mac, size);
}

// The key is 32 raw bytes held in a string and may contain zero bytes, so its length must be taken
// from size(). Any result but 1 from RAND_bytes throws, so no unfilled key is returned.
std::string makeReceiptKey() {
    std::string key(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32) != 1)
        throw std::runtime_error("The secure random source failed.");
    return key;
}

// Checks run from top to bottom and the first failure is the one reported. The result is a local
// value, so a refusal leaves no half-filled envelope behind.
ActionEnvelope parseActionEnvelope(const Json& value) {
    if (!value.is_object())
        refuse("The envelope is not an object");
    for (auto it = value.begin(); it != value.end(); ++it)
        if (!envelopeMembers().count(it.key()))
            refuse("The envelope has an unknown field " + it.key());
    if (json::string(member(value, "protocol")) != kAgentProtocol)
        refuse("Wrong protocol");

    ActionEnvelope out;
    if (!validUuid(member(value, "sessionId")))
        refuse("sessionId is not a UUID");
    if (!validUuid(member(value, "deviceId")))
        refuse("deviceId is not a UUID");
    // value is const, and operator[] on a const object requires the key to exist. Each such read
    // in this function therefore has to stay below the check that proves its field is there.
    out.sessionId = value["sessionId"].get<std::string>();
    out.deviceId = value["deviceId"].get<std::string>();

    const auto lease = json::string(member(value, "leaseToken"));
    if (!lease || utf16::length(*lease) < 20 || utf16::length(*lease) > 4096)
        refuse("leaseToken is not a lease");
    out.leaseToken = *lease;

    const auto leaseEpoch =
        integerIn(member(value, "leaseEpoch"), 1, std::numeric_limits<std::int64_t>::max());
    if (!leaseEpoch)
        refuse("leaseEpoch is out of range");
    const auto policyVersion =
        integerIn(member(value, "policyVersion"), 1, std::numeric_limits<std::int64_t>::max());
    if (!policyVersion)
        refuse("policyVersion is out of range");
    out.leaseEpoch = *leaseEpoch;
    out.policyVersion = *policyVersion;

    const Json& observation = member(value, "observation");
    if (!observation.is_object())
        refuse("observation is not an object");
    for (auto it = observation.begin(); it != observation.end(); ++it)
        if (it.key() != "observationId" && it.key() != "displayIndex" &&
            it.key() != "layoutRevision" && it.key() != "frameDigest")
            refuse("observation has an unknown field " + it.key());
    // The upper limit of 15 also makes the later cast to int lossless.
    const auto displayIndex = integerIn(member(observation, "displayIndex"), 0, 15);
    if (!displayIndex)
        refuse("displayIndex is out of range");
    const auto layoutRevision = integerIn(member(observation, "layoutRevision"), 0,
                                          std::numeric_limits<std::int64_t>::max());
    if (!layoutRevision)
        refuse("layoutRevision is out of range");
    if (!isLowerHex64(member(observation, "frameDigest")))
        refuse("frameDigest is not a digest");
    out.observation.displayIndex = static_cast<int>(*displayIndex);
    out.observation.layoutRevision = *layoutRevision;

    const auto issued = parseInstant(member(value, "issuedAt"));
    const auto deadline = parseInstant(member(value, "deadlineAt"));
    if (!issued || !deadline)
        refuse("Not a real time");
    // Only the distance between the two times is checked: equal times are refused and exactly
    // 30000 ms is allowed. Neither time is compared with the clock here; deadlineMs is handed on
    // for that.
    const std::int64_t window = *deadline - *issued;
    if (window < 1 || window > 30000)
        refuse("The deadline must be after issue and at most 30 seconds later");
    out.deadlineMs = *deadline;

    for (const char* name : {"actionId", "idempotencyKey"})
        if (!validAgentId(member(value, name)))
            refuse(std::string(name) + " is not an id");
    out.actionId = value["actionId"].get<std::string>();
    out.idempotencyKey = value["idempotencyKey"].get<std::string>();
    // These two may be absent, but a null counts as present and is refused.
    for (const char* name : {"jobId", "approvalRef"})
        if (value.contains(name) && !validAgentId(value[name]))
            refuse(std::string(name) + " is not an id");
    if (value.contains("jobId"))
        out.jobId = value["jobId"].get<std::string>();
    if (!validAgentId(member(observation, "observationId")))
        refuse("observationId is not an id");
    out.observation.observationId = observation["observationId"].get<std::string>();

    out.action = parseAgentAction(member(value, "action"));
    return out;
}

// Builds a new object instead of returning the input. A click with only a point comes out with
// button "left", count 1 and no modifiers, so it has the same digest as one that spells these
// defaults out.
Json parseAgentAction(const Json& value) {
    if (!value.is_object())
        refuse("The action is not an object");
    const Kind* kind = kindNamed(member(value, "type"));
    if (!kind)
        refuse("Not an action type");
    for (auto it = value.begin(); it != value.end(); ++it)
        if (std::find(kind->members.begin(), kind->members.end(), it.key()) == kind->members.end())
            refuse(std::string(kind->name) + " has an unknown field " + it.key());

    Json out = Json::object();
    out["type"] = kind->name;
    const std::string_view k = kind->name;
    if (k == "click") {
        out["at"] = readPoint(value, "at");
        out["button"] = readButton(value);
        out["count"] = readBounded(value, "count", 1, 3, 1);
        out["modifiers"] = readModifiers(value);
    } else if (k == "hover") {
        out["at"] = readPoint(value, "at");
    } else if (k == "drag") {
        out["from"] = readPoint(value, "from");
        out["to"] = readPoint(value, "to");
        out["button"] = readButton(value);
        out["durationMs"] = readBounded(value, "durationMs", 50, 3000, std::nullopt);
        out["modifiers"] = readModifiers(value);
    } else if (k == "scroll") {
        const std::int64_t delta = readBounded(value, "delta", -1200, 1200, std::nullopt);
        // Zero lies inside the range given to readBounded, so it needs a refusal of its own.
        if (delta == 0)
            refuse("Zero scroll");
        out["at"] = readPoint(value, "at");
        out["delta"] = delta;
    } else if (k == "type_text") {
        if (!validAgentText(member(value, "text")))
            refuse("1 to 512 printable characters");
        out["text"] = value["text"];
    } else if (k == "keypress") {
        out["key"] = readKey(value);
        out["modifiers"] = readModifiers(value);
    } else {
        // Left for key_down and key_up, which take a key and no modifiers. A kind added to kinds()
        // without a branch above would also end up here.
        out["key"] = readKey(value);
    }
    return out;
}

// The four outcomes named first decide the message on their own; code counts only for the
// remaining ones.
std::string agentSafeMessage(std::string_view outcome, std::string_view code) {
    if (outcome == "applied")
        return "Applied; not verified.";
    if (outcome == "cancelled")
        return "Stopped part way, and everything pressed was released.";
    if (outcome == "failed")
        return "The host could not apply this action.";
    if (outcome == "unknown")
        return "The host stopped part way. What was applied is unknown.";
    static const std::vector<std::pair<std::string_view, std::string_view>> kRejections{
        {"INVALID", "The host does not accept this action."},
        {"CONTROL_OFF", "The person has not allowed control."},
        {"LEASE_EXPIRED", "There is no current lease, so input is paused."},
        {"STALE_EPOCH", "The lease changed. Use the current lease."},
        {"DISPLAY_CHANGED", "The display changed. Observe again before acting."},
        {"STALE_OBSERVATION", "The screen changed. Observe again before acting."},
        {"UNSEEN_WINDOW",
         "The keyboard focus left the shared screen. Observe again before typing."},
        {"DEADLINE", "The action arrived after its deadline."},
        {"BUSY", "Another action is still running."},
        {"IDEMPOTENCY_CONFLICT", "That action id was already used for a different action."},
        {"SECRET_ENTRY", "The person is entering a secret, so input is paused."},
    };
    for (const auto& [c, message] : kRejections)
        if (c == code)
            return std::string(message);
    // A code that is not in the table gets the text of the first row, so INVALID has to stay
    // first.
    return std::string(kRejections.front().second);
}

// Builds a complete receipt even for a request that was refused. With a parsed envelope the fields
// come from it; without one, each raw field is checked by itself and replaced by a neutral value
// when it is unusable.
Json agentReceipt(const ReceiptFacts& f) {
    const ActionEnvelope* env = f.envelope;
    // Anything but an object is replaced by an empty one, so the lookups below find nothing and
    // use their fallbacks. The copy lives to the end of the function, and the references that
    // member() returns into it rely on that.
    const Json raw = f.rawEnvelope.is_object() ? f.rawEnvelope : Json::object();
    const auto rawId = [&](const char* name, Json fallback) -> Json {
        const Json& v = member(raw, name);
        return validAgentId(v) ? v : fallback;
    };
    const auto rawCount = [&](const char* name) -> std::int64_t {
        const auto i = integerOf(member(raw, name));
        // A parsed envelope has counts of at least 1, so zero, negative and unreadable raw values
        // are all reported as 1.
        return i ? std::max<std::int64_t>(*i, 1) : 1;
    };
    const auto uuidOr = [](const std::string& id) -> Json {
        return validUuid(Json(id)) ? Json(id) : Json(std::string(kNilUuid));
    };

    Json r = Json::object();
    r["protocol"] = kAgentProtocol;
    r["actionId"] = env ? Json(env->actionId) : rawId("actionId", "invalid");
    r["idempotencyKey"] = env ? Json(env->idempotencyKey) : rawId("idempotencyKey", "invalid");
    // The session, principal and delegator ids are taken from the facts passed in and not from the
    // request, even when the envelope was parsed.
    r["sessionId"] = uuidOr(f.sessionId);
    // Without an envelope the session's own device id is preferred to the one in the raw request,
    // which is used only when the session has no valid one.
    if (env)
        r["deviceId"] = env->deviceId;
    else if (validUuid(Json(f.sessionDeviceId)))
        r["deviceId"] = f.sessionDeviceId;
    else if (validUuid(member(raw, "deviceId")))
        r["deviceId"] = raw["deviceId"];
    else
        r["deviceId"] = kNilUuid;
    r["jobId"] = env ? (env->jobId ? Json(*env->jobId) : Json()) : rawId("jobId", nullptr);
    r["principal"] = uuidOr(f.principalId);
    r["delegator"] = uuidOr(f.delegatorId);
    r["hostBuild"] = kHostBuild;
    r["leaseEpoch"] = env ? env->leaseEpoch : rawCount("leaseEpoch");
    r["policyVersion"] = env ? env->policyVersion : rawCount("policyVersion");
    const Json& rawAction = member(raw, "action");
    // A raw action that is not an object is replaced by null, so the digest is then that of the
    // text null and the field is still present.
    r["argumentDigest"] = receiptArgumentDigest(env                     ? env->action
                                                : rawAction.is_object() ? rawAction
                                                                        : Json(),
                                                f.receiptKey);
    if (env) {
        r["preObservationId"] = env->observation.observationId;
    } else {
        const Json& observation = member(raw, "observation");
        const Json& id = member(observation, "observationId");
        r["preObservationId"] = observation.is_object() && validAgentId(id) ? id : Json("invalid");
    }
    r["postObservationId"] = nullptr;
    r["executionStatus"] = f.outcome;
    r["verificationStatus"] = "not_requested";
    r["acceptedAt"] = agentInstant(f.acceptedAtMs);
    // Filled only for "applied", while nativeErrorCode below is filled only for other outcomes, so
    // a receipt never has both.
    r["appliedAt"] =
        f.outcome == "applied" && f.appliedAtMs ? Json(agentInstant(*f.appliedAtMs)) : Json();
    r["hostMonotonicMs"] = std::max<std::int64_t>(f.monotonicMs, 0);
    r["nativeErrorCode"] =
        f.outcome != "applied" && f.code ? Json(utf16::truncate(*f.code, 128)) : Json();
    // An unknown outcome may have been applied in part, and repeating it could apply it twice. It
    // is therefore never marked retryable, whatever the facts say.
    r["retryable"] = f.retryable && f.outcome != "unknown";
    r["correlationId"] = r["actionId"];
    r["safeMessage"] = utf16::truncate(f.safeMessage, 500);
    return r;
}

// One move for each 16 ms, rounded: 50 ms gives 3 and 3000 ms gives 187.5, rounded up to 188.
// Below 8 ms the quotient rounds to 0, and the minimum of 1 keeps the final move to the end point.
int dragSteps(std::int64_t durationMs) {
    const double steps = std::round(static_cast<double>(durationMs) / 16.0);
    return std::max(1, static_cast<int>(steps));
}

// Turns one parsed action into the ordered input messages that carry it out. It checks the fields
// again and throws when one is missing or out of range, so the caller gets the whole list or none
// of it. Defaults are not filled in here: a click without a button or count is refused.
std::vector<Json> lowerAgentAction(const Json& action) {
    const Json& type = member(action, "type");
    const auto notParsed = [&]() -> AgentProtocolError {
        const auto name = json::string(type);
        return AgentProtocolError("Not a parsed action: " + (name ? *name : type.dump()));
    };
    const Kind* kind = kindNamed(type);
    if (!kind)
        throw notParsed();

    const auto point = [&](const char* name) -> const Json& {
        const Json& p = member(action, name);
        if (!isFraction(member(p, "x")) || !isFraction(member(p, "y")))
            throw notParsed();
        return p;
    };
    // Right is 1 and middle is 2 here, which is the reverse of the numbers in a browser's
    // MouseEvent.
    const auto buttonNumber = [&]() {
        const auto b = json::string(action, "button");
        if (b == "left")
            return 0;
        if (b == "right")
            return 1;
        if (b == "middle")
            return 2;
        throw notParsed();
    };
    const auto pointer = [](const Json& x, const Json& y, const char* phase, int button) {
        return Json{{"type", "input"}, {"action", "pointer"}, {"x", x},
                    {"y", y},          {"phase", phase},      {"button", button}};
    };
    const auto key = [](const std::string& name, bool down) {
        return Json{{"type", "input"}, {"action", "key"}, {"key", name}, {"down", down}};
    };
    const auto keyName = [&]() {
        const Json& k = member(action, "key");
        if (!isHostKey(k))
            throw notParsed();
        return k.get<std::string>();
    };

    std::vector<Json> body;
    bool wrapped = false;
    const std::string_view k = kind->name;
    if (k == "hover") {
        const Json& at = point("at");
        body.push_back(pointer(at["x"], at["y"], "move", 0));
    } else if (k == "click") {
        const Json& at = point("at");
        const int b = buttonNumber();
        const auto count = integerIn(member(action, "count"), 1, 3);
        if (!count)
            throw notParsed();
        // The pointer moves first so that the press lands on the target. A double click makes five
        // messages: move, down, up, down, up.
        body.push_back(pointer(at["x"], at["y"], "move", 0));
        for (std::int64_t i = 0; i < *count; ++i) {
            body.push_back(pointer(at["x"], at["y"], "down", b));
            body.push_back(pointer(at["x"], at["y"], "up", b));
        }
        wrapped = true;
    } else if (k == "drag") {
        const Json& from = point("from");
        const Json& to = point("to");
        const int b = buttonNumber();
        const auto duration = integerIn(member(action, "durationMs"), 50, 3000);
        if (!duration)
            throw notParsed();
        // The duration only sets how many moves there are. The messages carry no times, so spacing
        // them out is left to the caller.
        const int steps = dragSteps(*duration);
        body.push_back(pointer(from["x"], from["y"], "move", 0));
        body.push_back(pointer(from["x"], from["y"], "down", b));
        const double fx = from["x"].get<double>(), fy = from["y"].get<double>();
        const double tx = to["x"].get<double>(), ty = to["y"].get<double>();
        for (int i = 1; i <= steps; ++i) {
            // The last move uses the end point itself, free of rounding, so it matches the release
            // that follows. From x 0 to 0.9 in three steps the moves go to about 0.3 and 0.6 and
            // then to exactly the given 0.9.
            if (i == steps) {
                body.push_back(pointer(to["x"], to["y"], "move", b));
            } else {
                body.push_back(
                    pointer(fx + (tx - fx) * i / steps, fy + (ty - fy) * i / steps, "move", b));
            }
        }
        body.push_back(pointer(to["x"], to["y"], "up", b));
        wrapped = true;
    } else if (k == "scroll") {
        const Json& at = point("at");
        const auto delta = integerIn(member(action, "delta"), -1200, 1200);
        if (!delta || *delta == 0)
            throw notParsed();
        body.push_back(pointer(at["x"], at["y"], "move", 0));
        body.push_back(Json{{"type", "input"}, {"action", "scroll"}, {"delta", *delta}});
    } else if (k == "type_text") {
        if (!validAgentText(member(action, "text")))
            throw notParsed();
        body.push_back(Json{{"type", "input"}, {"action", "text"}, {"text", action["text"]}});
    } else if (k == "keypress") {
        const std::string name = keyName();
        body.push_back(key(name, true));
        body.push_back(key(name, false));
        wrapped = true;
    } else {
        // Again the branch for the remaining kinds: everything but key_down becomes a release.
        body.push_back(key(keyName(), k == "key_down"));
    }
    // Only click, drag and keypress can have modifiers; the other kinds are finished at this
    // point.
    if (!wrapped)
        return body;

    std::vector<std::string> modifiers;
    // A missing list is allowed and means no modifiers, but an unknown name is refused before any
    // output is put together.
    if (action.contains("modifiers")) {
        const Json& list = action["modifiers"];
        if (!list.is_array())
            throw notParsed();
        for (const Json& m : list) {
            const auto name = json::string(m);
            if (name == "ctrl")
                modifiers.push_back("ControlLeft");
            else if (name == "shift")
                modifiers.push_back("ShiftLeft");
            else if (name == "alt")
                modifiers.push_back("AltLeft");
            else if (name == "meta")
                modifiers.push_back("MetaLeft");
            else
                throw notParsed();
        }
    }
    std::vector<Json> out;
    out.reserve(body.size() + 2 * modifiers.size());
    // Modifiers go down before the body and come up after it in reverse order. A keypress with
    // ctrl and shift gives ControlLeft down, ShiftLeft down, key down, key up, ShiftLeft up,
    // ControlLeft up, so nothing stays held.
    for (const std::string& m : modifiers)
        out.push_back(key(m, true));
    out.insert(out.end(), body.begin(), body.end());
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        out.push_back(key(*it, false));
    return out;
}

const char* const kMcpTestMessage =
    "Call the Zorv MCP tool zorv_me and tell me which agent and scopes are connected. Do not "
    "open a support session.";

// This is wording for an AI client and enforces nothing by itself.
const char* const kAiInstructionsPreamble =
    "Help me diagnose this Zorv support issue. Start with read-only checks and summarize your "
    "findings. Ask before making changes and respect the host’s session permissions.";
// This preset and the next one differ in the symptom they describe and in the triage value they
// name, "screen" here and "input" there, so the two parts of each text need to be changed
// together.
const char* const kAiPresetScreen =
    "The shared picture is black or stops updating. Check the attended session with "
    "zorv_session_get and triage set to screen. Explain what the evidence shows and suggest the "
    "next check.";
const char* const kAiPresetInput =
    "The picture is still updating, but the remote mouse or keyboard stopped. Check the attended "
    "session with zorv_session_get and triage set to input. Explain what the evidence shows and "
    "suggest the next check.";

}  // namespace zorv
