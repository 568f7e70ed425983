// Status texts, the connection details' lines, prompt and report, and the viewer's tool
// catalogue, each as a table over plain values or the scripted session.
#include "app/session_model.h"
#include "app/session_status.h"
#include "app/session_tools.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace zorv;
using Json = nlohmann::ordered_json;

// Registers the optional type with Qt's meta-type system, because tooltip_data stores it in a
// table column and tooltip fetches it back under this exact type name.
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// U+2068 (first strong isolate) and U+2069 (pop directional isolate) bracket text whose direction
// must not affect its surroundings. The two characters are invisible when printed, so a comparison
// that fails because of them shows two strings that look the same.
const QChar kFsi(0x2068), kPdi(0x2069);

// Lets a row state its expected sentence in plain words. It takes a copy, since QString::remove
// edits in place. peerNamesAreIsolated must not use it, as the marks are what that check is about.
QString stripIsolates(QString s) {
    return s.remove(kFsi).remove(kPdi);
}

// Gives the taps listed here a callable that does nothing. The catalogue checks read an empty
// onTap as "disabled", so a tap left unset here could make an entry look disabled for the wrong
// reason. A tap added to ViewerToolTaps and used in these checks belongs in this list too.
ViewerToolTaps noTaps() {
    ViewerToolTaps t;
    for (auto* f : {&t.setFill,       &t.togglePan,        &t.openKeyboard,    &t.copy,
                    &t.paste,         &t.requestDisplays,  &t.chooseDisplay,   &t.toggleChat,
                    &t.openClipboard, &t.chooseQuality,    &t.chooseZoom,      &t.chooseTouchMode,
                    &t.rightClick,    &t.toggleDraw,       &t.clearMarks,      &t.browseFolder,
                    &t.openSendKeys,  &t.toggleMicrophone, &t.hangUp,          &t.startCall,
                    &t.toggleAudio,   &t.toggleFullScreen, &t.showDiagnostics, &t.openReport}) {
        *f = [] {};
    }
    return t;
}

// Returns the first entry with exactly this label, or null. The pointer leads into the caller's
// vector: it dies when that vector is reassigned, and for a temporary list at the end of the full
// expression. That is why `find(viewerTools(...), "x")->onTap` is fine inside one QVERIFY, but the
// pointer may not be kept from it.
const SessionMenuAction* find(const std::vector<SessionMenuAction>& list, const QString& label) {
    for (const auto& e : list) {
        if (e.label == label) {
            return &e;
        }
    }
    return nullptr;
}

QStringList labels(const std::vector<SessionMenuAction>& list) {
    QStringList out;
    for (const auto& e : list) {
        out << e.label;
    }
    return out;
}

// Builds facts straight from a map, without a session. The fields not set here keep their
// defaults, and the expected lines in detailLines_data rest on those defaults: view-only, quality
// "Automatic · High detail", connection "Good".
ConnectionFacts facts(Json map, std::optional<long long> rtt = std::nullopt) {
    ConnectionFacts f;
    f.diagnostics = std::move(map);
    f.roundTripMs = rtt;
    return f;
}

// Ten keys in a fixed order. ordered_json keeps insertion order, and promptAndReport compares the
// report with a literal string, so moving a key here breaks that check. The odd values show
// rounding: 29.6 frames become "30" and a loss of 0.0234 becomes "2.3%".
Json fullMap() {
    return Json{{"candidateTypes", {"host"}},  {"videoWidth", 640},
                {"videoHeight", 360},          {"connected", true},
                {"framesPerSecond", 29.6},     {"packetLoss", 0.0234},
                {"availableBitrate", 2500000}, {"limitation", "none"},
                {"quality", "Auto"},           {"effectiveQuality", "Balanced"}};
}

}  // namespace

// Checks text and tool lists without opening a window. The early slots call formatting functions
// on plain values. The later ones put state into a FakeSessionModel with apply or set, ask
// viewerTools, quickActions or connectionFacts for a fresh result and inspect it. Each slot that
// needs a session builds its own, so the slots don't depend on their order, but within a slot the
// state builds up from step to step.
class TestSessionStatus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs slots by name: the one ending in _data fills a table, and its partner then
    // runs once per row. Renaming one of a pair without the other leaves the QFETCH calls with no
    // data to read.
    void elapsed_data();
    void elapsed();
    void reconnect();
    void tooltip_data();
    void tooltip();
    void labelsTable_data();
    void labelsTable();
    void peerNamesAreIsolated();
    void detailLines_data();
    void detailLines();
    void promptAndReport();
    void reportWritesNonFiniteAsNull();
    void catalogue();
    void catalogueDisplays();
    void catalogueTouchAndCalls();
};

void TestSessionStatus::elapsed_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("4 min 7 s") << qint64(247'000) << "04:07";
    // Part seconds are dropped: 3,599,999 ms is 3599 whole seconds, so 59:59. Rounding would jump
    // to 1:00:00 a millisecond early.
    QTest::newRow("59:59") << qint64(3'599'999) << "59:59";
    // From 3600 seconds on an hour field appears, without a leading zero, while the minutes keep
    // two digits.
    QTest::newRow("one hour") << qint64(3'600'000) << "1:00:00";
    QTest::newRow("1:02:03") << qint64(3'723'000) << "1:02:03";
    // A start time later than now gives a negative span, which is held at zero rather than printed
    // with a sign.
    QTest::newRow("negative") << qint64(-5000) << "00:00";
}

void TestSessionStatus::elapsed() {
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(SessionElapsed::format(ms), text);
}

void TestSessionStatus::reconnect() {
    // The countdown rounds up, unlike the elapsed time: 61,200 ms is 61.2 s, shown as 62 s or
    // 1:02. Whole seconds stay as they are, as 65,000 ms gives 1:05. Rounding up keeps the text
    // from reaching 0:00 while time is left.
    QCOMPARE(reconnectTime(61'200), QStringLiteral("1:02"));
    QCOMPARE(reconnectTime(9'000), QStringLiteral("0:09"));
    QCOMPARE(reconnectTime(65'000), QStringLiteral("1:05"));
    QCOMPARE(reconnectTime(0), QStringLiteral("0:00"));
    const QStringList connected = reconnectLines(true, false, false, false, 61'200, false);
    QCOMPARE(connected, QStringList{"Your session is still running. Zorv is reconnecting to the "
                                    "service and will keep trying for 1:02."});
    // Not connected with control on: the control line; a locking host: the lock line.
    const QStringList dropped = reconnectLines(false, false, true, true, 9'000, false);
    QCOMPARE(dropped.size(), 3);
    QVERIFY(dropped[0].startsWith("The connection dropped."));
    QVERIFY(dropped[0].endsWith("for 0:09."));
    QVERIFY(dropped[1] == "Control is paused for now, and comes back with the connection.");
    QVERIFY(dropped[2] == "If it does not come back, this computer locks itself.");
    // The second flag, set on a session that is still running, adds one line to the single line
    // checked above. This checks the count and not the words.
    QCOMPARE(reconnectLines(true, true, false, false, 1000, false).size(), 2);
}

void TestSessionStatus::tooltip_data() {
    QTest::addColumn<QString>("quality");
    QTest::addColumn<std::optional<double>>("rtt");
    QTest::addColumn<QString>("text");
    // 42.5 goes to 43, so halves round away from zero; rounding halves to even would print 42.
    QTest::newRow("42.5 rounds away")
        << "good" << std::optional<double>(42.5) << "Connection: Good · 43 ms";
    // An empty string in this column stands for "no quality reported", since the column holds
    // QString and not an optional. tooltip turns it into nullopt, and the text then falls back to
    // Good.
    QTest::newRow("none is good") << "" << std::optional<double>() << "Connection: Good";
    QTest::newRow("fair 10.4") << "fair" << std::optional<double>(10.4)
                               << "Connection: Fair · 10 ms";
    // A NaN is a filled optional, so a has_value test alone would let it through to the text. The
    // expected tooltip drops the time just as it does for a missing one.
    QTest::newRow("poor nan") << "poor" << std::optional<double>(std::nan(""))
                              << "Connection: Poor";
}

void TestSessionStatus::tooltip() {
    QFETCH(QString, quality);
    QFETCH(std::optional<double>, rtt);
    QFETCH(QString, text);
    const auto q = quality.isEmpty() ? std::nullopt : std::optional(quality.toStdString());
    QCOMPARE(connectionTooltip(q, rtt, false), text);
}

// Runs the label functions while the table is being filled, so labelsTable just compares two
// strings. One row per rule lets functions with different parameters share a table, but a crash
// inside a label function then shows up here and not in the row's own run.
void TestSessionStatus::labelsTable_data() {
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");
    QTest::newRow("auto balanced")
        << currentQualityLabel("Auto", "Balanced", false) << "Automatic · Balanced";
    // The effective quality counts just for the automatic preset. Here it is "High detail", yet a
    // fixed preset shows its own name alone.
    QTest::newRow("fixed preset") << currentQualityLabel("Data saver", "High detail", false)
                                  << "Data saver";
    QTest::newRow("unknown preset") << qualityLabel("Fancy", false) << "Balanced";
    QTest::newRow("zoom 1") << zoomLabel(1, false) << "Zoom";
    QTest::newRow("zoom 1.5") << zoomLabel(1.5, false) << "Zoom 150%";
    // 1.125 is exact in binary, so 112.5 is a true half and the row tests the rounding rule
    // itself: 113 away from zero, where half-to-even would give 112.
    QTest::newRow("zoom 1.125 away from zero") << zoomLabel(1.125, false) << "Zoom 113%";
    QTest::newRow("display 2") << displayLabel("2", false) << "Display 2";
    QTest::newRow("display named") << displayLabel("Dell U2720", false) << "Dell U2720";
    // A name becomes "Display n" when it is a number as a whole. "2x" starts with a digit but is
    // not one, so it is shown unchanged.
    QTest::newRow("display 2x") << displayLabel("2x", false) << "2x";
    QTest::newRow("issue locked") << inputStatusText(std::string("locked"), false)
                                  << "The remote device is locked. Unlock it on that device.";
    QTest::newRow("issue none") << inputStatusText(std::nullopt, false)
                                << "Restoring remote controls…";
    QTest::newRow("notice no answer")
        << callNoticeText("noAnswer", std::nullopt, false) << "Nobody answered the call.";
    // The name sits between isolate marks in the real text, so they are stripped before comparing.
    // peerNamesAreIsolated covers the marks themselves.
    QTest::newRow("calling") << stripIsolates(
                                    callStatusText("calling", false, std::string("Sami"), false))
                             << "Calling Sami…";
    QTest::newRow("peer muted") << stripIsolates(
                                       callStatusText("active", true, std::nullopt, false))
                                << "On a call. The other person is muted.";
    QTest::newRow("word poor") << connectionWord(std::string("poor"), false) << "Poor";
}

void TestSessionStatus::labelsTable() {
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
}

void TestSessionStatus::peerNamesAreIsolated() {
    // A name carrying a right-to-left override cannot reorder the rest of the sentence.
    const std::string hostile = "\u202Eevil";
    const QString text = callNoticeText("declined", hostile, false);
    // The sentence opens with the isolate and closes it directly before " did not take the call.".
    // The override inside the name ends at the closing mark, so the words after it keep their own
    // direction.
    QVERIFY(text.startsWith(kFsi));
    QVERIFY(text.contains(QString(kPdi) + " did not take the call."));
}

// Each row is a map, a round trip and the full list of lines in order. Comparing whole lists also
// catches a line that should have been left out. Note that the quality line reads "High detail"
// although fullMap says "Balanced": it comes from the quality fields of ConnectionFacts and not
// from the map.
void TestSessionStatus::detailLines_data() {
    QTest::addColumn<Json>("map");
    QTest::addColumn<int>("rtt");  // -1: none
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("full") << fullMap() << 43
                          << QStringList{
                                 "Screen resolution  640 × 360",
                                 "Network round trip  43 ms",
                                 "Connection  Good",
                                 "Video quality  Automatic · High detail",
                                 "Frames per second  30",
                                 "Packets lost  2.3%",
                                 "Direct connection",
                                 "The session is view-only. The host can choose to allow control."};
    // Zero and absent are different things. A loss of 0 was measured and prints "0.0%", while the
    // erased frame rate loses its line. With both "host" and "relay" among the candidates the
    // route counts as a relay. A missing round trip keeps its line and shows a dash.
    Json zeroLoss = fullMap();
    zeroLoss["packetLoss"] = 0;
    zeroLoss["candidateTypes"] = {"host", "relay"};
    zeroLoss.erase("framesPerSecond");
    QTest::newRow("loss 0, relay, no rtt")
        << zeroLoss << -1
        << QStringList{"Screen resolution  640 × 360",
                       "Network round trip  —",
                       "Connection  Good",
                       "Video quality  Automatic · High detail",
                       "Packets lost  0.0%",
                       "Relay connection",
                       "The session is view-only. The host can choose to allow control."};
    // The shape before there is a connection: an empty candidate list gives "Route unavailable",
    // null measurements drop their lines, and a size of zero is still printed as 0 × 0.
    Json empty{{"candidateTypes", Json::array()},
               {"videoWidth", 0},
               {"videoHeight", 0},
               {"framesPerSecond", nullptr},
               {"packetLoss", nullptr}};
    QTest::newRow("no peer connection")
        << empty << -1
        << QStringList{"Screen resolution  0 × 0",
                       "Network round trip  —",
                       "Connection  Good",
                       "Video quality  Automatic · High detail",
                       "Route unavailable",
                       "The session is view-only. The host can choose to allow control."};
}

void TestSessionStatus::detailLines() {
    QFETCH(Json, map);
    QFETCH(int, rtt);
    QFETCH(QStringList, expected);
    // The table's int column cannot hold "none", so a negative value is turned back into an empty
    // optional here.
    ConnectionFacts f = facts(map, rtt < 0 ? std::nullopt : std::optional<long long>(rtt));
    QCOMPARE(connectionLines(f, false), expected);
    // The control line follows the session: control on, an input issue, a locked desktop.
    f.control = true;
    QCOMPARE(connectionLines(f, false).last(), "The host has allowed control.");
    // The changes pile up on one object, so the checks also show precedence: an input issue beats
    // "control allowed", and an unavailable desktop beats the input issue. Resetting f in between
    // would lose that.
    f.inputIssue = "blocked";
    QCOMPARE(connectionLines(f, false).last(), "Windows didn’t accept the mouse input.");
    f.desktopAvailable = false;
    QVERIFY(connectionLines(f, false).last().startsWith("Handle any security prompt"));
}

void TestSessionStatus::promptAndReport() {
    FakeSessionModel fake;
    QVERIFY(fake.apply(Json{{"peerName", "Test Customer"},
                            {"securityCode", "123 456"},
                            {"roundTripMs", 42.5},
                            {"qualityPreset", "Balanced"}}));
    // Takes the round trip from the session and the measurements from the map. The session's 42.5
    // is already rounded to 43 here, so the prompt and the report print the same whole number.
    const ConnectionFacts f = connectionFacts(fake, fullMap());
    QCOMPARE(*f.roundTripMs, 43LL);
    const QString prompt = troubleshootingPrompt(f, false);
    QVERIFY(
        prompt.startsWith("Help me diagnose this Zorv session from the connection details "
                          "below. Suggest checks I can perform and identify what is still "
                          "unknown.\n\nScreen resolution  640 × 360\n"));
    // Ten pieces: the introduction, the empty line after it, and the same eight lines as the
    // "full" row of detailLines_data.
    QCOMPARE(prompt.split('\n').size(), 2 + 8);
    // The prompt is text meant to be handed on, so neither the security code, with or without its
    // space, nor the peer's name may appear in it.
    for (const QString& secret :
         {QStringLiteral("123 456"), QStringLiteral("123456"), QStringLiteral("Test Customer")}) {
        QVERIFY2(!prompt.contains(secret), qPrintable(secret));
    }
    // Saved twice from one dialog: the same measurements, the quality read at each save.
    const QByteArray first = connectionReport(f, "Balanced");
    const QByteArray second = connectionReport(f, "Data saver");
    const std::string expected =
        R"({"candidateTypes":["host"],"videoWidth":640,"videoHeight":360,"connected":true,)"
        R"("framesPerSecond":29.6,"packetLoss":0.0234,"availableBitrate":2500000,)"
        R"("limitation":"none","quality":"Balanced","effectiveQuality":"Balanced",)"
        R"("roundTripMs":43,"platform":"linux","build":"0.2.4+37"})";
    QCOMPARE(first.toStdString(), expected);
    QVERIFY(Json::parse(second.toStdString())["quality"] == "Data saver");
    for (const QByteArray& secret : {QByteArray("123 456"), QByteArray("Test Customer")}) {
        QVERIFY(!first.contains(secret));
    }
    // No round trip: null.
    fake.set("roundTripMs", nullptr);
    const Json none =
        Json::parse(connectionReport(connectionFacts(fake, fullMap()), "Auto").toStdString());
    QVERIFY(none["roundTripMs"].is_null());
    // Ten map keys plus roundTripMs, platform and build. A missing round trip is written as null
    // and its key is kept, so readers of the report see the same 13 keys either way.
    QCOMPARE(none.size(), std::size_t(13));
}

void TestSessionStatus::reportWritesNonFiniteAsNull() {
    Json map = fullMap();
    // In memory these are still numbers and not null, so code that tests for null alone would take
    // them as measurements. JSON has no way to write infinity or NaN, hence null in the saved
    // text; the parse below would fail on a bare "inf".
    map["framesPerSecond"] = std::numeric_limits<double>::infinity();
    map["packetLoss"] = std::nan("");
    const QByteArray report = connectionReport(facts(map), "Auto");
    const Json parsed = Json::parse(report.toStdString());
    QVERIFY(parsed["framesPerSecond"].is_null());
    QVERIFY(parsed["packetLoss"].is_null());
    // The dialog leaves such lines out rather than printing "inf".
    const QStringList lines = connectionLines(facts(map), false);
    QVERIFY(!lines.join('\n').contains("Frames per second"));
    QVERIFY(!lines.join('\n').contains("Packets lost"));
}

void TestSessionStatus::catalogue() {
    FakeSessionModel fake;
    QVERIFY(fake.apply(Json{{"canSendInput", false},
                            {"receivedChatCount", 2},
                            {"pendingFileOffers", 1},
                            {"hasReceived", true}}));
    ViewerToolScreen screen;
    screen.zoom = 1.5;
    const ViewerToolTaps taps = noTaps();
    auto tools = viewerTools(fake, screen, taps);
    const auto* zoom = find(tools, "Zoom 150%");
    // zoom points into tools, so it has to be read before tools is assigned again below.
    QVERIFY(zoom && zoom->selected);
    screen.zoom = 1;
    tools = viewerTools(fake, screen, taps);
    QVERIFY(find(tools, "Zoom") && !find(tools, "Zoom")->selected);
    // Chat badge: unread messages plus offers waiting; clipboard badge for a received item.
    QCOMPARE(find(tools, "Chat & files")->badge, 3);
    QCOMPARE(find(tools, "Clipboard")->badge, 1);
    // The quick menu's form lists "Send key combinations", disabled without input; the
    // toolbar's form has none.
    const auto* keys = find(tools, "Send key combinations");
    // An empty onTap means the entry is listed but disabled, which is different from a missing
    // entry. canSendInput is false here, so the first applies; passing false as the last argument
    // to viewerTools gives the second.
    QVERIFY(keys && !keys->onTap);
    QVERIFY(!find(viewerTools(fake, screen, taps, false), "Send key combinations"));
    // "Mute sound" never selected; "Clear marks" only with marks.
    QVERIFY(!find(tools, "Mute sound")->selected);
    QVERIFY(!find(tools, "Clear marks"));
    fake.appendAnnotation(QPointF(0.5, 0.5));
    QVERIFY(find(viewerTools(fake, screen, taps), "Clear marks"));
    fake.clearAnnotations();
    QVERIFY(!find(viewerTools(fake, screen, taps), "Clear marks"));
    // Clearing the marks also goes out to the other side, as the latest recorded "send" shows.
    QVERIFY(fake.callsOf("send").back()["message"] == Json({{"type", "annotation.clear"}}));
    // The quick actions: fit first, pan while filled.
    QCOMPARE(quickActions(fake, screen, taps).front().label, "Fill screen");
    screen.filled = true;
    const auto quick = quickActions(fake, screen, taps);
    // Once the picture fills the stage, the first action turns into its opposite and panning takes
    // the second place. The position matters here and not just the presence.
    QCOMPARE(quick[0].label, "Fit to window");
    QCOMPARE(quick[1].label, "Pan view");
    QCOMPARE(labels(tools).last(), "Report a problem");
}

void TestSessionStatus::catalogueDisplays() {
    FakeSessionModel fake;
    const ViewerToolScreen screen;
    const ViewerToolTaps taps = noTaps();
    // One name is known but three displays are announced, so the host has to be asked for the
    // rest. The number in the label is the announced count.
    QVERIFY(fake.apply(Json{{"remoteDisplayNames", {"1"}}, {"remoteDisplayCount", 3}}));
    auto tools = viewerTools(fake, screen, taps);
    const auto* ask = find(tools, "Ask to see other screens (3)");
    QVERIFY(ask && ask->onTap);
    fake.requestDisplays();
    // Named: `find` points into the list, which must outlive the checks.
    const auto afterAsking = viewerTools(fake, screen, taps);
    const auto* waiting = find(afterAsking, "Waiting for an answer…");
    QVERIFY(waiting && !waiting->onTap);
    // One display announced and known: no display entry at all.
    QVERIFY(fake.apply(Json{{"remoteDisplayCount", 1}, {"displayRequestPending", false}}));
    for (const auto& e : viewerTools(fake, screen, taps)) {
        QVERIFY(e.shortcut != SessionShortcut::displays);
    }
    // selectedDisplay is an index from zero: 0 is shown as "Display 1 of 2". With two names but no
    // selection the label falls back to "Displays".
    QVERIFY(fake.apply(Json{{"remoteDisplayNames", {"1", "2"}}, {"selectedDisplay", 0}}));
    QVERIFY(find(viewerTools(fake, screen, taps), "Display 1 of 2"));
    QVERIFY(fake.apply(Json{{"selectedDisplay", nullptr}}));
    QVERIFY(find(viewerTools(fake, screen, taps), "Displays"));
    QVERIFY(fake.apply(Json{{"displaySwitchPending", true}}));
    QVERIFY(!find(viewerTools(fake, screen, taps), "Switching display…")->onTap);
    // An unattended session without control cannot switch.
    QVERIFY(fake.apply(Json{{"displaySwitchPending", false}, {"unattended", true}}));
    // The entry stays visible but loses its tap. The earlier state with the same names and no
    // pending switch is the contrast: being unattended without control is what disables it.
    QVERIFY(!find(viewerTools(fake, screen, taps), "Displays")->onTap);
}

void TestSessionStatus::catalogueTouchAndCalls() {
    FakeSessionModel fake;
    ViewerToolScreen screen;
    const ViewerToolTaps taps = noTaps();
    // A mouse-only wide window: no touch tools; after a finger, both (right-click for a
    // desktop peer only).
    QVERIFY(!find(viewerTools(fake, screen, taps), "Touch input mode"));
    QVERIFY(!find(viewerTools(fake, screen, taps), "Right-click"));
    screen.touchForm = true;
    QVERIFY(find(viewerTools(fake, screen, taps), "Touch input mode"));
    QVERIFY(find(viewerTools(fake, screen, taps), "Right-click")->onTap);
    // Drawing and panning both use the pointer on the stage, so either one disables "Right-click".
    // They are tried one at a time to show that each is enough.
    screen.drawing = true;
    QVERIFY(!find(viewerTools(fake, screen, taps), "Right-click")->onTap);
    screen.drawing = false;
    screen.stagePan = true;
    QVERIFY(!find(viewerTools(fake, screen, taps), "Right-click")->onTap);
    fake.set("peerPlatform", "android");
    // stagePan is still on from above, which would merely disable the entry. That it is gone
    // altogether comes from the peer's platform.
    QVERIFY(!find(viewerTools(fake, screen, taps), "Right-click"));
    // Calls: none without canCall; start; calling; active with the microphone.
    QVERIFY(!find(viewerTools(fake, screen, taps), "Start a voice call"));
    fake.set("canCall", true);
    QVERIFY(find(viewerTools(fake, screen, taps), "Start a voice call"));
    fake.set("callPhase", "calling");
    QVERIFY(find(viewerTools(fake, screen, taps), "Cancel the call")->selected);
    fake.set("callPhase", "active");
    fake.set("micMuted", true);
    const auto tools = viewerTools(fake, screen, taps);
    QVERIFY(find(tools, "Unmute my microphone")->selected);
    QVERIFY(find(tools, "End the call"));
    fake.set("remoteAudioMuted", true);
    // A muted microphone marks its entry as selected, but muted sound does not, although both
    // labels switch to "Unmute".
    QVERIFY(!find(viewerTools(fake, screen, taps), "Unmute sound")->selected);
}

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included below,
// after the class. Without it the slots have no meta-object and the program does not link.
QTEST_MAIN(TestSessionStatus)
#include "tst_session_status.moc"
