// zorv-input-target for the end-to-end session tests: its fields' rectangles on the host's
// screen and its JSON lines.
#pragma once

#include "tests/support/session_harness.h"

namespace {

// centre() divides by this size, so the host's screen must be 1920 by 1080 for its fractions to
// land on the fields.
constexpr double kWidth = 1920;
constexpr double kHeight = 1080;

bool isEvent(const Json& e, const char* event, const char* key, const Json& value) {
    // A missing key is no match, even when the expected value is null.
    const auto* field = zorv::json::field(e, key);
    return text(e, "event") == event && field && *field == value;
}

// One pointer input from the viewer, at fractions of the host's display.
void pointer(Probe& viewer, const char* phase, double x, double y, int button = 0) {
    Json packet{{"action", "pointer"}, {"phase", phase}, {"x", x}, {"y", y}};
    if (button)
        packet["button"] = button;
    viewer.send(QString::fromStdString("input " + packet.dump()));
}

// zorv-input-target and its JSON lines.
class Target {
public:
    // Ends the process while buffer_ and events_ still exist: they are destroyed before process_,
    // and read() writes to both.
    ~Target() {
        process_.kill();
        process_.waitForFinished(3'000);
    }
    // zorv-input-target, or another program of the same lines.
    bool start(const QStringList& arguments = {}, const QString& program = {}) {
        process_.setProgram(program.isEmpty() ? harness::binary("zorv-input-target") : program);
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
        process_.start();
        if (!process_.waitForStarted(10'000))
            return false;
        // centre() and rect() read ready_ without a check, so call them only after start() has
        // returned true.
        ready_ = wait([](const Json& e) { return text(e, "event") == "ready"; }, 20'000);
        return ready_.has_value();
    }
    // The centre of a field as a fraction of the display.
    std::pair<double, double> centre(const char* field) const {
        // A field at x 860 with width 200 gives (860 + 100) / 1920 = 0.5.
        const Json& r = (*ready_)["fields"][field];
        return {(r["x"].get<double>() + r["width"].get<double>() / 2) / kWidth,
                (r["y"].get<double>() + r["height"].get<double>() / 2) / kHeight};
    }
    Json rect(const char* field) const { return (*ready_)["fields"][field]; }
    // Searches the stored events from index `from`, so one that came before the call matches at
    // once; pass an earlier count() to accept only newer ones. QTest::qWait keeps the event loop
    // running, which lets read() add events between looks.
    std::optional<Json> wait(const std::function<bool(const Json&)>& match, int ms, int from = 0) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            for (int i = from; i < int(events_.size()); ++i)
                if (match(events_[size_t(i)]))
                    return events_[size_t(i)];
            if (timer.elapsed() > ms)
                return std::nullopt;
            QTest::qWait(50);
        }
    }
    std::optional<Json> texts() {
        // Counted before the request is written, so that the answer to an earlier one is not taken
        // for this one.
        const int from = int(events_.size());
        process_.write("state\n");
        auto state = wait([](const Json& e) { return text(e, "event") == "state"; }, 10'000, from);
        if (!state)
            return std::nullopt;
        return (*state)["texts"];
    }
    int count() const { return int(events_.size()); }
    qint64 pid() const { return process_.processId(); }

private:
    void read() {
        // A read may end in the middle of a line, so buffer_ lasts between calls.
        buffer_ += process_.readAllStandardOutput();
        takeJsonLines(buffer_, events_);
    }
    QProcess process_;
    QByteArray buffer_;
    std::vector<Json> events_;
    std::optional<Json> ready_;
};

}  // namespace
