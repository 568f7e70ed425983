// The workspace's activity record: every administrative write that succeeds leaves one row in
// the table "events" ({"id", "org", "event", "actor", "created", "target"?}), newest first, which
// "Recent activity", the audit history and the audit exports read.
#pragma once

#include "http.h"

#include <string>

namespace zorv::devserver {

class State;

// The event key a successful request to this route records, or nullptr for a route that is not
// audited. `route` is the pattern the router matched ("/api/team/invites/:id").
const char* auditEventFor(const QByteArray& method, const QString& route, const Json& body);

// Adds an event row; `target` (a member, role, device or session id) is left out when empty.
void recordAuditEvent(State& state, const std::string& workspaceId, const std::string& actorId,
                      const std::string& event, const std::string& target);

}  // namespace zorv::devserver
