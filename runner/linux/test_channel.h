// A test hook onto the host channel, on only when ZORV_TEST_CHANNEL names a socket path.
// Each line a client writes is {"to": "program" | "app", "call": "<hex of a method call>"};
// "program" sends the call from the app's end (it reaches the program's handler as the app's
// own calls do), "app" from the program's end (the loaded app answers). Each reply comes back
// as one line {"reply": "<hex of the reply envelope>"}, or {"error": "..."} for a bad line.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace zorv {
class BinaryMessenger;
}

namespace zorv::runner {

class TestChannel : public QObject {
    Q_OBJECT

public:
    static constexpr char kEnvironmentVariable[] = "ZORV_TEST_CHANNEL";

    // Both ends must outlive the hook.
    TestChannel(BinaryMessenger& programEnd, BinaryMessenger& appEnd, QObject* parent = nullptr);

    // Listens at `path`, replacing a socket left there.
    bool listen(const QString& path);
    QString errorString() const { return _server.errorString(); }

private:
    void onConnection();

    BinaryMessenger& _programEnd;
    BinaryMessenger& _appEnd;
    QLocalServer _server;
};

}  // namespace zorv::runner
