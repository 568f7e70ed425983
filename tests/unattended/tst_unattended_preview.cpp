// A view-only preview between two processes over real WebRTC on loopback: the viewer (the core
// probe) asks, the server accepts for the host (the session probe serving the host grant with a
// 1920 by 1080 picture), frames arrive, the preview closes and withdraws its request, and the
// viewer keeps one 240 by 135 picture of its own device, owner-only on disk.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include "tests/support/dev_server_process.h"
#include "tests/unattended/probe_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

using namespace zorv::test::unattended;

class TestUnattendedPreview : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void previewBetweenTwoProcesses() {
        DevServerProcess server(zorv::test::testFixture("unattended/fixture.json"));
        QTemporaryDir viewerHome, hostHome;
        const QString prefs = viewerHome.filePath("preferences.json");
        Process viewer(bin("zorv-core-probe"),
                       {"--server", QString::fromStdString(server.base()), "--token",
                        QString::fromStdString(server.token("acc-owner")), "--loopback",
                        "--preferences", prefs, "initialize", "preview", "dev-studio", "8",
                        "thumbnails"},
                       viewerHome);

        std::string id;
        QElapsedTimer timer;
        timer.start();
        while (id.empty() && timer.elapsed() < 30000) {
            const Json all = server.call("GET", QStringLiteral("/_test/unattended"));
            for (const Json& r : all["requests"])
                if (r["kind"] == "preview" && r["device"] == "dev-studio")
                    id = r["id"].get<std::string>();
            QTest::qWait(100);
        }
        QVERIFY2(!id.empty(), "the viewer never asked");
        const Json grant = server.call("POST", QStringLiteral("/_test/unattended/accept"),
                                       Json{{"request", id}, {"preview", true},
                                            {"previewSeconds", 30}});
        QVERIFY(grant.contains("hostTicket"));
        QVERIFY(grant["preview"] == Json(true));
        QVERIFY(grant["control"] == Json(false));
        // The host serves once the viewer is on the signalling, as the agent's viewer watch
        // has it wait for the viewer.
        bool viewerThere = false;
        timer.restart();
        while (!viewerThere && timer.elapsed() < 30000) {
            const Json signalling = server.call("GET", QStringLiteral("/_test/signalling"));
            for (const Json& session : signalling["sessions"])
                if (session["id"] == grant["sessionId"] && session["viewerSocket"] != -1)
                    viewerThere = true;
            QTest::qWait(100);
        }
        QVERIFY2(viewerThere, viewer.all().c_str());
        Process host(bin("zorv-session-probe"),
                     {"--server", QString::fromStdString(server.base()), "--role",
                      "unattended-host", "--grant", QString::fromStdString(grant.dump()),
                      "--video", "1920x1080", "--loopback", "--no-stdin"},
                     hostHome);

        const Json preview = commandLine(viewer, "preview", 90000);
        QVERIFY2(preview.is_object(), viewer.all().c_str());
        QVERIFY2(preview["ok"] == true, preview.dump().c_str());
        QVERIFY(preview["result"]["preview"] == Json(true));
        QVERIFY(preview["result"]["control"] == Json(false));
        // Closing withdraws the request, connected or not.
        QCOMPARE(server.requestsTo("/api/unattended/requests/" + id, "DELETE").size(), 1u);

        QVERIFY2(preview["result"]["wasConnected"] == Json(true),
                 (preview.dump() + "\n" + host.all()).c_str());
        // The anytime host shares at once: its first offer must carry the picture.
        QVERIFY2(preview["result"]["frames"].get<int>() > 0, preview.dump().c_str());
        QVERIFY(preview["result"]["rendered"].get<int>() > 0);

        const Json thumbnails = commandLine(viewer, "thumbnails", 10000);
        QVERIFY(thumbnails.is_object());
        const Json list = thumbnails["result"]["thumbnails"];
        QCOMPARE(list.size(), 1u);
        QVERIFY(list[0]["width"] == Json(240));
        QVERIFY(list[0]["height"] == Json(135));
        const Json key = Json::parse(list[0]["key"].get<std::string>());
        QVERIFY(key[3] == Json("dev-studio"));
        // Screen pictures stay on disk a week: owner-only, and as the JSON text in a string.
        QCOMPARE(QFile::permissions(prefs) & (QFile::ReadGroup | QFile::ReadOther),
                 QFileDevice::Permissions());
        QFile file(prefs);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Json stored = Json::parse(file.readAll().toStdString());
        QVERIFY(stored["devices.thumbnails.v1"].is_string());
    }
};

QTEST_GUILESS_MAIN(TestUnattendedPreview)
#include "tst_unattended_preview.moc"
