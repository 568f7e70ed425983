#include "app/vpn_access.h"

#include <utility>

namespace zorv {

VpnAccess::VpnAccess(Api& api, EnrollmentLoader loadEnrollment)
    : _api(api), _loadEnrollment(std::move(loadEnrollment)) {}

void VpnAccess::synchronize(std::optional<VpnScope> scope, std::optional<std::string> deviceId) {
    if (_disposed)
        return;
    if (scope == _scope && deviceId == _deviceId)
        return;
    if (scope != _scope) {
        _scope = std::move(scope);
        ++_scopeRevision;
    }
    _deviceId = std::move(deviceId);
    announce();
}

void VpnAccess::refreshIfDue() {}

QCoro::Task<void> VpnAccess::disconnect() {
    co_return;
}

void VpnAccess::dispose() {
    _disposed = true;
    onChanged = {};
}

void VpnAccess::announce() {
    if (onChanged)
        onChanged();
}

}  // namespace zorv
