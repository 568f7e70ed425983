// Sending wake packets, only inside the network namespace this test runs in: loopback for
// explicit targets, and a veth pair made here with a default route for the broadcasts to
// 255.255.255.255, caught by listeners on ports 9 and 7. Then the whole relay: a "wake" pushed
// over presence makes the app broadcast and answer "wake.result".
#include <QDir>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QTest>
#include <QUdpSocket>

#include <memory>

#include "app/wake_on_lan_native.h"
#include "common/json.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/wait.h"
#include "tests/support/workspace_rig.h"

using namespace zorv::wake;
using zorv::test::awaitTask;
using zorv::test::DevServerProcess;
using zorv::test::waitFor;
using zorv::test::WorkspaceRig;
using Json = nlohmann::ordered_json;

namespace {

// True only if the command started, ended by itself within five seconds and exited with code 0. A
// missing ip tool, a timeout, a crash and a refused command all come back as false.
bool run(const QStringList& args) {
    QProcess ip;
    ip.start(QStringLiteral("ip"), args);
    return ip.waitForFinished(5000) && ip.exitStatus() == QProcess::NormalExit &&
           ip.exitCode() == 0;
}

// A bind failure is kept in ok instead of thrown, so callers check it before relying on the
// socket. Port 0 lets the system pick a free port, which localPort() then reports.
struct Listener {
    explicit Listener(quint16 port) {
        ok = socket.bind(QHostAddress::AnyIPv4, port, QUdpSocket::ShareAddress);
    }
    // Drains what has already arrived and never waits, so an empty list means only that nothing is
    // queued yet. Callers wait first.
    QList<QByteArray> take() {
        QList<QByteArray> out;
        while (socket.hasPendingDatagrams())
            out.append(socket.receiveDatagram().data());
        return out;
    }
    QUdpSocket socket;
    bool ok = false;
};

}  // namespace

// The cases share one network setup, one server process and two listeners that hold ports 9 and 7
// for the whole run. Direct sends are checked by the bytes that arrive, the relay also by the
// answers the server collected. Those answers pile up, so the relay case counts on from its own
// earlier steps.
class TestWakeSend : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Never on the machine's own network: only inside a namespace holding loopback alone.
        // (sysfs still shows the namespace it was mounted in; the interface list does not.)
        QStringList adapters;
        for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
            adapters.append(i.name());
        // This check comes before the first ip command, so a run in the wrong place stops without
        // changing any interface or route.
        if (qgetenv("ZORV_IN_NETNS") != "1" || adapters != QStringList{QStringLiteral("lo")})
            QFAIL("must run in a network namespace of its own that holds only loopback");
        QVERIFY(run({"link", "add", "zwake0", "type", "veth", "peer", "name", "zwake1"}));
        QVERIFY(run({"addr", "add", "10.203.0.1/24", "dev", "zwake0"}));
        QVERIFY(run({"addr", "add", "10.203.0.2/24", "dev", "zwake1"}));
        QVERIFY(run({"link", "set", "zwake0", "up"}));
        QVERIFY(run({"link", "set", "zwake1", "up"}));
        // A route can only be added through a device that is up, so this follows the link
        // commands.
        QVERIFY(run({"route", "add", "default", "dev", "zwake0"}));
        _nine = std::make_unique<Listener>(9);
        _seven = std::make_unique<Listener>(7);
        QVERIFY(_nine->ok && _seven->ok);
        _server =
            std::make_unique<DevServerProcess>(zorv::test::testFixture("sign_in/fixture.json"));
    }
    void init() {
        // Packets from the previous case may still be on their way. The pause lets them land so
        // they are thrown away here and not counted by the next case.
        QTest::qWait(50);
        _nine->take();
        _seven->take();
    }

    void explicitTargetGetsThreeRounds() {
        Listener a(0), b(0);
        QVERIFY(a.ok && b.ok);
        WakeTarget target{"127.0.0.1", {a.socket.localPort(), b.socket.localPort()}};
        QVERIFY(awaitTask(sendMagicPacket("01:02:03:04:05:06", target)));
        QTest::qWait(50);
        // The expected bytes come from the library's own builder, so this case checks delivery and
        // the number of rounds, not the packet layout.
        const QByteArray packet = *magicPacket("01:02:03:04:05:06");
        QCOMPARE(a.take(), QList<QByteArray>({packet, packet, packet}));
        QCOMPARE(b.take(), QList<QByteArray>({packet, packet, packet}));
    }

    void invalidAddressSendsNothing() {
        QCOMPARE(awaitTask(sendWakePacket("01:02:03:04:05")), false);
        // This address has six well-formed octets, unlike the five above, and must be refused all
        // the same.
        QCOMPARE(awaitTask(sendWakePacket("ff:ff:ff:ff:ff:ff")), false);
        QTest::qWait(50);
        QVERIFY(_nine->take().isEmpty());
        QVERIFY(_seven->take().isEmpty());
    }

    void socketFailureIsFalse() {
        // The same bad target goes through both functions: sendMagicPacket reports the failure by
        // throwing, sendWakePacket turns it into false.
        const WakeTarget bad{"not an address", {9}};
        bool threw = false;
        try {
            awaitTask(sendMagicPacket("01:02:03:04:05:06", bad));
        } catch (const WakeSocketError&) {
            threw = true;
        }
        QVERIFY(threw);
        QCOMPARE(awaitTask(sendWakePacket("01:02:03:04:05:06", bad)), false);
    }

    void broadcastReachesPortsNineAndSeven() {
        QVERIFY(awaitTask(sendWakePacket("AA-BB-CC-00-11-22")));
        const QByteArray packet = *magicPacket("aa:bb:cc:00:11:22");
        // Only port 9 is polled; the pause after it gives port 7 and the later rounds time to
        // arrive.
        QVERIFY(waitFor([&] { return _nine->socket.hasPendingDatagrams(); }));
        QTest::qWait(50);
        for (Listener* l : {_nine.get(), _seven.get()}) {
            const auto got = l->take();
            // A broadcast may reach a listener by more than one path, so three is a lower bound,
            // while every copy must still match.
            QVERIFY(got.size() >= 3);
            for (const QByteArray& d : got)
                QCOMPARE(d, packet);
        }
    }

    void relayedWakeIsBroadcastAndAnswered() {
        WorkspaceRig rig(_server->base());
        auto& ws = rig.make();
        awaitTask(ws.initialize());
        awaitTask(ws.signIn("tech@zorv.test", "tech-password"));
        QVERIFY(ws.deviceId);
        awaitTask(ws.setWakeRelayEnabled(true));
        QVERIFY(ws.wakeRelayEnabled());
        // A push goes to the sockets connected at that moment, so the server must list the relay
        // before the first one.
        QVERIFY(waitFor([&] { return relays() == 1; }));

        push({{"type", "wake"}, {"mac", "02-00-5E-10-20-30"}, {"request", "r-1"}});
        push({{"type", "wake"}, {"mac", "nonsense"}, {"request", "r-2"}});
        QVERIFY(waitFor([&] { return results().size() == 2; }));
        const Json got = results();
        // The two answers may come in either order, so each expected one is looked for in both
        // places. Equality of ordered_json also depends on key order: device, request, sent.
        QVERIFY2(
            got[0] == Json({{"device", *ws.deviceId}, {"request", "r-2"}, {"sent", false}}) ||
                got[1] == Json({{"device", *ws.deviceId}, {"request", "r-2"}, {"sent", false}}),
            got.dump().c_str());
        QVERIFY(got[0] == Json({{"device", *ws.deviceId}, {"request", "r-1"}, {"sent", true}}) ||
                got[1] == Json({{"device", *ws.deviceId}, {"request", "r-1"}, {"sent", true}}));
        const QByteArray packet = *magicPacket("02:00:5e:10:20:30");
        const auto nine = _nine->take();
        QVERIFY(nine.size() >= 3);
        for (const QByteArray& d : nine)
            QCOMPARE(d, packet);
        QVERIFY(_seven->take().size() >= 3);

        // The server's own wake request goes through this relay too.
        WorkspaceRig other(_server->base());
        // A different address from the first rig's, set before the workspace is made, and one the
        // later burst does not use.
        other.adapter->mac = "02:00:5e:99:88:77";
        auto& target = other.make();
        awaitTask(target.initialize());
        awaitTask(target.signIn("tech@zorv.test", "tech-password"));
        QVERIFY(target.deviceId && target.deviceId != ws.deviceId);
        QVERIFY(awaitTask(target.setWakeEnabled(true)));
        // The address reaches the server over presence, apart from the HTTP request below.
        QVERIFY(waitFor([&] {
            const Json state = _server->call("GET", QStringLiteral("/_test/presence"));
            for (const Json& c : state["connections"])
                if (c["device"] == *target.deviceId && c["wake"].is_object())
                    return true;
            return false;
        }));
        const auto result = awaitTask(target.wakeDevice(*target.deviceId));
        // The relay is named by its device name, as people know it.
        awaitTask(ws.refresh());
        // Stays empty if no row has the relay's id, which fails the check below instead of
        // comparing two missing names.
        std::optional<std::string> relayName;
        for (const auto& row : ws.devices)
            if (row.value("id", std::string()) == *ws.deviceId)
                relayName = row.value("name", std::string());
        QVERIFY(relayName && !relayName->empty());
        QCOMPARE(result.relay, relayName);
        // Two answers from the pushes plus this one make three, so the newest is at index 2.
        QVERIFY(waitFor([&] { return results().size() == 3; }));
        QVERIFY(results()[2]["sent"] == true);
        awaitTask(target.closePresence());

        // Commanded wakes are limited per address: a burst beyond the limit is refused.
        for (int i = 0; i < 5; ++i)
            push({{"type", "wake"}, {"mac", "02:00:5e:aa:bb:cc"}, {"request", "burst"}});
        // Refused wakes are answered too: 3 earlier results plus 5 from the burst give 8, of which
        // 3 burst entries say sent and 2 do not.
        QVERIFY(waitFor([&] { return results().size() == 8; }));
        int sent = 0;
        for (const Json& r : results())
            if (r["request"] == "burst" && r["sent"] == true)
                ++sent;
        QCOMPARE(sent, 3);
        awaitTask(ws.closePresence());
    }

    void cleanupTestCase() {
        _server.reset();
        // Removing one end of a veth pair removes the other. The result is ignored, as setup may
        // have stopped before the pair existed.
        run({"link", "del", "zwake0"});
    }

private:
    void push(const Json& frame) {
        _server->call("POST", QStringLiteral("/_test/push"), {{"socket", "all"}, {"frame", frame}});
    }
    // Everything the server has gathered since it started, never cleared here. Another case that
    // pushes wakes would shift the counts of 2, 3 and 8.
    Json results() {
        return _server->call("GET", QStringLiteral("/_test/presence"))["wakeResults"];
    }
    int relays() {
        int n = 0;
        const Json state = _server->call("GET", QStringLiteral("/_test/presence"));
        for (const Json& c : state["connections"])
            n += c["relay"] == true ? 1 : 0;
        return n;
    }

    std::unique_ptr<Listener> _nine;
    std::unique_ptr<Listener> _seven;
    std::unique_ptr<DevServerProcess> _server;
};

QTEST_GUILESS_MAIN(TestWakeSend)
#include "tst_wake_send.moc"
