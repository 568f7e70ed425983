#include "app/session_model.h"

#include "app/async.h"
#include "app/remote_session.h"
#include "webrtc/video_renderer.h"
#include "app/session_keyboard.h"
#include "common/json.h"

#include <algorithm>

namespace zorv {

// ---- RemoteSessionModel ----

RemoteSessionModel::RemoteSessionModel(RemoteSession* session, QObject* parent)
    : SessionModel(parent), _session(session) {
    _alive = session;
    if (session) {
        connect(session, &RemoteSession::changed, this, [this] {
            watchRenderer();
            Q_EMIT changed();
        });
        watchRenderer();
    }
}

void RemoteSessionModel::watchRenderer() {
    webrtc::VideoRenderer* renderer = session() ? session()->renderer() : nullptr;
    if (!renderer || renderer == _renderer) {
        return;
    }
    _renderer = renderer;
    connect(renderer, &webrtc::VideoRenderer::frameShown, this, &SessionModel::frameArrived);
    connect(renderer, &webrtc::VideoRenderer::videoSizeChanged, this,
            &SessionModel::videoSizeChanged);
}

bool RemoteSessionModel::host() const {
    return session() && session()->host;
}
bool RemoteSessionModel::preview() const {
    return session() && session()->preview;
}
bool RemoteSessionModel::approved() const {
    return session() && session()->approved;
}
bool RemoteSessionModel::consentPending() const {
    return session() && session()->consentPending;
}
bool RemoteSessionModel::connected() const {
    return session() && session()->connected;
}
bool RemoteSessionModel::videoAttached() const {
    webrtc::VideoRenderer* renderer = session() ? session()->renderer() : nullptr;
    return renderer && renderer->track();
}
bool RemoteSessionModel::localCaptureAttached() const {
    return session() && !session()->captureStream.empty();
}
std::optional<bool> RemoteSessionModel::desktopAvailable() const {
    return session() ? session()->desktopAvailable : std::nullopt;
}
bool RemoteSessionModel::reconnecting() const {
    return session() && session()->reconnectDeadline.has_value();
}
std::optional<std::string> RemoteSessionModel::lastError() const {
    return session() ? session()->lastError : std::nullopt;
}
QCoro::Task<void> RemoteSessionModel::end() {
    if (QPointer<RemoteSession> s = session()) {
        co_await s->end();
    }
}
void RemoteSessionModel::retryNow() {
    if (session()) {
        session()->retryNow();
    }
}
void RemoteSessionModel::pageClosing() {
    if (session()) {
        session()->pageClosing();
    }
}

QImage RemoteSessionModel::currentFrame() const {
    webrtc::VideoRenderer* renderer = session() ? session()->renderer() : nullptr;
    return renderer ? renderer->currentFrame() : QImage();
}

bool RemoteSessionModel::terminal() const {
    return !session() || session()->terminal();
}

// Input, text, chords and Ctrl+Alt+Del go to the engine; its typing, hold, display and
// clipboard-action members are not part of `RemoteSession` yet, and until they are each answers
// "not allowed" so no screen builds what the session cannot carry.
bool RemoteSessionModel::canSendInput() const {
    return session() && session()->canSendInput();
}
bool RemoteSessionModel::canSendText() const {
    return session() && session()->canSendText();
}
std::optional<std::string> RemoteSessionModel::peerPlatform() const {
    return session() ? session()->peerPlatform : std::nullopt;
}
std::optional<int> RemoteSessionModel::selectedDisplay() const {
    return std::nullopt;
}
bool RemoteSessionModel::peerSecureAttention() const {
    return session() && session()->peerSecureAttention;
}
bool RemoteSessionModel::peerGuardedTyping() const {
    return false;
}
bool RemoteSessionModel::typingFocusConfirmed() const {
    return false;
}
bool RemoteSessionModel::typingInterrupted() const {
    return false;
}
bool RemoteSessionModel::canHoldHostModifiers() const {
    return false;
}
bool RemoteSessionModel::isHostModifierHeld(const std::string&) const {
    return false;
}
bool RemoteSessionModel::canStart(const std::string&) const {
    return false;
}
bool RemoteSessionModel::canPasteOnHost() const {
    return false;
}
bool RemoteSessionModel::hasReceived() const {
    return false;
}
bool RemoteSessionModel::clipboardActionBusy() const {
    return false;
}
bool RemoteSessionModel::hostClipboardDisabled() const {
    return false;
}
bool RemoteSessionModel::ready() const {
    return session() && session()->ready();
}
bool RemoteSessionModel::peerScrollTarget() const {
    return false;
}
bool RemoteSessionModel::peerHorizontalScroll() const {
    return false;
}
void RemoteSessionModel::send(const Json& message) {
    if (session()) {
        session()->send(message);
    }
}
void RemoteSessionModel::sendKeyChord(const std::vector<std::string>& keys) {
    if (session()) {
        session()->sendKeyChord(Json(keys));
    }
}
bool RemoteSessionModel::sendText(const std::string& text) {
    return session() && session()->sendText(text);
}
void RemoteSessionModel::sendSecureAttention() {
    if (session()) {
        session()->sendSecureAttention();
    }
}
void RemoteSessionModel::toggleHostModifier(const std::string&) {}
void RemoteSessionModel::releaseHostModifiers() {}
QCoro::Task<bool> RemoteSessionModel::sendGuardedTyping(std::optional<std::string>,
                                                        std::optional<std::string>) {
    co_return false;
}
QCoro::Task<std::string> RemoteSessionModel::copyToDevice() {
    co_return "unavailable";
}
QCoro::Task<std::string> RemoteSessionModel::pasteToHost() {
    co_return "unavailable";
}
QCoro::Task<std::string> RemoteSessionModel::applyReceivedClipboardItem() {
    co_return "unavailable";
}
QCoro::Task<std::string> RemoteSessionModel::pasteOnHost() {
    co_return "unavailable";
}

// ---- FakeSessionModel ----

namespace {

enum class Kind { boolean, text, integer, textList, textOrNull, integerOrNull, object };

const std::map<std::string, Kind>& fakeNames() {
    static const std::map<std::string, Kind> names{
        {"terminal", Kind::boolean},
        {"canSendInput", Kind::boolean},
        {"canSendText", Kind::boolean},
        {"peerPlatform", Kind::textOrNull},
        {"selectedDisplay", Kind::integerOrNull},
        {"peerSecureAttention", Kind::boolean},
        {"peerGuardedTyping", Kind::boolean},
        {"typingFocusConfirmed", Kind::boolean},
        {"typingInterrupted", Kind::boolean},
        {"canHoldHostModifiers", Kind::boolean},
        {"hostModifiersHeld", Kind::textList},
        {"canStartCopy", Kind::boolean},
        {"canStartPaste", Kind::boolean},
        {"canPasteOnHost", Kind::boolean},
        {"hasReceived", Kind::boolean},
        {"clipboardActionBusy", Kind::boolean},
        {"hostClipboardDisabled", Kind::boolean},
        {"ready", Kind::boolean},
        {"peerScrollTarget", Kind::boolean},
        {"peerHorizontalScroll", Kind::boolean},
        // How the scripted operations answer.
        {"host", Kind::boolean},
        {"preview", Kind::boolean},
        {"approved", Kind::boolean},
        {"consentPending", Kind::boolean},
        {"connected", Kind::boolean},
        {"videoAttached", Kind::boolean},
        {"localCaptureAttached", Kind::boolean},
        {"desktopAvailable", Kind::boolean},
        {"reconnecting", Kind::boolean},
        {"lastError", Kind::textOrNull},
        {"callRinging", Kind::boolean},
        {"callNotice", Kind::boolean},
        {"recordingConsentAsked", Kind::boolean},
        {"recordingWaiting", Kind::boolean},
        {"remoteDisplayRevision", Kind::integer},
        {"remoteDisplayNames", Kind::textList},
        {"inputResetGeneration", Kind::integer},
        {"guardedTypingResult", Kind::boolean},
        {"clipboardResult", Kind::text},
        {"clipboardDelayMs", Kind::integer},
        {"hostFacts", Kind::object},
        {"hostScreens", Kind::textList},
        {"hostFailure", Kind::textOrNull},
        {"hostDelayMs", Kind::integer},
    };
    return names;
}

bool fits(Kind kind, const nlohmann::ordered_json& v) {
    switch (kind) {
        case Kind::boolean:
            return v.is_boolean();
        case Kind::text:
            return v.is_string();
        case Kind::integer:
            return v.is_number_integer();
        case Kind::textOrNull:
            return v.is_null() || v.is_string();
        case Kind::integerOrNull:
            return v.is_null() || v.is_number_integer();
        case Kind::object:
            return v.is_object();
        case Kind::textList:
            return v.is_array() && std::all_of(v.begin(), v.end(),
                                               [](const auto& e) { return e.is_string(); });
    }
    return false;
}

}  // namespace

FakeSessionModel::FakeSessionModel(QObject* parent) : SessionModel(parent) {
    _values = Json{{"canSendInput", true}, {"peerPlatform", "windows"}, {"selectedDisplay", 0}};
}

std::vector<std::string> FakeSessionModel::names() {
    std::vector<std::string> out;
    for (const auto& [name, kind] : fakeNames()) {
        out.push_back(name);
    }
    return out;
}

bool FakeSessionModel::set(const std::string& name, const Json& value) {
    auto it = fakeNames().find(name);
    if (it == fakeNames().end() || !fits(it->second, value)) {
        return false;
    }
    _values[name] = value;
    Q_EMIT changed();
    return true;
}

bool FakeSessionModel::apply(const Json& session, std::string* error) {
    if (!session.is_object()) {
        if (error) {
            *error = "session";
        }
        return false;
    }
    for (const auto& [name, value] : session.items()) {
        if (!set(name, value)) {
            if (error) {
                *error = name;
            }
            return false;
        }
    }
    return true;
}

bool FakeSessionModel::flag(const char* name) const {
    return json::boolean(_values, name).value_or(false);
}

void FakeSessionModel::record(Json call) {
    _calls.push_back(call);
    Q_EMIT called(_calls.back());
}

std::vector<nlohmann::ordered_json> FakeSessionModel::callsOf(const std::string& op) const {
    std::vector<Json> out;
    for (const Json& c : _calls) {
        if (json::string(c, "op") == op) {
            out.push_back(c);
        }
    }
    return out;
}

bool FakeSessionModel::canSendText() const {
    if (!canSendInput()) {
        return false;
    }
    if (auto v = json::boolean(_values, "canSendText")) {
        return *v;
    }
    auto p = peerPlatform();
    return p == "windows" || p == "macos" || p == "linux";
}

std::optional<std::string> FakeSessionModel::peerPlatform() const {
    return json::string(_values, "peerPlatform");
}

std::optional<int> FakeSessionModel::selectedDisplay() const {
    if (auto v = json::integer(_values, "selectedDisplay")) {
        return int(*v);
    }
    return std::nullopt;
}

bool FakeSessionModel::isHostModifierHeld(const std::string& modifier) const {
    const Json* held = json::array(_values, "hostModifiersHeld");
    return held && std::find(held->begin(), held->end(), Json(modifier)) != held->end();
}

bool FakeSessionModel::canStart(const std::string& action) const {
    if (action == "copy") {
        return flag("canStartCopy");
    }
    if (action == "paste") {
        return flag("canStartPaste");
    }
    return false;
}

bool FakeSessionModel::connected() const {
    return json::boolean(_values, "connected").value_or(true);
}
bool FakeSessionModel::videoAttached() const {
    return json::boolean(_values, "videoAttached").value_or(!_frame.isNull());
}
std::optional<bool> FakeSessionModel::desktopAvailable() const {
    return json::boolean(_values, "desktopAvailable");
}
std::optional<std::string> FakeSessionModel::lastError() const {
    return json::string(_values, "lastError");
}
int FakeSessionModel::remoteDisplayRevision() const {
    return int(json::integer(_values, "remoteDisplayRevision").value_or(0));
}
std::vector<std::string> FakeSessionModel::remoteDisplayNames() const {
    std::vector<std::string> out;
    if (const Json* names = json::array(_values, "remoteDisplayNames")) {
        for (const Json& n : *names) {
            out.push_back(n.get<std::string>());
        }
    }
    return out;
}
int FakeSessionModel::inputResetGeneration() const {
    return int(json::integer(_values, "inputResetGeneration").value_or(0));
}
QCoro::Task<void> FakeSessionModel::end() {
    record({{"op", "end"}});
    set("terminal", true);
    co_return;
}

void FakeSessionModel::setFrame(QImage frame) {
    const bool resized = frame.size() != _frame.size();
    _frame = std::move(frame);
    if (resized) {
        Q_EMIT videoSizeChanged();
    }
    Q_EMIT frameArrived();
}

bool FakeSessionModel::ready() const {
    return json::boolean(_values, "ready").value_or(true);
}

void FakeSessionModel::send(const Json& message) {
    // As the session does: viewer input goes out only while it may be sent.
    if (!ready() || (json::string(message, "type") == "input" && !canSendInput())) {
        return;
    }
    record({{"op", "send"}, {"message", message}});
}

void FakeSessionModel::sendKeyChord(const std::vector<std::string>& keys) {
    if (!canSendInput()) {
        return;
    }
    record({{"op", "sendKeyChord"}, {"keys", keys}});
}

bool FakeSessionModel::sendText(const std::string& text) {
    if (!canSendText() || !validRemoteText(text)) {
        return false;
    }
    record({{"op", "sendText"}, {"text", text}});
    return true;
}

void FakeSessionModel::sendSecureAttention() {
    if (!canSendInput()) {
        return;
    }
    record({{"op", "sendSecureAttention"}});
}

void FakeSessionModel::toggleHostModifier(const std::string& modifier) {
    record({{"op", "toggleHostModifier"}, {"modifier", modifier}});
    Json held = _values.contains("hostModifiersHeld") ? _values["hostModifiersHeld"] : Json::array();
    auto it = std::find(held.begin(), held.end(), Json(modifier));
    if (it != held.end()) {
        held.erase(it);
    } else {
        held.push_back(modifier);
    }
    set("hostModifiersHeld", held);
}

void FakeSessionModel::releaseHostModifiers() {
    record({{"op", "releaseHostModifiers"}});
    if (const Json* held = json::array(_values, "hostModifiersHeld"); held && !held->empty()) {
        set("hostModifiersHeld", Json::array());
    }
}

QCoro::Task<bool> FakeSessionModel::sendGuardedTyping(std::optional<std::string> key,
                                                      std::optional<std::string> text) {
    Json call{{"op", "sendGuardedTyping"}};
    call["key"] = key ? Json(*key) : Json(nullptr);
    call["text"] = text ? Json(*text) : Json(nullptr);
    record(call);
    QPointer<FakeSessionModel> self = this;
    const std::int64_t delay = json::integer(_values, "clipboardDelayMs").value_or(0);
    co_await async::sleep(delay);
    if (!self) {
        co_return false;
    }
    co_return json::boolean(_values, "guardedTypingResult").value_or(true);
}

QCoro::Task<std::string> FakeSessionModel::clipboardAction(std::string op) {
    record({{"op", op}});
    QPointer<FakeSessionModel> self = this;
    const std::int64_t delay = json::integer(_values, "clipboardDelayMs").value_or(0);
    co_await async::sleep(delay);
    if (!self) {
        co_return "unavailable";
    }
    co_return json::string(_values, "clipboardResult").value_or("unavailable");
}

QCoro::Task<std::string> FakeSessionModel::copyToDevice() {
    return clipboardAction("copyToDevice");
}
QCoro::Task<std::string> FakeSessionModel::pasteToHost() {
    return clipboardAction("pasteToHost");
}
QCoro::Task<std::string> FakeSessionModel::applyReceivedClipboardItem() {
    return clipboardAction("applyReceivedClipboardItem");
}
QCoro::Task<std::string> FakeSessionModel::pasteOnHost() {
    return clipboardAction("pasteOnHost");
}

}  // namespace zorv
