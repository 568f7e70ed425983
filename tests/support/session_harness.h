// Helpers of the end-to-end tests that run session probes: the development server and the
// probes as child processes, each probe's JSON lines kept for waiting on; how the tests start
// the usual pairs (a host and a joiner, a technician and a customer); the stand-in desktop
// state that probes with the program's Linux side read.
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <functional>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.h"

using Json = nlohmann::ordered_json;

namespace harness {

inline QString binary(const char* name) {
    return qEnvironmentVariable("ZORV_BUILD_DIR") + QStringLiteral("/bin/") +
           QString::fromLatin1(name);
}

inline std::string text(const Json& value, const char* key) {
    return zorv::json::string(value, key).value_or("");
}

// Moves the whole lines at the front of `buffer` that hold a JSON object into `events`.
inline void takeJsonLines(QByteArray& buffer, std::vector<Json>& events) {
    for (qsizetype at = buffer.indexOf('\n'); at >= 0; at = buffer.indexOf('\n')) {
        const QByteArray line = buffer.left(at);
        buffer.remove(0, at + 1);
        if (auto value = zorv::json::tryParse(line.toStdString()); value && value->is_object())
            events.push_back(*value);
    }
}

// One probe process and the JSON lines it printed.
class Probe {
public:
    explicit Probe(const char* label) : label_(label) {}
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
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
        process_.start();
        QVERIFY(process_.waitForStarted(10'000));
    }

    void send(const QString& line) { process_.write((line + QStringLiteral("\n")).toUtf8()); }

    // For settings start() leaves alone: the environment, stdin from a file.
    QProcess& process() { return process_; }

    void kill() {
        process_.kill();
        process_.waitForFinished(5'000);
    }

    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5'000))
            kill();
    }

    int count() const { return int(events_.size()); }
    const std::vector<Json>& events() const { return events_; }

    // The first event from index `from` that matches, waiting up to `ms`.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match, int ms,
                                int from = 0) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            for (int i = from; i < count(); ++i)
                if (match(events_[size_t(i)]))
                    return events_[size_t(i)];
            if (timer.elapsed() > ms)
                return std::nullopt;
            QTest::qWait(50);
        }
    }

    std::optional<Json> waitEvent(const std::string& event, int ms, int from = 0) {
        return waitFor([&](const Json& e) { return text(e, "event") == event; }, ms, from);
    }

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

    bool sawStatus(const std::string& status) const {
        for (const Json& e : events_)
            if (text(e, "event") == "status" && text(e, "status") == status)
                return true;
        return false;
    }

    // A fresh snapshot of the session.
    std::optional<Json> state() {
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
    void read() {
        buffer_ += process_.readAllStandardOutput();
        takeJsonLines(buffer_, events_);
    }

    const char* label_;
    QProcess process_;
    QByteArray buffer_;
    std::vector<Json> events_;
};

class Server {
public:
    ~Server() {
        process_.kill();
        process_.waitForFinished(5'000);
    }

    bool start() {
        process_.setProgram(binary("zorv-dev-server"));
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

    Json call(const QByteArray& method, const QString& path, const Json& body = nullptr) {
        QNetworkRequest request(QUrl(address + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const QByteArray payload =
            body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
        QNetworkReply* reply = network_.sendCustomRequest(request, method, payload);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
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
    xclip.setStandardOutputFile(QProcess::nullDevice());
    xclip.setStandardErrorFile(QProcess::nullDevice());
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-display"), display,
                                          QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                          QStringLiteral("-t"), type, QStringLiteral("-i")});
    if (!xclip.waitForStarted(5'000))
        return false;
    xclip.write(data);
    xclip.closeWriteChannel();
    if (!xclip.waitForFinished(10'000) || xclip.exitCode() != 0)
        return false;
    QElapsedTimer timer;
    timer.start();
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

inline QString spaced(const std::string& code) {
    // "123456789" as a person types it: "123 456 789".
    return QString::fromStdString(code.substr(0, 3) + " " + code.substr(3, 3) + " " +
                                  code.substr(6));
}

constexpr int kLong = 60'000;

// The arguments of a probe in `role` against `server`, over loopback only.
inline QStringList probeArguments(const Server& server, const char* role,
                                  const QStringList& extra = {}) {
    return QStringList{QStringLiteral("--server"), server.address, QStringLiteral("--role"),
                       QString::fromLatin1(role)} +
           extra + QStringList{QStringLiteral("--loopback")};
}

// The code and passcode of a host's "code" event, as a joiner types them.
inline QStringList joinArguments(const Json& code) {
    return {QStringLiteral("--code"), spaced(text(code, "code")), QStringLiteral("--passcode"),
            QString::fromStdString(text(code, "passcode"))};
}

// A host signed in as the workspace's owner (`extra` after that); its "code" event.
inline std::optional<Json> startHost(Probe& host, Server& server, const QStringList& extra = {},
                                     const std::optional<QProcessEnvironment>& environment = {}) {
    host.start(probeArguments(server, "host",
                              QStringList{QStringLiteral("--token"),
                                          QString::fromStdString(server.token("acc-owner"))} +
                                  extra),
               environment);
    return host.waitEvent("code", kLong);
}

// A joiner with the code of the host's "code" event (`extra` after it).
inline void startJoiner(Probe& joiner, Server& server, const Json& code,
                        const QStringList& extra = {},
                        const std::optional<QProcessEnvironment>& environment = {}) {
    joiner.start(probeArguments(server, "joiner", joinArguments(code) + extra), environment);
}

struct PairOptions {
    QStringList host;
    QStringList joiner;
    std::optional<QProcessEnvironment> hostEnvironment;
    std::optional<QProcessEnvironment> joinerEnvironment;
};

// A host and a joiner named "Viewer" with its code, until both say "Connected".
inline bool connectHostAndJoiner(Probe& host, Probe& joiner, Server& server,
                                 const PairOptions& options = {}) {
    const auto code = startHost(host, server, options.host, options.hostEnvironment);
    if (!code)
        return false;
    startJoiner(joiner, server, *code,
                QStringList{QStringLiteral("--name"), QStringLiteral("Viewer")} + options.joiner,
                options.joinerEnvironment);
    return host.waitStatus("Connected", kLong) && joiner.waitStatus("Connected", kLong);
}

// Waits until the probe's session is connected and its data channel open: "Connected" comes
// with the transport, a moment before the channel, and a host's user can confirm the code only
// once both are there.
inline bool waitReady(Probe& probe, int ms = kLong) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        const auto state = probe.state();
        if (state && zorv::json::boolean(*state, "ready") == true)
            return true;
        QTest::qWait(100);
    }
    return false;
}

// The host's user turns control on (once the host has confirmed the code); true once the
// viewer knows.
inline bool controlOn(Probe& host, Probe& viewer) {
    if (!host.waitEvent("confirmed", kLong))
        return false;
    const int from = viewer.count();
    host.send(QStringLiteral("control on"));
    return viewer
        .waitFor(
            [](const Json& e) {
                const auto* on = zorv::json::field(e, "on");
                return text(e, "event") == "control" && on && *on == Json(true);
            },
            kLong, from)
        .has_value();
}

// A technician signed in as the workspace's technician (`extra` after that); its "code" event.
inline std::optional<Json> startTechnician(Probe& technician, Server& server,
                                           const QStringList& extra = {}) {
    technician.start(
        probeArguments(server, "technician",
                       QStringList{QStringLiteral("--token"),
                                   QString::fromStdString(server.token("acc-tech"))} +
                           extra));
    return technician.waitEvent("code", kLong);
}

// A customer with the support code of the technician's "code" event (`extra` after it).
inline void startCustomer(Probe& customer, Server& server, const Json& code,
                          const QStringList& extra = {}) {
    customer.start(probeArguments(
        server, "customer",
        QStringList{QStringLiteral("--code"), spaced(text(code, "code"))} + extra));
}

// The desktop state that the program's stand-in for the Windows side reads, in probes started
// with "--native x11": the file that ZORV_STANDIN_STATE names.
class StandinState {
public:
    StandinState() = default;
    explicit StandinState(QString path) : path_(std::move(path)) {}

    // An unlocked desktop with an ordinary window in front.
    static Json ordinary() { return Json{{"desktopAvailable", true}, {"foregroundElevated", false}}; }

    // Replaced in one step, so the program never reads half a file.
    bool write(const Json& state = ordinary()) const {
        QFile file(path_ + QStringLiteral(".tmp"));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(QByteArray::fromStdString(state.dump())) < 0)
            return false;
        file.close();
        QFile::remove(path_);
        return QFile::rename(path_ + QStringLiteral(".tmp"), path_);
    }

    // The system's environment with this file named, on `display` when one is given.
    QProcessEnvironment environment(const QString& display = {}) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZORV_STANDIN_STATE"), path_);
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        return environment;
    }

    const QString& path() const { return path_; }

private:
    QString path_;
};

// The X pointer position as xdotool reports it.
inline std::optional<std::pair<int, int>> pointer() {
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation")});
    if (!xdotool.waitForFinished(5'000))
        return std::nullopt;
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
        buffer_ += QString::fromUtf8(process_.readAllStandardOutput());
        std::vector<std::string> out;
        std::string kind;
        for (const QString& line : buffer_.split(u'\n')) {
            if (line.startsWith(u"KeyPress"))
                kind = "press";
            else if (line.startsWith(u"KeyRelease"))
                kind = "release";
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
