// The development server as its users see it: a separate process on loopback, driven over
// HTTP and WebSocket exactly as devserver/README.md documents.
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <memory>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

// ZORV_BUILD_DIR must name the build tree. When it is unset the path shrinks to
// /bin/zorv-dev-server, and a failed start() reports that path in its error.
QString serverBinary() {
    return qEnvironmentVariable("ZORV_BUILD_DIR") + QStringLiteral("/bin/zorv-dev-server");
}

// One zorv-dev-server process, stopped when this goes away.
class ServerProcess {
public:
    // Kills and then waits up to 5 s, so the process has normally ended before the QProcess member
    // is destroyed. A server that already exited is left alone.
    ~ServerProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Starts the server and reads the port from its first line.
    bool start(const QStringList& args, QString* error) {
        // Success means the server has printed its listening line, so the port is known and
        // requests can follow at once. A failed launch, an early exit, 10 s of silence and an
        // unexpected first line each return false with a message.
        process.start(serverBinary(), args);
        if (!process.waitForStarted(10000)) {
            *error =
                QStringLiteral("cannot start %1: %2").arg(serverBinary(), process.errorString());
            return false;
        }
        QElapsedTimer waited;
        waited.start();
        // Waits for a whole line, since output can arrive in pieces. The 200 ms slices let the
        // loop notice a server that exits early, instead of sitting out the 10 s, and its stderr
        // goes into the message.
        while (!process.canReadLine()) {
            if (process.state() == QProcess::NotRunning || waited.elapsed() > 10000) {
                *error = QStringLiteral("no first line; stderr: %1")
                             .arg(QString::fromUtf8(process.readAllStandardError()));
                return false;
            }
            process.waitForReadyRead(200);
        }
        firstLine = QString::fromUtf8(process.readLine()).chopped(1);
        static const QRegularExpression pattern(
            QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"));
        const auto match = pattern.match(firstLine);
        if (!match.hasMatch()) {
            *error = QStringLiteral("unexpected first line \"%1\"").arg(firstLine);
            return false;
        }
        port = static_cast<quint16>(match.captured(1).toUInt());
        return port != 0;
    }

    QUrl url(const QString& pathAndQuery, const QString& scheme = QStringLiteral("http")) const {
        // pathAndQuery has to be filled in last: a text such as two%20words contains %20, which a
        // later arg() would take for a place marker and overwrite.
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(port).arg(pathAndQuery));
    }

    QProcess process;
    QString firstLine;
    quint16 port = 0;
};

// status stays 0 when no HTTP answer came, be it a refused connection or the timeout in send().
// For a 404 and the like both status and error are set, so tests compare the status.
struct Reply {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray contentType;

    // Parses with exceptions off: a body that is not JSON gives a discarded value, for which
    // is_object() and is_array() are false.
    Json json() const { return Json::parse(body.begin(), body.end(), nullptr, false); }
};

// Runs a program to its end; for the start-up failures, which must exit on their own.
struct Finished {
    // -1 stands for a crash or a process that had to be killed, which keeps both apart from an
    // exit code the server chose itself.
    int exitCode = -1;
    QString out;
    QString err;
};

Finished runToEnd(const QStringList& args) {
    QProcess process;
    process.start(serverBinary(), args);
    Finished result;
    // Ten seconds without an exit count as a hang: the process is killed and err says so in place
    // of its output, so a server that wrongly starts listening fails the test and leaves no
    // process behind.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
        result.err = QStringLiteral("did not exit");
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Compact text in key order, since Json is the ordered type; this lets tests compare whole
// documents as bytes.
QByteArray dump(const Json& value) {
    return QByteArray::fromStdString(value.dump());
}

// A text value as it is, anything else as its JSON; for readable comparisons.
QString text(const Json& value) {
    // A key that is missing turns into null when read with [] on a non-const object, so it shows
    // up here as the text null and fails the comparison readably.
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}

}  // namespace

// The path form of send() and control() talk to server_, which has test control. Tests that need
// other flags start a ServerProcess of their own and give its url() to the URL form of send(), so
// both servers can be questioned side by side.
class TestDevServer : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void health();
    void notFound_data();
    void notFound();
    void invalidJsonBody_data();
    void invalidJsonBody();
    void testControlOffAnswers404_data();
    void testControlOffAnswers404();
    void requestLog();
    void scriptedSequence();
    void delays_data();
    void delays();
    void clientGoneDuringDelay();
    void testControlRejectsBadInput_data();
    void testControlRejectsBadInput();
    void webSocketPushAndSentFrames();
    void webSocketOtherPathRefused();
    void closeSocket_data();
    void closeSocket();
    void portZeroPicksFreePorts();
    void explicitPortAndPortInUse();
    void fixtureSeedsState();
    void defaultFixtureIsTheSample();
    void badFixture_data();
    void badFixture();
    void badArguments_data();
    void badArguments();
    void bindsLoopbackOnly();
    void printMailShowsCodes();
    void wrongCodesCloseTheChallenge_data();
    void wrongCodesCloseTheChallenge();
    void providerPageNeedsThePassword();
    void guessingIsThrottled();

private:
    Reply send(const QByteArray& method, const QUrl& url, const QByteArray& body = {},
               const QList<QPair<QByteArray, QByteArray>>& headers = {});
    Reply send(const QByteArray& method, const QString& path, const QByteArray& body = {}) {
        return send(method, server_->url(path), body);
    }
    // Takes API routes as well as those under /_test/; the value is sent as the compact text
    // dump() gives.
    Reply control(const QByteArray& method, const QString& path, const Json& body) {
        return send(method, server_->url(path), dump(body));
    }
    // Asks the server anew on each call, which is what lets it stand inside the QTRY macros that
    // repeat their expression. Requests under /_test/ are not logged, so polling leaves the
    // request log alone.
    Json socketsNow() { return send("GET", QStringLiteral("/_test/sockets")).json(); }
    std::unique_ptr<QWebSocket> openSocket(const QString& pathAndQuery);

    QNetworkAccessManager nam_;
    std::unique_ptr<ServerProcess> server_;  // with --test-control, fresh for every test
};

void TestDevServer::init() {
    // Loopback requests must not be sent through a proxy configured for the application.
    nam_.setProxy(QNetworkProxy::NoProxy);
    server_ = std::make_unique<ServerProcess>();
    QString error;
    // Port 0 makes the system choose a free port, so servers can run side by side; start() learns
    // the choice from the first line.
    QVERIFY2(server_->start(
                 {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--test-control")},
                 &error),
             qPrintable(error));
}

// Runs after each test row. If the check fails, QVERIFY2 returns before the reset, and the old
// server is stopped when init() assigns the next one.
void TestDevServer::cleanup() {
    // A server that died during a test is a failure of that test.
    QVERIFY2(server_->process.state() == QProcess::Running,
             qPrintable(QString::fromUtf8(server_->process.readAllStandardError())));
    server_.reset();
}

// Makes an asynchronous request look like a plain call: a local event loop runs until the reply
// finishes or 15 s pass, then the fields are copied out. Other sockets of the test go on being
// served in that loop, so their signals may arrive while send() is waiting.
Reply TestDevServer::send(const QByteArray& method, const QUrl& url, const QByteArray& body,
                          const QList<QPair<QByteArray, QByteArray>>& headers) {
    QNetworkRequest request(url);
    // Bodies are labelled as JSON even when they are not, which is what the invalid-body tests
    // need. Headers from the caller are set afterwards and can replace this one.
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    for (const auto& [key, value] : headers)
        request.setRawHeader(key, value);
    // A custom request covers each method used here, including a GET that carries a body.
    QNetworkReply* reply = nam_.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Bound to the loop, so the timer does nothing once send() has returned.
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    Reply out;
    // The loop was ended by the timer. abort() gives up the request, and status stays 0, which no
    // expected value matches.
    if (!reply->isFinished()) {
        reply->abort();
        out.error = QNetworkReply::TimeoutError;
    } else {
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.error = reply->error();
        out.contentType = reply->rawHeader("Content-Type");
    }
    reply->deleteLater();
    return out;
}

// Gives back a socket only after the handshake, or null when it was refused or took longer than 10
// s, so callers check it first. The spy is created before open() so that the signal cannot be
// missed.
std::unique_ptr<QWebSocket> TestDevServer::openSocket(const QString& pathAndQuery) {
    auto socket = std::make_unique<QWebSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);
    QSignalSpy connected(socket.get(), &QWebSocket::connected);
    socket->open(server_->url(pathAndQuery, QStringLiteral("ws")));
    if (!connected.wait(10000))
        return nullptr;
    return socket;
}

void TestDevServer::health() {
    const Reply reply = send("GET", QStringLiteral("/health"));
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.contentType, QByteArray("application/json"));
    const Json body = reply.json();
    QCOMPARE(body.value("ok", false), true);
    QCOMPARE(body.value("status", ""), std::string("ok"));
    QCOMPARE(body.value("service", ""), std::string("zorv"));
}

// Routing comes before body parsing: the row with the body { expects 404, not the 400 that
// invalidJsonBody() expects on known routes. A known path with another method is also a plain 404.
void TestDevServer::notFound_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("unknown path") << QByteArray("GET") << "/nothing/here" << QByteArray();
    QTest::newRow("api path") << QByteArray("GET") << "/api/no-such-route" << QByteArray();
    QTest::newRow("known path, other method")
        << QByteArray("POST") << "/health" << QByteArray("{}");
    QTest::newRow("prefix of a route") << QByteArray("GET") << "/health/extra" << QByteArray();
    QTest::newRow("unknown route, invalid body")
        << QByteArray("POST") << "/api/x" << QByteArray("{");
    QTest::newRow("unknown test control") << QByteArray("GET") << "/_test/nothing" << QByteArray();
}

void TestDevServer::notFound() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    const Reply reply = send(method, path, body);
    QCOMPARE(reply.status, 404);
    // The bytes are compared whole, so an unknown route, a wrong method and a switched-off /_test/
    // route look the same to a client.
    QCOMPARE(reply.body, QByteArray(R"({"error":"Not found."})"));
}

void TestDevServer::invalidJsonBody_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("truncated") << QByteArray("POST") << "/_test/script"
                               << QByteArray(R"({"method":)");
    QTest::newRow("not JSON") << QByteArray("POST") << "/_test/script" << QByteArray("hello");
    QTest::newRow("trailing text") << QByteArray("POST") << "/_test/delay" << QByteArray("{} {}");
    QTest::newRow("invalid UTF-8")
        << QByteArray("POST") << "/_test/push" << QByteArray("{\"frame\":\"\xff\xfe\"}");
    // The body is checked even on a route that has no use for one.
    QTest::newRow("GET with a body") << QByteArray("GET") << "/health" << QByteArray("{");
}

void TestDevServer::invalidJsonBody() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    const Reply reply = send(method, path, body);
    QCOMPARE(reply.status, 400);
    QCOMPARE(reply.body, QByteArray(R"({"error":"Invalid JSON body."})"));
}

// These calls are well formed, so the refusal has to come from test control being off. The script
// row would turn /health into a 503 if it took effect, which the last check of the test looks for.
void TestDevServer::testControlOffAnswers404_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("log") << QByteArray("GET") << "/_test/requests" << QByteArray();
    QTest::newRow("clear log") << QByteArray("DELETE") << "/_test/requests" << QByteArray();
    QTest::newRow("script")
        << QByteArray("POST") << "/_test/script"
        << QByteArray(R"({"method":"GET","path":"/health","responses":[{"status":503}]})");
    QTest::newRow("delay") << QByteArray("POST") << "/_test/delay"
                           << QByteArray(R"({"method":"GET","path":"/health","delayMs":5000})");
    QTest::newRow("sockets") << QByteArray("GET") << "/_test/sockets" << QByteArray();
    QTest::newRow("push") << QByteArray("POST") << "/_test/push"
                          << QByteArray(R"({"socket":"all","frame":"x"})");
}

void TestDevServer::testControlOffAnswers404() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    ServerProcess plain;
    QString error;
    QVERIFY2(plain.start({}, &error), qPrintable(error));
    const Reply reply = send(method, plain.url(path), body);
    QCOMPARE(reply.status, 404);
    QCOMPARE(reply.body, QByteArray(R"({"error":"Not found."})"));
    // Nothing was scripted or delayed behind the refusal.
    QCOMPARE(send("GET", plain.url(QStringLiteral("/health"))).status, 200);
}

void TestDevServer::requestLog() {
    // Written compactly, with b before a and a float that has no fraction, so the logged JSON can
    // be compared byte for byte with what was sent.
    const QByteArray body = R"({"b":2,"a":"مرحبا","f":5.0})";
    const Reply posted =
        send("POST", server_->url(QStringLiteral("/api/things?x=1&y=two%20words")), body,
             {{"Authorization", "Bearer tok-123"}, {"X-Zorv-Workspace", "ws-lab"}});
    QCOMPARE(posted.status, 404);
    QCOMPARE(send("GET", QStringLiteral("/health")).status, 200);
    // Goes out labelled as JSON like other bodies, but does not parse; the unknown route still
    // answers 404 and the log keeps the text.
    QCOMPARE(send("PUT", QStringLiteral("/api/raw"), "not json").status, 404);

    Json log = send("GET", QStringLiteral("/_test/requests")).json();
    QVERIFY2(log.is_array() && log.size() == 3,
             log.dump().c_str());  // "/_test/" itself is not logged

    Json& first = log[0];
    QCOMPARE(text(first["method"]), QStringLiteral("POST"));
    QCOMPARE(text(first["path"]), QStringLiteral("/api/things"));
    QCOMPARE(text(first["query"]), QStringLiteral("x=1&y=two%20words"));
    // Header names are lower case in the log whatever the client wrote.
    QCOMPARE(text(first["headers"]["authorization"]), QStringLiteral("Bearer tok-123"));
    QCOMPARE(text(first["headers"]["x-zorv-workspace"]), QStringLiteral("ws-lab"));
    QCOMPARE(text(first["headers"]["content-type"]), QStringLiteral("application/json"));
    QCOMPARE(QByteArray::fromStdString(first["body"].get<std::string>()), body);
    // Key order, the Arabic text and 5.0 survive the log.
    QCOMPARE(dump(first["json"]), body);

    QCOMPARE(text(log[1]["method"]), QStringLiteral("GET"));
    QCOMPARE(text(log[1]["path"]), QStringLiteral("/health"));
    QCOMPARE(text(log[1]["body"]), QStringLiteral(""));
    // The json field exists only when the body parsed, so an empty body and a broken one both lack
    // it.
    QVERIFY(!log[1].contains("json"));
    QVERIFY(log[1]["atMs"].get<qint64>() >= first["atMs"].get<qint64>());

    QCOMPARE(text(log[2]["body"]), QStringLiteral("not json"));
    QVERIFY(!log[2].contains("json"));

    QCOMPARE(send("DELETE", QStringLiteral("/_test/requests")).status, 200);
    QCOMPARE(dump(send("GET", QStringLiteral("/_test/requests")).json()), QByteArray("[]"));
}

void TestDevServer::scriptedSequence() {
    // Queues three answers for one route. Each request takes the next one, and when the queue is
    // empty the real handler is back, as the fourth request shows.
    Reply scripted = control(
        "POST", QStringLiteral("/_test/script"),
        Json{{"method", "GET"},
             {"path", "/health"},
             {"responses", Json::array({Json{{"status", 503}}, Json{{"status", 503}},
                                        Json{{"status", 200}, {"body", {{"scripted", true}}}}})}});
    QCOMPARE(scripted.status, 200);
    // Another route's script stays apart; the method is matched case-insensitively.
    QCOMPARE(control("POST", QStringLiteral("/_test/script"),
                     Json{{"method", "post"},
                          {"path", "/api/login"},
                          {"responses", Json::array({Json{{"status", 401},
                                                          {"body",
                                                           {{"error", "Wrong password."},
                                                            {"code", "bad_credentials"}}}}})}})
                 .status,
             200);

    const Reply first = send("GET", QStringLiteral("/health"));
    QCOMPARE(first.status, 503);
    // A scripted answer without a body is sent empty, not as null or {}.
    QCOMPARE(first.body, QByteArray());
    QCOMPARE(send("GET", QStringLiteral("/health?probe=1")).status,
             503);  // the query is not part of the route
    const Reply third = send("GET", QStringLiteral("/health"));
    QCOMPARE(third.status, 200);
    QCOMPARE(third.body, QByteArray(R"({"scripted":true})"));
    const Reply fourth = send("GET", QStringLiteral("/health"));
    QCOMPARE(fourth.status, 200);
    QCOMPARE(fourth.json().value("service", ""), std::string("zorv"));  // the real handler again

    const Reply login = send("POST", QStringLiteral("/api/login"), "{}");
    QCOMPARE(login.status, 401);
    QCOMPARE(login.body, QByteArray(R"({"error":"Wrong password.","code":"bad_credentials"})"));
    QCOMPARE(send("POST", QStringLiteral("/api/login"), "{}").status, 404);

    // Every scripted request is still in the log.
    QCOMPARE(send("GET", QStringLiteral("/_test/requests")).json().size(), size_t(6));

    // Clearing drops what is still queued.
    control("POST", QStringLiteral("/_test/script"),
            Json{{"method", "GET"},
                 {"path", "/health"},
                 {"responses", Json::array({Json{{"status", 500}}})}});
    // Takes back the 500 before it is used, so the next request must reach the real handler.
    QCOMPARE(send("DELETE", QStringLiteral("/_test/script")).status, 200);
    QCOMPARE(send("GET", QStringLiteral("/health")).status, 200);
}

void TestDevServer::delays_data() {
    QTest::addColumn<bool>("standing");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("status");
    // A standing delay applies to the route until it is changed and leaves the answer to the real
    // handler; a scripted delay belongs to one answer. The status 418 is one the real handler is
    // not expected to give, so it proves the script answered.
    QTest::newRow("standing delay, real handler") << true << 600 << 200;
    QTest::newRow("scripted answer with a delay") << false << 500 << 418;
}

void TestDevServer::delays() {
    QFETCH(bool, standing);
    QFETCH(int, delayMs);
    QFETCH(int, status);
    if (standing) {
        QCOMPARE(control("POST", QStringLiteral("/_test/delay"),
                         Json{{"method", "GET"}, {"path", "/health"}, {"delayMs", delayMs}})
                     .status,
                 200);
    } else {
        QCOMPARE(control("POST", QStringLiteral("/_test/script"),
                         Json{{"method", "GET"},
                              {"path", "/health"},
                              {"responses", Json::array({Json{{"status", status},
                                                              {"body", {{"late", true}}},
                                                              {"delayMs", delayMs}}})}})
                     .status,
                 200);
    }
    // Started before the request. Only the lower bound is checked, since a busy machine can add to
    // the delay but must not shorten it.
    QElapsedTimer timer;
    timer.start();
    const Reply reply = send("GET", QStringLiteral("/health"));
    QVERIFY2(timer.elapsed() >= delayMs, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(reply.status, status);
    // Other routes are not held up.
    timer.restart();
    QCOMPARE(send("GET", QStringLiteral("/_test/requests")).status, 200);
    if (standing) {
        control("POST", QStringLiteral("/_test/delay"),
                Json{{"method", "GET"}, {"path", "/health"}, {"delayMs", 0}});
        QCOMPARE(send("GET", QStringLiteral("/health")).status, 200);
    }
}

void TestDevServer::clientGoneDuringDelay() {
    // 800 ms leave time to see both requests arrive and break both connections before their
    // answers are due.
    QCOMPARE(control("POST", QStringLiteral("/_test/delay"),
                     Json{{"method", "GET"}, {"path", "/health"}, {"delayMs", 800}})
                 .status,
             200);
    // One client aborts its request, another drops the connection right after sending.
    QNetworkReply* aborted = nam_.get(QNetworkRequest(server_->url(QStringLiteral("/health"))));
    // A bare socket gives the second way to leave: it sends a complete request and is then dropped
    // without reading the answer.
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, server_->port);
    QVERIFY(raw.waitForConnected(5000));
    raw.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(raw.waitForBytesWritten(5000));
    // Waits until the log shows both requests, because breaking off sooner could mean that one of
    // them never reached the server. The polling also runs the event loop, without which the first
    // request would not be sent.
    QTRY_COMPARE_WITH_TIMEOUT(send("GET", QStringLiteral("/_test/requests")).json().size(),
                              size_t(2), 5000);
    aborted->abort();
    aborted->deleteLater();
    raw.abort();

    // Let both late answers come due on connections that are gone.
    QTest::qWait(1200);
    // The wait of 1200 ms is longer than the 800 ms delay, so both answers have come due on dead
    // connections by now, and the server must have survived that.
    QCOMPARE(server_->process.state(), QProcess::Running);
    control("POST", QStringLiteral("/_test/delay"),
            Json{{"method", "GET"}, {"path", "/health"}, {"delayMs", 0}});
    const Reply next = send("GET", QStringLiteral("/health"));
    QCOMPARE(next.status, 200);
    QCOMPARE(next.json().value("ok", false), true);
}

// Two kinds of refusal: 400 for input that is malformed or out of range, 404 for a well-formed
// request that names a socket which is not open. This test opens none, so 77 cannot exist.
void TestDevServer::testControlRejectsBadInput_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("script without responses")
        << "/_test/script" << QByteArray(R"({"method":"GET","path":"/health"})") << 400;
    QTest::newRow("script with a status out of range")
        << "/_test/script"
        << QByteArray(R"({"method":"GET","path":"/health","responses":[{"status":99}]})") << 400;
    QTest::newRow("script with a text status")
        << "/_test/script"
        << QByteArray(R"({"method":"GET","path":"/health","responses":[{"status":"503"}]})") << 400;
    QTest::newRow("script with a path not starting with /")
        << "/_test/script" << QByteArray(R"({"method":"GET","path":"health","responses":[]})")
        << 400;
    QTest::newRow("script with a negative delay")
        << "/_test/script"
        << QByteArray(
               R"({"method":"GET","path":"/health","responses":[{"status":200,"delayMs":-1}]})")
        << 400;
    QTest::newRow("delay without delayMs")
        << "/_test/delay" << QByteArray(R"({"method":"GET","path":"/health"})") << 400;
    // delayMs must be a whole number; 1.5 is refused, not rounded.
    QTest::newRow("delay as a fraction")
        << "/_test/delay" << QByteArray(R"({"method":"GET","path":"/health","delayMs":1.5})")
        << 400;
    QTest::newRow("script with no body") << "/_test/script" << QByteArray() << 400;
    QTest::newRow("push without frame")
        << "/_test/push" << QByteArray(R"({"socket":"all"})") << 400;
    QTest::newRow("push to an unknown socket")
        << "/_test/push" << QByteArray(R"({"socket":77,"frame":"x"})") << 404;
    // A socket is named by a number or by the word all, so an id given as text is refused as
    // malformed.
    QTest::newRow("push to a socket named by text")
        << "/_test/push" << QByteArray(R"({"socket":"1","frame":"x"})") << 400;
    // Socket 1 is not open either, so a 400 here means the code is checked before the socket is
    // looked up. 1005 is reserved for reporting that no code came and must not be sent, whereas
    // closeSocket() may ask for 1006 to have the connection dropped.
    QTest::newRow("close with a code no close frame may carry")
        << "/_test/close-socket" << QByteArray(R"({"socket":1,"code":1005})") << 400;
    QTest::newRow("close with a code out of range")
        << "/_test/close-socket" << QByteArray(R"({"socket":1,"code":5000})") << 400;
    QTest::newRow("close an unknown socket")
        << "/_test/close-socket" << QByteArray(R"({"socket":77,"code":1000})") << 404;
}

void TestDevServer::testControlRejectsBadInput() {
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const Reply reply = send("POST", path, body);
    QCOMPARE(reply.status, status);
    Json answer = reply.json();
    QVERIFY2(answer.is_object() && answer.contains("error") && answer["error"].is_string(),
             reply.body.constData());
    // A refused script changes nothing.
    QCOMPARE(send("GET", QStringLiteral("/health")).status, 200);
}

void TestDevServer::webSocketPushAndSentFrames() {
    // The sockets are opened one after the other, and the list is expected in that order, so index
    // 0 is the viewer's.
    auto first = openSocket(QStringLiteral("/ws?role=viewer"));
    QVERIFY(first);
    auto second = openSocket(QStringLiteral("/ws"));
    QVERIFY(second);
    QStringList toFirst, toSecond;
    connect(first.get(), &QWebSocket::textMessageReceived, this,
            [&toFirst](const QString& text) { toFirst.append(text); });
    connect(second.get(), &QWebSocket::textMessageReceived, this,
            [&toSecond](const QString& text) { toSecond.append(text); });

    Json sockets = socketsNow();
    QCOMPARE(sockets.size(), size_t(2));
    QCOMPARE(text(sockets[0]["path"]), QStringLiteral("/ws"));
    QCOMPARE(text(sockets[0]["query"]), QStringLiteral("role=viewer"));
    QCOMPARE(text(sockets[1]["query"]), QStringLiteral(""));
    const qint64 firstId = sockets[0]["id"].get<qint64>();
    QVERIFY(firstId != sockets[1]["id"].get<qint64>());

    first->sendTextMessage(QStringLiteral("hello"));
    first->sendTextMessage(QStringLiteral(R"({"type":"ping","n":1})"));
    Json expected = Json::array({"hello", R"({"type":"ping","n":1})"});
    // Frames travel asynchronously, so the list is polled. They are recorded as text, in order;
    // the JSON message stays a string and is not parsed.
    QTRY_COMPARE_WITH_TIMEOUT(dump(socketsNow()[0]["frames"]), dump(expected), 5000);
    QCOMPARE(dump(socketsNow()[1]["frames"]), QByteArray("[]"));

    // A JSON frame goes out as its exact text: key order, 5.0 and Arabic kept.
    const Reply pushed = control(
        "POST", QStringLiteral("/_test/push"),
        Json{{"socket", firstId}, {"frame", {{"type", "welcome"}, {"n", 5.0}, {"ar", "مرحبا"}}}});
    QCOMPARE(pushed.status, 200);
    // sent is the number of sockets the frame went to: 1 for an id, 2 for "all" here.
    QCOMPARE(pushed.json().value("sent", 0), 1);
    QTRY_COMPARE_WITH_TIMEOUT(toFirst.size(), 1, 5000);
    QCOMPARE(toFirst[0], QStringLiteral(R"({"type":"welcome","n":5.0,"ar":"مرحبا"})"));

    // A text frame is sent as it is, to every socket with "all".
    const Reply all = control("POST", QStringLiteral("/_test/push"),
                              Json{{"socket", "all"}, {"frame", "plain {text"}});
    // This text is not valid JSON, which shows that a string frame is not parsed or quoted on its
    // way.
    QCOMPARE(all.json().value("sent", 0), 2);
    QTRY_COMPARE_WITH_TIMEOUT(toSecond.size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(toFirst.size(), 2, 5000);
    QCOMPARE(toFirst[1], QStringLiteral("plain {text"));
    QCOMPARE(toSecond[0], QStringLiteral("plain {text"));

    // A client that leaves drops out of the list.
    QSignalSpy gone(second.get(), &QWebSocket::disconnected);
    second->close();
    QTRY_COMPARE_WITH_TIMEOUT(gone.count(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(socketsNow().size(), size_t(1), 5000);
}

void TestDevServer::webSocketOtherPathRefused() {
    QWebSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    QSignalSpy connected(&socket, &QWebSocket::connected);
    QSignalSpy failed(&socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error));
    socket.open(server_->url(QStringLiteral("/other"), QStringLiteral("ws")));
    // Waiting for the failure first makes the next check meaningful: connected could otherwise
    // still be on its way.
    QTRY_VERIFY_WITH_TIMEOUT(failed.count() > 0, 10000);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(dump(socketsNow()), QByteArray("[]"));
    // The refused upgrade is in the log like any request.
    Json log = send("GET", QStringLiteral("/_test/requests")).json();
    QCOMPARE(log.size(), size_t(1));
    QCOMPARE(text(log[0]["path"]), QStringLiteral("/other"));
    QCOMPARE(text(log[0]["headers"]["upgrade"]).toLower(), QStringLiteral("websocket"));
}

// 1000 and 4403 travel in a close frame with their reason. 1006 cannot, as the protocol keeps it
// for connections that ended without one, so that row expects the connection to be cut instead.
void TestDevServer::closeSocket_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("normal") << 1000 << "bye";
    QTest::newRow("application code") << 4403 << "Forbidden.";
    QTest::newRow("abnormal, no close frame") << 1006 << "";
}

void TestDevServer::closeSocket() {
    QFETCH(int, code);
    QFETCH(QString, reason);
    auto socket = openSocket(QStringLiteral("/ws"));
    QVERIFY(socket);
    // A second client on the same path shows that only the socket named by id is closed.
    auto bystander = openSocket(QStringLiteral("/ws"));
    QVERIFY(bystander);
    Json sockets = socketsNow();
    QCOMPARE(sockets.size(), size_t(2));
    const qint64 id = sockets[0]["id"].get<qint64>();

    QSignalSpy disconnected(socket.get(), &QWebSocket::disconnected);
    QSignalSpy errors(socket.get(),
                      QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error));
    const Reply reply =
        control("POST", QStringLiteral("/_test/close-socket"),
                Json{{"socket", id}, {"code", code}, {"reason", reason.toStdString()}});
    QCOMPARE(reply.status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 10000);
    if (code == 1006) {
        // No close frame: the client sees the connection drop (Qt then leaves closeCode at
        // its default, so the drop itself is what tells 1006 apart).
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors[0][0].value<QAbstractSocket::SocketError>(),
                 QAbstractSocket::RemoteHostClosedError);
    } else {
        QCOMPARE(int(socket->closeCode()), code);
        QCOMPARE(socket->closeReason(), reason);
        QCOMPARE(errors.count(), 0);
    }

    Json left = socketsNow();
    QCOMPARE(left.size(), size_t(1));
    QVERIFY(left[0]["id"].get<qint64>() != id);
    QCOMPARE(bystander->state(), QAbstractSocket::ConnectedState);
}

void TestDevServer::portZeroPicksFreePorts() {
    ServerProcess other;
    QString error;
    QVERIFY2(other.start({QStringLiteral("--port"), QStringLiteral("0")}, &error),
             qPrintable(error));
    QVERIFY(other.port != server_->port);
    QCOMPARE(send("GET", other.url(QStringLiteral("/health"))).status, 200);
    QCOMPARE(send("GET", QStringLiteral("/health")).status, 200);
}

void TestDevServer::explicitPortAndPortInUse() {
    // A port that was free a moment ago.
    quint16 freePort = 0;
    {
        // Listening on port 0 and reading the result finds a free port. The block ends before the
        // server starts, which closes the probe and releases the port.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    ServerProcess fixed;
    QString error;
    QVERIFY2(fixed.start({QStringLiteral("--port"), QString::number(freePort)}, &error),
             qPrintable(error));
    QCOMPARE(fixed.port, freePort);
    QCOMPARE(fixed.firstLine, QStringLiteral("listening on 127.0.0.1:%1").arg(freePort));
    QCOMPARE(send("GET", fixed.url(QStringLiteral("/health"))).status, 200);

    // The first server is still listening, so this start has to fail and end by itself. It must
    // not print the listening line, because callers such as start() take that line as the sign
    // that the port is theirs.
    const Finished taken = runToEnd({QStringLiteral("--port"), QString::number(freePort)});
    QVERIFY(taken.exitCode != 0);
    QVERIFY(!taken.out.contains(QStringLiteral("listening")));
    QVERIFY2(taken.err.contains(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(freePort)),
             qPrintable(taken.err));
}

void TestDevServer::fixtureSeedsState() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("fixture.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The second account has neither name nor password, so both are optional, while the workspace
    // member has to name an account from the list.
    file.write(R"({
      "accounts": [{"id": "a1", "name": "عبير", "email": "a1@x.test", "password": "p"},
                   {"id": "a2", "email": "a2@x.test"}],
      "workspaces": [{"id": "w1", "name": "One", "members": [{"account": "a1", "role": "owner"}]}],
      "devices": [{"id": "d1", "workspace": "w1"}]
    })");
    // Writes out what QFile still buffers; the server is another process and reads the file from
    // disk.
    file.close();
    ServerProcess seeded;
    QString error;
    QVERIFY2(seeded.start({QStringLiteral("--fixture"), path}, &error), qPrintable(error));
    Json health = send("GET", seeded.url(QStringLiteral("/health"))).json();
    QCOMPARE(health.value("accounts", -1), 2);
    QCOMPARE(health.value("workspaces", -1), 1);
}

void TestDevServer::defaultFixtureIsTheSample() {
    QFile sample(qEnvironmentVariable("ZORV_SOURCE_DIR") +
                 QStringLiteral("/devserver/fixtures/default.json"));
    QVERIFY(sample.open(QIODevice::ReadOnly));
    const QByteArray bytes = sample.readAll();
    Json fixture = Json::parse(bytes.begin(), bytes.end());
    Json health = send("GET", QStringLiteral("/health")).json();
    // Guards the comparison below: with an empty list, a health answer that lacks the counter
    // would match through its default of 0.
    QVERIFY(!fixture["accounts"].empty());
    QCOMPARE(health.value("accounts", size_t(0)), fixture["accounts"].size());
    QCOMPARE(health.value("workspaces", size_t(0)), fixture["workspaces"].size());
}

// Messages about entries name the place by index, such as accounts[1] for the second one, so the
// rows also fix where a problem is reported. For duplicates that is the later entry, not the
// first.
void TestDevServer::badFixture_data() {
    QTest::addColumn<QByteArray>("content");  // empty: no such file
    QTest::addColumn<QString>("message");
    QTest::newRow("missing file") << QByteArray() << "cannot read fixture";
    QTest::newRow("not JSON") << QByteArray(R"({"accounts": [)") << "is not valid JSON";
    QTest::newRow("a list at the top") << QByteArray("[]") << "the fixture must be a JSON object";
    QTest::newRow("accounts not a list")
        << QByteArray(R"({"accounts": {}})") << "\"accounts\" must be a list";
    QTest::newRow("account not an object")
        << QByteArray(R"({"accounts": [5]})") << "accounts[0] must be an object";
    QTest::newRow("account without email") << QByteArray(R"({"accounts": [{"id": "a"}]})")
                                           << "accounts[0]: \"email\" must be a non-empty text";
    QTest::newRow("password not a text")
        << QByteArray(R"({"accounts": [{"id": "a", "email": "a@x", "password": 5}]})")
        << "accounts[0]: \"password\" must be a text";
    QTest::newRow("duplicate account id")
        << QByteArray(R"({"accounts": [{"id": "a", "email": "a@x"}, {"id": "a", "email": "b@x"}]})")
        << "accounts[1]: duplicate id \"a\"";
    // Addresses are compared without regard to case, so A@X collides with a@x though the ids
    // differ.
    QTest::newRow("duplicate email in another case")
        << QByteArray(R"({"accounts": [{"id": "a", "email": "a@x"}, {"id": "b", "email": "A@X"}]})")
        << "accounts[1]: duplicate email";
    QTest::newRow("workspace without name") << QByteArray(R"({"workspaces": [{"id": "w"}]})")
                                            << "workspaces[0]: \"name\" must be a non-empty text";
    QTest::newRow("member of an unknown account")
        << QByteArray(
               R"({"workspaces": [{"id": "w", "name": "W", "members": [{"account": "nobody"}]}]})")
        << "workspaces[0].members[0]: unknown account \"nobody\"";
}

void TestDevServer::badFixture() {
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("fixture.json"));
    // With empty content the file is never created, which is the missing-file row. Otherwise the
    // block ends the QFile, and so writes the data out, before the server starts.
    if (!content.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const Finished result = runToEnd({QStringLiteral("--fixture"), path});
    // Greater than 0 and not merely different from it: runToEnd() gives -1 for a crash or a hang,
    // and neither is an orderly refusal.
    QVERIFY2(result.exitCode > 0, qPrintable(result.err));
    QVERIFY(!result.out.contains(QStringLiteral("listening")));
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY2(result.err.contains(path), qPrintable(result.err));
}

void TestDevServer::badArguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("port not a number") << QStringList{"--port", "abc"} << "--port must be a number";
    // Ports end at 65535, so 70000 must be refused and not cut down to 16 bits, which would give
    // 4464.
    QTest::newRow("port too large") << QStringList{"--port", "70000"} << "--port must be a number";
    QTest::newRow("port without value") << QStringList{"--port"} << "--port needs a value";
    QTest::newRow("unknown flag") << QStringList{"--public"} << "unknown argument \"--public\"";
}

void TestDevServer::badArguments() {
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const Finished result = runToEnd(args);
    QCOMPARE(result.exitCode, 2);
    QVERIFY(!result.out.contains(QStringLiteral("listening")));
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
}

void TestDevServer::bindsLoopbackOnly() {
    // Only 127.0.0.1 itself: other loopback addresses, IPv6 and the machine's own addresses
    // must all be refused.
    QList<QHostAddress> others{QHostAddress(QStringLiteral("127.0.0.2")),
                               QHostAddress::LocalHostIPv6};
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        // IPv6 link-local addresses need a scope to be reachable, so a failed connection to one
        // would prove little.
        if (!address.isLoopback() && !address.isLinkLocal())
            others.append(address);
    }
    for (const QHostAddress& address : others) {
        QTcpSocket socket;
        socket.connectToHost(address, server_->port);
        const bool connected = socket.waitForConnected(3000);
        QVERIFY2(!connected, qPrintable(address.toString()));
    }
    // The counter-check: without it a server that listens nowhere would pass too.
    QTcpSocket loopback;
    loopback.connectToHost(QHostAddress::LocalHost, server_->port);
    QVERIFY(loopback.waitForConnected(3000));
}

// A newcomer signs up against a server started as scripts/run starts it: the code arrives as a
// "mail:" line on stderr (never on stdout, which starters read) and verifying it gives a token.
// Only e-mail codes of real accounts are printed, each on one line whatever the address holds.
void TestDevServer::printMailShowsCodes() {
    ServerProcess mailing;
    QString error;
    QVERIFY2(mailing.start({QStringLiteral("--print-mail")}, &error), qPrintable(error));
    auto post = [&](const QString& path, const Json& body) {
        return send("POST", mailing.url(path), dump(body));
    };
    // Reads "mail:" lines until one names `to`; the lines read are kept in `seen`.
    QStringList seen;
    // Polls stderr for up to 10 s and returns the first mail line for this address, or an empty
    // match. Captures are 1 the address, 2 the code, 3 the purpose. Output already read past the
    // match is discarded with pending, so ask for each mail before causing the next.
    auto mailTo = [&](const QString& to) -> QRegularExpressionMatch {
        // The address group is greedy, so it reaches to the last code= that fits. That matters for
        // an address that itself contains code=: the real code at the end is still the one
        // captured.
        static const QRegularExpression line(
            QStringLiteral("^mail: to=(.*) code=(\\d{6}) purpose=(email|reset)$"));
        QElapsedTimer waited;
        waited.start();
        QByteArray pending;
        while (waited.elapsed() < 10000) {
            // Its result is not used: the process reads stdout by default and would report only
            // that channel, while stderr is collected during the wait.
            mailing.process.waitForReadyRead(100);
            pending += mailing.process.readAllStandardError();
            qsizetype end;
            // Takes whole lines only; a line cut by the read stays in pending until the rest
            // comes.
            while ((end = pending.indexOf('\n')) >= 0) {
                const QString text = QString::fromUtf8(pending.left(end));
                pending.remove(0, end + 1);
                seen << text;
                const auto match = line.match(text);
                if (match.hasMatch() && match.captured(1) == to)
                    return match;
            }
        }
        return {};
    };

    const Reply registered =
        post(QStringLiteral("/api/auth/register"), Json{{"email", "newcomer@zorv.test"},
                                                        {"password", "newcomer-password"},
                                                        {"name", "New Comer"},
                                                        {"locale", "en"}});
    QCOMPARE(registered.status, 200);
    const auto mail = mailTo(QStringLiteral("newcomer@zorv.test"));
    QVERIFY2(mail.hasMatch(), qPrintable(seen.join(u'\n')));
    QCOMPARE(mail.captured(3), QStringLiteral("email"));
    // Verification is given three parts: the id and secret from the HTTP answer and the code from
    // the mail.
    const Json challenge = registered.json();
    const Reply verified = post(QStringLiteral("/api/auth/email/verify"),
                                Json{{"challengeId", challenge["challengeId"]},
                                     {"challengeSecret", challenge["challengeSecret"]},
                                     {"code", mail.captured(2).toStdString()}});
    QCOMPARE(verified.status, 200);
    QVERIFY(verified.json().value("token", std::string()).size() > 20);

    // A reset for an address nobody has sends nothing; one for a real account its code.
    QCOMPARE(post(QStringLiteral("/api/auth/password/forgot"),
                  Json{{"email", "nobody@zorv.test"}, {"locale", "en"}})
                 .status,
             200);
    // Both requests answer 200, so the status does not tell which addresses have accounts.
    QCOMPARE(post(QStringLiteral("/api/auth/password/forgot"),
                  Json{{"email", "owner@zorv.test"}, {"locale", "en"}})
                 .status,
             200);
    const auto reset = mailTo(QStringLiteral("owner@zorv.test"));
    QVERIFY2(reset.hasMatch(), qPrintable(seen.join(u'\n')));
    QCOMPARE(reset.captured(3), QStringLiteral("reset"));
    // The unknown address was asked about first, so a mail for it would have been read on the way
    // to the owner's.
    QVERIFY(!seen.join(u'\n').contains(QStringLiteral("nobody@")));

    // An address with a line break cannot forge a line of its own.
    QCOMPARE(post(QStringLiteral("/api/auth/register"),
                  Json{{"email", "a@b.test\nmail: to=x code=000000 purpose=email"},
                       {"password", "another-password"},
                       {"name", "Forger"},
                       {"locale", "en"}})
                 .status,
             200);
    // The line break comes out as ?, which keeps the whole address in one line.
    QVERIFY2(mailTo(QStringLiteral("a@b.test?mail: to=x code=000000 purpose=email")).hasMatch(),
             qPrintable(seen.join(u'\n')));
    // Compares whole lines, not parts: the forged text may occur inside a line but must not be
    // one.
    QVERIFY(!seen.contains(QStringLiteral("mail: to=x code=000000 purpose=email")));
    // Stdout still holds only the first line.
    QCOMPARE(mailing.process.readAllStandardOutput(), QByteArray());

    // Off by default: the server of every other test prints no mail.
    QCOMPARE(control("POST", QStringLiteral("/api/auth/register"),
                     Json{{"email", "quiet@zorv.test"},
                          {"password", "quiet-password"},
                          {"name", "Quiet"},
                          {"locale", "en"}})
                 .status,
             200);
    server_->process.waitForReadyRead(300);
    QVERIFY(!server_->process.readAllStandardError().contains("mail:"));
}

// From the guesser's side: six digits fall to trying unless a challenge closes after a few wrong
// codes. The fifth wrong code closes it, and the right code is refused after that.
void TestDevServer::wrongCodesCloseTheChallenge_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("verify");
    QTest::newRow("sign-up e-mail code") << "/api/auth/register"
                                         << "/api/auth/email/verify";
    QTest::newRow("password reset") << "/api/auth/password/forgot"
                                    << "/api/auth/password/reset";
}
void TestDevServer::wrongCodesCloseTheChallenge() {
    QFETCH(QString, start);
    QFETCH(QString, verify);
    const Reply started = control("POST", start,
                                  Json{{"email", "guess@zorv.test"},
                                       {"password", "guess-password"},
                                       {"name", "Guess"},
                                       {"locale", "en"}});
    QCOMPARE(started.status, 200);
    // A reset needs an account: the sign-up above made one.
    Json challenge = started.json();
    if (start.endsWith(u"forgot")) {
        QCOMPARE(control("POST", QStringLiteral("/api/auth/register"),
                         Json{{"email", "reset@zorv.test"},
                              {"password", "reset-password"},
                              {"name", "Reset"},
                              {"locale", "en"}})
                     .status,
                 200);
        challenge =
            control("POST", start, Json{{"email", "reset@zorv.test"}, {"locale", "en"}}).json();
    }
    // Test control lists the codes, and the challenge id picks ours. The check for an empty code
    // matters, since otherwise the last attempt could be refused for the wrong reason.
    std::string code;
    for (const Json& row : send("GET", QStringLiteral("/_test/auth/codes")).json())
        if (row["challengeId"] == challenge["challengeId"])
            code = row["code"].get<std::string>();
    QVERIFY(!code.empty());
    // Picks a guess that cannot be right: if the code happens to be 000000, 111111 is used.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    auto attempt = [&](const std::string& guess) {
        // One body for both verify routes: the reset takes the new password, the e-mail check
        // works without it.
        return control("POST", verify,
                       Json{{"challengeId", challenge["challengeId"]},
                            {"challengeSecret", challenge["challengeSecret"]},
                            {"code", guess},
                            {"password", "a-new-password"}});
    };
    // The fifth wrong code still answers invalid_code, like the four before it; the closing shows
    // only in the next attempt.
    for (int i = 1; i <= 5; ++i) {
        const Reply reply = attempt(wrong);
        QCOMPARE(reply.status, 400);
        QCOMPARE(text(reply.json()["code"]), QStringLiteral("invalid_code"));
    }
    const Reply late = attempt(code);
    QCOMPARE(late.status, 400);
    QCOMPARE(text(late.json()["code"]), QStringLiteral("challenge_unavailable"));
}

// Without test control the stand-in provider signs in only with the account's password: an
// address alone must not be enough.
void TestDevServer::providerPageNeedsThePassword() {
    ServerProcess plain;
    QString error;
    QVERIFY2(plain.start({}, &error), qPrintable(error));
    const Reply started = send("POST", plain.url(QStringLiteral("/api/auth/oauth/start")),
                               dump(Json{{"provider", "google"}, {"client", "desktop"}}));
    QCOMPARE(started.status, 200);
    const Json flow = started.json();
    const QString page = plain
                             .url(QStringLiteral("/api/auth/oauth/continue/") +
                                  QString::fromStdString(flow["pollId"].get<std::string>()))
                             .toString();
    QCOMPARE(send("GET", QUrl(page + QStringLiteral("?email=tech%40zorv.test"))).status, 401);
    QCOMPARE(
        send("GET", QUrl(page + QStringLiteral("?email=tech%40zorv.test&password=wrong"))).status,
        401);
    const Json pending =
        send("POST", plain.url(QStringLiteral("/api/auth/oauth/poll")),
             dump(Json{{"pollId", flow["pollId"]}, {"pollSecret", flow["pollSecret"]}}))
            .json();
    QVERIFY(pending.value("pending", false));
    // Without a loopback return the flow pairs by its code, typed on the page.
    QCOMPARE(
        send("GET", QUrl(page + QStringLiteral("?email=tech%40zorv.test&password=tech-password")))
            .status,
        400);
    // Password and pairing code together are accepted, and the next poll with the flow's secret
    // then yields the token.
    QCOMPARE(send("GET", QUrl(page + QStringLiteral("?email=tech%40zorv.test&password=tech-password&code=") +
                              QString::fromStdString(flow["pairingCode"].get<std::string>())))
                 .status,
             200);
    const Json done =
        send("POST", plain.url(QStringLiteral("/api/auth/oauth/poll")),
             dump(Json{{"pollId", flow["pollId"]}, {"pollSecret", flow["pollSecret"]}}))
            .json();
    QVERIFY(done.value("token", std::string()).size() > 20);
}

// From the guesser's side: 300 wrong support-code claims from one address answer 404 until the
// limit (10 in 60 s by default) and 429 from then on, with the server message the app maps; the
// buckets are apart, and test control resets them. Wrong passwords count per account too, so
// even the right password waits once an account has been tried too often.
void TestDevServer::guessingIsThrottled() {
    QList<int> statuses;
    Reply last;
    // The loop has to finish within the 60 s window, or more than ten claims would get through.
    for (int i = 0; i < 300; ++i) {
        last = control("POST", QStringLiteral("/api/support/claim"),
                       Json{{"code", "000000000"}, {"name", "Guesser"}});
        statuses << last.status;
    }
    // 300 requests give 10 answers of 404 and 290 of 429; the check of the first ten also fixes
    // their order.
    QCOMPARE(statuses.count(404), 10);
    QCOMPARE(statuses.mid(0, 10), QList<int>(10, 404));
    QCOMPARE(statuses.count(429), 290);
    QVERIFY2(text(last.json()["error"]).startsWith(u"Rate limit exceeded"), last.body.constData());
    QCOMPARE(text(last.json()["code"]), QStringLiteral("rate_limited"));
    // Built by hand because Reply keeps no header but Content-Type, and this check needs
    // Retry-After.
    QNetworkRequest probe(server_->url(QStringLiteral("/api/support/claim")));
    probe.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* raw = nam_.post(probe, dump(Json{{"code", "000000000"}}));
    // The spy can follow the post, as finished is emitted from the event loop, which next runs in
    // wait().
    QSignalSpy done(raw, &QNetworkReply::finished);
    QVERIFY(done.wait(10000));
    QVERIFY(raw->rawHeader("Retry-After").toInt() >= 1);
    raw->deleteLater();
    // Another bucket still answers for itself.
    QCOMPARE(control("POST", QStringLiteral("/api/sessions/join"),
                     Json{{"code", "000000000"}, {"passcode", "000000"}})
                 .status,
             404);
    QCOMPARE(send("DELETE", QStringLiteral("/_test/rate-limits")).status, 200);
    QCOMPARE(
        control("POST", QStringLiteral("/api/support/claim"), Json{{"code", "000000000"}}).status,
        404);

    // Passwords, with a smaller limit set through test control.
    QCOMPARE(control("POST", QStringLiteral("/_test/rate-limits"),
                     Json{{"tries", 3}, {"windowSeconds", 60}})
                 .status,
             200);
    // Returns only the status. The e-mail is the same in each call, so the tries count against one
    // account.
    auto login = [&](const char* password) {
        return control("POST", QStringLiteral("/api/auth/login"),
                       Json{{"email", "tech@zorv.test"}, {"password", password}, {"locale", "en"}})
            .status;
    };
    QCOMPARE(login("wrong-1"), 401);
    QCOMPARE(login("wrong-2"), 401);
    QCOMPARE(login("wrong-3"), 401);
    // Three tries are used up, so even the right password gets 429, and the answer does not tell a
    // hit from a miss.
    QCOMPARE(login("tech-password"), 429);
    QCOMPARE(send("DELETE", QStringLiteral("/_test/rate-limits")).status, 200);
    // After the reset the same password works, so the 429 came from the limit and not from the
    // password or the account.
    QCOMPARE(login("tech-password"), 200);
}

// Starts a QCoreApplication, which gives the network classes their event loop and needs no
// display.
QTEST_GUILESS_MAIN(TestDevServer)
#include "tst_devserver.moc"
