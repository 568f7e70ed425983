// The special-key keyboard over the scripted session: which keys go out and in which order,
// arming, locking and holding, Ctrl+Alt+Del, repeat and long presses on a manual clock, pins in a
// real preference file, the typing field's forwarding, and the keyboard's hosts.
#include "app/clock.h"
#include "app/preferences.h"
#include "app/session_keyboard.h"
#include "app/session_keyboard_view.h"
#include "app/session_model.h"
#include "app/widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QInputMethodEvent>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace zorv;
using Json = nlohmann::ordered_json;

// Both sides are wrapped in Json and compared as dumped text, so a failure prints the two
// documents, and a bare literal such as "sendGuardedTyping" can stand against a Json value. Json
// is ordered_json here, so key order counts: {"op","keys"} and {"keys","op"} would not match.
#define COMPARE_JSON(a, b) \
    QCOMPARE(QString::fromStdString(Json(a).dump()), QString::fromStdString(Json(b).dump()))

namespace {

// Reduces the fake's call log to the four operations that deliver input, in the order they were
// made. Other calls are dropped, which is why chipAccessibleActions walks fake.calls() itself to
// count "toggleHostModifier".
Json sent(const FakeSessionModel& fake) {
    Json out = Json::array();
    for (const Json& c : fake.calls()) {
        const std::string op = c.value("op", "");
        if (op == "sendKeyChord" || op == "sendText" || op == "sendSecureAttention" ||
            op == "sendGuardedTyping") {
            out.push_back(c);
        }
    }
    return out;
}

// Builds the record of one chord. "op" has to come before "keys", because the comparisons work on
// dumped text that keeps insertion order.
Json chord(std::vector<std::string> keys) {
    return Json{{"op", "sendKeyChord"}, {"keys", keys}};
}

Json text(const std::string& t) {
    return Json{{"op", "sendText"}, {"text", t}};
}

// Runs "tap:M", "lock:M", "key:K", "chord:A+B" steps against the state.
void run(SessionKeyboardState& s, const QStringList& steps) {
    for (const QString& step : steps) {
        // The first field is the verb and everything after the first colon is the argument, so
        // "chord:ControlLeft+AltLeft+Delete" splits into "chord" and "ControlLeft+AltLeft+Delete".
        // A verb outside the four below is passed over silently and would show up only as a
        // missing send.
        const QString verb = step.section(':', 0, 0);
        const std::string arg = step.section(':', 1).toStdString();
        if (verb == "tap") {
            s._toggleModifier(arg);
        } else if (verb == "lock") {
            s._toggleLock(arg);
        } else if (verb == "key") {
            s._sendKey(arg);
        } else if (verb == "chord") {
            std::vector<std::string> keys;
            for (const QString& k : QString::fromStdString(arg).split('+')) {
                keys.push_back(k.toStdString());
            }
            s._sendChord(keys);
        }
    }
}

// Finds a widget by object name, first below root and then in the other windows of the
// application. Returns null when neither search finds it, so callers check the result before using
// it.
QWidget* named(QWidget* root, const char* name) {
    // The loop body returns at once, so this yields the first match or falls through. A match
    // under root is accepted even while hidden.
    for (QWidget* w : root->findChildren<QWidget*>(QString::fromLatin1(name))) {
        return w;
    }
    // Reaches widgets that are not in root's object tree, such as those in a separate popup. Here
    // visibility is required, so a hidden window left over from elsewhere is not picked up.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->isVisible() && top->objectName() == QLatin1String(name)) {
            return top;
        }
        if (QWidget* w = top->findChild<QWidget*>(QString::fromLatin1(name)); w && w->isVisible()) {
            return w;
        }
    }
    return nullptr;
}

}  // namespace

// Qt Test runs each slot as a test, and where a slot with the same name plus "_data" exists it
// runs that first and then the test once per row. The class holds no fields. Tests that need a
// session build their own FakeSessionModel, set its properties, drive the keyboard through its
// state or its widgets, and read back the calls the fake recorded.
class TestSessionKeyboard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keyModel_data();
    void keyModel();
    void chordsForBothLanguages();
    void keyNamesAndLabels();
    void clipboardHotKeys_data();
    void clipboardHotKeys();
    void pinFilter();
    void pinWrites();
    void repeatAndLongPress();
    void typingField();
    void typingLimitsAndGuarding();
    void menuSizes_data();
    void menuSizes();
    void sendKeysSheet();
    void stripLayout();
    void closingClickDoesNotReachTheStage();
    void chipAccessibleActions_data();
    void chipAccessibleActions();
    void panelScrollsPastItsCap();
};

// Each row gives a platform, what the host offers and holds, the steps for `run`, and the outcome.
// Values must be streamed in the order of the addColumn calls and with exactly those types, or
// QFETCH fails in keyModel.
void TestSessionKeyboard::keyModel_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<bool>("offersSas");
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("expected");  // JSON list of the sends
    QTest::addColumn<int>("afterTab");
    QTest::addColumn<bool>("message");
    QTest::addColumn<QString>("after");  // armed/locked of Ctrl, Shift, Alt after the steps

    // An armed modifier is spent by the first key: KeyC goes out with Ctrl, the second KeyC alone,
    // and nothing stays armed.
    QTest::newRow("armed ctrl applies once") << "windows" << false << QStringList{}
        << QStringList{"tap:ControlLeft", "key:KeyC", "key:KeyC"}
        << R"([{"op":"sendKeyChord","keys":["ControlLeft","KeyC"]},{"op":"sendKeyChord","keys":["KeyC"]}])"
        << 0 << false << "---";
    // The chord lists Ctrl before Shift although Shift was set first, so modifiers go out in a
    // fixed order and not in tapping order. The lock outlives the send while the armed Ctrl does
    // not, and Ctrl in the chord keeps afterTab from being called.
    QTest::newRow("locked shift, armed ctrl, tab") << "windows" << false << QStringList{}
        << QStringList{"lock:ShiftLeft", "tap:ControlLeft", "key:Tab"}
        << R"([{"op":"sendKeyChord","keys":["ControlLeft","ShiftLeft","Tab"]}])" << 0 << false
        << "-L-";
    // Shift+Tab still counts as a Tab for afterTab, unlike the row above where Ctrl is part of the
    // chord.
    QTest::newRow("locked shift alone, tab") << "windows" << false << QStringList{}
        << QStringList{"lock:ShiftLeft", "key:Tab"}
        << R"([{"op":"sendKeyChord","keys":["ShiftLeft","Tab"]}])" << 1 << false << "-L-";
    // A modifier already down on the host is left out of the chord, yet it still counts when
    // judging Tab: the keys sent are just Tab, but afterTab stays at 0 because Ctrl is in effect.
    QTest::newRow("ctrl held on the host") << "windows" << false << QStringList{"ControlLeft"}
        << QStringList{"key:KeyC", "key:Tab"}
        << R"([{"op":"sendKeyChord","keys":["KeyC"]},{"op":"sendKeyChord","keys":["Tab"]}])" << 0
        << false << "---";
    // Without the host's offer nothing is sent at all, not even an ordinary chord. The user gets a
    // message, and the two armed modifiers are used up all the same.
    QTest::newRow("ctrl alt del without the offer") << "windows" << false << QStringList{}
        << QStringList{"tap:ControlLeft", "tap:AltLeft", "key:Delete"} << "[]" << 0 << true
        << "---";
    // With the offer, the combination turns into one sendSecureAttention call that carries no key
    // list.
    QTest::newRow("ctrl alt del offered") << "windows" << true << QStringList{}
        << QStringList{"tap:ControlLeft", "tap:AltLeft", "key:Delete"}
        << R"([{"op":"sendSecureAttention"}])" << 0 << false << "---";
    // Modifiers held on the host complete the combination too, so Delete alone is enough here,
    // even though those same modifiers would be left out of an ordinary chord.
    QTest::newRow("ctrl alt held, delete") << "windows" << true
        << QStringList{"ControlLeft", "AltLeft"} << QStringList{"key:Delete"}
        << R"([{"op":"sendSecureAttention"}])" << 0 << false << "---";
    // Only the exact trio is special. An extra Shift makes it a normal chord with all four keys.
    QTest::newRow("four keys are an ordinary chord") << "windows" << true << QStringList{}
        << QStringList{"lock:ShiftLeft", "tap:ControlLeft", "tap:AltLeft", "key:Delete"}
        << R"([{"op":"sendKeyChord","keys":["ControlLeft","ShiftLeft","AltLeft","Delete"]}])" << 0
        << false << "-L-";
    // The special handling belongs to Windows: on Linux the trio goes out as a chord and no
    // message appears, although the offer is false here as well.
    QTest::newRow("linux ctrl alt del is ordinary") << "linux" << false << QStringList{}
        << QStringList{"chord:ControlLeft+AltLeft+Delete"}
        << R"([{"op":"sendKeyChord","keys":["ControlLeft","AltLeft","Delete"]}])" << 0 << false
        << "---";
    // A tap on a locked modifier turns it off and does not step it to armed, so KeyA goes out
    // bare.
    QTest::newRow("tap on a locked chip unlocks, no arm") << "windows" << false << QStringList{}
        << QStringList{"lock:ControlLeft", "tap:ControlLeft", "key:KeyA"}
        << R"([{"op":"sendKeyChord","keys":["KeyA"]}])" << 0 << false << "---";
    // The lock replaces the arm, so both keys carry Ctrl and the final state is "L", not "A".
    QTest::newRow("long press on an armed chip locks") << "windows" << false << QStringList{}
        << QStringList{"tap:ControlLeft", "lock:ControlLeft", "key:KeyA", "key:KeyB"}
        << R"([{"op":"sendKeyChord","keys":["ControlLeft","KeyA"]},{"op":"sendKeyChord","keys":["ControlLeft","KeyB"]}])"
        << 0 << false << "L--";
    // The tap neither arms nor locks Shift locally, so KeyA has no modifier of its own to carry.
    QTest::newRow("tap releases a host-held modifier") << "windows" << false
        << QStringList{"ShiftLeft"} << QStringList{"tap:ShiftLeft", "key:KeyA"}
        << R"([{"op":"sendKeyChord","keys":["KeyA"]}])" << 0 << false << "---";
}

// Sets up the fake from the row, replays the steps on a SessionKeyboardState without any widget,
// then checks the sends, the Tab count, the message and the state left behind.
void TestSessionKeyboard::keyModel() {
    QFETCH(QString, platform);
    QFETCH(bool, offersSas);
    QFETCH(QStringList, held);
    QFETCH(QStringList, steps);
    QFETCH(QString, expected);
    QFETCH(int, afterTab);
    QFETCH(bool, message);
    QFETCH(QString, after);
    FakeSessionModel fake;
    fake.set("peerPlatform", platform.toStdString());
    fake.set("peerSecureAttention", offersSas);
    Json heldList = Json::array();
    for (const QString& h : held) {
        heldList.push_back(h.toStdString());
    }
    fake.set("hostModifiersHeld", heldList);
    int tabs = 0;
    SessionKeyboardSettings settings;
    settings.session = &fake;
    // The lambda refers to the local counter, so `tabs` is declared before the state that may call
    // it and outlives it.
    settings.afterTab = [&tabs] { ++tabs; };
    SessionKeyboardState state(settings);
    run(state, steps);
    // The expected text is parsed and dumped again so that spacing in a row does not matter. Key
    // order survives the round trip, so rows must still write "op" before "keys".
    QCOMPARE(QString::fromStdString(sent(fake).dump()),
             QString::fromStdString(Json::parse(expected.toStdString()).dump()));
    QCOMPARE(tabs, afterTab);
    QCOMPARE(state.message.has_value(), message);
    if (message) {
        QCOMPARE(*state.message, QStringLiteral("Windows accepts this only from the Zorv service "
                                                "on that computer, which is not running there."));
    }
    QString now;
    // Builds one character per modifier, in the order Ctrl, Shift, Alt, and tests the lock first.
    // "-L-" therefore means that Shift is locked and the other two are off.
    for (const char* m : {"ControlLeft", "ShiftLeft", "AltLeft"}) {
        now += state.isLocked(m) ? 'L' : state.isArmed(m) ? 'A' : '-';
    }
    QCOMPARE(now, after);
}

// Checks the preset combinations for each platform by position, so reordering or inserting an
// entry in chordsFor changes what these indexes refer to and needs matching edits here.
void TestSessionKeyboard::chordsForBothLanguages() {
    const auto win = chordsFor(std::string("windows"), l10nFor(false));
    QCOMPARE(int(win.size()), 6);
    QCOMPARE(win[2].label, QStringLiteral("Task Manager"));
    // A chord stores key names that do not depend on the platform; writtenFor turns them into the
    // words used on the platform it is given, so Escape is written "Esc" here.
    QCOMPARE(win[2].writtenFor(std::string("windows")), QStringLiteral("Ctrl + Shift + Esc"));
    QCOMPARE(win[0].writtenFor(std::string("windows")), QStringLiteral("Win + E"));
    const auto mac = chordsFor(std::string("macos"), l10nFor(false));
    QCOMPARE(mac[0].writtenFor(std::string("macos")), QStringLiteral("Cmd + Option + Esc"));
    QCOMPARE(mac[5].writtenFor(std::string("macos")), QStringLiteral("Ctrl + Cmd + Q"));
    const auto linux = chordsFor(std::string("linux"), l10nFor(false));
    QCOMPARE(linux[0].label, QStringLiteral("Log out or restart menu"));
    QCOMPARE(linux[0].writtenFor(std::string("linux")), QStringLiteral("Ctrl + Alt + Del"));
    const auto android = chordsFor(std::string("android"), l10nFor(false));
    // Android gets a list of two, and the first entry is a single key without any modifier.
    QCOMPARE(int(android.size()), 2);
    QCOMPARE(android[0].keys, std::vector<std::string>{"Escape"});
    // With an unknown platform the list is not empty: two combinations are still offered.
    const auto none = chordsFor(std::nullopt, l10nFor(false));
    QCOMPARE(int(none.size()), 2);
    QCOMPARE(none[0].label, QStringLiteral("Switch apps"));
    QCOMPARE(none[1].label, QStringLiteral("Close the window"));
    // The same combinations in Arabic, labelled in Arabic, keys unchanged.
    const auto winAr = chordsFor(std::string("windows"), l10nFor(true));
    // The sizes are compared before the loop because it indexes winAr by win's length. A failed
    // QCOMPARE leaves the test, so the loop cannot run past a shorter Arabic list.
    QCOMPARE(winAr.size(), win.size());
    for (std::size_t i = 0; i < win.size(); ++i) {
        QCOMPARE(winAr[i].keys, win[i].keys);
        QVERIFY(winAr[i].label != win[i].label);
    }
    QCOMPARE(winAr[1].label, QStringLiteral("التبديل بين التطبيقات"));
}

// Key names depend on the platform in two places: the static _keyName takes it as an argument,
// while _label on a state finds it through the session.
void TestSessionKeyboard::keyNamesAndLabels() {
    // With no platform known, the Meta key falls back to "Super".
    QCOMPARE(KeyChord::_keyName("MetaLeft", std::nullopt), QStringLiteral("Super"));
    QCOMPARE(KeyChord::_keyName("MetaLeft", std::string("windows")), QStringLiteral("Win"));
    QCOMPARE(KeyChord::_keyName("AltLeft", std::string("macos")), QStringLiteral("Option"));
    // "KeyQ" loses its prefix and becomes "Q", as "Digit7" becomes "7" further down, while "F4" is
    // already its own label and comes back unchanged.
    QCOMPARE(KeyChord::_keyName("KeyQ", std::string("linux")), QStringLiteral("Q"));
    QCOMPARE(KeyChord::_keyName("F4", std::string("linux")), QStringLiteral("F4"));
    FakeSessionModel fake;
    fake.set("peerPlatform", "android");
    SessionKeyboardSettings plain;
    plain.session = &fake;
    SessionKeyboardState state(plain);
    QCOMPARE(state._label("Escape"), QStringLiteral("Back"));
    QCOMPARE(state._label("Backquote"), QStringLiteral("`"));
    QCOMPARE(state._label("Digit7"), QStringLiteral("7"));
    QCOMPARE(state._label("PageDown"), QStringLiteral("PgDn"));
    // The state is not rebuilt after the platform changes, so this also shows that labels follow
    // the session's current value: Escape goes from "Back" to "Esc" on the same object.
    fake.set("peerPlatform", "windows");
    QCOMPARE(state._label("Escape"), QStringLiteral("Esc"));
    QCOMPARE(state._label("MetaLeft"), QStringLiteral("Win"));
}

// The modifiers have to match exactly: one additional Shift, Meta or Alt turns a copy or paste key
// into an ordinary one.
void TestSessionKeyboard::clipboardHotKeys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("expected");  // -1 none, 0 copy, 1 paste
    const int ctrl = Qt::ControlModifier, meta = Qt::MetaModifier, shift = Qt::ShiftModifier,
              alt = Qt::AltModifier;
    QTest::newRow("control c") << int(Qt::Key_C) << ctrl << 0;
    // Meta differs between the two actions. Meta+V pastes, as the row two below shows, but Meta+C
    // is not taken as copy.
    QTest::newRow("meta c") << int(Qt::Key_C) << meta << -1;
    QTest::newRow("control v") << int(Qt::Key_V) << ctrl << 1;
    QTest::newRow("meta v") << int(Qt::Key_V) << meta << 1;
    QTest::newRow("control shift v") << int(Qt::Key_V) << (ctrl | shift) << -1;
    QTest::newRow("control meta v") << int(Qt::Key_V) << (ctrl | meta) << -1;
    QTest::newRow("control alt c") << int(Qt::Key_C) << (ctrl | alt) << -1;
    QTest::newRow("control x") << int(Qt::Key_X) << ctrl << -1;
    QTest::newRow("plain v") << int(Qt::Key_V) << 0 << -1;
}

void TestSessionKeyboard::clipboardHotKeys() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, expected);
    QKeyEvent event(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
    const auto got = sessionClipboardKey(event);
    // An empty result is mapped to -1, which cannot be confused with the two real values 0 and 1.
    QCOMPARE(got ? int(*got) : -1, expected);
}

// Checks how a stored pin list is cleaned when it is read. Of the nine entries five survive: the
// lone letter, the unknown key and the repeated Ctrl+C are dropped, and Ctrl+Z is valid but would
// be the sixth, past the limit of five. The survivors keep their stored order.
void TestSessionKeyboard::pinFilter() {
    const Json stored = Json::array({"ControlLeft+KeyC", "KeyA", "ControlLeft+NoSuchKey",
                                     "ControlLeft+KeyC", "F5", "ShiftLeft+Tab", "AltLeft+F4",
                                     "MetaLeft+KeyD", "ControlLeft+KeyZ"});
    const auto pins = SessionKeyboardState::_readPins(&stored);
    QCOMPARE(pins, (std::vector<std::string>{"ControlLeft+KeyC", "F5", "ShiftLeft+Tab",
                                             "AltLeft+F4", "MetaLeft+KeyD"}));
    QStringList written;
    for (const auto& p : pins) {
        // A pin is stored as key names joined by "+", so splitting it gives the keys of a chord.
        // The chord's other fields stay empty, since only the written form is wanted here.
        KeyChord c{{}, {}};
        for (const QString& k : QString::fromStdString(p).split('+')) {
            c.keys.push_back(k.toStdString());
        }
        written << c.writtenFor(std::string("windows"));
    }
    QCOMPARE(written, (QStringList{"Ctrl + C", "F5", "Shift + Tab", "Alt + F4", "Win + D"}));
    // A stored value that is not an array, or no stored value at all, gives an empty list and not
    // an error.
    const Json notList = Json("ControlLeft+KeyC");
    QVERIFY(SessionKeyboardState::_readPins(&notList).empty());
    QVERIFY(SessionKeyboardState::_readPins(nullptr).empty());
}

// Follows pins from a sent chord to the preference file and back, then covers the full list, a
// store that cannot be written, and a platform without pins.
void TestSessionKeyboard::pinWrites() {
    QTemporaryDir dir;
    Preferences prefs(dir.filePath("preferences.json"));
    FakeSessionModel fake;
    fake.set("peerPlatform", "windows");
    SessionKeyboardSettings settings;
    settings.session = &fake;
    settings.preferences = &prefs;
    SessionKeyboardState state(settings);
    // A sent pinnable combination becomes the last one, a lone letter does not.
    state._sendChord({"ControlLeft", "KeyS"});
    // value_or lets an unset lastChord fail the comparison as an empty string, where dereferencing
    // it would be undefined. The expected text is the same "+"-joined form that pins use.
    QCOMPARE(state.lastChord.value_or(""), std::string("ControlLeft+KeyS"));
    state._sendKey("KeyA");
    QCOMPARE(state.lastChord.value_or(""), std::string("ControlLeft+KeyS"));
    // The second argument says whether the pin is to be removed: false adds it, true takes it out,
    // as the F3 step below does.
    state._updatePin("ControlLeft+KeyS", false);
    QCOMPARE(state.pins, std::vector<std::string>{"ControlLeft+KeyS"});
    // A second Preferences object on the same path reads what is really in the file, so the check
    // does not rest on the first object's memory. The key ends in the platform name, which gives
    // each platform its own list.
    Preferences reread(dir.filePath("preferences.json"));
    QCOMPARE(QString::fromStdString(reread.value("session.keyboard.pins.windows")->dump()),
             QStringLiteral(R"(["ControlLeft+KeyS"])"));
    // Five pinned: pinning changes nothing; removing writes the list without it.
    prefs.set("session.keyboard.pins.windows",
              Json::array({"F1", "F2", "F3", "F4", "F5"}));
    // The list was just replaced directly in the preferences, not through the state. Seeing F1 at
    // the front shows that the state took over the stored five in place of its earlier Ctrl+S pin,
    // and the size shows that F6 was turned away.
    state._updatePin("F6", false);
    QCOMPARE(int(state.pins.size()), 5);
    QCOMPARE(state.pins.front(), std::string("F1"));
    // Removal works while the list is full and leaves the others in order: F1, F2, F4, F5.
    state._updatePin("F3", true);
    QCOMPARE(state.pins, (std::vector<std::string>{"F1", "F2", "F4", "F5"}));
    QCOMPARE(Preferences(dir.filePath("preferences.json")).value("session.keyboard.pins.windows")->size(),
             std::size_t(4));
    // A store that refuses the write keeps the pins shown and says so.
    Preferences refusing(QStringLiteral("/dev/null/zorv/preferences.json"));
    // /dev/null is a device and not a directory, so no file can be created below it and the save
    // fails.
    settings.preferences = &refusing;
    SessionKeyboardState other(settings);
    other._updatePin("F7", false);
    QVERIFY(other.message.has_value());
    QCOMPARE(*other.message, QStringLiteral("Could not save pinned shortcuts."));
    // A failed write has to end the saving state as well, or the keyboard would go on showing a
    // save in progress.
    QVERIFY(!other.pinSaving);
    // No pins for Android or an unknown system.
    fake.set("peerPlatform", "android");
    // On the same live state, switching to Android leaves no preference key and empties the pins,
    // although four were present a moment ago.
    QVERIFY(!state._pinPreference());
    QVERIFY(state.pins.empty());
}

// Drives real mouse presses on the widgets while time moves only through clock.advance, so repeats
// and long presses fall at exact points and the test never waits for them.
void TestSessionKeyboard::repeatAndLongPress() {
    ManualClock clock;
    // The override is in place before the keyboard is built, so the keyboard never sees the real
    // clock.
    ClockOverride use(clock);
    FakeSessionModel fake;
    SessionKeyboardSettings settings;
    settings.session = &fake;
    SessionKeyboard keyboard(settings);
    keyboard.resize(900, 200);
    keyboard.show();
    QVERIFY(QTest::qWaitForWindowExposed(&keyboard));
    auto* left = qobject_cast<QAbstractButton*>(named(&keyboard, "key-ArrowLeft"));
    auto* ctrl = qobject_cast<QAbstractButton*>(named(&keyboard, "modifier-ControlLeft"));
    // Either pointer is null if the widget is missing or is not a button, and both are used
    // without further checks below.
    QVERIFY(left && ctrl);
    const QPoint c = left->rect().center();

    // A lift before 365 ms: the tap alone.
    QTest::mousePress(left, Qt::LeftButton, {}, c);
    clock.advance(300);
    QTest::mouseRelease(left, Qt::LeftButton, {}, c);
    QCOMPARE(sent(fake).size(), std::size_t(1));
    fake.clearCalls();

    // Held 1000 ms with Ctrl armed: 365 ms, then every 85 ms (8 in all), Ctrl on the first.
    QTest::mouseClick(ctrl, Qt::LeftButton, {}, ctrl->rect().center());
    QVERIFY(keyboard.state()->isArmed("ControlLeft"));
    QTest::mousePress(left, Qt::LeftButton, {}, c);
    // Sends fall at 365, 450, 535, 620, 705, 790, 875 and 960 ms, which makes eight; the next
    // would be at 1045. The total leaves no room for one at the press or at the release, so a long
    // hold does not add a tap of its own.
    clock.advance(1000);
    QTest::mouseRelease(left, Qt::LeftButton, {}, c);
    // A further second after the release must add nothing, which shows that letting go stops the
    // repeat.
    clock.advance(1000);
    const Json sends = sent(fake);
    QCOMPARE(sends.size(), std::size_t(8));
    COMPARE_JSON(sends[0], chord({"ControlLeft", "ArrowLeft"}));
    for (std::size_t i = 1; i < sends.size(); ++i) {
        COMPARE_JSON(sends[i], chord({"ArrowLeft"}));
    }
    QVERIFY(!keyboard.state()->repeating());
    fake.clearCalls();

    // A 2 s press on a chip locks it; its release changes nothing.
    QTest::mousePress(ctrl, Qt::LeftButton, {}, ctrl->rect().center());
    clock.advance(2000);
    QVERIFY(keyboard.state()->isLocked("ControlLeft"));
    QTest::mouseRelease(ctrl, Qt::LeftButton, {}, ctrl->rect().center());
    QVERIFY(keyboard.state()->isLocked("ControlLeft"));
    QVERIFY(!keyboard.state()->isArmed("ControlLeft"));
    // The button's checked state has to mirror the lock, not just the model behind it.
    QVERIFY(ctrl->isChecked());

    // A long press begun before a reset does nothing.
    auto* shift = qobject_cast<QAbstractButton*>(named(&keyboard, "modifier-ShiftLeft"));
    QTest::mousePress(shift, Qt::LeftButton, {}, shift->rect().center());
    clock.advance(1000);
    // The press has lasted 1000 ms at the reset and 2500 ms by the check, well past the 2000 ms
    // that locked Ctrl above. Only a long press cancelled by the reset leaves Shift unlocked.
    keyboard.state()->_reset();
    clock.advance(1500);
    QVERIFY(!keyboard.state()->isLocked("ShiftLeft"));
    QTest::mouseRelease(shift, Qt::LeftButton, {}, shift->rect().center());
}

// Feeds input method and key events straight to the typing field and checks three things each
// time: what is sent, what the echo shows, and how often afterTab runs. `tabs` keeps counting
// through the whole test, while the fake's calls are cleared between steps.
void TestSessionKeyboard::typingField() {
    FakeSessionModel fake;
    int tabs = 0;
    SessionTextComposer::Fields f;
    f.session = &fake;
    f.afterTab = [&tabs] { ++tabs; };
    SessionTextComposer composer(f);
    composer.resize(420, 200);
    composer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&composer));
    RemoteTypingField* field = composer.keyboard()->typingField();
    QVERIFY(field);
    auto* state = composer.keyboard()->state();
    // Focus is reported to the state by hand, so the steps below do not depend on the window
    // system giving the field real focus.
    state->setTypingFocused(true);

    // What the input method is told: no corrections or learning, "done" on its action key.
    const auto hints = Qt::InputMethodHints(field->inputMethodQuery(Qt::ImHints).toInt());
    for (Qt::InputMethodHint h : {Qt::ImhNoPredictiveText, Qt::ImhNoAutoUppercase,
                                  Qt::ImhSensitiveData, Qt::ImhNoEditMenu, Qt::ImhNoTextHandles}) {
        QVERIFY(hints.testFlag(h));
    }
    QCOMPARE(field->inputMethodQuery(Qt::ImEnterKeyType).toInt(), int(Qt::EnterKeyDone));
    // The label floats at the top inside the filled field, above the typed line.
    auto* label = composer.findChild<QLabel*>("typing-label");
    auto* box = composer.findChild<QWidget*>("typing-box");
    QVERIFY(label && box && label->isVisible());
    QCOMPARE(label->buddy(), field);
    // Both rectangles are mapped into the box's coordinates so they can be compared. QRect's
    // bottom is the last row inside the rectangle, so the strict "less than" further down means
    // the label and the field share no row.
    const QRect labelAt(label->mapTo(box, QPoint(0, 0)), label->size());
    const QRect fieldAt(field->mapTo(box, QPoint(0, 0)), field->size());
    QVERIFY(box->rect().contains(labelAt) && box->rect().contains(fieldAt));
    QVERIFY(labelAt.bottom() < fieldAt.top());

    // A preedit sends nothing; its commit goes out once.
    QInputMethodEvent preedit(QStringLiteral("ka"), {});
    QApplication::sendEvent(field, &preedit);
    QVERIFY(sent(fake).empty());
    QVERIFY(state->composing());
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("かa"));
    QApplication::sendEvent(field, &commit);
    COMPARE_JSON(sent(fake), Json::array({text("かa")}));
    // After a commit the field goes back to holding a single zero-width space and is not left
    // empty. That character is the sentinel the Backspace step at the end acts on.
    QCOMPARE(field->text(), QString(QChar(0x200B)));
    QCOMPARE(state->echo, QStringLiteral("かa"));
    fake.clearCalls();

    // Line breaks, tabs and text in order; Tab clears the echo and asks afterTab.
    QInputMethodEvent mixed;
    // The text is split at control characters: "\r\n" counts as one Enter, and the final \x01 is
    // dropped without a send.
    mixed.setCommitString(QStringLiteral("x\ny\tz\r\nw\x01"));
    QApplication::sendEvent(field, &mixed);
    COMPARE_JSON(sent(fake), Json::array({text("x"), chord({"Enter"}), text("y"), chord({"Tab"}),
                                      text("z"), chord({"Enter"}), text("w")}));
    QCOMPARE(tabs, 1);
    // Only "w" is left, so Enter clears the echo as Tab does; otherwise the "z" sent after the Tab
    // would still be there.
    QCOMPARE(state->echo, QStringLiteral("w"));
    fake.clearCalls();

    // A hardware Tab in the field goes to the remote computer, not to the local focus chain.
    QTest::keyClick(field, Qt::Key_Tab);
    COMPARE_JSON(sent(fake), Json::array({chord({"Tab"})}));
    QCOMPARE(tabs, 2);
    fake.clearCalls();

    // 600 units go out whole, in pieces of at most 512 cut between graphemes.
    QString long600;
    for (int i = 0; i < 300; ++i) {
        // Each round adds a letter and a combining accent: two UTF-16 units that form one
        // grapheme, so 300 rounds give 600 units.
        long600 += QStringLiteral("e\u0301");
    }
    QInputMethodEvent big;
    big.setCommitString(long600);
    QApplication::sendEvent(field, &big);
    const Json pieces = sent(fake);
    QCOMPARE(pieces.size(), std::size_t(2));
    // 512 is even, so the cut falls after 256 whole graphemes and 88 units are left for the second
    // piece. Joining the pieces has to give back the original text, with nothing lost or repeated
    // at the cut.
    QCOMPARE(QString::fromStdString(pieces[0]["text"].get<std::string>()).size(), 512);
    QCOMPARE(QString::fromStdString(pieces[0]["text"]) + QString::fromStdString(pieces[1]["text"]),
             long600);
    // The echo keeps the last 160 clusters.
    QCOMPARE(state->echo.size(), 320);
    fake.clearCalls();

    // Backspace on the sentinel: one Backspace, one cluster less in the echo.
    QTest::keyClick(field, Qt::Key_Backspace);
    COMPARE_JSON(sent(fake), Json::array({chord({"Backspace"})}));
    // Two units go, 320 to 318, because the echo drops the letter together with its accent and not
    // just the last unit.
    QCOMPARE(state->echo.size(), 318);
}

// Covers the cases where typed text is held back or kept off the screen: guarded typing, a
// protected field and an overlong composition.
void TestSessionKeyboard::typingLimitsAndGuarding() {
    FakeSessionModel fake;
    fake.set("peerGuardedTyping", true);
    SessionTextComposer::Fields f;
    f.session = &fake;
    SessionTextComposer composer(f);
    composer.resize(420, 200);
    composer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&composer));
    auto* state = composer.keyboard()->state();
    state->setTypingFocused(true);
    RemoteTypingField* field = composer.keyboard()->typingField();
    // Guarded typing without a confirmed field sends nothing and says so.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("ab"));
    // The text is refused, not queued: the same event has to be sent again below before anything
    // goes out.
    QApplication::sendEvent(field, &commit);
    QVERIFY(sent(fake).empty());
    auto* note = qobject_cast<QLabel*>(named(&composer, "typing-note"));
    QVERIFY(note);
    QCOMPARE(note->text(), QStringLiteral("Tap a Windows text field to type."));
    // Confirmed: it goes through guarded typing and echoes once the host answers.
    fake.set("typingFocusConfirmed", true);
    QApplication::sendEvent(field, &commit);
    // The echo waits for the host's answer, so it is polled here, unlike the immediate checks on
    // plain typing. Once it has appeared, the send must be in the log, which makes index 0 on the
    // next line valid.
    QTRY_COMPARE(state->echo, QStringLiteral("ab"));
    COMPARE_JSON(sent(fake)[0]["op"], "sendGuardedTyping");

    // A protected field forwards without echo.
    FakeSessionModel plain;
    SessionTextComposer::Fields pf;
    pf.session = &plain;
    // A protected field still sends plain text through sendText; what changes is the local side,
    // where the echo stays empty and the field shrinks to one pixel while still receiving input.
    pf.protectedField = true;
    SessionTextComposer secret(pf);
    secret.show();
    QVERIFY(QTest::qWaitForWindowExposed(&secret));
    secret.keyboard()->state()->setTypingFocused(true);
    QInputMethodEvent pw;
    pw.setCommitString(QStringLiteral("hunter2"));
    QApplication::sendEvent(secret.keyboard()->typingField(), &pw);
    COMPARE_JSON(sent(plain), Json::array({text("hunter2")}));
    QVERIFY(secret.keyboard()->state()->echo.isEmpty());
    QCOMPARE(secret.keyboard()->typingField()->size(), QSize(1, 1));

    // A composition past 513 units is dropped without sending.
    plain.clearCalls();
    // Size limits differ by stage. A commit of 600 units is sent in pieces, as typingField shows,
    // but a composition of 600 is abandoned, so the state no longer reports composing.
    QInputMethodEvent huge(QString(600, QChar('k')), {});
    QApplication::sendEvent(secret.keyboard()->typingField(), &huge);
    QVERIFY(!secret.keyboard()->state()->composing());
    QVERIFY(sent(plain).empty());
}

void TestSessionKeyboard::menuSizes_data() {
    QTest::addColumn<int>("windowWidth");
    QTest::addColumn<int>("windowHeight");
    QTest::addColumn<int>("menuWidth");
    QTest::addColumn<int>("minWidth");
    QTest::addColumn<int>("maxHeight");
    QTest::addColumn<int>("panelHeight");
    // A large window reaches the upper limits: 0.8 of 900 would be 720, but the panel stops at
    // 560, and the menu stops at 480 wide and 384 high.
    QTest::newRow("1000 wide") << 1000 << 900 << 480 << 210 << 384 << 560;
    // Between the limits the sizes follow the window: 300 wide leaves 276 for the menu, and 0.8 of
    // 200 gives a panel of 160.
    QTest::newRow("300 wide") << 300 << 200 << 276 << 210 << 150 << 160;
    // The width cannot go below zero, and the minimum width gives way with it so that it never
    // exceeds the maximum. The menu's height stays at its floor of 80.
    QTest::newRow("20 wide") << 20 << 90 << 0 << 0 << 80 << 72;
    // 0.8 of 60 would be 48, so the panel is held at its floor of 64.
    QTest::newRow("60 high") << 300 << 60 << 276 << 210 << 80 << 64;
}

void TestSessionKeyboard::menuSizes() {
    QFETCH(int, windowWidth);
    QFETCH(int, windowHeight);
    QFETCH(int, menuWidth);
    QFETCH(int, minWidth);
    QFETCH(int, maxHeight);
    QFETCH(int, panelHeight);
    QCOMPARE(keyboardPanelMaxHeight(windowHeight), panelHeight);
    QCOMPARE(quickKeysMenuWidth(windowWidth), menuWidth);
    // The style is built from the row's width and not from the result of quickKeysMenuWidth, so
    // the two functions are checked separately.
    const KeyboardMenuStyle style = keyboardMenuStyle(menuWidth, windowHeight);
    QCOMPARE(style.minWidth, minWidth);
    QCOMPARE(style.maxWidth, menuWidth);
    QCOMPARE(style.maxHeight, maxHeight);
}

// Uses one open sheet throughout and changes the session under it, so each check also shows that
// the sheet follows the session while it is visible.
void TestSessionKeyboard::sendKeysSheet() {
    FakeSessionModel fake;
    fake.set("peerPlatform", "macos");
    int closed = 0;
    SendKeysSheet sheet(&fake, false, [&closed] { ++closed; });
    sheet.show();
    // On macOS the row is absent, not just disabled.
    QVERIFY(!sheet.findChild<QWidget*>("send-ctrl-alt-del"));
    fake.set("peerPlatform", "windows");
    auto* sas = sheet.findChild<ListRow*>("send-ctrl-alt-del");
    QVERIFY(sas);
    // On Windows without the offer the row stays visible but disabled, and its subtitle gives the
    // reason, in the same words as the keyboard's message in keyModel.
    QVERIFY(!sas->isEnabled());
    QCOMPARE(sas->subtitleLabel()->text(),
             QStringLiteral("Windows accepts this only from the Zorv service on that computer, "
                            "which is not running there."));
    fake.set("peerSecureAttention", true);
    // `sas` was fetched before the offer changed, so the row has to be updated in place;
    // rebuilding it would leave this pointer dangling.
    QVERIFY(sas->isEnabled());
    // A row's object name is "send-" followed by the key names joined with "+", so it does not
    // change with the label's language.
    auto* taskManager = sheet.findChild<ListRow*>("send-ControlLeft+ShiftLeft+Escape");
    QVERIFY(taskManager);
    QTest::mouseClick(taskManager, Qt::LeftButton, {}, taskManager->rect().center());
    COMPARE_JSON(sent(fake), Json::array({chord({"ControlLeft", "ShiftLeft", "Escape"})}));
    // Choosing a combination also asks the host of the sheet to close it, exactly once.
    QCOMPARE(closed, 1);
}

void TestSessionKeyboard::stripLayout() {
    FakeSessionModel fake;
    SessionKeyboardSettings s;
    s.session = &fake;
    // The content is 16 less than the menu width, and the arrows need 640: 655 leaves 639 and
    // falls one short.
    s.menuWidth = 655;  // content 639: the navigation menu
    SessionKeyboard narrow(s);
    QVERIFY(narrow.findChild<QWidget*>("menu-navigation"));
    QVERIFY(!narrow.findChild<QWidget*>("key-ArrowLeft"));
    s.menuWidth = 656;  // content 640: the arrows inline
    SessionKeyboard wide(s);
    QVERIFY(!wide.findChild<QWidget*>("menu-navigation"));
    QVERIFY(wide.findChild<QWidget*>("key-ArrowLeft"));
    // Android: Back and Home only.
    fake.set("peerPlatform", "android");
    // Widgets given up with deleteLater stay in the object tree until their deferred deletion
    // runs, and no event loop is running here. Without this flush findChild could still return a
    // chip from the previous platform.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!wide.findChild<QWidget*>("modifier-ControlLeft"));
    QVERIFY(wide.findChild<QWidget*>("key-Home"));
    // Without input every key is disabled and the keyboard resets on each change.
    fake.set("peerPlatform", "windows");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Ctrl is armed first so that the loss of input has something to reset. The Tab key then stays
    // in the strip, only disabled.
    wide.state()->_toggleModifier("ControlLeft");
    fake.set("canSendInput", false);
    QVERIFY(!wide.state()->isArmed("ControlLeft"));
    QVERIFY(!wide.findChild<QWidget*>("key-Tab")->isEnabled());
}

// Checks that the click which dismisses the key menu is consumed by that and does not also press
// what lies beneath.
void TestSessionKeyboard::closingClickDoesNotReachTheStage() {
    FakeSessionModel fake;
    QWidget window;
    window.resize(800, 600);
    auto* stage = new QPushButton(&window);
    // The stage fills the lower half of the window and the key button sits at the top right, so
    // the point (100, 500) used below hits the stage and not the button.
    stage->setGeometry(0, 300, 800, 300);
    int stageClicks = 0;
    connect(stage, &QPushButton::clicked, [&stageClicks] { ++stageClicks; });
    int released = 0;
    QuickKeysButton::Fields f;
    f.session = &fake;
    f.releaseInput = [&released] { ++released; };
    auto* keys = new QuickKeysButton(f, &window);
    keys->move(700, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    keys->toggle();
    QTRY_VERIFY(QApplication::activePopupWidget());
    // A click outside the open menu closes it and goes no further.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(100, 500));
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QCOMPARE(stageClicks, 0);
    // Opening and closing the menu together ask for held input to be released once, not once each.
    QCOMPARE(released, 1);
    // The same click with no menu open does reach the stage, which shows that the zero above was
    // not merely a click on the wrong spot.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(100, 500));
    QCOMPARE(stageClicks, 1);
}

// Each row prepares the Ctrl chip, names the one custom action it should offer to assistive
// technology, and says what that action must lead to.
void TestSessionKeyboard::chipAccessibleActions_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("input");
    QTest::addColumn<bool>("held");
    QTest::addColumn<QStringList>("before");  // steps of `run` first
    QTest::addColumn<QString>("action");      // the custom action offered, "" for none
    QTest::addColumn<QString>("localized");
    QTest::addColumn<QString>("after");       // Ctrl: L locked, A armed, - off
    QTest::addColumn<int>("hostToggles");

    QTest::newRow("off: lock") << false << true << false << QStringList{} << "Lock modifier"
                               << "Lock modifier" << "L" << 0;
    // The action locks in one step and leaves no arm behind, so the result is "L", just as for a
    // chip that was off.
    QTest::newRow("armed: lock, disarmed") << false << true << false
        << QStringList{"tap:ControlLeft"} << "Lock modifier" << "Lock modifier" << "L" << 0;
    QTest::newRow("locked: unlock") << false << true << false << QStringList{"lock:ControlLeft"}
                                    << "Unlock modifier" << "Unlock modifier" << "-" << 0;
    // When the host holds the key, the action works on the host: one toggle call goes out, and the
    // chip itself ends neither locked nor armed.
    QTest::newRow("held on the host: release there") << false << true << true << QStringList{}
        << "Release Ctrl on the remote computer" << "Release Ctrl on the remote computer" << "-"
        << 1;
    // The action's name is an identifier and stays in English; only its localized name is
    // translated.
    QTest::newRow("arabic: lock") << true << true << false << QStringList{} << "Lock modifier"
                                  << "قفل المفتاح المعدِّل" << "L" << 0;
    QTest::newRow("no input: no action") << false << false << false << QStringList{} << ""
                                         << "" << "-" << 0;
}

// Reaches the chip only through its accessibility interface, as a screen reader would, and then
// checks the keyboard state behind it.
void TestSessionKeyboard::chipAccessibleActions() {
    QFETCH(bool, arabic);
    QFETCH(bool, input);
    QFETCH(bool, held);
    QFETCH(QStringList, before);
    QFETCH(QString, action);
    QFETCH(QString, localized);
    QFETCH(QString, after);
    QFETCH(int, hostToggles);
    FakeSessionModel fake;
    fake.set("peerPlatform", "windows");
    fake.set("canHoldHostModifiers", true);
    fake.set("hostModifiersHeld", held ? Json::array({"ControlLeft"}) : Json::array());
    SessionKeyboardSettings s;
    s.session = &fake;
    s.arabic = arabic;
    s.menuWidth = 700;
    SessionKeyboard keyboard(s);
    keyboard.show();
    // The steps run while input is still possible, because losing input resets the keyboard, as
    // stripLayout shows.
    run(*keyboard.state(), before);
    fake.set("canSendInput", input);
    auto* chip = keyboard.findChild<QWidget*>("modifier-ControlLeft");
    QVERIFY(chip);
    // Qt keeps the interface in its own cache, so it must not be deleted here.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(chip);
    QVERIFY(face && face->actionInterface());
    QCOMPARE(face->role(), QAccessible::Button);
    QVERIFY(face->state().checkable);
    QStringList names = face->actionInterface()->actionNames();
    QVERIFY(names.contains(QAccessibleActionInterface::pressAction()));
    if (action.isEmpty()) {
        // Without input the press action is the only one listed, and the test stops because there
        // is no custom action to run.
        QCOMPARE(names.size(), 1);
        return;
    }
    QCOMPARE(names.size(), 2);
    QCOMPARE(names.last(), action);
    QCOMPARE(face->actionInterface()->localizedActionName(action), localized);
    face->actionInterface()->doAction(action);
    auto* st = keyboard.state();
    QCOMPARE(QString(st->isLocked("ControlLeft") ? 'L' : st->isArmed("ControlLeft") ? 'A' : '-'),
             after);
    int toggles = 0;
    // These calls are counted from the raw log since `sent` filters them out. The comparison
    // yields 0 or 1, so adding it counts the matches.
    for (const Json& c : fake.calls()) {
        toggles += c.value("op", "") == "toggleHostModifier";
    }
    QCOMPARE(toggles, hostToggles);
    QCOMPARE(face->state().checked, st->isLocked("ControlLeft") || st->isArmed("ControlLeft"));
    // The expected name is worked out from "L" or "-" alone, which says nothing about a key held
    // on the host, so that row is left out.
    if (!held) {
        // The action turns around with the state it made.
        const QString back = after == "L" ? "Unlock modifier" : "Lock modifier";
        QCOMPARE(face->actionInterface()->actionNames().last(), back);
    }
}

// Checks the keyboard's height limit in its two hosts, under a stage and inside the key menu, and
// that whatever does not fit can be reached by scrolling.
void TestSessionKeyboard::panelScrollsPastItsCap() {
    FakeSessionModel fake;
    fake.set("peerPlatform", "windows");
    int closed = 0;
    // The strip under a stage stand-in, as the session screen holds it.
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    // The empty widget has the only stretch, so it takes the spare height and leaves the keyboard
    // the height it asks for.
    column->addWidget(new QWidget, 1);
    SessionKeyboardSettings s;
    s.session = &fake;
    s.close = [&closed] { ++closed; };
    // Created without a parent; adding it to the layout hands it to the window, which deletes it.
    auto* keyboard = new SessionKeyboard(s);
    column->addWidget(keyboard);
    window.resize(300, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // 0.8 of 100: the strip's rows do not fit, and scroll.
    QTRY_COMPARE(keyboard->height(), 80);
    QScrollBar* bar = keyboard->scrollArea()->verticalScrollBar();
    QTRY_VERIFY(bar->isVisible() && bar->maximum() > 0);
    QVERIFY(bar->width() <= 6);
    auto* hide = keyboard->findChild<QWidget*>("hide-keyboard");
    QVERIFY(hide);
    // The button's rectangle is mapped into the keyboard's coordinates again on each call, so it
    // follows the scroll position. Contains demands the whole button, so a partly cut one counts
    // as out of view.
    auto inView = [&] {
        const QRect r(hide->mapTo(keyboard, QPoint(0, 0)), hide->size());
        return keyboard->rect().contains(r);
    };
    QVERIFY(!inView());
    bar->setValue(bar->maximum());
    QTRY_VERIFY(inView());
    QTest::mouseClick(hide, Qt::LeftButton, {}, hide->rect().center());
    QCOMPARE(closed, 1);

    // A tall window: the whole strip, nothing to scroll.
    window.resize(300, 800);
    QTRY_VERIFY(!bar->isVisible());
    QCOMPARE(keyboard->height(), keyboard->heightForWidth(keyboard->width()));
    // At 800 high the panel may grow to 560, so staying strictly below that shows that the height
    // comes from the content and not from the limit.
    QVERIFY(keyboard->height() > 80 && keyboard->height() < 560);

    // The key menu: the keyboard scrolls inside the menu's height, the menu itself never.
    QWidget small;
    // The same size as the "300 wide" row of menuSizes, which is where the limit of 150 below
    // comes from.
    small.resize(300, 200);
    QuickKeysButton::Fields f;
    f.session = &fake;
    auto* keys = new QuickKeysButton(f, &small);
    small.show();
    QVERIFY(QTest::qWaitForWindowExposed(&small));
    keys->toggle();
    QTRY_VERIFY(keys->keyboard() && keys->keyboard()->isVisible());
    auto* popup = qobject_cast<KeyboardPopup*>(QApplication::activePopupWidget());
    QVERIFY(popup);
    QVERIFY(popup->height() <= 150);
    // Only direct children are searched, because the keyboard inside the popup has a scroll area
    // of its own that a full search could return.
    auto* menuScroll = popup->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(menuScroll);
    // A maximum of zero means the outer area has nothing to scroll, so there are never two nested
    // scrollbars competing; the inner one takes all of it.
    QCOMPARE(menuScroll->verticalScrollBar()->maximum(), 0);
    QTRY_VERIFY(keys->keyboard()->scrollArea()->verticalScrollBar()->maximum() > 0);
    popup->close();
}

// Supplies main with a QApplication and runs the slots. The class is declared in a source file and
// not in a header, so its generated moc code has to be included after it.
QTEST_MAIN(TestSessionKeyboard)
#include "tst_session_keyboard.moc"
