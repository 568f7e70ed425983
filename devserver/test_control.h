// What "/_test/" scripts and records: the request log, queued answers per route and standing
// delays. Only created when the server runs with --test-control.
#pragma once

#include "http.h"

#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace zorv::devserver {

struct ScriptedAnswer {
    int status = 200;
    std::optional<Json> body;  // none sends an empty body
    std::optional<int> delayMs;
};

class TestControl {
public:
    void record(const Request& request, qint64 atMs);
    const Json& log() const { return log_; }
    void clearLog() { log_ = Json::array(); }

    // Replaces what is still queued for the route.
    void setScript(const QByteArray& method, const QString& path,
                   std::deque<ScriptedAnswer> answers);
    void clearScripts() { scripts_.clear(); }
    // The next queued answer for the route, taken off the queue.
    std::optional<ScriptedAnswer> takeScripted(const QByteArray& method, const QString& path);

    // A delay of 0 removes the route's standing delay.
    void setDelay(const QByteArray& method, const QString& path, int delayMs);
    int delayFor(const QByteArray& method, const QString& path) const;

private:
    using RouteKey = std::pair<QByteArray, QString>;

    Json log_ = Json::array();
    qint64 nextLogId_ = 1;
    std::map<RouteKey, std::deque<ScriptedAnswer>> scripts_;
    std::map<RouteKey, int> delays_;
};

}  // namespace zorv::devserver
