/*
 * Connects two peers inside one process: offer and answer pass directly between them, while a
 * relay for each direction carries the candidates. open() comes first; it wires the signals,
 * creates the channel, negotiates and waits for both ends. Text reaching the second end is then
 * parsed into a growing list, which the wait functions search while the event loop runs.
 */
#include "tests/support/local_channels.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTest>

#include "common/json.h"
#include "tests/support/event_loop.h"

namespace zorv::test {

namespace {

webrtc::Configuration loopback() {
    webrtc::Configuration config;
    config.addresses = webrtc::AddressPolicy::LoopbackOnly;
    config.playAudio = false;
    return config;
}

// Candidates that arrive before the remote description is set wait for it.
struct Relay {
    webrtc::PeerConnection* to = nullptr;
    bool remoteSet = false;
    std::vector<webrtc::IceCandidate> pending;
    void add(const webrtc::IceCandidate& c) {
        if (remoteSet)
            to->addIceCandidate(c);
        else
            pending.push_back(c);
    }
    // The flag is set before the flush, so a candidate coming in meanwhile goes straight through
    // and does not grow the list being walked.
    void ready() {
        remoteSet = true;
        for (const auto& c : pending)
            to->addIceCandidate(c);
        pending.clear();
    }
};

// Setting a local description starts candidate gathering, so the offerer's candidates can come
// before the answerer has its remote description. Each relay is therefore opened right after its
// target has one.
QCoro::Task<void> negotiate(webrtc::PeerConnection* offerer, webrtc::PeerConnection* answerer,
                            Relay* toOfferer, Relay* toAnswerer) {
    const webrtc::SessionDescription offer = co_await offerer->createOffer();
    co_await offerer->setLocalDescription(offer);
    co_await answerer->setRemoteDescription(offer);
    toAnswerer->ready();
    const webrtc::SessionDescription answer = co_await answerer->createAnswer();
    co_await answerer->setLocalDescription(answer);
    co_await offerer->setRemoteDescription(answer);
    toOfferer->ready();
}

}  // namespace

LocalChannels::LocalChannels() {
    offerer_ = new webrtc::PeerConnection(loopback(), this);
    answerer_ = new webrtc::PeerConnection(loopback(), this);
}

LocalChannels::~LocalChannels() {
    offerer_->close();
    answerer_->close();
}

bool LocalChannels::open(const QString& label, int timeoutMs) {
    Relay toOfferer;
    toOfferer.to = offerer_;
    Relay toAnswerer;
    toAnswerer.to = answerer_;
    connect(offerer_, &webrtc::PeerConnection::localCandidate, this,
            [&toAnswerer](const webrtc::IceCandidate& c) { toAnswerer.add(c); });
    connect(answerer_, &webrtc::PeerConnection::localCandidate, this,
            [&toOfferer](const webrtc::IceCandidate& c) { toOfferer.add(c); });
    connect(answerer_, &webrtc::PeerConnection::dataChannel, this,
            [this, label](webrtc::DataChannel* channel) {
                if (channel->label() != label || second_)
                    return;
                second_ = channel;
                // Connected as soon as the channel appears, so text arriving before open() returns
                // is kept too.
                connect(channel, &webrtc::DataChannel::textMessage, this,
                        [this](const QString& text) {
                            auto value = json::tryParse(text.toStdString());
                            received_.push_back(value && value->is_object() ? *value : Json());
                        });
            });
    // The channel has to exist before createOffer(), or the offer would have no data section to
    // negotiate.
    first_ = offerer_->createDataChannel(label);
    bool ok = true;
    // An exception becomes a false result here, so the disconnects below still run.
    try {
        awaitTask(negotiate(offerer_, answerer_, &toOfferer, &toAnswerer), timeoutMs);
    } catch (...) {
        ok = false;
    }
    // This wait gets the full timeoutMs again, on top of the time negotiating took.
    ok = ok && QTest::qWaitFor(
                   [&] {
                       return first_ && second_ &&
                              first_->state() == webrtc::DataChannel::State::Open &&
                              second_->state() == webrtc::DataChannel::State::Open;
                   },
                   timeoutMs);
    // The relays live on this stack frame: later candidates are not needed once open.
    disconnect(offerer_, &webrtc::PeerConnection::localCandidate, this, nullptr);
    disconnect(answerer_, &webrtc::PeerConnection::localCandidate, this, nullptr);
    return ok;
}

bool LocalChannels::sendFromSecond(const Json& message) {
    return second_ && second_->sendText(QString::fromStdString(message.dump()));
}

// A match is copied, not consumed: a second call with the same `from` finds the same message
// again. The list is searched before the clock is read, so even an `ms` of 0 looks once.
std::optional<LocalChannels::Json> LocalChannels::waitFor(
    const std::function<bool(const Json&)>& match, int ms, std::size_t from) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        for (std::size_t i = from; i < received_.size(); ++i)
            if (match(received_[i]))
                return received_[i];
        if (timer.elapsed() > ms)
            return std::nullopt;
        // qWait() runs the event loop; a plain sleep would keep new messages from being delivered.
        QTest::qWait(5);
    }
}

std::optional<LocalChannels::Json> LocalChannels::waitType(const std::string& type, int ms,
                                                           std::size_t from) {
    return waitFor([&](const Json& m) { return json::string(m, "type") == type; }, ms, from);
}

}  // namespace zorv::test
