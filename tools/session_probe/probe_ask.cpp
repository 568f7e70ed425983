/*
 * Plays either end of an ask to share, printing each step as a JSON event and passing a joined
 * session to the adopt callback. The asker sends one ask and ends the program unless it is
 * accepted. The asked end builds a workspace over an in-memory vault, waits until it is on
 * presence and starts an inbox whose callbacks answer from the options. Typed answers travel
 * through State::typed: command() writes them and the inbox's ask callback polls for them. The
 * coroutines hold a bare State pointer, so the AskSide must outlive them.
 */
#include "tools/session_probe/probe_ask.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTemporaryDir>

#include <map>
#include <stdexcept>

#include "app/api.h"
#include "app/api_exception.h"
#include "app/async.h"
#include "app/clock.h"
#include "app/host_channel.h"
#include "app/l10n/text_pair.h"
#include "app/remote_session.h"
#include "app/share_ask.h"
#include "app/state.h"
#include "common/json.h"
#include "common/messenger.h"
#include "tools/memory_vault.h"

namespace zorv::probe {

using Json = nlohmann::ordered_json;

struct AskSide::State {
    AskOptions options;
    Emit print;
    Adopt adopt;
    Api api;
    // The asked device's workspace, with its own vault and preferences.
    QTemporaryDir scratch;
    // Each of these is built on ones above it, and members are destroyed in reverse order, so the
    // workspace goes before the channel, the vault and the messengers, and the scratch directory
    // is removed after them all.
    std::unique_ptr<MessengerPair> messengers;
    std::unique_ptr<tools::MemoryVault> vault;
    std::unique_ptr<HostChannel> channel;
    std::unique_ptr<Workspace> workspace;
    QPointer<ShareAskInbox> inbox;
    // Does not own the session. It turns null when the session is deleted, and the busy callback
    // then stops reporting busy unless options.busy is set.
    QPointer<RemoteSession> session;
    // --answer ask: the answers typed so far, by ask id.
    std::map<std::string, bool> typed;

    // The api reads options.server, not the moved-from `o`, which works because options is
    // declared first. print and adopt are still empty here; the AskSide constructor fills them
    // before anything starts.
    explicit State(AskOptions o) : options(std::move(o)), api(options.server) {
        api.token = options.token;
    }

    // Lines are built here, outside the coroutines (g++ 12 mishandles braced temporaries in
    // them).
    void outcome(const char* word, const char* message) {
        print(Json{{"event", "ask"}, {"outcome", word}, {"message", message}});
    }
    void failure(const char* where, const std::string& message) {
        print(Json{{"event", "error"}, {"where", where}, {"message", message}});
    }
    void line(const char* event, const char* key, const std::string& value) {
        print(Json{{"event", event}, {key, value}});
    }

    void notice(const QString& text) {
        print(Json{{"event", "notice"}, {"text", text.toStdString()}});
    }
};

namespace {

// The name only dresses up a notice, so no failure here may stop the ask: a failed request, an
// unlisted device or a missing name all give back the id. The id is taken by value to survive the
// await.
QCoro::Task<std::string> deviceName(Api& api, std::string id) {
    try {
        const Json listed = co_await api.request("GET", "/api/devices");
        if (const Json* rows = json::field(listed, "devices"); rows && rows->is_array())
            for (const Json& row : *rows)
                if (json::string(row, "id") == id)
                    co_return json::string(row, "name").value_or(id);
    } catch (...) {
    }
    co_return id;
}

// Declined and expired are valid answers and exit with 0, while another exception exits with 1. An
// accepted ask leaves the program running with the session.
QCoro::Task<void> ask(AskSide::State* d) {
    const std::string name = co_await deviceName(d->api, d->options.askDevice);
    // The callers' texts, as the shell and the Devices page show them.
    d->notice(zorv::tr(false, "Asked. Waiting for an answer on %1.", "تم الطلب. بانتظار الرد من %1.")
                  .arg(QString::fromStdString(name)));
    try {
        RemoteSession* session = co_await askToShare(d->api, d->options.askDevice, {});
        d->outcome("accepted", "");
        d->session = session;
        d->adopt(session);
    } catch (const ShareAskDeclined& e) {
        d->outcome("declined", e.what());
        QCoreApplication::exit(0);
    } catch (const ShareAskExpired& e) {
        d->outcome("expired", e.what());
        QCoreApplication::exit(0);
    } catch (const std::exception& e) {
        d->failure("ask", e.what());
        QCoreApplication::exit(1);
    }
}

// "asked-ready" is printed last, after the inbox has started, so a script can wait for that line
// before it sends an ask.
QCoro::Task<void> enrolAndListen(AskSide::State* d) {
    Workspace& w = *d->workspace;
    try {
        co_await w.initialize();
    } catch (const std::exception& e) {
        d->failure("initialize", e.what());
        QCoreApplication::exit(1);
        co_return;
    }
    // On presence once the workspace is enrolled and its socket open.
    const std::int64_t end = monotonicNowMs() + 30'000;
    while ((!w.deviceId || !w.presenceChannel) && monotonicNowMs() < end)
        co_await async::sleep(50);
    // The loop above also ends after its 30 seconds, so both conditions are tested again; the
    // enrolment's own error is preferred as the message if there is one.
    if (!w.deviceId || !w.presenceChannel) {
        d->failure("enrol", w.enrollmentError.value_or("not on presence"));
        QCoreApplication::exit(1);
        co_return;
    }
    ShareAskInbox::Callbacks callbacks;
    callbacks.words = [] { return shareAskWords(false); };
    callbacks.busy = [d] { return d->options.busy || d->session != nullptr; };
    callbacks.notice = [d](const QString& text) { d->notice(text); };
    // Storing the session also makes the busy callback answer true for as long as the session
    // lives.
    callbacks.onSession = [d](RemoteSession* session) {
        d->session = session;
        d->adopt(session);
    };
    // Gives true or false for an answer and nullopt when the ask closed before one came. `d` is
    // read through the closure, not the coroutine frame, so the closure has to live until the
    // answer is given.
    callbacks.ask = [d](Json asked, QPointer<ShareAskClosed> closed)
        -> QCoro::Task<std::optional<bool>> {
        const std::string id = json::string(asked, "askId").value_or("");
        Json line = asked;
        line["event"] = "ask";
        d->print(line);
        if (d->options.answer == u"allow")
            co_return true;
        if (d->options.answer == u"decline")
            co_return false;
        // Waits for "allow ID" or "decline ID", or the ask closing elsewhere.
        while (closed && !closed->fired() && !d->typed.count(id))
            co_await async::sleep(50);
        // Typed answers are looked up before the closing is reported, so one that arrives in the
        // same 50 ms step still counts. Entries are not erased, so an answer typed ahead of its
        // ask also works.
        if (auto it = d->typed.find(id); it != d->typed.end())
            co_return it->second;
        d->line("ask-closed", "askId", id);
        co_return std::nullopt;
    };
    d->inbox = new ShareAskInbox(w, std::move(callbacks), &w);
    d->inbox->start();
    d->line("asked-ready", "deviceId", *w.deviceId);
}

}  // namespace

AskSide::AskSide(AskOptions options, Emit print, Adopt adopt)
    : d(std::make_unique<State>(std::move(options))) {
    d->print = std::move(print);
    d->adopt = std::move(adopt);
}

// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
AskSide::~AskSide() = default;

void AskSide::startAsker() {
    async::spawn(ask(d.get()), "probe ask");
}

void AskSide::startAsked() {
    // Tasks are queued to the application object's thread, so each runs later from the event loop
    // and not inside the call that posted it.
    d->messengers = std::make_unique<MessengerPair>([](std::function<void()> task) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                  Qt::QueuedConnection);
    });
    d->vault = std::make_unique<tools::MemoryVault>(d->messengers->programEnd());
    d->channel = std::make_unique<HostChannel>(d->messengers->appEnd());
    std::string base = d->options.server;
    // All trailing slashes go, so a server written "a//" is stored under "zorv.token.a". The token
    // is placed before the workspace is created, so it is there from the start.
    while (base.ends_with('/'))
        base.pop_back();
    if (d->options.token)
        d->vault->entries["zorv.token." + base] = *d->options.token;
    WorkspaceOptions options;
    options.host = d->channel.get();
    options.preferencesPath = d->scratch.filePath(QStringLiteral("preferences.json"));
    options.base = d->options.server;
    d->workspace = std::make_unique<Workspace>(options);
    async::spawn(enrolAndListen(d.get()), "probe asked");
}

// True means the word was understood, not that such an ask is waiting. A second answer for the
// same id replaces the first.
bool AskSide::command(const std::string& word, const std::string& argument) {
    if (word != "allow" && word != "decline")
        return false;
    d->typed[argument] = word == "allow";
    return true;
}

}  // namespace zorv::probe
