// The binary messenger that carries the host channel between the program and the app.
// Both ends live on one thread (the Qt main thread); a message is always delivered later, from
// the event loop, never inside the sender's call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zorv {

inline constexpr char kHostChannel[] = "com.brenik.zorv/host";

using MessageBytes = std::vector<std::uint8_t>;
using ReplyCallback = std::function<void(MessageBytes reply)>;

// Answers one incoming message. `reply` must be called exactly once; a handler that drops it
// unanswered gets a not-implemented reply sent on its behalf.
using MessageHandler = std::function<void(MessageBytes message, ReplyCallback reply)>;

class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;
    // Sends to the other end's handler of `channel`; `onReply` receives the reply envelope (an
    // empty one when nobody handles the channel). `onReply` may be empty.
    virtual void send(const std::string& channel, MessageBytes message, ReplyCallback onReply) = 0;
    // Installs (or with an empty handler removes) this end's handler of `channel`.
    virtual void setHandler(const std::string& channel, MessageHandler handler) = 0;
};

// Two connected in-process ends. `post` runs a task later on the owning thread's event loop.
class MessengerPair {
public:
    using Post = std::function<void(std::function<void()>)>;
    explicit MessengerPair(Post post);
    ~MessengerPair();
    MessengerPair(const MessengerPair&) = delete;
    MessengerPair& operator=(const MessengerPair&) = delete;

    BinaryMessenger& programEnd();
    BinaryMessenger& appEnd();

private:
    struct Shared;
    class End;
    std::shared_ptr<Shared> _shared;
    std::unique_ptr<End> _program;
    std::unique_ptr<End> _app;
};

}  // namespace zorv
