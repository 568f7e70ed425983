// The signed-in user's workspace: the profile ("/api/me"), the workspace list, invitations,
// onboarding, two-step status and the rows the app lists (devices, sessions, members, events,
// recent connections). Rows of the tables "devices", "sessions", "events" and "connections"
// belong to the workspace named by their "org".
#include "caller.h"
#include "fields.h"
#include "routes.h"
#include "server.h"
#include "with_caller.h"

namespace zorv::devserver {

namespace {

// Returns copies, so a handler may change the rows for its reply without touching the table. A row
// without "org" matches no workspace.
Json rowsOf(State& state, const std::string& table, const std::string& workspaceId) {
    Json rows = Json::array();
    for (const Json& row : state.table(table)) {
        if (textField(row, "org") == workspaceId)
            rows.push_back(row);
    }
    return rows;
}

// Points to the row in the table itself, so changes through it are stored. A row of another
// workspace gives null, which callers answer with the same 404 as an unknown id. The pointer must
// not be used after rows are added or removed.
Json* rowIn(State& state, const std::string& table, const std::string& id,
            const std::string& workspaceId) {
    for (Json& row : state.table(table)) {
        if (textField(row, "id") == id && textField(row, "org") == workspaceId)
            return &row;
    }
    return nullptr;
}

// Copies only the id and name, so the rest of the row, such as "members" and the feature flags,
// does not reach the client.
Json workspaceView(const Json& workspace) {
    Json view = Json::object();
    view["id"] = textField(workspace, "id").value_or("");
    view["name"] = textField(workspace, "name").value_or("");
    return view;
}

Json profile(const Caller& caller) {
    Json body = Json::object();
    body["user"] = userView(caller);
    body["workspace"] = workspaceView(*caller.workspace);
    // Starts as an array so that a caller without permissions gets [] and not null.
    Json permissions = Json::array();
    for (const std::string& p : caller.permissions)
        permissions.push_back(p);
    body["permissions"] = std::move(permissions);
    return body;
}

Response forbidden() {
    return errorResponse(403, "You do not have permission to do that.", "forbidden");
}

}  // namespace

// Registers the workspace routes. The handlers hold the state by reference, so it must outlive the
// router, and withCaller() supplies the caller each of them works with.
void addWorkspaceRoutes(Router& router, ServerContext& context) {
    State& state = context.state;

    router.add("GET", "/api/me", withCaller(context, [](Request&, Caller& caller) {
                   return jsonResponse(200, profile(caller));
               }));

    router.add("GET", "/api/workspaces", withCaller(context, [&state](Request&, Caller& caller) {
                   Json list = Json::array();
                   for (const Json& ws : state.table("workspaces")) {
                       const auto id = textField(ws, "id");
                       // The list comes from all workspaces, and membership decides which ones the
                       // caller sees. A row without an id is skipped, since membership is looked
                       // up by it.
                       Json* member = id ? state.membership(*id, caller.accountId) : nullptr;
                       if (!member)
                           continue;
                       Json view = workspaceView(ws);
                       // A membership without a role is shown as "viewer", the same default the
                       // team list uses.
                       view["role"] = textField(*member, "role").value_or("viewer");
                       list.push_back(std::move(view));
                   }
                   return jsonResponse(200, Json{{"workspaces", std::move(list)}});
               }));

    // Invitations live in the table "invites": {"code", "workspace", "role"}.
    router.add("POST", "/api/workspaces/join",
               withCaller(context, [&state](Request& request, Caller& caller) {
                   const auto code = textField(request.body, "code");
                   // An empty code is turned away before the search, so it can never match an
                   // invitation whose code is empty.
                   if (!code || code->empty())
                       return errorResponse(
                           400, "This code has expired or was issued to a different email.",
                           "workspace_invite_invalid");
                   for (const Json& invite : state.table("invites")) {
                       if (textField(invite, "code") != *code)
                           continue;
                       const std::string wsId = textField(invite, "workspace").value_or("");
                       Json* ws = state.workspace(wsId);
                       // An invitation to a workspace that does not exist leaves the loop and ends
                       // in the 404 below, like an unknown code.
                       if (!ws)
                           break;
                       // A member whose access was taken away gets it back only from an
                       // administrator, not from an old invitation.
                       if (Json* existing = state.membership(wsId, caller.accountId)) {
                           const Json* active = field(*existing, "active");
                           if (active && active->is_boolean() && !active->get<bool>())
                               return errorResponse(
                                   403, "Ask a workspace administrator to restore your access.",
                                   "workspace_membership_inactive");
                       }
                       // Someone who is already a member is not added twice and keeps the present
                       // role, whatever the invitation says; the answer is still 200 with the
                       // workspace.
                       if (!state.membership(wsId, caller.accountId)) {
                           Json member = Json::object();
                           member["account"] = caller.accountId;
                           // An invitation without a role makes a technician, unlike the lists,
                           // which show a missing role as viewer.
                           member["role"] = textField(invite, "role").value_or("technician");
                           (*ws)["members"].push_back(std::move(member));
                       }
                       return jsonResponse(200, Json{{"workspace", workspaceView(*ws)}});
                   }
                   return errorResponse(
                       404, "This code has expired or was issued to a different email.",
                       "workspace_invite_invalid");
               }));

    router.add("PATCH", "/api/onboarding",
               withCaller(context, [](Request& request, Caller& caller) {
                   // A missing or empty name leaves the stored one as it is, so onboarding can be
                   // finished without changing anything.
                   if (const auto name = textField(request.body, "name"); name && !name->empty())
                       (*caller.account)["name"] = *name;
                   // Only the owner may rename the workspace. For others the field is ignored
                   // without an error, and their onboarding still completes.
                   if (caller.role == "owner") {
                       if (const auto ws = textField(request.body, "workspace"); ws && !ws->empty())
                           (*caller.workspace)["name"] = *ws;
                   }
                   (*caller.account)["onboarding_complete"] = true;
                   // Built after the writes above, so the reply carries the new workspace name.
                   Json body = Json::object();
                   body["user"] = userView(caller);
                   body["workspace"] = workspaceView(*caller.workspace);
                   return jsonResponse(200, std::move(body));
               }));

    // Two-step status: the workspace's "mfaRequired" and "mfaGraceEndsAt", the account's
    // "mfaEnabled".
    router.add("GET", "/api/auth/mfa", withCaller(context, [](Request&, Caller& caller) {
                   Json body = Json::object();
                   // Depends on the role as well as the workspace, so two members of one workspace
                   // may get different answers.
                   body["required"] = mfaRequiredFor(*caller.workspace, caller.role);
                   const Json* enabled = field(*caller.account, "mfaEnabled");
                   // Only a stored boolean true counts as enabled; a missing value or one of
                   // another type gives false.
                   body["enabled"] = enabled && enabled->is_boolean() && enabled->get<bool>();
                   // Passed on as stored, and left out of the reply when the workspace has none.
                   if (const Json* grace = field(*caller.workspace, "mfaGraceEndsAt"))
                       body["graceEndsAt"] = *grace;
                   return jsonResponse(200, std::move(body));
               }));

    router.add("GET", "/api/devices", withCaller(context, [&state](Request&, Caller& caller) {
                   // These are copies, so the "can_wake" worked out below goes into the reply and
                   // not into the table.
                   Json devices = rowsOf(state, "devices", caller.workspaceId);
                   // A device with a known wake address may be woken (through an online relay).
                   for (Json& row : devices) {
                       const Json* flag = field(row, "can_wake");
                       // Either a true flag or a "mac" text is enough. A row with "can_wake":
                       // false and a "mac" is therefore reported as true, and a row with neither
                       // as false.
                       const bool known = (flag && flag->is_boolean() && flag->get<bool>()) ||
                                          textField(row, "mac").has_value();
                       row["can_wake"] = known;
                   }
                   return jsonResponse(200, Json{{"devices", std::move(devices)}});
               }));

    // Name and descriptive fields only; identity and ownership stay the server's.
    router.add("PATCH", "/api/devices/:id",
               withCaller(context, [&state](Request& request, Caller& caller) {
                   Json* device = rowIn(state, "devices", request.param("id"), caller.workspaceId);
                   if (!device)
                       return errorResponse(404, "Device not found.", "not_found");
                   // The loop below goes through keys and values, which only an object has; an
                   // array or a plain value is refused here.
                   if (!request.body.is_object())
                       return errorResponse(400, "Send the fields to change.", "invalid_request");
                   // Owners may change their own devices, administrators any device of the
                   // workspace.
                   const bool own = textField(*device, "owner") == caller.accountId;
                   if (!own && !caller.administrator())
                       return forbidden();
                   for (const auto& [key, value] : request.body.items()) {
                       // Skipped without an error, so a client may send a whole row back. The
                       // lookups above rely on "id" and "org", and the permission test on "owner";
                       // changing them would move the device or hand it to someone else.
                       if (key == "id" || key == "org" || key == "owner")
                           continue;
                       // The app names the group "group" and the favourite as a flag; rows keep
                       // "group_name" and 1 or 0.
                       if (key == "group")
                           (*device)["group_name"] = value;
                       else if (key == "favorite" && value.is_boolean())
                           (*device)["favorite"] = value.get<bool>() ? 1 : 0;
                       else
                           (*device)[key] = value;
                   }
                   // Returns the row as stored, so the client sees "group_name" and the numeric
                   // "favorite", not the names it sent.
                   return jsonResponse(200, Json{{"device", *device}});
               }));

    // Unlinking removes the row; only its owner or an administrator may.
    router.add("DELETE", "/api/devices/:id",
               withCaller(context, [&state](Request& request, Caller& caller) {
                   // The live table, not a copy: rowsOf() would not do here, because the row has
                   // to go from the table itself.
                   Json& devices = state.table("devices");
                   // Walks with an iterator, because erase() needs one and rowIn() gives only a
                   // pointer.
                   for (auto it = devices.begin(); it != devices.end(); ++it) {
                       if (textField(*it, "id") != request.param("id") ||
                           textField(*it, "org") != caller.workspaceId)
                           continue;
                       if (textField(*it, "owner") != caller.accountId && !caller.administrator())
                           return forbidden();
                       // Erasing invalidates the loop's iterator, so the handler has to return
                       // right after it.
                       devices.erase(it);
                       return jsonResponse(200, Json{{"ok", true}});
                   }
                   return errorResponse(404, "Device not found.", "not_found");
               }));

    // Forgets the device's startup service: it no longer shows online before sign-in.
    router.add("DELETE", "/api/devices/:id/startup-presence",
               withCaller(context, [&state](Request& request, Caller& caller) {
                   Json* device = rowIn(state, "devices", request.param("id"), caller.workspaceId);
                   if (!device)
                       return errorResponse(404, "Device not found.", "not_found");
                   // Only the owner passes here; being an administrator is not enough, unlike when
                   // changing or unlinking a device.
                   if (textField(*device, "owner") != caller.accountId)
                       return forbidden();
                   (*device)["startup_configured"] = false;
                   (*device)["startup_online"] = false;
                   return jsonResponse(200, Json{{"ok", true}});
               }));

    router.add("POST", "/api/sessions/:id/end",
               withCaller(context, [&state](Request& request, Caller& caller) {
                   Json* session =
                       rowIn(state, "sessions", request.param("id"), caller.workspaceId);
                   if (!session)
                       return errorResponse(404, "Session not found.", "not_found");
                   // The account that controls the session may end it; anyone else needs the
                   // "sessions.manage" permission. Ending a session that has already ended gives
                   // the same result.
                   const bool own = textField(*session, "controller") == caller.accountId;
                   if (!own && !caller.may("sessions.manage"))
                       return forbidden();
                   (*session)["status"] = "ended";
                   return jsonResponse(200, Json{{"session", *session}});
               }));

    router.add("GET", "/api/recent-connections",
               withCaller(context, [&state](Request&, Caller& caller) {
                   Json rows = Json::array();
                   for (const Json& row : state.table("connections")) {
                       const auto account = textField(row, "account");
                       // A row without an "account" is shown to everyone in its workspace; a row
                       // with one only to that account. Of three rows for accounts A, B and none,
                       // A gets the first and the last.
                       if (textField(row, "org") == caller.workspaceId &&
                           (!account || *account == caller.accountId))
                           rows.push_back(row);
                   }
                   return jsonResponse(200, Json{{"connections", std::move(rows)}});
               }));

    router.add("GET", "/api/team", withCaller(context, [&state](Request&, Caller& caller) {
                   // The list holds names and email addresses of other people, so membership alone
                   // does not open it.
                   if (!caller.may("team.read"))
                       return forbidden();
                   Json rows = Json::array();
                   for (const Json& member : (*caller.workspace)["members"]) {
                       const std::string id = textField(member, "account").value_or("");
                       // May be null when a member's account row is gone. The member is still
                       // listed, with an empty name and email, so the list matches the workspace's
                       // members.
                       const Json* account = state.account(id);
                       Json row = Json::object();
                       row["id"] = id;
                       row["name"] = account ? textField(*account, "name").value_or("") : "";
                       row["email"] = account ? textField(*account, "email").value_or("") : "";
                       row["role"] = textField(member, "role").value_or("viewer");
                       const Json* mfa = account ? field(*account, "mfaEnabled") : nullptr;
                       // False for a missing account, a missing field or a value that is not a
                       // boolean, so the client always gets true or false.
                       row["mfa"] = mfa && mfa->is_boolean() && mfa->get<bool>();
                       const Json* linked = field(member, "linked");
                       row["linked"] = linked && linked->is_boolean() && linked->get<bool>();
                       const Json* active = field(member, "active");
                       row["active"] = active && active->is_number() ? *active : Json(1);
                       rows.push_back(std::move(row));
                   }
                   return jsonResponse(200, Json{{"members", std::move(rows)}});
               }));
}

}  // namespace zorv::devserver
