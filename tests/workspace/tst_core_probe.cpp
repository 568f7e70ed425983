// zorv-core-probe as the integration tests and demos use it: a separate process driving the
// workspace state against the real development server, read back as JSON lines.
#include <QProcess>
#include <QTest>

#include "tests/support/dev_server_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

namespace {

struct Run {
    int exitCode = -1;
    std::vector<Json> lines;
    QString output;
};

Run probe(const QStringList& args) {
    QProcess process;
    process.start(qEnvironmentVariable("ZORV_BUILD_DIR") + QStringLiteral("/bin/zorv-core-probe"),
                  args);
    Run run;
    if (!process.waitForFinished(30000))
        return run;
    run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    for (const QString& line : run.output.split(u'\n', Qt::SkipEmptyParts)) {
        const QByteArray bytes = line.toUtf8();
        run.lines.push_back(Json::parse(bytes.begin(), bytes.end(), nullptr, false));
    }
    return run;
}

}  // namespace

class TestCoreProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void helpListsTheCommands() {
        const Run run = probe({QStringLiteral("--help")});
        QCOMPARE(run.exitCode, 0);
        for (const char* command : {"initialize", "state", "refresh", "switch", "workspaces",
                                    "set-server", "sign-out", "request", "download", "socket-uri"})
            QVERIFY2(run.output.contains(QLatin1String("  ") + QLatin1String(command)), command);
    }

    void restoresSwitchesAndReportsFailures() {
        DevServerProcess server;
        const QString base = QString::fromStdString(server.base());
        const Run run =
            probe({QStringLiteral("--server"), base, QStringLiteral("--token"),
                   QString::fromStdString(server.token("acc-owner")), QStringLiteral("initialize"),
                   QStringLiteral("switch"), QStringLiteral("ws-lab"), QStringLiteral("request"),
                   QStringLiteral("GET"), QStringLiteral("/api/nowhere")});
        QCOMPARE(run.exitCode, 1);  // the last request fails
        QCOMPARE(run.lines.size(), 3u);
        QVERIFY(run.lines[0]["ok"] == true);
        QVERIFY(run.lines[0]["result"]["signedIn"] == true);
        QVERIFY(run.lines[0]["result"]["workspaceId"] == "ws-demo");
        QVERIFY(run.lines[1]["result"]["workspaceId"] == "ws-lab");
        QVERIFY(run.lines[1]["result"]["workspaceHeader"] == "ws-lab");
        QVERIFY(run.lines[2]["ok"] == false);
        QVERIFY(run.lines[2]["error"]["status"] == 404);
        const Json log = server.requestsTo("/api/nowhere");
        QCOMPARE(log.size(), 1u);
    }

    void insecureServerFailsBeforeAnyConnection() {
        const Run run =
            probe({QStringLiteral("--server"), QStringLiteral("http://example.com"),
                   QStringLiteral("--token"), QStringLiteral("secret"), QStringLiteral("request"),
                   QStringLiteral("GET"), QStringLiteral("/api/me")});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.lines.size(), 1u);
        QVERIFY(run.lines[0]["error"]["status"] == 400);
        QVERIFY(run.lines[0]["error"]["message"] ==
                "Use HTTPS to connect securely to your Zorv server.");
    }
};

QTEST_GUILESS_MAIN(TestCoreProbe)
#include "tst_core_probe.moc"
