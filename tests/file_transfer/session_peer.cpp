// zorv-session-peer: one side of a real WebRTC connection that runs the session's file and
// clipboard services, driven by JSON lines on stdin and reporting events as JSON lines on
// stdout. The test process starts two and relays their "signal" events.
//
// Commands: init {role}; open {label}; expect {label, size, path, closeAfter?};
// send {label, size, seed, closeAfterAcked?}; send-raw {label, size, seed, done};
// closed-port; clip-start; clip-copy {text}; clip-state; quit.
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "app/async.h"
#include "app/file_store_native.h"
#include "app/file_transfer.h"
#if __has_include("app/session_clipboard.h")
#include "app/session_clipboard.h"
// Reads commands on a background thread and queues them to the Qt event loop, where Peer::handle()
// starts the work and emitEvent() reports the results. "init" must come first, because the other
// connection commands use _pc without checking it. Incoming signals wait in _inbox and are applied
// one after another, and candidates wait further until a remote description is set. A file channel
// is accepted only if an "expect" with its label came earlier. Transfers are coroutines, so
// several can be under way while new commands are handled.
#define ZORV_PEER_CLIPBOARD 1
#endif
#include "common/json.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

using Json = nlohmann::ordered_json;
using namespace zorv;
using namespace zorv::webrtc;

namespace {

// JSON escapes line breaks inside strings, so each event is exactly one line. The flush is needed
// because stdout is buffered when it is a pipe, and the test would otherwise wait for an event
// still held here. Strings must be valid UTF-8, or dump() throws.
void emitEvent(const Json& event) {
    const std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// A missing key and an empty string look the same to the caller.
std::string str(const Json& v, const char* key) {
    return json::string(v, key).value_or("");
}

// `size` seeded pseudo-random bytes in 1 MiB chunks.
class SeededBytes : public ChunkStream {
public:
    // The same size and seed give the same bytes each time, so a test can work out the expected
    // content without a copy of the file.
    SeededBytes(std::int64_t size, quint32 seed) : _left(size), _random(seed) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (_left <= 0)
            co_return std::nullopt;
        // A size of 2,500,000 gives two chunks of 1,048,576 bytes and a last one of 402,848.
        const qsizetype n = qsizetype(std::min<std::int64_t>(_left, 1 << 20));
        QByteArray chunk(n, Qt::Uninitialized);
        // Draws one number per byte and keeps its low 8 bits. Drawing in another way would change
        // the content that belongs to a seed.
        for (qsizetype i = 0; i < n; ++i)
            chunk[i] = char(_random.generate() & 0xFF);
        _left -= n;
        co_return chunk;
    }

private:
    std::int64_t _left;
    QRandomGenerator _random;
};

OutgoingFile seededFile(std::int64_t size, quint32 seed) {
    OutgoingFile file;
    file.name = "seeded.bin";
    file.size = size;
    // Every call builds a new stream from the seed, so a second open starts again at the first
    // byte.
    file.open = [size, seed]() -> std::unique_ptr<ChunkStream> {
        return std::make_unique<SeededBytes>(size, seed);
    };
    return file;
}

// Gives an empty string for a file that cannot be opened. Reading in 1 MiB pieces keeps large
// files out of memory.
std::string fileDigest(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    RunningHash hash;
    while (!f.atEnd())
        hash.add(f.read(1 << 20));
    return hash.finish();
}

#ifdef ZORV_PEER_CLIPBOARD
// A clipboard of this process alone: two peers on one machine must not share the system one.
class MemoryClipboard : public ClipboardText {
public:
    QCoro::Task<std::optional<std::string>> readText() override {
        std::optional<std::string> copy = text;  // g++ 12 moves from a member in co_return
        co_return copy;
    }
    // The event tells the test that text was written through the clipboard interface; "clip-copy"
    // sets the field directly and reports separately.
    QCoro::Task<void> writeText(std::string value) override {
        text = value;
        emitEvent({{"event", "clip-written"}, {"text", value}});
        co_return;
    }
    std::optional<std::string> text;
};
#endif

class Peer : public QObject {
public:
    // Runs on the event loop, one command at a time. An unknown command is ignored without a
    // reply, and so are the clip commands when the clipboard header was not there at build time.
    void handle(const Json& cmd) {
        const std::string name = str(cmd, "cmd");
        if (name == "init") {
            init(cmd);
        } else if (name == "open") {
            // The far side takes the channel as its control channel only when the label is "zorv".
            bindControl(_pc->createDataChannel(QString::fromStdString(str(cmd, "label"))));
        } else if (name == "signal") {
            if (const Json* msg = json::object(cmd, "msg")) {
                _inbox.push_back(*msg);
                drainSignals();
            }
        } else if (name == "expect") {
            // A second "expect" for a label replaces the first, and the entry stays after use.
            _expected[str(cmd, "label")] = cmd;
            // The test sends the file only after this, so the channel never arrives first.
            emitEvent({{"event", "expecting"}, {"label", str(cmd, "label")}});
        } else if (name == "send") {
            // The returned task is dropped on purpose of running on: a QCoro task starts at once
            // and continues without its Task object, so later commands are handled during the
            // transfer.
            send(cmd);
        } else if (name == "send-raw") {
            sendRaw(cmd);
        } else if (name == "closed-port") {
            closedPort();
#ifdef ZORV_PEER_CLIPBOARD
        } else if (name == "clip-start") {
            startClipboard();
        } else if (name == "clip-copy") {
            _clipboard.text = str(cmd, "text");
            emitEvent({{"event", "clip-copied"}});
        } else if (name == "clip-state") {
            // Before "clip-start" there is no _sync, and the state is reported as not syncing.
            emitEvent(
                {{"event", "clip-state"}, {"syncing", _sync && _sync->syncing()}, {"sent", _sent}});
#endif
        } else if (name == "quit") {
            QCoreApplication::exit(0);
        }
    }

private:
    void init(const Json& cmd) {
        // Any role other than "offerer", including a missing one, makes this the answering side.
        _offerer = str(cmd, "role") == "offerer";
        Configuration config;
        config.addresses = AddressPolicy::LoopbackOnly;
        config.playAudio = false;
        _pc = new PeerConnection(config, this);
        connect(_pc, &PeerConnection::localCandidate, this, [](const IceCandidate& c) {
            Json cand = {{"candidate", c.candidate.toStdString()}};
            // The optional fields are left out when unset, and receiveSignal() reads a missing key
            // as unset again.
            if (c.sdpMid)
                cand["sdpMid"] = c.sdpMid->toStdString();
            if (c.sdpMLineIndex)
                cand["sdpMLineIndex"] = *c.sdpMLineIndex;
            emitEvent({{"event", "signal"}, {"msg", {{"type", "ice"}, {"candidate", cand}}}});
        });
        // Only the offerer reacts, so the two sides never send offers that cross each other.
        connect(_pc, &PeerConnection::negotiationNeeded, this, [this] {
            if (_offerer)
                negotiate();
        });
        // The label decides the use of a channel the far side opened. Others are left alone, such
        // as the "zorv-closed" channel that closedPort() makes.
        connect(_pc, &PeerConnection::dataChannel, this, [this](DataChannel* ch) {
            if (ch->label().startsWith(u"zorv-file-"))
                receive(ch);
            else if (ch->label() == u"zorv")
                bindControl(ch);
        });
        // Sent after the handlers are connected, so a test that waits for it can go on to open
        // channels and relay signals.
        emitEvent({{"event", "ready"}});
    }

    void bindControl(DataChannel* ch) {
        if (ch == nullptr)
            return;
        _control = ch;
        auto report = [this] {
            emitEvent({{"event", "control-open"}});
#ifdef ZORV_PEER_CLIPBOARD
            if (_sync)
                _sync->connection(true);
#endif
        };
        connect(ch, &DataChannel::opened, this, report);
        // A channel from the far side may already be open when it gets here, and "opened" would
        // then not come again. Connecting first and checking afterwards covers both cases.
        if (ch->state() == DataChannel::State::Open)
            report();
#ifdef ZORV_PEER_CLIPBOARD
        connect(ch, &DataChannel::textMessage, this, [this](const QString& text) {
            auto msg = json::tryParse(text.toStdString());
            // Messages that come before "clip-start" are dropped, a permission message among them,
            // so the order in which the two peers start matters.
            if (!msg || !_sync)
                return;
            const std::string type = str(*msg, "type");
            if (type == "clipboard.permission") {
                _sync->peerPermission(*msg);
            } else if (type == "clipboard.transfer") {
                // Reported before the text is handed on, so it shows what arrived even if the
                // clipboard is not written afterwards.
                emitEvent({{"event", "clip-received"}, {"text", str(*msg, "text")}});
                async::spawn(_sync->receive(str(*msg, "text")), "clipboard receive");
            }
        });
#endif
    }

#ifdef ZORV_PEER_CLIPBOARD
    void startClipboard() {
        SessionClipboard::Options options;
        options.send = [this](const Json& message) {
            if (str(message, "type") == "clipboard.transfer") {
                // Counts transfers handed over for sending, whether or not a control channel is
                // there to carry them.
                ++_sent;
                emitEvent({{"event", "clip-sent"}, {"text", str(message, "text")}});
            }
            if (_control)
                _control->sendText(QString::fromStdString(message.dump()));
        };
        _sync = std::make_unique<SessionClipboard>(_clipboard, std::move(options));
        _sync->allow(true);
        // bindControl() tells an existing _sync when the channel opens; this covers a channel that
        // opened earlier, so "open" and "clip-start" may come in either order.
        if (_control && _control->state() == DataChannel::State::Open)
            _sync->connection(true);
        emitEvent({{"event", "clip-started"}});
    }
#endif

    void receive(DataChannel* ch) {
        const std::string label = ch->label().toStdString();
        auto it = _expected.find(label);
        // Without an "expect" there is no path or size to receive into, so the channel is reported
        // and closed.
        if (it == _expected.end()) {
            emitEvent({{"event", "unexpected-channel"}, {"label", label}});
            ch->close();
            return;
        }
        const Json spec = it->second;
        const std::int64_t size = json::integer(spec, "size").value_or(0);
        const std::string path = str(spec, "path");
        // The default of -1 means the receiver never closes early, while 0 would close at the
        // first reported write.
        const std::int64_t closeAfter = json::integer(spec, "closeAfter").value_or(-1);
        std::shared_ptr<DiskIncoming> sink;
        try {
            // Opening the target can throw. That is reported as "failed" before any port or
            // receiver exists.
            sink = DiskIncoming::openFor(path, size);
        } catch (const std::exception& e) {
            emitEvent({{"event", "failed"}, {"label", label}, {"reason", e.what()}});
            return;
        }
        auto port = std::make_shared<ChannelFilePort>(ch);
        // Kept behind a shared pointer because the callback captures by value: its own copy of a
        // bool would be const, while the pointed-to flag can be set.
        auto state = std::make_shared<bool>(false);  // first write reported
        FileReceiver::Callbacks c;
        const QString part = QString::fromStdString(path + kPartFileSuffix);
        const QString final = QString::fromStdString(path);
        c.onWritten = [=](std::int64_t written) {
            if (!*state) {
                *state = true;
                // Checked at the first write only: the data should be in the part file while the
                // final name does not exist yet.
                emitEvent({{"event", "writing"},
                           {"label", label},
                           {"partOnly", QFile::exists(part) && !QFile::exists(final)}});
            }
            // Progress moves in steps, so the limit is passed and rarely met exactly: with reports
            // at 65,536 and 131,072, a closeAfter of 100,000 acts on the second. The isClosed()
            // check keeps later writes from closing and reporting again.
            if (closeAfter >= 0 && written >= closeAfter && !port->isClosed()) {
                port->close();
                emitEvent({{"event", "receiver-closed"}, {"label", label}});
            }
        };
        c.onVerified = [label](const std::string& d) {
            emitEvent({{"event", "verified"}, {"label", label}, {"digest", d}});
        };
        // The digest is computed from the file on disk, not taken from the receiver, so the test
        // can compare it with the one in "verified".
        c.onStored = [=] {
            emitEvent({{"event", "stored"},
                       {"label", label},
                       {"digest", fileDigest(final)},
                       {"partExists", QFile::exists(part)}});
        };
        c.onFailed = [label, sink](const std::string& reason) {
            async::spawn(sink->discard(), "discard");
            emitEvent({{"event", "failed"}, {"label", label}, {"reason", reason}});
        };
        // Captures the sink but not the port, since a port held by its own handler would never be
        // freed.
        port->onClosed = [label, sink] {
            async::spawn(sink->discard(), "discard");
            emitEvent({{"event", "closed"}, {"label", label}});
        };
        _receivers[label] = std::make_unique<FileReceiver>(size, sink, port, std::move(c));
        // Set after the receiver: it keeps onClosed as the port's owner left it.
        _ports[label] = port;
    }

    // The command is taken by value because the coroutine outlives the call that started it; a
    // reference would dangle after the first suspension.
    QCoro::Task<void> send(Json cmd) {
        const std::string label = str(cmd, "label");
        const std::int64_t size = json::integer(cmd, "size").value_or(0);
        const quint32 seed = quint32(json::integer(cmd, "seed").value_or(1));
        const std::int64_t closeAfterAcked = json::integer(cmd, "closeAfterAcked").value_or(-1);
        auto port = std::make_shared<ChannelFilePort>(
            _pc->createDataChannel(QString::fromStdString(label)));
        _ports[label] = port;
        // Weak, so the progress callback alone does not keep the port alive.
        std::weak_ptr<ChannelFilePort> weak = port;
        auto sender = std::make_shared<FileSender>(
            seededFile(size, seed), port, [weak, closeAfterAcked](std::int64_t acked) {
                auto p = weak.lock();
                // As with closeAfter, -1 turns this off, and reaching or passing the count closes
                // the port in the middle of the transfer.
                if (p && closeAfterAcked >= 0 && acked >= closeAfterAcked)
                    p->close();
            });
        port->onClosed = [label] { emitEvent({{"event", "closed"}, {"label", label}}); };
        try {
            // run() either returns the digest or throws, so each "send" ends in one "send-done" or
            // one "send-failed".
            const std::string digest = co_await sender->run();
            emitEvent({{"event", "send-done"}, {"label", label}, {"digest", digest}});
        } catch (const std::exception& e) {
            emitEvent({{"event", "send-failed"}, {"label", label}, {"error", e.what()}});
        }
    }

    // Bytes and then a "done" text chosen by the test.
    QCoro::Task<void> sendRaw(Json cmd) {
        const std::string label = str(cmd, "label");
        auto port = std::make_shared<ChannelFilePort>(
            _pc->createDataChannel(QString::fromStdString(label)));
        _ports[label] = port;
        try {
            // Nothing may be sent before the channel opens; a failure to open lands in the catch
            // below.
            co_await port->opened();
            SeededBytes bytes(json::integer(cmd, "size").value_or(0),
                              quint32(json::integer(cmd, "seed").value_or(1)));
            while (auto chunk = co_await bytes.next()) {
                // A full 1 MiB chunk becomes 16 messages. A last chunk of 100,000 bytes becomes
                // 65,536 and 34,464, as mid() stops at the end of the data.
                for (qsizetype off = 0; off < chunk->size(); off += 65536)
                    co_await port->sendBinary(chunk->mid(off, 65536));
            }
            // Goes straight to the port without FileSender, so the digest can be one that does not
            // match the bytes and the receiver's check is put to the test.
            port->sendText(Json({{"done", str(cmd, "done")}}).dump());
            emitEvent({{"event", "raw-sent"}, {"label", label}});
        } catch (const std::exception& e) {
            emitEvent({{"event", "send-failed"}, {"label", label}, {"error", e.what()}});
        }
    }

    // A port made on a channel that has already closed fails at once instead of hanging.
    QCoro::Task<void> closedPort() {
        DataChannel* ch = _pc->createDataChannel(QStringLiteral("zorv-closed"));
        QPointer<DataChannel> guard(ch);
        // Waits up to 250 times 20 ms, about 5 seconds. The channel can be deleted during a sleep,
        // which clears the guard, so it is tested before each use.
        for (int i = 0; i < 250 && guard && guard->state() != DataChannel::State::Open; ++i)
            co_await async::sleep(20);
        if (!guard || guard->state() != DataChannel::State::Open) {
            emitEvent({{"event", "closed-port"}, {"error", "the channel did not open"}});
            co_return;
        }
        guard->close();  // closing: it will carry no message again
        auto port = std::make_shared<ChannelFilePort>(guard.data());
        // Shared with the handler, which the port may still call when this coroutine's own
        // variables are gone.
        auto heard = std::make_shared<int>(0);
        port->onClosed = [heard] { ++*heard; };
        std::string error;
        try {
            // The limit turns a port that never answers into an error the test can read, where a
            // plain wait would hang.
            auto wait = async::withTimeout(port->opened(), 3000);
            co_await wait;
            // Reached only if opened() succeeded, so "opened" in the event means the port did not
            // fail as expected.
            error = "opened";
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Leaves time for a queued onClosed call to run before the count is read.
        co_await async::sleep(50);
        emitEvent({{"event", "closed-port"}, {"error", error}, {"onClosed", *heard}});
    }

    QCoro::Task<void> drainSignals() {
        // A loop is already running and will take the new message from _inbox. A second loop would
        // apply a description while an earlier one is still being set.
        if (_draining)
            co_return;
        _draining = true;
        while (!_inbox.empty()) {
            // Copied and removed before the wait, because a signal arriving meanwhile appends to
            // _inbox and may move its elements.
            Json msg = _inbox.front();
            _inbox.erase(_inbox.begin());
            co_await receiveSignal(msg);
        }
        _draining = false;
    }

    QCoro::Task<void> negotiate() {
        try {
            const SessionDescription offer = co_await _pc->createOffer();
            // The local description is set before the offer goes out, so an answer always finds it
            // in place. Setting it also starts candidate gathering, so "ice" signals can leave
            // ahead of the offer.
            co_await _pc->setLocalDescription(offer);
            emitEvent({{"event", "signal"},
                       {"msg", {{"type", "offer"}, {"sdp", offer.sdp.toStdString()}}}});
        } catch (const std::exception& e) {
            emitEvent({{"event", "error"}, {"message", e.what()}});
        }
    }

    QCoro::Task<void> receiveSignal(Json msg) {
        const std::string type = str(msg, "type");
        try {
            if (type == "offer" || type == "answer") {
                const SessionDescription remote{QString::fromStdString(type),
                                                QString::fromStdString(str(msg, "sdp"))};
                co_await _pc->setRemoteDescription(remote);
                // Candidates cannot be applied before a remote description exists. For ice, ice,
                // offer, the first two wait in _pending and are added here, before the answer is
                // made. No suspension lies between setting the flag and clearing the list, so none
                // is missed.
                _remoteSet = true;
                for (const IceCandidate& c : _pending)
                    _pc->addIceCandidate(c);
                _pending.clear();
                if (type == "offer") {
                    const SessionDescription answer = co_await _pc->createAnswer();
                    co_await _pc->setLocalDescription(answer);
                    emitEvent({{"event", "signal"},
                               {"msg", {{"type", "answer"}, {"sdp", answer.sdp.toStdString()}}}});
                }
            } else if (type == "ice") {
                const Json* c = json::object(msg, "candidate");
                if (c == nullptr)
                    co_return;
                IceCandidate cand;
                cand.candidate = QString::fromStdString(str(*c, "candidate"));
                if (auto mid = json::string(*c, "sdpMid"))
                    cand.sdpMid = QString::fromStdString(*mid);
                if (auto idx = json::integer(*c, "sdpMLineIndex"))
                    cand.sdpMLineIndex = int(*idx);
                if (_remoteSet)
                    _pc->addIceCandidate(cand);
                else
                    _pending.push_back(cand);
            }
        } catch (const std::exception& e) {
            emitEvent({{"event", "error"}, {"message", e.what()}});
        }
    }

    bool _offerer = false;
    PeerConnection* _pc = nullptr;
    // Becomes null when the channel is deleted, which the clipboard's send callback checks before
    // using it.
    QPointer<DataChannel> _control;
    std::vector<Json> _inbox;
    bool _draining = false;
    bool _remoteSet = false;
    std::vector<IceCandidate> _pending;
    std::map<std::string, Json> _expected;
    // Keeps each port alive after the function that made it returns, until the same label is used
    // again.
    std::map<std::string, std::shared_ptr<ChannelFilePort>> _ports;
    std::map<std::string, std::unique_ptr<FileReceiver>> _receivers;
#ifdef ZORV_PEER_CLIPBOARD
    // Declared before _sync and so destroyed after it, since _sync is built on this clipboard.
    MemoryClipboard _clipboard;
    std::unique_ptr<SessionClipboard> _sync;
    int _sent = 0;
#endif
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    initialize();
    Peer peer;
    // Lines from stdin, read on a thread and handed to the event loop.
    std::thread([&peer] {
        std::string line;
        while (std::getline(std::cin, line)) {
            auto cmd = json::tryParse(line);
            // A line that is not a JSON object is skipped without a reply.
            if (!cmd || !cmd->is_object())
                continue;
            // Hands a copy of the command to the main thread, as the loop variable is gone by the
            // time it is handled. Queued calls keep the order of the input lines.
            QMetaObject::invokeMethod(
                &peer, [&peer, c = *cmd] { peer.handle(c); }, Qt::QueuedConnection);
        }
        // The end of stdin ends the process, so it does not linger after the test that started it.
        // The call is queued behind the commands already read, though their transfers may be
        // unfinished.
        QMetaObject::invokeMethod(
            &peer, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }).detach();
    return app.exec();
}
