/*
 * Drives the loopback HTTP receiver of BrowserSignIn from outside, with curl for ordinary requests
 * and a bare socket for malformed ones, then checks both the answer and what the receiver stored.
 * Each test works on a fresh receiver, whose port and state go into the address it requests. That
 * receiver runs on the test's own thread, so the helpers keep the event loop turning while they
 * wait; a plain blocking wait would leave the request unanswered. One test repeats the exchange
 * with a receiver in a separate probe process, which reports through JSON lines on its standard
 * output.
 */
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>

#include "app/browser_sign_in.h"

#include <nlohmann/json.hpp>

using zorv::BrowserSignIn;

namespace {

// A status of 0 means that no HTTP answer could be read, so a timeout fails the comparisons with
// 200 and 404 alike.
struct Answer {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// One request through curl, as a browser sends it; -H overrides the Host curl would send.
Answer curl(const QStringList& args) {
    QProcess process;
    // -i puts the headers into the output, where they are split from the body below. curl gives up
    // after 10 seconds, before the 15-second limit of the loop, so normally it ends by itself.
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-i"),
                                                      QStringLiteral("--max-time"), QStringLiteral("10")} +
                                              args);
    // The receiver answers on this thread's event loop, so it runs while curl waits.
    QElapsedTimer timer;
    timer.start();
    // These events also carry the news that curl has ended. A curl that cannot be started leaves
    // the loop too, with no output.
    while (process.state() != QProcess::NotRunning && timer.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    Answer out;
    // Returning here destroys the QProcess, which kills a curl that is still running.
    if (process.state() != QProcess::NotRunning)
        return out;
    const QByteArray all = process.readAllStandardOutput();
    const qsizetype end = all.indexOf("\r\n\r\n");
    out.head = all.left(end);
    // Without the blank line end is -1, and mid(3) would pass off stray output as a body.
    out.body = end < 0 ? QByteArray() : all.mid(end + 4);
    // "HTTP/1.1 404 Not Found" splits at the spaces and its second field gives 404. value() yields
    // an empty field where one is missing, which toInt() turns into 0.
    const QList<QByteArray> first = out.head.split('\n').value(0).split(' ');
    out.status = first.value(1).toInt();
    return out;
}

// Raw bytes on a socket, waiting for the server to answer and close (or to do nothing).
QByteArray raw(quint16 port, const QByteArray& bytes, int waitMs = 5000) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // This text fails the callers' startsWith() checks and shows up as a failed test.
    if (!socket.waitForConnected(3000))
        return "no connection";
    socket.write(bytes);
    socket.flush();
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // processEvents() lets the receiver accept and answer, and waitForReadyRead() moves the bytes
    // on this side. Running out of waitMs is no error here: the caller gets whatever arrived.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < waitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        socket.waitForReadyRead(50);
        out += socket.readAll();
    }
    // Picks up bytes that came in together with the close, after the last read in the loop.
    out += socket.readAll();
    return out;
}

// The default fill is a character that proofs may contain, so the length alone decides whether the
// result is valid.
QString proofOf(int length, QChar fill = u'a') {
    return QString(length, fill);
}

}  // namespace

class TestBrowserReturn : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row, so a stored return or a
    // closed port never carries over. false asks for the English page.
    void init() { _receiver = BrowserSignIn::listen(false); }
    void cleanup() { _receiver.reset(); }

    void stateAndProofForms() {
        const QString a = BrowserSignIn::newState();
        QCOMPARE(a.size(), 43);
        QVERIFY(BrowserSignIn::validProof(a));
        QVERIFY(a != BrowserSignIn::newState());
        // The second receiver is a temporary that lives to the end of this statement, so two
        // receivers exist at once and must still have different states.
        QVERIFY(BrowserSignIn::listen(false)->state() != _receiver->state());
        QVERIFY(!BrowserSignIn::validProof(proofOf(42)));
        QVERIFY(!BrowserSignIn::validProof(proofOf(44)));
        // 42 letters and one of these characters make the right length of 43, so only the
        // character can be the cause of the refusal.
        for (const QChar c : {u'+', u'/', u'='})
            QVERIFY(!BrowserSignIn::validProof(proofOf(42) + c));
    }

    void honestReturn() {
        // The spy has to exist before the request, because the signal can fire while curl() is
        // turning the event loop.
        QSignalSpy returned(_receiver.get(), &BrowserSignIn::returned);
        // Five characters and 38 more make 43, and they cover upper case, lower case, digits,
        // hyphen and underscore.
        const QString proof = QStringLiteral("Ab0-_") + proofOf(38, u'Z');
        const Answer page = curl({url(_receiver->state(), QStringLiteral("proof=") + proof)});
        QCOMPARE(page.status, 200);
        QVERIFY(page.head.contains("Cache-Control: no-store"));
        QVERIFY(page.head.contains("Referrer-Policy: no-referrer"));
        QVERIFY(page.head.contains("Content-Security-Policy: default-src 'none'; frame-ancestors 'none'"));
        QVERIFY(page.head.contains("Connection: close"));
        QVERIFY(page.head.contains("Content-Type: text/html; charset=utf-8"));
        QVERIFY(page.body.contains("<html lang=\"en\" dir=\"ltr\">"));
        QVERIFY(page.body.contains("<h1>Return to Zorv</h1>"));
        QVERIFY(!page.body.contains("<script"));
        // Retried, so the check does not depend on whether the signal comes before or after curl
        // has read the page.
        QTRY_COMPARE(returned.size(), 1);
        QVERIFY(_receiver->received());
        QCOMPARE(_receiver->proof().value_or(QString()), proof);

        // A second return gets the page and changes nothing.
        const QString other = proofOf(43, u'b');
        QCOMPARE(curl({url(_receiver->state(), QStringLiteral("proof=") + other)}).status, 200);
        QCOMPARE(_receiver->proof().value_or(QString()), proof);
        QCOMPARE(returned.size(), 1);
    }

    void arabicPage() {
        // A receiver of its own, since the one from init() serves English; url() would point at
        // the wrong port.
        auto receiver = BrowserSignIn::listen(true);
        const Answer page = curl({QStringLiteral("http://127.0.0.1:%1/zorv/sign-in?state=%2&proof=%3")
                                      .arg(receiver->port())
                                      .arg(receiver->state(), proofOf(43))});
        QCOMPARE(page.status, 200);
        QVERIFY(page.body.contains("<html lang=\"ar\" dir=\"rtl\">"));
    }

    void errorReturn() {
        QSignalSpy returned(_receiver.get(), &BrowserSignIn::returned);
        const Answer page = curl({url(_receiver->state(), QStringLiteral("error=1"))});
        QCOMPARE(page.status, 200);
        QTRY_COMPARE(returned.size(), 1);
        QVERIFY(_receiver->received());
        // An error return counts as received but leaves the proof empty, which is how the two
        // outcomes are told apart.
        QVERIFY(!_receiver->proof());
    }

    // A valid proof wins over error=1 in the same query, and the error leaves no trace.
    void errorWithProofIsAProofReturn() {
        const Answer page =
            curl({url(_receiver->state(), QStringLiteral("error=1&proof=") + proofOf(43))});
        QCOMPARE(page.status, 200);
        QTRY_VERIFY(_receiver->received());
        QCOMPARE(_receiver->proof().value_or(QString()), proofOf(43));
    }

    // Everything that is not an exact return: 404, an empty body, nothing stored.
    void refused_data() {
        // Each argument changes one part of a valid request: "@" replaces the query after the
        // state, "/path=" replaces the path, and the rest goes to curl as options.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("rightState");
        const QString good = QStringLiteral("proof=") + proofOf(43);
        // Qt Test builds the rows before init() has made a receiver, so the port is unknown here
        // and refused() fills in %PORT.
        QTest::newRow("localhost host") << QStringList{QStringLiteral("-H"), QStringLiteral("Host: localhost:%PORT")} << true;
        QTest::newRow("no port in host") << QStringList{QStringLiteral("-H"), QStringLiteral("Host: 127.0.0.1")} << true;
        QTest::newRow("post") << QStringList{QStringLiteral("-X"), QStringLiteral("POST")} << true;
        QTest::newRow("other state") << QStringList{} << false;
        QTest::newRow("proof 42") << QStringList{QStringLiteral("@proof=") + proofOf(42)} << true;
        QTest::newRow("proof 44") << QStringList{QStringLiteral("@proof=") + proofOf(44)} << true;
        QTest::newRow("proof with plus") << QStringList{QStringLiteral("@proof=") + proofOf(42) + u'+'} << true;
        QTest::newRow("proof with slash") << QStringList{QStringLiteral("@proof=") + proofOf(42) + QStringLiteral("%2F")} << true;
        // A bare "@" leaves the query empty, so the address ends right after the state and its
        // "&".
        QTest::newRow("no proof") << QStringList{QStringLiteral("@")} << true;
        QTest::newRow("error 2") << QStringList{QStringLiteral("@error=2")} << true;
        QTest::newRow("trailing slash") << QStringList{QStringLiteral("/path=/zorv/sign-in/")} << true;
        QTest::newRow("other path") << QStringList{QStringLiteral("/path=/")} << true;
        // The first state and the proof are both right, so the repeated state is the only reason
        // to refuse.
        QTest::newRow("two states") << QStringList{QStringLiteral("@proof=") + proofOf(43) + QStringLiteral("&state=x")} << true;
    }
    void refused() {
        QFETCH(QStringList, args);
        QFETCH(bool, rightState);
        // The wrong state is still well formed, so it can fail only by not matching.
        const QString state = rightState ? _receiver->state() : BrowserSignIn::newState();
        QString query = QStringLiteral("proof=") + proofOf(43);
        QString path = QStringLiteral("/zorv/sign-in");
        QStringList extra;
        for (const QString& arg : args) {
            // mid(6) drops "/path=" but keeps the slash that follows, so "/path=/" requests "/".
            if (arg.startsWith(u'@'))
                query = arg.mid(1);
            else if (arg.startsWith(QStringLiteral("/path=")))
                path = arg.mid(6);
            else
                extra << QString(arg).replace(QStringLiteral("%PORT"), QString::number(_receiver->port()));
        }
        // The last three values are filled in by one arg() call, which does not search inserted
        // text for markers, so the "%2F" of one row reaches curl unchanged.
        const QString address = QStringLiteral("http://127.0.0.1:%1%2?state=%3&%4")
                                    .arg(_receiver->port())
                                    .arg(path, state, query);
        const Answer answer = curl(extra + QStringList{address});
        QCOMPARE(answer.status, 404);
        QVERIFY(answer.body.isEmpty());
        QVERIFY(!_receiver->received());
        QVERIFY(!_receiver->proof());
    }

    void oversizedAndMalformed() {
        const quint16 port = _receiver->port();
        // This target would be accepted as it stands, so each refusal below comes from the bytes
        // around it.
        const QByteArray target = "/zorv/sign-in?state=" + _receiver->state().toLatin1() +
                                  "&proof=" + proofOf(43).toLatin1();
        // Headers past 8 KiB are refused before the end of the head.
        const QByteArray big = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               QByteArray::number(port) + "\r\nX-Pad: " + QByteArray(9000, 'x') +
                               "\r\n\r\n";
        QVERIFY(raw(port, big).startsWith("HTTP/1.1 404"));
        // Not HTTP at all, and a request line without a version.
        QVERIFY(raw(port, "\x16\x03\x01 hello\r\n\r\n").startsWith("HTTP/1.1 404"));
        QVERIFY(raw(port, "GET " + target + "\r\n\r\n").startsWith("HTTP/1.1 404"));
        // Two Host headers: which one counts is not guessed.
        const QByteArray twoHosts = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    QByteArray::number(port) + "\r\nHost: evil\r\n\r\n";
        QVERIFY(raw(port, twoHosts).startsWith("HTTP/1.1 404"));
        // Checked before the good request, which has to succeed on the same receiver after all
        // these refusals.
        QVERIFY(!_receiver->received());
        // One request per connection: a second one on the same connection is not read.
        const QByteArray good = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                QByteArray::number(port) + "\r\n\r\n";
        const QByteArray twice = raw(port, good + "GET /other HTTP/1.1\r\n\r\n");
        QVERIFY(twice.startsWith("HTTP/1.1 200"));
        // The answer holds one status line, so the request for /other got no reply.
        QCOMPARE(twice.count("HTTP/1.1"), 1);
        QTRY_VERIFY(_receiver->received());
    }

    void silentConnectionCloses() {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _receiver->port());
        QVERIFY(socket.waitForConnected(3000));
        QElapsedTimer timer;
        timer.start();
        // The retry loop turns the event loop, without which the receiver could not close the
        // connection. The limit has to stay above kConnectionMs.
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 10000);
        // Fails a receiver that drops idle connections too early; the 500 ms leave room for
        // imprecise timing.
        QVERIFY(timer.elapsed() >= BrowserSignIn::kConnectionMs - 500);
    }

    // The probe's receiver, as tests in other processes use it: one line when listening, one
    // for the first accepted return (null proof for an error return), and nothing for refusals.
    void probeReceiver_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("errorReturn");
        QTest::newRow("proof") << QStringList{QStringLiteral("browser-return")} << false;
        QTest::newRow("error, arabic") << QStringList{QStringLiteral("browser-return"), QStringLiteral("ar")} << true;
    }
    void probeReceiver() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, errorReturn);
        QProcess probe;
        // ZORV_BUILD_DIR has to be set for the test run, or the path does not lead to the build's
        // probe.
        probe.start(qEnvironmentVariable("ZORV_BUILD_DIR") + QStringLiteral("/bin/zorv-core-probe"), arguments);
        QVERIFY(probe.waitForStarted(5000));
        // Waits for a whole line, since half a line would not parse as JSON.
        QTRY_VERIFY_WITH_TIMEOUT(probe.canReadLine(), 10000);
        const auto listening = nlohmann::json::parse(probe.readLine().toStdString());
        QCOMPARE(QString::fromStdString(listening.value("event", "")), QStringLiteral("listening"));
        const int port = listening.value("port", 0);
        const QString state = QString::fromStdString(listening.value("state", ""));
        QCOMPARE(state.size(), 43);
        const QString base = QStringLiteral("http://127.0.0.1:%1/zorv/sign-in?state=").arg(port);
        // Sent first on purpose: had the probe printed a line for this refusal, the next line read
        // would be that one and not "received".
        QCOMPARE(curl({base + BrowserSignIn::newState() + QStringLiteral("&proof=") + proofOf(43)}).status, 404);
        const Answer page = curl({base + state + (errorReturn ? QStringLiteral("&error=1")
                                                             : QStringLiteral("&proof=") + proofOf(43))});
        QCOMPARE(page.status, 200);
        // Only the row with "ar" has two arguments, so their number tells which direction to
        // expect.
        QCOMPARE(page.body.contains("dir=\"rtl\""), arguments.size() == 2);
        QTRY_VERIFY_WITH_TIMEOUT(probe.canReadLine(), 10000);
        const auto received = nlohmann::json::parse(probe.readLine().toStdString());
        QCOMPARE(QString::fromStdString(received.value("event", "")), QStringLiteral("received"));
        if (errorReturn)
            QVERIFY(received["proof"].is_null());
        else
            QVERIFY(received["proof"] == nlohmann::json(proofOf(43).toStdString()));
        // When an earlier check fails, the function returns before this point and the QProcess
        // destructor ends the probe instead.
        probe.kill();
        probe.waitForFinished(5000);
    }

    void closedReceiverRefusesConnections() {
        // Read before close(), so the test does not depend on what port() gives afterwards.
        const quint16 port = _receiver->port();
        _receiver->close();
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!socket.waitForConnected(2000));
    }

private:
    // Addresses the receiver from init(); the query goes in as written, without escaping.
    QString url(const QString& state, const QString& query) const {
        return QStringLiteral("http://127.0.0.1:%1/zorv/sign-in?state=%2&%3")
            .arg(_receiver->port())
            .arg(state, query);
    }
    std::unique_ptr<BrowserSignIn> _receiver;
};

QTEST_GUILESS_MAIN(TestBrowserReturn)
#include "tst_browser_return.moc"
