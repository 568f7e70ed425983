/*
 * Runs the dev server as a child process and talks to it over blocking HTTP requests. Both
 * constructors end in start(), which learns the port from the first line the server prints; base()
 * builds its address from that port, and call() builds each URL from base(). The token, script,
 * delay and log helpers are thin wrappers around call(), so they need a server that has come up.
 */
#include "tests/support/dev_server_process.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

#include <stdexcept>

namespace zorv::test {

namespace {

QString serverBinary() {
    // With ZORV_BUILD_DIR unset this is "/bin/zorv-dev-server", and start() throws if that cannot
    // be run.
    return qEnvironmentVariable("ZORV_BUILD_DIR") + QStringLiteral("/bin/zorv-dev-server");
}

}  // namespace

QString testFixture(const QString& relative) {
    return qEnvironmentVariable("ZORV_SOURCE_DIR") + QStringLiteral("/tests/") + relative;
}

DevServerProcess::DevServerProcess(const QString& fixture) {
    QStringList args;
    if (!fixture.isEmpty())
        args << QStringLiteral("--fixture") << fixture;
    start(args);
}

DevServerProcess::DevServerProcess(const QString& fixture, const QString& tlsCert,
                                   const QString& tlsKey)
    : _tls(true) {
    QStringList args{QStringLiteral("--tls-cert"), tlsCert, QStringLiteral("--tls-key"), tlsKey};
    if (!fixture.isEmpty())
        args << QStringLiteral("--fixture") << fixture;
    start(args);
}

// When this throws, the constructor has not finished and ~DevServerProcess() does not run; the
// QProcess member's own destructor then ends the child.
void DevServerProcess::start(QStringList args) {
    // Port 0 lets the system pick a free port, so several servers can run at once.
    args << QStringLiteral("--test-control") << QStringLiteral("--port") << QStringLiteral("0");
    // Keeps stderr out of the line read below and available for the error text.
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.start(serverBinary(), args);
    if (!_process.waitForStarted(10000))
        throw std::runtime_error("cannot start " + serverBinary().toStdString());
    QElapsedTimer waited;
    waited.start();
    while (!_process.canReadLine()) {
        // A server that exits early is reported at once instead of after the full ten seconds.
        if (_process.state() == QProcess::NotRunning || waited.elapsed() > 10000)
            throw std::runtime_error("the dev server did not come up: " +
                                     _process.readAllStandardError().toStdString());
        _process.waitForReadyRead(100);
    }
    const QString line = QString::fromUtf8(_process.readLine()).trimmed();
    static const QRegularExpression pattern(
        QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"));
    const auto match = pattern.match(line);
    if (!match.hasMatch())
        throw std::runtime_error("unexpected first line: " + line.toStdString());
    _port = static_cast<quint16>(match.captured(1).toUInt());
}

DevServerProcess::~DevServerProcess() {
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        // Waits for the killed child to be gone, for at most five seconds.
        _process.waitForFinished(5000);
    }
}

std::string DevServerProcess::base() const {
    return (_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(_port);
}

// HTTP error statuses do not throw; the caller sees them through `status`. Only a request still
// unfinished after ten seconds throws.
DevServerProcess::Json DevServerProcess::call(const QByteArray& method, const QString& path,
                                              const Json& body, int* status,
                                              const std::string& bearer) {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QString::fromStdString(base()) + path));
    if (!bearer.empty())
        request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + bearer));
    QByteArray payload;
    if (!body.is_null()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        payload = QByteArray::fromStdString(body.dump());
    }
    // The reply is a child of `network`, so it is freed with it even when the timeout below
    // throws.
    QNetworkReply* reply = network.sendCustomRequest(request, method, payload);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the timer's context object, so a timer still pending when this function returns
    // never fires.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    // Either the reply or the timer may have ended the loop; this tells them apart.
    if (!reply->isFinished())
        throw std::runtime_error("no answer from the dev server");
    // Without an HTTP response, as on a refused connection, the attribute is empty and the status
    // becomes 0, which script() and delay() treat as failure.
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray bytes = reply->readAll();
    reply->deleteLater();
    if (bytes.isEmpty())
        return nullptr;
    // A body that is not JSON gives a discarded value instead of an exception; token() rejects it
    // through its is_object() test.
    return Json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

std::string DevServerProcess::token(const std::string& account) {
    const Json answer = call("POST", QStringLiteral("/_test/token"), Json{{"account", account}});
    if (!answer.is_object() || !answer.contains("token"))
        throw std::runtime_error("no token for " + account);
    return answer["token"].get<std::string>();
}

void DevServerProcess::script(const std::string& method, const std::string& path, Json responses) {
    int status = 0;
    Json body = Json::object();
    body["method"] = method;
    body["path"] = path;
    body["responses"] = std::move(responses);
    call("POST", QStringLiteral("/_test/script"), body, &status);
    // Stops the test at its setup instead of letting it run on without the scripted answers.
    if (status != 200)
        throw std::runtime_error("scripting " + path + " failed");
}

void DevServerProcess::delay(const std::string& method, const std::string& path, int ms) {
    int status = 0;
    call("POST", QStringLiteral("/_test/delay"),
         Json{{"method", method}, {"path", path}, {"delayMs", ms}}, &status);
    if (status != 200)
        throw std::runtime_error("delaying " + path + " failed");
}

DevServerProcess::Json DevServerProcess::requests() {
    return call("GET", QStringLiteral("/_test/requests"));
}

void DevServerProcess::clearRequests() {
    call("DELETE", QStringLiteral("/_test/requests"));
}

void DevServerProcess::clearScripts() {
    call("DELETE", QStringLiteral("/_test/script"));
}

void DevServerProcess::reset() {
    clearScripts();
    clearRequests();
    call("DELETE", QStringLiteral("/_test/rate-limits"));
}

// Fetches the log afresh and keeps its order. Paths must match exactly, and an empty method
// matches every method: with GET and POST logged for one path, no method gives both and "GET"
// gives one. A null log gives an empty array.
DevServerProcess::Json DevServerProcess::requestsTo(const std::string& path,
                                                    const std::string& method) {
    Json out = Json::array();
    for (const Json& entry : requests()) {
        if (entry.value("path", "") == path &&
            (method.empty() || entry.value("method", "") == method))
            out.push_back(entry);
    }
    return out;
}

}  // namespace zorv::test
