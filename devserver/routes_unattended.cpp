// Anytime access as the viewer sees it: the hosts and grants of the workspace ("GET
// /api/unattended", from the fixture tables "unattendedHosts" and "unattendedGrants"), the
// members a host may grant, and the requests a member with a grant makes of a host ("connect",
// "preview", "reboot"). A request starts "pending"; until the host agent of this server answers
// them, tests move it on with "/_test/unattended/...": an accepted request is an approved
// session on the ordinary signalling, the host's grant answered to the test, the viewer's
// ticket read by the viewer's next poll.
#include "admin_support.h"
#include "caller.h"
#include "device_signature.h"
#include "fields.h"
#include "mfa.h"
#include "random_text.h"
#include "routes.h"
#include "server.h"
#include "signalling.h"
#include "test_control.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QUuid>

#include "common/device_proof.h"
#include "common/host_payload.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>
#include <memory>

namespace zorv::devserver {

namespace {

// Shared by the PUT that turns a host on and the POST that makes a request, so both refuse with
// the same code.
Response unattendedNeedsMfa() {
    return errorResponse(403,
                         "Turn on two-step sign-in first: this workspace requires it for anytime "
                         "access.",
                         "mfa_required_for_unattended");
}

// A request starts "pending". The host's accept makes it "accepted", and a poll that finds both
// sides on the signalling makes it "connected". A DELETE makes it "revoked", and the agent's
// result sets "refused", "scheduled" or "failed".
struct Request_ {
    std::string id;
    // Chosen by the client, and may be empty. requestOf skips an empty one, so requests made
    // without it cannot be mistaken for each other.
    std::string attemptId;
    std::string device;
    std::string kind;
    std::string account;
    std::string workspace;
    std::string status = "pending";
    // Stays null until accept fills it, so also for a reboot, which opens no session. The viewer's
    // poll tests is_object() before reading a session id from it.
    Json session;  // the viewer's session fields once accepted
};

// In the order they were made, so the test listing reads oldest first.
using Requests = std::vector<std::pair<std::string, Request_>>;

// Does not look at whose request it is. The agent route compares the device itself afterwards,
// while the viewer's routes go through requestOf.
Requests::iterator findRequest(Requests& requests, const std::string& id) {
    return std::find_if(requests.begin(), requests.end(),
                        [&](const auto& entry) { return entry.first == id; });
}

// A row without "org" belongs to no workspace: a missing text never equals a given one.
bool inWorkspace(const Json& row, const std::string& workspace) {
    return textField(row, "org") == workspace;
}

// The caller's unexpired grant for the device in the workspace, or none.
const Json* grantOf(State& state, const Caller& caller, const std::string& device) {
    // Read once, so all rows are measured against the same moment.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const Json& grant : state.table("unattendedGrants")) {
        if (!inWorkspace(grant, caller.workspaceId) || textField(grant, "device") != device ||
            textField(grant, "user_id") != caller.accountId)
            continue;
        // The expiry must be an integer in epoch milliseconds and lie after now; one equal to now
        // has run out. A row with a missing or non-integer expiry is passed over, and the search
        // goes on, so a stale row does not hide a later valid one.
        const Json* expires = field(grant, "expires");
        if (expires && expires->is_number_integer() && expires->get<qint64>() > now)
            return &grant;
    }
    return nullptr;
}

// A request of the caller by its id or by the attempt id of its POST.
Request_* requestOf(Requests& requests, const Caller& caller, const std::string& id) {
    // A request of another account or workspace is skipped, so its id reads as "not found" to this
    // caller. The pointer returned points into the vector and holds only until the next request is
    // added.
    for (auto& [key, request] : requests) {
        if (request.account != caller.accountId || request.workspace != caller.workspaceId)
            continue;
        if (key == id || (!request.attemptId.empty() && request.attemptId == id))
            return &request;
    }
    return nullptr;
}

// Takes the row by value: the key is dropped from a copy, and the stored row keeps the "org" that
// the workspace checks depend on.
Json withoutOrg(Json row) {
    row.erase("org");
    return row;
}

// One minute for the agent to sign a challenge and send it back.
constexpr qint64 kChallengeMs = 60'000;

// One challenge: bound to a device, a purpose and a payload hash, used at most once.
struct Challenge {
    // The device and purpose are compared again when the proof arrives, so a challenge made for
    // "poll" cannot be spent on "accept".
    std::string device;
    std::string purpose;
    std::string payloadHash;
    // The exact text handed out to be signed. It is kept whole so the signature is checked over
    // the same bytes, even if the host's mode has changed since.
    std::string message;
    qint64 expiresMs = 0;
    // Set when a proof gets as far as the signature check. The entry then stays in the map but no
    // longer verifies.
    bool used = false;
};

// Held in memory and shared by the challenge route, the agent route, accept and the test controls.
struct ProofState {
    std::map<std::string, Challenge> challenges;
    Json proofs = Json::array();  // {"deviceId", "purpose", "outcome"}
    // This and the two durations below go out as numbers in the host's grant. The test config
    // route can change them for sessions accepted later.
    qint64 ticketSeconds = 300;
    qint64 viewerWindowSeconds = 90;
    qint64 previewSeconds = 30;
};

// Gives 64 lowercase hex digits, the same form the challenge route demands of "payloadHash", so
// the two can be compared as plain text.
std::string sha256Hex(const std::string& text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// Searches by device alone, across workspaces, so a caller acting for a member must compare "org"
// itself. The pointer points into the table's array, and adding a row may move the rows, so it has
// to be taken again after a push_back.
Json* hostRow(State& state, const std::string& device) {
    for (Json& host : state.table("unattendedHosts"))
        if (textField(host, "device") == device)
            return &host;
    return nullptr;
}

// Switches may be stored as booleans or as numbers, so both true and 1 count as on. A missing key,
// null, 2 or the text "true" counts as off.
bool flag(const Json& row, const char* key) {
    const Json* value = field(row, key);
    return value && ((value->is_boolean() && value->get<bool>()) ||
                     (value->is_number_integer() && value->get<qint64>() == 1));
}

using shared::forbidden;

// A host row as the server sends it: its access switches as the numbers 1 and 0 ("preview" and
// "clipboard" stay as they are).
Json asServed(Json host) {
    // contains() is asked first because indexing a missing key would add it as null. A missing
    // switch stays missing, and one that is already a number is left alone.
    for (const char* name : {"enabled", "control", "reboot"})
        if (Json* value = host.contains(name) ? &host[name] : nullptr; value && value->is_boolean())
            *value = value->get<bool>() ? 1 : 0;
    return host;
}

// The session ticket of a service-mode host: 340 random bytes, as the host service takes them.
constexpr int kBrokerTicketBytes = 340;
// Made afresh on each call and not remembered here, so accepting, restarting and renewing each
// hand out a different one.
std::string brokerTicket() {
    return randomText(kBrokerTicketBytes);
}

// A host row without a "mode" counts as not service mode.
bool serviceMode(const Json& host) {
    return textField(host, "mode") == "service";
}

// A one-time code that lets the setup program on a computer register its host service's key.
struct Enrollment {
    std::string device;
    std::string tokenHash;  // the code itself is shown once and never kept
    // Epoch milliseconds, as are the other expiry times here.
    qint64 expiresMs = 0;
    bool used = false;
};
// 5 * 60,000 = 300,000 ms, so a code lasts five minutes.
constexpr qint64 kEnrollmentMs = 5 * 60'000;

// Unknown host, spent challenge, wrong payload and bad signature all get this same answer; the
// reply does not tell which check failed.
Response refusedProof() {
    return errorResponse(401, "The host proof was refused.", "invalid_proof");
}

// Two sources count as busy: a live session on the signalling, matched by device alone, and a
// "connected" row in "sessions", matched by device and workspace. The second lets a fixture make a
// host busy with no real session; signalling may be null, and then it alone decides.
bool hostBusy(State& state, const Signalling* signalling, const Caller& caller,
              const std::string& device) {
    if (signalling && signalling->deviceBusy(device))
        return true;
    for (const Json& row : state.table("sessions"))
        if (inWorkspace(row, caller.workspaceId) && textField(row, "device") == device &&
            textField(row, "status") == "connected")
            return true;
    return false;
}

}  // namespace

void addUnattendedRoutes(Router& router, ServerContext& context, Signalling* signalling) {
    // The handlers keep this reference, so the context must live as long as the router.
    State& state = context.state;
    // Shared ownership, because the handlers outlive this function. The requests are kept here in
    // memory, not in the state's tables.
    auto requests = std::make_shared<Requests>();

    // Wraps a handler that needs a signed-in caller. If the caller cannot be resolved, the failure
    // is answered and the body never runs, so the bodies below can use the account and workspace
    // without checking the sign-in again.
    auto withCaller = [&state](auto body) {
        return [&state, body](Request& request) {
            Caller caller;
            Response failure;
            if (!resolveCaller(state, request, &caller, &failure))
                return failure;
            return body(request, caller);
        };
    };

    router.add("GET", "/api/unattended", withCaller([&state](Request&, Caller& caller) {
                   Json hosts = Json::array();
                   // The hosts go to any member of the workspace, with or without a grant for
                   // them.
                   for (const Json& host : state.table("unattendedHosts"))
                       if (inWorkspace(host, caller.workspaceId))
                           hosts.push_back(asServed(withoutOrg(host)));
                   // Members see their own grants; administrators every grant of the workspace.
                   Json grants = Json::array();
                   // Expired grants are listed too. The expiry counts when a request is made, in
                   // grantOf.
                   for (const Json& grant : state.table("unattendedGrants"))
                       if (inWorkspace(grant, caller.workspaceId) &&
                           (caller.administrator() ||
                            textField(grant, "user_id") == caller.accountId))
                           grants.push_back(withoutOrg(grant));
                   // A workspace that does not say whether its installer is ready reads as false
                   // here, while the enrollment route refuses only on an explicit false.
                   return jsonResponse(200, Json{{"hosts", std::move(hosts)},
                                                 {"grants", std::move(grants)},
                                                 {"serviceInstallerReady",
                                                  flag(*caller.workspace,
                                                       "service_installer_ready")}});
               }));

    router.add("GET", "/api/unattended/:device/members",
               withCaller([&state](Request&, Caller& caller) {
                   Json rows = Json::array();
                   // The list is the whole workspace and does not depend on the device in the
                   // path.
                   for (const Json& member : (*caller.workspace)["members"]) {
                       const std::string id = textField(member, "account").value_or("");
                       // The account may be missing. The member is then still listed, with an
                       // empty name, so a grant can be made by id.
                       const Json* account = state.account(id);
                       rows.push_back(Json{
                           {"id", id},
                           {"name", account ? textField(*account, "name").value_or("") : ""},
                           {"role", textField(member, "role").value_or("viewer")}});
                   }
                   return jsonResponse(200, Json{{"members", std::move(rows)}});
               }));

    router.add("POST", "/api/unattended/:device/requests",
               withCaller([&state, requests, signalling](Request& request, Caller& caller) {
                   const std::string device = request.param("device");
                   const std::string kind = textField(request.body, "kind").value_or("");
                   if (kind != "connect" && kind != "preview" && kind != "reboot")
                       return errorResponse(400, "Choose what to request.", "invalid_request");
                   // The grant is looked up first, so a caller without one gets the same 403
                   // whatever the two-step rule or the host's state.
                   const Json* grant = grantOf(state, caller, device);
                   if (!grant)
                       return errorResponse(403, "You have no access to this device.",
                                            "unattended_not_granted");
                   if (mfaRequiredForUnattended(*caller.workspace) && !mfaEnabled(*caller.account))
                       return unattendedNeedsMfa();
                   // The grant route stores this switch as 1 or 0. A grant that lacks it does not
                   // allow a restart, though it still allows "connect" and "preview".
                   if (kind == "reboot" && intField(*grant, "reboot") != 1)
                       return errorResponse(403, "You may not restart this device.",
                                            "unattended_not_granted");
                   // The lookup by attempt comes before the busy check on purpose: if the first
                   // POST's reply was lost and its session is already live, the repeat must get
                   // its request id, not a 409 caused by its own session.
                   const std::string attemptId = textField(request.body, "attemptId").value_or("");
                   // One attempt is one request: a POST repeated after a lost reply finds it.
                   if (!attemptId.empty())
                       if (Request_* known = requestOf(*requests, caller, attemptId))
                           return jsonResponse(200, Json{{"requestId", known->id}});
                   // A host serves one session at a time: a live one on the signalling, or a
                   // session row of the workspace that reads "connected" on this device.
                   if (kind == "connect" && hostBusy(state, signalling, caller, device))
                       return errorResponse(409, "This device already has an active session.",
                                            "unattended_host_busy");
                   Request_ made;
                   made.id = state.newId("ureq");
                   made.attemptId = attemptId;
                   made.device = device;
                   made.kind = kind;
                   made.account = caller.accountId;
                   made.workspace = caller.workspaceId;
                   // Copied before the request is moved into the list, because the reply still
                   // needs it.
                   const std::string id = made.id;
                   // May move the stored requests in memory, so a pointer from requestOf must not
                   // be used past this point.
                   requests->emplace_back(id, std::move(made));
                   return jsonResponse(200, Json{{"requestId", id}});
               }));

    router.add("GET", "/api/unattended/requests/:id",
               withCaller([requests, signalling](Request& request, Caller& caller) {
                   // The path may hold the request id or the attempt id, so a viewer that never
                   // saw the POST's reply can still poll.
                   Request_* found = requestOf(*requests, caller, request.param("id"));
                   if (!found)
                       return errorResponse(404, "This request was not found.", "not_found");
                   // Null if nothing has been accepted, if there is no signalling, or if the
                   // signalling no longer knows the session. The stored status is then reported
                   // unchanged.
                   Signalling::Session* session =
                       found->session.is_object() && signalling
                           ? signalling->find(textField(found->session, "sessionId").value_or(""))
                           : nullptr;
                   // The poll itself moves the request on; the signalling does not report back to
                   // it. A socket of -1 means that side is not connected. While one side is
                   // missing, "retrySetup=true" in the query replaces the stored viewer ticket, so
                   // later polls return the new one too.
                   if (found->status == "accepted" && session && !session->ended) {
                       // Both sides signed in: the session runs, a second join finds it busy.
                       if (session->host.socket != -1 && session->viewer.socket != -1)
                           found->status = "connected";
                       else if (request.query.split(QLatin1Char('&')).contains(u"retrySetup=true"))
                           found->session["ticket"] =
                               signalling->issueTicket(*session, Signalling::Role::viewer);
                   }
                   // Read after the step above, so the poll that finds both sides present already
                   // answers "connected" and carries no ticket.
                   Json body{{"status", found->status}};
                   // The session fields go beside the status, as in {"status": "accepted",
                   // "sessionId": ..., "control": true, "preview": false, "ticket": ...}. An
                   // accepted reboot has a null session, so the loop adds nothing and the status
                   // stands alone.
                   if (found->status == "accepted")
                       for (const auto& [key, value] : found->session.items())
                           body[key] = value;
                   return jsonResponse(200, std::move(body));
               }));

    router.add("DELETE", "/api/unattended/requests/:id",
               withCaller([requests](Request& request, Caller& caller) {
                   Request_* found = requestOf(*requests, caller, request.param("id"));
                   if (!found)
                       return errorResponse(404, "This request was not found.", "not_found");
                   // Only a request still on its way is withdrawn. One that is "connected" or
                   // already has an outcome keeps its status, and the answer is ok either way, so
                   // a repeated DELETE does no harm.
                   if (found->status == "pending" || found->status == "accepted" ||
                       found->status == "joining")
                       found->status = "revoked";
                   return jsonResponse(200, Json{{"ok", true}});
               }));

    // Made before accept, which reads its durations, and shared with the agent and test routes
    // further down.
    auto proofs = std::make_shared<ProofState>();

    // An accepted request becomes an approved session on the ordinary signalling: the host's
    // grant is answered, the viewer's ticket waits for the viewer's next poll.
    auto accept = [&state, signalling, proofs](Request_& found, bool preview, bool control,
                                               std::optional<qint64> seconds,
                                               bool service = false) {
        // The viewer's account is given as the session's account, and the lines below tie the
        // session to the host's device and workspace. The device id is what "renew" later
        // compares.
        Signalling::Session& session = signalling->create(false, found.account);
        session.deviceId = found.device;
        session.workspace = found.workspace;
        // The account may be gone by now; the host then sees an empty name.
        const Json* account = state.account(found.account);
        session.viewer.name = account ? textField(*account, "name").value_or("") : "";
        // Granted ahead of time: approved before either side connects.
        session.host.requestSent = session.viewer.requestSent = true;
        // The two tickets part ways here: the host's goes into the returned grant, the viewer's
        // into the stored request. Neither side is given the other's.
        const std::string hostTicket = signalling->issueTicket(session, Signalling::Role::host);
        const std::string viewerTicket = signalling->issueTicket(session, Signalling::Role::viewer);
        session.approved = true;
        session.controller = found.account;
        signalling->record(session);
        // The fields both sides must agree on. A preview is view-only, so preview wins over
        // control: control true with preview true gives control false.
        Json common{{"sessionId", session.id}, {"control", control && !preview}, {"preview", preview}};
        // A length given by the caller wins, otherwise the configured one applies, 30 seconds
        // unless a test changed it. The field is absent for an ordinary session.
        if (preview)
            common["previewSeconds"] = seconds.value_or(proofs->previewSeconds);
        // A copy, so adding the viewer's ticket to it leaves the common fields free of it when the
        // host's grant is built from them below.
        found.session = common;
        found.session["ticket"] = viewerTicket;
        // From here on the viewer's poll returns the session fields, and a second accept by the
        // agent is refused because the request is no longer pending.
        found.status = "accepted";
        Json grant = common;
        grant["kind"] = found.kind;
        grant["hostTicket"] = hostTicket;
        grant["ticketSeconds"] = proofs->ticketSeconds;
        grant["viewerWindowSeconds"] = proofs->viewerWindowSeconds;
        // Left out for a host in user mode, and for the test accept route, which does not set this
        // flag.
        if (service)
            grant["brokerTicket"] = brokerTicket();
        return grant;
    };

    // The owner (or an administrator) offers this device for anytime access with its key.
    router.add("PUT", "/api/unattended/:device",
               withCaller([&state](Request& request, Caller& caller) {
                   const std::string device = request.param("device");
                   // Checked against the device's owner, who may differ from the owner written in
                   // the host row.
                   if (const Json* row = state.findRow("devices", "id", device))
                       if (textField(*row, "owner") != caller.accountId && !caller.administrator())
                           return forbidden();
                   // A key is needed to turn access on for a host that has none; turning it
                   // off, or a host the service serves, keeps the one it has.
                   const Json* key = field(request.body, "publicKey");
                   // A key that is sent must be valid even when the request turns access off.
                   if (key && !isDevicePublicKey(*key))
                       return errorResponse(400, "Send the device's P-256 public key.",
                                            "invalid_request");
                   // The workspace's rule: turning anytime access on needs two-step sign-in too.
                   if (flag(request.body, "enabled") &&
                       mfaRequiredForUnattended(*caller.workspace) && !mfaEnabled(*caller.account))
                       return unattendedNeedsMfa();
                   // Null for a device offered for the first time. No row is added until the
                   // checks on key and two-step sign-in have passed, so those refusals leave
                   // nothing behind.
                   Json* host = hostRow(state, device);
                   // {"enabled": true} alone works for a host that already has a key and is
                   // refused for a new one; {"enabled": false} alone works for both.
                   if (!key && flag(request.body, "enabled") &&
                       (!host || !field(*host, "publicKey")))
                       return errorResponse(400, "Send the device's P-256 public key.",
                                            "invalid_request");
                   if (!host) {
                       state.table("unattendedHosts").push_back(
                           Json{{"device", device}, {"org", caller.workspaceId},
                                {"owner", caller.accountId}, {"mode", "user"}});
                       // Taken from the table after the push, since the new row is a copy held
                       // there.
                       host = &state.table("unattendedHosts").back();
                   }
                   // Host rows are found by device alone, so one of another workspace is turned
                   // away here, before any field is written. A row just added carries the caller's
                   // workspace and passes.
                   if (textField(*host, "org") != caller.workspaceId)
                       return forbidden();
                   if (key)
                       (*host)["publicKey"] = *key;
                   // Only real booleans are taken. A switch that is missing or of another type
                   // keeps its stored value, so a client can change one without sending the rest.
                   for (const char* name : {"enabled", "control", "reboot", "clipboard", "preview"})
                       if (const Json* value = field(request.body, name); value && value->is_boolean())
                           (*host)[name] = *value;
                   for (const char* name : {"name", "platform"})
                       if (auto value = textField(request.body, name))
                           (*host)[name] = *value;
                   // The switches go out as they are stored, not as the 1 and 0 of the GET.
                   return jsonResponse(200, Json{{"host", withoutOrg(*host)}});
               }));

    // Grants: {"days", "reboot"}; only the host's owner or an administrator.
    auto mayGrant = [&state](const Caller& caller, const std::string& device) {
        // An unknown device gives false, so it is answered with the same 403 as one the caller may
        // not manage.
        const Json* host = hostRow(state, device);
        return host && textField(*host, "org") == caller.workspaceId &&
               (textField(*host, "owner") == caller.accountId || caller.administrator());
    };
    router.add("PUT", "/api/unattended/:device/grants/:user",
               withCaller([&state, mayGrant](Request& request, Caller& caller) {
                   const std::string device = request.param("device");
                   const std::string user = request.param("user");
                   if (!mayGrant(caller, device))
                       return forbidden();
                   // 30 days when the body does not say.
                   const qint64 days = intField(request.body, "days").value_or(30);
                   if (days < 1 || days > 365)
                       return errorResponse(400, "Choose 1 to 365 days.", "invalid_request");
                   // The expiry counts from now in milliseconds: 30 days are 30 * 86,400,000 =
                   // 2,592,000,000, which needs the 64-bit type. The range check above keeps the
                   // product at or below 31,536,000,000.
                   Json grant{{"device", device}, {"org", caller.workspaceId}, {"user_id", user},
                              {"expires", QDateTime::currentMSecsSinceEpoch() + days * 86'400'000},
                              {"control", flag(request.body, "control") ? 1 : 0},
                              {"reboot", flag(request.body, "reboot") ? 1 : 0}};
                   Json& grants = state.table("unattendedGrants");
                   // Keeps one grant per device, user and workspace: a repeated PUT renews the row
                   // instead of adding a second.
                   for (Json& row : grants)
                       if (textField(row, "device") == device && textField(row, "user_id") == user &&
                           textField(row, "org") == caller.workspaceId) {
                           // The whole row is replaced. A switch left out of the body becomes 0,
                           // even if the old grant had it on, and the days start again from now.
                           row = grant;
                           return jsonResponse(200, Json{{"grant", withoutOrg(grant)}});
                       }
                   grants.push_back(grant);
                   return jsonResponse(200, Json{{"grant", withoutOrg(grant)}});
               }));
    router.add("DELETE", "/api/unattended/:device/grants/:user",
               withCaller([&state, mayGrant](Request& request, Caller& caller) {
                   const std::string device = request.param("device");
                   if (!mayGrant(caller, device))
                       return forbidden();
                   Json& grants = state.table("unattendedGrants");
                   for (auto it = grants.begin(); it != grants.end(); ++it)
                       if (textField(*it, "device") == device &&
                           textField(*it, "user_id") == request.param("user") &&
                           textField(*it, "org") == caller.workspaceId) {
                           // Erasing invalidates the iterator, so the loop must stop here. One
                           // removal is enough, as the PUT keeps a single row for these three
                           // keys.
                           grants.erase(it);
                           break;
                       }
                   // Also the answer when there was no such grant, so the DELETE can be repeated.
                   return jsonResponse(200, Json{{"ok", true}});
               }));

    // The agent's proofs. No bearer token: the signature over a single-use challenge, bound to
    // the device, the purpose and the payload's hash, is the only thing believed.
    router.add("POST", "/api/unattended/challenge", [&state, proofs](Request& request) {
        const std::string device = textField(request.body, "deviceId").value_or("");
        const std::string purpose = textField(request.body, "purpose").value_or("");
        const std::string hash = textField(request.body, "payloadHash").value_or("");
        static const std::set<std::string> purposes{"poll", "accept", "result", "renew", "stop"};
        // A SHA-256 in hex is 32 bytes, so 64 digits. Capitals are refused because the hash is
        // later compared as text with sha256Hex, which writes lowercase.
        const bool hexHash = hash.size() == 64 &&
                             std::all_of(hash.begin(), hash.end(), [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                             });
        if (!purposes.count(purpose) || !hexHash)
            return errorResponse(400, "Send the device, the purpose and the payload hash.",
                                 "invalid_request");
        // A host without a key could never prove anything, so it gets no challenge.
        const Json* host = hostRow(state, device);
        if (!host || !field(*host, "publicKey"))
            return refusedProof();
        // The random id is part of the signed message as well, so two challenges for the same
        // device, purpose and payload still need two different signatures.
        const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        // The leading text differs by mode, so a signature made in one mode does not verify for a
        // message of the other.
        const std::string_view context = textField(*host, "mode") == "service"
                                             ? device_proof::kServiceEnrollmentContext
                                             : device_proof::kHostProofContext;
        Challenge challenge;
        challenge.device = device;
        challenge.purpose = purpose;
        challenge.payloadHash = hash;
        // After the context come four lines, each ended by a newline: device, purpose, payload
        // hash, challenge id. For device "d1" and a poll that is "d1\npoll\n", then the hash and
        // the id. The agent signs this text as received, so its form is fixed.
        challenge.message = std::string(context) + device + "\n" + purpose + "\n" + hash + "\n" +
                            id + "\n";
        challenge.expiresMs = QDateTime::currentMSecsSinceEpoch() + kChallengeMs;
        // Copied first, because the challenge is moved into the map before the reply is built.
        const std::string message = challenge.message;
        proofs->challenges[id] = std::move(challenge);
        return jsonResponse(200, Json{{"challengeId", id}, {"message", message}});
    });

    router.add("POST", "/api/unattended/agent", [&state, requests, proofs, accept,
                                                 signalling](Request& request) {
        const Json& body = request.body;
        const std::string device = textField(body, "deviceId").value_or("");
        const std::string purpose = textField(body, "purpose").value_or("");
        // Refused proofs are logged too, with the device and purpose as the sender claimed them.
        // The test listing shows the log.
        auto record = [&](bool verified) {
            proofs->proofs.push_back(Json{{"deviceId", device},
                                          {"purpose", purpose},
                                          {"outcome", verified ? "verified" : "refused"}});
        };
        const Json* payload = field(body, "payload");
        const auto challengeId = textField(body, "challengeId");
        const auto signature = textField(body, "signature");
        // A missing challenge id and an unknown one both end at end(), so the check below handles
        // them alike.
        auto it = challengeId ? proofs->challenges.find(*challengeId) : proofs->challenges.end();
        const Json* host = hostRow(state, device);
        // The order matters: the challenge is read only once the iterator is known not to be
        // end(). A proof that fails here, say for the wrong purpose, leaves the challenge unspent.
        bool verified = payload && payload->is_object() && signature && host &&
                        it != proofs->challenges.end() && !it->second.used &&
                        it->second.expiresMs > QDateTime::currentMSecsSinceEpoch() &&
                        it->second.device == device && it->second.purpose == purpose;
        if (verified) {
            // Set before the signature is checked, so a bad signature or a changed payload spends
            // the challenge too, and the agent has to ask for a new one.
            it->second.used = true;  // once, whatever follows
            try {
                // The signature covers the message, and the message holds the hash. Recomputing
                // the hash from the payload received therefore extends the signature to the
                // payload: change one field after signing and the hashes differ.
                verified = sha256Hex(canonicalHostPayload(*payload)) == it->second.payloadHash &&
                           verifyDeviceSignature((*host)["publicKey"], it->second.message,
                                                 *signature);
            } catch (const std::exception&) {
                // A payload or key that makes these calls throw counts as a failed proof, not as a
                // server error.
                verified = false;
            }
        }
        record(verified);
        if (!verified)
            return refusedProof();

        // A host row without the switch counts as enabled; a stored false or 0 turns it off. It is
        // consulted for "poll" and "accept", so a disabled host can still report a result.
        const bool enabled = !field(*host, "enabled") || flag(*host, "enabled");
        if (purpose == "poll") {
            // An agent that can serve previews says so in the query. For one that does not,
            // preview requests are left out of the list and stay pending.
            const bool previews = request.query.split(QLatin1Char('&')).contains(u"preview=1");
            Json list = Json::array();
            // A disabled host still gets a normal answer with an empty list, so its agent can go
            // on polling and picks up requests once it is enabled again.
            if (enabled)
                for (const auto& [id, r] : *requests)
                    if (r.device == device && r.status == "pending" &&
                        (r.kind != "preview" || previews))
                        list.push_back(Json{{"id", id}, {"kind", r.kind}});
            return jsonResponse(200, Json{{"requests", std::move(list)}});
        }
        if (purpose == "accept") {
            const std::string id = textField(*payload, "requestId").value_or("");
            // The id comes from the signed payload, and the device is compared next, so one host
            // cannot accept another's request.
            auto found = findRequest(*requests, id);
            // A repeated accept ends here as well, since the first one changed the status: one
            // request never becomes two sessions this way.
            if (!enabled || found == requests->end() || found->second.device != device ||
                found->second.status != "pending")
                return errorResponse(410, "This request has expired.", "request_expired");
            Request_& r = found->second;
            // A restart needs no session or tickets for the signalling. The agent reports
            // afterwards how it went, for example "scheduled", through "result".
            if (r.kind == "reboot") {
                r.status = "accepted";
                Json reply{{"kind", "reboot"}};
                if (serviceMode(*host))
                    reply["brokerTicket"] = brokerTicket();
                return jsonResponse(200, std::move(reply));
            }
            // The host service never serves a preview.
            const bool preview = r.kind == "preview";
            if (preview && serviceMode(*host))
                return errorResponse(409, "This host does not serve previews.", "invalid_request");
            // Control follows the host's own switch, and accept drops it for a preview. No length
            // is given, so a preview takes the configured one.
            return jsonResponse(200, accept(r, preview, flag(*host, "control"), std::nullopt,
                                            serviceMode(*host)));
        }
        if (purpose == "result") {
            const std::string id = textField(*payload, "requestId").value_or("");
            const std::string outcome = textField(*payload, "outcome").value_or("");
            auto found = findRequest(*requests, id);
            // The outcome becomes the request's status word for word, so it is limited to these
            // three.
            if (found == requests->end() || found->second.device != device ||
                (outcome != "refused" && outcome != "scheduled" && outcome != "failed"))
                return errorResponse(400, "Send the request and its outcome.", "invalid_request");
            // Replaces whatever status the request had: a pending one may become "refused", an
            // accepted reboot "scheduled". The viewer's next poll sees it.
            found->second.status = outcome;
            return jsonResponse(200, Json{{"ok", true}});
        }
        if (purpose == "renew") {
            // A fresh ticket for a running session of a service-mode host.
            const std::string sessionId = textField(*payload, "sessionId").value_or("");
            // The session is found by the id in the signed payload, then must still be running and
            // belong to this device, so a host cannot renew the session of another.
            Signalling::Session* session = signalling ? signalling->find(sessionId) : nullptr;
            if (!serviceMode(*host) || !session || session->ended || session->deviceId != device)
                return errorResponse(410, "This session has ended.", "session_ended");
            // Only the broker ticket is new. The session and its signalling tickets are left as
            // they are.
            return jsonResponse(200, Json{{"brokerTicket", brokerTicket()},
                                          {"ticketSeconds", proofs->ticketSeconds}});
        }
        // "stop": nothing kept beyond the proof itself in this server.
        return jsonResponse(200, Json{{"ok", true}});
    });

    // The owner (or an administrator) asks for a one-time code for the setup program of the
    // host service on that computer.
    auto enrollments = std::make_shared<std::vector<Enrollment>>();
    // First step of setting up a host service: it prepares the host row and hands out the code.
    // The "service-key" route finishes the step by trading the code for the key.
    router.add("POST", "/api/unattended/:device/service-enrollment",
               withCaller([&state, enrollments](Request& request, Caller& caller) {
                   const std::string device = request.param("device");
                   const Json* row = state.findRow("devices", "id", device);
                   // A device of another workspace is answered like one that does not exist.
                   if (!row || textField(*row, "org") != caller.workspaceId)
                       return errorResponse(404, "This device was not found.", "not_found");
                   if (textField(*row, "owner") != caller.accountId && !caller.administrator())
                       return forbidden();
                   // A workspace that says its signed installer is not ready gives no codes.
                   if (const Json* ready = caller.workspace ? field(*caller.workspace,
                                                                    "service_installer_ready")
                                                            : nullptr;
                       ready && ready->is_boolean() && !ready->get<bool>())
                       return errorResponse(409, "The Windows service installer is not available.",
                                            "service_installer_unavailable");
                   Json* host = hostRow(state, device);
                   // The new row has no key or mode yet and is turned off, so the host takes no
                   // requests until the setup program has registered its key. Its owner is the
                   // device's owner, even when an administrator asks.
                   if (!host) {
                       state.table("unattendedHosts").push_back(
                           Json{{"device", device}, {"org", caller.workspaceId},
                                {"owner", textField(*row, "owner").value_or(caller.accountId)},
                                {"enabled", false}});
                       host = &state.table("unattendedHosts").back();
                   }
                   (*host)["control"] = flag(request.body, "control");
                   (*host)["reboot"] = flag(request.body, "reboot");
                   // What was asked for, without the code, for the test controls.
                   state.table("serviceEnrollmentLog")
                       .push_back(Json{{"deviceId", device},
                                       {"control", flag(request.body, "control")},
                                       {"reboot", flag(request.body, "reboot")}});
                   // The plain code lives only in this handler and its reply; the list keeps its
                   // hash.
                   const std::string token = randomText(24);
                   // One code at a time per device: a new one replaces what was not used.
                   std::erase_if(*enrollments, [&](const Enrollment& e) { return e.device == device; });
                   // The expiry is 300,000 ms from now. The used flag keeps its default, false.
                   enrollments->push_back(Enrollment{device, sha256Hex(token),
                                                     QDateTime::currentMSecsSinceEpoch() +
                                                         kEnrollmentMs});
                   return jsonResponse(200, Json{{"deviceId", device}, {"enrollmentToken", token}});
               }));

    // The setup program registers the host service's key with the one-time code, once.
    router.add("POST", "/api/unattended/service-key", [&state, enrollments](Request& request) {
        const std::string device = textField(request.body, "deviceId").value_or("");
        const std::string token = textField(request.body, "enrollmentToken").value_or("");
        const Json* key = field(request.body, "publicKey");
        // Checked before the code is looked at, so a malformed key does not spend it.
        if (!key || !isDevicePublicKey(*key))
            return errorResponse(400, "Send the host service's P-256 public key.",
                                 "invalid_request");
        const std::string hash = sha256Hex(token);
        // The device, the hash, the unused flag and the expiry must all match on one entry. A code
        // issued for one computer does not work for another.
        auto it = std::find_if(enrollments->begin(), enrollments->end(), [&](const Enrollment& e) {
            return e.device == device && e.tokenHash == hash && !e.used &&
                   e.expiresMs > QDateTime::currentMSecsSinceEpoch();
        });
        Json* host = hostRow(state, device);
        // The host row is required as well, since the key is written into it. All these cases
        // share one answer, which tells the user to ask for a new code.
        if (token.empty() || it == enrollments->end() || !host)
            return errorResponse(401, "This code is not valid. Ask for a new one.",
                                 "invalid_enrollment");
        // Spent only after all checks have passed. The lines below then put the new key in place
        // of an earlier one, switch the host to service mode and turn it on; from then on its
        // challenges start with the service context.
        it->used = true;
        (*host)["publicKey"] = *key;
        (*host)["mode"] = "service";
        (*host)["enabled"] = true;
        return jsonResponse(200, Json{{"ok", true}});
    });

    // The "/_test" routes below exist only in a server started with test control; otherwise their
    // paths are never registered.
    if (!context.testControl)
        return;

    router.add("GET", "/_test/unattended", [requests, proofs](Request&) {
        // Tickets and session fields are left out. A test gets the host's side from the accept
        // route and the viewer's side from a poll.
        Json rows = Json::array();
        for (const auto& [id, request] : *requests)
            rows.push_back(Json{{"id", id},
                                {"attemptId", request.attemptId},
                                {"device", request.device},
                                {"kind", request.kind},
                                {"status", request.status}});
        return jsonResponse(200, Json{{"requests", std::move(rows)}, {"proofs", proofs->proofs}});
    });

    // Registers (or changes) a host with its key, as the host's setup would.
    router.add("POST", "/_test/unattended/device", [&state](Request& request) {
        const std::string device = textField(request.body, "device").value_or("");
        if (device.empty())
            return errorResponse(400, "Name the device.", "invalid_request");
        Json* host = hostRow(state, device);
        if (!host) {
            // Workspace and owner come from the fixture's device row, because there is no
            // signed-in caller here to take them from. They are empty when the device is not
            // listed.
            const Json* row = state.findRow("devices", "id", device);
            state.table("unattendedHosts").push_back(Json{
                {"device", device},
                {"org", row ? textField(*row, "org").value_or("") : std::string()},
                {"owner", row ? textField(*row, "owner").value_or("") : std::string()}});
            host = &state.table("unattendedHosts").back();
        }
        if (const Json* key = field(request.body, "publicKey")) {
            if (!isDevicePublicKey(*key))
                return errorResponse(400, "Send a P-256 public key.", "invalid_request");
            (*host)["publicKey"] = *key;
        }
        if (auto mode = textField(request.body, "mode"))
            (*host)["mode"] = *mode;
        // As in the PUT, only booleans are taken and the rest stay as stored. A new host given no
        // "enabled" counts as on for the agent route.
        for (const char* name : {"enabled", "control", "reboot"})
            if (const Json* value = field(request.body, name); value && value->is_boolean())
                (*host)[name] = *value;
        return jsonResponse(200, withoutOrg(*host));
    });

    router.add("POST", "/_test/unattended/config", [proofs](Request& request) {
        // A value left out keeps its setting, so an empty body just reads the three back. Sessions
        // already accepted keep the numbers they were given.
        if (auto v = intField(request.body, "ticketSeconds"))
            proofs->ticketSeconds = *v;
        if (auto v = intField(request.body, "viewerWindowSeconds"))
            proofs->viewerWindowSeconds = *v;
        if (auto v = intField(request.body, "previewSeconds"))
            proofs->previewSeconds = *v;
        return jsonResponse(200, Json{{"ticketSeconds", proofs->ticketSeconds},
                                      {"viewerWindowSeconds", proofs->viewerWindowSeconds},
                                      {"previewSeconds", proofs->previewSeconds}});
    });

    router.add("POST", "/_test/unattended/status", [requests](Request& request) {
        const std::string id = textField(request.body, "request").value_or("");
        const auto status = textField(request.body, "status");
        auto it = findRequest(*requests, id);
        if (it == requests->end() || !status)
            return errorResponse(404, "This request was not found.", "not_found");
        // Any text is taken, with no check that the step makes sense, so a test can reach states
        // such as "joining". Setting "accepted" here creates no session; the viewer's poll then
        // returns the status without a ticket.
        it->second.status = *status;
        return jsonResponse(200, Json{{"id", id}, {"status", *status}});
    });

    router.add("POST", "/_test/unattended/accept", [requests, accept](Request& request) {
        const std::string id = textField(request.body, "request").value_or("");
        // Unlike the agent's accept, this asks for neither a proof nor a pending status nor an
        // enabled host, so a test can accept a request for a device that has no agent.
        auto it = findRequest(*requests, id);
        if (it == requests->end())
            return errorResponse(404, "This request was not found.", "not_found");
        const Json* previewField = field(request.body, "preview");
        const Json* controlField = field(request.body, "control");
        // Taken from the test's body, not from the request's kind, and false unless it is exactly
        // true. A test can thus answer a "connect" with a preview.
        const bool preview = previewField && previewField->is_boolean() && previewField->get<bool>();
        const bool control = controlField && controlField->is_boolean() && controlField->get<bool>();
        // Without "previewSeconds" in the body, accept falls back to the configured length. The
        // host's grant is the reply, so the test can play the host with its ticket.
        return jsonResponse(200, accept(it->second, preview, control,
                                        intField(request.body, "previewSeconds")));
    });
}

}  // namespace zorv::devserver
