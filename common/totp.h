// Time-based one-time codes (RFC 6238 over HOTP, RFC 4226): HMAC-SHA1, 30 s steps, the base32
// secrets authenticator apps take. One implementation for the development server, the tests
// and zorv-proto, so they cannot drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::totp {

constexpr std::int64_t kStepSeconds = 30;
constexpr int kDigits = 6;

// SHA-1 of the bytes, and HMAC-SHA1 (RFC 2104) with the key.
std::array<std::uint8_t, 20> sha1(std::string_view bytes);
std::array<std::uint8_t, 20> hmacSha1(std::string_view key, std::string_view message);

// RFC 4648 base32, upper or lower case, "=" padding and spaces ignored; none for any other
// character.
std::optional<std::string> base32Decode(std::string_view text);
// Upper case, without padding.
std::string base32Encode(std::string_view bytes);

// The HOTP value of the counter, as `digits` decimal digits with leading zeros.
std::string hotp(std::string_view key, std::uint64_t counter, int digits = kDigits);
// The code of the step holding `unixSeconds`.
std::string code(std::string_view key, std::int64_t unixSeconds, int digits = kDigits);
// True when `typed` is the code of the current step or of one step either side (clock drift),
// compared in constant time.
bool verify(std::string_view key, std::string_view typed, std::int64_t unixSeconds,
            int digits = kDigits);

}  // namespace zorv::totp
