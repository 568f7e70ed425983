// The workspace VPN model that the workspace owns and keeps in step with its scope: discovery of
// the gateways (and, for administrators, the devices that may be approved), the one lease
// attempt of this device, and the administrator requests of the VPN dialog.
//
// Superseded work is recognised, not cancelled: a discovery by the scope revision and its own
// generation, an attempt by the live test below, an administrator request by the revision the
// screen passes. Every wait is followed by that test.
#pragma once

#include <QObject>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/async.h"
#include "app/vpn_platform.h"

namespace zorv {

class Api;
class ClockTimer;

enum class VpnPhase { idle, preparing, waiting, connected, stopping, ended, failed };
enum class VpnIssue { enrollment, access, authenticator, connection, expired, revoked, cleanup };
enum class VpnDiscoveryIssue { serverUnavailable, signInRequired, accessDenied };

const char* vpnPhaseName(VpnPhase phase);
const char* vpnIssueName(VpnIssue issue);
const char* vpnDiscoveryIssueName(VpnDiscoveryIssue issue);

// Who and where the VPN model serves; compared as a whole.
struct VpnScope {
    std::string userId;
    bool admin = false;                              // role "owner" or "admin"
    std::optional<std::string> headerWorkspaceId;    // what the client sends; none at home
    std::string server;
    std::string workspaceId;

    bool operator==(const VpnScope&) const = default;
};

// One gateway of the discovery reply.
struct VpnGateway {
    std::string id;
    std::string name;
    std::string endpoint;
    std::string tunnelCidr;
    std::vector<std::string> routes;
    // None: the server does not report eligibility.
    std::optional<std::set<std::string>> approvedDeviceIds;

    // Throws std::invalid_argument when a required field is missing or of another kind.
    static VpnGateway fromJson(const nlohmann::ordered_json& row);
};

struct VpnEligibleDevice {
    std::string id;
    std::string name;
};

class VpnAccess : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    // Returns the device enrolment secret for a scope, or none.
    using EnrollmentLoader = std::function<QCoro::Task<std::optional<std::string>>(VpnScope scope)>;
    // True when the user passed the authenticator step-up.
    using ConfirmAuthenticator = std::function<QCoro::Task<bool>()>;
    using GatewayRef = std::shared_ptr<const VpnGateway>;

    static constexpr std::int64_t kRefreshAgeMs = 30'000;
    static constexpr std::int64_t kCheckEveryMs = 6'000;
    static constexpr std::int64_t kConnectLimitMs = 75'000;
    static constexpr std::int64_t kWaitingLimitMs = 40'000;
    static constexpr std::int64_t kLongestLeaseMs = 15 * 60'000;
    static constexpr std::int64_t kLeaseDeleteWaitMs = 3'000;
    static constexpr char kNoLongerAvailable[] = "VPN access is no longer available.";
    static constexpr char kInvalidLease[] = "Invalid VPN lease.";

    VpnAccess(Api& api, EnrollmentLoader loadEnrollment,
              std::shared_ptr<VpnPlatform> platform = systemVpnPlatform(),
              QObject* parent = nullptr);
    ~VpnAccess() override;
    VpnAccess(const VpnAccess&) = delete;
    VpnAccess& operator=(const VpnAccess&) = delete;

    // Same scope and device: nothing at all. Another scope: stop the attempt, forget everything
    // of the old scope, announce and discover. Same scope, another device: an attempt for the
    // old device ends as revoked; announce.
    void synchronize(std::optional<VpnScope> scope, std::optional<std::string> deviceId);
    // Discovers; failures end up in the fields, never in the result.
    QCoro::Task<void> refresh();
    // Discovers unless one runs or the last began at most 30 s ago.
    void refreshIfDue();
    // Starts a lease attempt on `gateway` (an entry of `gateways()`), when `canStart` and the
    // device is approved for it; completes when the start routine returned.
    QCoro::Task<void> connect(GatewayRef gateway, ConfirmAuthenticator confirmAuthenticator);
    // Stops the attempt without an issue; completes when its cleanup finished, at once when
    // there is none.
    QCoro::Task<void> disconnect();
    // An administrator request prepared at `revision`; refused locally (403) when the scope
    // moved on, VPN access is off, this model is disposed or the user does not manage the VPN.
    QCoro::Task<Json> manage(std::int64_t revision, std::string method, std::string path,
                             std::optional<Json> body = std::nullopt);
    // The authenticator step-up: POST "/api/vpn/step-up" {"code"}.
    QCoro::Task<Json> verify(std::int64_t revision, std::string code);
    void dispose();

    // ---- readable state ----
    const std::optional<VpnScope>& scope() const { return _scope; }
    const std::optional<std::string>& deviceId() const { return _deviceId; }
    std::int64_t revision() const { return _revision; }
    std::int64_t generation() const { return _generation; }
    bool disposed() const { return _disposed; }
    VpnPhase phase() const { return _phase; }
    std::optional<VpnIssue> issue() const { return _issue; }
    bool enabled() const { return _enabled; }
    bool installed() const { return _installed; }
    bool loading() const { return _loading; }
    bool failed() const { return _failed; }
    std::optional<VpnDiscoveryIssue> discoveryIssue() const { return _discoveryIssue; }
    const std::vector<GatewayRef>& gateways() const { return _gateways; }
    const std::optional<std::vector<VpnEligibleDevice>>& eligibleDevices() const {
        return _eligibleDevices;
    }

    bool canManage() const;
    bool canOpen() const;
    bool canStart() const;
    bool approvedFor(const VpnGateway& gateway) const;
    // Of the current attempt only.
    std::optional<std::string> gatewayId() const;
    // The lease expiry as the server gave it (milliseconds since the epoch), for display.
    std::optional<std::int64_t> expiresAt() const;
    // An attempt (of any revision) still holds this model until its cleanup ends.
    bool attemptRunning() const { return bool(_attempt); }

Q_SIGNALS:
    // After every listed change, once the fields are set.
    void changed();

private:
    struct Attempt;
    using AttemptRef = std::shared_ptr<Attempt>;

    void _notify();
    bool _live(const AttemptRef& attempt) const;
    AttemptRef _currentAttempt() const;
    QCoro::Task<void> _discover();
    QCoro::Task<void> _start(AttemptRef attempt, ConfirmAuthenticator confirm);
    void _event(const AttemptRef& attempt, VpnHelperState state);
    void _scheduleCheck(const AttemptRef& attempt);
    QCoro::Task<void> _check(AttemptRef attempt);
    void _startLimit(const AttemptRef& attempt, std::int64_t ms);
    // Memoised per attempt; the first stop's issue wins.
    QCoro::Task<void> _stop(AttemptRef attempt, std::optional<VpnIssue> issue = std::nullopt);
    void _stopLater(const AttemptRef& attempt, std::optional<VpnIssue> issue);
    QCoro::Task<void> _finish(AttemptRef attempt, std::optional<VpnIssue> issue);
    QCoro::Task<void> _revoke(AttemptRef attempt);
    QCoro::Task<Json> _request(std::int64_t revision, std::string method, std::string path,
                               std::optional<Json> body);

    Api& _api;
    std::shared_ptr<VpnPlatform> _platform;
    EnrollmentLoader _loadEnrollment;
    std::optional<VpnScope> _scope;
    std::optional<std::string> _deviceId;
    AttemptRef _attempt;
    std::int64_t _revision = 0;
    std::int64_t _generation = 0;
    std::optional<std::int64_t> _lastRefresh;  // monotonic ms
    bool _disposed = false;
    bool _enabled = false;
    bool _installed = false;
    bool _loading = false;
    bool _failed = false;
    std::optional<VpnDiscoveryIssue> _discoveryIssue;
    std::vector<GatewayRef> _gateways;
    std::optional<std::vector<VpnEligibleDevice>> _eligibleDevices;
    VpnPhase _phase = VpnPhase::idle;
    std::optional<VpnIssue> _issue;
    async::Guard _guard;
};

}  // namespace zorv
