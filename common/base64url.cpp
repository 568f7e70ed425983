/*
 * Turns bytes into Base64 text and back for two alphabets that differ in their last two
 * characters. One encoder and one decoder serve both; the public functions choose the alphabet and
 * settle the padding. The shared decoder knows no padding, so "=" fails there like any other
 * foreign character.
 */
#include "common/base64url.h"

#include <array>

namespace zorv {

namespace {

constexpr char kPlain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::uint8_t* data, std::size_t size, const char* alphabet, bool pad) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8,
    // exact with padding and a little high without.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = size - i;
    if (rest == 1) {
        // Eight bits fill two characters, the last four bits being zero: 0xFF gives 63 and 48,
        // "/w==" in the padded form.
        const std::uint32_t v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad)
            out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad)
            out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, const char* alphabet) {
    std::array<int, 256> table;
    table.fill(-1);
    for (int k = 0; k < 64; ++k)
        table[static_cast<std::uint8_t>(alphabet[k])] = k;

    // A tail has two or three characters; a single one would carry 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = table[static_cast<std::uint8_t>(c)];
        if (v < 0)
            return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Dropping the bits already written leaves just the leftover ones for the check after
            // the loop.
            acc &= (1u << bits) - 1;
        }
    }
    // The bits left after the last whole byte must be zero, so every byte string has one form.
    if (acc != 0)
        return std::nullopt;
    return out;
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
    return encode(bytes.data(), bytes.size(), kUrl, false);
}

std::string base64UrlEncode(std::string_view bytes) {
    return base64UrlEncode(asBytes(bytes));
}

std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text) {
    return decode(text, kUrl);
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes.data(), bytes.size(), kPlain, true);
}

std::string base64Encode(std::string_view bytes) {
    return base64Encode(asBytes(bytes));
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    // At most two "=" are stripped, so a third stays and is refused by the decoder. "QQ==" becomes
    // "QQ", which gives the one byte 0x41.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    return decode(text.substr(0, text.size() - padding), kPlain);
}

}  // namespace zorv
