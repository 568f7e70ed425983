/*
 * Joins two in-process ends through shared handler tables and a posted task queue. A `send` posts
 * a task that looks up the peer's handler, and the reply is posted once more before it reaches the
 * sender's callback. Tasks hold the shared state weakly and check `alive`, so those still queued
 * when the pair goes do nothing. Nothing is locked, so ends and tasks must stay on one thread.
 */
#include "common/messenger.h"

namespace zorv {

struct MessengerPair::Shared {
    Post post;
    // Needed beside the weak pointers: a running task holds the state locked, so it can outlast a
    // pair destroyed from inside a handler.
    bool alive = true;
    // Index 0 holds the program end's handlers, 1 the app end's.
    std::map<std::string, MessageHandler> handlers[2];
};

namespace {

// Guarantees the "answered exactly once" rule: a second answer is dropped, and a handler that
// loses its callback without answering makes it answer "not implemented" (an empty envelope).
class OnceReply {
public:
    explicit OnceReply(ReplyCallback target) : _target(std::move(target)) {}
    ~OnceReply() {
        if (_target) _target({});
    }
    void answer(MessageBytes bytes) {
        if (!_target) return;
        // Emptied before the call, so an answer given from inside the target finds nothing left to
        // call.
        auto target = std::move(_target);
        _target = nullptr;
        target(std::move(bytes));
    }

private:
    ReplyCallback _target;
};

}  // namespace

class MessengerPair::End : public BinaryMessenger {
public:
    End(std::shared_ptr<Shared> shared, int side) : _shared(std::move(shared)), _side(side) {}

    void send(const std::string& channel, MessageBytes message, ReplyCallback onReply) override {
        std::weak_ptr<Shared> weak = _shared;
        const int peer = 1 - _side;
        _shared->post([weak, peer, channel, message = std::move(message),
                       onReply = std::move(onReply)]() mutable {
            auto shared = weak.lock();
            if (!shared || !shared->alive) return;
            // The reply travels back through the event loop as well.
            ReplyCallback deliver = [weak, onReply = std::move(onReply)](MessageBytes reply) {
                auto s = weak.lock();
                if (!s || !s->alive || !onReply) return;
                s->post([weak, onReply, reply = std::move(reply)]() mutable {
                    auto s2 = weak.lock();
                    if (s2 && s2->alive) onReply(std::move(reply));
                });
            };
            // Looked up at delivery, so a handler installed after `send` but before this task runs
            // still gets the message.
            auto it = shared->handlers[peer].find(channel);
            if (it == shared->handlers[peer].end() || !it->second) {
                deliver({});
                return;
            }
            // Copies of the reply callback share this object; its destructor answers when the last
            // copy is dropped.
            auto once = std::make_shared<OnceReply>(std::move(deliver));
            MessageHandler handler = it->second;  // a copy: the handler may replace itself
            handler(std::move(message), [once](MessageBytes reply) { once->answer(std::move(reply)); });
        });
    }

    void setHandler(const std::string& channel, MessageHandler handler) override {
        if (handler)
            _shared->handlers[_side][channel] = std::move(handler);
        else
            _shared->handlers[_side].erase(channel);
    }

private:
    std::shared_ptr<Shared> _shared;
    int _side;
};

MessengerPair::MessengerPair(Post post) : _shared(std::make_shared<Shared>()) {
    _shared->post = std::move(post);
    _program = std::make_unique<End>(_shared, 0);
    _app = std::make_unique<End>(_shared, 1);
}

MessengerPair::~MessengerPair() {
    // Cleared first: destroying a handler may drop a reply callback it kept, and the answer this
    // sets off must not be posted.
    _shared->alive = false;
    _shared->handlers[0].clear();
    _shared->handlers[1].clear();
}

BinaryMessenger& MessengerPair::programEnd() { return *_program; }
BinaryMessenger& MessengerPair::appEnd() { return *_app; }

}  // namespace zorv
