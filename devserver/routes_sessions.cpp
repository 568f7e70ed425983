// Remote session routes: "/api/config", "/api/ice", the attended session with code and passcode
// ("/api/sessions", "/api/sessions/join", ".../decision"), the support session
// ("/api/support/sessions", "/api/support/claim"), the end of a session, and their test controls.
#include "caller.h"
#include "fields.h"
#include "routes.h"
#include "server.h"
#include "signalling.h"

#include <QDateTime>

#include <algorithm>
#include <memory>

namespace zorv::devserver {

namespace {

// Lets people type a code in groups: "123 456-789" becomes "123456789". Other characters stay in,
// so a mistyped code is not turned into a valid one.
std::string withoutBlanks(std::string text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '-')
            out.push_back(c);
    return out;
}

// The length must match exactly. The code stays text, so leading zeros count as digits.
bool allDigits(const std::string& text, size_t count) {
    if (text.size() != count)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string accountName(const Caller& caller) {
    return caller.account ? textField(*caller.account, "name").value_or("") : std::string();
}

// Everything after the first '@', or empty when there is no account or no '@'. The other side of a
// session is shown this part and not the full address.
std::string emailDomain(const Caller& caller) {
    const std::string email =
        caller.account ? textField(*caller.account, "email").value_or("") : std::string();
    const auto at = email.find('@');
    return at == std::string::npos ? std::string() : email.substr(at + 1);
}

// A long name is shortened, not refused; a missing or empty one gives the fallback.
std::string nameField(const Json& body, const char* fallback) {
    std::string name = textField(body, "name").value_or("");
    if (name.size() > 80)
        name.resize(80);
    return name.empty() ? fallback : name;
}

// The test routes turn the empty result into a 400, so an unknown side is not taken for one of the
// two.
std::optional<Signalling::Role> roleOf(const Json& body) {
    const std::string side = textField(body, "side").value_or("");
    if (side == "host")
        return Signalling::Role::host;
    if (side == "viewer")
        return Signalling::Role::viewer;
    return std::nullopt;
}

}  // namespace

void addSessionRoutes(Router& router, ServerContext& context) {
    // One object holds the sessions for all the routes here and for the three groups added below,
    // so a session made by one is found by the others. The handlers keep the bare pointer, so it
    // must outlive the router.
    auto* signalling = new Signalling(context);
    State& state = context.state;
    addShareAskRoutes(router, context, signalling);
    addUnattendedRoutes(router, context, signalling);
    addSessionAgentRoutes(router, context, signalling);

    // Sessions ended through their ticket live here; other rows of the table "sessions" are
    // the workspace routes' own, so their end goes to those routes.
    auto workspaceRoutes = std::make_shared<Router>();
    // This second router is filled but not served directly: only the end route asks it for a
    // match. The shared pointer in that handler keeps it alive.
    addWorkspaceRoutes(*workspaceRoutes, context);

    router.add("GET", "/api/config", [&context, signalling](Request& request) {
        Json config{{"iceServers", Json::array()},
                    {"maxFileBytes", signalling ? signalling->maxFileBytes() : 10737418240LL}};
        // A signed-in caller also learns the features. AI Connect is a feature of this server,
        // so every workspace has it, one made by a sign-up too; a row's "aiConnect": false keeps
        // that workspace without it.
        Caller caller;
        // Signing in is optional here, so a failed check is dropped: with an expired token the
        // caller still gets the basic configuration, only without "features".
        Response ignored;
        if (!request.bearer.isEmpty() && resolveCaller(context.state, request, &caller, &ignored)) {
            // Only a JSON false turns the feature off. A missing key, null or the text "false"
            // leaves it on.
            const Json* ai = field(*caller.workspace, "aiConnect");
            config["features"] = Json{{"aiConnect", !(ai && *ai == Json(false))}};
        }
        return jsonResponse(200, std::move(config));
    });

    router.add("POST", "/api/ice", [signalling](Request& request) {
        // The ticket alone admits the caller, so a guest without an account can ask too. A missing
        // ticket is looked up as empty text and refused if no session is found.
        auto [session, role] = signalling->byTicket(textField(request.body, "ticket").value_or(""));
        if (!session || session->ended)
            return errorResponse(403, "This session is no longer available.", "invalid_ticket");
        return jsonResponse(200, Json{{"iceServers", Json::array()}});
    });

    router.add("POST", "/api/sessions", [signalling, &state](Request& request) {
        Caller caller;
        Response failure;
        if (!resolveCaller(state, request, &caller, &failure))
            return failure;
        // The first argument chooses the kind: false for attended, true for support. byCode takes
        // the same distinction, so a code of one kind does not open a session of the other. The
        // caller becomes the owner, who alone may decide on a join.
        Signalling::Session& session = signalling->create(false, caller.accountId);
        session.deviceId = textField(request.body, "deviceId").value_or("");
        session.workspace = caller.workspaceId;
        session.host.name = accountName(caller);
        // The creator sits at the computer to be shared, so it takes the host side; in a support
        // session the creator is the viewer.
        const std::string ticket = signalling->issueTicket(session, Signalling::Role::host);
        signalling->record(session);
        return jsonResponse(200, Json{{"session", {{"id", session.id}, {"code", session.code}}},
                                      {"passcode", session.passcode},
                                      {"ticket", ticket}});
    });

    // Captured by reference in the join and claim handlers, so the context must outlive the
    // router.
    Throttle& throttle = context.throttle;
    router.add("POST", "/api/sessions/join", [signalling, &throttle, &state](Request& request) {
        // Asked before the code is looked at, so a client over its limit learns nothing about
        // whether a code exists.
        if (auto refused = throttle.refusal("join", request.client))
            return *refused;
        // Only the code is cleaned of blanks and dashes; the passcode is compared as it was sent.
        const std::string code = withoutBlanks(textField(request.body, "code").value_or(""));
        const std::string passcode = textField(request.body, "passcode").value_or("");
        // The result may be null and is carried on, so that an unknown code ends in the same
        // answer as a wrong passcode below.
        Signalling::Session* session = signalling->byCode(code, false);
        // A known code's passcode is guessed from anywhere: its tries count per session too.
        const std::string sessionKey = session ? "session:" + session->id : std::string();
        // The prefix "session:" keeps this key apart from the client keys counted under the same
        // "join". Guesses spread over many clients therefore still add up for one session.
        if (session)
            if (auto refused = throttle.refusal("join", sessionKey))
                return *refused;
        // Unknown code, wrong passcode and a viewer already there share one answer, so none can be
        // told from the others. The null test must come first, as the other two read the session.
        if (!session || !sameSecret(passcode, session->passcode) || session->viewer.joined) {
            // A failure with a known code is counted twice, once for the client and once for the
            // session. An unknown code has no session to count against.
            throttle.failed("join", request.client);
            if (session)
                throttle.failed("join", sessionKey);
            return errorResponse(404, "The session code or passcode is not valid.", "invalid_code");
        }
        // Who joins: an AI agent (its token as the bearer), a signed-in member, or a guest.
        Json participant = nullptr;
        // The bearer is tried as an agent token first; only if that finds no agent is it read as a
        // person's sign-in below.
        const AgentBearer agent = agentForToken(state, request.bearer.toStdString());
        if (agent.agent) {
            // The host must have listed this exact protocol name in its client data. A host that
            // sent nothing, or no array, takes no agents.
            const Json* agents = field(session->host.client, "agent");
            const bool hostTakesAgents =
                agents && agents->is_array() &&
                std::find(agents->begin(), agents->end(), Json("zorv-agent/1")) != agents->end();
            if (!hostTakesAgents)
                return errorResponse(409, "This computer does not accept AI agents.",
                                     "agent_unsupported");
            // Only built here. It is stored in the session after the policy check, so a refused
            // agent leaves no trace there.
            participant = agentParticipant(state, *agent.agent, request.body);
        }
        Caller caller;
        Response ignored;
        // A bearer that does not resolve is no error: the caller goes on as a guest, unless the
        // policy below asks for members.
        const bool member = !agent.agent && !request.bearer.isEmpty() &&
                            resolveCaller(state, request, &caller, &ignored);
        // The host's workspace may let only its own members, signed in, join by code.
        if (const Json* ws = state.workspace(session->workspace)) {
            const Json* policy = field(*ws, "policy");
            if (policy && policy->is_object() &&
                textField(*policy, "attendedJoin") == "workspace_members") {
                // An agent belongs if its "org" is the host's workspace. A person needs an active
                // membership row in that workspace; the workspace they are signed in to does not
                // matter. A guest stays false.
                bool ownMember = false;
                if (agent.agent) {
                    ownMember = textField(*agent.agent, "org") == session->workspace;
                } else if (member) {
                    const Json* row = state.membership(session->workspace, caller.accountId);
                    ownMember = row && memberActive(*row);
                }
                if (!ownMember)
                    return errorResponse(403,
                                         "Only members of this team, signed in, can join this "
                                         "session.",
                                         "workspace_members_only");
            }
        }
        // No refusal follows this point. Changes to the session start only here, so a join turned
        // away above leaves it ready for the next one.
        if (participant.is_object()) {
            session->participant = participant;
            session->agentId = textField(participant, "agentId").value_or("");
            // An agent appears under its registered name, and a "name" in the body is ignored.
            // People, signed in or not, give their own name, with "Guest" as the fallback.
            session->viewer.name = textField(participant, "agent").value_or("Agent");
        } else {
            session->viewer.name = nameField(request.body, "Guest");
        }
        // Only a signed-in person is marked as verified, with workspace and email domain as proof
        // for the host. Guests and agents skip this block.
        if (member) {
            session->viewerVerified = true;
            session->viewerWorkspace =
                caller.workspace ? textField(*caller.workspace, "name").value_or("") : "";
            session->viewerEmailDomain = emailDomain(caller);
            session->controller = caller.accountId;
        }
        const std::string ticket = signalling->issueTicket(*session, Signalling::Role::viewer);
        signalling->record(*session);
        signalling->announceRequests(*session);
        Json answer{{"sessionId", session->id}, {"ticket", ticket}};
        // The device id is given to agents only; people joining by code do not receive it.
        if (participant.is_object())
            answer["deviceId"] = session->deviceId;
        return jsonResponse(200, std::move(answer));
    });

    router.add("POST", "/api/sessions/:id/decision", [signalling, &state](Request& request) {
        Caller caller;
        Response failure;
        if (!resolveCaller(state, request, &caller, &failure))
            return failure;
        Signalling::Session* session = signalling->find(request.param("id"));
        // Support sessions are excluded because there the owner is the technician, who must not
        // approve their own access. They answer like an unknown id.
        if (!session || session->support || session->owner != caller.accountId)
            return errorResponse(404, "This session is no longer available.", "not_found");
        if (session->ended)
            return errorResponse(409, "This session has ended.", "ended");
        // There must be someone to decide about: approval cannot be given in advance.
        if (!session->viewer.joined)
            return errorResponse(409, "Nobody has asked to join yet.", "no_request");
        const Json* approve = field(request.body, "approve");
        // There is no default: a missing value or the text "true" is refused rather than read as a
        // yes or a no.
        if (!approve || !approve->is_boolean())
            return errorResponse(400, "Say whether to approve.", "invalid_request");
        // For an agent: "full" control for 1 to 60 minutes, else supervised.
        const std::string mode = textField(request.body, "agentMode").value_or("supervised");
        // A request for full control without "fullMinutes" gets 15 minutes.
        const auto minutes = intField(request.body, "fullMinutes").value_or(15);
        // An unknown mode is refused even with a denial. The minutes matter only for "full", so 90
        // passes with "supervised" and is refused with "full".
        if (mode != "full" && mode != "supervised")
            return errorResponse(400, "agentMode must be full or supervised.", "invalid_request");
        if (mode == "full" && (minutes < 1 || minutes > 60))
            return errorResponse(400, "fullMinutes must be 1 to 60.", "invalid_request");
        // Saying no ends the whole session with the reason "denied"; the next attempt needs a new
        // session and code.
        if (approve->get<bool>())
            signalling->approve(*session, mode, int(minutes));
        else
            signalling->end(*session, "denied", Signalling::Role::host);
        return jsonResponse(200, Json{{"ok", true}});
    });

    // The sides are reversed compared with an attended session: the signed-in technician creates
    // it as the viewer, and the customer takes the host side later through the claim route.
    router.add("POST", "/api/support/sessions", [signalling, &state](Request& request) {
        Caller caller;
        Response failure;
        if (!resolveCaller(state, request, &caller, &failure))
            return failure;
        Signalling::Session& session = signalling->create(true, caller.accountId);
        session.deviceId = textField(request.body, "deviceId").value_or("");
        session.workspace = caller.workspaceId;
        if (caller.workspace)
            session.workspaceName = textField(*caller.workspace, "name").value_or("");
        session.emailDomain = emailDomain(caller);
        session.viewer.name = accountName(caller);
        // The technician is known from the start, so the controller is set here; in an attended
        // session it is set when a member joins.
        session.controller = caller.accountId;
        // Only a signed-in member starts a support session: the customer's side is told the
        // technician is a verified account, as for any member who joins.
        session.viewerVerified = true;
        session.viewerWorkspace = session.workspaceName;
        session.viewerEmailDomain = session.emailDomain;
        const std::string ticket = signalling->issueTicket(session, Signalling::Role::viewer);
        signalling->record(session);
        // No passcode is sent: the code alone lets the customer in, within the time in "expires",
        // which is in milliseconds since the epoch.
        return jsonResponse(
            200,
            Json{{"session",
                  {{"id", session.id}, {"code", session.code}, {"expires", session.expiresMs}}},
                 {"ticket", ticket}});
    });

    router.add("POST", "/api/support/claim", [signalling, &throttle](Request& request) {
        // Claiming needs no sign-in, so the limit on failed tries per client comes before anything
        // else.
        if (auto refused = throttle.refusal("claim", request.client))
            return *refused;
        const std::string code = withoutBlanks(textField(request.body, "code").value_or(""));
        // Text that is not exactly nine digits skips the lookup but still counts as a failed try
        // below. "123-456 789" passes, because the blanks and the dash are already gone.
        Signalling::Session* session =
            allDigits(code, 9) ? signalling->byCode(code, true) : nullptr;
        // Unknown, used and expired codes give the same answer. The expiry moment itself is
        // already too late.
        if (!session || session->claimed ||
            session->expiresMs <= QDateTime::currentMSecsSinceEpoch()) {
            throttle.failed("claim", request.client);
            return errorResponse(404, "This support code is not valid or has expired.",
                                 "invalid_code");
        }
        // Single use: a claimed code never matches again.
        session->claimed = true;
        // The customer has no account here, so the name is whatever they typed, or "Customer".
        session->host.name = nameField(request.body, "Customer");
        const std::string ticket = signalling->issueTicket(*session, Signalling::Role::host);
        signalling->record(*session);
        signalling->announceRequests(*session);
        // Lets the customer see who will connect before going on: name, workspace and email domain
        // were fixed from the technician's account when the session was created, not sent with
        // this request.
        Json answer{{"sessionId", session->id},
                    {"ticket", ticket},
                    {"technician",
                     {{"name", session->viewer.name},
                      {"workspace", session->workspaceName},
                      {"emailDomain", session->emailDomain}}}};
        // The key is left out when no signal is set, so the client tests for its presence.
        if (signalling->abuseSignal().is_object())
            answer["signal"] = signalling->abuseSignal();
        return jsonResponse(200, std::move(answer));
    });

    router.add("POST", "/api/sessions/:id/end",
               [signalling, &state, workspaceRoutes](Request& request) {
                   Signalling::Session* session = signalling->find(request.param("id"));
                   if (!session) {
                       // The id may belong to a row of the workspace routes, which register the
                       // same kind of path. They get the request unchanged and do their own
                       // checks; only if nothing matches is it a 404.
                       if (const Handler* handler = workspaceRoutes->match(request))
                           return (*handler)(request);
                       return errorResponse(404, "Not found.");
                   }
                   bool allowed = false;
                   // The first key present decides: "resume", then "ticket", then the sign-in. A
                   // wrong "resume" is not rescued by a good ticket. Either side may end the
                   // session. Empty text is refused first, since a side that has not connected may
                   // still have an empty secret that would compare equal.
                   if (auto resume = textField(request.body, "resume"))
                       allowed = !resume->empty() && (sameSecret(*resume, session->host.resume) ||
                                                      sameSecret(*resume, session->viewer.resume));
                   else if (auto ticket = textField(request.body, "ticket"))
                       allowed = !ticket->empty() && (sameSecret(*ticket, session->host.ticket) ||
                                                      sameSecret(*ticket, session->viewer.ticket));
                   else {
                       // Used only when the body has neither key. The reason for a failed sign-in
                       // is dropped, so the answer is 403 and not the one resolveCaller prepared.
                       Caller caller;
                       Response failure;
                       allowed = resolveCaller(state, request, &caller, &failure) &&
                                 caller.accountId == session->owner;
                   }
                   if (!allowed)
                       return errorResponse(403, "You cannot end this session.", "forbidden");
                   // Unlike the decision route, this one does not look at `ended`, so end() must
                   // cope with being called again for the same session.
                   signalling->end(*session, std::string());
                   return jsonResponse(200, Json{{"ok", true}});
               });

    // Everything below exists only with test control; otherwise these paths are not registered at
    // all.
    if (!context.testControl)
        return;

    router.add("GET", "/_test/signalling",
               [signalling](Request&) { return jsonResponse(200, signalling->describe()); });

    router.add("GET", "/_test/signalling/relayed",
               [signalling](Request&) { return jsonResponse(200, signalling->relayed()); });

    router.add("POST", "/_test/signalling/config", [signalling](Request& request) {
        // Every key is optional; at least one must be there.
        const bool hasGrace = field(request.body, "graceSeconds") != nullptr;
        const bool hasFiles = field(request.body, "maxFileBytes") != nullptr;
        const bool hasDelay = field(request.body, "approvalDelayMs") != nullptr;
        const Json* leases = field(request.body, "agentLeases");
        const auto grace = intField(request.body, "graceSeconds");
        const auto fileBytes = intField(request.body, "maxFileBytes");
        const auto delay = intField(request.body, "approvalDelayMs");
        if (!hasGrace && !hasFiles && !hasDelay && !leases)
            return errorResponse(400, "Name something to change.", "invalid_request");
        // The tests run left to right: the value is read only once it is known to be there. All
        // checks come before the first setter, so a request with one bad value changes nothing.
        if (hasGrace && (!grace || *grace < 0 || *grace > 3600))
            return errorResponse(400, "graceSeconds must be 0 to 3600.", "invalid_request");
        if (hasFiles && (!fileBytes || *fileBytes < 0))
            return errorResponse(400, "maxFileBytes must be 0 or more.", "invalid_request");
        if (hasDelay && (!delay || *delay < 0 || *delay > 600'000))
            return errorResponse(400, "approvalDelayMs must be 0 to 600000.", "invalid_request");
        if (leases && !leases->is_boolean())
            return errorResponse(400, "agentLeases must be true or false.", "invalid_request");
        if (hasGrace)
            signalling->setGraceSeconds(int(*grace));
        if (hasFiles)
            signalling->setMaxFileBytes(*fileBytes);
        if (hasDelay)
            signalling->setApprovalDelayMs(int(*delay));
        // A false is a real change here, not the same as leaving the key out.
        if (leases)
            signalling->setAgentLeases(leases->get<bool>());
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("POST", "/_test/signalling/close", [signalling](Request& request) {
        const auto role = roleOf(request.body);
        // 1000 is the WebSocket protocol's code for a normal closure, used when the test names
        // none.
        const auto code = intField(request.body, "code").value_or(1000);
        if (!role)
            return errorResponse(400, "side must be host or viewer.", "invalid_request");
        // The socket and the session are different things: a session whose chosen side has no open
        // connection is answered with "no_such_socket".
        if (!signalling->closeSide(
                textField(request.body, "session").value_or(""), *role, int(code),
                QString::fromStdString(textField(request.body, "reason").value_or(""))))
            return errorResponse(404, "No such socket.", "no_such_socket");
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("POST", "/_test/signalling/mute", [signalling](Request& request) {
        const auto role = roleOf(request.body);
        const Json* on = field(request.body, "on");
        if (!role)
            return errorResponse(400, "side must be host or viewer.", "invalid_request");
        // Muting is the default: a missing "on", or one that is not a boolean, mutes. Only an
        // explicit false lifts it.
        if (!signalling->setMuted(textField(request.body, "session").value_or(""), *role,
                                  !on || !on->is_boolean() || on->get<bool>()))
            return errorResponse(404, "No such session.", "not_found");
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("POST", "/_test/signalling/tamper", [signalling](Request& request) {
        const std::string mode = textField(request.body, "fingerprints").value_or("");
        // Checked against the full list first, so the last branch of the choice below stands for
        // "none" alone and a typing error cannot switch tampering off unnoticed.
        if (mode != "random" && mode != "remove" && mode != "offer" && mode != "none")
            return errorResponse(400, "fingerprints must be random, remove, offer or none.",
                                 "invalid_request");
        signalling->setTamper(mode == "random"   ? Signalling::Tamper::random
                              : mode == "remove" ? Signalling::Tamper::remove
                              : mode == "offer"  ? Signalling::Tamper::offer
                                                 : Signalling::Tamper::none);
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("POST", "/_test/signalling/push", [signalling](Request& request) {
        const auto role = roleOf(request.body);
        const Json* message = field(request.body, "message");
        // The message must be an object but is otherwise passed on unchecked, which lets a test
        // send a side something the server itself would not produce.
        if (!role || !message || !message->is_object())
            return errorResponse(400, "side and message are required.", "invalid_request");
        if (!signalling->pushTo(textField(request.body, "session").value_or(""), *role, *message))
            return errorResponse(404, "No such socket.", "no_such_socket");
        return jsonResponse(200, Json{{"ok", true}});
    });
}

}  // namespace zorv::devserver
