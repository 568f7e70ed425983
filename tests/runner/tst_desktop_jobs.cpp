// The session desktop's job rules on their own: one job at a time with "busy" for a paste, the
// deadline, a cancel that answers at once while the job stays until its step ends, a step that
// never starts, stale probes, and the typing session bound by a focus job.
#include <QTest>

#include <chrono>

#include "runner/core/desktop_jobs.h"
#include "runner/core/host_bridge.h"

using zorv::codec::Reply;
using zorv::codec::Value;
using zorv::runner::DesktopJobs;
using zorv::runner::DesktopRect;
using zorv::runner::FocusInfo;
using zorv::runner::SessionDesktop;

namespace {

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Desktop : public SessionDesktop {
public:
    bool elevated() override { return false; }
    std::vector<Display> displays() override { return {{"screen", {0, 0, 1000, 500}, true}}; }
    bool desktopAvailable() override { return available; }
    std::optional<bool> foregroundElevated() override { return false; }
    Foreground foreground(const std::optional<Rect>&) override { return {7, true}; }
    bool clipboardOwnerKnown() override { return false; }
    void startTimer(int ms, std::function<void()> fire) override {
        timers.emplace_back(ms, std::move(fire));
    }
    void readClipboard(std::vector<std::string>, bool, JobDone done) override {
        reads.push_back(std::move(done));
    }
    void writeClipboard(Value, JobDone done) override { reads.push_back(std::move(done)); }
    void cancelClipboardJob() override { ++cancels; }
    bool probeFocus(const Rect&, const std::string&, FocusDone done) override {
        if (!startable)
            return false;
        probes.push_back(std::move(done));
        return true;
    }
    bool focusProbeAvailable() override { return true; }
    bool focusStillValid(const FocusInfo& focus, bool) override {
        return focus.foreground == foregroundNow;
    }
    bool watchForeground(std::function<void(std::int64_t)> changed) override {
        watch = std::move(changed);
        return true;
    }
    void unwatchForeground() override { watch = nullptr; }

    bool available = true;
    bool startable = true;
    std::int64_t foregroundNow = 11;
    int cancels = 0;
    std::vector<std::pair<int, std::function<void()>>> timers;
    std::vector<JobDone> reads;
    std::vector<FocusDone> probes;
    std::function<void(std::int64_t)> watch;
};

FocusInfo field(const char* kind, std::int64_t probedAt = nowNs()) {
    FocusInfo info;
    info.foreground = 11;
    info.focus = 12;
    info.processId = 99;
    info.target = "99:11:12:/field";
    info.kind = kind;
    info.bounds = DesktopRect{100, 50, 300, 100};
    info.probeTimeNs = probedAt;
    return info;
}

struct Rig {
    Desktop desktop;
    std::vector<Value> typed;
    bool injectAllowed = true;
    std::vector<Reply> replies;  // outlives the engine, which answers what is pending as it goes
    std::unique_ptr<DesktopJobs> jobs;

    Rig() {
        DesktopJobs::Hooks hooks;
        hooks.validate = [](DesktopRect* rect) {
            *rect = DesktopRect{0, 0, 1000, 500};
            return true;
        };
        hooks.typed = [this](const Value& packet, const zorv::runner::InputInjector::BeforeSend& check) {
            if (!check(1))
                return false;
            typed.push_back(packet);
            return injectAllowed;
        };
        jobs = std::make_unique<DesktopJobs>(desktop, std::move(hooks));
    }
    void call(const char* method, const Value& arguments = Value::object()) {
        jobs->handle(method, arguments, [this](Reply reply) { replies.push_back(std::move(reply)); });
    }
    const Value& last() const { return replies.back().value; }
};

}  // namespace

class TestDesktopJobs : public QObject {
    Q_OBJECT

private slots:
    void oneJobAtATime() {
        Rig rig;
        rig.call("sessionFocus");
        QCOMPARE(rig.desktop.timers.size(), std::size_t{1});
        QVERIFY(rig.desktop.timers[0].first <= 650 && rig.desktop.timers[0].first > 600);
        rig.call("sessionClipboardPaste", Value{{"target", "x"}});
        QVERIFY((rig.last()) == (Value("busy")));
        rig.call("sessionFocus");
        QVERIFY(rig.last().is_null());
        rig.desktop.probes[0](field("editable"));
        QCOMPARE(rig.replies.size(), std::size_t{3});
        const Value& map = rig.last();
        QVERIFY((map["target"]) == (Value("99:11:12:/field")));
        QVERIFY((map["app"]) == (Value("99")));
        QVERIFY((map["kind"]) == (Value("editable")));
        QCOMPARE(map["bounds"]["x"].get<double>(), 0.1);
        QCOMPARE(map["bounds"]["height"].get<double>(), 0.1);
        QVERIFY(!map.contains("typingBound"));
        rig.call("sessionFocus");
        QCOMPARE(rig.desktop.probes.size(), std::size_t{2});
    }

    // A cancel answers at once; the job blocks others until its step ends.
    void cancelAndDeadline() {
        Rig rig;
        rig.call("sessionFocus");
        rig.call("sessionClipboardCancel");
        QCOMPARE(rig.replies.size(), std::size_t{2});
        QVERIFY(rig.replies[0].value.is_null());
        rig.call("sessionClipboardPaste", Value{{"target", "x"}});
        QVERIFY((rig.last()) == (Value("busy")));
        rig.desktop.probes[0](field("editable"));
        QCOMPARE(rig.replies.size(), std::size_t{3});  // the late result is dropped
        rig.call("sessionFocus");
        QCOMPARE(rig.desktop.probes.size(), std::size_t{2});
        rig.desktop.timers.back().second();  // the deadline passes first
        QCOMPARE(rig.replies.size(), std::size_t{4});
        QVERIFY(rig.last().is_null());
        rig.desktop.probes[1](field("editable"));
        QCOMPARE(rig.replies.size(), std::size_t{4});
    }

    // A step that cannot start answers once and frees the slot.
    void stepThatNeverStarts() {
        Rig rig;
        rig.desktop.startable = false;
        rig.call("sessionFocus");
        QCOMPARE(rig.replies.size(), std::size_t{1});
        QVERIFY(rig.last().is_null());
        QVERIFY(!rig.jobs->jobRegistered());
        rig.desktop.startable = true;
        rig.call("sessionFocus");
        QCOMPARE(rig.desktop.probes.size(), std::size_t{1});
    }

    void staleOrMovedProbeAnswersNull_data() {
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<qint64>("foreground");
        QTest::newRow("fresh") << qint64(0) << qint64(11);
        QTest::newRow("older than 100 ms") << qint64(150) << qint64(11);
        QTest::newRow("window moved on") << qint64(0) << qint64(13);
    }
    void staleOrMovedProbeAnswersNull() {
        QFETCH(qint64, ageMs);
        QFETCH(qint64, foreground);
        Rig rig;
        rig.call("sessionFocus");
        rig.desktop.foregroundNow = foreground;
        rig.desktop.probes[0](field("other", nowNs() - ageMs * 1'000'000));
        QCOMPARE(rig.last().is_null(), ageMs > 0 || foreground != 11);
    }

    void argumentLimits() {
        Rig rig;
        rig.call("sessionFocus", Value{{"typingToken", 3}, {"typingTarget", std::string(1025, 'a')}});
        rig.desktop.probes[0](field("editable"));
        QVERIFY(!rig.last().contains("typingBound"));
        rig.call("sessionClipboardNothing");
        QVERIFY(rig.replies.back().isNotImplemented());
        rig.desktop.available = false;
        rig.call("sessionFocus");
        QVERIFY(rig.last().is_null());
        rig.call("sessionCapabilities");
        QVERIFY((rig.last()["editableFocus"]) == (Value(false)));
        QVERIFY((rig.last()["clipboardRead"]) == (Value::array()));
    }

    // A focus job binds typing to its field; text goes there only while it keeps the focus.
    void typingBindsToTheProbedField_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("token");
        QTest::addColumn<bool>("bound");
        QTest::newRow("editable") << QStringLiteral("editable") << qint64(4) << true;
        QTest::newRow("protected") << QStringLiteral("protected") << qint64(4) << true;
        QTest::newRow("other") << QStringLiteral("other") << qint64(4) << false;
        QTest::newRow("no token") << QStringLiteral("editable") << qint64(0) << false;
    }
    void typingBindsToTheProbedField() {
        QFETCH(QString, kind);
        QFETCH(qint64, token);
        QFETCH(bool, bound);
        Rig rig;
        rig.call("sessionFocus", Value{{"typingToken", token}, {"typingTarget", "99:11:12:/field"}});
        rig.desktop.probes[0](field(kind.toUtf8().constData()));
        QCOMPARE(rig.last().contains("typingBound"), bound);
        rig.call("sessionTypingInput", Value{{"token", 4}, {"action", "text"}, {"text", "Hi"}});
        QVERIFY((rig.last()) == (Value(bound)));
        if (!bound)
            return;
        rig.call("sessionTypingInput", Value{{"token", 4}, {"action", "chord"}, {"keys", {"Tab"}}});
        QVERIFY((rig.last()) == (Value(false)));
        rig.call("sessionTypingInput",
                 Value{{"token", 4}, {"action", "chord"}, {"keys", {"Enter", "Backspace"}}});
        QVERIFY((rig.last()) == (Value(false)));
        rig.call("sessionTypingInput", Value{{"token", 4}, {"action", "chord"}, {"keys", {"Enter"}}});
        QVERIFY((rig.last()) == (Value(true)));
        QCOMPARE(rig.typed.size(), std::size_t{2});
        // The focus moves between two checks: the check right before the events stops them.
        rig.desktop.foregroundNow = 13;
        rig.call("sessionTypingInput", Value{{"token", 4}, {"action", "text"}, {"text", "x"}});
        QVERIFY((rig.last()) == (Value(false)));
        QCOMPARE(rig.typed.size(), std::size_t{2});
        QVERIFY(!rig.jobs->typingActive());
    }

    void foregroundHookEndsTyping() {
        Rig rig;
        rig.call("sessionFocus", Value{{"typingToken", 4}, {"typingTarget", "99:11:12:/field"}});
        rig.desktop.probes[0](field("editable"));
        QVERIFY(rig.jobs->typingActive());
        rig.call("sessionTypingCurrent", Value{{"token", 4}});
        QVERIFY((rig.last()) == (Value(true)));
        rig.desktop.watch(11);  // the same window again: nothing changes
        QVERIFY(rig.jobs->typingActive());
        rig.desktop.watch(21);
        QVERIFY(!rig.jobs->typingActive());
        rig.call("sessionTypingCurrent", Value{{"token", 4}});
        QVERIFY((rig.last()) == (Value(false)));
        rig.call("sessionTypingCancel", Value{{"token", 4}});
        QVERIFY(rig.last().is_null());
    }
};

QTEST_APPLESS_MAIN(TestDesktopJobs)
#include "tst_desktop_jobs.moc"
