/*
 * Writes a JSON value as one canonical text, so that the order in which keys were inserted has no
 * effect on the bytes. A recursive writer appends to a single string, sorting the members of each
 * object and keeping the order of arrays. Keys and text values go through the same escaping, which
 * also checks their UTF-8. A value with no canonical form raises std::invalid_argument, and the
 * caller gets no partial text.
 */
#include "common/host_payload.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/utf16.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

void appendUnitEscape(std::string& out, unsigned unit) {
    out += "\\u";
    // Takes four bits at a time from the top, so leading zeros are kept: 0xD83D gives the digits
    // d83d, in lower case.
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(unit >> shift) & 0xF];
}

// A JSON string that escapes only what must be escaped. A surrogate code unit written in the
// three-byte form (as an unpaired one reaches UTF-8) is escaped as "\u" and four digits.
void appendString(std::string& out, const std::string& text) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    // Control characters without a short form get two hex digits after 00: 0x1F
                    // ends in 001f. 0x7F is not below 0x20 and is copied as it is.
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // The lead byte sets the length; a stray continuation byte gives 0. Testing the length
        // against n first keeps the reads of p[i + 1] and p[i + 2] below inside the text.
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > n)
            throw std::invalid_argument("The payload holds text that is not UTF-8.");
        // Must come before the UTF-8 check, since surrogates have no place in valid UTF-8. ED A0
        // BD gives 0xD000 | 0x20 << 6 | 0x3D = 0xD83D.
        if (len == 3 && c == 0xED && p[i + 1] >= 0xA0 && p[i + 1] <= 0xBF &&
            (p[i + 2] & 0xC0) == 0x80) {
            appendUnitEscape(out, 0xD000u | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu));
            i += 3;
            continue;
        }
        const std::string_view piece(text.data() + i, len);
        if (!utf16::isValidUtf8(piece))
            throw std::invalid_argument("The payload holds text that is not UTF-8.");
        out.append(piece);
        i += len;
    }
    out += '"';
}

void write(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : value) {
                if (!first)
                    out += ',';
                first = false;
                write(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            // Each key is converted once, ahead of the sort, and the pointers spare a copy of the
            // values. They stay valid because the object is not changed meanwhile.
            std::vector<std::pair<std::u16string, const Json::object_t::value_type*>> entries;
            for (const auto& entry : value.get_ref<const Json::object_t&>())
                entries.emplace_back(utf16::fromUtf8(entry.first), &entry);
            // By UTF-16 code units: U+1F600 (a surrogate pair from D83D) sorts before U+FF01.
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            out += '{';
            bool first = true;
            for (const auto& [units, entry] : entries) {
                if (!first)
                    out += ',';
                first = false;
                // The UTF-16 form serves just for sorting; the text gets the key's own UTF-8.
                appendString(out, entry->first);
                out += ':';
                write(out, entry->second);
            }
            out += '}';
            return;
        }
        case Json::value_t::string:
            appendString(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        // Printed from its own type, so a number above the int64 range keeps its digits instead of
        // turning negative.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        default:
            // Floats end up here even when whole: 1.0 is refused, while the integer 1 is written.
            throw std::invalid_argument("A payload holds only integers, texts, flags and lists.");
    }
}

}  // namespace

std::string canonicalHostPayload(const nlohmann::ordered_json& value) {
    std::string out;
    write(out, value);
    return out;
}

}  // namespace zorv
