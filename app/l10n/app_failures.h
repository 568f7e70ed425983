// The failures the app raises itself, worded in English where they are raised (thrown, kept as a
// last error), with their Arabic twins. errorText reads this table after the server's messages
// and before its generic fallback, which stays for server texts with none.
#pragma once

#include <string_view>

#include "app/l10n/text_pair.h"

namespace zorv {

// The pair whose English text is exactly `english`, or null.
const TextPair* appFailure(std::string_view english);

}  // namespace zorv
