// Comparing secrets (codes, tokens, state values) in a time that does not depend on where they
// first differ, so timing tells a guesser nothing.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorv {

inline bool sameSecret(std::string_view sent, std::string_view kept) {
    if (sent.size() != kept.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < kept.size(); ++i)
        diff |= static_cast<unsigned char>(sent[i] ^ kept[i]);
    return diff == 0;
}

}  // namespace zorv
