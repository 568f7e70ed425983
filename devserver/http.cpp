/*
 * Builds replies, encodes them as HTTP/1.1 bytes, and parses JSON bodies under a nesting bound. A
 * handler's Response comes from jsonResponse or errorResponse, or is filled in by hand, and
 * encodeResponse turns it into status line, headers and body, using dumpJson for the JSON text.
 * Parsing and dumping both report bad input through their result instead of throwing: a discarded
 * value one way, replacement characters the other.
 */
#include "http.h"

namespace zorv::devserver {

// Names are compared byte for byte, so a `name` with capitals finds nothing. A header sent empty
// and one not sent look the same to the caller.
QByteArray Request::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name)
            return value;
    }
    return {};
}

std::string Request::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// The body is set even for a JSON null, which goes out as the four bytes "null"; only a Response
// without a body sends none.
Response jsonResponse(int status, Json body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

Response errorResponse(int status, const std::string& message, const std::string& code) {
    Json body = Json::object();
    body["error"] = message;
    if (!code.empty())
        body["code"] = code;
    return jsonResponse(status, std::move(body));
}

std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Scans the brackets before the parser runs. With maxDepth 64 the 65th open bracket ends the scan;
// "[[1],[2]]" only reaches depth 2, since each closing bracket takes one off.
Json parseBody(const QByteArray& raw, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : raw) {
        // Brackets inside a string are text and must not count. A backslash skips one character,
        // so the quote in "a\"[" does not end the string.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return Json(Json::value_t::discarded);
        } else if (c == ']' || c == '}') {
            // May go below zero for a stray "]", but the parser then stops at that same character,
            // so no deep nesting gets built behind it.
            --depth;
        }
    }
    // With exceptions off, malformed or empty input comes back as a discarded value, the same
    // result as too deep a nesting.
    return Json::parse(raw.begin(), raw.end(), nullptr, false);
}

static const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            // The status line needs some phrase; clients go by the number.
            return "Status";
    }
}

QByteArray encodeResponse(const Response& response, bool closeConnection) {
    // 1xx, 204 and 304 never carry a body.
    const bool bodyAllowed =
        response.status >= 200 && response.status != 204 && response.status != 304;
    QByteArray body;
    if (bodyAllowed && response.raw)
        body = *response.raw;
    else if (bodyAllowed && response.body)
        body = QByteArray::fromStdString(dumpJson(*response.body));

    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                     reasonPhrase(response.status) + "\r\n";
    if (!body.isEmpty())
        out += "Content-Type: " +
               (response.raw && !response.contentType.isEmpty() ? response.contentType
                                                                : QByteArray("application/json")) +
               "\r\n";
    // Sent for an empty body too, as "Content-Length: 0": on a connection that stays open the
    // client could not otherwise tell where the reply ends.
    if (bodyAllowed)
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& [key, value] : response.headers)
        out += key + ": " + value + "\r\n";
    if (closeConnection)
        out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace zorv::devserver
