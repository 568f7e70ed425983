// A probe process of the anytime-access tests: started with its own home, its JSON lines
// collected, waited for by a match.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::test::unattended {

using Json = nlohmann::ordered_json;


inline QString bin(const char* name) {
    return qEnvironmentVariable("ZORV_BUILD_DIR") + "/bin/" + name;
}

class Process {
public:
    Process(const QString& program, const QStringList& args, QTemporaryDir& home) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("XDG_STATE_HOME", home.filePath("state"));
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(program, args);
        _clock.start();
    }
    ~Process() {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished();
        }
    }
    // The first line from index `from` that matches, waiting up to `ms`.
    Json waitLine(const std::function<bool(const Json&)>& match, int ms, std::size_t from = 0) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            for (std::size_t i = from; i < _lines.size(); ++i)
                if (match(_lines[i]))
                    return _lines[i];
            if (timer.elapsed() > ms)
                return nullptr;
            _process.waitForReadyRead(100);
            // Whatever else the test serves meanwhile (a bus, a server's reply) is answered.
            QCoreApplication::processEvents();
            while (_process.canReadLine()) {
                Json j = Json::parse(_process.readLine().trimmed().toStdString(), nullptr, false);
                if (j.is_object()) {
                    _lines.push_back(std::move(j));
                    _at.push_back(_clock.elapsed());
                }
            }
        }
    }
    // One command line on the process's stdin.
    void send(const std::string& line) {
        _process.write(QByteArray::fromStdString(line + "\n"));
        _process.waitForBytesWritten(1000);
    }
    // Closes the process's stdin, as a run from a script with nothing to say does.
    void closeInput() { _process.closeWriteChannel(); }
    // The exit code once the process ended by itself within `ms`, reading its last lines.
    std::optional<int> exited(int ms) {
        waitLine([](const Json&) { return false; }, 0);
        if (_process.state() != QProcess::NotRunning && !_process.waitForFinished(ms))
            return std::nullopt;
        while (_process.canReadLine()) {
            Json j = Json::parse(_process.readLine().trimmed().toStdString(), nullptr, false);
            if (j.is_object()) {
                _lines.push_back(std::move(j));
                _at.push_back(_clock.elapsed());
            }
        }
        return _process.exitStatus() == QProcess::NormalExit ? std::optional<int>(_process.exitCode())
                                                             : std::nullopt;
    }
    std::size_t count() const { return _lines.size(); }
    const std::vector<Json>& lines() const { return _lines; }
    // When line `i` was read, in ms from the start; as close to its printing as the test
    // kept reading (every 100 ms while it waits on a line).
    qint64 readAtMs(std::size_t i) const { return _at[i]; }
    std::string all() const {
        std::string out;
        for (const Json& j : _lines)
            out += j.dump() + "\n";
        return out;
    }

private:
    QProcess _process;
    std::vector<Json> _lines;
    std::vector<qint64> _at;
    QElapsedTimer _clock;
};

inline Json commandLine(Process& p, const std::string& command, int ms) {
    return p.waitLine([&](const Json& j) { return j.value("command", "") == command; }, ms);
}

}  // namespace zorv::test::unattended
