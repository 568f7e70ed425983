// UTF-8 and UTF-16 for Win32 calls.
#pragma once

#include <optional>
#include <string>

namespace zorv::runner {

// Invalid UTF-8 becomes U+FFFD rather than failing the call.
std::wstring widen(const std::string& utf8);

// Strict: invalid UTF-16 (an unpaired surrogate) gives nothing.
std::optional<std::string> narrow(const std::wstring& utf16);

// The entry's argument rule: null gives "", at most the first 32767 units are converted, and
// invalid UTF-16 or an empty result gives "".
std::string utf8FromUtf16(const wchar_t* text);

}  // namespace zorv::runner
