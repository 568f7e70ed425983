// zorv-core-probe's VPN commands as a separate process against the development server and the
// stand-in client: a vault file that keeps this device between runs, a lease round trip, and no
// secret in what it prints.
#include <QTest>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/dev_server_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

namespace {

// The exit code stays -1 when the program did not finish in time or could not start, so comparing
// it with 0 covers those cases too.
struct Run {
    int exitCode = -1;
    std::vector<Json> lines;
    QString output;
    // Returns the nth matching line, counted from 0, or null. The count falls only on a match,
    // because && skips nth-- for other lines. The pointer leads into this Run's own vector, so the
    // Run must outlive it.
    const Json* command(const std::string& name, int nth = 0) const {
        for (const Json& l : lines)
            if (l.value("command", "") == name && nth-- == 0)
                return &l;
        return nullptr;
    }
};

// Runs the probe to its end and collects its standard output. Extra variables are "NAME=value"
// texts, split at the first '=' only, so a value may contain more of them. They are inserted last
// and can replace the client path set above.
Run probe(const QStringList& args, const QStringList& env = {}) {
    QProcess process;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("ZORV_VPN_CLIENT", qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/zorv-fake-vpn-client");
    for (const QString& kv : env)
        e.insert(kv.section('=', 0, 0), kv.section('=', 1));
    process.setProcessEnvironment(e);
    process.start(qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/zorv-core-probe", args);
    Run run;
    if (!process.waitForFinished(60000))
        return run;
    run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    for (const QString& line : run.output.split(u'\n', Qt::SkipEmptyParts)) {
        const QByteArray bytes = line.toUtf8();
        // With exceptions switched off, a line that is not JSON becomes a discarded value instead
        // of ending the run. It still counts in lines, and command() throws if its search reaches
        // it.
        run.lines.push_back(Json::parse(bytes.begin(), bytes.end(), nullptr, false));
    }
    return run;
}

}  // namespace

class TestVpnProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One run takes several commands and answers with one line for each, in the order given.
    void fieldChecksNeedNoServer() {
        const Run run = probe({"vpn-network", "10.0.0.0/8", "vpn-network", "10.1.2.3/24",
                               "vpn-key", QString(43, 'A') + "=", "vpn-endpoint", "GW.example:51820"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.lines.size(), 4u);
        // The addresses are plain numbers: 10 * 2^24 = 167772160 for the start, and 11 * 2^24 - 1
        // = 184549375 for the last address of the /8.
        QVERIFY(run.lines[0]["result"] == Json({{"valid", true}, {"start", 167772160}, {"end", 184549375}}));
        QVERIFY(run.lines[1]["result"] == Json({{"valid", false}}));
        QVERIFY(run.lines[2]["result"] == Json({{"valid", false}}));
        QVERIFY(run.lines[3]["result"] == Json({{"valid", true}}));
    }

    // Two separate processes share the vault and preferences files. The first registers a gateway;
    // the second gets no token on its command line, so it depends on what the first one stored.
    void leaseAcrossRuns() {
        DevServerProcess server;
        QTemporaryDir dir;
        const QString vault = dir.filePath("vault.json");
        const QString prefs = dir.filePath("preferences.json");
        const QString base = QString::fromStdString(server.base());
        const QStringList common{"--server", base, "--vault", vault, "--preferences", prefs};
        const Run first = probe(common + QStringList{
            "--token", QString::fromStdString(server.token("acc-owner")), "initialize", "vpn-state",
            "vpn-manage", "POST", "/api/vpn/gateways",
            R"({"name":"Office","endpoint":"gw.example:51820","publicKey":"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBE=","tunnelCidr":"10.20.0.0/24","routes":["192.168.40.0/24"]})"});
        QCOMPARE(first.exitCode, 0);
        QVERIFY(QFile(vault).permissions() ==
                (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser));
        const std::string device = (*first.command("vpn-state"))["result"]["deviceId"];
        const Json reg = (*first.command("vpn-manage"))["result"];
        // The registration's token is replaced in the printed result, while the id stays readable
        // because the second run needs it.
        QVERIFY(reg["token"] == "(hidden)");
        const std::string gateway = reg["id"];

        const QString record = dir.filePath("lease.json");
        // The order matters: the device is assigned to the gateway first, the refresh then fetches
        // that change, and only after it can the connect use the gateway. The wait gives the
        // tunnel time to come up before vpn-state reads the phase, and the disconnect comes last.
        const Run second = probe(
            common + QStringList{"--watch", "initialize", "vpn-manage", "PUT",
                                 QString::fromStdString("/api/vpn/gateways/" + gateway + "/devices/" + device),
                                 "vpn-refresh", "vpn-connect", QString::fromStdString(gateway),
                                 "wait", "800", "vpn-state", "vpn-disconnect"},
            {"ZORV_FAKE_VPN_RECORD=" + record});
        QVERIFY2(second.exitCode == 0, qPrintable(second.output));
        QVERIFY((*second.command("vpn-state"))["result"]["deviceId"] == device);  // the same device
        QVERIFY((*second.command("vpn-state"))["result"]["phase"] == "connected");
        QVERIFY((*second.command("vpn-disconnect"))["result"]["phase"] == "idle");
        // --watch mixes event lines with the command results. Each "vpn" event must carry both
        // keys, whatever their values, and at least one must show the connected phase.
        bool sawConnected = false;
        for (const Json& l : second.lines)
            if (l.value("event", "") == "vpn") {
                QVERIFY(l.contains("discoveryIssue") && l.contains("installed"));
                sawConnected = sawConnected || l["phase"] == "connected";
            }
        QVERIFY(sawConnected);
        // The lease line's secrets never reach the output.
        QFile line(record);
        QVERIFY(line.open(QIODevice::ReadOnly));
        // The secrets are taken from the line the client actually received, so the search uses
        // this run's own values. Had no lease been sent, opening the record would already have
        // failed.
        const Json lease = Json::parse(line.readAll().toStdString());
        QVERIFY(!second.output.contains(QString::fromStdString(lease["privateKey"])));
        QVERIFY(!second.output.contains(QString::fromStdString(lease["helperToken"])));
    }
};

QTEST_GUILESS_MAIN(TestVpnProbe)
#include "tst_vpn_probe.moc"
