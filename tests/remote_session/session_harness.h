// Helpers of the remote session end-to-end tests: the development server and session probes
// as child processes, each probe's JSON lines kept for waiting on.
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <functional>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json.h"

using Json = nlohmann::ordered_json;

namespace harness {

// The path comes from ZORV_BUILD_DIR, so binary("zorv-monitors") means <that
// directory>/bin/zorv-monitors. With the variable unset it turns into /bin/zorv-monitors.
inline QString binary(const char* name) {
    return qEnvironmentVariable("ZORV_BUILD_DIR") + QStringLiteral("/bin/") +
           QString::fromLatin1(name);
}

// A key that yields no string reads as "", so matchers can compare fields of any event without
// checking first which fields it has.
inline std::string text(const Json& value, const char* key) {
    return zorv::json::string(value, key).value_or("");
}

// One probe process and the JSON lines it printed.
class Probe {
public:
    // Only the pointer is kept, so the label has to outlive the probe; a string literal does.
    explicit Probe(const char* label) : label_(label) {}
    // Stopping comes before the dump, so the process has ended, or been killed, by the time its
    // events are listed for a failed test.
    ~Probe() {
        stop();
        if (QTest::currentTestFailed())
            for (const Json& e : events_)
                qInfo("%s: %s", label_, e.dump().c_str());
    }

    // Without `environment` the probe keeps whatever environment was set on process() before.
    void start(const QStringList& arguments,
               const std::optional<QProcessEnvironment>& environment = std::nullopt) {
        if (environment)
            process_.setProcessEnvironment(*environment);
        process_.setProgram(binary("zorv-session-probe"));
        process_.setArguments(arguments);
        // The probe's stderr goes straight to the test's own, which leaves stdout to the JSON
        // lines that read() parses.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Connected before the process starts, so its first lines are not missed. The lambda holds
        // `this`, which ties the probe to its place in memory.
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
        process_.start();
        // On failure QVERIFY records it and leaves start() alone; the calling test goes on to its
        // own next check.
        QVERIFY(process_.waitForStarted(10'000));
    }

    // The newline ends the command. The bytes may sit in QProcess's buffer until the event loop
    // runs, which the waits below take care of.
    void send(const QString& line) { process_.write((line + QStringLiteral("\n")).toUtf8()); }

    // For settings start() leaves alone: the environment, stdin from a file.
    QProcess& process() { return process_; }

    void kill() {
        process_.kill();
        process_.waitForFinished(5'000);
    }

    // Closing stdin is the request to finish; a probe still running five seconds later is killed.
    // The early return lets the destructor call this after a test's own kill(), or for a probe
    // that was never started.
    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5'000))
            kill();
    }

    // Also the marker for waits: take it before sending a command and pass it as `from`, and older
    // events cannot pass for the answer. Being signed, it lets last() count down from -1 when
    // there are no events.
    int count() const { return int(events_.size()); }
    const std::vector<Json>& events() const { return events_; }

    // The first event from index `from` that matches, waiting up to `ms`.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match, int ms,
                                int from = 0) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            // The scan comes before the deadline check, so an event already here is found even
            // with `ms` at 0. The result is a copy, since events_ may move its elements as it
            // grows.
            for (int i = from; i < count(); ++i)
                if (match(events_[size_t(i)]))
                    return events_[size_t(i)];
            if (timer.elapsed() > ms)
                return std::nullopt;
            // qWait runs the event loop, through which read() gets new lines; a plain sleep would
            // leave events_ as it was.
            QTest::qWait(50);
        }
    }

    std::optional<Json> waitEvent(const std::string& event, int ms, int from = 0) {
        return waitFor([&](const Json& e) { return text(e, "event") == event; }, ms, from);
    }

    // Searches from the first event, so a status reached earlier matches at once, even if the
    // session has since left it.
    std::optional<Json> waitStatus(const std::string& status, int ms) {
        return waitFor(
            [&](const Json& e) {
                return text(e, "event") == "status" && text(e, "status") == status;
            },
            ms);
    }

    // The latest event named `event` from index `from`, if any.
    std::optional<Json> last(const std::string& event, int from = 0) const {
        for (int i = count() - 1; i >= from; --i)
            if (text(events_[size_t(i)], "event") == event)
                return events_[size_t(i)];
        return std::nullopt;
    }

    // Looks only at what has already arrived, without waiting or running the event loop.
    bool sawStatus(const std::string& status) const {
        for (const Json& e : events_)
            if (text(e, "event") == "status" && text(e, "status") == status)
                return true;
        return false;
    }

    // A fresh snapshot of the session.
    std::optional<Json> state() {
        // Marked before the command goes out, so the answer to an earlier "state" is not returned
        // as this one.
        const int from = count();
        send(QStringLiteral("state"));
        return waitEvent("state", 10'000, from);
    }

    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const Json& e : events_)
            if (text(e, "event") == "status")
                out.push_back(text(e, "status"));
        return out;
    }

private:
    // Output arrives in arbitrary pieces, so an unfinished line stays in buffer_ for the next
    // call: from {"a":1}\n{"b" the first object is stored and {"b" waits for its rest.
    void read() {
        buffer_ += process_.readAllStandardOutput();
        for (int at = buffer_.indexOf('\n'); at >= 0; at = buffer_.indexOf('\n')) {
            const QByteArray line = buffer_.left(at);
            buffer_.remove(0, at + 1);
            // Lines that are not a JSON object are dropped without a word, so no wait ever sees
            // them.
            if (auto value = zorv::json::tryParse(line.toStdString()); value && value->is_object())
                events_.push_back(*value);
        }
    }

    const char* label_;
    QProcess process_;
    QByteArray buffer_;
    // Events are only appended, which keeps an index taken from count() valid for the probe's
    // whole life.
    std::vector<Json> events_;
};

// start() must succeed before call() or anything built on it, since `address` is empty until then.
class Server {
public:
    ~Server() {
        process_.kill();
        process_.waitForFinished(5'000);
    }

    bool start() {
        process_.setProgram(binary("zorv-dev-server"));
        // With port 0 the server's port is not known beforehand; it is read from the first line
        // the server prints.
        process_.setArguments(
            {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--test-control")});
        process_.start();
        if (!process_.waitForStarted(10'000) || !process_.waitForReadyRead(10'000))
            return false;
        const QByteArray line = process_.readLine().trimmed();
        if (!line.startsWith("listening on 127.0.0.1:"))
            return false;
        address = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(line.mid(23));
        return true;
    }

    // Makes the asynchronous request blocking with a local event loop. The HTTP status is not
    // looked at: a JSON body is returned whatever the status, and an answer that does not parse
    // becomes null.
    Json call(const QByteArray& method, const QString& path, const Json& body = nullptr) {
        QNetworkRequest request(QUrl(address + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const QByteArray payload =
            body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
        QNetworkReply* reply = network_.sendCustomRequest(request, method, payload);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Whichever comes first ends the loop, the reply or ten seconds. With `loop` as its
        // context, a timer still pending is dropped once the function returns.
        QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray answer = reply->readAll();
        reply->deleteLater();
        return zorv::json::tryParse(answer.toStdString()).value_or(Json());
    }

    std::string token(const std::string& account) {
        return text(call("POST", QStringLiteral("/_test/token"), Json{{"account", account}}),
                    "token");
    }

    // The bodies of the requests the server logged for `method` and `path`.
    std::vector<std::string> bodies(const std::string& method, const std::string& path) {
        std::vector<std::string> out;
        // The whole log is fetched anew on each call. An answer that is no array gives an empty
        // list, just as a log without matches does.
        const Json log = call("GET", QStringLiteral("/_test/requests"));
        if (log.is_array())
            for (const Json& r : log)
                if (text(r, "method") == method && text(r, "path") == path)
                    out.push_back(text(r, "body"));
        return out;
    }

    int requests(const std::string& method, const std::string& path) {
        return int(bodies(method, path).size());
    }

    // Set by start() without a trailing slash, so the paths given to call() begin with one.
    QString address;

private:
    QProcess process_;
    QNetworkAccessManager network_;
};

// Puts `data` on a display's clipboard; xclip stays behind as its owner. Returns once the
// clipboard reads back `data`: xclip's parent exits before its child has sent the ownership
// request to the X server, so a reader just after could still see the previous owner.
inline bool setClipboard(const QString& display, const QByteArray& data,
                         const QString& type = QStringLiteral("text/plain")) {
    QProcess xclip;
    // The xclip child that stays behind inherits these outputs; the null device keeps it from
    // holding on to pipes of this QProcess.
    xclip.setStandardOutputFile(QProcess::nullDevice());
    xclip.setStandardErrorFile(QProcess::nullDevice());
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-display"), display,
                                          QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                          QStringLiteral("-t"), type, QStringLiteral("-i")});
    if (!xclip.waitForStarted(5'000))
        return false;
    xclip.write(data);
    // xclip reads its input up to end of file, so it takes the selection only after this.
    xclip.closeWriteChannel();
    if (!xclip.waitForFinished(10'000) || xclip.exitCode() != 0)
        return false;
    QElapsedTimer timer;
    timer.start();
    // Each round asks with a new xclip for the same type and compares the bytes exactly.
    while (timer.elapsed() < 10'000) {
        QProcess reader;
        reader.setStandardErrorFile(QProcess::nullDevice());
        reader.start(QStringLiteral("xclip"),
                     {QStringLiteral("-display"), display, QStringLiteral("-selection"),
                      QStringLiteral("clipboard"), QStringLiteral("-t"), type, QStringLiteral("-o")});
        if (reader.waitForFinished(5'000) && reader.exitCode() == 0 &&
            reader.readAllStandardOutput() == data)
            return true;
        QTest::qWait(50);
    }
    return false;
}

// Needs at least six characters; with fewer, substr throws std::out_of_range.
inline QString spaced(const std::string& code) {
    // "123456789" as a person types it: "123 456 789".
    return QString::fromStdString(code.substr(0, 3) + " " + code.substr(3, 3) + " " +
                                  code.substr(6));
}

// Milliseconds for steps that cross processes. Waits return as soon as they match, so the full
// minute is spent only when something fails to arrive.
constexpr int kLong = 60'000;

// The X pointer position as xdotool reports it.
inline std::optional<std::pair<int, int>> pointer() {
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation")});
    if (!xdotool.waitForFinished(5'000))
        return std::nullopt;
    // -1 marks a coordinate not found. "x:480 y:270 screen:0" gives (480, 270), the other parts
    // being skipped.
    int x = -1, y = -1;
    for (const QString& part :
         QString::fromUtf8(xdotool.readAllStandardOutput()).split(u' ', Qt::SkipEmptyParts)) {
        if (part.startsWith(u"x:"))
            x = part.mid(2).toInt();
        else if (part.startsWith(u"y:"))
            y = part.mid(2).toInt();
    }
    if (x < 0 || y < 0)
        return std::nullopt;
    return std::make_pair(x, y);
}

// An xev window with the keyboard focus; its key events as "press Shift_L", "release a", ...
class KeyWatch {
public:
    // The first --sync waits for the window to exist, the second for it to have the focus. Keys
    // sent before this returns true could go to another window.
    bool start() {
        process_.start(QStringLiteral("xev"), {QStringLiteral("-event"), QStringLiteral("keyboard"),
                                               QStringLiteral("-name"), QStringLiteral("zorv-keys")});
        if (!process_.waitForStarted(5'000))
            return false;
        QProcess focus;
        focus.start(QStringLiteral("xdotool"),
                    {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                     QStringLiteral("zorv-keys"), QStringLiteral("windowfocus"),
                     QStringLiteral("--sync")});
        return focus.waitForFinished(10'000) && focus.exitCode() == 0;
    }
    ~KeyWatch() {
        process_.kill();
        process_.waitForFinished(3'000);
    }

    std::vector<std::string> keys() {
        // buffer_ keeps everything since the start and is parsed from the top each time, so the
        // result is the full history and a line cut off now is read whole later.
        buffer_ += QString::fromUtf8(process_.readAllStandardOutput());
        std::vector<std::string> out;
        std::string kind;
        for (const QString& line : buffer_.split(u'\n')) {
            if (line.startsWith(u"KeyPress"))
                kind = "press";
            else if (line.startsWith(u"KeyRelease"))
                kind = "release";
            // xev names the event on one line and the key on a later one, so `kind` is carried
            // over: "KeyPress event" and then "(keysym 0x61, a)" give "press a". Clearing it
            // afterwards allows one key per event.
            const int at = line.indexOf(u"(keysym ");
            if (at >= 0 && !kind.empty()) {
                const int comma = line.indexOf(u',', at);
                const int close = line.indexOf(u')', comma);
                out.push_back(kind + " " + line.mid(comma + 2, close - comma - 2).toStdString());
                kind.clear();
            }
        }
        return out;
    }

    // Waits until the events end with `expected` (in order, after whatever came before); with
    // `whole`, until they are exactly `expected`.
    bool sees(const std::vector<std::string>& expected, int ms = 10'000, bool whole = false) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            const auto all = keys();
            // The size check keeps the tail from starting before the list does. After "press a",
            // "release a", expecting just "release a" passes, but not with `whole`.
            if (whole ? all == expected : all.size() >= expected.size() &&
                std::equal(expected.begin(), expected.end(), all.end() - long(expected.size())))
                return true;
            QTest::qWait(100);
        }
        qInfo("keys seen: %s", Json(keys()).dump().c_str());
        return false;
    }

private:
    QProcess process_;
    QString buffer_;
};

}  // namespace harness

using namespace harness;
