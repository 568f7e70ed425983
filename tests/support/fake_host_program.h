// The program's end of the host channel, scripted, for app-side tests. It answers the app's
// calls at the byte level through a real messenger (MessengerPair::programEnd()), logs every
// call with its decoded arguments, and calls the app's method handlers.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/clock.h"
#include "common/codec.h"
#include "common/messenger.h"

namespace zorv::test {

class FakeHostProgram {
public:
    // How one call is answered.
    struct Answer {
        enum class Kind { Reply, Bytes, Never };
        Kind kind = Kind::Reply;
        codec::Reply reply;
        MessageBytes bytes;  // sent as they are (Kind::Bytes): undecodable replies and the like
        std::int64_t delayMs = 0;

        static Answer value(codec::Value v);
        static Answer error(std::string code, std::string message);
        static Answer notImplemented();
        static Answer raw(MessageBytes bytes);
        // Held unanswered until answerUnanswered() or the fake's end.
        static Answer never();
        // The same answer, sent `ms` later on Clock::current() (virtual under a ManualClock).
        Answer after(std::int64_t ms) const;
    };
    using Responder = std::function<Answer(const codec::Value& arguments)>;

    struct Call {
        std::string method;
        codec::Value arguments;
        bool decoded = true;  // false: the bytes were no method call; method and arguments empty
        MessageBytes bytes;
    };

    explicit FakeHostProgram(BinaryMessenger& programEnd);
    // Calls still held get the messenger's not-implemented answer.
    ~FakeHostProgram();
    FakeHostProgram(const FakeHostProgram&) = delete;
    FakeHostProgram& operator=(const FakeHostProgram&) = delete;

    // Every later call of `method` gets `answer` (replaces an earlier script or responder).
    void script(std::string method, Answer answer);
    // The next call of `method` only; such one-shot answers queue up and come before the
    // standing one.
    void scriptOnce(std::string method, Answer answer);
    // Every later call of `method` is answered by `responder`.
    void respond(std::string method, Responder responder);
    // "vault.read", "vault.write" and "vault.delete" answered from `vault`, which must outlive
    // the program.
    void serveVault(std::map<std::string, std::string>& vault);
    // Methods without any script are answered not implemented.

    const std::vector<Call>& calls() const { return _calls; }
    std::vector<Call> callsOf(std::string_view method) const;
    void clearCalls() { _calls.clear(); }

    int unanswered() const { return static_cast<int>(_held.size()); }
    // Answers every held call with `reply`, oldest first.
    void answerUnanswered(const codec::Reply& reply);

    // Calls the app's handler of `method` and gives its decoded reply.
    QCoro::Task<codec::Reply> callApp(std::string method, codec::Value arguments);
    // Sends any bytes to the app's end and gives the reply envelope as it came.
    QCoro::Task<MessageBytes> sendToApp(MessageBytes message);

private:
    void receive(MessageBytes message, ReplyCallback reply);
    void deliver(const Answer& answer, ReplyCallback reply);

    BinaryMessenger& _end;
    std::map<std::string, std::deque<Answer>, std::less<>> _once;
    std::map<std::string, Responder, std::less<>> _standing;
    std::vector<Call> _calls;
    std::vector<ReplyCallback> _held;
    std::map<int, std::unique_ptr<ClockTimer>> _timers;
    int _nextTimer = 0;
};

}  // namespace zorv::test
