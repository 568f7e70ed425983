#include "app/host_channel.h"

#include <coroutine>
#include <utility>

#include "common/messenger.h"

namespace zorv {

namespace {

using codec::Reply;

// One outgoing call waiting for its reply envelope.
struct PendingCall {
    std::optional<MessageBytes> reply;
    std::coroutine_handle<> waiter;
    void settle(MessageBytes bytes) {
        if (reply)
            return;  // a messenger that answers twice: the first answer stands
        reply = std::move(bytes);
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

// Held by the reply callback and all its copies. When the messenger lets the last copy go
// unanswered (its end shut down, a queued delivery dropped), the call is settled with an error
// rather than left suspended for ever: a frame nobody resumes is never freed, and neither are
// the frames awaiting it.
class ReplyWatch {
public:
    explicit ReplyWatch(std::shared_ptr<PendingCall> call) : _call(std::move(call)) {}
    ReplyWatch(const ReplyWatch&) = delete;
    ReplyWatch& operator=(const ReplyWatch&) = delete;
    ~ReplyWatch() {
        if (!_call->reply)
            _call->settle(codec::encodeReply(
                Reply::error("NO_REPLY", "The channel closed before the program answered.")));
    }
    void answer(MessageBytes bytes) { _call->settle(std::move(bytes)); }

private:
    std::shared_ptr<PendingCall> _call;
};

class PendingAwaiter {
public:
    explicit PendingAwaiter(std::shared_ptr<PendingCall> call) : _call(std::move(call)) {}
    PendingAwaiter(PendingAwaiter&&) = default;
    PendingAwaiter& operator=(PendingAwaiter&&) = delete;
    ~PendingAwaiter() {
        if (_call)
            _call->waiter = {};
    }
    bool await_ready() const noexcept { return _call->reply.has_value(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { _call->waiter = h; }
    void await_resume() const noexcept {}

private:
    std::shared_ptr<PendingCall> _call;
};

MessageBytes encodeOrInternal(const Reply& reply) {
    try {
        return codec::encodeReply(reply);
    } catch (const codec::CodecError& e) {
        try {
            return codec::encodeReply(Reply::error("INTERNAL", e.what()));
        } catch (const codec::CodecError&) {
            return codec::encodeReply(Reply::error("INTERNAL", "The reply could not be encoded."));
        }
    }
}

// Answers one call from the program. `handler` is a copy held by this frame, so a coroutine
// lambda's captures live until its task ends even if the handler is replaced meanwhile.
QCoro::Task<void> answerCall(HostChannel::MethodHandler handler, codec::Value arguments,
                             ReplyCallback reply) {
    Reply result;
    try {
        result = co_await handler(std::move(arguments));
    } catch (const HostChannelError& e) {
        result = Reply::error(e.code(), e.message());
    } catch (const std::exception& e) {
        result = Reply::error("INTERNAL", e.what());
    } catch (...) {
        result = Reply::error("INTERNAL", "An exception of unknown type.");
    }
    reply(encodeOrInternal(result));
}

}  // namespace

HostChannelError::HostChannelError(std::string code, std::string message, codec::Value details)
    : std::runtime_error(code + ": " + message),
      _code(std::move(code)),
      _message(std::move(message)),
      _details(std::move(details)) {}

HostChannel::HostChannel(BinaryMessenger& messenger)
    : _messenger(messenger), _handlers(std::make_shared<Handlers>()) {
    std::weak_ptr<Handlers> weak = _handlers;
    _messenger.setHandler(kHostChannel, [weak](MessageBytes message, ReplyCallback reply) {
        codec::MethodCall call;
        try {
            call = codec::decodeMethodCall(message);
        } catch (const codec::CodecError& e) {
            reply(codec::encodeReply(Reply::error("INVALID_PACKET", "Malformed method call.")));
            return;
        }
        auto handlers = weak.lock();
        const auto it = handlers ? handlers->find(call.method) : Handlers::iterator{};
        if (!handlers || it == handlers->end() || !it->second) {
            reply(codec::encodeReply(Reply::notImplemented()));
            return;
        }
        answerCall(it->second, std::move(call.arguments), std::move(reply));
    });
}

HostChannel::~HostChannel() {
    _messenger.setHandler(kHostChannel, {});
}

QCoro::Task<codec::Reply> HostChannel::call(std::string method, Value arguments) {
    MessageBytes message;
    try {
        message = codec::encodeMethodCall(method, arguments);
    } catch (const codec::CodecError& e) {
        co_return Reply::error("INVALID_ARGUMENTS", e.what());
    }
    auto pending = std::make_shared<PendingCall>();
    // The watch lives only in the callback: a copy in this frame would keep it from ever
    // noticing the callback was dropped.
    _messenger.send(kHostChannel, std::move(message),
                    [watch = std::make_shared<ReplyWatch>(pending)](MessageBytes bytes) {
                        watch->answer(std::move(bytes));
                    });
    // From here on `this` may be gone; only the frame's own values are used.
    co_await PendingAwaiter(pending);
    try {
        co_return codec::decodeReply(*pending->reply);
    } catch (const codec::CodecError& e) {
        co_return Reply::error("INVALID_REPLY",
                               "The reply to \"" + method + "\" could not be read: " + e.what());
    }
}

QCoro::Task<std::optional<codec::Value>> HostChannel::invoke(std::string method, Value arguments) {
    Reply reply = co_await call(std::move(method), std::move(arguments));
    if (reply.isError())
        throw HostChannelError(reply.code, reply.message, reply.details);
    if (reply.isNotImplemented())
        co_return std::nullopt;
    co_return std::move(reply.value);
}

void HostChannel::setMethodHandler(std::string method, MethodHandler handler) {
    if (handler)
        (*_handlers)[std::move(method)] = std::move(handler);
    else
        _handlers->erase(method);
}

}  // namespace zorv
