// The session desktop's job rules on their own: one job at a time with "busy" for a paste, the
// deadline, a cancel that answers at once while the job stays until its step ends, a step that
// never starts, stale probes, the typing session bound by a focus job, the guarded shortcuts,
// the selection, paste-with-write and the tracked context-menu copy.
#include <QTest>

#include <chrono>

#include "runner/core/desktop_jobs.h"
#include "runner/core/host_bridge.h"
#include "common/json.h"

using zorv::codec::Reply;
using zorv::codec::Value;
using zorv::runner::DesktopJobs;
using zorv::runner::DesktopRect;
using zorv::runner::FocusInfo;
using zorv::runner::SessionDesktop;

// Lets a `Value` be a column type in the data tables and be fetched back by the tests. The macro
// has to stand at global scope, ahead of the first use.
Q_DECLARE_METATYPE(zorv::codec::Value)

namespace {

// The steady clock does not jump when the system time is set, so a probe's age computed from it
// stays true.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Stands in for the platform by keeping the callbacks it is given instead of running them. A test
// fires them by hand and so picks the order of results, deadlines and cancels, with no thread and
// no waiting.
class Desktop : public SessionDesktop {
public:
    bool elevated() override { return false; }
    std::vector<Display> displays() override { return {{"screen", {0, 0, 1000, 500}, true}}; }
    bool desktopAvailable() override { return available; }
    std::optional<bool> foregroundElevated() override { return false; }
    Foreground foreground(const std::optional<Rect>&) override { return {7, true}; }
    bool clipboardOwnerKnown() override { return false; }
    // Entries stay in the list after they fire or lose their job. Indexes therefore remain stable,
    // and a test can fire an outdated timer on purpose.
    void startTimer(int ms, std::function<void()> fire) override {
        timers.emplace_back(ms, std::move(fire));
    }
    void readClipboard(std::vector<std::string>, bool, JobDone done) override {
        reads.push_back(std::move(done));
    }
    // The completion goes into `reads` together with those of real reads, so in a paste `reads[0]`
    // is the receipt of the write.
    void writeClipboard(Value item, JobDone done) override {
        written.push_back(std::move(item));
        reads.push_back(std::move(done));
    }
    // Counts the request and leaves the kept completion alone, so a cancelled job can still
    // receive a late result.
    void cancelClipboardJob() override { ++cancels; }
    // On false the callback is dropped without being called, so the caller cannot wait for a
    // result and has to finish the job itself.
    bool probeFocus(const Rect&, const std::string&, FocusDone done) override {
        if (!startable)
            return false;
        probes.push_back(std::move(done));
        return true;
    }
    bool focusProbeAvailable() override { return true; }
    // The foreground window alone decides here. Setting `foregroundNow` to another value makes
    // each probed field outdated.
    bool focusStillValid(const FocusInfo& focus, bool) override {
        return focus.foreground == foregroundNow;
    }
    bool watchForeground(std::function<void(std::int64_t)> changed) override {
        watch = std::move(changed);
        return true;
    }
    void unwatchForeground() override { watch = nullptr; }
    std::uint32_t clipboardSequence() override { return sequence; }
    bool clipboardOwnedHere() override { return ownedHere; }
    // Needs both a moved sequence and the right owner: with 6 against a `since` of 5, owner 99
    // matches pid 99 but owner 100 does not.
    bool clipboardChangedBy(std::uint32_t pid, std::uint32_t since) override {
        return sequence != since && owner == pid;
    }
    WindowOwner windowAt(std::int32_t, std::int32_t) override { return pointed; }
    WindowOwner foregroundOwner() override { return {11, 99}; }
    bool clipboardFilesAvailable() override { return files; }

    bool files = true;
    // The revision 5 passed by the shortcut and paste tests refers to this value; changing it here
    // would turn their matches into mismatches.
    std::uint32_t sequence = 5;
    bool ownedHere = true;
    std::uint32_t owner = 0;
    // Window 11 of process 99, the same pair as in `foregroundOwner` and `field`, so by default
    // the clicked program is also the focused one.
    WindowOwner pointed{11, 99};
    std::vector<Value> written;

    bool available = true;
    bool startable = true;
    std::int64_t foregroundNow = 11;
    int cancels = 0;
    std::vector<std::pair<int, std::function<void()>>> timers;
    std::vector<JobDone> reads;
    std::vector<FocusDone> probes;
    std::function<void(std::int64_t)> watch;
};

// The default time is taken anew at each call, so a field built right before its probe is answered
// counts as fresh. The target text repeats the process, foreground and focus numbers set above it.
FocusInfo field(const char* kind, std::int64_t probedAt = nowNs()) {
    FocusInfo info;
    info.foreground = 11;
    info.focus = 12;
    info.processId = 99;
    info.target = "99:11:12:/field";
    info.kind = kind;
    // Left, top, right and bottom edges, not a position with a size.
    info.bounds = DesktopRect{100, 50, 300, 100};
    info.probeTimeNs = probedAt;
    return info;
}

// The hooks capture `this`, so a rig has to stay where it was built; the tests keep it as a local
// variable.
struct Rig {
    Desktop desktop;
    std::vector<Value> typed;
    bool injectAllowed = true;
    std::vector<Reply> replies;  // outlives the engine, which answers what is pending as it goes
    std::unique_ptr<DesktopJobs> jobs;

    Rig() {
        DesktopJobs::Hooks hooks;
        // Replaces whatever rectangle comes in by the full 1000 x 500 screen, the base for the
        // relative bounds in focus answers.
        hooks.validate = [](DesktopRect* rect) {
            *rect = DesktopRect{0, 0, 1000, 500};
            return true;
        };
        // Runs the engine's check first, as the last moment before events go out. A false check
        // leaves `typed` untouched, so its size counts the inputs that got through.
        hooks.typed = [this](const Value& packet, const zorv::runner::InputInjector::BeforeSend& check) {
            if (!check(1))
                return false;
            typed.push_back(packet);
            return injectAllowed;
        };
        // The same order for shortcuts: a refused check records no chord, which lets a test tell a
        // sent shortcut from one stopped at the last step.
        hooks.chord = [this](bool paste, const zorv::runner::InputInjector::BeforeSend& check) {
            if (!check(2))
                return false;
            chords.push_back(paste ? "paste" : "copy");
            return true;
        };
        jobs = std::make_unique<DesktopJobs>(desktop, std::move(hooks));
    }
    std::vector<std::string> chords;
    // The reply may come during the call or later, from a callback the test fires. `replies` is
    // therefore in the order of the answers, not of the calls.
    void call(const char* method, const Value& arguments = Value::object()) {
        jobs->handle(method, arguments, [this](Reply reply) { replies.push_back(std::move(reply)); });
    }
    // Needs at least one reply. While the latest call is still pending, this shows the answer to
    // an earlier one.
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
        // The first timer is the job's deadline.
        QVERIFY(rig.desktop.timers[0].first <= 650 && rig.desktop.timers[0].first > 600);
        rig.call("sessionClipboardPaste", Value{{"target", "x"}});
        QVERIFY((rig.last()) == (Value("busy")));
        // A second focus request during a job gets null, while the paste before it gets "busy".
        rig.call("sessionFocus");
        QVERIFY(rig.last().is_null());
        rig.desktop.probes[0](field("editable"));
        // The job started first answers third, after the two refusals.
        QCOMPARE(rig.replies.size(), std::size_t{3});
        const Value& map = rig.last();
        QVERIFY((map["target"]) == (Value("99:11:12:/field")));
        QVERIFY((map["app"]) == (Value("99")));
        QVERIFY((map["kind"]) == (Value("editable")));
        // The left edge at 100 of 1000 gives 0.1, and the height from 50 to 100 is 50 of 500, also
        // 0.1.
        QCOMPARE(map["bounds"]["x"].get<double>(), 0.1);
        QCOMPARE(map["bounds"]["height"].get<double>(), 0.1);
        // The request carried no typing token, so the answer says nothing about typing.
        QVERIFY(!map.contains("typingBound"));
        // The finished job has freed the slot: this call reaches the desktop with a second probe.
        rig.call("sessionFocus");
        QCOMPARE(rig.desktop.probes.size(), std::size_t{2});
    }

    // A cancel answers at once; the job blocks others until its step ends.
    void cancelAndDeadline() {
        Rig rig;
        rig.call("sessionFocus");
        rig.call("sessionClipboardCancel");
        // One reply for the cancelled focus job and one for the cancel itself; the job's null
        // comes first.
        QCOMPARE(rig.replies.size(), std::size_t{2});
        QVERIFY(rig.replies[0].value.is_null());
        // The probe has not returned yet, so the cancelled job still holds the slot.
        rig.call("sessionClipboardPaste", Value{{"target", "x"}});
        QVERIFY((rig.last()) == (Value("busy")));
        rig.desktop.probes[0](field("editable"));
        QCOMPARE(rig.replies.size(), std::size_t{3});  // the late result is dropped
        // This probe can start because the late result, though dropped, ended the first job's
        // step.
        rig.call("sessionFocus");
        QCOMPARE(rig.desktop.probes.size(), std::size_t{2});
        // The first job's deadline is still in the list, so the newest entry has to be taken.
        rig.desktop.timers.back().second();  // the deadline passes first
        QCOMPARE(rig.replies.size(), std::size_t{4});
        QVERIFY(rig.last().is_null());
        // With the deadline already answered, the result adds no second reply.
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
        // The refused probe brings no later callback, so a job left registered here would block
        // the slot with nothing to end it.
        QVERIFY(!rig.jobs->jobRegistered());
        rig.desktop.startable = true;
        rig.call("sessionFocus");
        QCOMPARE(rig.desktop.probes.size(), std::size_t{1});
    }

    void staleOrMovedProbeAnswersNull_data() {
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<qint64>("foreground");
        // One row for each reason on its own, and a fresh one as the counter-check: 150 ms is over
        // the limit, and window 13 is not the probed 11.
        QTest::newRow("fresh") << qint64(0) << qint64(11);
        QTest::newRow("older than 100 ms") << qint64(150) << qint64(11);
        QTest::newRow("window moved on") << qint64(0) << qint64(13);
    }
    void staleOrMovedProbeAnswersNull() {
        QFETCH(qint64, ageMs);
        QFETCH(qint64, foreground);
        Rig rig;
        rig.call("sessionFocus");
        // Changed after the request but before the result, so the engine has to compare the window
        // when the probe comes back.
        rig.desktop.foregroundNow = foreground;
        // Milliseconds to nanoseconds: an age of 150 moves the stamp back by 150000000.
        rig.desktop.probes[0](field("other", nowNs() - ageMs * 1'000'000));
        QCOMPARE(rig.last().is_null(), ageMs > 0 || foreground != 11);
    }

    void argumentLimits() {
        Rig rig;
        // The overlong target costs the typing session alone; the focus question is still probed
        // and answered.
        rig.call("sessionFocus", Value{{"typingToken", 3}, {"typingTarget", std::string(1025, 'a')}});
        rig.desktop.probes[0](field("editable"));
        QVERIFY(!rig.last().contains("typingBound"));
        // An unknown method is told apart from a known one that has nothing to answer, which
        // replies null.
        rig.call("sessionClipboardNothing");
        QVERIFY(rig.replies.back().isNotImplemented());
        // With no desktop, a focus request answers null without a probe, while the capabilities
        // still come as a map with the features switched off.
        rig.desktop.available = false;
        rig.call("sessionFocus");
        QVERIFY(rig.last().is_null());
        rig.call("sessionCapabilities");
        QVERIFY((rig.last()["editableFocus"]) == (Value(false)));
        QVERIFY((rig.last()["clipboardRead"]) == (Value::array()));
    }

    // A file list reaches the desktop's write only where it can hold files, as one to four
    // non-empty paths (the desktop checks the files); a paste never writes one.
    void fileListWrites_data() {
        QTest::addColumn<Value>("paths");
        QTest::addColumn<bool>("files");
        QTest::addColumn<bool>("written");
        // A list that is valid in itself; the last row uses it again so that the missing file
        // support is the sole reason for refusal.
        const Value two = Value::array({"/tmp/a.txt", "/tmp/b c.pdf"});
        QTest::newRow("two paths") << two << true << true;
        QTest::newRow("four paths") << Value::array({"/1", "/2", "/3", "/4"}) << true << true;
        QTest::newRow("five paths") << Value::array({"/1", "/2", "/3", "/4", "/5"}) << true << false;
        QTest::newRow("none") << Value::array() << true << false;
        QTest::newRow("an empty path") << Value::array({"/a", ""}) << true << false;
        QTest::newRow("not a text") << Value::array({"/a", 5}) << true << false;
        QTest::newRow("not a list") << Value("/a") << true << false;
        QTest::newRow("a desktop without files") << two << false << false;
    }
    void fileListWrites() {
        QFETCH(Value, paths);
        QFETCH(bool, files);
        QFETCH(bool, written);
        Rig rig;
        rig.desktop.files = files;
        rig.call("sessionCapabilities");
        // The capability mirrors the desktop's flag, so a client can know beforehand that a file
        // write would be refused.
        QVERIFY(rig.last()["clipboardFiles"] == Value(files));
        const Value item{{"format", "application/x-zorv-local-files"}, {"paths", paths}};
        rig.call("sessionClipboardWrite", item);
        if (written) {
            QCOMPARE(rig.desktop.written.size(), std::size_t{1});
            QVERIFY(rig.desktop.written[0] ==
                    (Value{{"format", "application/x-zorv-local-files"}, {"paths", paths}}));
            // Completes the write so that its job ends and the paste below meets a free slot.
            rig.desktop.reads[0](Value{{"ok", true}});
        } else {
            QVERIFY(rig.desktop.written.empty());
            QVERIFY(rig.last() == Value(false));
        }
        // The same item with a target added: even the lists accepted for a write are turned down
        // here.
        Value paste = item;
        paste["target"] = "99:11:12:/field";
        rig.call("sessionClipboardPaste", paste);
        QVERIFY(rig.last() == Value("unavailable"));
    }

    // A focus job binds typing to its field; text goes there only while it keeps the focus.
    void typingBindsToTheProbedField_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("token");
        QTest::addColumn<bool>("bound");
        // A token of 0 counts as no token. Password fields do accept typing, although copying from
        // them is refused elsewhere.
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
        // The target given here equals the one `field` reports, so the kind and the token decide
        // whether typing gets bound.
        rig.call("sessionFocus", Value{{"typingToken", token}, {"typingTarget", "99:11:12:/field"}});
        rig.desktop.probes[0](field(kind.toUtf8().constData()));
        QCOMPARE(rig.last().contains("typingBound"), bound);
        // Sends token 4 in each row. In the row without a token nothing was bound, so this one has
        // to be refused as well.
        rig.call("sessionTypingInput", Value{{"token", 4}, {"action", "text"}, {"text", "Hi"}});
        QVERIFY((rig.last()) == (Value(bound)));
        if (!bound)
            return;
        // Tab is refused, and so are two keys in one chord, though Enter alone goes through below.
        rig.call("sessionTypingInput", Value{{"token", 4}, {"action", "chord"}, {"keys", {"Tab"}}});
        QVERIFY((rig.last()) == (Value(false)));
        rig.call("sessionTypingInput",
                 Value{{"token", 4}, {"action", "chord"}, {"keys", {"Enter", "Backspace"}}});
        QVERIFY((rig.last()) == (Value(false)));
        rig.call("sessionTypingInput", Value{{"token", 4}, {"action", "chord"}, {"keys", {"Enter"}}});
        QVERIFY((rig.last()) == (Value(true)));
        // The text and the single Enter; the refused chords did not reach the hook.
        QCOMPARE(rig.typed.size(), std::size_t{2});
        // The focus moves between two checks: the check right before the events stops them.
        rig.desktop.foregroundNow = 13;
        rig.call("sessionTypingInput", Value{{"token", 4}, {"action", "text"}, {"text", "x"}});
        QVERIFY((rig.last()) == (Value(false)));
        QCOMPARE(rig.typed.size(), std::size_t{2});
        // The failed check ends the session instead of just refusing this one input, so the token
        // is no longer current afterwards.
        QVERIFY(!rig.jobs->typingActive());
    }

    // Here the window change is reported by the watcher, with no input in between, so the session
    // has to end without the check that guards the events.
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
        // Cancelling a session that has already ended is harmless and answers null.
        rig.call("sessionTypingCancel", Value{{"token", 4}});
        QVERIFY(rig.last().is_null());
    }

    // The shortcut goes out only for its target, and only while the clipboard still has the
    // revision the app read: a change in between means the copy would take someone else's.
    void shortcutGuards_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("target");
        // The clipboard sequence when the probe returns; the request itself names revision 5.
        QTest::addColumn<int>("sequenceAtChord");
        QTest::addColumn<bool>("sent");
        const QString target = QStringLiteral("99:11:12:/field");
        QTest::newRow("same target and revision") << "editable" << target << 5 << true;
        QTest::newRow("another target") << "editable" << "99:11:12:/other" << 5 << false;
        QTest::newRow("revision moved") << "editable" << target << 6 << false;
        QTest::newRow("password field") << "protected" << target << 5 << false;
        QTest::newRow("a button") << "other" << target << 5 << true;
    }
    void shortcutGuards() {
        QFETCH(QString, kind);
        QFETCH(QString, target);
        QFETCH(int, sequenceAtChord);
        QFETCH(bool, sent);
        Rig rig;
        // Starts a focus probe first: the chord may go out once the probe has confirmed the
        // target.
        rig.call("sessionClipboardShortcut",
                 Value{{"operation", "copy"}, {"target", target.toStdString()}, {"revision", 5}});
        QCOMPARE(rig.desktop.probes.size(), std::size_t{1});
        // Set between the request and the probe's result, as if another program had written in the
        // meantime. With 6 against the requested 5 the chord is held back.
        rig.desktop.sequence = std::uint32_t(sequenceAtChord);
        rig.desktop.probes[0](field(kind.toUtf8().constData()));
        QVERIFY(rig.last() == Value(sent));
        QCOMPARE(rig.chords.size(), std::size_t(sent ? 1 : 0));
        // The slot is free again whether the chord went out or not.
        QVERIFY(!rig.jobs->jobRegistered());
    }

    void shortcutArguments() {
        Rig rig;
        // An unknown operation, a zero revision, an empty target, and 4294967296, which is 2^32
        // and would become 0 if it were cut to 32 bits.
        for (const Value& arguments :
             {Value{{"operation", "cut"}, {"target", "t"}, {"revision", 5}},
              Value{{"operation", "copy"}, {"target", "t"}, {"revision", 0}},
              Value{{"operation", "copy"}, {"target", "t"}, {"revision", 4294967296LL}},
              Value{{"operation", "paste"}, {"target", ""}, {"revision", 5}}}) {
            rig.call("sessionClipboardShortcut", arguments);
            QVERIFY(rig.last() == Value(false));
        }
        // The arguments are refused before the desktop is asked for anything.
        QVERIFY(rig.desktop.probes.empty());
    }

    // A selection is read for its own target only, never from a password field.
    void selection() {
        // The text is filled in for both kinds, so the null for the password field comes from its
        // kind and not from an empty selection.
        for (const char* kind : {"editable", "protected"}) {
            Rig rig;
            rig.call("sessionClipboardSelection", Value{{"target", "99:11:12:/field"}});
            FocusInfo focus = field(kind);
            focus.text = "hello zorv";
            rig.desktop.probes[0](focus);
            if (std::string(kind) == "editable")
                QVERIFY(rig.last() == (Value{{"format", "text/plain"}, {"text", "hello zorv"}}));
            else
                QVERIFY(rig.last().is_null());
        }
    }

    void pasteWithWrite_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<Value>("receipt");
        QTest::addColumn<bool>("owned");
        QTest::addColumn<QString>("answer");
        // The revision equals the fake clipboard's sequence, so the write counts as still current
        // when the receipt arrives.
        const Value ok{{"ok", true}, {"revision", 5}};
        // "staged" means that the text reached the clipboard but the paste shortcut was not sent;
        // "unavailable" is the answer to a failed write. "targetChanged" covers fields that cannot
        // take the paste.
        QTest::newRow("pasted") << "editable" << false << ok << true << "pasted";
        QTest::newRow("another program took the clipboard")
            << "editable" << false << ok << false << "staged";
        QTest::newRow("no revision") << "editable" << false << Value{{"ok", true}} << true
                                     << "staged";
        QTest::newRow("write failed") << "editable" << false << Value(false) << true
                                      << "unavailable";
        QTest::newRow("read-only field") << "other" << true << ok << true << "targetChanged";
        QTest::newRow("password field") << "protected" << false << ok << true << "targetChanged";
    }
    void pasteWithWrite() {
        QFETCH(QString, kind);
        QFETCH(bool, readOnly);
        QFETCH(Value, receipt);
        QFETCH(bool, owned);
        QFETCH(QString, answer);
        Rig rig;
        rig.call("sessionClipboardPaste",
                 Value{{"format", "text/plain"}, {"text", "pasted text"}, {"target", "99:11:12:/field"}});
        // A paste has to probe, write and send the shortcut, so its deadline is longer than the
        // 650 ms at most of a focus job.
        QVERIFY(rig.desktop.timers[0].first > 2000);
        FocusInfo focus = field(kind.toUtf8().constData());
        focus.readOnly = readOnly;
        rig.desktop.probes[0](focus);
        if (answer == u"targetChanged") {
            // The field is checked before the write, so a refused target leaves the user's
            // clipboard as it was.
            QVERIFY(rig.desktop.written.empty());
        } else {
            QCOMPARE(rig.desktop.written.size(), std::size_t{1});
            // Ownership has to be set before the receipt is delivered, because the engine decides
            // between "pasted" and "staged" inside that call.
            rig.desktop.ownedHere = owned;
            rig.desktop.reads[0](receipt);
        }
        QVERIFY2(rig.last() == Value(answer.toStdString()), rig.last().dump().c_str());
        QCOMPARE(rig.chords.size(), std::size_t(answer == u"pasted" ? 1 : 0));
    }

    // Right release over another program, a left press and release with the app's click id,
    // then the job waits for that program's own copy and answers it with the focused target.
    void menuCopy() {
        Rig rig;
        // Button 1 released over process 99. The click arms the tracker and carries no click id
        // yet.
        rig.jobs->trackMenuClick(10, 10, 1, false, true, 0);
        QVERIFY(rig.jobs->menuCopyArmed());
        // The press stores the clipboard sequence, 5, as the baseline against which a later copy
        // counts as a change.
        rig.jobs->trackMenuClick(20, 20, 0, true, false, 7);
        QCOMPARE(rig.jobs->menuClick().clickId, std::int64_t{7});
        QCOMPARE(rig.jobs->menuClick().sequence, std::uint32_t{5});
        rig.jobs->trackMenuClick(20, 20, 0, false, true, 7);
        QVERIFY(rig.jobs->menuClick().completed);
        rig.call("sessionClipboardMenuCopy", Value{{"click", 7}, {"formats", {"text/plain"}}});
        // The request uses up the tracked click, so a second request cannot rely on it.
        QVERIFY(!rig.jobs->menuCopyArmed());
        QVERIFY(rig.desktop.probes.empty());  // no change yet: it polls
        // Counted before the poll fires: a poll that finds the copy must not schedule another one.
        const std::size_t polls = rig.desktop.timers.size();
        // Both values are needed: the sequence differs from the stored 5, and the new owner is the
        // clicked process 99.
        rig.desktop.sequence = 6;
        rig.desktop.owner = 99;
        rig.desktop.timers.back().second();
        QCOMPARE(rig.desktop.timers.size(), polls);
        QCOMPARE(rig.desktop.probes.size(), std::size_t{1});
        // The focus is probed before the clipboard is read; its result starts the read.
        rig.desktop.probes[0](field("editable"));
        QCOMPARE(rig.desktop.reads.size(), std::size_t{1});
        rig.desktop.reads[0](Value{{"format", "text/plain"}, {"text", "menu"}, {"revision", 6},
                                   {"owner", "99"}});
        // The clipboard item itself has no target; the engine adds the one from the probe.
        QVERIFY(zorv::json::string(rig.last(), "target") == std::optional<std::string>("99:11:12:/field"));
    }

    void menuCopyRefusals_data() {
        QTest::addColumn<int>("case_");
        // The numbers select the branches in the test below, which shares its opening clicks
        // between the cases.
        QTest::newRow("middle button disarms") << 0;
        QTest::newRow("our own window") << 1;
        QTest::newRow("another click id") << 2;
        QTest::newRow("press on another program") << 3;
        QTest::newRow("owner after the copy is another program") << 4;
    }
    void menuCopyRefusals() {
        QFETCH(int, case_);
        Rig rig;
        // The pointed window belongs to this test process itself, so the right release must not
        // arm anything.
        if (case_ == 1)
            rig.desktop.pointed = {11, std::uint32_t(QCoreApplication::applicationPid())};
        rig.jobs->trackMenuClick(10, 10, 1, false, true, 0);
        if (case_ == 1) {
            QVERIFY(!rig.jobs->menuCopyArmed());
            return;
        }
        if (case_ == 0) {
            rig.jobs->trackMenuClick(10, 10, 2, true, false, 7);
            QVERIFY(!rig.jobs->menuCopyArmed());
            return;
        }
        // Changed after the right release has armed the tracker, so the left press lands on
        // process 100 instead of 99.
        if (case_ == 3)
            rig.desktop.pointed = {12, 100};
        rig.jobs->trackMenuClick(20, 20, 0, true, false, 7);
        rig.jobs->trackMenuClick(20, 20, 0, false, true, 7);
        if (case_ == 3) {
            QVERIFY(!rig.jobs->menuCopyArmed());
            return;
        }
        // Case 2 asks for click 8 while 7 was tracked, and is answered null at once instead of
        // waiting for a copy.
        rig.call("sessionClipboardMenuCopy", Value{{"click", case_ == 2 ? 8 : 7}, {"formats", {"text/plain"}}});
        if (case_ == 2) {
            QVERIFY(rig.last().is_null());
            return;
        }
        // The clipboard did change, but the clicked process was 99, so this is not the copy the
        // job waits for.
        rig.desktop.sequence = 6;
        rig.desktop.owner = 100;  // not the clicked program: the poll goes on, then runs out
        rig.desktop.timers.back().second();
        QVERIFY(rig.desktop.probes.empty());
        QVERIFY(rig.jobs->jobRegistered());
    }

    // Other input cancels a menu copy that waits between its polls, and frees the slot at once:
    // the focus probe of the click right after it is not refused as busy.
    void menuCopyCancelFreesTheSlot() {
        Rig rig;
        rig.jobs->trackMenuClick(10, 10, 1, false, true, 0);
        rig.jobs->trackMenuClick(20, 20, 0, true, false, 7);
        rig.jobs->trackMenuClick(20, 20, 0, false, true, 7);
        rig.call("sessionClipboardMenuCopy", Value{{"click", 7}, {"formats", {"text/plain"}}});
        QVERIFY(rig.jobs->jobRegistered());
        // No desktop step is running between two polls, so the slot is freed at once, unlike that
        // of a focus job whose probe is still out.
        rig.jobs->cancelJob();
        QVERIFY(rig.last().is_null());
        QVERIFY(!rig.jobs->jobRegistered());
        rig.call("sessionFocus");
        QCOMPARE(rig.desktop.probes.size(), std::size_t{1});
        // Index 0 is the menu job's deadline and 1 its poll; the focus job's timer comes after
        // them. Firing the old poll must neither end nor disturb the job that now holds the slot.
        rig.desktop.timers[1].second();  // the old poll finds nothing to do
        QVERIFY(rig.jobs->jobRegistered());
    }
};

// No application object is needed: the timers are plain stored callbacks, so nothing here depends
// on an event loop.
QTEST_APPLESS_MAIN(TestDesktopJobs)
#include "tst_desktop_jobs.moc"
