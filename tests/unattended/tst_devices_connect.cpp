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

// One anytime connect as the window asked for it: the server accepts its pending request (the
// one not in `known`) for the host, whose probe starts on the grant once the viewer is on the
// signalling, as the agent's viewer watch would; then the shell's open session must be
// connected with the host's picture on its stage: `missing` says what is not, empty when all is.
struct Served {
    std::string request;
    std::unique_ptr<probe::Process> host;
    std::string missing;
};
Served serve(DevServerProcess& server, Window& win, QTemporaryDir& home,
             const std::set<std::string>& known = {}) {
    Served out;
    out.request = pendingRequest(server, "connect", kDevice, known, 30000);
    if (out.request.empty())
        return {{}, nullptr, "the window never asked"};
    const Json grant = server.call("POST", QStringLiteral("/_test/unattended/accept"),
                                   Json{{"request", out.request}, {"preview", false}, {"control", true}});
    const bool viewerThere = grant.contains("hostTicket") && waitFor([&] {
        const Json signalling = server.call("GET", QStringLiteral("/_test/signalling"));
        for (const Json& session : signalling["sessions"])
            if (session["id"] == grant["sessionId"] && session["viewerSocket"] != -1)
                return true;
        return false;
    }, 30000);
    if (!viewerThere)
        return {out.request, nullptr, "the viewer never came to the signalling"};
    out.host = std::make_unique<probe::Process>(
        probe::bin("zorv-session-probe"),
        QStringList{"--server", QString::fromStdString(server.base()), "--role", "unattended-host",
                    "--grant", QString::fromStdString(grant.dump()), "--video", "1280x720",
                    "--loopback", "--no-stdin"},
        home);
    waitFor([&] {
        zorv::RemoteSession* s = win.shell()->openSession();
        if (win.shell()->screen() != WorkspaceView::Screen::session || !s)
            out.missing = "no open session on the shell's screen";
        else if (!s->connected || s->statusText(false) != QStringLiteral("Connected"))
            out.missing = "the session reads " + s->statusText(false).toStdString();
        else if (!s->renderer() || s->renderer()->videoSize().isEmpty())
            out.missing = "no picture";
        else
            out.missing.clear();
        return out.missing.empty();
    }, 60000);
    if (!out.missing.empty()) {
        out.host->waitLine([](const Json&) { return false; }, 200);
        out.missing += "\n" + out.host->all();
    }
    return out;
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
        // While the host has yet to answer, the row says what is going on.
        QPushButton* connecting = nullptr;
        QVERIFY(waitFor([&] {
            return (connecting = rowAction(win.root.get(), QString::fromUtf8("Connecting…"),
                                           "Studio PC"));
        }));
        QVERIFY(!connecting->isEnabled());
        QTemporaryDir hostHome;
        const Served first = serve(server, win, hostHome);
        QVERIFY2(first.missing.empty(), first.missing.c_str());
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
        QVERIFY(waitFor([&] { return rowAction(win.root.get(), "Connect", "Studio PC"); }));
        QVERIFY(!rowAction(win.root.get(), QString::fromUtf8("Connecting…"), "Studio PC"));

        // Again from the shell, as a recent anytime connection.
        const Json record{{"id", "ses-recent"}, {"deviceId", kDevice}, {"name", "Studio PC"},
                          {"mode", "anytime"}};
        zorv::async::spawn(win.shell()->reconnect(record), "reconnect");
        QTemporaryDir secondHome;
        const Served second = serve(server, win, secondHome, {first.request});
        QVERIFY2(second.missing.empty(), second.missing.c_str());
    }
};

QTEST_MAIN(TestDevicesConnect)
#include "tst_devices_connect.moc"
