// "host.restart" and "host.cancelRestart": the deadline rules against a backend whose clock
// the test sets, and the Linux stand-in that records requests instead of restarting.
#include <QFile>
#include <QtTest>

#include "runner/core/vault.h"
#include "runner/linux/linux_restart_backend.h"

using namespace zorv;
using namespace zorv::runner;

namespace {

// The public fields are the whole control panel: a test sets the clock and the answers before a
// call, then reads the counters and the last arguments after it. Nothing moves by itself, so time
// passes only when a test adds to tick.
struct FakeRestartBackend : RestartBackend {
    // The clock starts well above zero, so a deadline counted from it is 1'030'000, and code that
    // confused an elapsed time with an absolute tick would not pass by luck.
    std::uint64_t tick = 1'000'000;
    bool privilege = true;
    bool scheduleOk = true;
    bool abortOk = true;
    int privilegeCalls = 0;
    int scheduleCalls = 0;
    int abortCalls = 0;
    // Holds the arguments of the latest scheduleRestart call, and stays 0 with an empty notice
    // until there is one. They are recorded even when the call is set to refuse.
    unsigned seconds = 0;
    std::string notice;

    bool enableShutdownPrivilege() override {
        ++privilegeCalls;
        return privilege;
    }
    bool scheduleRestart(unsigned s, const std::string& n) override {
        ++scheduleCalls;
        seconds = s;
        notice = n;
        return scheduleOk;
    }
    bool abortRestart() override {
        ++abortCalls;
        return abortOk;
    }
    std::uint64_t tickMs() override { return tick; }
};

const char kRestartBlocked[] = "Windows did not permit the restart.";
const char kCancelBlocked[] = "No scheduled restart could be cancelled.";

// A macro and not a function, because a failing QVERIFY returns from the function it stands in:
// here that ends the test itself. The reply is copied into r_ first, so the call under test runs
// once although the checks use it several times; a second cancel() would change the result. On
// failure the reply's code is printed.
#define VERIFY_NULL(reply)                         \
    do {                                           \
        const codec::Reply r_ = (reply);           \
        QVERIFY2(r_.isSuccess(), r_.code.c_str()); \
        QVERIFY(r_.value.is_null());               \
    } while (false)

// Compares code and message exactly and also requires empty details, so a refusal carries nothing
// beyond the fixed text. As in VERIFY_NULL, the argument is evaluated once. The strings are turned
// into QString so that QCOMPARE prints both sides when they differ.
#define VERIFY_BLOCKED(reply, text)                                            \
    do {                                                                       \
        const codec::Reply r_ = (reply);                                       \
        QVERIFY(r_.isError());                                                 \
        QCOMPARE(QString::fromStdString(r_.code), QString("RESTART_BLOCKED")); \
        QCOMPARE(QString::fromStdString(r_.message), QString(text));           \
        QVERIFY(r_.details.is_null());                                         \
    } while (false)

// A log that does not exist reads as an empty string, which lets a test compare the log before
// anything has been recorded.
QString readLog() {
    QFile f(QString::fromStdString(LinuxRestartBackend::logPath()));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills the table for the slot of the same name, which then runs once for each row. Tests with the
// fake build a new backend and SystemRestart, so no pending restart passes from one to the next;
// the two Linux tests share the log file on disk.
class TestRunnerRestart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void restartThenCancel() {
        FakeRestartBackend backend;
        SystemRestart restart(backend);
        VERIFY_NULL(restart.restart());
        // The delay given to the backend and the time named in the notice have to agree; the
        // deadline rows further down rest on the same 30 seconds.
        QCOMPARE(backend.seconds, 30u);
        QCOMPARE(QString::fromStdString(backend.notice),
                 QString("Zorv: an authorized support member requested a restart. Save your "
                         "work. Cancel from Zorv within 30 seconds."));
        VERIFY_NULL(restart.cancel());
        QCOMPARE(backend.abortCalls, 1);
        // The pending restart is gone; a second cancel has nothing to cancel.
        VERIFY_BLOCKED(restart.cancel(), kCancelBlocked);
        // Still 1: the second cancel was refused before it reached the backend.
        QCOMPARE(backend.abortCalls, 1);
    }

    // A shutdown scheduled by some other program is never aborted.
    void cancelWithoutRestartAsksNothing() {
        FakeRestartBackend backend;
        SystemRestart restart(backend);
        VERIFY_BLOCKED(restart.cancel(), kCancelBlocked);
        // Privilege is not even requested when no restart of our own is pending, so the refusal
        // comes from the object's own state and not from the backend.
        QCOMPARE(backend.privilegeCalls, 0);
        QCOMPARE(backend.abortCalls, 0);
    }

    // The rows sit on both sides of the limit. With the clock at 1'000'000 the deadline is
    // 1'030'000: a cancel at 1'029'999 still works, while one at exactly 1'030'000 is too late.
    void cancelAgainstDeadline_data() {
        QTest::addColumn<std::uint64_t>("elapsedMs");
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("at once") << std::uint64_t(0) << true;
        QTest::newRow("last millisecond") << std::uint64_t(29'999) << true;
        QTest::newRow("at the deadline") << std::uint64_t(30'000) << false;
        QTest::newRow("31 seconds later") << std::uint64_t(31'000) << false;
    }

    void cancelAgainstDeadline() {
        QFETCH(std::uint64_t, elapsedMs);
        QFETCH(bool, cancelled);
        FakeRestartBackend backend;
        SystemRestart restart(backend);
        VERIFY_NULL(restart.restart());
        // Moves the clock after the restart has fixed its deadline; moving it earlier would shift
        // the deadline too and each row would look like "at once".
        backend.tick += elapsedMs;
        if (cancelled) {
            VERIFY_NULL(restart.cancel());
            QCOMPARE(backend.abortCalls, 1);
        } else {
            VERIFY_BLOCKED(restart.cancel(), kCancelBlocked);
            // Past the deadline the backend is not asked to abort, so a shutdown that belongs to
            // something else by then is left alone.
            QCOMPARE(backend.abortCalls, 0);
        }
    }

    // Each row makes one of the two steps fail and lets the other succeed, so the refusal can be
    // traced to that step. Both must give the caller the same message.
    void restartRefused_data() {
        QTest::addColumn<bool>("privilege");
        QTest::addColumn<bool>("scheduleOk");
        QTest::newRow("privilege not held") << false << true;
        QTest::newRow("restart request refused") << true << false;
    }

    void restartRefused() {
        QFETCH(bool, privilege);
        QFETCH(bool, scheduleOk);
        FakeRestartBackend backend;
        backend.privilege = privilege;
        backend.scheduleOk = scheduleOk;
        SystemRestart restart(backend);
        VERIFY_BLOCKED(restart.restart(), kRestartBlocked);
        // Privilege comes first: without it the schedule call is never made (0 calls), and with it
        // the backend is asked once and refuses.
        QCOMPARE(backend.scheduleCalls, privilege ? 1 : 0);
        // Nothing was scheduled, so nothing can be cancelled.
        VERIFY_BLOCKED(restart.cancel(), kCancelBlocked);
        QCOMPARE(backend.abortCalls, 0);
    }

    void cancelRefused_data() {
        QTest::addColumn<bool>("privilege");
        QTest::addColumn<bool>("abortOk");
        QTest::newRow("privilege not held") << false << true;
        QTest::newRow("abort refused") << true << false;
    }

    // A refused cancel leaves the restart pending, so it can be tried again in time.
    void cancelRefused() {
        QFETCH(bool, privilege);
        QFETCH(bool, abortOk);
        FakeRestartBackend backend;
        SystemRestart restart(backend);
        VERIFY_NULL(restart.restart());
        // The refusal is set only after the restart has succeeded; set earlier, it would make the
        // restart fail and leave nothing to cancel.
        backend.privilege = privilege;
        backend.abortOk = abortOk;
        VERIFY_BLOCKED(restart.cancel(), kCancelBlocked);
        backend.privilege = true;
        backend.abortOk = true;
        // Ten seconds on, the clock shows 1'010'000, still before the deadline of 1'030'000. The
        // cancel below therefore succeeds only if the refused one kept both the pending state and
        // the first deadline.
        backend.tick += 10'000;
        VERIFY_NULL(restart.cancel());
    }

    // The deadline is not cleared when the time passes; a later restart starts a new one.
    void restartAgainAfterDeadline() {
        FakeRestartBackend backend;
        SystemRestart restart(backend);
        VERIFY_NULL(restart.restart());
        // The first deadline was 1'030'000 and the clock now shows 1'060'000. The second restart
        // moves the deadline to 1'090'000, so the cancel at 1'061'000 is in time; measured against
        // the old deadline it would be refused.
        backend.tick += 60'000;
        VERIFY_BLOCKED(restart.cancel(), kCancelBlocked);
        VERIFY_NULL(restart.restart());
        backend.tick += 1'000;
        VERIFY_NULL(restart.cancel());
    }

    void linuxStandInRecords() {
        qunsetenv("ZORV_RESTART_DENY");
        LinuxRestartBackend backend;
        SystemRestart restart(backend);
        VERIFY_BLOCKED(restart.cancel(), kCancelBlocked);
        // The log has to be empty here, so this test needs a state folder of its own and must run
        // before any other test that records a request. The check also shows that the refused
        // cancel above wrote nothing.
        QCOMPARE(readLog(), QString());
        VERIFY_NULL(restart.restart());
        VERIFY_NULL(restart.cancel());
        // Compares the whole log, so an extra line, a missing line break or a changed order fails.
        // The first line carries the delay and the full notice that went through SystemRestart.
        QCOMPARE(readLog(),
                 QString("restart in 30 s: Zorv: an authorized support member requested a "
                         "restart. Save your work. Cancel from Zorv within 30 seconds.\n"
                         "restart cancelled\n"));
        QVERIFY(QString::fromStdString(LinuxRestartBackend::logPath())
                    .startsWith(qEnvironmentVariable("XDG_STATE_HOME") + "/zorv-remote/"));
    }

    void linuxStandInDenied() {
        // The log may already hold lines from linuxStandInRecords, so this test compares before
        // and after instead of expecting an empty file.
        const QString before = readLog();
        qputenv("ZORV_RESTART_DENY", "1");
        LinuxRestartBackend backend;
        SystemRestart restart(backend);
        VERIFY_BLOCKED(restart.restart(), kRestartBlocked);
        VERIFY_BLOCKED(restart.cancel(), kCancelBlocked);
        // Removed again so that the denial does not last beyond this test in the same process.
        qunsetenv("ZORV_RESTART_DENY");
        QCOMPARE(readLog(), before);
    }
};

// Guiless gives the test a QCoreApplication, so it runs without a display. The .moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRunnerRestart)
#include "tst_runner_restart.moc"
