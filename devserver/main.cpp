// zorv-dev-server: the in-memory workspace server on loopback (see README.md).
#include "server.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include <cstdio>

using zorv::devserver::DevServer;
using zorv::devserver::Json;
using zorv::devserver::State;
using zorv::devserver::Throttle;

namespace {

// Printed on stdout by --help, and on stderr after the message for an unknown option or a missing
// value of --port, --fixture or the TLS options.
constexpr char kUsage[] =
    "usage: zorv-dev-server [--port N] [--test-control] [--fixture FILE] [--print-mail]\n"
    "                       [--rate-limit TRIES/SECONDS] [--tls-cert FILE --tls-key FILE]\n"
    "  --port N         listen on 127.0.0.1:N; 0 (the default) picks a free port\n"
    "  --test-control   serve the test control requests under /_test/\n"
    "  --fixture FILE   seed accounts and workspaces from FILE (JSON) instead of the\n"
    "                   built-in default fixture\n"
    "  --print-mail     print each e-mail the server would send (address and code) as one\n"
    "                   line on stderr starting with \"mail: \"\n"
    "  --rate-limit T/S failed tries of a password, code or passcode allowed per client (and\n"
    "                   account) within S seconds before 429 (default 10/60)\n"
    "  --tls-cert FILE  serve HTTPS with this PEM certificate (with --tls-key, its PEM\n"
    "  --tls-key FILE   private key) instead of plain HTTP\n";

// Hands `code` back so that main can report and return in one statement. The codes in use are 2
// for a wrong command line and 1 for a fixture, certificate or port that cannot be used.
int fail(int code, const QString& message) {
    std::fprintf(stderr, "zorv-dev-server: %s\n", message.toLocal8Bit().constData());
    return code;
}

// Reads and parses a fixture; false with `error` set on any fault.
bool readFixture(const QString& path, Json* fixture, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read fixture %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    // This form of parse throws on malformed text, an empty file included, and the exception's
    // text goes into the message so that the user sees where the fixture breaks.
    try {
        *fixture = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::parse_error& e) {
        *error = QStringLiteral("fixture %1 is not valid JSON: %2")
                     .arg(path, QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Must exist before arguments() is read and before the server uses the event loop.
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();

    quint16 port = 0;
    bool testControl = false;
    bool printMail = false;
    // Keeps its own defaults unless --rate-limit is given.
    Throttle::Limit limit;
    QString fixturePath;
    QString certPath, keyPath;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == u"--help" || arg == u"-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == u"--test-control") {
            testControl = true;
        } else if (arg == u"--print-mail") {
            printMail = true;
        } else if (arg == u"--rate-limit") {
            // A missing value becomes an empty list and so ends in the same message as a malformed
            // one.
            const QStringList parts = i + 1 < args.size() ? args[++i].split(u'/') : QStringList();
            bool triesOk = false, windowOk = false;
            // Anything but exactly two parts leaves both flags false: "10/60" gives 10 tries in 60
            // seconds, while "10" and "10/60/5" are refused.
            const int tries = parts.size() == 2 ? parts[0].toInt(&triesOk) : 0;
            const int window = parts.size() == 2 ? parts[1].toInt(&windowOk) : 0;
            if (!triesOk || !windowOk || tries < 1 || tries > 1000000 || window < 1 ||
                window > 86400)
                return fail(2, QStringLiteral("--rate-limit takes TRIES/SECONDS, for example "
                                              "10/60 (tries 1-1000000, seconds 1-86400)"));
            limit = {tries, window};
        } else if (arg == u"--tls-cert" || arg == u"--tls-key") {
            if (i + 1 >= args.size())
                return fail(2, QStringLiteral("%1 needs a value\n%2").arg(arg, kUsage));
            (arg == u"--tls-cert" ? certPath : keyPath) = args[++i];
        } else if (arg == u"--port" || arg == u"--fixture") {
            if (i + 1 >= args.size())
                return fail(2, QStringLiteral("%1 needs a value\n%2").arg(arg, kUsage));
            const QString value = args[++i];
            if (arg == u"--fixture") {
                fixturePath = value;
                continue;
            }
            bool ok = false;
            const uint number = value.toUInt(&ok);
            // The range is checked before the cast to 16 bits, where 65536 would wrap to 0 and
            // quietly mean "pick a free port".
            if (!ok || number > 65535)
                return fail(2, QStringLiteral("--port must be a number from 0 to 65535, not \"%1\"")
                                   .arg(value));
            port = static_cast<quint16>(number);
        } else {
            return fail(2, QStringLiteral("unknown argument \"%1\"\n%2").arg(arg, kUsage));
        }
    }

    Json fixture;
    QString error;
    // The built-in fixture is a Qt resource that QFile opens like a file on disk, so both sources
    // take the same path through parsing and loading.
    const QString source =
        fixturePath.isEmpty() ? QStringLiteral(":/fixtures/default.json") : fixturePath;
    if (!readFixture(source, &fixture, &error))
        return fail(1, error);
    State state;
    if (!state.load(fixture, &error))
        return fail(1, QStringLiteral("fixture %1: %2").arg(source, error));

    // True when just one of the two was given. A key alone would otherwise skip the block below
    // and leave the server on plain HTTP without a word.
    if (certPath.isEmpty() != keyPath.isEmpty())
        return fail(2, QStringLiteral("--tls-cert and --tls-key go together"));
    QSslCertificate certificate;
    QSslKey key;
    if (!certPath.isEmpty()) {
        QFile certFile(certPath), keyFile(keyPath);
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return fail(1, QStringLiteral("cannot read the TLS certificate or key"));
        certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
        // Kept in a variable because the key may be parsed twice, and a second readAll would find
        // the file already at its end.
        const QByteArray keyBytes = keyFile.readAll();
        // QSslKey has to be told the algorithm and is null when the PEM holds another kind, so EC
        // is tried first and RSA after it.
        key = QSslKey(keyBytes, QSsl::Ec, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(keyBytes, QSsl::Rsa, QSsl::Pem);
        if (certificate.isNull() || key.isNull())
            return fail(1, QStringLiteral("the TLS certificate or key is not PEM"));
    }

    // `state` is moved from here on; the server's own copy is the live one.
    DevServer server(std::move(state), testControl);
    // A certificate that is not null implies a usable key too, as the block above returns
    // otherwise.
    if (!certificate.isNull())
        server.useTls(certificate, key);
    // Settings are applied before listening, so that they hold from the first connection.
    server.setPrintMail(printMail);
    server.throttle().limit = limit;
    // Gives the port really bound, which differs from `port` when that was 0; 0 itself means
    // failure, with `error` set.
    const quint16 bound = server.listenLoopback(port, &error);
    if (bound == 0)
        return fail(1, QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(error));

    // Whoever started us reads the port from this first line.
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(bound));
    // stdout is fully buffered when it is a pipe, and exec() below does not return while the
    // server runs, so without the flush the starter could wait for the line indefinitely.
    std::fflush(stdout);
    return app.exec();
}
