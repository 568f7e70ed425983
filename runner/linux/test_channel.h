// A test hook onto the host channel, on only when ZORV_TEST_CHANNEL names a socket path.
// Each line a client writes is {"to": "program" | "app", "call": "<hex of a method call>"};
// "program" sends the call from the app's end (it reaches the program's handler as the app's
// own calls do), "app" from the program's end (the loaded app answers). Each reply comes back
// as one line {"reply": "<hex of the reply envelope>"}, or {"error": "..."} for a bad line.
// A line {"watch": true} subscribes the client to the program's own calls to the app: each
// comes as a line {"toApp": "<hex of the method call>"} (the program must send them through
// `tap()`).
#pragma once

#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

#include "common/messenger.h"

namespace zorv::runner {

class TestChannel : public QObject {
    Q_OBJECT

public:
    static constexpr char kEnvironmentVariable[] = "ZORV_TEST_CHANNEL";

    // Both ends must outlive the hook.
    TestChannel(BinaryMessenger& programEnd, BinaryMessenger& appEnd, QObject* parent = nullptr);
    ~TestChannel() override;

    // Listens at `path`, replacing a socket left there.
    bool listen(const QString& path);
    QString errorString() const { return _server.errorString(); }

    // The program's end as the program should use it: everything passes through unchanged,
    // and the calls it sends are shown to watching clients.
    BinaryMessenger& tap();

private:
    class Tap;
    void onConnection();
    void showToWatchers(const MessageBytes& call);

    std::unique_ptr<Tap> _tap;
    QList<QPointer<QLocalSocket>> _watchers;
    BinaryMessenger& _programEnd;
    BinaryMessenger& _appEnd;
    QLocalServer _server;
};

}  // namespace zorv::runner
