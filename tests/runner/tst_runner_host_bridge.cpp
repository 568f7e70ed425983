// The window side of the host channel at the byte level: which names are answered before the
// map check, what a non-map argument gets, where "vault." names go, and that every call is
// answered exactly once.
#include <QtTest>
#include <deque>
#include <functional>
#include <map>

#include "common/codec.h"
#include "common/messenger.h"
#include "runner/core/host_bridge.h"

using zorv::MessageBytes;
using zorv::codec::Bytes;
using zorv::codec::Reply;
using zorv::codec::Value;
using zorv::runner::CredentialStore;
using zorv::runner::CredentialVault;
using zorv::runner::HostBridge;
using zorv::runner::RestartBackend;
using zorv::runner::SystemRestart;
using zorv::runner::WindowHost;

// Lets a Value be stored in a QVariant, which addColumn<Value> and QFETCH(Value, ...) below need.
// It stands at global scope because the macro specialises a Qt template and cannot sit inside the
// anonymous namespace.
Q_DECLARE_METATYPE(Value)

namespace {

// Records what the bridge asks of the window, so a test can also prove that a refused call had no
// effect. The two flags at the end are the answers given back: both start true, which is why
// "selfTestForeground" and "lockScreen" are expected to reply 0, 1.
class FakeWindow : public WindowHost {
public:
    void setTitle(const std::string& title) override { titles.push_back(title); }
    void setFullscreen(bool enabled) override { fullscreenCalls.push_back(enabled); }
    void showWindow() override { ++shows; }
    bool foregroundIsOwn() override { return foreground; }
    bool lockScreen() override { return lockAccepted; }

    std::vector<std::string> titles;
    std::vector<bool> fullscreenCalls;
    int shows = 0;
    bool foreground = true;
    bool lockAccepted = true;
};

// Keeps secrets in a plain map under the full target name, prefix included. Tests read the map
// directly to see what the vault stored, and also plant entries that did not come through
// "vault.write".
class MemoryStore : public CredentialStore {
public:
    Status read(const std::string& target, std::string& secret) override {
        const auto it = entries.find(target);
        // An absent target leaves the caller's secret untouched. The vault turns this status into
        // a null success, not an error, as the "vault read missing" row expects.
        if (it == entries.end())
            return Status::NotFound;
        secret = it->second;
        return Status::Ok;
    }
    Status write(const std::string& target, const std::string& secret) override {
        entries[target] = secret;
        return Status::Ok;
    }
    Status remove(const std::string& target) override {
        // Erasing an absent target is no error here, so remove reports Ok whether or not there was
        // an entry.
        entries.erase(target);
        return Status::Ok;
    }
    std::map<std::string, std::string> entries;
};

// Counts the calls that reach the system side of a restart. A count that stays put shows that the
// request was turned down before it got this far.
class FakeRestart : public RestartBackend {
public:
    bool enableShutdownPrivilege() override { return privilege; }
    // The comma expression first raises the counter and then returns true, so scheduling always
    // succeeds here; a refusal has to come from the privilege flag.
    bool scheduleRestart(unsigned, const std::string&) override { return ++scheduled, true; }
    bool abortRestart() override { return ++aborted, true; }
    // The clock stands at 1000 unless a test moves it, so no time passes between scheduling a
    // restart and cancelling it.
    std::uint64_t tickMs() override { return now; }
    bool privilege = true;
    int scheduled = 0;
    int aborted = 0;
    std::uint64_t now = 1000;
};

// Writes a string as the codec does: tag 7, a one-byte length, then the raw bytes, so "ab" becomes
// 7, 2, 0x61, 0x62. The length is cast to one byte and would wrap at 256, so keep the texts short;
// the longest used here has 91 bytes.
Bytes stringValue(const std::string& text) {
    Bytes out{7, static_cast<std::uint8_t>(text.size())};
    for (const char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

// An error envelope written out by hand: 1, code, message, null details.
Bytes errorBytes(const std::string& code, const std::string& message) {
    Bytes out{1};
    // Nothing here goes through the codec, so a change in how it encodes errors shows up as a
    // failed comparison. As an example, code "A" with message "b" gives 1, 7, 1, 0x41, 7, 1, 0x62,
    // 0.
    const Bytes c = stringValue(code), m = stringValue(message);
    out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), m.begin(), m.end());
    out.push_back(0);
    return out;
}

// No bytes at all means not implemented. That differs from a null success, which has two bytes: 0
// for success and 0 for the null value. In hex the first is an empty string and the second "00
// 00".
const Bytes kNotImplemented{};
const Bytes kNullSuccess{0, 0};
const Bytes kInvalidPacket = errorBytes("INVALID_PACKET", "Expected an input object.");

// Members are built in the order declared, so the fakes exist before the vault and the restart
// that are given them, and the bridge comes last and is destroyed first. Keep that order. Each
// test, and each data row, builds its own Fixture, so no state carries over.
struct Fixture {
    FakeWindow window;
    MemoryStore store;
    FakeRestart restartBackend;
    CredentialVault vault{store};
    SystemRestart restart{restartBackend};
    HostBridge bridge{window, vault, restart};

    // One call through the byte-level handler; fails the test unless exactly one reply came.
    Bytes call(const std::string& method, const Value& arguments) {
        return callRaw(zorv::codec::encodeMethodCall(method, arguments));
    }
    // Works only for calls answered before handleMessage returns, because the callback writes to
    // locals of this function. A clipboard read that starts a job would count as 0 replies and
    // fail, so such calls go through bridge.handle with a collecting callback instead.
    Bytes callRaw(const Bytes& message) {
        int replies = 0;
        Bytes reply;
        bridge.handleMessage(message, [&](MessageBytes bytes) {
            ++replies;
            reply = std::move(bytes);
        });
        // The count is needed beside the bytes: with no answer at all, reply stays empty and would
        // look just like kNotImplemented. With two answers the last one would win unnoticed.
        if (replies != 1) {
            // qFail marks the test as failed but does not leave it, so the caller still gets the
            // bytes and carries on.
            QTest::qFail(qPrintable(QStringLiteral("%1 replies").arg(replies)), __FILE__, __LINE__);
        }
        return reply;
    }
};

// Comparing hex text makes a failed QCOMPARE print the bytes of both sides. The reply 0, 1 becomes
// "00 01".
QByteArray hex(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()))
        .toHex(' ');
}

// Uses the codec's own encoder, so it proves that the bridge answered with this value, not that
// the encoding itself is right. The exact bytes of a map are checked by hand in
// permissionsIsTheExactMap.
Bytes successBytes(const Value& value) {
    return zorv::codec::encodeReply(Reply::success(value));
}

// A session desktop whose jobs and timers the test finishes by hand.
class FakeDesktop : public zorv::runner::SessionDesktop {
public:
    bool elevated() override { return elevatedNow; }
    // One display at 0, 0 of 800 by 600. The bridge knows it as source "0", and the same four
    // numbers end the answer to "displayIdentity".
    std::vector<Display> displays() override { return {{"screen", {0, 0, 800, 600}, true}}; }
    bool desktopAvailable() override { return available; }
    std::optional<bool> foregroundElevated() override { return std::nullopt; }
    // Says true whatever rectangle it is given, so when "foregroundTarget" answers false before a
    // display is selected, that comes from the bridge and not from here.
    Foreground foreground(const std::optional<Rect>&) override { return {5, true}; }
    bool clipboardOwnerKnown() override { return true; }
    // A clipboard that tells its change counter, as both backends' do.
    std::uint32_t clipboardSequence() override { return 1; }
    // Nothing fires by itself: the test calls the stored function when the time is meant to be up.
    // There is no way to withdraw a timer, so one may still fire after its job has answered, and
    // the bridge has to ignore it.
    void startTimer(int ms, std::function<void()> fire) override {
        timers.emplace_back(ms, std::move(fire));
    }
    // The formats and the flag are dropped; only the completion is kept. Reads and writes share
    // one list in the order they start, so jobs.size() also tells whether a call started a job at
    // all.
    void readClipboard(std::vector<std::string>, bool, JobDone done) override {
        jobs.push_back(std::move(done));
    }
    void writeClipboard(Value, JobDone done) override { jobs.push_back(std::move(done)); }
    // Only counts. It does not complete the job, so a cancelled job stays open until the test
    // calls its completion, like a step that is still running.
    void cancelClipboardJob() override { ++cancels; }

    bool available = true;
    bool elevatedNow = true;
    std::vector<std::pair<int, std::function<void()>>> timers;
    std::vector<JobDone> jobs;
    int cancels = 0;
};

}  // namespace

// QtTest runs the private slots as tests. A slot whose name ends in _data fills the table for the
// test of the same name, which then runs once for each row.
class TestRunnerHostBridge : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstGroupAnswersWhateverTheArguments_data();
    void firstGroupAnswersWhateverTheArguments();
    void otherNamesNeedAMap_data();
    void otherNamesNeedAMap();
    void answersWithAMap_data();
    void answersWithAMap();
    void permissionsIsTheExactMap();
    void vaultRoundTrip();
    void restartRouted();
    void titleAndFullscreen();
    void malformedCallGetsOneClearAnswer_data();
    void malformedCallGetsOneClearAnswer();
    void throughTheMessengerAndBack();
    void clipboardJobsAnswerOnceByTheirDeadline();
    void desktopRowsKeepTheirPlaces();
};

void TestRunnerHostBridge::firstGroupAnswersWhateverTheArguments_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<Value>("arguments");
    QTest::addColumn<QByteArray>("expected");  // hex of the reply

    // The replies are compared byte for byte, so the order of these keys counts as much as their
    // values: swapping two of them would fail the six "permissions" rows.
    const Bytes permissions = successBytes(Value{{"input", true},
                                                 {"screen", true},
                                                 {"secureAttention", false},
                                                 {"reason",
                                                  "Control is limited to the current user "
                                                  "desktop. UAC and the lock screen are not "
                                                  "accessible."}});
    // Each of the 23 names is paired with each of the 6 arguments below, giving 138 rows.
    // "sessionClipboardAnything" is not a real job, yet it must be answered like its group: not
    // implemented even for null, where an unknown name would get INVALID_PACKET.
    const struct {
        const char* method;
        Bytes reply;
    } rows[] = {
        {"permissions", permissions},
        {"shell.show", kNullSuccess},
        {"selfTestForeground", {0, 1}},
        {"lockScreen", {0, 1}},
        {"release", kNullSuccess},
        {"releaseInput", kNullSuccess},
        // Without a session desktop: not implemented, but never mistaken for an unknown name.
        {"elevated", kNotImplemented},
        {"sessionFocus", kNotImplemented},
        {"sessionCapabilities", kNotImplemented},
        {"sessionTyping", kNotImplemented},
        {"sessionTypingInput", kNotImplemented},
        {"sessionClipboardRead", kNotImplemented},
        {"sessionClipboardAnything", kNotImplemented},
        {"startup.get", kNotImplemented},
        {"startup.set", kNotImplemented},
        {"startupHost.optIn", kNotImplemented},
        {"startupHost.clearOptIn", kNotImplemented},
        {"startupHost.installerPresent", kNotImplemented},
        {"startupHost.launch", kNotImplemented},
        {"startupHost.poll", kNotImplemented},
        {"windowsDesktopAvailable", kNotImplemented},
        {"windowsForegroundElevated", kNotImplemented},
        {"foregroundTarget", kNotImplemented},
    };
    // The five kinds that are not maps tell the groups apart. The empty map cannot, since an
    // unknown name with a map is also not implemented; it shows that a map changes nothing for
    // this group.
    const struct {
        const char* name;
        Value value;
    } arguments[] = {{"null", nullptr},
                     {"true", true},
                     {"int", 7},
                     {"string", "x"},
                     {"list", Value::array({1})},
                     {"empty map", Value::object()}};
    for (const auto& row : rows) {
        for (const auto& argument : arguments) {
            QTest::addRow("%s, %s", row.method, argument.name)
                << QString::fromUtf8(row.method) << argument.value << hex(row.reply);
        }
    }
}

void TestRunnerHostBridge::firstGroupAnswersWhateverTheArguments() {
    QFETCH(QString, method);
    QFETCH(Value, arguments);
    QFETCH(QByteArray, expected);
    // No session desktop is set on this bridge, and the not implemented rows of the table depend
    // on that.
    Fixture f;
    QCOMPARE(hex(f.call(method.toStdString(), arguments)), expected);
}

void TestRunnerHostBridge::otherNamesNeedAMap_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<Value>("arguments");

    // These 25 names times 6 arguments give 150 rows with the same expected answer, whether the
    // name is known, unknown or empty. It follows that the map check comes before the name is
    // looked at any further.
    const char* methods[] = {
        "appLock.available",
        "shell.update",
        "shell.notify",
        "shell.title",
        "fullscreen",
        "vault.read",
        "vault.write",
        "vault.delete",
        "vault.x",
        "host.restart",
        "host.cancelRestart",
        "host.sessionEnd",
        "host.sessionChallenge",
        "input",
        "authorize",
        "selectDisplay",
        "primaryDisplay",
        "",
        "nothing.known",
        // Near misses of first-group names are other names.
        "Permissions",
        "permissions ",
        "sessionfocus",
        "session",
        "shell.Show",
        "elevated2",
    };
    // Null is not taken as an empty map, and a list is refused even when it holds a map. False, 0
    // and "" are here so that an empty-looking value is not let through either.
    const struct {
        const char* name;
        Value value;
    } arguments[] = {{"null", nullptr}, {"false", false},
                     {"int", 0},        {"double", 1.5},
                     {"string", ""},    {"list of map", Value::array({Value::object()})}};
    for (const char* method : methods) {
        for (const auto& argument : arguments) {
            QTest::addRow("'%s', %s", method, argument.name)
                << QString::fromUtf8(method) << argument.value;
        }
    }
}

void TestRunnerHostBridge::otherNamesNeedAMap() {
    QFETCH(QString, method);
    QFETCH(Value, arguments);
    Fixture f;
    QCOMPARE(hex(f.call(method.toStdString(), arguments)), hex(kInvalidPacket));
    // The refusal must come before any effect: no title set, no fullscreen change and no restart
    // scheduled.
    QVERIFY(f.window.titles.empty());
    QVERIFY(f.window.fullscreenCalls.empty());
    QCOMPARE(f.restartBackend.scheduled, 0);
}

void TestRunnerHostBridge::answersWithAMap_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<Value>("arguments");
    QTest::addColumn<QByteArray>("expected");

    const Bytes invalidKey = errorBytes("INVALID_KEY", "Invalid secure-storage key.");
    // A bare literal streamed into a row is stored as a QString, which fits the first column. The
    // other cells must have exactly the column's type, so arguments are built as Value and replies
    // as the QByteArray from hex.
    QTest::newRow("other platform")
        << "appLock.available" << Value::object() << hex(kNotImplemented);
    QTest::newRow("unknown") << "nothing.known" << Value{{"a", 1}} << hex(kNotImplemented);
    QTest::newRow("empty name") << "" << Value::object() << hex(kNotImplemented);
    QTest::newRow("tray update") << "shell.update" << Value{{"visible", true}}
                                 << hex(kNotImplemented);
    QTest::newRow("input") << "input" << Value{{"action", "key"}} << hex(kNotImplemented);
    QTest::newRow("agent-only method")
        << "host.sessionEnd" << Value::object() << hex(kNotImplemented);
    QTest::newRow("vault read without key") << "vault.read" << Value::object() << hex(invalidKey);
    QTest::newRow("vault read key of another kind")
        << "vault.read" << Value{{"key", 5}} << hex(invalidKey);
    // The key is checked before the name after "vault.". So "vault.x" with an empty key gets
    // INVALID_KEY, while the same name with the key "k" passes that check and only then turns out
    // to be not implemented.
    QTest::newRow("vault other name, empty key")
        << "vault.x" << Value{{"key", ""}} << hex(invalidKey);
    QTest::newRow("vault other name, 513-byte key")
        << "vault.list" << Value{{"key", std::string(513, 'k')}} << hex(invalidKey);
    QTest::newRow("vault other name, good key")
        << "vault.x" << Value{{"key", "k"}} << hex(kNotImplemented);
    // The key is valid here so that the call gets as far as the size check on the value, which
    // refuses 1025 bytes.
    QTest::newRow("vault write too large")
        << "vault.write" << Value{{"key", "k"}, {"value", std::string(1025, 'v')}}
        << hex(errorBytes("INVALID_VALUE", "Credential is too large."));
    QTest::newRow("vault read missing")
        << "vault.read" << Value{{"key", "absent"}} << hex(kNullSuccess);
}

void TestRunnerHostBridge::answersWithAMap() {
    QFETCH(QString, method);
    QFETCH(Value, arguments);
    QFETCH(QByteArray, expected);
    Fixture f;
    QCOMPARE(hex(f.call(method.toStdString(), arguments)), expected);
}

void TestRunnerHostBridge::permissionsIsTheExactMap() {
    Fixture f;
    // Tag 13, four entries, keys and values in this order.
    Bytes expected{0, 13, 4};
    // Appends any string, not just keys, because keys and values are encoded alike. That is why
    // the text of the reason goes through it as well.
    auto key = [&](const std::string& k) {
        const Bytes b = stringValue(k);
        expected.insert(expected.end(), b.begin(), b.end());
    };
    key("input");
    // A flag is a bare tag with no payload: 1 for true, and 2 for false further down.
    expected.push_back(1);
    key("screen");
    expected.push_back(1);
    key("secureAttention");
    expected.push_back(2);
    key("reason");
    key("Control is limited to the current user desktop. UAC and the lock screen are not "
        "accessible.");
    QCOMPARE(hex(f.call("permissions", nullptr)), hex(expected));
}

void TestRunnerHostBridge::vaultRoundTrip() {
    Fixture f;
    // This text has 11 characters but 20 bytes in UTF-8, so a length counted in characters
    // anywhere on the way would spoil the round trip.
    const std::string arabic = "كلمة السر ٣";
    QCOMPARE(hex(f.call("vault.write", Value{{"key", "zorv.token"}, {"value", arabic}})),
             hex(kNullSuccess));
    // The vault puts "Zorv Remote:" before the caller's key. The store sees only the full name, so
    // entries planted by a test need the prefix too.
    QCOMPARE(f.store.entries.at("Zorv Remote:zorv.token"), arabic);
    QCOMPARE(hex(f.call("vault.read", Value{{"key", "zorv.token"}})), hex(successBytes(arabic)));
    QCOMPARE(hex(f.call("vault.delete", Value{{"key", "zorv.token"}})), hex(kNullSuccess));
    // A deleted key reads the same as one that was never written: success with null.
    QCOMPARE(hex(f.call("vault.read", Value{{"key", "zorv.token"}})), hex(kNullSuccess));
    QVERIFY(f.store.entries.empty());

    // A secret that the codec cannot carry as text still gets exactly one clear answer.
    f.store.entries["Zorv Remote:raw"] = "\xff\xfe";
    // The byte 0xff never occurs in valid UTF-8. The store read succeeds and only the encoding of
    // the reply fails, so the bridge has to replace the whole reply with an error envelope rather
    // than send half of it or nothing.
    QCOMPARE(hex(f.call("vault.read", Value{{"key", "raw"}})),
             hex(errorBytes("INVALID_REPLY", "The program could not encode its answer.")));
}

void TestRunnerHostBridge::restartRouted() {
    Fixture f;
    // With nothing scheduled the cancel is refused without asking the backend. The count of 1
    // after the second cancel proves it, since the fake would have counted and accepted this one
    // too.
    QCOMPARE(hex(f.call("host.cancelRestart", Value::object())),
             hex(errorBytes("RESTART_BLOCKED", "No scheduled restart could be cancelled.")));
    QCOMPARE(hex(f.call("host.restart", Value{{"deviceId", "d"}})), hex(kNullSuccess));
    QCOMPARE(f.restartBackend.scheduled, 1);
    QCOMPARE(hex(f.call("host.cancelRestart", Value::object())), hex(kNullSuccess));
    QCOMPARE(f.restartBackend.aborted, 1);
    // Without the shutdown privilege the restart is answered with an error, although
    // scheduleRestart itself would have succeeded.
    f.restartBackend.privilege = false;
    QCOMPARE(hex(f.call("host.restart", Value::object())),
             hex(errorBytes("RESTART_BLOCKED", "Windows did not permit the restart.")));
}

void TestRunnerHostBridge::titleAndFullscreen() {
    Fixture f;
    QCOMPARE(hex(f.call("shell.title", Value{{"title", "Zorv Remote — سلام"}})), hex(kNullSuccess));
    QCOMPARE(hex(f.call("shell.title", Value{{"title", ""}})), hex(kNullSuccess));
    QCOMPARE(hex(f.call("shell.title", Value{{"title", 5}})), hex(kNullSuccess));
    QCOMPARE(hex(f.call("shell.title", Value::object())), hex(kNullSuccess));
    // Four calls, one title: an empty title, a number and an absent title are all answered with a
    // null success but do not reach the window.
    QCOMPARE(f.window.titles, std::vector<std::string>{"Zorv Remote — سلام"});

    // Asking for the current state changes nothing; a flag of another kind reads as false.
    for (const Value& arguments :
         {Value{{"enabled", true}}, Value{{"enabled", true}}, Value{{"enabled", "yes"}},
          Value{{"enabled", false}}, Value::object()}) {
        QCOMPARE(hex(f.call("fullscreen", arguments)), hex(kNullSuccess));
    }
    // The five calls ask for true, true, false ("yes" is no boolean), false and false (absent).
    // Starting from off, only the first and the third change anything. The extra parentheses keep
    // the comma in the braces from splitting the macro's arguments.
    QCOMPARE(f.window.fullscreenCalls, (std::vector<bool>{true, false}));
    QVERIFY(!f.bridge.fullscreen());
}

void TestRunnerHostBridge::malformedCallGetsOneClearAnswer_data() {
    QTest::addColumn<QByteArray>("message");
    // In these rows fromHex skips the spaces; they only set the parts of a message apart. A valid
    // call is a string value for the name followed by exactly one value for the arguments.
    QTest::newRow("empty") << QByteArray();
    // The first value has tag 3 where the string tag 7 is needed; the null arguments after it are
    // well formed.
    QTest::newRow("name not a string") << QByteArray::fromHex("0300000000 00");
    // The length says 5 bytes but only the 3 of "abc" follow, so a reader that trusts the length
    // would run past the end.
    QTest::newRow("truncated name") << QByteArray::fromHex("0705616263");
    QTest::newRow("missing arguments") << QByteArray::fromHex("0701 61");
    // The name "a" is complete. Its arguments open a map of one entry whose key claims one byte
    // that is not there, so the end has to be noticed inside a nested value.
    QTest::newRow("truncated arguments") << QByteArray::fromHex("0701 61 0d01 0701");
    // The name "a" and null arguments already make a whole call; the single byte left over is
    // enough to refuse it.
    QTest::newRow("trailing bytes") << QByteArray::fromHex("0701 61 00 00");
}

void TestRunnerHostBridge::malformedCallGetsOneClearAnswer() {
    QFETCH(QByteArray, message);
    Fixture f;
    const Bytes reply = f.callRaw(Bytes(message.begin(), message.end()));
    // The code is the one used when the arguments are not a map, but the text differs, so the
    // caller can tell an undecodable message from a wrong argument.
    QCOMPARE(hex(reply), hex(errorBytes("INVALID_PACKET", "Malformed method call.")));
}

// Calls both ways through a real messenger: the app's call is answered once, later, from the
// event loop; "shell.stop" and "shell.panic" reach the app after control went off.
void TestRunnerHostBridge::throughTheMessengerAndBack() {
    // Stands in for the event loop: the messenger posts its tasks here and nothing runs until
    // drain is called. Queue and pair are declared before the Fixture, so they outlive the bridge
    // attached to them.
    std::deque<std::function<void()>> queue;
    zorv::MessengerPair pair([&](std::function<void()> task) { queue.push_back(std::move(task)); });
    auto drain = [&] {
        while (!queue.empty()) {
            // The task is moved out and its slot removed before it runs, because a task may post
            // further tasks. The loop goes on until those are done too, so one drain covers a call
            // and its reply.
            auto task = std::move(queue.front());
            queue.pop_front();
            task();
        }
    };
    Fixture f;
    f.bridge.attach(pair.programEnd());

    std::vector<Bytes> replies;
    pair.appEnd().send(zorv::kHostChannel, zorv::codec::encodeMethodCall("elevated", nullptr),
                       [&](MessageBytes reply) { replies.push_back(std::move(reply)); });
    pair.appEnd().send(zorv::kHostChannel, zorv::codec::encodeMethodCall("shell.update", nullptr),
                       [&](MessageBytes reply) { replies.push_back(std::move(reply)); });
    // Nothing may be answered inside send itself; both replies have to wait for the queue.
    // Afterwards they arrive in the order of the calls.
    QVERIFY(replies.empty());
    drain();
    QCOMPARE(replies.size(), std::size_t{2});
    QCOMPARE(hex(replies[0]), hex(kNotImplemented));
    QCOMPARE(hex(replies[1]), hex(kInvalidPacket));

    std::vector<std::string> heard;
    pair.appEnd().setHandler(zorv::kHostChannel, [&](MessageBytes message, zorv::ReplyCallback) {
        const auto call = zorv::codec::decodeMethodCall(message);
        // A failed QVERIFY leaves only this lambda, not the test, but the name is then not
        // recorded and the comparison of heard fails as well.
        QVERIFY(call.arguments.is_null());
        heard.push_back(call.method);
    });
    f.bridge.onTrayStop();
    f.bridge.onPanic();
    drain();
    QCOMPARE(heard, (std::vector<std::string>{"shell.stop", "shell.panic"}));
    QVERIFY(!f.bridge.control());
}

// One job at a time; past its deadline it answers null, and a late result is dropped; a desktop
// that goes away cancels the running job.
void TestRunnerHostBridge::clipboardJobsAnswerOnceByTheirDeadline() {
    Fixture f;
    FakeDesktop desktop;
    // The fake starts out elevated, a state in which "sessionCapabilities" lists no clipboard
    // formats. The jobs here run in the ordinary state.
    desktop.elevatedNow = false;
    f.bridge.setSessionDesktop(&desktop);
    const Value read = Value{{"formats", Value::array({"text/plain"})}};
    std::vector<Reply> replies;
    // Every answer lands in one list, so a second answer to the same job would show up as a count
    // that is one too high.
    auto collect = [&](Reply reply) { replies.push_back(std::move(reply)); };

    f.bridge.handle("sessionClipboardRead", read, collect);
    QVERIFY(replies.empty());
    QCOMPARE(desktop.timers.size(), std::size_t{1});
    // The timer holds what is left of the 2400 ms deadline: a millisecond may pass on the way.
    QVERIFY2(desktop.timers[0].first <= 2400 && desktop.timers[0].first >= 2350,
             qPrintable(QString::number(desktop.timers[0].first)));
    f.bridge.handle("sessionClipboardWrite", Value{{"format", "text/plain"}, {"text", "x"}},
                    collect);
    QCOMPARE(replies.size(), std::size_t{1});  // busy: null at once
    QVERIFY(replies[0].value.is_null());
    desktop.timers[0].second();  // the deadline passes
    QCOMPARE(replies.size(), std::size_t{2});
    QVERIFY(replies[1].value.is_null());
    // The result comes after the deadline has already answered null, so it must add no reply. It
    // does end the job, which lets the next read start as jobs[1] with timers[1].
    desktop.jobs[0](Value{{"format", "text/plain"}, {"text", "late"}});
    QCOMPARE(replies.size(), std::size_t{2});

    f.bridge.handle("sessionClipboardRead", read, collect);
    desktop.jobs[1](Value{{"format", "text/plain"}, {"text", "in time"}});
    QCOMPARE(replies.size(), std::size_t{3});
    QCOMPARE(replies[2].value["text"], Value("in time"));
    // The opposite order: the result came first, so the timer that fires afterwards must not
    // answer again.
    desktop.timers[1].second();
    QCOMPARE(replies.size(), std::size_t{3});

    f.bridge.handle("sessionClipboardRead", read, collect);
    desktop.available = false;
    // The bridge learns of the lost desktop from this call. Besides its own answer of false it
    // cancels the running read and answers that with null, which makes the fourth collected reply.
    QCOMPARE(hex(f.call("windowsDesktopAvailable", Value::object())), hex(successBytes(false)));
    QCOMPARE(desktop.cancels, 1);
    QCOMPARE(replies.size(), std::size_t{4});
    QVERIFY(replies[3].value.is_null());
    // While the desktop is away a read is answered null at once and starts no job, so the count
    // stays at 3 and the synchronous call helper can be used.
    QCOMPARE(hex(f.call("sessionClipboardRead", read)), hex(kNullSuccess));
    QCOMPARE(desktop.jobs.size(), std::size_t{3});

    // The cancelled job holds its place until its step ends, then the next may start.
    desktop.available = true;
    QCOMPARE(hex(f.call("sessionClipboardRead", read)), hex(kNullSuccess));
    QCOMPARE(desktop.jobs.size(), std::size_t{3});
    // Completing the cancelled job frees its place but adds no reply, since it was answered when
    // the desktop went away.
    desktop.jobs[2](nullptr);
    QCOMPARE(replies.size(), std::size_t{4});

    // An item the stand-in cannot write is refused without touching the clipboard.
    f.bridge.handle("sessionClipboardWrite",
                    Value{{"format", "application/x-zorv-local-files"}, {"paths", {"/a"}}},
                    collect);
    QCOMPARE(replies.size(), std::size_t{5});
    // The refusal is false, not the null of a busy or expired job. The place is free by now, so
    // the unchanged job count means the item itself was turned down.
    QCOMPARE(replies[4].value, Value(false));
    QCOMPARE(desktop.jobs.size(), std::size_t{3});
}

// With a desktop the rows answer; their names keep their groups, and the rows the stand-in has
// no job for stay not implemented.
void TestRunnerHostBridge::desktopRowsKeepTheirPlaces() {
    Fixture f;
    FakeDesktop desktop;
    f.bridge.setSessionDesktop(&desktop);
    QCOMPARE(hex(f.call("elevated", 7)), hex(successBytes(true)));
    QCOMPARE(hex(f.call("foregroundTarget", nullptr)),
             hex(successBytes(Value{{"onApprovedDisplay", false}, {"windowId", 5}})));
    // Selecting the display is what turns onApprovedDisplay from false to true; the fake reports
    // the same window 5 before and after.
    QCOMPARE(hex(f.call("selectDisplay", Value{{"sourceId", "0"}})), hex(successBytes(true)));
    QCOMPARE(hex(f.call("foregroundTarget", nullptr)),
             hex(successBytes(Value{{"onApprovedDisplay", true}, {"windowId", 5}})));
    QCOMPARE(hex(f.call("displayIdentity", Value{{"sourceId", "0"}})),
             hex(successBytes("14143547241200862233:0:0:800:600")));
    QCOMPARE(hex(f.call("displayIdentity", nullptr)), hex(kInvalidPacket));
    QCOMPARE(hex(f.call("primaryDisplay", Value::object())), hex(successBytes("0")));
    // An elevated program offers nothing but horizontal scrolling.
    QCOMPARE(hex(f.call("sessionCapabilities", nullptr)),
             hex(successBytes(Value{{"horizontalScroll", true},
                                    {"editableFocus", false},
                                    {"guardedTyping", false},
                                    {"clipboardRead", Value::array()},
                                    {"clipboardWrite", Value::array()},
                                    {"clipboardFiles", false},
                                    {"clipboardRevision", false},
                                    {"clipboardOwner", false},
                                    {"clipboardGuardedKeys", false},
                                    {"clipboardSelection", false},
                                    {"clipboardPasteWithWrite", false},
                                    {"clipboardMenuCopy", false}})));
    QCOMPARE(hex(f.call("sessionFocus", Value::object())), hex(kNullSuccess));
    // The change shows in the very next answer, so the bridge has to ask the desktop each time and
    // not keep its first answer.
    desktop.elevatedNow = false;
    QCOMPARE(hex(f.call("sessionCapabilities", nullptr)),
             hex(successBytes(Value{{"horizontalScroll", true},
                                    {"editableFocus", false},
                                    {"guardedTyping", false},
                                    {"clipboardRead", {"text/plain", "image/png"}},
                                    {"clipboardWrite", {"text/plain", "image/png"}},
                                    {"clipboardFiles", false},
                                    {"clipboardRevision", true},
                                    {"clipboardOwner", true},
                                    {"clipboardGuardedKeys", false},
                                    {"clipboardSelection", false},
                                    {"clipboardPasteWithWrite", false},
                                    {"clipboardMenuCopy", false}})));
    // Without control there is no display to probe; typing has no session to type into.
    QCOMPARE(hex(f.call("sessionFocus", Value::object())), hex(kNullSuccess));
    QCOMPARE(hex(f.call("sessionTypingInput", Value{{"token", 1}, {"action", "text"}, {"text", "a"}})),
             hex(successBytes(false)));
    // The clipboard's guarded jobs refuse what names no target, no operation or no tracked
    // click, without starting a job.
    for (const char* method :
         {"sessionClipboardPaste", "sessionClipboardSelection", "sessionClipboardMenuCopy"})
        QCOMPARE(hex(f.call(method, Value::object())), hex(kNullSuccess));
    // The shortcut refuses with false, where the three methods before it refuse with null.
    QCOMPARE(hex(f.call("sessionClipboardShortcut", Value::object())), hex(successBytes(false)));
    // An empty reply means not implemented: having a session desktop does not give this name an
    // answer.
    QVERIFY(f.call("startupHost.optIn", Value::object()).empty());
    // The cancel takes an argument that is no map and succeeds with no job running, so a caller
    // may send it at any time.
    QCOMPARE(hex(f.call("sessionClipboardCancel", 5)), hex(kNullSuccess));
}

// No application object is created and no event loop runs, so deadlines and queued messages happen
// only where a test triggers them by hand.
QTEST_APPLESS_MAIN(TestRunnerHostBridge)
#include "tst_runner_host_bridge.moc"
