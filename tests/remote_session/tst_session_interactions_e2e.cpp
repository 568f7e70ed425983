// Session interactions end to end: a host probe answering the host channel with the program's
// Linux side (XTest, X11 focus and the accessibility bus on a private Xvfb with openbox), a
// viewer probe, and zorv-input-target's fields on the host's screen. Epochs, focus answers,
// guarded typing and held modifiers, over real WebRTC through the development server.
#include <QTemporaryDir>

#include "tests/support/session_harness.h"

#include <signal.h>

#include <cmath>

#include "input_target.h"

namespace {

// What the target's fields hold from the start. A field of a Qt program that is empty cannot be
// told from an empty password field over the accessibility bus, so only a filled one reads as
// editable.
const std::string kFill = "#";

bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(10'000) && process.exitCode() == 0;
}

}  // namespace

class TestSessionInteractionsE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    QTemporaryDir dir;
    StandinState standin;

    bool connectPair(Probe& host, Probe& viewer, const QStringList& hostExtra = {}) {
        PairOptions options;
        options.host = QStringList{QStringLiteral("--share"), QStringLiteral("display"),
                                   QStringLiteral("--native"), QStringLiteral("x11"),
                                   QStringLiteral("--native-log")} +
                       hostExtra;
        options.hostEnvironment = standin.environment();
        return connectHostAndJoiner(host, viewer, *server, options) && controlOn(host, viewer);
    }

    // Waits until the viewer knows a host that probes the focus.
    bool focusReady(Probe& viewer) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kLong) {
            auto state = viewer.state();
            if (state && zorv::json::boolean((*state)["peerCapabilities"], "editableFocus") == true)
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    void click(Probe& viewer, std::pair<double, double> at, int button = 0) {
        pointer(viewer, "move", at.first, at.second);
        pointer(viewer, "down", at.first, at.second, button);
        pointer(viewer, "up", at.first, at.second, button);
    }

    std::optional<Json> focus(Probe& viewer) {
        const int from = viewer.count();
        viewer.send(QStringLiteral("focus"));
        return viewer.waitEvent("focus", 10'000, from);
    }

    // Clicks a field and asks what has the focus, once the click has landed.
    std::optional<Json> focusAfterClick(Probe& viewer, Target& target, const char* field) {
        const int from = target.count();
        click(viewer, target.centre(field));
        if (!target.wait([field](const Json& e) { return isEvent(e, "click", "field", field); },
                         10'000, from))
            return std::nullopt;
        return focus(viewer);
    }

    // Clicks a field until the host names the expected kind. The stand-in's accessibility read
    // (250 ms) and the focus window (1200 ms) are the system's own budgets and can lapse on a
    // loaded machine; a real fault fails every attempt.
    std::optional<Json> focusAs(Probe& viewer, Target& target, const char* field,
                                const char* kind) {
        std::optional<Json> answer;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt)
                QTest::qWait(800);  // past the double-click interval
            answer = focusAfterClick(viewer, target, field);
            if (answer && text(*answer, "kind") == kind)
                break;
        }
        return answer;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        standin = StandinState(dir.filePath(QStringLiteral("standin.json")));
        QVERIFY(standin.write());
    }

    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }

    void cleanup() { server.reset(); }

    void epochsFocusAndGuardedTyping() {
        Target target;
        QVERIFY(target.start({QStringLiteral("--fill"), QString::fromStdString(kFill)}));
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));
        QVERIFY(focusReady(viewer));

        // Control off and on again: the viewer adopts a higher epoch, and a focus interaction
        // made before it is gone.
        auto before = viewer.state();
        QVERIFY(before);
        const std::int64_t epoch = (*before)["actionEpoch"].get<std::int64_t>();
        click(viewer, target.centre("button"));
        QVERIFY(target.wait([](const Json& e) { return isEvent(e, "click", "field", "button"); },
                            10'000));
        int from = viewer.count();
        host.send(QStringLiteral("control off"));
        QVERIFY(viewer.waitFor([](const Json& e) { return isEvent(e, "control", "on", false); },
                               kLong, from));
        host.send(QStringLiteral("control on"));
        QVERIFY(viewer.waitFor([](const Json& e) { return isEvent(e, "control", "on", true); },
                               kLong, from));
        auto raised = viewer.waitFor(
            [epoch](const Json& e) {
                return text(e, "event") == "epoch" && e["epoch"].get<std::int64_t>() > epoch;
            },
            kLong, from);
        QVERIFY(raised);
        auto stale = focus(viewer);
        QVERIFY(stale);
        QVERIFY((*stale)["result"].is_null());
        QVERIFY(focusReady(viewer));

        // Each field's kind, and the text field's bounds within a pixel.
        const std::pair<const char*, const char*> kinds[] = {
            {"text", "editable"}, {"password", "protected"}, {"readonly", "other"},
            {"button", "other"}};
        for (const auto& [field, kind] : kinds) {
            auto answer = focusAs(viewer, target, field, kind);
            QVERIFY2(answer, field);
            QCOMPARE(text(*answer, "kind"), std::string(kind));
        }
        auto answer = focusAs(viewer, target, "text", "editable");
        QVERIFY(answer);
        QCOMPARE(text(*answer, "kind"), std::string("editable"));
        const Json bounds = (*answer)["bounds"];
        QVERIFY2(bounds.is_object(), answer->dump().c_str());
        const Json r = target.rect("text");
        QVERIFY(std::abs(bounds["x"].get<double>() * kWidth - r["x"].get<double>()) <= 1);
        QVERIFY(std::abs(bounds["y"].get<double>() * kHeight - r["y"].get<double>()) <= 1);
        QVERIFY(std::abs(bounds["width"].get<double>() * kWidth - r["width"].get<double>()) <= 1);
        QVERIFY(std::abs(bounds["height"].get<double>() * kHeight - r["height"].get<double>()) <= 1);

        // Typing goes into the bound field only.
        from = viewer.count();
        viewer.send(QStringLiteral("type Hello"));
        auto typed = viewer.waitEvent("typing", 10'000, from);
        QVERIFY(typed);
        QVERIFY(zorv::json::boolean(*typed, "accepted") == true);
        auto texts = target.texts();
        QVERIFY(texts);
        QCOMPARE(text(*texts, "text"), std::string(kFill + "Hello"));
        from = viewer.count();
        viewer.send(QStringLiteral("type-key Backspace"));
        typed = viewer.waitEvent("typing", 10'000, from);
        QVERIFY(typed && zorv::json::boolean(*typed, "accepted") == true);
        texts = target.texts();
        QCOMPARE(text(*texts, "text"), std::string(kFill + "Hell"));

        // Another window comes to the front: typing stops and nothing more lands.
        // (A new window may take the front by itself as it opens.)
        from = viewer.count();
        Target other;
        QVERIFY(other.start({QStringLiteral("--title"), QStringLiteral("zorv-other")}));
        QVERIFY(run(QStringLiteral("xdotool"),
                    {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                     QStringLiteral("zorv-other"), QStringLiteral("windowactivate"),
                     QStringLiteral("--sync")}));
        QVERIFY(viewer.waitEvent("typing-interrupted", 10'000, from));
        from = viewer.count();
        viewer.send(QStringLiteral("type x"));
        typed = viewer.waitEvent("typing", 10'000, from);
        QVERIFY(typed && zorv::json::boolean(*typed, "accepted") == false);
        texts = target.texts();
        QCOMPARE(text(*texts, "text"), std::string(kFill + "Hell"));
        auto otherTexts = other.texts();
        QVERIFY(otherTexts);
        QCOMPARE(text(*otherTexts, "text"), std::string());
    }

    void rightClickAndRefusals() {
        Target target;
        QVERIFY(target.start({QStringLiteral("--fill"), QString::fromStdString(kFill)}));
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));
        QVERIFY(focusReady(viewer));

        // A right click arms no probe: the answer is null at once.
        click(viewer, target.centre("text"), 1);
        QVERIFY(target.wait([](const Json& e) { return isEvent(e, "click", "button", "right"); },
                            10'000));
        QElapsedTimer timer;
        timer.start();
        auto none = focus(viewer);
        QVERIFY(none && (*none)["result"].is_null());
        QVERIFY(timer.elapsed() < 1'000);
        // The first left click after a right click may pick a context-menu item (a menu copy),
        // so it arms no focus probe; the next one does. On a loaded machine the menu can open
        // after the Escape meant for it and take that click: close it and click again.
        bool reached = false;
        for (int attempt = 0; attempt < 3 && !reached; ++attempt) {
            run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
            const int clicks = target.count();
            click(viewer, target.centre("text"));
            reached = target
                          .wait([](const Json& e) { return isEvent(e, "click", "field", "text"); },
                                5'000, clicks)
                          .has_value();
        }
        QVERIFY(reached);
        QTest::qWait(800);  // past the double-click interval, so the next press is a click
        auto answer = focusAs(viewer, target, "text", "editable");
        QVERIFY(answer && text(*answer, "kind") == "editable");
        // Refused at once without a message: a tab, 513 characters.
        struct Case {
            QString command;
        };
        const QString refused[] = {
            QString::fromStdString(Json{{"cmd", "type"}, {"arg", "a\tb"}}.dump()),
            QStringLiteral("type ") + QString(513, u'x'),
            QStringLiteral("type-key Tab"),
        };
        for (const QString& command : refused) {
            const int from = viewer.count();
            viewer.send(command);
            auto typed = viewer.waitEvent("typing", 10'000, from);
            QVERIFY2(typed && zorv::json::boolean(*typed, "accepted") == false,
                     command.toUtf8().constData());
        }
        auto texts = target.texts();
        QCOMPARE(text(*texts, "text"), kFill);

        // Two refreshes 300 ms apart send one "refresh": the host asks once, and no second ask
        // follows in the next 1.5 s.
        int hostFrom = host.count();
        viewer.send(QStringLiteral("refresh"));
        QTest::qWait(300);
        viewer.send(QStringLiteral("refresh"));
        auto capabilities = [&] {
            int n = 0;
            for (int i = hostFrom; i < host.count(); ++i)
                if (text(host.events()[size_t(i)], "event") == "native" &&
                    text(host.events()[size_t(i)], "method") == "sessionCapabilities")
                    ++n;
            return n;
        };
        QTRY_VERIFY_WITH_TIMEOUT(capabilities() >= 1, 10'000);
        QTest::qWait(1'500);
        QCOMPARE(capabilities(), 1);
    }

    // The next "typing" message the host received, from its trace.
    static std::optional<Json> typingReceived(Probe& host, int from) {
        auto seen = host.waitFor(
            [](const Json& e) {
                const Json* m = zorv::json::object(e, "message");
                return text(e, "event") == "message" && m && text(*m, "phase") == "typing";
            },
            10'000, from);
        return seen ? std::optional<Json>((*seen)["message"]) : std::nullopt;
    }

    // A typing message with a chosen id, straight onto the channel as a modified viewer could.
    static void rawTyping(Probe& viewer, std::int64_t epoch, std::int64_t id, std::int64_t field,
                          const char* typed) {
        const Json message{{"type", "session.action"}, {"phase", "typing"}, {"epoch", epoch},
                           {"id", id}, {"field", field}, {"text", typed}};
        const int from = viewer.count();
        viewer.send(QStringLiteral("raw ") + QString::fromStdString(message.dump()));
        auto sent = viewer.waitEvent("raw-sent", 10'000, from);
        QVERIFY(sent && zorv::json::boolean(*sent, "sent") == true);
    }

    // A dropped and renewed data channel: the host forgets its typing ids (an id it refused as
    // a replay before is taken after), while the viewer's request ids keep rising.
    void typingIdsRestartAfterAReconnect() {
        Target target;
        QVERIFY(target.start({QStringLiteral("--fill"), QString::fromStdString(kFill)}));
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer, {QStringLiteral("--trace")}));
        QVERIFY(focusReady(viewer));

        auto answer = focusAs(viewer, target, "text", "editable");
        QVERIFY(answer && text(*answer, "kind") == "editable");
        int hostFrom = host.count();
        int from = viewer.count();
        viewer.send(QStringLiteral("type ab"));
        auto typed = viewer.waitEvent("typing", 10'000, from);
        QVERIFY(typed && zorv::json::boolean(*typed, "accepted") == true);
        auto first = typingReceived(host, hostFrom);
        QVERIFY(first);
        const std::int64_t firstId = (*first)["id"].get<std::int64_t>();
        const std::int64_t field = (*first)["field"].get<std::int64_t>();

        // A replayed id is refused while the channel lasts.
        rawTyping(viewer, (*first)["epoch"].get<std::int64_t>(), firstId, field, "X");
        QTest::qWait(1'000);
        auto texts = target.texts();
        QVERIFY(texts);
        QCOMPARE(text(*texts, "text"), std::string(kFill + "ab"));

        // The channel drops; the session makes a new one and the viewer announces itself again.
        hostFrom = host.count();
        host.send(QStringLiteral("close-channel"));
        QVERIFY(host.waitFor(
            [](const Json& e) {
                const Json* m = zorv::json::object(e, "message");
                return text(e, "event") == "message" && m &&
                       text(*m, "type") == "viewer.capabilities";
            },
            kLong, hostFrom));
        QVERIFY(focusReady(viewer));
        answer = focusAs(viewer, target, "text", "editable");
        QVERIFY(answer && text(*answer, "kind") == "editable");
        const std::int64_t newField = (*answer)["interaction"].get<std::int64_t>();
        auto state = viewer.state();
        QVERIFY(state && (*state)["actionEpoch"].is_number_integer());
        const std::int64_t epoch = (*state)["actionEpoch"].get<std::int64_t>();

        // Id 1 is fresh again on the host.
        const int targetFrom = target.count();
        rawTyping(viewer, epoch, 1, newField, "c");
        QVERIFY(target.wait([](const Json& e) { return isEvent(e, "text", "text", kFill + "abc"); },
                            10'000, targetFrom));

        // The viewer's own ids went on from where they were.
        hostFrom = host.count();
        from = viewer.count();
        viewer.send(QStringLiteral("type d"));
        typed = viewer.waitEvent("typing", 10'000, from);
        QVERIFY(typed && zorv::json::boolean(*typed, "accepted") == true);
        auto next = typingReceived(host, hostFrom);
        QVERIFY(next);
        QVERIFY2((*next)["id"].get<std::int64_t>() > firstId, next->dump().c_str());
        texts = target.texts();
        QCOMPARE(text(*texts, "text"), std::string(kFill + "abcd"));
    }

    void heldControlReachesTheClickAndLapses() {
        Target target;
        QVERIFY(target.start());
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));
        QVERIFY(focusReady(viewer));

        // A hold asked for just before the epoch moves on (a late capability load) lapses with
        // it, as it must; asking again then holds.
        std::optional<Json> pressed;
        int hostFrom = host.count();
        for (int attempt = 0; attempt < 3 && !pressed; ++attempt) {
            int from = viewer.count();
            if (attempt) {
                viewer.send(QStringLiteral("release-holds"));
                QVERIFY(viewer.waitEvent("holds", 10'000, from));
                from = viewer.count();
            }
            hostFrom = host.count();
            viewer.send(QStringLiteral("hold ControlLeft"));
            auto holds = viewer.waitEvent("holds", 10'000, from);
            QVERIFY(holds);
            QVERIFY((*holds)["requested"] == Json::array({"ControlLeft"}));
            pressed = host.waitFor(
                [](const Json& e) {
                    const Json* args = zorv::json::object(e, "args");
                    return text(e, "event") == "native" && text(e, "method") == "input" &&
                           args && text(*args, "key") == "ControlLeft" &&
                           zorv::json::boolean(*args, "down") == true;
                },
                6'000, hostFrom);
        }
        QVERIFY(pressed);
        QVERIFY(zorv::json::boolean((*pressed)["args"], "guardForeground") == true);

        const int targetFrom = target.count();
        click(viewer, target.centre("button"));
        auto clicked = target.wait(
            [](const Json& e) { return isEvent(e, "click", "field", "button"); }, 10'000,
            targetFrom);
        QVERIFY(clicked);
        QVERIFY2((*clicked)["modifiers"] == Json::array({"Control"}), clicked->dump().c_str());

        // The viewer stops (renewals stop): the host lets go within 4 s, by the hold's own
        // release of Control, or, when the connection counts as lost first, by the program
        // releasing everything held down.
        hostFrom = host.count();
        const qint64 pid = viewer.process().processId();
        QVERIFY(pid > 0);
        ::kill(pid_t(pid), SIGSTOP);
        auto released = host.waitFor(
            [](const Json& e) {
                if (text(e, "event") != "native")
                    return false;
                if (text(e, "method") == "releaseInput")
                    return true;
                const Json* args = zorv::json::object(e, "args");
                return text(e, "method") == "input" && args &&
                       text(*args, "key") == "ControlLeft" &&
                       zorv::json::boolean(*args, "down") == false;
            },
            4'500, hostFrom);
        ::kill(pid_t(pid), SIGCONT);
        QVERIFY(released);
    }
};

QTEST_GUILESS_MAIN(TestSessionInteractionsE2e)
#include "tst_session_interactions_e2e.moc"
