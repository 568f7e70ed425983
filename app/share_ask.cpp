/*
 * Runs both ends of an ask to share a screen. The asking end posts the ask, polls its status and
 * joins a session when the device accepts. On the asked device, the inbox turns presence events
 * into dialogs, posts the user's answer and hands a joined session to its owner. An id sits in
 * _pending while its dialog may be open and moves to _answered once answered, so repeats are
 * dropped. Owner callbacks and awaits can end the inbox, the workspace or a session, so the code
 * looks at its guards again after them.
 */
#include "app/share_ask.h"

#include <QGuiApplication>

#include "app/api.h"
#include "app/api_exception.h"
#include "app/clock.h"
#include "app/l10n/text_pair.h"
#include "app/remote_session.h"
#include "app/state.h"
#include "common/json.h"

namespace zorv {

namespace {

// A name or workspace from another account, as plain text on one line: no control characters,
// at most 100 characters, and isolated so its own direction marks cannot reorder the sentence
// around it. Empty stays empty.
QString askerText(const std::string& value) {
    // Line breaks and tabs are control characters too, so they vanish rather than become spaces:
    // "Ann", a tab and "Lee" give "AnnLee". The isolates go on after the cut to 100, so the
    // closing one is not cut off.
    QString text;
    for (const QChar c : QString::fromStdString(value)) {
        if (c.category() != QChar::Other_Control) {
            text += c;
        }
    }
    text = text.simplified().left(100);
    return text.isEmpty() ? text : QChar(0x2068) + text + QChar(0x2069);
}

}  // namespace

using Json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kAskLifetimeMs = 125'000;
constexpr std::int64_t kPollMs = 1'000;

// Fire and forget: the answer and failure of the withdrawal do not matter.
void withdrawAsk(Api& api, const std::string& askId) {
    // The lambda captures nothing: its arguments are copied into the coroutine, while captures
    // would die with the lambda when this function returns. The Api itself must outlive the
    // request.
    auto run = [](Api* api, std::string path) -> QCoro::Task<void> {
        try {
            co_await api->request("DELETE", path);
        } catch (...) {
        }
    };
    async::spawn(run(&api, "/api/share-asks/" + Api::pathSegment(askId)), "share ask withdraw");
}

// Ends the session, waits for the end and lets it go.
QCoro::Task<void> endAndDispose(RemoteSession* session) {
    // The session may be deleted while its end is awaited, so only the QPointer is used
    // afterwards. A failed end still leads to disposal.
    QPointer<RemoteSession> s = session;
    try {
        co_await session->end();
    } catch (...) {
    }
    if (s) {
        s->dispose();
        s->deleteLater();
    }
}

}  // namespace

QCoro::Task<RemoteSession*> askToShare(Api& api, std::string deviceId,
                                       std::function<bool()> cancelled) {
    const Json posted =
        co_await api.request("POST", "/api/devices/" + Api::pathSegment(deviceId) + "/ask",
                             Json::object());
    const auto askId = json::string(posted, "askId");
    if (!askId)
        throw ApiException("The server returned an unexpected response.", 502);
    const std::int64_t deadline = monotonicNowMs() + kAskLifetimeMs;
    const std::string path = "/api/share-asks/" + Api::pathSegment(*askId);
    Json accepted;
    for (;;) {
        // The time is tested before the sleep, so the last poll can start up to about a second
        // after the deadline.
        if (monotonicNowMs() >= deadline)
            break;
        co_await async::sleep(kPollMs);
        if (cancelled && cancelled())
            break;
        // The ask lives in the workspace it was made in. A poll that fails abandons the ask:
        // withdraw it, so the device cannot allow into a session nobody joins.
        Json status;
        try {
            status = co_await api.requestInWorkspace(api.workspaceHeader, "GET", path);
        } catch (...) {
            withdrawAsk(api, *askId);
            throw;
        }
        // A missing or unknown word counts as still waiting and leads to another poll.
        const std::string word = json::string(status, "status").value_or("");
        if (word == "declined")
            throw ShareAskDeclined();
        if (word == "expired")
            break;
        if (word == "accepted") {
            accepted = status;
            break;
        }
    }
    // Timeout, cancellation and the server's expiry all arrive here with accepted still null, and
    // share one error with an acceptance that lacks a ticket.
    if (accepted.is_null() || !json::string(accepted, "ticket")) {
        withdrawAsk(api, *askId);
        throw ShareAskExpired();
    }
    auto* session = new RemoteSession(api, false);
    QPointer<RemoteSession> guard = session;
    try {
        co_await session->attachAsk(accepted);
    } catch (...) {
        // Null when the session was deleted during the join; otherwise the caller never received
        // it, so it must be let go here.
        if (guard) {
            guard->dispose();
            guard->deleteLater();
        }
        throw;
    }
    co_return session;
}

// ---- the asked device ----

ShareAskWords shareAskWords(bool ar) {
    ShareAskWords words;
    words.channelName = zorv::tr(ar, "Requests to see your screen", "طلبات رؤية شاشتك");
    words.allow = zorv::tr(ar, "Allow", "السماح");
    words.decline = zorv::tr(ar, "Decline", "رفض");
    words.expired = zorv::tr(ar, "That request has expired. Ask them to send it again.",
                             "انتهت صلاحية هذا الطلب. اطلب منه إرساله مرة أخرى.");
    words.title = [ar](const QString& name) {
        return zorv::tr(ar, "%1 asks to see your screen", "%1 يطلب رؤية شاشتك").arg(name);
    };
    words.bodyOtherAccount = [ar](const QString& workspace) {
        return zorv::tr(ar,
                        "%1. Choose what to share, then compare the security code with the "
                        "helper before they can see your screen.",
                        "%1. اختر ما تريد مشاركته، ثم قارن رمز الأمان مع المساعد قبل أن "
                        "يتمكن من رؤية شاشتك.")
            .arg(workspace);
    };
    words.body = zorv::tr(ar,
                          "Choose what to share, then compare the security code with the "
                          "helper before they can see your screen.",
                          "اختر ما تريد مشاركته، ثم قارن رمز الأمان مع المساعد قبل أن "
                          "يتمكن من رؤية شاشتك.");
    return words;
}

ShareAskInbox::ShareAskInbox(Workspace& workspace, Callbacks callbacks, QObject* parent)
    : QObject(parent), _workspace(&workspace), _callbacks(std::move(callbacks)) {}

ShareAskInbox::~ShareAskInbox() {
    dispose();
}

void ShareAskInbox::start() {
    if (_started || _disposed || !_workspace)
        return;
    _started = true;
    // _event takes its own copy of the message, because the reference may be gone once the
    // coroutine suspends.
    _subscription = connect(_workspace, &Workspace::shareAsk, this, [this](const Json& message) {
        async::spawn(_event(message), "share ask event");
    });
    // Asks are heard again soon after the app comes back to the front.
    if (qGuiApp) {
        _lifecycle = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                             [this](Qt::ApplicationState state) {
                                 if (state == Qt::ApplicationActive && _workspace && !_disposed)
                                     _workspace->resumePresence();
                             });
    }
}

std::set<std::string> ShareAskInbox::pendingIds() const {
    std::set<std::string> ids;
    for (const auto& [id, signal] : _pending)
        ids.insert(id);
    return ids;
}

QCoro::Task<void> ShareAskInbox::_event(Json event) {
    const auto askId = json::string(event, "askId");
    const auto type = json::string(event, "type");
    if (!askId || !type || _disposed)
        co_return;
    if (*type == "share.ask.closed") {
        // Erased before firing, so a slot run by fire() already finds the ask gone from _pending.
        if (auto it = _pending.find(*askId); it != _pending.end()) {
            QPointer<ShareAskClosed> signal = it->second;
            _pending.erase(it);
            if (signal) {
                signal->fire();
                signal->deleteLater();
            }
        }
        co_return;
    }
    if (*type != "share.ask" || _pending.count(*askId) || _answered.count(*askId))
        co_return;
    // Dropped without a record or a reply, so the same ask can still be shown if it comes again
    // once the device is free.
    if (_callbacks.busy && _callbacks.busy())
        co_return;
    auto* signal = new ShareAskClosed;
    signal->setParent(this);
    QPointer<ShareAskClosed> closed = signal;
    // Recorded before the words are fetched and the dialog opens, so a repeat or a close that
    // arrives meanwhile finds it.
    _pending[*askId] = closed;
    const ShareAskWords words = _callbacks.words ? _callbacks.words() : ShareAskWords{};
    const QString name = askerText(json::string(event, "name").value_or(""));
    const QString workspace = askerText(json::string(event, "workspace").value_or(""));
    const bool sameAccount = json::boolean(event, "sameAccount").value_or(false);
    Json ask = event;
    ask["title"] = (words.title ? words.title(name) : name).toStdString();
    // A missing sameAccount counts as another account. The workspace text is used only when there
    // is a workspace to name; otherwise the plain body stands.
    ask["body"] = (!sameAccount && !workspace.isEmpty() && words.bodyOtherAccount
                       ? words.bodyOtherAccount(workspace)
                       : words.body)
                      .toStdString();
    if (_disposed || !closed || closed->fired() || !_callbacks.ask)
        co_return;
    auto alive = _guard.watch();
    std::optional<bool> answer;
    try {
        answer = co_await _callbacks.ask(ask, closed);
    } catch (...) {
        answer.reset();
    }
    if (!alive)
        co_return;
    // Without an answer only this dialog's own entry goes: after a close and a repeat, the same id
    // may already hold a newer signal.
    if (answer)
        co_await answerAsk(*askId, *answer);
    else if (auto it = _pending.find(*askId); it != _pending.end() && it->second == closed)
        _pending.erase(it);
}

QCoro::Task<void> ShareAskInbox::answerAsk(std::string askId, bool allow) {
    if (_disposed || !_workspace || !_workspace->deviceId)
        co_return;
    const std::string deviceId = *_workspace->deviceId;
    // Marked before the first await, so two answers for one id cannot both be posted. The mark
    // stays when the post fails, so that ask is not answered again.
    if (!_answered.insert(askId).second)
        co_return;
    if (auto it = _pending.find(askId); it != _pending.end()) {
        QPointer<ShareAskClosed> signal = it->second;
        _pending.erase(it);
        if (signal) {
            signal->fire();
            signal->deleteLater();
        }
    }
    // fire() runs connected slots, which may have disposed the inbox or changed the device id.
    if (_disposed || !_workspace || _workspace->deviceId != deviceId)
        co_return;
    // The device may have become busy while the dialog was open; the Allow then goes out as a
    // decline.
    if (allow && _callbacks.busy && _callbacks.busy())
        allow = false;
    QPointer<ShareAskInbox> self = this;
    QPointer<Workspace> workspace = _workspace;
    Api& api = workspace->api;
    Json reply;
    Json body = Json::object();
    body["deviceId"] = deviceId;
    body["allow"] = allow;
    const std::string path = "/api/share-asks/" + Api::pathSegment(askId) + "/answer";
    try {
        reply = co_await api.request("POST", path, std::move(body));
    } catch (const ApiException& e) {
        // Only a failed Allow is reported; a decline that did not get through ends silently.
        if (self && allow && self->_callbacks.notice && !self->_disposed) {
            const ShareAskWords words = self->_callbacks.words ? self->_callbacks.words()
                                                                : ShareAskWords{};
            self->_callbacks.notice(e.code == "ask_expired" ? words.expired
                                                            : QString::fromStdString(e.message));
        }
        co_return;
    } catch (const std::exception& e) {
        if (self && allow && self->_callbacks.notice && !self->_disposed)
            self->_callbacks.notice(QString::fromUtf8(e.what()));
        co_return;
    }
    // A decline, a refused Allow and a reply without the field all stop here, since only an
    // explicit true matches.
    if (json::boolean(reply, "allowed") != true || !self || !workspace)
        co_return;
    auto* session = new RemoteSession(api, true);
    QPointer<RemoteSession> joined = session;
    try {
        co_await session->attachAsk(reply, deviceId);
    } catch (const std::exception& e) {
        if (joined) {
            joined->dispose();
            joined->deleteLater();
        }
        if (self && self->_callbacks.notice && !self->_disposed)
            self->_callbacks.notice(QString::fromUtf8(e.what()));
        co_return;
    }
    if (!joined)
        co_return;
    // Joined for an old device id or a disposed inbox: never reaches the owner.
    if (!self || self->_disposed || !workspace || workspace->deviceId != deviceId) {
        co_await endAndDispose(joined);
        co_return;
    }
    // Without a receiver nobody would own the session, so it is ended.
    if (self->_callbacks.onSession)
        self->_callbacks.onSession(joined);
    else
        co_await endAndDispose(joined);
}

void ShareAskInbox::dispose() {
    if (_disposed)
        return;
    // Set first, so slots reached from fire() find the inbox closed and a nested call returns at
    // once.
    _disposed = true;
    disconnect(_subscription);
    disconnect(_lifecycle);
    // The entries move to a local map, so a slot that reaches the inbox cannot change the map
    // being walked.
    auto pending = std::move(_pending);
    _pending.clear();
    for (auto& [id, signal] : pending) {
        if (signal) {
            signal->fire();
            signal->deleteLater();
        }
    }
}

}  // namespace zorv
