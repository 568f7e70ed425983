// The agent's proofs as the app makes them, against the real development server: the device
// key signs through the host channel, the server believes the proof; a signer that signs
// another message, or none, gets nothing; the accept payload and the ticket bytes.
#include <QTest>

#include "app/api_exception.h"
#include "app/host_channel.h"
#include "app/unattended_agent.h"
#include "common/messenger.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"
#include "tests/unattended/test_key.h"

using zorv::UnattendedAgent;
using zorv::test::DevServerProcess;
using zorv::test::FakeHostProgram;
using zorv::test::Key;
using Json = nlohmann::ordered_json;

namespace {
constexpr char kDevice[] = "0f8c2a4e-1b3d-4c5e-8f70-123456789abc";
}

class TestUnattendedAgent : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // The server is given just the public half of _key, so a proof passes when _key signed it
        // and is refused when some other key did.
        _server = std::make_unique<DevServerProcess>(zorv::test::testFixture("unattended/proofs.json"));
        _server->call("POST", QStringLiteral("/_test/unattended/device"),
                      Json{{"device", kDevice}, {"publicKey", _key.jwk()}, {"enabled", true}});
    }

    void proofsSignedThroughTheHostChannel_data() {
        QTest::addColumn<QString>("signer");
        QTest::addColumn<int>("status");
        QTest::newRow("the device key") << "honest" << 200;
        QTest::newRow("a key the server does not know") << "stranger" << 401;
        QTest::newRow("another message") << "other" << 401;
    }
    void proofsSignedThroughTheHostChannel() {
        QFETCH(QString, signer);
        QFETCH(int, status);
        zorv::MessengerPair messengers(zorv::test::eventLoopPost());
        FakeHostProgram program(messengers.programEnd());
        zorv::HostChannel channel(messengers.appEnd());
        Key stranger;
        // The handler holds stranger and signer by reference, so it must not be called once this
        // function has returned. A request for another device is answered with an error, so a
        // wrong id from the agent fails the row.
        program.respond("host.sign", [&](const zorv::codec::Value& args) {
            const std::string message = args.value("message", "");
            if (args.value("deviceId", "") != kDevice)
                return FakeHostProgram::Answer::error("INVALID_ARGUMENT", "Another device.");
            // The "other" row signs message + "x" with the right key. The signature itself is well
            // formed, so its 401 shows that the server checks the signed text and not just the
            // key.
            const std::string signature = signer == "honest"   ? _key.sign(message)
                                          : signer == "stranger" ? stranger.sign(message)
                                                                 : _key.sign(message + "x");
            return FakeHostProgram::Answer::value(Json(signature));
        });
        UnattendedAgent agent(kDevice, [] { return false; }, {}, _server->base());
        agent.setChannel(&channel);
        // A reply that throws nothing leaves 200 here, while a refused proof replaces it with the
        // exception's status, so one comparison below serves all the rows.
        int got = 200;
        try {
            const Json reply = zorv::test::awaitTask(agent.proof("poll", Json::object()));
            QVERIFY(reply["requests"].is_array());
        } catch (const zorv::ApiException& e) {
            got = e.status;
            QCOMPARE(QString::fromStdString(e.code.value_or("")), QStringLiteral("invalid_proof"));
        }
        QCOMPARE(got, status);
        // Only a user-mode poll asks for previews; the proof carries no bearer token.
        const Json calls = _server->requestsTo("/api/unattended/agent", "POST");
        // Nothing here clears the recorded requests between rows, hence back(): it is the one this
        // row just sent.
        QVERIFY(!calls.empty());
        QVERIFY(calls.back()["query"] == "preview=1");
        QVERIFY(!calls.back()["headers"].contains("authorization"));
        agent.dispose();
    }

    void acceptPayloadAndTicketBytes() {
        UnattendedAgent agent(kDevice, [] { return false; }, {}, _server->base());
        const Json connect = zorv::test::awaitTask(agent._acceptPayload("r1"));
        QVERIFY(connect == Json({{"requestId", "r1"}}));  // no "preview": false, no "challenge"
        const Json preview = zorv::test::awaitTask(agent._acceptPayload("r2", true));
        // Two ordered_json objects are equal only when their members stand in the same order, so
        // requestId has to come before preview.
        QVERIFY(preview == Json({{"requestId", "r2"}, {"preview", true}}));
        // No ticket and a ticket that is no text both come back empty, whereas a text that cannot
        // be decoded throws.
        QVERIFY(!UnattendedAgent::_ticketBytes(Json::object()));
        QVERIFY(!UnattendedAgent::_ticketBytes(Json{{"brokerTicket", 5}}));
        // The standard alphabet with padding and the URL-safe one without give the same result:
        // both texts carry the bits 111110 111111 111100, of which the first 16 make the bytes FB
        // FF and the last 2 are left over.
        QCOMPARE(UnattendedAgent::_ticketBytes(Json{{"brokerTicket", "+/8="}})->size(), 2u);
        QCOMPARE(UnattendedAgent::_ticketBytes(Json{{"brokerTicket", "-_8"}})->size(), 2u);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 UnattendedAgent::_ticketBytes(Json{{"brokerTicket", "a!b"}}));
        agent.dispose();
    }

private:
    std::unique_ptr<DevServerProcess> _server;
    Key _key;
};

QTEST_GUILESS_MAIN(TestUnattendedAgent)
#include "tst_unattended_agent.moc"
