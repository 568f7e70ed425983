// Anytime access as the viewer sees it: the hosts and grants of the workspace ("GET
// /api/unattended", from the fixture tables "unattendedHosts" and "unattendedGrants"), the
// members a host may grant, and the requests a member with a grant makes of a host ("connect",
// "preview", "reboot"). A request starts "pending"; until the host agent of this server answers
// them, tests move it on with "/_test/unattended/...": an accepted request is an approved
// session on the ordinary signalling, the host's grant answered to the test, the viewer's
// ticket read by the viewer's next poll.
#include "caller.h"
#include "fields.h"
#include "routes.h"
#include "server.h"
#include "signalling.h"
#include "test_control.h"

#include <QDateTime>

#include <algorithm>
#include <vector>
#include <memory>

namespace zorv::devserver {

namespace {

struct Request_ {
    std::string id;
    std::string attemptId;
    std::string device;
    std::string kind;
    std::string account;
    std::string workspace;
    std::string status = "pending";
    Json session;  // the viewer's session fields once accepted
};

// In the order they were made, so the test listing reads oldest first.
using Requests = std::vector<std::pair<std::string, Request_>>;

Requests::iterator findRequest(Requests& requests, const std::string& id) {
    return std::find_if(requests.begin(), requests.end(),
                        [&](const auto& entry) { return entry.first == id; });
}

bool inWorkspace(const Json& row, const std::string& workspace) {
    return textField(row, "org") == workspace;
}

// The caller's unexpired grant for the device in the workspace, or none.
const Json* grantOf(State& state, const Caller& caller, const std::string& device) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const Json& grant : state.table("unattendedGrants")) {
        if (!inWorkspace(grant, caller.workspaceId) || textField(grant, "device") != device ||
            textField(grant, "user_id") != caller.accountId)
            continue;
        const Json* expires = field(grant, "expires");
        if (expires && expires->is_number_integer() && expires->get<qint64>() > now)
            return &grant;
    }
    return nullptr;
}

// A request of the caller by its id or by the attempt id of its POST.
Request_* requestOf(Requests& requests, const Caller& caller, const std::string& id) {
    for (auto& [key, request] : requests) {
        if (request.account != caller.accountId || request.workspace != caller.workspaceId)
            continue;
        if (key == id || (!request.attemptId.empty() && request.attemptId == id))
            return &request;
    }
    return nullptr;
}

Json withoutOrg(Json row) {
    row.erase("org");
    return row;
}

}  // namespace

void addUnattendedRoutes(Router& router, ServerContext& context, Signalling* signalling) {
    State& state = context.state;
    auto requests = std::make_shared<Requests>();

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
                   for (const Json& host : state.table("unattendedHosts"))
                       if (inWorkspace(host, caller.workspaceId))
                           hosts.push_back(withoutOrg(host));
                   // Members see their own grants; administrators every grant of the workspace.
                   Json grants = Json::array();
                   for (const Json& grant : state.table("unattendedGrants"))
                       if (inWorkspace(grant, caller.workspaceId) &&
                           (caller.administrator() ||
                            textField(grant, "user_id") == caller.accountId))
                           grants.push_back(withoutOrg(grant));
                   return jsonResponse(200, Json{{"hosts", std::move(hosts)},
                                                 {"grants", std::move(grants)},
                                                 {"serviceInstallerReady", false}});
               }));

    router.add("GET", "/api/unattended/:device/members",
               withCaller([&state](Request&, Caller& caller) {
                   Json rows = Json::array();
                   for (const Json& member : (*caller.workspace)["members"]) {
                       const std::string id = textField(member, "account").value_or("");
                       const Json* account = state.account(id);
                       rows.push_back(Json{
                           {"id", id},
                           {"name", account ? textField(*account, "name").value_or("") : ""},
                           {"role", textField(member, "role").value_or("viewer")}});
                   }
                   return jsonResponse(200, Json{{"members", std::move(rows)}});
               }));

    router.add("POST", "/api/unattended/:device/requests",
               withCaller([&state, requests](Request& request, Caller& caller) {
                   const std::string device = request.param("device");
                   const std::string kind = textField(request.body, "kind").value_or("");
                   if (kind != "connect" && kind != "preview" && kind != "reboot")
                       return errorResponse(400, "Choose what to request.", "invalid_request");
                   const Json* grant = grantOf(state, caller, device);
                   if (!grant)
                       return errorResponse(403, "You have no access to this device.",
                                            "unattended_not_granted");
                   if (kind == "reboot" && intField(*grant, "reboot") != 1)
                       return errorResponse(403, "You may not restart this device.",
                                            "unattended_not_granted");
                   const std::string attemptId = textField(request.body, "attemptId").value_or("");
                   // One attempt is one request: a POST repeated after a lost reply finds it.
                   if (!attemptId.empty())
                       if (Request_* known = requestOf(*requests, caller, attemptId))
                           return jsonResponse(200, Json{{"requestId", known->id}});
                   Request_ made;
                   made.id = state.newId("ureq");
                   made.attemptId = attemptId;
                   made.device = device;
                   made.kind = kind;
                   made.account = caller.accountId;
                   made.workspace = caller.workspaceId;
                   const std::string id = made.id;
                   requests->emplace_back(id, std::move(made));
                   return jsonResponse(200, Json{{"requestId", id}});
               }));

    router.add("GET", "/api/unattended/requests/:id",
               withCaller([requests](Request& request, Caller& caller) {
                   Request_* found = requestOf(*requests, caller, request.param("id"));
                   if (!found)
                       return errorResponse(404, "This request was not found.", "not_found");
                   Json body{{"status", found->status}};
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
                   if (found->status == "pending" || found->status == "accepted" ||
                       found->status == "joining")
                       found->status = "revoked";
                   return jsonResponse(200, Json{{"ok", true}});
               }));

    if (!context.testControl)
        return;

    router.add("GET", "/_test/unattended", [requests](Request&) {
        Json rows = Json::array();
        for (const auto& [id, request] : *requests)
            rows.push_back(Json{{"id", id},
                                {"attemptId", request.attemptId},
                                {"device", request.device},
                                {"kind", request.kind},
                                {"status", request.status}});
        return jsonResponse(200, Json{{"requests", std::move(rows)}});
    });

    router.add("POST", "/_test/unattended/status", [requests](Request& request) {
        const std::string id = textField(request.body, "request").value_or("");
        const auto status = textField(request.body, "status");
        auto it = findRequest(*requests, id);
        if (it == requests->end() || !status)
            return errorResponse(404, "This request was not found.", "not_found");
        it->second.status = *status;
        return jsonResponse(200, Json{{"id", id}, {"status", *status}});
    });

    router.add("POST", "/_test/unattended/accept", [&state, requests, signalling](Request& request) {
        const std::string id = textField(request.body, "request").value_or("");
        auto it = findRequest(*requests, id);
        if (it == requests->end())
            return errorResponse(404, "This request was not found.", "not_found");
        Request_& found = it->second;
        const Json* previewField = field(request.body, "preview");
        const Json* controlField = field(request.body, "control");
        const bool preview = previewField && previewField->is_boolean() && previewField->get<bool>();
        const bool control = controlField && controlField->is_boolean() && controlField->get<bool>();
        const qint64 previewSeconds = intField(request.body, "previewSeconds").value_or(30);
        Signalling::Session& session = signalling->create(false, found.account);
        session.deviceId = found.device;
        session.workspace = found.workspace;
        const Json* account = state.account(found.account);
        session.viewer.name = account ? textField(*account, "name").value_or("") : "";
        // Granted ahead of time: approved before either side connects.
        session.host.requestSent = session.viewer.requestSent = true;
        const std::string hostTicket = signalling->issueTicket(session, Signalling::Role::host);
        const std::string viewerTicket = signalling->issueTicket(session, Signalling::Role::viewer);
        session.approved = true;
        Json common{{"sessionId", session.id},
                    {"control", control && !preview},
                    {"preview", preview}};
        if (preview)
            common["previewSeconds"] = previewSeconds;
        found.session = common;
        found.session["ticket"] = viewerTicket;
        found.status = "accepted";
        Json grant = common;
        grant["hostTicket"] = hostTicket;
        return jsonResponse(200, std::move(grant));
    });
}

}  // namespace zorv::devserver
