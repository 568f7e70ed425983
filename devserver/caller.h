// Who is asking: the account behind the bearer token and the workspace the request is for
// ("X-Zorv-Workspace", else the account's home workspace), with the member's role and
// permissions there.
#pragma once

#include "http.h"
#include "state.h"

#include <set>
#include <string>

namespace zorv::devserver {

struct Caller {
    Json* account = nullptr;
    Json* workspace = nullptr;
    std::string accountId;
    std::string workspaceId;
    std::string role;
    std::set<std::string> permissions;

    bool administrator() const { return role == "owner" || role == "admin"; }
    bool may(const std::string& permission) const {
        return administrator() || permissions.count(permission) > 0;
    }
};

// The member row is not switched off ("active": 0 or false).
bool memberActive(const Json& member);

// Whether the workspace's two-step rule covers a member of this role: its stored policy's
// "mfaRequired" ("all", or "admins" for the owner and administrators), else the row's own
// boolean "mfaRequired".
bool mfaRequiredFor(const Json& workspace, const std::string& role);
// Whether anytime access needs two-step sign-in of whoever turns it on or uses it: the stored
// policy's "mfaForUnattended" is true.
bool mfaRequiredForUnattended(const Json& workspace);

// The first workspace that lists the account as an active member; empty when none.
std::string homeWorkspace(State& state, const std::string& accountId);

// Fills `caller`, or sets `failure` (401 without a valid token, 403 for a workspace the account
// is not a member of) and returns false.
bool resolveCaller(State& state, const Request& request, Caller* caller, Response* failure);

// The user object the API shows for the caller in its workspace.
Json userView(const Caller& caller);

}  // namespace zorv::devserver
