// The real zorv-dev-server as a separate process with --test-control, and the "/_test/"
// requests its README documents, for tests of the app's server client and state.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>

#include <nlohmann/json.hpp>

namespace zorv::test {

class DevServerProcess {
public:
    using Json = nlohmann::ordered_json;

    // Starts the server (with `fixture` when given) and reads its port; throws
    // std::runtime_error when it does not come up.
    explicit DevServerProcess(const QString& fixture = {});
    // Over HTTPS with this PEM certificate and key; the caller trusts the certificate through
    // the default QSslConfiguration.
    DevServerProcess(const QString& fixture, const QString& tlsCert, const QString& tlsKey);
    ~DevServerProcess();
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    // "http://127.0.0.1:PORT" ("https://" over TLS)
    std::string base() const;
    quint16 port() const { return _port; }
    // The server's process, for tests that stop it (SIGKILL) or freeze it (SIGSTOP) under a
    // client; the destructor's kill also ends a frozen one.
    qint64 processId() const { return _process.processId(); }

    // One request to the server, waited for on a local event loop; the answer's JSON (null
    // when none) and status. With `bearer`, as that token's account.
    Json call(const QByteArray& method, const QString& path, const Json& body = nullptr,
              int* status = nullptr, const std::string& bearer = {});

    // A new bearer token of the account.
    std::string token(const std::string& account);
    // Queues answers for a route: each {"status", "body"?, "delayMs"?}.
    void script(const std::string& method, const std::string& path, Json responses);
    void delay(const std::string& method, const std::string& path, int ms);
    // Drops every queue of scripted answers.
    void clearScripts();
    // The state each test starts from: no scripts, an empty request log and no failed tries
    // counted against the guessing limits.
    void reset();
    // The request log, oldest first.
    Json requests();
    void clearRequests();
    // Requests of the log for `path` (and `method` when given).
    Json requestsTo(const std::string& path, const std::string& method = {});

private:
    void start(QStringList args);
    QProcess _process;
    bool _tls = false;
    quint16 _port = 0;
};

// The fixture beside the test sources: ZORV_SOURCE_DIR + "/tests/" + relative.
QString testFixture(const QString& relative);

}  // namespace zorv::test
