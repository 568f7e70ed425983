// Workspace administration. The policy and the retention settings live in the workspace row
// ("policy", "retention" with "limits" and "backupRetentionDays"); blocks, custom roles, role
// assignments and erasure requests in the tables "blocks", "customRoles", "roleAssignments" and
// "erasures", each row naming its workspace in "org". Writes that change security or data need
// a recent sign-in: a token whose sign-in finished more than 10 minutes ago is refused.
#include "admin_support.h"
#include "routes.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QUrlQuery>

#include <algorithm>

namespace zorv::devserver {

namespace {

using namespace shared;

// The one list of permissions a custom role may newly receive. roleFields checks against it
// through grantable, and the permissions route hands it to the app, so what is offered and what is
// accepted stay the same. Removing a key here does not strip it from roles that already carry it.
const char* const kGrantable[] = {"audit.read",    "audit.export",   "team.read",
                                  "team.invite",   "team.manage",    "identity.read",
                                  "devices.manage", "sessions.manage"};

// Compares by content, since a std::string meets each C string in the list. The match is exact and
// case counts: "audit.read" passes, "Audit.Read" does not.
bool grantable(const std::string& key) {
    return std::any_of(std::begin(kGrantable), std::end(kGrantable),
                       [&key](const char* k) { return key == k; });
}

// Builds the full policy in two layers: defaults first, then each stored key over them. Callers
// can therefore index "mfaRequired" or "mfaGraceDays" without testing for them, even on a
// workspace that has never saved a policy. The result is a separate value; changing it does not
// change the workspace row.
Json policyOf(const Json& workspace) {
    Json policy = Json::object();
    policy["mfaRequired"] = "off";
    policy["mfaGraceDays"] = 7;
    policy["mfaForUnattended"] = true;
    policy["attendedJoin"] = "anyone";
    policy["mfaAvailable"] = true;
    // A "policy" that is missing or not an object is passed over, which leaves the defaults alone.
    if (const Json* stored = field(workspace, "policy"); stored && stored->is_object())
        for (const auto& [key, value] : stored->items())
            policy[key] = value;
    return policy;
}

// Layers the stored settings over the defaults as policyOf does. The merge is shallow: a stored
// "limits" object replaces the three default ranges as a whole, it is not merged range by range.
Json retentionOf(const Json& workspace) {
    Json retention = Json::object();
    retention["auditDays"] = 365;
    retention["sessionDays"] = 90;
    retention["supportDays"] = 90;
    retention["legalHold"] = false;
    // The allowed days per kind, both ends included. The retention PUT reads its bounds from here,
    // and the app receives them with the settings.
    retention["limits"] = Json{{"audit", {{"min", 30}, {"max", 365}}},
                               {"session", {{"min", 7}, {"max", 365}}},
                               {"support", {{"min", 7}, {"max", 365}}}};
    retention["backupRetentionDays"] = 14;
    if (const Json* stored = field(workspace, "retention"); stored && stored->is_object())
        for (const auto& [key, value] : stored->items())
            retention[key] = value;
    return retention;
}

// The retention object as the API shows it (the backup period is the erasure list's).
Json retentionView(const Json& retention) {
    // Works on a copy, so the caller's object keeps "backupRetentionDays" and can still be stored
    // whole after the view is made.
    Json view = retention;
    view.erase("backupRetentionDays");
    return view;
}

// Finds the member's row inside the workspace and returns a pointer into it, so a write through
// the pointer changes the workspace itself. The pointer holds only until the member list gains or
// loses a row. Null means the account is not on the team or there is no usable list.
Json* memberRow(Json& workspace, const std::string& accountId) {
    // The contains test comes first because operator[] on a non-const object would add an empty
    // "members" entry to a workspace that has none.
    Json* members = workspace.contains("members") ? &workspace["members"] : nullptr;
    if (!members || !members->is_array())
        return nullptr;
    for (Json& m : *members)
        if (textField(m, "account") == accountId)
            return &m;
    return nullptr;
}

// Joins two tables: each role gets "members", the number of assignment rows that name its id. A
// role with one assignment made by hand and one from a directory group shows 2. The count is
// computed on each call and put into a local value, so the stored role rows never hold a "members"
// field that could go stale.
Json rolesView(State& state, const std::string& workspaceId) {
    Json roles = rowsIn(state, "customRoles", workspaceId);
    const Json assignments = rowsIn(state, "roleAssignments", workspaceId);
    for (Json& role : roles) {
        const auto id = textField(role, "id");
        role["members"] = std::count_if(assignments.begin(), assignments.end(), [&](const Json& a) {
            return textField(a, "role_id") == id;
        });
    }
    return roles;
}

// "name" and "permissions" of a role body; an error text when they do not make a role.
std::string roleFields(const Json& body, const Json* existing, std::string* name, Json* permissions) {
    // Both outputs are written only after the last check has passed, so on an error text the
    // caller's name and permissions are as they were. An empty return means success.
    const auto given = textField(body, "name");
    // The length is tested after trimming, and the trimmed form is what gets stored: "  Helpers  "
    // becomes "Helpers". A name of blanks alone counts as missing. The limit of 60 is in QString
    // units, where a character outside the basic plane takes two.
    QString trimmed = given ? QString::fromStdString(*given).trimmed() : QString();
    if (trimmed.isEmpty() || trimmed.size() > 60)
        return "Give the role a name and at least one permission.";
    const Json* list = field(body, "permissions");
    if (!list || !list->is_array() || list->empty())
        return "Give the role a name and at least one permission.";
    // Collects the accepted keys in the order given, each once: a list of "team.read",
    // "audit.read", "team.read" is kept as the first two. A single bad key refuses the whole list.
    Json kept = Json::array();
    for (const Json& key : *list) {
        if (!key.is_string())
            return "Permissions are texts.";
        const std::string k = key.get<std::string>();
        // A key the role already carries stays, even when it can no longer be granted.
        bool had = false;
        // `existing` is null when a role is created, so then only grantable keys pass. On an edit
        // the comparison is with the row as stored before the change; a key that is no longer
        // grantable can be sent again, but once an edit leaves it out it cannot come back.
        if (const Json* old = existing ? field(*existing, "permissions") : nullptr;
            old && old->is_array())
            had = std::find(old->begin(), old->end(), key) != old->end();
        if (!grantable(k) && !had)
            return "That permission cannot be given to a custom role.";
        if (std::find(kept.begin(), kept.end(), key) == kept.end())
            kept.push_back(key);
    }
    *name = trimmed.toStdString();
    *permissions = std::move(kept);
    return {};
}

// Turns one value into a quoted CSV cell. Strings go in as they are, null becomes an empty cell,
// and other values are written as their JSON text. The result has at least its two quotes, which
// the export relies on when it places commas.
QByteArray csvCell(const Json& value) {
    QByteArray text = QByteArray::fromStdString(value.is_string() ? value.get<std::string>()
                                                : value.is_null()  ? std::string()
                                                                   : dumpJson(value));
    // A cell that a spreadsheet would read as a formula is kept as text.
    if (!text.isEmpty() && QByteArray("=+-@").contains(text[0]))
        text.prepend('\'');
    // Inner quotes are doubled before the outer ones are added, since the other order would double
    // the outer ones too. The text =A1"x ends up as "'=A1""x".
    text.replace("\"", "\"\"");
    return "\"" + text + "\"";
}

}  // namespace

// Registers the handlers, which keep a reference to the State, so it must outlive the router.
// Handlers that ask for a recent sign-in test the role first, then c.recent, then the input, and
// store nothing before those checks pass. They use c.caller.workspace without testing it, so they
// depend on the admin wrapper to supply one.
void addAdminRoutes(Router& router, ServerContext& context) {
    State& state = context.state;

    // ---- security policy and blocks ----

    router.add("GET", "/api/enterprise/policy", admin(context, [](Request&, Context& c) {
                   if (!c.caller.administrator())
                       return forbidden();
                   return jsonResponse(200, policyOf(*c.caller.workspace));
               }));

    router.add(
        "PUT", "/api/enterprise/policy", admin(context, [](Request& request, Context& c) {
            if (c.caller.role != "owner")
                return ownerOnly();
            if (!c.recent)
                return needsRecentSignIn();
            // Starts from the current policy, so a field the body leaves out keeps its value.
            // Changes collect in this local copy until all fields have been checked; a bad later
            // field thus leaves the workspace untouched.
            Json policy = policyOf(*c.caller.workspace);
            const Json& body = request.body;
            if (const auto required = textField(body, "mfaRequired")) {
                if (*required != "off" && *required != "admins" && *required != "all")
                    return errorResponse(400, "Choose who must use two-step sign-in.", "invalid_request");
                policy["mfaRequired"] = *required;
            }
            // Presence is tested apart from the value, so a field that is there but is not a whole
            // number gets the 400 instead of being taken for left out. 0 is allowed and means no
            // grace at all.
            if (field(body, "mfaGraceDays")) {
                const auto days = intField(body, "mfaGraceDays");
                if (!days || *days < 0 || *days > 365)
                    return errorResponse(400, "Choose a time from 0 to 365 days.", "invalid_request");
                policy["mfaGraceDays"] = *days;
            }
            if (const Json* unattended = field(body, "mfaForUnattended")) {
                if (!unattended->is_boolean())
                    return errorResponse(400, "\"mfaForUnattended\" is true or false.", "invalid_request");
                policy["mfaForUnattended"] = *unattended;
            }
            if (field(body, "attendedJoin")) {
                const auto join = textField(body, "attendedJoin");
                if (!join || (*join != "anyone" && *join != "workspace_members"))
                    return errorResponse(400, "Choose who may join a session.", "invalid_request");
                policy["attendedJoin"] = *join;
            }
            Json stored = policy;
            // "mfaAvailable" belongs to the answer, not to the saved settings, so this handler
            // does not write it to the row. The answer below still carries it because it is built
            // from `policy`.
            stored.erase("mfaAvailable");
            Json& ws = *c.caller.workspace;
            // Merging into the stored object keeps whatever it already holds, and a "policy" of
            // another type is replaced by a fresh object. After the first save the defaults are
            // stored too, so later changes to the defaults in policyOf no longer reach this
            // workspace.
            Json previous = ws.contains("policy") && ws["policy"].is_object() ? ws["policy"] : Json::object();
            for (const auto& [key, value] : stored.items())
                previous[key] = value;
            // The grace runs from when the rule came in (or its time changed): until then members
            // are reminded, after it they must enrol to sign in.
            const Json before = policyOf(ws);
            // `before` has to be read ahead of the assignment below; afterwards the old rule and
            // its grace days could no longer be compared with the new ones.
            const bool wasOn = before["mfaRequired"] != "off";
            ws["policy"] = previous;
            // A true/false copy of the rule beside the policy: "admins" and "all" both give true.
            // The two must change together. The sign-in routes read "mfaGraceEndsAt" from the same
            // level of the row to decide whether enrolment is due.
            ws["mfaRequired"] = policy["mfaRequired"] != "off";
            // Switching the rule off drops the deadline, so switching it on again starts a new
            // one. Going from "admins" to "all" with the same number of days keeps the running
            // deadline. With 7 days the end is now plus 7 times kDayMs; with 0 it is now, and
            // enrolment is due at the next sign-in.
            if (policy["mfaRequired"] == "off")
                ws.erase("mfaGraceEndsAt");
            else if (!wasOn || before["mfaGraceDays"] != policy["mfaGraceDays"] ||
                     !ws.contains("mfaGraceEndsAt"))
                ws["mfaGraceEndsAt"] = now() + policy["mfaGraceDays"].get<qint64>() * kDayMs;
            return jsonResponse(200, policy);
        }));

    router.add("GET", "/api/abuse/blocks", admin(context, [&state](Request&, Context& c) {
                   if (!c.caller.administrator())
                       return forbidden();
                   return jsonResponse(200, Json{{"blocks", rowsIn(state, "blocks", c.caller.workspaceId)}});
               }));

    router.add("DELETE", "/api/abuse/blocks/:id", admin(context, [&state](Request& request, Context& c) {
                   if (!c.caller.administrator())
                       return forbidden();
                   const std::string id = request.param("id");
                   // The removal doubles as the existence check: nothing removed means 404. The
                   // workspace id goes along with the predicate, so the id of another workspace's
                   // block gets the same 404 as one that does not exist.
                   if (!removeRows(state, "blocks", c.caller.workspaceId,
                                   [&id](const Json& row) { return textField(row, "id") == id; }))
                       return errorResponse(404, "That block is already gone.", "not_found");
                   return ok();
               }));

    // ---- custom roles ----

    // Identity readers see the roles too: their company sign-in card names the groups' roles.
    router.add("GET", "/api/enterprise/roles", admin(context, [&state](Request&, Context& c) {
                   if (!c.caller.administrator() && !c.caller.may("identity.read"))
                       return forbidden();
                   // Roles come with their counts, assignments as their stored rows. Those rows
                   // include "source", which tells an assignment made by hand from one that comes
                   // from a directory group.
                   Json body = Json::object();
                   body["roles"] = rolesView(state, c.caller.workspaceId);
                   body["assignments"] = rowsIn(state, "roleAssignments", c.caller.workspaceId);
                   return jsonResponse(200, std::move(body));
               }));

    router.add("GET", "/api/enterprise/permissions", admin(context, [](Request&, Context& c) {
                   if (!c.caller.administrator())
                       return forbidden();
                   Json keys = Json::array();
                   // Reads the same array that roleFields checks, so a key added there is offered
                   // here with no further change.
                   for (const char* key : kGrantable)
                       keys.push_back(key);
                   return jsonResponse(200, Json{{"grantable", std::move(keys)}});
               }));

    router.add("POST", "/api/enterprise/roles", admin(context, [&state](Request& request, Context& c) {
                   if (c.caller.role != "owner")
                       return ownerOnly();
                   if (!c.recent)
                       return needsRecentSignIn();
                   std::string name;
                   Json permissions;
                   // The null stands for "no earlier role": a new role has no older keys to carry
                   // over.
                   if (auto error = roleFields(request.body, nullptr, &name, &permissions); !error.empty())
                       return errorResponse(400, error, "invalid_request");
                   Json role = Json::object();
                   role["id"] = state.newId("role");
                   role["org"] = c.caller.workspaceId;
                   role["name"] = name;
                   role["permissions"] = permissions;
                   // The table takes a copy, so `role` is still whole for the answer. That answer
                   // has no "members" count, which only the list route adds.
                   state.table("customRoles").push_back(role);
                   return jsonResponse(200, Json{{"role", role}});
               }));

    router.add("PUT", "/api/enterprise/roles/:id", admin(context, [&state](Request& request, Context& c) {
                   if (c.caller.role != "owner")
                       return ownerOnly();
                   if (!c.recent)
                       return needsRecentSignIn();
                   // Points at the stored row, so the assignments below are the save. The pointer
                   // stays good because nothing between here and the answer adds or removes a
                   // role.
                   Json* role = rowById(state, "customRoles", request.param("id"), c.caller.workspaceId);
                   if (!role)
                       return errorResponse(404, "That role is gone.", "not_found");
                   std::string name;
                   Json permissions;
                   // Passing the stored role lets its older keys survive an edit. The row is
                   // written only after this check, so a refused body changes neither name nor
                   // permissions.
                   if (auto error = roleFields(request.body, role, &name, &permissions); !error.empty())
                       return errorResponse(400, error, "invalid_request");
                   (*role)["name"] = name;
                   (*role)["permissions"] = permissions;
                   return jsonResponse(200, Json{{"role", *role}});
               }));

    router.add("DELETE", "/api/enterprise/roles/:id", admin(context, [&state](Request& request, Context& c) {
                   if (c.caller.role != "owner")
                       return ownerOnly();
                   if (!c.recent)
                       return needsRecentSignIn();
                   const std::string id = request.param("id");
                   if (!removeRows(state, "customRoles", c.caller.workspaceId,
                                   [&id](const Json& row) { return textField(row, "id") == id; }))
                       return errorResponse(404, "That role is gone.", "not_found");
                   // The assignments go with the role; otherwise they would stay in the list
                   // answer, pointing at an id that no longer resolves. The result is not looked
                   // at because a role without holders is normal.
                   removeRows(state, "roleAssignments", c.caller.workspaceId,
                              [&id](const Json& row) { return textField(row, "role_id") == id; });
                   return ok();
               }));

    // PUT gives a member a custom role by hand, DELETE takes it away; an assignment that comes
    // from a directory group is not changed here.
    const auto assign = [&state](bool give) {
        // Builds the handler for one direction. `give` is captured by value because the handler
        // lives on in the router long after this outer call has returned.
        return [&state, give](Request& request, Context& c) {
            if (c.caller.role != "owner")
                return ownerOnly();
            if (!c.recent)
                return needsRecentSignIn();
            const std::string member = request.param("member");
            const std::string roleId = request.param("role");
            // Membership and role are checked for both directions, so taking a role from someone
            // who has already left the team answers 404 as well.
            if (!memberRow(*c.caller.workspace, member))
                return errorResponse(404, "That person is not on this team.", "not_found");
            if (!rowById(state, "customRoles", roleId, c.caller.workspaceId))
                return errorResponse(404, "That role is gone.", "not_found");
            // Looks for this exact pair of member and role in this workspace. The pointer is used
            // only for the tests below and not after the table changes, as adding or removing rows
            // can move them.
            Json* existing = nullptr;
            for (Json& a : state.table("roleAssignments"))
                if (inWorkspace(a, c.caller.workspaceId) && textField(a, "user_id") == member &&
                    textField(a, "role_id") == roleId)
                    existing = &a;
            // Only an empty "source" marks an assignment made by hand. The "x" stands in for a
            // missing source, so such a row is treated as directory managed and refused too. The
            // refusal covers PUT as well as DELETE.
            if (existing && textField(*existing, "source").value_or("x") != "")
                return errorResponse(409, "This role comes from a directory group.", "directory_managed");
            // Both directions can be repeated: giving a role already held adds no second row, and
            // taking away one not held removes nothing. Each still answers ok.
            if (give && !existing) {
                Json row = Json::object();
                row["org"] = c.caller.workspaceId;
                row["user_id"] = member;
                row["role_id"] = roleId;
                // The empty source is what lets a later DELETE through the directory check above.
                row["source"] = "";
                state.table("roleAssignments").push_back(std::move(row));
            }
            if (!give && existing)
                removeRows(state, "roleAssignments", c.caller.workspaceId, [&](const Json& a) {
                    return textField(a, "user_id") == member && textField(a, "role_id") == roleId;
                });
            return ok();
        };
    };
    router.add("PUT", "/api/enterprise/members/:member/roles/:role", admin(context, assign(true)));
    router.add("DELETE", "/api/enterprise/members/:member/roles/:role", admin(context, assign(false)));

    // ---- member extras ----

    router.add("POST", "/api/enterprise/members/:member/mfa-reset",
               admin(context, [&state](Request& request, Context& c) {
                   if (!c.caller.administrator())
                       return forbidden();
                   if (!c.recent)
                       return needsRecentSignIn();
                   const std::string member = request.param("member");
                   Json* row = memberRow(*c.caller.workspace, member);
                   if (!row)
                       return errorResponse(404, "That person is not on this team.", "not_found");
                   // A row without a role counts as "viewer", so an administrator may reset it.
                   const std::string role = textField(*row, "role").value_or("viewer");
                   // Only the owner resets an administrator's or the owner's two-step sign-in.
                   if (c.caller.role != "owner" && (role == "owner" || role == "admin"))
                       return forbidden();
                   // The flag sits on the account, not on the membership, so the reset holds in
                   // every workspace the person belongs to. If the account row is missing, nothing
                   // changes and the answer is still ok.
                   if (Json* account = state.account(member))
                       (*account)["mfaEnabled"] = false;
                   return ok();
               }));

    router.add("POST", "/api/privacy/erasure/members/:member",
               admin(context, [&state](Request& request, Context& c) {
                   if (c.caller.role != "owner")
                       return ownerOnly();
                   if (!c.recent)
                       return needsRecentSignIn();
                   const std::string member = request.param("member");
                   Json* row = memberRow(*c.caller.workspace, member);
                   if (!row)
                       return errorResponse(404, "That person is not on this team.", "not_found");
                   // The caller is the owner at this point, so the first test stops them from
                   // naming themselves; the second also covers any other row that has the owner
                   // role.
                   if (member == c.caller.accountId || textField(*row, "role") == "owner")
                       return errorResponse(400, "The owner cannot be deleted here.", "invalid_request");
                   Json erasure = Json::object();
                   erasure["id"] = state.newId("erasure");
                   erasure["org"] = c.caller.workspaceId;
                   erasure["kind"] = "member";
                   erasure["user_id"] = member;
                   // This only records the request; no data is removed here. The 7 days leave time
                   // to cancel through the erasure DELETE route, and the returned row carries the
                   // id needed for that.
                   erasure["execute_after"] = now() + 7 * kDayMs;
                   state.table("erasures").push_back(erasure);
                   return jsonResponse(200, Json{{"request", erasure}});
               }));

    // ---- audit tools ----

    router.add("GET", "/api/audit/export", admin(context, [&state](Request& request, Context& c) {
                   // A permission test, not a role test: "audit.export" is grantable, so a custom
                   // role can open this route.
                   if (!c.caller.may("audit.export"))
                       return forbidden();
                   if (!c.recent)
                       return needsRecentSignIn();
                   // A missing "format" gives an empty string, which matches neither branch and
                   // ends in the 400 at the bottom.
                   const QString format = QUrlQuery(request.query).queryItemValue(QStringLiteral("format"));
                   const Json events = rowsIn(state, "events", c.caller.workspaceId);
                   QByteArray bytes;
                   if (format == u"csv") {
                       // The columns are the event rows' own fields.
                       static const char* const kColumns[] = {"id", "event", "actor", "created", "target"};
                       // This header is written out by hand and must keep the order of kColumns,
                       // or the titles would stand over the wrong cells.
                       bytes = "id,event,actor,created,target\r\n";
                       for (const Json& e : events) {
                           QByteArray line;
                           // A field the event lacks becomes null and so an empty quoted cell,
                           // which keeps each line at five cells. The comma test works because
                           // only the first column finds `line` empty: even an empty cell adds two
                           // quotes.
                           for (const char* column : kColumns)
                               line += (line.isEmpty() ? "" : ",") + csvCell(e.value(column, Json()));
                           bytes += line + "\r\n";
                       }
                       return fileResponse(bytes, "text/csv", "zorv-audit-" + c.caller.workspaceId + ".csv");
                   }
                   if (format == u"jsonl") {
                       // Each line carries the digest of the one before it and of itself, so a
                       // changed or dropped line breaks the chain.
                       QByteArray previous(64, '0');
                       // Events go out in table order, and the order is part of the chain. The
                       // starting value has the 64 characters of a SHA-256 digest in hex, so the
                       // first line has the same shape as the rest.
                       for (const Json& e : events) {
                           Json line = e;
                           line.erase("org");
                           line["prev"] = previous.toStdString();
                           // The digest is taken over the line without "hash", which cannot
                           // contain itself. Whoever checks the file has to remove "hash" and
                           // write the rest exactly as dumpJson does; a change in key order or
                           // spacing there would give other digests.
                           const QByteArray text = QByteArray::fromStdString(dumpJson(line));
                           previous = QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();
                           line["hash"] = previous.toStdString();
                           bytes += QByteArray::fromStdString(dumpJson(line)) + '\n';
                       }
                       return fileResponse(bytes, "application/x-ndjson",
                                           "zorv-audit-" + c.caller.workspaceId + ".jsonl");
                   }
                   return errorResponse(400, "Choose csv or jsonl.", "invalid_request");
               }));

    router.add("GET", "/api/audit/verify", admin(context, [](Request&, Context& c) {
                   if (!c.caller.may("audit.read"))
                       return forbidden();
                   // The answer comes from a flag on the workspace row; the digests of the export
                   // play no part. A flag that is missing or not a boolean counts as unchanged, so
                   // "ok" is true.
                   const Json* tampered = field(*c.caller.workspace, "auditTampered");
                   const bool changed = tampered && tampered->is_boolean() && tampered->get<bool>();
                   return jsonResponse(200, Json{{"ok", !changed}});
               }));

    // ---- retention, data and ownership ----

    router.add("GET", "/api/enterprise/retention", admin(context, [](Request&, Context& c) {
                   if (!c.caller.administrator())
                       return forbidden();
                   return jsonResponse(200, retentionView(retentionOf(*c.caller.workspace)));
               }));

    router.add("PUT", "/api/enterprise/retention", admin(context, [](Request& request, Context& c) {
                   if (c.caller.role != "owner")
                       return ownerOnly();
                   if (!c.recent)
                       return needsRecentSignIn();
                   // Starting from the merged settings keeps "limits" and "backupRetentionDays",
                   // which the body does not set, in the object that replaces the stored one
                   // below.
                   Json retention = retentionOf(*c.caller.workspace);
                   // Pairs each settings key with the name of its range in "limits".
                   const std::pair<const char*, const char*> kinds[] = {
                       {"auditDays", "audit"}, {"sessionDays", "session"}, {"supportDays", "support"}};
                   for (const auto& [key, kind] : kinds) {
                       // Unlike the policy PUT, this one takes no partial body: all three periods
                       // and "legalHold" must be sent, and a missing one is answered like a
                       // malformed one.
                       const auto days = intField(request.body, key);
                       if (!days)
                           return errorResponse(400, std::string("\"") + key + "\" is a whole number.",
                                                "invalid_request");
                       const Json& limit = retention["limits"][kind];
                       // The fallbacks apply when a range lacks a bound. With the default limits,
                       // "auditDays" of 20 is refused with "Enter a number from 30 to 365.", while
                       // 30 and 365 themselves pass.
                       const qint64 min = limit.value("min", 0LL), max = limit.value("max", 36500LL);
                       if (*days < min || *days > max)
                           return errorResponse(400,
                                                "Enter a number from " + std::to_string(min) + " to " +
                                                    std::to_string(max) + ".",
                                                "invalid_request");
                       // Goes into the local copy only, so a bad "supportDays" does not leave a
                       // new "auditDays" behind.
                       retention[key] = *days;
                   }
                   const Json* hold = field(request.body, "legalHold");
                   if (!hold || !hold->is_boolean())
                       return errorResponse(400, "\"legalHold\" is true or false.", "invalid_request");
                   // The whole object is stored next, limits included, so from the first save on
                   // this workspace keeps its own ranges even if the defaults in retentionOf
                   // change.
                   retention["legalHold"] = *hold;
                   (*c.caller.workspace)["retention"] = retention;
                   return jsonResponse(200, retentionView(retention));
               }));

    // Administrators see every request of the workspace; everyone sees their own account or
    // membership requests.
    router.add("GET", "/api/privacy/erasure", admin(context, [&state](Request&, Context& c) {
                   // There is no refusal here: a caller who is not an administrator gets 200 with
                   // a filtered list, possibly an empty one.
                   Json requests = Json::array();
                   for (const Json& row : state.table("erasures")) {
                       // "Mine" means a request of kind "account" that names the caller; a
                       // "member" request raised by the owner does not match.
                       const bool mine = textField(row, "kind") == "account" &&
                                         textField(row, "user_id") == c.caller.accountId;
                       if ((inWorkspace(row, c.caller.workspaceId) && c.caller.administrator()) ||
                           (mine && inWorkspace(row, c.caller.workspaceId)))
                           requests.push_back(row);
                   }
                   Json body = Json::object();
                   body["requests"] = std::move(requests);
                   // Read from the merged settings, since retentionView keeps this value out of
                   // the retention answers.
                   body["backupRetentionDays"] =
                       retentionOf(*c.caller.workspace).value("backupRetentionDays", Json(14));
                   // Sent only when the workspace row has it, so the app must be ready for its
                   // absence.
                   if (const Json* grace = field(*c.caller.workspace, "graceDays"))
                       body["graceDays"] = *grace;
                   return jsonResponse(200, std::move(body));
               }));

    router.add("DELETE", "/api/privacy/erasure/:id", admin(context, [&state](Request& request, Context& c) {
                   const std::string id = request.param("id");
                   // The row is looked up before the role is judged, because the right to cancel
                   // depends on whose request it is.
                   Json* row = rowById(state, "erasures", id, c.caller.workspaceId);
                   if (!row)
                       return errorResponse(404, "That request is already gone.", "not_found");
                   const bool mine = textField(*row, "kind") == "account" &&
                                     textField(*row, "user_id") == c.caller.accountId;
                   // The owner may cancel any request of the workspace, its own deletion included;
                   // others, administrators too, only their own "account" request.
                   if (c.caller.role != "owner" && !mine)
                       return ownerOnly();
                   // `row` points into this table and must not be used once the removal has run.
                   removeRows(state, "erasures", c.caller.workspaceId,
                              [&id](const Json& r) { return textField(r, "id") == id; });
                   return ok();
               }));

    router.add("POST", "/api/privacy/erasure/workspace", admin(context, [&state](Request& request, Context& c) {
                   if (c.caller.role != "owner")
                       return ownerOnly();
                   if (!c.recent)
                       return needsRecentSignIn();
                   // The names must match to the letter: for a team called "North Desk", "north
                   // desk" or a trailing blank is refused.
                   if (textField(request.body, "confirm") != textField(*c.caller.workspace, "name"))
                       return errorResponse(400, "Type the team name exactly to confirm.", "confirm_mismatch");
                   // One pending deletion per workspace. Cancelling it removes its row and so
                   // allows a new request; pending member erasures do not stand in the way.
                   for (const Json& row : state.table("erasures"))
                       if (inWorkspace(row, c.caller.workspaceId) && textField(row, "kind") == "workspace")
                           return errorResponse(409, "This team is already being deleted.", "already_pending");
                   Json erasure = Json::object();
                   erasure["id"] = state.newId("erasure");
                   erasure["org"] = c.caller.workspaceId;
                   erasure["kind"] = "workspace";
                   // Twice the wait of a member erasure. As there, the request is only recorded,
                   // and it can be cancelled by its id.
                   erasure["execute_after"] = now() + 14 * kDayMs;
                   state.table("erasures").push_back(erasure);
                   return jsonResponse(200, Json{{"request", erasure}});
               }));

    router.add("GET", "/api/privacy/export/workspace", admin(context, [&state](Request&, Context& c) {
                   if (c.caller.role != "owner")
                       return ownerOnly();
                   if (!c.recent)
                       return needsRecentSignIn();
                   // The file is built whole in memory, one JSON object per line, with "type"
                   // telling a reader which kind of line it is: the workspace first, then members,
                   // then table rows.
                   QByteArray bytes;
                   Json head = Json::object();
                   head["type"] = "workspace";
                   head["id"] = c.caller.workspaceId;
                   head["name"] = textField(*c.caller.workspace, "name").value_or("");
                   bytes += QByteArray::fromStdString(dumpJson(head)) + '\n';
                   for (const Json& m : (*c.caller.workspace)["members"]) {
                       Json line = Json::object();
                       line["type"] = "member";
                       // Only the account id and role go out for a member; a field that is missing
                       // is written as null, so the lines keep one shape.
                       line["account"] = m.value("account", Json());
                       line["role"] = m.value("role", Json());
                       bytes += QByteArray::fromStdString(dumpJson(line)) + '\n';
                   }
                   // The tables the export covers, in file order; another kind of data has to be
                   // added here to be included. The name also serves as the line's "type".
                   for (const char* table : {"devices", "sessions", "events"}) {
                       for (const Json& row : rowsIn(state, table, c.caller.workspaceId)) {
                           Json line = Json::object();
                           line["type"] = table;
                           // The stored row is nested under its own key, so a "type" field of the
                           // row cannot collide with the line's. It keeps its "org" field, which
                           // the audit export drops.
                           line["row"] = row;
                           bytes += QByteArray::fromStdString(dumpJson(line)) + '\n';
                       }
                   }
                   return fileResponse(bytes, "application/x-ndjson",
                                       "zorv-workspace-" + c.caller.workspaceId + ".jsonl");
               }));

    router.add("POST", "/api/enterprise/ownership/transfer",
               admin(context, [&state](Request& request, Context& c) {
                   if (c.caller.role != "owner")
                       return ownerOnly();
                   if (!c.recent)
                       return needsRecentSignIn();
                   const auto target = textField(request.body, "userId");
                   // A missing "userId" leaves `row` null. The test below checks `row` first, so
                   // `*target` is read only when there is a target.
                   Json* row = target ? memberRow(*c.caller.workspace, *target) : nullptr;
                   if (!row || *target == c.caller.accountId)
                       return errorResponse(400, "Choose someone else on this team.", "invalid_request");
                   // Both fields are optional, and a member without them can take over. "linked"
                   // of true or a numeric "active" of 0 rules the person out.
                   const Json* linked = field(*row, "linked");
                   const Json* active = field(*row, "active");
                   if ((linked && linked->is_boolean() && linked->get<bool>()) ||
                       (active && active->is_number() && active->get<double>() == 0))
                       return errorResponse(400, "That person cannot take over this team.", "invalid_request");
                   (*row)["role"] = "owner";
                   // The target is never the caller, so this is a different row from the one just
                   // promoted, and the team keeps one owner from this pair. Neither write adds or
                   // removes members, so both pointers stay good.
                   if (Json* me = memberRow(*c.caller.workspace, c.caller.accountId))
                       (*me)["role"] = "admin";
                   // The former owner's sign-in ends with the change.
                   state.revokeToken(request.bearer.toStdString());
                   return ok();
               }));
}

}  // namespace zorv::devserver
