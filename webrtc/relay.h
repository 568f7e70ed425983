// Hands events from GStreamer's threads to the Qt thread of one object. Callbacks hold the
// relay (not the object); once the object detaches, queued work for it is dropped.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <glib-object.h>

#include <QMetaObject>
#include <QObject>

namespace zorv::webrtc::detail {

template <typename F>
struct FirstArg;
template <typename C, typename R, typename A>
struct FirstArg<R (C::*)(A) const> {
    using type = A;
};

class Relay {
public:
    explicit Relay(QObject* target) : target_(target) {}

    // Runs `fn(target)` on the target's thread unless the target has detached meanwhile; `fn`
    // names the target's type as its one parameter.
    template <typename Fn>
    void post(Fn fn) {
        using Target = typename FirstArg<decltype(&Fn::operator())>::type;
        std::lock_guard lock(mutex_);
        if (target_ != nullptr) {
            QObject* t = target_;
            QMetaObject::invokeMethod(
                t, [t, fn = std::move(fn)]() { fn(static_cast<Target>(t)); }, Qt::QueuedConnection);
        }
    }

    void detach() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* target_;
};

using RelayPtr = std::shared_ptr<Relay>;

// User data for g_signal_connect_data: a heap copy of the shared pointer, freed by the closure.
inline gpointer relayData(const RelayPtr& relay) {
    return new RelayPtr(relay);
}
inline void freeRelayData(gpointer data, GClosure*) {
    delete static_cast<RelayPtr*>(data);
}
inline Relay& relayOf(gpointer data) {
    return **static_cast<RelayPtr*>(data);
}

}  // namespace zorv::webrtc::detail
