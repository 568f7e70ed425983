/*
 * Plays the native program inside the probe's own process, for the app code that talks to it
 * through a HostChannel. A call from the app crosses the MessengerPair to receive, which answers
 * and prints shell rows itself and gives the rest to the forward function or, without one, to a
 * fixed set of answers. Calls from the program side go the other way, through send. The channel is
 * registered with NativeHost and the shared HostShell while the object lives, and the destructor
 * takes it out again.
 */
#include "tools/session_probe/probe_shell.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "app/host_shell.h"
#include "app/native.h"
#include "common/codec.h"

namespace zorv::probe {

namespace {

using codec::Reply;
using Value = codec::Value;

// The rows a program that allows input answers.
Reply allowing(const std::string& method) {
    if (method == "permissions") {
        Value p = Value::object();
        p["input"] = true;
        p["screen"] = true;
        p["reason"] = "";
        return Reply::success(p);
    }
    if (method == "selectDisplay" || method == "input")
        return Reply::success(true);
    if (method == "authorize" || method == "release" || method == "releaseInput")
        return Reply::success(nullptr);
    // A row not named above gets "not implemented" rather than silence, so the caller's reply
    // still arrives.
    return Reply::notImplemented();
}

}  // namespace

ProbeShell::ProbeShell(bool arabic, bool hotkey, Forward forward, Emit print)
    : _hotkey(hotkey), _forward(std::move(forward)), _emit(std::move(print)),
      _pair([](std::function<void()> task) {
          // Tasks are queued to the application's thread, so a message or reply is delivered on a
          // later turn of the event loop and needs that loop to be running.
          QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
      }),
      _channel(_pair.appEnd()) {
    // The handler is in place before the channel is registered below, so calls made during
    // setLanguage already have someone to answer them.
    _pair.programEnd().setHandler(kHostChannel, [this](MessageBytes message, ReplyCallback reply) {
        receive(std::move(message), std::move(reply));
    });
    NativeHost::setChannel(&_channel);
    HostShell& shell = HostShell::instance();
    shell.setChannel(&_channel);
    // The language comes first, before any session is followed.
    shell.setLanguage(arabic);
}

ProbeShell::~ProbeShell() {
    // HostShell outlives this object, so it lets go of its session and channel before the members
    // are destroyed.
    HostShell::instance().attach(nullptr);
    HostShell::instance().setChannel(nullptr);
    NativeHost::setChannel(nullptr);
}

void ProbeShell::receive(MessageBytes message, ReplyCallback reply) {
    codec::MethodCall call;
    try {
        call = codec::decodeMethodCall(message);
    } catch (const std::exception&) {
        // An undecodable message still gets a reply, and nothing is printed for it.
        reply(codec::encodeReply(Reply::notImplemented()));
        return;
    }
    if (call.method.rfind("shell.", 0) == 0) {
        Reply answer = Reply::success(nullptr);
        if (call.method == "shell.update") {
            Value value = Value::object();
            value["hotkey"] = _hotkey;
            value["tray"] = true;
            answer = Reply::success(value);
        }
        _emit(nlohmann::ordered_json{{"event", "native"},
                                     {"method", call.method},
                                     {"args", call.arguments},
                                     {"reply", answer.value}});
        reply(codec::encodeReply(answer));
        return;
    }
    if (_forward) {
        // The decoded call only chose the route; the forward function gets the message bytes as
        // they came, with the duty to reply.
        _forward(std::move(message), std::move(reply));
        return;
    }
    reply(codec::encodeReply(allowing(call.method)));
}

void ProbeShell::send(const std::string& method) {
    const std::string name = method;
    _pair.programEnd().send(kHostChannel, codec::encodeMethodCall(name, nullptr),
                            [this, name](MessageBytes bytes) {
                                Reply reply = codec::decodeReply(bytes);
                                _emit(nlohmann::ordered_json{{"event", "shell-call"},
                                                             {"method", name},
                                                             {"ok", reply.isSuccess()}});
                            });
}

}  // namespace zorv::probe
