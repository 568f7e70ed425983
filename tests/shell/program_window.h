// One real zorv_remote for the shell's end-to-end tests: its own HOME and folders on an X
// display, signed in before when given a token, found and pressed through its test hook's
// controls with xdotool as a person would.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"
#include "tests/support/app_hook.h"
#include "tests/support/press.h"

namespace zorv::test::shell {

using Json = nlohmann::ordered_json;

inline QByteArray base64(const std::string& text) {
    return QByteArray::fromStdString(text).toBase64();
}

// What a test adds to a program's start: environment entries, and files written first
// (paths relative to its HOME).
struct ProgramSetup {
    std::map<QString, QString> environment;
    std::map<QString, QByteArray> files;
};

// One zorv_remote with its own folders on `display`.
class Program {
public:
    Program(const char* label, const std::string& server, const QString& display,
            const std::optional<std::string>& token, const ProgramSetup& setup = {})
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
        for (const auto& [relative, bytes] : setup.files) {
            const QString path = _home.filePath(relative);
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(bytes);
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
        for (const auto& [name, value] : setup.environment)
            env.insert(name, value);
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
    // Ends the program as the desktop does at logout, and starts it again with the same HOME,
    // folders and environment.
    bool restart() {
        _process.terminate();
        if (!_process.waitForFinished(30000))
            return false;
        _process.start(qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/zorv_remote", QStringList());
        return started();
    }
    QString hook() const { return _home.filePath("hook"); }
    QString home() const { return _home.path(); }
    bool running() const { return _process.state() != QProcess::NotRunning; }
    qint64 pid() const { return _process.processId(); }

    // The title of the dialog on top, or null.
    Json dialog() {
        const auto reply = zorv::test::callAppThroughHook(hook(), "test.controls", 5000);
        return reply.isSuccess() ? reply.value.value("dialog", Json()) : Json();
    }

    // The visible controls, flattened: {"role","text","enabled","x","y","w","h"}; those of the
    // dialog on top while one is open.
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
        // A synchronous move to where the pointer already is waits for a motion that never
        // comes: a step beside the target first.
        return xdo({"mousemove", QString::number(x + 3), QString::number(y + 3)}) &&
               xdo({"mousemove", "--sync", QString::number(x), QString::number(y), "click", "1"});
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
    // Presses the enabled `button` until `until` shows: a press that came while the button
    // was still moving in (or not yet enabled) is pressed again. `meanwhile` runs each round.
    bool pressUntil(const std::string& button, const std::string& until, int ms = 60000,
                    const std::function<void()>& meanwhile = {}) {
        const bool shown = zorv::test::pressUntil(
            [&] {
                if (auto b = named(button); b && b->value("enabled", false)) {
                    clickAt(*b);
                    QTest::qWait(500);
                }
                return true;
            },
            [&] {
                if (meanwhile)
                    meanwhile();
                return named(until).has_value();
            },
            [] { return true; }, ms, 250);
        if (!shown)
            qInfo("%s controls: %s", _label, Json(controls()).dump().c_str());
        return shown;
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

}  // namespace zorv::test::shell
