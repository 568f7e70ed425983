// Route handlers that need a signed-in caller.
#pragma once

#include "caller.h"
#include "router.h"
#include "server.h"

namespace zorv::devserver {

// Calls `body` with the resolved caller, or answers the resolution's failure.
template <typename Body>
Handler withCaller(ServerContext& context, Body body) {
    return [&context, body](Request& request) {
        Caller caller;
        Response failure;
        if (!resolveCaller(context.state, request, &caller, &failure))
            return failure;
        return body(request, caller);
    };
}

}  // namespace zorv::devserver
