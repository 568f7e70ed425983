// Two copies of the session engine in two processes (zorv-session-probe) against the real
// development server, over a real WebRTC connection on loopback.
#include "tests/support/session_harness.h"

// Drives pairs of probes through whole sessions and compares the events they report with the
// requests the server recorded. A test sends a probe short text commands such as "confirm" or
// "end", then waits with the kLong limit for the status or event that should follow. Request
// counts on the server show whether something was repeated or left out, and the /_test/signalling
// calls bring about faults that a normal session would not meet. init() makes a new Server for
// each test, and the support-session tests share supportSession() unless they need the steps in
// between.
class TestRemoteSessionE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;

    // A technician's support session claimed by a customer; returns the session id.
    std::string supportSession(Probe& technician, Probe& customer, const QStringList& customerExtra,
                               bool expectConnected = true) {
        // The code has to exist before the customer can claim it. An empty return means that one
        // of the steps did not come within its wait, so tests that need a connection check the id
        // before they go on.
        auto code = startTechnician(technician, *server);
        if (!code)
            return {};
        auto waiting = technician.waitStatus("Waiting for the customer", kLong);
        if (!waiting)
            return {};
        startCustomer(customer, *server, *code,
                      QStringList{QStringLiteral("--name"), QStringLiteral("Customer")} +
                          customerExtra);
        // A session that is going to be refused does not reach "Connected". Waiting here would
        // then use up the whole limit and lose the id.
        if (expectConnected) {
            if (!technician.waitStatus("Connected", kLong) ||
                !customer.waitStatus("Connected", kLong))
                return {};
        }
        return text(*waiting, "sessionId");
    }

private slots:
    // Qt Test skips the test function when init() fails, so no test runs against a server that did
    // not start.
    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }

    // Qt Test calls this after a failed test as well. The probes are locals of the test function,
    // so they are already gone when the server is dropped.
    void cleanup() { server.reset(); }

    void supportSessionConnectsVerifiesAndEndsOnce() {
        Probe technician("technician");
        Probe customer("customer");
        auto code = startTechnician(technician, *server);
        QVERIFY(code);
        const std::string digits = text(*code, "code");
        QCOMPARE(int(digits.size()), 9);
        QVERIFY(digits.find_first_not_of("0123456789") == std::string::npos);
        auto waiting = technician.waitStatus("Waiting for the customer", kLong);
        QVERIFY(waiting);
        QVERIFY(!text(*waiting, "arabic").empty());
        const std::string sessionId = text(*waiting, "sessionId");

        // With "--confirm ask" the customer's probe holds back its answer about the security code
        // until the test sends "confirm" or "mismatch". That opens the window in which the test
        // can show that no frames arrive.
        startCustomer(customer, *server, *code,
                      {QStringLiteral("--name"), QStringLiteral("Customer"),
                       QStringLiteral("--confirm"), QStringLiteral("ask")});
        QVERIFY(customer.waitStatus("Waiting for your answer", kLong));
        QVERIFY(technician.waitStatus("Connected", kLong));
        QVERIFY(customer.waitStatus("Connected", kLong));
        auto viewerCode = technician.waitEvent("security-code", kLong);
        auto hostCode = customer.waitEvent("security-code", kLong);
        QVERIFY(viewerCode && hostCode);
        QCOMPARE(text(*viewerCode, "code"), text(*hostCode, "code"));
        QCOMPARE(int(text(*hostCode, "code").size()), 7);  // "ddd ddd"

        // Until the host confirms the code, its screen is not published.
        QTest::qWait(3'000);
        // The snapshot comes after a three-second wait, so that a screen published too early has
        // time to show. A missing count reads as -1 and fails instead of passing for zero, and the
        // status check rules out a dropped connection as the reason for the zero.
        auto before = technician.state();
        QVERIFY(before);
        QCOMPARE(zorv::json::integer(*before, "frames").value_or(-1), std::int64_t(0));
        QCOMPARE(text(*before, "status"), std::string("Connected"));

        customer.send(QStringLiteral("confirm"));
        QVERIFY(customer.waitEvent("confirmed", kLong));
        // More than ten decoded frames prove a running stream rather than one lone picture. An
        // event without the count reads as 0 and keeps the wait going.
        QVERIFY(technician.waitFor(
            [](const Json& e) {
                return text(e, "event") == "frames" &&
                       zorv::json::integer(e, "decoded").value_or(0) > 10;
            },
            kLong));

        // The customer ends it, calling end twice: one end request, both sides "Ended".
        const std::string endPath = "/api/sessions/" + sessionId + "/end";
        customer.send(QStringLiteral("end twice"));
        auto done = customer.waitEvent("end-done", kLong);
        QVERIFY(done);
        QCOMPARE(text(*done, "status"), std::string("Ended"));
        QVERIFY(zorv::json::integer(*done, "endedAt"));
        // This is the customer's own count; the server's record is compared with it below. Two
        // calls to end must still give 1.
        QCOMPARE(zorv::json::integer(*done, "endRequests").value_or(-1), std::int64_t(1));
        QVERIFY(technician.waitStatus("Ended", kLong));
        auto technicianEnd = technician.waitEvent("ended", kLong);
        QVERIFY(technicianEnd);
        // Gives a late duplicate request time to reach the server before the bodies are counted.
        QTest::qWait(500);
        // The customer told the server exactly once. The technician tells it too only when the
        // customer's "session.end" on the data channel reached it before the server's "ended";
        // each body carries that side's own resume token, so a repeated request would show.
        const auto technicianRequests =
            zorv::json::integer(*technicianEnd, "endRequests").value_or(-1);
        QVERIFY(technicianRequests == 0 || technicianRequests == 1);
        const auto sent = server->bodies("POST", endPath);
        // With technicianRequests at 0 the server must hold one body, with 1 it must hold two. The
        // set in the next check drops equal bodies, so one side sending the same request twice
        // would give a set of 1 against a list of 2.
        QCOMPARE(std::int64_t(sent.size()), 1 + technicianRequests);
        QCOMPARE(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());
    }

    void mismatchedCodesEndBothSides() {
        Probe technician("technician");
        Probe customer("customer");
        // "--confirm ask" is needed here too: the customer must still be undecided about the code
        // when the test sends "mismatch".
        const std::string id =
            supportSession(technician, customer, {QStringLiteral("--confirm"), QStringLiteral("ask")});
        QVERIFY(!id.empty());
        QVERIFY(customer.waitEvent("security-code", kLong));
        customer.send(QStringLiteral("mismatch"));
        // The event is kept because it carries the status, the reason and the frame count as they
        // stood at the end, all of which are checked below.
        auto ended = customer.waitEvent("ended", kLong);
        QVERIFY(ended);
        QCOMPARE(text(*ended, "status"), std::string("Ended"));
        QCOMPARE(text(*ended, "lastError"), std::string("The security codes did not match."));
        QVERIFY(technician.waitStatus("Ended", kLong));
        // No frame ever left the customer's computer.
        QCOMPARE(zorv::json::integer(*ended, "frames").value_or(-1), std::int64_t(0));
    }

    void sessionCodeAndPasscodeJoinWithApproval() {
        Probe host("host");
        Probe joiner("joiner");
        auto code = startHost(host, *server);
        QVERIFY(code);
        QVERIFY(host.waitStatus("Waiting for a request", kLong));
        startJoiner(joiner, *server, *code, {QStringLiteral("--name"), QStringLiteral("Joiner")});
        QVERIFY(joiner.waitStatus("Waiting for approval", kLong));
        QVERIFY(host.waitStatus("Approval requested", kLong));
        // The test sends the host no command for this: its probe approves the request by itself,
        // and "Connected" is awaited after that.
        QVERIFY(host.waitEvent("approved", kLong));
        QVERIFY(host.waitStatus("Connected", kLong));
        QVERIFY(joiner.waitStatus("Connected", kLong));
        auto a = host.waitEvent("security-code", kLong);
        auto b = joiner.waitEvent("security-code", kLong);
        QVERIFY(a && b);
        QCOMPARE(text(*a, "code"), text(*b, "code"));
        QVERIFY(joiner.waitFor(
            [](const Json& e) {
                return text(e, "event") == "frames" &&
                       zorv::json::integer(e, "decoded").value_or(0) > 0;
            },
            kLong));
        // The host has already reported this status above, so a limit of 0 is enough to get the
        // event back for its session id. Exactly one decision may have been posted for that
        // session.
        auto requested = host.waitStatus("Approval requested", 0);
        QCOMPARE(server->requests("POST",
                                  "/api/sessions/" + text(*requested, "sessionId") + "/decision"),
                 1);

        // The viewer ends it this time.
        joiner.send(QStringLiteral("end"));
        QVERIFY(joiner.waitStatus("Ended", kLong));
        QVERIFY(host.waitStatus("Ended", kLong));
    }

    void viewerResumesAfterAbnormalClose() {
        Probe technician("technician");
        Probe customer("customer");
        const std::string id = supportSession(technician, customer, {});
        QVERIFY(!id.empty());
        // The count before the close is the baseline: a higher one afterwards proves that the
        // viewer opened a new socket.
        const int upgrades = server->requests("GET", "/ws");
        // 1006 is the WebSocket code for an abnormal closure, which the viewer should treat as a
        // lost line and not as the end of the session.
        auto closed = server->call("POST", QStringLiteral("/_test/signalling/close"),
                                   Json{{"session", id}, {"side", "viewer"}, {"code", 1006}});
        QVERIFY(zorv::json::boolean(closed, "ok").value_or(false));
        // The loss must be seen before the recovery, hence two waits in this order. Their defaults
        // are opposite, false here and true in the next one, so a "signalling" event without the
        // "lost" field satisfies neither.
        QVERIFY(technician.waitFor(
            [](const Json& e) {
                return text(e, "event") == "signalling" && e.value("lost", false);
            },
            kLong));
        QVERIFY(technician.waitFor(
            [](const Json& e) {
                return text(e, "event") == "signalling" && !e.value("lost", true);
            },
            kLong));
        QVERIFY(server->requests("GET", "/ws") > upgrades);
        auto state = technician.state();
        QVERIFY(state);
        QCOMPARE(text(*state, "status"), std::string("Connected"));
        // state() shows just the present moment. This check also catches an "Interrupted" that
        // came and went while the signalling was away.
        QVERIFY(!technician.sawStatus("Interrupted"));
        // The signalling carries on: the end still reaches the other side.
        technician.send(QStringLiteral("end"));
        QVERIFY(customer.waitStatus("Ended", kLong));
    }

    void forbiddenCloseEndsWithoutResume() {
        Probe technician("technician");
        Probe customer("customer");
        const std::string id = supportSession(technician, customer, {});
        QVERIFY(!id.empty());
        const int upgrades = server->requests("GET", "/ws");
        // Unlike 1006 in the test above, 4403 is an application code that refuses the viewer, so
        // trying again would be pointless and the session has to stop.
        server->call(
            "POST", QStringLiteral("/_test/signalling/close"),
            Json{{"session", id}, {"side", "viewer"}, {"code", 4403}, {"reason", "Forbidden."}});
        QVERIFY(technician.waitStatus("Interrupted", kLong));
        // Two seconds leave room for a wrong reconnect to appear; the number of "/ws" requests
        // must then equal the baseline.
        QTest::qWait(2'000);
        QCOMPARE(server->requests("GET", "/ws"), upgrades);
        auto state = technician.state();
        QVERIFY(state);
        // An end time shows that the session is over and is not just waiting for its signalling to
        // return.
        QVERIFY(zorv::json::integer(*state, "endedAt"));
    }

    void sideAwayPastGraceInterruptsTheOther() {
        // Set before either probe starts, so that the short grace period of three seconds already
        // holds when this session is made.
        server->call("POST", QStringLiteral("/_test/signalling/config"), Json{{"graceSeconds", 3}});
        Probe technician("technician");
        Probe customer("customer");
        const std::string id = supportSession(technician, customer, {});
        QVERIFY(!id.empty());
        // A killed process gets no chance to send an end request, so the customer has to learn of
        // the absence in another way.
        technician.kill();
        QVERIFY(customer.waitStatus("Interrupted", kLong));
        auto state = customer.state();
        QVERIFY(state);
        QCOMPARE(text(*state, "status"), std::string("Interrupted"));
    }

    void refusedConsentIsDeniedOnBothSides() {
        Probe technician("technician");
        Probe customer("customer");
        // The last argument is false because the customer refuses, so "Connected" must not be
        // awaited. The returned id is not needed here.
        supportSession(technician, customer, {QStringLiteral("--consent"), QStringLiteral("deny")},
                       false);
        QVERIFY(technician.waitStatus("Denied", kLong));
        auto ended =
            customer.waitFor([](const Json& e) { return text(e, "event") == "ended"; }, kLong);
        QVERIFY(ended);
        QCOMPARE(text(*ended, "status"), std::string("Denied"));
        // "Denied" must be as final as "Ended": the event has its ended flag set and carries an
        // end time.
        QVERIFY(ended->value("ended", false));
        QVERIFY(zorv::json::integer(*ended, "endedAt"));
        QVERIFY(!technician.sawStatus("Connected"));
    }
};

QTEST_GUILESS_MAIN(TestRemoteSessionE2e)
#include "tst_remote_session_e2e.moc"
