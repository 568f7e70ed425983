// One WebRTC data channel. All signals arrive on the Qt thread of the channel's peer connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace zorv::webrtc {

namespace detail {
class SendPacer;
}

struct DataChannelOptions {
    bool ordered = true;
    // Both absent: reliable.
    std::optional<int> maxRetransmits;
    std::optional<int> maxPacketLifeTime;
    QString protocol;
    // Pre-negotiated channels are not announced in band; both sides create them with `id`.
    bool negotiated = false;
    std::optional<int> id;
};

class DataChannel : public QObject {
    Q_OBJECT
public:
    enum class State { Connecting, Open, Closing, Closed };
    Q_ENUM(State)

    // The largest message either side accepts, in bytes.
    static constexpr qsizetype kMaxMessageBytes = 65536;

    ~DataChannel() override;

    QString label() const { return label_; }
    bool ordered() const { return ordered_; }
    bool reliable() const { return reliable_; }
    QString protocol() const { return protocol_; }
    State state() const { return state_; }

    // Queue one message. False (nothing sent) when the channel is not open or the message is
    // over kMaxMessageBytes; text counts in UTF-8 bytes. An empty binary message is refused:
    // on an ordered, reliable channel it is the layer's own close mark.
    bool sendText(const QString& text);
    bool sendBinary(const QByteArray& bytes);

    // Bytes queued and not yet handed to the transport (the connection paces what it hands
    // to the stack, and counts what it holds back).
    std::uint64_t bufferedAmount() const;
    std::uint64_t bufferedAmountLowThreshold() const { return lowThreshold_; }
    void setBufferedAmountLowThreshold(std::uint64_t bytes);

    // Idempotent; `closed` follows once. On an ordered, reliable channel the other side hears
    // the close after every message queued before it: the close travels as a mark behind them,
    // and the stream is reset only once the other side has it (webrtcbin, closing a stream
    // with data still queued, sometimes never tells the other side).
    void close();
    // How long a close waits for the other side before the stream is reset regardless.
    static constexpr int kCloseWaitMs = 15000;

signals:
    void opened();
    // Emitted once. The channel may be deleted from a handler.
    void closed();
    void textMessage(const QString& text);
    void binaryMessage(const QByteArray& bytes);
    // The buffered amount fell to the threshold or below.
    void bufferedAmountLow();
    void errorOccurred(const QString& message);

private:
    friend class PeerConnection;
    friend struct PeerGlue;
    DataChannel(GstWebRTCDataChannel* channel, QObject* parent);
    void markOpen();
    void markClosed();
    // The other side's close mark arrived: every message before it has been delivered.
    void peerClosed();
    bool usesCloseMark() const { return ordered_ && reliable_; }
    // Through the connection's pacer when it has one. An empty binary message is the mark.
    bool send(QByteArray bytes, bool text);
    // Hands one message to webrtcbin at once.
    bool sendNow(const QByteArray& bytes, bool text);
    std::uint64_t stackBufferedAmount() const;
    // Emits bufferedAmountLow once the amount fell to the threshold since it was last above.
    void checkLow();

    GstWebRTCDataChannel* channel_ = nullptr;
    // The pacer of the connection's current transport; none: straight to webrtcbin.
    std::weak_ptr<detail::SendPacer> pacer_;
    // Told when a message went to the pacer (its watchdog runs while messages wait).
    std::function<void()> paced_;
    bool lowArmed_ = false;
    QString label_;
    QString protocol_;
    bool ordered_ = true;
    bool reliable_ = true;
    State state_ = State::Connecting;
    std::uint64_t lowThreshold_ = 0;
};

}  // namespace zorv::webrtc
