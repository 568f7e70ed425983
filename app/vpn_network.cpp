/*
 * Checks the text forms of VPN settings: a private IPv4 network in CIDR notation, a base64 public
 * key and a host:port endpoint. Each check first matches the whole text against a pattern, then
 * tests what the pattern cannot bound, such as number ranges. Bad input yields an empty optional
 * or false, and an accepted network comes back as its first and last address.
 */
#include "app/vpn_network.h"

#include <QRegularExpression>
#include <QString>

#include <array>
#include <string>

#include "common/base64url.h"

namespace zorv {

namespace {

// Compiled once. QRegularExpression's \d is Unicode-wide, so the patterns spell [0-9].
const QRegularExpression& cidrPattern() {
    static const QRegularExpression re(
        QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})/([0-9]{1,2})$"));
    return re;
}
const QRegularExpression& publicKeyPattern() {
    // 32 bytes encode to 43 characters and one padding sign.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9+/]{43}=$"));
    return re;
}
const QRegularExpression& endpointPattern() {
    // The host group excludes colons, so an IPv6 literal fails. The port cannot start with zero,
    // but 99999 still matches here.
    static const QRegularExpression re(QStringLiteral("^([^:]+):([1-9][0-9]{0,4})$"));
    return re;
}
const QRegularExpression& hostLabelPattern() {
    static const QRegularExpression re(
        QStringLiteral("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$"));
    return re;
}
const QRegularExpression& dottedDigitsPattern() {
    static const QRegularExpression re(QStringLiteral("^[0-9.]+$"));
    return re;
}

// The whole text matched; "$" alone would also take a text that ends in a line feed.
QRegularExpressionMatch fullMatch(const QRegularExpression& re, const QString& text) {
    return re.match(text, 0, QRegularExpression::NormalMatch,
                    QRegularExpression::AnchorAtOffsetMatchOption);
}
bool matchesWhole(const QRegularExpression& re, const QString& text) {
    const auto m = fullMatch(re, text);
    return m.hasMatch() && m.capturedLength(0) == text.size();
}

bool canonicalByte(const QString& part) {
    // "0" passes while "01" fails, so each value has one spelling.
    if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part[0] == u'0'))
        return false;
    for (const QChar c : part)
        if (c < u'0' || c > u'9')
            return false;
    return part.toInt() <= 255;
}

}  // namespace

std::optional<VpnNetworkRange> parseVpnPrivateNetwork(std::string_view text) {
    const QString input = QString::fromUtf8(text.data(), qsizetype(text.size()));
    const auto m = fullMatch(cidrPattern(), input);
    if (!m.hasMatch() || m.capturedLength(0) != input.size())
        return std::nullopt;
    std::array<int, 4> octets{};
    for (int i = 0; i < 4; ++i)
        octets[i] = m.captured(i + 1).toInt();
    const int prefix = m.captured(5).toInt();
    for (const int o : octets)
        if (o > 255)
            return std::nullopt;
    if (prefix > 32)
        return std::nullopt;
    const QString canonical = QStringLiteral("%1.%2.%3.%4/%5")
                                  .arg(octets[0])
                                  .arg(octets[1])
                                  .arg(octets[2])
                                  .arg(octets[3])
                                  .arg(prefix);
    if (canonical != input)
        return std::nullopt;
    const bool privateBlock = (octets[0] == 10 && prefix >= 8) ||
                              (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31 &&
                               prefix >= 12) ||
                              (octets[0] == 192 && octets[1] == 168 && prefix >= 16);
    if (!privateBlock)
        return std::nullopt;
    const std::uint64_t size = std::uint64_t(1) << (32 - prefix);
    const std::uint64_t address = ((std::uint64_t(octets[0]) * 256 + octets[1]) * 256 +
                                   octets[2]) * 256 + octets[3];
    if (address % size != 0)
        return std::nullopt;
    return VpnNetworkRange{std::uint32_t(address), std::uint32_t(address + size - 1)};
}

bool validVpnPublicKey(std::string_view text) {
    const QString input = QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (!matchesWhole(publicKeyPattern(), input))
        return false;
    const auto bytes = base64Decode(text);
    // The 43 characters carry 258 bits for a 256-bit key, so the last one has two spare bits.
    // Comparing the re-encoded text refuses spellings that differ only there.
    if (!bytes || bytes->size() != 32 || base64Encode(*bytes) != text)
        return false;
    bool allZero = true;
    for (const auto b : *bytes)
        allZero = allZero && b == 0;
    if (allZero)
        return false;
    // Little-endian, below 2^255 - 19 = 0x7FFF...FFED: the most significant byte decides first.
    for (int i = 31; i >= 0; --i) {
        const std::uint8_t limit = i == 31 ? 0x7F : i == 0 ? 0xED : 0xFF;
        if ((*bytes)[i] < limit)
            return true;
        if ((*bytes)[i] > limit)
            return false;
    }
    // Reached only when every byte equals its limit, that is, the value is the bound itself, which
    // is excluded.
    return false;
}

bool validVpnEndpoint(std::string_view text) {
    // Lower-casing lets the lower-case label pattern accept capitals; the caller's text stays
    // unchanged.
    const QString input = QString::fromUtf8(text.data(), qsizetype(text.size())).toLower();
    const auto m = fullMatch(endpointPattern(), input);
    if (!m.hasMatch() || m.capturedLength(0) != input.size())
        return false;
    if (m.captured(2).toInt() > 65535)
        return false;
    const QString host = m.captured(1);
    // A host of only digits and dots must be a full IPv4 address; otherwise "1.2.3" would pass as
    // three valid labels.
    if (matchesWhole(dottedDigitsPattern(), host)) {
        const QStringList parts = host.split(u'.');
        if (parts.size() != 4)
            return false;
        for (const QString& part : parts)
            if (!canonicalByte(part))
                return false;
        return true;
    }
    if (host.size() > 253)
        return false;
    // Splitting "a..b" or "a." leaves an empty label, which the pattern refuses, so a trailing dot
    // is not accepted.
    for (const QString& label : host.split(u'.'))
        if (!matchesWhole(hostLabelPattern(), label))
            return false;
    return true;
}

}  // namespace zorv
