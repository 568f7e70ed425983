// The server believes nothing unsigned: a host's proofs against the real development server,
// from the honest road and from the attacker's side (a reused challenge, a payload that is not
// the one hashed, a signature over another message, another purpose, another key).
#include <QTest>
#include <QWebSocket>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base64url.h"
#include "common/host_payload.h"
#include "tests/support/dev_server_process.h"
#include "tests/unattended/test_key.h"

using zorv::test::DevServerProcess;
using zorv::test::Key;
using Json = nlohmann::ordered_json;

namespace {

// Puts a host's signed proofs to a real development server process and checks which ones it takes.
// Each proof takes three steps: post a hash of the payload to get a challenge, sign the message
// that comes back, then post the payload, challenge id and signature to the agent endpoint. All
// slots share one server and one host key, and initTestCase has to enrol that key and grant the
// technician before a request can be filed. State carries over from slot to slot, so the order of
// the slots matters, and the service slot puts the first key back when it ends.
constexpr char kDevice[] = "0f8c2a4e-1b3d-4c5e-8f70-123456789abc";

// The hash is taken over the text from canonicalHostPayload, not over a plain dump. It ties a
// challenge to one payload: the "payload" row below gets 401 because the hash was made for a
// different request id.
std::string payloadHash(const Json& payload) {
    const std::string text = zorv::canonicalHostPayload(payload);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half of the byte first, and a leading zero is kept: 0x0f gives "0f". The 32 digest
        // bytes thus come out as 64 lowercase characters.
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. honestPollAndAccept counts the
// requests a poll returns, so it has to stay ahead of the slots that leave pending requests
// behind.
class TestUnattendedProofs : public QObject {
    Q_OBJECT

    // The challenge of one proof: its id and message.
    Json challenge(const std::string& purpose, const Json& payload) {
        // No token is passed here or in agent(): the host shows who it is by its signature alone.
        // The payload itself is not sent yet, only its hash.
        return _server->call("POST", QStringLiteral("/api/unattended/challenge"),
                             Json{{"deviceId", kDevice}, {"purpose", purpose},
                                  {"payloadHash", payloadHash(payload)}});
    }
    // Sends what it is given without checking that the parts belong together, so the forged rows
    // can pair a payload with the wrong challenge or signature. Of the challenge only the id goes
    // back, not the signed message.
    Json agent(const std::string& purpose, const Json& payload, const Json& challenge,
               const std::string& signature, int* status, bool previews = true) {
        // The preview flag travels in the query, outside the payload, so payloadHash does not
        // cover it.
        return _server->call("POST",
                             QStringLiteral("/api/unattended/agent") +
                                 (previews ? QStringLiteral("?preview=1") : QString()),
                             Json{{"deviceId", kDevice}, {"purpose", purpose}, {"payload", payload},
                                  {"challengeId", challenge["challengeId"]},
                                  {"signature", signature}},
                             status);
    }
    // One honest proof.
    Json proof(const std::string& purpose, const Json& payload, int* status, bool previews = true) {
        // A new challenge for each call, because one that was already accepted is refused the
        // second time.
        const Json c = challenge(purpose, payload);
        return agent(purpose, payload, c, _key.sign(c["message"].get<std::string>()), status,
                     previews);
    }
    // Files a request as the technician, so it depends on the grant made in initTestCase. An
    // answer without "requestId" gives an empty string, which some callers check before they go
    // on.
    std::string request(const std::string& kind) {
        const Json answer = _server->call(
            "POST", QStringLiteral("/api/unattended/%1/requests").arg(kDevice),
            Json{{"kind", kind}}, nullptr, _tech);
        return answer.value("requestId", "");
    }

private Q_SLOTS:
    // Qt Test runs this once before the other slots and skips them all if a check in here fails,
    // so none of them runs against a host that was not enrolled.
    void initTestCase() {
        _server = std::make_unique<DevServerProcess>(zorv::test::testFixture("unattended/proofs.json"));
        _owner = _server->token("acc-owner");
        _tech = _server->token("acc-tech");
        int status = 0;
        // The owner enrols the host with its key (checked as a point of P-256) and grants the
        // technician for 30 days.
        Json bad = _key.jwk();
        // With x copied into y the key still has the right shape and length, but the point (x, x)
        // lies on the curve for at most three values of x. The 400 therefore has to come from the
        // check of the point, not from parsing.
        bad["y"] = bad["x"];
        _server->call("PUT", QStringLiteral("/api/unattended/%1").arg(kDevice),
                      Json{{"publicKey", bad}, {"enabled", true}}, &status, _owner);
        QCOMPARE(status, 400);
        _server->call("PUT", QStringLiteral("/api/unattended/%1").arg(kDevice),
                      Json{{"publicKey", _key.jwk()}, {"enabled", true}, {"control", true}},
                      &status, _owner);
        QCOMPARE(status, 200);
        _server->call("PUT", QStringLiteral("/api/unattended/%1/grants/acc-tech").arg(kDevice),
                      Json{{"days", 30}}, &status, _owner);
        QCOMPARE(status, 200);
        // A technician cannot grant themselves.
        _server->call("PUT", QStringLiteral("/api/unattended/%1/grants/acc-tech").arg(kDevice),
                      Json{{"days", 30}, {"reboot", true}}, &status, _tech);
        // 403 and not 401: the technician is signed in, but only the owner's token may change a
        // grant.
        QCOMPARE(status, 403);
    }

    // Polls while one connect and one preview are pending, then accepts the connect and reads the
    // same request from the technician's side.
    void honestPollAndAccept() {
        const std::string connect = request("connect");
        const std::string preview = request("preview");
        QVERIFY(!connect.empty() && !preview.empty());
        int status = 0;
        Json polled = proof("poll", Json::object(), &status);
        QCOMPARE(status, 200);
        // Exact because nothing was filed before this slot: one connect and one preview make two.
        QCOMPARE(polled["requests"].size(), 2u);
        // Previews only for an agent that asks for them.
        polled = proof("poll", Json::object(), &status, false);
        QCOMPARE(polled["requests"].size(), 1u);
        // The id is compared as well as the count, which shows that the entry held back was the
        // preview.
        QVERIFY(polled["requests"][0]["id"] == connect);

        const Json accepted = proof("accept", Json{{"requestId", connect}}, &status);
        QCOMPARE(status, 200);
        QVERIFY(accepted["kind"] == "connect");
        QVERIFY(accepted["control"] == true);
        QVERIFY(accepted["hostTicket"].is_string());
        // Both sides must see the same session id, yet each has a ticket of its own.
        const Json viewer = _server->call(
            "GET", QStringLiteral("/api/unattended/requests/%1").arg(QString::fromStdString(connect)),
            nullptr, &status, _tech);
        QVERIFY(viewer["status"] == "accepted");
        QVERIFY(viewer["ticket"].is_string());
        QVERIFY(viewer["ticket"] != accepted["hostTicket"]);
        QVERIFY(viewer["sessionId"] == accepted["sessionId"]);
    }

    // The text in the column selects the branch in the test. "purpose" and "payload" spoil the
    // challenge, "message", "key" and "unsigned" spoil the signature, and "reuse" has its own
    // path. A new key without a branch would send an honest proof and fail on the expected 401.
    void forgedProofsAreRefused_data() {
        QTest::addColumn<QString>("attack");
        QTest::newRow("reused challenge") << "reuse";
        QTest::newRow("payload not the one hashed") << "payload";
        QTest::newRow("signature over another message") << "message";
        QTest::newRow("challenge of another purpose") << "purpose";
        QTest::newRow("another key") << "key";
        QTest::newRow("no signature") << "unsigned";
    }
    void forgedProofsAreRefused() {
        QFETCH(QString, attack);
        const std::string id = request("connect");
        const Json payload{{"requestId", id}};
        // In the "purpose" row the challenge is issued for a poll but spent on an accept. In the
        // "payload" row its hash covers the id "another" while the real id is posted. The other
        // rows get a matching challenge.
        Json c = challenge(attack == "purpose" ? "poll" : "accept",
                           attack == "payload" ? Json{{"requestId", "another"}} : payload);
        std::string message = c["message"].get<std::string>();
        int status = 0;
        if (attack == "reuse") {
            // The first use has to succeed, or the refusal that follows would say nothing about
            // reuse.
            agent("accept", payload, c, _key.sign(message), &status);
            QCOMPARE(status, 200);
            // The same signed challenge again, as a replaying relay would send it.
            const std::string second = request("connect");
            agent("accept", Json{{"requestId", second}}, c, _key.sign(message), &status);
        } else {
            // The signature starts out honest and stays so for "purpose" and "payload", so in
            // those rows the challenge is the one thing that does not fit.
            std::string signature = _key.sign(message);
            if (attack == "message")
                signature = _key.sign(message + "extra\n");
            else if (attack == "key")
                signature = Key().sign(message);
            else if (attack == "unsigned")
                signature.clear();
            const Json answer = agent("accept", payload, c, signature, &status);
            // Each of these rows expects the same code and text, so the answer does not tell the
            // sender which check failed.
            QVERIFY(answer["code"] == "invalid_proof");
            QVERIFY(answer["error"] == "The host proof was refused.");
        }
        // Compared before the GET below, which writes its own result into the same status
        // variable.
        QCOMPARE(status, 401);
        // The server's list of proofs is read before another one is sent, since back() looks at
        // the newest entry.
        const Json state = _server->call("GET", QStringLiteral("/_test/unattended"));
        QVERIFY(state["proofs"].back()["outcome"] == "refused");
        // The refused accept took nothing.
        if (attack != "reuse") {
            // The reuse row is left out because its first, honest accept did take the request.
            const Json row = _server->call(
                "GET", QStringLiteral("/api/unattended/requests/%1").arg(QString::fromStdString(id)),
                nullptr, &status, _tech);
            QVERIFY(row["status"] == "pending");
        }
    }

    void restartResult() {
        int status = 0;
        // The device and the grant are both set to allow a reboot before the request is filed; the
        // grant from initTestCase did not include it.
        _server->call("POST", QStringLiteral("/_test/unattended/device"),
                      Json{{"device", kDevice}, {"reboot", true}});
        _server->call("PUT", QStringLiteral("/api/unattended/%1/grants/acc-tech").arg(kDevice),
                      Json{{"days", 30}, {"reboot", true}}, &status, _owner);
        const std::string id = request("reboot");
        QVERIFY(!id.empty());
        // The accept names nothing but the request id. The host learns from the answer that it is
        // a reboot.
        const Json accepted = proof("accept", Json{{"requestId", id}}, &status);
        QVERIFY(accepted["kind"] == "reboot");
        // A result is a proof of its own, with its own purpose and challenge. The outcome
        // "scheduled" then becomes the status the technician reads.
        proof("result", Json{{"requestId", id}, {"outcome", "scheduled"}}, &status);
        QCOMPARE(status, 200);
        const Json row = _server->call(
            "GET", QStringLiteral("/api/unattended/requests/%1").arg(QString::fromStdString(id)),
            nullptr, &status, _tech);
        QVERIFY(row["status"] == "scheduled");
    }

    // Once both sides signed in on the signalling the request reads "connected"; before that a
    // retried setup gets a fresh viewer ticket.
    void retriedSetupThenConnected() {
        int status = 0;
        const std::string id = request("connect");
        const Json grant = proof("accept", Json{{"requestId", id}}, &status);
        QCOMPARE(status, 200);
        const QString path = QStringLiteral("/api/unattended/requests/%1").arg(QString::fromStdString(id));
        const Json first = _server->call("GET", path, nullptr, &status, _tech);
        // Asked while the request is still "accepted", before either socket has signed in.
        const Json retried = _server->call("GET", path + "?retrySetup=true", nullptr, &status, _tech);
        QVERIFY(retried["status"] == "accepted");
        QVERIFY(retried["ticket"].is_string() && retried["ticket"] != first["ticket"]);
        QWebSocket host, viewer;
        const QUrl ws(QStringLiteral("ws://127.0.0.1:%1/ws").arg(_server->port()));
        int ready = 0;
        // The host signs in with the ticket from its first accept and the viewer with the one from
        // the retry, so renewing the viewer's ticket must leave the host's valid.
        for (auto [socket, ticket] : {std::pair{&host, grant["hostTicket"]},
                                      std::pair{&viewer, retried["ticket"]}}) {
            const std::string auth = Json{{"type", "auth"}, {"ticket", ticket}}.dump();
            // The auth text is captured by value, because the connected signal fires from the
            // event loop after this pass of the loop has ended. Both handlers are attached before
            // open(), so neither signal can be missed.
            QObject::connect(socket, &QWebSocket::connected, socket, [socket, auth] {
                socket->sendTextMessage(QString::fromStdString(auth));
            });
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [&ready](const QString& text) {
                                 if (Json::parse(text.toStdString(), nullptr, false).value(
                                         "type", "") == "ready")
                                     ++ready;
                             });
            socket->open(ws);
        }
        // Keeps the event loop running until both sockets have received "ready". Checking the
        // status earlier could still find "accepted".
        QTRY_COMPARE_WITH_TIMEOUT(ready, 2, 10000);
        QVERIFY(_server->call("GET", path, nullptr, &status, _tech)["status"] == "connected");
        // While that session runs, another connect finds the host busy; a preview is still
        // asked for.
        const QString requests = QStringLiteral("/api/unattended/%1/requests").arg(kDevice);
        const Json busy =
            _server->call("POST", requests, Json{{"kind", "connect"}}, &status, _tech);
        QCOMPARE(status, 409);
        QVERIFY(busy["code"] == "unattended_host_busy");
        QVERIFY(busy["error"] == "This device already has an active session.");
        _server->call("POST", requests, Json{{"kind", "preview"}}, &status, _tech);
        QCOMPARE(status, 200);
        // Once it is over, the host takes a connect again.
        host.close();
        viewer.close();
        // The comma expression posts a new connect on each try and then tests the status it wrote.
        // It is repeated because the server learns of the closed sockets some time after close()
        // returns.
        QTRY_VERIFY_WITH_TIMEOUT(
            (_server->call("POST", requests, Json{{"kind", "connect"}}, &status, _tech),
             status == 200),
            10000);
    }

    // The setup program registers the host service's key with a one-time code, once; the
    // service-mode host then proves with the enrolment line and gets 340-byte tickets.
    void serviceEnrolment() {
        int status = 0;
        const QString enrol = QStringLiteral("/api/unattended/%1/service-enrollment").arg(kDevice);
        // Having a grant on the device is not enough to obtain an enrolment code; the same call
        // succeeds with the owner's token.
        _server->call("POST", enrol, Json{{"control", true}, {"reboot", false}}, &status, _tech);
        QCOMPARE(status, 403);
        const Json code = _server->call("POST", enrol, Json{{"control", true}, {"reboot", false}},
                                        &status, _owner);
        QCOMPARE(status, 200);
        QVERIFY(code["deviceId"] == kDevice);
        const std::string token = code.value("enrollmentToken", "");
        QVERIFY(!token.empty());
        Key service;
        const QString register_ = QStringLiteral("/api/unattended/service-key");
        // The unusable key and the altered code are tried before the good registration with the
        // same code, which shows that a failed attempt does not use the code up.
        Json bad = service.jwk();
        bad["y"] = bad["x"];
        _server->call("POST", register_,
                      Json{{"deviceId", kDevice}, {"enrollmentToken", token}, {"publicKey", bad}},
                      &status);
        QCOMPARE(status, 400);
        _server->call("POST", register_,
                      Json{{"deviceId", kDevice}, {"enrollmentToken", token + "x"},
                           {"publicKey", service.jwk()}},
                      &status);
        QCOMPARE(status, 401);
        _server->call("POST", register_,
                      Json{{"deviceId", kDevice}, {"enrollmentToken", token},
                           {"publicKey", service.jwk()}},
                      &status);
        QCOMPARE(status, 200);
        // Once: a second registration with the same code, as a thief of the code would try.
        _server->call("POST", register_,
                      Json{{"deviceId", kDevice}, {"enrollmentToken", token},
                           {"publicKey", Key().jwk()}},
                      &status);
        QCOMPARE(status, 401);

        const std::string id = request("connect");
        // This challenge text is the host's own and enters the proof through the payload hash. The
        // server's challenge, fetched next, enters through its id and signed message.
        const Json payload{{"requestId", id}, {"challenge", std::string(36, 'c')}};
        const Json c = challenge("accept", payload);
        // rfind with position 0 can match only at the start, so this tests that the message opens
        // with the enrolment line followed by the device id.
        QVERIFY(c["message"].get<std::string>().rfind("zorv-service-enrollment-v1\n" + std::string(kDevice) + "\n", 0) == 0);
        // The old user-mode key no longer counts.
        agent("accept", payload, c, _key.sign(c["message"].get<std::string>()), &status, false);
        QCOMPARE(status, 401);
        // A second challenge for the same payload, so the result does not depend on whether the
        // refused attempt used up the first.
        const Json c2 = challenge("accept", payload);
        const Json grant = agent("accept", payload, c2, service.sign(c2["message"].get<std::string>()),
                                 &status, false);
        QCOMPARE(status, 200);
        const auto ticket = zorv::base64UrlDecode(grant.value("brokerTicket", ""));
        // The size counts decoded bytes: 340 bytes are 113 groups of three and one more, or 454
        // base64url characters without padding.
        QVERIFY(ticket && ticket->size() == 340u);
        QVERIFY(grant["ticketSeconds"].is_number_integer());

        // A renewal names the session instead of the request and brings a new challenge text.
        const Json renewPayload{{"sessionId", grant["sessionId"]}, {"challenge", std::string(36, 'd')}};
        const Json c3 = challenge("renew", renewPayload);
        const Json renewed = agent("renew", renewPayload, c3,
                                   service.sign(c3["message"].get<std::string>()), &status, false);
        QCOMPARE(status, 200);
        QVERIFY(renewed["brokerTicket"].is_string() && renewed["brokerTicket"] != grant["brokerTicket"]);
        // Hash and signature are correct here, so the 410 comes from the unknown session and not
        // from the proof, which would give 401.
        const Json stale{{"sessionId", "no-such-session"}, {"challenge", std::string(36, 'd')}};
        const Json c4 = challenge("renew", stale);
        agent("renew", stale, c4, service.sign(c4["message"].get<std::string>()), &status, false);
        QCOMPARE(status, 410);
        // Back to the user-mode key for whatever runs after.
        _server->call("POST", QStringLiteral("/_test/unattended/device"),
                      Json{{"device", kDevice}, {"mode", "user"}, {"publicKey", _key.jwk()}});
    }

private:
    // Started in initTestCase and kept for the whole run, so what one slot changes on the server
    // is there for the next.
    std::unique_ptr<DevServerProcess> _server;
    std::string _owner, _tech;
    // Enrolled in initTestCase. The service slot replaces it on the server for a while and uses it
    // to show that a replaced key is refused.
    Key _key;
};

// Builds a QCoreApplication without a GUI, which is enough for the event loop that the sockets
// need.
QTEST_GUILESS_MAIN(TestUnattendedProofs)
#include "tst_unattended_proofs.moc"
