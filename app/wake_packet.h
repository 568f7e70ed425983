// Wake-on-LAN pieces that need no network: the canonical MAC address, the magic packet and the
// choice of this computer's adapter from the rows "getmac" prints.
#pragma once

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::wake {

// Six lower-case hexadecimal pairs joined by ":"; never all zero or all ones.
std::optional<std::string> normalizeMac(std::string_view text);

// Six 0xFF bytes, then the six address bytes sixteen times (102 bytes); none for an invalid
// address.
std::optional<QByteArray> magicPacket(std::string_view mac);

inline constexpr int kMagicPacketSize = 102;

// One adapter as "getmac /v" describes it.
struct AdapterRow {
    std::string adapter;  // the adapter's description
    bool connected = false;
    std::string mac;  // as printed
};

// Every run of four quoted, comma-separated fields in "getmac /fo csv /nh /v" output.
std::vector<AdapterRow> adaptersFromGetmac(std::string_view output);
// The preferred adapter's canonical address: virtual, tunnel and similar adapters are skipped;
// connected and wired first, then connected, then wired, then the first one left.
std::optional<std::string> chooseAdapter(const std::vector<AdapterRow>& rows);
std::optional<std::string> macFromGetmac(std::string_view output);

}  // namespace zorv::wake
