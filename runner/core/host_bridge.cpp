#include "runner/core/host_bridge.h"

#include <string_view>

namespace zorv::runner {

namespace {

using codec::Reply;
using codec::Value;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Argument readers: a missing map, a missing key and a value of another kind read alike.
std::string textArgument(const Value& arguments, const char* name) {
    if (!arguments.is_object()) {
        return {};
    }
    const auto it = arguments.find(name);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagArgument(const Value& arguments, const char* name) {
    if (!arguments.is_object()) {
        return false;
    }
    const auto it = arguments.find(name);
    return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

Value permissionsAnswer() {
    Value map = Value::object();
    map["input"] = true;
    map["screen"] = true;
    map["secureAttention"] = false;
    map["reason"] = HostBridge::kPermissionsReason;
    return map;
}

}  // namespace

HostBridge::HostBridge(WindowHost& window, CredentialVault& vault, SystemRestart& restart)
    : _window(window), _vault(vault), _restart(restart) {}

HostBridge::~HostBridge() {
    releaseAll();
    if (_messenger) {
        _messenger->setHandler(kHostChannel, {});
    }
}

void HostBridge::attach(BinaryMessenger& messenger) {
    if (_messenger) {
        _messenger->setHandler(kHostChannel, {});
    }
    _messenger = &messenger;
    _messenger->setHandler(kHostChannel, [this](MessageBytes message, zorv::ReplyCallback reply) {
        handleMessage(message, reply);
    });
}

void HostBridge::handleMessage(const MessageBytes& message, const zorv::ReplyCallback& reply) {
    codec::MethodCall call;
    try {
        call = codec::decodeMethodCall(message);
    } catch (const codec::CodecError&) {
        // A call that cannot be read still gets its one answer, and a clear one.
        reply(codec::encodeReply(Reply::error(kInvalidPacketCode, "Malformed method call.")));
        return;
    }
    handle(call.method, call.arguments, [reply](Reply answer) {
        MessageBytes bytes;
        try {
            bytes = codec::encodeReply(answer);
        } catch (const codec::CodecError&) {
            // For example a stored secret that is not valid UTF-8: the call still gets its one
            // answer, never a throw across the channel.
            bytes = codec::encodeReply(
                Reply::error(kInvalidReplyCode, "The program could not encode its answer."));
        }
        reply(bytes);
    });
}

void HostBridge::handle(const std::string& method, const Value& arguments, Answer answer) {
    if (answerFirstGroup(method, arguments, answer)) {
        return;
    }
    // Every other name needs a map, also a name this side does not know.
    if (!arguments.is_object()) {
        answer(Reply::error(kInvalidPacketCode, kExpectedInputObject));
        return;
    }
    answerSecondGroup(method, arguments, answer);
}

// Rows answered whatever their arguments. Rows whose service is not built yet keep their
// place, so their name is never taken for an unknown one.
bool HostBridge::answerFirstGroup(const std::string& method, const Value& arguments,
                                  Answer& answer) {
    (void)arguments;
    if (method == "sessionFocus" || method == "sessionCapabilities" ||
        startsWith(method, "sessionTyping") || startsWith(method, "sessionClipboard")) {
        answer(Reply::notImplemented());
        return true;
    }
    if (method == "shell.show") {
        _window.showWindow();
        answer(Reply::success(nullptr));
        return true;
    }
    if (method == "startup.get" || method == "startup.set") {
        answer(Reply::notImplemented());
        return true;
    }
    if (method == "selfTestForeground") {
        answer(Reply::success(_window.foregroundIsOwn()));
        return true;
    }
    if (method == "lockScreen") {
        answer(Reply::success(_window.lockScreen()));
        return true;
    }
    if (method == "elevated" || method == "startupHost.optIn" ||
        method == "startupHost.clearOptIn" || method == "startupHost.installerPresent" ||
        method == "startupHost.launch" || method == "startupHost.poll" ||
        method == "windowsDesktopAvailable" || method == "windowsForegroundElevated" ||
        method == "foregroundTarget") {
        answer(Reply::notImplemented());
        return true;
    }
    if (method == "permissions") {
        answer(Reply::success(permissionsAnswer()));
        return true;
    }
    if (method == "release") {
        releaseAll();
        answer(Reply::success(nullptr));
        return true;
    }
    if (method == "releaseInput") {
        // Only held input is let go; an approval of control stays as it was.
        if (holdsInput()) {
            const bool control = _control;
            releaseAll();
            _control = control;
        }
        answer(Reply::success(nullptr));
        return true;
    }
    return false;
}

// Rows whose arguments have passed the map check.
void HostBridge::answerSecondGroup(const std::string& method, const Value& arguments,
                                   Answer& answer) {
    if (method == "host.restart") {
        answer(_restart.restart());
        return;
    }
    if (method == "host.cancelRestart") {
        answer(_restart.cancel());
        return;
    }
    if (method == "shell.title") {
        const std::string title = textArgument(arguments, "title");
        if (!title.empty()) {
            _window.setTitle(title);
        }
        answer(Reply::success(nullptr));
        return;
    }
    if (method == "fullscreen") {
        const bool enabled = flagArgument(arguments, "enabled");
        if (enabled != _fullscreen) {
            _window.setFullscreen(enabled);
            _fullscreen = enabled;
        }
        answer(Reply::success(nullptr));
        return;
    }
    if (startsWith(method, "vault.")) {
        // A bad key is refused for every "vault." name; another name with a good key is not
        // one of ours and falls through to "not implemented".
        if (auto reply = _vault.handle(method, arguments)) {
            answer(std::move(*reply));
            return;
        }
    }
    // "primaryDisplay", "displayIdentity", "selectDisplay", "host.publicKey", "host.sign",
    // "host.deleteKey", "shell.update", "shell.notify", "authorize" and "input" are not
    // offered by this build yet, and unknown names with a map are not implemented either.
    answer(Reply::notImplemented());
}

void HostBridge::releaseAll() {
    _control = false;
    _heldKeys.clear();
    _heldButtons.clear();
}

void HostBridge::onTrayStop() {
    releaseAll();
    sendToApp("shell.stop");
}

void HostBridge::onPanic() {
    releaseAll();
    sendToApp("shell.panic");
}

void HostBridge::sendToApp(const char* method) {
    if (_messenger) {
        _messenger->send(kHostChannel, codec::encodeMethodCall(method, nullptr), {});
    }
}

}  // namespace zorv::runner
