// The failures the app raises itself, worded in English where they are raised (thrown, kept as a
// last error), with their Arabic twins. errorText reads this table after the server's messages
// and before its generic fallback, which stays for server texts with none.
#pragma once

#include <optional>
#include <string_view>

#include "app/l10n/text_pair.h"

namespace zorv {

// The pair whose English text is exactly `english`, or null.
const TextPair* appFailure(std::string_view english);

// A failure built at run time: fixed words around one varying part, "%1" in the pair's texts.
struct BuiltFailure {
    const TextPair* text;
    std::string_view part;  // what stands for "%1" in `message`
};
// The pair whose English text, with a non-empty part for its "%1", is `message`; or none.
std::optional<BuiltFailure> builtAppFailure(std::string_view message);

}  // namespace zorv
