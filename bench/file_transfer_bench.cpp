// A file between two session probes over the session's file channel (offer, accept, every
// chunk written and the digest checked by the receiver), beside the raw throughput of one bulk
// transfer on a data channel between two zorv-webrtc-peer processes, in the same run; both
// SHA-256 compared.
//   tests/run-isolated --netns -- build/bench/zorv_file_transfer_bench [BYTES]
// BYTES is 1 GiB by default.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <set>
#include <string>

#include "bench/bench_support.h"
#include "tools/webrtc_peer/peer_pair.h"

namespace {

using zorv::webrtc::testing::PeerPair;

// Hashes the file as a stream, so a file of a gigabyte is not held in memory whole. A file that
// cannot be opened or read gives an empty array instead of hex digits.
QByteArray digest(const QString& path) {
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f))
        return {};
    return hash.result().toHex();
}

// Fills the file with random data 1 MiB at a time and cuts the last block to fit: 1,500,000 bytes
// go out as 1,048,576 and then 451,424. A file already at the path is overwritten, and a short
// write counts as a failure.
bool writeFile(const QString& path, qint64 bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 done = 0; done < bytes; done += chunk.size()) {
        // fillRange counts 32-bit words, not bytes, hence the division by 4; the block's size must
        // stay a multiple of 4, or its last bytes would go out uninitialized.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()),
                                              chunk.size() / 4);
        const qint64 n = std::min<qint64>(chunk.size(), bytes - done);
        if (f.write(chunk.constData(), n) != n)
            return false;
    }
    return true;
}

// MB/s of the session's file transfer from the host's accept to the receiver's "saved", or a
// negative figure when it failed (-1) or the digests differ (-2).
double sessionTransfer(qint64 bytes, QTemporaryDir& dir, bench::Missing& missing) {
    const QString source = dir.filePath(QStringLiteral("source.bin"));
    const QString target = dir.filePath(QStringLiteral("received.bin"));
    if (!writeFile(source, bytes)) {
        missing.note("the source file could not be written");
        return -1;
    }
    // Declared before the probes, so on every return path it is destroyed after them.
    Server server;
    if (!server.start()) {
        missing.note("the development server did not start from " +
                     harness::binary("zorv-dev-server").toStdString());
        return -1;
    }
    Probe host("host");
    Probe viewer("viewer");
    // Unlike bench::joinPair, this passes no --share, so no display sharing is asked for beside
    // the file.
    host.start({QStringLiteral("--server"), server.address, QStringLiteral("--role"),
                QStringLiteral("host"), QStringLiteral("--token"),
                QString::fromStdString(server.token("acc-owner")), QStringLiteral("--loopback")});
    auto code = host.waitEvent("code", kLong);
    if (!code) {
        missing.note("the host probe gave no code");
        return -1;
    }
    viewer.start({QStringLiteral("--server"), server.address, QStringLiteral("--role"),
                  QStringLiteral("joiner"), QStringLiteral("--code"), spaced(text(*code, "code")),
                  QStringLiteral("--passcode"), QString::fromStdString(text(*code, "passcode")),
                  QStringLiteral("--loopback")});
    // Both ends are awaited, since the viewer has to act next and the host's confirmation alone
    // does not show that the viewer is connected.
    if (!host.waitEvent("confirmed", kLong) || !viewer.waitStatus("Connected", kLong)) {
        missing.note("the probes did not connect");
        return -1;
    }
    // The file goes from viewer to host. The host's incoming transfer event then carries the id
    // that the accept command needs.
    viewer.send(QStringLiteral("offer ") + source);
    auto offered = host.waitFor(
        [](const Json& e) {
            return text(e, "event") == "transfer" && zorv::json::boolean(e, "incoming") == true;
        },
        kLong);
    if (!offered) {
        missing.note("the host saw no offer");
        return -1;
    }
    // Started only now, so writing the source, connecting and offering stay out of the figure.
    QElapsedTimer timer;
    timer.start();
    host.send(QString::fromStdString("accept " + text(*offered, "id") + " ") + target);
    // Allows for a rate as low as 2 MB/s, but never less than ten minutes: 1 GiB would get about
    // 537 s and so gets 600 s; the size starts to count above 1.2 GB.
    const int limitMs = int(std::max<qint64>(600'000, bytes / 1000 / 2));
    // Any state outside the set ends the wait, so a failed transfer is reported at once and not
    // after the full limit. A new intermediate state must be added to the set, or it would be
    // taken for the end.
    auto saved = host.waitFor(
        [](const Json& e) {
            // The receiving row's first state past the moving ones.
            static const std::set<std::string> moving{"offered", "receiving", "saving",
                                                      "awaiting verification", "ready to save"};
            return text(e, "event") == "transfer" && zorv::json::boolean(e, "incoming") == true &&
                   !moving.count(text(e, "state"));
        },
        limitMs);
    // Read before the digests below, so hashing both files here is not counted.
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!saved || text(*saved, "state") != "saved") {
        missing.note(saved ? "the transfer ended " + text(*saved, "state") : "the transfer did not end in time");
        return -1;
    }
    if (digest(source) != digest(target))
        return -2;
    return double(bytes) / 1e6 / seconds;
}

// Takes no files: the peers get only a byte count, and the digests compared are the ones they
// report. The results follow sessionTransfer: MB/s, -1 for a failure with its reason noted, -2 for
// differing digests.
double rawTransfer(qint64 bytes, bench::Missing& missing) {
    PeerPair pair;
    if (!pair.start(true)) {
        missing.note("the zorv-webrtc-peer processes did not start");
        return -1;
    }
    pair.send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
    if (!pair.waitFor(PeerPair::Offerer, "channel-open", 20000) ||
        !pair.waitFor(PeerPair::Answerer, "channel-open", 20000)) {
        missing.note("the channel did not open");
        return -1;
    }
    pair.send(PeerPair::Offerer, {{"cmd", "bulk"}, {"label", "zorv-file-1"}, {"bytes", bytes}});
    // The floor here is 5 MB/s with at least two minutes: 1 GiB gets about 215 s.
    const int limitMs = int(std::max<qint64>(120000, bytes / 1000 / 5));
    auto sent = pair.waitFor(PeerPair::Offerer, "bulk-sent", limitMs);
    auto got = sent ? pair.waitFor(PeerPair::Answerer, "bulk-received", 60000) : std::nullopt;
    if (!sent || !got) {
        missing.note(sent ? "the answerer did not report the bytes" : "the bulk send did not end in time");
        return -1;
    }
    if (zorv::json::string(*sent, "sha256") != zorv::json::string(*got, "sha256"))
        return -2;
    // The time is the sender's own, in milliseconds, and MB are decimal: 1 GiB in 8000 ms gives
    // 134.2 MB/s.
    return double(bytes) / 1e6 / (zorv::json::number(*sent, "ms").value_or(0) / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 bytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : (qint64(1) << 30);
    // Has to come before both transfers, which start programs from the build folder.
    bench::findProgramsBesideThisBench();
    // Holds the source and the received copy, so it needs room for twice the bytes; both go when
    // main returns.
    QTemporaryDir dir;
    bench::Missing sessionMissing, rawMissing;
    const double session = sessionTransfer(bytes, dir, sessionMissing);
    // Runs after the session's processes are done with, and even when the session failed, so one
    // missing figure does not hide the other.
    const double raw = rawTransfer(bytes, rawMissing);
    // Every other failure noted its reason; what is left is the digest check.
    if (session == -2)
        sessionMissing.note("SHA-256 mismatch");
    if (raw == -2)
        rawMissing.note("SHA-256 mismatch");
    auto show = [](double rate, const bench::Missing& missing) {
        return rate >= 0 ? QByteArray::number(rate, 'f', 1) + " MB/s"
                         : QByteArray::fromStdString(missing.line());
    };
    std::printf("%lld bytes\n", static_cast<long long>(bytes));
    // The temporary array from show lives until the end of the printf statement, which keeps its
    // constData pointer valid.
    std::printf("session file channel: %s, SHA-256 %s\n", show(session, sessionMissing).constData(),
                session >= 0 ? "matches" : "-");
    std::printf("raw data channel:     %s, SHA-256 %s\n", show(raw, rawMissing).constData(),
                raw >= 0 ? "matches" : "-");
    if (session > 0 && raw > 0)
        std::printf("ratio session/raw:    %.2f\n", session / raw);
    // A digest mismatch fails the run just as a missing figure does, since both are negative.
    return session >= 0 && raw >= 0 ? 0 : 1;
}
