// Route registration, one function per area (routes_<area>.cpp). A new area adds its function
// here and one call in DevServer's constructor.
#pragma once

#include "router.h"

namespace zorv::devserver {

struct ServerContext;

// "/health".
void addHealthRoutes(Router& router, ServerContext& context);
// "/_test/...", only with --test-control.
void addTestControlRoutes(Router& router, ServerContext& context);
// "/api/me", the workspace list, invitations, onboarding, two-step status and the row lists.
void addWorkspaceRoutes(Router& router, ServerContext& context);
// "/api/auth/logout".
void addAccountRoutes(Router& router, ServerContext& context);
// "/_test/token" and "/_test/redirect", only with --test-control.
void addAccountTestRoutes(Router& router, ServerContext& context);
// Sign-in, sign-up, codes, password reset and provider sign-in ("/api/auth/...").
void addAuthRoutes(Router& router, ServerContext& context);
// Two-step setup for the signed-in account and the step-up confirmation (routes_mfa.cpp).
void addMfaRoutes(Router& router, ServerContext& context);
// Device enrolment ("POST /api/devices").
void addDeviceRoutes(Router& router, ServerContext& context);
// Presence on "/ws" and the wake relay ("POST /api/devices/:id/wake").
void addPresence(Router& router, ServerContext& context);
// Remote sessions: configuration, session, join, support, claim, decision and end routes, and
// the signalling relay on "/ws" (routes_sessions.cpp, signalling.cpp).
void addSessionRoutes(Router& router, ServerContext& context);
// "/_test/verify-device-signature", only with --test-control.
void addDeviceProofTestRoutes(Router& router, ServerContext& context);
// "/_test/rate-limits": the guessing limits and their reset, only with --test-control.
void addThrottleTestRoutes(Router& router, ServerContext& context);

// Safety actions: "/api/abuse/blocks", "/api/abuse/reports" and the session note.
void addAbuseRoutes(Router& router, ServerContext& context);

// Workspace VPN: discovery, gateway administration, leases, step-up ("/api/vpn/..."), and with
// --test-control "/_test/vpn/...".
void addVpnRoutes(Router& router, ServerContext& context);

// Workspace administration: security policy, blocks, custom roles and their assignments, member
// two-step resets and deletion requests, audit exports and the integrity check, retention,
// data export, ownership transfer and the team's deletion (routes_admin.cpp).
void addAdminRoutes(Router& router, ServerContext& context);
// The signed-in user's own tools: their data export and deletion request, the plan and usage,
// the workspace's billing, and personal access tokens (routes_account_tools.cpp).
void addAccountToolRoutes(Router& router, ServerContext& context);
// AI agents of the signed-in user, their MCP tokens, and "/api/agent/v1/me" for an agent token
// (routes_account_tools.cpp).
void addAgentRoutes(Router& router, ServerContext& context);
// The workspace pages: paged sessions and activity, session notes, team invitations, member
// access, support requests, SAML, directory groups, directory settings, Entra and SCIM
// provisioning (routes_pages.cpp).
void addPageRoutes(Router& router, ServerContext& context);
// An agent token's agent row and token entry (both none for an unknown, expired or revoked one).
struct AgentBearer {
    const Json* agent = nullptr;
    const Json* token = nullptr;
};
class State;
AgentBearer agentForToken(State& state, const std::string& bearer);
// A new agent token of an agent row ("zorv_agt_" and 43 base64url characters); only its digest
// is kept.
std::string issueAgentToken(Json& agent, const Json& scopes, qint64 lifetimeMs);

// The "participant" of an agent row joining a session (requested mode from the join's body).
Json agentParticipant(State& state, const Json& agent, const Json& joinBody);

class Signalling;
// AI agents and safety signals in sessions: joining as an agent, the agent-mode route, the agent's
// lease, the abuse signal about a joiner, and their test controls (routes_session_agents.cpp).
void addSessionAgentRoutes(Router& router, ServerContext& context, Signalling* signalling);
// Ask to share ("/api/devices/:id/ask", "/api/share-asks/..."), on the sessions' signalling.
void addShareAskRoutes(Router& router, ServerContext& context, Signalling* signalling);
// Anytime access as the viewer sees it ("/api/unattended...") and, with --test-control,
// "/_test/unattended..." (routes_unattended.cpp).
void addUnattendedRoutes(Router& router, ServerContext& context, Signalling* signalling);
// The startup setup program's download path and setup codes, and the service enrolment of
// anytime access; with --test-control, "/_test/host-setup" (routes_host_setup.cpp).
void addHostSetupRoutes(Router& router, ServerContext& context);

}  // namespace zorv::devserver
