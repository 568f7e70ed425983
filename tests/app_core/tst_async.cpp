/*
 * Checks the coroutine helpers for sleeping, time limits, shared results, waiting for several
 * tasks, detached work and owner lifetime. In virtual time, a test puts a ManualClock in force
 * through a ClockOverride, starts a task in a TaskProbe and advances the clock. Due timers resume
 * their coroutines inside that call, so the outcome can be read on the next line. The override has
 * to be in place before a task starts its first sleep. FakeOperation ends on command, and
 * OwnedFrame allows a coroutine to be destroyed in mid-sleep.
 */
#include <QtTest>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <coroutine>
#include <stdexcept>

#include "app/async.h"
#include "app/clock.h"
#include "tests/support/event_loop.h"

using zorv::ClockOverride;
using zorv::ManualClock;
using zorv::test::awaitTask;
using zorv::test::TaskProbe;
namespace async = zorv::async;

namespace {

// An operation that ends only when the test says so, and records an abort.
struct FakeOperation {
    bool finished = false;
    bool aborted = false;
    int result = 0;
    // Holds one waiting coroutine at most; a second await before completion would replace the
    // first, which would then not be resumed.
    std::coroutine_handle<> waiter;

    // The state is set before the waiter is resumed, because the coroutine reads it inside the
    // resume call. The handle is taken out first, so completing a second time resumes nobody.
    void complete(int value) {
        finished = true;
        result = value;
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
    // The flag has to be set before complete(), which resumes the waiter at once. The waiter then
    // throws because of the flag, so the -1 does not reach it.
    void abort() {
        aborted = true;
        complete(-1);
    }
    struct Awaiter {
        explicit Awaiter(FakeOperation* o) : op(o) {}
        FakeOperation* op;
        // An operation that has already ended is not waited for: the coroutine goes straight on to
        // its result.
        bool await_ready() const noexcept { return op->finished; }
        void await_suspend(std::coroutine_handle<> h) noexcept { op->waiter = h; }
        int await_resume() const {
            if (op->aborted)
                throw std::runtime_error("aborted");
            return op->result;
        }
    };
};

// The coroutine keeps the bare pointer while it is suspended, so the operation has to outlive it.
QCoro::Task<int> runOperation(FakeOperation* op) {
    co_return co_await FakeOperation::Awaiter(op);
}

// A coroutine whose frame the test destroys while it is suspended: the case QCoro's Task never
// produces by itself, and the one a timer must not resume afterwards.
struct OwnedFrame {
    struct promise_type {
        OwnedFrame get_return_object() {
            return OwnedFrame{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        // The body runs at once up to its first wait, so sleepThenMark has its timer set by the
        // time it returns.
        std::suspend_never initial_suspend() noexcept { return {}; }
        // The frame stays after the body has ended, so the destructor may destroy it in either
        // state. Without this stop the frame would free itself and be destroyed twice.
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    explicit OwnedFrame(std::coroutine_handle<promise_type> h) : handle(h) {}
    // Emptying the source leaves one owner, so the frame is destroyed once. Declaring the move
    // also rules out copies.
    OwnedFrame(OwnedFrame&& o) noexcept : handle(std::exchange(o.handle, {})) {}
    ~OwnedFrame() {
        if (handle)
            handle.destroy();
    }
    std::coroutine_handle<promise_type> handle;
};

// The counter rises just when the sleep has resumed the coroutine, so it shows whether a destroyed
// frame was woken.
OwnedFrame sleepThenMark(std::int64_t ms, int* resumed) {
    co_await async::sleep(ms);
    ++*resumed;
}

// An owner whose coroutine outlives it, written the way app code must be.
class Owner : public QObject {
public:
    int* resumedAfterDeath = nullptr;
    int result = 0;
    // After the wait this may point to a deleted object. What is needed then is copied into locals
    // of the frame first: a QPointer that turns null when the owner dies, and the counter's
    // address. The abort handler likewise captures the operation and not the owner.
    QCoro::Task<void> fetch(FakeOperation* op, std::int64_t limitMs) {
        QPointer<Owner> self = this;
        int* resumedAfterDeath = this->resumedAfterDeath;
        int value = 0;
        try {
            std::function<void()> abort = [op] { op->abort(); };
            value = co_await async::withTimeout(runOperation(op), limitMs, std::move(abort));
        } catch (const async::TimeoutError&) {
            value = -2;
        }
        // From here on a member may be touched only if the owner still lives, so the check comes
        // before result is written.
        if (!self) {
            ++*resumedAfterDeath;
            co_return;
        }
        result = value;
    }
};

// The order list records when each task wakes, and the return value where its result ends up, so a
// test can compare the two.
QCoro::Task<int> sleepThenReturn(std::int64_t ms, int value, std::vector<int>* order) {
    co_await async::sleep(ms);
    order->push_back(value);
    co_return value;
}

// The text is taken by value so that it lies in the coroutine's frame and is still there after the
// sleep.
QCoro::Task<int> sleepThenThrow(std::int64_t ms, std::string text, std::vector<int>* order) {
    co_await async::sleep(ms);
    order->push_back(-1);
    throw std::runtime_error(text);
}

}  // namespace

class AsyncTest : public QObject {
    Q_OBJECT

private slots:
    // A reporter set by a test refers to that test's local list. It has to be removed before the
    // next test can report anything.
    void cleanup() { async::setErrorReporter({}); }

    void sharedResultRunsOnceForEveryAwaiter() {
        ManualClock clock;
        ClockOverride use(clock);
        int runs = 0;
        async::Shared<int> shared([&runs]() -> QCoro::Task<int> {
            // The run number goes into the result, so it shows which run an awaiter got: 42 from
            // the first, 43 from the second, 44 from the third.
            const int run = ++runs;
            co_await async::sleep(500);
            co_return 41 + run;
        });
        TaskProbe<int> first(shared.get());
        TaskProbe<int> second(shared.get());
        // The first get() starts the work at once and the second joins it, before any time has
        // passed.
        QCOMPARE(runs, 1);
        QVERIFY(shared.running());
        QVERIFY(!first.done() && !second.done());

        clock.advance(500);
        QVERIFY(first.done() && second.done());
        QCOMPARE(first.value(), 42);
        QCOMPARE(second.value(), 42);

        // Memoised: a later awaiter gets the same value at once, without a new run.
        TaskProbe<int> later(shared.get());
        QVERIFY(later.done());
        QCOMPARE(later.value(), 42);
        QCOMPARE(runs, 1);

        // After reset the work runs again; awaiters of the run in flight keep its outcome even
        // when reset comes in the middle of it.
        shared.reset();
        TaskProbe<int> third(shared.get());
        QCOMPARE(runs, 2);
        shared.reset();
        TaskProbe<int> fourth(shared.get());
        QCOMPARE(runs, 3);
        // The second and third runs started at the same virtual time and end in one step. The
        // reset between them must not move the earlier awaiter to the later run.
        clock.advance(500);
        QCOMPARE(third.value(), 43);
        QCOMPARE(fourth.value(), 44);
    }

    void sharedFailureReachesEveryAwaiter() {
        ManualClock clock;
        ClockOverride use(clock);
        int runs = 0;
        async::Shared<void> shared([&runs]() -> QCoro::Task<void> {
            ++runs;
            co_await async::sleep(100);
            throw std::runtime_error("step-up refused");
        });
        TaskProbe<void> first(shared.get());
        TaskProbe<void> second(shared.get());
        clock.advance(100);
        QVERIFY(first.failed() && second.failed());
        QCOMPARE(first.errorText(), std::string("step-up refused"));
        // The very same exception object, not two copies of a text.
        QVERIFY(first.error() == second.error());
        QCOMPARE(runs, 1);
    }

    void sharedOutlivesItsOwner() {
        ManualClock clock;
        ClockOverride use(clock);
        std::optional<TaskProbe<int>> probe;
        {
            // The closure captures nothing, so the suspended body does not depend on it after the
            // shared object has gone. The run itself has to stay alive for its awaiter.
            async::Shared<int> shared([]() -> QCoro::Task<int> {
                co_await async::sleep(100);
                co_return 7;
            });
            probe.emplace(shared.get());
        }
        clock.advance(100);
        QVERIFY(probe->done());
        QCOMPARE(probe->value(), 7);
    }

    void timeoutAbortsAndAbandonsTheOperation() {
        ManualClock clock;
        ClockOverride use(clock);
        FakeOperation op;
        TaskProbe<int> probe(async::withTimeout(runOperation(&op), 15000, [&op] { op.abort(); }));
        clock.advance(14999);
        QVERIFY(!probe.done());
        clock.advance(1);
        // The abort makes the operation throw "aborted" in the middle of the time-out. The caller
        // must still see the time-out error and not that one.
        QVERIFY(probe.failedWith<async::TimeoutError>());
        QVERIFY(op.aborted);
        QCOMPARE(clock.pendingCount(), 0);
    }

    void resultInTimeWins() {
        ManualClock clock;
        ClockOverride use(clock);
        FakeOperation op;
        bool abortCalled = false;
        TaskProbe<int> probe(
            async::withTimeout(runOperation(&op), 15000, [&abortCalled] { abortCalled = true; }));
        clock.advance(1000);
        // The wait ends inside this call, so the probe is done on the next line without moving the
        // clock.
        op.complete(5);
        QVERIFY(probe.done());
        QCOMPARE(probe.value(), 5);
        // The time-out timer went with the finished wait.
        QCOMPARE(clock.pendingCount(), 0);
        // Goes past the original 15000 ms to show that the limit no longer has any effect.
        clock.advance(20000);
        QVERIFY(!abortCalled);

        // A failure in time is the operation's own, not a time-out.
        FakeOperation failing;
        TaskProbe<int> failed(async::withTimeout(runOperation(&failing), 100));
        // Used here as a plain way to make the operation fail; it comes before the limit of 100
        // ms.
        failing.abort();
        QVERIFY(failed.failed());
        QVERIFY(!failed.failedWith<async::TimeoutError>());
        QCOMPARE(failed.errorText(), std::string("aborted"));
    }

    void lateResultIsNotResumedIntoADeadOwner() {
        ManualClock clock;
        ClockOverride use(clock);
        int resumedAfterDeath = 0;

        // The owner dies while waiting; its coroutine wakes at the time-out and touches nothing.
        FakeOperation op;
        auto* owner = new Owner;
        owner->resumedAfterDeath = &resumedAfterDeath;
        TaskProbe<void> probe(owner->fetch(&op, 100));
        // Deletes the owner while its own member coroutine is suspended, which is the case that
        // fetch() copies its locals for.
        delete owner;
        clock.advance(100);
        QVERIFY(probe.done());
        QCOMPARE(resumedAfterDeath, 1);
        QVERIFY(op.aborted);

        // An operation that ignores the abort and answers late resumes nobody a second time.
        FakeOperation stubborn;
        int resumed = 0;
        // The lambda is temporary and gone after this statement. It takes what it needs as
        // parameters, which are copied into the coroutine's frame, and captures nothing.
        auto task = [](FakeOperation* op, int* resumed) -> QCoro::Task<void> {
            try {
                // No abort handler is given, so the operation stays open after the time-out and
                // can still answer later.
                co_await async::withTimeout(runOperation(op), 100);
            } catch (const async::TimeoutError&) {
            }
            ++*resumed;
        }(&stubborn, &resumed);
        TaskProbe<void> watch(std::move(task));
        clock.advance(100);
        QCOMPARE(resumed, 1);
        // The waiting coroutine has already gone on at the time-out. The late 9 may finish the
        // operation's own task, but it must not resume the caller again.
        stubborn.complete(9);
        QCOMPARE(resumed, 1);
        QVERIFY(watch.done());
    }

    void timeoutAbortsARealReply() {
        // A server that accepts and never answers.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QList<QTcpSocket*> accepted;
        connect(&server, &QTcpServer::newConnection, [&] {
            while (auto* s = server.nextPendingConnection())
                accepted << s;
        });
        ManualClock clock;
        ClockOverride use(clock);
        QNetworkAccessManager nam;
        QUrl url(QStringLiteral("http://127.0.0.1/slow"));
        url.setPort(server.serverPort());
        // Declared after the access manager, so the reply is destroyed first and not while the
        // manager is already gone.
        std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(url)));
        TaskProbe<void> probe(async::withTimeout(reply.get(), 15000));
        // The connection is real and needs the event loop. The virtual clock stands still
        // meanwhile, so none of the 15000 ms are used up.
        QTRY_VERIFY_WITH_TIMEOUT(!accepted.isEmpty(), 10000);
        QVERIFY(!probe.done());
        QVERIFY(!reply->isFinished());

        clock.advance(15000);
        QVERIFY(probe.failedWith<async::TimeoutError>());
        // No abort handler was passed: given a reply, withTimeout() aborts it by itself, which
        // leaves it finished with the cancelled error.
        QVERIFY(reply->isFinished());
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    }

    void spawnReportsAnEscapedException_data() {
        QTest::addColumn<bool>("beforeFirstWait");
        QTest::addColumn<bool>("standardException");
        QTest::addColumn<QString>("expected");
        QTest::newRow("after a wait") << false << true << "lost connection";
        QTest::newRow("before any wait") << true << true << "lost connection";
        QTest::newRow("not a std::exception") << false << false << "an exception of unknown type";
    }
    void spawnReportsAnEscapedException() {
        QFETCH(bool, beforeFirstWait);
        QFETCH(bool, standardException);
        QFETCH(QString, expected);
        ManualClock clock;
        ClockOverride use(clock);
        std::vector<std::pair<std::string, std::string>> reports;
        async::setErrorReporter([&reports](const std::string& where, const std::string& what) {
            reports.emplace_back(where, what);
        });
        async::spawn(
            [](bool early, bool standard) -> QCoro::Task<void> {
                if (!early)
                    co_await async::sleep(1000);
                if (standard)
                    throw std::runtime_error("lost connection");
                throw 42;
            }(beforeFirstWait, standardException),
            "Workspace.refresh");
        // If the exception comes before the first wait, the report is made inside spawn() and no
        // time has to pass. Otherwise there must be none until the sleep ends.
        if (!beforeFirstWait) {
            QVERIFY(reports.empty());
            clock.advance(1000);
        }
        QCOMPARE(reports.size(), std::size_t(1));
        QCOMPARE(reports[0].first, std::string("Workspace.refresh"));
        QCOMPARE(QString::fromStdString(reports[0].second), expected);
    }

    void spawnReportsToTheLogByDefault() {
        // The test fails if this message does not appear. The label given to spawn() stands in
        // front and the exception's text at the end.
        QTest::ignoreMessage(QtWarningMsg, "Api.download: uncaught exception: disk full");
        async::spawn(
            []() -> QCoro::Task<int> {
                throw std::runtime_error("disk full");
                // This line is not reached, but it makes the lambda a coroutine. Without it the
                // exception would leave the call itself, before spawn() had a task.
                co_return 1;
            }(),
            "Api.download");
    }

    void backOffRunsInVirtualTime() {
        ManualClock clock;
        ClockOverride use(clock);
        // The clock need not start at zero, so the checks use differences from this moment.
        const std::int64_t start = clock.nowMs();
        const std::int64_t wallStart = zorv::wallNowMs();
        std::vector<std::int64_t> wokeAt;
        TaskProbe<void> probe([](ManualClock* clock, std::vector<std::int64_t>* wokeAt,
                                 std::int64_t start) -> QCoro::Task<void> {
            for (std::int64_t delay : {1000, 3000, 8000}) {
                co_await async::sleep(delay);
                wokeAt->push_back(clock->nowMs() - start);
            }
        }(&clock, &wokeAt, start));
        // Just the first wait is pending, because the next sleep starts when the one before it has
        // ended.
        QCOMPARE(clock.pendingDelays(), std::vector<std::int64_t>{1000});
        QCOMPARE(clock.advance(999), 0);
        QVERIFY(wokeAt.empty());
        // One step past the whole schedule runs all three waits, each at its own instant.
        QCOMPARE(clock.advance(11001), 3);
        QVERIFY(probe.done());
        // The waits add up: 1000, then 1000 + 3000, then 4000 + 8000. Each new sleep has to count
        // from the moment of waking and not from the end of the advance, which would make the
        // times later.
        QCOMPARE(wokeAt, (std::vector<std::int64_t>{1000, 4000, 12000}));
        QCOMPARE(clock.nowMs() - start, 12000);
        QCOMPARE(zorv::wallNowMs() - wallStart, 12000);
    }

    void sleepWithTheSystemClockWaitsAtLeastItsTime() {
        QElapsedTimer elapsed;
        elapsed.start();
        awaitTask([]() -> QCoro::Task<void> { co_await async::sleep(60); }());
        // The bound is a little below 60 because a system timer may fire slightly early.
        QVERIFY2(elapsed.elapsed() >= 55, qPrintable(QString::number(elapsed.elapsed())));
        // A wait of nothing does not suspend.
        TaskProbe<void> instant([]() -> QCoro::Task<void> { co_await async::sleep(0); }());
        QVERIFY(instant.done());
    }

    void destroyedWhileSleepingIsNeverResumed_data() {
        QTest::addColumn<bool>("virtualTime");
        QTest::newRow("system clock") << false;
        QTest::newRow("manual clock") << true;
    }
    void destroyedWhileSleepingIsNeverResumed() {
        QFETCH(bool, virtualTime);
        ManualClock clock;
        // The override is optional so that one row runs on the system clock and the other on the
        // manual one.
        std::optional<ClockOverride> use;
        if (virtualTime)
            use.emplace(clock);
        int resumed = 0;
        {
            OwnedFrame frame = sleepThenMark(20, &resumed);
            if (virtualTime)
                QCOMPARE(clock.pendingCount(), 1);
        }
        if (virtualTime) {
            // Destroying the frame has to withdraw its timer, so nothing is left for the clock to
            // fire.
            QCOMPARE(clock.pendingCount(), 0);
            clock.advance(1000);
        } else {
            // Waits well past the 20 ms, so a timer that was still active would have fired by now.
            QTest::qWait(100);
        }
        QCOMPARE(resumed, 0);

        // The same frame left alone is resumed once.
        OwnedFrame kept = sleepThenMark(20, &resumed);
        if (virtualTime)
            clock.advance(20);
        else
            QTRY_COMPARE_WITH_TIMEOUT(resumed, 1, 5000);
        QCOMPARE(resumed, 1);
    }

    void clockDestroyedBeforeItsTimers() {
        int resumed = 0;
        std::optional<OwnedFrame> frame;
        {
            ManualClock clock;
            ClockOverride use(clock);
            // The frame is declared outside this block, so it is still asleep when the clock is
            // destroyed at the end of it.
            frame.emplace(sleepThenMark(100, &resumed));
        }
        frame.reset();  // the sleep's timer outlived its clock: ending it must be harmless
        QCOMPARE(resumed, 0);
    }

    void whenAllKeepsOrderAndWaitsForEveryTask() {
        ManualClock clock;
        ClockOverride use(clock);
        std::vector<int> order;
        std::vector<QCoro::Task<int>> tasks;
        // Each task starts as soon as it is created, so the three sleeps overlap and all are over
        // after 300 ms and not after 600.
        tasks.push_back(sleepThenReturn(300, 1, &order));
        tasks.push_back(sleepThenReturn(100, 2, &order));
        tasks.push_back(sleepThenReturn(200, 3, &order));
        TaskProbe<std::vector<int>> all(async::whenAll(std::move(tasks)));
        clock.advance(299);
        QVERIFY(!all.done());
        clock.advance(1);
        QVERIFY(all.done());
        // The results follow the list, while the order below follows the waking: 100, 200 and 300
        // ms belong to the values 2, 3 and 1.
        QCOMPARE(all.value(), (std::vector<int>{1, 2, 3}));
        QCOMPARE(order, (std::vector<int>{2, 3, 1}));

        // A failure is given only once every task has settled: the first failed task's, in
        // the list's order.
        order.clear();
        std::vector<QCoro::Task<int>> mixed;
        mixed.push_back(sleepThenReturn(300, 1, &order));
        mixed.push_back(sleepThenThrow(200, "second", &order));
        mixed.push_back(sleepThenThrow(100, "third", &order));
        TaskProbe<std::vector<int>> failing(async::whenAll(std::move(mixed)));
        clock.advance(200);
        QVERIFY(!failing.done());
        clock.advance(100);
        QVERIFY(failing.failed());
        // "third" fails at 100 ms and "second" at 200, yet "second" is reported because it stands
        // earlier in the list.
        QCOMPARE(failing.errorText(), std::string("second"));
        QCOMPARE(order.size(), std::size_t(3));

        std::vector<QCoro::Task<void>> voids;
        int ran = 0;
        for (int ms : {50, 10}) {
            // The delay and the counter are parameters because the closure is gone when the
            // statement ends, before the sleep does.
            voids.push_back([](int ms, int* ran) -> QCoro::Task<void> {
                co_await async::sleep(ms);
                ++*ran;
            }(ms, &ran));
        }
        TaskProbe<void> allVoid(async::whenAll(std::move(voids)));
        clock.advance(49);
        QVERIFY(!allVoid.done());
        clock.advance(1);
        QVERIFY(allVoid.done() && !allVoid.failed());
        QCOMPARE(ran, 2);
        // With an empty list there is nothing to wait for, so the task is done at once.
        TaskProbe<void> none(async::whenAll(std::vector<QCoro::Task<void>>{}));
        QVERIFY(none.done());
    }

    void guardTellsWhetherTheOwnerLives() {
        // Held in an optional so that the guard can be destroyed while a watch on it still exists.
        std::optional<async::Guard> guard(std::in_place);
        auto watch = guard->watch();
        QVERIFY(watch);
        guard->revoke();
        QVERIFY(!watch);
        // Revoking ends the watches handed out so far and not the guard: a new one is valid again
        // until the guard is destroyed.
        auto second = guard->watch();
        QVERIFY(second);
        guard.reset();
        QVERIFY(!second);
    }
};

QTEST_GUILESS_MAIN(AsyncTest)
#include "tst_async.moc"
