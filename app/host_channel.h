// The app's end of the host channel "com.brenik.zorv/host": calls to the program's methods and
// answers to the program's calls, as standard-codec method calls and replies over the binary
// messenger the program handed over at load.
#pragma once

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/codec.h"

namespace zorv {

class BinaryMessenger;

// A call that failed with an error reply: the upper-case code and the message.
class HostChannelError : public std::runtime_error {
public:
    HostChannelError(std::string code, std::string message, codec::Value details = nullptr);
    const std::string& code() const { return _code; }
    const std::string& message() const { return _message; }
    const codec::Value& details() const { return _details; }

private:
    std::string _code;
    std::string _message;
    codec::Value _details;
};

class HostChannel {
public:
    using Value = codec::Value;
    using Reply = codec::Reply;
    // Answers one call from the program. Throwing HostChannelError answers with its code and
    // message; any other exception answers "INTERNAL" with the exception's text.
    using MethodHandler = std::function<QCoro::Task<Reply>(Value arguments)>;

    // `messenger` must outlive the channel.
    explicit HostChannel(BinaryMessenger& messenger);
    ~HostChannel();
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    // Calls the program's `method`. Never throws: an error reply, a not-implemented reply, a
    // reply that cannot be decoded (error "INVALID_REPLY") and arguments that cannot be encoded
    // (error "INVALID_ARGUMENTS", nothing is sent) all come back as the Reply. Methods whose
    // absence is an expected answer take a map, an empty one when there is nothing to say:
    // the window side answers other arguments of a method it does not know with an error.
    // Safe to destroy the channel while calls are pending; they still get their replies. A call
    // whose reply the messenger drops unanswered (its end shut down) comes back as error
    // "NO_REPLY", so no call stays suspended for ever.
    QCoro::Task<Reply> call(std::string method, Value arguments);

    // The value of a successful call, or nothing when the program does not implement the
    // method; an error reply throws HostChannelError.
    QCoro::Task<std::optional<Value>> invoke(std::string method, Value arguments);

    // Installs (or with an empty handler removes) the answer to the program's `method`.
    // Methods without a handler are answered not implemented. Every call gets exactly one
    // reply, also when its handler throws.
    void setMethodHandler(std::string method, MethodHandler handler);

private:
    using Handlers = std::map<std::string, MethodHandler, std::less<>>;
    BinaryMessenger& _messenger;
    std::shared_ptr<Handlers> _handlers;
};

}  // namespace zorv
