// Screen share and display switching end to end: a host probe with the program's Linux side on
// a private Xvfb split into two monitors (1920x1080 and 1280x720 beside it), a viewer probe,
// the development server and real WebRTC in a namespace that holds only loopback.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "tests/support/session_harness.h"

namespace {

using namespace harness;

// Compares as JSON, type included: the string "0" does not equal the number 0. An event without
// the field does not match.
bool isEvent(const Json& e, const char* event, const char* key, const Json& value) {
    const auto* field = zorv::json::field(e, key);
    return text(e, "event") == event && field && *field == value;
}

// Blocks until the helper exits, so a layout change has been carried out, or has failed, when this
// returns. It suits commands that end by themselves; "white" keeps running and is started
// separately.
bool monitors(const QStringList& arguments) {
    QProcess helper;
    helper.start(binary("zorv-monitors"), arguments);
    return helper.waitForFinished(10'000) && helper.exitCode() == 0;
}

}  // namespace

// Each test gets its own server and its own pair of probes, but the monitor layout and `dir` are
// shared, so a test that removes a monitor has to add it back.
class TestDisplaySwitchE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    QTemporaryDir dir;

    // `native`: the host runs with the program's Linux side (input and control); without it the
    // display is shared for viewing only.
    bool connectPair(Probe& host, Probe& viewer, bool native = true) {
        // The host must come first: its "code" event carries the code and passcode the viewer
        // joins with. True means the host confirmed, the viewer is connected and frames are
        // arriving, so tests can start on a live picture.
        const QString state = dir.filePath(QStringLiteral("standin.json"));
        QFile file(state);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(R"({"desktopAvailable": true, "foregroundElevated": false})");
        // Closed before the host starts, so the complete content is on disk when the host is given
        // its path.
        file.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Only the host gets this variable; the viewer is started without an environment of its
        // own.
        environment.insert(QStringLiteral("ZORV_STANDIN_STATE"), state);
        QStringList arguments{QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                              QStringLiteral("host"), QStringLiteral("--token"),
                              QString::fromStdString(server->token("acc-owner")),
                              QStringLiteral("--share"), QStringLiteral("display"),
                              QStringLiteral("--loopback")};
        if (native)
            arguments << QStringLiteral("--native") << QStringLiteral("x11");
        host.start(arguments, environment);
        auto code = host.waitEvent("code", kLong);
        if (!code)
            return false;
        viewer.start({QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                      QStringLiteral("joiner"), QStringLiteral("--code"),
                      spaced(text(*code, "code")), QStringLiteral("--passcode"),
                      QString::fromStdString(text(*code, "passcode")), QStringLiteral("--name"),
                      QStringLiteral("Viewer"), QStringLiteral("--loopback"),
                      QStringLiteral("--trace")});
        // These waits search from each probe's first event, so the order in which the three things
        // happen does not matter.
        return host.waitEvent("confirmed", kLong) && viewer.waitStatus("Connected", kLong) &&
               viewer.waitEvent("frames", kLong);
    }

    // The viewer's mean luma of a region, once its frames have the size asked for.
    std::optional<Json> sample(Probe& viewer, const QString& region, int width, int height) {
        // Frames of the former size can still arrive after a switch, so it asks again until the
        // size fits. When time runs out the last answer is returned whatever its size or kind, or
        // nothing if the last request got no answer.
        QElapsedTimer timer;
        timer.start();
        std::optional<Json> last;
        while (timer.elapsed() < kLong) {
            const int from = viewer.count();
            viewer.send(QStringLiteral("sample ") + region);
            last = viewer.waitFor(
                [](const Json& e) {
                    // An error counts as an answer too, for instance while there is nothing to
                    // sample, so the next try follows after 250 ms and not after the full ten
                    // seconds.
                    return text(e, "event") == "sample" ||
                           (text(e, "event") == "error" && text(e, "where") == "sample");
                },
                10'000, from);
            // A missing width or height leaves `sized` false. The shape test allows for rounding
            // when scaling: 854x480 gives 7686 - 7680 = 6 and passes, while 1024x768 gives 9216 -
            // 12288 = -3072 and does not.
            const auto w = last ? zorv::json::integer(*last, "width") : std::nullopt;
            const auto h = last ? zorv::json::integer(*last, "height") : std::nullopt;
            // Width 0: any size of the display's shape (the quality presets may scale down).
            const bool sized = w && h &&
                               (width == 0 ? *w > 0 && std::abs(*w * 9 - *h * 16) <= 32
                                           : *w == width && *h == height);
            if (last && text(*last, "event") == "sample" && sized)
                return last;
            QTest::qWait(250);
        }
        return last;
    }

    bool lumaReaches(Probe& viewer, bool bright,
                     const QString& region = QStringLiteral("0.25 0.25 0.5 0.5"), int width = 1280,
                     int height = 720) {
        // Asks again until the region is clearly white or clearly black. A sample() begun just
        // before the deadline still runs its own full time, so a failure can take about twice
        // kLong.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kLong) {
            auto s = sample(viewer, region, width, height);
            // -1 stands for no reading. The check for luma >= 0 keeps it from passing as black,
            // and a middle value such as 120 is neither bright nor dark.
            const double luma = s ? zorv::json::number(*s, "luma").value_or(-1) : -1;
            if (bright ? luma > 200 : (luma >= 0 && luma < 16))
                return true;
            QTest::qWait(250);
        }
        return false;
    }

    // `from` has to be taken before the action under test, because "displays" events repeat the
    // whole state and an older one may already match.
    std::optional<Json> viewerDisplays(Probe& viewer, const std::function<bool(const Json&)>& match,
                                       int from) {
        return viewer.waitFor(
            [&](const Json& e) { return text(e, "event") == "displays" && match(e); }, kLong, from);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        // Failing here skips all the tests, with a message that names the missing helper, where
        // otherwise each would fail at its first monitor change.
        QVERIFY2(QFile::exists(binary("zorv-monitors")), "zorv-monitors was not built");
    }

    // Runs before every test and every data row, so codes and sessions do not carry over between
    // them.
    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }

    // The probes are locals of the test function and are already gone here, so the server outlives
    // them.
    void cleanup() { server.reset(); }

    // One session goes through every step, and each step builds on the state the last one left.
    // The indexes in `from` are therefore renewed before each command whose effect is awaited.
    void switchingFollowsTheHostsPermission() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));
        // The session starts on the first monitor; the later switches are measured against this.
        QVERIFY(host.waitFor([](const Json& e) { return isEvent(e, "capture", "sourceId", "0"); },
                             kLong));

        // A request the host's person turns down.
        int from = viewer.count();
        viewer.send(QStringLiteral("request-displays"));
        // The answer is sent only once the request has reached the host, since before that there
        // is nothing to deny.
        QVERIFY(host.waitFor([](const Json& e) { return isEvent(e, "display-request", "requested", true); },
                             kLong));
        host.send(QStringLiteral("answer-displays deny"));
        // A missing field equals neither true nor false, so both have to be present in the same
        // event.
        QVERIFY(viewerDisplays(viewer, [](const Json& e) {
            return zorv::json::boolean(e, "requestDenied") == true &&
                   zorv::json::boolean(e, "requestPending") == false;
        }, from));

        // With one monitor there is nothing to switch to.
        QVERIFY(monitors({QStringLiteral("remove"), QStringLiteral("1")}));
        // No event is awaited that would show the host has noticed the new layout, so a fixed
        // pause gives it time.
        QTest::qWait(500);
        from = host.count();
        host.send(QStringLiteral("allow-displays on"));
        auto oneDisplay = host.waitFor(
            [](const Json& e) { return isEvent(e, "error", "where", "allow-displays"); }, kLong, from);
        QVERIFY(oneDisplay);
        QCOMPARE(text(*oneDisplay, "message"),
                 std::string("Connect another supported display before allowing switching."));
        QVERIFY(monitors({QStringLiteral("add"), QStringLiteral("1")}));
        QTest::qWait(500);

        // Allowed: the viewer sees both, the first shared.
        from = viewer.count();
        host.send(QStringLiteral("allow-displays on"));
        QVERIFY(viewerDisplays(viewer, [](const Json& e) {
            return zorv::json::integer(e, "count") == 2 && zorv::json::integer(e, "selected") == 0;
        }, from));

        // A white region on monitor 1; the switch changes the frame size without renegotiation.
        QProcess white;
        // Monitor 1 starts at x = 1920 on the joint desktop, so this covers all of it. The helper
        // stays up until killed, and its first output is taken as the sign that the region is
        // shown.
        white.start(binary("zorv-monitors"),
                    {QStringLiteral("white"), QStringLiteral("1920"), QStringLiteral("0"),
                     QStringLiteral("1280"), QStringLiteral("720")});
        QVERIFY(white.waitForReadyRead(10'000));
        // Both marks are taken before the switch, since its effects show up in two separate event
        // lists.
        from = viewer.count();
        const int hostFrom = host.count();
        viewer.send(QStringLiteral("switch 1"));
        auto capture = host.waitFor(
            [](const Json& e) { return isEvent(e, "capture", "sourceId", "1"); }, kLong, hostFrom);
        QVERIFY(capture);
        // The capture has monitor 1's own size, not the 1920x1080 of the first.
        QCOMPARE(zorv::json::integer(*capture, "width"), 1280);
        QCOMPARE(zorv::json::integer(*capture, "height"), 720);
        // The notice must be present and null: the switch has finished and has nothing to report.
        // Testing the field first avoids following a null pointer.
        QVERIFY(viewerDisplays(viewer, [](const Json& e) {
            return zorv::json::integer(e, "selected") == 1 &&
                   zorv::json::boolean(e, "switchPending") == false &&
                   zorv::json::field(e, "notice") && zorv::json::field(e, "notice")->is_null();
        }, from));
        QVERIFY(sample(viewer, QStringLiteral("0 0 1 1"), 1280, 720));
        QVERIFY(lumaReaches(viewer, true));

        // Secret entry blacks the picture out while frames keep coming.
        host.send(QStringLiteral("secret-entry on"));
        // The white region is still up, so a dark picture here comes from secret entry and not
        // from the desktop.
        QVERIFY(lumaReaches(viewer, false));
        // Marked once the picture is dark, so only a "frames" event that arrives during secret
        // entry will do.
        const int framesFrom = viewer.count();
        QVERIFY(viewer.waitEvent("frames", kLong, framesFrom));
        host.send(QStringLiteral("secret-entry off"));
        QVERIFY(lumaReaches(viewer, true));
        white.kill();
        white.waitForFinished(5'000);

        // Back to 0, then monitor 1 goes away: the switch to it fails and the permission lapses.
        from = viewer.count();
        viewer.send(QStringLiteral("switch 0"));
        // The switch back has to be complete before monitor 1 is removed, so that the display that
        // goes away is not the one being shared.
        QVERIFY(viewerDisplays(viewer, [](const Json& e) {
            return zorv::json::integer(e, "selected") == 0 &&
                   zorv::json::boolean(e, "switchPending") == false;
        }, from));
        QVERIFY(monitors({QStringLiteral("remove"), QStringLiteral("1")}));
        QTest::qWait(500);
        from = viewer.count();
        // The failure shows on both sides, as a notice at the viewer and as the last error at the
        // host, so each is searched from its own mark.
        const int errorFrom = host.count();
        viewer.send(QStringLiteral("switch 1"));
        QVERIFY(viewerDisplays(viewer, [](const Json& e) {
            return text(e, "notice") == "The host could not change displays.";
        }, from));
        QVERIFY(host.waitFor(
            [](const Json& e) {
                return isEvent(e, "last-error", "message",
                               "The display layout changed. Allow display switching again to "
                               "continue.");
            },
            kLong, errorFrom));
        // Restores the layout for the tests that follow, which need both monitors.
        QVERIFY(monitors({QStringLiteral("add"), QStringLiteral("1")}));
    }

    // The whole of display 0 reaches the viewer, its far corner too, whether or not the host
    // runs the program's Linux side: a white square there samples white on the viewer.
    void everyCornerIsShared_data() {
        QTest::addColumn<bool>("native");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        // With a side of 192 the square ends at (1872, 1032), near the far corner yet wholly
        // inside 1920x1080.
        QTest::newRow("lower right, viewing only") << false << 1680 << 840;
        QTest::newRow("lower right, with input") << true << 1680 << 840;
        QTest::newRow("top left, viewing only") << false << 48 << 48;
    }

    void everyCornerIsShared() {
        QFETCH(bool, native);
        QFETCH(int, x);
        QFETCH(int, y);
        constexpr int kSide = 192;
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer, native));
        auto capture = host.waitFor(
            [](const Json& e) { return isEvent(e, "capture", "sourceId", "0"); }, kLong);
        QVERIFY(capture);
        // The capture must cover the full display; a smaller one could leave out the corner.
        QCOMPARE(zorv::json::integer(*capture, "width"), 1920);
        QCOMPARE(zorv::json::integer(*capture, "height"), 1080);

        QProcess white;
        white.start(binary("zorv-monitors"),
                    {QStringLiteral("white"), QString::number(x), QString::number(y),
                     QString::number(kSide), QString::number(kSide)});
        QVERIFY(white.waitForReadyRead(10'000));
        // The middle half of the square, in fractions of the 1920x1080 frame.
        const QString region = QStringLiteral("%1 %2 %3 %4")
                                   .arg((x + kSide / 4) / 1920.0)
                                   .arg((y + kSide / 4) / 1080.0)
                                   .arg(kSide / 2 / 1920.0)
                                   .arg(kSide / 2 / 1080.0);
        // For the square at (1680, 840) the region is about 0.9 0.822 0.05 0.089. Fractions hold
        // at any scale, so the size is passed as 0. The result is kept so that the helper is
        // stopped before the check can leave the function.
        const bool seen = lumaReaches(viewer, true, region, 0, 0);
        white.kill();
        white.waitForFinished(5'000);
        QVERIFY2(seen, qPrintable(QStringLiteral("no white at ") + region));
    }

    // Control stays on across a switch to a display the program takes for input, and the
    // viewer's fractions now land on that display: the middle of monitor 1 is (2560, 360).
    void controlFollowsTheSwitch() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));
        QVERIFY(host.waitFor([](const Json& e) { return isEvent(e, "capture", "sourceId", "0"); },
                             kLong));
        int from = viewer.count();
        host.send(QStringLiteral("allow-displays on"));
        QVERIFY(viewerDisplays(viewer, [](const Json& e) {
            return zorv::json::integer(e, "count") == 2;
        }, from));
        host.send(QStringLiteral("control on"));
        // Input is sent only after the viewer knows it has control.
        QVERIFY(viewer.waitFor([](const Json& e) { return isEvent(e, "control", "on", true); }, kLong));
        // On display 0 first: a quarter across and down is (480, 270).
        viewer.send(QString::fromStdString(
            "input " + Json{{"action", "pointer"}, {"phase", "move"}, {"x", 0.25}, {"y", 0.25}}.dump()));
        // The move crosses the connection first, so the pointer is read again and again until it
        // arrives or ten seconds pass.
        QTRY_VERIFY_WITH_TIMEOUT(pointer() == std::make_pair(480, 270), 10'000);

        from = viewer.count();
        viewer.send(QStringLiteral("switch 1"));
        // Waits for the host's reply itself, because it says whether control was kept, which the
        // "displays" event checked below is not asked about.
        auto result = viewer.waitFor(
            [](const Json& e) {
                const auto* message = zorv::json::field(e, "message");
                return text(e, "event") == "message" && message &&
                       text(*message, "type") == "display.result";
            },
            kLong, from);
        QVERIFY(result);
        // A reference into `result`, which lives to the end of the test. The matcher has already
        // made sure that the field exists.
        const Json& message = (*result)["message"];
        QVERIFY2(zorv::json::boolean(message, "ok") == true, message.dump().c_str());
        QVERIFY2(zorv::json::boolean(message, "control") == true, message.dump().c_str());
        // Searched from the same mark as the reply, so either of the two may arrive first.
        QVERIFY(viewerDisplays(viewer, [](const Json& e) {
            return zorv::json::integer(e, "selected") == 1 &&
                   zorv::json::boolean(e, "switchPending") == false &&
                   zorv::json::field(e, "notice") && zorv::json::field(e, "notice")->is_null();
        }, from));

        // Monitor 1 begins at x = 1920, so the middle is 1920 + 0.5 * 1280 = 2560 and 0.5 * 720 =
        // 360. Fractions still applied to display 0 would put the pointer at (960, 540).
        viewer.send(QString::fromStdString(
            "input " + Json{{"action", "pointer"}, {"phase", "move"}, {"x", 0.5}, {"y", 0.5}}.dump()));
        QTRY_VERIFY_WITH_TIMEOUT(pointer() == std::make_pair(2560, 360), 10'000);
    }
};

// The test process opens no windows itself, so an application object without a GUI is enough; it
// provides the event loop the waits run.
QTEST_GUILESS_MAIN(TestDisplaySwitchE2e)
#include "tst_display_switch_e2e.moc"
