// zorv-screen-lab --server with this computer's host settings: the anytime-access pane turned on
// with the lab's device key, its pictures in English and Arabic, the Windows startup dialog, and
// the permissions card.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>

#include "tests/support/dev_server_process.h"
#include "tests/support/lab_process.h"

using Json = nlohmann::ordered_json;
using zorv::test::DevServerProcess;
using zorv::test::LabProcess;

// Each test function, and each data row, gets its own server, folder and token from init(). Tests
// then start the lab as a separate process and steer it by sending a command and waiting for the
// line that answers it.
class TestScreenLabHost : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DevServerProcess> _server;
    std::unique_ptr<QTemporaryDir> _dir;
    std::string _token;

    // Builds the lab's command line and writes the token file it refers to, so init() must have
    // filled the members first. The file is closed before returning because the lab reads it from
    // another process and must find the bytes on disk.
    QStringList args(const QString& component) {
        const QString path = _dir->filePath("token");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray::fromStdString(_token));
        f.close();
        return QStringList{"--server", QString::fromStdString(_server->base()), "--token-file",
                           path, "--size", "900x1400", component};
    }

private Q_SLOTS:
    void init() {
        _server = std::make_unique<DevServerProcess>(
            zorv::test::testFixture("unattended/host_settings.json"));
        _dir = std::make_unique<QTemporaryDir>();
        // Asks the server just started for the token, since a token belongs to that server's own
        // sign-ins.
        _token = _server->call("POST", "/_test/token", Json{{"account", "acc-owner"}})["token"];
    }
    // Qt Test runs this after a failed test too, so a server process is not left behind when a
    // check returns early.
    void cleanup() {
        _server.reset();
        _dir.reset();
    }

    // "Allow connections", "Save changes", "Turn on": the host record carries the lab's key.
    void anytimeTurnsOn() {
        LabProcess lab(args("anytime"));
        QVERIFY2(!lab.waitEvent("ready").is_null(), lab.errors().constData());
        // "ready" does not by itself promise that the pane shows its controls, so the test waits
        // for the text before clicking it.
        lab.send({{"cmd", "wait"}, {"text", "Allow connections"}});
        QVERIFY(!lab.waitEvent("seen").is_null());
        lab.send({{"cmd", "click"}, {"text", "Allow connections"}});
        lab.send({{"cmd", "click"}, {"text", "Save changes"}});
        // Saving first opens a confirmation. Waiting for its line makes sure that "Turn on" is
        // clicked in an open dialog.
        const Json dialog = lab.waitOp("dialog");
        QCOMPARE(dialog.value("title", ""), std::string("Turn on anytime access?"));
        lab.send({{"cmd", "click"}, {"text", "Turn on"}});
        // Leaves time for the key and the request to the server. The dump that follows is answered
        // after this wait, so its arrival shows that the wait is over before the lab is told to
        // finish.
        lab.send({{"cmd", "wait"}, {"ms", 1500}});
        lab.send({{"cmd", "dump"}});
        const Json dump = lab.waitEvent("dump");
        QCOMPARE(lab.finish(), 0);
        // Keeps the last matching PUT. If none was sent, put stays null and the is_object() check
        // fails. rfind with position 0 tests for a prefix, so whatever follows "/api/unattended/"
        // is accepted.
        Json put;
        for (const Json& entry : _server->requests())
            if (entry.value("method", "") == "PUT" &&
                entry.value("path", "").rfind("/api/unattended/", 0) == 0)
                put = entry["json"];
        QVERIFY(put.is_object());
        QCOMPARE(put.value("enabled", false), true);
        QVERIFY(put.contains("publicKey"));
        QCOMPARE(put["publicKey"].value("crv", ""), std::string("P-256"));
    }

    // The pane as an owner first sees it, in English and in Arabic (right to left), kept under
    // test-output/host-settings for a person to look at.
    void anytimeScreenshots_data() {
        QTest::addColumn<bool>("arabic");
        QTest::addColumn<QString>("shown");
        QTest::newRow("English") << false << "Allow connections";
        // An empty text skips the wait for wording, so this row relies on the timed wait alone.
        QTest::newRow("Arabic") << true << "";
    }
    void anytimeScreenshots() {
        QFETCH(bool, arabic);
        QFETCH(QString, shown);
        QStringList a = args("anytime");
        // Put in front so that the component name stays the last argument.
        if (arabic)
            a.prepend("--arabic");
        LabProcess lab(a);
        QVERIFY2(!lab.waitEvent("ready").is_null(), lab.errors().constData());
        if (!shown.isEmpty()) {
            lab.send({{"cmd", "wait"}, {"text", shown.toStdString()}});
            QVERIFY(!lab.waitEvent("seen").is_null());
        }
        lab.send({{"cmd", "wait"}, {"ms", 1500}});
        const QString out = qEnvironmentVariable("ZORV_BUILD_DIR") + "/test-output/host-settings";
        QDir().mkpath(out);
        const QString file = QStringLiteral("%1/anytime-%2.png").arg(out, arabic ? "ar" : "en");
        lab.send({{"cmd", "screenshot"}, {"file", file.toStdString()}});
        // Waits for the lab's own report, because the file may be opened here only once the other
        // process has written it.
        QCOMPARE(lab.waitEvent("screenshot").value("saved", false), true);
        QCOMPARE(lab.finish(), 0);
        QImage image(file);
        QVERIFY(!image.isNull());
        QSet<QRgb> colours;
        // Samples a grid instead of every pixel: an image of 900 by 1400 gives 70 columns and 83
        // rows, 5810 pixels. At least five distinct colours must turn up, which a plain fill
        // cannot give.
        for (int y = 0; y < image.height(); y += 17)
            for (int x = 0; x < image.width(); x += 13)
                colours.insert(image.pixel(x, y));
        QVERIFY2(colours.size() > 4, "a blank picture");
    }

    void startupAndPermissions() {
        {
            // The block ends the first lab before the second one starts, so the two never run side
            // by side.
            LabProcess lab(args("startup"));
            QVERIFY2(!lab.waitEvent("ready").is_null(), lab.errors().constData());
            const Json dialog = lab.waitOp("dialog");
            QCOMPARE(dialog.value("title", ""), std::string("Linux startup"));
            QCOMPARE(lab.finish(), 0);
        }
        LabProcess lab(args("host-permissions"));
        QVERIFY2(!lab.waitEvent("ready").is_null(), lab.errors().constData());
        lab.send({{"cmd", "wait"}, {"text", "Ready"}});
        QVERIFY(!lab.waitEvent("seen").is_null());
        QCOMPARE(lab.finish(), 0);
    }
};

// Creates a GUI application for the test process as well, although the lab's windows belong to the
// child process.
QTEST_MAIN(TestScreenLabHost)
#include "tst_screen_lab_host.moc"
