// The signed-in user's own tools. Fixture fields read: a workspace row's "graceDays"
// ({"account": days}, listed by GET /api/privacy/erasure only when present), "planUsage",
// "plans" and "billing" (each answered as stored, with defaults when absent). Personal access
// tokens live in the table "apiTokens" with only a digest of their text.
#include "admin_support.h"
#include "random_text.h"
#include "routes.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <algorithm>

namespace zorv::devserver {

namespace {

using namespace shared;

// The one list of scopes for personal access tokens: GET /api/tokens offers it and POST
// /api/tokens checks against it, so a scope added here appears in both.
const char* const kScopes[] = {"devices:read", "sessions:read", "team:read", "audit:read"};

// SHA-256 as 64 lowercase hex characters. The same text gives the same digest, which is how
// agentForToken finds a token without its text being stored; changing the form would orphan the
// digests already kept.
std::string digestOf(const std::string& text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// An agent as the API shows it: who it acts for, and its tokens without their digests.
Json agentView(State& state, const Json& row) {
    // Works on a copy, so the fields erased below stay in the stored row, where agentOf and
    // agentForToken still need them.
    Json view = row;
    const std::string account = textField(row, "account").value_or("");
    const Json* person = state.account(account);
    // An account that cannot be found leaves the name empty and still shows its id.
    view["delegator"] = Json{{"id", account}, {"name", person ? textField(*person, "name").value_or("") : ""}};
    view.erase("account");
    view.erase("org");
    Json tokens = Json::array();
    if (const Json* list = field(row, "tokens"); list && list->is_array())
        for (Json token : *list) {
            // token is a copy of the list entry, so this strips the digest from the answer only. A
            // row whose "tokens" is absent or not an array is shown with an empty list.
            token.erase("digest");
            tokens.push_back(std::move(token));
        }
    view["tokens"] = std::move(tokens);
    return view;
}

// Finds an agent by id only if it belongs to both the caller's workspace and the caller's account.
// Somebody else's agent gives nullptr just like an unknown id, so the routes answer 404 for both.
// An ended agent is still returned, and a caller that cares must check "active". The pointer
// refers into the table, so use it before rows are added or removed there.
Json* agentOf(State& state, const std::string& id, const Context& c) {
    for (Json& row : state.table("agents"))
        if (textField(row, "id") == id && inWorkspace(row, c.caller.workspaceId) &&
            textField(row, "account") == c.caller.accountId)
            return &row;
    return nullptr;
}

// Used both to compute the usage and to report "windowHours", so the figure and its label cannot
// drift apart.
constexpr int kUsageWindowHours = 24;

// The caller's connected time in this workspace over the last `hours`, in whole seconds: the
// stretches the signalling keeps (table "connectedTime"), one still running counted up to now.
qint64 connectedSeconds(State& state, const Caller& caller, int hours) {
    // Read once, so that the window's start and the end of running stretches rest on the same
    // instant.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 start = now - qint64(hours) * 3'600'000;
    qint64 totalMs = 0;
    for (const Json& span : state.table("connectedTime")) {
        if (textField(span, "org") != caller.workspaceId)
            continue;
        // A stretch lists the accounts that took part; one without such a list, or without the
        // caller in it, counts nothing.
        const Json* accounts = field(span, "accounts");
        if (!accounts || !accounts->is_array() ||
            std::find(accounts->begin(), accounts->end(), Json(caller.accountId)) == accounts->end())
            continue;
        const Json* from = field(span, "from");
        const Json* until = field(span, "until");
        // Without a usable start the length is unknown, so the stretch is skipped, whereas a
        // missing end means it is still running.
        if (!from || !from->is_number_integer())
            continue;
        // Clips the stretch to the window. With 24 hours, one that began 30 hours ago and ended 23
        // hours ago counts for 1 hour.
        const qint64 begin = std::max(start, from->get<qint64>());
        const qint64 end = until && until->is_number_integer() ? std::min(now, until->get<qint64>()) : now;
        // A stretch that ended before the window has its end before its clipped begin; without
        // this test it would subtract time. Stretches that overlap are each counted in full.
        if (end > begin)
            totalMs += end - begin;
    }
    // Rounds down once, after summing: two stretches of 600 ms give 1 second, where rounding each
    // would give 0.
    return totalMs / 1000;
}

// The stored row without its digest and owner. The "prefix" stays, so the user can recognise a
// token whose full text is no longer available.
Json tokenView(const Json& row) {
    Json view = row;
    view.erase("digest");
    view.erase("account");
    return view;
}

}  // namespace

// The handlers capture state by reference, so the context's state must outlive the router. Those
// wrapped in admin receive the resolved caller in Context, and c.recent tells whether the sign-in
// is fresh enough for sensitive actions.
void addAccountToolRoutes(Router& router, ServerContext& context) {
    State& state = context.state;

    // ---- your data ----

    router.add("POST", "/api/privacy/erasure/account", admin(context, [&state](Request& request, Context& c) {
                   if (!c.recent)
                       return needsRecentSignIn();
                   // One account deletion per user and workspace. The scope is not compared, so a
                   // scheduled membership deletion also refuses a request for the whole account
                   // made in the same workspace.
                   for (const Json& row : state.table("erasures"))
                       if (inWorkspace(row, c.caller.workspaceId) && textField(row, "kind") == "account" &&
                           textField(row, "user_id") == c.caller.accountId)
                           return errorResponse(409, "A deletion is already scheduled.", "already_pending");
                   // Seven days apply when the workspace has no "graceDays" and also when that
                   // object has no integer for "account".
                   qint64 grace = 7;
                   if (const Json* days = field(*c.caller.workspace, "graceDays"))
                       grace = intField(*days, "account").value_or(7);
                   Json erasure = Json::object();
                   erasure["id"] = state.newId("erasure");
                   erasure["org"] = c.caller.workspaceId;
                   erasure["kind"] = "account";
                   // Without a workspace header the whole account goes; with one, the membership.
                   erasure["scope"] = request.header("x-zorv-workspace").isEmpty() ? "account" : "membership";
                   erasure["user_id"] = c.caller.accountId;
                   erasure["execute_after"] = now() + grace * kDayMs;
                   // Stores a copy, so the same object can still be sent back as the answer.
                   state.table("erasures").push_back(erasure);
                   return jsonResponse(200, Json{{"request", erasure}});
               }));

    router.add("GET", "/api/privacy/export/account", admin(context, [](Request&, Context& c) {
                   if (!c.recent)
                       return needsRecentSignIn();
                   // A copy, because the erasures below must not remove the secrets from the live
                   // account.
                   Json account = *c.caller.account;
                   // The export is a file the user keeps anywhere: the two-step secret and the
                   // recovery codes stay on the server.
                   for (const char* secret : {"mfaSecret", "recoveryCodes", "mfaLastStep"})
                       account.erase(secret);
                   // The file holds one record per line, each closed by a newline: first the
                   // account row, then the caller's membership with its workspace and role.
                   QByteArray bytes = QByteArray::fromStdString(
                                          dumpJson(Json{{"type", "account"}, {"row", account}})) + '\n';
                   bytes += QByteArray::fromStdString(dumpJson(
                                Json{{"type", "membership"}, {"workspace", c.caller.workspaceId}, {"role", c.caller.role}})) +
                            '\n';
                   return fileResponse(bytes, "application/x-ndjson", "zorv-account-" + c.caller.accountId + ".jsonl");
               }));

    // ---- plan, usage and billing ----

    router.add("GET", "/api/billing/plan", admin(context, [&state](Request&, Context& c) {
                   // A stored "planUsage" replaces the whole answer. It is not merged with the
                   // defaults below, so it has to carry the limits, usage and owner fields itself.
                   if (const Json* stored = field(*c.caller.workspace, "planUsage"))
                       return jsonResponse(200, *stored);
                   Json plan = Json::object();
                   plan["plan"] = "free";
                   plan["limits"] = Json{{"devices", 3}, {"connections", 1}};
                   // Only "usedSeconds" is measured; the limits and "nextSessionSeconds" are fixed
                   // defaults and do not shrink as time is used.
                   plan["usage"] = Json{{"usedSeconds", connectedSeconds(state, c.caller, kUsageWindowHours)},
                                        {"nextSessionSeconds", 3600},
                                        {"windowHours", kUsageWindowHours}};
                   plan["owner"] = c.caller.role == "owner";
                   return jsonResponse(200, std::move(plan));
               }));

    router.add("GET", "/api/plans", admin(context, [](Request&, Context& c) {
                   if (const Json* stored = field(*c.caller.workspace, "plans"))
                       return jsonResponse(200, *stored);
                   return jsonResponse(200, Json{{"limitsEnabled", true}});
               }));

    router.add("GET", "/api/enterprise/billing", admin(context, [](Request&, Context& c) {
                   if (!c.caller.administrator())
                       return forbidden();
                   if (const Json* stored = field(*c.caller.workspace, "billing"))
                       return jsonResponse(200, *stored);
                   // Viewers take no seat, and a member without a role counts as a viewer. An
                   // owner, a viewer and a member with no role therefore use 1 seat.
                   int seats = 0;
                   for (const Json& m : (*c.caller.workspace)["members"])
                       if (textField(m, "role").value_or("viewer") != "viewer")
                           ++seats;
                   return jsonResponse(200, Json{{"plan", "none"}, {"seats", 0}, {"seatsUsed", seats},
                                                 {"invoices", Json::array()}});
               }));

    // ---- personal access tokens ----

    router.add("GET", "/api/tokens", admin(context, [&state](Request&, Context& c) {
                   Json tokens = Json::array();
                   // Selected by account alone, so the user sees the same tokens from each
                   // workspace. Expired ones stay in the list until they are deleted.
                   for (const Json& row : state.table("apiTokens"))
                       if (textField(row, "account") == c.caller.accountId)
                           tokens.push_back(tokenView(row));
                   Json scopes = Json::array();
                   for (const char* s : kScopes)
                       scopes.push_back(s);
                   return jsonResponse(200, Json{{"tokens", std::move(tokens)}, {"scopes", std::move(scopes)}});
               }));

    router.add("POST", "/api/tokens", admin(context, [&state](Request& request, Context& c) {
                   // Viewers are turned away before the sign-in check, so they are not asked to
                   // sign in again for something they still could not do.
                   if (c.caller.role == "viewer")
                       return forbidden();
                   if (!c.recent)
                       return needsRecentSignIn();
                   const auto name = textField(request.body, "name");
                   // Trimmed before it is measured, so a name of spaces counts as empty and outer
                   // spaces do not use up the 60. The limit counts UTF-16 units, so an emoji
                   // outside the basic plane takes two.
                   const QString trimmed = name ? QString::fromStdString(*name).trimmed() : QString();
                   const Json* scopes = field(request.body, "scopes");
                   if (trimmed.isEmpty() || trimmed.size() > 60 || !scopes || !scopes->is_array() || scopes->empty())
                       return errorResponse(400, "Give it a name and choose what it can read.", "invalid_request");
                   // A single unknown or non-text scope refuses the whole request, before anything
                   // is stored. The type test must come first, because get throws on a value that
                   // is not a string.
                   for (const Json& s : *scopes)
                       if (!s.is_string() || std::none_of(std::begin(kScopes), std::end(kScopes),
                                                          [&s](const char* k) { return s.get<std::string>() == k; }))
                           return errorResponse(400, "That scope is not offered.", "invalid_request");
                   const auto days = intField(request.body, "days");
                   if (!days || (*days != 30 && *days != 90 && *days != 180 && *days != 365))
                       return errorResponse(400, "Choose 30, 90, 180 or 365 days.", "invalid_request");
                   // 24 random bytes give 32 characters, so with the 9 of "zorv_pat_" the text is
                   // 41 long.
                   const std::string text = "zorv_pat_" + randomText(24);
                   Json row = Json::object();
                   row["id"] = state.newId("token");
                   row["account"] = c.caller.accountId;
                   row["name"] = trimmed.toStdString();
                   // The 9 fixed characters and the first 4 random ones: enough to tell tokens
                   // apart in a list, with 28 random characters left undisclosed.
                   row["prefix"] = text.substr(0, 13);
                   row["scopes"] = *scopes;
                   row["expires"] = now() + *days * kDayMs;
                   row["lastUsed"] = nullptr;
                   row["digest"] = QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
                                       .toHex()
                                       .toStdString();
                   // Copied rather than moved, since tokenView reads the row again for the answer.
                   state.table("apiTokens").push_back(row);
                   // The full text leaves the server only in this answer. Later listings have just
                   // the prefix, so a lost token has to be replaced.
                   return jsonResponse(200, Json{{"token", text}, {"tokenInfo", tokenView(row)}});
               }));

    router.add("DELETE", "/api/tokens/:id", admin(context, [&state](Request& request, Context& c) {
                   Json& rows = state.table("apiTokens");
                   const std::string id = request.param("id");
                   for (auto it = rows.begin(); it != rows.end(); ++it) {
                       // Another account's token gets the same 404 as an unknown id, so the answer
                       // does not reveal that it exists.
                       if (textField(*it, "id") == id && textField(*it, "account") == c.caller.accountId) {
                           // Erasing invalidates the iterator, so the handler returns at once
                           // instead of continuing the loop.
                           rows.erase(it);
                           return ok();
                       }
                   }
                   return errorResponse(404, "That token is already gone.", "not_found");
               }));
}

void addAgentRoutes(Router& router, ServerContext& context) {
    State& state = context.state;

    router.add("GET", "/api/agents", admin(context, [&state](Request&, Context& c) {
                   Json agents = Json::array();
                   // Ended agents are listed too, with "active" false and no tokens, because
                   // deleting an agent keeps its row.
                   for (const Json& row : state.table("agents"))
                       if (inWorkspace(row, c.caller.workspaceId) && textField(row, "account") == c.caller.accountId)
                           agents.push_back(agentView(state, row));
                   return jsonResponse(200, Json{{"agents", std::move(agents)}});
               }));

    router.add("POST", "/api/agents", admin(context, [&state](Request& request, Context& c) {
                   if (!c.recent)
                       return needsRecentSignIn();
                   const QString name = QString::fromStdString(textField(request.body, "name").value_or("")).trimmed();
                   if (name.isEmpty() || name.size() > 60)
                       return errorResponse(400, "Give the agent a name.", "invalid_request");
                   Json row = Json::object();
                   row["id"] = state.newId("agent");
                   row["org"] = c.caller.workspaceId;
                   row["account"] = c.caller.accountId;
                   row["name"] = name.toStdString();
                   row["active"] = true;
                   row["created"] = now();
                   // A new agent cannot authenticate yet; its tokens come from the tokens route or
                   // from issueAgentToken.
                   row["tokens"] = Json::array();
                   state.table("agents").push_back(row);
                   return jsonResponse(200, Json{{"agent", agentView(state, row)}});
               }));

    router.add("POST", "/api/agents/:id/tokens", admin(context, [&state](Request& request, Context& c) {
                   if (!c.recent)
                       return needsRecentSignIn();
                   Json* agent = agentOf(state, request.param("id"), c);
                   // Only an explicit false ends an agent: a row whose "active" is absent or not a
                   // boolean counts as active, the same reading as in agentForToken.
                   const Json* active = agent ? field(*agent, "active") : nullptr;
                   if (!agent || (active && active->is_boolean() && !active->get<bool>()))
                       return errorResponse(404, "That agent is gone.", "not_found");
                   const auto days = intField(request.body, "days");
                   // Both ends are allowed, and unlike personal access tokens any whole number of
                   // days between them will do.
                   if (!days || *days < 1 || *days > 30)
                       return errorResponse(400, "Choose 1 to 30 days.", "invalid_request");
                   const Json* scopes = field(request.body, "scopes");
                   if (!scopes || !scopes->is_array() || scopes->empty())
                       return errorResponse(400, "Choose what the token may do.", "invalid_request");
                   // 32 random bytes give exactly 43 base64url characters.
                   const std::string text = "zorv_agt_" + randomText(32);
                   Json token = Json::object();
                   token["id"] = state.newId("agent-token");
                   token["name"] = textField(request.body, "name").value_or("MCP");
                   token["scopes"] = *scopes;
                   token["expires"] = now() + *days * kDayMs;
                   // Only the digest goes into the row, and it must be made from the complete text
                   // with its "zorv_agt_" prefix, since agentForToken hashes the bearer as it
                   // arrives.
                   token["digest"] = digestOf(text);
                   (*agent)["tokens"].push_back(token);
                   return jsonResponse(200, Json{{"token", text}});
               }));

    router.add("DELETE", "/api/agents/:id/tokens/:token", admin(context, [&state](Request& request, Context& c) {
                   Json* agent = agentOf(state, request.param("id"), c);
                   if (!agent)
                       return errorResponse(404, "That agent is gone.", "not_found");
                   Json& tokens = (*agent)["tokens"];
                   for (auto it = tokens.begin(); it != tokens.end(); ++it)
                       if (textField(*it, "id") == request.param("token")) {
                           // The token stops working at once, because agentForToken searches this
                           // same list on each call. The return has to follow, as the iterator is
                           // no longer valid.
                           tokens.erase(it);
                           return ok();
                       }
                   return errorResponse(404, "That token is already gone.", "not_found");
               }));

    router.add("DELETE", "/api/agents/:id", admin(context, [&state](Request& request, Context& c) {
                   // Ending an agent keeps its row but clears the flag and the tokens, and either
                   // is enough for agentForToken to reject it. A repeated delete finds the row
                   // again and answers ok.
                   Json* agent = agentOf(state, request.param("id"), c);
                   if (!agent)
                       return errorResponse(404, "That agent is gone.", "not_found");
                   (*agent)["active"] = false;
                   (*agent)["tokens"] = Json::array();
                   return ok();
               }));

    // The agent bridge's own profile call: the bearer is an agent token, not a user's.
    router.add("GET", "/api/agent/v1/me", [&state](Request& request) {
        // Not wrapped in admin, so no user or workspace is resolved here and the token alone
        // decides. agent and token are either both set or both null, so testing one covers both.
        const AgentBearer bearer = agentForToken(state, request.bearer.toStdString());
        if (!bearer.agent)
            return errorResponse(401, "This agent token is not valid.", "invalid_agent_token");
        return jsonResponse(200, Json{{"agent", {{"id", bearer.agent->value("id", "")},
                                                 {"name", bearer.agent->value("name", "")}}},
                                      {"scopes", bearer.token->value("scopes", Json::array())}});
    });
}

AgentBearer agentForToken(State& state, const std::string& bearer) {
    // A request without a bearer ends here, before any hashing or search.
    if (bearer.empty())
        return {};
    // The stored rows hold no token text, so the bearer is hashed and the digests are compared.
    const std::string digest = digestOf(bearer);
    // Searches the agents of all workspaces, since the token is the only clue to its owner. The
    // pointers returned refer into the table, so read them before anything changes it.
    for (const Json& agent : state.table("agents")) {
        const Json* active = field(agent, "active");
        if (active && active->is_boolean() && !active->get<bool>())
            continue;
        if (const Json* tokens = field(agent, "tokens"); tokens && tokens->is_array())
            for (const Json& token : *tokens)
                if (textField(token, "digest") == digest && token.value("expires", 0LL) > now())
                    return {&agent, &token};
    }
    return {};
}

// Adds the token to the row it is given, so agent must be the row in the table and not a copy, or
// agentForToken will not find it. The returned text cannot be recovered later.
std::string issueAgentToken(Json& agent, const Json& scopes, qint64 lifetimeMs) {
    // 32 random bytes give exactly 43 base64url characters.
    const std::string text = "zorv_agt_" + randomText(32);
    Json token = Json::object();
    // Taken from the digest, as there is no State here to ask for a new id. Its 12 hex digits are
    // 48 bits and reveal nothing usable of the text.
    token["id"] = "agt-" + digestOf(text).substr(0, 12);
    token["name"] = "MCP";
    token["scopes"] = scopes;
    // A lifetime of 0 or less gives a token that is already expired, because agentForToken wants
    // an expiry strictly later than now.
    token["expires"] = now() + lifetimeMs;
    token["digest"] = digestOf(text);
    // Rows may lack the list or hold something else there, and push_back throws on a value that is
    // neither an array nor null.
    if (!agent.contains("tokens") || !agent["tokens"].is_array())
        agent["tokens"] = Json::array();
    agent["tokens"].push_back(std::move(token));
    return text;
}

}  // namespace zorv::devserver
