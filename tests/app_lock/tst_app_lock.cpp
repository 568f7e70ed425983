// The app lock where the system offers none: the gate always shows the workspace view, hiding
// and restoring the window never locks, confirmations pass at once, and nothing is stored or
// asked of the program.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QtTest>

#include "app/app_lock.h"
#include "app/host_channel.h"
#include "app/preferences.h"
#include "app/state.h"
#include "common/messenger.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"

using zorv::AppLock;
using zorv::AppLockGate;
using zorv::Workspace;

class TestAppLock : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void gateShowsTheViewThroughHideAndRestore();
    void confirmPassesAtOnce();
};

void TestAppLock::gateShowsTheViewThroughHideAndRestore() {
    QTemporaryDir dir;
    zorv::MessengerPair pair{zorv::test::eventLoopPost()};
    zorv::test::FakeHostProgram program{pair.programEnd()};
    zorv::HostChannel channel{pair.appEnd()};
    zorv::WorkspaceOptions options;
    options.host = &channel;
    options.base = "http://127.0.0.1:9";
    options.preferencesPath = dir.filePath("preferences.json");
    Workspace workspace(options);
    zorv::test::awaitTask(workspace.initialize());
    // A signed-in user, as after a restore: the case in which a lock screen would show.
    workspace.user = nlohmann::ordered_json{{"id", "u1"}, {"name", "Mona"}};

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* child = new QLabel(QStringLiteral("workspace"));
    auto* gate = new AppLockGate(workspace, child);
    layout->addWidget(gate);
    window.resize(640, 480);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(gate->child(), child);
    QVERIFY(child->isVisible());
    QVERIFY(!gate->showsLockScreen());

    AppLock& lock = AppLock::instance();
    QVERIFY(!AppLock::supported());
    for (int round = 0; round < 2; ++round) {
        window.showMinimized();
        QVERIFY(QTest::qWaitFor([&] { return lock.hiddenAt.has_value(); }, 5000));
        const QDateTime first = *lock.hiddenAt;
        // A second hide keeps the first time.
        QEvent again(QEvent::WindowStateChange);
        QCoreApplication::sendEvent(&window, &again);
        QCOMPARE(*lock.hiddenAt, first);
        QTest::qWait(round == 0 ? 100 : 1200);
        window.showNormal();
        window.activateWindow();
        QVERIFY(QTest::qWaitFor([&] { return !lock.hiddenAt.has_value(); }, 5000));
        QVERIFY(QTest::qWaitFor([&] { return child->isVisible(); }, 5000));
        QVERIFY(!lock.locked && !lock.enabled && !lock.available);
        QVERIFY(!gate->showsLockScreen());
    }

    // Nothing stored, nothing asked of the program.
    zorv::Preferences stored(options.preferencesPath);
    QVERIFY(!stored.contains(AppLock::kEnabledKey));
    for (const auto& call : program.calls())
        QVERIFY2(!QString::fromStdString(call.method).startsWith("appLock."), call.method.c_str());
}

void TestAppLock::confirmPassesAtOnce() {
    QSignalSpy changes(&AppLock::instance(), &AppLock::changed);
    AppLock::instance().load();
    // Answered without a turn of the event loop: nothing was asked.
    zorv::test::TaskProbe<bool> probe(
        AppLock::instance().confirm(QStringLiteral("Confirm it's you to connect to this device")));
    QVERIFY(probe.done());
    QCOMPARE(probe.value(), true);
    QCOMPARE(changes.size(), 0);
}

QTEST_MAIN(TestAppLock)
#include "tst_app_lock.moc"
