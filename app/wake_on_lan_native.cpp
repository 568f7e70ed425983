/*
 * Finds a MAC address of the local machine and sends wake packets over UDP, as coroutines. The
 * lookup is chosen at build time: on Windows the output of getmac is parsed, elsewhere rows built
 * from a sysfs-style directory go to chooseAdapter. Both lookups turn exceptions into an empty
 * result. Sending shares no state with the lookup; sendMagicPacket reports address and bind
 * problems by throwing, and sendWakePacket folds those into a plain false.
 */
#include "app/wake_on_lan_native.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QUdpSocket>

#include <QCoroProcess>

#include "app/async.h"

namespace zorv::wake {

namespace {

// Yields an empty string both when the file can't be opened and when its first line is blank, so
// callers can't tell the two apart. At most 256 bytes are read.
QString readLine(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readLine(256)).trimmed();
}

#ifdef Q_OS_WIN
constexpr int kGetmacTimeoutMs = 10'000;

class GetmacLookup : public AdapterLookup {
public:
    QCoro::Task<std::optional<std::string>> localMacAddress() override {
        // An absolute path from the system path: never a "getmac" of the working folder.
        const QString program = QStandardPaths::findExecutable(QStringLiteral("getmac"));
        if (program.isEmpty())
            co_return std::nullopt;
        try {
            QProcess process;
            process.setProgram(program);
            process.setArguments({QStringLiteral("/fo"), QStringLiteral("csv"),
                                  QStringLiteral("/nh"), QStringLiteral("/v")});
            // With the null device as input, the child sees end of file at once instead of waiting
            // for input.
            process.setStandardInputFile(QProcess::nullDevice());
            process.start(QIODevice::ReadOnly);
            if (!co_await qCoro(process).waitForStarted(kGetmacTimeoutMs))
                co_return std::nullopt;
            co_await qCoro(process).waitForFinished(kGetmacTimeoutMs);
            // Still running here means the wait timed out. The second wait blocks the calling
            // thread for up to one second so the killed process can be reaped; output received
            // before that is still parsed.
            if (process.state() != QProcess::NotRunning) {
                process.kill();
                process.waitForFinished(1000);
            }
            // The exit code does not matter: whatever it printed is read.
            const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
            co_return macFromGetmac(output.toStdString());
        } catch (...) {
            co_return std::nullopt;
        }
    }
};
#else
class SysfsLookup : public AdapterLookup {
public:
    QCoro::Task<std::optional<std::string>> localMacAddress() override {
        try {
            co_return chooseAdapter(sysfsAdapters());
        } catch (...) {
            co_return std::nullopt;
        }
    }
};
#endif

}  // namespace

std::vector<AdapterRow> sysfsAdapters(const QString& classNet) {
    std::vector<AdapterRow> rows;
    const QDir dir(classNet);
    const QStringList names =
        dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString& name : names) {
        const QString base = dir.filePath(name);
        const QString mac = readLine(base + QStringLiteral("/address"));
        if (mac.isEmpty())
            continue;
        // The missing device entry is tested first, so an interface without one is virtual
        // whatever else it holds. For example, lo has an address but no device and becomes
        // "Virtual adapter lo".
        QString kind;
        if (!QFileInfo::exists(base + QStringLiteral("/device")))
            kind = QStringLiteral("Virtual adapter");
        else if (QFileInfo::exists(base + QStringLiteral("/wireless")) ||
                 QFileInfo::exists(base + QStringLiteral("/phy80211")))
            kind = QStringLiteral("Wi-Fi");
        else
            kind = QStringLiteral("Ethernet");
        // Only the exact text "up" counts as connected; "unknown", "down" or an unreadable file
        // all give false.
        const QString state = readLine(base + QStringLiteral("/operstate"));
        rows.push_back(
            AdapterRow{(kind + u' ' + name).toStdString(), state == u"up", mac.toStdString()});
    }
    return rows;
}

std::shared_ptr<AdapterLookup> systemAdapterLookup() {
#ifdef Q_OS_WIN
    return std::make_shared<GetmacLookup>();
#else
    return std::make_shared<SysfsLookup>();
#endif
}

QCoro::Task<std::optional<std::string>> localMacAddress() {
    // The local pointer keeps the lookup alive in this frame while its member coroutine is
    // suspended.
    auto lookup = systemAdapterLookup();
    co_return co_await lookup->localMacAddress();
}

// Both parameters are taken by value so they outlive the suspensions in the send loop. The result
// is true once at least one datagram was accepted whole, which doesn't prove that the target
// received it.
QCoro::Task<bool> sendMagicPacket(std::string mac, WakeTarget target) {
    const auto packet = magicPacket(mac);
    if (!packet)
        co_return false;
    const QHostAddress address(QString::fromStdString(target.address));
    if (address.isNull() || address.protocol() != QAbstractSocket::IPv4Protocol)
        throw WakeSocketError("the wake target is not an IPv4 address");
    // Owned by this frame, so every path closes it, the failing ones included.
    auto socket = std::make_unique<QUdpSocket>();
    // Port 0 lets the system pick a free local port.
    if (!socket->bind(QHostAddress::AnyIPv4, 0))
        throw WakeSocketError(socket->errorString().toStdString());
    // Qt asks for SO_BROADCAST on every UDP socket it opens; sends to a broadcast address
    // fail here if the system refused it.
    bool sent = false;
    for (int round = 0; round < kSendRounds; ++round) {
        for (const std::uint16_t port : target.ports)
            if (socket->writeDatagram(*packet, address, port) == packet->size())
                sent = true;
        // The pause follows the last round too, so the socket closes only after it.
        co_await async::sleep(kRoundPauseMs);
    }
    socket->close();
    co_return sent;
}

QCoro::Task<bool> sendWakePacket(std::string mac, WakeTarget target) {
    try {
        // Awaiting inside the try is what lets the catch see the exception; other exception types
        // still reach the caller.
        co_return co_await sendMagicPacket(std::move(mac), std::move(target));
    } catch (const WakeSocketError&) {
        co_return false;
    }
}

}  // namespace zorv::wake
