// The program's input rules without a platform: the key table, the pointer maps, each packet
// kind against a recording sink (including a chord the platform took only in part), and the
// bridge's "authorize" and "input" rows with their order of refusals and the release retries.
#include <QtTest>

#include <functional>
#include <set>

#include "runner/core/host_bridge.h"
#include "runner/core/input_injector.h"
#include "runner/core/null_services.h"

using zorv::codec::Reply;
using zorv::codec::Value;
using zorv::runner::absoluteFromPixel;
using zorv::runner::HostBridge;
using zorv::runner::InputInjector;
using zorv::runner::InputSink;
using zorv::runner::keyCodeForName;
using zorv::runner::pixelFromFraction;
using zorv::runner::SessionDesktop;

namespace {

// Records what it is asked to send; accepts up to `accept` key events per batch.
class RecordingSink : public InputSink {
public:
    // A refused pointer event is logged too: the entry is written first, then acceptPointer
    // decides the answer. A log entry therefore shows that the sink was asked, not that it agreed.
    bool pointer(Point at, Press press, int button) override {
        log.push_back("pointer " + std::to_string(at.x) + "," + std::to_string(at.y) + " " +
                      (press == Press::down ? "down" : press == Press::up ? "up" : "move") + " " +
                      std::to_string(button));
        return acceptPointer;
    }
    bool releaseButton(int button) override {
        log.push_back("release button " + std::to_string(button));
        return acceptReleases;
    }
    std::optional<Point> cursor() override { return cursorAt; }
    bool wheel(std::int32_t vertical, std::int32_t horizontal) override {
        log.push_back("wheel " + std::to_string(vertical) + " " + std::to_string(horizontal));
        return true;
    }
    // Takes events from the front and stops at the first one it won't accept, so the return value
    // is the length of the accepted prefix. The count starts at zero on each call, which lets
    // single releases sent later pass even after a batch hit the limit. Unlike pointer events,
    // refused key events leave no log entry.
    std::size_t keys(const std::vector<KeyEvent>& events) override {
        std::size_t taken = 0;
        for (const KeyEvent& e : events) {
            const bool release = !e.down;
            if (taken >= accept || (release && !acceptReleases))
                break;
            log.push_back(std::string(e.down ? "down " : "up ") + std::to_string(e.vk));
            ++taken;
        }
        return taken;
    }
    bool text(const std::u16string& units) override {
        log.push_back("text " + std::to_string(units.size()));
        return true;
    }
    bool keyDownLocally(std::uint16_t vk) override { return localKeys.count(vk) > 0; }
    // Keys reported as pressed at the machine itself, apart from those the injector pressed.
    std::set<std::uint16_t> localKeys;

    std::vector<std::string> log;
    std::size_t accept = 1000;
    bool acceptPointer = true;
    bool acceptReleases = true;
    // This default lies left of kDisplay, which starts at x 1920, so a scroll test must move the
    // cursor before it can expect success.
    std::optional<Point> cursorAt = Point{100, 100};
};

class FakeDesktop : public SessionDesktop {
public:
    bool elevated() override { return false; }
    std::vector<Display> displays() override { return screens; }
    bool desktopAvailable() override { return available; }
    std::optional<bool> foregroundElevated() override { return elevatedForeground; }
    // Without an approved rectangle the second value is false whatever onApproved says, so a test
    // can't pass the foreground check before a display is selected.
    Foreground foreground(const std::optional<Rect>& approved) override {
        return Foreground{7, approved.has_value() && onApproved};
    }
    bool clipboardOwnerKnown() override { return false; }
    // Timers are just stored with their delay. Nothing runs until fireTimers is called, so the
    // tests need no event loop and no real waiting.
    void startTimer(int ms, std::function<void()> fire) override {
        timers.push_back({ms, std::move(fire)});
    }
    void readClipboard(std::vector<std::string>, bool, JobDone done) override { done(nullptr); }
    void writeClipboard(Value, JobDone done) override { done(false); }
    void cancelClipboardJob() override {}

    // The list is moved out before the callbacks run, because a callback may start a new timer.
    // That one lands in the emptied list and waits for the next call, instead of growing the
    // vector being looped over.
    void fireTimers() {
        auto due = std::move(timers);
        timers.clear();
        for (auto& t : due)
            t.second();
    }

    // Rectangles are left, top, right, bottom, with right and bottom just past the last pixel. The
    // second screen covers the same area as kDisplay.
    std::vector<Display> screens{{"screen-a", {0, 0, 1920, 1080}, true},
                                 {"screen-b", {1920, 0, 3840, 1080}, false}};
    bool available = true;
    std::optional<bool> elevatedForeground = false;
    bool onApproved = true;
    std::vector<std::pair<int, std::function<void()>>> timers;
};

// A bridge with the fakes, display "1" approved.
struct Rig {
    zorv::runner::NullWindowHost window;
    zorv::runner::NullCredentialStore store;
    zorv::runner::NullRestartBackend restartBackend;
    zorv::runner::CredentialVault vault{store};
    zorv::runner::SystemRestart restart{restartBackend};
    FakeDesktop desktop;
    RecordingSink sink;
    // Declared last on purpose of order: members are built top to bottom and destroyed bottom to
    // top, so the bridge is built after the vault and restart it refers to and goes away before
    // the desktop and sink it was given.
    HostBridge bridge{window, vault, restart};

    Rig() {
        bridge.setSessionDesktop(&desktop);
        bridge.setInputSink(&sink);
        // The approved display is the second screen: a later move to 0.5, 0.5 arrives at 2880,540,
        // which is 1920 + 960 across.
        call("selectDisplay", Value{{"sourceId", "1"}});
    }
    // The callback writes to a local variable, so the bridge has to answer before handle returns.
    // If it has not, the caller gets the error UNANSWERED rather than an empty reply.
    Reply call(const std::string& method, const Value& arguments) {
        std::optional<Reply> out;
        bridge.handle(method, arguments, [&](Reply r) { out = std::move(r); });
        return out.value_or(Reply::error("UNANSWERED", ""));
    }
    // Folds the three kinds of reply into one string, so a test can compare a refusal code,
    // "missing" or "ok" in a single line.
    std::string code(const std::string& method, const Value& arguments) {
        const Reply r = call(method, arguments);
        return r.isError() ? r.code : r.isNotImplemented() ? "missing" : "ok";
    }
};

const InputInjector::Rect kDisplay{1920, 0, 3840, 1080};

}  // namespace

class TestInputInjector : public QObject {
    Q_OBJECT
private slots:
    // Code 0 means the name is not accepted. The rows probe the edges: F1 to F12 map to 112 to
    // 123, while F0, F13, the zero-padded F01 and a bare F give 0. Names are case-sensitive, so
    // Keya fails where KeyA works.
    void keyTable_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("code");
        QTest::newRow("KeyA") << "KeyA" << 65;
        QTest::newRow("KeyZ") << "KeyZ" << 90;
        QTest::newRow("Digit0") << "Digit0" << 48;
        QTest::newRow("F1") << "F1" << 112;
        QTest::newRow("F12") << "F12" << 123;
        QTest::newRow("F0") << "F0" << 0;
        QTest::newRow("F13") << "F13" << 0;
        QTest::newRow("F01") << "F01" << 0;
        QTest::newRow("F") << "F" << 0;
        QTest::newRow("Keya") << "Keya" << 0;
        QTest::newRow("Digit10") << "Digit10" << 0;
        QTest::newRow("ShiftLeft") << "ShiftLeft" << 160;
        QTest::newRow("MetaRight") << "MetaRight" << 92;
        QTest::newRow("Backquote") << "Backquote" << 192;
        QTest::newRow("Numpad0") << "Numpad0" << 0;
    }
    void keyTable() {
        QFETCH(QString, name);
        QFETCH(int, code);
        QCOMPARE(int(keyCodeForName(name.toStdString())), code);
    }

    // Both maps must stay in range for any input. Fraction 1.0 of 1920 gives 1919, the last valid
    // index, not 1920.
    void pointerMaps() {
        QCOMPARE(pixelFromFraction(1.0, 1920), 1919);
        QCOMPARE(pixelFromFraction(0.5, 1920), 960);
        QCOMPARE(pixelFromFraction(0.7, 1), 0);
        QCOMPARE(pixelFromFraction(-0.1, 100), 0);
        // NaN fails every comparison, so an ordinary range clamp would let it through, and
        // converting it to an integer is undefined. It has to come out as 0.
        QCOMPARE(pixelFromFraction(std::nan(""), 100), 0);
        // The result points into the middle of the pixel, not at its edge: 2880 / 3840 of 65536 is
        // 49152, one pixel is about 17 units wide, and half of that brings it to 49160.
        QCOMPARE(absoluteFromPixel(2880, 3840), 49160);
        QCOMPARE(absoluteFromPixel(1079, 1080), 65505);
        QCOMPARE(absoluteFromPixel(-1, 100), 0);
        QCOMPARE(absoluteFromPixel(100, 100), 65535);
        // A size of zero must give 0 without dividing by it.
        QCOMPARE(absoluteFromPixel(5, 0), 0);
    }

    void packets_data() {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("events");
        // Fractions of 1 land on the last pixel inside the display: 1920 + 1919 = 3839 and 1079. A
        // packet without a button is passed on as button 0.
        QTest::newRow("last pixel") << QByteArray(R"({"action":"pointer","phase":"move","x":1,"y":1})")
                                    << true << QStringList{"pointer 3839,1079 move 0"};
        QTest::newRow("right down") << QByteArray(R"({"action":"pointer","phase":"down","x":0,"y":0,"button":1})")
                                    << true << QStringList{"pointer 1920,0 down 1"};
        QTest::newRow("button 3 refused even for move")
            << QByteArray(R"({"action":"pointer","phase":"move","x":0,"y":0,"button":3})") << false
            << QStringList{};
        // An out-of-range fraction refuses the packet, even though pixelFromFraction could have
        // clamped it.
        QTest::newRow("x past 1") << QByteArray(R"({"action":"pointer","phase":"move","x":1.0001,"y":0})")
                                  << false << QStringList{};
        QTest::newRow("scroll 1200") << QByteArray(R"({"action":"scroll","delta":1200})") << false
                                     << QStringList{};  // cursor outside the display: refused
        QTest::newRow("key") << QByteArray(R"({"action":"key","key":"Enter","down":true})") << true
                             << QStringList{"down 13"};
        QTest::newRow("key unknown") << QByteArray(R"({"action":"key","key":"Numpad1","down":true})")
                                     << false << QStringList{};
        // Keys go down in the given order and come up in reverse, so the modifier encloses the
        // letter: Control is down before C and released after it.
        QTest::newRow("chord") << QByteArray(R"({"action":"chord","keys":["ControlLeft","KeyC"]})")
                               << true << QStringList{"down 162", "down 67", "up 67", "up 162"};
        // A repeated key refuses the whole chord before anything is sent, as the empty event list
        // shows.
        QTest::newRow("chord twice named")
            << QByteArray(R"({"action":"chord","keys":["KeyC","KeyC"]})") << false << QStringList{};
        QTest::newRow("chord of seven")
            << QByteArray(R"({"action":"chord","keys":["KeyA","KeyB","KeyC","KeyD","KeyE","KeyF","KeyG"]})")
            << false << QStringList{};
        // Length is counted in UTF-16 units: one for the letter and two for the surrogate pair, 3
        // in total. The raw string keeps the escapes as written, and the JSON parser decodes them.
        QTest::newRow("text astral counts two")
            << QByteArray(R"({"action":"text","text":"a\ud83d\ude00"})") << true
            << QStringList{"text 3"};
        QTest::newRow("text with tab") << QByteArray(R"({"action":"text","text":"a\tb"})") << false
                                       << QStringList{};
        QTest::newRow("unknown action") << QByteArray(R"({"action":"swipe"})") << false
                                        << QStringList{};
    }
    // Each row gets a new sink and injector, because a row such as "key" leaves its key held. The
    // log is compared for refused packets as well, which proves that they sent nothing.
    void packets() {
        QFETCH(QByteArray, packet);
        QFETCH(bool, accepted);
        QFETCH(QStringList, events);
        RecordingSink sink;
        InputInjector injector(sink);
        QCOMPARE(injector.inject(Value::parse(packet.toStdString()), kDisplay), accepted);
        QStringList got;
        for (const auto& e : sink.log)
            got << QString::fromStdString(e);
        QCOMPARE(got, events);
    }

    void scrollInsideTheDisplay() {
        RecordingSink sink;
        sink.cursorAt = InputSink::Point{2000, 10};
        InputInjector injector(sink);
        // The vertical sign is flipped and the horizontal one kept, and fractions are cut toward
        // zero: 240 becomes -240 and -120.7 becomes -120.
        QVERIFY(injector.inject(Value{{"action", "scroll"}, {"delta", 240}, {"deltaX", -120.7}}, kDisplay));
        // A delta of 0.7 is cut to 0, so the packet is accepted but the wheel is not called; the
        // log below still has one entry.
        QVERIFY(injector.inject(Value{{"action", "scroll"}, {"delta", 0.7}}, kDisplay));
        // The limit applies to the value before it is cut: 1200.5 is refused although it would be
        // cut to 1200.
        QVERIFY(!injector.inject(Value{{"action", "scroll"}, {"delta", 1200.5}}, kDisplay));
        QCOMPARE(sink.log, (std::vector<std::string>{"wheel -240 -120"}));
    }

    void chordTakenInPartReleasesWhatStaysDown() {
        RecordingSink sink;
        sink.accept = 4;  // three presses and the first release of the batch
        InputInjector injector(sink);
        // The injection reports failure even though the cleanup succeeds. The first four log
        // entries come from the batch, the last two from the separate releases that follow it.
        QVERIFY(!injector.inject(Value{{"action", "chord"}, {"keys", {"ControlLeft", "AltLeft", "Delete"}}},
                                 kDisplay));
        // Two keys are still down; each is released on its own, the last first.
        QCOMPARE(sink.log, (std::vector<std::string>{"down 162", "down 164", "down 46", "up 46",
                                                     "up 164", "up 162"}));
        QVERIFY(!injector.holds());

        // A release the platform refuses is kept as held, for the release retries.
        RecordingSink stuck;
        // Both presses are taken and the batch stops there. The follow-up releases are refused as
        // well, so 160 and 65 must both remain recorded as held.
        stuck.accept = 2;
        stuck.acceptReleases = false;
        InputInjector second(stuck);
        QVERIFY(!second.inject(Value{{"action", "chord"}, {"keys", {"ShiftLeft", "KeyA"}}}, kDisplay));
        QCOMPARE(second.heldKeys(), (std::set<std::uint16_t>{160, 65}));
    }

    // A key that an earlier packet holds is left out of both the presses and the releases of a
    // chord. Releasing it would end a hold that the chord did not start. A chord made up of just
    // such keys succeeds and sends nothing.
    void chordKeysAlreadyHeldAreLeftAlone() {
        RecordingSink sink;
        InputInjector injector(sink);
        QVERIFY(injector.inject(Value{{"action", "key"}, {"key", "ControlLeft"}, {"down", true}}, kDisplay));
        sink.log.clear();
        QVERIFY(injector.inject(Value{{"action", "chord"}, {"keys", {"ControlLeft"}}}, kDisplay));
        QVERIFY(sink.log.empty());
        QVERIFY(injector.inject(Value{{"action", "chord"}, {"keys", {"ControlLeft", "KeyV"}}}, kDisplay));
        QCOMPARE(sink.log, (std::vector<std::string>{"down 86", "up 86"}));
    }

    void bridgeRefusalsInOrder() {
        Rig rig;
        const Value move{{"action", "pointer"}, {"phase", "move"}, {"x", 0.5}, {"y", 0.5}};
        QCOMPARE(rig.code("input", move), std::string("CONTROL_DISABLED"));
        QCOMPARE(rig.code("authorize", Value{{"enabled", true}}), std::string("ok"));
        QVERIFY(rig.bridge.control());
        QCOMPARE(rig.code("input", move), std::string("ok"));
        QCOMPARE(rig.sink.log.back(), std::string("pointer 2880,540 move 0"));

        // With guardForeground set, the packet is refused unless the foreground window is on the
        // approved display.
        Value guarded{{"action", "text"}, {"text", "x"}, {"guardForeground", true}};
        rig.desktop.onApproved = false;
        QCOMPARE(rig.code("input", guarded), std::string("UNSEEN_WINDOW"));
        rig.desktop.onApproved = true;
        rig.desktop.available = false;
        QCOMPARE(rig.code("input", move), std::string("DEVICE_LOCKED"));
        rig.desktop.available = true;

        // The sink refuses both of the next two moves. The answer depends on the foreground
        // window: INPUT_REJECTED when it is not elevated, FOREGROUND_ELEVATED when it is.
        rig.sink.acceptPointer = false;
        QCOMPARE(rig.code("input", move), std::string("INPUT_REJECTED"));
        rig.desktop.elevatedForeground = true;
        QCOMPARE(rig.code("input", move), std::string("FOREGROUND_ELEVATED"));
        rig.sink.acceptPointer = true;
        // The foreground is still marked elevated here, yet the malformed packet is what gets
        // reported.
        QCOMPARE(rig.code("input", Value::array()), std::string("INVALID_PACKET"));

        // The approved display moved: the next input says so and control goes off.
        rig.desktop.screens[1].rect = {1920, 0, 4480, 1440};
        QCOMPARE(rig.code("input", move), std::string("INPUT_DISPLAY_CHANGED"));
        QVERIFY(!rig.bridge.control());
        // Control can't simply be switched back on while the approved display differs from what
        // was selected; authorize gives the same refusal and control stays off.
        QCOMPARE(rig.code("authorize", Value{{"enabled", true}}), std::string("INPUT_DISPLAY_CHANGED"));
        QVERIFY(!rig.bridge.control());
    }

    void clipboardShortcut() {
        Rig rig;
        QVERIFY(!rig.bridge.clipboardChord(true));  // control off
        rig.call("authorize", Value{{"enabled", true}});
        rig.sink.localKeys = {16};
        QVERIFY(!rig.bridge.clipboardChord(true));  // someone holds Shift here
        rig.sink.localKeys = {67};
        QVERIFY(rig.bridge.clipboardChord(true));  // C down does not matter for paste
        // The whole log is compared, so this also proves that the two refused calls above sent
        // nothing. Paste is Control with V, codes 162 and 86.
        QCOMPARE(rig.sink.log, (std::vector<std::string>{"down 162", "down 86", "up 86", "up 162"}));
        // For copy the locally held C does matter, since C is part of that chord.
        QVERIFY(!rig.bridge.clipboardChord(false));
        rig.sink.localKeys.clear();
        std::size_t counted = 0;
        // The callback receives the number of key events in the chord, two presses and two
        // releases, and its false makes the chord fail.
        QVERIFY(!rig.bridge.clipboardChord(false, [&](std::size_t n) {
            counted = n;
            return false;
        }));
        QCOMPARE(counted, std::size_t(4));
        rig.desktop.onApproved = false;
        QVERIFY(!rig.bridge.clipboardChord(false));
        rig.desktop.onApproved = true;
        rig.call("input", Value{{"action", "key"}, {"key", "KeyQ"}, {"down", true}});
        QVERIFY(!rig.bridge.clipboardChord(false));  // injected input holds a key
    }

    void releaseAllInjectsReleasesAndRetries() {
        Rig rig;
        rig.call("authorize", Value{{"enabled", true}});
        rig.call("input", Value{{"action", "key"}, {"key", "ShiftLeft"}, {"down", true}});
        // No button is named, so button 0 is held from here on, together with key 160.
        rig.call("input", Value{{"action", "pointer"}, {"phase", "down"}, {"x", 0.1}, {"y", 0.1}});
        QVERIFY(rig.bridge.holdsInput());

        // "releaseInput" lets go of what is held and keeps control as it was.
        rig.desktop.available = false;
        rig.sink.log.clear();
        QCOMPARE(rig.code("releaseInput", nullptr), std::string("ok"));
        QVERIFY(rig.bridge.control());
        QVERIFY(rig.sink.log.empty());  // the desktop takes no input now: retried later
        QCOMPARE(rig.desktop.timers.size(), std::size_t(1));
        QCOMPARE(rig.desktop.timers[0].first, 500);
        // A retry that finds the desktop still unavailable sends nothing and starts the next
        // timer, so there is one pending timer at a time.
        rig.desktop.fireTimers();
        QCOMPARE(rig.desktop.timers.size(), std::size_t(1));  // still unavailable: again
        rig.desktop.available = true;
        rig.desktop.fireTimers();
        // The held key is released before the held button, and once both are accepted no further
        // timer is started.
        QCOMPARE(rig.sink.log, (std::vector<std::string>{"up 160", "release button 0"}));
        QVERIFY(!rig.bridge.holdsInput());
        QVERIFY(rig.bridge.control());  // a retry never changes control
        QVERIFY(rig.desktop.timers.empty());

        // "release" always ends control; a release the platform refuses stays held.
        rig.call("input", Value{{"action", "key"}, {"key", "KeyA"}, {"down", true}});
        rig.sink.acceptReleases = false;
        // The reply is "ok" even though the sink refused the release. What remains is the held key
        // and a pending retry, while control is already off.
        QCOMPARE(rig.code("release", nullptr), std::string("ok"));
        QVERIFY(!rig.bridge.control());
        QVERIFY(rig.bridge.holdsInput());
        QCOMPARE(rig.desktop.timers.size(), std::size_t(1));
        rig.sink.acceptReleases = true;
        // The retry works with control off: letting go of a held key does not depend on being
        // authorized.
        rig.desktop.fireTimers();
        QVERIFY(!rig.bridge.holdsInput());
        QVERIFY(!rig.bridge.control());
    }
};

// Runs the slots without creating an application object, which is enough because the fakes answer
// at once and timers are fired by hand.
QTEST_APPLESS_MAIN(TestInputInjector)
#include "tst_input_injector.moc"
