// zorv-session-probe run as the README runs it: one side in the background with stdin from
// /dev/null and --no-stdin, which ends by itself once the session is over, and the secrets taken
// from a file or the environment instead of the command line.
#include <QTemporaryDir>

#include "tests/support/session_harness.h"

namespace {

QString writeSecret(const QTemporaryDir& dir, const QString& name, const std::string& secret) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QByteArray::fromStdString(secret + "\n"));
    return path;
}

QProcessEnvironment withVariable(const QString& name, const std::string& value) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("ZORV_TOKEN"));
    env.remove(QStringLiteral("ZORV_PASSCODE"));
    if (!name.isEmpty())
        env.insert(name, QString::fromStdString(value));
    return env;
}

// The background side: no commands, stdin at its end from the start.
void detach(Probe& probe, const QProcessEnvironment& env) {
    probe.process().setProcessEnvironment(env);
    probe.process().setStandardInputFile(QProcess::nullDevice());
}

}  // namespace

class TestSessionProbeOptions : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    QTemporaryDir dir;

private slots:
    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }
    void cleanup() { server.reset(); }

    // The technician waits in the background with its token in ZORV_TOKEN; the customer ends the
    // session and the technician's probe exits on its own, successfully.
    void backgroundTechnicianEndsWithItsSession() {
        Probe technician("technician");
        Probe customer("customer");
        detach(technician, withVariable(QStringLiteral("ZORV_TOKEN"), server->token("acc-tech")));
        technician.start({QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                          QStringLiteral("technician"), QStringLiteral("--loopback"),
                          QStringLiteral("--no-stdin")});
        auto code = technician.waitEvent("code", kLong);
        QVERIFY2(code, "no support code: the token from ZORV_TOKEN was not used");
        // Stdin is closed, yet the probe waits on.
        QVERIFY(technician.waitStatus("Waiting for the customer", kLong));
        QCOMPARE(technician.process().state(), QProcess::Running);

        customer.process().setProcessEnvironment(withVariable({}, {}));
        customer.start({QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                        QStringLiteral("customer"), QStringLiteral("--code"),
                        QString::fromStdString(text(*code, "code")), QStringLiteral("--loopback")});
        QVERIFY(technician.waitStatus("Connected", kLong));
        QVERIFY(customer.waitStatus("Connected", kLong));
        customer.send(QStringLiteral("end"));
        QVERIFY(customer.waitStatus("Ended", kLong));
        QVERIFY(technician.waitStatus("Ended", kLong));
        QTRY_COMPARE_WITH_TIMEOUT(technician.process().state(), QProcess::NotRunning, 10'000);
        QCOMPARE(technician.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(technician.process().exitCode(), 0);
        // The other probe still reads its commands.
        QCOMPARE(customer.process().state(), QProcess::Running);
        QVERIFY(customer.state());
    }

    // The host shares in the background with its token in a file; the joiner reads the passcode
    // from a file or ZORV_PASSCODE.
    void secretsFromFilesAndTheEnvironment_data() {
        QTest::addColumn<bool>("passcodeFromFile");
        QTest::newRow("passcode file") << true;
        QTest::newRow("ZORV_PASSCODE") << false;
    }
    void secretsFromFilesAndTheEnvironment() {
        QFETCH(bool, passcodeFromFile);
        Probe host("host");
        Probe joiner("joiner");
        detach(host, withVariable({}, {}));
        host.start({QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                    QStringLiteral("host"), QStringLiteral("--token-file"),
                    writeSecret(dir, QStringLiteral("token"), server->token("acc-owner")),
                    QStringLiteral("--loopback"), QStringLiteral("--no-stdin")});
        auto code = host.waitEvent("code", kLong);
        QVERIFY2(code, "no session code: the token file was not used");
        const std::string passcode = text(*code, "passcode");
        QStringList args{QStringLiteral("--server"),  server->address,
                         QStringLiteral("--role"),    QStringLiteral("joiner"),
                         QStringLiteral("--code"),    QString::fromStdString(text(*code, "code")),
                         QStringLiteral("--loopback")};
        if (passcodeFromFile) {
            joiner.process().setProcessEnvironment(withVariable({}, {}));
            args << QStringLiteral("--passcode-file")
                 << writeSecret(dir, QStringLiteral("passcode"), passcode);
        } else {
            joiner.process().setProcessEnvironment(
                withVariable(QStringLiteral("ZORV_PASSCODE"), passcode));
        }
        joiner.start(args);
        QVERIFY(host.waitStatus("Connected", kLong));
        QVERIFY(joiner.waitStatus("Connected", kLong));
        joiner.send(QStringLiteral("end"));
        QVERIFY(host.waitStatus("Ended", kLong));
        QTRY_COMPARE_WITH_TIMEOUT(host.process().state(), QProcess::NotRunning, 10'000);
        QCOMPARE(host.process().exitCode(), 0);
    }

    // Two sources for one secret are refused before anything is sent.
    void secretGivenTwiceIsRefused() {
        QProcess probe;
        probe.setProcessEnvironment(withVariable({}, {}));
        probe.start(binary("zorv-session-probe"),
                    {QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                     QStringLiteral("joiner"), QStringLiteral("--passcode"),
                     QStringLiteral("123456"), QStringLiteral("--passcode-file"),
                     writeSecret(dir, QStringLiteral("passcode"), "123456")});
        QVERIFY(probe.waitForFinished(10'000));
        QCOMPARE(probe.exitCode(), 2);
        QVERIFY(probe.readAllStandardError().contains("cannot both be given"));
        QCOMPARE(server->requests("POST", "/api/sessions/join"), 0);
    }
};

QTEST_GUILESS_MAIN(TestSessionProbeOptions)
#include "tst_session_probe_options.moc"
