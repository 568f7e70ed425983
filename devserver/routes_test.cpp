// Test control: the request log, scripted answers, delays and the WebSocket controls.
#include "routes.h"
#include "fields.h"
#include "server.h"

namespace zorv::devserver {

namespace {

// The product is 600,000, the limit quoted in the error messages, and it fits an int, so readDelay
// can narrow a checked value without loss.
constexpr qint64 kMaxDelayMs = 10 * 60 * 1000;

Response badRequest(const std::string& message) {
    return errorResponse(400, message, "invalid_request");
}

// Reads "method" and "path" of a route; false with `failure` set when either is wrong.
bool readRoute(const Json& body, QByteArray* method, QString* path, Response* failure) {
    // Both outputs are written only after both checks pass. The method is upper-cased, so "get"
    // and "GET" name the same route, while the path is kept as given.
    const auto m = textField(body, "method");
    const auto p = textField(body, "path");
    if (!m || m->empty()) {
        *failure = badRequest("\"method\" must be a non-empty text.");
        return false;
    }
    // The empty test must come before the first character is read. "/api/x" passes and "api/x"
    // does not.
    if (!p || p->empty() || (*p)[0] != '/') {
        *failure = badRequest("\"path\" must be a text starting with \"/\".");
        return false;
    }
    *method = QByteArray::fromStdString(*m).toUpper();
    *path = QString::fromStdString(*p);
    return true;
}

// A missing "delayMs" is a success with an empty delay, so each caller decides whether it is
// required. When present, 0 and 600000 are accepted, while -1 and 600001 fail with a 400 in
// `failure`.
bool readDelay(const Json& object, std::optional<int>* delay, Response* failure) {
    if (!field(object, "delayMs")) {
        delay->reset();
        return true;
    }
    const auto ms = intField(object, "delayMs");
    if (!ms || *ms < 0 || *ms > kMaxDelayMs) {
        *failure = badRequest("\"delayMs\" must be a whole number from 0 to 600000.");
        return false;
    }
    *delay = static_cast<int>(*ms);
    return true;
}

// The socket ids a request names: a number, or "all" when `allowAll`.
bool readSocket(const Json& body, bool allowAll, const SocketHub& sockets, QList<int>* ids,
                Response* failure) {
    // With no sockets open, "all" still succeeds and gives an empty list. When `allowAll` is
    // false, the word goes on to the number check like any other value.
    if (allowAll && textField(body, "socket") == "all") {
        *ids = sockets.ids();
        return true;
    }
    const auto id = intField(body, "socket");
    if (!id) {
        *failure = badRequest(allowAll ? "\"socket\" must be a socket id or \"all\"."
                                       : "\"socket\" must be a socket id.");
        return false;
    }
    // The range is checked before the cast to int; otherwise 4294967297 could wrap round to 1 and
    // reach the wrong socket.
    if (*id < 1 || *id > INT_MAX || !sockets.contains(static_cast<int>(*id))) {
        *failure = errorResponse(404, "No such socket.", "no_such_socket");
        return false;
    }
    *ids = {static_cast<int>(*id)};
    return true;
}

// Refuses 1004, 1005, 1012 to 2999 and everything outside 1000 to 4999. The accepted ranges are
// repeated in the close-socket error text, so change both together.
bool sendableCloseCode(qint64 code) {
    return (code >= 1000 && code <= 1003) || (code >= 1006 && code <= 1011) ||
           (code >= 3000 && code <= 4999);
}

}  // namespace

void addTestControlRoutes(Router& router, ServerContext& context) {
    // Dereferenced while the routes are being added, so testControl must be set before this call.
    // The handlers keep references to it and to the socket hub, and both must outlive them.
    TestControl& control = *context.testControl;
    SocketHub& sockets = context.sockets;

    router.add("GET", "/_test/requests",
               [&control](Request&) { return jsonResponse(200, control.log()); });

    router.add("DELETE", "/_test/requests", [&control](Request&) {
        control.clearLog();
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("POST", "/_test/script", [&control](Request& request) {
        QByteArray method;
        QString path;
        Response failure;
        if (!readRoute(request.body, &method, &path, &failure))
            return failure;
        const Json* responses = field(request.body, "responses");
        if (!responses || !responses->is_array())
            return badRequest("\"responses\" must be a list.");
        // Collected here and handed over only when the whole list is valid, so a bad third entry
        // leaves the route's present script untouched, even though the first two were fine.
        std::deque<ScriptedAnswer> answers;
        for (const Json& entry : *responses) {
            const auto status = intField(entry, "status");
            if (!status || *status < 100 || *status > 599)
                return badRequest("Each response needs a \"status\" from 100 to 599.");
            ScriptedAnswer answer;
            answer.status = static_cast<int>(*status);
            // The body is optional; without one the answer keeps its default.
            if (const Json* body = field(entry, "body"))
                answer.body = *body;
            if (!readDelay(entry, &answer.delayMs, &failure))
                return failure;
            answers.push_back(std::move(answer));
        }
        // Read before the move, after which the size of the deque can't be relied on. An empty
        // list is accepted and reports 0 queued.
        const size_t queued = answers.size();
        control.setScript(method, path, std::move(answers));
        return jsonResponse(200, Json{{"ok", true}, {"queued", queued}});
    });

    router.add("DELETE", "/_test/script", [&control](Request&) {
        control.clearScripts();
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("POST", "/_test/delay", [&control](Request& request) {
        QByteArray method;
        QString path;
        Response failure;
        if (!readRoute(request.body, &method, &path, &failure))
            return failure;
        std::optional<int> delay;
        if (!readDelay(request.body, &delay, &failure))
            return failure;
        // readDelay lets a missing value through, which suits a scripted answer, but here the
        // delay is the point of the request. A delay of 0 has to be given explicitly.
        if (!delay)
            return badRequest("\"delayMs\" must be a whole number from 0 to 600000.");
        control.setDelay(method, path, *delay);
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("GET", "/_test/sockets",
               [&sockets](Request&) { return jsonResponse(200, sockets.describe()); });

    router.add("POST", "/_test/push", [&sockets](Request& request) {
        QList<int> ids;
        Response failure;
        if (!readSocket(request.body, true, sockets, &ids, &failure))
            return failure;
        const Json* frame = field(request.body, "frame");
        if (!frame)
            return badRequest("\"frame\" is required.");
        // A text goes out as it is; any other value as its JSON.
        const QString text = QString::fromStdString(frame->is_string() ? frame->get<std::string>()
                                                                       : dumpJson(*frame));
        // Counts only the sends the hub reports as done, so it can be lower than the number of
        // ids, and it is 0 when "all" matches no socket.
        int sent = 0;
        for (int id : ids) {
            if (sockets.send(id, text))
                ++sent;
        }
        return jsonResponse(200, Json{{"ok", true}, {"sent", sent}});
    });

    router.add("POST", "/_test/close-socket", [&sockets](Request& request) {
        // Used when the request has no "code". One that is present but not sendable is an error
        // and does not fall back to this.
        qint64 code = 1000;
        if (field(request.body, "code")) {
            const auto given = intField(request.body, "code");
            if (!given || !sendableCloseCode(*given))
                return badRequest("\"code\" must be 1000-1003, 1006-1011 or 3000-4999.");
            code = *given;
        }
        // The code has been checked by now, so a bad code for an unknown socket gives 400, not
        // 404.
        QList<int> ids;
        Response failure;
        if (!readSocket(request.body, false, sockets, &ids, &failure))
            return failure;
        const QString reason =
            QString::fromStdString(textField(request.body, "reason").value_or(""));
        // With `allowAll` false, a successful readSocket gives exactly one id, so front() is
        // valid. The code is at most 4999, so the cast keeps its value.
        sockets.close(ids.front(), static_cast<int>(code), reason);
        return jsonResponse(200, Json{{"ok", true}});
    });
}

}  // namespace zorv::devserver
