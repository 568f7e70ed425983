/*
 * Keeps a JSON log of requests and, per method and path, a queue of scripted answers and a
 * standing delay. An empty script or a delay of zero or less erases its key, so a missing key
 * means nothing is set for that route. Scripted answers are used up in the order given.
 */
#include "test_control.h"

namespace zorv::devserver {

void TestControl::record(const Request& request, qint64 atMs) {
    Json headers = Json::object();
    for (const auto& [key, value] : request.headers) {
        const std::string name = key.toStdString();
        // A repeated header name is joined to the earlier value, so "a" then "b" is logged as "a,
        // b"; plain assignment would keep just the last.
        if (headers.contains(name))
            headers[name] = headers[name].get<std::string>() + ", " + value.toStdString();
        else
            headers[name] = value.toStdString();
    }
    Json entry = Json::object();
    entry["id"] = nextLogId_++;
    entry["atMs"] = atMs;
    entry["method"] = request.method.toStdString();
    entry["path"] = request.path.toStdString();
    entry["query"] = request.query.toStdString();
    entry["headers"] = std::move(headers);
    entry["body"] = request.rawBody.toStdString();
    if (!request.rawBody.isEmpty()) {
        Json parsed = parseBody(request.rawBody);
        // A body that parseBody discards is logged as raw text in "body" alone.
        if (!parsed.is_discarded())
            entry["json"] = std::move(parsed);
    }
    log_.push_back(std::move(entry));
}

void TestControl::setScript(const QByteArray& method, const QString& path,
                            std::deque<ScriptedAnswer> answers) {
    if (answers.empty())
        scripts_.erase({method, path});
    else
        scripts_[{method, path}] = std::move(answers);
}

std::optional<ScriptedAnswer> TestControl::takeScripted(const QByteArray& method,
                                                        const QString& path) {
    auto it = scripts_.find({method, path});
    if (it == scripts_.end())
        return std::nullopt;
    // front() is valid because setScript stores no empty queue and a drained one is erased below.
    ScriptedAnswer answer = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty())
        scripts_.erase(it);
    return answer;
}

void TestControl::setDelay(const QByteArray& method, const QString& path, int delayMs) {
    if (delayMs <= 0)
        delays_.erase({method, path});
    else
        delays_[{method, path}] = delayMs;
}

int TestControl::delayFor(const QByteArray& method, const QString& path) const {
    auto it = delays_.find({method, path});
    return it == delays_.end() ? 0 : it->second;
}

}  // namespace zorv::devserver
