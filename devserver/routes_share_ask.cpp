// Ask to share: "POST /api/devices/:id/ask" makes an ask and tells the device over presence
// ("share.ask"); the asker polls "GET /api/share-asks/:id" and withdraws with DELETE (the
// device hears "share.ask.closed"); the device answers "POST /api/share-asks/:id/answer".
// Only a device of the asker's workspace that is on presence can be asked, and only the device's
// owner answers. An allowed ask becomes an attended session: the device is its host, the asker
// its viewer, each with a ticket; it is approved once both sides are on signalling. Asks run
// out after two minutes.
#include "caller.h"
#include "fields.h"
#include "routes.h"
#include "server.h"
#include "signalling.h"

#include <QDateTime>

#include <map>
#include <memory>

namespace zorv::devserver {

namespace {

// In milliseconds, as expiresMs is compared with currentMSecsSinceEpoch: an ask made at 1,000,000
// counts as run out from 1,120,000 on, that exact millisecond included.
constexpr qint64 kAskMs = 120'000;

// One ask, from its making to its outcome. The status starts as "pending" and moves once, to
// "accepted", "declined" or "expired"; each change is made only from "pending", so an outcome is
// final. The two names are copied when the ask is made, so the answer shows the same ones the
// device was told.
struct Ask {
    std::string id;
    std::string device;
    std::string asker;
    std::string askerName;
    std::string workspace;
    std::string workspaceName;
    bool sameAccount = false;
    std::string status = "pending";
    // The default of 0 lies in the past, so an ask stored without a real deadline would expire at
    // the first check.
    qint64 expiresMs = 0;
    // This and viewerTicket stay empty until the device allows the ask.
    std::string sessionId;
    std::string viewerTicket;
};

}  // namespace

// The handlers keep references to the context and its state, and the answer handler keeps the
// signalling pointer, so all of these must outlive the router's use of the routes. An allowed
// answer dereferences signalling without a null check, so it must be set.
void addShareAskRoutes(Router& router, ServerContext& context, Signalling* signalling) {
    State& state = context.state;
    // Shared by the handlers, whose copies of the pointer keep the map alive after this function
    // returns. Ended asks stay in it, so a later poll can still read the outcome.
    auto asks = std::make_shared<std::map<std::string, Ask>>();
    // There is no timer: a pending ask turns "expired" only when a handler runs this, so handlers
    // that report or act on the status call it first. The device is sent nothing when that
    // happens.
    auto expire = [asks] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (auto& [id, ask] : *asks)
            if (ask.status == "pending" && now >= ask.expiresMs)
                ask.status = "expired";
    };

    router.add("POST", "/api/devices/:id/ask", [&state, &context, asks](Request& request) {
        Caller caller;
        Response failure;
        if (!resolveCaller(state, request, &caller, &failure))
            return failure;
        // Only a device of the caller's workspace that is on presence can be asked.
        const Json* target = state.findRow("devices", "id", request.param("id"));
        // A device of another workspace gets the same 404 as an unknown id, so the answer does not
        // reveal that it exists.
        if (!target || textField(*target, "org").value_or("") != caller.workspaceId)
            return errorResponse(404, "This device was not found.", "not_found");
        const Json* online = field(*target, "online");
        // A missing or non-boolean "online" counts as offline. The type check has to come before
        // get<bool>, which throws on other types.
        if (!online || !online->is_boolean() || !online->get<bool>())
            return errorResponse(409, "The device is not connected. Ask them to keep Zorv open.",
                                 "device_offline");
        Ask ask;
        ask.id = state.newId("ask");
        ask.device = request.param("id");
        ask.asker = caller.accountId;
        ask.askerName =
            caller.account ? textField(*caller.account, "name").value_or("") : std::string();
        ask.workspace = caller.workspaceId;
        ask.workspaceName =
            caller.workspace ? textField(*caller.workspace, "name").value_or("") : std::string();
        const Json* device = state.findRow("devices", "id", ask.device);
        // A device row with no owner gives an empty optional, which equals no account id, so
        // sameAccount stays false.
        ask.sameAccount = device && textField(*device, "owner") == caller.accountId;
        ask.expiresMs = QDateTime::currentMSecsSinceEpoch() + kAskMs;
        if (context.deliverToDevice)
            context.deliverToDevice(ask.device, Json{{"type", "share.ask"},
                                                     {"askId", ask.id},
                                                     {"name", ask.askerName},
                                                     {"workspace", ask.workspaceName},
                                                     {"sameAccount", ask.sameAccount}});
        // Copied out first because the next line moves the ask away, and the id is still needed
        // for the reply.
        const std::string id = ask.id;
        (*asks)[id] = std::move(ask);
        return jsonResponse(200, Json{{"askId", id}});
    });

    router.add("GET", "/api/share-asks/:id", [&state, asks, expire](Request& request) {
        Caller caller;
        Response failure;
        if (!resolveCaller(state, request, &caller, &failure))
            return failure;
        // Run before the lookup, so a poll after the deadline reads "expired" and the asker can
        // stop waiting.
        expire();
        auto it = asks->find(request.param("id"));
        // Someone else's ask looks the same as one that does not exist.
        if (it == asks->end() || it->second.asker != caller.accountId)
            return errorResponse(404, "This request was not found.", "not_found");
        Json body{{"status", it->second.status}};
        // The ticket is handed out only after the device's consent. Further polls return the same
        // stored ticket; they do not issue a new one.
        if (it->second.status == "accepted") {
            body["sessionId"] = it->second.sessionId;
            body["ticket"] = it->second.viewerTicket;
        }
        return jsonResponse(200, std::move(body));
    });

    router.add("DELETE", "/api/share-asks/:id", [&state, &context, asks](Request& request) {
        Caller caller;
        Response failure;
        if (!resolveCaller(state, request, &caller, &failure))
            return failure;
        auto it = asks->find(request.param("id"));
        if (it == asks->end() || it->second.asker != caller.accountId)
            return errorResponse(404, "This request was not found.", "not_found");
        // Withdrawing twice is harmless: the second call finds the status changed, sends no
        // message and still returns ok. Withdrawing after an answer changes nothing, so an
        // accepted ask keeps its session.
        if (it->second.status == "pending") {
            // A withdrawn ask shares the status of one that ran out, so a late answer from the
            // device gets the 410 below.
            it->second.status = "expired";
            if (context.deliverToDevice)
                context.deliverToDevice(it->second.device,
                                        Json{{"type", "share.ask.closed"}, {"askId", it->first}});
        }
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("POST", "/api/share-asks/:id/answer",
               [&state, asks, expire, signalling](Request& request) {
                   Caller caller;
                   Response failure;
                   if (!resolveCaller(state, request, &caller, &failure))
                       return failure;
                   // Without this, an ask past its deadline that nobody had polled would still be
                   // "pending" and could be accepted.
                   expire();
                   const Json* allowField = field(request.body, "allow");
                   // A malformed answer is refused and not taken as a no, so the ask stays pending
                   // and can be answered again.
                   if (!allowField || !allowField->is_boolean())
                       return errorResponse(400, "Say whether to allow.", "invalid_request");
                   auto it = asks->find(request.param("id"));
                   const std::string device = textField(request.body, "deviceId").value_or("");
                   // The end check comes first, since the other two read through the iterator.
                   // Unknown, already answered, withdrawn and wrong-device asks all get the same
                   // reply.
                   if (it == asks->end() || it->second.status != "pending" ||
                       it->second.device != device)
                       return errorResponse(410, "This request has expired.", "ask_expired");
                   Ask& ask = it->second;
                   // Only the device's owner answers for it.
                   const Json* owned = state.findRow("devices", "id", ask.device);
                   // The deviceId in the body only has to match the ask; this ownership check is
                   // what gives the right to answer. It also fails when the device row has gone
                   // since the ask was made.
                   if (!owned || textField(*owned, "owner").value_or("") != caller.accountId)
                       return errorResponse(403, "Only the device's owner can answer.",
                                            "forbidden");
                   if (!allowField->get<bool>()) {
                       // The asker is not told directly and learns of the refusal at the next
                       // poll.
                       ask.status = "declined";
                       return jsonResponse(200, Json{{"allowed", false}});
                   }
                   Signalling::Session& session = signalling->create(false, caller.accountId);
                   session.deviceId = ask.device;
                   session.workspace = ask.workspace;
                   session.host.name =
                       caller.account ? textField(*caller.account, "name").value_or("")
                                      : std::string();
                   session.viewer.name = ask.askerName;
                   // Allowed by the device's user; approved once both sides are on signalling,
                   // so neither side's messages go to a socket that is not there yet.
                   session.host.requestSent = session.viewer.requestSent = true;
                   const std::string hostTicket =
                       signalling->issueTicket(session, Signalling::Role::host);
                   // The host ticket goes back in this reply, while the viewer's is kept on the
                   // ask until the asker's poll collects it.
                   ask.viewerTicket = signalling->issueTicket(session, Signalling::Role::viewer);
                   session.approveWhenBothOn = true;
                   session.controller = ask.asker;
                   // Called after the names, tickets and controller are filled in on the session.
                   signalling->record(session);
                   ask.sessionId = session.id;
                   ask.status = "accepted";
                   return jsonResponse(200, Json{{"allowed", true},
                                                 {"sessionId", session.id},
                                                 {"ticket", hostTicket},
                                                 {"peer", ask.askerName},
                                                 {"workspace", ask.workspaceName}});
               });
}

}  // namespace zorv::devserver
