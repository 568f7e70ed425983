// NativeHost against a scripted program at the byte level: what each call sends, and what a
// value, a malformed value, a missing method and an error reply give its caller.
#include <QtTest>

#include <functional>
#include <map>

#include "app/clock.h"
#include "app/host_channel.h"
#include "app/native.h"
#include "common/codec.h"
#include "common/messenger.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"
#include "tests/support/scripted_host.h"

using zorv::ForegroundTarget;
using zorv::HostChannel;
using zorv::HostChannelError;
using zorv::NativeHost;
using zorv::NativeMethodMissing;
using zorv::codec::Bytes;
using zorv::codec::Value;
using zorv::test::awaitTask;
using zorv::test::FakeHostProgram;
using Answer = FakeHostProgram::Answer;

// Makes Answer known to Qt's meta-type system, which QTest::addColumn<Answer> and QFETCH need to
// carry it as a column. The macro specializes a Qt template, so it has to stand at global scope
// and ahead of the first column that uses the type.
Q_DECLARE_METATYPE(Answer)

namespace {

// NativeHost holds its channel in static state, so building a Rig redirects every NativeHost call
// to the scripted program. The base class owns the channel: it is built before this constructor
// runs and destroyed after this destructor, so the pointer is cleared while the channel still
// exists. Two Rigs must not overlap, since the first one destroyed would take the channel from the
// other.
struct Rig : zorv::test::ScriptedHost {
    Rig() { NativeHost::setChannel(&channel); }
    ~Rig() { NativeHost::setChannel(nullptr); }
};

std::string dump(const Value& v) {
    return v.dump();
}
// The quotes keep a present value apart from an absent one: the text 0 becomes "0" with its
// quotes, and a returned word none could not be mistaken for no value.
std::string text(const std::optional<std::string>& v) {
    return v ? "\"" + *v + "\"" : "none";
}
// Keeps the three states apart, so a row can tell an answered false from no answer.
std::string flag(const std::optional<bool>& v) {
    return v ? (*v ? "true" : "false") : "none";
}

// Each operation as a task that describes its result in one line.
using Run = std::function<QCoro::Task<std::string>()>;
// The data rows name an operation as a string and this table turns it into a call. The map is
// static and the lambdas capture nothing, so a coroutine that is still suspended can't be left
// with a dead closure. A new entry also needs one in kMethods under the same key, as the test
// looks both up with at().
const std::map<std::string, Run>& operations() {
    static const std::map<std::string, Run> ops = {
        {"permissions",
         []() -> QCoro::Task<std::string> { co_return dump(co_await NativeHost::permissions()); }},
        {"input",
         []() -> QCoro::Task<std::string> {
             // The content is of no weight here: the rows for this operation script only a missing
             // method and an error.
             Value packet = Value::object();
             packet["type"] = "key";
             // The call has no result, so "done" means just that it came back without throwing.
             // The same holds for the other operations that answer "done".
             co_await NativeHost::input(std::move(packet));
             co_return std::string("done");
         }},
        {"releasePressed",
         []() -> QCoro::Task<std::string> {
             co_await NativeHost::releasePressed();
             co_return std::string("done");
         }},
        {"release",
         []() -> QCoro::Task<std::string> {
             co_await NativeHost::release();
             co_return std::string("done");
         }},
        {"authorize",
         []() -> QCoro::Task<std::string> {
             co_await NativeHost::authorize(true);
             co_return std::string("done");
         }},
        {"configureCapture",
         []() -> QCoro::Task<std::string> {
             co_return (co_await NativeHost::configureCapture(std::string("1"))) ? "true" : "false";
         }},
        {"displayIdentity",
         []() -> QCoro::Task<std::string> {
             co_return text(co_await NativeHost::displayIdentity("0"));
         }},
        {"primaryDisplay",
         []() -> QCoro::Task<std::string> {
             co_return text(co_await NativeHost::primaryDisplay());
         }},
        {"foregroundTarget",
         []() -> QCoro::Task<std::string> {
             const ForegroundTarget t = co_await NativeHost::foregroundTarget();
             // Joins both fields, so one expected string checks the flag and the id together: an
             // approved window 4242 reads "on 4242".
             co_return std::string(t.onApprovedDisplay ? "on " : "off ") +
                 std::to_string(t.windowId);
         }},
        {"windowsForegroundElevated",
         []() -> QCoro::Task<std::string> {
             co_return flag(co_await NativeHost::windowsForegroundElevated());
         }},
        {"windowsDesktopAvailable",
         []() -> QCoro::Task<std::string> {
             co_return flag(co_await NativeHost::windowsDesktopAvailable());
         }},
        {"lockScreen",
         []() -> QCoro::Task<std::string> {
             co_return (co_await NativeHost::lockScreen()) ? "true" : "false";
         }},
        {"beginHostSession",
         []() -> QCoro::Task<std::string> {
             co_await NativeHost::beginHostSession(true, std::nullopt);
             co_return std::string("done");
         }},
        {"hostSessionChallenge",
         []() -> QCoro::Task<std::string> {
             co_return co_await NativeHost::hostSessionChallenge();
         }},
        {"endHostSession",
         []() -> QCoro::Task<std::string> {
             co_await NativeHost::endHostSession();
             co_return std::string("done");
         }},
        {"windowsStartupHostOptIn",
         []() -> QCoro::Task<std::string> {
             co_return (co_await NativeHost::windowsStartupHostOptIn()) ? "true" : "false";
         }},
        {"windowsClearStartupHostOptIn",
         []() -> QCoro::Task<std::string> {
             co_await NativeHost::windowsClearStartupHostOptIn();
             co_return std::string("done");
         }},
        {"windowsLaunchStartupHostSetup",
         []() -> QCoro::Task<std::string> {
             // The two arguments are placeholders: the rows look at how the reply is turned into a
             // status, not at what was sent.
             co_return co_await NativeHost::windowsLaunchStartupHostSetup("dev", "tok");
         }},
        {"windowsStartupHostSetupExitCode",
         []() -> QCoro::Task<std::string> {
             const auto code = co_await NativeHost::windowsStartupHostSetupExitCode();
             co_return code ? std::to_string(*code) : std::string("none");
         }},
    };
    return ops;
}

// Operation name to the method name that goes over the channel. Several differ, such as
// releasePressed, which is sent as releaseInput, and the session and startup calls, which carry a
// prefix. A wrong name here scripts the wrong method, and the row then fails.
const std::map<std::string, std::string> kMethods = {
    {"permissions", "permissions"},
    {"input", "input"},
    {"releasePressed", "releaseInput"},
    {"release", "release"},
    {"authorize", "authorize"},
    {"configureCapture", "selectDisplay"},
    {"displayIdentity", "displayIdentity"},
    {"primaryDisplay", "primaryDisplay"},
    {"foregroundTarget", "foregroundTarget"},
    {"windowsForegroundElevated", "windowsForegroundElevated"},
    {"windowsDesktopAvailable", "windowsDesktopAvailable"},
    {"lockScreen", "lockScreen"},
    {"beginHostSession", "host.sessionBegin"},
    {"hostSessionChallenge", "host.sessionChallenge"},
    {"endHostSession", "host.sessionEnd"},
    {"windowsStartupHostOptIn", "startupHost.optIn"},
    {"windowsClearStartupHostOptIn", "startupHost.clearOptIn"},
    {"windowsLaunchStartupHostSetup", "startupHost.launch"},
    {"windowsStartupHostSetupExitCode", "startupHost.poll"},
};

// Runs one operation to its end and folds a result or an exception into a single line for
// comparison. The two specific handlers come before std::exception, because the first matching
// handler wins and the general one would hide the code or the method name. An operation name that
// isn't in the table also ends in the general handler, as at() throws std::out_of_range.
QString outcome(const QString& operation) {
    try {
        return QString::fromStdString(awaitTask(operations().at(operation.toStdString())()));
    } catch (const HostChannelError& e) {
        return QStringLiteral("error %1: %2")
            .arg(QString::fromStdString(e.code()), QString::fromStdString(e.message()));
    } catch (const NativeMethodMissing& e) {
        return QStringLiteral("missing ") + QString::fromStdString(e.method());
    } catch (const std::exception& e) {
        return QStringLiteral("failed: ") + QString::fromUtf8(e.what());
    }
}

// Builds the expected encoding by hand instead of through the codec under test: a 7, the size,
// then the characters. "input" gives 7, 5 and five letters. The size is a single byte, and 254
// already announces a longer size form, so use this only for strings shorter than 254 bytes.
Bytes stringBytes(const std::string& s) {
    Bytes out;
    out.push_back(7);
    out.push_back(static_cast<std::uint8_t>(s.size()));
    for (const char c : s)
        out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

// Braced parts in a call become byte lists, not sizes: {13, 1} adds the two bytes 13 and 1, and
// {2} adds one byte with the value 2.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Spaced hex makes a failed comparison readable byte by byte. The length is passed along because
// the messages contain zero bytes, which would end a plain C string.
QByteArray hex(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size())).toHex(' ');
}

}  // namespace

class TestNativeHost : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after every test function and every data row. The elevated flag is static
    // in NativeHost, so a true left by one test would otherwise break the ones that expect it to
    // start as false.
    void cleanup() { NativeHost::resetElevatedForTests(); }
    void replyAsTheCallerSeesIt_data();
    void replyAsTheCallerSeesIt();
    void argumentsAtTheByteLevel();
    void withoutAChannelEveryMethodIsMissing();
    void elevatedIsReadOnceWithinItsTimeLimit();
    void elevatedKeepsItsValueOnFailures();
};

// Each row gives an operation, the program's scripted answer and the line that outcome() must
// produce. A name with "reaches" marks a failure the caller has to see, "swallowed" one that the
// call absorbs. Read the rows as the contract of each call: the calls differ on purpose in what
// they do with the same failure.
void TestNativeHost::replyAsTheCallerSeesIt_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QString>("expected");

    const Answer missing = Answer::notImplemented();
    const Answer error =
        Answer::error("CONTROL_DISABLED", "The host has not enabled remote input.");
    const QString errorText =
        QStringLiteral("error CONTROL_DISABLED: The host has not enabled remote input.");
    // The expected text is a generic parameter so that both a literal and the shared QString fit;
    // QString(expected) brings them to the column's type.
    auto row = [](const char* name, const char* operation, Answer answer, const auto& expected) {
        QTest::newRow(name) << QString::fromUtf8(operation) << answer << QString(expected);
    };

    // The dumped text lists the keys in the order they were given, with reason after
    // secureAttention, so this row also depends on Value keeping insertion order.
    row("permissions map", "permissions",
        Answer::value(
            Value{{"input", true}, {"screen", true}, {"secureAttention", false}, {"reason", "r"}}),
        R"({"input":true,"screen":true,"secureAttention":false,"reason":"r"})");
    row("permissions null", "permissions", Answer::value(nullptr), "{}");
    // A missing method is replaced by a fixed map that denies input but allows the screen, while
    // an error reply in the next row is passed on.
    row("permissions missing", "permissions", missing,
        R"({"input":false,"screen":true,"reason":"Native input is not available in this build."})");
    row("permissions error", "permissions", error, errorText);

    row("input missing reaches", "input", missing, "missing input");
    row("input error reaches", "input", error, errorText);
    row("releaseInput missing reaches", "releasePressed", missing, "missing releaseInput");
    row("releaseInput error reaches", "releasePressed", error, errorText);
    // Unlike releaseInput above, release absorbs both failures, so a caller can use it during
    // teardown without a handler.
    row("release missing swallowed", "release", missing, "done");
    row("release error swallowed", "release", error, "done");
    row("authorize error reaches", "authorize",
        Answer::error("INPUT_DISPLAY_CHANGED",
                      "The shared display changed. Share it again to allow control."),
        "error INPUT_DISPLAY_CHANGED: The shared display changed. Share it again to allow "
        "control.");

    // Only the boolean true counts. The number 1 and the text "true" are read as false and not
    // converted, so a malformed reply can't pass as a successful selection.
    row("selectDisplay true", "configureCapture", Answer::value(true), "true");
    row("selectDisplay null", "configureCapture", Answer::value(nullptr), "false");
    row("selectDisplay number", "configureCapture", Answer::value(1), "false");
    row("selectDisplay text", "configureCapture", Answer::value("true"), "false");
    row("selectDisplay missing reaches", "configureCapture", missing, "missing selectDisplay");

    row("identity text", "displayIdentity", Answer::value("1:0:0:10:10"), "\"1:0:0:10:10\"");
    row("identity null", "displayIdentity", Answer::value(nullptr), "none");
    row("identity missing reaches", "displayIdentity", missing, "missing displayIdentity");

    // A missing method gives none here but throws for displayIdentity above, so the two can't
    // share one error path.
    row("primary text", "primaryDisplay", Answer::value("0"), "\"0\"");
    row("primary missing", "primaryDisplay", missing, "none");
    row("primary error reaches", "primaryDisplay", error, errorText);

    // Fails closed: only an exact true puts the window on the shared display.
    row("foreground on", "foregroundTarget",
        Answer::value(Value{{"onApprovedDisplay", true}, {"windowId", 4242}}), "on 4242");
    // The id is reported even when the window is off the shared display.
    row("foreground off", "foregroundTarget",
        Answer::value(Value{{"onApprovedDisplay", false}, {"windowId", 7}}), "off 7");
    row("foreground flag null", "foregroundTarget",
        Answer::value(Value{{"onApprovedDisplay", nullptr}}), "off 0");
    row("foreground flag absent", "foregroundTarget", Answer::value(Value{{"windowId", 9}}),
        "off 9");
    row("foreground flag text", "foregroundTarget",
        Answer::value(Value{{"onApprovedDisplay", "true"}}), "off 0");
    // A reply that is no map at all must not throw: number, list and null all give the default
    // target, off with id 0. So do a missing method and an error.
    row("foreground number", "foregroundTarget", Answer::value(5), "off 0");
    row("foreground list", "foregroundTarget", Answer::value(Value::array({true})), "off 0");
    row("foreground null", "foregroundTarget", Answer::value(nullptr), "off 0");
    row("foreground missing", "foregroundTarget", missing, "off 0");
    row("foreground error", "foregroundTarget", error, "off 0");
    // A fractional id is cut, not rounded: 12.9 gives 12. A null id gives 0 and leaves the flag as
    // it was answered.
    row("foreground id truncated", "foregroundTarget",
        Answer::value(Value{{"onApprovedDisplay", true}, {"windowId", 12.9}}), "on 12");
    row("foreground id null", "foregroundTarget",
        Answer::value(Value{{"onApprovedDisplay", true}, {"windowId", nullptr}}), "on 0");

    // Here a failure or a value of the wrong type means unknown, not false, so the caller can tell
    // "not elevated" from "could not be found out".
    row("fg elevated true", "windowsForegroundElevated", Answer::value(true), "true");
    row("fg elevated missing", "windowsForegroundElevated", missing, "none");
    row("fg elevated error", "windowsForegroundElevated", error, "none");
    row("fg elevated text", "windowsForegroundElevated", Answer::value("yes"), "none");
    row("desktop true", "windowsDesktopAvailable", Answer::value(true), "true");
    row("desktop missing", "windowsDesktopAvailable", missing, "none");
    // An error counts as a definite false, whereas a missing method and a null stay unknown. This
    // is the difference from the elevated rows above, which give none for an error.
    row("desktop error", "windowsDesktopAvailable", error, "false");
    row("desktop null", "windowsDesktopAvailable", Answer::value(nullptr), "none");

    row("lock true", "lockScreen", Answer::value(true), "true");
    row("lock number", "lockScreen", Answer::value(1), "false");
    row("lock missing", "lockScreen", missing, "false");
    row("lock error", "lockScreen", error, "false");

    row("begin missing reaches", "beginHostSession", missing, "missing host.sessionBegin");
    row("begin error reaches", "beginHostSession",
        Answer::error("SESSION_DENIED", "The host service refused this session."),
        "error SESSION_DENIED: The host service refused this session.");
    row("challenge text", "hostSessionChallenge", Answer::value("abc"), "abc");
    // Null is no usable challenge, so the call throws. The exception is neither of the two
    // specific types, hence the "failed:" prefix from the last handler.
    row("challenge null fails", "hostSessionChallenge", Answer::value(nullptr),
        "failed: The host service gave no session challenge.");
    row("challenge missing reaches", "hostSessionChallenge", missing,
        "missing host.sessionChallenge");
    // An error while ending is absorbed, but a missing method still reaches the caller; release
    // absorbs both.
    row("end error swallowed", "endHostSession", error, "done");
    row("end missing reaches", "endHostSession", missing, "missing host.sessionEnd");

    row("opt-in true", "windowsStartupHostOptIn", Answer::value(true), "true");
    row("opt-in null", "windowsStartupHostOptIn", Answer::value(nullptr), "false");
    row("opt-in missing", "windowsStartupHostOptIn", missing, "false");
    row("opt-in error", "windowsStartupHostOptIn", error, "false");
    row("clear missing", "windowsClearStartupHostOptIn", missing, "done");
    row("clear error", "windowsClearStartupHostOptIn", error, "done");
    // The result is a status text and these rows never throw: a text passes through, and every
    // failure becomes "error:" plus a reason, which is null, unsupported or the code of the error
    // reply.
    row("launch status", "windowsLaunchStartupHostSetup", Answer::value("declined"), "declined");
    row("launch null", "windowsLaunchStartupHostSetup", Answer::value(nullptr), "error:null");
    row("launch missing", "windowsLaunchStartupHostSetup", missing, "error:unsupported");
    row("launch error", "windowsLaunchStartupHostSetup",
        Answer::error("STARTUP_HOST_ELEVATED", "x"), "error:STARTUP_HOST_ELEVATED");
    // None covers null, a missing method and an error alike, so a caller can't tell from the
    // result which of them it was.
    row("poll code", "windowsStartupHostSetupExitCode", Answer::value(3), "3");
    row("poll null", "windowsStartupHostSetupExitCode", Answer::value(nullptr), "none");
    row("poll missing", "windowsStartupHostSetupExitCode", missing, "none");
    row("poll error", "windowsStartupHostSetupExitCode", error, "none");
}

void TestNativeHost::replyAsTheCallerSeesIt() {
    QFETCH(QString, operation);
    QFETCH(Answer, answer);
    QFETCH(QString, expected);
    Rig rig;
    const std::string method = kMethods.at(operation.toStdString());
    // The answer has to be scripted before the call, since outcome() runs the operation to
    // completion.
    rig.program.script(method, answer);
    QCOMPARE(outcome(operation), expected);
    // Exactly one call must have arrived. For the rows that swallow a failure this is the proof
    // that the request was sent at all, and it also rules out a silent retry.
    QCOMPARE(rig.program.callsOf(method).size(), std::size_t{1});
}

// Argument-less rows send no argument at all, the three that the window side answers with a map
// send an empty map, and the others their maps in order.
void TestNativeHost::argumentsAtTheByteLevel() {
    Rig rig;
    // A null answer is enough to let each call finish; this test compares the requests and ignores
    // the results.
    for (const char* method :
         {"primaryDisplay", "windowsForegroundElevated", "windowsDesktopAvailable",
          "foregroundTarget", "permissions", "lockScreen", "selectDisplay", "host.sessionBegin"}) {
        rig.program.script(method, Answer::value(nullptr));
    }
    // The order of these calls fixes the indexes used below, so a call added in the middle shifts
    // every later comparison.
    awaitTask(NativeHost::primaryDisplay());
    awaitTask(NativeHost::windowsForegroundElevated());
    awaitTask(NativeHost::windowsDesktopAvailable());
    awaitTask(NativeHost::foregroundTarget());
    awaitTask(NativeHost::permissions());
    awaitTask(NativeHost::lockScreen());
    awaitTask(NativeHost::configureCapture(std::nullopt));
    // 340 bytes are too many for a one-byte size, so this ticket exercises the longer size form.
    awaitTask(NativeHost::beginHostSession(false, Bytes(340, 0xab)));

    const auto& calls = rig.program.calls();
    QCOMPARE(calls.size(), std::size_t{8});
    // A map is a 13 followed by its number of entries, so an empty one is 13, 0. That is not the
    // same message as the single 0, which is null and stands for no argument.
    const Bytes emptyMap{13, 0};
    const Bytes none{0};
    QCOMPARE(hex(calls[0].bytes), hex(concat({stringBytes("primaryDisplay"), emptyMap})));
    QCOMPARE(hex(calls[1].bytes),
             hex(concat({stringBytes("windowsForegroundElevated"), emptyMap})));
    QCOMPARE(hex(calls[2].bytes), hex(concat({stringBytes("windowsDesktopAvailable"), emptyMap})));
    QCOMPARE(hex(calls[3].bytes), hex(concat({stringBytes("foregroundTarget"), none})));
    QCOMPARE(hex(calls[4].bytes), hex(concat({stringBytes("permissions"), none})));
    QCOMPARE(hex(calls[5].bytes), hex(concat({stringBytes("lockScreen"), none})));
    // An absent source id is still sent: the map has one entry whose value is null. Leaving the
    // key out would give 13, 0 and fail here.
    QCOMPARE(hex(calls[6].bytes),
             hex(concat({stringBytes("selectDisplay"), {13, 1}, stringBytes("sourceId"), none})));
    // 340 bytes: the size as 254 and a little-endian uint16.
    Bytes ticket{8, 254, 0x54, 0x01};
    // 340 is 0x0154, which is why 0x54 stands before 0x01 in the size above. The payload follows
    // directly after it.
    ticket.insert(ticket.end(), 340, 0xab);
    // The two entries must come in this order, control before ticket. The lone byte 2 is the
    // encoded false that was passed for control.
    QCOMPARE(hex(calls[7].bytes), hex(concat({stringBytes("host.sessionBegin"),
                                              {13, 2},
                                              stringBytes("control"),
                                              {2},
                                              stringBytes("ticket"),
                                              ticket})));
}

// With no channel set, a call behaves as if the program had answered "not implemented": input
// throws, foregroundTarget falls back to off, and the launch reports unsupported.
void TestNativeHost::withoutAChannelEveryMethodIsMissing() {
    NativeHost::setChannel(nullptr);
    QCOMPARE(outcome(QStringLiteral("input")), QStringLiteral("missing input"));
    QCOMPARE(outcome(QStringLiteral("foregroundTarget")), QStringLiteral("off 0"));
    QCOMPARE(outcome(QStringLiteral("windowsLaunchStartupHostSetup")),
             QStringLiteral("error:unsupported"));
    // Starting without a channel must finish without an exception and leave the flag false.
    awaitTask(NativeHost::initialize());
    QVERIFY(!NativeHost::elevated());
}

// A program that answers late leaves the flag false, and the late answer is not stored.
void TestNativeHost::elevatedIsReadOnceWithinItsTimeLimit() {
    // The manual clock replaces the real one before a task starts, so the time limit can be tested
    // to the millisecond without waiting. It is declared outside the blocks because both Rigs run
    // on it.
    zorv::ManualClock clock;
    zorv::ClockOverride use(clock);
    {
        Rig rig;
        rig.program.script("elevated", Answer::value(true).after(2000));
        // The probe starts the task without waiting for it. Waiting here could not work, as time
        // moves only when the test advances the clock.
        zorv::test::TaskProbe<void> start(NativeHost::initialize());
        zorv::test::drainEvents();
        // The limit is 1500 ms: at 1499 the task must still be waiting, and one more millisecond
        // must end it, without a failure.
        clock.advance(1499);
        zorv::test::drainEvents();
        QVERIFY(!start.done());
        clock.advance(1);
        zorv::test::drainEvents();
        QVERIFY(start.done() && !start.failed());
        QVERIFY(!NativeHost::elevated());
        // Now 2500 ms have passed, beyond the 2000 at which the answer is due. The flag must not
        // turn true after the start has given up.
        clock.advance(1000);
        zorv::test::drainEvents();
        QVERIFY(!NativeHost::elevated());
    }
    {
        Rig rig;
        // 1400 ms lies inside the limit, so the same answer is stored this time.
        rig.program.script("elevated", Answer::value(true).after(1400));
        zorv::test::TaskProbe<void> start(NativeHost::initialize());
        zorv::test::drainEvents();
        clock.advance(1400);
        zorv::test::drainEvents();
        QVERIFY(start.done());
        QVERIFY(NativeHost::elevated());
    }
}

void TestNativeHost::elevatedKeepsItsValueOnFailures() {
    Rig rig;
    // The answers are used up one per initialize(), in this order. True comes first because a kept
    // true can be told from the default false.
    rig.program.scriptOnce("elevated", Answer::value(true));
    rig.program.scriptOnce("elevated", Answer::error("X", "y"));
    rig.program.scriptOnce("elevated", Answer::notImplemented());
    rig.program.scriptOnce("elevated", Answer::value("yes"));
    rig.program.scriptOnce("elevated", Answer::value(nullptr));
    awaitTask(NativeHost::initialize());
    QVERIFY(NativeHost::elevated());
    // Three rounds for the error, the missing method and the text "yes": none of them is a usable
    // answer, so the stored true stays.
    for (int i = 0; i < 3; ++i) {
        awaitTask(NativeHost::initialize());
        QVERIFY(NativeHost::elevated());
    }
    awaitTask(NativeHost::initialize());  // null counts as false
    QVERIFY(!NativeHost::elevated());
}

// Only a core application is needed, so this test runs without a display.
QTEST_GUILESS_MAIN(TestNativeHost)
#include "tst_native_host.moc"
