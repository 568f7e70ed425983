// Account routes the workspace state calls ("/api/auth/logout"), and the test controls that
// stand in for sign-in and for redirects while the sign-in routes are not there.
#include "caller.h"
#include "fields.h"
#include "routes.h"
#include "server.h"

#include <QDateTime>
#include <QUrlQuery>

namespace zorv::devserver {

void addAccountRoutes(Router& router, ServerContext& context) {
    State& state = context.state;
    router.add("POST", "/api/auth/logout", [&state](Request& request) {
        if (!state.lookupToken(request.bearer.toStdString()))
            return errorResponse(401, "Sign in again.", "unauthorized");
        state.revokeToken(request.bearer.toStdString());
        return jsonResponse(200, Json{{"ok", true}});
    });
}

void addAccountTestRoutes(Router& router, ServerContext& context) {
    State& state = context.state;

    // {"account": id, "ageSeconds"?: n} -> {"token": a new bearer token of that account, whose
    // sign-in finished n seconds ago}.
    router.add("POST", "/_test/token", [&state](Request& request) {
        const auto id = textField(request.body, "account");
        if (!id || !state.account(*id))
            return errorResponse(404, "No such account.", "no_such_account");
        Json extra = Json::object();
        if (const auto age = intField(request.body, "ageSeconds")) {
            if (*age < 0)
                return errorResponse(400, "\"ageSeconds\" must not be negative.", "invalid_request");
            extra["signedInAt"] = QDateTime::currentMSecsSinceEpoch() - *age * 1000;
        }
        return jsonResponse(200, Json{{"token", state.issueToken(*id, std::move(extra))}});
    });

    // "?to=URL[&status=N]": answers a redirect (302 unless told) to URL.
    router.add("GET", "/_test/redirect", [](Request& request) {
        const QUrlQuery query(request.query);
        const QString to = query.queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded);
        if (to.isEmpty())
            return errorResponse(400, "\"to\" is required.", "invalid_request");
        const int status = query.hasQueryItem(QStringLiteral("status"))
                               ? query.queryItemValue(QStringLiteral("status")).toInt()
                               : 302;
        if (status < 300 || status > 399)
            return errorResponse(400, "\"status\" must be a redirect status.", "invalid_request");
        Response response = jsonResponse(status, Json{{"redirect", to.toStdString()}});
        response.headers.append({"Location", to.toUtf8()});
        return response;
    });

    // "?disposition=TEXT&content=TEXT": a file answer with that "Content-Disposition" (none
    // when not given); the file is the JSON {"content": TEXT}.
    router.add("GET", "/_test/download", [](Request& request) {
        const QUrlQuery query(request.query);
        Response response = jsonResponse(
            200,
            Json{{"content", query.queryItemValue(QStringLiteral("content"), QUrl::FullyDecoded)
                                 .toStdString()}});
        if (query.hasQueryItem(QStringLiteral("disposition")))
            response.headers.append(
                {"Content-Disposition",
                 query.queryItemValue(QStringLiteral("disposition"), QUrl::FullyDecoded).toUtf8()});
        return response;
    });
}

}  // namespace zorv::devserver
