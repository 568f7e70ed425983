// Autostart, the startup-host opt-in and the host setup launch on the Linux stand-in, against
// real files: install.json and the XDG autostart entry in a temporary config folder, and the
// fake setup program (its SHA-256 pinned here as the build pins it) in a temporary program
// folder.
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "runner/core/host_setup.h"
#include "runner/core/startup_registry.h"
#include "runner/linux/linux_setup_platform.h"
#include "runner/linux/linux_startup_store.h"
#include "runner/linux/program_folder.h"

using zorv::codec::Reply;
using zorv::codec::Value;
using zorv::runner::HostSetupLauncher;
using zorv::runner::LinuxSetupPlatform;
using zorv::runner::LinuxStartupStore;
using zorv::runner::StartupRegistry;

// Qt's metatype system has to know Value before addColumn and QFETCH can carry it as a table
// column, which the setupRefusals rows do. The macro belongs at global scope, ahead of the first
// such use.
Q_DECLARE_METATYPE(Value)

namespace {

// Makes missing parent folders first, since each case starts with an empty config folder. A failed
// open marks the test failed, but the check returns from this helper, so the caller may carry on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A missing file and an empty one both answer empty bytes, so a before and after comparison also
// works when there was no file.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString fakeSetup() {
    return qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/fake-host-setup";
}

// Qt reads TMPDIR on each tempPath call, and init points it at a new folder, so this counts only
// hand-off files of the current case. It answers bare names; callers add the folder themselves.
QStringList handOffFiles() {
    return QDir(QDir::tempPath()).entryList({"zrv*.tmp"}, QDir::Files);
}

}  // namespace

class TestRunnerStartup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and before each data row, so no row sees files
    // left by an earlier one.
    void init();
    void statusTable_data();
    void statusTable();
    void execLineQuotesAndEscapes_data();
    void execLineQuotesAndEscapes();
    void elevatedCopyNeverWrites();
    void optIn_data();
    void optIn();
    void setupRuns();
    void setupRefusals_data();
    void setupRefusals();
    void handOffGoesAtExitOnceSetupEnded();

private:
    // Each QTemporaryDir deletes its folder when it is destroyed, which happens when init assigns
    // the next one or the test object goes.
    std::unique_ptr<QTemporaryDir> _config;
    std::unique_ptr<QTemporaryDir> _program;
    std::unique_ptr<QTemporaryDir> _temp;
    QString recordPath() const { return _config->path() + "/zorv-remote/install.json"; }
    QString entryPath() const { return _config->path() + "/autostart/zorv-remote.desktop"; }
    std::string pin() const;
    void placeSetup();
};

void TestRunnerStartup::init() {
    // Under the folder the run started with: TMPDIR itself changes per case.
    static const QString base = QDir::tempPath();
    // If the base were read again on each call, it would name the previous case's temp folder.
    // Replacing _temp below would then delete that folder together with the new config and program
    // folders made inside it.
    _config = std::make_unique<QTemporaryDir>(base + "/config-XXXXXX");
    _program = std::make_unique<QTemporaryDir>(base + "/program-XXXXXX");
    _temp = std::make_unique<QTemporaryDir>(base + "/temp-XXXXXX");
    // Tells the runner code which folder to take as this copy's own. The rows that expect an
    // installed copy depend on it matching the recorded InstallLocation.
    qputenv(zorv::runner::kProgramDirVariable, _program->path().toUtf8());
    qputenv("TMPDIR", _temp->path().toUtf8());
}

// Steps and answers pair up by index: step i must produce answer i. The entryAfter column says
// whether the autostart file exists once all steps have run.
void TestRunnerStartup::statusTable_data() {
    QTest::addColumn<QString>("location");  // "<program>" stands for this copy's folder
    QTest::addColumn<QString>("entry");     // the Exec= line already there ("" none)
    QTest::addColumn<QStringList>("steps");  // get, on, off
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<bool>("entryAfter");
    // The second "off" runs when the entry is already gone and must still answer "disabled" rather
    // than fail.
    const QStringList all{"get", "on", "get", "off", "off", "get"};
    QTest::newRow("installed") << "<program>" << "" << all
                               << QStringList{"disabled", "enabled", "enabled", "disabled",
                                              "disabled", "disabled"}
                               << false;
    // Separators at the end of the recorded location do not count in the comparison, so
    // "<program>//" still names this copy's folder.
    QTest::newRow("trailing separator") << "<program>//" << "" << QStringList{"get", "on"}
                                        << QStringList{"disabled", "enabled"} << true;
    // The record names another folder, so all six steps answer "notInstalled", and neither "on"
    // nor "off" may touch the entry that belongs to that other copy.
    QTest::newRow("elsewhere leaves the entry alone")
        << "/opt/zorv" << "\"/opt/zorv/zorv_remote\" --startup" << all
        << QStringList(6, "notInstalled") << true;
    QTest::newRow("no record") << "" << "" << QStringList{"get", "on"}
                               << QStringList{"notInstalled", "notInstalled"} << false;
    // An entry for the right program with a different command line is not taken as enabled.
    // Turning the setting on replaces the line, after which it reads "enabled".
    QTest::newRow("older entry reads disabled, enabling rewrites")
        << "<program>" << "\"<program>/zorv_remote\" --startup --old"
        << QStringList{"get", "on", "get"} << QStringList{"disabled", "enabled", "enabled"}
        << true;
    // The record holds a number where text belongs, which must read like a missing location
    // instead of raising an error.
    QTest::newRow("location of another kind") << "42" << "" << QStringList{"get"}
                                              << QStringList{"notInstalled"} << false;
}

void TestRunnerStartup::statusTable() {
    QFETCH(QString, location);
    QFETCH(QString, entry);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, answers);
    QFETCH(bool, entryAfter);
    // The data function runs once, before init makes the folders for a row, so the placeholder can
    // only be filled in here.
    location.replace("<program>", _program->path());
    entry.replace("<program>", _program->path());
    // This marker row needs a JSON number; the general branch below would write it as the text
    // "42".
    if (location == "42") {
        writeFile(recordPath(), R"({"InstallLocation": 42})");
    } else if (!location.isEmpty()) {
        writeFile(recordPath(),
                  QByteArray::fromStdString(Value{{"InstallLocation", location.toStdString()}}.dump()));
    }
    if (!entry.isEmpty()) {
        writeFile(entryPath(), "[Desktop Entry]\nType=Application\nExec=" + entry.toUtf8() + "\n");
    }
    const QByteArray before = readFile(entryPath());
    LinuxStartupStore store(_config->path());
    StartupRegistry registry(store);
    // One store and one registry serve all the steps, so each answer shows the state that the
    // earlier steps left on disk.
    for (int i = 0; i < steps.size(); ++i) {
        // A "get" passes no argument, while "on" becomes true and "off" becomes false. The last
        // argument says whether the program runs elevated.
        const Reply reply = steps[i] == "get"
                                ? *registry.handle("startup.get", nullptr, false)
                                : *registry.handle("startup.set", steps[i] == "on", false);
        QVERIFY(reply.isSuccess());
        QCOMPARE(QString::fromStdString(reply.value.get<std::string>()), answers[i]);
    }
    QCOMPARE(QFile::exists(entryPath()), entryAfter);
    // For a copy that is not installed the file must be the same byte for byte, or still be
    // absent, since both reads then answer empty bytes.
    if (answers.first() == "notInstalled") {
        QCOMPARE(readFile(entryPath()), before);
    } else if (entryAfter) {
        // The line feeds on both sides make this match the whole Exec line, so a leftover " --old"
        // at its end would fail.
        QVERIFY(readFile(entryPath()).contains(
            "\nExec=\"" + _program->path().toUtf8() + "/zorv_remote\" --startup\n"));
    }
}

void TestRunnerStartup::execLineQuotesAndEscapes_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << "/opt/zorv/zorv_remote" << "\"/opt/zorv/zorv_remote\" --startup";
    QTest::newRow("space") << "/home/a b/zorv_remote" << "\"/home/a b/zorv_remote\" --startup";
    // Two layers of escaping apply. Quoting puts one backslash before the quote mark, then the
    // desktop file's own string escaping doubles that backslash, so the line holds two backslashes
    // and a quote mark.
    QTest::newRow("quote") << "/a\"b/zorv_remote" << "\"/a\\\\\"b/zorv_remote\" --startup";
    QTest::newRow("dollar and backtick") << "/$x`y`/zorv_remote"
                                         << "\"/\\\\$x\\\\`y\\\\`/zorv_remote\" --startup";
    // One backslash becomes two by quoting and four by string escaping; the eight in this literal
    // are those four written in C++.
    QTest::newRow("backslash") << "/a\\b/zorv_remote" << "\"/a\\\\\\\\b/zorv_remote\" --startup";
    // A percent sign starts a field code in an Exec line, so a literal one is doubled.
    QTest::newRow("percent") << "/100%/zorv_remote" << "\"/100%%/zorv_remote\" --startup";
}

void TestRunnerStartup::execLineQuotesAndEscapes() {
    QFETCH(QString, program);
    QFETCH(QString, line);
    QCOMPARE(QString::fromStdString(zorv::runner::desktopExecLine(program.toStdString())), line);
}

// The record names this copy's folder, so the setting would work if the caller were not elevated.
// The refusals can therefore come only from the elevated flag.
void TestRunnerStartup::elevatedCopyNeverWrites() {
    writeFile(recordPath(), QByteArray::fromStdString(
                                Value{{"InstallLocation", _program->path().toStdString()}}.dump()));
    LinuxStartupStore store(_config->path());
    StartupRegistry registry(store);
    // Turning off is refused as well as turning on, because removing the entry is also a write.
    for (const Value& argument : {Value(true), Value(false)}) {
        const Reply refused = *registry.handle("startup.set", argument, true);
        QVERIFY(refused.isError());
        QCOMPARE(refused.code, std::string("STARTUP_SETTING_UNAVAILABLE"));
        QCOMPARE(refused.message, std::string());
    }
    QVERIFY(!QFile::exists(entryPath()));
    // Reading is still allowed when elevated, and it answers the real state instead of an error.
    QCOMPARE(registry.handle("startup.get", nullptr, true)->value, Value("disabled"));
    // Not a bare boolean.
    QCOMPARE(registry.handle("startup.set", Value{{"enabled", true}}, false)->code,
             std::string("STARTUP_SETTING_UNAVAILABLE"));
}

// Only the integer 1 opts in. Another number, text, a float of equal value, JSON without its
// closing brace and a missing file all read as false, not as errors.
void TestRunnerStartup::optIn_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("optedIn");
    QTest::newRow("one") << QByteArray(R"({"InstallLocation": "/x", "ZorvStartupHostOptIn": 1})")
                         << true;
    QTest::newRow("two") << QByteArray(R"({"ZorvStartupHostOptIn": 2})") << false;
    QTest::newRow("text one") << QByteArray(R"({"ZorvStartupHostOptIn": "1"})") << false;
    QTest::newRow("float one") << QByteArray(R"({"ZorvStartupHostOptIn": 1.0})") << false;
    QTest::newRow("broken file") << QByteArray(R"({"ZorvStartupHostOptIn": 1)") << false;
    QTest::newRow("none") << QByteArray() << false;
}

void TestRunnerStartup::optIn() {
    QFETCH(QByteArray, record);
    QFETCH(bool, optedIn);
    if (!record.isEmpty()) {
        writeFile(recordPath(), record);
    }
    LinuxStartupStore store(_config->path());
    StartupRegistry registry(store);
    QCOMPARE(registry.handle("startupHost.optIn", nullptr, false)->value, Value(optedIn));
    // Clearing answers null in every row, even when the record is missing or cannot be parsed.
    QVERIFY(registry.handle("startupHost.clearOptIn", nullptr, false)->value.is_null());
    QCOMPARE(registry.handle("startupHost.optIn", nullptr, false)->value, Value(false));
    if (optedIn) {
        // Only the opt-in goes; the installer's other values stay.
        const Value left = Value::parse(readFile(recordPath()).toStdString());
        // Comparing the dumped text checks the whole object at once, so a leftover opt-in key or a
        // lost location would both fail.
        QCOMPARE(left.dump(), Value({{"InstallLocation", "/x"}}).dump());
    }
}

// Hashes the program that was just built, so a rebuild needs no edit here. The result is lowercase
// hex, or an empty string when the file cannot be opened.
std::string TestRunnerStartup::pin() const {
    QFile file(fakeSetup());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

void TestRunnerStartup::placeSetup() {
    const QString target = _program->path() + "/zorv-remote-host-setup";
    // QFile::copy refuses to overwrite an existing target, so any old one goes first. The copy
    // also takes over the source's permissions, including the right to execute.
    QFile::remove(target);
    QVERIFY(QFile::copy(fakeSetup(), target));
}

void TestRunnerStartup::setupRuns() {
    placeSetup();
    const QString record = _temp->path() + "/record.json";
    qputenv("ZORV_FAKE_SETUP_RECORD", record.toUtf8());
    // The delay keeps the setup running while the second launch and the first poll are checked;
    // they must answer "error:busy" and null. The exit code 7 comes back in the last poll of this
    // test.
    qputenv("ZORV_FAKE_SETUP_MS", "600");
    qputenv("ZORV_FAKE_SETUP_EXIT", "7");
    LinuxSetupPlatform platform(pin());
    HostSetupLauncher launcher(platform);
    const Value arguments{{"deviceId", "dev-1"}, {"token", "tok en"}};
    QCOMPARE(launcher.handle("startupHost.installerPresent", nullptr, false)->value, Value(true));
    QCOMPARE(launcher.handle("startupHost.launch", arguments, false)->value, Value("started"));
    QCOMPARE(handOffFiles().size(), 1);
    const QString handOff = _temp->path() + "/" + handOffFiles().first();
    struct stat info {};
    QCOMPARE(::stat(handOff.toLocal8Bit().constData(), &info), 0);
    // The mask drops the file type bits. What remains must be 0600, readable and writable by the
    // owner only, because the file holds the token.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QCOMPARE(launcher.handle("startupHost.launch", arguments, false)->value, Value("error:busy"));
    QVERIFY(launcher.handle("startupHost.poll", nullptr, false)->value.is_null());

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
    // The macro evaluates its expression again after it first succeeds, and each evaluation polls.
    // The poll that gets the exit code uses it up, so the repeat sees null and passes only through
    // the missing hand-off file.
    QTRY_VERIFY_WITH_TIMEOUT(!launcher.handle("startupHost.poll", nullptr, false)->value.is_null() ||
                                 !QFile::exists(handOff),
                             15000);
    // That poll answered the exit code and removed the file; the next answers null.
    QVERIFY(!QFile::exists(handOff));
    QVERIFY(launcher.handle("startupHost.poll", nullptr, false)->value.is_null());
    const Value seen = Value::parse(readFile(record).toStdString());
    // The setup gets exactly one argument, and the quotation marks around the path are part of its
    // text.
    QCOMPARE(seen["argv"].dump(), Value::array({"/EnrollmentFile=\"" + handOff.toStdString() + "\""}).dump());
    // The file holds the device id and then the token, each ended by a carriage return and line
    // feed. Hex lets the test compare those bytes exactly, including the space in the token.
    QCOMPARE(seen["file"].get<std::string>(), QByteArray("dev-1\r\ntok en\r\n").toHex().toStdString());
    // A new launch is possible again.
    qputenv("ZORV_FAKE_SETUP_MS", "0");
    QCOMPARE(launcher.handle("startupHost.launch", arguments, false)->value, Value("started"));
    // Polled by hand: QTRY would poll once more after the answer came.
    Value code;
    // At most 300 polls with 50 ms between them give about 15 seconds. On a timeout the code stays
    // null and the comparison below fails.
    for (int i = 0; i < 300 && code.is_null(); ++i) {
        code = launcher.handle("startupHost.poll", nullptr, false)->value;
        if (code.is_null())
            QTest::qWait(50);
    }
    QCOMPARE(code, Value(7));
    QVERIFY(handOffFiles().isEmpty());
}

// An empty code column means the launch answers with a value, which must equal the answer column.
// Otherwise the reply is an error with that code and an empty message.
void TestRunnerStartup::setupRefusals_data() {
    QTest::addColumn<QString>("setup");  // "fake", "changed", "folder", "none"
    QTest::addColumn<Value>("arguments");
    QTest::addColumn<bool>("elevated");
    QTest::addColumn<QString>("code");  // error code, or "" for a value
    QTest::addColumn<Value>("answer");
    const Value good{{"deviceId", "dev-1"}, {"token", "t"}};
    // The hand-off file separates its fields by line ends, so a line feed in the token would make
    // one field look like two.
    QTest::newRow("line feed in token") << "fake" << Value{{"deviceId", "d"}, {"token", "a\nb"}}
                                        << false << "" << Value("error:args");
    QTest::newRow("carriage return in id") << "fake" << Value{{"deviceId", "d\r"}, {"token", "t"}}
                                           << false << "" << Value("error:args");
    // The token key is left out altogether, which must be refused just as an empty token would be.
    QTest::newRow("empty token") << "fake" << Value{{"deviceId", "d"}} << false << ""
                                 << Value("error:args");
    QTest::newRow("changed setup") << "changed" << good << false << "" << Value("notPresent");
    QTest::newRow("folder of that name") << "folder" << good << false << "" << Value("notPresent");
    QTest::newRow("no setup") << "none" << good << false << "" << Value("notPresent");
    QTest::newRow("not a map") << "fake" << Value("x") << false << "STARTUP_HOST_BAD_ARGS"
                               << Value();
    // The arguments and the setup program are both good here, so only the elevated flag can cause
    // the refusal.
    QTest::newRow("elevated") << "fake" << good << true << "STARTUP_HOST_ELEVATED" << Value();
}

void TestRunnerStartup::setupRefusals() {
    QFETCH(QString, setup);
    QFETCH(Value, arguments);
    QFETCH(bool, elevated);
    QFETCH(QString, code);
    QFETCH(Value, answer);
    const QString target = _program->path() + "/zorv-remote-host-setup";
    if (setup == "fake" || setup == "changed") {
        placeSetup();
    }
    // One extra byte changes the SHA-256, so the file no longer matches the pin although its name
    // and place are right.
    if (setup == "changed") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::Append));
        file.write("x");
    }
    if (setup == "folder") {
        QDir().mkpath(target);
    }
    LinuxSetupPlatform platform(pin());
    HostSetupLauncher launcher(platform);
    const Reply reply = *launcher.handle("startupHost.launch", arguments, elevated);
    if (code.isEmpty()) {
        QCOMPARE(reply.value, answer);
    } else {
        QCOMPARE(QString::fromStdString(reply.code), code);
        QCOMPARE(reply.message, std::string());
    }
    // Presence depends on the file alone: rows refused for their arguments or for elevation still
    // report the setup as present.
    QCOMPARE(launcher.handle("startupHost.installerPresent", nullptr, false)->value,
             Value(setup == "fake"));
    QVERIFY(handOffFiles().isEmpty());
}

// Nothing polls in this test, so the hand-off file has to be removed when the launcher and
// platform go out of scope.
void TestRunnerStartup::handOffGoesAtExitOnceSetupEnded() {
    placeSetup();
    qputenv("ZORV_FAKE_SETUP_RECORD", (_temp->path() + "/r.json").toUtf8());
    qputenv("ZORV_FAKE_SETUP_MS", "0");
    qputenv("ZORV_FAKE_SETUP_EXIT", "0");
    {
        LinuxSetupPlatform platform(pin());
        HostSetupLauncher launcher(platform);
        QCOMPARE(launcher.launchSetup("d", "t"), std::string("started"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(_temp->path() + "/r.json"), 10000);
        // The record file shows that the setup started its work, not that it has ended; the wait
        // gives the process time to exit. The hand-off file must still be there, because no poll
        // has collected the result.
        QTest::qWait(300);
        QCOMPARE(handOffFiles().size(), 1);
    }
    QVERIFY(handOffFiles().isEmpty());
}

QTEST_GUILESS_MAIN(TestRunnerStartup)
#include "tst_runner_startup.moc"
