// Text lengths and conversions in UTF-16 code units, the unit in which the system counts text.
//
// Invalid UTF-8 is read the lenient way everywhere except `isValidUtf8`: each maximal invalid
// subpart of a sequence stands for one U+FFFD, so `length(s) == fromUtf8(s).size()` always holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::utf16 {

// The number of UTF-16 code units of `utf8` (a code point above U+FFFF counts two).
std::size_t length(std::string_view utf8);

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool isValidUtf8(std::string_view text);

// Strict: an unpaired surrogate gives nothing.
std::optional<std::string> toUtf8(std::u16string_view text);

// Lenient (for texts handed to Win32): invalid UTF-8 becomes U+FFFD.
std::u16string fromUtf8(std::string_view utf8);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void appendUtf8(std::string& out, char32_t cp);

// The longest prefix of `utf8` that ends on a code-point boundary and has at most `maxUnits`
// UTF-16 code units. A surrogate pair is never split.
std::string truncate(std::string_view utf8, std::size_t maxUnits);

}  // namespace zorv::utf16
