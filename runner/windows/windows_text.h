// UTF-8 to UTF-16 for Win32 calls.
#pragma once

#include <string>

namespace zorv::runner {

// Invalid UTF-8 becomes U+FFFD rather than failing the call.
std::wstring widen(const std::string& utf8);

}  // namespace zorv::runner
