/*
 * Keeps the surrounding program in step with the attached session and carries the program's calls
 * back to it. Changes of session, language or unattended mode, and the session's own changed
 * signal, lead to _sync, which sends the full state when it differs from the last one sent and
 * raises notices for a hosted session. In the other direction, the handlers installed by _bind
 * pass through answerCall to handleNativeCall. Outgoing calls are spawned and not waited for.
 * setChannel itself neither binds nor sends; the next setLanguage does both.
 */
#include "app/host_shell.h"

#include <map>

#include "common/injected_input.h"

#include <QPointer>

#include <exception>
#include <functional>
#include <utility>

#include "app/async.h"
#include "app/host_channel.h"
#include "app/l10n/text_pair.h"
#include "app/native.h"
#include "app/remote_session.h"

namespace zorv {

namespace {

using codec::Reply;
using Value = codec::Value;

// The title as the Brand shows the product's name.
constexpr TextPair kTitle{"Zorv Remote", "زورف ريموت"};

QString otherPerson(bool ar) {
    return zorv::tr(ar, "The other person", "الطرف الآخر");
}

QString hotkeyText() {
    // The length is passed along, so the text needs no terminating zero.
    return QString::fromLatin1(NativeHost::panicHotkey.data(),
                               int(NativeHost::panicHotkey.size()));
}

QString panicText(bool ar) {
    return zorv::tr(ar, "Press %1 at any time to stop control at once. Press it again to end the session.",
              "اضغط %1 في أي وقت لإيقاف التحكم فورًا. اضغطه مرة أخرى لإنهاء الجلسة.")
        .arg(hotkeyText());
}

// An outgoing shell call: never waited on by the caller; an error or a missing method is
// nobody's business but the log's.
QCoro::Task<Reply> send(HostChannel* channel, std::string method, Value arguments) {
    // With no channel the call counts as not implemented, so _notify can be used without testing
    // for one first.
    if (!channel)
        co_return Reply::notImplemented();
    QCoro::Task<Reply> pending = channel->call(method, std::move(arguments));
    Reply reply = co_await std::move(pending);
    if (reply.isError())
        qWarning("the program refused %s: %s", method.c_str(), reply.message.c_str());
    co_return reply;
}

// Drops the reply, giving async::spawn a task without a result. The method and arguments are
// parameters by value and so stay in this frame while the call is pending.
QCoro::Task<void> sendAndForget(HostChannel* channel, std::string method, Value arguments) {
    QCoro::Task<Reply> pending = send(channel, std::move(method), std::move(arguments));
    co_await std::move(pending);
}

QCoro::Task<void> sendUpdate(QPointer<HostShell> shell, HostChannel* channel, Value map,
                             std::function<void(bool)> onHotkey) {
    // Read before the map is moved into the send below.
    const bool active = map.value("active", false);
    QCoro::Task<Reply> pending = send(channel, "shell.update", std::move(map));
    const Reply reply = co_await std::move(pending);
    // The reply's "hotkey" is taken only from an update that announced active sharing. Any other
    // reply, or one without a boolean there, leaves the last known state as it was. The shell is
    // tested because it may be gone after the wait.
    if (!shell || !reply.isSuccess() || !active || !reply.value.is_object())
        co_return;
    const auto it = reply.value.find("hotkey");
    if (it != reply.value.end() && it->is_boolean())
        onHotkey(it->get<bool>());
}

// One call of the program; its values are parameters, so they live as long as the call.
QCoro::Task<Reply> answerCall(QPointer<HostShell> shell, std::string method, Value arguments) {
    // With the shell gone there is nothing to stop or close, so the program gets an empty success
    // rather than an error.
    if (!shell)
        co_return Reply::success(nullptr);
    QCoro::Task<Reply> handled = shell->handleNativeCall(std::move(method), std::move(arguments));
    co_return co_await std::move(handled);
}

}  // namespace

HostShell& HostShell::instance() {
    static HostShell* shell = new HostShell();  // lives as long as the process
    return *shell;
}

QString HostShell::title(bool arabic) {
    return kTitle.pick(arabic);
}

// Forgetting the binding and the last update makes the next _bind install the handlers on the new
// channel and the next _sync send the full state, even if nothing has changed since the old
// channel got it.
void HostShell::setChannel(HostChannel* channel) {
    if (channel == _channel)
        return;
    _channel = channel;
    _bound = false;
    _lastUpdate.clear();
}

// The channel is kept and nothing is sent, so the next attach or setLanguage binds the handlers
// again.
void HostShell::resetForTests() {
    QObject::disconnect(_changes);
    _session = nullptr;
    _rtl = false;
    _bound = false;
    _lastUpdate.clear();
    _unattendedEnabled = false;
    _lastAsker.reset();
    _toldConnected = _toldControlRequest = _toldControl = false;
    _hotkeyActive = true;
    _panicking = false;
}

void HostShell::setLanguage(bool arabic) {
    // Being bound is part of the test because the language starts as not Arabic: a first call with
    // false changes nothing, yet it must still bind the handlers and send the title. The same
    // holds for a repeated call after setChannel.
    if (arabic == _rtl && _bound)
        return;
    _rtl = arabic;
    NativeHost::setArabic(arabic);
    if (!_channel)
        return;
    _bind();
    Value arguments = Value::object();
    arguments["title"] = title(arabic).toStdString();
    async::spawn(sendAndForget(_channel, "shell.title", std::move(arguments)), "shell.title");
    // Forces the update out after the title, even when its text equals the last one sent.
    _lastUpdate.clear();
    _sync();
}

void HostShell::_bind() {
    if (_bound || !_channel)
        return;
    // Stays set until the channel is replaced, so repeated calls from attach and setLanguage
    // install the handlers once.
    _bound = true;
    QPointer<HostShell> self = this;
    for (const char* method : {"shell.stop", "shell.panic", "shell.close", "input.injected"}) {
        // An owned copy for the lambda, which needs the name each time the program calls.
        const std::string name = method;
        _channel->setMethodHandler(name, [self, name](Value arguments) {
            return answerCall(self, name, std::move(arguments));
        });
    }
}

void HostShell::attach(RemoteSession* session) {
    if (_session == session)
        return;
    // The old session is disconnected first, so its later changes no longer cause a sync here.
    // Clearing what was already told lets the new session raise its own notices. A null session
    // detaches, and the sync below then reports that nothing is shared.
    QObject::disconnect(_changes);
    _session = session;
    _lastAsker.reset();
    _toldConnected = _toldControlRequest = _toldControl = false;
    if (session)
        _changes = connect(session, &RemoteSession::changed, this, [this] { _sync(); });
    _bind();
    _sync();
}

RemoteSession* HostShell::attached() const {
    return _session;
}

void HostShell::setUnattendedEnabled(bool enabled) {
    if (enabled == _unattendedEnabled)
        return;
    _unattendedEnabled = enabled;
    _sync();
}

// Gives nothing when no hotkey is defined or when the program reported that it does not hold it,
// so the user is not told to press a key that does nothing.
std::optional<QString> HostShell::panicNote(bool arabic) const {
    if (NativeHost::panicHotkey.empty() || !_hotkeyActive)
        return std::nullopt;
    return panicText(arabic);
}

QString HostShell::agentLabel(const std::string& agent, const std::string& onBehalfOf, bool ar) {
    // Names typed by others stay isolated, so one of the other direction cannot reorder the text.
    auto name = [ar](const std::string& text) {
        return text.empty() ? otherPerson(ar)
                            : QChar(0x2068) + QString::fromStdString(text) + QChar(0x2069);
    };
    // The two-argument form fills both places in one pass. An agent named "%2" is therefore shown
    // as typed; with chained calls the second name would land inside the first.
    return zorv::tr(ar, "AI agent «%1» for «%2»", "وكيل الذكاء الاصطناعي «%1» نيابةً عن «%2»")
        .arg(name(agent), name(onBehalfOf));
}

// Picks the most specific name available: on the host side a participant's agent label, then the
// peer's name, then the requester's. Empty names are passed over, and with none left the caller
// chooses the fallback.
std::optional<QString> HostShell::helperLabel(const RemoteSession& s, bool ar) {
    if (s.host && s.participant)
        return agentLabel(s.participant->agent, s.participant->onBehalfOf, ar);
    if (s.peerName && !s.peerName->empty())
        return QString::fromStdString(*s.peerName);
    if (s.requesterName && !s.requesterName->empty())
        return QString::fromStdString(*s.requesterName);
    return std::nullopt;
}

bool HostShell::_hosted() const {
    return _session && _session->host;
}

// Approval alone is not sharing: a capture stream must exist too, and the session must not be
// terminal. The program's "active" flag and the status text both rest on this.
bool HostShell::_sharing() const {
    return _hosted() && _session->approved && !_session->captureStream.empty() &&
           !_session->terminal();
}

QString HostShell::_label() const {
    if (_session)
        if (auto label = helperLabel(*_session, _rtl))
            return *label;
    return otherPerson(_rtl);
}

// Depends on nothing but the current state, so equal states give equal text, which _sync relies on
// to recognise repeats.
Value HostShell::updateMap() const {
    const bool ar = _rtl;
    // Unattended mode keeps the program visible without a session. With it on and nobody
    // connected, visible is true, active is false and the status says ready.
    const bool visible = (_hosted() && !_session->terminal()) || _unattendedEnabled;
    const bool sharing = _sharing();
    QString status;
    if (sharing) {
        const QString label = _label();
        // Full control is tested first, so it decides the status even when ordinary control is on
        // as well.
        if (_session->agentFullControl())
            status = zorv::tr(ar, "%1 has full control", "لدى %1 تحكم كامل").arg(label);
        else if (_session->control)
            status = zorv::tr(ar, "%1 is using this computer", "يستخدم %1 هذا الحاسوب").arg(label);
        else
            status = zorv::tr(ar, "Sharing with %1", "تتم المشاركة مع %1").arg(label);
    } else {
        status = zorv::tr(ar, "Zorv Remote is ready", "Zorv Remote جاهز");
    }
    Value map = Value::object();
    map["visible"] = visible;
    map["active"] = sharing;
    map["resident"] = visible;
    map["status"] = status.toStdString();
    map["stopLabel"] = zorv::tr(ar, "Stop sharing", "إيقاف المشاركة").toStdString();
    map["openLabel"] = zorv::tr(ar, "Open Zorv Remote", "فتح Zorv Remote").toStdString();
    map["quitLabel"] = zorv::tr(ar, "Quit Zorv Remote", "إنهاء Zorv Remote").toStdString();
    map["noticeTitle"] =
        zorv::tr(ar, "This computer is being shared", "تتم مشاركة هذا الحاسوب").toStdString();
    map["hiddenTitle"] =
        zorv::tr(ar, "Zorv Remote is still running", "لا يزال Zorv Remote يعمل").toStdString();
    map["hiddenBody"] = zorv::tr(ar, "Someone is still connected. Stop from the status icon.",
                           "لا يزال أحدهم متصلًا. أوقف الاتصال من أيقونة الحالة.")
                            .toStdString();
    map["rtl"] = ar;
    // While a session is open on either side, a close asks whether to end it instead of hiding
    // a window that may share the screen.
    map["askOnClose"] = _session && !_session->terminal() && !_session->ended;
    return map;
}

void HostShell::_sync() {
    Value map = updateMap();
    std::string text = map.dump();
    // The session signals changes that may not touch the map, and those are dropped here. Without
    // a channel the last text stays untouched, so the state still goes out once there is one.
    if (text != _lastUpdate && _channel) {
        // Recorded before the send, so a sync that runs while the reply is pending does not repeat
        // the update. A refused update is not sent again until the text differs.
        _lastUpdate = std::move(text);
        QPointer<HostShell> self = this;
        std::function<void(bool)> onHotkey = [self](bool held) {
            // Only a real change is passed on; listeners can then ask panicNote again, since its
            // answer depends on this flag.
            if (!self || self->_hotkeyActive == held)
                return;
            self->_hotkeyActive = held;
            Q_EMIT self->changed();
        };
        async::spawn(sendUpdate(this, _channel, std::move(map), std::move(onHotkey)),
                     "shell.update");
    }
    // While the viewer holds control, any press may be the viewer's with its note on the way.
    injected::expectNotes(_hosted() && _session->control);
    // On the viewer's side no notices are raised, as they tell the person at the shared computer
    // what the other one can do.
    if (_hosted())
        _tell(*_session, _label());
}

void HostShell::_notify(const QString& title, const QString& body) {
    Value arguments = Value::object();
    arguments["title"] = title.toStdString();
    arguments["body"] = body.toStdString();
    arguments["rtl"] = _rtl;
    async::spawn(sendAndForget(_channel, "shell.notify", std::move(arguments)), "shell.notify");
}

// Runs at each sync of a hosted session, so every notice is checked against what was already told.
// attach clears that memory.
void HostShell::_tell(RemoteSession& s, const QString& label) {
    const bool ar = _rtl;
    // The name is compared, not just its presence: one person asking twice in a session is
    // announced once, while a different name is announced again.
    if (s.requesterName && !s.approved && s.requesterName != _lastAsker) {
        _lastAsker = s.requesterName;
        const QString who = helperLabel(s, ar).value_or(QString::fromStdString(*s.requesterName));
        _notify(zorv::tr(ar, "%1 wants to connect", "يريد %1 الاتصال").arg(who),
                zorv::tr(ar, "Open Zorv Remote to answer.", "افتح Zorv Remote للرد."));
    }
    // This flag is not cleared when the connection drops, so a reconnect within the same session
    // brings no second notice.
    if (s.connected && !_toldConnected) {
        _toldConnected = true;
        _notify(zorv::tr(ar, "%1 is connected", "%1 متصل الآن").arg(label),
                zorv::tr(ar, "They can see your screen.", "يمكنه رؤية شاشتك."));
    }
    // Both directions are recorded but only a request is announced. Going from true to false is
    // silent and lets the next request be announced again.
    if (s.controlRequested != _toldControlRequest) {
        _toldControlRequest = s.controlRequested;
        if (s.controlRequested)
            _notify(zorv::tr(ar, "%1 asks to use this computer", "يطلب %1 استخدام هذا الحاسوب").arg(label),
                    zorv::tr(ar, "Open Zorv Remote to allow or refuse.",
                       "افتح Zorv Remote للسماح أو الرفض."));
    }
    // Follows the same pattern for control itself. The body names the hotkey only while it is
    // usable and is empty otherwise.
    if (s.control != _toldControl) {
        _toldControl = s.control;
        if (s.control)
            _notify(zorv::tr(ar, "%1 can use your mouse and keyboard",
                       "يستطيع %1 استخدام الفأرة ولوحة المفاتيح")
                        .arg(label),
                    panicNote(ar).value_or(QString()));
    }
}

QCoro::Task<Reply> HostShell::handleNativeCall(std::string method, Value arguments) {
    // Taken once and guarded, since the session can disappear during the waits below. On the
    // viewer's side it is null, so stop and panic leave that session alone and still answer with
    // success.
    QPointer<RemoteSession> session = _hosted() ? _session : nullptr;
    if (method == "shell.stop") {
        if (session) {
            QCoro::Task<void> ending = session->end();
            co_await std::move(ending);
        }
        co_return Reply::success(nullptr);
    }
    if (method == "shell.panic") {
        if (session) {
            QCoro::Task<void> panic = _panic(session);
            co_await std::move(panic);
        }
        co_return Reply::success(nullptr);
    }
    if (method == "input.injected") {
        // The program's note of a press it is about to inject for the remote viewer.
        static const std::map<std::string, injected::Kind> kinds{
            {"pointerDown", injected::Kind::pointerDown},
            {"pointerUp", injected::Kind::pointerUp},
            {"keyDown", injected::Kind::keyDown},
            {"keyUp", injected::Kind::keyUp}};
        // Arguments that are not a map end up as an unknown kind, so the lookups below run only on
        // a map.
        const auto kind = arguments.is_object() ? kinds.find(arguments.value("kind", "")) : kinds.end();
        const auto number = [&](const char* key) -> long long {
            const auto it = arguments.find(key);
            // A missing or non-integer field counts as 0: a key note carrying just "code" is
            // recorded at x 0 and y 0.
            return it != arguments.end() && it->is_number_integer() ? it->get<long long>() : 0;
        };
        if (kind == kinds.end())
            co_return Reply::error("bad_arguments", "unknown kind");
        injected::received(kind->second, int(number("x")), int(number("y")),
                           unsigned(number("code")));
        co_return Reply::success(nullptr);
    }
    if (method == "shell.close") {
        // Success here means that the request was passed on, not that anything has closed.
        Q_EMIT closeAsked();
        co_return Reply::success(nullptr);
    }
    co_return Reply::notImplemented();
}

QCoro::Task<void> HostShell::_panic(QPointer<RemoteSession> session) {
    // A second press while the first is still turning control off means "end it now".
    if (!session->control || _panicking) {
        // With no control to take away, the first press already ends the session.
        QCoro::Task<void> ending = session->end();
        co_await std::move(ending);
        co_return;
    }
    // Set before the wait on setControl, because a second press can arrive only while this call is
    // suspended, and it must find the flag to take the branch above.
    _panicking = true;
    QPointer<HostShell> self = this;
    bool failed = false;
    try {
        QCoro::Task<void> off = session->setControl(false);
        co_await std::move(off);
    } catch (const std::exception& e) {
        // The error is kept as a flag rather than ending the call, so the panicking state below is
        // still reset.
        qWarning("the panic key could not turn control off: %s", e.what());
        failed = true;
    }
    // Reset before the session is examined, so the flag does not stay set when the session
    // vanished during the wait. Otherwise the first press in a later session would end it at once.
    if (self)
        self->_panicking = false;
    if (!session)
        co_return;
    // Control that would not turn off must not stay on: the session ends instead.
    if (failed || session->control) {
        QCoro::Task<void> ending = session->end();
        co_await std::move(ending);
        co_return;
    }
    // A second press ended the session meanwhile: nothing is left to announce.
    if (!self || session->terminal())
        co_return;
    // The language is read after the wait, so the notice uses the one in force now.
    const bool ar = self->_rtl;
    self->_notify(zorv::tr(ar, "Control stopped", "تم إيقاف التحكم"),
                  NativeHost::panicHotkey.empty()
                      ? QString()
                      : zorv::tr(ar, "Press %1 again to end the session.",
                           "اضغط %1 مرة أخرى لإنهاء الجلسة.")
                            .arg(hotkeyText()));
}

}  // namespace zorv
