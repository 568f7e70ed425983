// zorv-session-probe: one side of a remote session, headless. It starts the side named by
// --role, answers the host user's decisions from its arguments (or from commands on stdin when
// asked to wait), and prints status changes and events as JSON lines on stdout. It ends when
// stdin closes or, with --no-stdin, once its session is over. Either side may also show the real
// session screen (--screen) in a window on DISPLAY, a viewer one keyboard component (--show);
// with --consent ask, --approve ask or --share none the host leaves those answers to the screen.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include "app/api.h"
#include "app/async.h"
#include "app/host_channel.h"
#include "app/native.h"
#include "app/l10n/app_localizations.h"
#include "app/remote_session.h"
#include "app/session_interactions.h"
#include "app/session_modifier_holds.h"
#include "common/json.h"
#include "common/messenger.h"
#include "runner/core/host_bridge.h"
#include "runner/core/device_key.h"
#include "runner/core/null_services.h"
#include "runner/linux/linux_restart_backend.h"
#include "runner/linux/openssl_key_store.h"
#include "runner/linux/vault_file_store.h"
#include "runner/linux/session_desktop_linux.h"
#include "runner/linux/xtest_input.h"
#include "tools/common/secret_option.h"
#include "tools/session_probe/probe_agent.h"
#include "tools/session_probe/probe_anytime_host.h"
#include "tools/session_probe/probe_anytime_viewer.h"
#include "tools/session_probe/probe_ask.h"
#include "tools/session_probe/probe_media.h"
#include "tools/session_probe/probe_shell.h"
#include "app/host_shell.h"
#include "tools/session_probe/probe_screen.h"
#include "tools/webrtc_peer/luma_watch.h"
#include "webrtc/video_renderer.h"

using Json = nlohmann::ordered_json;
using zorv::RemoteSession;

namespace {

// A traced message with every token in it masked: a lease's id or an envelope's lease token
// grants actions on the host, and no output of this program shows one.
Json withoutTokens(Json value) {
    // Works on its own copy and goes down through objects and arrays, so a key is tested at
    // whatever depth it sits. A value that is neither an object nor an array comes back as it was.
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string key = it.key();
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            // The key is lower-cased first, so the spelling of capitals does not matter:
            // "leaseToken" becomes "leasetoken", ten characters, and the compare from position 5
            // finds "token". The length test has to come first, because with a shorter key size()
            // - 5 would wrap round to a huge position and compare() would throw.
            const bool token = key == "leaseid" ||
                               (key.size() >= 5 && key.compare(key.size() - 5, 5, "token") == 0);
            // A string under such a key is replaced whole. Other values are moved into the
            // recursive call and its result is put back in the same place, so the keys inside them
            // are tested as well.
            if (token && it.value().is_string())
                it.value() = "[hidden]";
            else
                it.value() = withoutTokens(std::move(it.value()));
        }
    } else if (value.is_array()) {
        for (auto& item : value)
            item = withoutTokens(std::move(item));
    }
    return value;
}

// --host-shell's program end, when asked for.
zorv::probe::ProbeShell* gShell = nullptr;

// The one place where events are written; the helper classes get this function as their output
// too. dump() without an indent escapes line breaks inside strings, so one event stays one line
// for a reader that splits on newlines. Strings must be valid UTF-8, or dump() throws.
void emitLine(const Json& event) {
    const std::string line = event.dump() + "\n";
    // The line and its newline go out in one write, and the flush follows at once: stdout to a
    // pipe is block-buffered, so a script waiting for an event would otherwise not see it until
    // the buffer filled.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The value counts from an arbitrary start, so it means something only next to another value of
// the same clock; it is not a time of day.
std::int64_t monotonicNs() {
    // The machine's one monotonic clock, so other processes' times compare with ours.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The program's Linux side, answering the host channel inside this process: the bridge with
// the session desktop stand-in and XTest input on the X server of DISPLAY. The vault keeps
// nothing; the device key lives in the file store under HOME; restarts are only recorded.
class NativeSide {
public:
    // The pair's tasks are posted to the application's event loop with a queued connection, so
    // they run after the current call has returned and not inside it. The QApplication must
    // therefore exist before this object is made, which main() sees to.
    explicit NativeSide(bool log)
        : log_(log), pair_([](std::function<void()> task) {
              QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
          }),
          vault_(store_), restart_(restartBackend_), keyStore_(keys_), deviceKey_(keyStore_),
          bridge_(window_, vault_, restart_), channel_(pair_.appEnd()) {
        // The bridge gets its desktop, key service and input sink before the message handler is
        // set and the channel is published further down, so no call can reach it half set up.
        bridge_.setSessionDesktop(&desktop_);
        zorv::runner::HostBridge::Services services;
        services.deviceKey = &deviceKey_;
        bridge_.setServices(services);
        // Without XTest on the X server the bridge is left with no input sink at all, rather than
        // with one that cannot inject anything.
        if (input_.available())
            bridge_.setInputSink(&input_);
        // Calls the app sends from its end of the pair arrive here on the program end, and
        // receive() answers them through the reply callback.
        pair_.programEnd().setHandler(
            zorv::kHostChannel, [this](zorv::MessageBytes message, zorv::ReplyCallback reply) {
                receive(std::move(message), std::move(reply));
            });
        // Comes last: from here on code that asks NativeHost for the channel gets this one, and
        // everything behind it is already wired.
        zorv::NativeHost::setChannel(&channel_);
    }
    // The global pointer is cleared in the destructor's body, which runs before the members go, so
    // nobody can pick up channel_ while it is being destroyed.
    ~NativeSide() { zorv::NativeHost::setChannel(nullptr); }

    // Answers one call as the program's Linux side does (for --host-shell, which comes first).
    void forward(zorv::MessageBytes message, zorv::ReplyCallback reply) {
        // Takes the same path as a call that came over the pair, so calls the shell passes on are
        // logged in the same form when logging is on.
        receive(std::move(message), std::move(reply));
    }

private:
    // Decodes the call here instead of handing the raw bytes straight to the bridge, because the
    // log needs the method, the arguments and the answer. The callback is then given the encoded
    // answer.
    void receive(zorv::MessageBytes message, zorv::ReplyCallback reply) {
        zorv::codec::MethodCall call;
        try {
            call = zorv::codec::decodeMethodCall(message);
        } catch (const std::exception&) {
            // Bytes that do not decode as a method call have no method or arguments to log; the
            // bridge gets them unchanged and deals with the reply itself.
            bridge_.handleMessage(message, reply);
            return;
        }
        // Taken before the bridge acts, so atNs tells when the call arrived. The line itself is
        // printed when the answer comes, so with overlapping calls the lines can stand in the
        // order of the answers and not in the order of atNs.
        const std::int64_t at = monotonicNs();
        // The lambda holds copies of the reply callback and the decoded call, since the answer may
        // come after receive() has returned and its locals are gone.
        bridge_.handle(call.method, call.arguments,
                       [this, reply, call, at](zorv::codec::Reply answer) {
                           if (log_)
                               logCall(call, answer, at);
                           reply(zorv::codec::encodeReply(answer));
                       });
    }

    static void logCall(const zorv::codec::MethodCall& call, const zorv::codec::Reply& answer,
                        std::int64_t at) {
        // Three shapes tell the outcomes apart: an object with "error" and "message", the plain
        // string "notImplemented", or the answer's value itself, with raw bytes replaced by a
        // marker.
        Json reply;
        if (answer.isError())
            reply = Json{{"error", answer.code}, {"message", answer.message}};
        else if (answer.isNotImplemented())
            reply = "notImplemented";
        else
            reply = answer.value.is_binary() ? Json("<bytes>") : answer.value;
        // A copy, so masking the arguments for the log leaves the call as it was.
        Json args = call.arguments;
        // What a person types or copies never reaches a log line.
        const bool content = call.method.rfind("sessionTyping", 0) == 0 ||
                             call.method.rfind("sessionClipboard", 0) == 0;
        // Byte values are replaced for every method, since they would be dumped as long lists of
        // numbers. The "text" argument is replaced just for the typing and clipboard methods;
        // elsewhere it is printed as it stands.
        if (args.is_object()) {
            for (auto& [key, value] : args.items()) {
                if (value.is_binary())
                    value = "<bytes>";
                else if (content && key == "text")
                    value = "<text>";
            }
        }
        // The answer needs the same treatment as the arguments: a call that reads something
        // returns its text in the reply and not in its arguments.
        if (content && reply.is_object() && reply.contains("text"))
            reply["text"] = "<text>";
        emitLine(Json{{"event", "native"},
                      {"method", call.method},
                      {"args", args},
                      {"reply", reply},
                      {"atNs", at}});
    }

    // The members are built in the order they are declared, whatever the constructor's list says.
    // Objects that take a reference come after what they refer to: vault_ after store_, keyStore_
    // after keys_, bridge_ after window_, vault_ and restart_, channel_ after pair_. Destruction
    // runs the other way, so the bridge goes before the desktop, input and key objects it was
    // given pointers to. Keep this order when adding a member.
    bool log_;
    zorv::MessengerPair pair_;
    zorv::runner::NullWindowHost window_;
    zorv::runner::NullCredentialStore store_;
    // Restarts are only written to the stand-in's record, never done.
    zorv::runner::LinuxRestartBackend restartBackend_;
    zorv::runner::CredentialVault vault_;
    zorv::runner::SystemRestart restart_;
    // The device key, kept in the file store under HOME.
    zorv::runner::VaultFileStore keys_;
    zorv::runner::OpenSslKeyStore keyStore_;
    zorv::runner::DeviceKey deviceKey_;
    zorv::runner::LinuxSessionDesktop desktop_;
    zorv::runner::XTestInput input_;
    zorv::runner::HostBridge bridge_;
    zorv::HostChannel channel_;
};

// Turns an issue into its name so that observe() and snapshot() compare and print the same text;
// no issue stays an empty optional and is printed as null.
std::optional<std::string> issueName(const std::optional<zorv::NativeInputIssue>& issue) {
    if (!issue)
        return std::nullopt;
    return std::string(zorv::nativeInputIssueName(*issue));
}

// An absent value becomes an explicit null, so the key is still there for a reader of the line.
Json optionalJson(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// What main() read from the command line, in the form Probe uses. main() checks the role, the
// sizes and the grant before it fills them in, while consent, approve, confirm and share are
// passed on as typed and get their meaning where observe() compares them.
struct Settings {
    QString role;
    // "ask" leaves the answer to a command or the screen. Of the other values "allow" alone
    // consents; anything else is sent as a refusal.
    QString consent = QStringLiteral("allow");
    // "ask" waits, "no" refuses, "full:15" grants an agent full control for 15 minutes, and any
    // other text counts as yes.
    QString approve = QStringLiteral("yes");
    // "auto" lets observe() confirm the security code by itself; with any other value the
    // confirmation waits for the confirm command or the screen.
    QString confirm = QStringLiteral("auto");
    // "none" shares nothing by itself and "display" captures the screen with id "0". With "test"
    // the constructor gives the session a synthetic picture, which shareDefault() then shares.
    QString share = QStringLiteral("test");
    std::string code;
    std::string passcode;
    std::string name;
    std::string deviceId;
    // Used when a real screen is shared through shareSource(). main() clamps it to 1-60; the test
    // picture has a fixed rate of 15 and ignores it.
    int displayFps = 10;
    // unattended-host: the host grant the server answered for the accepted request.
    Json grant;
    QSize video{640, 360};
    zorv::MicrophoneSetting microphone = zorv::MicrophoneSetting::defaultInput;
    bool trace = false;
};

// Drives one RemoteSession and reports on it. Lines from stdin enter through command(), which
// calls the session or starts a coroutine; the session's changed signal and a timer both lead to
// observe(), which compares the session with the last*_ fields, prints what differs and gives the
// answers that were fixed on the command line. Commands therefore seldom print a result of their
// own: the effect shows up as an event once the session's state has moved.
class Probe : public QObject {
public:
    // Builds a session of its own, or takes over one that was already joined when `adopted` is
    // given. In that case the host side is read from the session, because the role names "asker"
    // and "asked" are not in the list tested here. Nothing is started yet: start() does that, so a
    // window can be attached in between.
    Probe(Settings settings, std::optional<std::string> server, std::optional<std::string> token,
          bool loopback, bool untilOver, RemoteSession* adopted = nullptr)
        : settings_(std::move(settings)), api_(server), untilOver_(untilOver) {
        api_.token = std::move(token);
        // An asker's or asked device's session was joined before the probe took it over.
        const bool host = adopted ? adopted->host
                                  : settings_.role == u"customer" || settings_.role == u"host" ||
                                        settings_.role == u"unattended-host";
        // A new session becomes a child of the probe straight away, and an adopted one is
        // reparented just below; in both cases the probe deletes it.
        session_ = adopted ? adopted : new RemoteSession(api_, host, RemoteSession::Options{}, this);
        if (adopted)
            adopted->setParent(this);
        // Has to be set before start(), since it limits which addresses the connection may use
        // once it is being set up.
        if (loopback)
            session_->addressPolicy = zorv::webrtc::AddressPolicy::LoopbackOnly;
        session_->playAudio = false;
        session_->microphone = settings_.microphone;
        // Holds a reference to the session and prints through the same emitLine, so media events
        // and the probe's own events share one stream in the order they happen.
        media_ = std::make_unique<zorv::probe::MediaCommands>(*session_, emitLine);
        if (gShell)
            zorv::HostShell::instance().attach(session_);
        // These commands exist for the agent role alone. In other roles agent_ stays empty, which
        // is why command() tests the pointer before using it.
        if (settings_.role == u"agent") {
            agent_ = std::make_unique<zorv::probe::AgentCommands>(*session_, emitLine);
            connect(session_, &RemoteSession::messageReceived, this,
                    [this](const Json& message) { agent_->received(message); });
        }
        // observe() prints differences only, so being called both from this signal and from the
        // timer does not double a line.
        connect(session_, &RemoteSession::changed, this, [this] { observe(); });
        // Frame counts and call audio grow without a change notice: look at them twice a second.
        poll_.setInterval(500);
        connect(&poll_, &QTimer::timeout, this, [this] { observe(); });
        poll_.start();
        // The capture opens once the session is approved (observe()).
        if (host && settings_.share == u"test")
            session_->testCapture = zorv::webrtc::TrackSource::testVideo(
                settings_.video.width(), settings_.video.height(), 15);
        // Outcome words and channel labels only: no clipboard content reaches any line.
        connect(session_, &RemoteSession::clipboardActionEnded, this,
                [](const std::string& action, const std::string& outcome) {
                    emitLine(Json{{"event", "clipboard"},
                                  {"action", action},
                                  {"outcome", outcome},
                                  {"message", zorv::clipboardActionMessage(zorv::l10nFor(false),
                                                                           outcome)
                                                  .toStdString()}});
                });
        connect(session_, &RemoteSession::clipboardChannel, this, [](const std::string& label) {
            // Printed when the session reports the label; the numbered "channel" line in observe()
            // is a separate event that counts new data channels.
            emitLine(Json{{"event", "channel"}, {"label", label}});
        });
        // Connected only on request, since it prints a line for each message received. The message
        // passes through withoutTokens(), which works on a copy, so other receivers of the signal
        // still get the original.
        if (settings_.trace)
            connect(session_, &RemoteSession::messageReceived, this, [](const Json& message) {
                emitLine(Json{{"event", "message"}, {"message", withoutTokens(message)}});
            });
    }

    void start() { zorv::async::spawn(run(), "probe start"); }
    // The pointer stays owned by the probe: whoever keeps it, such as the screen window in main(),
    // has to go first.
    RemoteSession* session() const { return session_; }

    // Takes one line in either of two forms: `text hello world` gives the word "text" and the
    // argument "hello world", split at the first space, and {"cmd":"text","arg":"hello"} gives the
    // same kind of pair. The JSON form is the way to pass an argument with a line break in it,
    // since stdin is split on newlines. A word nobody knows is ignored without an event.
    void command(const std::string& line) {
        std::string word = line;
        std::string argument;
        // Only a JSON object counts as the second form. A line that parses as a number or a list
        // is still treated as plain words.
        if (auto parsed = zorv::json::tryParse(line); parsed && parsed->is_object()) {
            word = zorv::json::string(*parsed, "cmd").value_or("");
            argument = zorv::json::string(*parsed, "arg").value_or("");
        } else if (auto space = line.find(' '); space != std::string::npos) {
            word = line.substr(0, space);
            argument = line.substr(space + 1);
        }
        // The handlers are asked in a fixed order, media, shell, agent and then the chain below,
        // and the first that knows the word ends the search. A new word that one of the earlier
        // handlers also uses would never reach the chain.
        if (media_->command(word, argument))
            return;
        // The shell's words are recognised only when --host-shell made a shell; without it they
        // fall through the chain and do nothing.
        if (gShell && word == "anytime") {
            zorv::HostShell::instance().setUnattendedEnabled(argument == "on");
            return;
        }
        // Sent as the program end of the shell channel would send them, so the app's own shell
        // code reacts as it does to a click in the tray or the hot key.
        if (gShell && (word == "tray-stop" || word == "panic")) {
            gShell->send(word == "panic" ? "shell.panic" : "shell.stop");
            return;
        }
        if (agent_ && agent_->command(word, argument))
            return;
        if (word == "confirm") {
            zorv::async::spawn(confirm(), "probe confirm");
        } else if (word == "consent") {
            // Everything but "deny" consents, a bare `consent` included.
            session_->respondConsent(argument != "deny");
        } else if (word == "approve") {
            // A bare `approve` means yes; the other forms are read by approve() itself.
            zorv::async::spawn(approve(QString::fromStdString(argument.empty() ? "yes" : argument)),
                               "probe approve");
        } else if (word == "supervised") {
            zorv::async::spawn(session_->setAgentMode(), "probe supervised");
        } else if (word == "secret-entry") {
            session_->setSecretEntry(argument == "on");
        } else if (word == "end") {
            // `end twice` ends the session a second time while the first call may still be under
            // way; see endSession().
            zorv::async::spawn(endSession(argument == "twice"), "probe end");
        } else if (word == "mismatch") {
            zorv::async::spawn(session_->reportCodeMismatch(), "probe mismatch");
        } else if (word == "state") {
            zorv::async::spawn(state(), "probe state");
        } else if (word == "control") {
            zorv::async::spawn(setControl(argument == "on"), "probe control");
        } else if (word == "request-control") {
            session_->requestControl();
        } else if (word == "answer-control") {
            // Here it is the other way round from consent: anything but "allow" refuses, a missing
            // argument too.
            zorv::async::spawn(answerControl(argument == "allow"), "probe answer control");
        } else if (word == "input") {
            // The argument is the packet's JSON text. It has to be an object, since the type field
            // is written into it below; a wrong or missing type from the caller is overwritten.
            auto packet = zorv::json::tryParse(argument);
            if (!packet || !packet->is_object()) {
                emitLine(Json{{"event", "error"}, {"where", "input"}, {"message", "not a JSON object"}});
                return;
            }
            (*packet)["type"] = "input";
            // Read before send(), so a time taken on the receiving side less this one covers the
            // whole way, the send itself included.
            const std::int64_t at = monotonicNs();
            const bool sent = session_->send(std::move(*packet));
            // "sent" is the session's own answer: false means that it did not pass the packet on,
            // and the command is not tried again.
            emitLine(Json{{"event", "input-sent"}, {"sent", sent}, {"atNs", at}});
        } else if (word == "text") {
            emitLine(Json{{"event", "text-sent"}, {"sent", session_->sendText(argument)}});
        } else if (word == "chord") {
            // The keys are split at commas, trimmed, and empty parts dropped: `chord Control,
            // Shift,,A` gives ["Control","Shift","A"], in the order typed.
            Json keys = Json::array();
            for (const QString& key : QString::fromStdString(argument).split(u',', Qt::SkipEmptyParts))
                keys.push_back(key.trimmed().toStdString());
            session_->sendKeyChord(keys);
        } else if (word == "quality") {
            // The host sets the quality of what it sends; a viewer can only ask for one, and sees
            // the result later as a "quality" event.
            if (session_->host)
                zorv::async::spawn(setQuality(argument), "probe quality");
            else
                session_->requestQuality(argument);
        } else if (word == "chat") {
            emitLine(Json{{"event", "chat-sent"}, {"sent", session_->message(argument)}});
        } else if (word == "retry-input") {
            session_->retryNativeInput();
        } else if (word == "mute-channel") {
            // The channel stays open but this side stops hearing it, as if it went silent.
            if (session_->dataChannel)
                QObject::disconnect(session_->dataChannel.data(),
                                    &zorv::webrtc::DataChannel::textMessage, session_, nullptr);
        } else if (word == "close-channel") {
            // The data channel drops as on a broken link; the session makes a new one.
            if (session_->dataChannel)
                session_->dataChannel->close();
        } else if (word == "raw") {
            // A peer that skips this side's send gates, as a modified client could: the text
            // goes straight onto the channel.
            const bool sent = session_->dataChannel &&
                              session_->dataChannel->sendText(QString::fromStdString(argument));
            emitLine(Json{{"event", "raw-sent"}, {"sent", sent}});
        } else if (word == "block") {
            // The session's call is made here and the resulting task handed to serverCall(), which
            // waits for it and prints the answer or the error under the same word.
            zorv::async::spawn(serverCall("block", session_->blockPeer()), "probe block");
        } else if (word == "report") {
            zorv::async::spawn(
                serverCall("report", session_->report("probe@example.test", "Reported by the probe.",
                                                      "abuse")),
                "probe report");
        } else if (word == "note") {
            zorv::async::spawn(serverCall("note", session_->saveNote(argument)), "probe note");
        } else if (word == "share" && argument.empty()) {
            // Without a screen: the clipboard item goes to the other side.
            zorv::async::spawn(clipboardAction(session_->sendClipboardItem()), "probe share");
        } else if (word == "share") {
            // With an argument the word means a screen: `share 0` captures the screen whose id is
            // "0". The branch without an argument has to stay before this one, or it would never
            // be reached.
            zorv::async::spawn(shareSource(argument), "probe share");
        } else if (word == "copy") {
            zorv::async::spawn(clipboardAction(session_->copyToDevice()), "probe copy");
        } else if (word == "paste") {
            zorv::async::spawn(clipboardAction(session_->pasteToHost()), "probe paste");
        } else if (word == "apply") {
            zorv::async::spawn(clipboardAction(session_->applyReceivedClipboardItem()),
                               "probe apply");
        } else if (word == "clipboard") {
            session_->clipboardSync().allow(argument == "on");
            // Prints the state read back from the session and not the argument, so a refused
            // change is visible.
            emitLine(Json{{"event", "clipboard-sharing"}, {"on", session_->clipboardSync().enabled}});
        } else if (word == "control-clipboard") {
            session_->allowControlClipboard(argument == "on");
            emitLine(Json{{"event", "control-clipboard"},
                          {"allowed", session_->controlClipboardAllowed},
                          {"configurable", session_->canConfigureControlClipboard()}});
        } else if (word == "allow-displays") {
            zorv::async::spawn(allowDisplays(argument == "on"), "probe allow displays");
        } else if (word == "answer-displays") {
            zorv::async::spawn(answerDisplays(argument == "allow"), "probe answer displays");
        } else if (word == "secret-entry") {
            session_->setSecretEntry(argument == "on");
        } else if (word == "switch") {
            // atoi() gives 0 for text that is not a number, so a bare `switch` asks for display 0.
            session_->switchRemoteDisplay(std::atoi(argument.c_str()));
        } else if (word == "request-displays") {
            session_->requestDisplays();
        } else if (word == "sample") {
            sample(argument);
        } else if (word == "watch-luma") {
            watchLuma(argument);
        } else if (word == "send") {
            // One chain decides the result: text that does not parse, JSON that is not an object
            // and a message the session did not send all give "sent": false.
            auto message = zorv::json::tryParse(argument);
            const bool sent = message && message->is_object() && session_->send(std::move(*message));
            emitLine(Json{{"event", "sent"}, {"sent", sent}});
        } else if (word == "focus") {
            zorv::async::spawn(focus(), "probe focus");
        } else if (word == "type") {
            // type() takes a key or a text, never both: `type` fills the text and `type-key` just
            // below fills the key.
            zorv::async::spawn(type(std::nullopt, argument), "probe type");
        } else if (word == "type-key") {
            zorv::async::spawn(type(argument, std::nullopt), "probe type");
        } else if (word == "hold") {
            // Read before the toggle, so the line tells whether holds were supported at the moment
            // of the command. "requested" is read after it and already contains the change.
            const bool supported = session_->canHoldHostModifiers();
            session_->toggleHostModifier(argument);
            emitLine(Json{{"event", "holds"},
                          {"supported", supported},
                          {"requested", session_->modifierHolds().requestedKeys()}});
        } else if (word == "release-holds") {
            session_->releaseHostModifiers();
            emitLine(Json{{"event", "holds"},
                          {"requested", session_->modifierHolds().requestedKeys()}});
        } else if (word == "refresh") {
            zorv::async::spawn(session_->refreshSessionCapabilities(), "probe refresh");
        } else if (word == "quit") {
            // Ends the event loop with code 0. main() then closes the window and returns; the
            // session is not ended first, which is what the end command is for.
            QCoreApplication::exit(0);
        }
    }

private:
    // Each turn of a region (fractions X Y W H) of the shown frames between dark and bright, as
    // {"event": "luma", "bright", "atNs"} stamped when its first frame is shown.
    void watchLuma(const std::string& argument) {
        const QStringList parts = QString::fromStdString(argument).split(u' ', Qt::SkipEmptyParts);
        zorv::webrtc::VideoRenderer* renderer = session_->renderer();
        // Four numbers and a renderer are needed. Before the session has a renderer the command
        // fails with an error event and has to be given again.
        if (parts.size() != 4 || !renderer) {
            emitLine(Json{{"event", "error"}, {"where", "watch-luma"}, {"message", "no renderer or bad region"}});
            return;
        }
        const QRectF region(parts[0].toDouble(), parts[1].toDouble(), parts[2].toDouble(),
                            parts[3].toDouble());
        new zorv::tools::LumaWatch(renderer, region, [](bool bright, std::int64_t at) {
            emitLine(Json{{"event", "luma"}, {"bright", bright}, {"atNs", at}});
        });
        // Confirms that the watch is in place, so a script can wait for this line before it causes
        // the change it wants to time.
        emitLine(Json{{"event", "luma-watching"}});
    }

    // The mean luma (0-255) of a region of the last shown frame, given as fractions.
    void sample(const std::string& argument) {
        const QStringList parts = QString::fromStdString(argument).split(u' ', Qt::SkipEmptyParts);
        // A null image stands for both "no renderer" and "no frame shown yet"; the error line
        // below carries the renderer, track and frame count so the two can be told apart.
        const QImage frame = session_->renderer() ? session_->renderer()->currentFrame() : QImage();
        if (parts.size() != 4 || frame.isNull()) {
            zorv::webrtc::VideoRenderer* r = session_->renderer();
            emitLine(Json{{"event", "error"},
                          {"where", "sample"},
                          {"message", "no frame or bad region"},
                          {"renderer", r != nullptr},
                          {"track", r && r->track()},
                          {"shown", r ? r->framesShown() : 0}});
            return;
        }
        // Fractions become pixels of this very frame: `0.25 0.5 0.5 0.25` on 640x360 gives x 160,
        // y 180, width 320, height 90. A size that rounds to zero is raised to one pixel, so `0.5
        // 0.5 0 0` samples a single point, and the intersection cuts off whatever lies outside the
        // frame.
        const QRect region = QRect(int(parts[0].toDouble() * frame.width()),
                                   int(parts[1].toDouble() * frame.height()),
                                   std::max(1, int(parts[2].toDouble() * frame.width())),
                                   std::max(1, int(parts[3].toDouble() * frame.height())))
                                 .intersected(frame.rect());
        double sum = 0;
        // QRect's bottom() and right() are the last row and column inside the rectangle, hence <=.
        // For an empty rectangle they lie before top() and left(), so neither loop runs.
        for (int y = region.top(); y <= region.bottom(); ++y)
            for (int x = region.left(); x <= region.right(); ++x) {
                const QRgb c = frame.pixel(x, y);
                // The three weights add up to 1, so the result keeps the 0-255 range: white gives
                // 255, and pure red 0.299 * 255, about 76.
                sum += 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c);
            }
        // At least 1, so a region wholly outside the frame gives a luma of 0 instead of a division
        // by zero. The product is formed in 64 bits.
        const double pixels = std::max<qint64>(1, qint64(region.width()) * region.height());
        emitLine(Json{{"event", "sample"},
                      {"luma", sum / pixels},
                      {"width", frame.width()},
                      {"height", frame.height()}});
    }

    // Coroutines that outlive the command take their arguments by value, as here: the line they
    // came from is gone once command() has returned and the coroutine resumes later.
    QCoro::Task<void> shareSource(std::string id) {
        try {
            std::optional<zorv::webrtc::ScreenSource> source;
            for (const auto& screen : RemoteSession::screens())
                if (screen.id.toStdString() == id)
                    source = screen;
            // Thrown inside the try block, so an unknown id ends as an ordinary "error" event for
            // "share", like a failure of the capture itself.
            if (!source)
                throw std::runtime_error("no such screen");
            // An empty check, so the probe puts no condition of its own on the capture.
            const RemoteSession::CaptureCheck always;
            co_await session_->share(always, false, settings_.displayFps, source);
        } catch (const std::exception& e) {
            failed("share", e);
        }
    }

    QCoro::Task<void> allowDisplays(bool on) {
        try {
            co_await session_->allowDisplaySwitching(on);
        } catch (const std::exception& e) {
            failed("allow-displays", e);
        }
    }

    QCoro::Task<void> answerDisplays(bool allow) {
        try {
            co_await session_->answerDisplayRequest(allow);
        } catch (const std::exception& e) {
            failed("answer-displays", e);
        }
    }

    // The outcome comes as a "clipboard" event from the session; the action's own result is
    // not printed again.
    static QCoro::Task<void> clipboardAction(QCoro::Task<std::string> action) {
        // The action was already begun when the caller made the task; this coroutine owns the task
        // and waits for it to finish. It is static because it needs nothing from the probe.
        co_await std::move(action);
    }

    // The common shape of a failed command: "where" names the command, so a script can tell which
    // of several commands under way went wrong.
    void failed(const char* where, const std::exception& e) {
        emitLine(Json{{"event", "error"}, {"where", where}, {"message", e.what()}});
    }

    QCoro::Task<void> focus() {
        // Asking the other side takes a round trip, and the session may be destroyed meanwhile.
        // The QPointer turns null then, and the coroutine stops before it prints or touches
        // anything of the probe.
        QPointer<RemoteSession> session = session_;
        const Json result = co_await session_->requestEditableFocus();
        if (!session)
            co_return;
        // No focus was granted or found: the event still comes, with a null result, so that a
        // script waiting for the answer is not left hanging.
        if (!result.is_object()) {
            emitLine(Json{{"event", "focus"}, {"result", nullptr}});
            co_return;
        }
        // "kind" and "interaction" must be in the result, since operator[] on a const object needs
        // an existing key. "bounds" may be missing, so it is asked for with contains() first.
        Json event{{"event", "focus"},
                   {"kind", result["kind"]},
                   {"interaction", result["interaction"]},
                   {"bounds", result.contains("bounds") ? result["bounds"] : Json(nullptr)}};
        emitLine(event);
    }

    // The callers fill exactly one of the two arguments. The result says whether the guarded
    // typing was accepted, and it is printed only if the session still exists after the wait.
    QCoro::Task<void> type(std::optional<std::string> key, std::optional<std::string> text) {
        QPointer<RemoteSession> session = session_;
        const bool accepted = co_await session_->sendGuardedTyping(key, text);
        if (session)
            emitLine(Json{{"event", "typing"}, {"accepted", accepted}});
    }

    // Like its neighbours below, this catches what the session throws and prints it as an event.
    // Success prints nothing here; it shows as a "control" event when the session's state changes.
    QCoro::Task<void> setControl(bool on) {
        try {
            co_await session_->setControl(on);
        } catch (const std::exception& e) {
            failed("control", e);
        }
    }

    QCoro::Task<void> answerControl(bool allow) {
        try {
            co_await session_->answerControlRequest(allow);
        } catch (const std::exception& e) {
            failed("answer-control", e);
        }
    }

    QCoro::Task<void> setQuality(std::string value) {
        try {
            co_await session_->setQuality(value);
        } catch (const std::exception& e) {
            failed("quality", e);
        }
    }

    // `where` is kept as a bare pointer across the wait, so callers must pass a string literal. It
    // serves as the event's name on success and as "where" on failure.
    QCoro::Task<void> serverCall(const char* where, QCoro::Task<Json> call) {
        try {
            Json answer = co_await call;
            emitLine(Json{{"event", where}, {"answer", answer}});
        } catch (const std::exception& e) {
            failed(where, e);
        }
    }

    QCoro::Task<void> state() {
        // The snapshot is taken before the wait, so its fields show the session as it was when the
        // command came; the diagnostics and the sender's settings below are read after it and can
        // be slightly newer.
        Json out = snapshot("state");
        QPointer<RemoteSession> session = session_;
        Json diagnostics = co_await session_->mediaDiagnostics();
        if (!session)
            co_return;
        out["diagnostics"] = diagnostics;
        if (session_->peer) {
            // Only video senders are described. With more than one of them the later overwrites
            // the earlier, since there is a single "sender" entry.
            for (auto* sender : session_->peer->senders()) {
                if (sender->kind() != zorv::webrtc::MediaKind::Video)
                    continue;
                // A limit that is not set is printed as null, which keeps "no limit" apart from a
                // limit of zero.
                const auto p = sender->parameters();
                out["sender"] = Json{
                    {"maxBitrate", p.maxBitrate ? Json(*p.maxBitrate) : Json(nullptr)},
                    {"maxFramerate", p.maxFramerate ? Json(*p.maxFramerate) : Json(nullptr)},
                    {"scaleResolutionDownBy",
                     p.scaleResolutionDownBy ? Json(*p.scaleResolutionDownBy) : Json(nullptr)},
                    {"degradationPreference", optionalJson(p.degradationPreference)}};
            }
        }
        emitLine(out);
    }

    // Starts the session in the way its role needs; a role without a branch of its own, such as
    // joiner or agent, joins with code, passcode and name. `role` refers to the probe's settings
    // and not to a temporary, so it stays valid over the waits.
    QCoro::Task<void> run() {
        try {
            const QString& role = settings_.role;
            if (role == u"technician")
                co_await session_->startSupport(settings_.deviceId);
            else if (role == u"customer")
                co_await session_->claimSupport(settings_.code, settings_.name);
            else if (role == u"host")
                co_await session_->startHost(settings_.deviceId);
            else if (role == u"unattended-host")
                co_await session_->attachUnattended(settings_.grant);
            else if (role == u"asker" || role == u"asked")
                ;  // joined already
            else
                co_await session_->join(settings_.code, settings_.passcode, settings_.name);
            // For an asker or asked device this comes without any wait, because the session was
            // joined before the probe existed.
            emitLine(Json{{"event", "started"}});
        } catch (const std::exception& e) {
            emitLine(Json{{"event", "error"}, {"where", "start"}, {"message", e.what()}});
            // Nothing will end a session that never started.
            if (untilOver_) {
                // With --no-stdin a failed start ends the program with code 1. With commands on
                // stdin it goes on, so the state can still be asked for and the caller decides
                // when to stop.
                QCoreApplication::exit(1);
                co_return;
            }
        }
        // Reports the state the start left behind at once, without waiting for the next signal or
        // timer tick.
        observe();
    }

    // Used by the confirm command and by the automatic confirmation in observe(). A failure prints
    // an event and is not repeated by itself.
    QCoro::Task<void> confirm() {
        try {
            co_await session_->confirmSharePeer();
            emitLine(Json{{"event", "confirmed"}});
        } catch (const std::exception& e) {
            emitLine(Json{{"event", "error"}, {"where", "confirm"}, {"message", e.what()}});
        }
    }

    // "yes", "no", or "full:MINUTES" (an agent in full control for that long).
    QCoro::Task<void> approve(QString answer) {
        // A "full:" answer counts as yes as well. For "full:15" the text after the five characters
        // of "full:" is "15", so the agent gets full control for 15 minutes.
        const bool yes = answer != u"no";
        try {
            if (answer.startsWith(u"full:"))
                co_await session_->approve(true, "full", answer.mid(5).toInt());
            else
                co_await session_->approve(yes);
            emitLine(Json{{"event", "approved"}, {"approve", yes}});
        } catch (const std::exception& e) {
            emitLine(Json{{"event", "error"}, {"where", "approve"}, {"message", e.what()}});
        }
    }

    QCoro::Task<void> endSession(bool twice) {
        // With `twice` the second end() is called before the first has been waited for, so the two
        // overlap if the first needs any time. Both are awaited before the final line, whose
        // "endRequests" field shows how many requests the session really made.
        auto first = session_->end();
        if (twice) {
            auto second = session_->end();
            co_await second;
        }
        co_await first;
        emitLine(snapshot("end-done"));
    }

    // Gathers the session's state into one object under the given event name; "state", "end-done"
    // and "ended" lines all come from here, so a field added here appears in each. It changes
    // nothing in the session.
    Json snapshot(const char* event) const {
        Json out{{"event", event},
                 {"status", session_->status},
                 {"connected", session_->connected},
                 {"ready", session_->ready()},
                 {"approved", session_->approved},
                 {"ended", session_->ended},
                 {"signallingLost", session_->signallingLost},
                 {"frames", session_->peerFrameCount},
                 {"confirmed", session_->codeConfirmed()},
                 {"endRequests", session_->sessionEndRequests()}};
        // The id, the security code, the end time and the last error are left out while they do
        // not exist. Most optional fields further down are present as null instead, so a reader
        // has to handle both forms.
        if (session_->sessionId)
            out["sessionId"] = *session_->sessionId;
        if (auto code = session_->securityCode())
            out["securityCode"] = *code;
        if (session_->endedAt)
            out["endedAt"] = *session_->endedAt;
        if (session_->lastError)
            out["lastError"] = *session_->lastError;
        out["control"] = session_->control;
        out["inputIssue"] = optionalJson(issueName(session_->inputIssue));
        out["desktopAvailable"] = session_->desktopAvailable ? Json(*session_->desktopAvailable)
                                                             : Json(nullptr);
        out["controlPathBlocked"] = session_->controlPathBlocked;
        out["captureControllable"] = session_->captureControllable;
        out["controlRequested"] = session_->controlRequested;
        out["controlRequestPending"] = session_->controlRequestPending;
        out["controlRequestDenied"] = session_->controlRequestDenied;
        out["quality"] = session_->qualityPreset;
        out["effectiveQuality"] = session_->effectiveQuality;
        // The whole chat is listed, while observe() prints just the newest entry when the count
        // changes. Here a script finds messages that arrived close together.
        out["chat"] = Json::array();
        for (const auto& entry : session_->chat)
            out["chat"].push_back(Json{{"text", entry.text}, {"mine", entry.mine}});
        out["transfers"] = Json::array();
        // One entry per transfer in either direction, told apart by "incoming"; file paths are not
        // among the fields.
        for (const auto& row : session_->transfers)
            out["transfers"].push_back(Json{{"id", row->id},
                                            {"name", row->name},
                                            {"size", row->size},
                                            {"state", row->state},
                                            {"incoming", row->incoming}});
        out["canAddNote"] = session_->canAddNote();
        out["media"] = media_->snapshot();
        const auto& actions = session_->actions();
        // The epoch is optional: null until the session has one. observe() reports each new value
        // as an "epoch" event.
        const auto epoch = actions._wireEpoch();
        out["actionEpoch"] = epoch ? Json(*epoch) : Json(nullptr);
        out["typingFocusConfirmed"] = session_->typingFocusConfirmed();
        out["clipboardActionBusy"] = session_->clipboardActionBusy();
        out["canCopyToDevice"] = session_->canCopyToDevice();
        out["canPasteToHost"] = session_->canPasteToHost();
        out["canSendClipboardItem"] = session_->canSendClipboardItem();
        out["supportsFileClipboard"] = session_->supportsFileClipboard();
        out["canSendCopiedFiles"] = session_->canSendCopiedFiles();
        out["hasReceivedClipboardItem"] = session_->hasReceivedClipboardItem();
        // The text sync's state as the clipboard tools read it; times, never texts.
        {
            const zorv::SessionClipboard& sync = session_->clipboardSync();
            out["clipboardSyncing"] = sync.syncing();
            out["clipboardLastSentAt"] = sync.lastSentAt ? Json(*sync.lastSentAt) : Json(nullptr);
            out["clipboardLastReceivedAt"] =
                sync.lastReceivedAt ? Json(*sync.lastReceivedAt) : Json(nullptr);
            out["clipboardLastReceived"] = sync.lastReceivedAt.has_value();
        }
        out["localCapabilities"] = actions.localCapabilities();
        out["peerCapabilities"] = actions.peerCapabilityMap();
        out["holds"] = session_->modifierHolds().requestedKeys();
        out["inputResetGeneration"] = session_->inputResetGeneration;
        // A host shows no remote picture, so the mean is worked out on the viewing side only.
        if (!session_->host)
            out["frameMean"] = zorv::probe::frameMean(*session_);
        return out;
    }

    // Compares the session with what was last printed, field by field, and stores the new value
    // before printing it. A value that changes and changes back between two calls leaves no trace.
    // The automatic answers at the end use flags that are never reset, so each is given at most
    // once in a probe's life.
    void observe() {
        RemoteSession& s = *session_;
        media_->observe();
        // lastStatus_ starts out empty, so the first status is reported too.
        if (s.status != lastStatus_) {
            lastStatus_ = s.status;
            Json event{{"event", "status"},
                       {"status", s.status},
                       {"arabic", s.statusText(true).toStdString()}};
            if (s.sessionId)
                event["sessionId"] = *s.sessionId;
            emitLine(event);
            // Stands inside the status check, so the closing snapshot comes with the change to a
            // terminal status and not again at each timer tick.
            if (s.terminal()) {
                emitLine(snapshot("ended"));
                // The exit is posted, not called directly: the rest of this pass can still print
                // its events, and a session that is over before app.exec() runs still ends the
                // program, since exit() has no effect without a running loop.
                if (untilOver_)
                    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
            }
        }
        // Printed once. A code that is replaced later in the same session is not printed again.
        if (s.code && !codeShown_) {
            codeShown_ = true;
            Json event{{"event", "code"}, {"code", *s.code}};
            if (s.passcode)
                event["passcode"] = *s.passcode;
            if (s.codeExpires)
                event["expires"] = *s.codeExpires;
            emitLine(event);
        }
        // Likewise printed once, as soon as the session can give the code; `state` shows the
        // current one at any time.
        if (auto code = s.securityCode(); code && !securityShown_) {
            securityShown_ = true;
            emitLine(Json{{"event", "security-code"}, {"code", *code}});
        }
        // Prints the total and not the frames since the last line. The count can rise by many
        // between two passes, so there is no line per frame.
        if (s.peerFrameCount != lastFrames_) {
            lastFrames_ = s.peerFrameCount;
            emitLine(Json{{"event", "frames"}, {"decoded", s.peerFrameCount}});
        }
        if (s.signallingLost != lastLost_) {
            lastLost_ = s.signallingLost;
            emitLine(Json{{"event", "signalling"}, {"lost", s.signallingLost}});
        }
        // A cleared error prints nothing and leaves lastError_ as it was, so the same message
        // coming back later is not repeated.
        if (s.lastError && s.lastError != lastError_) {
            lastError_ = s.lastError;
            emitLine(Json{{"event", "last-error"}, {"message", *s.lastError}});
        }
        if (s.control != lastControl_) {
            lastControl_ = s.control;
            emitLine(Json{{"event", "control"}, {"on", s.control}});
        }
        // Compared by name, the same text that is printed; null in the event means that the issue
        // has gone.
        if (issueName(s.inputIssue) != lastIssue_) {
            lastIssue_ = issueName(s.inputIssue);
            emitLine(Json{{"event", "input-issue"}, {"issue", optionalJson(lastIssue_)}});
        }
        // Three states: not known yet (null), available and not available. It starts as unknown,
        // so the first answer in either direction prints a line.
        if (s.desktopAvailable != lastDesktop_) {
            lastDesktop_ = s.desktopAvailable;
            emitLine(Json{{"event", "desktop"},
                          {"available", s.desktopAvailable ? Json(*s.desktopAvailable) : Json(nullptr)}});
        }
        // One line for both values, printed when either changes: the preset that was asked for and
        // the quality really in effect.
        if (s.qualityPreset != lastQuality_ || s.effectiveQuality != lastEffective_) {
            lastQuality_ = s.qualityPreset;
            lastEffective_ = s.effectiveQuality;
            emitLine(Json{{"event", "quality"}, {"value", s.qualityPreset}, {"effective", s.effectiveQuality}});
        }
        if (s.controlPathBlocked != lastBlocked_) {
            lastBlocked_ = s.controlPathBlocked;
            emitLine(Json{{"event", "control-path"}, {"blocked", s.controlPathBlocked}});
        }
        // The address is kept for comparing only and is never followed. A channel that goes away
        // prints nothing; its successor is counted, so the first channel gives "bound": 1 and the
        // one made after a dropped link gives 2.
        if (s.dataChannel.data() != lastChannel_ && s.dataChannel) {
            lastChannel_ = s.dataChannel.data();
            emitLine(Json{{"event", "channel"}, {"bound", ++channelsBound_}});
        }
        // The loss of the epoch is remembered but not printed. The same number coming back after a
        // gap therefore prints again.
        if (const auto epoch = s.actions()._wireEpoch(); epoch != lastEpoch_) {
            lastEpoch_ = epoch;
            if (epoch)
                emitLine(Json{{"event", "epoch"}, {"epoch", *epoch}});
        }
        // Only the start of an interruption is an event; its end just resets the field so that the
        // next one is seen.
        if (s.typingInterrupted() != lastInterrupted_) {
            lastInterrupted_ = s.typingInterrupted();
            if (lastInterrupted_)
                emitLine(Json{{"event", "typing-interrupted"}});
        }
        if (s.controlRequested != lastRequested_) {
            lastRequested_ = s.controlRequested;
            emitLine(Json{{"event", "control-request"}, {"requested", s.controlRequested}});
        }
        // Several entries added between two passes give one line, for the newest. An emptied list
        // prints nothing and leaves the count alone.
        if (int(s.chat.size()) != lastChat_ && !s.chat.empty()) {
            lastChat_ = int(s.chat.size());
            emitLine(Json{{"event", "chat"}, {"text", s.chat.back().text}, {"mine", s.chat.back().mine}});
        }
        observeDisplays();
        observeAgent();
        // The host user's decisions, from the arguments.
        if (s.consentPending && !consentAnswered_ && settings_.consent != u"ask" && s.socket) {
            // Set before the answer is posted, so another pass in between cannot post a second
            // one. The condition also wants a socket: a prompt seen without one is left for a
            // later pass.
            consentAnswered_ = true;
            const bool allow = settings_.consent == u"allow";
            // Posted to the event loop because observe() usually runs inside the session's own
            // changed signal; answering right here would call back into the session in the middle
            // of its work. With `this` as the context the call is dropped if the probe is gone by
            // then.
            QTimer::singleShot(0, this, [this, allow] { session_->respondConsent(allow); });
        }
        if (s.host && s.status == "Approval requested" && !approveAnswered_ &&
            settings_.approve != u"ask") {
            // The same pattern as for consent: first the flag, then the posted call. A later join
            // request in the same session is not answered automatically; that takes the approve
            // command.
            approveAnswered_ = true;
            QTimer::singleShot(0, this, [this, answer = settings_.approve] {
                zorv::async::spawn(approve(answer), "probe approve");
            });
        }
        // Each condition can become true in any order, so they are tested together at every pass
        // until all hold: a host, a security code, a ready and approved session that has not
        // ended.
        if (s.host && settings_.confirm == u"auto" && !confirmStarted_ && s.securityCode() &&
            s.ready() && s.approved && !s.ended) {
            // Stays set even if the confirmation fails, so a failure does not start a new attempt
            // every half second. The confirm command can still try again.
            confirmStarted_ = true;
            QTimer::singleShot(0, this, [this] { zorv::async::spawn(confirm(), "probe confirm"); });
        }
    }

    // The agent participant and its mode and lease, as the host's screen shows them; the lease
    // id is a credential and is never printed.
    void observeAgent() {
        RemoteSession& s = *session_;
        // Only the host knows a participant. Until one has joined, neither event is printed.
        if (!s.host || !s.participant)
            return;
        const auto& p = *s.participant;
        Json participant{{"event", "participant"},
                         {"agent", p.agent},
                         {"onBehalfOf", p.onBehalfOf},
                         {"requestedMode", p.requestedMode},
                         {"mode", p.mode}};
        // The whole object is compared, so a change in any of its fields prints them all, and one
        // line is enough to know the current participant.
        if (participant != lastParticipant_) {
            lastParticipant_ = participant;
            emitLine(participant);
        }
        Json agent{{"event", "agent"},
                   {"mode", s.agentFullControl() ? "full" : "supervised"},
                   {"leaseLive", s.agentLeaseLive()},
                   {"leaseEpoch", s.currentLeaseEpoch},
                   {"unconfirmed", s.agentModeUnconfirmed}};
        // The comparison comes before the remaining time is added. That value shrinks with every
        // pass, so if it were part of lastAgent_ the object would differ each time and a line
        // would appear twice a second.
        if (agent != lastAgent_) {
            lastAgent_ = agent;
            agent["fullLeftMs"] = s.agentFullTimeLeft();
            emitLine(agent);
        }
    }

    void observeDisplays() {
        // First starts the host's automatic share, then reports the capture and the displays as
        // this side sees them.
        RemoteSession& s = *session_;
        // An anytime session is approved from the start: its host shares once the signalling
        // is ready (the viewer is there to take the offer).
        const bool ready = settings_.role != u"unattended-host" ||
                           (s.status != "Preparing" && s.status != "Connecting");
        // Shares once, when the session is approved. The flag is set before the posted call, and
        // it stays set, so a share that failed or was stopped is started again only by the share
        // command.
        if (s.host && s.approved && ready && !shareStarted_ && settings_.share != u"none" &&
            !s.ended) {
            shareStarted_ = true;
            if (settings_.share == u"display")
                QTimer::singleShot(0, this, [this] { zorv::async::spawn(shareSource("0"), "probe share"); });
            else
                QTimer::singleShot(0, this, [this] {
                    zorv::async::spawn(shareDefault(), "probe share");
                });
        }
        // The list can be empty, or hold an empty first entry, while no capture runs. Nothing is
        // printed then, and the last line about a capture is not taken back.
        if (s.host && !s.captureStream.empty() && s.captureStream.front()) {
            const QRect region = s.captureStream.front()->source().region;
            Json capture{{"event", "capture"},
                         {"sourceId", optionalJson(s.captureSourceId)},
                         {"controllable", s.captureControllable},
                         {"width", region.width()},
                         {"height", region.height()}};
            // Compared as a whole: another screen, another size or a change in whether it can be
            // controlled each give a new line.
            if (capture != lastCapture_) {
                lastCapture_ = capture;
                emitLine(capture);
            }
        }
        if (s.host && s.displayRequested != lastDisplayRequest_) {
            lastDisplayRequest_ = s.displayRequested;
            emitLine(Json{{"event", "display-request"}, {"requested", s.displayRequested}});
        }
        Json displays{{"event", "displays"}};
        if (s.host) {
            Json names = Json::array();
            for (const auto& [id, name] : s.approvedDisplayNames)
                names.push_back(name);
            // -1 means that the captured source is not among the approved displays, or that
            // nothing is captured. With approved ids "0" and "1" and "1" being captured, the
            // result is 1: a position in the list and not an id.
            int selected = -1;
            for (std::size_t i = 0; i < s.approvedDisplays.size(); ++i)
                if (s.captureSourceId && s.approvedDisplays[i].first == *s.captureSourceId)
                    selected = int(i);
            // The count is 0 while switching is not allowed, even if names are already approved;
            // "names" still lists them.
            displays["count"] = s.displaySwitchAllowed() ? int(s.approvedDisplays.size()) : 0;
            displays["names"] = names;
            displays["selected"] = selected;
            displays["revision"] = s.displayRevision;
        } else {
            // The viewer's side: these values came from the host. A null "selected" or "revision"
            // means that the host has not told them yet, where the host's own line uses -1 and a
            // number.
            displays["count"] = int(s.remoteDisplayNames.size());
            displays["names"] = s.remoteDisplayNames;
            displays["selected"] = s.selectedDisplay ? Json(*s.selectedDisplay) : Json(nullptr);
            displays["revision"] =
                s.remoteDisplayRevision ? Json(*s.remoteDisplayRevision) : Json(nullptr);
            displays["available"] = s.remoteDisplayCount;
            displays["switchPending"] = s.displaySwitchPending;
            displays["notice"] = optionalJson(s.displayNotice);
            displays["requestPending"] = s.displayRequestPending;
            displays["requestDenied"] = s.displayRequestDenied;
        }
        // lastDisplays_ starts as null, which equals no object, so the first pass always prints a
        // line, with empty lists if need be.
        if (displays != lastDisplays_) {
            lastDisplays_ = displays;
            emitLine(displays);
        }
    }

    // Shares without naming a source. With --share test the session already holds the test picture
    // from the constructor, made at the same 15 frames a second.
    QCoro::Task<void> shareDefault() {
        try {
            const RemoteSession::CaptureCheck always;
            const std::optional<zorv::webrtc::ScreenSource> none;
            co_await session_->share(always, false, 15, none);
        } catch (const std::exception& e) {
            failed("share", e);
        }
    }

    // One of four latches with consentAnswered_, approveAnswered_ and confirmStarted_: set once,
    // never cleared.
    bool shareStarted_ = false;
    bool lastDisplayRequest_ = false;
    Json lastCapture_;
    Json lastDisplays_;

    Settings settings_;
    zorv::Api api_;
    bool untilOver_ = false;
    // Owned through the QObject parent and not by this pointer. The session is deleted in
    // QObject's destructor, after the probe's own members are gone.
    RemoteSession* session_ = nullptr;
    std::string lastStatus_;
    bool codeShown_ = false;
    bool securityShown_ = false;
    // Starts at the session's resting value, like the other plain fields here, so nothing is
    // printed until the first real change.
    std::int64_t lastFrames_ = 0;
    bool lastLost_ = false;
    std::optional<std::string> lastError_;
    bool consentAnswered_ = false;
    bool approveAnswered_ = false;
    Json lastParticipant_;
    Json lastAgent_;
    bool confirmStarted_ = false;
    bool lastControl_ = false;
    std::optional<std::string> lastIssue_;
    std::optional<bool> lastDesktop_;
    std::string lastQuality_;
    std::string lastEffective_;
    bool lastBlocked_ = false;
    const void* lastChannel_ = nullptr;
    int channelsBound_ = 0;
    bool lastRequested_ = false;
    int lastChat_ = 0;
    // This and agent_ refer to the session. As members they are destroyed before the child
    // objects, so neither outlives it.
    std::unique_ptr<zorv::probe::MediaCommands> media_;
    std::unique_ptr<zorv::probe::AgentCommands> agent_;
    QTimer poll_;
    std::optional<std::int64_t> lastEpoch_;
    bool lastInterrupted_ = false;
};

}  // namespace

// Each line of stdin to `handle`; the app exits when stdin closes.
std::unique_ptr<QSocketNotifier> readLines(std::function<void(const std::string&)> handle) {
    // The notifier is both the return value and the context of the connection: the caller has to
    // keep it for as long as lines should be read, and destroying it ends the reading.
    auto input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QSocketNotifier* notifier = input.get();
    // Shared, because what is left of an unfinished line must last from one activation to the next
    // and the lambda may be copied.
    auto buffer = std::make_shared<std::string>();
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, buffer, handle] {
        char chunk[4096];
        // Reads the descriptor directly. A buffered stream such as std::cin could take in more
        // than one line and keep the rest, and the notifier would not fire for bytes already
        // taken.
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // Zero is the end of the input and a negative value an error; both stop the program with
        // code 0. Text without a closing newline that is still in the buffer is not handled.
        if (n <= 0) {
            // A descriptor at its end stays readable, so an enabled notifier would fire again and
            // again until the loop stops.
            notifier->setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        buffer->append(chunk, size_t(n));
        // A read can end anywhere: "sta" and then "te\nquit\n" give nothing after the first and
        // the lines "state" and "quit" after the second. What follows the last newline waits in
        // the buffer.
        for (auto at = buffer->find('\n'); at != std::string::npos; at = buffer->find('\n')) {
            const std::string line = buffer->substr(0, at);
            // The line is taken out before it is handled, so the buffer holds only unread text
            // while the handler runs.
            buffer->erase(0, at + 1);
            if (!line.empty())
                handle(line);
        }
    });
    return input;
}

int main(int argc, char** argv) {
    // Headless by default: the video renderer needs a widget platform, not a display. The
    // program's Linux side needs the real X server.
    bool nativeX11 = false;
    // The platform has to be in the environment before QApplication is built, and the parser runs
    // only after that, so the few options that decide it are searched for by hand. The bound i + 1
    // leaves room for the value after --native.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--native" && std::string(argv[i + 1]) == "x11")
            nativeX11 = true;
    // The same option written as one argument. The parser accepts both spellings, so both are
    // looked for.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--native=x11")
            nativeX11 = true;
    // Sharing the display captures the X server's root window at the shared screen's rectangle,
    // so the screens must be the X server's too: the offscreen platform's one 800x600 screen
    // would share only the top left of a larger display.
    bool sharesDisplay = false;
    for (int i = 1; i < argc; ++i)
        if ((std::string(argv[i]) == "--share" && i + 1 < argc &&
             std::string(argv[i + 1]) == "display") ||
            std::string(argv[i]) == "--share=display")
            sharesDisplay = true;
    // Without a DISPLAY there is no X server to capture, and asking for xcb would stop the program
    // at start.
    sharesDisplay = sharesDisplay && !qEnvironmentVariableIsEmpty("DISPLAY");
    // A window of the session screen goes on DISPLAY unless a platform was asked for.
    bool showsWindow = false;
    // The prefix test takes in "--show" as well as "--show=composer".
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--screen" || std::string(argv[i]).rfind("--show", 0) == 0)
            showsWindow = true;
    // The X11 side and a shared display need xcb and override a platform set from outside. A
    // window alone asks for xcb only if none was set, and without any of these the fallback is the
    // offscreen platform.
    if (nativeX11 || sharesDisplay || (showsWindow && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")))
        qputenv("QT_QPA_PLATFORM", "xcb");
    else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Read before Qt sees them: on a display, Qt takes "-name"/"--name" as its own option.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zorv-session-probe"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Drives one side of a remote session and prints status changes and events as JSON "
        "lines.\nCommands on stdin, one per line: confirm, consent allow|deny, approve [no|full:MINUTES], supervised, secret-entry on|off, "
        "end [twice], mismatch, state, quit, control on|off, request-control, "
        "answer-control allow|deny, input <packet>, text <t>, chord <K1,K2>, quality <preset>, "
        "chat <t>, retry-input, mute-channel, close-channel, block, report, note <t>, call, "
        "answer-call yes|no, hang-up, mute on|off, record, stop-record, save-recording <path>, "
        "answer-record yes|no, "
        "offer <path>, offer-copied, accept <id> <path>, save <id>, cancel <id>, publish <dir>|none, "
        "folder <token> <page>, download <token>, focus, type <t>, type-key Enter|Backspace, "
        "hold <key>, release-holds, refresh, allow|decline <askId> (asked, --answer ask); "
        "with --screen or --show also dump and "
        "screenshot <file>; a command may also be given as "
        "{\"cmd\",\"arg\"}. The probe ends when stdin closes, or with "
        "--no-stdin once the session is over.\nA token or passcode given on the command line "
        "is visible to every user of the machine in the process list: prefer --token-file or "
        "ZORV_TOKEN, --passcode-file or ZORV_PASSCODE."));
    parser.addHelpOption();
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Workspace server address (http://...)."),
                                    QStringLiteral("url"));
    const QCommandLineOption role(
        QStringLiteral("role"),
        QStringLiteral("technician (gives help), customer (claims a support code), host "
                       "(shares with code and passcode), joiner (joins with them) or "
                       "unattended-host (serves an accepted anytime request with --grant, or "
                       "runs this computer's own agent with --enable), unattended-viewer "
                       "(a member's --request to the device --device-id through its grant), "
                       "asker (asks the device --ask-device to share and joins when allowed) or "
                       "asked (a signed-in, enrolled device on presence answering asks with "
                       "--answer)."),
        QStringLiteral("role"));
    const QCommandLineOption token(
        QStringLiteral("token"),
        QStringLiteral("Bearer token (technician and host); visible in the process list."),
        QStringLiteral("token"));
    const QCommandLineOption tokenFile(
        QStringLiteral("token-file"),
        QStringLiteral("Read the bearer token from the first line of this file (or set "
                       "ZORV_TOKEN)."),
        QStringLiteral("file"));
    const QCommandLineOption code(QStringLiteral("code"),
                                  QStringLiteral("Support code or session code to use."),
                                  QStringLiteral("code"));
    const QCommandLineOption passcode(
        QStringLiteral("passcode"),
        QStringLiteral("Passcode (joiner); visible in the process list."),
        QStringLiteral("passcode"));
    const QCommandLineOption passcodeFile(
        QStringLiteral("passcode-file"),
        QStringLiteral("Read the passcode from the first line of this file (or set "
                       "ZORV_PASSCODE)."),
        QStringLiteral("file"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("Display name."),
                                  QStringLiteral("name"), QStringLiteral("Probe"));
    const QCommandLineOption device(QStringLiteral("device-id"),
                                    QStringLiteral("This device's id."), QStringLiteral("id"),
                                    QStringLiteral("5f0c2e7a-3b1d-4c8e-9a6f-2d4b8e1c7a30"));
    const QCommandLineOption consent(
        QStringLiteral("consent"),
        QStringLiteral("Customer's answer: allow, deny or ask (wait for a command)."),
        QStringLiteral("answer"), QStringLiteral("allow"));
    const QCommandLineOption approve(
        QStringLiteral("approve"),
        QStringLiteral("Host's answer to a join request: yes, no, full:MINUTES (an agent in full control) or ask."),
        QStringLiteral("answer"), QStringLiteral("yes"));
    const QCommandLineOption confirm(
        QStringLiteral("confirm"),
        QStringLiteral("Host confirms the security code: auto (as soon as it is shown) or ask."),
        QStringLiteral("mode"), QStringLiteral("auto"));
    const QCommandLineOption share(QStringLiteral("share"),
                                   QStringLiteral("Host's screen: test (a synthetic picture), "
                                                  "display (screen 0) or none."),
                                   QStringLiteral("source"), QStringLiteral("test"));
    const QCommandLineOption native(
        QStringLiteral("native"),
        QStringLiteral("x11: answer the host channel in this process with the program's Linux "
                       "side (input through XTest on DISPLAY)."),
        QStringLiteral("side"));
    const QCommandLineOption nativeLog(
        QStringLiteral("native-log"),
        QStringLiteral("Print every host-channel call as {\"event\":\"native\",...}."));
    const QCommandLineOption microphone(
        QStringLiteral("microphone"),
        QStringLiteral("What a call opens: default (the default input), test (a tone) or none."),
        QStringLiteral("source"), QStringLiteral("default"));
    const QCommandLineOption loopback(QStringLiteral("loopback"),
                                      QStringLiteral("Gather loopback addresses only."));
    const QCommandLineOption noStdin(
        QStringLiteral("no-stdin"),
        QStringLiteral("Read no commands (for a probe in the background, </dev/null); end once "
                       "the session is over."));
    parser.addOptions({server, role, token, tokenFile, code, passcode, passcodeFile, name, device,
                       consent, approve, confirm, share, loopback, noStdin});
    const QCommandLineOption trace(
        QStringLiteral("trace"),
        QStringLiteral("Print each received data-channel message as {\"event\":\"message\",...}."));
    parser.addOptions({native, nativeLog, trace, microphone});
    const QCommandLineOption fps(QStringLiteral("fps"),
                                 QStringLiteral("Frames a second of a shared display (1-60, 10 by default)."),
                                 QStringLiteral("n"), QStringLiteral("10"));
    parser.addOption(fps);
    const QCommandLineOption grant(
        QStringLiteral("grant"),
        QStringLiteral("unattended-host: the host grant of the accepted request (JSON with "
                       "\"sessionId\" and \"hostTicket\")."),
        QStringLiteral("json"));
    const QCommandLineOption video(QStringLiteral("video"),
                                   QStringLiteral("The test picture's size, WxH (default 640x360)."),
                                   QStringLiteral("size"));
    const QCommandLineOption hostShell(
        QStringLiteral("host-shell"),
        QStringLiteral("Follow the session with the app's tray shell and print each shell call as "
                       "a native line; stdin adds anytime on|off, tray-stop, panic."));
    const QCommandLineOption hotkey(
        QStringLiteral("hotkey"),
        QStringLiteral("--host-shell: whether the program holds the panic hot key (on or off)."),
        QStringLiteral("on|off"), QStringLiteral("on"));
    parser.addOptions({hostShell, hotkey});
    const QCommandLineOption request(
        QStringLiteral("request"),
        QStringLiteral("unattended-viewer: connect, preview or reboot."), QStringLiteral("kind"),
        QStringLiteral("connect"));
    parser.addOption(request);
    const QCommandLineOption enable(
        QStringLiteral("enable"),
        QStringLiteral("unattended-host without --grant: this computer's own agent (with "
                       "--native x11 and the owner's token) allows these, comma-separated: "
                       "control, reboot, clipboard."),
        QStringLiteral("list"));
    const QCommandLineOption agentToken(
        QStringLiteral("agent-token"),
        QStringLiteral("agent: the agent token it joins with (or ZORV_AGENT_TOKEN); visible in the "
                       "process list."),
        QStringLiteral("token"));
    parser.addOptions({grant, video, agentToken, enable});
    const QCommandLineOption askDevice(
        QStringLiteral("ask-device"),
        QStringLiteral("asker: the id of the workspace device asked to share."),
        QStringLiteral("id"));
    const QCommandLineOption answer(
        QStringLiteral("answer"),
        QStringLiteral("asked: the answer to every ask: allow, decline or ask (wait for "
                       "\"allow ASKID\" or \"decline ASKID\")."),
        QStringLiteral("answer"), QStringLiteral("allow"));
    const QCommandLineOption busy(
        QStringLiteral("busy"),
        QStringLiteral("asked: behave as a device already in a session (asks get no dialog)."));
    parser.addOptions({askDevice, answer, busy});
    const QCommandLineOption screen(
        QStringLiteral("screen"),
        QStringLiteral("Show the real session screen over the live session in a window."));
    const QCommandLineOption show(
        QStringLiteral("show"),
        QStringLiteral("Viewer: show one component over the live session: key-menu or composer."),
        QStringLiteral("component"));
    const QCommandLineOption size(QStringLiteral("size"),
                                  QStringLiteral("The window's size, WxH (default 1280x800)."),
                                  QStringLiteral("size"), QStringLiteral("1280x800"));
    const QCommandLineOption arabic(QStringLiteral("arabic"),
                                    QStringLiteral("The window in Arabic, right to left; with --host-shell, "
                                                   "the shell's texts in Arabic."));
    parser.addOptions({screen, show, size, arabic});
    // Parses the copy made before QApplication could remove anything from argv. process() itself
    // ends the program for --help and for options it does not know.
    parser.process(arguments);

    Settings settings;
    settings.role = parser.value(role);
    // Wrong usage is reported on stderr with exit code 2, so stdout carries nothing but event
    // lines. The checks from here on run before any session is made.
    if (!QStringList{"technician", "customer", "host", "joiner", "unattended-host",
                     "unattended-viewer", "agent", "asker", "asked"}
             .contains(settings.role)) {
        std::fprintf(stderr,
                     "zorv-session-probe: --role must be technician, customer, host, joiner, "
                     "unattended-host, unattended-viewer, agent, asker or asked\n");
        return 2;
    }
    if (settings.role == u"asker" && !parser.isSet(askDevice)) {
        std::fprintf(stderr, "zorv-session-probe: asker needs --ask-device ID\n");
        return 2;
    }
    if (!QStringList{"allow", "decline", "ask"}.contains(parser.value(answer))) {
        std::fprintf(stderr, "zorv-session-probe: --answer takes allow, decline or ask\n");
        return 2;
    }
    // Without --grant the role means something else: the computer's own agent, which takes a
    // separate path further down and never makes a Probe.
    const bool agentHost = settings.role == u"unattended-host" && !parser.isSet(grant);
    if (settings.role == u"unattended-host" && !agentHost) {
        const auto parsed = zorv::json::tryParse(parser.value(grant).toStdString());
        if (!parsed || !parsed->is_object()) {
            std::fprintf(stderr, "zorv-session-probe: unattended-host needs --grant JSON\n");
            return 2;
        }
        settings.grant = *parsed;
    }
    if (parser.isSet(video)) {
        const QStringList parts = parser.value(video).split(QLatin1Char('x'));
        // "640x360" gives 640 and 360. "640" alone and "640x360x2" leave h at 0, and text that is
        // not a number gives 0 too, so one range check below rejects them all.
        const int w = parts.value(0).toInt(), h = parts.size() == 2 ? parts[1].toInt() : 0;
        if (w < 16 || h < 16 || w > 7680 || h > 4320) {
            std::fprintf(stderr, "zorv-session-probe: --video takes WxH\n");
            return 2;
        }
        settings.video = QSize(w, h);
    }
    std::optional<zorv::probe::ProbeScreen::Shows> shows;
    if (parser.isSet(screen) && parser.isSet(show)) {
        std::fprintf(stderr, "zorv-session-probe: give --screen or --show, not both\n");
        return 2;
    }
    if (parser.isSet(screen)) {
        shows = zorv::probe::ProbeScreen::Shows::screen;
    } else if (parser.isSet(show)) {
        if (parser.value(show) == u"key-menu")
            shows = zorv::probe::ProbeScreen::Shows::keyMenu;
        else if (parser.value(show) == u"composer")
            shows = zorv::probe::ProbeScreen::Shows::composer;
        else {
            std::fprintf(stderr, "zorv-session-probe: --show takes key-menu or composer\n");
            return 2;
        }
    }
    const bool viewerRole = settings.role == u"technician" || settings.role == u"joiner";
    const bool hostRole = settings.role == u"customer" || settings.role == u"host";
    // A viewer may show any of the three; a customer or host just the whole session screen. The
    // remaining roles get no window, which also means that an asker or asked device never reaches
    // the window code below without a probe.
    if (shows && !viewerRole && !(hostRole && *shows == zorv::probe::ProbeScreen::Shows::screen)) {
        std::fprintf(stderr, "zorv-session-probe: --screen is for a technician, joiner, customer "
                             "or host, --show for a viewer (technician or joiner)\n");
        return 2;
    }
    QSize windowSize;
    {
        // Read and checked even when no window is shown; the default of 1280x800 passes.
        const QStringList parts = parser.value(size).split(QLatin1Char('x'));
        const int w = parts.value(0).toInt(), h = parts.size() == 2 ? parts[1].toInt() : 0;
        if (w < 200 || h < 150 || w > 7680 || h > 4320) {
            std::fprintf(stderr, "zorv-session-probe: --size takes WxH\n");
            return 2;
        }
        windowSize = QSize(w, h);
    }
    if (!parser.isSet(server)) {
        std::fprintf(stderr, "zorv-session-probe: --server is required\n");
        return 2;
    }
    settings.consent = parser.value(consent);
    settings.approve = parser.value(approve);
    settings.confirm = parser.value(confirm);
    settings.share = parser.value(share);
    // Out-of-range values are brought into range instead of refused: 100 becomes 60, and 0 or text
    // that is not a number becomes 1.
    settings.displayFps = std::clamp(parser.value(fps).toInt(), 1, 60);
    if (parser.value(microphone) == u"test")
        settings.microphone = zorv::MicrophoneSetting::test;
    else if (parser.value(microphone) == u"none")
        settings.microphone = zorv::MicrophoneSetting::none;
    else if (parser.value(microphone) != u"default") {
        std::fprintf(stderr, "zorv-session-probe: --microphone takes default, test or none\n");
        return 2;
    }
    settings.trace = parser.isSet(trace);
    settings.code = parser.value(code).toStdString();
    // Keeps "not given" apart from "given but empty", which parser.value() alone would not show.
    auto given = [&parser](const QCommandLineOption& option) -> std::optional<std::string> {
        if (!parser.isSet(option))
            return std::nullopt;
        return parser.value(option).toStdString();
    };
    std::optional<std::string> bearer;
    try {
        // The three names are the option, the file option and the environment variable the secret
        // may come from. A std::invalid_argument from here ends the program with its text and code
        // 2.
        bearer = zorv::tools::readSecret({"--token", "--token-file", "ZORV_TOKEN"}, given(token),
                                         given(tokenFile));
        settings.passcode =
            zorv::tools::readSecret({"--passcode", "--passcode-file", "ZORV_PASSCODE"},
                                    given(passcode), given(passcodeFile))
                .value_or("");
        // The agent joins with its own token as the bearer, in place of a user's.
        if (settings.role == u"agent") {
            // Replaces whatever bearer was read above, so an agent never joins with a user's
            // token. There is no fallback: without an agent token the program stops.
            bearer = zorv::tools::readSecret({"--agent-token", "--agent-token-file", "ZORV_AGENT_TOKEN"},
                                             given(agentToken), std::nullopt);
            if (!bearer) {
                std::fprintf(stderr, "zorv-session-probe: agent needs --agent-token\n");
                return 2;
            }
        }
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "zorv-session-probe: %s\n", e.what());
        return 2;
    }
    settings.name = parser.value(name).toStdString();
    settings.deviceId = parser.value(device).toStdString();

    // Declared before the shell and the probe, so it is destroyed after them and the host channel
    // is there for as long as they can call it. It is also built first, so the channel is
    // published before a session starts.
    std::unique_ptr<NativeSide> nativeSide;
    if (parser.isSet(native)) {
        if (parser.value(native) != u"x11") {
            std::fprintf(stderr, "zorv-session-probe: --native takes x11\n");
            return 2;
        }
        nativeSide = std::make_unique<NativeSide>(parser.isSet(nativeLog));
    }

    if (agentHost) {
        // This agent works through the host channel, so it cannot run without a native side.
        if (!nativeSide) {
            std::fprintf(stderr, "zorv-session-probe: the agent host needs --native x11\n");
            return 2;
        }
        zorv::probe::AgentHostOptions options;
        options.server = parser.value(server).toStdString();
        options.token = bearer;
        options.deviceId = settings.deviceId;
        options.loopback = parser.isSet(loopback);
        // `control,reboot` sets two flags and leaves clipboard off. Empty parts are skipped, so
        // without --enable nothing is allowed; an unknown word is an error and is not passed over.
        for (const QString& item : parser.value(enable).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (item == u"control")
                options.control = true;
            else if (item == u"reboot")
                options.reboot = true;
            else if (item == u"clipboard")
                options.clipboard = true;
            else {
                std::fprintf(stderr, "zorv-session-probe: --enable takes control, reboot, clipboard\n");
                return 2;
            }
        }
        // This path has its own event loop run and returns from main(). It reads no commands from
        // stdin.
        zorv::probe::startAgentHost(std::move(options), emitLine);
        return app.exec();
    }

    if (settings.role == u"unattended-viewer") {
        if (!QStringList{"connect", "preview", "reboot"}.contains(parser.value(request)) ||
            settings.deviceId.empty()) {
            std::fprintf(stderr, "zorv-session-probe: unattended-viewer needs --device-id and "
                                 "--request connect, preview or reboot\n");
            return 2;
        }
        // The viewer through a grant is likewise handled outside Probe; it needs the same server,
        // token and loopback choices.
        zorv::probe::AnytimeViewerOptions options;
        options.server = parser.value(server).toStdString();
        options.token = bearer;
        options.deviceId = settings.deviceId;
        options.request = parser.value(request).toStdString();
        options.loopback = parser.isSet(loopback);
        const bool untilOver = parser.isSet(noStdin);
        options.untilOver = untilOver;
        // What comes back is the function that takes this role's command lines. It is connected to
        // stdin only if commands are to be read; otherwise the option untilOver says that the end
        // of the session ends the program.
        auto handle = zorv::probe::startAnytimeViewer(std::move(options), emitLine);
        // Declared outside the if, so the notifier lives until app.exec() has returned.
        std::unique_ptr<QSocketNotifier> lines;
        if (!untilOver)
            lines = readLines(handle);
        return app.exec();
    }

    std::unique_ptr<zorv::probe::ProbeShell> shellSide;
    if (parser.isSet(hostShell)) {
        if (parser.value(hotkey) != u"on" && parser.value(hotkey) != u"off") {
            std::fprintf(stderr, "zorv-session-probe: --hotkey takes on or off\n");
            return 2;
        }
        // Stays empty without --native x11. With it, calls can go on to the in-process Linux side;
        // the raw pointer holds because nativeSide is destroyed after the shell.
        zorv::probe::ProbeShell::Forward forward;
        if (nativeSide)
            forward = [side = nativeSide.get()](zorv::MessageBytes m, zorv::ReplyCallback r) {
                side->forward(std::move(m), std::move(r));
            };
        shellSide = std::make_unique<zorv::probe::ProbeShell>(
            parser.isSet(arabic), parser.value(hotkey) == u"on", forward, emitLine);
        // Set before any Probe is built: its constructor looks at gShell to decide whether the
        // app's shell follows the session.
        gShell = shellSide.get();
    }

    const bool readCommands = !parser.isSet(noStdin);
    // The asker and the asked device drive a probe only once their session was joined.
    std::unique_ptr<Probe> probe;
    // Declared after `probe`, since its callback refers to that variable: this way the ask side is
    // destroyed first and cannot call back into a dead one.
    std::unique_ptr<zorv::probe::AskSide> askSide;
    const bool asking = settings.role == u"asker" || settings.role == u"asked";
    if (asking) {
        zorv::probe::AskOptions options;
        options.server = parser.value(server).toStdString();
        options.token = bearer;
        options.askDevice = parser.value(askDevice).toStdString();
        options.answer = parser.value(answer);
        options.busy = parser.isSet(busy);
        const bool viaLoopback = parser.isSet(loopback);
        // Runs when the ask side has a joined session. Settings, server and token are captured as
        // copies, the server before `options` is moved away below; `probe` is captured by
        // reference, because it is what gets filled.
        auto adopt = [&probe, settings, server = options.server, bearer, viaLoopback,
                      readCommands](RemoteSession* session) {
            if (viaLoopback)
                session->addressPolicy = zorv::webrtc::AddressPolicy::LoopbackOnly;
            // Assigning here destroys a probe from an earlier ask together with its session, so
            // there is one probe at a time.
            probe = std::make_unique<Probe>(settings, server, bearer, viaLoopback, !readCommands,
                                            session);
            probe->start();
        };
        askSide = std::make_unique<zorv::probe::AskSide>(std::move(options), emitLine, adopt);
    } else {
        probe = std::make_unique<Probe>(settings, parser.value(server).toStdString(), bearer,
                                        parser.isSet(loopback), !readCommands);
    }
    std::unique_ptr<zorv::probe::ProbeScreen> screenWindow;
    if (shows && probe)
        screenWindow = std::make_unique<zorv::probe::ProbeScreen>(probe->session(), *shows, windowSize,
                                                           parser.isSet(arabic), emitLine);
    // A command for the window first; anything else goes to the session.
    auto command = [&](const std::string& line) {
        // The window is asked first and only for words it knows; the rest falls through to the ask
        // side and then to the probe.
        if (screenWindow) {
            // Without a space find() gives npos, and substr(0, npos) is then the whole line, so a
            // bare word works without a case of its own.
            const auto space = line.find(' ');
            const std::string word = line.substr(0, space);
            if (screenWindow->command(word, space == std::string::npos ? "" : line.substr(space + 1)))
                return;
        }
        const auto space = line.find(' ');
        // The ask side's words, such as `allow ASKID`, must be caught before the probe, which
        // would ignore them.
        if (askSide && askSide->command(line.substr(0, space),
                                        space == std::string::npos ? "" : line.substr(space + 1)))
            return;
        // An asker or asked device has no probe until its session is joined. Session commands
        // given before that are dropped, not kept for later.
        if (probe)
            probe->command(line);
    };
    // Declared after everything the command lambda refers to, so the reading stops before any of
    // it is destroyed.
    std::unique_ptr<QSocketNotifier> input;
    if (readCommands)
        input = readLines(command);
    // Started last, when the window is attached and commands can be read, so neither misses the
    // first changes. An asking role has no probe at this point and starts its ask side instead.
    if (probe)
        probe->start();
    else if (settings.role == u"asker")
        askSide->startAsker();
    else
        askSide->startAsked();
    // The code comes from whichever exit() ended the loop: 0 for quit, closed stdin or a finished
    // session, 1 for a failed start with --no-stdin.
    const int exitCode = app.exec();
    // The screen lets go of held input while the session still exists.
    screenWindow.reset();
    return exitCode;
}
