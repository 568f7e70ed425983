/*
 * Names the audit event that a request stands for, and stores events as rows of the "events"
 * table. A fixed list pairs method and route pattern with an event key; the one route whose
 * meaning depends on the request body is decided before the list is searched. The two public
 * functions do not call each other: the key from auditEventFor has to be tested for nullptr before
 * it is given to recordAuditEvent, which takes a string and stores any key it receives.
 */
#include "audit.h"

#include "state.h"

#include <QDateTime>

#include <cstring>

namespace zorv::devserver {

namespace {

// `route` is compared as plain text with the router's pattern, parameter names included. If a
// route's ":id" is renamed in the router but not here, its requests go unrecorded without an
// error. The members point to string literals, so a returned event key stays valid for the whole
// run.
struct AuditedRoute {
    const char* method;
    const char* route;
    const char* event;
};

// The administrative writes (what an owner or administrator changes about the workspace, its
// members and its security, and a member's own tokens, two-step and data requests), with the
// event key the pages label. Everyday work (this computer's enrolment, notes, support
// requests) is not among them.
constexpr AuditedRoute kAudited[] = {
    {"POST", "/api/team/invite", "team.invited"},
    {"DELETE", "/api/team/invites/:id", "team.invite_revoked"},
    {"PATCH", "/api/enterprise/members/:member", "team.access_updated"},
    {"POST", "/api/enterprise/roles", "team.role_created"},
    {"PUT", "/api/enterprise/roles/:id", "team.role_updated"},
    {"DELETE", "/api/enterprise/roles/:id", "team.role_deleted"},
    {"PUT", "/api/enterprise/members/:member/roles/:role", "team.role_assigned"},
    {"DELETE", "/api/enterprise/members/:member/roles/:role", "team.role_unassigned"},
    {"POST", "/api/enterprise/members/:member/mfa-reset", "team.authenticator_reset"},
    {"POST", "/api/enterprise/ownership/transfer", "team.ownership_transferred"},
    {"PUT", "/api/enterprise/policy", "workspace.policy_updated"},
    {"PUT", "/api/enterprise/retention", "workspace.retention_updated"},
    {"DELETE", "/api/abuse/blocks/:id", "abuse.block_removed"},
    {"PUT", "/api/enterprise/saml", "identity.saml_updated"},
    {"DELETE", "/api/enterprise/saml", "identity.saml_removed"},
    {"PUT", "/api/enterprise/group-mappings/:id", "identity.group_mapping_updated"},
    {"DELETE", "/api/enterprise/group-mappings/:id", "identity.group_mapping_removed"},
    {"PUT", "/api/enterprise/directory-settings", "identity.directory_settings_updated"},
    {"PUT", "/api/enterprise/identity", "identity.policy_updated"},
    {"POST", "/api/enterprise/provisioning/rotate", "identity.provisioning_rotated"},
    {"POST", "/api/enterprise/provisioning/revoke", "identity.provisioning_revoked"},
    {"POST", "/api/privacy/erasure/members/:member", "privacy.account_erasure_scheduled"},
    {"POST", "/api/privacy/erasure/account", "privacy.account_erasure_scheduled"},
    {"POST", "/api/privacy/erasure/workspace", "privacy.workspace_erasure_scheduled"},
    {"DELETE", "/api/privacy/erasure/:id", "privacy.erasure_cancelled"},
    {"GET", "/api/privacy/export/workspace", "privacy.workspace_exported"},
    {"GET", "/api/privacy/export/account", "privacy.account_exported"},
    {"GET", "/api/audit/export", "audit.exported"},
    {"POST", "/api/tokens", "account.api_token_created"},
    {"DELETE", "/api/tokens/:id", "account.api_token_deleted"},
    {"POST", "/api/auth/mfa/enroll", "account.authenticator_enabled"},
    {"POST", "/api/auth/mfa/disable", "account.authenticator_disabled"},
    {"DELETE", "/api/devices/:id", "device.removed"},
    {"PUT", "/api/unattended/:device/grants/:user", "host.grant_updated"},
    {"DELETE", "/api/unattended/:device/grants/:user", "host.grant_revoked"},
    {"POST", "/api/vpn/gateways", "vpn.gateway_created"},
    {"DELETE", "/api/vpn/gateways/:id", "vpn.gateway_removed"},
    {"PUT", "/api/vpn/gateways/:id/devices/:device", "vpn.device_approved"},
    {"DELETE", "/api/vpn/gateways/:id/devices/:device", "vpn.device_revoked"},
};

}  // namespace

const char* auditEventFor(const QByteArray& method, const QString& route, const Json& body) {
    // Offering a computer for anytime access, or taking it back, is one route.
    if (method == "PUT" && route == u"/api/unattended/:device") {
        // The contains test has to come first: reading a missing key of a const Json with [] is
        // undefined. The pointer leads into `body`, so nothing is copied.
        const Json* enabled = body.is_object() && body.contains("enabled") ? &body["enabled"] : nullptr;
        // Without a boolean the direction of the change is unknown, so no event is named; 1 or
        // "true" does not count.
        if (!enabled || !enabled->is_boolean())
            return nullptr;
        return enabled->get<bool>() ? "host.unattended_enabled" : "host.unattended_disabled";
    }
    // Both parts must match, because one pattern can serve several methods: PUT on
    // "/api/enterprise/roles/:id" is an update, DELETE a deletion. The reverse is not unique, as
    // two routes share "privacy.account_erasure_scheduled", so a key does not always tell which
    // route was called.
    for (const AuditedRoute& audited : kAudited)
        if (method == audited.method && route == QLatin1String(audited.route))
            return audited.event;
    return nullptr;
}

void recordAuditEvent(State& state, const std::string& workspaceId, const std::string& actorId,
                      const std::string& event, const std::string& target) {
    Json row = Json::object();
    row["id"] = state.newId("event");
    row["org"] = workspaceId;
    row["event"] = event;
    row["actor"] = actorId;
    // Milliseconds since the Unix epoch, taken when the row is written.
    row["created"] = QDateTime::currentMSecsSinceEpoch();
    if (!target.empty())
        row["target"] = target;
    Json& events = state.table("events");
    // Inserting at the front keeps the table newest first without sorting. It shifts the existing
    // rows, so pointers or iterators into "events" taken before this call must not be used after
    // it.
    events.insert(events.begin(), std::move(row));
}

}  // namespace zorv::devserver
