// The session screen's own controls under real clicks and keys: the key menus inside the desktop
// key menu, the quick menu's labels, Escape and Right-click, the keyboard tool after a physical
// key, touchpad drawing, the stage notices' place and the stage's description, and the zoom
// picker.
#include "app/design.h"
#include "app/session_model.h"
#include "app/session_quick_menu.h"
#include "app/session_stage.h"
#include "app/session_view.h"
#include "app/tool_panel.h"

#include <memory>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointingDevice>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

using namespace zorv;
using Json = nlohmann::ordered_json;

Q_DECLARE_METATYPE(Json)

namespace {

QImage picture() {
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(Qt::gray);
    return image;
}

// The session screen over the fake, shown at `size`; null when the window never showed.
std::unique_ptr<SessionView> openScreen(FakeSessionModel& fake, QSize size, bool arabic = false,
                                        QPoint at = {}) {
    fake.setFrame(picture());
    SessionViewInputs inputs;
    inputs.session = &fake;
    inputs.arabic = arabic;
    auto view = std::make_unique<SessionView>(inputs);
    view->resize(size);
    if (!at.isNull()) {
        view->move(at);
    }
    view->show();
    view->activateWindow();
    // Keys go where a person's would: the window is the active one.
    if (!QTest::qWaitForWindowExposed(view.get()) || !QTest::qWaitForWindowActive(view.get())) {
        return nullptr;
    }
    return view;
}

QWidget* shownTopLevel(const QString& name) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->isVisible() && top->objectName() == name) {
            return top;
        }
    }
    return nullptr;
}

// True when a click at the middle of `target` lands on it: nothing covers it and it is not
// scrolled or cut out of its window.
bool reachable(QWidget* target) {
    QWidget* window = target->window();
    const QPoint at = target->mapTo(window, target->rect().center());
    QWidget* hit = window->childAt(at);
    return hit && (hit == target || target->isAncestorOf(hit));
}

// A person's click on a widget that must be reachable.
bool clickReachable(QWidget* target) {
    if (!target || !target->isVisible() || !reachable(target)) {
        return false;
    }
    QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
    return true;
}

std::vector<Json> chords(const FakeSessionModel& fake) {
    std::vector<Json> out;
    for (const Json& c : fake.callsOf("sendKeyChord")) {
        out.push_back(c["keys"]);
    }
    return out;
}

std::vector<Json> sent(const FakeSessionModel& fake) {
    std::vector<Json> out;
    for (const Json& c : fake.callsOf("send")) {
        out.push_back(c["message"]);
    }
    return out;
}

}  // namespace

class TestSessionScreenControls : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void keyMenusTakeTheWindowsHeight_data();
    void keyMenusTakeTheWindowsHeight();
    void keyMenusOpenInsideTheWindow();
    void secondKeyMenuOpensOnOnePress();
    void keyMenuShowsTheClipboardResult();
    void quickMenuLabels();
    void quickMenuListShowsAmpersands();
    void escapeClosesTheQuickMenu();
    void keyboardToolTypesAgainAfterAPhysicalKey();
    void touchpadDrawingMarksUnderTheFinger();
    void rightClickAtTheLastTap_data();
    void rightClickAtTheLastTap();
    void noticesSitByTheLayout_data();
    void noticesSitByTheLayout();
    void stageNameAndTouchHint_data();
    void stageNameAndTouchHint();
    void zoomPickerShowsTheCurrentChoice();
};

// The app's own look, as the shell applies it: buttons are styled by its sheet.
void TestSessionScreenControls::initTestCase() {
    ZorvDesign::registerFonts();
    ZorvDesign::apply(qApp, ZorvDesign::theme(Brightness::light));
}

void TestSessionScreenControls::cleanup() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->isVisible() && top->windowType() == Qt::Popup) {
            top->close();
        }
    }
}

// Inside the desktop key menu, each key menu takes its height from the session window (0.75 of
// it, 80 to 384), not from the key menu that holds its button, and an entry below the first rows
// takes a real click.
void TestSessionScreenControls::keyMenusTakeTheWindowsHeight_data() {
    QTest::addColumn<int>("windowHeight");
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<Json>("keys");
    for (int h : {700, 1000}) {
        const QByteArray at = QByteArray::number(h);
        QTest::newRow("navigation, " + at) << h << "menu-navigation" << "key-PageDown"
                                           << Json{"PageDown"};
        QTest::newRow("more keys, " + at) << h << "menu-more-keys" << "key-Digit5"
                                          << Json{"Digit5"};
        QTest::newRow("actions, " + at) << h << "menu-actions" << "action-select-all"
                                        << Json{"ControlLeft", "KeyA"};
    }
}

void TestSessionScreenControls::keyMenusTakeTheWindowsHeight() {
    QFETCH(int, windowHeight);
    QFETCH(QString, menu);
    QFETCH(QString, entry);
    QFETCH(Json, keys);
    FakeSessionModel fake;
    QVERIFY(fake.apply(Json{{"peerPlatform", "windows"}, {"canHoldHostModifiers", true}}));
    auto screen = openScreen(fake, QSize(1000, windowHeight));
    QVERIFY(screen);
    auto* keyButton = screen->findChild<QWidget*>(QStringLiteral("toolbar-keyboard"));
    QVERIFY(keyButton);
    QTRY_VERIFY(keyButton->isVisible());
    QVERIFY(clickReachable(keyButton));
    QWidget* keyMenu = nullptr;
    QTRY_VERIFY((keyMenu = shownTopLevel(QStringLiteral("key-menu"))));
    auto* menuButton = keyMenu->findChild<QWidget*>(menu);
    QVERIFY(menuButton);
    QVERIFY(clickReachable(menuButton));
    QWidget* popup = nullptr;
    QTRY_VERIFY((popup = shownTopLevel(menu + QStringLiteral("-popup"))));
    // The session window's cap, never the key menu's.
    const int cap = std::clamp(int(0.75 * windowHeight), 80, 384);
    QVERIFY2(popup->height() <= cap, qPrintable(QString::number(popup->height())));
    auto* scroll = popup->findChild<QScrollArea*>();
    QVERIFY(scroll);
    const bool scrolls = scroll->verticalScrollBar()->maximum() > 0;
    // Either all of it shows, or it fills the cap and scrolls.
    QVERIFY2(!scrolls || popup->height() == cap,
             qPrintable(QStringLiteral("%1 of %2").arg(popup->height()).arg(cap)));
    QVERIFY(popup->height() > 88);
    // Entries take up to two lines, each within the entry.
    for (QPushButton* e : popup->findChildren<QPushButton*>()) {
        if (!e->property("zorvEntry").toBool()) {
            continue;
        }
        const QStringList lines = e->text().split(QLatin1Char('\n'));
        QVERIFY2(lines.size() <= 2, qPrintable(e->text()));
        for (const QString& line : lines) {
            QVERIFY2(e->fontMetrics().horizontalAdvance(line) <= e->width() - 24, qPrintable(line));
        }
    }
    fake.clearCalls();
    QVERIFY2(clickReachable(popup->findChild<QWidget*>(entry)), qPrintable(entry));
    QTRY_COMPARE(chords(fake).size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(chords(fake)[0].dump()), QString::fromStdString(keys.dump()));
}

// Opens the desktop key menu by a click on the toolbar's key button; null when it did not open.
QWidget* openKeyMenu(SessionView& screen) {
    auto* keyButton = screen.findChild<QWidget*>(QStringLiteral("toolbar-keyboard"));
    if (!keyButton || !QTest::qWaitFor([&] { return keyButton->isVisible(); }) ||
        !clickReachable(keyButton)) {
        return nullptr;
    }
    QWidget* keyMenu = nullptr;
    QTest::qWaitFor([&] { return (keyMenu = shownTopLevel(QStringLiteral("key-menu"))); });
    return keyMenu;
}

// The key menu and its own menus open inside the session window, also when the window does not
// start at the screen's left edge.
void TestSessionScreenControls::keyMenusOpenInsideTheWindow() {
    FakeSessionModel fake;
    QVERIFY(fake.apply(Json{{"peerPlatform", "windows"}}));
    auto screen = openScreen(fake, QSize(1000, 700), false, QPoint(160, 40));
    QVERIFY(screen);
    QWidget* keyMenu = openKeyMenu(*screen);
    QVERIFY(keyMenu);
    const QRect window(screen->mapToGlobal(QPoint(0, 0)), screen->size());
    auto inside = [&](QWidget* w) {
        return qPrintable(QStringLiteral("%1,%2 %3x%4 in %5,%6 %7x%8")
                              .arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height())
                              .arg(window.x()).arg(window.y()).arg(window.width())
                              .arg(window.height()));
    };
    QVERIFY2(window.contains(keyMenu->frameGeometry()), inside(keyMenu));
    QVERIFY(clickReachable(keyMenu->findChild<QWidget*>(QStringLiteral("menu-more-keys"))));
    QWidget* keys = nullptr;
    QTRY_VERIFY((keys = shownTopLevel(QStringLiteral("menu-more-keys-popup"))));
    QVERIFY2(window.contains(keys->frameGeometry()), inside(keys));
}

// With one of the key menu's menus open, one press on another of its menu buttons opens that
// one: the press is not spent on closing the first.
void TestSessionScreenControls::secondKeyMenuOpensOnOnePress() {
    FakeSessionModel fake;
    QVERIFY(fake.apply(Json{{"peerPlatform", "windows"}}));
    auto screen = openScreen(fake, QSize(1000, 700));
    QVERIFY(screen);
    QWidget* keyMenu = openKeyMenu(*screen);
    QVERIFY(keyMenu);
    QVERIFY(clickReachable(keyMenu->findChild<QWidget*>(QStringLiteral("menu-more-keys"))));
    QTRY_VERIFY(shownTopLevel(QStringLiteral("menu-more-keys-popup")));
    // Through the window, as a mouse gives it while a menu is open.
    auto* actions = keyMenu->findChild<QWidget*>(QStringLiteral("menu-actions"));
    QVERIFY(actions && actions->isVisible());
    const QPoint at = actions->mapTo(keyMenu, actions->rect().center());
    QTest::mouseClick(keyMenu->windowHandle(), Qt::LeftButton, {}, at);
    QTRY_VERIFY(shownTopLevel(QStringLiteral("menu-actions-popup")));
    QVERIFY(!shownTopLevel(QStringLiteral("menu-more-keys-popup")));
}

// "Copy to this device" in the key menu: its result is there to read, the menu grows to it.
void TestSessionScreenControls::keyMenuShowsTheClipboardResult() {
    FakeSessionModel fake;
    QVERIFY(fake.apply(Json{{"peerPlatform", "windows"}, {"canStartCopy", true}}));
    auto screen = openScreen(fake, QSize(1000, 700));
    QVERIFY(screen);
    QWidget* keyMenu = openKeyMenu(*screen);
    QVERIFY(keyMenu);
    QVERIFY(clickReachable(keyMenu->findChild<QWidget*>(QStringLiteral("clipboard-copy"))));
    QTRY_COMPARE(fake.callsOf("copyToDevice").size(), std::size_t(1));
    auto* feedback = keyMenu->findChild<QLabel*>(QStringLiteral("keyboard-feedback"));
    QVERIFY(feedback);
    QTRY_VERIFY(!feedback->text().isEmpty() && feedback->isVisible());
    // All of the line inside the menu, nothing of it scrolled or cut away.
    auto whole = [&] {
        const QRect line(feedback->mapToGlobal(QPoint(0, 0)), feedback->size());
        const QRect menu(keyMenu->mapToGlobal(QPoint(0, 0)), keyMenu->size());
        return menu.contains(line) && !feedback->visibleRegion().isEmpty() &&
               feedback->visibleRegion().boundingRect().height() == feedback->height();
    };
    QTRY_VERIFY2(whole(), qPrintable(feedback->text()));
}

// Pinned labels wrap onto two lines under the icon and are never cut inside a word.
void TestSessionScreenControls::quickMenuLabels() {
    FakeSessionModel fake;
    auto screen = openScreen(fake, QSize(1000, 800));
    QVERIFY(screen);
    SessionViewState* st = screen->state();
    // Filled, so the pinned "fit" tool reads "Fit to window".
    st->_setFill(true);
    auto* more = screen->findChild<QWidget*>(QStringLiteral("toolbar-more"));
    QVERIFY(more);
    QTRY_VERIFY(more->isVisible());
    QVERIFY(clickReachable(more));
    QTRY_VERIFY(st->quickMenu->menu());
    SessionQuickMenu* menu = st->quickMenu->menu();
    auto* fit = menu->findChild<QToolButton*>(QStringLiteral("pinned-fit"));
    QVERIFY(fit);
    QCOMPARE(fit->toolTip(), QStringLiteral("Fit to window"));
    QCOMPARE(fit->width(), 80);
    const QStringList lines = fit->text().split(QLatin1Char('\n'));
    QVERIFY2(lines.size() <= 2, qPrintable(fit->text()));
    QCOMPARE(lines.join(QLatin1Char(' ')), QStringLiteral("Fit to window"));
    for (const QString& line : lines) {
        QVERIFY2(fit->fontMetrics().horizontalAdvance(line) <= fit->width() - 8, qPrintable(line));
    }
}

// The full list shows "Chat & files" with its ampersand, not as a mnemonic.
void TestSessionScreenControls::quickMenuListShowsAmpersands() {
    FakeSessionModel fake;
    auto screen = openScreen(fake, QSize(1000, 800));
    QVERIFY(screen);
    SessionViewState* st = screen->state();
    auto* more = screen->findChild<QWidget*>(QStringLiteral("toolbar-more"));
    QTRY_VERIFY(more && more->isVisible());
    QVERIFY(clickReachable(more));
    QTRY_VERIFY(st->quickMenu->menu());
    auto* all = st->quickMenu->menu()->findChild<QWidget*>(QStringLiteral("quick-menu-all"));
    QVERIFY(clickReachable(all));
    QAbstractButton* chat = nullptr;
    QTRY_VERIFY((chat = st->quickMenu->menu()->findChild<QAbstractButton*>(
                     QStringLiteral("tool-chatFiles"))));
    QVERIFY(QKeySequence::mnemonic(chat->text()).isEmpty());
    QCOMPARE(chat->text().replace(QStringLiteral("&&"), QStringLiteral("&")),
             QStringLiteral("Chat & files"));
}

// One Escape closes an open quick menu, and it never reaches the remote computer.
void TestSessionScreenControls::escapeClosesTheQuickMenu() {
    FakeSessionModel fake;
    auto screen = openScreen(fake, QSize(1000, 800));
    QVERIFY(screen);
    SessionViewState* st = screen->state();
    // The stage holds the keys first, as after a click on it.
    QTest::mouseClick(screen->stage(), Qt::LeftButton, {}, screen->stage()->rect().center());
    QTRY_VERIFY(screen->stage()->hasFocus());
    auto* more = screen->findChild<QWidget*>(QStringLiteral("toolbar-more"));
    QTRY_VERIFY(more->isVisible());
    QVERIFY(clickReachable(more));
    QTRY_VERIFY(st->quickMenu->quickMenuOpen());
    fake.clearCalls();
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused);
    QTest::keyClick(focused, Qt::Key_Escape);
    QTRY_VERIFY(!st->quickMenu->quickMenuOpen());
    for (const Json& m : sent(fake)) {
        QVERIFY2(m.value("action", "") != "key", m.dump().c_str());
    }
}

// After a physical key, taps on remote text fields stop opening the composer; asking for the
// keyboard turns that back, so the next tap on a field opens it again.
void TestSessionScreenControls::keyboardToolTypesAgainAfterAPhysicalKey() {
    FakeSessionModel fake;
    const Json field{{"kind", "editable"},
                     {"interaction", 7},
                     {"bounds", {{"x", 0.4}, {"y", 0.4}, {"width", 0.2}, {"height", 0.05}}}};
    QVERIFY(fake.apply(Json{{"peerEditableFocus", true}, {"editableFocus", field}}));
    auto screen = openScreen(fake, QSize(500, 800));
    QVERIFY(screen);
    SessionViewState* st = screen->state();
    SessionStage* stage = screen->stage();
    const QPoint middle = stage->project().frame().center().toPoint();
    // A physical key typed here, then a tap on the field: no composer.
    stage->setFocus();
    QTRY_VERIFY(stage->hasFocus());
    // The A key as the display server gives it (X11 key code 38).
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QStringLiteral("a"));
    QApplication::sendEvent(stage, &press);
    QApplication::sendEvent(stage, &release);
    QVERIFY(st->hardwareKeys);
    fake.clearCalls();
    QTest::mouseClick(stage, Qt::LeftButton, {}, middle);
    // The host is not even asked what has the focus.
    QVERIFY(fake.callsOf("requestEditableFocus").empty());
    QVERIFY(!st->composerOpen);
    // The keyboard tool, from the quick menu's pinned row.
    st->quickMenu->_openQuickMenu();
    QTRY_VERIFY(st->quickMenu->menu());
    auto* keyboard = st->quickMenu->menu()->findChild<QWidget*>(QStringLiteral("pinned-keyboard"));
    QVERIFY(clickReachable(keyboard));
    QTRY_VERIFY(st->composerOpen);
    QVERIFY(!st->hardwareKeys);
    // The field last tapped is what the composer keeps in view.
    QVERIFY(st->focusRect);
    QVERIFY(st->focusRect->contains(QPointF(0.5, 0.5)) || st->focusRect->topLeft() == QPointF(0.5, 0.5));
    // Closed, then the field tapped again: the composer opens by itself once more.
    st->_hideKeyboard();
    QTRY_VERIFY(!st->composerOpen);
    QTest::mouseClick(stage, Qt::LeftButton, {}, middle);
    QTRY_VERIFY(st->composerOpen);
}

// With the touchpad mode on, drawing still puts marks where the finger lands, not at the
// touchpad cursor.
void TestSessionScreenControls::touchpadDrawingMarksUnderTheFinger() {
    FakeSessionModel fake;
    auto screen = openScreen(fake, QSize(500, 800));
    QVERIFY(screen);
    SessionViewState* st = screen->state();
    st->trackpad = true;
    st->cursor = QPointF(0.1, 0.1);
    st->_toggleDraw();
    QVERIFY(st->drawing);
    SessionStage* stage = screen->stage();
    const SessionViewport v = stage->project();
    const QPointF target(0.75, 0.5);
    const QPoint at = v.stagePoint(target).toPoint();
    fake.clearCalls();
    const std::unique_ptr<QPointingDevice> device(QTest::createTouchDevice());
    QTest::touchEvent(stage, device.get()).press(0, at);
    QTest::touchEvent(stage, device.get()).release(0, at);
    auto marks = [&fake] {
        std::vector<Json> out;
        for (const Json& m : sent(fake)) {
            if (m.value("type", "") == "annotation") {
                out.push_back(m);
            }
        }
        return out;
    };
    QTRY_VERIFY(!marks().empty());
    const Json first = marks().front();
    QVERIFY2(std::abs(first["x"].get<double>() - target.x()) < 0.01, first.dump().c_str());
    QVERIFY2(std::abs(first["y"].get<double>() - target.y()) < 0.01, first.dump().c_str());
}

// Right-click from the quick menu clicks where the user last tapped, else the middle of the
// view; in touchpad mode at the cursor.
void TestSessionScreenControls::rightClickAtTheLastTap_data() {
    QTest::addColumn<bool>("trackpad");
    QTest::addColumn<bool>("tapped");
    QTest::addColumn<QPointF>("expected");
    QTest::newRow("after a tap: the tap") << false << true << QPointF(0.25, 0.5);
    QTest::newRow("no tap: the middle") << false << false << QPointF(0.5, 0.5);
    QTest::newRow("touchpad: the cursor") << true << true << QPointF(0.8, 0.2);
}

void TestSessionScreenControls::rightClickAtTheLastTap() {
    QFETCH(bool, trackpad);
    QFETCH(bool, tapped);
    QFETCH(QPointF, expected);
    FakeSessionModel fake;
    QVERIFY(fake.apply(Json{{"peerPlatform", "windows"}}));
    auto screen = openScreen(fake, QSize(500, 800));
    QVERIFY(screen);
    SessionViewState* st = screen->state();
    SessionStage* stage = screen->stage();
    const std::unique_ptr<QPointingDevice> device(QTest::createTouchDevice());
    // A finger on the stage makes the touch tools appear; it lands at a quarter of the width.
    const QPoint at = stage->project().stagePoint(QPointF(0.25, 0.5)).toPoint();
    if (tapped) {
        QTest::touchEvent(stage, device.get()).press(0, at);
        QTest::touchEvent(stage, device.get()).release(0, at);
    } else {
        st->touchSeen = true;
    }
    if (trackpad) {
        st->trackpad = true;
        st->cursor = QPointF(0.8, 0.2);
    }
    // The tap went out as a click.
    QTRY_VERIFY(tapped ? !fake.callsOf("send").empty() : true);
    fake.clearCalls();
    st->quickMenu->_openQuickMenu();
    QTRY_VERIFY(st->quickMenu->menu());
    auto* all = st->quickMenu->menu()->findChild<QWidget*>(QStringLiteral("quick-menu-all"));
    QVERIFY(clickReachable(all));
    QWidget* right = nullptr;
    QTRY_VERIFY((right = st->quickMenu->menu()->findChild<QWidget*>(QStringLiteral("tool-rightClick"))));
    QVERIFY(right->isEnabled());
    QVERIFY(clickReachable(right));
    std::vector<Json> presses;
    QTRY_VERIFY(([&] {
        presses.clear();
        for (const Json& m : sent(fake)) {
            if (m.value("action", "") == "pointer" && m.value("button", -1) == 1) {
                presses.push_back(m);
            }
        }
        return presses.size() >= 2;
    }()));
    QVERIFY2(std::abs(presses[0]["x"].get<double>() - expected.x()) < 0.01, presses[0].dump().c_str());
    QVERIFY2(std::abs(presses[0]["y"].get<double>() - expected.y()) < 0.01, presses[0].dump().c_str());
}

// Stage notices: at the bottom, 10 up, outside the phone layout; at the top on a phone, 8 down.
void TestSessionScreenControls::noticesSitByTheLayout_data() {
    QTest::addColumn<QSize>("window");
    QTest::addColumn<bool>("atTop");
    QTest::addColumn<int>("gap");
    QTest::newRow("desktop: bottom") << QSize(1000, 700) << false << 10;
    QTest::newRow("phone: top") << QSize(500, 800) << true << 8;
}

void TestSessionScreenControls::noticesSitByTheLayout() {
    QFETCH(QSize, window);
    QFETCH(bool, atTop);
    QFETCH(int, gap);
    FakeSessionModel fake;
    // A call notice is one of the stage's notices.
    QVERIFY(fake.apply(Json{{"callNoticeKind", "noAnswer"}}));
    auto screen = openScreen(fake, window);
    QVERIFY(screen);
    QWidget* notices = screen->findChild<QWidget*>(QStringLiteral("stageNotices"));
    QVERIFY(notices);
    QTRY_VERIFY(notices->isVisible());
    const QRect stage = screen->stage()->geometry();
    const QRect placed(notices->mapTo(screen.get(), QPoint(0, 0)), notices->size());
    if (atTop) {
        QCOMPARE(placed.top() - stage.top(), gap);
    } else {
        QCOMPARE(stage.top() + stage.height() - (placed.top() + placed.height()), gap);
    }
}

// The stage reads "Remote screen" in the screen's language and describes what a touch does
// while input can be sent.
void TestSessionScreenControls::stageNameAndTouchHint_data() {
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("input");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("hint");
    QTest::newRow("english") << false << true << "Remote screen"
                             << "Tap or drag on the shared screen. Swipe with two fingers to "
                                "scroll, tap with two fingers to right-click, or pinch to zoom.";
    QTest::newRow("arabic") << true << true << "الشاشة البعيدة"
                            << "انقر أو اسحب على الشاشة المشتركة. مرّر بإصبعين للتمرير، أو انقر "
                               "بإصبعين لنقرة يمنى، أو قرّب الإصبعين للتكبير.";
    QTest::newRow("no input: no hint") << false << false << "Remote screen" << "";
}

void TestSessionScreenControls::stageNameAndTouchHint() {
    QFETCH(bool, arabic);
    QFETCH(bool, input);
    QFETCH(QString, name);
    QFETCH(QString, hint);
    FakeSessionModel fake;
    QVERIFY(fake.apply(Json{{"canSendInput", input}}));
    auto screen = openScreen(fake, QSize(500, 800), arabic);
    QVERIFY(screen);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(screen->stage());
    QVERIFY(face);
    QTRY_COMPARE(face->text(QAccessible::Name), name);
    QCOMPARE(face->text(QAccessible::Description), hint);
}

// The zoom picker marks the current choice apart from the others, and is as high as its four
// choices.
void TestSessionScreenControls::zoomPickerShowsTheCurrentChoice() {
    FakeSessionModel fake;
    auto screen = openScreen(fake, QSize(1000, 900));
    QVERIFY(screen);
    SessionViewState* st = screen->state();
    st->zoom = 2.0;
    st->run([st] { return st->chooseZoom(); }, "zoom");
    QWidget* panel = nullptr;
    QTRY_VERIFY((panel = screen->findChild<QWidget*>(QStringLiteral("pickOption"))) &&
                panel->isVisible());
    QTRY_VERIFY(panel->height() > 0);
    const QImage shot = panel->grab().toImage();
    // Each row's face: its colour at the row's far end, away from the mark and the label.
    auto face = [&](int i) {
        auto* row = panel->findChild<QWidget*>(QStringLiteral("option-%1").arg(i));
        const QPoint p = row->mapTo(panel, QPoint(row->width() - 4, row->height() / 2));
        return QColor(shot.pixel(p));
    };
    const QColor background = QColor(shot.pixel(panel->width() / 2, panel->height() - 4));
    for (int i = 0; i < 4; ++i) {
        // No row is painted as a filled bar: each sits on the dialog's own surface.
        QVERIFY2(std::abs(face(i).lightness() - background.lightness()) < 40,
                 qPrintable(QStringLiteral("row %1: %2 on %3")
                                .arg(i)
                                .arg(face(i).name(), background.name())));
    }
    // The mark tells the chosen one: a filled check on 200% only.
    for (int i = 0; i < 4; ++i) {
        auto* row = panel->findChild<QWidget*>(QStringLiteral("option-%1").arg(i));
        QCOMPARE(bool(row->findChild<QWidget*>(QStringLiteral("checked"))), i == 2);
    }
    // No empty half: the last row ends near the panel's bottom.
    auto* last = panel->findChild<QWidget*>(QStringLiteral("option-3"));
    const int below = panel->height() - (last->mapTo(panel, QPoint(0, last->height())).y());
    QVERIFY2(below < 40, qPrintable(QString::number(below)));
    // A real click on 150% closes it and zooms.
    QVERIFY(clickReachable(panel->findChild<QWidget*>(QStringLiteral("option-1"))));
    QTRY_COMPARE(st->zoom, 1.5);
}

QTEST_MAIN(TestSessionScreenControls)
#include "tst_session_screen_controls.moc"
