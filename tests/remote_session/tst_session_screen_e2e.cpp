// The viewer's real screen end to end: a host probe answering the host channel with the
// program's Linux side on the first private display, a viewer probe showing the session screen
// (or one keyboard component) on the second, real WebRTC through the development server in a
// namespace that holds only loopback. Everything on the viewer is pressed and typed with
// xdotool on its display; the host's side is read back with xdotool, xev and its logs.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "probe_window.h"

namespace {

QString viewerDisplay() {
    return qEnvironmentVariable("ZORV_DISPLAY_2");
}

bool xdo(const QStringList& args) {
    return x11(QStringLiteral("xdotool"), args, viewerDisplay()).has_value();
}

// The viewer window's controls, from its "dump" command.
class Screen : public ProbeWindow {
public:
    explicit Screen(Probe& viewer) : ProbeWindow(viewer, viewerDisplay()) {}
};

// The input packets the host's program was asked for, from its native log, from `from` on.
std::vector<Json> inputsOf(const Probe& host, int from = 0) {
    std::vector<Json> out;
    for (int i = from; i < host.count(); ++i) {
        const Json& e = host.events()[size_t(i)];
        if (text(e, "event") == "native" && text(e, "method") == "input")
            if (const Json* args = zorv::json::object(e, "args"))
                out.push_back(*args);
    }
    return out;
}

// The data-channel messages of `type` the host received from `from` on (its --trace lines).
std::vector<Json> messagesOf(const Probe& host, const std::string& type, int from = 0) {
    std::vector<Json> out;
    for (int i = from; i < host.count(); ++i) {
        const Json& e = host.events()[size_t(i)];
        if (text(e, "event") == "message")
            if (const Json* m = zorv::json::object(e, "message"); m && text(*m, "type") == type)
                out.push_back(*m);
    }
    return out;
}

// "down 0", "up 1", "key ShiftLeft down", "scroll 120": what a test compares.
std::vector<std::string> summary(const std::vector<Json>& inputs) {
    std::vector<std::string> out;
    for (const Json& a : inputs) {
        const std::string action = text(a, "action");
        const std::string phase = text(a, "phase");
        if (action == "pointer" && (phase == "down" || phase == "up"))
            out.push_back(phase + " " +
                          std::to_string(int(zorv::json::number(a, "button").value_or(-1))));
        else if (action == "key")
            out.push_back("key " + text(a, "key") +
                          (zorv::json::boolean(a, "down").value_or(false) ? " down" : " up"));
        else if (action == "scroll")
            out.push_back("scroll " +
                          std::to_string(int(zorv::json::number(a, "delta").value_or(0))));
    }
    return out;
}

bool waitSummary(const Probe& host, int from, const std::vector<std::string>& expected,
                 int ms = 15'000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (summary(inputsOf(host, from)) == expected)
            return true;
        QTest::qWait(100);
    }
    qInfo("inputs seen: %s", Json(summary(inputsOf(host, from))).dump().c_str());
    return false;
}

bool isEvent(const Json& e, const char* event, const char* key, const Json& value) {
    const auto* field = zorv::json::field(e, key);
    return text(e, "event") == event && field && *field == value;
}

}  // namespace

class TestSessionScreenE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    QTemporaryDir dir;

    QProcessEnvironment viewerEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), viewerDisplay());
        env.insert(QStringLiteral("ZORV_TEST_SAVE_DIR"), dir.filePath(QStringLiteral("saved")));
        return env;
    }

    // A host sharing its display with code and passcode, input through XTest on the first
    // display; a viewer joining with `show` on the second; control on once the code matched.
    bool connectPair(Probe& host, Probe& viewer, const QStringList& show) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString state = dir.filePath(QStringLiteral("standin.json"));
        QFile file(state);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(R"({"desktopAvailable":true,"foregroundElevated":false})");
        file.close();
        environment.insert(QStringLiteral("ZORV_STANDIN_STATE"), state);
        host.start({QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                    QStringLiteral("host"), QStringLiteral("--token"),
                    QString::fromStdString(server->token("acc-owner")), QStringLiteral("--share"),
                    QStringLiteral("display"), QStringLiteral("--native"), QStringLiteral("x11"),
                    QStringLiteral("--native-log"), QStringLiteral("--trace"),
                    QStringLiteral("--loopback")},
                   environment);
        auto code = host.waitEvent("code", kLong);
        if (!code)
            return false;
        viewer.start(QStringList{QStringLiteral("--server"), server->address,
                                 QStringLiteral("--role"), QStringLiteral("joiner"),
                                 QStringLiteral("--code"), spaced(text(*code, "code")),
                                 QStringLiteral("--passcode"),
                                 QString::fromStdString(text(*code, "passcode")),
                                 QStringLiteral("--name"), QStringLiteral("Viewer"),
                                 QStringLiteral("--loopback")} +
                         show,
                     viewerEnvironment());
        if (!host.waitStatus("Connected", kLong) || !host.waitEvent("confirmed", kLong))
            return false;
        host.send(QStringLiteral("control on"));
        return viewer
            .waitFor([](const Json& e) { return isEvent(e, "control", "on", true); }, kLong)
            .has_value();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QVERIFY2(!viewerDisplay().isEmpty(), "no second display (run-isolated --xvfb2)");
    }

    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }

    void cleanup() { server.reset(); }

    // The picture's centre on the viewer's display is the host's centre; buttons, keys and the
    // wheel arrive as the stage's rules say, and losing the window's focus lets go.
    void stageTakesRealPointerKeysAndWheel() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer,
                            {QStringLiteral("--screen"), QStringLiteral("--size"),
                             QStringLiteral("1280x800")}));
        Screen screen(viewer);
        QVERIFY(screen.waitShown("stage-frame"));
        const auto frame = screen.box("stage-frame");
        QVERIFY(frame);
        // The host's display is 16:9, fitted into the stage.
        QVERIFY2(std::abs(frame->w * 9 - frame->h * 16) <= 32,
                 qPrintable(QString("%1x%2").arg(frame->w).arg(frame->h)));

        int from = host.count();
        QVERIFY(xdo({QStringLiteral("mousemove"), QStringLiteral("--sync"), frame->centreX(),
                     frame->centreY(), QStringLiteral("click"), QStringLiteral("1")}));
        QVERIFY(waitSummary(host, from, {"down 0", "up 0"}));
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("3")}));
        QVERIFY(waitSummary(host, from, {"down 0", "up 0", "down 1", "up 1"}));
        const auto at = pointer();
        QVERIFY(at);
        QVERIFY2(std::abs(at->first - 960) <= 2 && std::abs(at->second - 540) <= 2,
                 qPrintable(QString("%1,%2").arg(at->first).arg(at->second)));
        // The right click opened the window manager's desktop menu on the host, which holds
        // the keyboard: close it, as the host's user would.
        x11(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")},
            qEnvironmentVariable("DISPLAY"));

        from = host.count();
        // Shift held while A is typed, let go in reverse, as a person does.
        QVERIFY(xdo({QStringLiteral("keydown"), QStringLiteral("shift"), QStringLiteral("keydown"),
                     QStringLiteral("a"), QStringLiteral("keyup"), QStringLiteral("a"),
                     QStringLiteral("keyup"), QStringLiteral("shift")}));
        QVERIFY(waitSummary(host, from,
                            {"key ShiftLeft down", "key KeyA down", "key KeyA up",
                             "key ShiftLeft up"}));

        // One notch down is one scroll of 120.
        from = host.count();
        QVERIFY(xdo({QStringLiteral("click"), QStringLiteral("5")}));
        QVERIFY(waitSummary(host, from, {"scroll 120"}));

        // A key held while another window comes to the front is let go, then everything.
        from = host.count();
        QVERIFY(xdo({QStringLiteral("keydown"), QStringLiteral("shift")}));
        QVERIFY(waitSummary(host, from, {"key ShiftLeft down"}));
        QProcess other;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), viewerDisplay());
        other.setProcessEnvironment(env);
        other.start(QStringLiteral("xev"), {QStringLiteral("-name"), QStringLiteral("zorv-other")});
        QVERIFY(other.waitForStarted(5'000));
        auto stopOther = qScopeGuard([&] {
            xdo({QStringLiteral("keyup"), QStringLiteral("shift")});
            other.kill();
            other.waitForFinished(3'000);
        });
        QVERIFY(xdo({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                     QStringLiteral("zorv-other"), QStringLiteral("windowactivate"),
                     QStringLiteral("--sync")}));
        QVERIFY(waitSummary(host, from, {"key ShiftLeft down", "key ShiftLeft up"}));
        QVERIFY(host.waitFor(
            [&](const Json&) { return !messagesOf(host, "input.release", from).empty(); }, kLong));
    }

    // "Ctrl" then "Esc" in the key menu, clicked on the viewer's display, press Control and
    // Escape on the host and let go in reverse; the chip is cleared afterwards.
    void keyMenuSendsAChord() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer, {QStringLiteral("--show"), QStringLiteral("key-menu")}));
        Screen screen(viewer);
        QVERIFY(screen.waitShown("modifier-ControlLeft"));
        KeyWatch keys;
        QVERIFY(keys.start());
        QVERIFY(screen.click("modifier-ControlLeft"));
        const auto armed = screen.widget("modifier-ControlLeft");
        QVERIFY(armed);
        QCOMPARE(zorv::json::boolean(*armed, "checked"), std::optional<bool>(true));
        QVERIFY(screen.click("key-Escape"));
        QVERIFY(keys.sees({"press Control_L", "press Escape", "release Escape", "release Control_L"},
                          15'000, true));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto chip = screen.widget("modifier-ControlLeft");
                return chip && zorv::json::boolean(*chip, "checked").value_or(false) == false;
            }(),
            10'000);
    }

    // This host guards typing: the composer types only into a text field the host confirmed
    // as focused. With none (the host shows only a key watcher), "ab", Return and Tab typed
    // into the composer reach nothing on the host, and the composer says what to do.
    void composerWaitsForAHostTextField() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer, {QStringLiteral("--show"), QStringLiteral("composer")}));
        Screen screen(viewer);
        QVERIFY(screen.waitShown("remote-direct-input"));
        QVERIFY(screen.waitShown("Tap a Windows text field to type."));
        KeyWatch keys;
        QVERIFY(keys.start());
        QVERIFY(screen.click("remote-direct-input"));
        QVERIFY(xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"),
                     QStringLiteral("ab")}));
        QVERIFY(xdo({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("60"),
                     QStringLiteral("Return"), QStringLiteral("Tab")}));
        QVERIFY(!keys.sees({"press a"}, 3'000));
        QVERIFY(keys.keys().empty());
    }

    // A support session on the technician's real screen: the customer's name in the toolbar,
    // the toolbar hiding, coming back at the top row and staying when pinned, the control
    // request refused, and the connection details copied and saved.
    void toolbarControlAndDetails() {
        Probe technician("technician");
        Probe customer("customer");
        technician.start({QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                          QStringLiteral("technician"), QStringLiteral("--token"),
                          QString::fromStdString(server->token("acc-tech")),
                          QStringLiteral("--loopback"), QStringLiteral("--screen"),
                          QStringLiteral("--size"), QStringLiteral("1280x800")},
                         viewerEnvironment());
        auto code = technician.waitEvent("code", kLong);
        QVERIFY(code);
        customer.start({QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                        QStringLiteral("customer"), QStringLiteral("--code"),
                        spaced(text(*code, "code")), QStringLiteral("--name"),
                        QStringLiteral("Test Customer"), QStringLiteral("--loopback")});
        QVERIFY(technician.waitStatus("Connected", kLong));
        const auto securityCode = technician.waitEvent("security-code", kLong);
        QVERIFY(securityCode);

        Screen screen(technician);
        QVERIFY(screen.waitShown("stage-frame"));
        QVERIFY(screen.waitShown("Test Customer"));
        // 4 s after the stage showed, the toolbar hides; the top row brings it back.
        QVERIFY(screen.waitShown("toolbar-more", false, 15'000));
        const auto frame = screen.box("viewerStage");
        QVERIFY(frame);
        QVERIFY(xdo({QStringLiteral("mousemove"), QStringLiteral("--sync"), frame->centreX(),
                     QString::number(frame->y + 3)}));
        QVERIFY(screen.waitShown("toolbar-more", true, 5'000));
        QVERIFY(screen.click("toolbar-pin"));
        QVERIFY(xdo({QStringLiteral("mousemove"), QStringLiteral("--sync"), frame->centreX(),
                     frame->centreY()}));
        QTest::qWait(5'000);
        QVERIFY2(screen.widget("toolbar-more").has_value(), "the pinned toolbar hid");

        // Control asked for and refused.
        QVERIFY(screen.click("Request control"));
        QVERIFY(screen.waitShown("Waiting for approval…"));
        const auto waiting = screen.widget("Waiting for approval…");
        QVERIFY(waiting);
        QCOMPARE(zorv::json::boolean(*waiting, "enabled"), std::optional<bool>(false));
        customer.send(QStringLiteral("answer-control deny"));
        QVERIFY(screen.waitShown("Test Customer did not allow control."));

        // Connection details from the quick menu.
        QVERIFY(screen.click("toolbar-more"));
        QVERIFY(screen.waitShown("All session tools", true, 5'000));
        QVERIFY(screen.click("All session tools"));
        QVERIFY(screen.waitShown("Connection details", true, 5'000));
        QTest::qWait(400);
        QVERIFY(screen.click("Connection details"));
        QVERIFY(screen.waitShown("line-1"));
        QVERIFY(screen.widget("Screen resolution  640 × 360", true));
        QVERIFY(screen.widget("Direct connection", true));
        QVERIFY(screen.widget("The session is view-only. The host can choose to allow control.", true));

        QVERIFY(screen.click("Copy troubleshooting prompt"));
        QString prompt;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto out = x11(QStringLiteral("xclip"),
                                     {QStringLiteral("-o"), QStringLiteral("-selection"),
                                      QStringLiteral("clipboard")},
                                     viewerDisplay(), 3'000);
                prompt = out.value_or(QString());
                return !prompt.isEmpty();
            }(),
            10'000);
        QVERIFY2(prompt.startsWith(QStringLiteral("Help me diagnose this Zorv session from the connection "
                                                  "details below.")),
                 qPrintable(prompt.left(120)));
        const QString digits = QString::fromStdString(text(*securityCode, "code")).remove(u' ');
        QVERIFY(!prompt.contains(digits));
        QVERIFY(!prompt.contains(QString::fromStdString(text(*securityCode, "code"))));

        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("saved"))));
        QVERIFY(screen.click("Save report"));
        const QString saved = dir.filePath(QStringLiteral("saved/zorv-connection.json"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(saved), 10'000);
        QFile report(saved);
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QByteArray bytes = report.readAll();
        const auto parsed = zorv::json::tryParse(bytes.toStdString());
        QVERIFY(parsed && parsed->is_object());
        // Compact: written exactly as the ordered writer would.
        QCOMPARE(parsed->dump(), bytes.toStdString());
        std::vector<std::string> keysSeen;
        for (const auto& [key, value] : parsed->items())
            keysSeen.push_back(key);
        const std::vector<std::string> expected{
            "candidateTypes", "videoWidth", "videoHeight", "connected", "framesPerSecond",
            "packetLoss", "availableBitrate", "limitation", "quality", "effectiveQuality",
            "roundTripMs", "platform", "build"};
        QCOMPARE(keysSeen, expected);
        QCOMPARE(text(*parsed, "platform"), std::string("linux"));
    }
};

QTEST_GUILESS_MAIN(TestSessionScreenE2e)
#include "tst_session_screen_e2e.moc"
