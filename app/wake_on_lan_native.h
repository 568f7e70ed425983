// Wake-on-LAN on the network: sending the magic packet as UDP broadcasts, and reading this
// computer's own adapter address (the system tool "getmac" on Windows; the adapters the
// kernel lists elsewhere).
#pragma once

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/wake_packet.h"

namespace zorv::wake {

// Where wake packets go. The defaults are the product's; tests point it at loopback.
struct WakeTarget {
    std::string address = "255.255.255.255";
    std::vector<std::uint16_t> ports{9, 7};
};

inline constexpr int kSendRounds = 3;
inline constexpr std::int64_t kRoundPauseMs = 100;

// A socket could not be opened or set up.
class WakeSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// False without sending for an invalid address; otherwise sends the packet to every port of
// the target in each of three rounds, pausing 100 ms after each round, and is true when at
// least one datagram went out whole. Socket failures throw WakeSocketError.
QCoro::Task<bool> sendMagicPacket(std::string mac, WakeTarget target = {});
// The same with every socket failure turned into false.
QCoro::Task<bool> sendWakePacket(std::string mac, WakeTarget target = {});

// Finds this computer's preferred adapter address; never fails (none instead).
class AdapterLookup {
public:
    virtual ~AdapterLookup() = default;
    virtual QCoro::Task<std::optional<std::string>> localMacAddress() = 0;
};

// The platform's lookup: "getmac /fo csv /nh /v" on Windows, /sys/class/net on Linux.
std::shared_ptr<AdapterLookup> systemAdapterLookup();
QCoro::Task<std::optional<std::string>> localMacAddress();

// The adapters under a sysfs "class/net" folder, described the way "getmac" would describe
// them, so one chooser serves both systems: adapters without a hardware device are virtual.
std::vector<AdapterRow> sysfsAdapters(const QString& classNet = QStringLiteral("/sys/class/net"));

}  // namespace zorv::wake
