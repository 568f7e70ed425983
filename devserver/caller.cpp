/*
 * Establishes who sent a request and what they may do in a workspace. resolveCaller works in a
 * fixed order: bearer token to account, limits of that token, workspace, membership, then role and
 * permissions; the first step that fails writes the response and ends the call. memberActive
 * serves both resolveCaller and homeWorkspace, so a workspace where the member is switched off is
 * not picked by default. The resulting Caller holds pointers obtained from State beside its own
 * strings, and userView needs one that was filled successfully.
 */
#include "caller.h"

#include "fields.h"

#include <QCryptographicHash>
#include <QDateTime>

namespace zorv::devserver {

namespace {

// What each role may do when its member row names no permissions of its own.
std::set<std::string> rolePermissions(const std::string& role) {
    // Caller::may lets owners and administrators through whatever this set holds, so changing
    // their list alters `permissions` but not what may() answers. A role not named here, such as
    // "viewer", gets nothing.
    if (role == "owner" || role == "admin")
        return {"team.read",    "team.invite",   "audit.read",
                "audit.export", "identity.read", "sessions.manage"};
    if (role == "technician")
        return {"team.read", "sessions.manage"};
    return {};
}

// The reads each personal access token scope opens; a token opens nothing else.
struct ScopedRoute {
    const char* scope;
    const char* route;
};
constexpr ScopedRoute kScopedRoutes[] = {
    {"devices:read", "/api/devices"},
    {"sessions:read", "/api/sessions"},
    {"team:read", "/api/team"},
    {"audit:read", "/api/audit"},
};

// A personal access token ("zorv_pat_..."): its row when it is known and not expired, with its
// "lastUsed" moved to now.
Json* accessTokenRow(State& state, const std::string& bearer) {
    // The table is searched by the token's SHA-256 digest in lower-case hex, 64 characters, so
    // rows need not hold the token itself.
    const std::string digest =
        QCryptographicHash::hash(QByteArray::fromStdString(bearer), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (Json& row : state.table("apiTokens"))
        if (sameSecret(digest, textField(row, "digest").value_or("")) &&
            intField(row, "expires").value_or(0) > now) {
            // Written before the scope is tested, so a request refused for its scope also counts
            // as a use.
            row["lastUsed"] = now;
            return &row;
        }
    return nullptr;
}

bool scopeAllows(const Json& token, const Request& request) {
    if (request.method != "GET")
        return false;
    const Json* scopes = field(token, "scopes");
    // The pattern must match whole: "devices:read" opens "/api/devices" but no route below it.
    // Scopes that are missing or not an array open nothing.
    for (const ScopedRoute& scoped : kScopedRoutes)
        if (request.route == QLatin1String(scoped.route) && scopes && scopes->is_array() &&
            std::find(scopes->begin(), scopes->end(), Json(scoped.scope)) != scopes->end())
            return true;
    return false;
}

}  // namespace

bool mfaRequiredFor(const Json& workspace, const std::string& role) {
    // A text rule in the policy is final, even when it is neither "all" nor "admins". With
    // "admins", a technician gets false although the workspace's own boolean may be true; that
    // boolean is read only when the policy has no such text.
    if (const Json* policy = field(workspace, "policy"); policy && policy->is_object())
        if (const auto rule = textField(*policy, "mfaRequired"))
            return *rule == "all" || (*rule == "admins" && (role == "owner" || role == "admin"));
    const Json* required = field(workspace, "mfaRequired");
    return required && required->is_boolean() && required->get<bool>();
}

bool mfaRequiredForUnattended(const Json& workspace) {
    const Json* policy = field(workspace, "policy");
    const Json* rule = policy && policy->is_object() ? field(*policy, "mfaForUnattended") : nullptr;
    return rule && rule->is_boolean() && rule->get<bool>();
}

bool memberActive(const Json& member) {
    const Json* active = field(member, "active");
    // Absent means active, so older or minimal rows need no flag. A value that is neither boolean
    // nor number, such as "yes", counts as switched off.
    return !active || (active->is_boolean() && active->get<bool>()) ||
           (active->is_number() && *active != 0);
}

std::string homeWorkspace(State& state, const std::string& accountId) {
    if (Json* account = state.account(accountId)) {
        // The account's chosen home wins only while the membership there is active; otherwise the
        // table's order decides.
        if (const auto home = textField(*account, "home"); home) {
            const Json* member = state.membership(*home, accountId);
            if (member && memberActive(*member))
                return *home;
        }
    }
    for (const Json& ws : state.table("workspaces")) {
        const auto id = textField(ws, "id");
        const Json* member = id ? state.membership(*id, accountId) : nullptr;
        if (member && memberActive(*member))
            return *id;
    }
    return {};
}

bool resolveCaller(State& state, const Request& request, Caller* caller, Response* failure) {
    Json* account = state.accountForToken(request.bearer.toStdString());
    if (!account && request.bearer.startsWith(QStringLiteral("zorv_pat_"))) {
        // A personal access token reads what its scopes name, as its account, and only that.
        if (Json* token = accessTokenRow(state, request.bearer.toStdString())) {
            if (!scopeAllows(*token, request)) {
                *failure = errorResponse(403, "This token cannot do that.", "insufficient_scope");
                return false;
            }
            // A token whose account no longer exists leaves `account` null and ends in the 401
            // below.
            account = state.account(textField(*token, "account").value_or(""));
        }
    }
    if (!account) {
        *failure = errorResponse(401, "Sign in again.", "unauthorized");
        return false;
    }
    // An enrolment token opens the two-step routes only, until the enrolment trades it in.
    const Json* row = state.lookupToken(request.bearer.toStdString());
    if (row && textField(*row, "purpose") == "enrollment" &&
        !request.path.startsWith(QStringLiteral("/api/auth/mfa"))) {
        *failure = errorResponse(401, "Sign in again.", "unauthorized");
        return false;
    }
    // Filling starts before membership is checked, so `caller` may be half set when the result is
    // false.
    caller->account = account;
    caller->accountId = textField(*account, "id").value_or("");
    const QByteArray header = request.header("x-zorv-workspace");
    // The header only names a workspace; the membership lookup below decides whether it may be
    // used. An empty header counts as none.
    caller->workspaceId =
        header.isEmpty() ? homeWorkspace(state, caller->accountId) : header.toStdString();
    Json* member = state.membership(caller->workspaceId, caller->accountId);
    caller->workspace = member ? state.workspace(caller->workspaceId) : nullptr;
    // A member who was switched off is no longer one.
    if (member && caller->workspace && !memberActive(*member)) {
        *failure = errorResponse(403, "Ask a workspace administrator to restore your access.",
                                 "workspace_membership_inactive");
        return false;
    }
    // An unknown workspace and one the account does not belong to get the same answer.
    if (!member || !caller->workspace) {
        *failure = errorResponse(403, "You are not a member of this workspace.", "not_member");
        return false;
    }
    caller->role = textField(*member, "role").value_or("viewer");
    // A list on the member row replaces the role's defaults instead of adding to them: a
    // technician with ["audit.read"] loses "sessions.manage", and an empty list grants nothing.
    if (const Json* listed = field(*member, "permissions"); listed && listed->is_array()) {
        for (const Json& p : *listed)
            if (p.is_string())
                caller->permissions.insert(p.get<std::string>());
    } else {
        caller->permissions = rolePermissions(caller->role);
    }
    // Custom roles given to the member add their permissions.
    for (const Json& assignment : state.table("roleAssignments")) {
        if (textField(assignment, "org") != caller->workspaceId ||
            textField(assignment, "user_id") != caller->accountId)
            continue;
        const auto roleId = textField(assignment, "role_id");
        // `roleId` must be present, or an assignment and a role that both lack an id would compare
        // equal. The role must also belong to this workspace, so an assignment cannot bring in
        // permissions from another one.
        for (const Json& role : state.table("customRoles"))
            if (roleId && textField(role, "id") == roleId &&
                textField(role, "org") == caller->workspaceId)
                if (const Json* keys = field(role, "permissions"); keys && keys->is_array())
                    for (const Json& key : *keys)
                        if (key.is_string())
                            caller->permissions.insert(key.get<std::string>());
    }
    return true;
}

Json userView(const Caller& caller) {
    const Json& account = *caller.account;
    Json user = Json::object();
    user["id"] = caller.accountId;
    user["name"] = textField(account, "name").value_or("");
    user["email"] = textField(account, "email").value_or("");
    user["role"] = caller.role;
    // The organisation a session row's "org" is compared with.
    user["org"] = caller.workspaceId;
    // The API's own form: 1 once onboarding is done, 0 while it is due.
    const Json* done = field(account, "onboarding_complete");
    user["onboarding_complete"] =
        done && ((done->is_boolean() && done->get<bool>()) || (done->is_number() && *done != 0))
            ? 1
            : 0;
    return user;
}

}  // namespace zorv::devserver
