// Connecting to a device anytime from the real window, over real WebRTC on loopback: the
// Devices page's "Connect" on the user's own Studio PC, the server accepting for the host (the
// session probe serving the host grant with a 1280 by 720 picture), the shell showing the
// connected session with the host's picture, and one still of it kept as the row's picture; then
// the same device again from the shell's reconnect of a recent anytime connection.
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <set>

#include "app/async.h"
#include "app/remote_session.h"
#include "tests/support/event_loop.h"
#include "tests/unattended/devices_window.h"
#include "tests/unattended/probe_process.h"
#include "webrtc/video_renderer.h"

using zorv::WorkspaceView;
using zorv::test::DevServerProcess;
using zorv::test::waitFor;
using Json = nlohmann::ordered_json;

using namespace zorv::test::devices;
namespace probe = zorv::test::unattended;

namespace {

constexpr char kDevice[] = "dev-studio";

// The pending connect request of the device that `known` does not hold yet.
std::string newConnectRequest(DevServerProcess& server, const std::set<std::string>& known) {
    std::string id;
    waitFor([&] {
        const Json all = server.call("GET", QStringLiteral("/_test/unattended"));
        for (const Json& r : all["requests"])
            if (r["kind"] == "connect" && r["device"] == kDevice && r["status"] == "pending" &&
                !known.count(r["id"].get<std::string>()))
                id = r["id"].get<std::string>();
        return !id.empty();
    }, 30000);
    return id;
}

// Accepts the request for the host and starts the host probe on its grant once the viewer is
// on the signalling, as the agent's viewer watch would.
std::unique_ptr<probe::Process> serveHost(DevServerProcess& server, const std::string& request,
                                          QTemporaryDir& home) {
    const Json grant = server.call("POST", QStringLiteral("/_test/unattended/accept"),
                                   Json{{"request", request}, {"preview", false}, {"control", true}});
    if (!grant.contains("hostTicket"))
        return nullptr;
    const bool viewerThere = waitFor([&] {
        const Json signalling = server.call("GET", QStringLiteral("/_test/signalling"));
        for (const Json& session : signalling["sessions"])
            if (session["id"] == grant["sessionId"] && session["viewerSocket"] != -1)
                return true;
        return false;
    }, 30000);
    if (!viewerThere)
        return nullptr;
    return std::make_unique<probe::Process>(
        probe::bin("zorv-session-probe"),
        QStringList{"--server", QString::fromStdString(server.base()), "--role", "unattended-host",
                    "--grant", QString::fromStdString(grant.dump()), "--video", "1280x720",
                    "--loopback", "--no-stdin"},
        home);
}

// The open session is connected and its picture is on the shell's stage; else what is missing.
std::string connectedWithPicture(Window& win) {
    std::string missing;
    waitFor([&] {
        zorv::RemoteSession* s = win.shell()->openSession();
        if (win.shell()->screen() != WorkspaceView::Screen::session || !s)
            missing = "no open session on the shell's screen";
        else if (!s->connected || s->statusText(false) != QStringLiteral("Connected"))
            missing = "the session reads " + s->statusText(false).toStdString();
        else if (!s->renderer() || s->renderer()->videoSize().isEmpty())
            missing = "no picture";
        else
            missing.clear();
        return missing.empty();
    }, 60000);
    return missing;
}

}  // namespace

class TestDevicesConnect : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void connectFromThePageAndReconnect() {
        DevServerProcess server(zorv::test::testFixture("unattended/fixture.json"));
        Window win(server, "acc-owner");
        // This namespace has only the loopback interface, which ICE leaves out by default.
        win.shell()->sessionAddressPolicy = zorv::webrtc::AddressPolicy::LoopbackOnly;
        QVERIFY(win.open());
        QVERIFY(waitFor([&] { return win.rows().count("Studio PC"); }));

        // From the page.
        QPushButton* connect = rowAction(win.root.get(), "Connect", "Studio PC");
        QVERIFY(connect && connect->isEnabled());
        connect->click();
        const std::string first = newConnectRequest(server, {});
        QVERIFY2(!first.empty(), "the window never asked");
        QTemporaryDir hostHome;
        auto host = serveHost(server, first, hostHome);
        QVERIFY2(host, "the viewer never came to the signalling");
        const std::string firstMissing = connectedWithPicture(win);
        host->waitLine([](const Json&) { return false; }, 200);
        QVERIFY2(firstMissing.empty(), (firstMissing + "\n" + host->all()).c_str());
        win.root->grab().save(QDir::current().filePath(QStringLiteral("devices-connected.png")));
        // The watch the page started keeps one still of the user's own device.
        QVERIFY(waitFor([&] { return win.workspace().deviceThumbnail(kDevice).has_value(); }, 20000));
        const QImage still = QImage::fromData(win.workspace().deviceThumbnail(kDevice)->image, "PNG");
        QCOMPARE(still.size(), QSize(240, 135));

        // Ended and closed, the shell is back on its pages.
        zorv::test::awaitTask(win.shell()->openSession()->end());
        zorv::test::awaitTask(win.shell()->closeSession());
        QVERIFY(waitFor([&] { return win.shell()->screen() == WorkspaceView::Screen::pages; }));
        QVERIFY(!win.shell()->openSession());

        // Again from the shell, as a recent anytime connection.
        const Json record{{"id", "ses-recent"}, {"deviceId", kDevice}, {"name", "Studio PC"},
                          {"mode", "anytime"}};
        zorv::async::spawn(win.shell()->reconnect(record), "reconnect");
        const std::string second = newConnectRequest(server, {first});
        QVERIFY2(!second.empty(), "the reconnect never asked");
        QTemporaryDir secondHome;
        auto again = serveHost(server, second, secondHome);
        QVERIFY2(again, "the viewer never came to the signalling");
        const std::string secondMissing = connectedWithPicture(win);
        again->waitLine([](const Json&) { return false; }, 200);
        QVERIFY2(secondMissing.empty(), (secondMissing + "\n" + again->all()).c_str());
    }
};

QTEST_MAIN(TestDevicesConnect)
#include "tst_devices_connect.moc"
