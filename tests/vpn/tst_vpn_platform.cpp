// The VPN client driver against zorv-fake-vpn-client, the project's stand-in for the outside
// program: key generation, the lease line, state lines and their faults, and the shutdown rule.
#include <QTest>

#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "app/async.h"
#include "app/clock.h"
#include "app/vpn_network.h"
#include "app/vpn_platform.h"
#include "tests/support/event_loop.h"
#include "tests/support/wait.h"

using zorv::VpnHelperState;
using zorv::test::awaitTask;
using zorv::test::waitFor;
using Json = nlohmann::ordered_json;

namespace {

// Relies on ZORV_BUILD_DIR being set for the test run; without it the path would start at "/bin".
std::string fakeClient() {
    return qEnvironmentVariable("ZORV_BUILD_DIR").toStdString() + "/bin/zorv-fake-vpn-client";
}

// The ordered JSON type keeps the keys as written here. tunnel() compares this whole object with
// what the client recorded, so the values must stay the same from call to call.
Json lease() {
    return Json{{"leaseId", "lease-1"},
                {"helperToken", "helper-secret"},
                {"privateKey", std::string(43, 'A') + "="},
                {"clientAddress", "10.20.0.2/32"},
                {"routes", {"192.168.40.0/24"}},
                {"endpoint", "gw.example:51820"},
                {"gatewayPublicKey", std::string(42, 'B') + "E="},
                {"expiresAt", Json(std::int64_t(1'900'000'000'000))}};
}

// What a listener saw, as text: state names, "error" for an error event, "end".
struct Seen {
    std::vector<std::string> events;
    // The callbacks hold this object's address, so it must neither move nor go away while they can
    // still run. A process accepts one listener, so a second attach to the same process throws.
    void attach(zorv::VpnProcess& process) {
        zorv::VpnProcess::Listener l;
        l.state = [this](VpnHelperState s) { events.push_back(zorv::vpnHelperStateName(s)); };
        l.error = [this](std::string e) { events.push_back("error:" + e); };
        l.done = [this] { events.push_back("end"); };
        process.listen(std::move(l));
    }
    // Compares the whole event text; an error is found only with its "error:" prefix and message.
    bool has(const std::string& e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
    QString text() const {
        QStringList l;
        for (const auto& e : events)
            l << QString::fromStdString(e);
        return l.join(u',');
    }
};

// Turns success and failure into text, so a table column can hold either. An exception's message
// is returned unchanged, which lets the tests compare it with the driver's constants.
std::string stopOutcome(zorv::VpnProcess& process, int timeoutMs = 30000) {
    try {
        awaitTask(process.stop(), timeoutMs);
        return "ok";
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

class TestVpnPlatform : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each row. The mode travels to the child through this process's
    // environment, so a value left by one row would otherwise change the client in the next, even
    // when a failed check left the slot early.
    void init() { qunsetenv("ZORV_FAKE_VPN"); }

    void splitterJoinsWhatReadsSplit_data() {
        QTest::addColumn<QStringList>("chunks");  // Latin-1 escapes of the bytes of each read
        QTest::addColumn<QStringList>("lines");
        // The CR already ends "a"; the LF that opens the next read belongs to it and must not
        // produce an empty line. The splitter therefore has to remember the CR between reads.
        QTest::newRow("CR and LF in two reads")
            << QStringList{"a\r", "\nb\r", "\n"} << QStringList{"a", "b"};
        QTest::newRow("lone CR ends a line") << QStringList{"a\rb\n"} << QStringList{"a", "b"};
        QTest::newRow("two LFs make an empty line") << QStringList{"a\n\n"} << QStringList{"a", ""};
        // The first CR ends "a", and the second forms one line end with the LF, so there is
        // exactly one empty line.
        QTest::newRow("CR CR LF") << QStringList{"a\r\r\n"} << QStringList{"a", ""};
        QTest::newRow("unterminated tail at the end") << QStringList{"a\nb"} << QStringList{"a", "b"};
    }
    // Latin-1 turns each character into one byte, so a row can spell out raw reads. Lines from
    // feed() and finish() go into one list: the test fixes their order, not which call delivers
    // them. The unterminated tail can only come from finish(), since no line end follows it.
    void splitterJoinsWhatReadsSplit() {
        QFETCH(QStringList, chunks);
        QFETCH(QStringList, lines);
        zorv::VpnLineSplitter splitter;
        QStringList got;
        for (const QString& c : chunks)
            for (const auto& l : splitter.feed(c.toLatin1().toStdString()))
                got << QString::fromStdString(l.text);
        for (const auto& l : splitter.finish())
            got << QString::fromStdString(l.text);
        QCOMPARE(got, lines);
    }

    // The first read stops inside a two-byte character. Judged on its own, the lone 0xC3 would be
    // malformed, so validity has to be decided on the complete line. The byte 0xFF cannot occur in
    // UTF-8; its line is still delivered, but marked.
    void splitterDecodesAcrossReads() {
        zorv::VpnLineSplitter splitter;
        const std::string e = "\xC3\xA9";  // é
        QVERIFY(splitter.feed("x" + e.substr(0, 1)).empty());
        auto lines = splitter.feed(e.substr(1) + "\n\xFF\n");
        QCOMPARE(lines.size(), std::size_t(2));
        QVERIFY(lines[0].validUtf8);
        QCOMPARE(lines[0].text, "x" + e);
        QVERIFY(!lines[1].validUtf8);
    }

    void generatesRealKeys() {
        auto platform = zorv::vpnPlatformForProgram(fakeClient());
        QVERIFY(platform->installed());
        // Two runs are compared because a client that printed one fixed pair would pass the form
        // checks below.
        const zorv::VpnKeys a = awaitTask(platform->generateKeys());
        const zorv::VpnKeys b = awaitTask(platform->generateKeys());
        QVERIFY(zorv::vpnKeyForm(a.privateKey));
        // An X25519 public key is a field element: the gateway form's key check takes it.
        QVERIFY(zorv::validVpnPublicKey(a.publicKey));
        QVERIFY(a.publicKey != b.publicKey);
    }

    void keyFaults_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("bad-key") << "bad-key" << zorv::kVpnInvalidKeyResponse;
    }
    void keyFaults() {
        QFETCH(QString, mode);
        QFETCH(QString, error);
        // Must be set before the client starts, since a child gets its environment at launch.
        qputenv("ZORV_FAKE_VPN", mode.toUtf8());
        auto platform = zorv::vpnPlatformForProgram(fakeClient());
        try {
            awaitTask(platform->generateKeys());
            // QFAIL records the failure and returns from the slot; it does not reach the catch
            // below as an exception.
            QFAIL("no failure");
        } catch (const std::exception& e) {
            QCOMPARE(QString(e.what()), error);
        }
    }

    // The manual clock makes the limit exact without waiting for it: one millisecond short leaves
    // the task pending, and the last one ends it. The override is declared after the clock, so it
    // is removed before the clock is destroyed.
    void slowKeyTimesOut() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        qputenv("ZORV_FAKE_VPN", "slow-key");
        auto platform = zorv::vpnPlatformForProgram(fakeClient());
        zorv::test::TaskProbe<zorv::VpnKeys> keys(platform->generateKeys());
        // Real time, not the manual clock: the event loop gets a chance to start the program and
        // its timer before the clock is moved.
        QTest::qWait(200);
        clock.advance(zorv::kVpnKeyTimeoutMs - 1);
        QVERIFY(!keys.done());
        clock.advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(keys.done(), 5000);
        QVERIFY(keys.failed());
    }

    // A missing program is reported twice: installed() answers false without throwing, while both
    // operations fail with an exception.
    void missingProgram() {
        auto platform = zorv::vpnPlatformForProgram("/nonexistent/zorv-vpn-client");
        QVERIFY(!platform->installed());
        QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(platform->generateKeys()));
        QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(platform->connect(lease())));
    }

    // The rows together give the shutdown rule: once the client has been ready, its mere exit does
    // not confirm the shutdown, but a client that never got that far may simply exit.
    void tunnel_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("events");  // before the stop
        QTest::addColumn<QString>("stop");
        const QString unconfirmed = zorv::kVpnShutdownUnconfirmed;
        const QString bad = QString("error:") + zorv::kVpnInvalidHelperOutput;
        QTest::newRow("well behaved") << "" << "configuring,ready,connected" << "ok";
        QTest::newRow("crlf-split") << "crlf-split" << "configuring,ready,connected" << "ok";
        // Three malformed lines give three error events, and the states after them still arrive,
        // so a bad line does not end the tunnel.
        QTest::newRow("bad-lines") << "bad-lines"
                                   << "configuring," + bad + "," + bad + "," + bad +
                                          ",ready,connected"
                                   << "ok";
        QTest::newRow("no-stopped") << "no-stopped" << "configuring,ready,connected"
                                    << unconfirmed;
        QTest::newRow("exit-after-ready") << "exit-after-ready" << "configuring,ready,end"
                                          << unconfirmed;
        QTest::newRow("never ready, exits at the stop")
            << "stall-configuring" << "configuring" << "ok";
    }
    // Connects, compares the events up to the stop, stops twice, then checks the lease the client
    // received.
    void tunnel() {
        QFETCH(QString, mode);
        QFETCH(QString, events);
        QFETCH(QString, stop);
        qputenv("ZORV_FAKE_VPN", mode.toUtf8());
        QTemporaryDir dir;
        const QString record = dir.filePath("lease.json");
        qputenv("ZORV_FAKE_VPN_RECORD", record.toUtf8());
        auto platform = zorv::vpnPlatformForProgram(fakeClient());
        auto process = awaitTask(platform->connect(lease()));
        Seen seen;
        seen.attach(*process);
        // Gives the number of events to wait for, so the error text in the table must not contain
        // a comma.
        const QStringList expected = events.split(u',');
        // Waits for the count rather than the text, so a wrong event fails in the comparison below
        // with both lists shown.
        QVERIFY2(waitFor([&] { return int(seen.events.size()) >= expected.size(); }),
                 qPrintable(seen.text()));
        QTest::qWait(100);  // nothing more comes before the stop
        QCOMPARE(seen.text(), events);
        QCOMPARE(QString::fromStdString(stopOutcome(*process)), stop);
        // The same outcome again, without a second shutdown.
        QCOMPARE(QString::fromStdString(stopOutcome(*process, 100)), stop);
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(Json::parse(file.readAll().toStdString()) == lease());
        // Qt reports the current user's rights next to the owner's, so mode 0600 appears as four
        // flags. Testing for equality also rules out group and other rights.
        QVERIFY(file.permissions() == (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                       QFile::WriteUser));
        qunsetenv("ZORV_FAKE_VPN_RECORD");
    }

    void hangingProgramIsKilled() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        qputenv("ZORV_FAKE_VPN", "hang");
        auto platform = zorv::vpnPlatformForProgram(fakeClient());
        auto process = awaitTask(platform->connect(lease()));
        Seen seen;
        seen.attach(*process);
        QVERIFY(waitFor([&] { return seen.has("connected"); }));
        // The probe starts the stop without blocking, so the test can move the clock while it is
        // pending. Real time passes first, which shows that the stop is waiting for the client and
        // not failing at once.
        zorv::test::TaskProbe<void> stopping(process->stop());
        QTest::qWait(200);
        QVERIFY(!stopping.done());
        // Reaching the stop limit ends the wait, but the result is still an error: killing the
        // program is no proof that it shut the tunnel down.
        clock.advance(zorv::kVpnStopTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(stopping.done(), 5000);
        QCOMPARE(QString::fromStdString(stopping.errorText()), zorv::kVpnShutdownUnconfirmed);
        QTRY_VERIFY_WITH_TIMEOUT(seen.has("end"), 5000);  // killed: its output ended
    }

    void singleSubscription() {
        auto platform = zorv::vpnPlatformForProgram(fakeClient());
        auto process = awaitTask(platform->connect(lease()));
        Seen seen;
        seen.attach(*process);
        QVERIFY_THROWS_EXCEPTION(std::logic_error, seen.attach(*process));
        // The refused second listener leaves the process usable: it can still be stopped in the
        // normal way.
        QCOMPARE(QString::fromStdString(stopOutcome(*process)), "ok");
    }
};

QTEST_GUILESS_MAIN(TestVpnPlatform)
#include "tst_vpn_platform.moc"
