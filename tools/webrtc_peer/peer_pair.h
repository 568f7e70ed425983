// Two peer processes with their signalling relayed through this process: each "signal" event
// of one becomes a "signal" command of the other; every other event is queued for the caller.
// Any program that speaks the same JSON-lines protocol ("init", "ready", "signal") can be run
// as a pair: zorv-webrtc-peer by default, or one named to the constructor.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

#include <nlohmann/json.hpp>

namespace zorv::webrtc::testing {

class PeerPair : public QObject {
public:
    using Json = nlohmann::ordered_json;
    enum Side { Offerer = 0, Answerer = 1 };

    // Runs zorv-webrtc-peer.
    explicit PeerPair(QObject* parent = nullptr);
    // Runs `program` (a full path) on both sides.
    explicit PeerPair(QString program, QObject* parent = nullptr);
    ~PeerPair() override;

    // Starts both processes and sends each its "init" (role, loopback addresses). False when a
    // process does not start or does not report ready within the time limit.
    bool start(bool waitCertificate = false, int timeoutMs = 20000);
    void send(Side side, const Json& command);
    // The first queued event of `side` named `event` (and matching `accept`), removed from the
    // queue; nothing after `timeoutMs`.
    std::optional<Json> waitFor(Side side, const std::string& event, int timeoutMs,
                                const std::function<bool(const Json&)>& accept = {});
    // Sends `command` and waits for the answering event.
    std::optional<Json> request(Side side, const Json& command, const std::string& event,
                                int timeoutMs = 20000);
    // Sees every signal message before it is relayed, to change it in flight as a hostile relay
    // would; returning false swallows it.
    void setRewrite(std::function<bool(Side from, Json& message)> rewrite) {
        rewrite_ = std::move(rewrite);
    }
    // Sends one signal message to `side` as if its peer had sent it.
    void deliver(Side side, const Json& message) {
        send(side, {{"cmd", "signal"}, {"msg", message}});
    }
    // An SDP text with every fingerprint line naming `fingerprint` instead, or without them
    // when it is empty: what a relay that changes descriptions sends on.
    static std::string withFingerprint(const std::string& sdp, const std::string& fingerprint);
    // Ends one process at once, as a crash would.
    void kill(Side side);
    // Signal messages relayed so far, per type ("offer", "answer", "ice").
    int relayed(const std::string& type) const;
    // The last relayed message of that type.
    Json lastRelayed(const std::string& type) const;

private:
    void readLines(Side side);

    QString program_;
    QProcess* procs_[2] = {nullptr, nullptr};
    QByteArray buffers_[2];
    QList<Json> events_[2];
    std::map<std::string, int> relayed_;
    std::map<std::string, Json> last_;
    std::function<bool(Side, Json&)> rewrite_;
};

}  // namespace zorv::webrtc::testing
