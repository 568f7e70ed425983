#include "caller.h"

#include "fields.h"

namespace zorv::devserver {

namespace {

// What each role may do when its member row names no permissions of its own.
std::set<std::string> rolePermissions(const std::string& role) {
    if (role == "owner" || role == "admin")
        return {"team.read",    "team.invite",   "audit.read",
                "audit.export", "identity.read", "sessions.manage"};
    if (role == "technician")
        return {"team.read", "sessions.manage"};
    return {};
}

}  // namespace

std::string homeWorkspace(State& state, const std::string& accountId) {
    if (Json* account = state.account(accountId)) {
        if (const auto home = textField(*account, "home");
            home && state.membership(*home, accountId))
            return *home;
    }
    for (const Json& ws : state.table("workspaces")) {
        const auto id = textField(ws, "id");
        if (id && state.membership(*id, accountId))
            return *id;
    }
    return {};
}

bool resolveCaller(State& state, const Request& request, Caller* caller, Response* failure) {
    Json* account = state.accountForToken(request.bearer.toStdString());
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
    caller->account = account;
    caller->accountId = textField(*account, "id").value_or("");
    const QByteArray header = request.header("x-zorv-workspace");
    caller->workspaceId =
        header.isEmpty() ? homeWorkspace(state, caller->accountId) : header.toStdString();
    Json* member = state.membership(caller->workspaceId, caller->accountId);
    caller->workspace = member ? state.workspace(caller->workspaceId) : nullptr;
    if (!member || !caller->workspace) {
        *failure = errorResponse(403, "You are not a member of this workspace.", "not_member");
        return false;
    }
    caller->role = textField(*member, "role").value_or("viewer");
    if (const Json* listed = field(*member, "permissions"); listed && listed->is_array()) {
        for (const Json& p : *listed)
            if (p.is_string())
                caller->permissions.insert(p.get<std::string>());
    } else {
        caller->permissions = rolePermissions(caller->role);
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
