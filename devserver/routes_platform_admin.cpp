// The platform operator console under "/api/platform-admin". Accounts marked "platformOperator"
// are eligible, and with "authenticatorEnrolled" they unlock a period of administration with a
// reason and the current six-digit code (random per server start; test control can fix it and
// the period). While unlocked: totals, pages of 25 workspaces and accounts, an account lookup,
// revoking an account's sign-ins and changing a workspace's managed plan. Each unlock, lock and
// change is recorded in the table "platformAudit" with its reason.
#include "admin_support.h"
#include "routes.h"

#include <QRandomGenerator>
#include <QUrlQuery>

#include <algorithm>
#include <map>
#include <memory>

namespace zorv::devserver {

namespace {

using namespace shared;

// Used when the request has no "limit"; a caller may ask for 1 to 100 rows instead.
constexpr int kPageSize = 25;
// The fifth wrong code still gets "invalid_code"; from the next try on the answer is 429 before
// the code is even compared.
constexpr int kMaxWrongCodes = 5;

// Held in memory only, one per call of addPlatformAdminRoutes and shared by its handlers, so after
// a restart every operator starts locked.
struct Console {
    // One code for all operators, kept as text so that leading zeros survive.
    std::string code;
    // Milliseconds, read at the moment of an unlock. A later change leaves running periods as they
    // are.
    qint64 periodMs = 10 * 60 * 1000;
    // The end of the period on the clock of now(). Expired entries stay until a lock or the next
    // unlock, so every reader must compare the time as well as look for the key.
    std::map<std::string, qint64> unlockedUntil;  // by account id
    std::map<std::string, int> wrongCodes;        // by account id, since the last good code
};

// The reasons are closed lists, one per kind of action. The chosen key goes unchanged into the
// audit row, so renaming one splits old rows from new.
const char* const kUnlockReasons[] = {"platform_operations", "customer_support", "security_review"};
const char* const kRevokeReasons[] = {"suspected_compromise", "account_owner_request"};
const char* const kPlanReasons[] = {"subscription_request", "billing_correction"};

// N is deduced from the array, so a list can grow without a count to update. The match is exact
// and case-sensitive, and a missing value is false: after a true result the caller may dereference
// the optional.
template <std::size_t N>
bool oneOf(const std::optional<std::string>& value, const char* const (&keys)[N]) {
    return value && std::any_of(std::begin(keys), std::end(keys), [&](const char* k) { return *value == k; });
}

std::string randomCode() {
    // The bound is exclusive, so the number runs from 0 to 999999. 42 becomes "000042"; without
    // the padding sixDigits would refuse the server's own code.
    return QString::number(QRandomGenerator::system()->bounded(1'000'000))
        .rightJustified(6, QLatin1Char('0'))
        .toStdString();
}

bool sixDigits(const std::string& code) {
    return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Response locked() {
    return errorResponse(403, "Administrator access is locked.", "platform_admin_locked");
}
Response ineligible() {
    return errorResponse(403, "Platform administration is not available to this account.",
                         "platform_admin_ineligible");
}
Response enrolmentRequired() {
    return errorResponse(403, "Set up an authenticator first.", "platform_admin_enrollment_required");
}
Response badReason() {
    return errorResponse(400, "Choose one of the listed reasons.", "invalid_request");
}

// Strict on purpose of granting: a null row, a missing key, the text "true" and the number 1 all
// give false; only a JSON true counts. Workspace rows are read through it too.
bool flag(const Json* account, const char* key) {
    const Json* v = account ? field(*account, key) : nullptr;
    return v && v->is_boolean() && v->get<bool>();
}

// The view of a workspace that leaves the server. "managedPlan" and "validUntil" are left out when
// unset, not sent as null, while "plan" falls back to "free".
Json workspaceRow(const Json& row) {
    Json out{{"id", textField(row, "id").value_or("")},
             {"name", textField(row, "name").value_or("")},
             {"plan", textField(row, "plan").value_or("free")}};
    if (const auto managed = textField(row, "managedPlan"))
        out["managedPlan"] = *managed;
    if (const auto until = intField(row, "validUntil"))
        out["validUntil"] = *until;
    return out;
}

// The view of an account for the console. It carries neither name nor email address, even when the
// account was found by its address.
Json accountRow(State& state, const Json& row) {
    const std::string id = textField(row, "id").value_or("");
    Json out{{"id", id}, {"workspaceId", homeWorkspace(state, id)}};
    if (const auto created = intField(row, "createdAt"))
        out["createdAt"] = *created;
    const Json* verified = field(row, "emailVerified");
    // The default is the reverse of flag(): only an explicit false makes the account unverified,
    // and a row without the key counts as verified. "active" below follows the same rule.
    out["verified"] = !(verified && verified->is_boolean() && !verified->get<bool>());
    const Json* active = field(row, "active");
    out["active"] = !(active && active->is_boolean() && !active->get<bool>());
    return out;
}

// The comparison goes through QString so that upper and lower case also match outside ASCII, which
// a bytewise search of the UTF-8 text would miss.
bool contains(const std::string& text, const std::string& part) {
    return QString::fromStdString(text).contains(QString::fromStdString(part), Qt::CaseInsensitive);
}

// One page of `rows` after the cursor "p<N>" (an offset), with "nextCursor" while more remain.
Response page(const Json& rows, const QUrlQuery& query) {
    int limit = kPageSize;
    if (query.hasQueryItem("limit")) {
        bool ok = false;
        // An empty or non-numeric "limit" leaves ok false and is refused; it does not fall back to
        // the default.
        limit = query.queryItemValue("limit").toInt(&ok);
        if (!ok || limit < 1 || limit > 100)
            return errorResponse(400, "\"limit\" must be 1 to 100.", "invalid_request");
    }
    int from = 0;
    if (query.hasQueryItem("after")) {
        const QString after = query.queryItemValue("after", QUrl::FullyDecoded);
        bool ok = false;
        // A cursor without the "p" never reaches toInt, so ok stays false. "p-5" parses but fails
        // the range check. An offset equal to the row count is accepted and gives an empty last
        // page.
        from = after.startsWith('p') ? after.mid(1).toInt(&ok) : -1;
        if (!ok || from < 0 || from > int(rows.size()))
            return errorResponse(400, "That cursor is not valid.", "invalid_cursor");
    }
    Json items = Json::array();
    // With 60 rows and the default limit the first page holds rows 0 to 24 and gives "p25", the
    // second gives "p50", and the third holds rows 50 to 59 without a cursor, since 50 + 25 is not
    // below 60.
    for (int i = from; i < int(rows.size()) && i < from + limit; ++i)
        items.push_back(rows[std::size_t(i)]);
    Json body{{"items", std::move(items)}};
    // The cursor is an offset into the filtered list, so the caller must repeat the same "q" with
    // it. Rows added or removed in between shift the following page.
    if (from + limit < int(rows.size()))
        body["nextCursor"] = "p" + std::to_string(from + limit);
    return jsonResponse(200, std::move(body));
}

// Appends one audit row. Handlers call it after their change is made, so refused requests leave no
// row. "target" is present only for actions on another account or a workspace.
void record(State& state, const std::string& account, const std::string& action,
            const std::string& reason, const std::string& target = {}) {
    Json row{{"account", account}, {"action", action}, {"reason", reason}, {"at", now()}};
    if (!target.empty())
        row["target"] = target;
    state.table("platformAudit").push_back(std::move(row));
}

}  // namespace

void addPlatformAdminRoutes(Router& router, ServerContext& context) {
    State& state = context.state;
    // The handlers hold copies of this pointer, which keep the console alive after this function
    // returns. State and context are held by reference and must outlive the router.
    auto console = std::make_shared<Console>();
    console->code = randomCode();

    // The operator behind the bearer token (no workspace header is needed); `unlocked` also
    // demands a running period.
    using Body = std::function<Response(Request&, const std::string& account)>;
    // Wraps a handler body in the operator checks. The order decides which refusal is seen: not an
    // operator, then no authenticator, then locked. The body runs only when all of them pass and
    // receives the operator's account id.
    auto operatorRoute = [&context, &state, console](bool unlocked, Body body) {
        return admin(context, [&state, console, unlocked, body](Request& request, Context& c) {
            // The row is read on every request, so taking "platformOperator" away stops the
            // account at once, even within a running period.
            const Json* account = state.account(c.caller.accountId);
            if (!flag(account, "platformOperator"))
                return ineligible();
            if (unlocked) {
                if (!flag(account, "authenticatorEnrolled"))
                    return enrolmentRequired();
                const auto it = console->unlockedUntil.find(c.caller.accountId);
                // The end itself is outside the period: at exactly `until` the console is locked.
                // The status route tests for the opposite and so agrees.
                if (it == console->unlockedUntil.end() || it->second <= now())
                    return locked();
            }
            return body(request, c.caller.accountId);
        });
    };

    // Goes through admin() and not operatorRoute, so an ordinary account gets 200 with "eligible"
    // false where the other routes answer 403.
    router.add("GET", "/api/platform-admin/status", admin(context, [&state, console](Request&, Context& c) {
                   const Json* account = state.account(c.caller.accountId);
                   // "enrolled" is reported for operators only: an ordinary account with an
                   // authenticator reads false.
                   Json body{{"eligible", flag(account, "platformOperator")},
                             {"enrolled", flag(account, "platformOperator") &&
                                              flag(account, "authenticatorEnrolled")}};
                   // "expiresAt" appears only while a period runs; its absence is how the client
                   // learns that the console is locked.
                   const auto it = console->unlockedUntil.find(c.caller.accountId);
                   if (body["enrolled"] == true && it != console->unlockedUntil.end() && it->second > now())
                       body["expiresAt"] = it->second;
                   return jsonResponse(200, std::move(body));
               }));

    // Registered without the unlocked check, since this route starts the period. That check also
    // covers enrolment, so the body has to repeat it.
    router.add("POST", "/api/platform-admin/unlock",
               operatorRoute(false, [&state, console](Request& request, const std::string& account) {
                   if (!flag(state.account(account), "authenticatorEnrolled"))
                       return enrolmentRequired();
                   // Tested before the code, so a bad reason does not use up a try.
                   const auto reason = textField(request.body, "reason");
                   if (!oneOf(reason, kUnlockReasons))
                       return badReason();
                   // The index operator creates the entry with 0 on first use, and the reference
                   // lets the lines below count up or reset it in place.
                   int& wrong = console->wrongCodes[account];
                   // Comes before the comparison, so once the limit is reached the right code is
                   // refused as well.
                   if (wrong >= kMaxWrongCodes)
                       return errorResponse(429, "Too many authenticator attempts. Try again in 15 minutes.",
                                            "too_many_attempts");
                   const std::string code = textField(request.body, "code").value_or("");
                   // A missing or malformed code counts as a wrong try, just like six wrong
                   // digits.
                   if (!sixDigits(code) || code != console->code) {
                       ++wrong;
                       return errorResponse(400, "That code didn’t work. Check your authenticator and try again.",
                                            "invalid_code");
                   }
                   wrong = 0;
                   // Counted from now, not added to a running period: with ten minutes, a second
                   // unlock at minute 8 ends at minute 18, not 20. It simply overwrites the
                   // earlier end.
                   const qint64 until = now() + console->periodMs;
                   console->unlockedUntil[account] = until;
                   record(state, account, "unlock", *reason);
                   return jsonResponse(200, Json{{"expiresAt", until}});
               }));

    router.add("POST", "/api/platform-admin/lock",
               operatorRoute(false, [&state, console](Request&, const std::string& account) {
                   // erase returns how many entries went, so a second lock in a row succeeds
                   // without another audit row. An expired period still has its entry, and locking
                   // it is recorded.
                   if (console->unlockedUntil.erase(account))
                       record(state, account, "lock", "");
                   return ok();
               }));

    router.add("GET", "/api/platform-admin/overview",
               operatorRoute(true, [&state](Request&, const std::string&) {
                   int passes = 0, managed = 0;
                   for (const Json& w : state.table("workspaces")) {
                       // Each bool adds 0 or 1. A managed plan is counted by the presence of its
                       // text, which works because the change route erases the key for "none".
                       passes += flag(&w, "activePass");
                       managed += textField(w, "managedPlan").has_value();
                   }
                   return jsonResponse(200, Json{{"workspaces", state.table("workspaces").size()},
                                                 {"accounts", state.table("accounts").size()},
                                                 {"devices", state.table("devices").size()},
                                                 {"activePasses", passes},
                                                 {"managedWorkspaces", managed}});
               }));

    router.add("GET", "/api/platform-admin/workspaces",
               operatorRoute(true, [&state](Request& request, const std::string&) {
                   const QUrlQuery query(request.query);
                   const std::string q =
                       query.queryItemValue("q", QUrl::FullyDecoded).trimmed().toStdString();
                   Json rows = Json::array();
                   // A name matches by any part, an id only as a whole. The filter runs over the
                   // full table before page() cuts it, so offsets and "nextCursor" refer to
                   // matches, not to table rows.
                   for (const Json& w : state.table("workspaces"))
                       if (q.empty() || contains(textField(w, "name").value_or(""), q) ||
                           textField(w, "id") == q)
                           rows.push_back(workspaceRow(w));
                   return page(rows, query);
               }));

    router.add("GET", "/api/platform-admin/accounts",
               operatorRoute(true, [&state](Request& request, const std::string&) {
                   const QUrlQuery query(request.query);
                   const std::string q =
                       query.queryItemValue("q", QUrl::FullyDecoded).trimmed().toStdString();
                   Json rows = Json::array();
                   // Unlike workspace names, an address must match completely, apart from case;
                   // part of one finds nothing. Without "q" every account is listed.
                   for (const Json& a : state.table("accounts"))
                       if (q.empty() || textField(a, "id") == q ||
                           QString::fromStdString(textField(a, "email").value_or(""))
                                   .compare(QString::fromStdString(q), Qt::CaseInsensitive) == 0)
                           rows.push_back(accountRow(state, a));
                   return page(rows, query);
               }));

    router.add("POST", "/api/platform-admin/accounts/lookup",
               operatorRoute(true, [&state](Request& request, const std::string&) {
                   const std::string q = textField(request.body, "q").value_or("");
                   // Counted in bytes. The text is used as sent, without the trimming that the
                   // list routes do.
                   if (q.empty() || q.size() > 254)
                       return errorResponse(400, "Enter an email address or an account ID.", "invalid_request");
                   Json items = Json::array();
                   // The id is tried first and the address only if no id matches, so there is at
                   // most one item. No match is an empty list with 200, not a 404.
                   if (Json* a = state.account(q))
                       items.push_back(accountRow(state, *a));
                   else if (Json* byEmail = state.accountByEmail(q))
                       items.push_back(accountRow(state, *byEmail));
                   return jsonResponse(200, Json{{"items", std::move(items)}});
               }));

    router.add("POST", "/api/platform-admin/accounts/:id/revoke-sign-ins",
               operatorRoute(true, [&state](Request& request, const std::string& account) {
                   const auto reason = textField(request.body, "reason");
                   if (!oneOf(reason, kRevokeReasons))
                       return badReason();
                   const std::string id = request.param("id");
                   if (!state.account(id))
                       return errorResponse(404, "No such account.", "not_found");
                   // The count goes back to the caller. The action is recorded even when it is 0,
                   // since the operator's decision was carried out.
                   const int revoked = state.revokeAccountTokens(id);
                   record(state, account, "revoke-sign-ins", *reason, id);
                   return jsonResponse(200, Json{{"ok", true}, {"revoked", revoked}});
               }));

    // Every check comes before the first write, so any refusal leaves the workspace and the audit
    // table untouched.
    router.add("PUT", "/api/platform-admin/workspaces/:id/managed-plan",
               operatorRoute(true, [&state](Request& request, const std::string& account) {
                   const auto reason = textField(request.body, "reason");
                   if (!oneOf(reason, kPlanReasons))
                       return badReason();
                   const auto plan = textField(request.body, "plan");
                   // "none" is only the request's word for removing the plan; it is not written to
                   // the row.
                   if (!plan || (*plan != "none" && *plan != "solo" && *plan != "team"))
                       return errorResponse(400, "\"plan\" must be none, solo or team.", "invalid_request");
                   // The caller states which plan it last saw, with null for no plan. The key must
                   // be there, so that leaving it out is not mistaken for null.
                   const Json* expected = field(request.body, "expectedManagedPlan");
                   if (!expected || !(expected->is_null() || expected->is_string()))
                       return errorResponse(400, "\"expectedManagedPlan\" is required.", "invalid_request");
                   Json* row = state.workspace(request.param("id"));
                   if (!row)
                       return errorResponse(404, "No such workspace.", "not_found");
                   // A missing plan becomes JSON null to be comparable with the request. If the
                   // row says "solo" and the caller expected null, someone changed it in between
                   // and the answer is 409 instead of an overwrite.
                   const Json current = textField(*row, "managedPlan") ? Json(*textField(*row, "managedPlan"))
                                                                       : Json(nullptr);
                   if (current != *expected)
                       return errorResponse(409, "The managed plan changed.", "platform_admin_stale");
                   // Applies to removal as well: while a pass or checkout is present, even "none"
                   // is refused.
                   if (flag(row, "activePass") || flag(row, "pendingCheckout"))
                       return errorResponse(409, "The workspace has an active pass or checkout.",
                                            "platform_admin_billing_conflict");
                   // The key is erased, not set to null or "none", because workspaceRow and the
                   // overview read its presence as a managed plan.
                   if (*plan == "none")
                       row->erase("managedPlan");
                   else
                       (*row)["managedPlan"] = *plan;
                   record(state, account, "managed-plan", *reason, request.param("id"));
                   return jsonResponse(200, workspaceRow(*row));
               }));

    if (!context.testControl)
        return;
    // {"code": six digits, "periodSeconds": n}: the unlock code and the unlocked period.
    router.add("POST", "/_test/platform-admin", [console](Request& request) {
        // Both keys are optional. A body with neither changes nothing and just reads the current
        // code and period.
        if (field(request.body, "code")) {
            const auto code = textField(request.body, "code");
            if (!code || !sixDigits(*code))
                return errorResponse(400, "\"code\" must be six digits.", "invalid_request");
            console->code = *code;
            // Clears the counts of all accounts, so one that had reached the limit can try the new
            // code. Running periods are not ended.
            console->wrongCodes.clear();
        }
        if (field(request.body, "periodSeconds")) {
            const auto seconds = intField(request.body, "periodSeconds");
            // Negative values let a test obtain an expired period: with -60 an unlock succeeds,
            // but its end lies a minute in the past and the next guarded route answers "locked".
            if (!seconds || *seconds < -3600 || *seconds > 24 * 3600)
                return errorResponse(400, "\"periodSeconds\" must be a whole number.", "invalid_request");
            console->periodMs = *seconds * 1000;
        }
        return jsonResponse(200, Json{{"code", console->code}, {"periodSeconds", console->periodMs / 1000}});
    });
}

}  // namespace zorv::devserver
