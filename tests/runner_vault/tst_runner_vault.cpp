// The vault rules through CredentialVault against the owner-only vault file, and the factory's
// choice where no session bus runs (tests/run-isolated gives each test its own XDG folders).
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "runner/linux/credential_store_factory.h"
#include "runner/linux/secret_service_store.h"
#include "runner/linux/vault_file_store.h"
#include "tests/runner_vault/vault_cases.h"

using namespace zorv;
using namespace zorv::runner;

namespace {

// Returns the permission bits along with set-user-ID, set-group-ID and sticky, so a stray special
// bit also fails a comparison with 0700 or 0600. A path that cannot be examined gives 0, which
// matches neither.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

// The marker text keeps a file that cannot be opened apart from one that is empty. Without it the
// "empty file" row of corruptFile would still pass if the store had deleted the file.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Creates the parent folder first, since opening a file for writing does not. Truncating drops old
// content, and comparing the written size catches a short write, so a test starts from exactly the
// given bytes.
void writeRaw(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

}  // namespace

class TestRunnerVault : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Every XDG folder is the test's own; the real user's vault is never touched.
        QVERIFY(qEnvironmentVariableIsSet("XDG_DATA_HOME"));
        // An override left in the environment would decide the factory's choice, and
        // factoryPicksFileWithoutSessionBus would then prove nothing.
        qunsetenv("ZORV_VAULT");
    }

    void factoryPicksFileWithoutSessionBus() {
        // Checks the precondition first: with a session bus present, the factory could rightly
        // choose the other store and the failure below would mislead.
        QVERIFY(!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
        QVERIFY(!SecretServiceStore::available());
        auto store = makeCredentialStore();
        // The factory returns the base type; the cast to a pointer gives null for any other store,
        // which the next check turns into a test failure.
        auto* file = dynamic_cast<VaultFileStore*>(store.get());
        QVERIFY(file);
        QCOMPARE(QString::fromStdString(file->path()),
                 qEnvironmentVariable("XDG_DATA_HOME") + "/zorv-remote/vault.json");
    }

    void factoryOverride() {
        qputenv("ZORV_VAULT", "secret");
        // "secret" must win even though no session bus runs here, so the override is not checked
        // against what is available. The temporary store lives until the end of the full
        // expression, which is long enough for the cast.
        QVERIFY(dynamic_cast<SecretServiceStore*>(makeCredentialStore().get()));
        qputenv("ZORV_VAULT", "file");
        QVERIFY(dynamic_cast<VaultFileStore*>(makeCredentialStore().get()));
        // Leaves the environment as initTestCase set it up.
        qunsetenv("ZORV_VAULT");
    }

    // Rows carry only an index, because a Case is not a type that QFETCH can hold without
    // registration. The table is built again in fileCases, which works because cases() gives the
    // same rows in the same order on each call.
    void fileCases_data() {
        QTest::addColumn<int>("index");
        const auto table = vault_cases::cases();
        for (std::size_t i = 0; i < table.size(); ++i) {
            QTest::newRow(table[i].name.c_str()) << int(i);
        }
    }

    void fileCases() {
        QFETCH(int, index);
        // One store for every row, as the program has: each row clears its own keys first.
        static VaultFileStore store;
        CredentialVault vault(store);
        const auto problem = vault_cases::run(vault, vault_cases::cases()[std::size_t(index)]);
        // run() returns the description of the first wrong step, so the message names the step
        // along with the expected and the received answer.
        QVERIFY2(!problem, problem ? problem->c_str() : "");
    }

    // Survives a new store object, i.e. a restart of the program.
    void fileKeepsValuesAcrossInstances() {
        {
            // The inner block destroys the first store and vault before the second pair is built,
            // so the value can only come back from the file. It holds a two-byte letter, a space
            // and a digit, which shows that the bytes return unchanged.
            VaultFileStore store;
            CredentialVault vault(store);
            QVERIFY(vault.handle("vault.write", vault_cases::keyValue("persist", "\xD8\xA8 1"))
                        ->isSuccess());
        }
        VaultFileStore store;
        CredentialVault vault(store);
        const auto reply = vault.handle("vault.read", vault_cases::key("persist"));
        QVERIFY(reply && reply->isSuccess());
        QCOMPARE(reply->value, codec::Value("\xD8\xA8 1"));
    }

    // Under an empty umask a file created with default modes would be world-readable.
    void fileIsOwnerOnly() {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/zorv-remote";
        const QString path = folder + "/vault.json";
        // The umask belongs to the whole process, so it is put back right after the write and
        // before any check: a failing QVERIFY returns at once and would leave the later tests
        // running with an empty one.
        const mode_t old = ::umask(0);
        VaultFileStore store(path.toStdString());
        const auto status = store.write("Zorv Remote:k", "secret");
        ::umask(old);
        QVERIFY(status == CredentialStore::Status::Ok);
        // The store creates the missing folder itself, and it needs 0700 just as the file needs
        // 0600.
        QCOMPARE(modeOf(folder), mode_t(0700));
        QCOMPARE(modeOf(path), mode_t(0600));
        // A rewrite replaces the file through a new one; it stays owner-only and nothing is
        // left behind beside it.
        QVERIFY(store.write("Zorv Remote:k2", "secret2") == CredentialStore::Status::Ok);
        QCOMPARE(modeOf(path), mode_t(0600));
        // Hidden entries are listed too, so a temporary file with a leading dot would be found.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"vault.json"});
        // One search covers both writes, since "secret2" contains "secret".
        QVERIFY(!readAll(path).contains("secret"));  // stored encoded, never as its own text
    }

    void fileFolderTightened() {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/zorv-remote";
        QVERIFY(QDir().mkpath(folder));
        // Sets the mode explicitly, because what mkpath gives depends on the umask. The store must
        // then narrow an existing folder from 0755 to 0700, not only create new ones correctly.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        VaultFileStore store((folder + "/vault.json").toStdString());
        QVERIFY(store.write("Zorv Remote:k", "v") == CredentialStore::Status::Ok);
        QCOMPARE(modeOf(folder), mode_t(0700));
    }

    // Each row breaks the file at a different point: the JSON itself, the outer object, the
    // version, the credentials map, one entry's type, its encoding, or the text encoding. An empty
    // file counts as damaged as well, not as a vault without entries.
    void corruptFile_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("cut short") << QByteArray("{\"version\": 1, \"credentials\": {\"YQ==\"");
        QTest::newRow("not an object") << QByteArray("[]");
        QTest::newRow("no version") << QByteArray("{\"credentials\": {}}");
        QTest::newRow("newer version") << QByteArray("{\"version\": 2, \"credentials\": {}}");
        QTest::newRow("credentials not a map")
            << QByteArray("{\"version\": 1, \"credentials\": []}");
        QTest::newRow("secret not a string")
            << QByteArray("{\"version\": 1, \"credentials\": {\"YQ==\": 5}}");
        QTest::newRow("target not base64")
            << QByteArray("{\"version\": 1, \"credentials\": {\"*\": \"YQ==\"}}");
        QTest::newRow("secret not base64")
            << QByteArray("{\"version\": 1, \"credentials\": {\"YQ==\": \"*\"}}");
        QTest::newRow("invalid UTF-8") << QByteArray("{\"version\": 1, \"\xff\": 1}");
        // The length is given because the first byte is zero; without it the array would end there
        // and be empty, repeating the first row.
        QTest::newRow("binary noise") << QByteArray("\x00\x01\x02\xfe", 4);
    }

    // A file the program cannot understand may still hold secrets: every call fails and the
    // file stays exactly as it was.
    void corruptFile() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.path() + "/zorv-remote/vault.json";
        writeRaw(path, content);
        VaultFileStore store(path.toStdString());
        CredentialVault vault(store);
        // Shared by the three calls below. The code is the same each time and only the message
        // tells which operation failed; these are the fixed texts that CredentialVault gives on
        // Linux too.
        const auto check = [](const std::optional<codec::Reply>& reply, const char* message) {
            QVERIFY(reply && reply->isError());
            QCOMPARE(reply->code, std::string("VAULT_ERROR"));
            QCOMPARE(reply->message, std::string(message));
        };
        check(vault.handle("vault.read", vault_cases::key("a")),
              "Windows Credential Manager is unavailable.");
        check(vault.handle("vault.write", vault_cases::keyValue("a", "b")),
              "Windows Credential Manager could not save the credential.");
        check(vault.handle("vault.delete", vault_cases::key("a")),
              "Windows could not remove the credential.");
        // Checked after the write and the delete, the two calls that could have replaced the file
        // with a fresh one.
        QCOMPARE(readAll(path), content);
    }

    void unreadableFile() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/zorv-remote/vault.json";
        // The path exists but cannot be read as a file. That must be reported as an error: a null
        // answer would tell the caller that the key was simply never saved.
        QVERIFY(QDir().mkpath(path));  // a folder where the file should be
        VaultFileStore store(path.toStdString());
        CredentialVault vault(store);
        const auto reply = vault.handle("vault.read", vault_cases::key("a"));
        QVERIFY(reply && reply->isError());
        QCOMPARE(reply->code, std::string("VAULT_ERROR"));
    }
};

QTEST_GUILESS_MAIN(TestRunnerVault)
#include "tst_runner_vault.moc"
