// What the workspace pages call: the paged session and activity history, session notes, team
// invitations and member access, support requests, and the company sign-in settings (SAML,
// directory groups and their roles, directory settings, Microsoft Entra and SCIM provisioning).
// Rows belong to the workspace named by their "org".
#include "admin_support.h"
#include "random_text.h"
#include "routes.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>

namespace zorv::devserver {

namespace {

using namespace shared;

// A form query: "+" is a space there.
QUrlQuery formQuery(const Request& request) {
    // QUrlQuery leaves "+" alone, so the swap has to happen before parsing. A real plus arrives as
    // "%2B" and is untouched: "a+b%2Bc" reads as "a b+c".
    QString query = request.query;
    query.replace(QLatin1Char('+'), QStringLiteral("%20"));
    return QUrlQuery(query);
}

// A missing key gives empty text, so callers treat an absent parameter and an empty one alike.
std::string queryValue(const QUrlQuery& query, const char* key) {
    return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded).toStdString();
}

// Any status not listed here, a missing one included, counts as closed in the history filter.
bool activeStatus(const std::string& s) {
    return s == "waiting" || s == "created" || s == "pending" || s == "approved" || s == "connected";
}

// std::tolower is undefined for negative values, hence the unsigned char. It works byte by byte,
// so it is meant for ASCII letters, not for accented ones in UTF-8.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Filters `rows` by the query, newest first as stored, then cuts one page: "limit" rows from
// the offset "cursor" names, with "nextCursor" when more are left. Without "limit" every row
// (up to 200) comes back, as the workspace's own refresh expects.
Json page(const Json& rows, const Request& request, const char* listKey,
          const std::vector<const char*>& searched, const char* dateKey) {
    // The filters run over all rows before the page is cut, so the offset counts matching rows,
    // not stored ones.
    const QUrlQuery q = formQuery(request);
    const std::string search = lower(queryValue(q, "search"));
    const std::string status = queryValue(q, "status");
    const std::string from = queryValue(q, "from"), until = queryValue(q, "until");
    Json kept = Json::array();
    for (const Json& row : rows) {
        if (!search.empty()) {
            // The searched fields are joined with a space, which keeps the end of one and the
            // start of the next from forming a false match: with "Anna" and "12" the text is "anna
            // 12 ", and "a1" is not found.
            std::string hay;
            for (const char* key : searched)
                hay += lower(textField(row, key).value_or("")) + " ";
            if (hay.find(search) == std::string::npos)
                continue;
        }
        const std::string rowStatus = textField(row, "status").value_or("");
        // Only "active" and "closed" filter; any other status value lets every row through.
        if (status == "active" && !activeStatus(rowStatus))
            continue;
        if (status == "closed" && activeStatus(rowStatus))
            continue;
        // A row without a date counts as 0, so any positive "from" leaves it out.
        const qint64 at = intField(row, dateKey).value_or(0);
        if (!from.empty() && at < std::atoll(from.c_str()))
            continue;
        // The range includes "from" and excludes "until", so a row on the border of two adjoining
        // ranges shows up in just one of them.
        if (!until.empty() && at >= std::atoll(until.c_str()))
            continue;
        kept.push_back(row);
    }
    const std::string limitText = queryValue(q, "limit");
    // A given limit is forced into 1 to 200: "500" becomes 200, while "0" and text that is no
    // number, which atoll reads as 0, become 1.
    const long long limit = limitText.empty() ? 200 : std::clamp(std::atoll(limitText.c_str()), 1LL, 200LL);
    const std::string cursor = queryValue(q, "cursor");
    // "c50" means offset 50. Text without the leading "c" starts at the first row, and so does a
    // negative number such as "c-5".
    const long long offset = cursor.rfind("c", 0) == 0 ? std::max(0LL, std::atoll(cursor.c_str() + 1)) : 0;
    Json out = Json::array();
    // An offset past the end gives an empty list, not an error.
    for (long long i = offset; i < (long long)kept.size() && i < offset + limit; ++i)
        out.push_back(kept[std::size_t(i)]);
    Json body = Json::object();
    body[listKey] = std::move(out);
    // With 120 matches and a limit of 50, the answers name "c50", then "c100", then nothing with
    // the last 20 rows. The cursor is a bare position, so the client must repeat the same filters
    // with it, and a row added in front shifts the later pages by one.
    if (offset + limit < (long long)kept.size())
        body["nextCursor"] = "c" + std::to_string(offset + limit);
    return body;
}

// Every route in addPageRoutes goes through this wrapper. The bodies make their own checks of
// permission, role and recent sign-in, so a new route has to bring the ones it needs.
template <typename Body>
Handler signedIn(ServerContext& context, Body body) {
    return admin(context, body);
}

// A row of another workspace is treated as missing, so an id from elsewhere gets the same 404 as
// an unknown one. The pointer leads into the table itself: writes through it are kept, and it must
// not be used after rows are added or removed.
Json* rowIn(State& state, const std::string& table, const std::string& id, const std::string& ws) {
    for (Json& row : state.table(table))
        if (textField(row, "id") == id && inWorkspace(row, ws))
            return &row;
    return nullptr;
}

// A workspace's settings object kept on its row under `key`.
Json& workspaceObject(Caller& caller, const char* key) {
    Json& ws = *caller.workspace;
    // A missing or wrongly typed entry is replaced by an empty object, because value() throws on
    // anything else. Even a read through the views can therefore add an empty object to the
    // workspace row.
    if (!ws.contains(key) || !ws[key].is_object())
        ws[key] = Json::object();
    return ws[key];
}

// The entity id decides whether SAML counts as configured; until it is there, the three addresses
// stay empty. The certificates are left out of the view.
Json samlView(Caller& caller, const std::string& base) {
    Json& saml = workspaceObject(caller, "saml");
    Json view = Json::object();
    const bool configured = field(saml, "idpEntityId") != nullptr;
    view["configured"] = configured;
    view["enabled"] = saml.value("enabled", false);
    view["enforced"] = saml.value("enforced", false);
    // For a workspace "w1" the paths are "/api/saml/w1/start", "/api/saml/w1/metadata" and
    // "/api/saml/w1/acs".
    const std::string root = base + "/api/saml/" + caller.workspaceId;
    view["startUrl"] = configured ? root + "/start" : "";
    view["metadataUrl"] = configured ? root + "/metadata" : "";
    view["acsUrl"] = configured ? root + "/acs" : "";
    view["idpEntityId"] = saml.value("idpEntityId", "");
    view["ssoUrl"] = saml.value("ssoUrl", "");
    return view;
}

// The provisioning key itself is not in the view, only whether there is one.
Json identityView(Caller& caller) {
    Json& identity = workspaceObject(caller, "identity");
    Json view = Json::object();
    view["tenant"] = identity.value("tenant", "");
    view["enforced"] = identity.value("enforced", false);
    view["verifiedTenants"] = identity.contains("verifiedTenants") ? identity["verifiedTenants"] : Json::array();
    view["provisioningEnabled"] = identity.contains("scimKey");
    return view;
}

// Taken from the Host header, so the SAML addresses follow the host and port the client called.
std::string serverBase(const Request& request) {
    return "http://" + request.header("host").toStdString();
}

}  // namespace

// The handlers hold the state by reference and run long after this function returns, so the
// context must outlive the router.
void addPageRoutes(Router& router, ServerContext& context) {
    State& state = context.state;

    // ---- history ----

    router.add("GET", "/api/sessions", signedIn(context, [&state](Request& request, Context& c) {
        const QUrlQuery q = formQuery(request);
        Json rows = Json::array();
        // Any value other than "me" lists all sessions of the workspace.
        const bool assisted = queryValue(q, "assisted") == "me";
        for (const Json& row : state.table("sessions")) {
            if (!inWorkspace(row, c.caller.workspaceId))
                continue;
            // "Helped by me": the sessions the caller controlled.
            if (assisted && textField(row, "controller") != c.caller.accountId)
                continue;
            rows.push_back(row);
        }
        return jsonResponse(200, page(rows, request, "sessions", {"peer_name", "code", "note"}, "created"));
    }));

    router.add("GET", "/api/audit", signedIn(context, [&state](Request& request, Context& c) {
        if (!c.caller.may("audit.read"))
            return forbidden();
        // Narrowed to the workspace before paging, so cursors count this workspace's events alone.
        return jsonResponse(200, page(rowsIn(state, "events", c.caller.workspaceId), request, "events",
                                      {"event", "actor"}, "created"));
    }));

    // The note is kept on the row; plain text, at most 4000 characters.
    router.add("PATCH", "/api/sessions/:id/note", signedIn(context, [&state](Request& request, Context& c) {
        const auto note = textField(request.body, "note");
        // size() counts UTF-8 bytes: 4000 characters of four bytes each come to 16000. An empty
        // note is accepted and clears the old one, while a missing one is refused.
        if (!note || note->size() > 16000)
            return errorResponse(400, "The note could not be saved.", "invalid_note");
        // A session this workspace has no row of keeps no note: saying it did would be false.
        Json* session = rowIn(state, "sessions", request.param("id"), c.caller.workspaceId);
        if (!session)
            return errorResponse(404, "This session was not found.", "not_found");
        (*session)["note"] = *note;
        return ok();
    }));

    // ---- invitations and member access ----

    router.add("GET", "/api/team/invites", signedIn(context, [&state](Request&, Context& c) {
        if (!c.caller.may("team.invite"))
            return forbidden();
        Json rows = Json::array();
        for (const Json& row : state.table("teamInvites"))
            if (inWorkspace(row, c.caller.workspaceId)) {
                // A copy, so that dropping the code from the answer leaves the stored row whole.
                Json view = row;
                view.erase("code");  // the code is shown once, when made
                rows.push_back(std::move(view));
            }
        return jsonResponse(200, Json{{"invites", std::move(rows)}});
    }));

    router.add("POST", "/api/team/invite", signedIn(context, [&state](Request& request, Context& c) {
        if (!c.caller.may("team.invite"))
            return forbidden();
        const std::string email = textField(request.body, "email").value_or("");
        const std::string role = textField(request.body, "role").value_or("");
        if (email.find('@') == std::string::npos)
            return errorResponse(400, "Enter a valid email.", "invalid_email");
        // Only an owner can invite an admin. Nobody can invite an owner, and an empty or unknown
        // role ends here as well.
        if (role != "technician" && role != "viewer" && !(role == "admin" && c.caller.role == "owner"))
            return errorResponse(403, "You do not have permission to do that.", "forbidden");
        // The same code goes into two tables: the row in "teamInvites" is what the list shows, the
        // one in "invites" is what joining looks up.
        const std::string code = randomText(12);
        Json invite = Json::object();
        invite["id"] = "inv-" + randomText(8);
        invite["org"] = c.caller.workspaceId;
        invite["email"] = email;
        invite["role"] = role;
        // Valid for seven days, in milliseconds.
        invite["expires"] = now() + 7 * kDayMs;
        invite["code"] = code;
        state.table("teamInvites").push_back(invite);
        // Accepted through the workspace join route like any other invitation.
        state.table("invites").push_back(Json{{"code", code}, {"workspace", c.caller.workspaceId}, {"role", role}});
        return jsonResponse(200, Json{{"invitation", code}});
    }));

    router.add("DELETE", "/api/team/invites/:id", signedIn(context, [&state](Request& request, Context& c) {
        if (!c.caller.may("team.invite"))
            return forbidden();
        const std::string id = request.param("id");
        // The workspace is part of the match, so an id from another workspace removes nothing and
        // gets the 404.
        const int removed = removeRows(state, "teamInvites", c.caller.workspaceId,
                                       [&](const Json& row) { return textField(row, "id") == id; });
        return removed ? ok() : errorResponse(404, "Invitation not found.", "not_found");
    }));

    router.add("PATCH", "/api/enterprise/members/:member", signedIn(context, [&state](Request& request, Context& c) {
        if (!c.caller.may("team.manage"))
            return forbidden();
        // This is the member's account id, as kept in the workspace's member list.
        const std::string member = request.param("member");
        Json* row = nullptr;
        for (Json& m : (*c.caller.workspace)["members"])
            if (textField(m, "account") == member)
                row = &m;
        if (!row)
            return errorResponse(404, "Member not found.", "not_found");
        const std::string current = textField(*row, "role").value_or("viewer");
        // Without a "role" the current one is kept, so a body with only "active" can stop or
        // restore a member.
        const std::string role = textField(request.body, "role").value_or(current);
        const Json* active = field(request.body, "active");
        // Nobody changes their own access, and an owner's row is out of reach for everyone. Only
        // an owner may touch an admin or make one: an admin who promotes a technician to admin is
        // refused, and so is one who stops another admin.
        if (member == c.caller.accountId || current == "owner" ||
            ((current == "admin" || role == "admin") && c.caller.role != "owner"))
            return forbidden();
        if (role != "admin" && role != "technician" && role != "viewer")
            return errorResponse(400, "Choose a role.", "invalid_role");
        (*row)["role"] = role;
        // A value that is not a boolean is ignored. It is stored as the number 1 or 0, which
        // readers of the member row have to expect.
        if (active && active->is_boolean()) {
            (*row)["active"] = active->get<bool>() ? 1 : 0;
            // Stopped means signed out now, not at the member's next sign-in.
            if (!active->get<bool>())
                state.revokeAccountTokens(member);
        }
        return ok();
    }));

    // ---- support requests ----

    router.add("GET", "/api/support/requests", signedIn(context, [&state](Request& request, Context& c) {
        const std::string status = queryValue(formQuery(request), "status");
        Json rows = Json::array();
        for (const Json& row : state.table("supportRequests")) {
            if (!inWorkspace(row, c.caller.workspaceId))
                continue;
            const std::string s = textField(row, "status").value_or("open");
            // Both sides are compared as yes or no: "resolved" lists the resolved requests, and
            // any other value, or none, lists all the rest, claimed ones included.
            if ((status == "resolved") != (s == "resolved"))
                continue;
            rows.push_back(row);
        }
        return jsonResponse(200, Json{{"requests", std::move(rows)}});
    }));

    router.add("POST", "/api/support/requests", signedIn(context, [&state](Request& request, Context& c) {
        const std::string title = textField(request.body, "title").value_or("");
        const std::string details = textField(request.body, "details").value_or("");
        const std::string priority = textField(request.body, "priority").value_or("normal");
        // The limits count UTF-8 bytes, not characters.
        if (title.size() < 3 || title.size() > 480 || details.size() > 8000)
            return errorResponse(400, "Enter a short subject.", "invalid_request");
        Json row = Json::object();
        row["id"] = "req-" + randomText(8);
        row["org"] = c.caller.workspaceId;
        row["title"] = title;
        row["details"] = details;
        // An unknown priority becomes "normal" instead of failing the request.
        row["priority"] = priority == "urgent" ? "urgent" : "normal";
        row["status"] = "open";
        row["requester"] = c.caller.accountId;
        row["requester_name"] = textField(*c.caller.account, "name").value_or("");
        // Set to null, not left out, so the answer has the same fields before and after a claim.
        row["assignee"] = nullptr;
        row["assignee_name"] = nullptr;
        row["created"] = now();
        // Put in front because the list route answers in stored order, which makes it newest
        // first.
        state.table("supportRequests").insert(state.table("supportRequests").begin(), row);
        return jsonResponse(200, Json{{"request", row}});
    }));

    router.add("PATCH", "/api/support/requests/:id", signedIn(context, [&state](Request& request, Context& c) {
        Json* row = rowIn(state, "supportRequests", request.param("id"), c.caller.workspaceId);
        if (!row)
            return errorResponse(404, "Request not found.", "not_found");
        const std::string action = textField(request.body, "action").value_or("");
        // Worked out before the row changes: administrators and the current assignee manage a
        // request.
        const bool manages = c.caller.administrator() || textField(*row, "assignee") == c.caller.accountId;
        const std::string status = textField(*row, "status").value_or("open");
        // Only an open request can be claimed, so a second technician cannot take over a claimed
        // one until it is released. A viewer cannot claim at all.
        if (action == "claim") {
            if (status != "open" || c.caller.role == "viewer")
                return forbidden();
            (*row)["status"] = "claimed";
            (*row)["assignee"] = c.caller.accountId;
            (*row)["assignee_name"] = textField(*c.caller.account, "name").value_or("");
        } else if (action == "release") {
            // Releasing works on a claimed request only; a resolved one cannot be opened again
            // this way.
            if (status == "open" || status == "resolved" || !manages)
                return forbidden();
            (*row)["status"] = "open";
            (*row)["assignee"] = nullptr;
            (*row)["assignee_name"] = nullptr;
        } else if (action == "resolve") {
            // The requester may close their own request without managing it. The assignee stays on
            // the row, so it still shows who had it.
            if (!manages && textField(*row, "requester") != c.caller.accountId)
                return forbidden();
            (*row)["status"] = "resolved";
        } else {
            return errorResponse(400, "Unknown action.", "invalid_action");
        }
        return ok();
    }));

    // ---- SAML ----

    router.add("GET", "/api/enterprise/saml", signedIn(context, [](Request& request, Context& c) {
        if (!c.caller.may("identity.read"))
            return forbidden();
        return jsonResponse(200, samlView(c.caller, serverBase(request)));
    }));

    router.add("PUT", "/api/enterprise/saml", signedIn(context, [](Request& request, Context& c) {
        // The role is checked before the recent sign-in, so someone who is not the owner isn't
        // asked to sign in again for a change they could not make anyway. The other owner-only
        // routes below keep this order.
        if (c.caller.role != "owner")
            return ownerOnly();
        if (!c.recent)
            return needsRecentSignIn();
        const auto entity = textField(request.body, "idpEntityId");
        const auto sso = textField(request.body, "ssoUrl");
        const Json* certs = field(request.body, "certificates");
        // One or two certificates are accepted, and their content is not examined. All of this
        // precedes the first write, so a refused body leaves the earlier settings as they were.
        if (!entity || entity->empty() || !sso || sso->empty() || !certs || !certs->is_array() ||
            certs->empty() || certs->size() > 2)
            return errorResponse(400, "Fill in the provider details.", "invalid_saml");
        Json& saml = workspaceObject(c.caller, "saml");
        saml["idpEntityId"] = *entity;
        saml["ssoUrl"] = *sso;
        saml["certificates"] = *certs;
        const bool enabled = request.body.value("enabled", false);
        saml["enabled"] = enabled;
        // Enforcing needs SAML to be on: a body with "enabled" false and "enforced" true stores
        // false for both, so members are not held to a sign-in that is switched off.
        saml["enforced"] = enabled && request.body.value("enforced", false);
        return jsonResponse(200, samlView(c.caller, serverBase(request)));
    }));

    router.add("DELETE", "/api/enterprise/saml", signedIn(context, [](Request& request, Context& c) {
        if (c.caller.role != "owner")
            return ownerOnly();
        if (!c.recent)
            return needsRecentSignIn();
        (*c.caller.workspace)["saml"] = Json::object();
        // With the settings emptied, the view reports SAML as not configured, with blank
        // addresses.
        return jsonResponse(200, samlView(c.caller, serverBase(request)));
    }));

    // ---- directory groups ----

    router.add("GET", "/api/enterprise/group-mappings", signedIn(context, [&state](Request&, Context& c) {
        if (!c.caller.may("identity.read"))
            return forbidden();
        Json body = Json::object();
        body["groups"] = rowsIn(state, "directoryGroups", c.caller.workspaceId);
        // "technician" applies until the directory settings have stored another default.
        body["defaultRole"] = workspaceObject(c.caller, "directory").value("scimDefaultRole", "technician");
        return jsonResponse(200, std::move(body));
    }));

    // Shared by the PUT and DELETE routes; `remove` stops it after the old role is cleared.
    auto mapping = [&state](Request& request, Context& c, bool remove) {
        if (c.caller.role != "owner")
            return ownerOnly();
        if (!c.recent)
            return needsRecentSignIn();
        Json* group = rowIn(state, "directoryGroups", request.param("id"), c.caller.workspaceId);
        if (!group)
            return errorResponse(404, "Group not found.", "not_found");
        // A group has either a built-in role or a custom one. Clearing both fields first keeps the
        // old kind from staying beside the new.
        group->erase("role");
        group->erase("custom_role_id");
        if (remove)
            return ok();
        if (const auto custom = textField(request.body, "customRole")) {
            // The custom role must belong to the same workspace, so an id from another one is
            // answered as not found.
            if (!rowIn(state, "customRoles", *custom, c.caller.workspaceId))
                return errorResponse(404, "Role not found.", "not_found");
            (*group)["custom_role_id"] = *custom;
        } else {
            const std::string role = textField(request.body, "role").value_or("");
            if (role != "admin" && role != "technician" && role != "viewer")
                return errorResponse(400, "Choose a role.", "invalid_role");
            (*group)["role"] = role;
        }
        return ok();
    };
    // The lambda is captured by value. A reference to it would dangle as soon as this function
    // returns, while the copy only carries its reference to the state.
    router.add("PUT", "/api/enterprise/group-mappings/:id",
               signedIn(context, [mapping](Request& r, Context& c) { return mapping(r, c, false); }));
    router.add("DELETE", "/api/enterprise/group-mappings/:id",
               signedIn(context, [mapping](Request& r, Context& c) { return mapping(r, c, true); }));

    router.add("PUT", "/api/enterprise/directory-settings", signedIn(context, [](Request& request, Context& c) {
        if (c.caller.role != "owner")
            return ownerOnly();
        if (!c.recent)
            return needsRecentSignIn();
        const std::string role = textField(request.body, "scimDefaultRole").value_or("");
        // "admin" is refused as a default, though a single group may be mapped to it above.
        if (role != "technician" && role != "viewer")
            return errorResponse(400, "Choose a role.", "invalid_role");
        workspaceObject(c.caller, "directory")["scimDefaultRole"] = role;
        return ok();
    }));

    // ---- Microsoft Entra and SCIM ----

    router.add("GET", "/api/enterprise/identity", signedIn(context, [](Request&, Context& c) {
        if (!c.caller.may("identity.read"))
            return forbidden();
        return jsonResponse(200, identityView(c.caller));
    }));

    router.add("PUT", "/api/enterprise/identity", signedIn(context, [](Request& request, Context& c) {
        if (c.caller.role != "owner")
            return ownerOnly();
        if (!c.recent)
            return needsRecentSignIn();
        const std::string tenant = textField(request.body, "tenant").value_or("");
        // Eight hex digits, three groups of four, then twelve, in either case and without braces.
        // Being static, the pattern is compiled once. A missing tenant is empty text and fails it.
        static const QRegularExpression guid(QStringLiteral(
            "^[0-9a-fA-F]{8}-(?:[0-9a-fA-F]{4}-){3}[0-9a-fA-F]{12}$"));
        if (!guid.match(QString::fromStdString(tenant)).hasMatch())
            return errorResponse(400, "Enter a valid organization ID.", "invalid_tenant");
        Json& identity = workspaceObject(c.caller, "identity");
        // Only the tenant and the enforcement change; the verified tenants and a provisioning key
        // stay as they are.
        identity["tenant"] = tenant;
        identity["enforced"] = request.body.value("enforced", false);
        return jsonResponse(200, identityView(c.caller));
    }));

    router.add("POST", "/api/enterprise/provisioning/rotate", signedIn(context, [](Request&, Context& c) {
        if (c.caller.role != "owner")
            return ownerOnly();
        if (!c.recent)
            return needsRecentSignIn();
        Json& identity = workspaceObject(c.caller, "identity");
        // A key can be made only after a tenant has been saved.
        if (identity.value("tenant", "").empty())
            return errorResponse(409, "Save your Microsoft organization first.", "tenant_required");
        // The new key overwrites the old one, so one at most is stored. This answer is the only
        // one here that contains it; the identity view merely says that a key exists.
        const std::string key = "scim_" + randomText(24);
        identity["scimKey"] = key;
        // Ninety days from now, in milliseconds.
        identity["scimKeyExpires"] = now() + 90 * kDayMs;
        return jsonResponse(200, Json{{"token", key}});
    }));

    router.add("POST", "/api/enterprise/provisioning/revoke", signedIn(context, [](Request&, Context& c) {
        if (c.caller.role != "owner")
            return ownerOnly();
        if (!c.recent)
            return needsRecentSignIn();
        Json& identity = workspaceObject(c.caller, "identity");
        // The presence of the key is what the view reports as provisioning being enabled, so it
        // has to be erased, not blanked. Erasing a missing entry does nothing, so revoking twice
        // is harmless, and the tenant is kept for the next key.
        identity.erase("scimKey");
        identity.erase("scimKeyExpires");
        return jsonResponse(200, identityView(c.caller));
    }));
}

}  // namespace zorv::devserver
