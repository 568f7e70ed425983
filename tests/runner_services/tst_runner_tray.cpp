// The tray shell's rules over a recording backend, and the tray, startup, setup and key rows in
// their places in the host bridge's table.
#include <QtTest>

#include "common/codec.h"
#include "common/utf16.h"
#include "runner/core/host_bridge.h"
#include "runner/core/tray_shell.h"

using zorv::codec::Reply;
using zorv::codec::Value;
using zorv::runner::TrayBackend;
using zorv::runner::TrayEvent;
using zorv::runner::TrayMenuItem;
using zorv::runner::TrayOptions;
using zorv::runner::TrayShell;

namespace {

// Stands in for the desktop and writes most calls into one log, so tests can check order as well
// as number. Menus and balloons are kept in their own fields, and bringToFront leaves no trace.
class RecordingTray : public TrayBackend {
public:
    // The attempt is logged even when it is refused; only the icon flag tells whether it worked.
    bool addIcon(bool active, const std::string& tooltip) override {
        log.push_back(std::string("add ") + (active ? "active " : "idle ") + tooltip);
        icon = accept;
        return accept;
    }
    void changeIcon(bool active, const std::string& tooltip) override {
        log.push_back(std::string("change ") + (active ? "active " : "idle ") + tooltip);
    }
    void removeIcon() override { log.push_back("remove"), icon = false; }
    // Keeps just the latest menu and stays out of the log, so tests that read the last log entry
    // see the icon change and not the menu update that came with it.
    void setMenu(const std::vector<TrayMenuItem>& items, bool rtl) override {
        menu = items;
        menuRtl = rtl;
    }
    void popUpMenu() override { log.push_back("menu"); }
    void showBalloon(const std::string& title, const std::string& body) override {
        balloons.push_back({title, body});
    }
    // Assigns and returns in one step: the grab succeeds exactly when the test left the key free.
    bool registerHotKey() override {
        log.push_back("grab");
        return grabbed = keyFree;
    }
    void unregisterHotKey() override { log.push_back("ungrab"), grabbed = false; }
    void restoreWindow() override { log.push_back("restore"), hidden = false; }
    // Setting front to false plays a desktop that will not let the window come forward, which
    // leads to flashing instead.
    bool bringToFront() override { return front; }
    void flashWindow(int times) override { log.push_back("flash " + std::to_string(times)); }
    void hideWindow() override { log.push_back("hide"), hidden = true; }
    void closeWindow() override { log.push_back("close"); }

    // Matches whole entries. Entries for adding an icon also carry the tooltip, so tests that
    // count additions of any kind compare the prefix instead.
    int count(const std::string& entry) const {
        return int(std::count(log.begin(), log.end(), entry));
    }

    // These three are set by a test to decide what the backend answers; the flags on the next line
    // record what the shell has done to it.
    bool accept = true, keyFree = true, front = true;
    bool icon = false, grabbed = false, hidden = false, menuRtl = false;
    std::vector<std::string> log;
    std::vector<std::pair<std::string, std::string>> balloons;
    std::vector<TrayMenuItem> menu;
};

// Only the status text depends on active. The stop and quit labels are filled in both cases, so
// the menu tests show that the shell itself picks which items to offer.
TrayOptions options(bool active, bool resident = false) {
    TrayOptions o;
    o.visible = true;
    o.active = active;
    o.resident = resident;
    o.status = active ? "Sharing with Help Desk" : "Ready";
    o.stopLabel = "Stop sharing";
    o.openLabel = "Open Zorv Remote";
    o.quitLabel = "Quit Zorv Remote";
    o.hiddenTitle = "Zorv Remote is still running";
    o.hiddenBody = "Someone is still connected. Stop from the status icon.";
    return o;
}

// Turns each item into one string, so a disabled heading with command 0 reads "0:Ready (off)". The
// two-argument arg call fills both places at once, so a percent marker inside the item's text is
// not replaced in turn.
QStringList commands(const std::vector<TrayMenuItem>& menu) {
    QStringList out;
    for (const auto& item : menu) {
        out << (item.command == TrayMenuItem::Separator
                    ? QStringLiteral("-")
                    : QString("%1:%2%3").arg(item.command).arg(QString::fromStdString(item.text),
                                                                item.enabled ? "" : " (off)"));
    }
    return out;
}

// Member order matters: the backend and counters come before the shell, so they exist when it is
// built and outlive it while its destructor still uses the backend. The callbacks hold this
// object's address, so it must not be copied or moved.
struct Shell {
    RecordingTray backend;
    int stops = 0, panics = 0, closesAsked = 0;
    TrayShell shell{backend, [this] { ++stops; }, [this] { ++panics; }};
    Shell() { shell.setCloseAsked([this] { ++closesAsked; }); }
};

}  // namespace

class TestRunnerTray : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hotKeyFollowsActive();
    void takenHotKeyAnswersFalseUntilInactive();
    void residentCloseHidesWithOneNotice();
    void closeDuringASessionIsAskedNotHidden_data();
    void closeDuringASessionIsAskedNotHidden();
    void quitWhileResidentClosesForReal();
    void menuAsData_data();
    void menuAsData();
    void textsCutAtCodePoints();
    void noticesAndIcon();
    void eventsAndForeground();
    void bridgeRows();
};

void TestRunnerTray::hotKeyFollowsActive() {
    Shell s;
    QCOMPARE(s.shell.update(options(true)).dump(), Value({{"hotkey", true}, {"tray", true}}).dump());
    // Repeating the same state must not grab the key again, which the count of 1 below proves.
    s.shell.update(options(true));
    QCOMPARE(s.backend.count("grab"), 1);
    // With nothing active the key is let go, yet the answer is still true: false is kept for a key
    // that was wanted and could not be had.
    QCOMPARE(s.shell.update(options(false))["hotkey"], Value(true));
    QCOMPARE(s.backend.count("ungrab"), 1);
    QVERIFY(!s.backend.grabbed);
    QCOMPARE(s.backend.log.front(), std::string("add active Sharing with Help Desk"));
    // Searches the whole log because the key's release is logged too, and this test does not fix
    // which comes first. A change entry also shows that the icon was updated in place.
    QVERIFY(std::find(s.backend.log.begin(), s.backend.log.end(), "change idle Ready") !=
            s.backend.log.end());
    TrayOptions hidden = options(false);
    // Turning visible off must remove the icon from the backend and clear the shell's own note of
    // it.
    hidden.visible = false;
    s.shell.update(hidden);
    QVERIFY(!s.backend.icon && !s.shell.iconAdded());
}

void TestRunnerTray::takenHotKeyAnswersFalseUntilInactive() {
    Shell s;
    s.backend.keyFree = false;
    QCOMPARE(s.shell.update(options(true))["hotkey"], Value(false));
    // Going inactive clears the earlier failure, and the next active update tries the grab again,
    // now with success.
    QCOMPARE(s.shell.update(options(false))["hotkey"], Value(true));
    s.backend.keyFree = true;
    QCOMPARE(s.shell.update(options(true))["hotkey"], Value(true));
    s.shell.handleEvent(TrayEvent::HotKey);
    QCOMPARE(s.panics, 1);
}

void TestRunnerTray::residentCloseHidesWithOneNotice() {
    Shell s;
    s.shell.update(options(true, true));
    // A true answer means the shell has dealt with the close and the window must stay open. The
    // second close hides again but adds no second balloon.
    QVERIFY(s.shell.handleClose());
    QVERIFY(s.shell.handleClose());
    QCOMPARE(s.backend.count("hide"), 2);
    QCOMPARE(int(s.backend.balloons.size()), 1);
    QCOMPARE(s.backend.balloons[0].first, std::string("Zorv Remote is still running"));
    QCOMPARE(s.backend.balloons[0].second,
             std::string("Someone is still connected. Stop from the status icon."));
    // Resident false brings the hidden window back, and a new resident period shows the
    // notice again.
    s.shell.update(options(true, false));
    QVERIFY(!s.backend.hidden && !s.shell.hiddenByClose());
    // Outside a resident period the shell does not take the close, so the window may really close.
    QVERIFY(!s.shell.handleClose());
    s.shell.update(options(true, true));
    TrayOptions blank = options(true, true);
    blank.hiddenBody.clear();
    // The empty text arrives inside the same resident period, before its first close. The notice
    // must use the newest texts, and its empty body goes out as a single space.
    s.shell.update(blank);
    QVERIFY(s.shell.handleClose());
    QCOMPARE(int(s.backend.balloons.size()), 2);
    QCOMPARE(s.backend.balloons[1].second, std::string(" "));
}

// A window with an open session is never hidden or minimised by a close: the app is asked and
// the window stays; outside a session the resident close hides as before.
void TestRunnerTray::closeDuringASessionIsAskedNotHidden_data() {
    // The kept column is what handleClose answers: true when the window stays, whether it is
    // hidden or the app is asked. The last two columns count the questions to the app and the
    // hides.
    QTest::addColumn<bool>("askOnClose");
    QTest::addColumn<bool>("resident");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("hidden");
    // Asking goes before hiding: with both flags set the app is asked once and the window stays
    // visible.
    QTest::newRow("session, resident") << true << true << true << 1 << 0;
    QTest::newRow("session, not resident") << true << false << true << 1 << 0;
    QTest::newRow("no session, resident") << false << true << true << 0 << 1;
    QTest::newRow("no session") << false << false << false << 0 << 0;
}

void TestRunnerTray::closeDuringASessionIsAskedNotHidden() {
    QFETCH(bool, askOnClose);
    QFETCH(bool, resident);
    QFETCH(bool, kept);
    QFETCH(int, asked);
    QFETCH(int, hidden);
    Shell s;
    // Active is true in every row, even those without a session, so the outcome depends on
    // askOnClose and resident alone.
    TrayOptions o = options(true, resident);
    o.askOnClose = askOnClose;
    s.shell.update(o);
    QCOMPARE(s.shell.handleClose(), kept);
    QCOMPARE(s.closesAsked, asked);
    QCOMPARE(s.backend.count("hide"), hidden);
    QCOMPARE(s.shell.hiddenByClose(), hidden > 0);
    // The flag arrives from the app's "shell.update" map.
    Value map = Value::object();
    map["askOnClose"] = askOnClose;
    // The map holds just this one key, so reading it must also cope with the other options being
    // absent.
    QCOMPARE(TrayOptions::from(map).askOnClose, askOnClose);
}

void TestRunnerTray::quitWhileResidentClosesForReal() {
    Shell s;
    s.shell.update(options(false, true));
    s.shell.menuCommand(TrayMenuItem::Quit);
    QCOMPARE(s.backend.count("close"), 1);
    // Resident is still on, but after Quit the close has to go through. Otherwise the window would
    // be hidden and the program would never end.
    QVERIFY(!s.shell.handleClose());
    s.shell.menuCommand(TrayMenuItem::Stop);
    QCOMPARE(s.stops, 1);
    // The heading and an unknown command number are ignored, so the stop count stays at 1.
    s.shell.menuCommand(TrayMenuItem::Heading);
    s.shell.menuCommand(99);
    QCOMPARE(s.stops, 1);
}

// Expected menus are written in the form that commands() produces. Stop appears only while active
// and Quit only while inactive, although both labels are set in the inactive row.
void TestRunnerTray::menuAsData_data() {
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("stopLabel");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("menu");
    QTest::newRow("active") << true << "Stop sharing" << "Sharing with Help Desk"
                            << QStringList{"0:Sharing with Help Desk (off)", "1:Stop sharing", "-",
                                           "2:Open Zorv Remote"};
    // Without a label the stop item is left out entirely, instead of appearing blank.
    QTest::newRow("active, no stop label")
        << true << "" << "Sharing" << QStringList{"0:Sharing (off)", "-", "2:Open Zorv Remote"};
    QTest::newRow("inactive") << false << "Stop sharing" << "Ready"
                              << QStringList{"0:Ready (off)", "-", "2:Open Zorv Remote",
                                             "3:Quit Zorv Remote"};
    // A single ampersand in menu text commonly marks the access key, so a literal one is doubled
    // to appear as itself.
    QTest::newRow("ampersand in a peer's name")
        << true << "Stop A&B" << "Sharing with A&B"
        << QStringList{"0:Sharing with A&&B (off)", "1:Stop A&&B", "-", "2:Open Zorv Remote"};
}

void TestRunnerTray::menuAsData() {
    QFETCH(bool, active);
    QFETCH(QString, stopLabel);
    QFETCH(QString, status);
    QFETCH(QStringList, menu);
    Shell s;
    TrayOptions o = options(active);
    o.stopLabel = stopLabel.toStdString();
    o.status = status.toStdString();
    o.rtl = true;
    s.shell.update(o);
    // The menu is checked twice: as the shell computes it and as it was handed to the backend
    // during the update.
    QCOMPARE(commands(s.shell.menu()), menu);
    QCOMPARE(commands(s.backend.menu), menu);
    QVERIFY(s.backend.menuRtl);
    s.shell.handleEvent(TrayEvent::MenuRequested);
    QCOMPARE(s.backend.count("menu"), 1);
}

void TestRunnerTray::textsCutAtCodePoints() {
    Shell s;
    TrayOptions o = options(false);
    o.status = std::string(200, 'a');
    s.shell.update(o);
    // The tooltip is cut to 127 UTF-16 units, so 73 of the 200 letters are dropped.
    QCOMPARE(s.backend.log.front(), "add idle " + std::string(127, 'a'));
    // A surrogate pair across the limit is left out whole.
    o.status = std::string(126, 'a') + "\xF0\x9F\x98\x80";
    // The 126 letters and the pair make 128 units. A cut at 127 would leave half a pair, so the
    // text ends after 126.
    s.shell.update(o);
    QCOMPARE(s.backend.log.back(), "change idle " + std::string(126, 'a'));
    // The same rule for titles: 62 letters and a pair are 64 units, which do not fit, so only the
    // 62 letters remain.
    std::string title(62, 't');
    title += "\xF0\x9F\x98\x80";
    std::string body;
    for (int i = 0; i < 200; ++i)
        body += "\xD8\xB9";  // Arabic letters, one unit each
    s.shell.notify(title, body);
    QCOMPARE(s.backend.balloons.back().first, std::string(62, 't'));
    // The body is 400 bytes of UTF-8 but 200 UTF-16 units and must stay whole. Together with the
    // cut to 255 below, this shows that the limit counts units and not bytes.
    QCOMPARE(zorv::utf16::length(s.backend.balloons.back().second), std::size_t(200));
    std::string longBody(300, 'b');
    s.shell.notify("t", longBody);
    QCOMPARE(s.backend.balloons.back().second, std::string(255, 'b'));
}

void TestRunnerTray::noticesAndIcon() {
    Shell s;
    TrayOptions hidden = options(false);
    hidden.visible = false;
    s.shell.update(hidden);
    QVERIFY(!s.shell.iconAdded());
    // A balloon needs an icon to hang on, so notify adds one even though the options hide it. The
    // next update that still asks for hidden takes it away again.
    s.shell.notify("Title", "");
    QVERIFY(s.shell.iconAdded());
    QCOMPARE(s.backend.balloons.back().second, std::string(" "));
    s.shell.update(hidden);
    QVERIFY(!s.shell.iconAdded());
    // The notification area refuses the icon: the next update tries again.
    s.backend.accept = false;
    s.shell.update(options(false));
    QVERIFY(!s.shell.iconAdded());
    s.backend.accept = true;
    s.shell.update(options(false));
    QVERIFY(s.shell.iconAdded());
    // A recreated notification area gets the icon back when visible.
    const int adds = int(std::count_if(s.backend.log.begin(), s.backend.log.end(),
                                       [](const std::string& e) { return e.rfind("add", 0) == 0; }));
    // The event alone brings the icon back, with no new update from the app, so the shell has to
    // remember the last options.
    s.shell.handleEvent(TrayEvent::ShellRestarted);
    QCOMPARE(int(std::count_if(s.backend.log.begin(), s.backend.log.end(),
                               [](const std::string& e) { return e.rfind("add", 0) == 0; })),
             adds + 1);
}

void TestRunnerTray::eventsAndForeground() {
    Shell s;
    s.shell.handleEvent(TrayEvent::ShowRequested);
    QCOMPARE(s.backend.count("restore"), 1);
    QCOMPARE(s.backend.count("flash 3"), 0);
    s.backend.front = false;
    // The window is restored first, and only when it cannot come to the front is it flashed three
    // times.
    s.shell.handleEvent(TrayEvent::IconClicked);
    QCOMPARE(s.backend.count("flash 3"), 1);
    s.shell.menuCommand(TrayMenuItem::Open);
    // All three ways in end in a restore: the show request, the click on the icon and the Open
    // item.
    QCOMPARE(s.backend.count("restore"), 3);
    // Destruction lets go of the key and the icon.
    {
        Shell t;
        t.shell.update(options(true));
        QVERIFY(t.backend.grabbed);
    }
}

namespace {

// Counts showWindow calls, so that the test can tell whether a show request went to the window
// directly or through the tray.
class NullWindow : public zorv::runner::WindowHost {
public:
    void setTitle(const std::string&) override {}
    void setFullscreen(bool) override {}
    void showWindow() override { ++shows; }
    bool foregroundIsOwn() override { return true; }
    bool lockScreen() override { return true; }
    int shows = 0;
};

class NoStore : public zorv::runner::CredentialStore {
public:
    Status read(const std::string&, std::string&) override { return Status::NotFound; }
    Status write(const std::string&, const std::string&) override { return Status::Failed; }
    Status remove(const std::string&) override { return Status::NotFound; }
};

// Refuses everything, so no row sent through the bridge can restart the machine that runs the
// test.
class NoRestart : public zorv::runner::RestartBackend {
public:
    bool enableShutdownPrivilege() override { return false; }
    bool scheduleRestart(unsigned, const std::string&) override { return false; }
    bool abortRestart() override { return false; }
    std::uint64_t tickMs() override { return 0; }
};

// The running program lies in the recorded install folder, so the startup setting counts as
// installed. The entry lives in a string, where empty means there is none.
class FixedStartup : public zorv::runner::StartupStore {
public:
    std::optional<std::string> installLocation() override { return "/opt/z"; }
    std::optional<std::string> runningProgram() override { return "/opt/z/zorv_remote"; }
    std::string programIn(const std::string& folder) override { return folder + "/zorv_remote"; }
    bool isSeparator(char c) override { return c == '/'; }
    bool samePath(const std::string& a, const std::string& b) override { return a == b; }
    std::string startupCommand(const std::string& p) override { return p + " --startup"; }
    Read readEntry(std::string& command) override {
        command = entry;
        return entry.empty() ? Read::Missing : Read::Ok;
    }
    bool writeEntry(const std::string& command) override { return entry = command, true; }
    bool deleteEntry() override { return entry.clear(), true; }
    // The opt-in stays at 1 and clearing does nothing, so the rows below check how the bridge
    // passes calls on, not what the store keeps.
    std::optional<std::uint32_t> optIn() override { return 1; }
    void clearOptIn() override {}
    std::string entry;
};

}  // namespace

void TestRunnerTray::bridgeRows() {
    NullWindow window;
    NoStore store;
    NoRestart restartBackend;
    zorv::runner::CredentialVault vault(store);
    zorv::runner::SystemRestart restart(restartBackend);
    zorv::runner::HostBridge bridge(window, vault, restart);
    RecordingTray backend;
    // The callbacks hold a reference to the bridge, so it is declared before the tray and outlives
    // it.
    TrayShell tray(backend, [&bridge] { bridge.onTrayStop(); }, [&bridge] { bridge.onPanic(); });
    FixedStartup startupStore;
    zorv::runner::StartupRegistry startup(startupStore);
    // The tray and startup services are given; the two null places make the launch and key rows
    // answer as not implemented.
    bridge.setServices({&tray, &startup, nullptr, nullptr});
    // The reply is read as soon as handle returns, so each row must answer before that, and
    // exactly once. A wrong count marks the test failed, but the helper still returns the last
    // reply.
    auto call = [&bridge](const std::string& method, const Value& arguments) {
        Reply out;
        int answers = 0;
        bridge.handle(method, arguments, [&](Reply reply) { out = std::move(reply), ++answers; });
        if (answers != 1)
            QTest::qFail("not answered exactly once", __FILE__, __LINE__);
        return out;
    };
    // Tray rows need a map; the shell.show row does not, and goes through the tray.
    QCOMPARE(call("shell.update", nullptr).code, std::string("INVALID_PACKET"));
    QCOMPARE(call("shell.notify", Value::array()).code, std::string("INVALID_PACKET"));
    QCOMPARE(call("shell.update", Value{{"visible", true}, {"active", true}}).value.dump(),
             Value({{"hotkey", true}, {"tray", true}}).dump());
    QVERIFY(call("shell.notify", Value{{"title", "t"}, {"rtl", true}}).value.is_null());
    QVERIFY(call("shell.show", nullptr).isSuccess());
    // With a tray present the window is not shown directly; the restore in the tray's log is what
    // brings it back.
    QCOMPARE(window.shows, 0);
    QCOMPARE(backend.count("restore"), 1);
    // Without a session desktop the program counts as elevated: the startup setting is refused
    // while reading still reports.
    QCOMPARE(call("startup.set", true).code, std::string("STARTUP_SETTING_UNAVAILABLE"));
    QCOMPARE(call("startup.get", nullptr).value, Value("disabled"));
    // This row takes no argument, so a stray one is ignored and not refused.
    QCOMPARE(call("startupHost.optIn", "junk").value, Value(true));
    QVERIFY(call("startupHost.clearOptIn", nullptr).value.is_null());
    // Services that are missing are not implemented, in their places.
    QVERIFY(call("startupHost.launch", nullptr).isNotImplemented());
    QVERIFY(call("host.publicKey", Value::object()).isNotImplemented());
    // The arguments are checked before the service here: a null is refused as an invalid packet,
    // although no key service is set.
    QCOMPARE(call("host.sign", nullptr).code, std::string("INVALID_PACKET"));
    // The panic key turns control off before the app hears of it.
    tray.handleEvent(TrayEvent::HotKey);
    QVERIFY(!bridge.control());
}

QTEST_GUILESS_MAIN(TestRunnerTray)
#include "tst_runner_tray.moc"
