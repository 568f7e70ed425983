/*
 * Walks UTF-8 one code point at a time to measure, check, convert or cut text. length,
 * isValidUtf8, fromUtf8 and truncate share one loop: decode at pos, use the result, advance by its
 * size, which is at least 1, so the loop ends on any input. Of these only isValidUtf8 reads the
 * valid flag; the others take the replacement as an ordinary one-unit code point, which keeps
 * their counts in agreement. toUtf8 goes the other way, joining surrogate pairs and passing code
 * points to appendUtf8.
 */
#include "common/utf16.h"

#include <cstdint>

namespace zorv::utf16 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t codePoint;  // kReplacement when invalid
    std::size_t size;    // bytes consumed, at least 1
    bool valid;
};

// Decodes the code point at `pos` (pos < text.size()). An invalid sequence consumes its maximal
// invalid subpart: the lead byte and the continuation bytes that could still have been valid.
Decoded decodeAt(std::string_view text, std::size_t pos) {
    // Where char is signed, 0xE2 would read as -30 and pass the ASCII test below; the cast gives 0
    // to 255.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t need;
    char32_t cp;
    std::uint8_t lower = 0x80, upper = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            lower = 0xA0;  // no overlong forms
        if (lead == 0xED)
            upper = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0)
            lower = 0x90;  // no overlong forms
        if (lead == 0xF4)
            upper = 0x8F;  // nothing above U+10FFFF
    } else {
        // Continuation bytes cannot lead, 0xC0 and 0xC1 could only start overlong forms, and no
        // valid sequence starts with 0xF5 or above.
        return {kReplacement, 1, false};
    }

    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= text.size())
            return {kReplacement, i - pos, false};
        const std::uint8_t b = byte(i);
        // Only the second byte has narrowed bounds. ED A0 80, an encoded surrogate, fails at A0
        // with size 1; A0 and 80 then fail on their own, so it gives three replacements.
        const std::uint8_t lo = k == 0 ? lower : 0x80;
        const std::uint8_t hi = k == 0 ? upper : 0xBF;
        // The offending byte is not consumed, since it may start the next character: E2 82 41
        // gives size 2, and the next call reads 41 as A.
        if (b < lo || b > hi)
            return {kReplacement, i - pos, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

std::size_t unitsOf(char32_t cp) {
    return cp > 0xFFFF ? 2 : 1;
}

}  // namespace

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Decoded d = decodeAt(utf8, pos);
        units += unitsOf(d.codePoint);
        pos += d.size;
    }
    return units;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decodeAt(text, pos);
        if (!d.valid)
            return false;
        pos += d.size;
    }
    return true;
}

std::optional<std::string> toUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= text.size())
                return std::nullopt;
            const char16_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // Each half carries ten bits of the offset from 0x10000: D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = U+1F600.
            appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string fromUtf8(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: one unit comes from at least one byte, and a pair from four.
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Decoded d = decodeAt(utf8, pos);
        if (d.codePoint > 0xFFFF) {
            const char32_t v = d.codePoint - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(d.codePoint);
        }
        pos += d.size;
    }
    return out;
}

std::string truncate(std::string_view utf8, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const Decoded d = decodeAt(utf8, pos);
        const std::size_t n = unitsOf(d.codePoint);
        // Stops at the first code point that does not fit, even if a later one would: "a" followed
        // by U+1F600 with maxUnits 2 gives just "a". Invalid bytes before the cut are copied
        // unchanged.
        if (units + n > maxUnits)
            break;
        units += n;
        pos += d.size;
    }
    return std::string(utf8.substr(0, pos));
}

}  // namespace zorv::utf16
