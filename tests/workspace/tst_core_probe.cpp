// zorv-core-probe as the integration tests and demos use it: a separate process driving the
// workspace state against the real development server, read back as JSON lines.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/dev_server_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

namespace {

// What one run of the probe left behind. An exit code of -1 with everything else empty means that
// it did not start or did not finish in time.
struct Run {
    int exitCode = -1;
    std::vector<Json> lines;
    QString output;
    QString errors;
};

// This process's environment with `name` set to `value`, or without it when `value` is null.
QProcessEnvironment environmentWith(const QString& name, const QString& value) {
    // ZORV_TOKEN goes first in every case, so a token set in the developer's shell can't sign a
    // test in by accident.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("ZORV_TOKEN"));
    // Null and empty differ here: an empty string sets the variable to nothing, a null one leaves
    // it out.
    if (!value.isNull())
        env.insert(name, value);
    return env;
}

// Runs the probe to its end and collects what it wrote. An empty `env` means that it inherits this
// process's environment unchanged.
Run probe(const QStringList& args, const QProcessEnvironment& env = {}) {
    QProcess process;
    if (!env.isEmpty())
        process.setProcessEnvironment(env);
    process.start(qEnvironmentVariable("ZORV_BUILD_DIR") + QStringLiteral("/bin/zorv-core-probe"),
                  args);
    Run run;
    if (!process.waitForFinished(30000))
        return run;
    run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    run.errors = QString::fromUtf8(process.readAllStandardError());
    for (const QString& line : run.output.split(u'\n', Qt::SkipEmptyParts)) {
        const QByteArray bytes = line.toUtf8();
        // The last argument turns exceptions off: a line that isn't JSON becomes a discarded value
        // and still counts in `lines`, so the checks on the number of lines notice stray output.
        run.lines.push_back(Json::parse(bytes.begin(), bytes.end(), nullptr, false));
    }
    return run;
}

}  // namespace

// Each test that needs a server starts its own, so the request logs it reads hold nothing from
// other tests.
class TestCoreProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void helpListsTheCommands() {
        const Run run = probe({QStringLiteral("--help")});
        QCOMPARE(run.exitCode, 0);
        // The two leading spaces match the indent of the command list, so a command's name inside
        // a sentence of the help does not count.
        for (const char* command : {"initialize", "state", "refresh", "switch", "workspaces",
                                    "set-server", "sign-out", "request", "download", "socket-uri"})
            QVERIFY2(run.output.contains(QLatin1String("  ") + QLatin1String(command)), command);
    }

    void restoresSwitchesAndReportsFailures() {
        DevServerProcess server;
        const QString base = QString::fromStdString(server.base());
        // One process runs three commands in order, initialize, switch and request, and prints one
        // line for each. The failed request decides the exit code although the two before it
        // succeed.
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
        // The server saw the request exactly once, so the 404 is its own answer and the probe did
        // not try again.
        const Json log = server.requestsTo("/api/nowhere");
        QCOMPARE(log.size(), 1u);
    }

    // A token on the command line is visible to every user in the process list, so the probe
    // also takes it from a file or the environment; a doubtful source is refused before any
    // request.
    void tokenSources_data() {
        // tokenSources() looks for words inside this text, so "argument+file" sets up both sources
        // and "missing file" still passes a file option. Exit code 2 marks a refused source, as
        // opposed to the 1 of a failed request.
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("complaint");
        QTest::newRow("file with a line end") << "file" << 0 << "";
        QTest::newRow("environment") << "environment" << 0 << "";
        QTest::newRow("file over the environment") << "file+wrong environment" << 0 << "";
        QTest::newRow("argument") << "argument" << 0 << "";
        QTest::newRow("argument and file") << "argument+file" << 2 << "cannot both be given";
        QTest::newRow("empty file") << "empty file" << 2 << "is empty";
        QTest::newRow("missing file") << "missing file" << 2 << "cannot read";
    }
    void tokenSources() {
        QFETCH(QString, how);
        QFETCH(int, exitCode);
        QFETCH(QString, complaint);
        DevServerProcess server;
        const QString token = QString::fromStdString(server.token("acc-owner"));
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("token"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The line end must not become part of the token. The "empty file" holds a line end and
        // nothing else, so it is empty only once that is removed.
        out.write(how == u"empty file" ? QByteArray("\n") : (token + u'\n').toUtf8());
        // Closing writes out the buffered token before the probe, another process, reads the file.
        out.close();

        QStringList args{QStringLiteral("--server"), QString::fromStdString(server.base())};
        QProcessEnvironment env = environmentWith(QStringLiteral("ZORV_TOKEN"), {});
        if (how.contains(u"argument"))
            args << QStringLiteral("--token") << token;
        if (how.contains(u"file"))
            args << QStringLiteral("--token-file")
                 << (how == u"missing file" ? dir.filePath(QStringLiteral("none")) : file);
        // An exact comparison, so that "file+wrong environment" does not put the good token in the
        // environment; it gets the bad one below, and signing in then shows that the file won.
        if (how == u"environment")
            env = environmentWith(QStringLiteral("ZORV_TOKEN"), token);
        if (how.contains(u"wrong environment"))
            env = environmentWith(QStringLiteral("ZORV_TOKEN"), QStringLiteral("not-a-token"));
        const Run run = probe(args << QStringLiteral("initialize"), env);
        QCOMPARE(run.exitCode, exitCode);
        if (exitCode == 0) {
            QCOMPARE(run.lines.size(), 1u);
            QVERIFY(run.lines[0]["result"]["signedIn"] == true);
        } else {
            QVERIFY2(run.errors.contains(complaint), qPrintable(run.errors));
            QVERIFY(run.lines.empty());
            // A refused source must stop the run before the server hears from it.
            QCOMPARE(server.requests().size(), 0u);
        }
    }

    // Without --preferences a probe run neither reads nor writes the user's preference file.
    void preferencesAreTemporaryByDefault() {
        const QString userFile =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
            QStringLiteral("/zorv-remote/preferences.json");
        // With XDG_CONFIG_HOME unset the fallback "-" matches no absolute path, so the test is
        // skipped. This has to come before the removal below, which would otherwise delete the
        // developer's own preferences.
        if (!userFile.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME", QStringLiteral("-"))))
            QSKIP("needs the isolated XDG folders of tests/run-isolated");
        // Starting without the file makes its absence later on proof that the probe did not write
        // it.
        QFile::remove(userFile);
        DevServerProcess server;
        const QStringList base{QStringLiteral("--server"), QString::fromStdString(server.base())};
        Run run =
            probe(QStringList(base) << QStringLiteral("set-language") << QStringLiteral("ar"));
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.lines[0]["result"]["arabic"] == true);
        QVERIFY(!QFile::exists(userFile));
        // A second process starts without Arabic again, so the language set by the first one was
        // not kept anywhere.
        run = probe(QStringList(base) << QStringLiteral("initialize"));
        QVERIFY(run.lines[0]["result"]["arabic"] == false);
        QVERIFY(probe({QStringLiteral("--help")}).output.contains(QStringLiteral("temporary")));

        // A file named with --preferences is the one used, and kept.
        QTemporaryDir dir;
        const QString chosen = dir.filePath(QStringLiteral("preferences.json"));
        // `<<` changes the list it is used on, so each command line is built on a copy of the
        // shared arguments.
        const QStringList withFile = QStringList(base) << QStringLiteral("--preferences") << chosen;
        QCOMPARE(
            probe(QStringList(withFile) << QStringLiteral("set-language") << QStringLiteral("ar"))
                .exitCode,
            0);
        // Only the chosen file links this process to the one before, so Arabic must have been read
        // from it.
        run = probe(QStringList(withFile) << QStringLiteral("initialize"));
        QVERIFY(run.lines[0]["result"]["arabic"] == true);
        QVERIFY(!QFile::exists(userFile));
    }

    void insecureServerFailsBeforeAnyConnection() {
        const Run run =
            probe({QStringLiteral("--server"), QStringLiteral("http://example.com"),
                   QStringLiteral("--token"), QStringLiteral("secret"), QStringLiteral("request"),
                   QStringLiteral("GET"), QStringLiteral("/api/me")});
        // The refusal has the same form as a server's error, one JSON line with a status, and exit
        // code 1, not the 2 of a bad token source.
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.lines.size(), 1u);
        QVERIFY(run.lines[0]["error"]["status"] == 400);
        QVERIFY(run.lines[0]["error"]["message"] ==
                "Use HTTPS to connect securely to your Zorv server.");
    }
};

// The tests only start processes and read their output, so an application without a GUI is enough
// and no display is needed.
QTEST_GUILESS_MAIN(TestCoreProbe)
#include "tst_core_probe.moc"
