// The workspace VPN model that the workspace owns and keeps in step with its scope. This holds
// what the workspace relies on: the scope it is given, a bounded-cost disconnect and disposal;
// gateways and connection attempts come with the VPN screens.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zorv {

class Api;

// Who and where the VPN model serves; compared as a whole.
struct VpnScope {
    std::string userId;
    bool administrator = false;
    std::optional<std::string> workspaceHeader;  // none in the home workspace
    std::string server;
    std::string workspaceId;

    bool operator==(const VpnScope&) const = default;
};

enum class VpnPhase { idle, preparing, waiting, connected, stopping, ended, failed };

class VpnAccess {
public:
    // Returns the device enrolment secret for a scope, or none.
    using EnrollmentLoader = std::function<QCoro::Task<std::optional<std::string>>(VpnScope scope)>;

    VpnAccess(Api& api, EnrollmentLoader loadEnrollment);
    VpnAccess(const VpnAccess&) = delete;
    VpnAccess& operator=(const VpnAccess&) = delete;

    // Same scope and device: nothing. Another scope: forget everything of the old one and
    // announce. Same scope, another device: announce.
    void synchronize(std::optional<VpnScope> scope, std::optional<std::string> deviceId);
    void refreshIfDue();
    // Completes when the current connection attempt has stopped; at once when there is none.
    QCoro::Task<void> disconnect();
    void dispose();

    const std::optional<VpnScope>& scope() const { return _scope; }
    const std::optional<std::string>& deviceId() const { return _deviceId; }
    std::int64_t scopeRevision() const { return _scopeRevision; }
    bool disposed() const { return _disposed; }
    // The user manages the workspace VPN (owner or administrator of the bound workspace); the
    // gateway discovery that also opens the dialog to others comes with the VPN screens.
    bool canOpen() const { return _scope && _scope->administrator; }
    bool manages() const { return _scope && _scope->administrator; }
    VpnPhase phase() const { return _phase; }

    // Called after each change the model announces.
    std::function<void()> onChanged;

private:
    void announce();

    Api& _api;
    EnrollmentLoader _loadEnrollment;
    std::optional<VpnScope> _scope;
    std::optional<std::string> _deviceId;
    std::int64_t _scopeRevision = 0;
    bool _disposed = false;
    VpnPhase _phase = VpnPhase::idle;
};

}  // namespace zorv
