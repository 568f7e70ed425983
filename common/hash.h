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

}  // namespace zorv
