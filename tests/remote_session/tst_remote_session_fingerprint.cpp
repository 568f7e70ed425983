// A hostile server that changes the DTLS fingerprints of the descriptions it relays: the two
// session engines (zorv-session-probe, two processes) never reach "Connected", and each ends
// with the security check's failure.
#include "tests/support/session_harness.h"

class TestRemoteSessionFingerprint : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;

private slots:
    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }
    void cleanup() { server.reset(); }

    void tamperedFingerprintsEndBothSessions_data() {
        QTest::addColumn<QString>("mode");
        // In a support session the customer shares (the host) and the technician views.
        QTest::addColumn<QString>("customerError");
        QTest::addColumn<QString>("technicianError");
        // Each side meets a certificate its description does not name.
        QTest::newRow("replaced") << "random"
                                  << "The connection could not be verified."
                                  << "The connection could not be verified.";
        // Only the offer is changed: the answering side refuses it, and the offering side, whose
        // own check passes, must not count as connected before the other side accepted it too.
        // Its session ends at once with the other's, without a check of its own to report.
        QTest::newRow("offer only") << "offer" << QString()
                                    << "The connection could not be verified.";
        // The technician's engine cannot identify the offer; it ends before answering.
        QTest::newRow("removed") << "remove" << QString()
                                 << "The connection could not be identified.";
    }
    void tamperedFingerprintsEndBothSessions() {
        QFETCH(QString, mode);
        QFETCH(QString, customerError);
        QFETCH(QString, technicianError);
        const Json set = server->call("POST", QStringLiteral("/_test/signalling/tamper"),
                                      Json{{"fingerprints", mode.toStdString()}});
        QCOMPARE(zorv::json::boolean(set, "ok"), std::optional<bool>(true));
        Probe technician("technician");
        Probe customer("customer");
        auto code = startTechnician(technician, *server);
        QVERIFY(code);
        QVERIFY(technician.waitStatus("Waiting for the customer", kLong));
        startCustomer(customer, *server, *code, {QStringLiteral("--name"), QStringLiteral("Customer")});
        QVERIFY(customer.waitStatus("Ended", kLong));
        QVERIFY(technician.waitStatus("Ended", kLong));
        auto errorOf = [](Probe& probe) {
            auto e = probe.waitEvent("last-error", 5'000);
            return e ? QString::fromStdString(text(*e, "message")) : QString();
        };
        QCOMPARE(errorOf(technician), technicianError);
        if (!customerError.isEmpty())
            QCOMPARE(errorOf(customer), customerError);
        QVERIFY(!technician.sawStatus("Connected"));
        QVERIFY(!customer.sawStatus("Connected"));
    }
};

QTEST_GUILESS_MAIN(TestRemoteSessionFingerprint)
#include "tst_remote_session_fingerprint.moc"
