// Control and input end to end: a host probe that answers the host channel with the program's
// Linux side (XTest on a private Xvfb with openbox) and a viewer probe, against the development
// server over real WebRTC in a namespace that holds only loopback. The pointer is read back
// with xdotool and the keys with xev.
#include <QTemporaryDir>

#include "tests/support/session_harness.h"

namespace {

bool pointerReaches(int x, int y, int ms = 10'000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (pointer() == std::make_pair(x, y))
            return true;
        QTest::qWait(100);
    }
    return false;
}


bool isEvent(const Json& e, const char* event, const char* key, const Json& value) {
    const auto* field = zorv::json::field(e, key);
    return text(e, "event") == event && field && *field == value;
}

}  // namespace

class TestSessionControlE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    QTemporaryDir dir;
    StandinState standin;

    // A host sharing with code and passcode, its user confirming when told; a viewer joining.
    // True once the host's user can confirm.
    bool connectPair(Probe& host, Probe& viewer, const QString& share) {
        PairOptions options;
        options.host = {QStringLiteral("--confirm"), QStringLiteral("ask"), QStringLiteral("--share"),
                        share, QStringLiteral("--native"), QStringLiteral("x11"),
                        QStringLiteral("--native-log")};
        options.hostEnvironment = standin.environment();
        return connectHostAndJoiner(host, viewer, *server, options) &&
               host.waitEvent("security-code", kLong) && viewer.waitEvent("security-code", kLong) &&
               waitReady(host);
    }

    std::optional<Json> controlError(Probe& host) {
        const int from = host.count();
        host.send(QStringLiteral("control on"));
        return host.waitFor(
            [](const Json& e) { return text(e, "event") == "error" && text(e, "where") == "control"; },
            kLong, from);
    }

    void move(Probe& viewer, double x, double y) {
        viewer.send(QString::fromStdString(
            "input " + Json{{"action", "pointer"}, {"phase", "move"}, {"x", x}, {"y", y}}.dump()));
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        standin = StandinState(dir.filePath(QStringLiteral("standin.json")));
    }

    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
        QVERIFY(standin.write());
    }

    void cleanup() { server.reset(); }

    void controlMovesThePointerAndTypesKeys() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer, QStringLiteral("display")));

        // Before the code is compared, control cannot be turned on.
        auto refused = controlError(host);
        QVERIFY(refused);
        QCOMPARE(text(*refused, "message"),
                 std::string("Compare the security code before allowing control."));

        host.send(QStringLiteral("confirm"));
        QVERIFY(host.waitEvent("confirmed", kLong));
        host.send(QStringLiteral("control on"));
        QVERIFY(host.waitFor([](const Json& e) { return isEvent(e, "control", "on", true); }, kLong));
        QVERIFY(viewer.waitFor([](const Json& e) { return isEvent(e, "control", "on", true); }, kLong));

        // Fractions land on the display's pixels; 1.0 is the last pixel, never past it.
        move(viewer, 0.25, 0.75);
        QVERIFY(pointerReaches(480, 810));
        move(viewer, 1, 1);
        QVERIFY(pointerReaches(1919, 1079));

        KeyWatch keys;
        QVERIFY(keys.start());
        viewer.send(QStringLiteral("chord ShiftLeft,KeyA"));
        QVERIFY(keys.sees({"press Shift_L", "press A", "release A", "release Shift_L"}));
        viewer.send(QStringLiteral("text Hi!"));
        QVERIFY(keys.sees({"press H", "release H", "press i", "release i", "press exclam",
                           "release exclam"}));

        // A key left down is released on this computer when control goes off.
        viewer.send(QStringLiteral(R"(input {"action":"key","key":"KeyB","down":true})"));
        QVERIFY(keys.sees({"press b"}));
        host.send(QStringLiteral("control off"));
        QVERIFY(keys.sees({"release b"}));
        QVERIFY(viewer.waitFor([](const Json& e) { return isEvent(e, "control", "on", false); }, kLong));

        // With control off the pointer stays where it was, also for a viewer that skips its
        // own gates.
        move(viewer, 0.5, 0.5);
        viewer.send(QStringLiteral(
            R"(raw {"type":"input","action":"pointer","phase":"move","x":0.5,"y":0.5})"));
        QTest::qWait(1'500);
        QVERIFY(pointer() == std::make_pair(1919, 1079));
        // The program was asked for no input after it turned control off.
        bool off = false;
        for (const Json& e : host.events()) {
            if (text(e, "event") != "native")
                continue;
            const Json* args = zorv::json::object(e, "args");
            if (text(e, "method") == "authorize" && args &&
                zorv::json::boolean(*args, "enabled") == false)
                off = true;
            QVERIFY2(!(off && text(e, "method") == "input"), e.dump().c_str());
        }
        QVERIFY(off);
    }

    void guardsPathAndQuality() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer, QStringLiteral("display")));
        host.send(QStringLiteral("confirm"));
        QVERIFY(host.waitEvent("confirmed", kLong));
        host.send(QStringLiteral("control on"));
        QVERIFY(viewer.waitFor([](const Json& e) { return isEvent(e, "control", "on", true); }, kLong));
        move(viewer, 0.5, 0.5);
        QVERIFY(pointerReaches(960, 540));

        // The desktop stops taking input: the viewer hears it, then the probe says locked, and
        // nothing moves.
        int from = viewer.count();
        QVERIFY(standin.write(Json{{"desktopAvailable", false}}));
        QVERIFY(viewer.waitFor([](const Json& e) { return isEvent(e, "desktop", "available", false); },
                               kLong, from));
        QVERIFY(viewer.waitFor(
            [](const Json& e) { return isEvent(e, "input-issue", "issue", "locked"); }, kLong, from));
        move(viewer, 0.1, 0.1);
        QTest::qWait(1'000);
        QVERIFY(pointer() == std::make_pair(960, 540));
        from = viewer.count();
        QVERIFY(standin.write(Json{{"desktopAvailable", true}}));
        QVERIFY(viewer.waitFor([](const Json& e) { return isEvent(e, "desktop", "available", true); },
                               kLong, from));
        QVERIFY(viewer.waitFor(
            [](const Json& e) { return isEvent(e, "input-issue", "issue", nullptr); }, kLong, from));
        move(viewer, 0.1, 0.1);
        QVERIFY(pointerReaches(192, 108));

        // An administrator window in front pauses input with control kept on.
        from = viewer.count();
        QVERIFY(standin.write(Json{{"desktopAvailable", true}, {"foregroundElevated", true}}));
        QVERIFY(viewer.waitFor(
            [](const Json& e) { return isEvent(e, "input-issue", "issue", "elevatedWindow"); }, kLong,
            from));
        auto during = host.state();
        QVERIFY(during);
        QVERIFY(zorv::json::boolean(*during, "control") == true);
        from = viewer.count();
        QVERIFY(standin.write(Json{{"desktopAvailable", true}, {"foregroundElevated", false}}));
        QVERIFY(viewer.waitFor(
            [](const Json& e) { return isEvent(e, "input-issue", "issue", nullptr); }, kLong, from));

        // The host's own marks never come from the viewer: a modified viewer's are dropped
        // before the program sees the packet.
        int hostFrom = host.count();
        viewer.send(QStringLiteral(
            R"(raw {"type":"input","action":"pointer","phase":"move","x":0.2,"y":0.2,"menuClipboard":true,"guardForeground":true})"));
        auto marked = host.waitFor(
            [](const Json& e) {
                const Json* args = zorv::json::object(e, "args");
                return text(e, "event") == "native" && text(e, "method") == "input" && args &&
                       zorv::json::number(*args, "x") == 0.2;
            },
            kLong, hostFrom);
        QVERIFY(marked);
        const Json* markedArgs = zorv::json::object(*marked, "args");
        QVERIFY(!markedArgs->contains("menuClipboard"));
        QVERIFY(!markedArgs->contains("guardForeground"));
        QVERIFY(!markedArgs->contains("type"));
        QVERIFY(pointerReaches(384, 216));

        // A silent channel: the viewer gives up on it, a new "zorv" is bound, input works.
        from = viewer.count();
        hostFrom = host.count();
        host.send(QStringLiteral("mute-channel"));
        QVERIFY(viewer.waitFor(
            [](const Json& e) { return isEvent(e, "control-path", "blocked", true); }, kLong, from));
        QVERIFY(host.waitEvent("channel", kLong, hostFrom));
        QVERIFY(viewer.waitFor(
            [](const Json& e) { return isEvent(e, "control-path", "blocked", false); }, kLong, from));
        QVERIFY(viewer.waitFor([](const Json& e) { return text(e, "event") == "channel"; }, kLong,
                               from));
        QElapsedTimer moving;
        moving.start();
        bool moved = false;
        while (!moved && moving.elapsed() < 20'000) {
            move(viewer, 0.75, 0.25);
            moved = pointerReaches(1440, 270, 1'000);
        }
        QVERIFY(moved);

        // The viewer picks a preset; the host's sender takes its limits.
        from = viewer.count();
        viewer.send(QStringLiteral("quality Balanced"));
        QVERIFY(viewer.waitFor(
            [](const Json& e) {
                return text(e, "event") == "quality" && text(e, "value") == "Balanced" &&
                       text(e, "effective") == "Balanced";
            },
            kLong, from));
        auto state = host.state();
        QVERIFY(state);
        const Json* sender = zorv::json::object(*state, "sender");
        QVERIFY(sender);
        QVERIFY(zorv::json::integer(*sender, "maxBitrate") == 2500000);
        QVERIFY(zorv::json::number(*sender, "maxFramerate") == 24.0);
        QVERIFY(zorv::json::number(*sender, "scaleResolutionDownBy") == 1.0);
        QCOMPARE(text(*sender, "degradationPreference"), std::string("maintain-resolution"));
        // Anything but the four presets stays on the viewer.
        from = viewer.count();
        viewer.send(QStringLiteral("quality Ultra"));
        QTest::qWait(500);
        QVERIFY(!viewer.waitEvent("quality", 0, from));
    }

    void testPictureSafetyActionsAndChat() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer, QStringLiteral("test")));
        host.send(QStringLiteral("confirm"));
        QVERIFY(host.waitEvent("confirmed", kLong));
        // The test picture is no display: nothing on it can be controlled.
        auto refused = controlError(host);
        QVERIFY(refused);
        QCOMPARE(text(*refused, "message"),
                 std::string("Choose a display that supports control and connect first."));

        // The viewer asks; the host's user refuses, then allows on a screen that cannot be
        // controlled, which fails with the reason.
        viewer.send(QStringLiteral("request-control"));
        QVERIFY(host.waitFor([](const Json& e) { return isEvent(e, "control-request", "requested", true); },
                             kLong));
        host.send(QStringLiteral("answer-control deny"));
        QVERIFY(host.waitFor([](const Json& e) { return isEvent(e, "control-request", "requested", false); },
                             kLong));
        QElapsedTimer denied;
        denied.start();
        bool deniedSeen = false;
        while (!deniedSeen && denied.elapsed() < 10'000) {
            auto state = viewer.state();
            deniedSeen = state && zorv::json::boolean(*state, "controlRequestDenied") == true &&
                      zorv::json::boolean(*state, "controlRequestPending") == false;
        }
        QVERIFY(deniedSeen);
        viewer.send(QStringLiteral("request-control"));
        QVERIFY(host.waitFor([](const Json& e) { return isEvent(e, "control-request", "requested", true); },
                             kLong));
        host.send(QStringLiteral("answer-control allow"));
        auto failed = host.waitFor(
            [](const Json& e) { return text(e, "event") == "error" && text(e, "where") == "answer-control"; },
            kLong);
        QVERIFY(failed);
        QCOMPARE(text(*failed, "message"),
                 std::string("Choose a display that supports control and connect first."));

        viewer.send(QStringLiteral("chat   hello there  "));
        QVERIFY(host.waitFor(
            [](const Json& e) { return text(e, "event") == "chat" && text(e, "text") == "hello there"; },
            kLong));

        auto started = host.waitStatus("Connected", 0);
        const std::string sessionId = text(*started, "sessionId");
        host.send(QStringLiteral("block"));
        QVERIFY(host.waitEvent("block", kLong));
        viewer.send(QStringLiteral("report"));
        QVERIFY(viewer.waitEvent("report", kLong));
        host.send(QStringLiteral("note hi"));
        QVERIFY(host.waitEvent("note", kLong));

        const auto blocks = server->bodies("POST", "/api/abuse/blocks");
        QCOMPARE(int(blocks.size()), 1);
        // The joiner of a session code is a guest unless the server says it is a member.
        const Json block = zorv::json::tryParse(blocks[0]).value_or(Json());
        QCOMPARE(text(block, "sessionId"), sessionId);
        QVERIFY(text(block, "kind") == "guest" || text(block, "kind") == "technician");
        const auto reports = server->bodies("POST", "/api/abuse/reports");
        QCOMPARE(int(reports.size()), 1);
        const Json report = zorv::json::tryParse(reports[0]).value_or(Json());
        QVERIFY(report.contains("reason") && report.contains("details") && report.contains("contact"));
        QVERIFY(zorv::json::boolean(report, "blockCode") == false);
        const auto notes = server->bodies("PATCH", "/api/sessions/" + sessionId + "/note");
        QCOMPARE(int(notes.size()), 1);
        QVERIFY(zorv::json::tryParse(notes[0]).value_or(Json()) == (Json{{"note", "hi"}}));
    }
};

QTEST_MAIN(TestSessionControlE2e)
#include "tst_session_control_e2e.moc"
