// The vault rules against the Secret Service: run under dbus-run-session, the test starts its
// own gnome-keyring with an unlocked login keyring in the test's own data folder.
#include <gio/gio.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include "runner/linux/credential_store_factory.h"
#include "runner/linux/secret_service_store.h"
#include "runner/linux/vault_file_store.h"
#include "tests/runner_vault/vault_cases.h"

using namespace zorv;
using namespace zorv::runner;

namespace {

// Asks the bus itself whether the name has an owner, which does not start a service the way a call
// to the name could. A missing bus, a failed call or no answer within 2000 ms all count as not
// owned, so callers can poll this. The reply and the connection reference belong to this function
// and are released before it returns.
bool secretsNameOwned() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    // Starts as FALSE so that a failed call, which leaves reply null, gives a definite answer.
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

}  // namespace

// All slots share the one daemon held in _keyring: initTestCase starts it, the tests talk to it
// over the session bus, and cleanupTestCase stops it. A QSKIP in initTestCase skips the tests of
// the whole class, so a machine without the needed tools reports a skip and not a failure.
class TestRunnerVaultSecret : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        qunsetenv("ZORV_VAULT");
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QSKIP("no session bus: run this test under dbus-run-session");
        }
        const QString daemon = QStandardPaths::findExecutable("gnome-keyring-daemon");
        if (daemon.isEmpty()) {
            QSKIP("gnome-keyring-daemon is not installed (scripts/install-deps)");
        }
        // Nobody else may answer for the keyring before ours does.
        QVERIFY(!secretsNameOwned());
        _keyring.setProgram(daemon);
        // In the foreground the daemon stays this process's child, so _keyring.state() shows
        // whether it is alive and terminate() reaches it.
        _keyring.setArguments({"--foreground", "--unlock", "--components=secrets"});
        _keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _keyring.start();
        if (!_keyring.waitForStarted(10'000)) {
            QSKIP("gnome-keyring-daemon could not be started");
        }
        // --unlock reads the login keyring's password from stdin, creating the keyring.
        _keyring.write("zorv-test-password");
        // Closing the channel sends end of file once the password is written; the text has no line
        // break, so this is what marks its end.
        _keyring.closeWriteChannel();
        QElapsedTimer waited;
        waited.start();
        // Waits for the name and not just for the process, because the daemon needs time to claim
        // it. The loop ends early if the daemon exits, and after 20 seconds at the latest.
        while (!secretsNameOwned() && _keyring.state() == QProcess::Running &&
               waited.elapsed() < 20'000) {
            // qWait keeps the event loop running, which QProcess needs to send the password and to
            // notice that the daemon has exited. A plain sleep would stall both.
            QTest::qWait(50);
        }
        if (!secretsNameOwned()) {
            QSKIP(qPrintable("gnome-keyring did not come up on the session bus: " +
                             QString::fromLocal8Bit(_keyring.readAll())));
        }
        QVERIFY(SecretServiceStore::available());
    }

    // Does nothing if the daemon was never started or has already ended. Otherwise it asks
    // politely, waits up to 5 seconds, then kills it and waits again, so that no daemon outlives
    // the test.
    void cleanupTestCase() {
        if (_keyring.state() != QProcess::NotRunning) {
            _keyring.terminate();
            if (!_keyring.waitForFinished(5000)) {
                _keyring.kill();
                _keyring.waitForFinished(5000);
            }
        }
    }

    void factoryPicksSecretService() {
        QVERIFY(dynamic_cast<SecretServiceStore*>(makeCredentialStore().get()));
    }

    void secretCases_data() {
        QTest::addColumn<int>("index");
        const auto table = vault_cases::cases();
        for (std::size_t i = 0; i < table.size(); ++i) {
            QTest::newRow(table[i].name.c_str()) << int(i);
        }
    }

    void secretCases() {
        QFETCH(int, index);
        // Each row gets a new store object, so what a row reads back has to come from the keyring
        // and not from memory.
        SecretServiceStore store;
        CredentialVault vault(store);
        const auto problem = vault_cases::run(vault, vault_cases::cases()[std::size_t(index)]);
        QVERIFY2(!problem, problem ? problem->c_str() : "");
    }

    // The secret is the keyring's item with the attribute "target", seen by another client,
    // and no vault file appears.
    void storedInKeyring() {
        // Goes through the factory and not a named store, so the test covers the path the program
        // takes: choice of store, vault rules, keyring.
        auto store = makeCredentialStore();
        CredentialVault vault(*store);
        const std::string value = "\xD8\xB3\xD8\xB1 token";
        const auto reply = vault.handle("vault.write", vault_cases::keyValue("server.a", value));
        QVERIFY(reply && reply->isSuccess());

        QProcess lookup;
        // The target is the vault's prefix "Zorv Remote:" followed by the key, so "server.a" is
        // looked up as "Zorv Remote:server.a".
        lookup.start("secret-tool", {"lookup", "target", "Zorv Remote:server.a"});
        QVERIFY(lookup.waitForFinished(20'000));
        QCOMPARE(lookup.exitCode(), 0);
        // Compares raw bytes, so a changed encoding or an added line break would fail.
        QCOMPARE(lookup.readAllStandardOutput(), QByteArray::fromStdString(value));
        QVERIFY(!QFile::exists(QString::fromStdString(VaultFileStore::defaultPath())));

        QVERIFY(vault.handle("vault.delete", vault_cases::key("server.a"))->isSuccess());
        lookup.start("secret-tool", {"lookup", "target", "Zorv Remote:server.a"});
        QVERIFY(lookup.waitForFinished(20'000));
        // Only the output is checked this time, since a lookup that finds nothing prints nothing;
        // the exit code is left out on purpose of the comparison.
        QVERIFY(lookup.readAllStandardOutput().isEmpty());
    }

private:
    QProcess _keyring;
};

QTEST_GUILESS_MAIN(TestRunnerVaultSecret)
#include "tst_runner_vault_secret.moc"
