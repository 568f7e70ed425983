// The keyboard through the real app window against the development server: Tab pressed as a
// person presses it, and at every stop the focus must land on a control that is on screen and
// shows that it has the focus. "Shows" is read from the pixels: the control and its edge are
// grabbed with and without the focus, and enough of what changes must stand out from what was
// there (3:1, the contrast a focus outline needs to be seen).
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <cmath>
#include <optional>

#include "app/auth_view.h"
#include "app/design.h"
#include "app/tool_panel.h"
#include "app/ui_driver.h"
#include "app/workspace_view.h"
#include "tests/shell/themed_window.h"
#include "tests/support/app_window.h"
#include "tests/support/dev_server_process.h"
#include "tests/support/wait.h"

using zorv::test::AppWindow;
using zorv::test::DevServerProcess;
using zorv::test::waitFor;

namespace {

using zorv::test::contrast;

QString describe(const QWidget* w) {
    if (!w)
        return QStringLiteral("nothing");
    QString text = w->accessibleName();
    if (auto* b = qobject_cast<const QAbstractButton*>(w); b && text.isEmpty())
        text = b->text();
    if (auto* e = qobject_cast<const QLineEdit*>(w); e && text.isEmpty())
        text = e->placeholderText();
    if (text.isEmpty())
        text = w->toolTip();
    return QStringLiteral("%1#%2 \"%3\"")
        .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text.left(40));
}

// The part of the window around `w` (a ring may be drawn just outside it), as it shows now.
QImage around(QWidget* window, QWidget* w) {
    QApplication::processEvents();
    const QRect box(w->mapTo(window, QPoint(0, 0)), w->size());
    return window->grab(box.adjusted(-4, -4, 4, 4) & window->rect()).toImage().convertToFormat(
        QImage::Format_RGB32);
}

// Why the focus on `w` is not seen, or nothing when it is.
std::optional<QString> unseenFocus(QWidget* window, QWidget* w) {
    if (!w->isVisible() || w->visibleRegion().isEmpty() || w->width() < 4 || w->height() < 4)
        return QStringLiteral("is not on screen");
    const QImage focused = around(window, w);
    // Each stop as it shows, for a person, when a folder is named.
    if (const QByteArray dir = qgetenv("ZORV_SCREENSHOT_DIR"); !dir.isEmpty()) {
        static int shot = 0;
        QDir().mkpath(QString::fromLocal8Bit(dir));
        focused.save(QDir(QString::fromLocal8Bit(dir))
                         .filePath(QStringLiteral("focus-%1-%2.png")
                                       .arg(QString::fromLatin1(QTest::currentDataTag()))
                                       .arg(++shot, 3, 10, QLatin1Char('0'))));
    }
    w->clearFocus();
    const QImage plain = around(window, w);
    w->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    if (focused.size() != plain.size())
        return QStringLiteral("changed size");
    int seen = 0;
    for (int y = 0; y < focused.height(); ++y)
        for (int x = 0; x < focused.width(); ++x)
            if (contrast(focused.pixel(x, y), plain.pixel(x, y)) >= 3.0)
                ++seen;
    // A 2-pixel outline changes about four times the half perimeter; a text caret alone far
    // less.
    const int needed = w->width() + w->height();
    if (seen < needed)
        return QStringLiteral("shows no focus (%1 of %2 pixels stand out)").arg(seen).arg(needed);
    return std::nullopt;
}

// Presses Tab from the focus on, through `window`, until the focus comes back to where it
// started or leaves `within`; every stop must be seen. Returns the faults, one a line, and the
// stops in `stops`.
QStringList tabThrough(QWidget* window, QWidget* within, QStringList& stops,
                       QList<QPointer<QWidget>>* reached = nullptr, int most = 80) {
    QStringList faults;
    QWidget* first = nullptr;
    for (int i = 0; i < most; ++i) {
        QWidget* from = QApplication::focusWidget();
        QTest::keyClick(from ? from : window, Qt::Key_Tab);
        QWidget* at = QApplication::focusWidget();
        if (!at) {
            faults << QStringLiteral("Tab %1 after %2 left the focus nowhere").arg(i + 1).arg(describe(from));
            break;
        }
        if (at == first)
            break;
        if (!first)
            first = at;
        bool inside = false;
        for (QWidget* p = at; p; p = p->parentWidget())
            inside = inside || p == within;
        if (!inside) {
            faults << QStringLiteral("Tab %1 left for %2").arg(i + 1).arg(describe(at));
            break;
        }
        stops << describe(at);
        if (reached)
            *reached << at;
        if (const auto why = unseenFocus(window, at))
            faults << QStringLiteral("stop %1 after %2: %3 %4")
                          .arg(i + 1)
                          .arg(describe(from), describe(at), *why);
    }
    return faults;
}

// A control reading `text` is laid out in the window, whether scrolled into view or not.
bool present(QWidget* window, const QString& text) {
    for (auto* b : window->findChildren<QAbstractButton*>())
        if (b->isVisible() && b->text() == text)
            return true;
    for (auto* l : window->findChildren<QLabel*>())
        if (l->isVisible() && l->text() == text)
            return true;
    return false;
}

using Window = zorv::test::ThemedWindow;

}  // namespace

class TestShellFocus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        _server = std::make_unique<DevServerProcess>(zorv::test::testFixture("shell/fixture.json"));
    }
    void init() { _server->reset(); }

    void everyStopShows_data();
    void everyStopShows();
    void signInOpensOnEmail_data();
    void signInOpensOnEmail();

private:
    std::unique_ptr<DevServerProcess> _server;
};

void TestShellFocus::everyStopShows_data() {
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("arabic");
    QTest::addColumn<bool>("otherWays");  // "Other ways to connect" opened first
    QTest::addColumn<QString>("page");    // the rail entry chosen first, none: Home
    QTest::addColumn<QString>("loaded");  // what the page shows once it has loaded
    QTest::newRow("signed out, light") << false << false << false << false << QString() << QString();
    QTest::newRow("signed out, dark") << false << true << false << false << QString() << QString();
    QTest::newRow("signed out, other ways") << false << false << false << true << QString() << QString();
    QTest::newRow("signed out, Arabic, dark") << false << true << true << true << QString() << QString();
    QTest::newRow("signed in, light") << true << false << false << false << QString() << QString();
    QTest::newRow("signed in, dark, other ways") << true << true << false << true << QString() << QString();
    QTest::newRow("signed in, Arabic") << true << false << true << false << QString() << QString();
    QTest::newRow("devices, dark") << true << true << false << false << "Devices" << "Allow connections";
    QTest::newRow("devices, Arabic") << true << false << true << false << "الأجهزة" << "السماح بالاتصالات";
    QTest::newRow("settings, dark") << true << true << false << false << "Settings" << "Appearance";
}

void TestShellFocus::everyStopShows() {
    QFETCH(bool, signedIn);
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    QFETCH(bool, otherWays);
    QFETCH(QString, page);
    QFETCH(QString, loaded);
    Window w(*_server, signedIn ? std::optional<std::string>("acc-owner") : std::nullopt, dark,
             arabic);
    QVERIFY(w.ready(signedIn));
    QWidget* root = w.root.get();
    if (!page.isEmpty()) {
        QVERIFY(zorv::ui::click(root, page));
        QVERIFY(waitFor([&] { return w.shell()->pageLabel() == page; }));
        QVERIFY(waitFor([&] { return present(root, loaded); }, 15000));
    }
    auto* joinCode = root->findChild<QLineEdit*>(QStringLiteral("sessionCode"));
    if (otherWays && !(joinCode && joinCode->isVisible())) {
        QVERIFY(zorv::ui::click(root, arabic ? QStringLiteral("طرق أخرى للاتصال")
                                             : QStringLiteral("Other ways to connect")));
        QVERIFY(waitFor([&] {
            auto* code = root->findChild<QLineEdit*>(QStringLiteral("sessionCode"));
            return code && code->isVisible();
        }));
    }
    QStringList stops;
    const QStringList faults = tabThrough(root, root, stops);
    QVERIFY2(stops.size() > 5, qPrintable(stops.join(QLatin1Char('\n'))));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

void TestShellFocus::signInOpensOnEmail_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("arabic");
    QTest::newRow("light") << false << false;
    QTest::newRow("dark, Arabic") << true << true;
}

// The sign-in dialog opens with the focus in Email, and every stop inside it shows, the
// provider buttons included.
void TestShellFocus::signInOpensOnEmail() {
    QFETCH(bool, dark);
    QFETCH(bool, arabic);
    Window w(*_server, std::nullopt, dark, arabic);
    QVERIFY(w.ready(false));
    QWidget* root = w.root.get();
    QVERIFY(zorv::ui::click(root, arabic ? QStringLiteral("تسجيل الدخول") : QStringLiteral("Sign in")));
    zorv::AuthDialog* dialog = nullptr;
    QVERIFY(waitFor([&] { return (dialog = root->findChild<zorv::AuthDialog*>()) != nullptr; }));
    // The providers load with the dialog: wait for their buttons before walking it.
    QVERIFY(waitFor([&] {
        for (auto* b : dialog->findChildren<QAbstractButton*>())
            if (b->property("zorvProvider").isValid() && b->isVisible())
                return true;
        return false;
    }));
    auto* focus = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    QVERIFY2(focus, qPrintable(describe(QApplication::focusWidget())));
    const QString email = arabic ? QStringLiteral("البريد الإلكتروني") : QStringLiteral("Email");
    QVERIFY2(focus->accessibleName() == email || focus->placeholderText() == email,
             qPrintable(describe(focus)));
    QStringList stops;
    QList<QPointer<QWidget>> reached;
    const QStringList faults = tabThrough(root, dialog, stops, &reached);
    // Tab reaches every provider button, each seen (checked with every stop below).
    int providers = 0;
    for (auto* b : dialog->findChildren<QAbstractButton*>())
        if (b->property("zorvProvider").isValid() && b->isVisible()) {
            ++providers;
            QVERIFY2(reached.contains(QPointer<QWidget>(b)), qPrintable(describe(b)));
        }
    QCOMPARE(providers, 3);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    // From Email on, the next stop is the password: nothing unseen between them.
    QVERIFY2(stops.size() > 2 && stops.first().contains(QStringLiteral("QLineEdit")),
             qPrintable(stops.join(QLatin1Char('\n'))));
    // Closed, so the shell's wait on it ends before the window goes.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(waitFor([&] { return root->findChild<zorv::AuthDialog*>() == nullptr; }, 15000));
}

QTEST_MAIN(TestShellFocus)

#include "tst_shell_focus.moc"
