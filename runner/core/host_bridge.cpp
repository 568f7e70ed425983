/*
 * Answers the app's host channel in the program itself, driving the window, the tray, the vault,
 * displays and injected input. A call is decoded, tried against the rows that take any arguments,
 * checked for a map, then tried against the rest. Input depends on shared state: selectDisplay
 * records an approved display, authorize sets _control, and injectInput() compares the display
 * with that approval before it injects. releaseAll() is the common way back: it stops desktop
 * jobs, clears _control and lets go of held input, with a timer when that cannot be done at once.
 */
#include "runner/core/host_bridge.h"

#include <string_view>
#include <utility>

#include "common/hash.h"
#include "common/injected_input.h"
#include "runner/core/call_arguments.h"
#include "common/utf16.h"

namespace zorv::runner {

namespace {

using codec::Reply;
using codec::Value;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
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

// _self exists for the release timer, which holds a weak pointer to it. Dropping _self in the
// destructor turns a timer that fires later into a no-op.
HostBridge::HostBridge(WindowHost& window, CredentialVault& vault, SystemRestart& restart)
    : _window(window),
      _vault(vault),
      _restart(restart),
      _self(std::make_shared<HostBridge*>(this)) {}

// Held input is released first, while jobs, desktop and messenger can still be used. Then go the
// things that call back into this object: the injection forward, the jobs with their hooks, the
// timer guard and the channel handler.
HostBridge::~HostBridge() {
    releaseAll();
    if (_forwarding)
        injected::setForward({});
    _jobs.reset();
    _self.reset();
    _releaseRetry = 0;
    if (_messenger) {
        _messenger->setHandler(kHostChannel, {});
    }
}

void HostBridge::setInputSink(InputSink* sink) {
    _injector = sink ? std::make_unique<InputInjector>(*sink) : nullptr;
    // Whichever platform's synthesis injects, the app hears of each press before it lands.
    if (sink) {
        injected::setForward([this](injected::Kind kind, int x, int y, unsigned code) {
            // The names are indexed by the number of the kind, so the table must keep the order of
            // injected::Kind.
            static constexpr const char* kNames[] = {"pointerDown", "pointerUp", "keyDown", "keyUp"};
            noteInjected(kNames[int(kind)], x, y, code);
        });
        _forwarding = true;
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
    // The reply is captured by copy because the desktop jobs take the answer over by move, so it
    // can outlive this call.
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

// The order of the two groups decides the error: a first-group name is answered even when the
// arguments are null, while an unknown name gets the invalid-packet error without a map and not
// implemented with one.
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
    if (DesktopJobs::handles(method)) {
        if (_jobs) {
            _jobs->handle(method, arguments, std::move(answer));
        } else {
            answer(Reply::notImplemented());
        }
        return true;
    }
    if (method == "shell.show") {
        if (_services.tray) {
            _services.tray->showWindow();
        } else {
            _window.showWindow();
        }
        answer(Reply::success(nullptr));
        return true;
    }
    if (method == "startup.get" || method == "startup.set") {
        answerService(_services.startup, method, arguments, answer);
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
    if (method == "elevated") {
        if (!_desktop || !answerDesktopRow(method, answer)) {
            answer(Reply::notImplemented());
        }
        return true;
    }
    if (method == "startupHost.optIn" || method == "startupHost.clearOptIn") {
        answerService(_services.startup, method, arguments, answer);
        return true;
    }
    if (method == "startupHost.installerPresent" || method == "startupHost.launch" ||
        method == "startupHost.poll") {
        answerService(_services.setup, method, arguments, answer);
        return true;
    }
    if (method == "windowsDesktopAvailable" || method == "windowsForegroundElevated" ||
        method == "foregroundTarget") {
        if (!_desktop || !answerDesktopRow(method, answer)) {
            answer(Reply::notImplemented());
        }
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
            // releaseAll() clears _control as well, so it is saved and put back around the call.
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
    if (method == "host.publicKey" || method == "host.sign" || method == "host.deleteKey") {
        const auto reply = _services.deviceKey ? _services.deviceKey->handle(method, arguments)
                                               : std::nullopt;
        answer(reply ? *reply : Reply::notImplemented());
        return;
    }
    if (method == "host.restart") {
        answer(_restart.restart());
        return;
    }
    if (method == "host.cancelRestart") {
        answer(_restart.cancel());
        return;
    }
    if (method == "shell.update" || method == "shell.notify") {
        if (!_services.tray) {
            answer(Reply::notImplemented());
        } else if (method == "shell.update") {
            answer(Reply::success(_services.tray->update(TrayOptions::from(arguments))));
        } else {
            _services.tray->notify(textArgument(arguments, "title"),
                                   textArgument(arguments, "body"));
            answer(Reply::success(nullptr));
        }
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
    if (_desktop && answerDisplayRow(method, arguments, answer)) {
        return;
    }
    if (_desktop && _injector && answerInputRow(method, arguments, answer)) {
        return;
    }
    // Without a session desktop "primaryDisplay", "displayIdentity" and "selectDisplay" are
    // not implemented, and so are "authorize" and "input" without an input sink. Unknown names
    // with a map are not implemented either.
    answer(Reply::notImplemented());
}

// Serves the rows of services that may be absent: a null service and one that returns none for the
// name both become not implemented.
template <typename Service>
void HostBridge::answerService(Service* service, const std::string& method,
                               const Value& arguments, Answer& answer) {
    const auto reply = service ? service->handle(method, arguments, elevated()) : std::nullopt;
    answer(reply ? *reply : Reply::notImplemented());
}

// Rows of the session desktop that take no arguments. False for a row the desktop does not
// serve (focus, typing, paste, selection, menu copy, shortcuts, startup host).
bool HostBridge::answerDesktopRow(const std::string& method, Answer& answer) {
    if (method == "elevated") {
        answer(Reply::success(_desktop->elevated()));
        return true;
    }
    if (method == "windowsDesktopAvailable") {
        const bool available = _desktop->desktopAvailable();
        // Asking has a side effect: when the desktop is not available, a running clipboard job,
        // typing and an armed menu copy are stopped, as they have no desktop to work on.
        if (!available && _jobs) {
            _jobs->cancelJob();
            _jobs->endTyping();
            _jobs->disarmMenuCopy();
        }
        answer(Reply::success(available));
        return true;
    }
    if (method == "windowsForegroundElevated") {
        const auto elevated =
            _desktop->desktopAvailable() ? _desktop->foregroundElevated() : std::nullopt;
        answer(Reply::success(elevated ? Value(*elevated) : Value(nullptr)));
        return true;
    }
    if (method == "foregroundTarget") {
        std::optional<Rect> approved;
        if (!_approvedSourceId.empty()) {
            approved = _approvedRect;
        }
        const SessionDesktop::Foreground foreground = _desktop->foreground(approved);
        Value map = Value::object();
        // Without an approved display the answer is false whatever the desktop reports; the window
        // id is given in both cases.
        map["onApprovedDisplay"] = approved.has_value() && foreground.onApprovedDisplay;
        map["windowId"] = foreground.windowId;
        answer(Reply::success(map));
        return true;
    }
    return false;
}

// Display rows, after the map check: the source id is the display's decimal index.
bool HostBridge::answerDisplayRow(const std::string& method, const Value& arguments,
                                  Answer& answer) {
    if (method == "primaryDisplay") {
        const auto displays = _desktop->displays();
        for (std::size_t i = 0; i < displays.size() && i <= 255; ++i) {
            if (displays[i].primary && displays[i].attached) {
                answer(Reply::success(std::to_string(i)));
                return true;
            }
        }
        answer(Reply::success(nullptr));
        return true;
    }
    if (method == "displayIdentity") {
        const auto display = displayOf(arguments.value("sourceId", Value()));
        if (!display) {
            answer(Reply::success(nullptr));
            return true;
        }
        const Rect& r = display->rect;
        // Joins a hash of the device name and the four edges, so a moved or resized display gets
        // another identity. A 1920 by 1080 display at the origin ends in ":0:0:1920:1080".
        answer(Reply::success(std::to_string(fnv1a64(utf16::fromUtf8(display->deviceName))) + ":" +
                              std::to_string(r.left) + ":" + std::to_string(r.top) + ":" +
                              std::to_string(r.right) + ":" + std::to_string(r.bottom)));
        return true;
    }
    if (method == "selectDisplay") {
        // While control is on, the approved display cannot be switched; the app has to release
        // control first.
        if (_control) {
            answer(Reply::success(false));
            return true;
        }
        const Value sourceId = arguments.value("sourceId", Value());
        const auto display = displayOf(sourceId);
        if (display) {
            _approvedSourceId = sourceId.get<std::string>();
            _approvedIdentity = display->deviceName;
            _approvedRect = display->rect;
        } else {
            // A failed choice also withdraws the earlier approval, so later input is refused until
            // a display is chosen again.
            _approvedSourceId.clear();
            _approvedIdentity.clear();
            _approvedRect = {};
        }
        answer(Reply::success(display.has_value()));
        return true;
    }
    return false;
}

// Gives the attached display at this index right now, or none. "12" is read as 1, then 1 * 10 + 2
// = 12; "07", "+1" and an index past the list give none. At most three digits are read, so the
// number cannot overflow.
std::optional<SessionDesktop::Display> HostBridge::displayOf(const Value& sourceId) {
    if (!sourceId.is_string()) {
        return std::nullopt;
    }
    const std::string& text = sourceId.get_ref<const std::string&>();
    // Plain decimal only: no sign, no spaces, no leading zeros but "0" itself.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::size_t index = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    auto displays = _desktop->displays();
    if (index >= displays.size() || !displays[index].attached) {
        return std::nullopt;
    }
    return std::move(displays[index]);
}

void HostBridge::cancelJob() {
    if (_jobs)
        _jobs->cancelJob();
}

// "authorize" and "input", after the map check.
bool HostBridge::answerInputRow(const std::string& method, const Value& arguments,
                                Answer& answer) {
    if (method == "authorize") {
        // Runs before the request is looked at, so control is off afterwards unless enabled is
        // true and the display check below passes.
        releaseAll();
        const auto enabled = arguments.find("enabled");
        if (enabled != arguments.end() && enabled->is_boolean() && enabled->get<bool>()) {
            if (!displayUnchanged()) {
                answer(Reply::error(kDisplayChangedCode, kDisplayChanged));
                return true;
            }
            _control = true;
        }
        answer(Reply::success(nullptr));
        return true;
    }
    if (method != "input") {
        return false;
    }
    // A pointer move with no button held leaves a clipboard job running; a drag or any other
    // action ends it. This happens before the control check, so input that is refused below has
    // already stopped the job.
    const bool quietMove = textArgument(arguments, "action") == "pointer" &&
                           textArgument(arguments, "phase") == "move" &&
                           _injector->heldButtons().empty();
    const bool menuMarked = flagArgument(arguments, "menuClipboard");
    if (!quietMove) {
        cancelJob();  // other input ends a running clipboard job
        // Input marked as part of the menu copy must not disarm it, or the click on the menu item
        // would end the very sequence it belongs to.
        if (_jobs && !menuMarked)
            _jobs->disarmMenuCopy();
    }
    if (!_control) {
        answer(Reply::error(kControlDisabledCode, kControlDisabled));
        return true;
    }
    if (!_desktop->desktopAvailable()) {
        answer(Reply::error(kDeviceLockedCode, kDeviceLocked));
        return true;
    }
    // An optional guard asked for by the packet: it refuses input when no display is approved or
    // when the foreground window is not on that display.
    if (flagArgument(arguments, "guardForeground")) {
        std::optional<Rect> approved;
        if (!_approvedSourceId.empty()) {
            approved = _approvedRect;
        }
        if (!approved || !_desktop->foreground(approved).onApprovedDisplay) {
            answer(Reply::error(kUnseenWindowCode, kUnseenWindow));
            return true;
        }
    }
    if (menuMarked && _jobs && textArgument(arguments, "action") == "pointer" &&
        textArgument(arguments, "phase") != "move")
        trackMenuClick(arguments);
    // On failure the most specific cause is picked: a changed display first, then an elevated
    // foreground window, and a plain rejection when neither applies or elevation is unknown.
    bool changed = false;
    if (injectInput(arguments, {}, &changed)) {
        answer(Reply::success(nullptr));
    } else if (changed) {
        answer(Reply::error(kDisplayChangedCode, kDisplayChanged));
    } else if (_desktop->foregroundElevated().value_or(false)) {
        answer(Reply::error(kForegroundElevatedCode, kForegroundElevated));
    } else {
        answer(Reply::error(kInputRejectedCode, kInputRejected));
    }
    return true;
}

// The jobs were built on the old desktop, so they go before the pointer changes, and new ones are
// made for the new desktop. A null desktop leaves no jobs, and the display and input rows are then
// not implemented.
void HostBridge::setSessionDesktop(SessionDesktop* desktop) {
    _jobs.reset();
    _desktop = desktop;
    if (!desktop)
        return;
    DesktopJobs::Hooks hooks;
    // The hooks capture this, which holds because the bridge owns the jobs and drops them in its
    // destructor. validate lets a job check that control and the approved display still stand.
    hooks.validate = [this](Rect* rect) { return _control && displayUnchanged(rect); };
    hooks.typed = [this](const Value& packet, const InputInjector::BeforeSend& beforeSend) {
        return typedInput(packet, beforeSend);
    };
    hooks.chord = [this](bool paste, const InputInjector::BeforeSend& beforeSend) {
        return clipboardChord(paste, beforeSend);
    };
    _jobs = std::make_unique<DesktopJobs>(*desktop, std::move(hooks));
}

// Follows a right click and the left click on a context menu's item, in desktop pixels, before
// the event goes out.
void HostBridge::trackMenuClick(const Value& packet) {
    const auto number = [&](const char* key) -> std::optional<double> {
        const auto it = packet.find(key);
        if (it == packet.end() || !it->is_number())
            return std::nullopt;
        return it->get<double>();
    };
    const auto x = number("x");
    const auto y = number("y");
    const int button = int(number("button").value_or(0));
    Rect rect;
    // A click that cannot be placed disarms the menu copy, since a sequence with an unknown step
    // cannot be followed further.
    if (!x || !y || !displayUnchanged(&rect) || button < 0 || button > 2) {
        _jobs->disarmMenuCopy();
        return;
    }
    // The fraction is taken of the display's width and moved by its left edge, so a second monitor
    // starting at 1920 gives pixels from 1920 on.
    const std::int32_t px = rect.left + pixelFromFraction(*x, rect.right - rect.left);
    const std::int32_t py = rect.top + pixelFromFraction(*y, rect.bottom - rect.top);
    const bool down = textArgument(packet, "phase") == "down";
    // Read before the event is sent: on an up event it tells whether the injector still holds the
    // matching press.
    const bool held = _injector->heldButtons().count(button) > 0;
    const auto click = packet.find("clipboardMenuClick");
    const std::int64_t clickId =
        click != packet.end() && click->is_number_integer() ? click->get<std::int64_t>() : 0;
    _jobs->trackMenuClick(px, py, button, down, held, clickId);
}

// Serves the typing of the desktop jobs. It refuses while control is off or remote input is held,
// since a held key would combine with the typed text.
bool HostBridge::typedInput(const Value& packet, const InputInjector::BeforeSend& beforeSend) {
    if (!_injector || !_desktop || !_control || holdsInput())
        return false;
    InputSink& sink = _injector->sink();
    for (const std::uint16_t vk : {std::uint16_t(16), std::uint16_t(17), std::uint16_t(18),
                                   std::uint16_t(91), std::uint16_t(92)}) {
        if (sink.keyDownLocally(vk))
            return false;  // a local modifier would turn the text into shortcuts
    }
    return injectInput(packet, beforeSend);
}

bool HostBridge::clipboardChord(bool paste, const InputInjector::BeforeSend& beforeSend) {
    if (!_injector || !_desktop) {
        return false;
    }
    InputSink& sink = _injector->sink();
    // The virtual-key code of a letter equals its capital character, so the loop below also covers
    // the key that the chord is about to press.
    const std::uint16_t letter = paste ? 'V' : 'C';
    for (const std::uint16_t vk : {std::uint16_t(16), std::uint16_t(17), std::uint16_t(18),
                                   std::uint16_t(91), std::uint16_t(92), letter}) {
        if (sink.keyDownLocally(vk)) {
            return false;  // the person at this computer is typing: not under their fingers
        }
    }
    if (!_control || holdsInput() || _approvedSourceId.empty() ||
        !_desktop->foreground(_approvedRect).onApprovedDisplay) {
        return false;
    }
    Value chord = Value::object();
    chord["action"] = "chord";
    chord["keys"] = Value::array({"ControlLeft", paste ? "KeyV" : "KeyC"});
    return injectInput(chord, beforeSend);
}

// Compares the display now at the approved index with what was recorded. The device name catches
// another monitor that moved to that index; the edges catch a change from 1920 by 1080 to 2560 by
// 1440. rect is written on success alone and may be null.
bool HostBridge::displayUnchanged(Rect* rect) {
    if (!_desktop || _approvedSourceId.empty()) {
        return false;
    }
    // Resolved again for every packet: a display change is seen by the very next event.
    const auto display = displayOf(Value(_approvedSourceId));
    if (!display || display->deviceName != _approvedIdentity) {
        return false;
    }
    const Rect& r = display->rect;
    if (r.left != _approvedRect.left || r.top != _approvedRect.top ||
        r.right != _approvedRect.right || r.bottom != _approvedRect.bottom) {
        return false;
    }
    if (rect) {
        *rect = r;
    }
    return true;
}

// App input, job typing and clipboard chords all pass here. A changed display drops control
// through releaseAll(), so the app must authorize again; displayChanged tells that cause apart
// from a refusal by the injector. The present rectangle goes along for placing the coordinates.
bool HostBridge::injectInput(const Value& packet, const InputInjector::BeforeSend& beforeSend,
                             bool* displayChanged) {
    if (!_injector) {
        return false;
    }
    Rect rect;
    if (!displayUnchanged(&rect)) {
        if (displayChanged) {
            *displayChanged = true;
        }
        releaseAll();
        return false;
    }
    return _injector->inject(packet, {rect.left, rect.top, rect.right, rect.bottom}, beforeSend);
}

// Stops jobs and withdraws control before looking at held input, so no new input starts while the
// old is let go. With nothing held it ends there. Otherwise it tries the release now and, if the
// desktop is unavailable or the release is refused, sets a timer. Without a desktop there is one
// try and no timer.
void HostBridge::releaseAll() {
    if (_jobs) {
        _jobs->cancelJob();
        _jobs->endTyping();
        _jobs->disarmMenuCopy();
    }
    _control = false;
    _releaseRetry = 0;
    if (!holdsInput()) {
        return;
    }
    if (!_desktop || _desktop->desktopAvailable()) {
        if (_injector->releaseHeld() || !_desktop) {
            return;
        }
    }
    // The desktop does not take input now, or a release was refused: try again later.
    const std::uint64_t id = ++_lastRetry;
    // Each retry has its own number: if timer 3 is waiting and a later releaseAll() sets 4, timer
    // 3 finds 4 and does nothing. Thus one chain of retries is live at a time.
    _releaseRetry = id;
    const std::weak_ptr<HostBridge*> weak = _self;
    _desktop->startTimer(kReleaseRetryMs, [weak, id] {
        if (const auto self = weak.lock()) {
            if ((*self)->_releaseRetry == id) {
                (*self)->retryRelease();
            }
        }
    });
}

// A retry finishes an old release and must not take back control that authorize has granted since,
// so _control is kept. If the release fails again, releaseAll() sets the next timer.
void HostBridge::retryRelease() {
    const bool control = _control;
    releaseAll();
    _control = control;
}

// Input is let go before the app is told, so the stop takes effect here without waiting for the
// app.
void HostBridge::onTrayStop() {
    releaseAll();
    sendToApp("shell.stop");
}

void HostBridge::onPanic() {
    releaseAll();
    sendToApp("shell.panic");
}

void HostBridge::onCloseAsked() {
    sendToApp("shell.close");
}

void HostBridge::noteInjected(const char* kind, int x, int y, unsigned code) {
    codec::Value arguments = codec::Value::object();
    arguments["kind"] = kind;
    arguments["x"] = x;
    arguments["y"] = y;
    arguments["code"] = code;
    sendToApp("input.injected", arguments);
}

// Before attach() there is no messenger and the event is dropped; no reply is awaited.
void HostBridge::sendToApp(const char* method, const codec::Value& arguments) {
    if (_messenger) {
        _messenger->send(kHostChannel, codec::encodeMethodCall(method, arguments), {});
    }
}

}  // namespace zorv::runner
