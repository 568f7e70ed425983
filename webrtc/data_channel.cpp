#include "webrtc/data_channel.h"

#include <QTimer>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "webrtc/send_pacer.h"

namespace zorv::webrtc {

DataChannel::DataChannel(GstWebRTCDataChannel* channel, QObject* parent)
    : QObject(parent), channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))) {
    gchar* label = nullptr;
    gchar* protocol = nullptr;
    gboolean ordered = TRUE;
    gint maxRetransmits = -1;
    gint maxLifetime = -1;
    g_object_get(channel_, "label", &label, "protocol", &protocol, "ordered", &ordered,
                 "max-retransmits", &maxRetransmits, "max-packet-lifetime", &maxLifetime, nullptr);
    label_ = QString::fromUtf8(label);
    protocol_ = QString::fromUtf8(protocol);
    g_free(label);
    g_free(protocol);
    ordered_ = ordered;
    reliable_ = maxRetransmits < 0 && maxLifetime < 0;
}

DataChannel::~DataChannel() {
    if (auto pacer = pacer_.lock()) {
        pacer->drop(this);
    }
    gst_object_unref(channel_);
}

void DataChannel::markOpen() {
    if (state_ != State::Connecting) {
        return;
    }
    state_ = State::Open;
    emit opened();
}

void DataChannel::markClosed() {
    if (state_ == State::Closed) {
        return;
    }
    state_ = State::Closed;
    lowArmed_ = false;
    if (auto pacer = pacer_.lock()) {
        pacer->drop(this);
    }
    emit closed();
}

bool DataChannel::sendText(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    if (state_ != State::Open || utf8.size() > kMaxMessageBytes) {
        return false;
    }
    return send(std::move(utf8), true);
}

bool DataChannel::sendBinary(const QByteArray& bytes) {
    if (state_ != State::Open || bytes.isEmpty() || bytes.size() > kMaxMessageBytes) {
        return false;
    }
    return send(bytes, false);
}

bool DataChannel::send(QByteArray bytes, bool text) {
    bool ok = false;
    if (auto pacer = pacer_.lock()) {
        ok = pacer->send(this, detail::SendPacer::Message{std::move(bytes), text});
    } else {
        ok = sendNow(bytes, text);
    }
    if (ok && bufferedAmount() > lowThreshold_) {
        lowArmed_ = true;
    }
    if (ok && paced_) {
        paced_();
    }
    return ok;
}

bool DataChannel::sendNow(const QByteArray& bytes, bool text) {
    GError* error = nullptr;
    bool ok = false;
    if (text) {
        ok = gst_webrtc_data_channel_send_string_full(channel_, bytes.constData(), &error);
    } else {
        GBytes* data = bytes.isEmpty() ? nullptr : g_bytes_new(bytes.constData(), gsize(bytes.size()));
        ok = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
        if (data != nullptr) {
            g_bytes_unref(data);
        }
    }
    if (error) {
        g_error_free(error);
    }
    return ok;
}

std::uint64_t DataChannel::stackBufferedAmount() const {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
}

std::uint64_t DataChannel::bufferedAmount() const {
    const auto pacer = pacer_.lock();
    return stackBufferedAmount() + (pacer ? pacer->waitingBytes(this) : 0);
}

void DataChannel::checkLow() {
    if (lowArmed_ && bufferedAmount() <= lowThreshold_) {
        lowArmed_ = false;
        emit bufferedAmountLow();
    }
}

void DataChannel::setBufferedAmountLowThreshold(std::uint64_t bytes) {
    lowThreshold_ = bytes;
    g_object_set(channel_, "buffered-amount-low-threshold", guint64(bytes), nullptr);
}

void DataChannel::close() {
    if (state_ == State::Closed || state_ == State::Closing) {
        return;
    }
    const bool open = state_ == State::Open;
    state_ = State::Closing;
    if (!open || !usesCloseMark()) {
        gst_webrtc_data_channel_close(channel_);
        return;
    }
    // The mark (an empty binary message) queues behind the data, the data the pacer still
    // holds included; the other side answers it by resetting its stream, which closes this
    // one. Resetting here while data is queued is what sometimes loses the close.
    // webrtcbin 1.22 hands the mark to the SCTP library as a zero-length buffer, which it
    // refuses (sctpenc logs "Could not write to resource ... Failed to send data" once per
    // close), so the mark itself never arrives. That refusal comes only after sctpenc has
    // given the library every message before the mark, and it makes webrtcbin reset the
    // stream, which reaches the other side after those messages: the close still arrives
    // last. A stack that sends empty messages delivers the mark as meant.
    if (!send(QByteArray(), false)) {
        gst_webrtc_data_channel_close(channel_);
        return;
    }
    QTimer::singleShot(kCloseWaitMs, this, [this] {
        if (state_ != State::Closed) {
            gst_webrtc_data_channel_close(channel_);
            markClosed();
        }
    });
}

void DataChannel::peerClosed() {
    if (state_ == State::Closed) {
        return;
    }
    gst_webrtc_data_channel_close(channel_);
    markClosed();
}

}  // namespace zorv::webrtc
