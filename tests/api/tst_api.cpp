// The server client over the real HTTP stack against the real development server: address
// rule, error mapping, step-up recovery, redirects, time limits, close and downloads.
#include <QCoroSignal>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

#include "app/api.h"
#include "app/clock.h"
#include "app/labels.h"
#include "tests/support/api_failure.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"

using zorv::Api;
using zorv::ApiException;
using zorv::test::awaitTask;
using zorv::test::DevServerProcess;
using zorv::test::failureOf;
using zorv::test::TaskProbe;
using Json = nlohmann::ordered_json;

// Lets a Json value be a test data column: errorMapping_data and rows_data store it in a row, and
// QFETCH reads it back through the meta-type system.
Q_DECLARE_METATYPE(Json)

// QCOMPARE cannot print JSON values; this compares them and prints both on failure.
#define JSON_COMPARE(actual, expected)                                \
    do {                                                              \
        const Json a_ = (actual);                                     \
        const Json e_ = (expected);                                   \
        QVERIFY2(a_ == e_, (a_.dump() + " != " + e_.dump()).c_str()); \
    } while (false)

namespace {

// The text expected when a successful answer carries no JSON object, when a failed one is empty,
// and when a redirect to another origin is refused. The tests compare it word for word.
constexpr char kUnexpected[] = "The server returned an unexpected response.";
// The text that goes with status 0, where no usable answer came: the time limits, and a failed
// download whose body is not JSON.
constexpr char kUnreachable[] =
    "Cannot reach your Zorv server. Check the address and connection, then try again.";

// Holds a step-up open until the test lets it go.
class Gate : public QObject {
    Q_OBJECT
public:
    // The signal is not remembered: an open() that comes before the step-up coroutine waits is
    // lost and leaves it suspended. The tests therefore check that the step-up has begun before
    // they call this.
    void open() { Q_EMIT opened(); }
Q_SIGNALS:
    void opened();
};

// Builds one scripted refusal that asks for a step-up. The code is the same for each, while the
// message differs, so a test can tell from the final error which answer a request ended with. A
// braced list of pairs that start with a string becomes a JSON object, so the body is an object
// with two keys.
Json stepUpAnswer(const std::string& message) {
    return Json{{"status", 403}, {"body", {{"error", message}, {"code", "step_up_required"}}}};
}

}  // namespace

// A bare HTTP server on loopback: it answers every request with `answer` as it stands and keeps
// the connection open, for answers no real server would give.
class RawServer {
public:
    // No port is given, so the system picks a free one. The socket lives in the test's own thread
    // and answers just while the test runs the event loop, for example in qWait or a QTRY macro.
    explicit RawServer(QByteArray answer) {
        _server.listen(QHostAddress::LocalHost);
        // The answer is copied into both handlers because they run long after the constructor's
        // parameter is gone. The inner handler has the client as its context and ends with it.
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this, answer] {
            QTcpSocket* client = _server.nextPendingConnection();
            QObject::connect(client, &QTcpSocket::readyRead, client, [client, answer] {
                // The request is read and dropped without being parsed, so method, path and
                // headers make no difference to the answer.
                client->readAll();
                client->write(answer);
            });
        });
    }
    // The constructor cannot report that listening failed, so a test checks this before it uses
    // base(), whose port would otherwise be 0.
    bool listening() const { return _server.isListening(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(_server.serverPort()); }

private:
    QTcpServer _server;
};

// QtTest calls initTestCase once, then init and cleanup around each test function and each of its
// data rows. One development server process thus serves the whole run, while scripts, request log
// and client start afresh. A test steers the server with script() or delay(), starts a request,
// and then checks both the outcome and what the server logged.
class TestApi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The token is fetched once and used again after each reset, so the tests rely on a reset
    // leaving it valid.
    void initTestCase() {
        _server = std::make_unique<DevServerProcess>();
        _token = _server->token("acc-owner");
    }
    // Tests count logged requests from zero, so the server is reset before the new client exists
    // and can send anything.
    void init() {
        _server->reset();
        _api = std::make_unique<Api>(_server->base());
        _api->token = _token;
    }
    // Ends the client here and not in the next init, so a request still in flight is cut off
    // before the server is reset.
    void cleanup() { _api.reset(); }

    // PORT stands in for the server's port, which is known at run time; addressRule puts it in.
    // The refused rows need no real port because nothing is sent to them.
    void addressRule_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("plain http to another host") << "http://example.com" << false;
        QTest::newRow("plain http to a private address") << "http://10.0.0.1:8080" << false;
        // This host begins with "localhost" but is another machine's name, so a rule that compared
        // just the beginning would let it through.
        QTest::newRow("loopback look-alike host") << "http://localhost.example.com" << false;
        QTest::newRow("other scheme") << "ftp://127.0.0.1" << false;
        QTest::newRow("no scheme") << "127.0.0.1:8080" << false;
        // The scheme alone does not satisfy the rule: an https address without a host is refused
        // with the same message.
        QTest::newRow("https without host") << "https://" << false;
        QTest::newRow("localhost, any port") << "http://localhost:PORT" << true;
        QTest::newRow("127.0.0.1") << "http://127.0.0.1:PORT" << true;
    }
    void addressRule() {
        QFETCH(QString, base);
        QFETCH(bool, accepted);
        base.replace(QStringLiteral("PORT"), QString::number(_server->port()));
        Api api(base.toStdString());
        api.token = _token;
        // The probe starts the task, which runs at once up to its first wait. A request refused by
        // the address rule has no wait, so it is already done on the next line.
        TaskProbe<Json> probe(api.request("GET", "/api/me"));
        if (!accepted) {
            // Refused before anything is sent: the task ends without the event loop running.
            QVERIFY(probe.done());
            auto failure = failureOf(probe);
            QVERIFY(failure);
            QCOMPARE(failure->status, 400);
            QCOMPARE(failure->message, "Use HTTPS to connect securely to your Zorv server.");
            QCOMPARE(failure->code, std::nullopt);
            // The socket address carries the token too, and follows the same rule.
            QVERIFY_THROWS_EXCEPTION(ApiException, api.socketUri());
            return;
        }
        // The limit is a ceiling and not a fixed wait: the macro runs the event loop, which the
        // reply needs, and goes on as soon as the task is done.
        QTRY_VERIFY_WITH_TIMEOUT(probe.done(), 10000);
        QVERIFY2(!probe.failed(), probe.errorText().c_str());
        JSON_COMPARE(probe.value()["user"]["id"], "acc-owner");
    }

    // The rules behind the rows: a success status without a JSON object becomes 502, while an
    // error status keeps its number. The message is the body's error text, or a general sentence
    // if the object has none. For example, 409 with just a code gives 409, "Unable to complete the
    // request." and "device_busy". An empty code column means that no code is expected.
    void errorMapping_data() {
        QTest::addColumn<Json>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        QTest::newRow("200 empty") << Json{{"status", 200}} << 502 << kUnexpected << "";
        QTest::newRow("204") << Json{{"status", 204}} << 502 << kUnexpected << "";
        QTest::newRow("200 list") << Json{{"status", 200}, {"body", {1, 2}}} << 502 << kUnexpected
                                  << "";
        QTest::newRow("200 text") << Json{{"status", 200}, {"body", "fine"}} << 502 << kUnexpected
                                  << "";
        QTest::newRow("500 empty keeps its status")
            << Json{{"status", 500}} << 500 << kUnexpected << "";
        QTest::newRow("403 with error")
            << Json{{"status", 403},
                    {"body", {{"error", "Sign in again before changing security settings."}}}}
            << 403 << "Sign in again before changing security settings."
            << "";
        QTest::newRow("409 with only a code")
            << Json{{"status", 409}, {"body", {{"code", "device_busy"}}}} << 409
            << "Unable to complete the request."
            << "device_busy";
        // A 401 goes through the same mapping as the other refusals: status and text arrive
        // unchanged.
        QTest::newRow("401 is no special case")
            << Json{{"status", 401}, {"body", {{"error", "Sign in again."}}}} << 401
            << "Sign in again."
            << "";
    }
    void errorMapping() {
        QFETCH(Json, answer);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QString, code);
        // script() takes a list of answers that are used up in turn; one request is made here, so
        // the list holds one.
        _server->script("GET", "/api/devices", Json::array({answer}));
        auto failure = failureOf(_api->request("GET", "/api/devices"));
        QVERIFY(failure);
        QCOMPARE(failure->status, status);
        QCOMPARE(QString::fromStdString(failure->message), message);
        // This treats a missing code and an empty one alike; addressRule is where a missing code
        // is checked as such.
        QCOMPARE(QString::fromStdString(failure->code.value_or("")), code);
        QCOMPARE(QString::fromUtf8(failure->what()), message);  // the text form is the message
    }

    // Extra headers come first, then the token and the workspace header; a body is JSON.
    void headersAndBody() {
        // Starts from an explicit empty object. The keys are then added in the order in which they
        // must appear in the sent text.
        Json body = Json::object();
        // The string and the number both contain 5.0, so the check on the sent text covers both.
        // The expected text is {"name":"Desk 5.0","ratio":5.0}; a writer that shortened whole
        // numbers would send 5 for the ratio and fail.
        body["name"] = "Desk 5.0";
        body["ratio"] = 5.0;
        _server->script("PATCH", "/api/onboarding",
                        Json::array({{{"status", 200}, {"body", Json::object()}}}));
        awaitTask(_api->requestInWorkspace("ws-lab", "PATCH", "/api/onboarding", body,
                                           {{"X-Request-Tag", "one"}}));
        Json log = _server->requestsTo("/api/onboarding");
        QCOMPARE(log.size(), 1u);
        // Json is the ordered kind, so going through the items gives the headers in the order of
        // the log. With a sorting JSON type the order checks below would prove nothing.
        Json headers = log[0]["headers"];
        JSON_COMPARE(headers["x-request-tag"], "one");
        JSON_COMPARE(headers["authorization"], "Bearer " + _token);
        JSON_COMPARE(headers["x-zorv-workspace"], "ws-lab");
        JSON_COMPARE(headers["content-type"], "application/json");
        std::vector<std::string> order;
        for (const auto& [name, value] : headers.items())
            order.push_back(name);
        // Gives a header's position, or the size of the list if it is missing. A missing name
        // would thus count as last, which is why the values are compared first.
        auto at = [&](const char* name) {
            return std::find(order.begin(), order.end(), name) - order.begin();
        };
        QVERIFY(at("x-request-tag") < at("authorization"));
        QVERIFY(at("authorization") < at("x-zorv-workspace"));
        JSON_COMPARE(log[0]["body"], body.dump());  // 5.0 stays 5.0, keys keep their order

        // Without a token neither header goes out, not even the workspace header.
        _api->token.reset();
        // Set on purpose without a token: the workspace header has to stay away even though there
        // is a value for it.
        _api->workspaceHeader = "ws-lab";
        _server->clearRequests();
        // The outcome does not matter here. Waiting for it makes sure that the request has reached
        // the log.
        failureOf(_api->request("GET", "/api/me"));
        Json anonymous = _server->requestsTo("/api/me");
        QCOMPARE(anonymous.size(), 1u);
        QVERIFY(!anonymous[0]["headers"].contains("authorization"));
        QVERIFY(!anonymous[0]["headers"].contains("x-zorv-workspace"));
    }

    // Three requests that fail together make one step-up; confirmed, each is repeated once.
    void stepUpConfirmedRepeatsEachOnce() {
        int asked = 0;
        // The closure refers to this variable, so the coroutine reads it when the gate opens and
        // not when the step-up starts.
        bool answer = true;
        Gate release;
        // The suspended body reaches asked, release and answer through the closure and its
        // references. The closure and these locals must therefore live until the coroutine has
        // returned.
        _api->stepUp = [&]() -> QCoro::Task<bool> {
            ++asked;
            co_await qCoro(&release, &Gate::opened);
            co_return answer;
        };
        // Three refusals for the three first runs. Once they are used up the server gives its
        // usual answer, so each repeat succeeds.
        _server->script("GET", "/api/devices",
                        Json::array({stepUpAnswer("a"), stepUpAnswer("b"), stepUpAnswer("c")}));
        TaskProbe<Json> one(_api->request("GET", "/api/devices"));
        TaskProbe<Json> two(_api->request("GET", "/api/devices"));
        TaskProbe<Json> three(_api->request("GET", "/api/devices"));
        // All three must have been sent before the gate opens. A failure that arrived after the
        // confirmation would ask again, and asked would become 2.
        QTRY_COMPARE_WITH_TIMEOUT(_server->requestsTo("/api/devices").size(), 3u, 10000);
        QTest::qWait(300);  // let the three failures reach the client
        QCOMPARE(asked, 1);
        // The one confirmation is still waiting at the gate, and the client has to say so until it
        // ends.
        QVERIFY(_api->stepUpPending());
        release.open();
        QTRY_VERIFY_WITH_TIMEOUT(one.done() && two.done() && three.done(), 10000);
        QCOMPARE(asked, 1);
        QVERIFY(!one.failed() && !two.failed() && !three.failed());
        QVERIFY(one.value().contains("devices"));
        // Three first runs and three repeats make six requests; a larger number would mean that
        // one was repeated twice.
        QCOMPARE(_server->requestsTo("/api/devices").size(), 6u);
        QVERIFY(!_api->stepUpPending());

        // A fourth one after the dialog closed opens a new one; failing again after the
        // confirmation, it gets no third run.
        _server->script("GET", "/api/devices", Json::array({stepUpAnswer("d"), stepUpAnswer("e")}));
        TaskProbe<Json> four(_api->request("GET", "/api/devices"));
        // asked rises directly before the coroutine waits at the gate, so once it is 2 the signal
        // has a listener and open() is not lost.
        QTRY_VERIFY_WITH_TIMEOUT(asked == 2, 10000);
        release.open();
        QTRY_VERIFY_WITH_TIMEOUT(four.done(), 10000);
        auto failure = failureOf(four);
        QVERIFY(failure);
        // The first run gets "d" and starts the step-up, the repeat gets "e". The second failure
        // is handed to the caller as it is, though it asks for a step-up too.
        QCOMPARE(failure->message, "e");
        QCOMPARE(asked, 2);
    }

    // Refused, each request fails with its own error.
    void stepUpRefusedFailsEachWithItsOwnError() {
        int asked = 0;
        Gate release;
        _api->stepUp = [&]() -> QCoro::Task<bool> {
            ++asked;
            co_await qCoro(&release, &Gate::opened);
            co_return false;
        };
        // Each request has its own path, so each refusal belongs to a known request. On one shared
        // path the order of arrival would decide who gets which text.
        _server->script("GET", "/api/devices", Json::array({stepUpAnswer("first")}));
        _server->script("GET", "/api/sessions", Json::array({stepUpAnswer("second")}));
        _server->script("GET", "/api/audit", Json::array({stepUpAnswer("third")}));
        TaskProbe<Json> one(_api->request("GET", "/api/devices"));
        TaskProbe<Json> two(_api->request("GET", "/api/sessions"));
        TaskProbe<Json> three(_api->request("GET", "/api/audit"));
        QTRY_COMPARE_WITH_TIMEOUT(_server->requests().size(), 3u, 10000);
        // The log shows that the requests arrived, not that their answers came back. The pause
        // lets all three failures join the same step-up before it is refused.
        QTest::qWait(300);
        release.open();
        QTRY_VERIFY_WITH_TIMEOUT(one.done() && two.done() && three.done(), 10000);
        QCOMPARE(asked, 1);
        // Each caller gets the server's own refusal for its request, message and code included,
        // and not an error about the declined step-up.
        QCOMPARE(failureOf(one)->message, "first");
        QCOMPARE(failureOf(two)->message, "second");
        QCOMPARE(failureOf(three)->message, "third");
        QCOMPARE(failureOf(three)->code, "step_up_required");
        QCOMPARE(_server->requests().size(), 3u);  // nothing repeated
    }

    // Both calls receive an answer that would start a step-up on an ordinary request. The handler
    // agrees at once, so if it were asked, asked would show it.
    void stepUpNeverForAgentAndPlatformCalls() {
        int asked = 0;
        _api->stepUp = [&]() -> QCoro::Task<bool> {
            ++asked;
            co_return true;
        };
        _server->script("GET", "/api/agent/v1/me", Json::array({stepUpAnswer("agent")}));
        _server->script("GET", "/api/platform-admin/tenants", Json::array({stepUpAnswer("admin")}));
        // The token to check is passed in and is sent in place of the client's own, as the logged
        // authorization header below confirms.
        QCOMPARE(failureOf(_api->checkAgentToken("agent-token"))->message, "agent");
        // The caller gives just the last part of the path; the client puts /api/platform-admin in
        // front, which is the path scripted above.
        QCOMPARE(failureOf(_api->platformAdministration("GET", "/tenants"))->message, "admin");
        QCOMPARE(asked, 0);
        Json agent = _server->requestsTo("/api/agent/v1/me");
        JSON_COMPARE(agent[0]["headers"]["authorization"], "Bearer agent-token");
    }

    void sameOriginRedirectIsFollowed() {
        // The whole address is percent-encoded so that its colon and slashes stay inside the value
        // of the query parameter.
        const QString to = QStringLiteral("%1/api/me").arg(QString::fromStdString(_server->base()));
        const Json me = awaitTask(_api->request(
            "GET", "/_test/redirect?to=" + QUrl::toPercentEncoding(to).toStdString()));
        JSON_COMPARE(me["user"]["id"], "acc-owner");
        // The log entry is the request made after the redirect. It still carries the token because
        // the origin did not change.
        JSON_COMPARE(_server->requestsTo("/api/me")[0]["headers"]["authorization"],
                     "Bearer " + _token);
    }

    // The token never reaches another origin: the redirect is refused, as is the answer.
    void crossOriginRedirectNeverCarriesTheToken() {
        // A second process on a port of its own is another origin, even though it runs the same
        // server.
        DevServerProcess other;
        const QString to = QStringLiteral("%1/api/me").arg(QString::fromStdString(other.base()));
        // Both redirect codes are tried because they differ in how a client may repeat the
        // request: 307 demands the same method, 302 does not.
        for (const char* status : {"302", "307"}) {
            auto failure = failureOf(
                _api->request("GET", "/_test/redirect?status=" + std::string(status) +
                                         "&to=" + QUrl::toPercentEncoding(to).toStdString()));
            QVERIFY(failure);
            QCOMPARE(failure->status, 502);
            QCOMPARE(failure->message, kUnexpected);
        }
        // Downloads have to refuse the redirect too; they hand over a file instead of a JSON
        // answer.
        auto failure = failureOf(_api->download(
            "/_test/redirect?to=" + QUrl::toPercentEncoding(to).toStdString(), "x.bin"));
        QVERIFY(failure);
        // A request sent by mistake could arrive after the failure was reported. The pause gives
        // it time to show up in the other server's log, which must stay empty.
        QTest::qWait(200);
        QCOMPARE(other.requests().size(), 0u);
    }

    void timeoutAbortsAfter15Seconds() {
        // The clock is declared before the override so that it is destroyed after it. While both
        // live, the client's time limit follows advance() and the server's delay stays real.
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        _server->delay("GET", "/api/devices", 60000);
        TaskProbe<Json> probe(_api->request("GET", "/api/devices"));
        // The request must be under way before time is moved, or the advance would not count
        // towards its limit. This wait runs in real time and leaves the virtual clock alone.
        QTRY_COMPARE_WITH_TIMEOUT(_server->requestsTo("/api/devices").size(), 1u, 10000);
        clock.advance(14999);
        // Handles events that are already queued, so an abort that came too early would be seen by
        // the next check.
        zorv::test::drainEvents();
        QVERIFY(!probe.done());
        // 14999 + 1 reaches exactly 15000 ms, which pins the limit to the millisecond.
        clock.advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(probe.done(), 5000);
        auto failure = failureOf(probe);
        QVERIFY(failure);
        QCOMPARE(failure->status, 0);
        QCOMPARE(failure->message, kUnreachable);
        _server->delay("GET", "/api/devices", 0);
    }

    void closeAbortsInFlightAndRefusesLater() {
        // The delay is longer than the 1000 ms allowed below, so a request that ends in that time
        // was ended by close() and not by the server's answer.
        _server->delay("GET", "/api/devices", 3000);
        TaskProbe<Json> probe(_api->request("GET", "/api/devices"));
        QTRY_COMPARE_WITH_TIMEOUT(_server->requestsTo("/api/devices").size(), 1u, 10000);
        _api->close();
        QTRY_VERIFY_WITH_TIMEOUT(probe.done(), 1000);
        QCOMPARE(failureOf(probe)->status, 0);
        // After close() a new request fails at once, without the event loop running.
        TaskProbe<Json> later(_api->request("GET", "/api/me"));
        QVERIFY(later.done());
        QCOMPARE(failureOf(later)->status, 0);
        // An Api that dies with a request in flight resumes its caller with a failure.
        auto api = std::make_unique<Api>(_server->base());
        TaskProbe<Json> orphan(api->request("GET", "/api/devices"));
        // Gives the request time to leave, so the client is destroyed during the wait for the
        // answer and not before sending.
        QTest::qWait(100);
        api.reset();
        QTRY_VERIFY_WITH_TIMEOUT(orphan.done(), 1000);
        QCOMPARE(failureOf(orphan)->status, 0);
        _server->delay("GET", "/api/devices", 0);
    }

    // The rows fix how a name from the server becomes a file name. A quoted name counts, an
    // unquoted one does not. A name with a slash or backslash is dropped as a whole for the
    // fallback, a colon becomes an underscore, and dots at both ends are removed, so "..hidden."
    // gives "hidden".
    void downloadName_data() {
        QTest::addColumn<QString>("disposition");
        QTest::addColumn<QString>("name");
        QTest::newRow("quoted name") << "attachment; filename=\"audit-2026.csv\""
                                     << "audit-2026.csv";
        QTest::newRow("no header") << ""
                                   << "fallback.csv";
        QTest::newRow("unquoted") << "attachment; filename=audit.csv"
                                  << "fallback.csv";
        QTest::newRow("path separator") << "attachment; filename=\"../../x.csv\""
                                        << "fallback.csv";
        QTest::newRow("backslash") << "attachment; filename=\"a\\\\b.csv\""
                                   << "fallback.csv";
        // On Windows a letter and a colon name a drive, so the colon must not reach the file
        // system.
        QTest::newRow("drive colon") << "attachment; filename=\"C:evil.exe\""
                                     << "C_evil.exe";
        // Windows reserves NUL as a device even with an extension, so the name cannot be repaired
        // and the fallback is used.
        QTest::newRow("device name") << "attachment; filename=\"NUL.txt\""
                                     << "fallback.csv";
        QTest::newRow("leading dots") << "attachment; filename=\"..hidden.\""
                                      << "hidden";
    }
    void downloadName() {
        QFETCH(QString, disposition);
        QFETCH(QString, name);
        std::string path = "/_test/download?content=abc";
        if (!disposition.isEmpty())
            path += "&disposition=" + QUrl::toPercentEncoding(disposition).toStdString();
        const zorv::ApiFile file = awaitTask(_api->download(path, "fallback.csv"));
        QCOMPARE(QString::fromStdString(file.name), name);
        // The server's answer is itself JSON, and the bytes have to arrive unparsed and unchanged.
        QCOMPARE(file.bytes, QByteArray(R"({"content":"abc"})"));
    }

    // The three scripted answers are used in order, so the downloads must be awaited one after
    // another. An object gives its own message and code. A list is JSON without an error text, so
    // the status stays and the general sentence is used.
    void downloadFailures() {
        _server->script(
            "GET", "/api/audit/export",
            Json::array({{{"status", 404}, {"body", {{"error", "Gone."}, {"code", "gone"}}}},
                         {{"status", 500}, {"body", {1}}},
                         {{"status", 500}}}));
        auto gone = failureOf(_api->download("/api/audit/export", "a.csv"));
        QCOMPARE(gone->status, 404);
        QCOMPARE(gone->message, "Gone.");
        QCOMPARE(gone->code, "gone");
        auto list = failureOf(_api->download("/api/audit/export", "a.csv"));
        QCOMPARE(list->status, 500);
        QCOMPARE(list->message, "Unable to complete the request.");
        // Here downloads differ from JSON requests: an empty 500 becomes status 0 and the
        // unreachable text, while a JSON request keeps the 500.
        auto notJson = failureOf(_api->download("/api/audit/export", "a.csv"));
        QCOMPARE(notJson->status, 0);
        QCOMPARE(notJson->message, kUnreachable);

        // No answer within 120 s (virtual) gives up.
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        _server->delay("GET", "/api/audit/export", 60000);
        TaskProbe<zorv::ApiFile> slow(_api->download("/api/audit/export", "a.csv"));
        // The three downloads above are in the log as well, so this one is the fourth.
        QTRY_COMPARE_WITH_TIMEOUT(_server->requestsTo("/api/audit/export").size(), 4u, 10000);
        clock.advance(119000);
        zorv::test::drainEvents();
        QVERIFY(!slow.done());
        // 119000 + 1000 gives 120000 ms, the limit for an answer to begin.
        clock.advance(1000);
        QTRY_VERIFY_WITH_TIMEOUT(slow.done(), 5000);
        QCOMPARE(failureOf(slow)->status, 0);
        _server->delay("GET", "/api/audit/export", 0);
    }

    // A body that stops coming, or one larger than memory should hold, ends the download.
    void downloadBodyLimits_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status");
        // 100 bytes are announced and 3 are sent. The download has begun but cannot finish, so
        // just the idle limit can end it.
        QTest::newRow("stalls after the headers")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc") << 0;
        // The announced length alone must lead to the refusal, since no more than 3 bytes of the
        // body arrive.
        QTest::newRow("announces more than the limit")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\nabc") << 502;
    }
    void downloadBodyLimits() {
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        // A bare server that answers the head and then keeps the connection open, silent.
        RawServer raw(head);
        QVERIFY(raw.listening());
        Api api(raw.base());
        TaskProbe<zorv::ApiFile> probe(api.download("/file", "f.bin"));
        // Real time passes so that the headers and the first bytes arrive, while the virtual clock
        // stands still. The idle time counted below therefore starts after them.
        QTest::qWait(300);
        // Just the stalled download needs virtual time to end. The oversized one has to fail
        // without any, so the clock is left alone for it.
        if (status == 0) {
            QVERIFY(!probe.done());
            clock.advance(Api::kDownloadIdleTimeoutMs - 1);
            zorv::test::drainEvents();
            QVERIFY(!probe.done());
            clock.advance(1);
        }
        QTRY_VERIFY_WITH_TIMEOUT(probe.done(), 5000);
        auto failure = failureOf(probe);
        QVERIFY(failure);
        QCOMPARE(failure->status, status);
    }

    // From a hostile server's side: a JSON answer past 16 MiB is refused with a clear error,
    // whether it announces its length or streams without one, and the app never holds much more
    // of it than the limit.
    void answerSizeLimit_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<qint64>("bodyBytes");
        // 1 GiB is announced but 1024 bytes of filler follow, so the header has to be enough for
        // the refusal.
        QTest::newRow("announces more than the limit")
            << QByteArray(
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                   "Content-Length: 1073741824\r\n\r\n")
            << qint64(1024);
        // No length is announced and the server does not close, so the client can notice the size
        // just by counting what it receives. The filler goes 4 MiB past the limit.
        QTest::newRow("streams past the limit")
            << QByteArray(
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                   "Connection: close\r\n\r\n")
            << qint64(Api::kMaxAnswerBytes + 4 * 1024 * 1024);
    }
    void answerSizeLimit() {
        QFETCH(QByteArray, head);
        QFETCH(qint64, bodyBytes);
        // An opening bracket followed by spaces is an unfinished but so far valid JSON list. A
        // parser has nothing to object to, so the size has to be the reason for the refusal.
        RawServer raw(head + '[' + QByteArray(bodyBytes, ' '));
        QVERIFY(raw.listening());
        Api api(raw.base());
        TaskProbe<Json> probe(api.request("GET", "/api/devices"));
        QTRY_VERIFY_WITH_TIMEOUT(probe.done(), 10000);
        auto failure = failureOf(probe);
        QVERIFY(failure);
        QCOMPARE(failure->status, 502);
        QCOMPARE(failure->message, std::string("The server's answer is too large."));
        // The second argument picks the language: true gives the Arabic text, false the English
        // one.
        QCOMPARE(zorv::errorText(failure->message, true),
                 QString::fromUtf8("رد الخادم أكبر من الحد المسموح به."));
    }

    // Guessing support codes: once the server throttles, the app shows its own words for it.
    void throttledGuessesShowTheRateLimitText() {
        // Each round overwrites the last failure, so the checks look at the eleventh guess. The
        // throttle may set in earlier but no later than that.
        std::optional<zorv::ApiException> failure;
        for (int i = 0; i < 11; ++i)
            failure =
                failureOf(_api->request("POST", "/api/support/claim", Json{{"code", "000000000"}}));
        QVERIFY(failure);
        QCOMPARE(failure->status, 429);
        // Unlike the size error above, this passes the whole exception, so the shown text can
        // follow from the status 429.
        QCOMPARE(zorv::errorText(*failure, false),
                 QStringLiteral("Too many tries. Wait a moment, then try again."));
        QCOMPARE(zorv::errorText(*failure, true),
                 QString::fromUtf8("محاولات كثيرة جدًا. انتظر قليلًا، ثم حاول مرة أخرى."));
    }

    // The answer's text follows its charset; JSON without one is UTF-8, anything else Latin-1.
    void answerCharset_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("error");
        QTest::addColumn<QString>("message");
        // The bytes c3 a9 are one letter in UTF-8 but two characters in Latin-1. The same input
        // thus gives "café" here and "cafÃ©" in the last row, while the single byte e9 is the
        // Latin-1 form of that letter.
        QTest::newRow("json without charset is UTF-8")
            << QByteArray("application/json") << QByteArray("caf\xc3\xa9") << u"café"_qs;
        QTest::newRow("declared Latin-1") << QByteArray("application/json; charset=iso-8859-1")
                                          << QByteArray("caf\xe9") << u"café"_qs;
        QTest::newRow("other type without charset is Latin-1")
            << QByteArray("text/plain") << QByteArray("caf\xc3\xa9") << u"cafÃ©"_qs;
    }
    void answerCharset() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, error);
        QFETCH(QString, message);
        // The body is put together from raw bytes because a JSON writer would choose the encoding
        // itself and not leave it to the row.
        const QByteArray body = "{\"error\":\"" + error + "\"}";
        const QByteArray answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: " + contentType +
                                  "\r\nContent-Length: " + QByteArray::number(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        // A server of its own, because this one closes the connection after its answer and
        // RawServer keeps it open.
        QTcpServer raw;
        QVERIFY(raw.listen(QHostAddress::LocalHost));
        connect(&raw, &QTcpServer::newConnection, this, [&] {
            QTcpSocket* client = raw.nextPendingConnection();
            connect(client, &QTcpSocket::readyRead, client, [client, answer] {
                client->readAll();
                client->write(answer);
                // Qt sends what is still waiting to be written before it closes, so the answer is
                // not cut short.
                client->disconnectFromHost();
            });
        });
        Api api("http://127.0.0.1:" + std::to_string(raw.serverPort()));
        auto failure = failureOf(api.request("GET", "/api/me"));
        QVERIFY(failure);
        QCOMPARE(failure->status, 400);
        QCOMPARE(QString::fromStdString(failure->message), message);
    }

    void socketUri_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("uri");
        QTest::newRow("https with a path") << "https://zorv.example:8443/tenant/a"
                                           << "wss://zorv.example:8443/ws";
        QTest::newRow("https") << "https://zorv.example"
                               << "wss://zorv.example/ws";
        QTest::newRow("loopback http") << "http://localhost:4000"
                                       << "ws://localhost:4000/ws";
    }
    void socketUri() {
        QFETCH(QString, base);
        QFETCH(QString, uri);
        QCOMPARE(QString::fromStdString(Api(base.toStdString()).socketUri()), uri);
    }

    // A base address with a path keeps it in front of every request path.
    void basePathPrefixesRequests() {
        _server->script("GET", "/tenant/api/me",
                        Json::array({{{"status", 200}, {"body", {{"ok", true}}}}}));
        Api api(_server->base() + "/tenant/");
        // The closing slash is removed when the address is taken over, so adding "/api/me" gives
        // /tenant/api/me with single slashes, which is the scripted path.
        QCOMPARE(api.baseAddress, _server->base() + "/tenant");
        JSON_COMPARE(awaitTask(api.request("GET", "/api/me"))["ok"], true);
    }

    // rows() picks the objects out of the list under a key. In [{"id":"a"}, 5, "x", {"id":"b"}]
    // the number and the text are skipped, which leaves 2. A missing key, or an answer that is no
    // object, counts as an empty list.
    void rows_data() {
        QTest::addColumn<Json>("answer");
        QTest::addColumn<int>("count");
        QTest::newRow("missing key") << Json{{"other", 1}} << 0;
        QTest::newRow("objects and numbers")
            << Json{{"devices", {{{"id", "a"}}, 5, "x", {{"id", "b"}}}}} << 2;
        QTest::newRow("not an object") << Json::array() << 0;
    }
    void rows() {
        QFETCH(Json, answer);
        QFETCH(int, count);
        QCOMPARE(static_cast<int>(Api::rows(answer, "devices").size()), count);
    }
    // A key that is missing gives no rows, but one that holds something other than a list is an
    // error and throws.
    void rowsOfAnotherKindIsATypeFailure() {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, Api::rows(Json{{"devices", 5}}, "devices"));
    }

    void pathSegmentsAreEncoded() {
        // The slash, question mark, hash and space would change the meaning of the address, so
        // they are encoded. Dots inside a longer segment have no special meaning and stay.
        QCOMPARE(Api::pathSegment("a/../b?c#d e"), "a%2F..%2Fb%3Fc%23d%20e");
        // A whole segment of dots would still climb once the server resolves the path.
        QCOMPARE(Api::pathSegment(".."), "%2E%2E");
        QCOMPARE(Api::pathSegment("."), "%2E");
        // Three dots are an ordinary name, so just the segments "." and ".." get the special
        // treatment.
        QCOMPARE(Api::pathSegment("..."), "...");
        // The path is scripted in its encoded form. The request matches it only if the slash is
        // still encoded on arrival and the path has not been resolved to /api/admin.
        _server->script("PATCH", "/api/devices/..%2Fadmin",
                        Json::array({{{"status", 200}, {"body", Json::object()}}}));
        awaitTask(
            _api->request("PATCH", "/api/devices/" + Api::pathSegment("../admin"), Json::object()));
        QCOMPARE(_server->requestsTo("/api/devices/..%2Fadmin").size(), 1u);
    }

private:
    // Declared before the client so that it is destroyed after it; the client never outlives the
    // server it talks to.
    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<Api> _api;
    std::string _token;
};

// Runs the tests with an event loop but without a display.
QTEST_GUILESS_MAIN(TestApi)
#include "tst_api.moc"
