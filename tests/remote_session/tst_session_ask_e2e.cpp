// Ask to share between two probes over the development server: the asked device is a signed-in
// workspace, enrolled and on presence; the asker asks it by id. Allowed, both sides connect with
// one security code; declined, the asker says so and withdraws nothing; an answer that comes
// after the ask ended is refused by the server and the device says the ask expired.
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include "tests/support/session_harness.h"

using namespace harness;

namespace {

// An authenticated call, as the device's own user.
int post(const QString& url, const std::string& token, const Json& body) {
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Authorization", QByteArray("Bearer ") + token.c_str());
    QNetworkReply* reply = network.post(request, QByteArray::fromStdString(body.dump()));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

}  // namespace

class TestSessionAskE2e : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ask_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("allowed") << "allow";
        QTest::newRow("declined") << "decline";
        QTest::newRow("answered too late") << "ask";
    }

    void ask() {
        QFETCH(QString, answer);
        Server server;
        QVERIFY(server.start());
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        const std::string ownerToken = server.token("acc-owner");

        Probe asked("asked");
        asked.start({QStringLiteral("--server"), server.address, QStringLiteral("--role"),
                     QStringLiteral("asked"), QStringLiteral("--token"),
                     QString::fromStdString(ownerToken), QStringLiteral("--answer"), answer,
                     QStringLiteral("--loopback")},
                    environment);
        const auto ready = asked.waitEvent("asked-ready", kLong);
        QVERIFY2(ready, "the asked device never got on presence");
        const std::string device = text(*ready, "deviceId");

        Probe asker("asker");
        asker.start({QStringLiteral("--server"), server.address, QStringLiteral("--role"),
                     QStringLiteral("asker"), QStringLiteral("--token"),
                     QString::fromStdString(server.token("acc-tech")),
                     QStringLiteral("--ask-device"), QString::fromStdString(device),
                     QStringLiteral("--loopback")},
                    environment);
        const auto waiting = asker.waitEvent("notice", kLong);
        QVERIFY(waiting);
        QVERIFY2(text(*waiting, "text").starts_with("Asked. Waiting for an answer on "),
                 waiting->dump().c_str());
        const auto heard = asked.waitFor(
            [](const Json& e) { return text(e, "event") == "ask" && e.contains("title"); }, kLong);
        QVERIFY2(heard, "the device never heard the ask");
        const std::string askId = text(*heard, "askId");
        QCOMPARE(text(*heard, "name"), std::string("Sami Technician"));
        QVERIFY(text(*heard, "title").find("Sami Technician") != std::string::npos);
        const std::string askPath = "/api/share-asks/" + askId;

        if (answer == u"allow") {
            QVERIFY2(asker.waitStatus("Connected", kLong), "the asker never connected");
            QVERIFY2(asked.waitStatus("Connected", kLong), "the device never connected");
            QVERIFY(asker.sawStatus("Waiting for the host to share"));
            const auto mine = asker.waitEvent("security-code", kLong);
            const auto theirs = asked.waitEvent("security-code", kLong);
            QVERIFY(mine && theirs);
            QCOMPARE(text(*mine, "code"), text(*theirs, "code"));
            // Joined: nothing to withdraw.
            QCOMPARE(server.requests("DELETE", askPath), 0);
            return;
        }
        if (answer == u"decline") {
            const auto outcome = asker.waitEvent("ask", kLong);
            QVERIFY(outcome);
            QCOMPARE(text(*outcome, "outcome"), std::string("declined"));
            QCOMPARE(text(*outcome, "message"), std::string("The host declined the request."));
            // A declined ask is over at the server: the asker sends no DELETE for it.
            QCOMPARE(server.requests("DELETE", askPath), 0);
            return;
        }
        // The ask is answered from elsewhere first (as another of the owner's devices would),
        // so the dialog's late "allow" meets a server that no longer holds the ask pending.
        QCOMPARE(post(server.address + QString::fromStdString(askPath + "/answer"), ownerToken,
                      Json{{"allow", false}, {"deviceId", device}}),
                 200);
        const int from = asked.count();
        asked.send(QString::fromStdString("allow " + askId));
        const auto expired = asked.waitEvent("notice", kLong, from);
        QVERIFY(expired);
        QCOMPARE(text(*expired, "text"),
                 std::string("That request has expired. Ask them to send it again."));
        QVERIFY(!asked.last("status"));
    }
};

QTEST_GUILESS_MAIN(TestSessionAskE2e)
#include "tst_session_ask_e2e.moc"
