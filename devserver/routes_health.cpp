/*
 * Answers a health probe without resolving a caller, so it needs no sign-in, and counts the
 * accounts and workspaces rows afresh for each request.
 */
#include "routes.h"
#include "server.h"

namespace zorv::devserver {

void addHealthRoutes(Router& router, ServerContext& context) {
    router.add("GET", "/health", [&context](Request&) {
        Json body = Json::object();
        body["ok"] = true;
        body["status"] = "ok";
        body["service"] = "zorv";
        body["accounts"] = context.state.table("accounts").size();
        body["workspaces"] = context.state.table("workspaces").size();
        return jsonResponse(200, std::move(body));
    });
}

}  // namespace zorv::devserver
