// Two real WebRTC peer connections in this process, joined over loopback with their
// descriptions and candidates handed across directly, each holding the open end of one data
// channel. Tests bind one end to a session and talk to it from the other, so every message
// crosses a real channel without a server or a second process.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "webrtc/data_channel.h"
#include "webrtc/peer_connection.h"

namespace zorv::test {

class LocalChannels : public QObject {
public:
    using Json = nlohmann::ordered_json;

    LocalChannels();
    ~LocalChannels() override;

    // Connects the two sides and waits (real time) until both ends of `label` are open.
    bool open(const QString& label = QStringLiteral("zorv"), int timeoutMs = 30'000);

    webrtc::DataChannel* first() const { return first_; }   // the offerer's end
    webrtc::DataChannel* second() const { return second_; } // the answerer's end

    // Messages the second end received, parsed; text that is no JSON object is kept as null.
    const std::vector<Json>& received() const { return received_; }
    void clearReceived() { received_.clear(); }
    bool sendFromSecond(const Json& message);
    // The first message from index `from` that matches, waiting up to `ms` of real time.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match, int ms,
                                std::size_t from = 0);
    std::optional<Json> waitType(const std::string& type, int ms, std::size_t from = 0);

private:
    webrtc::PeerConnection* offerer_ = nullptr;
    webrtc::PeerConnection* answerer_ = nullptr;
    QPointer<webrtc::DataChannel> first_;
    QPointer<webrtc::DataChannel> second_;
    std::vector<Json> received_;
};

}  // namespace zorv::test
