/*
 * Checks how a MessengerPair carries messages and replies between its two ends when deliveries are
 * tasks that wait in a hand-driven queue. A test builds the queue, hands its poster to the pair,
 * sets a handler on the receiving end, sends from the other end and then drains the queue, which
 * lets the message travel and its reply come back. Since nothing runs between drains, the state
 * after each step can be checked without timing. A message nobody answers is expected to return
 * one empty reply, which the codec reads as not implemented.
 */
#include <QtTest>

#include <deque>
#include <functional>
#include <optional>

#include "common/codec.h"
#include "common/messenger.h"

using zorv::MessageBytes;
using zorv::MessengerPair;
using zorv::ReplyCallback;

namespace {

// Stands in for the event loop: posted tasks run only when the test says so.
struct Queue {
    std::deque<std::function<void()>> tasks;
    // The returned function points back at this Queue, so the Queue has to outlive the pair that
    // posts through it; tests therefore declare it first.
    MessengerPair::Post poster() {
        return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    }
    int runAll() {
        int n = 0;
        while (!tasks.empty()) {
            // Moves the task out and pops it before running it, because a task may push new ones
            // onto the same deque. Those run in this call too, so one drain carries a message and
            // the reply it causes.
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
            ++n;
        }
        return n;
    }
};

const MessageBytes kCall = zorv::codec::encodeMethodCall("ping", nullptr);
const MessageBytes kAnswer = zorv::codec::encodeReply(zorv::codec::Reply::success("pong"));

// Collects every reply that reaches the sender.
struct Replies {
    std::vector<MessageBytes> got;
    // The callback holds a pointer to this object and can be handed to several sends, whose
    // replies then pile up in one list in arrival order.
    ReplyCallback callback() {
        return [this](MessageBytes reply) { got.push_back(std::move(reply)); };
    }
};

}  // namespace

class MessengerTest : public QObject {
    Q_OBJECT

private slots:
    void replyArrivesOnceAndLater_data() {
        QTest::addColumn<bool>("fromProgram");
        QTest::newRow("program to app") << true;
        QTest::newRow("app to program") << false;
    }
    void replyArrivesOnceAndLater() {
        QFETCH(bool, fromProgram);
        Queue queue;
        MessengerPair pair(queue.poster());
        auto& sender = fromProgram ? pair.programEnd() : pair.appEnd();
        auto& receiver = fromProgram ? pair.appEnd() : pair.programEnd();

        std::vector<MessageBytes> received;
        // Answers twice with different contents, so a second reply that slipped through would show
        // up as an extra entry in got.
        receiver.setHandler(zorv::kHostChannel, [&](MessageBytes message, ReplyCallback reply) {
            received.push_back(message);
            reply(kAnswer);
            reply(zorv::codec::encodeReply(zorv::codec::Reply::error("LATE", "second")));
        });
        // A handler on the sender's own end must not see its own messages.
        bool ownEndCalled = false;
        sender.setHandler(zorv::kHostChannel, [&](MessageBytes, ReplyCallback reply) {
            ownEndCalled = true;
            reply({});
        });

        Replies replies;
        sender.send(zorv::kHostChannel, kCall, replies.callback());
        QVERIFY(received.empty());  // never inside the sender's call
        QVERIFY(replies.got.empty());
        queue.runAll();
        QCOMPARE(received, std::vector<MessageBytes>{kCall});
        QCOMPARE(replies.got, std::vector<MessageBytes>{kAnswer});
        QVERIFY(!ownEndCalled);
    }

    void replyIsDeliveredThroughTheLoop() {
        Queue queue;
        MessengerPair pair(queue.poster());
        pair.appEnd().setHandler(zorv::kHostChannel,
                                 [](MessageBytes, ReplyCallback reply) { reply(kAnswer); });
        Replies replies;
        pair.programEnd().send(zorv::kHostChannel, kCall, replies.callback());
        // The first task hands the message to the handler; its answer waits for a later turn.
        auto first = std::move(queue.tasks.front());
        queue.tasks.pop_front();
        first();
        QVERIFY(replies.got.empty());
        // The one waiting task is the reply itself: the handler has already answered, yet the
        // sender has seen nothing.
        QCOMPARE(queue.tasks.size(), std::size_t(1));
        queue.runAll();
        QCOMPARE(replies.got.size(), std::size_t(1));
    }

    void answerLater() {
        Queue queue;
        MessengerPair pair(queue.poster());
        ReplyCallback kept;
        // Copies the callback instead of moving it. The handler's own copy dies on return, and got
        // staying empty shows that losing one copy is not a dropped answer while another lives.
        pair.appEnd().setHandler(zorv::kHostChannel,
                                 [&](MessageBytes, ReplyCallback reply) { kept = reply; });
        Replies replies;
        pair.programEnd().send(zorv::kHostChannel, kCall, replies.callback());
        queue.runAll();
        QVERIFY(kept);
        QVERIFY(replies.got.empty());  // a held callback is not an answer yet
        kept(kAnswer);
        kept(kAnswer);
        queue.runAll();
        QCOMPARE(replies.got, std::vector<MessageBytes>{kAnswer});
        kept = nullptr;  // dropping an answered callback sends nothing more
        queue.runAll();
        QCOMPARE(replies.got.size(), std::size_t(1));
    }

    void unansweredBecomesNotImplemented_data() {
        QTest::addColumn<bool>("dropLater");
        QTest::newRow("dropped at once") << false;
        QTest::newRow("held, then dropped") << true;
    }
    void unansweredBecomesNotImplemented() {
        QFETCH(bool, dropLater);
        Queue queue;
        MessengerPair pair(queue.poster());
        ReplyCallback kept;
        // When dropLater is false the parameter dies as the handler returns, and that alone must
        // produce the empty reply.
        pair.appEnd().setHandler(zorv::kHostChannel, [&](MessageBytes, ReplyCallback reply) {
            if (dropLater)
                kept = std::move(reply);
        });
        Replies replies;
        pair.programEnd().send(zorv::kHostChannel, kCall, replies.callback());
        queue.runAll();
        if (dropLater) {
            QVERIFY(replies.got.empty());
            // Releasing the held callback posts the empty reply as a task, so a second drain is
            // needed to deliver it.
            kept = nullptr;
            queue.runAll();
        }
        QCOMPARE(replies.got, std::vector<MessageBytes>{MessageBytes{}});
        QVERIFY(zorv::codec::decodeReply(replies.got[0]).isNotImplemented());
    }

    void noHandlerIsNotImplemented() {
        Queue queue;
        MessengerPair pair(queue.poster());
        pair.appEnd().setHandler("other.channel",
                                 [](MessageBytes, ReplyCallback reply) { reply(kAnswer); });
        Replies replies;
        pair.programEnd().send(zorv::kHostChannel, kCall, replies.callback());
        queue.runAll();
        QCOMPARE(replies.got, std::vector<MessageBytes>{MessageBytes{}});

        // A removed handler is no handler.
        pair.appEnd().setHandler(zorv::kHostChannel,
                                 [](MessageBytes, ReplyCallback reply) { reply(kAnswer); });
        pair.appEnd().setHandler(zorv::kHostChannel, nullptr);
        pair.programEnd().send(zorv::kHostChannel, kCall, replies.callback());
        queue.runAll();
        // Both sends share one Replies, so the list holds the empty answer of each.
        QCOMPARE(replies.got, (std::vector<MessageBytes>{{}, {}}));
    }

    void sendWithoutReplyCallback() {
        Queue queue;
        MessengerPair pair(queue.poster());
        int calls = 0;
        pair.appEnd().setHandler(zorv::kHostChannel, [&](MessageBytes, ReplyCallback reply) {
            ++calls;
            reply(kAnswer);
        });
        pair.programEnd().send(zorv::kHostChannel, kCall, nullptr);
        // No handler and no reply callback: the not-implemented answer has nowhere to go, and the
        // drain must still finish.
        pair.programEnd().send("nobody", kCall, nullptr);
        queue.runAll();
        QCOMPARE(calls, 1);
    }

    void handlerMayReplaceItself() {
        Queue queue;
        MessengerPair pair(queue.poster());
        auto& app = pair.appEnd();
        app.setHandler(zorv::kHostChannel, [&app](MessageBytes, ReplyCallback reply) {
            // The reply below is a parameter, not a capture, so it stays usable after the closure
            // is gone.
            app.setHandler(zorv::kHostChannel, nullptr);  // destroys the stored handler
            reply(kAnswer);
        });
        Replies replies;
        pair.programEnd().send(zorv::kHostChannel, kCall, replies.callback());
        queue.runAll();
        QCOMPARE(replies.got, std::vector<MessageBytes>{kAnswer});
    }

    void nothingArrivesAfterThePairIsGone() {
        Queue queue;
        Replies replies;
        ReplyCallback kept;
        int calls = 0;
        {
            // The inner scope ends the pair while one callback is held and one message still waits
            // in the queue, which lives outside.
            MessengerPair pair(queue.poster());
            pair.appEnd().setHandler(zorv::kHostChannel, [&](MessageBytes, ReplyCallback reply) {
                ++calls;
                kept = std::move(reply);
            });
            pair.programEnd().send(zorv::kHostChannel, kCall, replies.callback());
            queue.runAll();
            pair.programEnd().send(zorv::kHostChannel, kCall, replies.callback());
        }
        queue.runAll();  // the second message, posted before the end, is dropped
        QCOMPARE(calls, 1);
        kept(kAnswer);  // a late answer to a gone pair is harmless
        kept = nullptr;
        queue.runAll();
        QVERIFY(replies.got.empty());
    }
};

QTEST_GUILESS_MAIN(MessengerTest)
#include "tst_messenger.moc"
