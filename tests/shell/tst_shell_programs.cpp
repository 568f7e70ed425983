// A support session between two real zorv_remote programs, each with its own HOME and its own
// private X display, against the development server over real WebRTC on loopback, in a
// namespace that holds only loopback. Every press and every typed character is xdotool's on
// the program's display, at the controls the program reports through its test hook.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>

#include "common/codec.h"
#include "tests/shell/program_window.h"
#include "tests/support/dev_server_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

using zorv::test::shell::Program;

class TestShellPrograms : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void supportSessionBetweenTwoPrograms();
};

void TestShellPrograms::supportSessionBetweenTwoPrograms() {
    const QString second = qEnvironmentVariable("ZORV_DISPLAY_2");
    QVERIFY2(!second.isEmpty(), "no second display (run-isolated --xvfb2)");
    DevServerProcess server;
    Program tech("technician", server.base(), qEnvironmentVariable("DISPLAY"),
                 server.token("acc-tech"));
    Program customer("customer", server.base(), second, std::nullopt);
    QVERIFY(tech.started() && customer.started());
    QVERIFY(tech.waitShown("Start a support session", 60000));
    QVERIFY(customer.waitShown("Support code", 60000));

    // The technician starts and reads a 9-digit code.
    QVERIFY(tech.click("Start a support session"));
    const QRegularExpression nine("(?<![0-9])[0-9]{3} ?[0-9]{3} ?[0-9]{3}(?![0-9])");
    std::optional<QString> shown;
    QVERIFY(tech.waitFor([&] { return (shown = tech.text(nine)).has_value(); }));
    const QString code = QString(*shown).remove(u' ');

    // The share form as the technician's screen shows it: its QR code reads back as the support
    // link, and "Copy code" puts the nine digits on the technician's clipboard.
    const QString out = qEnvironmentVariable("ZORV_BUILD_DIR") + "/test-output/shell";
    QDir().mkpath(out);
    QVERIFY(tech.waitShown("Copy code"));
    const QString link = QString::fromStdString(server.base()) + "/?help=" + code;
    QString decoded;
    QVERIFY(tech.waitFor([&] {
        const QString file = out + "/technician-share-form.png";
        if (!QGuiApplication::primaryScreen()->grabWindow(0).save(file))
            return false;
        QProcess zbar;
        zbar.start("zbarimg", {"-q", file});
        if (!zbar.waitForFinished(20000))
            return false;
        decoded = QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
        return decoded == "QR-Code:" + link;
    }));
    QVERIFY(tech.click("Copy code"));
    QVERIFY(tech.waitFor([&] {
        QProcess xclip;
        xclip.start("xclip", {"-o", "-selection", "clipboard"});
        return xclip.waitForFinished(10000) && xclip.readAllStandardOutput() == code.toUtf8();
    }));

    // The signed-out customer types it in groups and continues as "Guest", without a token.
    server.clearRequests();
    QVERIFY(customer.type("Support code", code.left(3) + " " + code.mid(3, 3) + " " + code.mid(6)));
    QVERIFY(customer.click("Continue"));
    QVERIFY(customer.waitFor([&] { return !server.requestsTo("/api/support/claim", "POST").empty(); }));
    const Json claims = server.requestsTo("/api/support/claim", "POST");
    QCOMPARE(claims.size(), std::size_t(1));
    QVERIFY2(claims[0]["json"] == Json({{"code", code.toStdString()}, {"name", "Guest"}}),
             claims[0].dump().c_str());
    QVERIFY(!claims[0]["headers"].contains("authorization"));

    // The consent names the signed-in technician as a verified account and counts down from
    // 60 with "Decline" first.
    QVERIFY(customer.waitFor([&] {
        return customer.control([](const Json& c) {
                   return QString::fromStdString(c.value("text", "")).remove(QChar(0x2068)).remove(QChar(0x2069)) ==
                          "Sami Technician wants to see your screen";
               })
            .has_value();
    }));
    QVERIFY(customer.waitShown("Verified account"));
    QVERIFY(customer.control([](const Json& c) {
        return QString::fromStdString(c.value("text", "")).startsWith("Decline (");
    }));

    // Allows, shares its screen and confirms the code once the check is ready; the code it
    // compared is read before it goes.
    QVERIFY(customer.click("Allow"));
    QVERIFY(customer.click("Share my screen"));
    const QRegularExpression seven("(?<![0-9])(?<![0-9] )[0-9]{3} [0-9]{3}(?! ?[0-9])");
    std::optional<QString> hostCode, viewerCode;
    QVERIFY(customer.pressUntil("It matches", "Security code matched", 60000, [&] {
        if (auto code = customer.text(seven))
            hostCode = code;
    }));
    QVERIFY(hostCode);

    // Both are connected with the one security code.
    QVERIFY(customer.waitFor([&] {
        return customer.control([](const Json& c) {
                   return QString::fromStdString(c.value("text", "")).startsWith("Connected");
               })
            .has_value();
    }));
    QVERIFY(tech.waitFor([&] {
        viewerCode = tech.text(seven);
        return viewerCode && *viewerCode == *hostCode;
    }));
    // The technician's stage: the customer's name beside the connection dot.
    QVERIFY(tech.waitShown("Guest"));

    // The technician's window shows the customer's display on its stage: once the stage's
    // toolbar is there, the band under the notices is not the stage's bare background.
    QVERIFY(tech.waitShown("Request control"));
    QProcess search;
    search.start("xdotool", {"search", "--all", "--onlyvisible", "--pid", QString::number(tech.pid())});
    QVERIFY(search.waitForFinished(10000));
    const QStringList windows =
        QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QVERIFY(!windows.isEmpty());
    QImage shot;
    auto pictureShown = [&] {
        for (const QString& id : windows) {
            const QImage image =
                QGuiApplication::primaryScreen()->grabWindow(id.toULongLong()).toImage();
            if (image.width() > shot.width())
                shot = image;
        }
        int other = 0;
        for (int y = shot.height() * 3 / 10; y < shot.height() * 7 / 10; y += 7)
            for (int x = 40; x < shot.width() - 40; x += 11)
                if ((shot.pixel(x, y) & 0xFFFFFF) != 0x07101D)
                    ++other;
        return other > 50;
    };
    QElapsedTimer waited;
    waited.start();
    bool picture = false;
    while (!picture && waited.elapsed() < 30000) {
        picture = pictureShown();
        if (!picture)
            QTest::qWait(500);
    }
    // A bare stage is kept under a name of its own, so parallel runs leave each one to look at.
    shot.save(picture ? out + "/technician-program.png"
                      : QString("%1/technician-program-bare-%2.png").arg(out).arg(QCoreApplication::applicationPid()));
    QVERIFY2(picture, "the technician's stage stayed bare: the customer's picture did not arrive");

    // Nothing under the stage repeats the toolbar: one "End session" and, at most, one
    // security code on the technician's screen.
    const auto count = [](Program& p, const std::function<bool(const QString&)>& holds) {
        int n = 0;
        for (const Json& c : p.controls())
            n += holds(QString::fromStdString(c.value("text", ""))) ? 1 : 0;
        return n;
    };
    QCOMPARE(count(tech, [](const QString& t) { return t == "End session"; }), 1);
    QVERIFY(count(tech, [&](const QString& t) { return seven.match(t).hasMatch(); }) <= 1);

    // The customer closes the window from the window manager: with a session open it is asked
    // first, over a window that stays in sight, and kept open the session goes on.
    QVERIFY(customer.xdo({"key", "alt+F4"}));
    QVERIFY(customer.waitShown("End the session?"));
    QVERIFY(customer.click("Keep session open"));
    QVERIFY(customer.waitFor([&] { return !customer.named("End the session?"); }));
    QVERIFY(customer.running());
    QVERIFY(tech.waitShown("End session"));

    // Ended and closed, both are back on Home.
    QVERIFY(tech.click("End session"));
    QVERIFY(tech.click("Close"));
    QVERIFY(customer.click("Close"));
    QVERIFY(tech.waitShown("How can we help?"));
    QVERIFY(customer.waitShown("How can we help?"));
}

QTEST_MAIN(TestShellPrograms)
#include "tst_shell_programs.moc"
