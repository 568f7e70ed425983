// FNV-1a, 64-bit.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zorv {

inline constexpr std::uint64_t kFnv1a64Offset = 14695981039346656037ull;
inline constexpr std::uint64_t kFnv1a64Prime = 1099511628211ull;

constexpr std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = kFnv1a64Offset;
    for (const std::uint8_t b : bytes) {
        hash ^= b;
        hash *= kFnv1a64Prime;
    }
    return hash;
}

constexpr std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t hash = kFnv1a64Offset;
    for (const char c : text) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= kFnv1a64Prime;
    }
    return hash;
}

// Over the bytes of UTF-16 code units in memory order, the low byte of each unit first, as
// Windows keeps its texts: the form a display's identity is hashed in.
constexpr std::uint64_t fnv1a64(std::u16string_view units) {
    std::uint64_t hash = kFnv1a64Offset;
    for (const char16_t unit : units) {
        hash ^= static_cast<std::uint8_t>(unit & 0xFF);
        hash *= kFnv1a64Prime;
        hash ^= static_cast<std::uint8_t>(unit >> 8);
        hash *= kFnv1a64Prime;
    }
    return hash;
}

}  // namespace zorv
