// Ask to share: a signed-in user asks one of the workspace's devices to share its screen
// (`askToShare`), and the asked device hears the ask on its presence connection, shows it to
// its user and answers (`ShareAskInbox`).
#pragma once

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/async.h"

namespace zorv {

class Api;
class RemoteSession;
class Workspace;

// The ask ran out of time, was cancelled, was expired by the server or came back without a
// ticket.
struct ShareAskExpired : std::runtime_error {
    ShareAskExpired() : std::runtime_error("The host did not reply within two minutes.") {}
};
// The device's user declined.
struct ShareAskDeclined : std::runtime_error {
    ShareAskDeclined() : std::runtime_error("The host declined the request.") {}
};

// Asks the device to share and waits (at most 125 s, polling every second) for its user's
// answer. Completes with a viewer-side session joined to the session the server made; the
// caller owns it and disposes it when it cannot show it.
QCoro::Task<RemoteSession*> askToShare(Api& api, std::string deviceId,
                                       std::function<bool()> cancelled);

// The texts the inbox shows, read afresh for every ask.
struct ShareAskWords {
    QString channelName;
    QString allow;
    QString decline;
    QString expired;
    std::function<QString(const QString& name)> title;
    std::function<QString(const QString& workspace)> bodyOtherAccount;
    QString body;
};

// The inbox's texts in English or Arabic.
ShareAskWords shareAskWords(bool arabic);

// A one-shot signal that an ask was closed elsewhere (or answered, or the inbox went away).
class ShareAskClosed : public QObject {
    Q_OBJECT
public:
    bool fired() const { return _fired; }
    void fire() {
        if (_fired)
            return;
        _fired = true;
        Q_EMIT closed();
    }
Q_SIGNALS:
    void closed();

private:
    bool _fired = false;
};

class ShareAskInbox : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    // Shows the ask (its event extended by "title" and "body"); completes with true (allow),
    // false (decline) or none (closed elsewhere, or the owner is gone).
    using AskDialog = std::function<QCoro::Task<std::optional<bool>>(Json ask,
                                                                     QPointer<ShareAskClosed>)>;

    struct Callbacks {
        std::function<ShareAskWords()> words;
        AskDialog ask;
        std::function<bool()> busy;
        // Receives a host-side session; from then on the owner owns it.
        std::function<void(RemoteSession*)> onSession;
        std::function<void(const QString&)> notice;
    };

    ShareAskInbox(Workspace& workspace, Callbacks callbacks, QObject* parent = nullptr);
    ~ShareAskInbox() override;

    void start();
    // Answers one ask once; never fails.
    QCoro::Task<void> answerAsk(std::string askId, bool allow);
    void dispose();
    bool disposed() const { return _disposed; }
    // Ask ids whose dialog is open or about to open.
    std::set<std::string> pendingIds() const;

private:
    QCoro::Task<void> _event(Json event);

    QPointer<Workspace> _workspace;
    Callbacks _callbacks;
    std::map<std::string, QPointer<ShareAskClosed>> _pending;
    std::set<std::string> _answered;
    bool _disposed = false;
    bool _started = false;
    QMetaObject::Connection _subscription;
    QMetaObject::Connection _lifecycle;
    async::Guard _guard;
};

}  // namespace zorv
