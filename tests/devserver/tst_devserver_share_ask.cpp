// Ask to share on the development server, from the attacker's side too: asks to devices of
// another workspace or off presence are refused, only the device's owner answers, and an allowed
// ask is approved once both sides are on signalling.
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include "tests/support/dev_server_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

// Starts one development server process from a fixture, drives its share-ask routes over HTTP and
// then its signalling over WebSocket. Both tests use that process, so asks made by one are still
// on the server when the next runs. The table test looks at the status and id that ask() gives for
// different devices. The other carries a single ask through refused answers to an allowed one,
// takes a ticket from the owner's reply and another from the asker's, and signs in a Side with
// each, host first, to see approval held back until the viewer joins.
class TestShareAskRoutes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        _server = std::make_unique<DevServerProcess>(
            zorv::test::testFixture("devserver/share_ask_fixture.json"));
    }
    void asksOnlyReachableDevicesOfTheWorkspace_data();
    void asksOnlyReachableDevicesOfTheWorkspace();
    void onlyTheOwnerAnswersAndApprovalWaitsForBothSides();

private:
    // Posts as acc-asker and returns the new ask's id, or an empty string when the reply is no
    // object or has no "askId". The HTTP status comes back through the pointer, so callers can
    // check a refusal too.
    std::string ask(const std::string& device, int* status) {
        const Json answer = _server->call("POST", QString::fromStdString("/api/devices/" + device + "/ask"),
                                          Json::object(), status, _server->token("acc-asker"));
        return answer.is_object() ? answer.value("askId", "") : "";
    }
    // A signalling socket signed in with a ticket; the messages it heard so far.
    struct Side {
        QWebSocket socket;
        QStringList heard;
    };
    // True only once the server has answered the ticket with "ready". The message handler keeps a
    // reference to the Side, so the Side must stay in place while its socket lives.
    bool signIn(Side& side, const std::string& ticket) {
        side.socket.setProxy(QNetworkProxy::NoProxy);
        QObject::connect(&side.socket, &QWebSocket::textMessageReceived,
                         [&side](const QString& text) { side.heard << text; });
        QSignalSpy connected(&side.socket, &QWebSocket::connected);
        side.socket.open(QUrl(QString::fromStdString(_server->base()).replace("http", "ws") +
                              "/ws"));
        if (!connected.wait(10000))
            return false;
        side.socket.sendTextMessage(QString::fromStdString(
            Json{{"type", "auth"}, {"ticket", ticket}, {"resumable", false}}.dump()));
        return QTest::qWaitFor([&] { return heardType(side, "ready"); }, 10000);
    }
    // Searches everything heard so far, so a message that came before the call counts as well.
    static bool heardType(const Side& side, const std::string& type) {
        for (const QString& m : side.heard)
            if (Json::parse(m.toStdString(), nullptr, false).value("type", "") == type)
                return true;
        return false;
    }
    std::unique_ptr<DevServerProcess> _server;
};

void TestShareAskRoutes::asksOnlyReachableDevicesOfTheWorkspace_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("status");
    QTest::newRow("a device on presence") << "dev-on" << 200;
    QTest::newRow("a device off presence") << "dev-off" << 409;
    // A foreign device gets the same 404 as a missing one, so the status does not tell the asker
    // that it exists.
    QTest::newRow("another workspace's device") << "dev-two" << 404;
    QTest::newRow("no such device") << "dev-none" << 404;
}

void TestShareAskRoutes::asksOnlyReachableDevicesOfTheWorkspace() {
    QFETCH(QString, device);
    QFETCH(int, status);
    int got = 0;
    const std::string id = ask(device.toStdString(), &got);
    QCOMPARE(got, status);
    // An id must come with a 200 and with no other status: for the 409 row both sides are true.
    QCOMPARE(id.empty(), status != 200);
}

void TestShareAskRoutes::onlyTheOwnerAnswersAndApprovalWaitsForBothSides() {
    int status = 0;
    const std::string askId = ask("dev-on", &status);
    QCOMPARE(status, 200);
    const QString answerPath = QString::fromStdString("/api/share-asks/" + askId + "/answer");
    // The same body goes into all three answers and only the token changes, so the account alone
    // decides the outcome.
    const Json allow{{"deviceId", "dev-on"}, {"allow", true}};
    // The asker answering its own ask, or someone of another workspace, is refused and the
    // ask stays pending.
    _server->call("POST", answerPath, allow, &status, _server->token("acc-asker"));
    QCOMPARE(status, 403);
    _server->call("POST", answerPath, allow, &status, _server->token("acc-other"));
    QVERIFY(status == 403);
    const Json pending = _server->call("GET", QString::fromStdString("/api/share-asks/" + askId),
                                       nullptr, &status, _server->token("acc-asker"));
    QCOMPARE(pending.value("status", ""), std::string("pending"));

    const Json allowed = _server->call("POST", answerPath, allow, &status, _server->token("acc-owner"));
    QCOMPARE(status, 200);
    QCOMPARE(allowed.value("allowed", false), true);
    // The asker learns of the answer by reading the ask again; this reply carries the viewer's
    // ticket, while the host's came in the owner's reply.
    const Json accepted = _server->call("GET", QString::fromStdString("/api/share-asks/" + askId),
                                        nullptr, &status, _server->token("acc-asker"));
    QCOMPARE(accepted.value("status", ""), std::string("accepted"));

    Side host, viewer;
    QVERIFY(signIn(host, allowed.value("ticket", "")));
    // Keeps the event loop running long enough for an early "approved" to arrive; without the wait
    // the next check could pass before any message was read.
    QTest::qWait(300);
    QVERIFY2(!heardType(host, "approved"), qPrintable(host.heard.join(u'\n')));
    QVERIFY(signIn(viewer, accepted.value("ticket", "")));
    QVERIFY(QTest::qWaitFor([&] { return heardType(host, "approved") && heardType(viewer, "approved"); },
                            10000));

    // The session is in the workspace's history: the asker helped, the device's owner hosted.
    const Json listed = _server->call("GET", QStringLiteral("/api/sessions"), nullptr, &status,
                                      _server->token("acc-owner"));
    // Stays null when no session has the id, which makes the is_object() check fail and print the
    // list.
    Json row;
    for (const Json& r : listed.value("sessions", Json::array()))
        if (r.value("id", "") == allowed.value("sessionId", ""))
            row = r;
    QVERIFY2(row.is_object(), listed.dump().c_str());
    QCOMPARE(row.value("status", ""), std::string("connected"));
    QCOMPARE(row.value("peer_name", ""), std::string("Asker"));
    // Compared as Json, so a null or missing account is a plain mismatch and not a type exception.
    QVERIFY(row.value("controller", Json()) == Json("acc-asker"));
    QVERIFY(row.value("owner", Json()) == Json("acc-owner"));
}

QTEST_GUILESS_MAIN(TestShareAskRoutes)
#include "tst_devserver_share_ask.moc"
