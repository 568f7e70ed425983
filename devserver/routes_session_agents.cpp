// AI agents and safety signals in remote sessions: who an agent joiner is, the host's user taking
// full control back ("/api/sessions/:id/agent-mode"), the agent reading its lease
// ("/api/agent/v1/sessions/:id/lease"), the abuse signal about a joiner
// ("/api/abuse/signal/session/:id"), and with --test-control "/_test/agent-token" and
// "/_test/abuse/signal".
#include "caller.h"
#include "fields.h"
#include "routes.h"
#include "server.h"
#include "signalling.h"

#include <QString>

namespace zorv::devserver {

namespace {

// 86,400,000 ms, one day; used for the tokens of the test route below.
constexpr qint64 kAgentTokenMs = 24LL * 60 * 60 * 1000;

// The session a caller created, or none.
Signalling::Session* ownSession(Signalling* signalling, State& state, Request& request,
                                Response* failure) {
    Caller caller;
    // Whoever calls this returns *failure when the result is null, so each path to null has to
    // fill it; here resolveCaller is handed the pointer.
    if (!resolveCaller(state, request, &caller, failure))
        return nullptr;
    Signalling::Session* session = signalling->find(request.param("id"));
    // Someone else's session gets the same answer as an unknown id, so the caller cannot tell that
    // it exists. An ended session is still returned; callers that care test `ended` themselves.
    if (!session || session->owner != caller.accountId) {
        *failure = errorResponse(404, "This session is no longer available.", "not_found");
        return nullptr;
    }
    return session;
}

// Names as the host shows them: at most 60 characters.
std::string shortName(const std::string& text) {
    // Cut as QString, so the limit counts UTF-16 units, not bytes: 60 letters "é" take 120 bytes
    // in UTF-8 and stay whole.
    return QString::fromStdString(text).left(60).toStdString();
}

}  // namespace

// Builds the object that the join route stores as session->participant. Its being an object is
// later the mark that an agent takes part, so a session without one must keep a non-object there.
Json agentParticipant(State& state, const Json& agent, const Json& joinBody) {
    // Who the agent acts for: the fixture's "delegator", else the account that registered it.
    std::string onBehalfOf;
    std::string onBehalfOfId;
    // A delegator object wins as a whole: if it lacks a name or an id, that part stays empty and
    // the account is not consulted.
    if (const Json* delegator = field(agent, "delegator"); delegator && delegator->is_object()) {
        onBehalfOf = textField(*delegator, "name").value_or("");
        onBehalfOfId = textField(*delegator, "id").value_or("");
    } else if (auto account = textField(agent, "account")) {
        // The id is kept even if the account row no longer exists; only the name is then empty.
        onBehalfOfId = *account;
        if (const Json* person = state.account(*account))
            onBehalfOf = textField(*person, "name").value_or("");
    }
    // Anything but exactly "full" becomes "supervised" without an error. This is just the wish
    // shown to the host: "mode" below starts supervised either way.
    const std::string requested =
        textField(joinBody, "requestedMode").value_or("") == "full" ? "full" : "supervised";
    return Json{{"kind", "agent"},
                {"agent", shortName(textField(agent, "name").value_or("Agent"))},
                {"onBehalfOf", shortName(onBehalfOf)},
                {"requestedMode", requested},
                {"mode", "supervised"},
                {"modeExpiresAt", nullptr},
                {"agentId", textField(agent, "id").value_or("")},
                {"onBehalfOfId", onBehalfOfId}};
}

// The handlers keep the bare signalling pointer and a reference to the state, so both must outlive
// the router.
void addSessionAgentRoutes(Router& router, ServerContext& context, Signalling* signalling) {
    State& state = context.state;

    router.add("POST", "/api/sessions/:id/agent-mode", [signalling, &state](Request& request) {
        Response failure;
        Signalling::Session* session = ownSession(signalling, state, request, &failure);
        if (!session)
            return failure;
        if (session->ended)
            return errorResponse(409, "This session has ended.", "ended");
        // Set only when an agent joined; a session with a human viewer is refused here.
        if (!session->participant.is_object())
            return errorResponse(409, "No AI agent takes part in this session.", "no_agent");
        // Only the person's own step back is taken here; full control comes with a decision.
        if (textField(request.body, "mode") != "supervised")
            return errorResponse(400, "mode must be supervised.", "invalid_request");
        signalling->superviseAgent(*session);
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("GET", "/api/agent/v1/sessions/:id/lease", [signalling, &state](Request& request) {
        // The bearer here is the agent's own token, not a person's sign-in, so ownSession cannot
        // be used.
        const AgentBearer bearer = agentForToken(state, request.bearer.toStdString());
        if (!bearer.agent)
            return errorResponse(401, "This agent token is not valid.", "invalid_agent_token");
        Signalling::Session* session = signalling->find(request.param("id"));
        const std::string agentId = textField(*bearer.agent, "id").value_or("");
        // Unknown, ended and another agent's session all look alike to the agent. The test for an
        // empty id matters because an agent row without one would otherwise equal a session whose
        // agentId is empty.
        if (!session || session->ended || agentId.empty() || session->agentId != agentId)
            return errorResponse(404, "This session is no longer available.", "not_found");
        // Reached only by the session's own agent, so this separate code can tell it that the
        // session lives but control is not granted.
        if (!session->lease.live)
            return errorResponse(404, "The person has not allowed control.", "no_lease");
        // "expiresInMs" is the fixed lifetime constant, not a remainder worked out here.
        return jsonResponse(200, Json{{"leaseId", session->lease.id},
                                      {"epoch", session->lease.epoch},
                                      {"expiresInMs", Signalling::kLeaseLifetimeMs}});
    });

    router.add("GET", "/api/abuse/signal/session/:id", [signalling, &state](Request& request) {
        Response failure;
        // The id in the path serves only to check ownership. The signal is a single value of the
        // signalling object, the same for every session.
        if (!ownSession(signalling, state, request, &failure))
            return failure;
        const Json& signal = signalling->abuseSignal();
        // With no signal set the client gets an empty object, never null.
        return jsonResponse(200, signal.is_object() ? signal : Json::object());
    });

    if (!context.testControl)
        return;

    router.add("POST", "/_test/agent-token", [&state](Request& request) {
        // "agent" in the body is the agent's id. An empty one matches no row, even if a row had an
        // empty id.
        const std::string id = textField(request.body, "agent").value_or("");
        for (Json& agent : state.table("agents"))
            if (!id.empty() && textField(agent, "id") == id)
                return jsonResponse(
                    200, Json{{"token", issueAgentToken(agent, Json::array({"sessions:join"}),
                                                        kAgentTokenMs)}});
        return errorResponse(404, "No such agent.", "not_found");
    });

    router.add("POST", "/_test/abuse/signal", [signalling](Request& request) {
        const Json* signal = field(request.body, "signal");
        // The key must be present, and null is the way to clear the signal: the route above then
        // answers {} and a support claim leaves "signal" out.
        if (!signal || !(signal->is_object() || signal->is_null()))
            return errorResponse(400, "signal must be an object or null.", "invalid_request");
        signalling->setAbuseSignal(*signal);
        return jsonResponse(200, Json{{"ok", true}});
    });
}

}  // namespace zorv::devserver
