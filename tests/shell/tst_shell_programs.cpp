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
#include "tests/support/app_hook.h"
#include "tests/support/dev_server_process.h"

using zorv::test::DevServerProcess;
using Json = nlohmann::ordered_json;

namespace {

QByteArray base64(const std::string& text) {
    return QByteArray::fromStdString(text).toBase64();
}

// One zorv_remote with its own folders on `display`.
class Program {
public:
    Program(const char* label, const std::string& server, const QString& display,
            const std::optional<std::string>& token)
        : _label(label), _display(display) {
        const QString data = _home.filePath("data");
        const QString runtime = _home.filePath("runtime");
        QDir().mkpath(data + "/zorv-remote");
        QDir().mkpath(_home.filePath("config"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (token) {
            // Signed in before: the token where the program keeps it.
            const Json vault{{"version", 1},
                             {"credentials",
                              {{base64("Zorv Remote:zorv.token." + server).toStdString(),
                                base64(*token).toStdString()}}}};
            QFile file(data + "/zorv-remote/vault.json");
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray::fromStdString(vault.dump()));
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", _home.path());
        env.insert("XDG_CONFIG_HOME", _home.filePath("config"));
        env.insert("XDG_DATA_HOME", data);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("DISPLAY", display);
        env.remove("QT_QPA_PLATFORM");
        env.insert("ZORV_VAULT", "file");
        env.insert("ZORV_TEST_CHANNEL", hook());
        env.insert("ZORV_SERVER", QString::fromStdString(server));
        env.insert("ZORV_ICE_LOOPBACK", "1");
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedChannels);
        _process.start(qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/zorv_remote", QStringList());
    }
    ~Program() {
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished();
        }
    }
    bool started() { return _process.waitForStarted(10000); }
    QString hook() const { return _home.filePath("hook"); }
    qint64 pid() const { return _process.processId(); }

    // The visible controls, flattened: {"role","text","enabled","x","y","w","h"}.
    std::vector<Json> controls() {
        const auto reply = zorv::test::callAppThroughHook(hook(), "test.controls", 5000);
        std::vector<Json> out;
        if (!reply.isSuccess())
            return out;
        std::function<void(const Json&)> add = [&](const Json& items) {
            if (!items.is_array())
                return;
            for (const Json& item : items) {
                out.push_back(item);
                if (item.contains("items"))
                    add(item["items"]);
            }
        };
        add(reply.value.value("items", Json::array()));
        return out;
    }

    std::optional<Json> control(const std::function<bool(const Json&)>& match) {
        for (const Json& c : controls())
            if (match(c))
                return c;
        return std::nullopt;
    }
    std::optional<Json> named(const std::string& text) {
        return control([&](const Json& c) { return c.value("text", "") == text; });
    }

    bool waitFor(const std::function<bool()>& done, int ms = 30000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            if (done())
                return true;
            QTest::qWait(250);
        }
        qInfo("%s controls: %s", _label, Json(controls()).dump().c_str());
        return false;
    }
    bool waitShown(const std::string& text, int ms = 30000) {
        return waitFor([&] { return named(text).has_value(); }, ms);
    }

    bool xdo(const QStringList& args) {
        QProcess xdotool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", _display);
        xdotool.setProcessEnvironment(env);
        xdotool.start("xdotool", args);
        return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
    }
    bool clickAt(const Json& c) {
        const int x = c.value("x", 0) + c.value("w", 0) / 2;
        const int y = c.value("y", 0) + c.value("h", 0) / 2;
        return xdo({"mousemove", "--sync", QString::number(x), QString::number(y), "click", "1"});
    }
    // Clicks the enabled control reading `text` once it shows.
    bool click(const std::string& text, int ms = 30000) {
        std::optional<Json> c;
        const bool found = waitFor(
            [&] {
                c = control([&](const Json& j) {
                    return j.value("text", "") == text && j.value("enabled", false);
                });
                return c.has_value();
            },
            ms);
        return found && clickAt(*c);
    }
    // Types into the field that follows the label `label`.
    bool type(const std::string& label, const QString& text) {
        const auto all = controls();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].value("text", "") != label)
                continue;
            for (std::size_t j = i; j < all.size(); ++j)
                if (all[j].value("role", "") == "field")
                    return clickAt(all[j]) && xdo({"type", "--delay", "40", text});
        }
        return false;
    }
    // The first part of a control's text that `pattern` matches.
    std::optional<QString> text(const QRegularExpression& pattern) {
        for (const Json& c : controls()) {
            const auto m = pattern.match(QString::fromStdString(c.value("text", "")));
            if (m.hasMatch())
                return m.captured(0);
        }
        return std::nullopt;
    }

private:
    const char* _label;
    QString _display;
    QTemporaryDir _home;
    QProcess _process;
};

}  // namespace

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
    QVERIFY(customer.waitFor([&] {
        if (auto code = customer.text(seven))
            hostCode = code;
        if (customer.named("Security code matched"))
            return true;
        if (auto matches = customer.named("It matches"); matches && matches->value("enabled", false))
            customer.clickAt(*matches);
        return false;
    }, 60000));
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

    // Ended and closed, both are back on Home.
    QVERIFY(tech.click("End session"));
    QVERIFY(tech.click("Close"));
    QVERIFY(customer.click("Close"));
    QVERIFY(tech.waitShown("How can we help?"));
    QVERIFY(customer.waitShown("How can we help?"));
}

QTEST_MAIN(TestShellPrograms)
#include "tst_shell_programs.moc"
