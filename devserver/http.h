// Request and response values of the development server, and the HTTP/1.1 bytes of a reply.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zorv::devserver {

using Json = nlohmann::ordered_json;

struct Request {
    QByteArray method;                             // upper case, "GET"
    QString path;                                  // percent-encoded, as sent
    QString query;                                 // without the '?'
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case, in arrival order
    QByteArray rawBody;
    Json body;           // null when the request has no body
    QString bearer;      // the token of "Authorization: Bearer ...", empty when absent
    std::string client;  // the client's address, for throttling guesses
    std::map<std::string, std::string> params;  // ":name" segments of the route, decoded
    QString route;                               // the pattern the router matched

    // First value of a header; `name` in lower case.
    QByteArray header(const QByteArray& name) const;
    // A route parameter, empty when the route has none of that name.
    std::string param(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::optional<Json> body{};  // none sends an empty body
    // A body that is not JSON (a file download): sent as it is, with `contentType`; wins over
    // `body`.
    std::optional<QByteArray> raw{};
    QByteArray contentType{};
    QList<QPair<QByteArray, QByteArray>> headers{};
};

Response jsonResponse(int status, Json body);
// {"error": message, "code": code}; the code is left out when empty.
Response errorResponse(int status, const std::string& message, const std::string& code = {});

// Text of a value for the wire; invalid UTF-8 in strings is replaced, never thrown.
std::string dumpJson(const Json& value);

// A request body as JSON; discarded when it is not JSON or nests deeper than `maxDepth` arrays
// and objects (the parser would build every level, a gigabyte for a few megabytes of "[").
Json parseBody(const QByteArray& raw, int maxDepth = 64);

// The complete HTTP/1.1 reply.
QByteArray encodeResponse(const Response& response, bool closeConnection);

}  // namespace zorv::devserver
