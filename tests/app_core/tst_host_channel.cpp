/*
 * Checks the message channel between the app and its host program in both directions, with a
 * scripted program at the far end of a real messenger. Calls from the app go through the channel
 * to the messenger's program end, where a scripted answer, a delay or silence decides what
 * returns; calls from the program end at handlers registered on the channel. Delivery runs on the
 * event loop, so a test has to wait for a task or drain events before it can judge an outcome.
 * Lifetimes are tested too: a pending call has to finish even when the objects around it are
 * destroyed.
 */
#include <QtTest>

#include <memory>
#include <stdexcept>

#include "app/async.h"
#include "app/clock.h"
#include "app/host_channel.h"
#include "common/codec.h"
#include "common/messenger.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"

using zorv::HostChannel;
using zorv::HostChannelError;
using zorv::MessageBytes;
using zorv::MessengerPair;
using zorv::codec::Reply;
using zorv::codec::Value;
using zorv::test::awaitTask;
using zorv::test::FakeHostProgram;
using zorv::test::TaskProbe;
using Answer = FakeHostProgram::Answer;
namespace codec = zorv::codec;

// QTest::addColumn and QFETCH carry column values in a QVariant, so both column types must be
// registered as metatypes, and the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Answer)
Q_DECLARE_METATYPE(Reply::Kind)

namespace {

// The app's channel and the scripted program, joined by a real messenger on the event loop.
struct Rig {
    // Declared first because the program and the channel are both built on its ends. Members are
    // destroyed in reverse order, so the channel goes first, then the program, and the pair last.
    // The channel sits in a unique_ptr so that a test can destroy it early while the other two
    // live on.
    MessengerPair pair{zorv::test::eventLoopPost()};
    FakeHostProgram program{pair.programEnd()};
    std::unique_ptr<HostChannel> channel = std::make_unique<HostChannel>(pair.appEnd());
};

QString dump(const Value& v) {
    return QString::fromStdString(v.dump());
}

}  // namespace

class HostChannelTest : public QObject {
    Q_OBJECT

private slots:
    void callGetsTheProgramsAnswer_data() {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<Reply::Kind>("kind");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        const auto kSuccess = Reply::Kind::Success;
        const auto kError = Reply::Kind::Error;
        // The input spells the letter as an escape and the expected text holds the letter itself,
        // since dump() writes non-ASCII characters as they are. With z before a, and 5 beside 5.0,
        // a codec that sorted keys or merged number kinds would fail here.
        QTest::newRow("value keeps kinds and order")
            << Answer::value(Value::parse("{\"z\":5,\"a\":5.0,\"s\":\"\\u0645\"}")) << kSuccess
            << "{\"z\":5,\"a\":5.0,\"s\":\"م\"}"
            << ""
            << "";
        // A null result is still a success and must not be confused with "not implemented", which
        // carries no value.
        QTest::newRow("null value") << Answer::value(nullptr) << kSuccess << "null"
                                    << ""
                                    << "";
        QTest::newRow("error") << Answer::error("VAULT_ERROR", "The vault is locked.") << kError
                               << ""
                               << "VAULT_ERROR"
                               << "The vault is locked.";
        QTest::newRow("not implemented")
            << Answer::notImplemented() << Reply::Kind::NotImplemented << ""
            << ""
            << "";
        // Raw answers let the program reply with bytes that do not form a valid reply. The channel
        // must turn each into an error reply with the code INVALID_REPLY rather than throw or
        // leave the call pending.
        QTest::newRow("unknown envelope") << Answer::raw({9, 0}) << kError << ""
                                          << "INVALID_REPLY"
                                          << "";
        QTest::newRow("truncated value") << Answer::raw({0, 7, 5, 'a'}) << kError << ""
                                         << "INVALID_REPLY"
                                         << "";
        QTest::newRow("bytes after the value") << Answer::raw({0, 0, 0}) << kError << ""
                                               << "INVALID_REPLY"
                                               << "";
        QTest::newRow("error code not a string")
            << Answer::raw({1, 3, 1, 0, 0, 0, 7, 0, 0}) << kError << ""
            << "INVALID_REPLY"
            << "";
    }
    void callGetsTheProgramsAnswer() {
        QFETCH(Answer, answer);
        QFETCH(Reply::Kind, kind);
        QFETCH(QString, value);
        QFETCH(QString, code);
        QFETCH(QString, message);
        Rig rig;
        rig.program.script("vault.read", answer);
        // 1.0 is there for the argument check below: if it arrived as the integer 1, the dumps
        // would differ.
        const Value args = Value::parse("{\"key\":\"zorv.token.https://a.example\",\"n\":1.0}");
        const Reply reply = awaitTask(rig.channel->call("vault.read", args));

        QCOMPARE(reply.kind, kind);
        // The value column means something only for successes; the other rows leave it empty and
        // it is not compared.
        if (kind == Reply::Kind::Success)
            QCOMPARE(dump(reply.value), value);
        QCOMPARE(QString::fromStdString(reply.code), code);
        // For malformed replies the exact wording is left open, but the message must name the
        // method, so that a log line shows which call went wrong.
        if (code == "INVALID_REPLY")
            QVERIFY(QString::fromStdString(reply.message).contains("vault.read"));
        else
            QCOMPARE(QString::fromStdString(reply.message), message);

        // The program saw exactly the bytes of the standard codec, arguments intact.
        QCOMPARE(rig.program.calls().size(), std::size_t(1));
        const auto& call = rig.program.calls()[0];
        // Checked first, because method and arguments are meaningful only if the program could
        // decode the message.
        QVERIFY(call.decoded);
        QCOMPARE(call.method, std::string("vault.read"));
        QCOMPARE(dump(call.arguments), dump(args));
        QVERIFY(call.bytes == codec::encodeMethodCall("vault.read", args));
    }

    // Where call() hands back the whole Reply, invoke() unwraps it: a success becomes a filled
    // optional, "not implemented" an empty one, and an error is thrown as HostChannelError.
    void invokeThrowsOnErrorAndGivesNothingWhenNotImplemented() {
        Rig rig;
        rig.program.script("startup.get", Answer::value(true));
        rig.program.script("host.restart", Answer::error("RESTART_FAILED", "Access is denied."));
        rig.program.script("host.sign", Answer::raw({0xff}));

        auto value = awaitTask(rig.channel->invoke("startup.get", Value::object()));
        QVERIFY(value.has_value());
        QCOMPARE(dump(*value), QString("true"));

        // No answer was scripted for this method, and the program then replies "not implemented".
        auto absent = awaitTask(rig.channel->invoke("appLock.available", Value::object()));
        QVERIFY(!absent.has_value());

        // std::pair deduces both literals as const char*, so the two entries have one type despite
        // their different lengths, as the braced list requires.
        for (auto [method, code] : {std::pair{"host.restart", "RESTART_FAILED"},
                                    std::pair{"host.sign", "INVALID_REPLY"}}) {
            try {
                awaitTask(rig.channel->invoke(method, Value::object()));
                // Reached only if invoke() returned normally. It leaves the test function by
                // returning, so the catch below does not swallow the failure.
                QFAIL("no exception");
            } catch (const HostChannelError& e) {
                QCOMPARE(e.code(), std::string(code));
                if (std::string(code) == "RESTART_FAILED")
                    QCOMPARE(e.message(), std::string("Access is denied."));
            }
        }
    }

    void argumentsThatCannotBeEncodedAreNotSent() {
        Rig rig;
        // The byte 0xff cannot occur in UTF-8, so the string has no valid encoding. The failure
        // comes back as a reply with its own code, not as an exception.
        const Reply reply = awaitTask(rig.channel->call("vault.write", std::string("\xff")));
        QCOMPARE(reply.code, std::string("INVALID_ARGUMENTS"));
        // Messages travel through the event loop, so an empty call list proves something only
        // after a wrongly sent message has had its chance to arrive.
        zorv::test::drainEvents();
        QVERIFY(rig.program.calls().empty());
    }

    void delayedAndHeldAnswers() {
        // The clock is declared before the override and the rig, so it outlives both. Time stands
        // still until advance(), which makes the delay below independent of how fast the test
        // runs.
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        Rig rig;
        // The one-time answer is used up by the first call, and later calls get the standing one.
        // So the first shell.update yields 1 after the delay and the second yields 2 at once.
        rig.program.scriptOnce("shell.update", Answer::value(1).after(500));
        rig.program.script("shell.update", Answer::value(2));
        rig.program.script("sessionFocus", Answer::never());

        // All three calls are started before any is awaited, and their order matters: the first
        // one takes the delayed answer.
        TaskProbe<Reply> delayed(rig.channel->call("shell.update", Value::object()));
        TaskProbe<Reply> standing(rig.channel->call("shell.update", Value::object()));
        TaskProbe<Reply> held(rig.channel->call("sessionFocus", Value::object()));
        // The second call finishes while the first still waits, so replies are matched to their
        // own calls and do not queue behind one another.
        QTRY_VERIFY_WITH_TIMEOUT(standing.done(), 5000);
        QCOMPARE(dump(standing.value().value), QString("2"));
        QVERIFY(!delayed.done());
        // Moving the clock by exactly the scripted 500 is enough to make the answer due. The reply
        // still has to cross the event loop, hence the wait that follows.
        clock.advance(500);
        QTRY_VERIFY_WITH_TIMEOUT(delayed.done(), 5000);
        QCOMPARE(dump(delayed.value().value), QString("1"));

        zorv::test::drainEvents();
        QVERIFY(!held.done());
        // Only the held call is counted: both shell.update calls have had their answers by now.
        QCOMPARE(rig.program.unanswered(), 1);
        rig.program.answerUnanswered(Reply::success(nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(held.done(), 5000);
        QVERIFY(held.value().isSuccess());
        QCOMPARE(rig.program.callsOf("shell.update").size(), std::size_t(2));
    }

    void channelMayDieWhileACallIsPending() {
        Rig rig;
        rig.program.script("shell.show", Answer::value("shown"));
        TaskProbe<Reply> probe(rig.channel->call("shell.show", Value::object()));
        // The channel is destroyed before the event loop has run again. The reply must still reach
        // the waiting task, so the pending call may not depend on the channel object; the
        // messenger and the program are still alive, so the real answer is expected and not
        // NO_REPLY.
        rig.channel.reset();
        QTRY_VERIFY_WITH_TIMEOUT(probe.done(), 5000);
        QCOMPARE(dump(probe.value().value), QString("\"shown\""));
    }

    // A call the program holds, or one still queued, when the channel, the program and the
    // messenger all go: it must come back settled, or its frame (and every frame awaiting it)
    // would stay suspended for ever.
    void pendingCallIsSettledWhenTheChannelGoes_data() {
        QTest::addColumn<bool>("delivered");
        QTest::newRow("held by the program") << true;
        QTest::newRow("still queued") << false;
    }

    void pendingCallIsSettledWhenTheChannelGoes() {
        QFETCH(bool, delivered);
        // Built by hand instead of with a Rig, so that the test can destroy each part at a moment
        // of its choosing.
        auto pair = std::make_unique<MessengerPair>(zorv::test::eventLoopPost());
        auto program = std::make_unique<FakeHostProgram>(pair->programEnd());
        program->script("vault.read", Answer::never());
        auto channel = std::make_unique<HostChannel>(pair->appEnd());
        TaskProbe<Reply> probe(channel->call("vault.read", Value::object()));
        // Waiting here runs the event loop until the program holds the call. In the other row
        // nothing runs the loop before the teardown, so the message is still in the queue when
        // everything goes.
        if (delivered)
            QTRY_COMPARE_WITH_TIMEOUT(program->unanswered(), 1, 5000);
        // The pair goes last because the channel and the program were built on its ends.
        channel.reset();
        program.reset();
        pair.reset();
        QTRY_VERIFY_WITH_TIMEOUT(probe.done(), 5000);
        QCOMPARE(probe.value().code, std::string("NO_REPLY"));
    }

    void programCallsReachTheAppsHandlers_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<Reply::Kind>("kind");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        const auto kError = Reply::Kind::Error;
        QTest::newRow("value") << "echo" << Reply::Kind::Success << "{\"got\":{\"x\":5.0}}"
                               << ""
                               << "";
        QTest::newRow("after a wait") << "slow" << Reply::Kind::Success << "null"
                                      << ""
                                      << "";
        QTest::newRow("unknown method") << "shell.panic" << Reply::Kind::NotImplemented << ""
                                        << ""
                                        << "";
        // A standard exception from a handler becomes an error reply with the code INTERNAL and
        // the exception's text as message, whereas a HostChannelError, as in the "channel error"
        // row, keeps its own code and message.
        QTest::newRow("handler throws") << "broken" << kError << ""
                                        << "INTERNAL"
                                        << "state lost";
        QTest::newRow("throws before its task") << "brokenEarly" << kError << ""
                                                << "INTERNAL"
                                                << "no task";
        QTest::newRow("throws after a wait") << "brokenLate" << kError << ""
                                             << "INTERNAL"
                                             << "late failure";
        QTest::newRow("channel error") << "busy" << kError << ""
                                       << "BUSY"
                                       << "Try again.";
        // The empty message column means "not checked" here: only the code is fixed.
        QTest::newRow("unencodable reply") << "badReply" << kError << ""
                                           << "INTERNAL"
                                           << "";
    }
    void programCallsReachTheAppsHandlers() {
        QFETCH(QString, method);
        QFETCH(Reply::Kind, kind);
        QFETCH(QString, value);
        QFETCH(QString, code);
        QFETCH(QString, message);
        Rig rig;
        auto& ch = *rig.channel;
        // The handlers capture nothing, so a suspended one holds no reference into its lambda; the
        // arguments come by value and live in the coroutine frame.
        ch.setMethodHandler("echo", [](Value args) -> QCoro::Task<Reply> {
            co_return Reply::success(Value{{"got", args}});
        });
        ch.setMethodHandler("slow", [](Value) -> QCoro::Task<Reply> {
            // Suspends the handler, so its reply is produced only after control has gone back to
            // the channel.
            co_await zorv::async::sleep(20);
            co_return Reply::success(nullptr);
        });
        ch.setMethodHandler("broken", [](Value) -> QCoro::Task<Reply> {
            throw std::runtime_error("state lost");
            // Never reached, but a co_return in the body is what makes this lambda a coroutine.
            // The exception is thus stored in the task and surfaces when it is awaited.
            co_return Reply::success(nullptr);
        });
        // With no co_return or co_await this is a plain function, so it throws before any task
        // exists. The channel has to catch around the handler call itself as well as around the
        // await.
        ch.setMethodHandler("brokenEarly",
                            [](Value) -> QCoro::Task<Reply> { throw std::logic_error("no task"); });
        ch.setMethodHandler("brokenLate", [](Value) -> QCoro::Task<Reply> {
            co_await zorv::async::sleep(20);
            throw std::runtime_error("late failure");
        });
        ch.setMethodHandler("busy", [](Value) -> QCoro::Task<Reply> {
            throw HostChannelError("BUSY", "Try again.");
            co_return Reply::success(nullptr);
        });
        ch.setMethodHandler("badReply", [](Value) -> QCoro::Task<Reply> {
            co_return Reply::success(std::string("\xff"));
        });
        ch.setMethodHandler("removed",
                            [](Value) -> QCoro::Task<Reply> { co_return Reply::success(nullptr); });
        ch.setMethodHandler("removed", {});

        const Reply reply = awaitTask(rig.program.callApp(method.toStdString(), Value{{"x", 5.0}}));
        QCOMPARE(reply.kind, kind);
        if (kind == Reply::Kind::Success)
            QCOMPARE(dump(reply.value), value);
        QCOMPARE(QString::fromStdString(reply.code), code);
        if (!message.isEmpty())
            QCOMPARE(QString::fromStdString(reply.message), message);
    }

    // Sends straight from the messenger's program end, which allows malformed packets and lets
    // each single reply be counted.
    void everyProgramCallIsAnsweredExactlyOnce() {
        Rig rig;
        rig.channel->setMethodHandler("broken", [](Value) -> QCoro::Task<Reply> {
            co_await zorv::async::sleep(10);
            throw std::runtime_error("x");
        });
        rig.channel->setMethodHandler(
            "fine", [](Value) -> QCoro::Task<Reply> { co_return Reply::success(1); });
        // Replies are collected in a list per call, so a second answer shows up as a size of 2
        // instead of overwriting the first.
        std::map<std::string, std::vector<MessageBytes>> replies;
        const std::vector<std::pair<std::string, MessageBytes>> calls = {
            {"broken", codec::encodeMethodCall("broken", nullptr)},
            {"fine", codec::encodeMethodCall("fine", nullptr)},
            {"unknown", codec::encodeMethodCall("unknown", Value::object())},
            {"garbage", MessageBytes{0xff, 0x00}},
            {"empty", MessageBytes{}},
        };
        for (const auto& [name, bytes] : calls) {
            // The name is copied into the callback, since the callback runs later, from the event
            // loop.
            rig.pair.programEnd().send(zorv::kHostChannel, bytes,
                                       [&replies, name = name](MessageBytes reply) {
                                           replies[name].push_back(std::move(reply));
                                       });
        }
        // Counts names that have at least one reply, so a call left unanswered ends in a timeout.
        QTRY_COMPARE_WITH_TIMEOUT(replies.size(), calls.size(), 5000);
        // Leaves time for a surplus reply to arrive; without it the check for exactly one could
        // pass too early.
        QTest::qWait(50);
        for (const auto& [name, got] : replies) {
            QVERIFY2(got.size() == 1, name.c_str());
        }
        QCOMPARE(codec::decodeReply(replies["broken"][0]).code, std::string("INTERNAL"));
        QVERIFY(codec::decodeReply(replies["unknown"][0]).isNotImplemented());
        // Packets that cannot be decoded name no method, yet their sender still gets an error
        // reply instead of silence.
        for (const char* bad : {"garbage", "empty"}) {
            const Reply r = codec::decodeReply(replies[bad][0]);
            QCOMPARE(r.code, std::string("INVALID_PACKET"));
        }
    }
};

// Runs with a QCoreApplication, which supplies the event loop without needing a display. The moc
// file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(HostChannelTest)
#include "tst_host_channel.moc"
