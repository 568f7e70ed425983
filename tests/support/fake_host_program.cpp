/*
 * Incoming calls are logged, decoded and matched by method name to a queued or a standing answer,
 * which goes back at once, after a timer, or when the test releases it. Scripts, responders and
 * the vault methods share one table of standing answers, where a later entry for a method replaces
 * the earlier one. The answer is picked on receipt, so it must be scripted before the call
 * arrives. In the other direction, a coroutine sends bytes to the app and sleeps until the reply
 * callback wakes it.
 */
#include "tests/support/fake_host_program.h"

#include <coroutine>
#include <optional>
#include <utility>

namespace zorv::test {

using Answer = FakeHostProgram::Answer;

Answer Answer::value(codec::Value v) {
    return {Kind::Reply, codec::Reply::success(std::move(v)), {}, 0};
}
Answer Answer::error(std::string code, std::string message) {
    return {Kind::Reply, codec::Reply::error(std::move(code), std::move(message)), {}, 0};
}
Answer Answer::notImplemented() {
    return {Kind::Reply, codec::Reply::notImplemented(), {}, 0};
}
Answer Answer::raw(MessageBytes bytes) {
    return {Kind::Bytes, {}, std::move(bytes), 0};
}
Answer Answer::never() {
    return {Kind::Never, {}, {}, 0};
}
// Works on a copy, so the original keeps its own delay. Zero or less starts no timer in receive().
Answer Answer::after(std::int64_t ms) const {
    Answer a = *this;
    a.delayMs = ms;
    return a;
}

FakeHostProgram::FakeHostProgram(BinaryMessenger& programEnd) : _end(programEnd) {
    _end.setHandler(kHostChannel, [this](MessageBytes message, ReplyCallback reply) {
        receive(std::move(message), std::move(reply));
    });
}

FakeHostProgram::~FakeHostProgram() {
    // The installed handler captures this object, so it must be gone before the members are.
    _end.setHandler(kHostChannel, {});
}

void FakeHostProgram::script(std::string method, Answer answer) {
    respond(std::move(method), [answer](const codec::Value&) { return answer; });
}

void FakeHostProgram::scriptOnce(std::string method, Answer answer) {
    _once[std::move(method)].push_back(std::move(answer));
}

void FakeHostProgram::respond(std::string method, Responder responder) {
    _standing[std::move(method)] = std::move(responder);
}

void FakeHostProgram::serveVault(std::map<std::string, std::string>& vault) {
    respond("vault.read", [&vault](const codec::Value& args) {
        // A key that is not stored is answered as a success holding null, not as an error.
        auto it = vault.find(args.value("key", ""));
        return Answer::value(it == vault.end() ? codec::Value(nullptr) : codec::Value(it->second));
    });
    respond("vault.write", [&vault](const codec::Value& args) {
        vault[args.value("key", "")] = args.value("value", "");
        return Answer::value(nullptr);
    });
    respond("vault.delete", [&vault](const codec::Value& args) {
        vault.erase(args.value("key", ""));
        return Answer::value(nullptr);
    });
}

std::vector<FakeHostProgram::Call> FakeHostProgram::callsOf(std::string_view method) const {
    std::vector<Call> out;
    for (const auto& call : _calls) {
        if (call.decoded && call.method == method)
            out.push_back(call);
    }
    return out;
}

void FakeHostProgram::answerUnanswered(const codec::Reply& reply) {
    // Emptied first, because a callback may lead to another call that is held: it joins the new
    // list, not the one being walked, and stays unanswered.
    auto held = std::exchange(_held, {});
    for (auto& callback : held)
        callback(codec::encodeReply(reply));
}

void FakeHostProgram::receive(MessageBytes message, ReplyCallback reply) {
    Call call;
    call.bytes = message;
    try {
        auto decoded = codec::decodeMethodCall(message);
        call.method = std::move(decoded.method);
        call.arguments = std::move(decoded.arguments);
    } catch (const codec::CodecError&) {
        call.decoded = false;
    }
    // Logged before an answer is chosen, so responders and code woken by the reply already find
    // the call, undecodable ones included.
    _calls.push_back(call);
    if (!call.decoded) {
        reply(codec::encodeReply(codec::Reply::error("INVALID_PACKET", "Malformed method call.")));
        return;
    }

    Answer answer = Answer::notImplemented();
    // With X and Y queued and Z standing, four calls get X, Y, Z, Z. A used-up queue stays in the
    // map, hence the check for empty.
    if (auto it = _once.find(call.method); it != _once.end() && !it->second.empty()) {
        answer = std::move(it->second.front());
        it->second.pop_front();
    } else if (auto st = _standing.find(call.method); st != _standing.end() && st->second) {
        // The responder runs now even if its answer is delayed: the delay postpones the sending,
        // not the lookup.
        answer = st->second(call.arguments);
    }
    if (answer.delayMs > 0) {
        const int id = _nextTimer++;
        _timers[id] = Clock::current().startTimer(
            answer.delayMs, [this, id, answer, reply = std::move(reply)]() mutable {
                auto self = _timers.extract(id);  // the timer ends with this callback
                answer.delayMs = 0;
                deliver(answer, std::move(reply));
            });
        return;
    }
    deliver(answer, std::move(reply));
}

void FakeHostProgram::deliver(const Answer& answer, ReplyCallback reply) {
    switch (answer.kind) {
        case Answer::Kind::Reply:
            reply(codec::encodeReply(answer.reply));
            return;
        case Answer::Kind::Bytes:
            reply(answer.bytes);
            return;
        case Answer::Kind::Never:
            _held.push_back(std::move(reply));
            return;
    }
}

namespace {

struct Pending {
    std::optional<MessageBytes> reply;
    std::coroutine_handle<> waiter;
};

// Built by a constructor, never as an aggregate: g++ 12 destroys an aggregate temporary that is
// co_awaited twice.
struct PendingAwaiter {
    explicit PendingAwaiter(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
    PendingAwaiter(PendingAwaiter&&) = default;
    std::shared_ptr<Pending> pending;
    // If the reply already came during send(), the coroutine must not suspend, as no later
    // callback would wake it.
    bool await_ready() const noexcept { return pending->reply.has_value(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { pending->waiter = h; }
    void await_resume() const noexcept {}
    // Withdraws the handle if the coroutine is destroyed while waiting, so a late reply does not
    // resume a dead frame.
    ~PendingAwaiter() {
        if (pending)
            pending->waiter = {};
    }
};

}  // namespace

QCoro::Task<MessageBytes> FakeHostProgram::sendToApp(MessageBytes message) {
    auto pending = std::make_shared<Pending>();
    _end.send(kHostChannel, std::move(message), [pending](MessageBytes bytes) {
        if (pending->reply)
            return;
        pending->reply = std::move(bytes);
        // Cleared before resuming, because the coroutine may finish and free its frame; the
        // callback's own share keeps the state alive.
        if (auto h = std::exchange(pending->waiter, {}))
            h.resume();
    });
    co_await PendingAwaiter(pending);
    co_return std::move(*pending->reply);
}

QCoro::Task<codec::Reply> FakeHostProgram::callApp(std::string method, codec::Value arguments) {
    MessageBytes bytes = co_await sendToApp(codec::encodeMethodCall(method, arguments));
    co_return codec::decodeReply(bytes);
}

}  // namespace zorv::test
