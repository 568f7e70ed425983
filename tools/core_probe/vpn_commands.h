// The probe's VPN commands: the model's readable state, discovery, connect and disconnect,
// administrator requests, and the three validators (which need no server).
#pragma once

#include <QCoroTask>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv {
class VpnAccess;
class Workspace;
}  // namespace zorv

namespace probe {

// True for the commands that run without a server.
bool vpnOffline(const std::string& name);
// Runs a validator command; `arg` is its text.
nlohmann::ordered_json runVpnOffline(const std::string& name, const std::string& arg);

// None when `name` is no VPN command; else its result.
QCoro::Task<std::optional<nlohmann::ordered_json>> runVpn(zorv::Workspace& w, std::string name,
                                                          std::vector<std::string>& args,
                                                          std::size_t& i);

// The readable state: never a key, a token or the enrolment secret.
nlohmann::ordered_json vpnState(const zorv::VpnAccess& vpn);
// The --watch line of one change.
nlohmann::ordered_json vpnEvent(const zorv::VpnAccess& vpn);

}  // namespace probe
