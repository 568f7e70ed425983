// zorv-session-probe --host-shell: the customer's tray shell follows a real support session with
// a technician probe; each shell call is a native line, and the tray's stop and the panic key
// end the session.
#include "tests/support/session_harness.h"

namespace {

bool isNative(const Json& e, const char* method) {
    return text(e, "event") == "native" && text(e, "method") == method;
}

}  // namespace

class TestProbeHostShell : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;

private slots:
    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }
    void cleanup() { server.reset(); }

    void shellFollowsTheSession_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("arabic");
        QTest::newRow("tray stop") << "tray-stop" << false;
        QTest::newRow("panic with control off, in Arabic") << "panic" << true;
    }
    void shellFollowsTheSession() {
        QFETCH(QString, command);
        QFETCH(bool, arabic);
        Probe technician("technician");
        Probe customer("customer");
        auto code = startTechnician(technician, *server);
        QVERIFY(code);
        QStringList shell{QStringLiteral("--host-shell"), QStringLiteral("--hotkey"),
                          QStringLiteral("off")};
        if (arabic)
            shell << QStringLiteral("--arabic");
        startCustomer(customer, *server, *code, shell);
        // The language first: the title, then the tray's state.
        auto title = customer.waitFor([](const Json& e) { return isNative(e, "shell.title"); }, kLong);
        QVERIFY(title);
        QCOMPARE(text((*title)["args"], "title"), std::string(arabic ? "زورف ريموت" : "Zorv Remote"));
        QVERIFY(customer.waitFor([](const Json& e) { return isNative(e, "shell.update"); }, kLong));
        QVERIFY(customer.waitStatus("Connected", kLong));
        QVERIFY(technician.waitStatus("Connected", kLong));
        auto connected = customer.waitFor(
            [](const Json& e) {
                return isNative(e, "shell.notify") &&
                       text(e["args"], "body") == "They can see your screen.";
            },
            kLong);
        if (!arabic)
            QVERIFY(connected);
        customer.send(QStringLiteral("anytime on"));
        customer.send(command);
        QVERIFY(customer.waitStatus("Ended", kLong));
        QVERIFY(technician.waitStatus("Ended", kLong));
        // Ended, yet anytime access keeps the tray visible.
        QVERIFY(customer.waitFor(
            [](const Json& e) {
                return isNative(e, "shell.update") && e["args"].value("visible", false) &&
                       !e["args"].value("active", true);
            },
            kLong));
    }
};

QTEST_MAIN(TestProbeHostShell)
#include "tst_probe_host_shell.moc"
