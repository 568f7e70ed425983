// What an administrator types when registering a VPN gateway: a private IPv4 network, a
// WireGuard public key and the gateway's UDP endpoint. Only canonical spellings pass, so the
// server receives exactly what the administrator saw. None of them trims: pass trimmed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv {

// The first and last address of a network, both inclusive, first octet most significant.
struct VpnNetworkRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool operator==(const VpnNetworkRange&) const = default;
};

// A canonical CIDR inside 10/8, 172.16/12 or 192.168/16 without host bits; else none.
std::optional<VpnNetworkRange> parseVpnPrivateNetwork(std::string_view text);
// 32 bytes of standard base64 in canonical form, not all zero, below 2^255 - 19.
bool validVpnPublicKey(std::string_view text);
// "host:port": a dotted IPv4 address or a DNS name, and a port from 1 to 65535 without a
// leading zero. Case is ignored for the test only.
bool validVpnEndpoint(std::string_view text);

// Each range's start is not above the other's end.
inline bool overlaps(const VpnNetworkRange& a, const VpnNetworkRange& b) {
    return a.start <= b.end && b.start <= a.end;
}

}  // namespace zorv
