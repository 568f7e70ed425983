// Safety actions of a session: blocking and reporting the other party, and the note on a
// session. The server keeps what it was told (the request log shows the bodies) and answers
// {"ok": true}.
#include "caller.h"
#include "fields.h"
#include "routes.h"
#include "server.h"
#include "state.h"

#include <QDateTime>

namespace zorv::devserver {

namespace {

constexpr std::size_t kMaxTextBytes = 8000;

// A block or a report names the session by its id, or a signed-out customer by the support
// code it typed.
bool namesSession(const Json& body) {
    return !textField(body, "sessionId").value_or("").empty() ||
           !textField(body, "code").value_or("").empty();
}

bool shortText(const Json& body, const char* key) {
    const Json* value = body.is_object() && body.contains(key) ? &body[key] : nullptr;
    return !value || (value->is_string() && value->get<std::string>().size() <= kMaxTextBytes);
}

}  // namespace

void addAbuseRoutes(Router& router, ServerContext& context) {
    State& state = context.state;

    router.add("POST", "/api/abuse/blocks", [&state](Request& request) {
        const std::string kind = textField(request.body, "kind").value_or("");
        if ((kind != "technician" && kind != "guest") || !namesSession(request.body))
            return errorResponse(400, "Choose who to block.", "invalid_block");
        // A signed-in member's block joins the workspace's list that administrators manage.
        Caller caller;
        Response failure;
        if (resolveCaller(state, request, &caller, &failure)) {
            Json& blocks = state.table("blocks");
            blocks.push_back(Json{{"id", "blk-" + std::to_string(blocks.size() + 1)},
                                  {"org", caller.workspaceId},
                                  {"kind", kind},
                                  {"created", QDateTime::currentMSecsSinceEpoch()}});
        }
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("POST", "/api/abuse/reports", [](Request& request) {
        if (!namesSession(request.body) || !shortText(request.body, "reason") ||
            !shortText(request.body, "details") || !shortText(request.body, "contact"))
            return errorResponse(400, "The report could not be sent.", "invalid_report");
        return jsonResponse(200, Json{{"ok", true}});
    });
}

}  // namespace zorv::devserver
