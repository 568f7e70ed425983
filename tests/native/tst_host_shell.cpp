// HostShell against a scripted program: what the tray is told ("shell.update", "shell.notify",
// "shell.title") as the followed session changes, and what the tray's stop and the panic hot key
// do to a host session.
#include <QtTest>

#include <memory>

#include "app/api.h"
#include "app/host_channel.h"
#include "app/host_shell.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "common/codec.h"
#include "common/messenger.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"
#include "tests/support/scripted_host.h"

using zorv::HostChannel;
using zorv::HostShell;
using zorv::NativeHost;
using zorv::RemoteSession;
using zorv::codec::Value;
using zorv::test::awaitTask;
using zorv::test::FakeHostProgram;
using Answer = FakeHostProgram::Answer;

namespace {

// Puts the process-wide HostShell and NativeHost on a scripted program's channel for one test.
// Tests push state in through the shell, a session's fields or `callApp`, let the event loop run,
// then read the calls the program recorded. Both singletons outlive the test, so the rig clears
// them at each end.
struct Rig : zorv::test::ScriptedHost {
    zorv::Api api{std::string("http://127.0.0.1:9")};
    Rig() {
        // The reset comes before the new channel is set, so nothing an earlier test left in the
        // instance is sent to this test's program.
        HostShell::instance().resetForTests();
        HostShell::instance().setChannel(&channel);
        NativeHost::setChannel(&channel);
        // The program's answer to an update says whether the panic hot key works. True is the
        // normal case; hotkeyLostEmptiesThePanicNote scripts false over it.
        Value hotkey = Value::object();
        hotkey["hotkey"] = true;
        hotkey["tray"] = true;
        program.script("shell.update", Answer::value(hotkey));
        program.script("shell.notify", Answer::value(nullptr));
        program.script("shell.title", Answer::value(nullptr));
    }
    ~Rig() {
        // `channel` belongs to the base class and dies after this body, so both singletons must
        // let go of its address here.
        HostShell::instance().attach(nullptr);
        HostShell::instance().resetForTests();
        HostShell::instance().setChannel(nullptr);
        NativeHost::setChannel(nullptr);
    }
    // Arguments of the recorded updates in call order: the size tells how often the shell spoke,
    // `back()` what the tray shows now.
    std::vector<Value> updates() const {
        std::vector<Value> out;
        for (const auto& call : program.callsOf("shell.update"))
            out.push_back(call.arguments);
        return out;
    }
    // One "title | body" line for each notice. A missing body reads as empty, so such a line still
    // ends in " | ".
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const auto& call : program.callsOf("shell.notify"))
            out.push_back(call.arguments.value("title", std::string()) + " | " +
                          call.arguments.value("body", std::string()));
        return out;
    }
    // Lets the spawned calls reach the program.
    void settle() { QTest::qWait(50); }
};

// The note expected while the hot key works. It is compared with `panicNote` and with the body of
// the control notice, so both must carry the same words.
const char kPanicBody[] =
    "Press Ctrl+Alt+Shift+X at any time to stop control at once. Press it again to end the "
    "session.";

}  // namespace

// Session fields are plain data: writing one tells nobody, so the tests emit `changed()`
// themselves after a write, and several writes before one emit reach the shell as a single step.
class TestHostShell : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void idleThenAnytimeAccess();
    void languageSentOnceAndInArabic();
    void sharingStatusFollowsControl();
    void noticesOncePerState();
    void hotkeyLostEmptiesThePanicNote();
    void stopEndsTheHostSession();
    void closeDuringASessionIsAsked();
    // Rows for `panic()`, which Qt Test pairs by the `_data` ending and runs once for each row.
    void panic_data();
    void panic();
};

void TestHostShell::idleThenAnytimeAccess() {
    Rig rig;
    HostShell& shell = HostShell::instance();
    // Setting the language is enough to send the first update, even with no session and unattended
    // access off.
    shell.setLanguage(false);
    rig.settle();
    auto updates = rig.updates();
    QCOMPARE(updates.size(), size_t(1));
    const Value first = updates[0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it)
        keys.push_back(it.key());
    // The list is not alphabetical and is compared as a sequence, so a field added, dropped or
    // moved in the update fails here.
    const std::vector<std::string> order{"visible",     "active",      "resident",  "status",
                                         "stopLabel",   "openLabel",   "quitLabel", "noticeTitle",
                                         "hiddenTitle", "hiddenBody",  "rtl",       "askOnClose"};
    QCOMPARE(keys, order);
    QCOMPARE(first["visible"], Value(false));
    QCOMPARE(first["active"], Value(false));
    QCOMPARE(first["status"], Value("Zorv Remote is ready"));

    shell.setUnattendedEnabled(true);
    rig.settle();
    updates = rig.updates();
    QCOMPARE(updates.size(), size_t(2));
    // The second update is compared whole with the first one plus two flags, so a status or label
    // that moved with the setting would fail too.
    Value expected = first;
    expected["visible"] = true;
    expected["resident"] = true;
    QCOMPARE(updates[1], expected);

    // Nothing changed: nothing sent, also for the same session attached again.
    shell.setUnattendedEnabled(true);
    RemoteSession session(rig.api, true);
    shell.attach(&session);
    rig.settle();
    // The first attach changes the update by itself, as an open session turns `askOnClose` on. The
    // count is therefore taken after it, and only later sends would show.
    const size_t afterAttach = rig.updates().size();
    shell.attach(&session);
    Q_EMIT session.changed();
    rig.settle();
    QCOMPARE(rig.updates().size(), afterAttach);
}

void TestHostShell::languageSentOnceAndInArabic() {
    Rig rig;
    HostShell& shell = HostShell::instance();
    shell.setLanguage(true);
    rig.settle();
    QCOMPARE(rig.program.callsOf("shell.title").size(), size_t(1));
    QCOMPARE(rig.program.callsOf("shell.title")[0].arguments["title"], Value("زورف ريموت"));
    QCOMPARE(rig.updates().back()["rtl"], Value(true));
    // Only the shell was given the language; it hands the choice on to NativeHost.
    QVERIFY(NativeHost::arabic());
    // The same language again sends neither a title nor an update. Only a real switch, as to false
    // below, sends a second title.
    shell.setLanguage(true);
    rig.settle();
    QCOMPARE(rig.program.callsOf("shell.title").size(), size_t(1));
    QCOMPARE(rig.updates().size(), size_t(1));
    shell.setLanguage(false);
    rig.settle();
    QVERIFY(!NativeHost::arabic());
    QCOMPARE(rig.program.callsOf("shell.title").size(), size_t(2));
}

// `visible` follows the attached host session, while `active` stays false until the session is
// approved and has a capture.
void TestHostShell::sharingStatusFollowsControl() {
    Rig rig;
    HostShell& shell = HostShell::instance();
    shell.setLanguage(false);
    RemoteSession session(rig.api, true);
    session.requesterName = "<b>Sam</b>";
    shell.attach(&session);
    rig.settle();
    // Connecting, not approved: visible but not active.
    QCOMPARE(rig.updates().back()["visible"], Value(true));
    QCOMPARE(rig.updates().back()["active"], Value(false));

    session.approved = true;
    session.captureStream.push_back(nullptr);  // a capture is present
    Q_EMIT session.changed();
    rig.settle();
    QCOMPARE(rig.updates().back()["active"], Value(true));
    // Names stay as they are; the tray shows them as plain text.
    QCOMPARE(rig.updates().back()["status"], Value("Sharing with <b>Sam</b>"));
    // Both names are now set and `peerName` wins over `requesterName`. With control on, the
    // wording goes from sharing to using.
    session.peerName = "Dana";
    session.control = true;
    Q_EMIT session.changed();
    rig.settle();
    QCOMPARE(rig.updates().back()["status"], Value("Dana is using this computer"));
    // Takes the null entry out before the session is destroyed, so its teardown never meets it.
    session.captureStream.clear();
}

// Attaching and eight `changed()` signals give six notices: one for each requester name, one for
// the connection, one for the control request and one each time control is gained.
void TestHostShell::noticesOncePerState() {
    Rig rig;
    HostShell& shell = HostShell::instance();
    shell.setLanguage(false);
    RemoteSession session(rig.api, true);
    session.requesterName = "Sam";
    shell.attach(&session);
    // The state is the same as at the attach, so the two together give one notice.
    Q_EMIT session.changed();
    rig.settle();
    QCOMPARE(rig.notices(), std::vector<std::string>{"Sam wants to connect | Open Zorv Remote to answer."});
    // A new name before approval counts as a new request and is announced again.
    session.requesterName = "Kim";
    Q_EMIT session.changed();
    session.approved = true;
    session.connected = true;
    Q_EMIT session.changed();
    Q_EMIT session.changed();
    session.controlRequested = true;
    Q_EMIT session.changed();
    session.controlRequested = false;
    session.control = true;
    Q_EMIT session.changed();
    // Losing control is silent but makes the next gain count as new: on, off, on gives the same
    // line twice.
    session.control = false;
    Q_EMIT session.changed();
    session.control = true;
    Q_EMIT session.changed();
    rig.settle();
    const std::vector<std::string> expected{
        "Sam wants to connect | Open Zorv Remote to answer.",
        "Kim wants to connect | Open Zorv Remote to answer.",
        "Kim is connected | They can see your screen.",
        "Kim asks to use this computer | Open Zorv Remote to allow or refuse.",
        std::string("Kim can use your mouse and keyboard | ") + kPanicBody,
        std::string("Kim can use your mouse and keyboard | ") + kPanicBody,
    };
    QCOMPARE(rig.notices(), expected);
}

void TestHostShell::hotkeyLostEmptiesThePanicNote() {
    Rig rig;
    // Scripted over the rig's answer, before the first update goes out.
    Value noKey = Value::object();
    noKey["hotkey"] = false;
    noKey["tray"] = true;
    rig.program.script("shell.update", Answer::value(noKey));
    HostShell& shell = HostShell::instance();
    // No update has been answered yet and the hot key is taken as working. A missing note would
    // become an empty text here and fail the comparison.
    QCOMPARE(shell.panicNote(false).value_or(QString()), QString::fromUtf8(kPanicBody));
    shell.setLanguage(false);
    rig.settle();
    // Only an active update's answer counts.
    QVERIFY(shell.hotkeyActive());
    // Approved and with a capture, this session makes the next update an active one, so its
    // `hotkey: false` is taken over.
    RemoteSession session(rig.api, true);
    session.approved = true;
    session.connected = true;
    session.captureStream.push_back(nullptr);
    // Watches from before the attach: the lost hot key gives exactly one signal, and the attach
    // adds none of its own.
    QSignalSpy changed(&shell, &HostShell::changed);
    shell.attach(&session);
    rig.settle();
    QVERIFY(!shell.hotkeyActive());
    QCOMPARE(changed.size(), 1);
    QVERIFY(!shell.panicNote(false));
    session.control = true;
    Q_EMIT session.changed();
    rig.settle();
    // Neither name is set, so the title falls back to "The other person". The body is empty
    // because a key that does not work must not be advertised.
    QCOMPARE(rig.notices().back(), std::string("The other person can use your mouse and keyboard | "));
    session.captureStream.clear();
}

// `shell.stop` is answered with success in all three cases, but only a session on the host side is
// ended.
void TestHostShell::stopEndsTheHostSession() {
    Rig rig;
    HostShell& shell = HostShell::instance();
    shell.setLanguage(false);
    // No session: answered, nothing done.
    QVERIFY(awaitTask(rig.program.callApp("shell.stop", nullptr)).isSuccess());
    // The second argument is the host side; false makes a viewer, which the tray's stop must leave
    // running.
    RemoteSession viewer(rig.api, false);
    shell.attach(&viewer);
    QVERIFY(awaitTask(rig.program.callApp("shell.stop", nullptr)).isSuccess());
    QVERIFY(!viewer.terminal());
    RemoteSession session(rig.api, true);
    shell.attach(&session);
    const auto reply = awaitTask(rig.program.callApp("shell.stop", nullptr));
    QVERIFY(reply.isSuccess());
    QVERIFY(reply.value.is_null());
    // Checked without settling first: the session has already ended when the program gets its
    // answer.
    QCOMPARE(session.status, std::string("Ended"));
}


// While a session is open on either side the program hands a close to the app, which hears it
// as `closeAsked`; without one, or once it ended, a close is the program's own.
void TestHostShell::closeDuringASessionIsAsked() {
    Rig rig;
    HostShell& shell = HostShell::instance();
    shell.setLanguage(false);
    rig.settle();
    QCOMPARE(rig.updates().back()["askOnClose"], Value(false));
    // Counts over both rounds, so the 2 below is one signal for the viewer side and one for the
    // host side.
    int asked = 0;
    QObject::connect(&shell, &HostShell::closeAsked, &shell, [&asked] { ++asked; });
    for (const bool host : {false, true}) {
        RemoteSession session(rig.api, host);
        shell.attach(&session);
        rig.settle();
        QCOMPARE(rig.updates().back()["askOnClose"], Value(true));
        QVERIFY(awaitTask(rig.program.callApp("shell.close", nullptr)).isSuccess());
        // The end is only played: the status text and the signal are enough to turn `askOnClose`
        // off while the session is still attached.
        session.status = "Ended";
        Q_EMIT session.changed();
        rig.settle();
        QCOMPARE(rig.updates().back()["askOnClose"], Value(false));
        // The session dies at the end of this round, so the shell must drop its pointer first.
        shell.attach(nullptr);
    }
    QCOMPARE(asked, 2);
    // The lambda holds a reference to the local `asked` and the shell outlives this test, so the
    // connection has to go.
    QObject::disconnect(&shell, &HostShell::closeAsked, &shell, nullptr);
}

void TestHostShell::panic_data() {
    QTest::addColumn<bool>("controlOn");
    QTest::addColumn<QString>("authorize");  // ok, error or never
    QTest::addColumn<bool>("secondPress");
    QTest::addColumn<bool>("ended");
    // Only empty or not matters here; `panic()` holds the full line it looks for.
    QTest::addColumn<QString>("notice");
    QTest::newRow("control on: stopped") << true << "ok" << false << false << "Control stopped";
    QTest::newRow("control off: ends") << false << "ok" << false << true << "";
    // When control cannot be turned off, the press falls back to ending the session.
    QTest::newRow("control off fails: ends") << true << "error" << false << true << "";
    QTest::newRow("second press while stopping: ends") << true << "never" << true << true << "";
}

void TestHostShell::panic() {
    QFETCH(bool, controlOn);
    QFETCH(QString, authorize);
    QFETCH(bool, secondPress);
    QFETCH(bool, ended);
    QFETCH(QString, notice);
    Rig rig;
    if (authorize == u"ok")
        rig.program.script("authorize", Answer::value(nullptr));
    else if (authorize == u"error")
        rig.program.script("authorize", Answer::error("INPUT_FAILED", "no"));
    else
        rig.program.script("authorize", Answer::never());
    HostShell& shell = HostShell::instance();
    shell.setLanguage(false);
    RemoteSession session(rig.api, true);
    session.approved = true;
    session.connected = true;
    session.control = controlOn;
    shell.attach(&session);
    rig.settle();
    // Drops the calls made by the attach, so the `authorize` and the notices found below come from
    // the panic.
    rig.program.clearCalls();
    // Kept as a task and awaited later, because the second press has to arrive while this one is
    // still waiting.
    auto first = rig.program.callApp("shell.panic", nullptr);
    if (secondPress) {
        // Until `authorize` has reached the program the first press is not yet stopping anything,
        // and a second one would test another case.
        QVERIFY(QTest::qWaitFor([&] { return !rig.program.callsOf("authorize").empty(); }, 5000));
        QVERIFY(awaitTask(rig.program.callApp("shell.panic", nullptr)).isSuccess());
        // Releases the first press with a late success, which must neither revive the ended
        // session nor announce "Control stopped".
        rig.program.answerUnanswered(zorv::codec::Reply::success(nullptr));
    }
    QVERIFY(awaitTask(std::move(first)).isSuccess());
    rig.settle();
    QCOMPARE(session.status == "Ended", ended);
    if (!ended)
        QVERIFY(!session.control);
    bool noticed = false;
    for (const std::string& line : rig.notices())
        if (line == "Control stopped | Press Ctrl+Alt+Shift+X again to end the session.")
            noticed = true;
    // Works both ways: the rows that end the session must not show the notice.
    QCOMPARE(noticed, !notice.isEmpty());
}

QTEST_MAIN(TestHostShell)
#include "tst_host_shell.moc"
