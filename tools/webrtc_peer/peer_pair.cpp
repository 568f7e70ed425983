/*
 * Runs two child processes and talks to each in JSON lines over its standard input and output.
 * readLines cuts the output into lines, passes signal messages through the rewrite hook and on to
 * the other side, and queues other events in events_. Callers take events from there with waitFor,
 * which spins a local event loop so that reading and relaying go on meanwhile. start has to come
 * first, because send drops commands for a process that isn't running.
 */
#include "tools/webrtc_peer/peer_pair.h"

#include <cstdio>
#include <utility>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include "common/json.h"

namespace zorv::webrtc::testing {

PeerPair::PeerPair(QObject* parent) : PeerPair(QStringLiteral(ZORV_WEBRTC_PEER), parent) {}

PeerPair::PeerPair(QString program, QObject* parent)
    : QObject(parent), program_(std::move(program)) {}

// Closing standard input lets a process that reads to end of input leave by itself; one still
// running after 3 seconds is killed. The sides are handled in turn, so the waits can add up to 12
// seconds.
PeerPair::~PeerPair() {
    for (QProcess* p : procs_) {
        if (p != nullptr && p->state() != QProcess::NotRunning) {
            p->closeWriteChannel();
            if (!p->waitForFinished(3000)) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
    }
}

// Both processes get their init before either "ready" is awaited, so they come up side by side.
// timeoutMs applies to each wait separately, not to the whole call.
bool PeerPair::start(bool waitCertificate, int timeoutMs) {
    for (int i = 0; i < 2; ++i) {
        auto* p = new QProcess(this);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const Side side = Side(i);
        connect(p, &QProcess::readyReadStandardOutput, this, [this, side] { readLines(side); });
        p->start(program_, {});
        if (!p->waitForStarted(timeoutMs)) {
            return false;
        }
        procs_[i] = p;
        send(side, {{"cmd", "init"},
                    {"role", i == Offerer ? "offerer" : "answerer"},
                    {"loopback", true},
                    {"waitCertificate", waitCertificate}});
    }
    return waitFor(Offerer, "ready", timeoutMs) && waitFor(Answerer, "ready", timeoutMs);
}

void PeerPair::send(Side side, const Json& command) {
    if (QProcess* p = procs_[side]; p != nullptr && p->state() == QProcess::Running) {
        // dump() without an indent escapes line breaks inside strings, so the added newline is the
        // only one and ends the command.
        p->write(QByteArray::fromStdString(command.dump() + "\n"));
    }
}

void PeerPair::readLines(Side side) {
    QProcess* p = procs_[side];
    // Output arrives in arbitrary pieces; an unfinished last line stays buffered until a later
    // read brings its newline.
    buffers_[side] += p->readAllStandardOutput();
    for (;;) {
        const qsizetype nl = buffers_[side].indexOf('\n');
        if (nl < 0) {
            break;
        }
        const QByteArray line = buffers_[side].left(nl);
        buffers_[side].remove(0, nl + 1);
        auto value = zorv::json::tryParse(std::string_view(line.constData(), size_t(line.size())));
        if (!value || !value->is_object()) {
            std::fprintf(stderr, "peer %d: %s\n", int(side), line.constData());
            continue;
        }
        if (zorv::json::string(*value, "event") == "signal") {
            if (const Json* msg = zorv::json::object(*value, "msg")) {
                Json message = *msg;
                // The hook edits a copy and runs before the bookkeeping, so a swallowed message
                // isn't counted, and last_ holds the text after rewriting.
                if (rewrite_ && !rewrite_(side, message)) {
                    continue;
                }
                const std::string type = zorv::json::string(message, "type").value_or("");
                relayed_[type]++;
                last_[type] = message;
                deliver(side == Offerer ? Answerer : Offerer, message);
            }
            continue;
        }
        events_[side].append(*value);
    }
}

std::optional<PeerPair::Json> PeerPair::waitFor(Side side, const std::string& event, int timeoutMs,
                                                const std::function<bool(const Json&)>& accept) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        auto& queue = events_[side];
        // Searched before the deadline is checked, so an event already queued is found even with a
        // timeout of 0. Events that don't match keep their place for later calls.
        for (qsizetype i = 0; i < queue.size(); ++i) {
            if (zorv::json::string(queue[i], "event") == event && (!accept || accept(queue[i]))) {
                Json found = queue.takeAt(i);
                return found;
            }
        }
        if (deadline.hasExpired()) {
            return std::nullopt;
        }
        QEventLoop loop;
        // Sleeps in slices so the queue is looked at again soon: 5000 ms left gives 50, 20 left
        // gives 20, 0 left gives 1.
        QTimer::singleShot(std::min<qint64>(50, std::max<qint64>(1, deadline.remainingTime())),
                           &loop, &QEventLoop::quit);
        loop.exec();
    }
}

std::optional<PeerPair::Json> PeerPair::request(Side side, const Json& command,
                                                const std::string& event, int timeoutMs) {
    send(side, command);
    return waitFor(side, event, timeoutMs);
}

void PeerPair::kill(Side side) {
    if (QProcess* p = procs_[side]) {
        p->kill();
        p->waitForFinished(3000);
    }
}

int PeerPair::relayed(const std::string& type) const {
    auto it = relayed_.find(type);
    return it == relayed_.end() ? 0 : it->second;
}

}  // namespace zorv::webrtc::testing

namespace zorv::webrtc::testing {

PeerPair::Json PeerPair::lastRelayed(const std::string& type) const {
    auto it = last_.find(type);
    return it == last_.end() ? Json() : it->second;
}

}  // namespace zorv::webrtc::testing

namespace zorv::webrtc::testing {

std::string PeerPair::withFingerprint(const std::string& sdp, const std::string& fingerprint) {
    std::string out;
    std::size_t start = 0;
    while (start < sdp.size()) {
        std::size_t end = sdp.find('\n', start);
        // The newline stays with its line, so untouched lines are copied byte for byte, including
        // a last one without a newline.
        end = end == std::string::npos ? sdp.size() : end + 1;
        const std::string line = sdp.substr(start, end - start);
        if (!line.starts_with("a=fingerprint:")) {
            out += line;
        } else if (!fingerprint.empty()) {
            out += "a=fingerprint:" + fingerprint + "\r\n";
        }
        start = end;
    }
    return out;
}

}  // namespace zorv::webrtc::testing
