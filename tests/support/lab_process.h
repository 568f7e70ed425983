// zorv-screen-lab as a separate process, driven line by line: JSON commands in, JSON lines out,
// for tests of its server mode (header-only; the test defines ZORV_SCREEN_LAB_PATH).
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::test {

class LabProcess {
public:
    using Json = nlohmann::ordered_json;

    explicit LabProcess(const QStringList& arguments) {
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _process.start(QStringLiteral(ZORV_SCREEN_LAB_PATH), arguments);
        _process.waitForStarted(10000);
    }
    ~LabProcess() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    LabProcess(const LabProcess&) = delete;
    LabProcess& operator=(const LabProcess&) = delete;

    void send(const Json& command) {
        _process.write(QByteArray::fromStdString(command.dump() + "\n"));
        _process.waitForBytesWritten(5000);
    }

    // The first line from `from` on that `match` takes, waiting up to `ms`; null when none came
    // (or the lab ended first).
    Json waitFor(const std::function<bool(const Json&)>& match, int ms = 20000) {
        QDeadlineTimer deadline(ms);
        for (;;) {
            for (; _next < _lines.size(); ++_next) {
                if (match(_lines[_next]))
                    return _lines[_next++];
            }
            if (deadline.hasExpired() || !readMore(deadline))
                return nullptr;
        }
    }
    Json waitEvent(const std::string& name, int ms = 20000) {
        return waitFor([&](const Json& l) { return l.value("event", "") == name; }, ms);
    }
    Json waitOp(const std::string& op, int ms = 20000) {
        return waitFor([&](const Json& l) { return l.value("op", "") == op; }, ms);
    }

    // Closes stdin and waits for the exit; the exit code, -1 for a crash or a time-out.
    int finish(int ms = 20000) {
        _process.closeWriteChannel();
        QDeadlineTimer deadline(ms);
        while (_process.state() != QProcess::NotRunning && !deadline.hasExpired())
            readMore(deadline);
        readMore(QDeadlineTimer(0));
        if (_process.state() != QProcess::NotRunning)
            return -1;
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }

    // Every line so far, and everything written to stdout and stderr as it came.
    const std::vector<Json>& lines() const { return _lines; }
    const QByteArray& output() const { return _raw; }
    QByteArray errors() { return _errors += _process.readAllStandardError(); }

private:
    bool readMore(QDeadlineTimer deadline) {
        if (_process.state() == QProcess::NotRunning && !_process.bytesAvailable())
            return false;
        if (!_process.bytesAvailable())
            _process.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 0)));
        const QByteArray chunk = _process.readAllStandardOutput();
        _errors += _process.readAllStandardError();
        _raw += chunk;
        _partial += chunk;
        qsizetype at;
        while ((at = _partial.indexOf('\n')) >= 0) {
            const QByteArray line = _partial.left(at);
            _partial.remove(0, at + 1);
            Json parsed = Json::parse(line.toStdString(), nullptr, false);
            if (!parsed.is_discarded())
                _lines.push_back(std::move(parsed));
        }
        return true;
    }

    QProcess _process;
    std::vector<Json> _lines;
    std::size_t _next = 0;
    QByteArray _raw, _partial, _errors;
};

}  // namespace zorv::test
