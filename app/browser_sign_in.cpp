/*
 * Waits on a loopback port for the browser's return and keeps one sign-in proof from it. listen()
 * binds the port; accept() gathers a connection's bytes up to the blank line, has parseHead()
 * split them and compares the request with this receiver's port, path and state. answer() then
 * sends the page or a bare 404. The result fields change only after an accepted page is fully
 * written, and returned() follows them, so a slot can read received() and proof() at once.
 */
#include "app/browser_sign_in.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <stdexcept>

#include "app/l10n/text_pair.h"
#include "common/secret.h"

namespace zorv {

namespace {

constexpr char kPath[] = "/zorv/sign-in";

// The request as far as the receiver cares: none when it is not well-formed HTTP/1.x.
struct Head {
    QByteArray method;
    QByteArray target;
    // Each Host header is kept, so that a request with two of them can be told from one with a
    // single value and refused.
    QList<QByteArray> hosts;
};

// Takes the head without its closing blank line. "GET /zorv/sign-in?state=S HTTP/1.1" splits into
// three parts; a doubled space gives four and is refused, as is a target that does not start with
// '/'.
std::optional<Head> parseHead(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty())
        return std::nullopt;
    auto strip = [](QByteArray line) {
        if (line.endsWith('\r'))
            line.chop(1);
        return line;
    };
    const QList<QByteArray> parts = strip(lines.front()).split(' ');
    if (parts.size() != 3 || parts[0].isEmpty() || !parts[1].startsWith('/') ||
        (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0"))
        return std::nullopt;
    Head out{parts[0], parts[1], {}};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = strip(lines[i]);
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        // A line without a colon, or with one in first place, has no header name and fails the
        // whole head.
        if (colon <= 0)
            return std::nullopt;
        if (line.left(colon).toLower() == "host")
            out.hosts.append(line.mid(colon + 1).trimmed());
    }
    return out;
}

QByteArray page(bool ar) {
    const QString heading = zorv::tr(ar, "Return to Zorv", "عُد إلى Zorv").toHtmlEscaped();
    const QString body = zorv::tr(ar, "Continue in the Zorv app. You can close this tab.",
                            "تابع في تطبيق Zorv. يمكنك إغلاق علامة التبويب هذه.")
                             .toHtmlEscaped();
    // The four-argument arg() replaces the markers in one pass, so a percent sign inside a text is
    // not taken for a marker.
    return QStringLiteral(
               "<!doctype html><html lang=\"%1\" dir=\"%2\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
               "<title>%3</title></head><body><h1>%3</h1><p>%4</p></body></html>")
        .arg(ar ? QStringLiteral("ar") : QStringLiteral("en"),
             ar ? QStringLiteral("rtl") : QStringLiteral("ltr"), heading, body)
        .toUtf8();
}

}  // namespace

std::unique_ptr<BrowserSignIn> BrowserSignIn::listen(bool arabic) {
    std::unique_ptr<BrowserSignIn> receiver(new BrowserSignIn(arabic));
    if (!receiver->_server->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("Zorv couldn't get ready for your browser to return. Try again.");
    return receiver;
}

BrowserSignIn::BrowserSignIn(bool arabic)
    : _server(new QTcpServer(this)), _state(newState()), _arabic(arabic) {
    connect(_server, &QTcpServer::newConnection, this, &BrowserSignIn::accept);
}

BrowserSignIn::~BrowserSignIn() {
    close();
}

quint16 BrowserSignIn::port() const {
    return _server->serverPort();
}

void BrowserSignIn::close() {
    _server->close();
    for (QTcpSocket* socket : findChildren<QTcpSocket*>()) {
        socket->abort();
        socket->deleteLater();
    }
}

QString BrowserSignIn::newState() {
    QByteArray raw(32, Qt::Uninitialized);
    // Eight 32-bit words fill the 32 bytes. Base64 would give 44 characters with one '=' at the
    // end; dropping it leaves 43.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), 8);
    return QString::fromLatin1(
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool BrowserSignIn::validProof(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    return pattern.match(text).hasMatch();
}

void BrowserSignIn::accept() {
    while (QTcpSocket* socket = _server->nextPendingConnection()) {
        socket->setParent(this);
        auto* buffer = new QByteArray;
        // The bound on a connection's whole life: a silent or trickling one is closed.
        auto* deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        deadline->start(kConnectionMs);
        connect(socket, &QObject::destroyed, this, [buffer] { delete buffer; });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            if (socket->property("zorvAnswered").toBool()) {
                socket->readAll();  // one request per connection
                return;
            }
            // Reads at most the allowed head plus the four bytes of its terminator, 8196 in all,
            // so a head of exactly 8192 bytes can still be recognised. A buffer above 8192 without
            // a terminator is answered below, so the count asked for here stays at 4 or more.
            buffer->append(socket->read(kMaxHeadBytes + 4 - buffer->size()));
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) {
                if (buffer->size() > kMaxHeadBytes)
                    answer(socket, false, std::nullopt);
                return;
            }
            if (end > kMaxHeadBytes) {
                answer(socket, false, std::nullopt);
                return;
            }
            const QByteArray head = buffer->left(end);
            buffer->clear();
            const auto parsed = parseHead(head);
            if (!parsed) {
                answer(socket, false, std::nullopt);
                return;
            }
            const QByteArray target = parsed->target;
            const qsizetype mark = target.indexOf('?');
            const QByteArray path = mark < 0 ? target : target.left(mark);
            const QUrlQuery query(QString::fromLatin1(mark < 0 ? QByteArray() : target.mid(mark + 1)));
            // A key given twice counts as absent, so there are never two values to choose between.
            auto single = [&query](const QString& key) -> std::optional<QString> {
                const QStringList values = query.allQueryItemValues(key, QUrl::FullyDecoded);
                if (values.size() != 1)
                    return std::nullopt;
                return values.front();
            };
            const auto proof = single(QStringLiteral("proof"));
            // Asked apart from single(), which gives none for a missing and a repeated proof
            // alike. With proof twice and error=1, proofGiven is true, so this is no error return
            // and the request is refused.
            const bool proofGiven = query.hasQueryItem(QStringLiteral("proof"));
            const bool errorReturn = !proofGiven && single(QStringLiteral("error")) == u"1";
            const QByteArray expectedHost = "127.0.0.1:" + QByteArray::number(port());
            const auto state = single(QStringLiteral("state"));
            const bool exact = parsed->method == "GET" && parsed->hosts.size() == 1 &&
                               parsed->hosts.front() == expectedHost && path == kPath && state &&
                               sameSecret(state->toStdString(), _state.toStdString());
            if (!exact || (!errorReturn && (!proof || !validProof(*proof)))) {
                answer(socket, false, std::nullopt);
                return;
            }
            // An error return is accepted too but passes no proof, so received() becomes true
            // while proof() stays empty.
            answer(socket, true, errorReturn ? std::nullopt : proof);
        });
    }
}

void BrowserSignIn::answer(QTcpSocket* socket, bool accepted, std::optional<QString> proof) {
    // Set before anything is written, so that later input on this socket meets the branch in
    // accept() that drops it.
    socket->setProperty("zorvAnswered", true);
    QByteArray response;
    if (!accepted) {
        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
        // Built before the headers because Content-Length needs its size in UTF-8 bytes, not in
        // characters.
        const QByteArray body = page(_arabic);
        response = "HTTP/1.1 200 OK\r\n"
                   "Content-Type: text/html; charset=utf-8\r\n"
                   "Cache-Control: no-store\r\n"
                   "Referrer-Policy: no-referrer\r\n"
                   "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
                   "Content-Length: " +
                   QByteArray::number(body.size()) +
                   "\r\n"
                   "Connection: close\r\n\r\n" +
                   body;
    }
    const qint64 total = response.size();
    // The count lives on the heap because it must outlast this call: bytesWritten can arrive in
    // parts. For 600 bytes reported as 400 and 200, the first call returns early and the second
    // one finishes.
    auto written = std::make_shared<qint64>(0);
    QPointer<BrowserSignIn> self = this;
    // The proof counts only once its page went out whole.
    connect(socket, &QTcpSocket::bytesWritten, socket,
            [self, socket, accepted, proof, written, total](qint64 bytes) {
                *written += bytes;
                if (*written < total)
                    return;
                // Later accepted returns still get the page but leave the first result alone.
                if (accepted && self && !self->_received) {
                    self->_received = true;
                    self->_proof = proof;
                    Q_EMIT self->returned();
                }
                socket->disconnectFromHost();
            });
    if (socket->write(response) != total) {
        socket->abort();  // an output failure drops the request
        socket->deleteLater();
    }
}

}  // namespace zorv
