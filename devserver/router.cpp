/*
 * Finds a handler by comparing a request path with stored patterns, segment by segment. add splits
 * each pattern once; match tries them in the order added and writes to the request only after a
 * full match. The returned pointer refers into routes_, so adding a route later can leave it
 * dangling.
 */
#include "router.h"

#include <QUrl>

namespace zorv::devserver {

void Router::add(const QByteArray& method, const QString& pattern, Handler handler) {
    routes_.push_back({method.toUpper(), pattern.split(u'/'), std::move(handler)});
}

const Handler* Router::match(Request& request) const {
    // Split the encoded path, so an encoded '/' inside an id stays inside its segment.
    const QStringList segments = request.path.split(u'/');
    for (const Route& route : routes_) {
        if (route.method != request.method || route.segments.size() != segments.size())
            continue;
        std::map<std::string, std::string> params;
        bool matched = true;
        for (qsizetype i = 0; i < segments.size() && matched; ++i) {
            const QString& expected = route.segments[i];
            if (expected.startsWith(u':')) {
                // "/api/devices/" has as many segments as "/api/devices/:id", but its empty last
                // one must not count as an id.
                if (segments[i].isEmpty())
                    matched = false;
                else
                    params[expected.mid(1).toStdString()] =
                        QUrl::fromPercentEncoding(segments[i].toUtf8()).toStdString();
            } else if (expected != segments[i]) {
                matched = false;
            }
        }
        if (matched) {
            request.params = std::move(params);
            request.route = route.segments.join(u'/');
            return &route.handler;
        }
    }
    return nullptr;
}

}  // namespace zorv::devserver
