/*
 * Computes and checks one-time codes, built up from SHA-1. `verify` asks `code` for three
 * neighbouring steps, `code` turns seconds into a counter for `hotp`, and `hotp` cuts decimal
 * digits out of an `hmacSha1` result. The base32 functions stand apart and convert between text
 * and raw bytes; the key parameters take raw bytes, so a base32 secret has to be decoded first. No
 * state is kept between calls.
 */
#include "common/totp.h"

#include <cstring>

namespace zorv::totp {

namespace {

// `n` must be 1 to 31, since a shift by 32 is undefined; the callers here use 1, 5 and 30.
std::uint32_t rotl(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

void block(std::uint32_t h[5], const std::uint8_t* chunk) {
    std::uint32_t w[80];
    // Words are put together from single bytes, high byte first, so the result does not depend on
    // the machine's byte order.
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t(chunk[4 * i]) << 24 | std::uint32_t(chunk[4 * i + 1]) << 16 |
               std::uint32_t(chunk[4 * i + 2]) << 8 | std::uint32_t(chunk[4 * i + 3]);
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    // Added to the old state rather than replacing it, which chains this chunk to those before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view bytes) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string data(bytes);
    const std::uint64_t bits = std::uint64_t(bytes.size()) * 8;
    data.push_back(char(0x80));
    // Leaves 8 bytes of the last chunk for the length. 3 input bytes grow to 4 with the marker, 56
    // with zeros and 64 in the end; 56 input bytes no longer fit and take two chunks, 128 bytes.
    while (data.size() % 64 != 56)
        data.push_back('\0');
    for (int i = 7; i >= 0; --i)
        data.push_back(char((bits >> (8 * i)) & 0xff));
    for (std::size_t at = 0; at < data.size(); at += 64)
        block(h, reinterpret_cast<const std::uint8_t*>(data.data() + at));
    std::array<std::uint8_t, 20> out{};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = std::uint8_t(h[i] >> (24 - 8 * j));
    return out;
}

std::array<std::uint8_t, 20> hmacSha1(std::string_view key, std::string_view message) {
    std::string k(key);
    // A key of exactly 64 bytes is used as it is; a longer one shrinks to its 20-byte digest, and
    // the resize below fills up with zeros so that the loop can read 64 bytes.
    if (k.size() > 64) {
        const auto digest = sha1(k);
        k.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    k.resize(64, '\0');
    std::string inner(64, '\0'), outer(64, '\0');
    for (int i = 0; i < 64; ++i) {
        inner[i] = char(k[i] ^ 0x36);
        outer[i] = char(k[i] ^ 0x5c);
    }
    inner.append(message);
    const auto innerDigest = sha1(inner);
    outer.append(reinterpret_cast<const char*>(innerDigest.data()), innerDigest.size());
    return sha1(outer);
}

std::optional<std::string> base32Decode(std::string_view text) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char raw : text) {
        if (raw == '=' || raw == ' ')
            continue;
        const char c = (raw >= 'a' && raw <= 'z') ? char(raw - 'a' + 'A') : raw;
        const char* at = std::strchr(kAlphabet, c);
        // strchr also finds the terminating zero of the alphabet, so a zero character in the text
        // has to be refused separately.
        if (!at || c == '\0')
            return std::nullopt;
        // Old bits may run off the top, as only the low `bits` bits still count. "MY" gives 12 and
        // 24, together 408 in 10 bits; 408 >> 2 is 102, the byte "f", and the 2 bits left at the
        // end are dropped.
        buffer = (buffer << 5) | std::uint32_t(at - kAlphabet);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((buffer >> bits) & 0xff));
        }
    }
    return out;
}

std::string base32Encode(std::string_view bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | std::uint8_t(c);
        bits += 8;
        // Up to 4 bits wait from the byte before, so 12 can be present and give two characters.
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kAlphabet[(buffer >> bits) & 31]);
        }
    }
    // The rest is filled with zero bits on the right: "f" leaves 3 bits after "M", which become
    // 24, "Y".
    if (bits > 0)
        out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

std::string hotp(std::string_view key, std::uint64_t counter, int digits) {
    std::string message(8, '\0');
    for (int i = 7; i >= 0; --i) {
        message[i] = char(counter & 0xff);
        counter >>= 8;
    }
    const auto mac = hmacSha1(key, message);
    // At most 15, so the four bytes read below end at index 18 of 20. The 0x7f mask keeps the
    // value within 31 bits.
    const int offset = mac[19] & 0x0f;
    std::uint64_t value = (std::uint64_t(mac[offset] & 0x7f) << 24) |
                          (std::uint64_t(mac[offset + 1]) << 16) |
                          (std::uint64_t(mac[offset + 2]) << 8) | std::uint64_t(mac[offset + 3]);
    std::uint64_t modulus = 1;
    for (int i = 0; i < digits; ++i)
        modulus *= 10;
    std::string out = std::to_string(value % modulus);
    // A remainder of 42 with 6 digits becomes "000042".
    if (int(out.size()) < digits)
        out.insert(0, std::size_t(digits) - out.size(), '0');
    return out;
}

std::string code(std::string_view key, std::int64_t unixSeconds, int digits) {
    // Second 59 is in step 1 and second 60 in step 2. Times before 0 count as step 0, which
    // `verify` reaches when it goes back 30 seconds from a time below 30.
    const std::uint64_t step = unixSeconds < 0 ? 0 : std::uint64_t(unixSeconds / kStepSeconds);
    return hotp(key, step, digits);
}

bool verify(std::string_view key, std::string_view typed, std::int64_t unixSeconds, int digits) {
    // Must come before the loop, which indexes `typed` by the length of the expected code.
    if (typed.size() != std::size_t(digits))
        return false;
    bool match = false;
    // At second 95 this tries seconds 65, 95 and 125, which are steps 2, 3 and 4.
    for (const std::int64_t drift : {-kStepSeconds, std::int64_t(0), kStepSeconds}) {
        const std::string expected = code(key, unixSeconds + drift, digits);
        unsigned char diff = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            diff |= static_cast<unsigned char>(expected[i] ^ typed[i]);
        // A match does not end the loop; the three codes are computed either way.
        match = match || diff == 0;
    }
    return match;
}

}  // namespace zorv::totp
