// The quick menu: the saved layout in a real preference file, the edge bands, the customisation
// dialog, the grip's drag, and when a chosen tool runs.
#include "app/preferences.h"
#include "app/session_menu.h"
#include "app/session_model.h"
#include "app/session_quick_menu.h"
#include "app/design.h"
#include "app/tool_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

using namespace zorv;
using Json = nlohmann::ordered_json;

// Exercises the session quick menu from stored text to running tool, with real widgets and
// temporary preference files. The table-driven tests feed rows to the pure steps: decoding a
// layout, mapping a point to a swipe direction, computing grip insets and judging a drag. The
// remaining tests open a real window, press buttons by object name and poll until the event loop
// has delivered the result. Dialog results come back through callbacks that write to locals of the
// test, so those locals have to outlive the dialog's task. Each test builds its own window and
// preferences, and a test that changes the animation setting puts it back at its end.
class TestSessionMenu : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void load_data();
    void load();
    void saveRoundTrip();
    void swipeBands_data();
    void swipeBands();
    void gripInsetsTable_data();
    void gripInsetsTable();
    void customize();
    void refusedSave();
    void gripDrag_data();
    void gripDrag();
    void whenToolsRun();
    void customizeTickKeepsTheList();
};

// Each row pairs the two stored values with the exact text the loaded layout must serialise to, so
// the order of keys and shortcuts counts as well as their content.
void TestSessionMenu::load_data() {
    QTest::addColumn<QString>("quickMenu");  // empty: absent
    QTest::addColumn<QString>("dock");       // empty: absent
    QTest::addColumn<QString>("expected");
    // True where load() must return the shared default object itself. A layout that is merely
    // equal to the default does not count, which lets callers tell "nothing usable stored" from
    // "the user saved this".
    QTest::addColumn<bool>("sharedDefault");
    const QString def =
        R"({"edge":"bottom","shortcuts":["keyboard","copy","paste","displays","fit","touchMode"]})";
    // The unknown edge falls back to bottom without discarding the list. From the six entries the
    // second pan, the number 7, the wrongly cased "Keyboard" and the unknown "nope" are dropped,
    // leaving pan and zoom in stored order.
    QTest::newRow("filtered names")
        << R"({"edge":"diagonal","shortcuts":["pan","pan","zoom",7,"Keyboard","nope"]})" << ""
        << R"({"edge":"bottom","shortcuts":["pan","zoom"]})" << false;
    // An empty list is a choice, not a missing value: it must not be refilled with the default
    // shortcuts, and the edge stored with it is honoured.
    QTest::newRow("empty list is kept") << R"({"edge":"left","shortcuts":[]})" << ""
                                        << R"({"edge":"left","shortcuts":[]})" << false;
    QTest::newRow("first six of eight")
        << R"({"edge":"top","shortcuts":["keys","pan","zoom","draw","call","audio","quality","fit"]})"
        << "" << R"({"edge":"top","shortcuts":["keys","pan","zoom","draw","call","audio"]})"
        << false;
    // Without a list the stored edge is ignored and the legacy value decides: its first element
    // true gives right, although the new key says left. The shortcuts are then the default six.
    QTest::newRow("no list, legacy true") << R"({"edge":"left"})" << "[true]"
        << R"({"edge":"right","shortcuts":["keyboard","copy","paste","displays","fit","touchMode"]})"
        << false;
    QTest::newRow("no list, legacy false") << R"({"edge":"left"})" << "[false]"
        << R"({"edge":"left","shortcuts":["keyboard","copy","paste","displays","fit","touchMode"]})"
        << false;
    QTest::newRow("legacy empty") << R"({"edge":"left"})" << "[]" << def << true;
    QTest::newRow("legacy not a boolean") << "" << R"(["right"])" << def << true;
    QTest::newRow("nothing stored") << "" << "" << def << true;
    // Text that is present but does not parse ends the search. Falling through to the legacy
    // [true] would have given the right edge instead of the shared default.
    QTest::newRow("malformed wins over legacy") << "{oops" << "[true]" << def << true;
}

void TestSessionMenu::load() {
    QFETCH(QString, quickMenu);
    QFETCH(QString, dock);
    QFETCH(QString, expected);
    QFETCH(bool, sharedDefault);
    QTemporaryDir dir;
    const QString path = dir.filePath("preferences.json");
    {
        // The writer lives in its own scope so that it is gone before the file is opened again;
        // load() then sees what reached the disk, not a value cached in memory.
        Preferences prefs(path);
        if (!quickMenu.isEmpty()) {
            // The layout is stored as a JSON string holding JSON text, not as a nested object,
            // which is why malformed text such as "{oops" can be stored at all.
            prefs.set("session.quickMenu", Json(quickMenu.toStdString()));
        }
        if (!dock.isEmpty()) {
            prefs.set("session.dock", Json(dock.toStdString()));
        }
    }
    Preferences prefs(path);
    const auto layout = SessionMenuPreferences::load(prefs);
    QCOMPARE(QString::fromStdString(layout->toJsonText()), expected);
    QCOMPARE(SessionMenuPreferences::isDefaultInstance(layout), sharedDefault);
    // The legacy value is never written or removed.
    QCOMPARE(prefs.contains("session.dock"), !dock.isEmpty());
}

void TestSessionMenu::saveRoundTrip() {
    QTemporaryDir dir;
    Preferences prefs(dir.filePath("preferences.json"));
    QVERIFY(SessionMenuPreferences::defaults()->save(prefs));
    QCOMPARE(QString::fromStdString(*prefs.string("session.quickMenu")),
             QStringLiteral(R"({"edge":"bottom","shortcuts":["keyboard","copy","paste","displays","fit","touchMode"]})"));
    const SessionMenuPreferences mine(SessionMenuEdge::right,
                                      {SessionShortcut::connection, SessionShortcut::keyboard});
    QVERIFY(mine.save(prefs));
    // A second reader opens the file while the first object is still alive, so save() must have
    // written to disk by the time it returns and not wait for the destructor.
    Preferences reread(dir.filePath("preferences.json"));
    const auto back = SessionMenuPreferences::load(reread);
    QVERIFY(*back == mine);
    QVERIFY(!SessionMenuPreferences::isDefaultInstance(back));
    // A value equal to the default is still not the shared instance.
    SessionMenuPreferences::defaults()->save(prefs);
    const auto equal = SessionMenuPreferences::load(prefs);
    QVERIFY(*equal == *SessionMenuPreferences::defaults());
    QVERIFY(!SessionMenuPreferences::isDefaultInstance(equal));
}

// With the 800 by 600 window of swipeBands(), a band reaches 18 units inward from its edge, limit
// included, and the result is the inward unit vector. A left inset of 24 shifts that band to 24
// through 42, so 10 lies outside it. A keyboard of 200 lifts the bottom edge to 400, which leaves
// the point at 590 below the band.
void TestSessionMenu::swipeBands_data() {
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<double>("leftInset");
    QTest::addColumn<double>("keyboard");
    QTest::addColumn<QString>("expected");
    QTest::newRow("18 from left") << QPointF(18, 300) << 0.0 << 0.0 << "1,0";
    QTest::newRow("18.5 from left") << QPointF(18.5, 300) << 0.0 << 0.0 << "none";
    QTest::newRow("inset 24: 24") << QPointF(24, 300) << 24.0 << 0.0 << "1,0";
    QTest::newRow("inset 24: 42") << QPointF(42, 300) << 24.0 << 0.0 << "1,0";
    QTest::newRow("inset 24: 10") << QPointF(10, 300) << 24.0 << 0.0 << "none";
    QTest::newRow("corner: left wins") << QPointF(5, 5) << 0.0 << 0.0 << "1,0";
    QTest::newRow("right") << QPointF(795, 300) << 0.0 << 0.0 << "-1,0";
    QTest::newRow("top") << QPointF(400, 10) << 0.0 << 0.0 << "0,1";
    QTest::newRow("bottom") << QPointF(400, 590) << 0.0 << 0.0 << "0,-1";
    QTest::newRow("bottom with keyboard") << QPointF(400, 590) << 0.0 << 200.0 << "none";
}

// Each side is the gesture inset minus the padding, never below zero; margins are listed left,
// top, right, bottom. In the gesture bar row the bottom is 30 - 10 = 20, while the top, 0 - 24,
// becomes 0 and not -24.
void TestSessionMenu::gripInsetsTable_data() {
    QTest::addColumn<QMarginsF>("gestures");
    QTest::addColumn<QMarginsF>("padding");
    QTest::addColumn<QMargins>("expected");
    QTest::newRow("desktop: none") << QMarginsF() << QMarginsF() << QMargins();
    QTest::newRow("gesture bar below the padding")
        << QMarginsF(0, 0, 0, 30) << QMarginsF(0, 24, 0, 10) << QMargins(0, 0, 0, 20);
    QTest::newRow("padding deeper than the gesture: 0")
        << QMarginsF(16, 0, 16, 0) << QMarginsF(40, 0, 8, 0) << QMargins(0, 0, 8, 0);
    QTest::newRow("each side its own")
        << QMarginsF(20, 30, 40, 50) << QMarginsF(1, 2, 3, 4) << QMargins(19, 28, 37, 46);
}

void TestSessionMenu::gripInsetsTable() {
    QFETCH(QMarginsF, gestures);
    QFETCH(QMarginsF, padding);
    QFETCH(QMargins, expected);
    WindowMetrics m;
    m.size = QSizeF(400, 800);
    m.gestureInsets = gestures;
    m.padding = padding;
    QCOMPARE(gripInsets(m), expected);
}

void TestSessionMenu::swipeBands() {
    QFETCH(QPointF, point);
    QFETCH(double, leftInset);
    QFETCH(double, keyboard);
    QFETCH(QString, expected);
    WindowMetrics m;
    m.size = QSizeF(800, 600);
    m.gestureInsets = QMarginsF(leftInset, 0, 0, 0);
    m.keyboardInset = keyboard;
    const auto got = swipeDirection(point, m);
    QCOMPARE(got ? QStringLiteral("%1,%2").arg(got->x()).arg(got->y()) : QStringLiteral("none"),
             expected);
    // Any direction handed out must also map back to an edge, otherwise a recognised swipe would
    // have no edge to open from.
    if (got) {
        QVERIFY(edgeForVector(*got).has_value());
    }
}

namespace {

// Looks the box up by object name on each call. Ticking a box rebuilds the rows, so a pointer kept
// across a tick may refer to a deleted widget; call this again instead. The result is null when no
// such box exists.
QCheckBox* box(QWidget* root, SessionShortcut s) {
    return root->findChild<QCheckBox*>(QStringLiteral("shortcut-") +
                                       QString::fromStdString(shortcutName(s)));
}

template <typename T>
T* find(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

}  // namespace

void TestSessionMenu::customize() {
    QTemporaryDir dir;
    Preferences prefs(dir.filePath("preferences.json"));
    QWidget window;
    window.resize(800, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    SessionMenuLayout applied;
    QString notice;
    // The callbacks hold references to applied and notice. Both are declared before the task, so
    // they are destroyed after it.
    auto task = customizeQuickMenu(&window, SessionMenuPreferences::defaults(), false, &prefs,
                                   [&](SessionMenuLayout l) { applied = l; },
                                   [&](QString t) { notice = t; });
    auto* dialog = find<CustomizeSessionMenu>(&window, "customize-quick-menu");
    QVERIFY(dialog);
    // Six chosen: every other box is disabled; unticking one enables them again.
    QVERIFY(!box(dialog, SessionShortcut::pan)->isEnabled());
    QVERIFY(box(dialog, SessionShortcut::copy)->isEnabled());
    // The first chosen row cannot move up and the last cannot move down.
    QVERIFY(!find<QWidget>(dialog, "move-up-keyboard")->isEnabled());
    QVERIFY(!find<QWidget>(dialog, "move-down-touchMode")->isEnabled());
    box(dialog, SessionShortcut::copy)->click();
    QTRY_VERIFY(box(dialog, SessionShortcut::pan) && box(dialog, SessionShortcut::pan)->isEnabled());
    // With copy gone five remain, and pan is appended as the sixth at index 5. One move up swaps
    // it with touchMode, which puts it at index 4.
    box(dialog, SessionShortcut::pan)->click();
    QTRY_VERIFY(find<QWidget>(dialog, "move-up-pan"));
    qobject_cast<QAbstractButton*>(find<QWidget>(dialog, "move-up-pan"))->click();
    QTRY_COMPARE(dialog->chosen().at(4), SessionShortcut::pan);
    dialog->findChild<QComboBox*>("menu-hint-position")->setCurrentIndex(2);
    // QComboBox emits activated only for a user's choice, not for setCurrentIndex(), so the signal
    // is sent by hand to imitate picking the third entry, top.
    Q_EMIT dialog->findChild<QComboBox*>("menu-hint-position")->activated(2);
    find<QPushButton>(&window, "customize-save")->click();
    QTRY_VERIFY(applied);
    QCOMPARE(QString::fromStdString(applied->toJsonText()),
             QStringLiteral(R"({"edge":"top","shortcuts":["keyboard","paste","displays","fit","pan","touchMode"]})"));
    QCOMPARE(QString::fromStdString(*prefs.string("session.quickMenu")),
             QString::fromStdString(applied->toJsonText()));
    QVERIFY(notice.isEmpty());

    // Reset then Cancel changes nothing.
    applied.reset();
    auto again = customizeQuickMenu(&window, SessionMenuPreferences::load(prefs), false, &prefs,
                                    [&](SessionMenuLayout l) { applied = l; }, {});
    QTRY_VERIFY(find<QPushButton>(&window, "customize-reset"));
    find<QPushButton>(&window, "customize-reset")->click();
    find<QPushButton>(&window, "customize-cancel")->click();
    // That a callback does not come cannot be polled for, so the event loop runs for a while to
    // give a late one the chance to show up. The applied layout was cleared beforehand, so the
    // earlier save cannot be mistaken for a new one.
    QTest::qWait(50);
    QVERIFY(!applied);
}

void TestSessionMenu::refusedSave() {
    // /dev/null is a device and not a directory, so no file can be created beneath it and the save
    // fails even for a privileged user.
    Preferences refusing(QStringLiteral("/dev/null/zorv/preferences.json"));
    QWidget window;
    window.resize(800, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    SessionMenuLayout applied;
    QString notice;
    auto task = customizeQuickMenu(&window, SessionMenuPreferences::defaults(), false, &refusing,
                                   [&](SessionMenuLayout l) { applied = l; },
                                   [&](QString t) { notice = t; });
    find<QPushButton>(&window, "customize-reset")->click();
    find<QPushButton>(&window, "customize-save")->click();
    // A failed save still applies the layout for the running session; only the notice tells the
    // user it will not last. The notice is compared without polling, so it must be there once the
    // layout has arrived.
    QTRY_VERIFY(applied);
    QCOMPARE(notice, QStringLiteral("Your shortcuts could not be saved on this device."));
}

// Only travel away from the grip's own edge counts, and 20 pixels is the first distance that
// opens. Since y grows downward, inward from the bottom is -20. Movement along the edge does not
// count, yet a press and release without movement opens as a tap.
void TestSessionMenu::gripDrag_data() {
    QTest::addColumn<int>("edge");
    QTest::addColumn<QPoint>("move");
    QTest::addColumn<bool>("opens");
    QTest::newRow("left 19 in") << int(SessionMenuEdge::left) << QPoint(19, 0) << false;
    QTest::newRow("left 20 in") << int(SessionMenuEdge::left) << QPoint(20, 0) << true;
    QTest::newRow("left outward") << int(SessionMenuEdge::left) << QPoint(-30, 0) << false;
    QTest::newRow("bottom 20 up") << int(SessionMenuEdge::bottom) << QPoint(0, -20) << true;
    QTest::newRow("bottom along edge") << int(SessionMenuEdge::bottom) << QPoint(40, 0) << false;
    QTest::newRow("tap") << int(SessionMenuEdge::right) << QPoint(0, 0) << true;
}

void TestSessionMenu::gripDrag() {
    QFETCH(int, edge);
    QFETCH(QPoint, move);
    QFETCH(bool, opens);
    QWidget area;
    area.resize(400, 400);
    int opened = 0;
    auto* grip = new SessionMenuGrip(SessionMenuEdge(edge), false, [&opened] { ++opened; }, false,
                                     {}, &area);
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    grip->place(area.rect());
    const QPoint start = grip->rect().center();
    QTest::mousePress(grip, Qt::LeftButton, {}, start);
    // Built by hand because QTest::mouseMove() takes no button argument. A drag's move event
    // reports no changed button but lists the left one as held.
    QMouseEvent moveEvent(QEvent::MouseMove, QPointF(start + move),
                          grip->mapToGlobal(QPointF(start + move)), Qt::NoButton,
                          Qt::LeftButton, {});
    QApplication::sendEvent(grip, &moveEvent);
    QTest::mouseRelease(grip, Qt::LeftButton, {}, start + move);
    // The exact count matters: a grip that opened on the move and again on the release would reach
    // 2.
    QCOMPARE(opened, opens ? 1 : 0);
}

void TestSessionMenu::whenToolsRun() {
    // The fade has to take real time here. If the menu closed at once, the checks that it is still
    // open right after a click could not hold.
    setDesktopAnimationsForTests(true);
    FakeSessionModel fake;
    QWidget window;
    window.resize(800, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QStringList ran;
    // The actions need the controller, but the controller is built from the host that contains
    // them. The pointer is captured by reference and filled in after construction, before any tool
    // can be tapped.
    QuickMenuController* controllerPtr = nullptr;
    bool openWhileCopy = false;
    QuickMenuController::Host host;
    host.window = &window;
    host.session = &fake;
    host.preferences = [] { return SessionMenuPreferences::defaults(); };
    host.actions = [&] {
        std::vector<SessionMenuAction> list;
        for (SessionShortcut m : {SessionShortcut::copy, SessionShortcut::keyboard,
                                  SessionShortcut::pan}) {
            SessionMenuAction a;
            a.label = shortcutLabel(m, l10nFor(false));
            a.shortcut = m;
            const QString name = QString::fromStdString(shortcutName(m));
            // The name is captured by value because it ends with the loop pass, while the callback
            // is called later.
            a.onTap = [&ran, &openWhileCopy, &controllerPtr, name] {
                ran << name;
                if (name == "copy") {
                    openWhileCopy = controllerPtr->menu() != nullptr;
                }
            };
            list.push_back(a);
        }
        return list;
    };
    QuickMenuController controller(host);
    controllerPtr = &controller;

    // Copy runs in the tap, while the card still fades.
    controller._openQuickMenu();
    QVERIFY(controller.quickMenuOpen());
    auto* copy = controller.menu()->findChild<QAbstractButton*>("pinned-copy");
    QVERIFY(copy);
    copy->click();
    // No events are processed between the click and this check, so copy must have run inside the
    // click itself.
    QCOMPARE(ran, QStringList{"copy"});
    QVERIFY(openWhileCopy);
    QTRY_VERIFY(!controller.quickMenuOpen());

    // Another tool runs only after the menu has closed.
    controller._openQuickMenu();
    controller.menu()->findChild<QAbstractButton*>("pinned-keyboard")->click();
    QCOMPARE(ran, QStringList{"copy"});
    QVERIFY(controller.quickMenuOpen());
    // Polling lets the fade finish. The plain check that follows then shows that the menu was
    // already closed when the tool's run was noticed.
    QTRY_COMPARE(ran, (QStringList{"copy", "keyboard"}));
    QVERIFY(!controller.quickMenuOpen());

    // None once the session ended meanwhile.
    controller._openQuickMenu();
    controller.menu()->findChild<QAbstractButton*>("pinned-keyboard")->click();
    // The session ends between the tap and the end of the fade, so the tool that is already
    // waiting must be dropped when the menu closes.
    fake.set("terminal", true);
    QTRY_VERIFY(!controller.quickMenuOpen());
    QTest::qWait(50);
    QCOMPARE(ran, (QStringList{"copy", "keyboard"}));
    // And a finished session opens no menu.
    controller._openQuickMenu();
    QVERIFY(!controller.quickMenuOpen());
    setDesktopAnimationsForTests(std::nullopt);
}

// A tick rebuilds the rows under the pointer: the list stays where the person looks, and a
// label's "&" is text, not a mnemonic.
void TestSessionMenu::customizeTickKeepsTheList() {
    ZorvDesign::apply(qApp, ZorvDesign::theme(Brightness::light));
    QTemporaryDir dir;
    Preferences prefs(dir.filePath("preferences.json"));
    QWidget window;
    // The low window makes the list taller than its view; without a scroll range the position
    // could not move and the test would prove nothing.
    window.resize(800, 420);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto task = customizeQuickMenu(&window, SessionMenuPreferences::defaults(), false, &prefs,
                                   [](SessionMenuLayout) {}, [](QString) {});
    auto* dialog = find<CustomizeSessionMenu>(&window, "customize-quick-menu");
    QVERIFY(dialog);
    QScrollArea* scroll = nullptr;
    for (QWidget* w = dialog->parentWidget(); w && !scroll; w = w->parentWidget())
        scroll = qobject_cast<QScrollArea*>(w);
    QVERIFY(scroll);
    QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
    QCOMPARE(scroll->verticalScrollBar()->value(), 0);

    QCheckBox* copy = box(dialog, SessionShortcut::copy);
    QTRY_VERIFY(copy->isVisible());
    // A real press near the left end, at mid height, goes through the normal mouse and focus
    // handling, which click() would bypass.
    QTest::mouseClick(copy, Qt::LeftButton, {}, QPoint(8, copy->height() / 2));
    // The tick is complete once a different box carries the same name. From here on the old
    // pointer serves only for comparison and must not be dereferenced.
    QTRY_VERIFY(box(dialog, SessionShortcut::copy) && box(dialog, SessionShortcut::copy) != copy);
    QTRY_VERIFY(box(dialog, SessionShortcut::copy)->isVisible());
    QTest::qWait(50);
    QCOMPARE(scroll->verticalScrollBar()->value(), 0);
    QVERIFY(!box(dialog, SessionShortcut::copy)->isChecked());

    QCheckBox* chat = box(dialog, SessionShortcut::chatFiles);
    QVERIFY(chat);
    QCOMPARE(chat->accessibleName(), QStringLiteral("Chat & files"));
    // A lone "&" in button text turns the next character into a shortcut. The text must therefore
    // escape it, while the accessible name keeps the plain form for screen readers.
    QVERIFY(QKeySequence::mnemonic(chat->text()).isEmpty());
    find<QPushButton>(&window, "customize-cancel")->click();
    // Waits for the dialog's task to finish while the preferences and the window it was given
    // still exist.
    QTRY_VERIFY(task.isReady());
}

QTEST_MAIN(TestSessionMenu)
#include "tst_session_menu.moc"
