// A small router: routes are a method and a path pattern whose ":name" segments capture.
#pragma once

#include "http.h"

#include <QStringList>

#include <functional>
#include <vector>

namespace zorv::devserver {

// A handler answers from the request alone; the dispatcher has already parsed the body.
using Handler = std::function<Response(Request&)>;

class Router {
public:
    // `pattern` like "/api/devices/:id"; the first route added wins when two match.
    void add(const QByteArray& method, const QString& pattern, Handler handler);

    // The handler for the request's method and path, with its parameters filled in;
    // nullptr when no route matches.
    const Handler* match(Request& request) const;

private:
    struct Route {
        QByteArray method;
        QStringList segments;
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace zorv::devserver
