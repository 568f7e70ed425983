// The development server's request handling: one request, from bytes the fuzzer chooses,
// through the route table and every handler, on a fresh copy of the default fixture each time.
// Input: "METHOD PATH[?QUERY]\nBEARER\nBODY"; a bearer of "owner" stands for a signed-in
// owner's token, so the fuzzer reaches the handlers behind sign-in too.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <QCoreApplication>
#include <QFile>
#include <QUrl>

#include "devserver/server.h"

using namespace zorv::devserver;

namespace {

QCoreApplication* app = nullptr;
DevServer* server = nullptr;
State baseline;
QString ownerToken;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    app = new QCoreApplication(*argc, *argv);
    QFile file(QStringLiteral(ZORV_DEVSERVER_FIXTURE));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read the fixture");
    const QByteArray bytes = file.readAll();
    QString error;
    if (!baseline.load(Json::parse(bytes.begin(), bytes.end()), &error))
        qFatal("fixture: %s", qPrintable(error));
    server = new DevServer(baseline, /*testControl=*/true);

    Request login;
    login.method = "POST";
    login.path = QStringLiteral("/api/auth/login");
    login.client = "127.0.0.1";
    login.rawBody = R"({"email":"owner@zorv.test","password":"owner-password"})";
    const Response answer = server->dispatch(login);
    if (answer.body && answer.body->contains("token"))
        ownerToken = QString::fromStdString((*answer.body)["token"].get<std::string>());
    if (ownerToken.isEmpty())
        qFatal("the fixture's owner cannot sign in: the run would reach no signed-in route");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype first = input.indexOf('\n');
    const QByteArray line = first < 0 ? input : input.left(first);
    const qsizetype second = first < 0 ? -1 : input.indexOf('\n', first + 1);
    const QByteArray bearer =
        first < 0 ? QByteArray() : input.mid(first + 1, second < 0 ? -1 : second - first - 1);

    Request request;
    const qsizetype space = line.indexOf(' ');
    request.method = space < 0 ? line : line.left(space);
    // The path and query reach handlers as Qt's URL parser leaves them.
    const QUrl url(QString::fromUtf8(space < 0 ? QByteArray("/") : line.mid(space + 1)));
    request.path = url.path(QUrl::FullyEncoded);
    if (request.path.isEmpty())
        request.path = QStringLiteral("/");
    request.query = url.query(QUrl::FullyEncoded);
    request.bearer = bearer == "owner" ? ownerToken : QString::fromUtf8(bearer);
    if (second >= 0)
        request.rawBody = input.mid(second + 1);
    request.client = "127.0.0.1";

    server->state() = baseline;
    server->throttle().reset();
    (void)server->dispatch(request);
    return 0;
}
