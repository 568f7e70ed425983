// zorv-webrtc-peer: one side of a WebRTC connection driven by JSON lines on stdin, reporting
// events as JSON lines on stdout. Two of them, with a parent relaying their "signal" events,
// make a real two-process connection for tests and benchmarks.
#include <chrono>
#include <cstdio>

#include <sys/resource.h>

#include <openssl/evp.h>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "common/json.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"
#include "webrtc/video_renderer.h"
#include "webrtc/video_view.h"
#include "tools/webrtc_peer/luma_watch.h"

using Json = nlohmann::ordered_json;
using namespace zorv::webrtc;

namespace {

// The machine's one monotonic clock, so times of two processes compare.
std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds the whole line, newline included, before writing and then flushes, so a parent reading
// the pipe gets complete lines without delay.
void emitEvent(Json event) {
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// A field for which the helper gives no string reads as empty, so a command without "cmd" matches
// no branch and is ignored.
QString str(const Json& v, const char* key) {
    auto s = zorv::json::string(v, key);
    return s ? QString::fromStdString(*s) : QString();
}

// SHA-256 through OpenSSL: Qt's own is slow enough to limit a loopback transfer.
class Sha256 {
public:
    Sha256() { reset(); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void reset() {
        // The context is allocated once and reused; initialising it again starts a new digest.
        if (ctx_ == nullptr) {
            ctx_ = EVP_MD_CTX_new();
        }
        EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    }
    void addData(const QByteArray& bytes) {
        EVP_DigestUpdate(ctx_, bytes.constData(), size_t(bytes.size()));
    }
    // Finishes the digest: reset must come before more data is added. For SHA-256 n is 32, so the
    // hex text in the events has 64 digits.
    QByteArray result() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out, &n);
        return QByteArray(reinterpret_cast<const char*>(out), int(n));
    }

private:
    // Owned here and freed in the destructor, so an object of this class must not be copied. Bulk
    // and Received, which contain one, are shared through shared_ptr instead.
    EVP_MD_CTX* ctx_ = nullptr;
};

// Bulk transfers keep this much queued: enough messages in flight to fill the transport,
// topped up when the queue drains to the low mark.
constexpr std::uint64_t kHighWater = 4 * 1024 * 1024;
// At the default marks the queue swings between 4 MiB and 1 MiB, so a refill is about 48 messages
// of 64 KiB.
constexpr std::uint64_t kLowWater = 1024 * 1024;
constexpr int kChunk = 65536;

// One end of the connection, driven on the main thread by commands that the stdin thread posts to
// handle. "init" has to come first, since pc_ is null until then and most commands use it.
// Descriptions and candidates leave as "signal" events; the parent gives their "msg" unchanged to
// the other process as a "signal" command.
class Peer : public QObject {
    Q_OBJECT
public:
    // Answers come as events, some at once and some later: "open" prints nothing itself, and its
    // "channel-open" follows when the channel opens. An unknown command prints nothing.
    void handle(const Json& cmd) {
        const QString name = str(cmd, "cmd");
        if (name == u"init") {
            init(cmd);
        } else if (name == u"open") {
            // Started here so that "channel-open" can tell the time from this command to the open
            // channel, negotiation included.
            setupTimer_.start();
            openChannel(str(cmd, "label"));
        } else if (name == u"cpu") {
            rusage use{};
            getrusage(RUSAGE_SELF, &use);
            // User and system time of the whole process since it started, so an interval is the
            // difference of two reports. For example, 1 s 250000 us of user time and 500000 us of
            // system time give 1000 + 750 = 1750 ms.
            const double ms = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
                              (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
            emitEvent({{"event", "cpu"}, {"ms", ms}});
        } else if (name == u"signal") {
            if (const Json* msg = zorv::json::object(cmd, "msg")) {
                inbox_.append(*msg);
                // A QCoro task starts running at once and goes on when the returned object is
                // dropped, so the call needs no await here.
                drainSignals();
            }
        } else if (name == u"send") {
            if (DataChannel* ch = channel(str(cmd, "label"))) {
                // Read before the send, so the cost of sending is part of the measured delay.
                const std::int64_t at = monotonicNs();
                emitEvent({{"event", "sent"}, {"ok", ch->sendText(str(cmd, "text"))}, {"atNs", at}});
            }
        } else if (name == u"bulk") {
            bulk(str(cmd, "label"), zorv::json::integer(cmd, "bytes").value_or(0),
                 std::uint64_t(zorv::json::integer(cmd, "high").value_or(kHighWater)),
                 std::uint64_t(zorv::json::integer(cmd, "low").value_or(kLowWater)),
                 std::uint64_t(zorv::json::integer(cmd, "closeQueued").value_or(0)));
        } else if (name == u"rtt") {
            rtt(int(zorv::json::integer(cmd, "count").value_or(100)));
        } else if (name == u"add-track") {
            addTrack(cmd);
        } else if (name == u"recvonly") {
            // A kind other than "video", or none, asks for audio.
            pc_->addReceiveOnlyTransceiver(str(cmd, "kind") == u"video" ? MediaKind::Video
                                                                        : MediaKind::Audio);
            emitEvent({{"event", "transceiver-added"}});
        } else if (name == u"mic-on-answer") {
            // Only arms the microphone; receiveSignal adds it at the next offer and disarms it, so
            // it joins once per command.
            micOnAnswer_ = true;
            emitEvent({{"event", "mic-armed"}});
        } else if (name == u"replace") {
            replace(cmd);
        } else if (name == u"enable") {
            // Covers the local tracks made so far, including those that "replace" has since taken
            // off a sender.
            for (MediaTrack* t : tracks_) {
                t->setEnabled(zorv::json::boolean(cmd, "on").value_or(true));
            }
            emitEvent({{"event", "enabled"}});
        } else if (name == u"limits") {
            limits(cmd);
        } else if (name == u"sender") {
            reportSender(cmd);
        } else if (name == u"frames") {
            reportFrames();
        } else if (name == u"watch") {
            // The view shows the renderer's video; frames are read back from the renderer.
            for (RemoteTrack* t : remote_) {
                // The loop does not stop at the first match, so with several live video tracks the
                // one that arrived last is shown.
                if (t->kind() == MediaKind::Video && !t->ended()) {
                    renderer_.setTrack(t);
                }
            }
            view_.resize(320, 180);
            view_.show();
            emitEvent({{"event", "watching"}});
        } else if (name == u"luma-watch") {
            // {"x","y","w","h"} fractions of the watched video: each dark/bright turn is an event.
            const QRectF region(zorv::json::number(cmd, "x").value_or(0),
                                zorv::json::number(cmd, "y").value_or(0),
                                zorv::json::number(cmd, "w").value_or(0.1),
                                zorv::json::number(cmd, "h").value_or(0.1));
            // The renderer owns the watch as its parent, so it lives as long as the renderer. A
            // second command adds another watch beside the first, and each reports its own turns.
            new zorv::tools::LumaWatch(&renderer_, region, [](bool bright, std::int64_t at) {
                emitEvent({{"event", "luma"}, {"bright", bright}, {"atNs", at}});
            });
            emitEvent({{"event", "luma-watching"}});
        } else if (name == u"stats") {
            stats();
        } else if (name == u"fingerprints") {
            emitEvent({{"event", "fingerprints"},
                       {"local", pc_->localFingerprint().value_or(QString()).toStdString()},
                       {"remote", pc_->remoteFingerprint().value_or(QString()).toStdString()}});
        } else if (name == u"identity") {
            emitEvent(
                {{"event", "identity"}, {"fingerprint", certificateFingerprint().toStdString()}});
        } else if (name == u"elements") {
            Json list = Json::array();
            for (const QString& f : pc_->elementFactories()) {
                list.push_back(f.toStdString());
            }
            emitEvent({{"event", "elements"}, {"factories", list}});
        } else if (name == u"restart") {
            restart();
        } else if (name == u"close") {
            // A label with no open or opening channel is ignored without an event; otherwise
            // "channel-closed" tells when the close is done.
            if (DataChannel* ch = channel(str(cmd, "label"))) {
                ch->close();
            }
        } else if (name == u"reopen-restart") {
            // The next close of the labelled channel opens it again at once, then restarts the
            // transport `afterMs` later, as a session does when its peer gives up on a channel
            // and asks for a new transport in the same breath.
            reopenLabel_ = str(cmd, "label");
            reopenAfterMs_ = int(zorv::json::integer(cmd, "afterMs").value_or(0));
            emitEvent({{"event", "reopen-armed"}});
        } else if (name == u"quit") {
            QCoreApplication::exit(0);
        }
    }

private:
    void restart() {
        // The restart drops the exchange in progress: an answer to the old offer is no longer
        // awaited, or negotiate would hold back the new one, and candidates wait again until a new
        // remote description is set.
        awaitingAnswer_ = false;
        remoteSet_ = false;
        pc_->restart();
        openChannel(QStringLiteral("zorv"));
    }

    void reopenThenRestart(QString label) {  // a copy: the armed label is cleared first
        // Disarmed before anything else, so the command works for one close only and a channel
        // closed by the restart itself does not start another round.
        reopenLabel_.clear();
        openChannel(label);
        auto step = [this] {
            restart();
            emitEvent({{"event", "restarted"}});
        };
        // With no delay the restart runs inside the handler of the closed signal; otherwise the
        // timer runs it from the event loop.
        if (reopenAfterMs_ <= 0) {
            step();
        } else {
            QTimer::singleShot(reopenAfterMs_, this, step);
        }
    }

    void init(const Json& cmd) {
        // Any other role is the answering side. It matters in negotiationNeeded below: only the
        // offerer sends offers, so the two peers never make offers against each other.
        offerer_ = str(cmd, "role") == u"offerer";
        Configuration config;
        // Connections stay on the loopback addresses unless the command says "loopback": false.
        if (zorv::json::boolean(cmd, "loopback").value_or(true)) {
            config.addresses = AddressPolicy::LoopbackOnly;
        }
        config.playAudio = false;
        if (zorv::json::boolean(cmd, "waitCertificate").value_or(false)) {
            waitForCertificate();
        }
        pc_ = new PeerConnection(config, this);
        connect(pc_, &PeerConnection::localCandidate, this, [](const IceCandidate& c) {
            Json cand = {{"candidate", c.candidate.toStdString()}};
            // The mid and the line index are optional, and a missing one is left out of the JSON
            // instead of sent as empty, so the receiver can tell missing from zero.
            if (c.sdpMid) {
                cand["sdpMid"] = c.sdpMid->toStdString();
            }
            if (c.sdpMLineIndex) {
                cand["sdpMLineIndex"] = *c.sdpMLineIndex;
            }
            // Has the shape that receiveSignal reads, with the candidate's fields in an object of
            // their own.
            emitEvent({{"event", "signal"}, {"msg", {{"type", "ice"}, {"candidate", cand}}}});
        });
        connect(pc_, &PeerConnection::connectionStateChanged, this, [](PeerState s) {
            emitEvent({{"event", "state"}, {"state", stateName(s).toStdString()}});
        });
        connect(pc_, &PeerConnection::certificateRejected, this, [](const QString& reason) {
            emitEvent({{"event", "certificate-rejected"}, {"reason", reason.toStdString()}});
        });
        connect(pc_, &PeerConnection::negotiationNeeded, this, [this] {
            // The answering side ignores the signal, so a track added there gets no offer of its
            // own and waits for the other side's next one.
            if (offerer_) {
                negotiate();
            }
        });
        // Channels opened by the other peer get the same handlers as our own, so either side can
        // answer pings and receive bulk data.
        connect(pc_, &PeerConnection::dataChannel, this, [this](DataChannel* ch) { bind(ch); });
        connect(pc_, &PeerConnection::remoteTrack, this, [this](RemoteTrack* t) {
            // Tracks stay in the list after they end; the places that use the list skip those with
            // ended().
            remote_.append(t);
            emitEvent({{"event", "track"},
                       {"kind", kindName(t->kind()).toStdString()},
                       {"mid", t->mid().toStdString()}});
        });
        emitEvent({{"event", "ready"}});
    }

    DataChannel* channel(const QString& label) {
        // Searched from the newest: after a restart several channels may have had the same label,
        // and the last one is meant. Entries whose channel was destroyed are null, closed ones are
        // passed over, and one still connecting is returned.
        for (auto it = channels_.rbegin(); it != channels_.rend(); ++it) {
            if (*it && (*it)->label() == label && (*it)->state() != DataChannel::State::Closed) {
                return *it;
            }
        }
        return nullptr;
    }

    void openChannel(const QString& label) {
        if (DataChannel* ch = pc_->createDataChannel(label)) {
            bind(ch);
        }
    }

    // Gives a channel its handlers and remembers it for lookup by label; it must run once per
    // channel, as a second call would double the events.
    void bind(DataChannel* ch) {
        channels_.append(ch);
        const std::string label = ch->label().toStdString();
        connect(ch, &DataChannel::opened, this, [this, label] {
            // The time is 0 when this process never got an "open" command, as on the side that
            // only receives the channel.
            emitEvent({{"event", "channel-open"},
                       {"label", label},
                       {"ms", setupTimer_.isValid() ? setupTimer_.nsecsElapsed() / 1e6 : 0.0}});
        });
        connect(ch, &DataChannel::closed, this, [this, label] {
            emitEvent({{"event", "channel-closed"}, {"label", label}});
            // The armed label is compared here because channels are opened and closed under the
            // same label again and again; the call below takes a copy of it.
            if (!reopenLabel_.isEmpty() && reopenLabel_.toStdString() == label) {
                reopenThenRestart(reopenLabel_);
            }
        });
        // A channel may already be open when it gets here, and its opened signal would then not
        // come again.
        if (ch->state() == DataChannel::State::Open) {
            emitEvent({{"event", "channel-open"}, {"label", label}});
        }
        QPointer<DataChannel> p(ch);
        // Each channel's binary data is counted apart, so transfers may run side by side.
        auto in = std::make_shared<Received>();
        connect(ch, &DataChannel::textMessage, this, [this, p, label, in](const QString& text) {
            // Pings are echoed here with their number, "ping:7" giving "pong:7", and are not
            // reported as messages, so the parent's relaying adds nothing to the round trip.
            if (text.startsWith(u"ping:")) {
                if (p) {
                    p->sendText(QStringLiteral("pong:") + text.mid(5));
                }
                return;
            }
            if (text.startsWith(u"pong:")) {
                onPong();
                return;
            }
            // Marks the end of a bulk transfer. It relies on the channel delivering in order: the
            // sender queues this text after its last binary message, so count and hash are
            // complete when it comes.
            if (text == u"end") {
                emitEvent({{"event", "bulk-received"},
                           {"label", label},
                           {"bytes", in->bytes},
                           {"sha256", in->hash.result().toHex().toStdString()}});
                // Starts the next transfer on this channel from zero; the event above has already
                // taken the finished digest.
                in->hash.reset();
                in->bytes = 0;
                return;
            }
            emitEvent({{"event", "message"},
                       {"label", label},
                       {"text", text.toStdString()},
                       {"atNs", monotonicNs()}});
        });
        connect(ch, &DataChannel::binaryMessage, this, [in](const QByteArray& bytes) {
            in->hash.addData(bytes);
            in->bytes += bytes.size();
        });
    }

    // Signalling messages are handled one at a time, in arrival order.
    QCoro::Task<void> drainSignals() {
        // Only one run of the loop is active. A message that comes while it waits has been put in
        // the inbox and is taken by that run; handling it here at once could apply a candidate in
        // the middle of a description.
        if (draining_) {
            co_return;
        }
        draining_ = true;
        while (!inbox_.isEmpty()) {
            // receiveSignal turns standard exceptions into an "error" event, so a bad message does
            // not stop the loop and leave draining_ set.
            co_await receiveSignal(inbox_.takeFirst());
        }
        draining_ = false;
    }

    QCoro::Task<void> negotiate() {
        // One offer is out at a time. A request that comes meanwhile only sets again_, and
        // receiveSignal starts a new round when the answer has been applied.
        if (offering_ || awaitingAnswer_) {
            again_ = true;
            co_return;
        }
        offering_ = true;
        try {
            do {
                // Cleared before the offer is made, which covers the changes so far; a change
                // during the waits below sets it again.
                again_ = false;
                const SessionDescription offer = co_await pc_->createOffer();
                // Candidates can be found from here on, even before the offer is printed. The
                // other peer copes with that order by holding candidates until it has a remote
                // description.
                co_await pc_->setLocalDescription(offer);
                awaitingAnswer_ = true;
                emitEvent({{"event", "signal"},
                           {"msg", {{"type", "offer"}, {"sdp", offer.sdp.toStdString()}}}});
            } while (false);
        } catch (const std::exception& e) {
            emitEvent({{"event", "error"}, {"message", e.what()}});
        }
        // Reached after a failure too; otherwise later requests would only set again_ and no offer
        // would be made.
        offering_ = false;
    }

    // Takes the message by value, because it is read again after the first co_await.
    QCoro::Task<void> receiveSignal(Json msg) {
        const QString type = str(msg, "type");
        try {
            if (type == u"offer" || type == u"answer") {
                // Stays false if the description is refused, so candidates that follow are held
                // and not added to a connection without a remote description.
                remoteSet_ = false;
                // A named value: g++ 12 destroys a braced temporary argument of a coroutine
                // twice.
                const SessionDescription remote{type, str(msg, "sdp")};
                co_await pc_->setRemoteDescription(remote);
                remoteSet_ = true;
                // Adds the candidates that came ahead of the description, in the order they
                // arrived.
                for (const IceCandidate& c : pendingCandidates_) {
                    pc_->addIceCandidate(c);
                }
                pendingCandidates_.clear();
                if (type == u"answer") {
                    // Must be cleared before negotiate is called, which would otherwise see an
                    // open offer and return at once.
                    awaitingAnswer_ = false;
                    if (again_) {
                        negotiate();
                    }
                }
                if (type == u"offer" && micOnAnswer_) {
                    // The call's microphone joins while answering, as a viewer's would.
                    micOnAnswer_ = false;
                    // Added before createAnswer, so that the answer already carries the
                    // microphone's track.
                    auto* mic = new MediaTrack(TrackSource::testAudio(), this);
                    tracks_.append(mic);
                    pc_->addTrack(mic);
                }
                if (type == u"offer") {
                    const SessionDescription answer = co_await pc_->createAnswer();
                    co_await pc_->setLocalDescription(answer);
                    emitEvent({{"event", "signal"},
                               {"msg", {{"type", "answer"}, {"sdp", answer.sdp.toStdString()}}}});
                }
            } else if (type == u"ice") {
                const Json* c = zorv::json::object(msg, "candidate");
                // An "ice" message without a candidate object is dropped without an event.
                if (c == nullptr) {
                    co_return;
                }
                IceCandidate cand;
                cand.candidate = str(*c, "candidate");
                if (auto mid = zorv::json::string(*c, "sdpMid")) {
                    cand.sdpMid = QString::fromStdString(*mid);
                }
                if (auto idx = zorv::json::integer(*c, "sdpMLineIndex")) {
                    cand.sdpMLineIndex = int(*idx);
                }
                if (remoteSet_) {
                    pc_->addIceCandidate(cand);
                } else {
                    pendingCandidates_.append(cand);
                }
            }
        } catch (const std::exception& e) {
            emitEvent({{"event", "error"}, {"message", e.what()}});
        }
    }

    // Sends `bytes` of seeded random data in 64 KiB messages, keeping several in flight: sends
    // until the queue holds kHighWater, then again when it drains to kLowWater.
    // With `closeQueued`, the channel is closed as soon as that much is queued.
    void bulk(const QString& label, std::int64_t bytes, std::uint64_t high, std::uint64_t low,
              std::uint64_t closeQueued) {
        DataChannel* ch = channel(label);
        if (ch == nullptr) {
            // With no usable channel under this label one is created, and the transfer starts when
            // it opens.
            ch = pc_->createDataChannel(label);
            bind(ch);
        }
        auto job = std::make_shared<Bulk>();
        job->channel = ch;
        job->total = bytes;
        // The filling loop stops at high, so high must lie above closeQueued or the close would
        // never be reached. For example, with closeQueued at 8 MiB and high at 4 MiB, high becomes
        // 8 MiB + 64 KiB.
        job->high = std::max(high, closeQueued + kChunk);
        job->closeQueued = closeQueued;
        ch->setBufferedAmountLowThreshold(low);
        // The connection holds the shared job and stays after the transfer, so a later bulk on the
        // same channel wakes old jobs too; pump returns at once for those because they are
        // finished.
        connect(ch, &DataChannel::bufferedAmountLow, this, [this, job] { pump(job); });
        if (ch->state() == DataChannel::State::Open) {
            job->timer.start();
            pump(job);
        } else {
            connect(ch, &DataChannel::opened, this, [this, job] {
                // The clock starts when the channel opens, so the reported time leaves out
                // connection setup.
                job->timer.start();
                pump(job);
            });
        }
    }

    // State of one transfer, shared by the handlers and timers that call pump and freed when the
    // last of them is gone.
    struct Bulk {
        QPointer<DataChannel> channel;
        std::int64_t total = 0;
        std::int64_t sent = 0;
        std::uint64_t high = kHighWater;
        std::uint64_t closeQueued = 0;
        Sha256 hash;
        // Seeded random bytes; chunks are slices of this pool at varying offsets.
        QByteArray pool = [] {
            // Holds four chunks, 262144 bytes, filled as 65536 numbers of 32 bits. The fixed seed
            // gives the same bytes in each run, so transfers of equal size have equal hashes.
            QByteArray p(4 * kChunk, Qt::Uninitialized);
            QRandomGenerator(42).fillRange(reinterpret_cast<quint32*>(p.data()), p.size() / 4);
            return p;
        }();
        std::uint64_t index = 0;
        QElapsedTimer timer;
        bool finished = false;
    };

    // Moves the transfer on as far as it can and returns. It is called when the channel opens,
    // when its queue drains and from the timer below, so calls may overlap in time; the finished
    // flag makes the late ones do nothing.
    void pump(const std::shared_ptr<Bulk>& job) {
        DataChannel* ch = job->channel;
        // The timer is not valid until the transfer has been started, which keeps an early drain
        // signal from sending before the clock runs.
        if (ch == nullptr || job->finished || ch->state() != DataChannel::State::Open ||
            !job->timer.isValid()) {
            return;
        }
        while (job->sent < job->total && ch->bufferedAmount() < job->high) {
            // The last message is shorter: 100000 bytes go as 65536 and 34464.
            const int n = int(std::min<std::int64_t>(kChunk, job->total - job->sent));
            // Steps through the pool so that successive chunks differ: index 1 starts at 7919, and
            // index 25 wraps from 197975 to 1367. The offset is at most 196607, so a full chunk
            // ends at 262143 at the latest, inside the pool.
            const qsizetype offset = qsizetype((job->index++ * 7919) % (3 * kChunk));
            // A view into the pool without a copy; the pool must not change or go away while the
            // view is used.
            const QByteArray chunk = QByteArray::fromRawData(job->pool.constData() + offset, n);
            // A refused send ends the job for good: no "end" text follows, so the receiver prints
            // no "bulk-received" for it.
            if (!ch->sendBinary(chunk)) {
                job->finished = true;
                emitEvent({{"event", "error"}, {"message", "send refused"}});
                return;
            }
            // Hashed only after the send was accepted, so the digest matches the bytes handed to
            // the channel.
            job->hash.addData(chunk);
            job->sent += n;
            if (job->closeQueued > 0 && ch->bufferedAmount() >= job->closeQueued) {
                job->finished = true;
                // Read before the close, which may change the queue. The event's "sent" counts
                // bytes handed to the channel, up to "queued" of which had not left it yet.
                const std::uint64_t queued = ch->bufferedAmount();
                ch->close();
                emitEvent({{"event", "bulk-closed"}, {"queued", queued}, {"sent", job->sent}});
                return;
            }
        }
        if (job->sent < job->total) {
            return;  // more when the queue drains
        }
        if (ch->bufferedAmount() > 0) {
            // The time covers the whole transfer: wait until the queue is empty.
            QTimer::singleShot(1, this, [this, job] { pump(job); });
            return;
        }
        job->finished = true;
        // Sent after the last data, and the receiver answers it by printing its own count and
        // hash. Equal hashes in "bulk-sent" and "bulk-received" show that the data arrived whole
        // and in order.
        ch->sendText(QStringLiteral("end"));
        emitEvent({{"event", "bulk-sent"},
                   {"label", ch->label().toStdString()},
                   {"bytes", job->sent},
                   {"ms", job->timer.nsecsElapsed() / 1e6},
                   {"sha256", job->hash.result().toHex().toStdString()}});
    }

    void rtt(int count) {
        DataChannel* ch = channel(QStringLiteral("zorv"));
        // Without a "zorv" channel, or with a count of zero or less, no "rtt" event is printed.
        if (ch == nullptr || count <= 0) {
            return;
        }
        // Pings go one at a time, each sent when the last pong is back. With a count of 3 the
        // texts are ping:0, ping:2 and ping:1; the numbers are not matched, onPong only counts.
        rttLeft_ = count;
        rttSamples_.clear();
        rttTimer_.start();
        ch->sendText(QStringLiteral("ping:0"));
    }

    void onPong() {
        rttSamples_.push_back(rttTimer_.nsecsElapsed() / 1e6);
        if (--rttLeft_ > 0) {
            // Restarted for each ping, so a sample is one round trip and not the time since the
            // first.
            rttTimer_.start();
            // If the channel has gone, no further ping is sent and the measurement ends without an
            // event.
            if (DataChannel* ch = channel(QStringLiteral("zorv"))) {
                ch->sendText(QStringLiteral("ping:%1").arg(rttLeft_));
            }
            return;
        }
        // Sorted so that the two figures can be picked by position. At least one sample exists
        // here, so both indexes are in range; with 100 samples they are 50 and 90, the 51st and
        // 91st smallest values.
        std::sort(rttSamples_.begin(), rttSamples_.end());
        emitEvent({{"event", "rtt"},
                   {"count", rttSamples_.size()},
                   {"medianMs", rttSamples_[rttSamples_.size() / 2]},
                   {"p90Ms", rttSamples_[rttSamples_.size() * 9 / 10]}});
    }

    // A missing or unknown source gives the test video, 640x360 at 30 frames a second unless the
    // command says otherwise. A display is captured from its top left corner, at the same default
    // size.
    TrackSource sourceOf(const Json& cmd) {
        const QString s = str(cmd, "source");
        const int w = int(zorv::json::integer(cmd, "width").value_or(640));
        const int h = int(zorv::json::integer(cmd, "height").value_or(360));
        const int fps = int(zorv::json::integer(cmd, "fps").value_or(30));
        if (s == u"display") {
            return TrackSource::display(QRect(0, 0, w, h), fps);
        }
        if (s == u"audio") {
            return TrackSource::testAudio();
        }
        if (s == u"microphone") {
            return TrackSource::microphone();
        }
        return TrackSource::testVideo(w, h, fps);
    }

    void addTrack(const Json& cmd) {
        auto* track = new MediaTrack(sourceOf(cmd), this);
        tracks_.append(track);
        // No sender may come back; then only the failure handler is left out, and "track-added" is
        // printed all the same.
        if (RtpSender* sender = pc_->addTrack(track)) {
            const std::string kind = kindName(sender->kind()).toStdString();
            connect(sender, &RtpSender::sourceFailed, this,
                    [this, kind] { emitEvent({{"event", "source-failed"}, {"kind", kind}}); });
        }
        emitEvent({{"event", "track-added"}});
    }

    void replace(const Json& cmd) {
        // With "none": true this stays null and the senders are left without a track.
        MediaTrack* track = nullptr;
        if (!zorv::json::boolean(cmd, "none").value_or(false)) {
            track = new MediaTrack(sourceOf(cmd), this);
            tracks_.append(track);
        }
        const MediaKind kind = str(cmd, "kind") == u"audio" ? MediaKind::Audio : MediaKind::Video;
        bool ok = false;
        // Goes to each sender of the kind, and ok keeps the last one's result. Without a matching
        // sender it stays false.
        for (RtpSender* s : pc_->senders()) {
            if (s->kind() == kind) {
                ok = s->replaceTrack(track);
            }
        }
        emitEvent({{"event", "replaced"}, {"ok", ok}});
    }

    void limits(const Json& cmd) {
        // Starts from the defaults on each command, so limits are not merged with earlier ones: a
        // field left out goes to the senders as its default value.
        SenderParameters p;
        if (auto v = zorv::json::integer(cmd, "maxBitrate")) {
            p.maxBitrate = int(*v);
        }
        if (auto v = zorv::json::number(cmd, "maxFramerate")) {
            p.maxFramerate = *v;
        }
        if (auto v = zorv::json::number(cmd, "scale")) {
            p.scaleResolutionDownBy = *v;
        }
        bool ok = false;
        for (RtpSender* s : pc_->senders()) {
            if (s->kind() == MediaKind::Video) {
                ok = s->setParameters(p);
            }
        }
        emitEvent({{"event", "limits"}, {"ok", ok}});
    }

    void reportSender(const Json& cmd) {
        const MediaKind kind = str(cmd, "kind") == u"audio" ? MediaKind::Audio : MediaKind::Video;
        // Only the first sender of the kind is reported. If there is none, the bare event at the
        // end still answers the command.
        for (RtpSender* s : pc_->senders()) {
            if (s->kind() == kind) {
                const QSize size = s->encodedSize();
                emitEvent({{"event", "sender"},
                           {"bitrate", s->encoderBitrate()},
                           {"width", size.width()},
                           {"height", size.height()},
                           {"framesSent", s->framesSent()}});
                return;
            }
        }
        emitEvent({{"event", "sender"}});
    }

    void reportFrames() {
        std::uint64_t decoded = 0;
        std::uint64_t audio = 0;
        for (RemoteTrack* t : remote_) {
            // Ended tracks are left out, so a total can be lower than in an earlier report.
            if (!t->ended()) {
                (t->kind() == MediaKind::Video ? decoded : audio) += t->framesDecoded();
            }
        }
        Json ev = {{"event", "frames"}, {"decoded", decoded}, {"audioDecoded", audio}};
        const QImage last_ = renderer_.currentFrame();
        // Brightness and size appear only once the renderer has a frame, which takes a "watch"
        // command first; the two counters are there in any case.
        if (!last_.isNull()) {
            // Mean brightness of the last frame: a disabled track shows black.
            const QImage small = last_.scaled(32, 18);
            double sum = 0;
            for (int y = 0; y < small.height(); ++y) {
                for (int x = 0; x < small.width(); ++x) {
                    sum += qGray(small.pixel(x, y));
                }
            }
            // The mean grey value of 32 x 18 = 576 samples, from 0 for black to 255 for white.
            ev["brightness"] = sum / (small.width() * small.height());
            ev["width"] = last_.width();
            ev["height"] = last_.height();
        }
        emitEvent(ev);
    }

    QCoro::Task<void> stats() {
        const Json reports = co_await pc_->getStats();
        emitEvent({{"event", "stats"}, {"reports", reports}});
    }

private:
    PeerConnection* pc_ = nullptr;
    bool offerer_ = false;
    // True while an offer is being made; awaitingAnswer_ takes over from there until the answer is
    // applied. Either one holds back a new offer.
    bool offering_ = false;
    bool again_ = false;
    bool awaitingAnswer_ = false;
    bool draining_ = false;
    bool micOnAnswer_ = false;
    QList<Json> inbox_;
    bool remoteSet_ = false;
    QList<IceCandidate> pendingCandidates_;
    // Guarded pointers, because the connection owns the channels and may destroy them; entries are
    // not removed, so lookups check for null.
    QList<QPointer<DataChannel>> channels_;
    QString reopenLabel_;  // "reopen-restart": the channel whose close starts it
    int reopenAfterMs_ = 0;
    // Tracks are children of this object and stay until it is destroyed, even after they have been
    // replaced.
    QList<MediaTrack*> tracks_;
    QList<RemoteTrack*> remote_;
    VideoRenderer renderer_;
    // Declared after renderer_, whose address it takes, so it is destroyed first.
    VideoView view_{&renderer_};
    struct Received {
        Sha256 hash;
        std::int64_t bytes = 0;
    };
    QElapsedTimer setupTimer_;
    int rttLeft_ = 0;
    std::vector<double> rttSamples_;
    QElapsedTimer rttTimer_;
};

}  // namespace

int main(int argc, char** argv) {
    // The renderer needs a GUI application; headless runs draw off screen.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Set before QApplication, which chooses its platform when constructed. An X display or a
        // platform named in the environment is left in charge.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    initialize();
    // Made after the application, since it contains a widget, and after the WebRTC runtime is
    // initialised.
    Peer peer;
    // stdin is read on a thread of its own because getline blocks; commands are passed to the main
    // thread as queued calls, which keep their order. It is detached since it may still be waiting
    // for input when the process leaves.
    std::thread([&peer] {
        std::string line;
        while (std::getline(std::cin, line)) {
            auto value = zorv::json::tryParse(line);
            // A line that is not a JSON object is skipped without an event.
            if (!value || !value->is_object()) {
                continue;
            }
            // The parsed value is copied into the queued call, because the loop reads the next
            // line before the call runs.
            QMetaObject::invokeMethod(
                &peer, [&peer, v = *value] { peer.handle(v); }, Qt::QueuedConnection);
        }
        // The parent went away: leave with it.
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }).detach();
    return app.exec();
}

#include "main.moc"
