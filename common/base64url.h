// Base64 (RFC 4648): the URL- and file-name-safe form without padding, and the plain form.
//
// Decoding is strict: a character outside the alphabet, an impossible length or non-zero
// leftover bits give nothing. The URL-safe form carries no "=" at all; the plain form must be
// padded to a multiple of four characters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text);

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace zorv
