// What the administration and account-tool routes share: the caller with whether their sign-in
// is recent, the standard refusals, rows of a workspace in a table, and file answers.
#pragma once

#include "caller.h"
#include "fields.h"
#include "router.h"
#include "server.h"

#include <QDateTime>

namespace zorv::devserver::shared {

inline constexpr qint64 kRecentSignInMs = 10 * 60 * 1000;
inline constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

inline qint64 now() {
    return QDateTime::currentMSecsSinceEpoch();
}

inline Response forbidden() {
    return errorResponse(403, "You do not have permission to do that.", "forbidden");
}

inline Response ownerOnly() {
    return errorResponse(403, "Only the owner can do that.", "owner_only");
}

inline Response ok() {
    return jsonResponse(200, Json{{"ok", true}});
}

// What each handler needs: the caller, and whether their sign-in is recent.
struct Context {
    Caller caller;
    bool recent = false;
};

// Wraps `body` in a handler that first resolves the caller and returns the failure without running
// `body` when that does not succeed. Role and permissions are not tested here, and `recent` is
// only passed on, so `body` decides on both. `context` is captured by reference and must outlive
// the handler; `body` is copied into it.
template <typename Body>
Handler admin(ServerContext& context, Body body) {
    return [&context, body](Request& request) {
        Context c;
        Response failure;
        if (!resolveCaller(context.state, request, &c.caller, &failure))
            return failure;
        const Json* token = context.state.lookupToken(request.bearer.toStdString());
        // A missing token row, or a "signedInAt" that is absent or not an integer, leaves `recent`
        // false. The limit is inclusive: a sign-in 600000 ms ago still counts, one 600001 ms ago
        // does not.
        const Json* at = token ? field(*token, "signedInAt") : nullptr;
        c.recent = at && at->is_number_integer() && now() - at->get<qint64>() <= kRecentSignInMs;
        return body(request, c);
    };
}

inline Response needsRecentSignIn() {
    return errorResponse(403, "Sign in again before changing security settings.",
                         "recent_sign_in_required");
}

// A row without a text "org" belongs to no workspace, not even to one with an empty id.
inline bool inWorkspace(const Json& row, const std::string& workspaceId) {
    return textField(row, "org") == workspaceId;
}

// Returns copies, so changing them leaves the table as it was; use rowById to edit a row in place.
inline Json rowsIn(State& state, const std::string& table, const std::string& workspaceId) {
    Json rows = Json::array();
    for (const Json& row : state.table(table))
        if (inWorkspace(row, workspaceId))
            rows.push_back(row);
    return rows;
}

// Removes the rows of `table` in the workspace for which `match` holds; how many went.
template <typename Match>
int removeRows(State& state, const std::string& table, const std::string& workspaceId,
               Match match) {
    Json& rows = state.table(table);
    int removed = 0;
    for (auto it = rows.begin(); it != rows.end();) {
        if (inWorkspace(*it, workspaceId) && match(*it)) {
            // Erasing invalidates the iterator, so the loop continues from the one erase returns.
            // Pointers obtained earlier from rowById for this table may no longer be valid either.
            it = rows.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

// An id that exists in another workspace gives nullptr, just like an unknown one. The pointer
// leads into the table itself and holds only until rows are added or removed.
inline Json* rowById(State& state, const std::string& table, const std::string& id,
              const std::string& workspaceId) {
    for (Json& row : state.table(table))
        if (textField(row, "id") == id && inWorkspace(row, workspaceId))
            return &row;
    return nullptr;
}

inline Response fileResponse(const QByteArray& bytes, const QByteArray& type, const std::string& name) {
    Response response;
    response.raw = bytes;
    response.contentType = type;
    response.headers.append(
        {"Content-Disposition", QByteArray("attachment; filename=\"") + name.c_str() + "\""});
    return response;
}

}  // namespace zorv::devserver::shared
