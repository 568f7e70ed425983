// A support session through the real shell in two processes: a technician's zorv-shell-probe
// and a signed-out customer's, each with its own HOME, against the development server, over a
// real WebRTC connection on loopback, in a namespace that holds only loopback, on Xvfb so the
// customer shares a real display.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "tests/support/dev_server_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

namespace {

QString probePath() {
    return qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/zorv-shell-probe";
}

// One probe process fed commands on stdin; its JSON lines are collected.
class Probe {
public:
    Probe(const std::string& server, const std::optional<std::string>& token, QTemporaryDir& home) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("QT_QPA_PLATFORM", "xcb");
        _process.setProcessEnvironment(env);
        QStringList args{"--server", QString::fromStdString(server), "--loopback"};
        if (token)
            args << "--token" << QString::fromStdString(*token);
        _process.start(probePath(), args);
    }
    ~Probe() {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished();
        }
    }
    bool started() { return _process.waitForStarted(10000); }
    void send(const QString& line) {
        _process.write(line.toUtf8() + '\n');
        _process.waitForBytesWritten(1000);
    }
    // Waits for a line that `match` accepts; the line, or null after `ms`.
    // Lines before `from` are not looked at.
    Json waitLine(const std::function<bool(const Json&)>& match, int ms = 30000,
                  std::size_t from = 0) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            for (std::size_t i = from; i < _lines.size(); ++i)
                if (match(_lines[i]))
                    return _lines[i];
            if (timer.elapsed() > ms)
                return nullptr;
            _process.waitForReadyRead(100);
            while (_process.canReadLine()) {
                const QByteArray line = _process.readLine().trimmed();
                Json j = Json::parse(line.toStdString(), nullptr, false);
                if (j.is_object())
                    _lines.push_back(std::move(j));
            }
        }
    }
    Json session(const std::string& status, int ms = 30000) {
        return waitLine([&](const Json& j) {
            return j.value("event", "") == "session" && j.value("status", "") == status;
        }, ms);
    }
    bool seen(const QString& text, int ms = 30000) {
        const std::size_t from = _lines.size();
        send("wait \"" + text + "\" " + QString::number(ms / 1000));
        const Json line = waitLine([&](const Json& j) {
            const std::string e = j.value("event", "");
            return (e == "seen" && j.value("text", "") == text.toStdString()) ||
                   (e == "error" && j.value("command", "") == "wait");
        }, ms + 5000, from);
        return line.is_object() && line.value("event", "") == "seen";
    }
    std::size_t count() const { return _lines.size(); }
    std::string errors() const {
        std::string out;
        for (const Json& j : _lines)
            if (j.value("event", "") == "error")
                out += j.dump() + "\n";
        return out;
    }

private:
    QProcess _process;
    std::vector<Json> _lines;
};

}  // namespace

class TestShellSupport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void supportSessionThroughTheShell();
};

void TestShellSupport::supportSessionThroughTheShell() {
    DevServerProcess server;
    QTemporaryDir techHome, customerHome;
    Probe tech(server.base(), server.token("acc-tech"), techHome);
    Probe customer(server.base(), std::nullopt, customerHome);
    QVERIFY(tech.started() && customer.started());
    QVERIFY(tech.seen("How can we help?"));
    QVERIFY(customer.seen("How can we help?"));

    // The technician starts and reads a 9-digit code.
    tech.send("click \"Start a support session\"");
    const Json waiting = tech.session("Waiting for the customer");
    QVERIFY2(waiting.is_object(), tech.errors().c_str());
    const QString code = QString::fromStdString(waiting.value("supportCode", ""));
    QVERIFY2(QRegularExpression("^[0-9]{9}$").match(code).hasMatch(), qPrintable(code));

    // The signed-out customer types it in groups and continues as "Guest", without a token.
    server.clearRequests();
    customer.send("type \"Support code\" \"" + code.left(3) + " " + code.mid(3, 3) + " " +
                  code.mid(6) + "\"");
    customer.send("click Continue");
    QVERIFY2(customer.session("Waiting for your answer").is_object(), customer.errors().c_str());
    const Json claims = server.requestsTo("/api/support/claim", "POST");
    QCOMPARE(claims.size(), std::size_t(1));
    QVERIFY2(claims[0]["json"] == Json({{"code", code.toStdString()}, {"name", "Guest"}}),
             claims[0].dump().c_str());
    QVERIFY(!claims[0]["headers"].contains("authorization"));

    // Allows, shares its one screen and confirms the code once it shows; "It matches" stays
    // disabled until the data channel is open.
    customer.send("click Allow");
    QVERIFY(customer.seen("Share my screen"));
    customer.send("click \"Share my screen\"");
    QVERIFY(customer.seen("It matches"));
    bool matched = false;
    for (int attempt = 0; attempt < 20 && !matched; ++attempt) {
        customer.send("click \"It matches\"");
        matched = customer.seen("Security code matched", 1000);
    }
    QVERIFY(matched);
    const Json hostConnected = customer.session("Connected", 40000);
    const Json viewerConnected = tech.session("Connected", 40000);
    QVERIFY2(hostConnected.is_object(), customer.errors().c_str());
    QVERIFY2(viewerConnected.is_object(), tech.errors().c_str());
    const std::string securityCode = hostConnected.value("securityCode", "");
    QVERIFY(!securityCode.empty());
    QCOMPARE(viewerConnected.value("securityCode", ""), securityCode);

    auto sessionPage = [](Probe& probe) {
        const std::size_t from = probe.count();
        probe.send("state");
        const Json state = probe.waitLine(
            [](const Json& j) { return j.value("event", "") == "state"; }, 5000, from);
        return state.is_object() ? state.value("sessionPage", "") : std::string();
    };
    // The technician's stage replaces the waiting screen once the video is attached (the
    // waiting screen's code picture is not one colour either).
    QTRY_COMPARE_WITH_TIMEOUT(sessionPage(tech), std::string("viewerStage"), 20000);
    // The technician's screen shows the customer's display: the picture is not one colour.
    const QString shot = techHome.filePath("tech.png");
    bool picture = false;
    for (int attempt = 0; attempt < 20 && !picture; ++attempt) {
        const std::size_t from = tech.count();
        tech.send("screenshot " + shot);
        tech.waitLine([](const Json& j) { return j.value("event", "") == "screenshot"; }, 5000,
                      from);
        const QImage image(shot);
        if (image.isNull())
            continue;
        // The stage below the code, above the end button.
        QSet<QRgb> colours;
        for (int y = image.height() / 3; y < image.height() * 4 / 5; y += 7)
            for (int x = 40; x < image.width() - 40; x += 11)
                colours.insert(image.pixel(x, y));
        picture = colours.size() > 8;
        if (!picture)
            QTest::qWait(500);
    }
    QDir().mkpath(qEnvironmentVariable("ZORV_BUILD_DIR") + "/test-output/shell");
    QFile::copy(shot, qEnvironmentVariable("ZORV_BUILD_DIR") + "/test-output/shell/technician.png");
    QVERIFY2(picture, "the technician's stage shows one colour");

    // The technician's picture is the session screen's stage, the customer's screen its
    // sharing page; the codes and the end button stay on both.
    QCOMPARE(sessionPage(tech), std::string("viewerStage"));
    QCOMPARE(sessionPage(customer), std::string("sharing"));

    // The viewer's toolbar: the customer's name beside the dot, and "Request control" while
    // the host has not allowed control; pressed, it waits for the host's answer.
    QVERIFY2(tech.seen("Request control"), tech.errors().c_str());
    tech.send("click \"Request control\"");
    QVERIFY2(tech.seen("Waiting for approval…"), tech.errors().c_str());
    // Connection details from the quick menu, measured on the live connection.
    tech.send("click \"More session tools\"");
    QVERIFY(tech.seen("All session tools"));
    tech.send("click \"All session tools\"");
    tech.send("pause 300");
    tech.send("click \"Connection details\"");
    QVERIFY2(tech.seen("Screen resolution"), tech.errors().c_str());
    QVERIFY(tech.seen("Direct connection"));
    QVERIFY(tech.seen("The session is view-only. The host can choose to allow control."));
    tech.send("click Close");
    // 4 s after the stage showed the toolbar has gone.
    QTest::qWait(4500);
    {
        const std::size_t from = tech.count();
        tech.send("dump");
        const Json dump = tech.waitLine(
            [](const Json& j) { return j.value("event", "") == "dump"; }, 5000, from);
        QVERIFY(dump.is_object());
        QVERIFY2(dump.dump().find("More session tools") == std::string::npos,
                 "the toolbar still shows");
    }

    // Ended by the customer, whose screen always offers it (the technician's end is in the
    // toolbar, hidden now); closed, both are back on Home.
    customer.send("click \"End session\"");
    if (!customer.session("Ended", 5000).is_object()) {
        // The end asked first: its own "End session" answers.
        customer.send("click \"End session\"");
        QVERIFY2(customer.session("Ended", 20000).is_object(), customer.errors().c_str());
    }
    QVERIFY(tech.session("Ended", 20000).is_object());
    tech.send("click Close");
    customer.send("click Close");
    QVERIFY(tech.seen("How can we help?"));
    QVERIFY(customer.seen("How can we help?"));
}

QTEST_GUILESS_MAIN(TestShellSupport)
#include "tst_shell_support.moc"
